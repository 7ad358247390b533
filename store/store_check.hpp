// When replica.db is checked whole. Reading every page of a large file takes seconds from
// a cold disk, so the check before use runs only when the file may have been hurt since it
// was last found whole: after a stop that was not clean, or when the file changed while the
// daemon was stopped. Otherwise the daemon opens the file at once and checks it on a
// connection of its own after it is ready; damage found then is noted beside the file, and
// the next opening sets the file aside exactly as a failed check at opening would.
//
// Files beside the database:
// - "<db>.clean": left by a clean stop of a run that found the file whole (at its opening
//   or by its later check): the size and modification time of the database and of its log
//   as the stop left them. Taken (removed) at every start.
// - "<db>.damage": the answer of a later check that found damage.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace velmo_core::store {

std::filesystem::path clean_stop_path(const std::filesystem::path& db);
std::filesystem::path damage_note_path(const std::filesystem::path& db);

// "PRAGMA quick_check(1)": nothing when it answers "ok"; another answer becomes an SQLite
// failure SQLITE_CORRUPT carrying the answer; a failing query keeps its own error.
Status quick_check(sqlite::Db& db);

// Removes the clean-stop marker; true when it was there and still describes the files, so
// the check before use may be left for later.
bool take_clean_stop(const std::filesystem::path& db);

// Leaves the clean-stop marker for the files as they are now.
Status record_clean_stop(const std::filesystem::path& db);

// The whole-file check on a read-only connection of its own, beside the store's.
Status check_file(const std::filesystem::path& db);

// Notes damage that check_file found, for the next opening.
Status note_damage(const std::filesystem::path& db, std::string_view answer);

// The noted damage's answer, when there is a note.
std::optional<std::string> noted_damage(const std::filesystem::path& db);

}  // namespace velmo_core::store
