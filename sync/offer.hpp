// Pairing offers: what a pairing QR code and a typed code carry, in the byte form,
// the offer text ("velmolink:1:" and Base32) and the typed code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.hpp"

namespace velmo_sync {

// The offer behind a pairing code, held while the code is valid.
struct PairingOffer {
    std::vector<velmo_platform::socket::Address> addrs;  // where phones can reach us
    std::array<uint8_t, 16> secret{};
    uint32_t expires = 0;                                 // Unix seconds
    std::optional<std::array<uint8_t, 32>> key;           // our identity public key
};

namespace offer {

inline constexpr std::string_view kTextPrefix = "velmolink:1:";
// At most this many addresses are written into an offer.
inline constexpr std::size_t kMaxAddresses = 6;

// RFC 4648 Base32, upper-case alphabet, no "=" padding (a last partial group is
// filled with zero bits).
std::string base32(std::span<const uint8_t> bytes);

// The byte form: version 1, expiry, secret, key (or zeros), the first address's port
// (443 without addresses), the count n, then up to six addresses as 4 + IPv4 or 6 + IPv6
// bytes.
std::vector<uint8_t> offer_bytes(const PairingOffer& offer);

// "velmolink:1:" and the Base32 of the byte form: the QR code's content.
std::string encode_offer(const PairingOffer& offer);

// The Base32 of the secret in groups of four joined by "-" (32 characters).
std::string typed_code(const std::array<uint8_t, 16>& secret);

}  // namespace offer
}  // namespace velmo_sync
