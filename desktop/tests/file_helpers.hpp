// File helpers of the desktop tests that differ between the systems: a file's modified
// time, symbolic links, and permission bits.
#pragma once

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which would bring the older winsock.h
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include "platform/tests/wine.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace velmo_test {

// Sets a file's modified time, in milliseconds since 1970. On Windows through SetFileTime:
// std::filesystem's times are whole seconds there.
inline void set_write_time(const std::filesystem::path& p, int64_t ms) {
#ifdef _WIN32
    HANDLE h = ::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << p << ": error " << ::GetLastError();
    const uint64_t ticks = static_cast<uint64_t>(ms) * 10000 + 116444736000000000ull;  // 100 ns since 1601
    FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    const bool set = ::SetFileTime(h, nullptr, nullptr, &t);
    ::CloseHandle(h);
    ASSERT_TRUE(set) << p;
#else
    const auto at = std::chrono::file_clock::from_sys(
        std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
    std::error_code ec;
    std::filesystem::last_write_time(p, at, ec);
    ASSERT_FALSE(ec) << p << ": " << ec.message();
#endif
}

// First line of a test that makes symbolic links: wine's CreateSymbolicLinkW reports success
// and makes no link, so such a test cannot run there.
#define VELMOD_NEEDS_LINKS() \
    if (velmo_test::under_wine()) GTEST_SKIP() << "wine makes no symbolic links (its CreateSymbolicLinkW does nothing)"

// Makes a symbolic link at `link` to a file or, with folder, to a folder (Windows tells
// the two apart). The C++ library of Windows builds makes no links: CreateSymbolicLinkW,
// which needs no administrator where the system allows unprivileged links.
inline void make_link(const std::filesystem::path& target, const std::filesystem::path& link, bool folder = false) {
#ifdef _WIN32
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    ASSERT_TRUE(::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags))
        << link << " -> " << target << ": error " << ::GetLastError();
    ASSERT_NE(::GetFileAttributesW(link.c_str()), INVALID_FILE_ATTRIBUTES) << link << ": the link is not there";
#else
    if (folder)
        std::filesystem::create_directory_symlink(target, link);
    else
        std::filesystem::create_symlink(target, link);
#endif
}
inline void make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    make_link(target, link, true);
}

// Checks a file's permission bits. On Windows a file gets its folder's access rules, not
// bits, so there is nothing to check there.
inline void expect_mode(const std::filesystem::path& p, unsigned bits) {
#ifdef _WIN32
    (void)p;
    (void)bits;
#else
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    ASSERT_FALSE(ec) << p;
    EXPECT_EQ(static_cast<unsigned>(st.permissions() & std::filesystem::perms::mask), bits) << p;
#endif
}

// A folder and a file of the system's, outside any home folder and not on the drives D: to
// Z: that the folder browser offers on Windows.
#ifdef _WIN32
inline const std::filesystem::path kSystemFolder = "C:\\Windows";
inline const std::filesystem::path kSystemFile = "C:\\Windows\\win.ini";
#else
inline const std::filesystem::path kSystemFolder = "/etc";
inline const std::filesystem::path kSystemFile = "/etc/hostname";
#endif

// The roots of the drives D: to Z: that are there, which the folder browser offers: none
// but on Windows (under wine Z: is the Linux root).
inline std::vector<std::filesystem::path> drive_roots() {
    std::vector<std::filesystem::path> out;
#ifdef _WIN32
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        const std::filesystem::path root = std::string(1, letter) + ":\\";
        std::error_code ec;
        if (std::filesystem::is_directory(root, ec)) out.push_back(root);
    }
#endif
    return out;
}

}  // namespace velmo_test
