// Pure helpers of the phone-mirror tables.
#include "store/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace velmo_core::sync {

namespace fs = std::filesystem;

std::string provider_kind(std::string_view device) {
    std::string out = "phone:";
    out += device;
    return out;
}

std::string peer_key(std::string_view name, std::string_view device) {
    return fmt::format("sync_{}:{}", name, device);
}

std::string_view call_type_word(std::optional<int64_t> type) {
    static constexpr std::string_view kWords[] = {"incoming", "outgoing", "missed", "voicemail", "rejected", "blocked"};
    if (!type || *type < 1 || *type > 6) return "call";
    return kWords[*type - 1];
}

std::string act_id(int64_t ts, int64_t count) {
    uint32_t n = static_cast<uint32_t>(static_cast<uint64_t>(count));
    uint32_t h = n * 0x9E3779B1u;  // unsigned: wraps modulo 2^32
    return fmt::format("a{:x}{:08x}", static_cast<uint64_t>(ts), h);
}

std::optional<fs::path> removable_file(const fs::path& db_file, std::string_view stored) {
    namespace paths = velmo_platform::paths;
    if (stored.empty() || stored.find('\0') != std::string_view::npos) return std::nullopt;
    const fs::path data_dir = db_file.parent_path().empty() ? fs::path(".") : db_file.parent_path();

    // The comparison below takes ".." as a name, so a path with one is none of ours. A full
    // path (on Windows also a share or a "\\?\" path) names its own place; only the others
    // are taken from the data folder.
    fs::path p = velmo_platform::files::utf8_path(stored);
    if (std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; })) return std::nullopt;
    if (!paths::is_full_path(p)) p = data_dir / p;
    fs::path name = p.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;

    // Where the folder holding the file really leads (links followed, on Windows every
    // spelling of it made one) must lie in one of the file folders; the file itself is
    // looked at without following it, so a link is never followed out of them.
    const auto parent = paths::real_location(p.parent_path(), paths::Links::follow);
    if (!parent) return std::nullopt;
    bool allowed = false;
    for (std::string_view folder : kFileFolders) {
        const auto root = paths::real_location(data_dir / folder, paths::Links::follow);
        if (root && paths::within(*parent, *root)) allowed = true;
    }
    if (!allowed) return std::nullopt;
    fs::path file = *parent / name;
    std::error_code ec;
    auto st = fs::symlink_status(file, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    return file;
}

}  // namespace velmo_core::sync
