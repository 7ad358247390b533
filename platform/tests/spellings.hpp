// Other spellings of a Windows folder, for tests of the rules that must see through them:
// letter case, a trailing dot, "\\?\", the short name, another drive, a junction, a share.
#pragma once

#ifdef _WIN32

#include <winsock2.h>  // before windows.h, which would bring the older winsock.h
#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <cwctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace velmo_test {

inline std::wstring upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return s;
}
inline std::wstring lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return s;
}

// A junction at `link` to the folder `target`; false where the system makes none (wine).
inline bool make_junction(const std::filesystem::path& target, const std::filesystem::path& link) {
    if (!std::filesystem::create_directory(link)) return false;
    HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::wstring print = std::filesystem::absolute(target).native(), sub = L"\\??\\" + print;
    // The mount point's reparse data: tag, lengths, then both names, each ending in a zero.
    std::vector<uint8_t> buf(16 + (sub.size() + print.size() + 2) * sizeof(wchar_t));
    auto put16 = [&](std::size_t at, std::size_t v) {
        buf[at] = static_cast<uint8_t>(v);
        buf[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buf.data(), &tag, 4);
    put16(4, buf.size() - 8);
    put16(8, 0);
    put16(10, sub.size() * 2);
    put16(12, (sub.size() + 1) * 2);
    put16(14, print.size() * 2);
    std::memcpy(buf.data() + 16, sub.c_str(), (sub.size() + 1) * 2);
    std::memcpy(buf.data() + 16 + (sub.size() + 1) * 2, print.c_str(), (print.size() + 1) * 2);
    DWORD got = 0;
    const bool ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr,
                                      0, &got, nullptr);
    ::CloseHandle(h);
    if (!ok) std::filesystem::remove(link);
    return ok;
}

// The spellings of an existing folder that name the folder itself: letter case, a trailing
// dot, "\\?\", its short name where the file system gives one, and under wine the same folder
// through drive Z: (the Linux root).
inline std::vector<std::wstring> spellings(const std::filesystem::path& folder) {
    const std::wstring p = std::filesystem::absolute(folder).native();
    std::vector<std::wstring> out = {p, upper(p), lower(p), p + L".", L"\\\\?\\" + p};
    std::wstring shorter(1024, L'\0');
    DWORD n = ::GetShortPathNameW(p.c_str(), shorter.data(), static_cast<DWORD>(shorter.size()));
    if (n > 0 && n < shorter.size()) {
        shorter.resize(n);
        if (shorter != p) out.push_back(shorter);
    }
    using UnixName = char*(CDECL*)(LPCWSTR);
    if (auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")))) {
        if (char* u = unix_name(p.c_str())) {
            std::wstring z = L"Z:";
            for (char* c = u; *c; ++c) z.push_back(*c == '/' ? L'\\' : static_cast<wchar_t>(*c));
            out.push_back(z);
            ::HeapFree(::GetProcessHeap(), 0, u);
        }
    }
    return out;
}

// Under wine, a new empty folder reached as the share \\SERVER\NAME: wine finds a share at
// dosdevices\unc\SERVER\SHARE in its prefix (the prefix reached through drive Z:, the Linux
// root). Removed with its object, and the server's folder when nothing else is in it (a
// server name of each test program's own keeps two at once apart); share() is empty where
// there is no wine prefix.
class WineShare {
public:
    WineShare(const std::wstring& server_name, const std::wstring& name) {
        const char* prefix = std::getenv("WINEPREFIX");
        if (!prefix || *prefix != '/') return;
        std::wstring server = L"Z:";
        for (const char* c = prefix; *c; ++c) server.push_back(*c == '/' ? L'\\' : static_cast<wchar_t>(*c));
        server_ = std::filesystem::path(server) / L"dosdevices" / L"unc" / server_name;
        folder_ = server_ / name;
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        if (!std::filesystem::create_directories(folder_, ec)) return;
        share_ = L"\\\\" + server_name + L"\\" + name;
    }
    ~WineShare() {
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
        if (!server_.empty() && std::filesystem::is_empty(server_, ec)) std::filesystem::remove(server_, ec);
    }
    WineShare(const WineShare&) = delete;
    WineShare& operator=(const WineShare&) = delete;
    const std::wstring& share() const { return share_; }

private:
    std::filesystem::path server_, folder_;
    std::wstring share_;
};

}  // namespace velmo_test

#endif  // _WIN32
