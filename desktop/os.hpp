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

// The folders of a PATH value in order, split the platform's way: ":" between folders, or
// on Windows ";", where a folder may be written in double quotes (a ";" inside them is
// part of the folder). Empty entries stay, as empty texts.
std::vector<std::string> split_path_list(std::string_view value, bool windows);

// The folders of this process's PATH, split as on this system; none without PATH.
std::vector<fs::path> search_path_folders();

// True when a folder on PATH holds an entry of exactly this name that is not a folder
// (links followed). No PATH gives false.
bool find_on_path(std::string_view name);

// Runs the program when find_on_path finds it and waits for it to end; its result and
// any failure are ignored.
void run_if_found(const std::string& program, const std::vector<std::string>& args);

// Starts a program detached, without standard streams, and does not wait for it.
// Success, or the system's error text.
velmo_core::Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

// The link as it may be handed to the system's opener: http:, https: and mailto:
// links only (scheme in any case); a mailto: link keeps only its subject and body
// fields. Anything else is refused with a text saying so.
velmo_core::Result<std::string> openable_link(std::string_view link);

// The file: URL of an absolute path, every byte but letters, digits, "-._~/" percent-encoded;
// a Windows path gives file:///C:/folder/file, its separators as "/", and a share
// (also spelt "\\?\UNC\...") file://server/share/file.
std::string path_url(const fs::path& path);

// The command that hands an openable link to the system's handler: rundll32's
// "url.dll,FileProtocolHandler" on Windows, xdg-open on Linux desktops.
std::vector<std::string> link_opener(const std::string& link);

// Opens a link with the system's handler (link_opener, started detached) once
// openable_link allows it.
velmo_core::Status open_url(std::string_view link);

// True when a line of /proc/self/cgroup shows this process inside the systemd user
// service velmod.service.
bool is_user_service_cgroup(std::string_view cgroup_text);

// Arranges for the running daemon to be stopped and started again about a second
// later, by a separate shell: through `systemctl --user restart velmod` when it runs as
// that user service, else by running this program's `stop` and `start`. Returns at once.
void restart(const fs::path& home, const fs::path& cgroup_file = "/proc/self/cgroup");

// Starts the data folder's uninstaller (install.sh) in the background, through
// systemd-run when it is there, else sh; removes the menu entries first.
velmo_core::Status uninstall(const fs::path& home, bool purge);

// The launcher-cache entry names (lower-cased) that remove_menu_entries deletes.
bool is_launcher_cache_name(std::string_view name);

// Removes this program's applications-menu files and refreshes the menu and launcher
// caches. Reports nothing.
void remove_menu_entries();

// True when the applications menu holds this program's entry (velmomessaging.desktop in
// the user's XDG data folder or one of XDG_DATA_DIRS), as the installer or the Debian
// package puts it there.
bool menu_entry_installed();

// True when the user service velmod.service is enabled to start at sign-in: linked into
// default.target.wants of the user's systemd folder (the installer) or of
// /etc/systemd/user (the Debian package, for every user), its unit file present.
bool starts_at_sign_in();

// The two shell lines that let a program without administrator rights listen on the
// given phone port, joined by a line feed.
std::string unprivileged_port_commands(uint16_t port);
// The same for the phone port of the stored configuration (file and environment, as
// loaded now).
std::string unprivileged_port_commands();

}  // namespace velmo_desktop
