// Statements of the store's hot paths: message ingest, its group-reply link and rules, and
// the summary refresh. Each is a pinned entry of the connection's statement cache: prepared
// once per connection and reset after use; a statement already running (a nested call) is
// served by a one-off copy instead.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "store/store.hpp"

namespace velmo_core::store {

enum class Hot : std::size_t {
    kConversationLookup,
    kDedupeFind,
    kThreadInsert,
    kMemberInsert,
    kMessageInsert,
    kMessageInsertWithKind,
    kAutoUnarchiveSetting,
    kIncomingUpdate,
    kSummaryUpdate,
    kLinkSetting,
    kGroupCandidates,
    kOneToOneLastOut,
    kGroupLinkInsert,
    kRulesLoad,
    kRefreshUnread,
    kRefreshNewest,
    kRefreshEmpty,
    kRefreshPartWord,
    kRefreshSet,
    kSummaryRead,
    kUnreadCount,
    kSummarySet,
    kCount
};

// The statement `which` on the store's connection, reset when the Stmt goes.
Result<sqlite::Stmt> hot(Store& s, Hot which);

// Ingest for a caller that makes a whole sequence of stores one unit under a savepoint of
// its own and rolls that unit back on any error (batch apply). Ingest then opens no
// savepoints of its own, which would only repeat that unit's guarantee, and writes the
// provider kind in the insert itself.
struct IngestUnit {
    std::string_view provider_kind;
    // What the stores of a unit read alike, read once for the whole unit: nothing in it
    // writes settings or rules.
    std::optional<bool> auto_unarchive;  // the "auto_unarchive" setting
    std::optional<bool> link_replies;    // the "link_group_replies" setting
    std::optional<bool> any_rule;        // an enabled rule exists
};

// Store::insert_message; with `unit`, as part of the caller's unit.
Result<InsertOutcome> ingest(Store& s, const NewMessage& m, std::string_view extra, IngestUnit* unit);

// Whether one-to-one replies are tied to groups (the "link_group_replies" setting).
Result<bool> group_replies_linked(Store& s);
// Store::link_group_reply once the setting says yes.
Status link_group_reply_now(Store& s, int64_t message_id, int64_t thread_id, std::string_view sender_norm, int64_t ts);

// Brings a conversation's unread count, last time and snippet to what Store::refresh_thread
// makes of them, writing the row only when one of them differs. With recount false the
// stored unread count is taken as it is: the caller knows that nothing since the last
// recount moved it other than ingest's own count of the messages it stored.
Status settle_summary(Store& s, int64_t thread_id, bool recount);

}  // namespace velmo_core::store
