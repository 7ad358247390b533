/*
 * Builds the texts that carry a pairing offer. encode_offer serializes the offer with offer_bytes
 * and puts the prefix before its Base32, while typed_code encodes the secret alone; both go
 * through base32.
 */
#include "sync/offer.hpp"

#include <algorithm>

namespace velmo_sync::offer {

std::string base32(std::span<const uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    // Rounds up to whole characters: 16 bytes are 128 bits, so 132 / 5 = 26.
    out.reserve((bytes.size() * 8 + 4) / 5);
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            // At most 4 bits wait from earlier bytes, so the unread bits fit easily in acc; used
            // bits stay above them until they shift out, and the mask hides them.
            out += kAlphabet[(acc >> bits) & 31];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
    return out;
}

std::vector<uint8_t> offer_bytes(const PairingOffer& offer) {
    std::vector<uint8_t> out;
    // 56 is the fixed part: 1 version, 4 expiry, 16 secret, 32 key, 2 port and 1 count. An address
    // takes at most 17 bytes.
    out.reserve(56 + kMaxAddresses * 17);
    out.push_back(1);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(offer.expires >> shift));
    out.insert(out.end(), offer.secret.begin(), offer.secret.end());
    if (offer.key)
        out.insert(out.end(), offer.key->begin(), offer.key->end());
    else
        out.insert(out.end(), 32, 0);
    // One port stands for the whole offer; the ports of later addresses are not written.
    const uint16_t port = offer.addrs.empty() ? 443 : offer.addrs.front().port;
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port));
    const std::size_t n = std::min(offer.addrs.size(), kMaxAddresses);
    out.push_back(static_cast<uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = offer.addrs[i];
        out.push_back(a.v6 ? 6 : 4);
        out.insert(out.end(), a.ip.begin(), a.ip.begin() + (a.v6 ? 16 : 4));
    }
    return out;
}

std::string encode_offer(const PairingOffer& offer) {
    return std::string(kTextPrefix) + base32(offer_bytes(offer));
}

std::string typed_code(const std::array<uint8_t, 16>& secret) {
    const std::string b = base32(secret);
    std::string out;
    // 26 characters make six groups of four and a last one of two, which with six hyphens gives
    // 32.
    for (std::size_t i = 0; i < b.size(); i += 4) {
        if (i > 0) out += '-';
        out += b.substr(i, 4);
    }
    return out;
}

}  // namespace velmo_sync::offer
