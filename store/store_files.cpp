// Files named by the store's rows (attachments, fetched media, staged uploads): removed
// once the rows that name them are committed gone, and a to-delete list for those that
// could not be removed, which every erase tries again.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "store/store.hpp"

namespace velmo_core::store {

namespace {

namespace fs = std::filesystem;

// The database's file, or none for a database without one (in memory, temporary).
std::optional<fs::path> db_file(sqlite::Db& db) {
    const char* name = sqlite3_db_filename(db.raw(), "main");
    if (!name || !*name) return std::nullopt;
    return velmo_platform::files::utf8_path(name);
}

// The to-delete list lives beside the database: a JSON array of stored paths.
fs::path list_path(const fs::path& db) {
    fs::path p = db;
    p += ".to-delete";
    return p;
}

std::vector<std::string> read_list(const fs::path& db) {
    std::vector<std::string> out;
    auto text = velmo_platform::files::read_file(list_path(db));
    if (!text) return out;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_array()) return out;
    for (const auto& v : doc)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

void write_list(const fs::path& db, const std::vector<std::string>& paths) {
    std::error_code ec;
    if (paths.empty()) {
        ec = velmo_platform::files::remove(list_path(db));
    } else {
        std::string text = nlohmann::json(paths).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        ec = velmo_platform::files::atomic_write(list_path(db), text, fs::perms(0600));
    }
    if (ec) velmo_platform::log::line("could not keep the list of files to delete: " + ec.message());
}

// Removes each file a stored path names (inside the file folders only); the paths whose
// file is still there.
std::vector<std::string> remove_now(const fs::path& db, const std::vector<std::string>& paths) {
    std::vector<std::string> left;
    for (const auto& p : paths) {
        auto file = sync::removable_file(db, p);
        if (!file) continue;
        if (velmo_platform::files::remove(*file)) left.push_back(p);
    }
    return left;
}

void add_to_list(const fs::path& db, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    std::vector<std::string> list = read_list(db);
    for (const auto& p : paths)
        if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
    write_list(db, list);
}

}  // namespace

void remove_files_after_commit(sqlite::Db& db, std::vector<std::string> paths) {
    paths.erase(std::remove(paths.begin(), paths.end(), std::string()), paths.end());
    if (paths.empty()) return;
    auto file = db_file(db);
    if (!file) return;  // a database without a folder names no files of ours
    db.after_commit([db = *file, paths = std::move(paths)] { add_to_list(db, remove_now(db, paths)); });
}

std::vector<std::string> retry_files_to_delete(sqlite::Db& db) {
    auto file = db_file(db);
    if (!file) return {};
    std::vector<std::string> left = remove_now(*file, read_list(*file));
    write_list(*file, left);
    return left;
}

Result<std::vector<std::string>> collect_texts(sqlite::Stmt& st) {
    std::vector<std::string> out;
    for (;;) {
        auto row = next_text_row(st);
        if (!row) return std::move(row).error();
        if (!row->has_value()) return out;
        out.push_back(std::move(**row));
    }
}

}  // namespace velmo_core::store
