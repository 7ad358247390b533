// Which of the catalogue's link-opening programs are installed here, and the choices the
// page shows. Nothing is cached: every call looks at the disk again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/web/web_views.hpp"
#include "links/openwith.hpp"

namespace velmo_desktop::web {

// One catalogue row as found on this computer.
struct InstalledApp {
    std::optional<velmo_core::openwith::Launcher> launcher;  // none: not installed
    std::string id;
    std::string label;
    velmo_core::openwith::OpenWithKind kind = velmo_core::openwith::OpenWithKind::Browser;
};

// One entry per catalogue row, in catalogue order. A program is found by its command names
// in the folders of PATH ("name", then "name.exe"; a file, links followed), else by its
// Windows file names within two folder levels of the install roots named by ProgramFiles,
// ProgramFiles(x86), LocalAppData and ProgramW6432 (where those are set).
std::vector<InstalledApp> find_installed_apps();

// {group, handles, id, installed, label} per app, in the same order.
json openwith_targets_json(const std::vector<InstalledApp>& apps);

// The first entry named exactly `name` that is neither a folder nor a link, found by a
// depth-first walk of the folder in listing order that enters folders (not links to them)
// up to `depth` levels down; unreadable folders and entries are skipped.
std::optional<std::filesystem::path> find_file_below(const std::filesystem::path& folder, std::string_view name,
                                                     int depth);

}  // namespace velmo_desktop::web
