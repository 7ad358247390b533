// Prepared statements of the store's hot paths: message ingest, its group-reply link and
// rules, and the summary refresh. Each is prepared once per connection and reset after use;
// a statement already running (a nested call) is served by a one-off copy instead.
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
    kSavepoint,
    kRelease,
    kRollbackTo,
    kCount
};

struct HotStatements {
    struct Slot {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    sqlite3* owner = nullptr;
    std::array<Slot, static_cast<std::size_t>(Hot::kCount)> slots{};

    HotStatements() = default;
    HotStatements(const HotStatements&) = delete;
    HotStatements& operator=(const HotStatements&) = delete;
    ~HotStatements();
};

// The statement `which` on the store's connection, reset when the Stmt goes.
Result<sqlite::Stmt> hot(Store& s, Hot which);

// A savepoint on the store's connection through the prepared statements above: rolled
// back (and released) when it goes unreleased.
class HotSavepoint {
public:
    static Result<HotSavepoint> begin(Store& s);
    HotSavepoint(HotSavepoint&& o) noexcept : s_(o.s_), open_(o.open_) { o.open_ = false; }
    HotSavepoint(const HotSavepoint&) = delete;
    HotSavepoint& operator=(const HotSavepoint&) = delete;
    HotSavepoint& operator=(HotSavepoint&&) = delete;
    ~HotSavepoint() { rollback(); }

    // Keeps the work; on failure the work is rolled back and the error returned.
    Status release();
    void rollback();

private:
    explicit HotSavepoint(Store& s) : s_(&s), open_(true) {}
    Store* s_;
    bool open_;
};

}  // namespace velmo_core::store
