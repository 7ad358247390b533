/*
 * Takes a file sent by the page and keeps it in two places, its bytes in the outbox folder and a
 * row in the store. handle_upload turns away a request that is not allowed yet before it reads the
 * body, then passes name, type and bytes to keep_upload, which sweeps old files and writes the new
 * one before its row. One id ties file, row and reply together, and clean_outbox matches it
 * against the queued ids to spare files still waiting.
 */
#include "desktop/web/web_upload.hpp"

#include <chrono>
#include <optional>

#include "core/text.hpp"
#include "desktop/app.hpp"
#include "desktop/web/web.hpp"
#include "platform/files.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::web {

namespace files = velmo_platform::files;
using velmo_core::Error;
namespace text = velmo_core::text;

namespace {

// Last-write time of a path in Unix ms, none when it cannot be read or is a folder.
std::optional<int64_t> file_written_ms(const fs::path& path) {
    std::error_code ec;
    // This looks at a link itself, so a link to a folder does not count as a folder, while
    // last_write_time follows the link and fails when it leads nowhere.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || fs::is_directory(st)) return std::nullopt;
    const fs::file_time_type written = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // The file clock's epoch differs between platforms, so the time is converted to the system
    // clock before it is counted in Unix ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::file_clock::to_sys(written).time_since_epoch())
        .count();
}

}  // namespace

std::string clean_file_name(std::string_view in, std::size_t limit) {
    std::string out;
    std::size_t kept = 0;
    // The limit counts characters kept, not bytes and not dropped ones: "a/b:c" with a limit of 2
    // gives "ab".
    for (std::size_t i = 0; i < in.size() && kept < limit;) {
        char32_t c = text::next_char(in, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == ':' || c == '\\') continue;
        text::append_char(out, c);
        ++kept;
    }
    return out;
}

std::string clean_mime(std::string_view in, std::size_t limit) {
    std::string out;
    // Going byte by byte is enough: the bytes of a non-ASCII character match none of the ranges
    // and drop out, so "image/ png" becomes "image/png" and size() equals the character count.
    for (char c : in) {
        if (out.size() >= limit) break;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '/';
        if (keep) out += c;
    }
    return out;
}

bool has_slash(std::string_view s) { return s.find('/') != std::string_view::npos; }

fs::path join_path(const fs::path& folder, std::string_view name) { return folder / files::utf8_path(name); }

std::string upload_name(std::string_view raw) {
    std::string name = clean_file_name(raw, kUploadNameLimit);
    // The trim is only a test, and the name keeps its outer spaces. "///" cleans to nothing and
    // becomes "file".
    if (text::trim(name).empty()) return "file";
    return name;
}

std::string upload_mime(std::string_view raw) {
    std::string mime = clean_mime(raw, kUploadMimeLimit);
    if (!has_slash(mime)) return "application/octet-stream";
    return mime;
}

std::string new_upload_id() {
    std::string id(1, 'u');
    id += app::random_hex(10);
    return id;
}

void clean_outbox(const fs::path& outbox, int64_t now, const std::set<std::string>& keep) {
    std::error_code ec;
    fs::directory_iterator it(outbox, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path& path = it->path();
        auto written = file_written_ms(path);
        // A file aged exactly 259,200,000 ms stays; one millisecond more and it may go.
        if (!written || *written > now || now - *written <= kOutboxKeepMs) continue;
        // A message still queued for a phone that is away keeps its files, however old.
        if (path.extension() == ".bin" && keep.count(files::utf8_text_if(path.stem()).value_or(""))) continue;
        (void)files::remove(path);
    }
}

velmo_core::Result<StagedFile> keep_upload(velmo_core::SharedStore& store, const fs::path& data_dir,
                                           std::string_view raw_name, std::string_view raw_mime,
                                           std::string_view body, int64_t now) {
    StagedFile out{new_upload_id(), upload_name(raw_name), upload_mime(raw_mime), static_cast<int64_t>(body.size())};
    const fs::path outbox = data_dir / kOutboxFolder;

    std::optional<std::set<std::string>> queued;
    // The store lock lasts for this one call, so other users of the store do not wait while the
    // folder is swept and the bytes are written.
    if (auto ids = store.lock()->queued_upload_ids()) queued = std::move(*ids);
    // Without the list of files still needed, nothing is cleaned this time.
    if (queued) clean_outbox(outbox, now, *queued);

    const fs::path path = join_path(outbox, out.id + ".bin");
    // Both calls answer with an error or nothing, so a failed folder skips the write. The file is
    // readable and writable by its owner only.
    if (files::create_dirs(outbox) || files::atomic_write(path, body, fs::perms(0600)))
        return Error::text(std::string(kUploadNotKept));
    // The row comes after the file, so it does not name one that was not written. If the program
    // stops in between, the leftover file is in no queue and clean_outbox removes it once it is
    // old enough.
    if (!store.lock()->stage_upload(out.id, out.name, out.mime, files::utf8_text(path), out.size, now)) {
        (void)files::remove(path);  // no file without its row
        return Error::text(std::string(kUploadNotKept));
    }
    return out;
}

HttpAnswer handle_upload(AppState& app, const HttpRequest& req, const QueryPairs& query, bool mfa_pending) {
    if (mfa_pending) return error_reply(401, kEnterPhoneCode);
    if (!app.link_server()) return error_reply(423, kUnlockFirst);
    // The page lock's gate, as the dispatcher's for every other call.
    if (app.page_lock.locked) return error_reply(423, "uilocked");
    // One byte past the limit tells a file that is too large; the rest stays unread.
    auto body = req.read_body ? req.read_body(kMaxUploadBytes + 1) : std::optional<std::string>(std::string());
    if (!body) return error_reply(400, "unreadable body");
    // A file of exactly 26,214,400 bytes passes; one byte more is refused.
    if (body->size() > kMaxUploadBytes) return error_reply(413, kUploadTooLarge);
    // A request without a body reader ends here too, as its body was set to an empty text.
    if (body->empty()) return error_reply(400, kUploadEmpty);
    // A missing name or type is passed as empty text, which keep_upload stores as "file" and
    // "application/octet-stream".
    auto staged = keep_upload(*app.store, app.config.home, query_value(query, "name").value_or(""),
                              query_value(query, "mime").value_or(""), *body, velmo_sync::now_ms());
    if (!staged) return error_reply(500, staged.error().message);
    return json_reply(200, Json{{"id", staged->id}, {"mime", staged->mime}, {"name", staged->name}, {"size", staged->size}});
}

}  // namespace velmo_desktop::web
