// Small helpers shared by the sync tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_sync::test {

inline std::vector<uint8_t> unhex(std::string_view s) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
    return out;
}

inline std::array<uint8_t, 32> unhex32(std::string_view s) {
    std::array<uint8_t, 32> out{};
    auto b = unhex(s);
    for (size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] = b[i];
    return out;
}

template <class Range>
std::string hex(const Range& bytes) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : bytes) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

}  // namespace velmo_sync::test
