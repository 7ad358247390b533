/*
 * Derives a key from an X25519 exchange and computes and checks time-based codes with it.
 * code_key's result is the key that one_time_code and check_code take; check_code recomputes the
 * codes around the given time and compares them with the typed digits.
 */
#include "sync/onetime.hpp"

#include <cstdio>

#include "core/crypto.hpp"
#include "sync/labels.hpp"

namespace velmo_sync {

namespace crypto = velmo_core::crypto;

std::optional<std::array<uint8_t, 32>> code_key(const std::array<uint8_t, 32>& private_key,
                                                const std::array<uint8_t, 32>& phone_public) {
    auto shared = crypto::x25519(private_key, phone_public);
    if (!shared) return std::nullopt;
    auto key = crypto::hmac_sha256(crypto::as_bytes(labels::kOneTimeCode), *shared);
    crypto::wipe(*shared);
    return key;
}

std::string one_time_code(const std::array<uint8_t, 32>& key, uint64_t step) {
    uint8_t counter[8];
    // The step goes in as eight bytes, highest first.
    for (int i = 0; i < 8; ++i) counter[i] = static_cast<uint8_t>(step >> (56 - 8 * i));
    auto mac = crypto::hmac_sha256(key, counter);
    // The offset is 0 to 15, so the four bytes read end at index 18 at most, inside the 32-byte
    // MAC.
    const size_t off = mac[31] & 0x0f;
    const uint32_t bin = (uint32_t{mac[off]} & 0x7f) << 24 | uint32_t{mac[off + 1]} << 16 |
                         uint32_t{mac[off + 2]} << 8 | uint32_t{mac[off + 3]};
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(bin % 1000000u));
    return buf;
}

bool check_code(const std::array<uint8_t, 32>& key, uint64_t unix_seconds, std::string_view typed) {
    std::string digits;
    for (char c : typed) {
        if (c >= '0' && c <= '9') {
            if (digits.size() == 6) return false;  // seven or more
            digits += c;
        }
    }
    if (digits.size() != 6) return false;
    const uint64_t t = unix_seconds / 30;
    // At 59 seconds t is 1 and steps 0, 1 and 2 are tried. At t = 0 a subtraction would wrap, so
    // step 0 is tried twice instead.
    const uint64_t steps[3] = {t == 0 ? t : t - 1, t, t + 1};
    bool any = false;
    // The |= does not short-circuit, so a match does not skip the later steps.
    for (uint64_t step : steps) any |= crypto::equal(crypto::as_bytes(one_time_code(key, step)), crypto::as_bytes(digits));
    return any;
}

}  // namespace velmo_sync
