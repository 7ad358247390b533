// One-time codes shared by a linked phone and the computer: six digits that change
// every 30 seconds (TOTP over HMAC-SHA256), from a key both derive from their X25519
// key pairs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo_sync {

// HMAC-SHA256 keyed with the one-time-code label over the X25519 shared secret of
// our private key and the phone's public key. None when the phone's key is of small
// order: the shared secret would be all zeros, and the codes anyone's to compute.
std::optional<std::array<uint8_t, 32>> code_key(const std::array<uint8_t, 32>& private_key,
                                                const std::array<uint8_t, 32>& phone_public);

// The six-digit code of 30-second step `step` (Unix seconds / 30).
std::string one_time_code(const std::array<uint8_t, 32>& key, uint64_t step);

// True when the digits of `typed` (everything but ASCII 0-9 ignored) are exactly six
// and equal the code of the current step or one step either side. Every comparison
// is made in full, whatever matched.
bool check_code(const std::array<uint8_t, 32>& key, uint64_t unix_seconds, std::string_view typed);

}  // namespace velmo_sync
