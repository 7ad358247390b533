/*
 * Reads the system and steady clocks in whole milliseconds; their starting points are unrelated,
 * so never subtract one result from the other.
 */
#include "platform/clock.hpp"

#include <chrono>

namespace velmo_platform::clock {

int64_t wall_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before the epoch gives a negative count: -5 becomes 0.
    return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace velmo_platform::clock
