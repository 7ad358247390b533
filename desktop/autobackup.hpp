// Backups of this computer's store: the export (everything a restore can bring back,
// read beside the store's lock and written after), the computer's own
// backup key, and the weekly automatic backup into the data folder's `backups` folder
// with its marker files and pruning.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup/backup2.hpp"
#include "core/result.hpp"

namespace velmo_desktop::app {
struct AppState;
}

namespace velmo_desktop::autobackup {

namespace fs = std::filesystem;

// The computer's own backup passphrase: 64 lower-case hex digits of HMAC-SHA256 over a fixed
// label, keyed with the identity key pair's private half. Computed on each call, never kept.
std::string own_key(const std::array<uint8_t, 32>& identity_private_key);

// The page's time-zone offset in minutes (UTC minus local, the browser's convention), 0 until
// the page reports one; read by the export for the local time in backup names.
std::atomic<int64_t>& tz_offset_minutes();

// ---- The backups folder and its markers ------------------------------------------------

inline constexpr int64_t kWeekMs = 604'800'000;
inline constexpr std::size_t kKeepAutomatic = 8;

fs::path backups_folder(const fs::path& data_dir);
fs::path backups_file(const fs::path& data_dir, std::string_view name);
// `.automatic-off`: present, weekly backups are off.
fs::path off_marker(const fs::path& data_dir);

// True unless `.automatic-off` exists.
bool is_enabled(const fs::path& data_dir);
// On: removes the off marker; off: writes it. Whether that worked.
bool set_enabled(const fs::path& data_dir, bool on);
// Writes `.key-saved`; whether that worked.
bool mark_key_saved(const fs::path& data_dir);
// Writes `.last-error` with the text, or removes it for an empty text. Failures are ignored.
void set_last_error(const fs::path& data_dir, std::string_view text);

// A backup file's name, time and number.
struct Stamp {
    std::string name;
    int64_t ms = 0;
    unsigned number = 0;  // automatic_number of the name; 0 for any other name
};
// The order of backups, newest first, wherever they are ordered (the page's lists, the
// newest backup, the pruning): by time, then by the number within the second, then by name
// (bytes, the greater first), so that no two files of one second come in an arbitrary order.
bool newer(const Stamp& a, const Stamp& b);
// The time in ms that an automatic backup's name carries (local time, shifted to UTC by the
// offset); none for any other name or an impossible date.
std::optional<int64_t> name_time_ms(std::string_view name, int64_t tz_offset_minutes);
// The entry's name, number and time in ms: its modified time, or the time its name carries
// when that is earlier (a copied backup keeps its name, not its time); none when the
// modified time is before 1970 or cannot be read.
std::optional<Stamp> entry_stamp(const fs::directory_entry& entry);
// The newest file with extension velmobak, zip or bak in the backups folder, by `newer`;
// none when there is none.
std::optional<Stamp> newest_backup(const fs::path& data_dir);
// True for the automatic backups' names: "velmo", 8 digits, "-", 6 digits, ".velmobak",
// or the same with a number from 2 up put before ".velmobak" ("-2": a later backup of the
// same second, whose name was taken; see backup2::numbered_name).
bool is_automatic_name(std::string_view name);
// That number of an automatic backup's name (1 for the name without one); none for any
// other name.
std::optional<unsigned> automatic_number(std::string_view name);
// Deletes the automatic backups beyond the newest eight (by `newer`); nothing else. A file
// a backup still holds (backup2::HeldFile: the one just written, and any other whose
// backup's work goes on, in this process or another) stays, and so does the highest number
// of a name that a backup is being written under into the folder (so that it numbers its
// file above it).
void prune(const fs::path& data_dir);

// "velmo{YYYYMMDD-HHMMSS}.velmobak" of a time in ms, shifted to local time by the offset.
std::string backup_file_name(int64_t now_ms, int64_t tz_offset_minutes);

// ---- The export ---------------------------------------------------------------------

struct BackupOutcome {
    std::string name;  // the new file's name, without folder (summary.file is its path)
    velmo_core::backup2::BackupSummary summary;  // holds the file while the outcome lives
};

// Gathers the whole store (gather: read beside the store's lock, not under it) and writes
// one encrypted backup named after the local time into the folder (created when missing),
// under a number above those of that second already there: no file already there is
// replaced, and none is named as one was before it.
velmo_core::Result<BackupOutcome> make_backup(app::AppState& app, const fs::path& folder, std::string_view passphrase,
                                              int64_t now_ms, const velmo_core::backup2::KdfCosts& costs = {});
// What make_backup hands to the writer: every message with its conversation's members and
// its parts whose files are there, the conversation settings, blocked numbers, rules,
// templates and the portable settings, as committed when the read began. Read on a reading
// connection of the store's, which the store's lock is held only to begin, at a moment no
// erase is under way (it waits for one to end); `reading` (for tests) is called once the
// read's view is taken, before the read, each time one begins, and `waiting` each time it
// waits for an erase.
velmo_core::Result<velmo_core::backup2::BackupInput> gather(app::AppState& app, int64_t now_ms,
                                                            const std::function<void()>& reading = {},
                                                            const std::function<void()>& waiting = {});

// ---- The weekly thread --------------------------------------------------------------

// What the weekly thread waits with and reads the time from; tests give their own.
struct Weekly {
    std::function<void()> sleep;         // one pause of 30 s
    std::function<int64_t()> now_ms;     // the wall clock
    velmo_core::backup2::KdfCosts costs;
};
Weekly system_weekly();

// One check of the weekly thread: skipped when off, while the key is sealed, when a backup
// younger than a week is there, or when the store holds no live message; otherwise a backup
// with the own key, then `.last-error` cleared and the folder pruned (or, on failure, the
// error logged and written to `.last-error`). True when a backup was made.
bool weekly_check(app::AppState& app, const Weekly& weekly);

// The weekly thread: a check on wake-ups 3, 23, 43, ... of its 30-second pauses (90 s after
// it starts, then every 10 minutes), until the quit flag is set.
void run(std::shared_ptr<app::AppState> app, const Weekly& weekly = system_weekly());

}  // namespace velmo_desktop::autobackup
