// Files and folders on Linux and other POSIX systems.
#ifndef _WIN32

#include "platform/files.hpp"

#include "platform/files_internal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velmo_platform::files {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// One read call, repeated while a signal interrupts it: the count, 0 at the end or on an error.
template <class Read>
std::size_t read_retrying(Read read, std::error_code& ec) {
    for (;;) {
        const ssize_t n = read();
        if (n >= 0) {
            ec.clear();
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        ec = last_error();
        return 0;
    }
}

// Makes a rename or creation in the folder durable. EINVAL: the file system cannot sync
// folders, and there is nothing more to do.
std::error_code fsync_dir(const fs::path& dir) {
    if (auto hook = internal::current_folder_sync_hook()) return hook(dir);
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code ec;
    if (::fsync(fd) != 0 && errno != EINVAL) ec = last_error();
    ::close(fd);
    return ec;
}

// Writes data to a new, uniquely named file beside path (created exclusively, flushed,
// fsynced, with exactly the mode bits asked for); its path in tmp. On failure nothing is
// left behind.
std::error_code write_aside(const fs::path& path, std::string_view data, fs::perms mode, fs::path& tmp) {
    std::string tmp_name = path.string() + ".tmp-XXXXXX";
    File f(::mkostemp(tmp_name.data(), O_CLOEXEC));
    if (!f.is_open()) return last_error();
    tmp = tmp_name;
    std::error_code ec = f.write_all(data);
    if (!ec) ec = f.sync();
    // The file was made 0600; set the exact bits asked for.
    if (!ec && ::fchmod(f.native(), static_cast<mode_t>(mode)) != 0) ec = last_error();
    if (auto closed = f.close(); closed && !ec) ec = closed;
    if (ec) ::unlink(tmp.c_str());
    return ec;
}

}  // namespace

std::error_code File::close() {
    if (native_ == kNone) return {};
    const int fd = std::exchange(native_, kNone);
    if (::close(fd) != 0) return last_error();
    return {};
}

std::size_t File::read(std::span<uint8_t> out, std::error_code& ec) {
    return read_retrying([&] { return ::read(native_, out.data(), out.size()); }, ec);
}

std::size_t File::read_at(std::span<uint8_t> out, uint64_t offset, std::error_code& ec) const {
    return read_retrying([&] { return ::pread(native_, out.data(), out.size(), static_cast<off_t>(offset)); }, ec);
}

std::error_code File::write_all(std::span<const uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = ::write(native_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code File::sync() {
    if (::fsync(native_) != 0) return last_error();
    return {};
}

std::error_code File::resize(uint64_t size) {
    if (::ftruncate(native_, static_cast<off_t>(size)) != 0) return last_error();
    return {};
}

std::error_code File::seek(uint64_t offset) {
    if (::lseek(native_, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
    return {};
}

std::optional<uint64_t> File::size(std::error_code& ec) const {
    struct stat st {};
    if (::fstat(native_, &st) != 0) {
        ec = last_error();
        return std::nullopt;
    }
    ec.clear();
    return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool File::is_regular(std::error_code& ec) const {
    struct stat st {};
    if (::fstat(native_, &st) != 0) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return S_ISREG(st.st_mode);
}

std::error_code File::try_lock() {
    while (::flock(native_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return last_error();  // EWOULDBLOCK (EAGAIN) while another holds it
    }
    return {};
}

bool File::is_at(const fs::path& path) const {
    struct stat mine {}, named {};
    if (::fstat(native_, &mine) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

std::FILE* File::into_stdio(const char* mode, std::error_code& ec) {
    std::FILE* f = ::fdopen(native_, mode);
    if (!f) {
        ec = last_error();
        return nullptr;
    }
    ec.clear();
    native_ = kNone;  // the stream owns it now
    return f;
}

File open(const fs::path& path, Open how, std::error_code& ec, fs::perms mode) {
    int flags = O_CLOEXEC;
    switch (how) {
        case Open::read: flags |= O_RDONLY; break;
        case Open::write_new: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
        case Open::write_truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        case Open::write_keep: flags |= O_WRONLY | O_CREAT; break;
        case Open::append: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
    }
    File f(::open(path.c_str(), flags, static_cast<mode_t>(mode)));
    ec = f.is_open() ? std::error_code{} : last_error();
    return f;
}

File open_named_for_reading(const fs::path& path, bool follow_links, std::error_code& ec) {
    // Without O_NONBLOCK the open of a pipe waits for a writer for ever; reads block again
    // once it is open.
    File f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
    if (!f.is_open()) {
        ec = last_error();
        return f;
    }
    const int flags = ::fcntl(f.native(), F_GETFL);
    if (flags < 0 || ::fcntl(f.native(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ec = last_error();
        return File();
    }
    ec.clear();
    return f;
}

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

bool exists(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::error_code rename(const fs::path& from, const fs::path& to) {
    if (auto hook = internal::current_rename_hook()) return hook(from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

namespace internal {

std::error_code rename_new_by_link(const fs::path& from, const fs::path& to) {
    // link() never replaces. Once it is made the file is in place; the old name left behind
    // where it cannot be removed is the caller's leftover, not a failure.
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    (void)::unlink(from.c_str());
    return {};
}

std::error_code rename_new_by_placeholder(const fs::path& from, const fs::path& to) {
    // The name is ours once the exclusive create succeeds: the rename then replaces only
    // the empty file made here a moment before.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return last_error();
    ::close(fd);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const std::error_code ec = last_error();
        ::unlink(to.c_str());
        return ec;
    }
    return {};
}

}  // namespace internal

std::error_code rename_new(const fs::path& from, const fs::path& to) {
    if (auto hook = internal::current_rename_hook()) return hook(from, to);
    // A file system that cannot rename without replacing says so with one of these.
    auto unsupported = [](int e) { return e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP; };
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (!unsupported(errno)) return last_error();
#endif
    const std::error_code linked = internal::rename_new_by_link(from, to);
    // No hard links here (FAT and exFAT drives: EPERM).
    if (!linked || !(linked.value() == EPERM || unsupported(linked.value()))) return linked;
    return internal::rename_new_by_placeholder(from, to);
}

std::error_code remove(const fs::path& path) {
    if (auto hook = internal::current_remove_hook()) return hook(path);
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

File lock_exclusive_wait(const fs::path& path, std::error_code& ec, fs::perms mode) {
    File f(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode) & 07777));
    if (!f.is_open()) {
        ec = last_error();
        return f;
    }
    while (::flock(f.native(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        ec = last_error();
        return File();
    }
    ec.clear();
    return f;
}

File lock_exclusive(const fs::path& path, std::string_view note, std::error_code& ec, fs::perms mode) {
    File f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!f.is_open()) {
        ec = last_error();
        return f;
    }
    int locked;
    while ((locked = ::flock(f.native(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0 || ::ftruncate(f.native(), 0) != 0) {
        ec = last_error();  // EWOULDBLOCK (EAGAIN) while another holds it
        return File();
    }
    if ((ec = f.write_all(note))) return File();
    return f;
}

bool lock_held(const fs::path& path) {
    File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!f.is_open()) return false;
    int locked;
    while ((locked = ::flock(f.native(), LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) return errno == EWOULDBLOCK;
    (void)::flock(f.native(), LOCK_UN);
    return false;
}

std::optional<std::vector<long>> lock_holders(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::vector<long>{};
    std::FILE* table = std::fopen("/proc/locks", "re");
    if (!table) return std::nullopt;
    std::vector<long> on_device, of_inode;
    auto add = [](std::vector<long>& to, long pid) {
        if (std::find(to.begin(), to.end(), pid) == to.end()) to.push_back(pid);
    };
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, table)) {
        // "N: KIND ADVISORY MODE PID MAJ:MIN:INODE START END"; a waiter's line has "->"
        // after "N:", and holds nothing.
        std::vector<std::string_view> words;
        std::string_view line(buffer);
        while (!line.empty()) {
            const std::size_t start = line.find_first_not_of(" \t\n");
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            const std::size_t end = std::min(line.find_first_of(" \t\n"), line.size());
            words.push_back(line.substr(0, end));
            line.remove_prefix(end);
        }
        if (words.size() < 6 || words[1] == "->") continue;
        const std::string pid_text(words[4]);
        const std::string id(words[5]);
        char* rest = nullptr;
        const long pid = std::strtol(pid_text.c_str(), &rest, 10);
        if (pid <= 0 || *rest != '\0') continue;
        unsigned long major_number = 0, minor_number = 0, inode = 0;
        if (std::sscanf(id.c_str(), "%lx:%lx:%lu", &major_number, &minor_number, &inode) != 3) continue;
        if (inode != static_cast<unsigned long>(st.st_ino)) continue;
        add(of_inode, pid);
        // A file system whose files show another device than the one their locks are kept
        // on (btrfs, overlays) is matched by its inode alone.
        if (major_number == ::major(st.st_dev) && minor_number == ::minor(st.st_dev)) add(on_device, pid);
    }
    std::fclose(table);
    return on_device.empty() ? of_inode : on_device;
}

std::optional<Stamp> stamp(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return Stamp{size, static_cast<int64_t>(mtime.time_since_epoch().count())};
}

}  // namespace velmo_platform::files

#endif  // !_WIN32
