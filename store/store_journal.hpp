// What was written to replica.db since a caller last looked, as far as the store's own
// connection can tell: which tables, and which messages and conversations by id. The caches
// of the finder, the message search and the conversation keys keep what a write leaves
// alone with it. Anything it cannot account for (a write by another connection, a change
// of the schema, writes undone by a rollback of a transaction or to a savepoint, rows
// written without its notice, an id list grown past its bound) counts as everything changed.
#pragma once

#include <cstdint>
#include <vector>

#include "store/store.hpp"

namespace velmo_core::store {

// The tables the caches read, each a bit of Changes::tables; kIndex is the full-text
// index's own tables, kOther every other table.
enum class Table : uint32_t { kMessages, kThreads, kMembers, kNames, kBlocked, kSettings, kIndex, kOther, kCount };

constexpr uint32_t bit(Table t) { return uint32_t{1} << static_cast<uint32_t>(t); }

// What changed since a mark.
struct Changes {
    bool everything = false;  // when true, nothing else below is meant
    uint32_t tables = 0;
    // The ids of the messages and conversations written (a row inserted, updated or
    // deleted), each once; complete only when the matching flag says so.
    std::vector<int64_t> messages, threads;
    bool messages_known = false, threads_known = false;
    // When the index was written: the messages it took in (their rows' ids), each once;
    // complete, and the index's only change of what it holds, when `indexed_only` says so
    // (no message left it, nor was rebuilt or moved to a new body).
    std::vector<int64_t> indexed;
    bool indexed_only = false;

    bool none() const { return !everything && tables == 0; }
    // True when a change touched a table outside `kept` (or anything at all is unknown).
    bool beyond(uint32_t kept) const { return everything || (tables & ~kept) != 0; }
    bool has(Table t) const { return everything || (tables & bit(t)) != 0; }
};

// Starts noting the writes of the store's connection (at opening).
void watch_changes(Store& s);

// Notes that the store's own connection moved the schema from version `from` to `to` by a
// change that leaves everything the caches read as it was (an index batch taking its
// trigger out, or putting the same one back): that move alone is not everything changed.
void note_idle_schema_change(Store& s, int64_t from, int64_t to);

Result<ChangeMark> change_mark(Store& s);
Result<Changes> changes_since(Store& s, const ChangeMark& mark);

}  // namespace velmo_core::store
