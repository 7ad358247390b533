// Files and folders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velmo_platform::files {

namespace fs = std::filesystem;

// Paths: the program's text is UTF-8, and so are the names it gives paths. A path is made
// from such text with utf8_path (on Windows converted to the UTF-16 the wide system calls
// take; an fs::path made straight from a std::string would read it in the system's narrow
// code page there) and read back with utf8_text. On Linux both keep the bytes as they are.
fs::path utf8_path(std::string_view text);
std::string utf8_text(const fs::path& path);
// utf8_text, or none for a path that has no UTF-8 form: on Windows one holding a lone
// UTF-16 surrogate (a name another program may give a file), for which utf8_text throws.
std::optional<std::string> utf8_text_if(const fs::path& path);

// Permission bits (the `mode` arguments below) are Linux's: on Windows a file or folder gets
// the access rules of the folder it is made in (the user's own profile for the data folder).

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

// Renames from to to only while no entry has that name: std::errc::file_exists when one has
// (a file, a folder or a link, left as it is, and from with it). Where the file system
// allows, one system call both checks and renames, so a file another program makes under
// that name at the same moment is never replaced; elsewhere the name is taken by a hard link
// (from then removed), or as a last resort by an empty file of our own made exclusively and
// then renamed over. Goes through the rename hook when one is set.
std::error_code rename_new(const fs::path& from, const fs::path& to);

// Removes a file; a missing file is no error.
std::error_code remove(const fs::path& path);

// Creates a folder and its missing parents with exactly the given permission bits (0700
// for the data folder). An existing folder owned by this user that allows more than the
// bits is narrowed to them. On Windows the root is not made: a drive, or a share
// ("\\server\share"), also after "\\?\".
std::error_code create_dirs(const fs::path& path, fs::perms mode = fs::perms(0700));

// An open file of ours, closed when it goes. Every file this module opens is opened in
// binary mode (no line-end or end-of-file translation) and is never inherited by programs
// started later.
class File {
public:
#ifdef _WIN32
    using Native = std::intptr_t;  // a HANDLE
#else
    using Native = int;  // a descriptor
#endif
    static constexpr Native kNone = -1;

    File() = default;
    explicit File(Native native) : native_(native) {}
    File(File&& other) noexcept : native_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { (void)close(); }

    bool is_open() const { return native_ != kNone; }
    Native native() const { return native_; }
    // Gives the handle up: the caller closes it.
    Native release() { return std::exchange(native_, kNone); }
    // Closes the file; the system's report of the close (a late write error).
    std::error_code close();

    // Reads up to out.size() bytes (interrupted reads are retried): the count, 0 at the end.
    std::size_t read(std::span<uint8_t> out, std::error_code& ec);
    // Reads up to out.size() bytes from the given offset, leaving the position alone (so
    // threads may read one file at once): the count, 0 at the end.
    std::size_t read_at(std::span<uint8_t> out, uint64_t offset, std::error_code& ec) const;
    // Reads until out is full or the input ends: how many bytes it holds.
    std::size_t read_full(std::span<uint8_t> out, std::error_code& ec);
    // Writes all of data, repeating after short writes.
    std::error_code write_all(std::span<const uint8_t> data);
    std::error_code write_all(std::string_view data);
    // Makes the written data durable (fsync; FlushFileBuffers on Windows).
    std::error_code sync();
    // Cuts or extends the file to size bytes.
    std::error_code resize(uint64_t size);
    // Moves the position the next read or write starts at.
    std::error_code seek(uint64_t offset);
    // Its size in bytes.
    std::optional<uint64_t> size(std::error_code& ec) const;
    // Whether it is a regular file (not a folder, pipe or device).
    bool is_regular(std::error_code& ec) const;
    // Takes the exclusive lock of the whole open file without waiting, held until the file
    // is closed (or the process ends). Another open file conflicts, in this process too.
    // std::errc::resource_unavailable_try_again while another holds it; another error
    // where the file system keeps no locks.
    std::error_code try_lock();
    // Whether path names this very file now: not a link to it, not another file made under
    // that name since this one was opened or removed.
    bool is_at(const fs::path& path) const;
    // Hands the file over to a C stream opened with `mode` ("rb", "wb"): the stream owns it
    // then (fclose closes it). Null with the reason in ec.
    std::FILE* into_stdio(const char* mode, std::error_code& ec);

private:
    Native native_ = kNone;
};

// How open() opens a file. Files that are made get the permission bits given to open().
enum class Open {
    read,            // an existing file, for reading
    write_new,       // made for writing; std::errc::file_exists when the entry is there
    write_truncate,  // made or emptied, for writing
    write_keep,      // made or opened as it is, for writing from its start
    append,          // made or opened, every write at its end
};

// Opens path as asked. Not open, with the reason in ec, on failure.
File open(const fs::path& path, Open how, std::error_code& ec, fs::perms mode = fs::perms(0600));

// Opens a file a user named, for reading, without ever waiting (a pipe or a device opens at
// once); links are followed unless follow_links is false (a link then fails to open). The
// caller checks is_regular() before trusting it.
File open_named_for_reading(const fs::path& path, bool follow_links, std::error_code& ec);

// Opens a file for appending (created with the given bits when missing).
File open_append(const fs::path& path, std::error_code& ec, fs::perms mode = fs::perms(0600));

// Takes the exclusive lock of path (created with the given bits when missing) without
// waiting and, once it is held, replaces the file's content with `note` (for those that
// find it taken). The lock lasts until the file is closed or the process ends; programs
// started later never inherit it. On Windows the file cannot be removed while the lock is
// held (Linux lets a name go from under a lock). Not open, with the reason in ec, on failure:
// std::errc::resource_unavailable_try_again while another holds the lock.
File lock_exclusive(const fs::path& path, std::string_view note, std::error_code& ec,
                    fs::perms mode = fs::perms(0600));

// Whether another open file holds the lock lock_exclusive takes on path (false when the
// file is missing or cannot be opened). The systems tell only by taking a lock: a shared
// one is held for a moment, so a lock_exclusive at that very moment finds the lock held.
bool lock_held(const fs::path& path);

// The processes the system names as holding a lock on path now: on Linux from /proc/locks,
// by the file's inode (on its device where the system's numbers agree; a process of another
// pid namespace, which it cannot name, is left out), an empty list when none holds one or
// the file is missing; none where the system names no holders (Windows) or its list cannot
// be read.
std::optional<std::vector<long>> lock_holders(const fs::path& path);

// Opens path (created with the given bits when missing, never truncated) and takes the
// exclusive lock of the whole file, waiting as long as another open file holds it. The
// lock lasts until the file is closed; on Windows the file cannot be removed until then.
// Not open, with the reason in ec, on failure.
File lock_exclusive_wait(const fs::path& path, std::error_code& ec, fs::perms mode = fs::perms(0600));

// A file's size and last write time in the system's finest unit (nanoseconds here, 100 ns
// on Windows, where std::filesystem's times are whole seconds); none when it cannot be read.
struct Stamp {
    uint64_t size = 0;
    int64_t write_time = 0;
};
std::optional<Stamp> stamp(const fs::path& path);

// Test seam: when set, rename() and rename_new() call this instead of the system. Returns an
// empty error_code for success. Pass nullptr to clear.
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
