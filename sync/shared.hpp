// Small helpers the whole program uses: lower-case hex, wall-clock milliseconds,
// 64-digit key decoding and device ids.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "platform/clock.hpp"

namespace velmo_sync {

// Two zero-padded lower-case digits per byte, no separator; empty input gives "".
using velmo_core::text::to_hex;

// Milliseconds since 1970-01-01 00:00 UTC from the precise system clock; a clock set
// before 1970 gives 0 (the platform's wall clock, under the name the program uses).
inline int64_t now_ms() { return velmo_platform::clock::wall_ms(); }

// Exactly 64 ASCII hexadecimal digits (either case) into 32 bytes; anything else gives none.
std::optional<std::array<uint8_t, 32>> parse_key_hex(std::string_view text);

// The device id of an X25519 static public key: the hex of its first 8 bytes.
std::string device_id(const std::array<uint8_t, 32>& public_key);

}  // namespace velmo_sync
