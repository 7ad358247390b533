// The daemon's 30-second tick and the dead-man switch: the tick frees an old typing
// model, finishes an erase a reader held up, records that phones with a running session
// are still there, and wipes the copy of the phones' data when no linked phone has been in
// contact for the chosen number of days.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace velmo_desktop::app {
struct AppState;
}

namespace velmo_desktop::tick {

namespace fs = std::filesystem;

inline constexpr uint32_t kMaxDeadmanDays = 3650;
inline constexpr int64_t kDayMs = 86'400'000;
// A cached typing model older than this is dropped by the tick.
inline constexpr int64_t kModelMaxAgeMs = 900'000;

// The dead-man days (0: off), loaded from deadman.cfg and changed from the page.
struct DeadmanSetting {
    fs::path home;
    std::atomic<uint32_t> days{0};
    // Unix ms of the last wipe that succeeded (0: none), kept in the store's settings
    // under kWipedSetting across restarts. The switch stays disarmed until some phone
    // has been seen after it, so an emptied copy is not wiped again and again.
    std::atomic<int64_t> wiped_at{0};

    // deadman.cfg of the data folder: trimmed decimal digits ("+" allowed) capped at
    // 3650; anything unreadable gives 0. Never fails.
    void load(const fs::path& data_folder);
    // Writes the digits (no line feed) to deadman.cfg, then keeps the days; on a
    // write failure neither the file nor the days change.
    std::error_code set_days(uint32_t new_days);
};

// When an erase left unfinished (its text held in the store's files by a reader) is tried
// next: every tick while a reader holds it up; after a try that failed otherwise, after a
// pause that doubles (each try rewrites the whole file under the store lock).
struct EraseRetry {
    std::atomic<int64_t> not_before_mono_ms{0};
    std::atomic<int64_t> pause_ms{0};
};
inline constexpr int64_t kEraseRetryFirstPauseMs = 60'000;
inline constexpr int64_t kEraseRetryLongestPauseMs = 3'600'000;

// Finishes an erase left unfinished, when one is and its time has come (at start, and on
// every tick): under the store lock, without waiting for readers. Logs when it is done or
// fails; true when a reader still holds it up (which is not logged).
bool finish_unfinished_erase(app::AppState& app, int64_t mono_ms);

// The decimal form deadman.cfg holds, read as load does.
uint32_t parse_days(std::string_view text);

// The settings key of the last wipe's Unix ms.
inline constexpr std::string_view kWipedSetting = "deadman_wiped";

// At start: the last wipe's time from the store (0 when none is recorded or it cannot
// be read), so that a restart does not wipe an emptied copy again.
void load_wipe_mark(app::AppState& app);

// The tick, on the main thread every 150th pass of the main loop. `now_ms` is the wall
// clock and `mono_ms` the monotonic clock; the daemon passes the real ones.
void daemon_tick(app::AppState& app);
void daemon_tick(app::AppState& app, int64_t now_ms, int64_t mono_ms);

}  // namespace velmo_desktop::tick

namespace velmo_desktop {
using tick::daemon_tick;
using tick::DeadmanSetting;
}  // namespace velmo_desktop
