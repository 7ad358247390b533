// Files and folders.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmo_platform::files {

namespace fs = std::filesystem;

// Writes data to path whole or not at all: a temporary file beside it is written,
// flushed and fsynced, then renamed over path, and the folder fsynced. The file gets
// the given permission bits (0600 for files holding keys or tokens). A failed folder sync
// is reported, although path then already holds the new data.
std::error_code atomic_write(const fs::path& path, std::string_view data, fs::perms mode = fs::perms(0644));

// Creates path with data whole, never replacing an existing entry: the data is written
// aside, then linked into place. std::errc::file_exists when the entry is already there
// (another writer won); nothing half-written is ever visible under path.
std::error_code create_new(const fs::path& path, std::string_view data, fs::perms mode = fs::perms(0644));

// Reads a whole file. None when it cannot be opened or read.
std::optional<std::string> read_file(const fs::path& path);
// The same, but none also when the file holds more than max_bytes: it is never read
// further than one byte past the limit.
std::optional<std::string> read_file(const fs::path& path, std::size_t max_bytes);

// True when the file's metadata can be read (it exists, whatever its kind).
bool exists(const fs::path& path);

// Renames from to to (replacing to). Goes through the rename hook when one is set.
std::error_code rename(const fs::path& from, const fs::path& to);

// Removes a file; a missing file is no error.
std::error_code remove(const fs::path& path);

// Creates a folder and its missing parents with exactly the given permission bits (0700
// for the data folder). An existing folder owned by this user that allows more than the
// bits is narrowed to them.
std::error_code create_dirs(const fs::path& path, fs::perms mode = fs::perms(0700));

// Opens a file for appending (created with the given bits when missing), close-on-exec.
// The descriptor, or -1 with the reason in ec. Close it with close_fd.
int open_append(const fs::path& path, std::error_code& ec, fs::perms mode = fs::perms(0600));
void close_fd(int fd);

// Takes the exclusive lock of path (created with the given bits when missing) without
// waiting and, once it is held, replaces the file's content with `note` (for those that
// find it taken). The lock lasts until the descriptor is closed or the process ends; the
// descriptor is close-on-exec, so programs started later do not keep it. -1 with the
// reason in ec: std::errc::resource_unavailable_try_again while another holds the lock.
int lock_exclusive(const fs::path& path, std::string_view note, std::error_code& ec,
                   fs::perms mode = fs::perms(0600));

// Opens path (created with the given bits when missing, never truncated) and takes the
// exclusive lock of the whole file, waiting as long as another open file holds it. The
// lock lasts until the descriptor is closed (close_fd). -1 with the reason in ec.
int lock_exclusive_wait(const fs::path& path, std::error_code& ec, fs::perms mode = fs::perms(0600));

// Test seam: when set, rename() calls this instead of the system. Returns an empty
// error_code for success. Pass nullptr to clear.
using RenameHook = std::function<std::error_code(const fs::path& from, const fs::path& to)>;
void set_rename_hook(RenameHook hook);

// Test seam: when set, remove() calls this instead of the system. Pass nullptr to clear.
using RemoveHook = std::function<std::error_code(const fs::path& path)>;
void set_remove_hook(RemoveHook hook);

// Test seam: when set, atomic_write calls this instead of syncing the folder. Pass
// nullptr to clear.
using FolderSyncHook = std::function<std::error_code(const fs::path& folder)>;
void set_folder_sync_hook(FolderSyncHook hook);

}  // namespace velmo_platform::files
