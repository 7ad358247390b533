// When replica.db is checked whole: the check itself, the clean-stop marker and the note of
// damage found after opening.
#include "store/store_check.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"

namespace velmo_core::store {

namespace fs = std::filesystem;
namespace files = velmo_platform::files;

namespace {

fs::path beside(const fs::path& db, const char* suffix) {
    fs::path p = db;
    p += suffix;
    return p;
}

// The size and modification time (ns) of the database and of its log, "- -" for a file
// that is not there.
std::string describe_files(const fs::path& db) {
    auto one = [](const fs::path& p) {
        const auto st = velmo_platform::files::stamp(p);
        if (!st) return std::string("- -");
        return fmt::format("{} {}", st->size, st->write_time);
    };
    return fmt::format("{} {}\n", one(db), one(beside(db, "-wal")));
}

}  // namespace

fs::path clean_stop_path(const fs::path& db) { return beside(db, ".clean"); }
fs::path damage_note_path(const fs::path& db) { return beside(db, ".damage"); }

Status quick_check(sqlite::Db& db) {
    auto answer = db.query_text("PRAGMA quick_check(1)");
    if (!answer) return std::move(answer).error();
    if (!answer->has_value()) return Error::text("query returned no rows");
    if (**answer != "ok") return Error::sqlite(SQLITE_CORRUPT, **answer);
    return {};
}

bool take_clean_stop(const fs::path& db) {
    const fs::path marker = clean_stop_path(db);
    auto recorded = files::read_file(marker);
    if (!recorded) return false;
    // Gone before anything else happens: a run that does not stop cleanly leaves none.
    if (files::remove(marker)) return false;
    return files::exists(db) && *recorded == describe_files(db);
}

Status record_clean_stop(const fs::path& db) {
    if (auto ec = files::atomic_write(clean_stop_path(db), describe_files(db), fs::perms(0600)); ec)
        return Error::text(fmt::format("cannot write {}: {}", files::utf8_text(clean_stop_path(db)), ec.message()));
    return {};
}

Status check_file(const fs::path& db) {
    auto conn = sqlite::Db::open(files::utf8_text(db), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!conn) return std::move(conn).error();
    sqlite3_busy_timeout(conn->raw(), 5000);
    return quick_check(*conn);
}

Status note_damage(const fs::path& db, std::string_view answer) {
    if (auto ec = files::atomic_write(damage_note_path(db), answer, fs::perms(0600)); ec)
        return Error::text(fmt::format("cannot write {}: {}", files::utf8_text(damage_note_path(db)), ec.message()));
    return {};
}

std::optional<std::string> noted_damage(const fs::path& db) { return files::read_file(damage_note_path(db)); }

}  // namespace velmo_core::store
