// Forgetting a phone and wiping the copy: deletions run with SQLite's secure delete on and
// end with a checkpoint and VACUUM, so no deleted text stays in replica.db or its log.
#include <functional>

#include "core/store.hpp"
#include "platform/files.hpp"

namespace velmo_core {

namespace {

// Runs work with secure_delete on; on success folds the log into the file and rewrites the
// file. secure_delete gets its earlier value back whatever happened.
Status secure_delete_bracket(Store& s, const std::function<Status()>& work) {
    int64_t before = 0;
    if (auto v = s.db.query_int("PRAGMA secure_delete"); v && v->has_value()) before = **v;
    VELMO_TRY(s.db.exec("PRAGMA secure_delete=1"));
    Status r = work();
    // VACUUM writes the rewritten file into the log; until a checkpoint copies it back, the
    // file's old pages (with the free space earlier updates left in them) stay as they were.
    if (r) r = s.db.exec("PRAGMA wal_checkpoint(TRUNCATE); VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
    // 2 reads back as the "fast" mode, which is only set by that name.
    (void)s.db.exec(before == 2 ? std::string("PRAGMA secure_delete=FAST")
                                : "PRAGMA secure_delete=" + std::to_string(before));
    return r;
}

Result<bool> has_table(sqlite::Db& db, const char* name) {
    auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE name=?1");
    if (!st) return std::move(st).error();
    st->bind(1, name);
    return st->step();
}

// Empties the full-text tables of every term once all messages are gone. Deleting rows
// only adds delete markers, and the old terms would stay in the index's earlier segments.
Status clear_fts(sqlite::Db& db) {
    VELMO_TRY(db.exec("INSERT INTO fts_messages(fts_messages) VALUES('delete-all')"));
    auto inside = has_table(db, "fts_inside");
    if (!inside) return std::move(inside).error();
    if (!*inside) return {};
    // 'delete-all' serves an index over messages; a table keeping its own texts is emptied.
    if (db.exec("INSERT INTO fts_inside(fts_inside) VALUES('delete-all')")) return {};
    return db.exec("DELETE FROM fts_inside");
}

// Merges the full-text tables into one segment each, dropping the terms of deleted rows.
Status compact_fts(sqlite::Db& db) {
    VELMO_TRY(db.exec("INSERT INTO fts_messages(fts_messages) VALUES('optimize')"));
    auto inside = has_table(db, "fts_inside");
    if (!inside) return std::move(inside).error();
    if (!*inside) return {};
    return db.exec("INSERT INTO fts_inside(fts_inside) VALUES('optimize')");
}

// The attachment paths that the rows about to be erased name.
Result<std::vector<std::string>> erased_paths(sqlite::Db& db) {
    auto st = db.prepare(
        "SELECT path FROM parts WHERE path<>'' UNION SELECT path FROM sync_media WHERE path<>'' "
        "UNION SELECT path FROM sync_uploads WHERE path<>''");
    if (!st) return std::move(st).error();
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out.push_back(st->text(0));
    }
}

// Removes the files among paths that lie inside the database's folder.
void remove_files(sqlite::Db& db, const std::vector<std::string>& paths) {
    const char* name = sqlite3_db_filename(db.raw(), "main");
    if (!name || !*name) return;  // a temporary database has no folder
    std::filesystem::path db_file(name);
    for (const auto& p : paths)
        if (auto file = sync::removable_file(db_file, p)) (void)velmo_platform::files::remove(*file);
}

Status delete_setting(sqlite::Db& db, const std::string& key) {
    auto st = db.prepare("DELETE FROM settings WHERE k=?1");
    if (!st) return std::move(st).error();
    st->bind(1, key);
    return st->run();
}

}  // namespace

Status Store::erase_mirror(bool full) {
    std::vector<std::string> paths;
    {
        auto sp = sqlite::Savepoint::begin(db, "erase_mirror");
        if (!sp) return std::move(sp).error();
        auto p = erased_paths(db);
        if (!p) return std::move(p).error();
        paths = std::move(*p);
        // Every message goes and the index is emptied whole below: its delete trigger, which
        // would tokenise each deleted body once more, is set aside for the batch and put
        // back as it was (in the same savepoint, so a failure restores it too).
        auto trigger = db.query_text("SELECT sql FROM sqlite_master WHERE type='trigger' AND name='messages_ad'");
        if (!trigger) return std::move(trigger).error();
        if (trigger->has_value()) VELMO_TRY(db.exec("DROP TRIGGER messages_ad"));
        VELMO_TRY(db.exec(
            "DELETE FROM messages; DELETE FROM threads; DELETE FROM parts; "
            "DELETE FROM sync_commands WHERE state<>'waiting'; DELETE FROM sync_names; DELETE FROM sync_readq; "
            "DELETE FROM settings WHERE k LIKE 'sync_snap:%' OR k LIKE 'sync_log:%' OR k LIKE 'sync_epoch:%';"));
        // The rest of what the phones gave or were asked: snapshots (contacts, call logs),
        // actions, attachment fetches and the files staged for them.
        VELMO_TRY(db.exec("DELETE FROM sync_pushed; DELETE FROM sync_acts; DELETE FROM sync_media; "
                          "DELETE FROM sync_uploads;"));
        VELMO_TRY(clear_fts(db));
        if (trigger->has_value()) VELMO_TRY(db.exec(**trigger));
        if (full)
            VELMO_TRY(db.exec("DELETE FROM sync_commands; DELETE FROM sync_peers; "
                              "DELETE FROM settings WHERE k LIKE 'sync_%';"));
        VELMO_TRY(sp->release());
    }
    remove_files(db, paths);
    return {};
}

Status Store::wipe_mirror() {
    return secure_delete_bracket(*this, [this] { return erase_mirror(false); });
}

Result<int64_t> Store::thread_message_count(int64_t thread_id) {
    auto st = db.prepare("SELECT COUNT(*) FROM messages WHERE thread_id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, thread_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    return *row ? st->int64(0) : int64_t{0};
}

Status Store::forget_phone(std::string_view device, bool unlink) {
    int64_t others = 0;
    {
        auto st = db.prepare("SELECT COUNT(*) FROM sync_peers WHERE device<>?1");
        if (!st) return std::move(st).error();
        st->bind(1, device);
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (*row) others = st->int64(0);
    }
    if (others == 0 && !unlink) return wipe_mirror();
    if (others == 0) return secure_delete_bracket(*this, [this] { return erase_mirror(true); });

    return secure_delete_bracket(*this, [&]() -> Status {
        const std::string kind = sync::provider_kind(device);
        std::vector<int64_t> threads;
        {
            auto st = db.prepare("SELECT DISTINCT thread_id FROM messages WHERE provider_kind=?1");
            if (!st) return std::move(st).error();
            st->bind(1, kind);
            for (;;) {
                auto row = st->step();
                if (!row) return std::move(row).error();
                if (!*row) break;
                threads.push_back(st->int64(0));
            }
        }
        {
            auto sp = sqlite::Savepoint::begin(db, "forget_phone");
            if (!sp) return std::move(sp).error();
            {
                auto st = db.prepare("DELETE FROM messages WHERE provider_kind=?1");
                if (!st) return std::move(st).error();
                st->bind(1, kind);
                VELMO_TRY(st->run());
            }
            {
                auto st = db.prepare("DELETE FROM sync_commands WHERE device=?1 AND state<>'waiting'");
                if (!st) return std::move(st).error();
                st->bind(1, device);
                VELMO_TRY(st->run());
            }
            {
                auto st = db.prepare("DELETE FROM sync_readq WHERE device=?1");
                if (!st) return std::move(st).error();
                st->bind(1, device);
                VELMO_TRY(st->run());
            }
            for (const char* name : {"snap", "log", "epoch"}) VELMO_TRY(delete_setting(db, sync::peer_key(name, device)));
            VELMO_TRY(compact_fts(db));
            VELMO_TRY(sp->release());
        }
        for (int64_t t : threads) {
            auto n = thread_message_count(t);
            if (!n) return std::move(n).error();
            if (*n == 0) {
                auto st = db.prepare("DELETE FROM threads WHERE id=?1");
                if (!st) return std::move(st).error();
                st->bind(1, t);
                VELMO_TRY(st->run());
            } else {
                VELMO_TRY(refresh_thread(t));
            }
        }
        if (unlink) VELMO_TRY(remove_peer(device));
        return {};
    });
}

}  // namespace velmo_core
