// Base64 of the phone link: standard alphabet with "=" padding (RFC 4648), strict
// on reading.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_sync::desktop {

// 4 characters per 3 bytes, rounded up; empty input gives "".
std::string base64_encode(std::span<const uint8_t> bytes);

// None unless the text is whole groups of four standard characters, with "=" or
// "==" only at the end of the last group. The unused bits of a padded last group are
// not checked. "" gives no bytes.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace velmo_sync::desktop
