/*
 * Turns bytes into padded base64 text and back. Both directions rest on one alphabet, from which
 * the reverse table is built at compile time, so they cannot drift apart. Decoding is strict: one
 * bad character or a missing pad rejects the whole text.
 */
#include "sync/desktop_base64.hpp"

#include <array>

namespace velmo_sync::desktop {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_values() {
    std::array<int8_t, 256> v{};
    // Zero is the real value of 'A', so characters outside the alphabet need -1.
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return v;
}
constexpr std::array<int8_t, 256> kValues = make_values();

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes remain, and the absent low bits stay zero: a lone 0xFF gives "/w==".
        uint32_t v = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    // Empty text passes and decodes to an empty vector, not nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t g = 0; g < text.size(); g += 4) {
        const bool last = g + 4 == text.size();
        // Padding: "xx==" or "xxx=", only in the last group.
        size_t pad = 0;
        if (last && text[g + 3] == '=') pad = text[g + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (size_t k = 0; k < 4 - pad; ++k) {
            // The cast keeps a char above 127 from becoming a negative index.
            int8_t d = kValues[static_cast<uint8_t>(text[g + k])];
            if (d < 0) return std::nullopt;  // any other "=", "-", "_", space, ...
            v |= uint32_t(d) << (18 - 6 * k);
        }
        // A group yields 3 - pad bytes: "/w==" makes v 0xFF0000, so only 0xFF is written.
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

}  // namespace velmo_sync::desktop
