// Statements of the store's hot paths: message ingest, its group-reply link and rules, and
// the summary refresh. Each is a pinned entry of the connection's statement cache: prepared
// once per connection and reset after use; a statement already running (a nested call) is
// served by a one-off copy instead.
#pragma once

#include <array>
#include <cstddef>

#include "core/store.hpp"

namespace velmo_core::store {

enum class Hot : std::size_t {
    kBlockedTest,
    kDedupeFind,
    kAliasFind,
    kThreadByKey,
    kThreadInsert,
    kMemberInsert,
    kMessageInsert,
    kAutoUnarchiveSetting,
    kIncomingUpdate,
    kSummaryUpdate,
    kLinkSetting,
    kMemberCount,
    kGroupCandidates,
    kOneToOneLastOut,
    kGroupLinkInsert,
    kRulesLoad,
    kRefreshUnread,
    kRefreshNewest,
    kRefreshEmpty,
    kRefreshPartWord,
    kRefreshSet,
    kCount
};

// The statement `which` on the store's connection, reset when the Stmt goes.
Result<sqlite::Stmt> hot(Store& s, Hot which);

}  // namespace velmo_core::store
