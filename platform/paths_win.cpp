// Where paths lead on Windows: the final path of a handle opened name by name, so that every
// spelling of a folder (letter case, short names, trailing dots, "\\?\") gives the same
// answer, and a junction or link on the way can be seen and refused.
#ifdef _WIN32

#include "platform/paths.hpp"

#include <windows.h>

#include <utility>

namespace velmo_platform::paths {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(Handle&& o) noexcept : h(o.h) { o.h = INVALID_HANDLE_VALUE; }
    Handle& operator=(Handle&& o) noexcept {
        std::swap(h, o.h);
        return *this;
    }
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    bool open() const { return h != INVALID_HANDLE_VALUE; }
};

// The full path (absolute; "." and ".." resolved, and trailing dots and spaces dropped as
// the system does); a "\\?\" path as it is. None when the system gives none.
std::optional<std::wstring> full_path(const std::wstring& p) {
    if (p.starts_with(L"\\\\?\\")) return p;
    DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
    for (int tries = 0; n != 0 && tries < 2; ++tries) {
        std::wstring out(n, L'\0');
        n = ::GetFullPathNameW(p.c_str(), n, out.data(), nullptr);
        if (n != 0 && n < out.size()) {
            out.resize(n);
            return out;
        }
        // The current folder changed between the calls: once more with the size it needs now.
    }
    return std::nullopt;
}

// The final path of an open handle, with its drive letter, else its volume's name.
std::optional<std::wstring> final_path(HANDLE h) {
    for (DWORD volume : {DWORD{VOLUME_NAME_DOS}, DWORD{VOLUME_NAME_GUID}}) {
        std::wstring out(MAX_PATH, L'\0');
        for (int tries = 0; tries < 2; ++tries) {
            DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                                  FILE_NAME_NORMALIZED | volume);
            if (n == 0) break;
            if (n < out.size()) {
                out.resize(n);
                return plain_final_path(out);
            }
            out.assign(n + 1, L'\0');
        }
    }
    return std::nullopt;
}

// Whether an open file is a name surrogate: a junction, a symbolic link or another reparse
// point that stands for a name elsewhere (unlike, say, a cloud file's placeholder).
bool is_name_surrogate(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
        return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag);
    BY_HANDLE_FILE_INFORMATION info{};
    // Without its tag, any reparse point counts.
    return !::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool gone(DWORD e) {
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ||
           e == ERROR_BAD_NETPATH || e == ERROR_BAD_NET_NAME || e == ERROR_INVALID_DRIVE || e == ERROR_DIRECTORY ||
           e == ERROR_NOT_READY;
}

// Case-insensitive as the file system compares names (the system's upper-case table).
bool same_name(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace

std::optional<fs::path> real_location(const fs::path& path, Links links) {
    const std::wstring given = full_path(path.native()).value_or(path.native());
    const WindowsPath parts = split_windows_path(literal_path(given));
    const bool refuse = links == Links::refuse;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);

    // Name by name from the root: the deepest part that opens, and where the rest begins.
    std::wstring walked = parts.root;
    Handle deepest(::CreateFileW(walked.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags,
                                 nullptr));
    std::size_t rest = 0;
    if (deepest.open()) {
        for (; rest < parts.names.size(); ++rest) {
            std::wstring next = walked;
            if (!next.empty() && next.back() != L'\\') next += L'\\';
            next += parts.names[rest];
            Handle h(::CreateFileW(next.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags,
                                   nullptr));
            if (!h.open()) {
                if (gone(::GetLastError())) break;
                if (refuse) return std::nullopt;  // there, but not to be judged
                break;
            }
            if (refuse && is_name_surrogate(h.h)) return std::nullopt;
            walked = std::move(next);
            deepest = std::move(h);
        }
    }

    std::wstring out;
    if (auto final = deepest.open() ? final_path(deepest.h) : std::nullopt) {
        out = *final;
    } else if (refuse && deepest.open()) {
        return std::nullopt;
    } else {
        // Not even the root opens (a drive that is not there): the path as given.
        return fs::path(given);
    }
    for (std::size_t i = rest; i < parts.names.size(); ++i) {
        if (parts.names[i] == L".") continue;
        if (!out.empty() && out.back() != L'\\') out += L'\\';
        out += parts.names[i];
    }
    return fs::path(out);
}

fs::path absolute(const fs::path& path, std::error_code& ec) {
    ec.clear();
    if (auto full = full_path(path.native())) return fs::path(std::move(*full));
    const DWORD e = ::GetLastError();
    ec.assign(e ? static_cast<int>(e) : ERROR_INVALID_NAME, std::system_category());
    return path;
}

bool is_full_path(const fs::path& path) { return is_full_windows_path(path.native()); }

bool within(const fs::path& path, const fs::path& folder) {
    return windows_within(split_windows_path(path.native()), split_windows_path(folder.native()), same_name);
}

}  // namespace velmo_platform::paths

#endif  // _WIN32
