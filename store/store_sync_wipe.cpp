// Forgetting a phone and wiping the copy: deletions run with SQLite's secure delete on and
// end with a checkpoint and VACUUM, so no deleted text stays in replica.db or its log. The
// erase is recorded as unfinished in the same transaction as its first step, and the record
// goes only once that end is done: a reader's snapshot that holds it up, a crash or a full
// disk leaves the record, and the erase is taken up again (finish_pending_erase) until it is
// done.
//
// An erase is done in steps, each a transaction of its own of about kStepMs: the phone's
// messages go conversation by conversation, then what else came from it, then the search
// index is merged so that no erased term stays in it, and last the file is rewritten. Given
// the SharedStore, the store's lock is taken for each step and given back between them, so
// the page and the phones are answered while a large copy goes (the lock goes in turn, to
// those that asked for it meanwhile first). Messages written after the erase began (a new
// message from another phone, or from the phone being reset) are not its to erase.
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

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
bool runs_recorded(Store& s);

Status clear_pending(Store& s) {
    // Another erase under way, or one to be taken up again, ends with its own clearing.
    if (runs_recorded(s)) return {};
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

// How long one step of an erase holds the store, and how many of the search index's pages
// one merge of a step writes at most.
constexpr int64_t kStepMs = 100;
std::atomic<int64_t> step_ms{kStepMs};
constexpr int kMergePages = 64;
// The walk's chunks of messages: the first one's size, and the bounds of its fitting.
constexpr int64_t kFirstChunk = 64, kLeastChunk = 8, kMostChunk = 1000;

// The erases under way or left unfinished, by what they erase: a settings row (a JSON list),
// written with each one's first step and updated with its last, so that an erase a crash or a
// failure stopped partway is taken up again.
constexpr std::string_view kRunsSetting = "erase_runs";

// One erase: a phone's copy (forget), or the whole copy (wipe), and the highest message id
// when it began. Where it is comes after: known only to the process running it (taken up
// again, it starts over, which finds what is left).
struct EraseRun {
    bool wipe = false;
    std::string device;  // the phone forgotten
    bool unlink = false;
    bool last = false;  // no other phone was linked when it began
    int64_t bound = 0;

    int64_t next_id = 0;             // the messages from this id on are still to be walked
    std::set<int64_t> touched;       // conversations left with messages, to be refreshed
    bool taken_up = false;           // taken up again: what it touched before is not known
    int64_t next_thread = 0;         // the conversations from this id on are still to be refreshed
    bool walked = false, refreshed = false, rows_done = false, merged = false;
    int merges = 0;
    // How many messages one chunk of the walk takes: fitted as it goes, so that a chunk takes
    // a small part of a step on this computer as loaded as it is (a chunk of a few hundred
    // took up to a second on two busy cores).
    int64_t chunk = kFirstChunk;

    bool same(const EraseRun& o) const {
        return wipe == o.wipe && device == o.device && unlink == o.unlink && last == o.last && bound == o.bound;
    }
};

nlohmann::json run_json(const EraseRun& r) {
    return nlohmann::json{{"wipe", r.wipe}, {"device", r.device}, {"unlink", r.unlink}, {"last", r.last},
                          {"bound", r.bound}};
}

Result<std::vector<EraseRun>> recorded_runs(Store& s) {
    auto text = s.get_setting(kRunsSetting);
    if (!text) return std::move(text).error();
    std::vector<EraseRun> out;
    if (!text->has_value()) return out;
    const auto list = nlohmann::json::parse(**text, nullptr, false);
    if (!list.is_array()) return Error::text("the record of the erases under way is unreadable");
    for (const auto& j : list) {
        if (!j.is_object()) return Error::text("the record of the erases under way is unreadable");
        EraseRun r;
        r.wipe = j.value("wipe", false);
        r.device = j.value("device", std::string());
        r.unlink = j.value("unlink", false);
        r.last = j.value("last", false);
        r.bound = j.value("bound", int64_t{0});
        if (!r.wipe && r.device.empty()) return Error::text("the record of the erases under way is unreadable");
        out.push_back(std::move(r));
    }
    return out;
}

Status write_runs(Store& s, const std::vector<EraseRun>& runs) {
    if (runs.empty()) {
        auto st = s.db.prepare("DELETE FROM settings WHERE k=?1");
        if (!st) return std::move(st).error();
        st->bind(1, kRunsSetting);
        return st->run();
    }
    nlohmann::json list = nlohmann::json::array();
    for (const EraseRun& r : runs) list.push_back(run_json(r));
    return s.set_setting(kRunsSetting, list.dump());
}

// Runs work in a transaction of its own with secure_delete on; secure_delete gets its
// earlier value back whatever happened.
Status secure_step(Store& s, const std::function<Status()>& work) {
    int64_t before = 0;
    if (auto v = s.db.query_int("PRAGMA secure_delete"); v && v->has_value()) before = **v;
    VELMO_TRY(s.db.exec("PRAGMA secure_delete=1"));
    Status r = [&]() -> Status {
        auto sp = sqlite::Savepoint::begin(s.db, "erase_step");
        if (!sp) return std::move(sp).error();
        VELMO_TRY(work());
        return sp->release();
    }();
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

// One merge of a full-text table's segments, as much as kMergePages pages: the first of a
// series with a negative count, which sets every segment to be merged into one (as 'optimize'
// does, dropping the terms of deleted rows), the next ones carrying that merge on. True when
// it had nothing left to do.
Result<bool> merge_fts(sqlite::Db& db, const char* table, bool first) {
    const int64_t before = sqlite3_total_changes64(db.raw());
    auto st = db.prepare(std::string("INSERT INTO ") + table + "(" + table + ", rank) VALUES('merge', ?1)");
    if (!st) return std::move(st).error();
    st->bind(1, first ? -kMergePages : kMergePages);
    VELMO_TRY(st->run());
    return sqlite3_total_changes64(db.raw()) - before < 2;
}

// A queued send is its message and its waiting command, which stay or go together: the
// erase of the copy keeps both, with the message's conversation and the files staged for it.
const std::string kQueuedMessages =
    "(SELECT message_id FROM sync_commands WHERE state='waiting' AND message_id IS NOT NULL)";
const std::string kQueuedUpload =
    "EXISTS (SELECT 1 FROM sync_commands c WHERE c.state='waiting' AND "
    "instr(','||c.files||',', ','||sync_uploads.id||',')>0)";
// The messages an erase takes: a phone's copies (forget), or every message (wipe), those
// written since it began and the queued sends' messages aside; within an id range when
// `range` (?3 to ?4). ?1 the bound, ?2 the provider kind. A range has one upper bound on id,
// the nearer of the two: given both, the planner may walk up to the erase's bound, every
// message after the range for each chunk of the walk.
std::string erased_messages(const EraseRun& r, bool range) {
    std::string where = range ? "id>=?3 AND id<=min(?1,?4)" : "id<=?1";
    where += " AND id NOT IN " + kQueuedMessages;
    if (!r.wipe) where += " AND provider_kind=?2";
    return where;
}

void bind_erased(sqlite::Stmt& st, const EraseRun& r, std::optional<std::pair<int64_t, int64_t>> range) {
    st.bind(1, r.bound);
    if (!r.wipe) st.bind(2, sync::provider_kind(r.device));
    if (range) st.bind(3, range->first).bind(4, range->second);
}

// The files of the parts of the messages about to go, removed once the step commits.
Status remove_parts_files(sqlite::Db& db, const EraseRun& r, std::optional<std::pair<int64_t, int64_t>> range) {
    auto st = db.cached("SELECT path FROM parts WHERE path<>'' AND message_id IN (SELECT id FROM messages WHERE " +
                        erased_messages(r, range.has_value()) + ")");
    if (!st) return std::move(st).error();
    bind_erased(*st, r, range);
    auto paths = store::collect_texts(*st);
    if (!paths) return std::move(paths).error();
    if (!paths->empty()) store::remove_files_after_commit(db, std::move(*paths));
    return {};
}

// The erase's next messages by id (ids follow the order the messages came in, so each step
// rewrites few pages of the table and its indexes): at most r.chunk of them go. A
// conversation they empty goes with them; one they leave with messages is noted to be shown
// anew. False once none is left.

Result<bool> erase_chunk(Store& s, EraseRun& r) {
    std::vector<int64_t> threads;
    int64_t last = -1;
    {
        auto st = s.db.cached("SELECT id,thread_id FROM messages WHERE id>=?3 AND " + erased_messages(r, false) +
                              " ORDER BY id LIMIT ?4");
        if (!st) return std::move(st).error();
        bind_erased(*st, r, std::nullopt);
        st->bind(3, r.next_id).bind(4, r.chunk);
        for (;;) {
            auto row = st->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            last = st->int64(0);
            threads.push_back(st->int64(1));
        }
    }
    if (last < 0) return false;
    const std::pair<int64_t, int64_t> range{r.next_id, last};
    VELMO_TRY(remove_parts_files(s.db, r, range));
    auto del = s.db.cached("DELETE FROM messages WHERE " + erased_messages(r, true));
    if (!del) return std::move(del).error();
    bind_erased(*del, r, range);
    VELMO_TRY(del->run());
    std::sort(threads.begin(), threads.end());
    threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
    for (int64_t t : threads) {
        // Whether any message is left, not how many: a count walks every message of a long
        // conversation, once for each chunk of the walk.
        auto left = s.db.cached("SELECT 1 FROM messages WHERE thread_id=?1 LIMIT 1");
        if (!left) return std::move(left).error();
        left->bind(1, t);
        auto n = left->step();
        if (!n) return std::move(n).error();
        if (*n) {
            r.touched.insert(t);
            continue;
        }
        auto gone = s.db.cached("DELETE FROM threads WHERE id=?1");
        if (!gone) return std::move(gone).error();
        gone->bind(1, t);
        VELMO_TRY(gone->run());
        r.touched.erase(t);
    }
    r.next_id = last + 1;
    return true;
}

// Runs one statement with one text argument.
Status run_with(sqlite::Db& db, const char* sql, std::string_view arg) {
    auto st = db.prepare(sql);
    if (!st) return std::move(st).error();
    st->bind(1, arg);
    return st->run();
}

// What else the erase takes, once its messages are gone: for a phone, its finished commands,
// read marks, positions, snapshots, attachment fetches and actions (and, the last phone gone,
// the contact names); for the whole copy, all of those of every phone and the staged files
// but the queued sends', and the search index, emptied and made again of what is left.
Status erase_the_rest(Store& s, const EraseRun& r) {
    sqlite::Db& db = s.db;
    // Whatever the walk could not reach (a message whose conversation is missing).
    VELMO_TRY(remove_parts_files(db, r, std::nullopt));
    {
        auto st = db.prepare("DELETE FROM messages WHERE " + erased_messages(r, false));
        if (!st) return std::move(st).error();
        bind_erased(*st, r, std::nullopt);
        VELMO_TRY(st->run());
    }
    if (r.wipe) {
        auto st = db.prepare(
            "SELECT path FROM sync_media WHERE path<>'' UNION SELECT path FROM sync_uploads WHERE path<>'' AND NOT " +
            kQueuedUpload);
        if (!st) return std::move(st).error();
        auto paths = store::collect_texts(*st);
        if (!paths) return std::move(paths).error();
        store::remove_files_after_commit(db, std::move(*paths));
        VELMO_TRY(db.exec(
            "DELETE FROM threads WHERE id NOT IN (SELECT thread_id FROM messages); "
            "DELETE FROM parts WHERE message_id NOT IN (SELECT id FROM messages); "
            "DELETE FROM sync_commands WHERE state<>'waiting' AND message_id IS NULL; DELETE FROM sync_names; "
            "DELETE FROM sync_readq; "
            "DELETE FROM settings WHERE k LIKE 'sync_snap:%' OR k LIKE 'sync_log:%' OR k LIKE 'sync_epoch:%';"));
        // The rest of what the phones gave or were asked: snapshots (contacts, call logs),
        // actions, attachment fetches and the files staged for them.
        VELMO_TRY(db.exec("DELETE FROM sync_pushed; DELETE FROM sync_acts; DELETE FROM sync_media;"));
        VELMO_TRY(db.exec("DELETE FROM sync_uploads WHERE NOT " + kQueuedUpload));
        // The index of what is left: the queued sends, and what came since the wipe began.
        VELMO_TRY(clear_fts(db));
        auto left = db.query_int("SELECT 1 FROM messages LIMIT 1");
        if (!left) return std::move(left).error();
        if (!left->has_value()) return {};
        VELMO_TRY(db.exec("INSERT INTO fts_messages(rowid, body) SELECT id, body FROM messages"));
        auto inside = has_table(db, "fts_inside");
        if (!inside) return std::move(inside).error();
        if (!*inside) return {};
        return db.exec("INSERT INTO fts_inside(rowid, body) SELECT id, body FROM messages");
    }
    const std::string& device = r.device;
    {
        auto st = db.prepare("SELECT path FROM sync_media WHERE device=?1 AND path<>''");
        if (!st) return std::move(st).error();
        st->bind(1, device);
        auto paths = store::collect_texts(*st);
        if (!paths) return std::move(paths).error();
        store::remove_files_after_commit(db, std::move(*paths));
    }
    // A finished send whose message is still here keeps its command: the phone's copy of it
    // finds its message by it, and its conversation its phone.
    VELMO_TRY(run_with(db, "DELETE FROM sync_commands WHERE device=?1 AND state<>'waiting' AND message_id IS NULL",
                       device));
    VELMO_TRY(run_with(db, "DELETE FROM sync_readq WHERE device=?1", device));
    for (const char* name : {"snap", "log", "epoch"})
        VELMO_TRY(run_with(db, "DELETE FROM settings WHERE k=?1", sync::peer_key(name, device)));
    VELMO_TRY(run_with(db, "DELETE FROM sync_pushed WHERE device=?1", device));
    VELMO_TRY(run_with(db, "DELETE FROM sync_media WHERE device=?1", device));
    // The page's waiting actions stay while the phone stays linked to carry them.
    VELMO_TRY(run_with(db,
                       r.unlink ? "DELETE FROM sync_acts WHERE device=?1"
                                : "DELETE FROM sync_acts WHERE device=?1 AND state<>'waiting'",
                       device));
    if (r.last) {
        // Contact names are kept without their phone: with none left, they go, and so do
        // position settings of phones long gone. Waiting commands stay: their queued
        // messages stay too, and must remain cancellable.
        VELMO_TRY(db.exec("DELETE FROM sync_names"));
        if (r.unlink) VELMO_TRY(db.exec("DELETE FROM settings WHERE k LIKE 'sync_%:%'"));
    }
    return {};
}

// The erase's first step: the record (the erase under way, and its text in the files until
// it is done) and, for an unlink, the link itself, so that the phone cannot come back and
// copy again while its copy goes. A failure leaves nothing done.
Status begin_run(Store& s, EraseRun& r) {
    auto top = s.db.query_int("SELECT COALESCE(MAX(id),0) FROM messages");
    if (!top) return std::move(top).error();
    r.bound = top->value_or(0);
    if (!r.wipe) {
        auto st = s.db.prepare("SELECT COUNT(*) FROM sync_peers WHERE device<>?1");
        if (!st) return std::move(st).error();
        st->bind(1, r.device);
        auto row = st->step();
        if (!row) return std::move(row).error();
        r.last = !*row || st->int64(0) == 0;
    }
    return secure_step(s, [&]() -> Status {
        VELMO_TRY(record_pending(s));
        auto runs = recorded_runs(s);
        if (!runs) return std::move(runs).error();
        runs->push_back(r);
        VELMO_TRY(write_runs(s, *runs));
        if (!r.wipe && r.unlink) VELMO_TRY(s.remove_peer(r.device));
        return {};
    });
}

// The next step of an erase begun: some conversations walked, the rest of what it takes, a
// few merges of the search index, or its record's last update. True when all are done (only
// the file's rewrite is left). A step that fails leaves the erase where it was.
Result<bool> next_step(Store& s, EraseRun& r) {
    const int64_t until = velmo_platform::clock::monotonic_ms() + step_ms.load();
    auto time_left = [&] { return velmo_platform::clock::monotonic_ms() < until; };
    if (!r.walked) {
        EraseRun at = r;  // where the step began: a step that fails is undone
        bool walked = false;
        Status step = secure_step(s, [&]() -> Status {
            do {
                const int64_t began = velmo_platform::clock::monotonic_ms();
                auto more = erase_chunk(s, r);
                if (!more) return std::move(more).error();
                if (!*more) {
                    walked = true;
                    break;
                }
                const int64_t took = velmo_platform::clock::monotonic_ms() - began;
                if (took > step_ms.load() / 4) r.chunk = std::max(kLeastChunk, r.chunk / 2);
                else if (took < step_ms.load() / 10) r.chunk = std::min(kMostChunk, r.chunk * 2);
            } while (time_left());
            return {};
        });
        if (!step) {
            r = std::move(at);
            return std::move(step).error();
        }
        r.walked = walked;
        return false;
    }
    if (!r.refreshed) {
        // The conversations that still hold messages show what is left of them: those the
        // walk left so, or (taken up again) every one.
        int64_t next = r.next_thread;
        bool refreshed = false;
        VELMO_TRY(secure_step(s, [&]() -> Status {
            do {
                std::vector<int64_t> ids;
                if (r.taken_up) {
                    auto st = s.db.cached("SELECT id FROM threads WHERE id>=?1 ORDER BY id LIMIT 64");
                    if (!st) return std::move(st).error();
                    st->bind(1, next);
                    for (;;) {
                        auto row = st->step();
                        if (!row) return std::move(row).error();
                        if (!*row) break;
                        ids.push_back(st->int64(0));
                    }
                } else {
                    for (auto it = r.touched.lower_bound(next); it != r.touched.end() && ids.size() < 64; ++it)
                        ids.push_back(*it);
                }
                if (ids.empty()) {
                    refreshed = true;
                    break;
                }
                for (int64_t t : ids) {
                    VELMO_TRY(s.refresh_thread(t));
                    next = t + 1;
                }
            } while (time_left());
            return {};
        }));
        r.next_thread = next;
        r.refreshed = refreshed;
        return false;
    }
    if (!r.rows_done) {
        VELMO_TRY(secure_step(s, [&] { return erase_the_rest(s, r); }));
        r.rows_done = true;
        // A wipe has made its index again of what is left; a phone's erase merges it.
        r.merged = r.wipe;
        return false;
    }
    if (!r.merged) {
        auto inside = has_table(s.db, "fts_inside");
        if (!inside) return std::move(inside).error();
        int merges = r.merges;
        bool merged = false;
        VELMO_TRY(secure_step(s, [&]() -> Status {
            // No message left (the last phone's copy gone): the index is emptied at once,
            // where a merge would read every page of it to drop the terms of deleted rows.
            auto left = s.db.query_int("SELECT 1 FROM messages LIMIT 1");
            if (!left) return std::move(left).error();
            if (!left->has_value()) {
                VELMO_TRY(clear_fts(s.db));
                merged = true;
                return {};
            }
            do {
                auto done = merge_fts(s.db, "fts_messages", merges == 0);
                if (!done) return std::move(done).error();
                bool all = *done;
                if (*inside) {
                    auto in = merge_fts(s.db, "fts_inside", merges == 0);
                    if (!in) return std::move(in).error();
                    all = all && *in;
                }
                ++merges;
                if (all) {
                    merged = true;
                    break;
                }
            } while (time_left());
            return {};
        }));
        r.merges = merges;
        r.merged = merged;
        return false;
    }
    VELMO_TRY(secure_step(s, [&]() -> Status {
        auto runs = recorded_runs(s);
        if (!runs) return std::move(runs).error();
        // Its own entry (another erase may be recorded just like it, and is still under way).
        auto mine = std::find_if(runs->begin(), runs->end(), [&](const EraseRun& o) { return o.same(r); });
        if (mine != runs->end()) runs->erase(mine);
        return write_runs(s, *runs);
    }));
    return true;
}

// Whether the record lists erases still to be done (an unreadable record counts as one).
bool runs_recorded(Store& s) {
    auto v = s.get_setting(kRunsSetting);
    return !v || v->has_value();
}

// The store, one step at a time: the whole erase under one hold of the caller's, or, from
// the SharedStore, the lock taken for each step and given back between them.
using Hold = std::function<Status(const std::function<Status(Store&)>&)>;

Hold held(Store& s) {
    return [&s](const std::function<Status(Store&)>& f) { return f(s); };
}

Hold in_turns(SharedStore& shared) {
    return [&shared](const std::function<Status(Store&)>& f) {
        auto s = shared.lock();
        return f(*s);
    };
}

// Takes an erase begun to the end of its steps.
Status run_steps(const Hold& hold, EraseRun& r) {
    for (bool done = false; !done;) {
        VELMO_TRY(hold([&](Store& s) -> Status {
            auto step = next_step(s, r);
            if (!step) return std::move(step).error();
            done = *step;
            return {};
        }));
    }
    return {};
}

// Why an erase stopped partway: its rows in part deleted, and it is taken up again.
Error partway_error(const Error& cause) {
    return Error::sqlite(cause.sqlite_code, "the erase stopped partway (" + cause.message +
                                                "); the rest of it is erased later");
}

// An erase from its first step to its end: the steps, then the log folded into the file, the
// file rewritten and the log emptied (finish_erase), then the to-delete list tried again. An
// erase whose first step failed did nothing; one that failed later, or whose text a reader
// keeps in the files, stays recorded until it is finished.
Result<sync::EraseReport> run_erase(const Hold& hold, EraseRun r) {
    VELMO_TRY(hold([&](Store& s) -> Status {
        VELMO_TRY(begin_run(s, r));
        ++s.erases_under_way;
        return {};
    }));
    Status steps = run_steps(hold, r);
    sync::EraseReport report;
    VELMO_TRY(hold([&](Store& s) -> Status {
        --s.erases_under_way;
        if (!steps) {
            s.erase_unfinished = true;
            report.unfinished = partway_error(steps.error());
        } else {
            int64_t before = 0;
            if (auto v = s.db.query_int("PRAGMA secure_delete"); v && v->has_value()) before = **v;
            (void)s.db.exec("PRAGMA secure_delete=1");
            Status finished = finish_erase(s, false);
            (void)s.db.exec(before == 2 ? std::string("PRAGMA secure_delete=FAST")
                                        : "PRAGMA secure_delete=" + std::to_string(before));
            if (finished) {
                (void)clear_pending(s);  // an earlier unfinished erase is finished with this one
            } else {
                s.erase_unfinished = true;
                report.unfinished = unfinished_error(finished.error());
            }
        }
        report.files_left = store::retry_files_to_delete(s.db);
        store::drop_kept_text(s);  // no copy of what it deleted outlives the erase in memory
        return {};
    }));
    return report;
}

// The erases the record lists, taken up again from the start of their steps (what they
// erased is gone; the walk finds what is left), then the end on disk without waiting for
// readers. True when done, false when a reader's snapshot holds it up (or an erase of this
// run is still under way, and finishes itself).
Result<bool> finish_pending(const Hold& hold) {
    bool pending = false, under_way = false;
    std::vector<EraseRun> runs;
    VELMO_TRY(hold([&](Store& s) -> Status {
        pending = store::erase_pending(s);
        under_way = s.erases_under_way > 0;
        if (!pending || under_way) return {};
        auto recorded = recorded_runs(s);
        if (!recorded) return std::move(recorded).error();
        runs = std::move(*recorded);
        return {};
    }));
    if (!pending) return true;
    if (under_way) return false;
    for (EraseRun& r : runs) {
        r.taken_up = true;
        Status steps = run_steps(hold, r);
        if (!steps) {
            (void)hold([&](Store& s) -> Status {
                s.erase_unfinished = true;
                store::drop_kept_text(s);
                return {};
            });
            return partway_error(steps.error());
        }
    }
    Result<bool> out = true;
    VELMO_TRY(hold([&](Store& s) -> Status {
        if (s.erases_under_way > 0) {  // one began meanwhile: it finishes the file with its own end
            out = false;
            return {};
        }
        // What the erases taken up again deleted is dropped from memory too, whatever follows.
        store::drop_kept_text(s);
        auto done = finish_erase(s, true);
        if (!done) {
            s.erase_unfinished = true;
            if (done.error().primary_code() == SQLITE_BUSY) {
                out = false;
                return {};
            }
            return std::move(done).error();
        }
        // A record left (no room for the page that drops it) is tried again after the pause.
        if (auto cleared = clear_pending(s); !cleared) {
            s.erase_unfinished = true;
            return std::move(cleared).error();
        }
        return {};
    }));
    return out;
}

}  // namespace

namespace store {

bool erase_pending(Store& s) {
    if (s.erase_unfinished) return true;
    auto recorded = s.get_setting(kPendingSetting);
    if (!recorded || recorded->has_value()) return true;  // unreadable: finishing again does no harm
    if (runs_recorded(s)) return true;
    auto note = pending_note_path(s.db);
    return note && is_note(*note);
}

int64_t set_erase_step_ms(int64_t ms) { return step_ms.exchange(ms); }

Result<bool> finish_pending_erase(Store& s) { return finish_pending(held(s)); }

Result<bool> finish_pending_erase(SharedStore& shared) { return finish_pending(in_turns(shared)); }

Result<sync::EraseReport> forget_phone(SharedStore& shared, std::string_view device, bool unlink) {
    EraseRun r;
    r.device = std::string(device);
    r.unlink = unlink;
    return run_erase(in_turns(shared), std::move(r));
}

Result<sync::EraseReport> wipe_mirror(SharedStore& shared) {
    EraseRun r;
    r.wipe = true;
    return run_erase(in_turns(shared), std::move(r));
}

}  // namespace store

Result<sync::EraseReport> Store::wipe_mirror() {
    EraseRun r;
    r.wipe = true;
    return run_erase(held(*this), std::move(r));
}

Result<int64_t> Store::thread_message_count(int64_t thread_id) {
    auto st = db.cached("SELECT COUNT(*) FROM messages WHERE thread_id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, thread_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    return *row ? st->int64(0) : int64_t{0};
}

Result<sync::EraseReport> Store::forget_phone(std::string_view device, bool unlink) {
    EraseRun r;
    r.device = std::string(device);
    r.unlink = unlink;
    return run_erase(held(*this), std::move(r));
}

}  // namespace velmo_core
