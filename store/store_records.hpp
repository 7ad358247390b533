// The records that message ingest, the views, the edits and the statistics of the store
// take and give, and the row readers shared by the store's message queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace velmo_core {

// A new message for Store::insert_message: the single write path for new messages.
struct NewMessage {
    std::optional<int64_t> provider_id;   // the source's own id, NULL when absent
    std::vector<std::string> addresses;   // raw; the first is the sender, all are the members
    std::string body;
    std::string status;                   // a message status word, stored unchanged
    int64_t ts = 0;                       // ms since the epoch
    int32_t sub_id = -1;                  // SIM subscription, -1 for none
    int32_t parts = 1;
    bool outgoing = false;
    uint8_t read = 0;                     // 0 unread, 1 read, 2 read exactly when outgoing
};

struct InsertOutcome {
    int64_t message_id = 0;   // the stored message, or the stored copy of a duplicate
    int64_t thread_id = 0;
    bool duplicate = false;   // already stored; nothing was written
    bool blocked = false;     // the sender is blocked: stored read, summary untouched
    bool rule_applied = false;
};

// One message as every message query reads it (the columns store::MSG_COLS).
struct MessageRow {
    int64_t id = 0;
    int64_t thread_id = 0;
    bool outgoing = false;
    std::string status;
    std::string address_norm;
    std::string body;
    int64_t ts = 0;
    bool read = false;
    int32_t sub_id = -1;
    std::optional<int64_t> provider_id;
    std::string channel;
    std::optional<std::string> fail_reason;
    bool starred = false;
    int64_t deleted_ts = 0;   // 0 when not in the trash
};

// One row of the conversation list.
struct ThreadSummary {
    int64_t id = 0;
    std::string key;
    std::string title;
    int64_t last_ts = 0;
    std::string last_snippet;
    int64_t unread = 0;
    bool pinned = false;
    bool archived = false;
    int64_t muted_until = 0;
    std::string draft;        // empty when the conversation has none
    std::string category;
    bool last_outgoing = false;
};

// A conversation's settings as the backup reads and restores them.
struct ThreadPrefs {
    int64_t id = 0;
    bool pinned = false;
    bool archived = false;
    bool hidden = false;
    int64_t muted_until = 0;
    std::string category;
    std::string nickname;
    int64_t accent = 0;
    std::optional<int64_t> sim_pref;
    std::optional<int64_t> pinned_msg;
};

// The Plus columns of a message.
struct PlusFields {
    std::optional<std::string> plus_id;
    std::optional<int64_t> plus_seq;
    std::optional<std::string> reply_to;
    bool forwarded = false;
    int64_t edited_ts = 0;
    bool deleted_remote = false;
    std::optional<int64_t> sent_ts;
};

// One reaction to a message, as the conversation view reads them.
struct ReactionRow {
    std::string from;
    std::string emoji;
    int64_t ts = 0;
};

// One user rule: when field/op/value match a new incoming message, do action.
struct Rule {
    int64_t id = 0;
    std::string field;    // "sender", else the message text
    std::string op;       // "equals", "prefix", else containment
    std::string value;
    std::string action;   // "read", "trash", "block", "archive"; anything else does nothing
    bool enabled = true;
};

// A rule as the backup keeps it: without its id.
struct RuleEntry {
    std::string field;
    std::string op;
    std::string value;
    std::string action;
    bool enabled = true;
};

// What deleting a conversation collected: the deleted messages' references at their
// origin (kind, id), without repeats, and their parts' non-empty file paths.
struct DeletedThread {
    std::vector<std::pair<std::string, int64_t>> provider_refs;
    std::vector<std::string> part_paths;
};

struct Template {
    int64_t id = 0;
    std::string title;
    std::string body;
};

struct BlockedRow {
    std::string address_norm;
    std::string reason;
    int64_t added_ts = 0;
};

struct PartRow {
    int64_t id = 0;
    int64_t message_id = 0;
    int64_t seq = 0;
    std::string mime;
    std::string name;
    int64_t size = 0;
    std::string path;
    int64_t w = 0;
    int64_t h = 0;
};

// The counts behind the statistics view, in the order they are gathered.
struct StoreStats {
    int64_t threads = 0;
    int64_t group_threads = 0;
    int64_t archived_threads = 0;
    int64_t hidden_threads = 0;
    int64_t messages = 0;
    int64_t sms_messages = 0;
    int64_t other_messages = 0;
    int64_t received = 0;
    int64_t sent = 0;
    int64_t unread = 0;
    int64_t starred = 0;
    int64_t failed = 0;
    int64_t trashed = 0;
    int64_t images = 0;
    int64_t videos = 0;
    int64_t audio = 0;
    int64_t other_files = 0;
    int64_t attachment_bytes = 0;
    int64_t oldest_ts = 0;
    int64_t newest_ts = 0;
    int64_t blocked = 0;
    int64_t contacts = 0;
};

namespace store {

// The column list every message query selects, in this order.
inline constexpr std::string_view MSG_COLS =
    "id,thread_id,direction,status,address_norm,body,ts,read,sub_id,provider_id,channel,fail_reason,starred,deleted_ts";

// The current row of a statement that selected MSG_COLS first. direction, read, sub_id and
// starred must fit 32 bits; a value outside fails with SQLITE_MISMATCH.
Result<MessageRow> map_message_row(const sqlite::Stmt& st);
// Steps the statement to its end, reading every row as a MessageRow; stops at the first error.
Result<std::vector<MessageRow>> collect_message_rows(sqlite::Stmt& st);
// The current row of a conversation-list query (the ThreadSummary columns in order).
ThreadSummary map_thread_summary(const sqlite::Stmt& st);
// The next row's first column as text; none at the end.
Result<std::optional<std::string>> next_text_row(sqlite::Stmt& st);
// The next row of "SELECT address_norm,reason,added_ts FROM blocked ..."; none at the end.
Result<std::optional<BlockedRow>> next_blocked_row(sqlite::Stmt& st);
// The next row of "SELECT id,message_id,seq,mime,name,size,path,w,h FROM parts ..."; none at the end.
Result<std::optional<PartRow>> next_part_row(sqlite::Stmt& st);

// The normal form of a phone address (see store_address.cpp). Pure; never fails.
std::string normalize_address(std::string_view raw, std::string_view cc);
// The conversation key of an address list: the normal forms sorted bytewise, repeats
// dropped, joined with ",". keep_empty decides whether addresses that normalise to the
// empty text take part (as empty members) or are left out.
std::string conversation_key(const std::vector<std::string>& addresses, std::string_view cc, bool keep_empty);
// A conversation's preview of a body: its first 400 characters, U+200B for an empty body.
std::string snippet(std::string_view body);
// A message's duplicate hash: 64-bit FNV-1a over the sender's normal form, the time in
// whole seconds, the body, "1" or "0" for the direction and, when not empty, the extra
// text, each followed by the byte 0xFF.
int64_t dedupe_hash(std::string_view sender_norm, int64_t ts, std::string_view body, bool outgoing,
                    std::string_view extra);
// The thread of a message; SQLITE_DONE "query returned no rows" when there is no such message.
Result<int64_t> thread_id_of_message(sqlite::Db& db, int64_t message_id);

}  // namespace store
}  // namespace velmo_core
