// The statistics card (missed calls of the last 30 days, the data folder's size and the
// store's counts) and the attachments of messages copied from a phone (listing a message's
// parts, the transfer state of one part, and the file once the phone has sent it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/web/web_views.hpp"
#include "store/store.hpp"

namespace velmo_desktop::web {

namespace fs = std::filesystem;

// The phone's newest missed calls (at most 2000); none without a pushed call log or when
// the read fails. The caller holds the store lock.
std::optional<std::vector<velmo_core::sync::CallEntry>> missed_calls(velmo_core::Store& store,
                                                                     std::string_view device);

// How many entries are dated at or after `since` (ms).
uint64_t count_since(int64_t since, std::vector<velmo_core::sync::CallEntry> calls);

// The bytes of every file below the folder; links (to files or folders) add nothing, and
// what cannot be read adds 0.
uint64_t folder_size(const fs::path& folder);

// The first element of the array that is an object whose "n" is the integer n; null when none.
const json* find_media_part(const json& parts, int64_t n);

// The ASCII letters and digits among the first `max` characters of the text.
std::string keep_alnum(std::string_view text, std::size_t max);

// True when the path's leading components equal all components of the folder.
bool path_has_prefix(const fs::path& path, const fs::path& folder);

// True when a component of the path is "..".
bool has_dot_dot(const fs::path& path);

// Where a fetched attachment is kept: media/<device's letters and digits, at most 64>/{r}-{n}.bin.
fs::path media_file_path(const fs::path& data_dir, std::string_view device, int64_t r, int64_t n);

// The file an attachment row names, resolved, when it may be handed out: a regular file
// below the data folder's "media" folder once every link is resolved, named without "..".
std::optional<fs::path> media_file_to_serve(const fs::path& data_dir, std::string_view stored);

// GET /api/stats: the store's counts, data_bytes, missed_30d (null without a phone or a
// call log), and the attachments fetched from phones, which the counts and the backups leave
// out ("fetched", "fetched_bytes"). Always 200: a count the store cannot make is 0.
ViewReply stats_view(velmo_core::Store& store, const fs::path& data_dir,
                     std::optional<std::string_view> current_phone, int64_t now_ms);

// The answer of the media routes: JSON, or (for GET /api/media/get once the part is on
// disk) the file to send, which the route reads after giving the store lock back.
struct MediaReply {
    int status = 200;
    json body;
    std::optional<fs::path> file;
    std::string mime;
    std::string name;
};

// GET /api/media/list, /api/media/state and /api/media/get (want_file) for message `id`:
// n absent or negative asks for the list of parts, else for part n. Queues the fetch as a
// sync_media row when it is not there yet, and again when it failed; a poll (the page reading
// on while it waits) leaves a failed one as it is, with its reason. For a message whose phone
// is not linked nothing is queued: what was fetched is still served, the rest is failed with
// the reason "The phone this message came from is not linked."
MediaReply media_view(velmo_core::Store& store, const fs::path& data_dir, int64_t id, std::optional<int64_t> n,
                      bool want_file, int64_t now_ms, bool poll = false);

}  // namespace velmo_desktop::web
