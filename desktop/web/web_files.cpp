/*
 * Decides which folders the page may open and turns directory listings into JSON for it. The
 * folder browser settles on one real folder, puts it through the folder rule, then applies the
 * same rule to each sub-folder and to the parent it offers, so a link shown to the page has
 * already passed the check its next request will meet. The roots behind that rule are looked up
 * once per listing and handed to each check. Backup files get the same entry shape wherever they
 * are listed, and their order comes from the automatic backup's own comparison. Nothing is kept
 * between calls: each answer is read afresh from the environment and the disk.
 */
#include "desktop/web/web_files.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "backup/backup2.hpp"
#include "core/text.hpp"
#include "desktop/autobackup.hpp"
#include "desktop/web/web_media.hpp"
#include "desktop/web/web_order.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace velmo_desktop::web {

namespace paths = velmo_platform::paths;

namespace {

// Counts every entry the folder browser steps over, skipped ones included, so it bounds the work
// on a huge folder and not just the length of the answer.
constexpr std::size_t kMaxListing = 5000;

// A set, non-empty environment variable.
std::optional<std::string> nonempty_env(const char* name) {
    // An empty value counts as unset, so HOME="" still falls through to USERPROFILE.
    auto v = velmo_platform::process::env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

std::optional<fs::path> home_folder() {
    if (auto h = nonempty_env("HOME")) return velmo_platform::files::utf8_path(*h);
    if (auto h = nonempty_env("USERPROFILE")) return velmo_platform::files::utf8_path(*h);
    return std::nullopt;
}

// The drive roots D:\ to Z:\, which only Windows has.
std::vector<fs::path> drive_roots() {
    // Stays empty off Windows, so the callers need no platform test of their own.
    std::vector<fs::path> out;
#ifdef _WIN32
    for (char letter = 'D'; letter <= 'Z'; ++letter) out.emplace_back(fmt::format("{}:\\", letter));
#endif
    return out;
}

json backup_entry(const fs::path& path, uint64_t size, int64_t ts) {
    return json{{"name", velmo_platform::files::utf8_text(path.filename())},
                {"path", velmo_platform::files::utf8_text(path)},
                {"size", size},
                {"ts", ts},
                {"encrypted", velmo_core::backup2::is_encrypted_backup(path)}};
}

}  // namespace

fs::path backups_folder(const fs::path& data_dir) { return data_dir / "backups"; }

UserFolderRoots user_folder_roots(const fs::path& data_dir) {
    // The roots are followed through links because the paths compared with them are judged where
    // they really lead; a home folder that is itself a link would otherwise contain nothing.
    auto real = [](const fs::path& p) { return *paths::real_location(p, paths::Links::follow); };
    UserFolderRoots out{real(backups_folder(data_dir)), real(data_dir), {}};
    // With no home variable and no drives this stays empty, and then only the backups folder
    // passes the rule.
    std::vector<fs::path> places;
    if (auto home = home_folder()) places.push_back(*home);
    for (auto& d : drive_roots()) places.push_back(std::move(d));
    for (const auto& place : places)
        if (!has_dot_dot(place)) out.places.push_back(real(place));
    return out;
}

bool resolve_user_folder(const fs::path& path, const UserFolderRoots& roots) {
    // Refused before resolving, so the answer never depends on how ".." would combine with a link
    // earlier in the path.
    if (path.empty() || has_dot_dot(path)) return false;
    // Where the path really leads; on Windows none through a junction or link.
    const auto p = paths::real_location(path, paths::Links::refuse);
    if (!p) return false;
    // The order of the tests matters: the backups folder lies inside the data folder, so testing
    // the data folder first would refuse it. With data in /home/u/.app, /home/u/.app/backups
    // passes here, although ".app" would fail the dot test below, while /home/u/.app/keys is
    // refused by the next line.
    if (paths::within(*p, roots.backups)) return true;
    if (paths::within(*p, roots.data)) return false;
    // Looks at each component below the root, not just the last: /home/u/.ssh/old is refused for
    // its ".ssh".
    for (const auto& part : p->relative_path()) {
        const std::string s = velmo_platform::files::utf8_text(part);
        if (!s.empty() && s.front() == '.') return false;
    }
    for (const auto& place : roots.places)
        if (paths::within(*p, place)) return true;
    return false;
}

bool resolve_user_folder(const fs::path& path, const fs::path& data_dir) {
    return resolve_user_folder(path, user_folder_roots(data_dir));
}

json list_drives() {
    json out = json::array();
    for (const auto& root : drive_roots()) {
        std::error_code ec;
        (void)fs::status(root, ec);
        if (ec) continue;
        const std::string path = velmo_platform::files::utf8_text(root);
        out.push_back(json{{"name", fmt::format("Drive {}:", path.substr(0, 1))}, {"path", path}});
    }
    return out;
}

std::optional<std::string_view> file_extension(std::string_view name) {
    // The last "." of ".." is at index 1, so the test for a leading dot would let it through with
    // an empty extension.
    if (name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // "a.tar.gz" gives "gz" and "name." gives an empty extension, which is not the same as none;
    // ".profile" has none.
    return name.substr(dot + 1);
}

std::string cut_file_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    // The longest start of a text of at most n bytes that ends between two characters.
    auto first_bytes = [](std::string_view s, std::size_t n) {
        // Holds the last character boundary known to fit; a character that would end past n bytes
        // is dropped whole.
        std::size_t end = 0;
        for (std::size_t i = 0; i < s.size();) {
            (void)velmo_core::text::next_char(s, i);
            if (i > n) break;
            end = i;
        }
        return s.substr(0, end);
    };
    // The extension is given up when it is too long to keep or would leave no byte for the stem.
    const auto ext = file_extension(name);
    if (!ext || ext->size() + 1 > kKeptExtensionBytes || ext->size() + 1 >= max_bytes)
        return std::string(velmo_core::text::trim_end(first_bytes(name, max_bytes)));
    const std::string_view stem = name.substr(0, name.size() - ext->size() - 1);
    // The stem gets what the extension and its "." leave over: "holiday-photo.jpg" cut to 10 bytes
    // keeps 10 - 3 - 1 = 6 bytes of stem and becomes "holida.jpg".
    std::string out(velmo_core::text::trim_end(first_bytes(stem, max_bytes - ext->size() - 1)));
    out += '.';
    out += *ext;
    return out;
}

bool is_backup_file(std::optional<std::string_view> ext) {
    return ext && (*ext == "velmobak" || *ext == "bak" || *ext == "zip");
}

// The iterator is the only state between calls: it is left just past the returned entry, so
// calling again goes on from there.
std::optional<json> next_backup_entry(fs::directory_iterator& listing) {
    std::error_code ec;
    for (; listing != fs::directory_iterator(); listing.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::directory_entry& entry = *listing;
        // A name with no UTF-8 form (a lone UTF-16 surrogate on Windows) is left out, not the list.
        const auto name = velmo_platform::files::utf8_text_if(entry.path().filename());
        if (!name || !is_backup_file(file_extension(*name))) continue;
        uint64_t size = entry.file_size(ec);
        // The error belongs to this one file; the loop's increment sets ec anew, so the listing
        // goes on.
        if (ec) continue;
        auto stamp = autobackup::entry_stamp(entry);
        if (!stamp) continue;
        // Built before the iterator moves, since entry refers to the iterator's current element.
        json out = backup_entry(entry.path(), size, stamp->ms);
        listing.increment(ec);
        // A failed step becomes the end of the listing, so this entry is still returned and the
        // next call finds none.
        if (ec) listing = fs::directory_iterator();
        return out;
    }
    return std::nullopt;
}

// A directory_iterator is single-pass, so the caller cannot walk the listing again through its own
// copy.
std::vector<json> list_backup_files(fs::directory_iterator listing) {
    std::vector<json> out;
    while (auto e = next_backup_entry(listing)) out.push_back(std::move(*e));
    return out;
}

void sort_backup_entries(std::vector<json>& entries) {
    // An entry without a name or time still gets a key, with an empty name and 0, and a name that
    // carries no automatic number counts as number 0.
    auto stamp = [](const json& e) {
        autobackup::Stamp s;
        if (auto name = e.find("name"); name != e.end() && name->is_string()) s.name = name->get<std::string>();
        s.ms = int64_member(e, "ts").value_or(0);
        s.number = autobackup::automatic_number(s.name).value_or(0);
        return s;
    };
    // Keys are made once per entry, not at each comparison. The entries are moved out here and
    // moved back in sorted order, so the vector holds emptied values in between.
    std::vector<std::pair<autobackup::Stamp, json>> keyed;
    keyed.reserve(entries.size());
    for (json& e : entries) keyed.emplace_back(stamp(e), std::move(e));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return autobackup::newer(a.first, b.first); });
    for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].second);
}

std::optional<std::string> query_dir(const QueryPairs& query) { return query_value(query, "dir"); }
std::optional<std::string> query_tz(const QueryPairs& query) { return query_value(query, "tz"); }
std::optional<std::string> query_path(const QueryPairs& query) { return query_value(query, "path"); }

bool query_hidden(const QueryPairs& query) {
    // Looks at all pairs, so "hidden=0&hidden=1" is true, where the other keys take their first
    // pair.
    for (const auto& [k, v] : query)
        if (k == "hidden" && v == "1") return true;
    return false;
}

std::string last_backup_error(const fs::path& data_dir) {
    return velmo_platform::files::read_file(backups_folder(data_dir) / ".last-error").value_or("");
}

bool backup_key_saved(const fs::path& data_dir) {
    return velmo_platform::files::exists(backups_folder(data_dir) / ".key-saved");
}

std::string recovery_key_text(const std::array<uint8_t, 32>& identity_private_key) {
    std::string key = autobackup::own_key(identity_private_key);
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        // A dash goes before characters 4, 8, 12 and so on, never first or last; 64 hex digits
        // become 79 characters.
        if (i && i % 4 == 0) out.push_back('-');
        // std::toupper is defined only for unsigned char values and EOF, hence the inner cast.
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(key[i]))));
    }
    return out;
}

ViewReply fs_list_view(const std::optional<std::string>& path, bool hidden, const fs::path& data_dir) {
    const fs::path home = home_folder().value_or(fs::path("/"));
    fs::path folder = path ? velmo_platform::files::utf8_path(*path) : home;
    std::error_code ec;
    // A path naming a file, or something that no longer exists, opens the folder holding it; one
    // with no parent opens the home folder.
    if (!fs::is_directory(folder, ec)) {
        fs::path parent = folder.has_relative_path() ? folder.parent_path() : fs::path();
        folder = parent.empty() ? home : parent;
    }
#ifdef _WIN32
    // Full, "." and ".." resolved; the library's canonical form would put a share or a "\\?\"
    // path on the current drive (the page's rule below sees through links either way).
    if (fs::path c = paths::absolute(folder, ec); !ec) folder = c;
#else
    // Links and ".." are resolved before the rule sees the folder, and the page gets back the
    // resolved path. On failure the path stays as given and is judged that way.
    if (fs::path c = fs::canonical(folder, ec); !ec) folder = c;
#endif
    const UserFolderRoots roots = user_folder_roots(data_dir);
    if (!resolve_user_folder(folder, roots)) return refusal(403, "choose a folder in your home folder or on a drive");

    std::vector<json> dirs, files;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened gives empty lists, and an error midway ends the loop with
    // what was gathered so far.
    for (std::size_t seen = 0; !ec && it != fs::directory_iterator() && seen < kMaxListing; it.increment(ec), ++seen) {
        const fs::directory_entry& entry = *it;
        // A name with no UTF-8 form (a lone UTF-16 surrogate on Windows) cannot be shown or
        // given back: left out, not the whole list.
        const auto text = velmo_platform::files::utf8_text_if(entry.path().filename());
        if (!text) continue;
        const std::string& name = *text;
        // Asking for hidden entries lifts only this test: a dot folder must still pass the folder
        // rule below, which takes one only inside the backups folder.
        if (!hidden && !name.empty() && name.front() == '.') continue;
        std::error_code e;
        if (entry.is_directory(e)) {
            // Only folders the page may open are offered (not hidden ones, not the data folder).
            if (resolve_user_folder(entry.path(), roots))
                dirs.push_back(json{{"name", name}, {"path", velmo_platform::files::utf8_text(entry.path())}});
            continue;
        }
        if (e || !entry.is_regular_file(e) || !is_backup_file(file_extension(name))) continue;
        uint64_t size = entry.file_size(e);
        if (e) continue;
        auto stamp = autobackup::entry_stamp(entry);
        // A file whose time cannot be had is still shown, with ts 0, while next_backup_entry
        // leaves it out.
        files.push_back(backup_entry(entry.path(), size, stamp ? stamp->ms : 0));
    }
    sort_json_by_name(dirs);
    sort_backup_entries(files);

    json places = json::array({json{{"name", "Home"}, {"path", velmo_platform::files::utf8_text(home)}}});
    for (auto& d : list_drives()) places.push_back(std::move(d));
    // Stays false when the folder's status cannot be read; otherwise one write bit, whether of
    // owner, group or others, is enough.
    bool writable = false;
    if (auto st = fs::status(folder, ec); !ec)
        writable = (st.permissions() & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) !=
                   fs::perms::none;
    // Up goes no higher than the page may list: none above the home folder or a drive.
    json parent = folder.has_relative_path() && resolve_user_folder(folder.parent_path(), roots)
                      ? json(velmo_platform::files::utf8_text(folder.parent_path()))
                      : json(nullptr);
    return {200, json{{"path", velmo_platform::files::utf8_text(folder)},
                      {"parent", std::move(parent)},
                      {"dirs", json(std::move(dirs))},
                      {"files", json(std::move(files))},
                      {"places", std::move(places)},
                      {"writable", writable}}};
}

}  // namespace velmo_desktop::web
