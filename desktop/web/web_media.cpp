/*
 * Builds the statistics card's numbers and answers requests for a message's attachments. An
 * attachment takes three steps: the list is asked of the phone, then one part is queued, then its
 * file is served once the part's state is "done". The steps share media rows in the store, looked
 * up by device, message reference and part number, where part -1 holds the list as JSON text.
 * Fetched bytes lie under the data folder's "media" folder, and a row's stored path passes
 * media_file_to_serve before a file reply names it.
 */
#include "desktop/web/web_media.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/text.hpp"
#include "desktop/web/web_phone.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "store/store_backup.hpp"

namespace velmo_desktop::web {

using velmo_core::Store;
using velmo_core::sync::MediaRow;
namespace files = velmo_platform::files;

namespace {

// Bounds the read, so the 30-day figure made from these calls can't exceed 2000 either.
constexpr int64_t kMissedLimit = 2000;
// 30 × 86,400,000 ms, which is too large for a 32-bit integer.
constexpr int64_t kThirtyDaysMs = 2'592'000'000;
constexpr std::size_t kDeviceFolderChars = 64;
constexpr std::string_view kMediaPhoneGone = "The phone this message came from is not linked.";

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

// An empty optional means the read failed, which differs from an empty list: stats_view shows null
// for the first and 0 for the second.
std::optional<std::vector<velmo_core::sync::CallEntry>> missed_calls(Store& store, std::string_view device) {
    auto calls = store.recent_calls(device, "missed", kMissedLimit);
    if (!calls) return std::nullopt;
    return std::move(*calls);
}

// A call dated exactly at `since` is counted.
uint64_t count_since(int64_t since, std::vector<velmo_core::sync::CallEntry> calls) {
    return static_cast<uint64_t>(
        std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.date >= since; }));
}

// Adds up regular files through all subfolders. An entry that can't be read adds nothing, and an
// error while stepping through a folder ends that folder with the total so far.
uint64_t folder_size(const fs::path& folder) {
    uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code e;
        // symlink_status looks at the link itself. Following links could count files outside the
        // folder, or recurse without end through a link to a parent folder.
        auto st = entry.symlink_status(e);
        if (e || fs::is_symlink(st)) continue;
        if (fs::is_directory(st)) {
            total += folder_size(entry.path());
            continue;
        }
        uint64_t size = entry.file_size(e);
        // On an error file_size returns the largest uintmax_t, which would wrap the total, so the
        // size counts only when e is clear.
        if (!e) total += size;
    }
    return total;
}

// The result points into `parts`, which must outlive it and stay unchanged. The first entry with a
// matching "n" wins. A value that isn't an array, including the discarded result of a failed
// parse, gives null.
const json* find_media_part(const json& parts, int64_t n) {
    if (!parts.is_array()) return nullptr;
    for (const auto& p : parts) {
        if (!p.is_object()) continue;
        auto it = p.find("n");
        if (it != p.end() && velmo_core::store::as_int64(*it) == n) return &p;
    }
    return nullptr;
}

// `max` limits the text before the filter runs, so the result may be shorter: "a-b-c" with max 3
// gives "ab". Bytes of non-ASCII characters are dropped.
std::string keep_alnum(std::string_view text, std::size_t max) {
    std::string_view head = velmo_core::text::first_chars(text, max);
    std::string out;
    for (char c : head)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
    return out;
}

// Compares whole components, so "/data/media2" is not under "/data/media" although the text begins
// the same. Equal paths match. Nothing is normalized here.
bool path_has_prefix(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (const auto& part : folder) {
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

// Only a component that is exactly ".." counts; a name such as "a..b" passes.
bool has_dot_dot(const fs::path& path) {
    return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// Device "ab-12", r 7 and n 2 give media/ab12/7-2.bin. With separators and dots filtered out, the
// device text can't add a folder level or climb out of "media".
fs::path media_file_path(const fs::path& data_dir, std::string_view device, int64_t r, int64_t n) {
    return data_dir / "media" / keep_alnum(device, kDeviceFolderChars) / fmt::format("{}-{}.bin", r, n);
}

std::optional<fs::path> media_file_to_serve(const fs::path& data_dir, std::string_view stored) {
    // System calls end a path at a NUL, so the path opened could differ from the one tested here.
    if (stored.empty() || stored.find('\0') != std::string_view::npos) return std::nullopt;
    const fs::path given = files::utf8_path(stored);
    if (has_dot_dot(given)) return std::nullopt;
    // Where both really lead (on Windows also for a share or a "\\?\" path, which the
    // standard library's canonical form fails on).
    namespace paths = velmo_platform::paths;
    const auto media = paths::real_location(data_dir / "media", paths::Links::follow);
    const auto file = paths::real_location(given, paths::Links::follow);
    // The file must lie strictly below the media folder; the second `within` turns down a path
    // that leads to that folder itself.
    if (!media || !file || !paths::within(*file, *media) || paths::within(*media, *file)) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) return std::nullopt;
    // Returns the resolved path, not the stored one, so the caller opens the location that was
    // tested.
    return *file;
}

ViewReply stats_view(Store& store, const fs::path& data_dir, std::optional<std::string_view> current_phone,
                     int64_t now_ms) {
    // A statistics card never fails: a count the store cannot make shows as 0.
    const velmo_core::StoreStats s = store.stats_or_zero();
    velmo_core::store::FetchedMedia fetched;
    if (auto counted = velmo_core::store::fetched_media(store)) fetched = *counted;
    // Stays null when no phone is resolved or its calls can't be read, so the page can tell
    // "unknown" from 0.
    json missed = nullptr;
    if (auto phone = resolve_phone(store, std::nullopt, current_phone))
        if (auto calls = missed_calls(store, *phone)) missed = count_since(now_ms - kThirtyDaysMs, std::move(*calls));
    return {200, json{{"conversations", s.threads},
                      {"groups", s.group_threads},
                      {"messages", s.messages},
                      {"sms", s.sms_messages},
                      {"mms", s.other_messages},
                      {"received", s.received},
                      {"sent", s.sent},
                      {"unread", s.unread},
                      {"starred", s.starred},
                      {"failed", s.failed},
                      {"pictures", s.images},
                      {"videos", s.videos},
                      {"audio", s.audio},
                      {"files", s.other_files},
                      {"attachment_bytes", s.attachment_bytes},
                      {"data_bytes", folder_size(data_dir)},
                      {"oldest_ts", s.oldest_ts},
                      {"newest_ts", s.newest_ts},
                      {"contacts", s.contacts},
                      {"missed_30d", std::move(missed)},
                      {"fetched", fetched.files},
                      {"fetched_bytes", fetched.bytes}}};
}

// Without n, or with a negative one, the reply is the attachment list. Otherwise it is one part's
// state, or its file when want_file is set and the bytes are there. The list must be "done" before
// a part can be asked for.
MediaReply media_view(Store& store, const fs::path& data_dir, int64_t id, std::optional<int64_t> n, bool want_file,
                      int64_t now_ms, bool poll) {
    auto error = [](int status, std::string text) {
        MediaReply r;
        r.status = status;
        r.body = json{{"error", std::move(text)}};
        return r;
    };
    auto origin = store.message_provider(id);
    if (!origin || !origin->has_value()) return error(404, "this message did not come from the phone");
    // Plain names, not a structured binding: a lambda may not capture a binding (clang 14).
    const auto& device = (*origin)->first;
    const auto& ref = (*origin)->second;
    const int64_t part = n.value_or(-1);
    // A phone that is not linked is asked nothing: what it sent before is still served, and
    // the rest fails with the reason (it would wait for a phone that never comes).
    auto linked = is_linked(store, device);
    if (!linked) return error(500, linked.error().message);
    const bool gone = !*linked;
    // Changes only the copy used for the reply; the stored row keeps its state.
    auto unlinked = [](MediaRow row) {
        row.state = "failed";
        row.reason = std::string(kMediaPhoneGone);
        row.got = 0;
        return row;
    };
    // Queues the fetch. A poll of one the page asked for already finds a failed fetch as it
    // stands, with its reason: the page is told why, and the phone is not asked again (to be
    // refused again) until the page asks for the part anew.
    auto ask = [&](int64_t which, std::string_view info, std::string_view path) -> velmo_core::Result<MediaRow> {
        // With the phone gone, both paths below return, so request_media is never reached. A poll
        // for a linked phone returns early only on a failed row; otherwise it goes on to
        // request_media.
        if (poll || gone) {
            auto row = store.media_row(device, ref, which);
            if (!row) return std::move(row).error();
            if (gone) {
                if (row->has_value() && (*row)->state == "done") return std::move(**row);
                return unlinked(row->value_or(MediaRow{}));
            }
            if (row->has_value() && (*row)->state == "failed") return std::move(**row);
        }
        return store.request_media(device, ref, which, info, path, now_ms);
    };

    if (part < 0) {
        auto row = ask(-1, "", "");
        if (!row) return error(500, row.error().message);
        json parts = json::array();
        if (row->state == "done") {
            // Parsing without exceptions turns malformed text into a discarded value, which is
            // replaced with an empty list.
            parts = json::parse(row->info, nullptr, false);
            if (parts.is_discarded()) parts = json::array();
        }
        MediaReply r;
        r.body = json{{"state", row->state}, {"reason", text_or_null(row->reason)}, {"parts", std::move(parts)}};
        return r;
    }

    auto list = store.media_row(device, ref, -1);
    if (!list || !list->has_value() || (*list)->state != "done") {
        // The list can no longer arrive from an unlinked phone, so the reply is a final "failed"
        // rather than the 409 that tells the page to list first.
        if (list && gone) {
            MediaReply r;
            r.body = json{{"state", "failed"}, {"reason", kMediaPhoneGone}, {"got", 0}, {"total", 0}, {"mime", ""},
                          {"name", ""}};
            return r;
        }
        return error(409, "list the attachments first");
    }
    json parts = json::parse((*list)->info, nullptr, false);
    const json* entry = find_media_part(parts, part);
    if (!entry) return error(404, "no such attachment");
    auto mime_it = entry->find("mime");
    std::string mime = mime_it != entry->end() && mime_it->is_string()
                           ? velmo_core::text::ascii_lower(mime_it->get_ref<const std::string&>())
                           : std::string("application/octet-stream");
    auto name_it = entry->find("name");
    std::string name = name_it != entry->end() && name_it->is_string() ? name_it->get<std::string>() : std::string();

    // This path is only handed to the request. The tests below use row->path, the one the store
    // returned.
    const std::string stored = files::utf8_text(media_file_path(data_dir, device, ref, part));
    auto row = ask(part, mime, stored);
    if (!row) return error(500, row.error().message);
    std::string state = row->state;
    int64_t got = row->got;
    if (state == "done") {
        std::error_code ec;
        // A "done" row can outlive its file. An error while testing counts as missing too.
        if (!fs::exists(files::utf8_path(row->path), ec)) {
            if (gone) {
                *row = unlinked(std::move(*row));
                // `state` was copied out earlier and must be taken again after the row is
                // replaced.
                state = row->state;
            } else {
                (void)store.retry_media(device, ref, part, now_ms);  // fetched again on the phone's next turn
                state = "waiting";
            }
            got = 0;
        } else if (want_file) {
            // If the path is turned down, control falls through to the JSON reply with state
            // "done" and no file. mime and name are moved only inside this branch, so they are
            // still intact there.
            if (auto file = media_file_to_serve(data_dir, row->path)) {
                MediaReply r;
                r.file = std::move(*file);
                r.mime = std::move(mime);
                r.name = std::move(name);
                return r;
            }
        }
    }
    MediaReply r;
    r.body = json{{"state", std::move(state)}, {"reason", text_or_null(row->reason)}, {"got", got},
                  {"total", row->total}, {"mime", std::move(mime)}, {"name", std::move(name)}};
    return r;
}

}  // namespace velmo_desktop::web
