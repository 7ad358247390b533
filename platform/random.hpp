// The operating system's random generator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmo_platform::random {

// Fills buf with len random bytes. Returns false (buf contents unspecified) when the
// generator cannot deliver; never blocks forever and never aborts.
[[nodiscard]] bool random_bytes(uint8_t* buf, std::size_t len);

// The same where the program cannot go on without them (keys, salts, nonces, ids): a
// failing generator ends the process with "the system has no random numbers".
void random_or_die(uint8_t* buf, std::size_t len);

}  // namespace velmo_platform::random
