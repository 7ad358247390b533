/*
 * Looks on disk for each catalogue program and turns the result into the page's choices.
 * find_installed_apps reads the PATH folders once, then tries them for each row and turns to the
 * install roots, walked by find_file_below, when PATH has no match. A hit becomes the row's
 * launcher, and openwith_targets_json reads "installed" from whether that launcher is there. Disk
 * errors are not reported: they count as not found.
 */
#include "desktop/web/web_openwith.hpp"

#include <cstdlib>
#include <system_error>

#include "desktop/os.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace velmo_desktop::web {

namespace fs = std::filesystem;
namespace openwith = velmo_core::openwith;

namespace {

constexpr const char* kInstallRoots[] = {"ProgramFiles", "ProgramFiles(x86)", "LocalAppData", "ProgramW6432"};
constexpr int kInstallDepth = 2;

// The folders of PATH in order; an empty entry names no folder.
std::vector<fs::path> search_path() {
    std::vector<fs::path> out;
    // Joined to an empty folder, a command would be a relative path and be looked up in the
    // current directory, so empty entries must go.
    for (auto& folder : search_path_folders())
        if (!folder.empty()) out.push_back(std::move(folder));
    return out;
}

bool is_program_file(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);  // links followed
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

// The command loop is the outer one, so the order of names outweighs the order of folders: with
// commands a and b, an a in the last folder wins over a b in the first.
std::optional<fs::path> find_on_search_path(const openwith::OpenWithApp& app, const std::vector<fs::path>& folders) {
    for (std::string_view command : app.commands) {
        for (const auto& folder : folders) {
            for (const fs::path& candidate : {folder / command, folder / (std::string(command) + ".exe")})
                if (is_program_file(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> find_in_install_roots(const openwith::OpenWithApp& app) {
    for (std::string_view program : app.windows_programs) {
        for (const char* var : kInstallRoots) {
            const auto root = velmo_platform::process::env(var);
            if (!root || root->empty()) continue;
            // Depth 2 reaches root/x/y/program: the root is read with 2, x with 1 and y with 0,
            // where files are still compared but no folder is entered.
            if (auto hit = find_file_below(velmo_platform::files::utf8_path(*root), program, kInstallDepth)) return hit;
        }
    }
    return std::nullopt;
}

std::string_view group_of(openwith::OpenWithKind kind) {
    switch (kind) {
        case openwith::OpenWithKind::Browser: return "browser";
        case openwith::OpenWithKind::VideoApp: return "youtube";
        case openwith::OpenWithKind::MediaPlayer: return "video";
    }
    return "video";
}

}  // namespace

std::optional<fs::path> find_file_below(const fs::path& folder, std::string_view name, int depth) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened sets ec and skips the loop; an error while stepping on ends
    // this folder's walk, and the caller goes on with its next entry.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code e;
        // The link itself is examined, not its target, so a symbolic link back to a parent folder
        // is not followed.
        auto st = entry.symlink_status(e);
        if (e) continue;
        const bool dir = fs::is_directory(st), link = fs::is_symlink(st);
        if (!dir && !link && entry.path().filename() == name) return entry.path();
        if (depth > 0 && dir)
            if (auto hit = find_file_below(entry.path(), name, depth - 1)) return hit;
    }
    return std::nullopt;
}

std::vector<InstalledApp> find_installed_apps() {
    const std::vector<fs::path> folders = search_path();
    std::vector<InstalledApp> out;
    out.reserve(openwith::kCatalogueSize);
    for (const auto& app : openwith::catalogue()) {
        InstalledApp a;
        a.id = std::string(app.id);
        a.label = std::string(app.label);
        a.kind = app.kind;
        auto found = find_on_search_path(app, folders);
        if (!found) found = find_in_install_roots(app);
        if (found)
            a.launcher =
                openwith::Launcher{openwith::Launcher::Kind::Exe, velmo_platform::files::utf8_text(*found), {}};
        // A row without a hit is added too, its launcher empty, which keeps the result in step
        // with the catalogue.
        out.push_back(std::move(a));
    }
    return out;
}

json openwith_targets_json(const std::vector<InstalledApp>& apps) {
    json out = json::array();
    for (const auto& a : apps) {
        const bool browser = a.kind == openwith::OpenWithKind::Browser;
        out.push_back(json{{"id", a.id},
                           {"label", a.label},
                           {"group", group_of(a.kind)},
                           {"installed", a.launcher.has_value()},
                           {"handles", browser ? json::array({"youtube", "web"}) : json::array({"youtube"})}});
    }
    return out;
}

}  // namespace velmo_desktop::web
