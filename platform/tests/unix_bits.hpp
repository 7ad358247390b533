// The permission bits of a file where the system has them: on Windows a file takes its folder's
// access rules instead, and there is nothing to compare.
#pragma once

#include <filesystem>
#include <optional>

namespace velmo_test {

// The file's rwx bits (0 for a missing file) on Linux; nothing on Windows.
inline std::optional<unsigned> unix_bits(const std::filesystem::path& p) {
#ifdef _WIN32
    (void)p;
    return std::nullopt;
#else
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    if (ec) return 0u;
    return static_cast<unsigned>(st.permissions() & std::filesystem::perms::mask);
#endif
}

}  // namespace velmo_test
