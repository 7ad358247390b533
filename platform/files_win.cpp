// Files and folders on Windows: wide paths (an fs::path holds UTF-16 there), handles opened
// binary and not inheritable, shared for reading, writing and deleting so that a file open
// here can still be replaced or removed as on Linux (all but lock files).
#ifdef _WIN32

#include "platform/files.hpp"

#include "platform/files_internal.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velmo_platform::files {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The system's error as an error code: the common ones as their portable conditions (so
// that callers compare against std::errc and read the same texts as on Linux), the rest as
// Windows errors.
std::error_code win_error(DWORD e) {
    int posix = 0;
    switch (e) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH: posix = ENOENT; break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: posix = EEXIST; break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: posix = EACCES; break;
        case ERROR_LOCK_VIOLATION: posix = EAGAIN; break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: posix = ENOSPC; break;
        case ERROR_DIRECTORY: posix = ENOTDIR; break;
        case ERROR_DIR_NOT_EMPTY: posix = ENOTEMPTY; break;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER: posix = EINVAL; break;
        case ERROR_FILENAME_EXCED_RANGE: posix = ENAMETOOLONG; break;
        case ERROR_CANT_RESOLVE_FILENAME: posix = ELOOP; break;
        default: break;
    }
    if (posix) return std::error_code(posix, std::generic_category());
    return std::error_code(static_cast<int>(e), std::system_category());
}

std::error_code last_error() { return win_error(::GetLastError()); }

// One ReadFile (at `at`'s offset when given): the count, 0 at the end (of a file or a
// closed pipe) or on an error.
std::size_t read_file(HANDLE h, std::span<uint8_t> out, OVERLAPPED* at, std::error_code& ec) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), std::size_t{1} << 30));
    if (!::ReadFile(h, out.data(), want, &got, at)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) {
            ec.clear();
            return 0;
        }
        ec = win_error(e);
        return 0;
    }
    ec.clear();
    return got;
}

HANDLE as_handle(File::Native n) { return reinterpret_cast<HANDLE>(n); }

File from_handle(HANDLE h) {
    return File(h == INVALID_HANDLE_VALUE ? File::kNone : reinterpret_cast<File::Native>(h));
}

// Not inherited by programs started later.
SECURITY_ATTRIBUTES* no_inherit() {
    static SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    return &sa;
}

File create(const fs::path& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL,
            DWORD share = kShareAll) {
    return from_handle(::CreateFileW(path.c_str(), access, share, no_inherit(), disposition, flags, nullptr));
}

// A lock file is not shared for deleting: while it is held its name cannot go, or another
// process could make a new file of that name and take the lock too.
constexpr DWORD kShareLock = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The lock of a file is one byte far past any content: Windows locks are mandatory, and a
// lock on the content would keep others from reading the holder's note.
OVERLAPPED lock_range() {
    OVERLAPPED o{};
    o.Offset = 0xFFFFFFFEu;
    o.OffsetHigh = 0x7FFFFFFFu;
    return o;
}

// A name no other file beside path has yet: path, ".tmp-" and twelve random hex digits.
fs::path temporary_beside(const fs::path& path) {
    uint8_t bytes[6]{};
    if (random::fill(bytes)) {
        const uint64_t t = ::GetTickCount64() ^ (uint64_t{::GetCurrentProcessId()} << 20);
        std::memcpy(bytes, &t, sizeof bytes);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::wstring suffix = L".tmp-";
    for (uint8_t b : bytes) {
        suffix.push_back(static_cast<wchar_t>(kHex[b >> 4]));
        suffix.push_back(static_cast<wchar_t>(kHex[b & 15]));
    }
    return fs::path(path.native() + suffix);
}

// Writes data to a new, uniquely named file beside path (created exclusively, written and
// flushed to the disk); its path in tmp. On failure nothing is left behind. Windows has no
// permission bits: the file gets its folder's access rules.
std::error_code write_aside(const fs::path& path, std::string_view data, fs::path& tmp) {
    File f;
    for (int tries = 0; !f.is_open(); ++tries) {
        tmp = temporary_beside(path);
        f = create(tmp, GENERIC_WRITE, CREATE_NEW);
        if (!f.is_open() && (::GetLastError() != ERROR_FILE_EXISTS || tries == 8)) return last_error();
    }
    std::error_code ec = f.write_all(data);
    if (!ec) ec = f.sync();
    if (auto closed = f.close(); closed && !ec) ec = closed;
    if (ec) ::DeleteFileW(tmp.c_str());
    return ec;
}

// Renames from over to with POSIX semantics: to is replaced even while it is open elsewhere
// (our files are all shared for deleting), where MoveFileExW refuses with access denied.
// Since Windows 10 (1709). Zero or the system's error.
DWORD rename_posix(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    const std::wstring target = paths::absolute(to, ec).native();
    if (ec) return ERROR_INVALID_NAME;
    HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, no_inherit(), OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::vector<uint8_t> buf(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    // The first field is Flags (a DWORD) for FileRenameInfoEx.
    const DWORD flags = 0x1 /* FILE_RENAME_FLAG_REPLACE_IF_EXISTS */ | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    std::memcpy(buf.data(), &flags, sizeof flags);
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, target.data(), name_bytes);
    DWORD rc = 0;
    // FileRenameInfoEx (22), which the headers declare only for newer target versions.
    const auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    if (!::SetFileInformationByHandle(h, rename_info_ex, info, static_cast<DWORD>(buf.size()))) rc = ::GetLastError();
    ::CloseHandle(h);
    return rc;
}

// Renames and creations are written through (MOVEFILE_WRITE_THROUGH); Windows has no
// folder to sync, so only the test seam has a say.
std::error_code sync_folder(const fs::path& dir) {
    if (auto hook = internal::current_folder_sync_hook()) return hook(dir);
    return {};
}

}  // namespace

std::error_code File::close() {
    if (native_ == kNone) return {};
    const HANDLE h = as_handle(std::exchange(native_, kNone));
    if (!::CloseHandle(h)) return last_error();
    return {};
}

std::size_t File::read(std::span<uint8_t> out, std::error_code& ec) {
    return read_file(as_handle(native_), out, nullptr, ec);
}

std::error_code File::write_all(std::span<const uint8_t> data) {
    while (!data.empty()) {
        DWORD wrote = 0;
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), std::size_t{1} << 30));
        if (!::WriteFile(as_handle(native_), data.data(), piece, &wrote, nullptr)) return last_error();
        if (wrote == 0) return std::make_error_code(std::errc::io_error);
        data = data.subspan(wrote);
    }
    return {};
}

std::error_code File::sync() {
    if (!::FlushFileBuffers(as_handle(native_))) return last_error();
    return {};
}

std::error_code File::resize(uint64_t size) {
    // Unlike SetEndOfFile, this leaves the file position where it was (as ftruncate does).
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(as_handle(native_), FileEndOfFileInfo, &info, sizeof info)) return last_error();
    return {};
}

std::size_t File::read_at(std::span<uint8_t> out, uint64_t offset, std::error_code& ec) const {
    // The offset rides in an OVERLAPPED; on a file opened for synchronous use the read
    // still waits, and only moves the position (which read_at's callers do not use).
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return read_file(as_handle(native_), out, &at, ec);
}

std::error_code File::seek(uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(as_handle(native_), to, nullptr, FILE_BEGIN)) return last_error();
    return {};
}

std::optional<uint64_t> File::size(std::error_code& ec) const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(as_handle(native_), &size)) {
        ec = last_error();
        return std::nullopt;
    }
    ec.clear();
    return size.QuadPart > 0 ? static_cast<uint64_t>(size.QuadPart) : 0;
}

bool File::is_regular(std::error_code& ec) const {
    ec.clear();
    if (::GetFileType(as_handle(native_)) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(as_handle(native_), &info)) {
        ec = last_error();
        return false;
    }
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::error_code File::try_lock() {
    OVERLAPPED at = lock_range();
    if (!::LockFileEx(as_handle(native_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return last_error();  // ERROR_LOCK_VIOLATION (EAGAIN) while another holds it
    return {};
}

bool File::is_at(const fs::path& path) const {
    BY_HANDLE_FILE_INFORMATION mine{}, named{};
    if (!::GetFileInformationByHandle(as_handle(native_), &mine)) return false;
    // The name itself, a link not followed; a file waiting to be deleted does not open.
    File other = create(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!other.is_open() || !::GetFileInformationByHandle(as_handle(other.native()), &named)) return false;
    // A volume serial of 0 is one the system could not tell (wine's, for a handle whose file
    // was renamed since it was opened): the file index decides then.
    const bool same_volume = mine.dwVolumeSerialNumber == named.dwVolumeSerialNumber ||
                             mine.dwVolumeSerialNumber == 0 || named.dwVolumeSerialNumber == 0;
    return same_volume && mine.nFileIndexHigh == named.nFileIndexHigh && mine.nFileIndexLow == named.nFileIndexLow;
}

std::FILE* File::into_stdio(const char* mode, std::error_code& ec) {
    const int flags = _O_BINARY | (std::strchr(mode, 'r') && !std::strchr(mode, '+') ? _O_RDONLY : 0);
    const int fd = ::_open_osfhandle(native_, flags);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    native_ = kNone;  // the C runtime's descriptor owns it now
    std::FILE* f = ::_fdopen(fd, mode);
    if (!f) {
        ec = std::error_code(errno, std::generic_category());
        ::_close(fd);
        return nullptr;
    }
    ec.clear();
    return f;
}

File open(const fs::path& path, Open how, std::error_code& ec, fs::perms) {
    File f;
    switch (how) {
        case Open::read: f = create(path, GENERIC_READ, OPEN_EXISTING); break;
        case Open::write_new: f = create(path, GENERIC_WRITE, CREATE_NEW); break;
        case Open::write_truncate: f = create(path, GENERIC_WRITE, CREATE_ALWAYS); break;
        case Open::write_keep: f = create(path, GENERIC_WRITE, OPEN_ALWAYS); break;
        // Append-only access: every write lands at the end, also with other writers.
        case Open::append: f = create(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS); break;
    }
    ec = f.is_open() ? std::error_code{} : last_error();
    return f;
}

File open_named_for_reading(const fs::path& path, bool follow_links, std::error_code& ec) {
    // Opening never waits on Windows; a link is opened as itself when not followed, and refused.
    File f = create(path, GENERIC_READ, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT));
    if (!f.is_open()) {
        ec = last_error();
        return f;
    }
    if (!follow_links) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(as_handle(f.native()), &info)) {
            ec = last_error();
            return File();
        }
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
            return File();
        }
    }
    ec.clear();
    return f;
}

std::error_code atomic_write(const fs::path& path, std::string_view data, fs::perms) {
    fs::path tmp;
    if (auto ec = write_aside(path, data, tmp)) return ec;
    if (auto ec = velmo_platform::files::rename(tmp, path)) {
        ::DeleteFileW(tmp.c_str());
        return ec;
    }
    return sync_folder(path.parent_path());
}

std::error_code create_new(const fs::path& path, std::string_view data, fs::perms) {
    fs::path tmp;
    if (auto ec = write_aside(path, data, tmp)) return ec;
    // Without MOVEFILE_REPLACE_EXISTING the move never replaces: of two racing creators
    // exactly one succeeds.
    std::error_code ec;
    if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) ec = last_error();
    if (ec) ::DeleteFileW(tmp.c_str());
    if (ec) return ec;
    return sync_folder(path.parent_path());
}

bool exists(const fs::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::error_code rename(const fs::path& from, const fs::path& to) {
    if (auto hook = internal::current_rename_hook()) return hook(from, to);
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD e = ::GetLastError();
    // A target open elsewhere: replaced the way Linux does it, where the system can.
    if (e == ERROR_ACCESS_DENIED && rename_posix(from, to) == 0) return {};
    return win_error(e);
}

std::error_code rename_new(const fs::path& from, const fs::path& to) {
    if (auto hook = internal::current_rename_hook()) return hook(from, to);
    // Without MOVEFILE_REPLACE_EXISTING the move never replaces (ERROR_ALREADY_EXISTS): the
    // check and the rename are one step, on a share too.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    return last_error();
}

std::error_code remove(const fs::path& path) {
    if (auto hook = internal::current_remove_hook()) return hook(path);
    if (!::DeleteFileW(path.c_str())) {
        const DWORD e = ::GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return win_error(e);
    }
    return {};
}

std::error_code create_dirs(const fs::path& path, fs::perms) {
    // Each missing folder below the root (a drive, or a share's "\\server\share", which
    // cannot be made), outermost first. Windows has no permission bits: a folder gets the
    // access rules of the one it is made in (the user's profile).
    const paths::WindowsPath parts = paths::split_windows_path(path.native());
    std::wstring so_far = parts.root;
    for (const std::wstring& name : parts.names) {
        if (!so_far.empty() && so_far.back() != L'\\' && so_far.back() != L'/' && so_far.back() != L':')
            so_far += L'\\';
        so_far += name;
        if (!::CreateDirectoryW(so_far.c_str(), no_inherit()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            return last_error();
    }
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return last_error();
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

File lock_exclusive_wait(const fs::path& path, std::error_code& ec, fs::perms) {
    File f = create(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, kShareLock);
    if (!f.is_open()) {
        ec = last_error();
        return f;
    }
    OVERLAPPED at = lock_range();
    if (!::LockFileEx(as_handle(f.native()), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
        ec = last_error();
        return File();
    }
    ec.clear();
    return f;
}

File lock_exclusive(const fs::path& path, std::string_view note, std::error_code& ec, fs::perms) {
    File f = create(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, kShareLock);
    if (!f.is_open()) {
        ec = last_error();
        return f;
    }
    OVERLAPPED at = lock_range();
    if (!::LockFileEx(as_handle(f.native()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        ec = last_error();  // ERROR_LOCK_VIOLATION (EAGAIN) while another holds it
        return File();
    }
    if ((ec = f.resize(0)) || (ec = f.write_all(note))) return File();
    return f;
}

std::optional<std::vector<long>> lock_holders(const fs::path&) {
    // Windows names no holder of a byte-range lock.
    return std::nullopt;
}

bool lock_held(const fs::path& path) {
    File f = create(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, kShareLock);
    if (!f.is_open()) return false;
    OVERLAPPED at = lock_range();
    if (!::LockFileEx(as_handle(f.native()), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return ::GetLastError() == ERROR_LOCK_VIOLATION;
    at = lock_range();
    (void)::UnlockFileEx(as_handle(f.native()), 0, 1, 0, &at);
    return false;
}

std::optional<Stamp> stamp(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a)) return std::nullopt;
    return Stamp{(uint64_t{a.nFileSizeHigh} << 32) | a.nFileSizeLow,
                 static_cast<int64_t>((uint64_t{a.ftLastWriteTime.dwHighDateTime} << 32) |
                                      a.ftLastWriteTime.dwLowDateTime)};
}

}  // namespace velmo_platform::files

#endif  // _WIN32
