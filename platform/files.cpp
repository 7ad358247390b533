#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>


namespace velmo_platform::files {

namespace {

std::mutex hook_mu;
RenameHook rename_hook;
RemoveHook remove_hook;
FolderSyncHook folder_sync_hook;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Writes all of data to fd, retrying short writes and interruptions.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The hook of a seam, copied under the seam's lock so that it runs without it (a hook may
// call back into this module).
template <class Hook>
Hook current(const Hook& hook) {
    std::lock_guard<std::mutex> lock(hook_mu);
    return hook;
}

// Makes a rename or creation in the folder durable. EINVAL: the file system cannot sync
// folders, and there is nothing more to do.
std::error_code fsync_dir(const fs::path& dir) {
    if (auto hook = current(folder_sync_hook)) return hook(dir);
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code ec;
    if (::fsync(fd) != 0 && errno != EINVAL) ec = last_error();
    ::close(fd);
    return ec;
}

}  // namespace

namespace {

// Writes data to a new, uniquely named file beside path (created exclusively, flushed,
// fsynced, with exactly the mode bits asked for); its path in tmp. On failure nothing is
// left behind.
std::error_code write_aside(const fs::path& path, std::string_view data, fs::perms mode, fs::path& tmp) {
    std::string tmp_name = path.string() + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmp_name.data(), O_CLOEXEC);
    if (fd < 0) return last_error();
    tmp = tmp_name;
    std::error_code ec;
    if (!write_all(fd, data) || ::fsync(fd) != 0) ec = last_error();
    // The file was made 0600; set the exact bits asked for.
    if (!ec && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) ec = last_error();
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (ec) ::unlink(tmp.c_str());
    return ec;
}

}  // namespace

std::error_code atomic_write(const fs::path& path, std::string_view data, fs::perms mode) {
    fs::path tmp;
    if (auto ec = write_aside(path, data, mode, tmp)) return ec;
    if (auto ec = velmo_platform::files::rename(tmp, path)) {
        ::unlink(tmp.c_str());
        return ec;
    }
    return fsync_dir(path.parent_path());
}

std::error_code create_new(const fs::path& path, std::string_view data, fs::perms mode) {
    fs::path tmp;
    if (auto ec = write_aside(path, data, mode, tmp)) return ec;
    // link() never replaces: of two racing creators exactly one succeeds.
    std::error_code ec;
    if (::link(tmp.c_str(), path.c_str()) != 0) ec = last_error();
    ::unlink(tmp.c_str());
    if (ec) return ec;
    return fsync_dir(path.parent_path());
}

std::optional<std::string> read_file(const fs::path& path) {
    return read_file(path, std::string::npos - 1);
}

std::optional<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        // Never more than one byte past the limit, to tell an oversized file.
        const std::size_t room = max_bytes - out.size() + 1;
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

bool exists(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::error_code rename(const fs::path& from, const fs::path& to) {
    if (auto hook = current(rename_hook)) return hook(from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

std::error_code remove(const fs::path& path) {
    if (auto hook = current(remove_hook)) return hook(path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    return {};
}

std::error_code create_dirs(const fs::path& path, fs::perms mode) {
    const auto bits = static_cast<mode_t>(mode) & 07777;
    // Each missing folder, outermost first, with exactly these bits (mkdir applies the umask).
    fs::path so_far;
    for (const fs::path& part : path) {
        so_far /= part;
        if (::mkdir(so_far.c_str(), bits) == 0) {
            if (::chmod(so_far.c_str(), bits) != 0) return last_error();
        } else if (errno != EEXIST) {
            return last_error();
        }
    }
    // An existing folder of ours that is wider than asked is narrowed; one that is not a
    // folder is an error, and one of another user is left as it is.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    const mode_t now = st.st_mode & 07777;
    if (st.st_uid == ::geteuid() && (now & ~bits) != 0 && ::chmod(path.c_str(), now & bits) != 0)
        return last_error();
    return {};
}

int open_append(const fs::path& path, std::error_code& ec, fs::perms mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
    ec = fd < 0 ? last_error() : std::error_code{};
    return fd;
}

int lock_exclusive_wait(const fs::path& path, std::error_code& ec, fs::perms mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode) & 07777);
    if (fd < 0) {
        ec = last_error();
        return -1;
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        ec = last_error();
        ::close(fd);
        return -1;
    }
    ec.clear();
    return fd;
}

int lock_exclusive(const fs::path& path, std::string_view note, std::error_code& ec, fs::perms mode) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        ec = last_error();
        return -1;
    }
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0 || ::ftruncate(fd, 0) != 0 || !write_all(fd, note)) {
        ec = last_error();  // EWOULDBLOCK (EAGAIN) while another holds it
        ::close(fd);
        return -1;
    }
    ec = {};
    return fd;
}

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

void set_rename_hook(RenameHook hook) {
    std::lock_guard<std::mutex> lock(hook_mu);
    rename_hook = std::move(hook);
}

void set_remove_hook(RemoveHook hook) {
    std::lock_guard<std::mutex> lock(hook_mu);
    remove_hook = std::move(hook);
}

void set_folder_sync_hook(FolderSyncHook hook) {
    std::lock_guard<std::mutex> lock(hook_mu);
    folder_sync_hook = std::move(hook);
}

}  // namespace velmo_platform::files
