// Forgetting a phone and wiping the copy: deletions run with SQLite's secure delete on and
// end with a checkpoint and VACUUM, so no deleted text stays in replica.db or its log. The
// erase is recorded as unfinished in the same transaction as its deletions, and the record
// goes only once that end is done: a reader's snapshot that holds it up, a crash or a full
// disk leaves the record, and the end is tried again (finish_pending_erase) until it is done.
#include <functional>
#include <optional>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "store/store.hpp"

namespace velmo_core {

namespace {

// The folder of the database's file; none for a database without one.
std::optional<std::string> data_folder(sqlite::Db& db) {
    const char* name = sqlite3_db_filename(db.raw(), "main");
    if (!name || !*name) return std::nullopt;
    namespace files = velmo_platform::files;
    return files::utf8_text(files::utf8_path(name).parent_path());
}

std::string sql_text(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// VACUUM copies the whole surviving database into temporary storage. That copy goes to a
// file inside the data folder, not into memory (the connection keeps temporary storage in
// memory otherwise) nor into a shared temporary folder; both settings come back after.
Status vacuum_on_disk(sqlite::Db& db) {
    auto folder = data_folder(db);
    if (!folder) return db.exec("VACUUM");
    auto store_before = db.query_int("PRAGMA temp_store");
    auto dir_before = db.query_text("PRAGMA temp_store_directory");
    VELMO_TRY(db.exec("PRAGMA temp_store=FILE"));
    Status r = db.exec("PRAGMA temp_store_directory=" + sql_text(*folder));
    if (r) r = db.exec("VACUUM");
    (void)db.exec("PRAGMA temp_store_directory=" +
                  sql_text(dir_before && dir_before->has_value() ? **dir_before : std::string()));
    (void)db.exec("PRAGMA temp_store=" +
                  std::to_string(store_before && store_before->has_value() ? **store_before : int64_t{2}));
    return r;
}

// How long each checkpoint of an erase waits for other connections' reads to end. The
// store's lock is held meanwhile, and the page and the phones wait for it.
constexpr int kReaderWaitMs = 2000;

const char* const kHeldUp = "another program is reading the message copy";

// "PRAGMA wal_checkpoint(TRUNCATE)", done only when complete: a checkpoint that a reader's
// snapshot holds up waits for the busy timeout and then answers a row saying so (busy, the
// log's frames, the frames checkpointed), which is no error to SQLite. Waits at most wait_ms
// for readers; the busy timeout comes back after.
Status checkpoint_fully(sqlite::Db& db, int wait_ms) {
    auto timeout = db.query_int("PRAGMA busy_timeout");
    sqlite3_busy_timeout(db.raw(), wait_ms);
    Status r;
    {
        auto st = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        auto row = st ? st->step() : Result<bool>(st.error());
        if (!row) r = std::move(row).error();
        else if (*row && (st->int64(0) != 0 || st->int64(1) != st->int64(2)))
            r = Error::sqlite(SQLITE_BUSY, kHeldUp);
    }
    sqlite3_busy_timeout(db.raw(), timeout && timeout->has_value() ? static_cast<int>(**timeout) : 5000);
    return r;
}

// The store's reading connections stopped for as long as it lives.
class ReadersStopped {
public:
    explicit ReadersStopped(store::ReadStop& r) : r_(r) { r_.stop(); }
    ~ReadersStopped() { r_.resume(); }
    ReadersStopped(const ReadersStopped&) = delete;
    ReadersStopped& operator=(const ReadersStopped&) = delete;

private:
    store::ReadStop& r_;
};

// What an erase does once its rows are deleted: the log folded into the file, the file
// rewritten (VACUUM writes the rewritten file into the log), and the log folded in and
// emptied again, each checkpoint complete, so that no deleted text is left in the file or
// its log. The store's own readers are stopped meanwhile, and other programs' reads waited
// for at most kReaderWaitMs per checkpoint. A retry waits for no reader, and stops the
// store's readers only once its first checkpoint shows that nothing holds it up.
Status finish_erase(Store& s, bool retry) {
    std::optional<ReadersStopped> stopped;
    if (!retry) stopped.emplace(*s.read_stop);
    VELMO_TRY(checkpoint_fully(s.db, retry ? 0 : kReaderWaitMs));
    if (!stopped) stopped.emplace(*s.read_stop);
    VELMO_TRY(vacuum_on_disk(s.db));
    return checkpoint_fully(s.db, kReaderWaitMs);
}

// The note of an unfinished erase beside the database, as earlier builds wrote it; none for a
// database without a file. Still honoured at start, and removed with the record.
std::optional<std::filesystem::path> pending_note_path(sqlite::Db& db) {
    const char* name = sqlite3_db_filename(db.raw(), "main");
    if (!name || !*name) return std::nullopt;
    std::filesystem::path p = velmo_platform::files::utf8_path(name);
    p += ".erase-pending";
    return p;
}

// Whether an earlier build's note is there: a plain file (anything else at its path is not ours).
bool is_note(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

// The record of an unfinished erase: a settings row written in the erase's own transaction,
// so it is in the files whenever the deletions are, and needs no room once they are.
constexpr std::string_view kPendingSetting = "erase_pending";

Status record_pending(Store& s) {
    return s.set_setting(kPendingSetting, std::to_string(velmo_platform::clock::wall_ms()));
}

// Drops the record (and an earlier build's note) once the erase's end is done. Dropping the
// row writes a page of settings to the log; it holds none of the erased text, and it is
// folded in at once when no reader is in the way. A record that cannot be dropped stays:
// the end is done once more later, which does no harm; the error says why.
Status clear_pending(Store& s) {
    Status dropped = [&]() -> Status {
        auto st = s.db.prepare("DELETE FROM settings WHERE k=?1");
        if (!st) return std::move(st).error();
        st->bind(1, kPendingSetting);
        return st->run();
    }();
    if (!dropped) {
        velmo_platform::log::line("could not clear the record of a finished erase: " + dropped.error().message);
        return dropped;
    }
    s.erase_unfinished = false;
    (void)checkpoint_fully(s.db, 0);
    auto note = pending_note_path(s.db);
    if (note && is_note(*note)) {
        if (auto ec = velmo_platform::files::remove(*note))
            velmo_platform::log::line("could not remove the note of a finished erase: " + ec.message());
    }
    return {};
}

// Why the deleted text is still in the files, as the erase's callers report it.
Error unfinished_error(const Error& cause) {
    if (cause.primary_code() == SQLITE_BUSY)
        return Error::sqlite(cause.sqlite_code, "the erased messages are still in this computer's files while " +
                                                    std::string(kHeldUp) + "; they go once it stops");
    return Error::sqlite(cause.sqlite_code, "the erased messages are still in this computer's files (" +
                                                cause.message + "); erasing them is tried again");
}

// Runs work with secure_delete on; when it succeeded, finishes the erase on disk (above),
// then tries the to-delete list again. secure_delete gets its earlier value back whatever
// happened. An erase that could not be finished stays noted until it is.
Result<sync::EraseReport> secure_delete_bracket(Store& s, const std::function<Status()>& work) {
    int64_t before = 0;
    if (auto v = s.db.query_int("PRAGMA secure_delete"); v && v->has_value()) before = **v;
    VELMO_TRY(s.db.exec("PRAGMA secure_delete=1"));
    // The record and the deletions commit together: no deletion is in the files unrecorded.
    Status r = [&]() -> Status {
        auto sp = sqlite::Savepoint::begin(s.db, "erase_recorded");
        if (!sp) return std::move(sp).error();
        VELMO_TRY(record_pending(s));
        VELMO_TRY(work());
        return sp->release();
    }();
    Status finished;
    if (r) finished = finish_erase(s, false);
    // 2 reads back as the "fast" mode, which is only set by that name.
    (void)s.db.exec(before == 2 ? std::string("PRAGMA secure_delete=FAST")
                                : "PRAGMA secure_delete=" + std::to_string(before));
    store::drop_kept_text(s);  // no copy of what it deleted outlives the erase in memory
    if (!r) return std::move(r).error();
    sync::EraseReport report;
    if (finished) {
        (void)clear_pending(s);  // an earlier unfinished erase is finished with this one
    } else {
        s.erase_unfinished = true;
        report.unfinished = unfinished_error(finished.error());
    }
    report.files_left = store::retry_files_to_delete(s.db);
    return report;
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

// A queued send is its message and its waiting command, which stay or go together: the
// erase of the copy keeps both, with the message's conversation and the files staged for it.
const std::string kQueuedMessages =
    "(SELECT message_id FROM sync_commands WHERE state='waiting' AND message_id IS NOT NULL)";
// A phone's copies, but for a queued send's message (see forget_phone).
const std::string kForgetMessages = "DELETE FROM messages WHERE provider_kind=?1 AND id NOT IN " + kQueuedMessages;
const std::string kQueuedUpload =
    "EXISTS (SELECT 1 FROM sync_commands c WHERE c.state='waiting' AND "
    "instr(','||c.files||',', ','||sync_uploads.id||',')>0)";

// The file paths that the rows about to be erased name.
Result<std::vector<std::string>> erased_paths(sqlite::Db& db, bool full) {
    auto st = db.prepare(full ? "SELECT path FROM parts WHERE path<>'' UNION SELECT path FROM sync_media WHERE path<>'' "
                                "UNION SELECT path FROM sync_uploads WHERE path<>''"
                              : "SELECT path FROM parts WHERE path<>'' AND message_id NOT IN " + kQueuedMessages +
                                    " UNION SELECT path FROM sync_media WHERE path<>'' "
                                    "UNION SELECT path FROM sync_uploads WHERE path<>'' AND NOT " + kQueuedUpload);
    if (!st) return std::move(st).error();
    return store::collect_texts(*st);
}

// The index entries of the messages a partial erase kept, after the index was emptied.
Status index_kept_messages(sqlite::Db& db) {
    auto left = db.query_int("SELECT 1 FROM messages LIMIT 1");
    if (!left) return std::move(left).error();
    if (!left->has_value()) return {};
    VELMO_TRY(db.exec("INSERT INTO fts_messages(rowid, body) SELECT id, body FROM messages"));
    auto inside = has_table(db, "fts_inside");
    if (!inside) return std::move(inside).error();
    if (!*inside) return {};
    return db.exec("INSERT INTO fts_inside(rowid, body) SELECT id, body FROM messages");
}

// Runs one statement with one text argument.
Status run_with(sqlite::Db& db, const char* sql, std::string_view arg) {
    auto st = db.prepare(sql);
    if (!st) return std::move(st).error();
    st->bind(1, arg);
    return st->run();
}


}  // namespace

namespace store {

bool erase_pending(Store& s) {
    if (s.erase_unfinished) return true;
    auto recorded = s.get_setting(kPendingSetting);
    if (!recorded || recorded->has_value()) return true;  // unreadable: finishing again does no harm
    auto note = pending_note_path(s.db);
    return note && is_note(*note);
}

Result<bool> finish_pending_erase(Store& s) {
    if (!erase_pending(s)) return true;
    auto done = finish_erase(s, true);
    if (!done) {
        s.erase_unfinished = true;
        if (done.error().primary_code() == SQLITE_BUSY) return false;
        return std::move(done).error();
    }
    // A record left (no room for the page that drops it) is tried again after the pause.
    if (auto cleared = clear_pending(s); !cleared) {
        s.erase_unfinished = true;
        return std::move(cleared).error();
    }
    return true;
}

}  // namespace store

Status Store::erase_mirror(bool full) {
    {
        auto sp = sqlite::Savepoint::begin(db, "erase_mirror");
        if (!sp) return std::move(sp).error();
        auto paths = erased_paths(db, full);
        if (!paths) return std::move(paths).error();
        store::remove_files_after_commit(db, std::move(*paths));
        // Every message goes and the index is emptied whole below: its delete trigger, which
        // would tokenise each deleted body once more, is set aside for the batch and put
        // back as it was (in the same savepoint, so a failure restores it too).
        auto trigger = db.query_text("SELECT sql FROM sqlite_master WHERE type='trigger' AND name='messages_ad'");
        if (!trigger) return std::move(trigger).error();
        if (trigger->has_value()) VELMO_TRY(db.exec("DROP TRIGGER messages_ad"));
        VELMO_TRY(db.exec(full ? "DELETE FROM messages" : "DELETE FROM messages WHERE id NOT IN " + kQueuedMessages));
        VELMO_TRY(db.exec(
            "DELETE FROM threads WHERE id NOT IN (SELECT thread_id FROM messages); "
            "DELETE FROM parts WHERE message_id NOT IN (SELECT id FROM messages); "
            "DELETE FROM sync_commands WHERE state<>'waiting'; DELETE FROM sync_names; DELETE FROM sync_readq; "
            "DELETE FROM settings WHERE k LIKE 'sync_snap:%' OR k LIKE 'sync_log:%' OR k LIKE 'sync_epoch:%';"));
        // The rest of what the phones gave or were asked: snapshots (contacts, call logs),
        // actions, attachment fetches and the files staged for them.
        VELMO_TRY(db.exec("DELETE FROM sync_pushed; DELETE FROM sync_acts; DELETE FROM sync_media;"));
        VELMO_TRY(db.exec(full ? "DELETE FROM sync_uploads" : "DELETE FROM sync_uploads WHERE NOT " + kQueuedUpload));
        VELMO_TRY(clear_fts(db));
        VELMO_TRY(index_kept_messages(db));
        if (trigger->has_value()) VELMO_TRY(db.exec(**trigger));
        // The conversations of the queued sends show what is left of them.
        auto kept = db.prepare("SELECT id FROM threads");
        if (!kept) return std::move(kept).error();
        std::vector<int64_t> threads;
        for (;;) {
            auto row = kept->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            threads.push_back(kept->int64(0));
        }
        for (int64_t t : threads) VELMO_TRY(refresh_thread(t));
        if (full)
            VELMO_TRY(db.exec("DELETE FROM sync_commands; DELETE FROM sync_peers; "
                              "DELETE FROM settings WHERE k LIKE 'sync_%';"));
        VELMO_TRY(sp->release());
    }
    return {};
}

Result<sync::EraseReport> Store::wipe_mirror() {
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

Result<sync::EraseReport> Store::forget_phone(std::string_view device, bool unlink) {
    int64_t others = 0;
    {
        auto st = db.prepare("SELECT COUNT(*) FROM sync_peers WHERE device<>?1");
        if (!st) return std::move(st).error();
        st->bind(1, device);
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (*row) others = st->int64(0);
    }
    const bool last = others == 0;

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
            // The files of its messages' parts and of its fetched media, once committed.
            // A queued send whose message already became the phone's copy (an equal message
            // it reported before answering the command) stays with its waiting command.
            auto files = db.prepare(
                "SELECT p.path FROM parts p JOIN messages m ON m.id=p.message_id "
                "WHERE m.provider_kind=?1 AND p.path<>'' AND m.id NOT IN " + kQueuedMessages +
                " UNION SELECT path FROM sync_media WHERE device=?2 AND path<>''");
            if (!files) return std::move(files).error();
            files->bind(1, kind).bind(2, device);
            auto paths = store::collect_texts(*files);
            if (!paths) return std::move(paths).error();
            store::remove_files_after_commit(db, std::move(*paths));

            VELMO_TRY(run_with(db, kForgetMessages.c_str(), kind));
            VELMO_TRY(run_with(db, "DELETE FROM sync_commands WHERE device=?1 AND state<>'waiting'", device));
            VELMO_TRY(run_with(db, "DELETE FROM sync_readq WHERE device=?1", device));
            for (const char* name : {"snap", "log", "epoch"})
                VELMO_TRY(run_with(db, "DELETE FROM settings WHERE k=?1", sync::peer_key(name, device)));
            VELMO_TRY(run_with(db, "DELETE FROM sync_pushed WHERE device=?1", device));
            VELMO_TRY(run_with(db, "DELETE FROM sync_media WHERE device=?1", device));
            // The page's waiting actions stay while the phone stays linked to carry them.
            VELMO_TRY(run_with(db,
                               unlink ? "DELETE FROM sync_acts WHERE device=?1"
                                      : "DELETE FROM sync_acts WHERE device=?1 AND state<>'waiting'",
                               device));
            if (last) {
                // Contact names are kept without their phone: with none left, they go, and
                // so do position settings of phones long gone. Waiting commands stay: their
                // queued messages stay too, and must remain cancellable.
                VELMO_TRY(db.exec("DELETE FROM sync_names"));
                if (unlink) VELMO_TRY(db.exec("DELETE FROM settings WHERE k LIKE 'sync_%:%'"));
            }
            VELMO_TRY(compact_fts(db));
            // The conversations it emptied go, the others show what is left; then the link.
            // All in the one savepoint: a failure leaves the phone and its copy whole.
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
            return sp->release();
        }
    });
}

}  // namespace velmo_core
