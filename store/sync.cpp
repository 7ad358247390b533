// Pure helpers of the phone-mirror tables.
#include "store/sync.hpp"

#include <fmt/format.h>

#include <system_error>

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

namespace {

// True when p is folder itself or lies below it; both must be in canonical form.
bool inside(const fs::path& folder, const fs::path& p) {
    auto f = folder.begin();
    auto q = p.begin();
    for (; f != folder.end(); ++f, ++q)
        if (q == p.end() || *f != *q) return false;
    return true;
}

}  // namespace

std::optional<fs::path> removable_file(const fs::path& db_file, std::string_view stored) {
    if (stored.empty() || stored.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    fs::path data_dir = fs::canonical(db_file.parent_path().empty() ? fs::path(".") : db_file.parent_path(), ec);
    if (ec) return std::nullopt;

    fs::path p(stored);
    if (p.is_relative()) p = data_dir / p;
    fs::path name = p.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;

    // The folder holding the file, with every link and ".." resolved, must lie in one of
    // the file folders; the file itself is looked at without following it, so a link is
    // never followed out of them.
    fs::path parent = fs::canonical(p.parent_path(), ec);
    if (ec) return std::nullopt;
    bool allowed = false;
    for (std::string_view folder : kFileFolders) {
        fs::path root = fs::canonical(data_dir / folder, ec);
        if (!ec && inside(root, parent)) allowed = true;
    }
    if (!allowed) return std::nullopt;
    fs::path file = parent / name;
    auto st = fs::symlink_status(file, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    return file;
}

}  // namespace velmo_core::sync
