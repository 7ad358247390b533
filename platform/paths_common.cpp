// Windows path text, the same on every system.
#include "platform/paths.hpp"

#include <cwctype>

namespace velmo_platform::paths {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_drive(std::wstring_view s) {
    return s.size() >= 2 && s[1] == L':' && ((s[0] >= L'A' && s[0] <= L'Z') || (s[0] >= L'a' && s[0] <= L'z'));
}

// The length of the next name of `s` from `at` (up to a separator or the end).
std::size_t name_length(std::wstring_view s, std::size_t at) {
    std::size_t end = at;
    while (end < s.size() && !is_separator(s[end])) ++end;
    return end - at;
}

// The length of "name\" or "name" at `at`, the separator included when there is one.
std::size_t with_separator(std::wstring_view s, std::size_t at) {
    const std::size_t n = at + name_length(s, at);
    return (n < s.size() ? n + 1 : n) - at;
}

// The length of the root at the start of s.
std::size_t root_length(std::wstring_view s) {
    if (s.size() >= 4 && is_separator(s[0]) && is_separator(s[1]) && (s[2] == L'?' || s[2] == L'.') &&
        is_separator(s[3])) {
        // "\\?\" or "\\.\", then "UNC\server\share\" or one name (a drive, a volume).
        std::size_t at = 4;
        const std::size_t first = name_length(s, at);
        std::wstring_view word = s.substr(at, first);
        if (first == 3 && (word[0] == L'U' || word[0] == L'u') && (word[1] == L'N' || word[1] == L'n') &&
            (word[2] == L'C' || word[2] == L'c') && at + first < s.size()) {
            at += first + 1;
            at += with_separator(s, at);  // the server
            return at + with_separator(s, at);  // the share
        }
        return at + with_separator(s, at);
    }
    if (s.size() >= 2 && is_separator(s[0]) && is_separator(s[1])) {
        std::size_t at = 2;
        at += with_separator(s, at);  // the server
        return at + with_separator(s, at);  // the share
    }
    if (is_drive(s)) return s.size() >= 3 && is_separator(s[2]) ? 3 : 2;
    if (!s.empty() && is_separator(s[0])) return 1;
    return 0;
}

}  // namespace

WindowsPath split_windows_path(std::wstring_view path) {
    WindowsPath out;
    std::size_t at = root_length(path);
    out.root.assign(path.substr(0, at));
    while (at < path.size()) {
        const std::size_t n = name_length(path, at);
        if (n) out.names.emplace_back(path.substr(at, n));
        at += n + 1;
    }
    return out;
}

bool is_full_windows_path(std::wstring_view path) {
    const std::wstring root = split_windows_path(path).root;
    if (is_drive(root)) return root.size() == 3;  // "C:\", not "C:"
    if (root.size() < 2 || !is_separator(root[0]) || !is_separator(root[1])) return false;
    // The root's names: a server and its share, or "?" or "." then a drive or a volume, or
    // "UNC" and a server and its share.
    std::vector<std::wstring_view> names;
    for (std::size_t at = 2; at < root.size();) {
        const std::size_t n = name_length(root, at);
        if (n) names.push_back(std::wstring_view(root).substr(at, n));
        at += n + 1;
    }
    const bool prefixed = !names.empty() && (names[0] == L"?" || names[0] == L".");
    const bool unc = prefixed && names.size() > 1 && names[1].size() == 3 &&
                     std::towupper(static_cast<wint_t>(names[1][0])) == L'U' &&
                     std::towupper(static_cast<wint_t>(names[1][1])) == L'N' &&
                     std::towupper(static_cast<wint_t>(names[1][2])) == L'C';
    return names.size() >= (unc ? 4u : 2u);
}

std::wstring plain_final_path(std::wstring_view p) {
    constexpr std::wstring_view kLong = L"\\\\?\\", kUnc = L"\\\\?\\UNC\\";
    if (p.starts_with(kUnc)) return L"\\\\" + std::wstring(p.substr(kUnc.size()));
    if (p.starts_with(kLong) && is_drive(p.substr(kLong.size()))) return std::wstring(p.substr(kLong.size()));
    return std::wstring(p);
}

std::wstring literal_path(std::wstring_view p) {
    if (p.starts_with(L"\\\\?\\")) return std::wstring(p);
    if (p.starts_with(L"\\\\.\\")) return L"\\\\?\\" + std::wstring(p.substr(4));
    if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) return L"\\\\?\\UNC\\" + std::wstring(p.substr(2));
    return L"\\\\?\\" + std::wstring(p);
}

bool windows_within(const WindowsPath& path, const WindowsPath& folder, SameText same) {
    // A share's root is the same with or without its last separator.
    auto slashes = [](std::wstring s) {
        for (auto& c : s)
            if (c == L'/') c = L'\\';
        if (s.size() > 2 && s.starts_with(L"\\\\") && s.back() == L'\\') s.pop_back();
        return s;
    };
    if (!same(slashes(path.root), slashes(folder.root)) || path.names.size() < folder.names.size()) return false;
    for (std::size_t i = 0; i < folder.names.size(); ++i)
        if (!same(path.names[i], folder.names[i])) return false;
    return true;
}

}  // namespace velmo_platform::paths
