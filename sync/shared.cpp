/*
 * Decodes 64-digit hex keys and shortens public keys to device ids.
 */
#include "sync/shared.hpp"

namespace velmo_sync {

std::optional<std::array<uint8_t, 32>> parse_key_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::array<uint8_t, 32> out{};
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = velmo_core::text::hex_digit(text[2 * i]);
        int lo = velmo_core::text::hex_digit(text[2 * i + 1]);
        // A negative value marks a character that is not a hex digit; one such character rejects
        // the whole text.
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string device_id(const std::array<uint8_t, 32>& public_key) {
    // Eight bytes give 16 hex digits.
    return to_hex(std::span(public_key).first(8));
}

}  // namespace velmo_sync
