// Clocks.
#pragma once

#include <cstdint>

namespace velmo_platform::clock {

// Milliseconds since 1970-01-01 UTC; 0 when the wall clock is earlier than that.
int64_t wall_ms();

// Milliseconds on a clock that never goes back (for timeouts and intervals).
int64_t monotonic_ms();

}  // namespace velmo_platform::clock
