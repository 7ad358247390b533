// The store's phone-mirror tables (sync_*): the records their Store operations take and
// give (a phone's batch events are in sync_events.hpp), and the small pure helpers they
// share. The operations themselves are Store members (store.hpp), in store_sync_*.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "store/sync_events.hpp"

namespace velmo_core::sync {

// What one event of an applied batch did, in event order.
struct EventOutcome {
    std::optional<int64_t> message_id;    // absent for a Del of an unknown message
    bool applied = false;
    int64_t thread_id = 0;                // meaningful only when applied
    bool is_new = false;                  // the event stored a new message row
    bool blocked = false;                 // that new row's sender is blocked
};

// What an erase could not finish on disk: the files it could not remove (they stay on the
// store's to-delete list, and the next erase tries them again), and, when its rows are
// deleted but their text is still in the database's files (a reader's snapshot held up the
// checkpoint, or the rewrite failed), why. Such an erase is not done: its callers report
// the failure, and the store finishes it later (store::finish_pending_erase).
struct EraseReport {
    std::vector<std::string> files_left;
    std::optional<Error> unfinished;
};

// ---- linked phones ----

// The columns every read of sync_peers selects, in SyncPeer's order.
inline constexpr std::string_view PEER_COLS = "device,name,public_key,added_ts,last_seen,acked,paused,can_send";

struct SyncPeer {
    std::string device;
    std::string name;
    std::string public_key;
    int64_t added_ts = 0;
    int64_t last_seen = 0;
    int64_t acked = 0;
    bool paused = false;
    bool can_send = true;
};

// ---- recent calls ----

struct CallEntry {
    std::string number;
    std::optional<std::string> name;
    std::string kind;                     // "incoming", "outgoing", "missed", ... or "call"
    int64_t date = 0;
    int64_t duration = 0;
};

// The word of a call log entry's type number: 1 "incoming", 2 "outgoing", 3 "missed",
// 4 "voicemail", 5 "rejected", 6 "blocked"; any other number (or none) "call".
std::string_view call_type_word(std::optional<int64_t> type);

// ---- outbox ----

struct OutboxItem {
    std::string id;                       // the command id
    std::vector<std::string> addresses;   // the conversation's members, raw
    std::string body;
    int32_t sub_id = -1;
};

struct StagedUpload {
    std::string name;
    std::string mime;
    std::string path;
    int64_t size = 0;
};

// ---- phone actions ----

struct ActStatus {
    std::string id;
    std::string kind;
    std::string state;
    std::optional<std::string> reason;
};

struct WaitingAct {
    std::string id;
    std::string kind;
    std::string args;
};

// ---- media fetch rows ----

struct MediaRow {
    std::string state;
    std::string info;
    std::string path;
    int64_t total = 0;
    int64_t got = 0;
    std::optional<std::string> reason;
};

struct WaitingMedia {
    int64_t r = 0;
    int64_t n = 0;
    int64_t got = 0;
};

// ---- helpers ----

// "phone:" + device: the provider_kind of every message copied from that phone.
std::string provider_kind(std::string_view device);

// The settings key of a per-phone sync position: "sync_" + name + ":" + device.
std::string peer_key(std::string_view name, std::string_view device);

// An action id: "a", ts in lower-case hex, then eight hex digits of count * 0x9E3779B1
// (mod 2^32), where count is the number of actions stored before this one.
std::string act_id(int64_t ts, int64_t count);

// The folders of the data folder that hold files rows name, and the only ones whose files
// the store removes: fetched attachments, restored attachments and the page's staged uploads.
inline constexpr std::string_view kFileFolders[] = {"media", "restored", "outbox"};

// The file a stored attachment path names, when it is a regular file below one of the
// kFileFolders of the data folder of the database db_file (paths that are not full by the
// platform's rule are taken from that folder). None for anything else: a path elsewhere
// (the database, identity.key, web.token, config, anything outside the folder), a path
// with a ".." part, a symbolic link, a missing file.
std::optional<std::filesystem::path> removable_file(const std::filesystem::path& db_file,
                                                    std::string_view stored);

}  // namespace velmo_core::sync
