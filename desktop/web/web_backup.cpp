/*
 * Lets the page make, list and restore backups, save a conversation as a document, and stage a
 * local file named by a file: link as an upload. The routes turn bad input away with an error
 * reply before any real work, and a folder or file the page names must pass resolve_user_folder
 * before it is listed, written to or read. Backup keys without a passphrase come from the private
 * key held by the link, so making and restoring need a link, which is absent while the computer is
 * locked. The helpers in front of the routes normalise keys, paths and names, and the routes rely
 * on their exact results, such as a read that returns one byte more than its limit.
 */
#include "desktop/web/web_backup.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/text.hpp"
#include "desktop/autobackup.hpp"
#include "desktop/web/web_files.hpp"
#include "desktop/web/web_history.hpp"
#include "desktop/web/web_media.hpp"
#include "desktop/web/web_order.hpp"
#include "desktop/web/web_phone.hpp"
#include "desktop/web/web_upload.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "store/store_backup.hpp"

namespace velmo_desktop::web {

namespace backup2 = velmo_core::backup2;
namespace files = velmo_platform::files;
namespace paths = velmo_platform::paths;
namespace text = velmo_core::text;
using velmo_core::Error;
using velmo_core::Result;

namespace {

constexpr std::string_view kUnlockComputer = "unlock this computer first";
constexpr std::string_view kChooseFolder = "choose a folder in your home folder or on a drive";
constexpr std::string_view kNotLocalFile = "that is not a file on this computer";
constexpr std::string_view kFileGone = "that file is not there any more";
constexpr std::string_view kFileOutside = "that file is not in your home folder or on a drive";
constexpr std::string_view kFileUnreadable = "that file cannot be read";
constexpr std::size_t kDocumentNames = 1000;  // name.ext and "name (1).ext" to "name (999).ext"
// The bytes of a saved document's name before its number (" (999)") and an extension it
// may get (".md"): far below the 255 bytes a name may have.
constexpr std::size_t kDocumentNameBytes = 200;

// A variable set to the empty string counts as unset, so an empty HOME falls through to
// USERPROFILE in save_to_documents instead of giving an empty path.
std::optional<std::string> env(const char* name) {
    auto v = velmo_platform::process::env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

bool is_hex(char c) { return text::hex_digit(c) >= 0; }

// Both paths where they really lead, compared component by component.
bool same_folder(const fs::path& a, const fs::path& b) {
    // A folder that does not exist is the same as no other, and this has to be settled first
    // because the two locations below are used without a check of their own.
    if (!fs::exists(a) || !fs::exists(b)) return false;
    const fs::path ra = *paths::real_location(a, paths::Links::follow);
    const fs::path rb = *paths::real_location(b, paths::Links::follow);
    // Each lying within the other leaves only equality: /a/b is within /a, but /a is not within
    // /a/b.
    return paths::within(ra, rb) && paths::within(rb, ra);
}

std::optional<std::string> body_string(const Json& body, std::string_view key) { return body_text(body, key); }

// The attachments fetched from phones, which a backup leaves out (the page says so); 0 when
// the store cannot count them, since the backup itself is made.
int64_t fetched_left_out(AppState& app) {
    // The store is locked for this count alone, so the caller must not hold the lock when it
    // calls.
    auto store = app.lock_store();
    auto fetched = velmo_core::store::fetched_media(*store);
    return fetched ? fetched->files : 0;
}

// The people shown by their numbers after a restore: a backup carries conversation
// nicknames but no contact names, which come from the phone again.
int64_t unnamed_after_restore(AppState& app) {
    auto store = app.lock_store();
    auto unnamed = velmo_core::store::unnamed_people(*store);
    return unnamed ? *unnamed : 0;
}

}  // namespace

// ---- Helpers ----------------------------------------------------------------------

std::string clean_key_text(std::string_view typed) {
    // Blanks and hyphens are dropped only to test whether the text is a recovery key. A key typed
    // in groups, with capitals, becomes 64 lower-case hex digits, so every way of writing it gives
    // the same key bytes.
    std::string kept;
    for (char c : typed)
        if (c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != '-') kept += c;
    if (kept.size() == 64 && std::all_of(kept.begin(), kept.end(), is_hex)) {
        for (char& c : kept)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        return kept;
    }
    // Not a key, so the text goes back exactly as typed: the spaces and hyphens in "my
    // long-phrase" belong to the passphrase, and losing them would give a different one.
    return std::string(typed);
}

// Counts characters, not bytes, so eight accented letters are enough. No passphrase at all is not
// too short: route_backup_run then uses the computer's own key.
bool passphrase_too_short(const std::optional<std::string>& passphrase) {
    return passphrase && text::char_count(*passphrase) < 8;
}

// True when a component below the root starts with a dot, the file name included:
// /home/a/.config/x has one, /home/a/../b has none. It looks at the text only, so the caller has
// to ask again for the place the links lead to.
bool has_hidden_part(const fs::path& path) {
    for (const auto& part : path.relative_path()) {
        const std::string s = files::utf8_text(part);
        // These two begin with a dot but are steps in the path, not hidden names.
        if (s == "." || s == "..") continue;
        if (!s.empty() && s.front() == '.') return true;
    }
    return false;
}

// Lower-cases ASCII letters only, which is what local_file_type needs, since its table is compared
// exactly: "Photo.JPG" gives "jpg".
std::optional<std::string> lower_extension(const fs::path& path) {
    const std::string name = files::utf8_text(path.filename());
    auto ext = file_extension(name);
    if (!ext) return std::nullopt;
    std::string out(*ext);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Judged by the extension alone, never by the bytes. The extension must already be in lower case;
// one that is absent or not in the table gives the general binary type.
std::string_view local_file_type(const std::optional<std::string>& ext) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"bmp", "image/bmp"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},
        {"ogg", "audio/ogg"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"zip", "application/zip"},
    };
    if (ext)
        for (const auto& [e, type] : kTypes)
            if (*ext == e) return type;
    return "application/octet-stream";
}

// For example "a+b%20c" becomes "a%2Bb%20c" and then decodes to "a+b c".
std::string decode_file_path(std::string_view in) {
    // A "+" in a file: link is a plus sign: spelled out as %2B, the query decoder keeps it.
    std::string escaped;
    escaped.reserve(in.size());
    for (char c : in) {
        if (c == '+')
            escaped += "%2B";
        else
            escaped += c;
    }
    return percent_decode(escaped);
}

// Returns up to limit + 1 bytes: a result longer than the limit tells the caller that the file is
// too large, without reading the rest of it. The caller must compare the size itself, as this is
// not reported as an error. The limit must be below the largest size_t for the sum to hold.
Result<std::string> read_at_most(const fs::path& path, std::size_t limit) {
    auto opened = backup2::open_regular(path, false);
    if (!opened) return std::move(opened).error();
    std::string bytes;
    std::vector<uint8_t> block(65536);
    while (bytes.size() <= limit) {
        // The loop condition keeps this at 1 or more, so a read of 0 bytes can only mean the end
        // of the file. With a limit of 10 and 10 bytes read, it asks for 1 more, and getting it
        // ends the loop at 11.
        const std::size_t want = std::min(block.size(), limit + 1 - bytes.size());
        std::error_code ec;
        const std::size_t n = opened->read(std::span<uint8_t>(block.data(), want), ec);
        if (ec) return Error::text(ec.message());
        if (n == 0) break;
        bytes.append(reinterpret_cast<const char*>(block.data()), n);
    }
    return bytes;
}

// None for anything that cannot be restored from: no path, a relative one, a missing file, a
// folder, a link, a wrong extension or a file that cannot be opened. Whether its folder is allowed
// is left to route_backup_restore.
std::optional<fs::path> backup_file_arg(const std::optional<std::string>& given) {
    if (!given) return std::nullopt;
    const fs::path path = files::utf8_path(*given);
    if (!paths::is_full_path(path)) return std::nullopt;
    std::error_code ec;
    // The status of the name itself, not of what it points to; a status that followed links would
    // never report one, and the link test below would pass them all.
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st) || fs::is_symlink(st)) return std::nullopt;
    if (!is_backup_file(file_extension(files::utf8_text(path.filename())))) return std::nullopt;
    // A regular file only, looked at through an open that never waits (a pipe would hold
    // the worker for ever).
    auto opened = backup2::open_regular(path, false);
    // Opened only as a test: the file is closed again on return, and the restore opens it anew by
    // path.
    if (!opened) return std::nullopt;
    return path;
}

// Reduces a name to one plain component: "x/.a:b.md" loses its folder, then the colon, then the
// leading dot, and ends as "ab.md". When nothing is left, as for "x/" or "...", the name is
// "file.md".
std::string safe_document_name(std::string_view name) {
    std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        char32_t c = text::next_char(name, i);
        // Works on whole characters, so the range 0x7F to 0x9F means the control characters there
        // and not the trailing bytes of other characters in UTF-8.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\' || c == ':') continue;
        text::append_char(out, c);
    }
    std::size_t lead = out.find_first_not_of('.');
    out = lead == std::string::npos ? std::string() : out.substr(lead);
    return out.empty() ? "file.md" : out;
}

// Writes the bytes to a new file and returns its full path. An existing document is never
// overwritten: a taken name moves on to the next number, and after the last one the save fails.
Result<std::string> save_to_documents(std::string_view raw_name, std::string_view bytes) {
    auto home = env("HOME");
    if (!home) home = env("USERPROFILE");
    if (!home) return Error::text("no home folder");
    fs::path docs = env("XDG_DOCUMENTS_DIR") ? files::utf8_path(*env("XDG_DOCUMENTS_DIR"))
                                             : files::utf8_path(*home) / "Documents";
    const fs::path folder = docs / "Velmo Plus";
    // Conversations are private: a folder made here is the user's alone (0700); one that
    // is there already keeps its mode.
    fs::path so_far;
    // Made one component at a time from the root down, so that each folder created gets the
    // private mode, not just the last. A component that exists already is no error.
    for (const fs::path& part : folder) {
        so_far /= part;
#ifdef _WIN32
        std::error_code made;
        fs::create_directory(so_far, made);
        if (made && made != std::errc::file_exists) return Error::text(made.message());
#else
        if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST)
            return Error::text(std::generic_category().message(errno));
#endif
    }
    std::error_code ec;
    // "Exists already" is also the answer when a plain file has the folder's name, so the loop
    // above can succeed without a folder being there.
    if (!fs::is_directory(folder, ec)) return Error::text(std::make_error_code(std::errc::not_a_directory).message());

    // Cut by bytes, its extension kept, so that every candidate below, with its number and
    // an extension added, stays a name the file system takes.
    std::string name = cut_file_name(safe_document_name(raw_name), kDocumentNameBytes);
    // The cut comes after the leading dots were stripped, so the name is looked at again: ".md"
    // would have an empty stem and make a hidden file, and becomes "file.md".
    if (name.starts_with('.')) name.insert(0, "file");
    // Split at the last dot, so the number goes before the extension: "a.b.md" is followed by "a.b
    // (1).md". A name without a dot, such as "notes", becomes "notes.md".
    std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "md" : name.substr(dot + 1);
    for (std::size_t n = 0; n < kDocumentNames; ++n) {
        const fs::path path =
            folder / files::utf8_path(n == 0 ? fmt::format("{}.{}", stem, ext) : fmt::format("{} ({}).{}", stem, n, ext));
        // The open itself finds out whether the name is free. Asking first and opening later would
        // let two saves at the same moment settle on one name.
        files::File out = files::open(path, files::Open::write_new, ec, fs::perms(0600));
        if (!out.is_open()) {
            if (ec == std::errc::file_exists) continue;
            return Error::text(ec.message());
        }
        std::error_code failed = out.write_all(bytes);
        // Closed whether or not the write worked, since the file is removed next on failure. An
        // error on closing counts too, as some file systems report a failed write only then; the
        // write's own error, being the first, is kept.
        if (auto closed = out.close(); !failed) failed = closed;
        if (failed) {
            (void)files::remove(path);  // no half-written document left behind
            return Error::text(failed.message());
        }
        return files::utf8_text(path);
    }
    return Error::text("could not find a free file name");
}

backup2::RestoreLimits route_restore_limits() { return backup2::RestoreLimits{}; }

// ---- Backups ----------------------------------------------------------------------

ApiReply route_backup_list(const ApiCall& call) {
    // This is the program's own data folder from the configuration, not the user's home folder
    // that save_to_documents looks up.
    const fs::path& home = call.app.config.home;
    const auto dir = query_dir(call.req.query);
    const fs::path folder = dir ? files::utf8_path(*dir) : backups_folder(home);
    if (!resolve_user_folder(folder, home)) return ApiReply::error(403, kChooseFolder);
    std::vector<json> list;
    std::error_code ec;
    fs::directory_iterator listing(folder, ec);
    // A folder that cannot be opened gives an empty list and not an error, so the page still gets
    // the drives and can offer another place.
    if (!ec) list = list_backup_files(std::move(listing));
    sort_backup_entries(list);
    return ApiReply::ok(Json{{"dir", files::utf8_text(folder)},
                             {"own", files::utf8_text(backups_folder(home))},
                             {"files", Json(std::move(list))},
                             {"drives", list_drives()}});
}

ApiReply route_backup_key(const ApiCall& call) {
    if (!call.link) return ApiReply::error(400, kUnlockComputer);
    return ApiReply::ok(Json{{"key", recovery_key_text(call.link->identity.private_key)}});
}

ApiReply route_backup_auto_get(const ApiCall& call) {
    const fs::path& home = call.app.config.home;
    auto newest = autobackup::newest_backup(home);
    if (auto tz = query_tz(call.req.query)) {
        // The offset is in minutes, at most 15 hours either way. A value that is out of range or
        // not a number leaves the earlier one in place: 120 is stored, 901 is ignored. This
        // read-only looking request therefore changes state shared with the automatic backup.
        if (auto v = parse_query_i64(*tz); v && *v >= -900 && *v <= 900) autobackup::tz_offset_minutes().store(*v);
    }
    return ApiReply::ok(Json{{"on", autobackup::is_enabled(home)},
                             {"last", newest ? newest->ms : 0},
                             {"name", newest ? newest->name : std::string()},
                             {"error", last_backup_error(home)},
                             {"key_saved", backup_key_saved(home)}});
}

ApiReply route_backup_auto_set(const ApiCall& call) {
    const Json& body = call.req.body;
    // Anything but a real boolean leaves this at true, so an empty body or the text "false"
    // switches automatic backups on.
    bool on = true;
    if (body.is_object()) {
        auto it = body.find("on");
        if (it != body.end() && it->is_boolean()) on = it->get<bool>();
    }
    // Either way the answer says whether the marker could be changed.
    const bool ok = autobackup::set_enabled(call.app.config.home, on);
    // "on" repeats what was asked for; when "ok" is false, the setting may still be the old one.
    return ApiReply::ok(Json{{"ok", ok}, {"on", on}});
}

ApiReply route_backup_key_saved(const ApiCall& call) {
    if (!autobackup::mark_key_saved(call.app.config.home))
        return ApiReply::error(500, "could not record that the key was saved");
    return ApiReply::ok(Json{{"ok", true}});
}

ApiReply route_backup_run(const ApiCall& call) {
    const fs::path& home = call.app.config.home;
    // An empty folder is the page's default choice, as is none: the backups folder.
    const auto dir = body_string(call.req.body, "dir");
    const fs::path folder = dir && !dir->empty() ? files::utf8_path(*dir) : backups_folder(home);
    if (!call.link) return ApiReply::error(400, kUnlockComputer);
    std::optional<std::string> passphrase = body_string(call.req.body, "passphrase");
    // An empty field means no passphrase. It has to be cleared before the length check, which
    // would otherwise refuse it as too short.
    if (passphrase && passphrase->empty()) passphrase.reset();
    if (passphrase_too_short(passphrase)) return ApiReply::error(400, "the passphrase needs at least 8 characters");
    if (!paths::is_full_path(folder)) return ApiReply::error(400, "the folder must be a full path");
    if (!resolve_user_folder(folder, home)) return ApiReply::error(400, kChooseFolder);

    const bool own = !passphrase;
    // A copy of the key, whichever its source; the reply's "own_key" tells the page which of the
    // two will open this backup.
    std::string key = own ? autobackup::own_key(call.link->identity.private_key) : *passphrase;
    auto outcome = autobackup::make_backup(call.app, folder, key, velmo_platform::clock::wall_ms());
    // Wiped before the outcome is looked at, so the early return on failure is covered as well.
    velmo_core::crypto::wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(key.data()), key.size()));
    if (!outcome) return ApiReply::error(500, outcome.error().message);
    // Pruning follows a successful backup into the default folder only. A failed one removes
    // nothing, and a folder the user chose is left as it is.
    if (same_folder(folder, backups_folder(home))) autobackup::prune(home);
    // The file written, as the folder's listing names it (the restore route takes this path).
    return ApiReply::ok(Json{{"ok", true},
                             {"name", outcome->name},
                             {"path", files::utf8_text(outcome->summary.file)},
                             {"dir", files::utf8_text(folder)},
                             {"own_key", own},
                             {"messages", outcome->summary.messages},
                             {"attachments", outcome->summary.attachments},
                             {"fetched_left_out", fetched_left_out(call.app)}});
}

ApiReply route_backup_restore(const ApiCall& call) {
    const fs::path& home = call.app.config.home;
    // The file is checked first, then its folder, then the link, so a bad choice is named even
    // while the computer is locked.
    auto path = backup_file_arg(body_string(call.req.body, "path"));
    if (!path) return ApiReply::error(400, "choose a backup file from the list");
    std::error_code ec;
    const fs::path parent = path->parent_path();
    if (parent.empty() || !fs::is_directory(parent, ec) || !resolve_user_folder(parent, home))
        return ApiReply::error(403, "choose a backup in your home folder or on a drive");
    if (!call.link) return ApiReply::error(400, kUnlockComputer);

    // Stays empty for a backup that is not encrypted, and any passphrase typed for it is ignored.
    std::optional<std::string> key;
    if (backup2::is_encrypted_backup(*path)) {
        auto typed = body_string(call.req.body, "passphrase");
        // With nothing typed, the backup is taken to be one of this computer's own. A typed
        // recovery key is normalised, so the key of another computer works with or without its
        // spaces and hyphens.
        key = typed && !typed->empty() ? clean_key_text(*typed) : autobackup::own_key(call.link->identity.private_key);
    }
    const fs::path restored = home / "restored", tmp = home / "tmp";
    if (files::create_dirs(restored) || files::create_dirs(tmp, fs::perms(0700)))
        return ApiReply::error(500, "could not make the restore folders");

    std::optional<velmo_core::crypto::ByteView> pass;
    // Only a view into key, which must stay alive and unchanged until restore_backup returns; the
    // wipe therefore comes after it.
    if (key) pass = velmo_core::crypto::as_bytes(*key);
    auto summary = backup2::restore_backup(*call.app.store, *path, pass, restored, tmp, route_restore_limits());
    if (key) velmo_core::crypto::wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(key->data()), key->size()));
    // Done before the result is checked, so waiting polls wake and the page reads its state again
    // after a failed restore too.
    call.app.changes->bump();
    if (!summary) {
        const std::string& why = summary.error().message;
        // Recognised by the wording of the error. If restore_backup words it differently, the page
        // gets that plain text instead of this advice, with the same status.
        if (why.find("wrong passphrase") != std::string::npos)
            return ApiReply::error(400, "wrong passphrase or key: type the passphrase this backup was made with, or its "
                                        "recovery key");
        return ApiReply::error(400, why);
    }
    return ApiReply::ok(Json{{"ok", true},
                             {"imported", summary->imported},
                             {"already_present", summary->already_present},
                             {"attachments", summary->attachments},
                             {"rejected", summary->rejected},
                             {"unnamed", unnamed_after_restore(call.app)}});
}

// ---- Local files ------------------------------------------------------------------

ApiReply route_history_save(const ApiCall& call) {
    auto store = call.app.lock_store();
    auto id = body_int(call.req.body, "id");
    // 0 is accepted as an id; a missing or negative one is refused. A missing time zone offset
    // counts as 0.
    if (!id || *id < 0) return ApiReply::error(400, "id needed");
    const int64_t tz = body_int(call.req.body, "tz").value_or(0);
    HistoryExport e =
        export_history(*store, call.app.config.name, *id, tz, request_phone(), velmo_platform::clock::wall_ms());
    auto saved = save_to_documents(e.file_name, e.text);
    if (!saved) return ApiReply::error(500, saved.error().message);
    return ApiReply::ok(Json{{"ok", true}, {"path", *saved}});
}

ApiReply route_upload_local(const ApiCall& call) {
    if (!call.link) return ApiReply::error(423, kUnlockFirst);
    const fs::path& home = call.app.config.home;
    std::string uri(text::trim(body_string(call.req.body, "uri").value_or("")));
    constexpr std::string_view kScheme = "file://";
    if (!std::string_view(uri).starts_with(kScheme)) return ApiReply::error(400, kNotLocalFile);
    std::string_view rest = std::string_view(uri).substr(kScheme.size());
    if (rest.starts_with("localhost")) rest.remove_prefix(9);
    std::string decoded = decode_file_path(rest);
    // "%00" decodes to a zero byte. System calls end a path there, so the file opened could be
    // another than the one the checks looked at.
    if (decoded.find('\0') != std::string::npos) return ApiReply::error(400, kFileGone);
#ifdef _WIN32
    // A browser writes C:\x as file:///C:/x: the path starts at the drive, not at the "/".
    if (decoded.size() >= 3 && decoded[0] == '/' && decoded[2] == ':') decoded.erase(0, 1);
#endif
    const fs::path name_path = files::utf8_path(decoded);

    // Where the file really is, links followed (the standard library's canonical form fails
    // on Windows for a share or a "\\?\" path).
    std::error_code ec;
    const auto found = paths::real_location(name_path, paths::Links::follow);
    if (!found || !fs::exists(*found, ec)) return ApiReply::error(400, kFileGone);
    const fs::path& real = *found;
    // The hidden-folder rule holds for the path as typed and for where its links lead.
    if (has_hidden_part(name_path) || !paths::is_full_path(name_path) || has_hidden_part(real))
        return ApiReply::error(403, kFileOutside);
    // Folders, pipes and devices stop here, before the size is asked for and the file is read.
    if (!fs::is_regular_file(real, ec)) return ApiReply::error(403, kFileOutside);
    // Asked again with links refused, now that they have been resolved: a link that turns up in
    // the path at this point makes it fail. A file inside the program's own data folder is refused
    // as well, though that may lie within the user's home.
    const auto where = paths::real_location(real, paths::Links::refuse);
    if (!where || paths::within(*where, *paths::real_location(home, paths::Links::follow)))
        return ApiReply::error(403, kFileOutside);
    if (!real.has_parent_path() || !resolve_user_folder(real.parent_path(), home))
        return ApiReply::error(403, kFileOutside);

    const uint64_t size = fs::file_size(real, ec);
    if (ec) return ApiReply::error(400, kFileUnreadable);
    // An early refusal by size, so that a file far over the limit is not read at all.
    if (size > kMaxUploadBytes) return ApiReply::error(413, kUploadTooLarge);
    if (size == 0) return ApiReply::error(400, kUploadEmpty);

    // The read has its own cap: the file may have grown since its size was read.
    auto read = read_at_most(real, kMaxUploadBytes);
    if (!read) return ApiReply::error(400, kFileUnreadable);
    std::string bytes = std::move(*read);
    // A length of kMaxUploadBytes + 1 is how read_at_most says there was more. The file may also
    // have been emptied since its size was read, hence the second look for no bytes.
    if (bytes.size() > kMaxUploadBytes) return ApiReply::error(413, kUploadTooLarge);
    if (bytes.empty()) return ApiReply::error(400, kUploadEmpty);

    // Name and type come from the file the links lead to, not from the link: a link "a.txt" to
    // "b.png" is staged as "b.png" with an image type.
    std::string name(text::trim(clean_file_name(files::utf8_text(real.filename()), kUploadNameLimit)));
    if (name.empty()) name = "file";
    const std::string mime(local_file_type(lower_extension(real)));
    auto staged = keep_upload(*call.app.store, home, name, mime, bytes, velmo_platform::clock::wall_ms());
    if (!staged) return ApiReply::error(500, staged.error().message);
    return ApiReply::ok(Json{{"id", staged->id}, {"name", staged->name}, {"mime", staged->mime}, {"size", staged->size}});
}

}  // namespace velmo_desktop::web
