#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/random.hpp"

namespace velmo_platform::files {

namespace {

std::mutex hook_mu;
RenameHook rename_hook;
RemoveHook remove_hook;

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

void fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::error_code atomic_write(const fs::path& path, std::string_view data, fs::perms mode) {
    uint8_t rnd[6];
    if (!velmo_platform::random::random_bytes(rnd, sizeof rnd)) return std::make_error_code(std::errc::io_error);
    std::string suffix = ".tmp-";
    static const char hex[] = "0123456789abcdef";
    for (uint8_t b : rnd) {
        suffix += hex[b >> 4];
        suffix += hex[b & 15];
    }
    fs::path tmp = path;
    tmp += suffix;

    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return last_error();
    std::error_code ec;
    if (!write_all(fd, data) || ::fsync(fd) != 0) ec = last_error();
    // open() applies the umask; set the exact bits asked for.
    if (!ec && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) ec = last_error();
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (!ec) ec = velmo_platform::files::rename(tmp, path);
    if (ec) {
        ::unlink(tmp.c_str());
        return ec;
    }
    fsync_dir(path.parent_path());
    return {};
}

std::optional<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool exists(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::error_code rename(const fs::path& from, const fs::path& to) {
    {
        std::lock_guard<std::mutex> lock(hook_mu);
        if (rename_hook) return rename_hook(from, to);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

std::error_code remove(const fs::path& path) {
    {
        std::lock_guard<std::mutex> lock(hook_mu);
        if (remove_hook) return remove_hook(path);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    return {};
}

std::error_code create_dirs(const fs::path& path, fs::perms mode) {
    std::error_code ec;
    bool made = fs::create_directories(path, ec);
    if (ec) return ec;
    if (made) fs::permissions(path, mode, fs::perm_options::replace, ec);
    return ec;
}

int open_append(const fs::path& path, std::error_code& ec, fs::perms mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
    ec = fd < 0 ? last_error() : std::error_code{};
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

}  // namespace velmo_platform::files
