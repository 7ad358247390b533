// The full-text index rows of a batch of new messages, written once per batch.
//
// Every single-row insert into `messages` fires the index trigger `messages_ai` inside a
// statement savepoint, and at each savepoint the index writes out the terms it holds as a
// new segment and runs merges whose cost grows with the index: on a large store each row
// then costs milliseconds. Inside an open transaction an index batch takes the trigger out
// for the length of the batch (keeping its stored text), ingest notes each row it stores,
// and the noted rows are indexed with one INSERT ... SELECT before the trigger is put back
// with the same text. The file never holds the batch's work without the trigger: both
// happen in the same transaction, and a rollback brings the trigger back by itself.
//
// While a batch is open, a noted row is deleted only through Store::delete_message and its
// body moved in the index only through Store::reindex_message_body; both know of the batch.
#pragma once

#include <set>
#include <string>

#include "store/store.hpp"

namespace velmo_core::store {

// The stored text of the insert trigger that an index batch stands in for; a database whose
// trigger reads otherwise keeps its own trigger firing.
inline constexpr std::string_view kIndexInsertTrigger =
    "CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN\n"
    "  INSERT INTO fts_messages(rowid, body) VALUES (new.id, new.body);\n"
    "END";

struct IndexBatch {
    std::set<int64_t> pending;  // rows stored in the batch and not yet in the index
};

// Opens an index batch on the store, inside the caller's transaction or savepoint. Without
// an open transaction, or when the database's trigger is not the one above, nothing is
// deferred and the trigger keeps indexing row by row.
Status begin_index_batch(Store& s);

// Notes a row that ingest stored while a batch is open (nothing otherwise).
void note_indexed_later(Store& s, int64_t message_id);

// Whether the row waits for the batch's index insert.
bool index_pending(const Store& s, int64_t message_id);

// Indexes the rows noted so far, in ascending id order, with their current bodies.
Status flush_index_batch(Store& s);

// Indexes the rows noted so far and puts the trigger back: the end of the batch.
Status finish_index_batch(Store& s);

// An index batch for one scope: begun here (unless one is open already, which then goes
// on), finished when the scope ends without finish() (errors then dropped: the caller is
// rolling its work back anyway).
class IndexBatchScope {
public:
    explicit IndexBatchScope(Store& s) : s_(s) {}
    IndexBatchScope(const IndexBatchScope&) = delete;
    IndexBatchScope& operator=(const IndexBatchScope&) = delete;
    ~IndexBatchScope() { (void)finish(); }
    Status begin() {
        const bool open_before = s_.index_batch != nullptr;
        VELMO_TRY(begin_index_batch(s_));
        owned_ = !open_before && s_.index_batch != nullptr;
        return {};
    }
    Status finish() {
        if (!owned_) return {};
        owned_ = false;
        return finish_index_batch(s_);
    }

private:
    Store& s_;
    bool owned_ = false;
};

}  // namespace velmo_core::store
