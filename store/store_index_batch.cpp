// The full-text index rows of a batch of new messages, written once per batch.
#include "store/store_index_batch.hpp"

#include <fmt/format.h>

#include "store/store_journal.hpp"

namespace velmo_core::store {

namespace {

// Takes the trigger out or puts the same one back, telling the store's notes that this move
// of the schema changes nothing the caches read: a phone's batch then leaves them in use.
// Without the versions read, nothing is noted, and the caches start again.
Status change_trigger(Store& s, const std::string& sql) {
    auto before = s.change_generation();
    VELMO_TRY(s.db.exec(sql));
    auto after = s.change_generation();
    if (before && after) note_idle_schema_change(s, before->schema_version, after->schema_version);
    return {};
}

}  // namespace

Status begin_index_batch(Store& s) {
    if (s.index_batch || !s.db.in_transaction()) return {};
    std::optional<std::string> stored;
    {
        auto st = s.db.cached("SELECT sql FROM sqlite_master WHERE type='trigger' AND name='messages_ai'");
        if (!st) return std::move(st).error();
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (*row) stored = st->opt_text(0);
    }
    if (!stored || *stored != kIndexInsertTrigger) return {};
    VELMO_TRY(change_trigger(s, "DROP TRIGGER messages_ai"));
    s.index_batch = std::make_shared<IndexBatch>();
    return {};
}

void note_indexed_later(Store& s, int64_t message_id) {
    if (s.index_batch) s.index_batch->pending.insert(message_id);
}

bool index_pending(const Store& s, int64_t message_id) {
    return s.index_batch && s.index_batch->pending.count(message_id) > 0;
}

Status flush_index_batch(Store& s) {
    if (!s.index_batch || s.index_batch->pending.empty()) return {};
    std::string ids = "[";
    for (int64_t id : s.index_batch->pending) {
        if (ids.size() > 1) ids.push_back(',');
        fmt::format_to(std::back_inserter(ids), "{}", id);
    }
    ids.push_back(']');
    // Ascending ids: the index takes rows in rising order without writing out what it holds.
    auto st = s.db.cached(
        "INSERT INTO fts_messages(rowid, body) SELECT id, body FROM messages "
        "WHERE id IN (SELECT value FROM json_each(?1)) ORDER BY id");
    if (!st) return std::move(st).error();
    st->bind(1, ids);
    VELMO_TRY(st->run());
    s.index_batch->pending.clear();
    return {};
}

Status finish_index_batch(Store& s) {
    if (!s.index_batch) return {};
    Status indexed = flush_index_batch(s);
    // The trigger comes back even when the index insert failed: the caller rolls back then,
    // and should it commit all the same, the file keeps its trigger.
    Status restored = change_trigger(s, std::string(kIndexInsertTrigger));
    s.index_batch.reset();
    if (!indexed) return indexed;
    return restored;
}

}  // namespace velmo_core::store
