// The program's hands on the computer outside its data folder: starting outside
// programs, opening links, restarting and removing itself, and its applications-menu
// entries (Linux desktop conventions: a POSIX shell, the systemd user manager, XDG
// folders and the desktop-menu tools).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmo_desktop {

namespace fs = std::filesystem;

// True when a folder on PATH holds an entry of exactly this name that is not a folder
// (links followed). No PATH gives false.
bool find_on_path(std::string_view name);

// Arranges for the running daemon to be stopped and started again about a second
// later, by a separate shell: through `systemctl --user restart velmod` when it runs as
// that user service, else by running this program's `stop` and `start`. Returns at once.
void restart(const fs::path& home, const fs::path& cgroup_file = "/proc/self/cgroup");

// Starts the data folder's uninstaller (install.sh) in the background, through
// systemd-run when it is there, else sh; removes the menu entries first.
velmo_core::Status uninstall(const fs::path& home, bool purge);

}  // namespace velmo_desktop
