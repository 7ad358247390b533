// Where a path really leads, and whether it lies in a folder: the comparison behind the
// page's folder rule. Windows names one folder many ways (letter case, short names such as
// VELMOD~1, trailing dots, "\\?\", junctions), so there the system's final path of an open
// handle is compared, not the text that was given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmo_platform::paths {

namespace fs = std::filesystem;

// What to do with a link on the way of a path.
enum class Links {
    follow,  // go where it leads (for the program's own folders)
    refuse,  // on Windows, no answer when a junction, symbolic link or other name surrogate
             // lies on the way (for paths a user names); Linux follows links either way
};

// The path in the form within() compares: its longest leading part that exists, as the
// system names it, with the rest appended as written ("." parts dropped; callers refuse
// ".."). On Linux the canonical form (absolute, links resolved). On Windows the final path
// of a handle opened on the existing part: short names expanded, letter case as stored,
// trailing dots and spaces dropped, without "\\?\" ("\\?\UNC\" becomes "\\"). With
// Links::refuse, none when a part cannot be opened for another reason than its absence.
std::optional<fs::path> real_location(const fs::path& path, Links links);

// Whether path is folder or lies inside it, both in real_location's form: component by
// component, on Windows without regard to letter case.
bool within(const fs::path& path, const fs::path& folder);

// Whether a path a user gives is full: it names one place whatever the current folder and
// drive. On Windows is_full_windows_path's rule (the standard library there takes neither a
// share nor a "\\?\" path for absolute); elsewhere a path from "/".
bool is_full_path(const fs::path& path);

// The path made full against the current folder (and on Windows the current drive). On
// Windows by the system's own rule (GetFullPathNameW, which also resolves "." and ".."): a
// share stays on its server ("\\server\share\x") and a "\\?\" path is kept as given, where
// the standard library there sees no root in either and puts them on the current drive.
// Elsewhere fs::absolute. On failure ec is set and the path comes back as given.
fs::path absolute(const fs::path& path, std::error_code& ec);

// ---- Windows path text (pure text: used by the Windows halves, tested everywhere) ----

// A Windows path taken apart: where its folders begin and the names after it (empty names,
// from doubled separators, left out). The root is a drive ("C:\"), a share
// ("\\server\share\"), either of them after "\\?\" or "\\.\" ("\\?\C:\",
// "\\?\UNC\server\share\", also "\\?\Volume{...}\"), "\" for the current drive's root, "C:"
// for a drive's current folder, or empty for a relative path. "\" and "/" both separate,
// and a root is given with its separators as written.
struct WindowsPath {
    std::wstring root;
    std::vector<std::wstring> names;
};
WindowsPath split_windows_path(std::wstring_view path);

// Whether a Windows path is full: its root is a drive with its separator ("C:\"), a share
// ("\\server\share"), or after "\\?\" or "\\.\" a drive, a volume or a share
// ("\\?\UNC\server\share"); not "\x" (on the current drive), "C:x" (in the drive's current
// folder), a relative path, nor a server without its share.
bool is_full_windows_path(std::wstring_view path);

// A final path as the system gives it ("\\?\C:\x", "\\?\UNC\server\share\x") in the form
// a user writes it ("C:\x", "\\server\share\x"); other forms unchanged.
std::wstring plain_final_path(std::wstring_view final_path);

// A full path ("C:\x", "\\server\share\x", "\\.\C:\x") in the form the system takes
// literally, name by name, with no clean-up of trailing dots or spaces ("\\?\C:\x",
// "\\?\UNC\server\share\x"); a "\\?\" path unchanged.
std::wstring literal_path(std::wstring_view full_path);

// Whether path is folder or lies inside it: the same root and folder's names leading
// path's, each pair of texts judged by `same` (roots with "/" taken as "\").
using SameText = bool (*)(std::wstring_view, std::wstring_view);
bool windows_within(const WindowsPath& path, const WindowsPath& folder, SameText same);

}  // namespace velmo_platform::paths
