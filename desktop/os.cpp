/*
 * Connects the program to the desktop around it: opens links, finds and starts other programs,
 * restarts or uninstalls the daemon, and looks after its menu entries. Programs that must outlive
 * the caller go through spawn_with_env, while menu tools go through run_if_found, which skips
 * those not on PATH. open_url passes a link through openable_link before link_opener builds the
 * command. Restart and uninstall choose between systemd and a plain shell by what find_on_path
 * reports. No state is kept between calls; the environment and the disk are read afresh.
 */
#include "desktop/os.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/text.hpp"
#include "desktop/config.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace velmo_desktop {

namespace process = velmo_platform::process;
using velmo_core::Error;
using velmo_core::Result;
using velmo_core::Status;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The program's name becomes argv[0], ahead of the arguments. Success means only that the process
// was started; how it ends is not reported.
Status spawn_with_env(const std::string& program, const std::vector<std::string>& args, Env env) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    process::DetachedOptions options;
    options.env = std::move(env);
    if (auto ec = process::spawn_detached(argv, options)) return Error::text(ec.message());
    return {};
}

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test must come first, or the subtraction would wrap round for a short text.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An environment variable that is set and not empty.
std::optional<fs::path> env_path(const char* name) {
    auto v = process::env(name);
    if (!v || v->empty()) return std::nullopt;
    return velmo_platform::files::utf8_path(*v);
}

// The mailto: link with only its subject and body fields, in their order.
std::string keep_mail_fields(std::string_view link) {
    // Other fields, such as cc or an attachment, are dropped: "mailto:x?cc=y&Subject=hi&body=z"
    // becomes "mailto:x?Subject=hi&body=z". Names are compared in lower case, but the kept field
    // is copied as written.
    auto q = link.find('?');
    if (q == std::string_view::npos) return std::string(link);
    std::string out(link.substr(0, q));
    std::string_view query = link.substr(q + 1);
    // The first field kept gets "?" and later ones "&", whichever fields were dropped before it.
    // When none is kept, no "?" is left at the end.
    char sep = '?';
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view field = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        std::string name = velmo_core::text::ascii_lower(field.substr(0, field.find('=')));
        if (name != "subject" && name != "body") continue;
        out += sep;
        out += field;
        sep = '&';
    }
    return out;
}

}  // namespace

std::vector<std::string> split_path_list(std::string_view value, bool windows) {
    // Starts with one empty entry, so back() is valid from the first character. An empty value
    // therefore gives one empty string, and "a::b" gives three entries with an empty one in the
    // middle.
    std::vector<std::string> out(1);
    bool quoted = false;
    for (char c : value) {
        if (windows && c == '"') {
            // Quotes are removed and only protect separators: on Windows, "C:\a;b";D:\c gives
            // C:\a;b and D:\c.
            quoted = !quoted;
        } else if (c == (windows ? ';' : ':') && !quoted) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

std::vector<fs::path> search_path_folders() {
#ifdef _WIN32
    constexpr bool kWindows = true;
#else
    constexpr bool kWindows = false;
#endif
    std::vector<fs::path> out;
    auto path = process::env("PATH");
    // An unset PATH gives no folders, so find_on_path then finds nothing.
    if (!path) return out;
    for (const auto& folder : split_path_list(*path, kWindows)) out.push_back(velmo_platform::files::utf8_path(folder));
    return out;
}

bool find_on_path(std::string_view name) {
    const fs::path file = velmo_platform::files::utf8_path(name);
    for (const auto& dir : search_path_folders()) {
        std::error_code ec;
        // status follows symbolic links, so a link whose target is gone does not count as found.
        auto st = fs::status(dir / file, ec);
        if (!ec && fs::exists(st) && !fs::is_directory(st)) return true;
    }
    return false;
}

void run_if_found(const std::string& program, const std::vector<std::string>& args) {
    // A tool that is not installed is passed over silently, which lets remove_menu_entries name
    // the tools of several desktops.
    if (!find_on_path(program)) return;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // A menu tool that hangs must not hold the caller forever.
    process::CaptureLimits limits;
    limits.timeout = std::chrono::minutes(5);
    (void)process::run_capture(argv, limits);
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    return spawn_with_env(program, args, {});
}

Result<std::string> openable_link(std::string_view link) {
    auto colon = link.find(':');
    std::string scheme = colon == std::string_view::npos ? "" : velmo_core::text::ascii_lower(link.substr(0, colon));
    if (scheme == "http" || scheme == "https") return std::string(link);
    if (scheme == "mailto") return keep_mail_fields(link);
    return Error::text("This link cannot be opened: only web (http, https) and e-mail (mailto) links are opened.");
}

std::string path_url(const fs::path& path) {
    std::string out = "file://";
#ifdef _WIN32
    // "\\?\C:\x" and "\\?\UNC\server\share\x" as a user writes them, then "/" between names
    // (by hand, so that a share keeps its leading "//").
    std::wstring native = velmo_platform::paths::plain_final_path(path.native());
    for (auto& c : native)
        if (c == L'\\') c = L'/';
    std::string text = velmo_platform::files::utf8_text(native);  // a wide string is the path's own form
    if (text.size() >= 2 && text[1] == ':') {
        // C:/folder gives file:///C:/folder, its drive's colon as it is.
        out += '/';
        out += text.substr(0, 2);
        text.erase(0, 2);
    } else if (text.starts_with("//")) {
        // A share: its server is the address's host (file://server/share/x).
        out = "file:";
    }
#else
    const std::u8string generic = path.generic_u8string();
    std::string text(generic.begin(), generic.end());
#endif
    // Works on UTF-8 bytes, each taken as unsigned so that it prints as two hex digits: "é" is C3
    // A9 and becomes "%C3%A9". The slash stays because it separates the names.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::vector<std::string> link_opener(const std::string& link) {
#ifdef _WIN32
    return {"rundll32", "url.dll,FileProtocolHandler", link};
#else
    return {"xdg-open", link};
#endif
}

Status open_url(std::string_view link) {
    auto checked = openable_link(link);
    if (!checked) return checked.error();
    // The command is built from the checked link, not the one passed in, so dropped mail fields do
    // not reach the opener.
    auto command = link_opener(*checked);
    return spawn_detached(command.front(), {command.begin() + 1, command.end()});
}

bool is_user_service_cgroup(std::string_view text) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // Trailing blanks and a carriage return are cut first, since the suffix test below needs
        // the unit's name at the very end.
        auto end = line.find_last_not_of(" \t\r\f\v");
        line = end == std::string_view::npos ? std::string_view{} : line.substr(0, end + 1);
        if (line.find("/user@") != std::string_view::npos && ends_with(line, "/velmod.service")) return true;
    }
    return false;
}

void restart(const fs::path& home, const fs::path& cgroup_file) {
    std::error_code ec;
    // A failure here is only remembered, because the systemctl way does not need the program's
    // path.
    fs::path self = process::own_executable(ec);
    const bool have_self = !ec;
    if (find_on_path("systemctl")) {
        auto cgroup = velmo_platform::files::read_file(cgroup_file);
        // A systemctl on PATH is not enough: a daemon started by hand is not in the unit's group,
        // and takes the stop and start way below.
        if (cgroup && is_user_service_cgroup(*cgroup)) {
            (void)spawn_detached("sh", {"-c", "sleep 1; systemctl --user restart velmod"});
            return;
        }
    }
    // Without its own path the shell would have nothing to stop or start, so nothing is done.
    if (!have_self) return;
    // The program's path is the shell's $0, so no quoting of it is needed.
    (void)spawn_with_env("sh",
                         {"-c", R"(sleep 1; "$0" stop; sleep 1; "$0" start)", velmo_platform::files::utf8_text(self)},
                         {{"VELMOD_HOME", velmo_platform::files::utf8_text(home)}});
}

Status uninstall(const fs::path& home, bool purge) {
    const fs::path script = home / "install.sh";
    if (!velmo_platform::files::exists(script))
        return Error::text("The uninstaller was not found. Run the uninstall command from the download page instead.");
    // Comes after the check for the script, so a refused uninstall leaves the menu entries in
    // place.
    remove_menu_entries();
    std::vector<std::string> args{velmo_platform::files::utf8_text(script), "--uninstall"};
    if (purge) {
        args.emplace_back("--purge");
        args.emplace_back("--yes");
    }
    Env env{{"VELMOD_HOME", velmo_platform::files::utf8_text(home)}};
    // systemd-run puts the script in a unit of its own. Started as a plain child it would belong
    // to the daemon's service, and stopping that service could end the script halfway.
    if (find_on_path("systemd-run")) {
        // The unit gets its environment from the user manager, not from systemd-run, so
        // VELMOD_HOME has to be given as an option too.
        std::vector<std::string> run{"--user", "--quiet", "--collect",
                                     "--setenv=VELMOD_HOME=" + velmo_platform::files::utf8_text(home), "sh"};
        run.insert(run.end(), args.begin(), args.end());
        return spawn_with_env("systemd-run", run, std::move(env));
    }
    return spawn_with_env("sh", args, std::move(env));
}

bool is_launcher_cache_name(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kLaunchers = {
        "rofi", "wofi", "tofi", "fuzzel", "j4-dmenu-desktop", "j4dmenu", "sway-launcher", "bemenu"};
    bool launcher = false;
    // Expects a lower-case name, which remove_menu_entries provides.
    for (auto p : kLaunchers) launcher = launcher || starts_with(name, p);
    if (!launcher) return false;
    // The launcher's prefix alone is not enough for most: "rofi-3.runcache" and "bemenu-run"
    // count, "rofi.log" does not. For tofi and wofi the prefix decides, and "fuzzel" also counts
    // as a whole name.
    return name.find("cache") != std::string_view::npos || ends_with(name, "-drun") || ends_with(name, "-run") ||
           name == "fuzzel" || starts_with(name, "tofi") || starts_with(name, "wofi");
}

bool menu_entry_installed() {
    std::vector<fs::path> data;
    // HOME is consulted only when XDG_DATA_HOME is unset or empty. With neither, just the system
    // folders are searched.
    if (auto d = env_path("XDG_DATA_HOME")) data.push_back(*d);
    else if (auto home = env_path("HOME")) data.push_back(*home / ".local" / "share");
    const auto dirs = process::env("XDG_DATA_DIRS");
    // The fallback is the XDG default for an unset or empty variable. The view points into dirs,
    // which must outlive it.
    const std::string_view list = dirs && !dirs->empty() ? std::string_view(*dirs) : "/usr/local/share:/usr/share";
    for (const auto& one : split_path_list(list, false))
        if (!one.empty() && one.front() == '/') data.emplace_back(one);  // a relative entry is not a place
    std::error_code ec;
    // An error, such as a missing folder, reads as not installed there, and the search goes on.
    for (const auto& d : data)
        if (fs::is_regular_file(d / "applications" / "velmomessaging.desktop", ec)) return true;
    return false;
}

bool starts_at_sign_in() {
    // The user's folder is put ahead of /etc, so it is looked at first; a link in either is
    // enough.
    std::vector<fs::path> config{"/etc"};
    if (auto c = env_path("XDG_CONFIG_HOME")) config.insert(config.begin(), *c);
    else if (auto home = env_path("HOME")) config.insert(config.begin(), *home / ".config");
    std::error_code ec;
    // The link is followed: one left behind by a removed unit does not count.
    for (const auto& c : config)
        if (fs::is_regular_file(c / "systemd" / "user" / "default.target.wants" / "velmod.service", ec)) return true;
    return false;
}

void remove_menu_entries() {
    auto home = env_path("HOME");
    // Without HOME nothing is removed, even when XDG_DATA_HOME is set.
    if (!home) return;
    // XDG: an empty variable counts as unset (never a path relative to the working folder).
    const fs::path data = env_path("XDG_DATA_HOME").value_or(*home / ".local" / "share");
    const fs::path apps = data / "applications";
    const fs::path icons = data / "icons" / "hicolor";
    for (const auto& f : {apps / "velmomessaging.desktop", apps / "velmomessaging-setup.desktop",
                          icons / "scalable" / "apps" / "velmomessaging.svg"})
        (void)velmo_platform::files::remove(f);

    // These run after the files are gone, because they rebuild their caches from what is on disk.
    run_if_found("update-desktop-database", {velmo_platform::files::utf8_text(apps)});
    run_if_found("gtk-update-icon-cache", {"-f", "-t", velmo_platform::files::utf8_text(icons)});
    run_if_found("xdg-desktop-menu", {"forceupdate"});
    run_if_found("kbuildsycoca6", {"--noincremental"});
    run_if_found("kbuildsycoca5", {"--noincremental"});

    const fs::path cache = env_path("XDG_CACHE_HOME").value_or(*home / ".cache");
    std::error_code ec;
    // The error-code forms keep a missing or unreadable cache folder from throwing; the loop just
    // ends. Only the folder's direct entries are looked at.
    for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (!is_launcher_cache_name(velmo_core::text::lower(velmo_platform::files::utf8_text(p.filename())))) continue;
        // Has its own error code, so one file that cannot be examined does not end the loop, whose
        // condition tests ec.
        std::error_code st_ec;
        if (fs::is_regular_file(fs::status(p, st_ec))) (void)velmo_platform::files::remove(p);
    }

    // A new time on the folder lets menus that compare it notice the change. A failure, for
    // instance when the folder does not exist, is ignored.
    fs::last_write_time(apps, fs::file_time_type::clock::now(), ec);
}

// The setting is the lowest port an ordinary user may bind, so 80 opens 80 and everything above.
// The first command keeps it across reboots and the second applies it now. tee runs under sudo
// because a plain redirection would be opened with the user's own rights.
std::string unprivileged_port_commands(uint16_t port) {
    return fmt::format(
        "echo net.ipv4.ip_unprivileged_port_start={0} | sudo tee /etc/sysctl.d/99-velmod.conf\n"
        "sudo sysctl -q -w net.ipv4.ip_unprivileged_port_start={0}",
        port);
}

// Reads the configuration on each call, so the commands carry the port set at that moment.
std::string unprivileged_port_commands() { return unprivileged_port_commands(config::load().port); }

}  // namespace velmo_desktop
