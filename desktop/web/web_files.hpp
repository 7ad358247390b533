// Files, drives and backups for the page: the rule deciding which folders the page may
// use at all, the drive roots, the backup files of a folder, the query keys these screens
// read, the automatic backup's status files and the folder browser.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/web/web_views.hpp"

namespace velmo_desktop::web {

namespace fs = std::filesystem;

// The data folder's "backups" folder (it need not exist).
fs::path backups_folder(const fs::path& data_dir);

// The folders the page's folder rule compares with, each where it really leads
// (velmo_platform::paths::real_location): the backups folder, the data folder, then the
// places the page may use (the home folder, HOME else USERPROFILE, and the roots of the
// drives D: to Z:).
struct UserFolderRoots {
    fs::path backups;
    fs::path data;
    std::vector<fs::path> places;
};
UserFolderRoots user_folder_roots(const fs::path& data_dir);

// True when the page may use the path: inside the backups folder; else not inside the data
// folder, with no component beginning with ".", and inside one of the places. A path with a
// ".." component is refused; it is judged where it really leads (its longest existing
// leading part as the system names it), and on Windows refused when a junction or link lies
// on its way. The second form looks the roots up for one path.
bool resolve_user_folder(const fs::path& path, const UserFolderRoots& roots);
bool resolve_user_folder(const fs::path& path, const fs::path& data_dir);

// {name, path} of each drive root D:\ to Z:\ that exists, in letter order (Windows only;
// other systems have none).
json list_drives();

// The extension of a file name: the text after its last "." when that "." is not the
// first character; none otherwise (and for "..").
std::optional<std::string_view> file_extension(std::string_view name);

// A file name made from outside text cut to at most `max_bytes` bytes of UTF-8, on a
// character boundary, so that file systems (255 bytes a name on Linux) and browsers (which
// give up a download whose name passes about 240 bytes) take it: the part before the
// extension is shortened (and loses the white space it then ends with), the extension
// (file_extension's, with its ".") is kept whole when it is at most kKeptExtensionBytes
// long; a longer one is cut with the rest. A name within the limit is unchanged.
inline constexpr std::size_t kKeptExtensionBytes = 16;
std::string cut_file_name(std::string_view name, std::size_t max_bytes);

// True for the backup extensions "velmobak", "bak" and "zip" (exact case).
bool is_backup_file(std::optional<std::string_view> extension);

// The next backup file of a listing as {encrypted, name, path, size, ts}, passing over other
// entries, unreadable ones and files modified before 1970; none at the end.
std::optional<json> next_backup_entry(fs::directory_iterator& listing);

// Every backup file of a listing, in listing order.
std::vector<json> list_backup_files(fs::directory_iterator listing);
// Backup entries newest first, in the one order of backups (autobackup::newer: by "ts",
// then by the number an automatic backup's name carries within its second, then by name).
void sort_backup_entries(std::vector<json>& entries);

// The first pair with the key "dir", "tz" or "path", or none.
std::optional<std::string> query_dir(const QueryPairs& query);
std::optional<std::string> query_tz(const QueryPairs& query);
std::optional<std::string> query_path(const QueryPairs& query);
// True when a pair has the key "hidden" and the value exactly "1".
bool query_hidden(const QueryPairs& query);

// The whole text of the backups folder's ".last-error"; empty when missing or unreadable.
std::string last_backup_error(const fs::path& data_dir);
// True when the backups folder holds ".key-saved".
bool backup_key_saved(const fs::path& data_dir);

// The computer's own backup key for writing down: upper-case hex in 16 groups of 4 joined
// with "-".
std::string recovery_key_text(const std::array<uint8_t, 32>& identity_private_key);

// GET /api/fs/list: the folder browser's listing of `path` (the home folder when absent),
// {dirs, files, parent, path, places, writable}; 403 for a folder the page may not use.
// Only what the page may use is offered: the sub-folders it may list, a parent only when
// that may be listed too (null above the home folder or a drive), places it may list.
ViewReply fs_list_view(const std::optional<std::string>& path, bool hidden, const fs::path& data_dir);

}  // namespace velmo_desktop::web
