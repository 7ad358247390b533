// The operating system's random generator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace velmo_platform::random {

// Fills out with bytes of the system's random generator (getrandom on Linux; on Windows
// BCryptGenRandom with the system-preferred generator, then RtlGenRandom on the same
// buffer when that reports an error). None on success, else the system's status code (an
// errno value; on Windows BCryptGenRandom's NTSTATUS, once the fallback failed too).
std::optional<uint32_t> fill(std::span<uint8_t> out);

}  // namespace velmo_platform::random
