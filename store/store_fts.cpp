// Search index upkeep: rebuilding the full-text tables and moving a changed body.
#include <sqlite3.h>

#include "platform/files.hpp"
#include "store/store.hpp"
#include "store/store_index_batch.hpp"

namespace velmo_core {

namespace {

// Whether the database holds fts_inside and the setting inside_search switches it on.
Result<bool> inside_in_use(Store& s) {
    auto exists = s.db.query_int("SELECT 1 FROM sqlite_master WHERE name='fts_inside'");
    if (!exists) return std::move(exists).error();
    if (!exists->has_value()) return false;
    auto v = s.get_setting("inside_search");
    if (!v) return std::move(v).error();
    return v->has_value() && **v == "1";
}

// The two statements that move one row of an external-content index to a new body.
Status move_body(sqlite::Db& db, const char* table, int64_t id, std::string_view old_body,
                 std::string_view new_body) {
    std::string del = std::string("INSERT INTO ") + table + "(" + table + ", rowid, body) VALUES('delete', ?1, ?2)";
    std::string ins = std::string("INSERT INTO ") + table + "(rowid, body) VALUES(?1, ?2)";
    auto d = db.cached(del);
    if (!d) return std::move(d).error();
    d->bind(1, id).bind(2, old_body);
    VELMO_TRY(d->run());
    auto i = db.cached(ins);
    if (!i) return std::move(i).error();
    i->bind(1, id).bind(2, new_body);
    return i->run();
}

// The size of the database's write-ahead log; 0 when it has none (or cannot be read).
uint64_t wal_bytes(sqlite::Db& db) {
    const char* name = sqlite3_db_filename(db.raw(), "main");
    if (!name || !*name) return 0;
    auto stamp = velmo_platform::files::stamp(velmo_platform::files::utf8_path(sqlite3_filename_wal(name)));
    return stamp ? stamp->size : 0;
}

}  // namespace

Status Store::ensure_fts() {
    VELMO_TRY(db.exec("INSERT INTO fts_messages(fts_messages) VALUES('rebuild')"));
    auto inside = inside_in_use(*this);
    if (!inside) return std::move(inside).error();
    if (*inside) return rebuild_inside_index();
    return {};
}

Result<bool> Store::ensure_fts_once() {
    auto synced = get_setting("fts_synced_v2");
    if (!synced) return std::move(synced).error();
    // The request is taken before the rebuild: a search that fails on the index meanwhile
    // asks again. A rebuild that fails leaves it standing.
    const bool asked = index_repair->take();
    if (synced->has_value() && !asked) return false;  // any value counts as done
    const uint64_t wal_before = wal_bytes(db);
    auto rebuilt = [&]() -> Status {
        auto sp = sqlite::Savepoint::begin(db, "fts_once");
        if (!sp) return std::move(sp).error();
        VELMO_TRY(ensure_fts());
        VELMO_TRY(set_setting("fts_synced_v2", "1"));
        return sp->release();
    }();
    if (!rebuilt) {
        if (asked) index_repair->put_back();
        // The rebuild wrote the index pages its cache could not hold into the write-ahead
        // log; undone, they stay there, and the log keeps the room they took (all there was,
        // when the disk filled) until a checkpoint truncates it. When the log grew, one is
        // made now, so that a try that failed leaves the disk as it found it. A reader that
        // keeps it from finishing leaves the log to the next checkpoint.
        if (wal_bytes(db) > wal_before) (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        return std::move(rebuilt).error();
    }
    // The rebuild read every message through the file's memory map: the pages it touched
    // stay resident with the map (hundreds of megabytes on a large store). The map is let go
    // and made again as reads need it, and the page cache given back.
    (void)db.exec("PRAGMA mmap_size=0");
    store::tune_connection(db);
    sqlite3_db_release_memory(db.raw());
    return true;
}

Status Store::rebuild_inside_index() {
    return db.exec("INSERT INTO fts_inside(fts_inside) VALUES('rebuild')");
}

Status Store::reindex_message_body(int64_t id, std::string_view old_body, std::string_view new_body) {
    if (store::index_pending(*this, id)) {
        // Not in the index yet: it goes in with the new body, and the batch leaves it.
        index_batch->pending.erase(id);
        auto i = db.cached("INSERT INTO fts_messages(rowid, body) VALUES(?1, ?2)");
        if (!i) return std::move(i).error();
        i->bind(1, id).bind(2, new_body);
        VELMO_TRY(i->run());
    } else {
        VELMO_TRY(move_body(db, "fts_messages", id, old_body, new_body));
    }
    auto inside = inside_in_use(*this);
    if (!inside) return std::move(inside).error();
    if (*inside) return move_body(db, "fts_inside", id, old_body, new_body);
    return {};
}

namespace store {

void IndexRepair::ask() {
    asked_.store(true);
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        hook = hook_;
    }
    if (hook) hook();
}

void IndexRepair::on_ask(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
}

}  // namespace store

}  // namespace velmo_core
