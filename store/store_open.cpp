// Opening replica.db: the integrity check, setting a damaged file aside, tuning, migrating.
#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "store/store.hpp"
#include "store/store_check.hpp"
#include "store/store_journal.hpp"

namespace velmo_core {

namespace files = velmo_platform::files;
namespace fs = std::filesystem;

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

Result<sqlite::Db> open_connection(const fs::path& path) {
    auto db = sqlite::Db::open(files::utf8_text(path), kOpenFlags);
    if (!db) return db;
    sqlite3_busy_timeout(db->raw(), 5000);
    return db;
}

// While the file is being checked, closing the connection must not delete a log beside a
// damaged file: it is kept aside with the file. Normal closing behaviour comes back after.
void persist_log(sqlite::Db& db, bool on) {
    int flag = on ? 1 : 0;
    sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_PERSIST_WAL, &flag);
}

// Journal, synchronous, tuning, schema.
Result<Store> migrated(sqlite::Db db) {
    // The row journal_mode answers is of no interest; only a failure counts.
    if (auto r = db.exec("PRAGMA journal_mode=WAL"); !r) return std::move(r).error();
    if (auto r = db.exec("PRAGMA synchronous=NORMAL"); !r) return std::move(r).error();
    store::tune_connection(db);
    return store::migrate(std::move(db));
}

// The statistics that migration 8's ANALYZE took of the full-text index's block table while
// it held its first two rows. With that count the planner removes each merged segment's
// blocks by scanning the whole table: on a large index every merge reads the index once
// per input segment. Without it the planner takes the row id range. True when dropped.
bool drop_stale_index_stats(sqlite::Db& db) {
    auto present = db.query_int("SELECT 1 FROM sqlite_master WHERE name='sqlite_stat1'");
    if (!present || !present->has_value()) return false;
    return db.exec("DELETE FROM sqlite_stat1 WHERE tbl='fts_messages_data'") && db.changes() > 0;
}

// The steps shared by a first and a fresh opening: journal, synchronous, tuning, schema and
// the statistics fix-up. A connection that had loaded the statistics keeps them in memory,
// so it is opened once more. A failing fix-up is ignored, as tuning is. The search index's
// one-time rebuild is the caller's (Store::ensure_fts_once), so that the page can answer
// while it runs.
Result<Store> finish_open(const fs::path& path, sqlite::Db db) {
    auto store = migrated(std::move(db));
    if (store && drop_stale_index_stats(store->db)) {
        store->db.close();
        auto again = open_connection(path);
        if (!again) return std::move(again).error();
        store = migrated(std::move(*again));
    }
    if (!store) return store;
    // A store without messages has its index in step at once: no rebuild is left waiting.
    auto empty = store->db.query_int("SELECT NOT EXISTS(SELECT 1 FROM messages)");
    if (empty && empty->value_or(0) == 1) (void)store->ensure_fts_once();
    return store;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// replica.db -> replica.db.damaged-<seconds>; a path without a usable extension gets "db".
fs::path damaged_name(const fs::path& path, int64_t seconds) {
    std::string ext = files::utf8_text(path.extension());
    if (!ext.empty()) ext.erase(0, 1);
    if (ext.empty() || !valid_utf8(ext)) ext = "db";
    fs::path out = path;
    out.replace_extension(files::utf8_path(fmt::format("{}.damaged-{}", ext, seconds)));
    return out;
}

// Moves a -wal or -shm companion beside the kept-aside file. One that cannot be moved is
// removed instead, so an old log is never replayed into the fresh database.
Status move_companion(const fs::path& db_path, const fs::path& new_path, const char* suffix) {
    fs::path from = db_path;
    from += suffix;
    if (!files::exists(from)) return {};
    fs::path to = new_path;
    to += suffix;
    if (!files::rename(from, to)) return {};
    if (auto ec = files::remove(from); ec)
        return Error::text(fmt::format("cannot remove {}: {}", files::utf8_text(from), ec.message()));
    return {};
}

}  // namespace

Result<OpenedStore> Store::open(const fs::path& path, OpenCheck check) {
    Error cause;
    // Damage that a check found after an earlier opening: the file goes aside as if this
    // opening's check had found it. A note without its file is stale.
    std::optional<std::string> noted = store::noted_damage(path);
    if (noted && !files::exists(path)) {
        (void)files::remove(store::damage_note_path(path));
        noted.reset();
    }
    if (noted) {
        cause = Error::sqlite(SQLITE_CORRUPT, *noted);
    } else {
        auto db = open_connection(path);
        if (db) {
            persist_log(*db, true);
            Status checked;
            if (check == OpenCheck::kFull && files::exists(path)) checked = store::quick_check(*db);
            if (checked) {
                auto store = finish_open(path, std::move(*db));
                if (store) {
                    persist_log(store->db, false);
                    return OpenedStore{std::move(*store), std::nullopt};
                }
                cause = std::move(store).error();
            } else {
                cause = std::move(checked).error();
            }
        } else {
            cause = std::move(db).error();
        }
    }  // the connection is closed here, before any file moves

    int primary = cause.primary_code();
    if (!cause.is_sqlite() || (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB)) return cause;

    int64_t seconds = velmo_platform::clock::wall_ms() / 1000;
    fs::path aside = damaged_name(path, seconds);
    if (files::rename(path, aside)) return cause;
    if (noted) (void)files::remove(store::damage_note_path(path));
    VELMO_TRY(move_companion(path, aside, "-wal"));
    VELMO_TRY(move_companion(path, aside, "-shm"));

    auto fresh = open_connection(path);
    if (!fresh) return std::move(fresh).error();
    auto store = finish_open(path, std::move(*fresh));
    if (!store) return std::move(store).error();
    return OpenedStore{std::move(*store), aside};
}

Result<Store> Store::open_reader(const std::string& file_name) {
    auto db = sqlite::Db::open(file_name, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::move(db).error();
    sqlite3_busy_timeout(db->raw(), 5000);
    store::tune_connection(*db);
    Store s;
    s.db = std::move(*db);
    store::watch_changes(s);
    return s;
}

SharedStore::SharedStore(Store s) : store_(std::move(s)), repair_(store_.index_repair), stop_(store_.read_stop) {
    if (const char* name = sqlite3_db_filename(store_.db.raw(), "main"); name && *name) file_name_ = name;
    store_.on_erase.push_back([this] { drop_readers(); });
}

SharedStore::Reader::~Reader() {
    if (shared_ && store_) shared_->give_back(std::move(store_), erases_);
}

void SharedStore::drop_readers() {
    std::vector<std::unique_ptr<Store>> idle;  // closed as it goes, outside the lock
    std::lock_guard<std::mutex> lock(readers_mu_);
    ++erases_;
    idle.swap(idle_readers_);
}

Result<SharedStore::Reader> SharedStore::reader() {
    // While an erase finishes, no read begins: the caller reads under the lock, after it.
    if (stop_->stopped()) return Error::sqlite(SQLITE_INTERRUPT, "the store is being erased");
    uint64_t erases = 0;
    {
        std::lock_guard<std::mutex> lock(readers_mu_);
        erases = erases_;
        if (!idle_readers_.empty()) {
            Reader r(this, std::move(idle_readers_.back()), erases);
            idle_readers_.pop_back();
            return r;
        }
    }
    if (file_name_.empty()) return Error::text("the store has no file to read beside it");
    auto opened = Store::open_reader(file_name_);
    if (!opened) return std::move(opened).error();
    opened->index_repair = repair_;
    opened->read_stop = stop_;
    opened->interrupts->stop = stop_;
    opened->interrupts->watch(opened->db.raw());
    return Reader(this, std::make_unique<Store>(std::move(*opened)), erases);
}

void SharedStore::give_back(std::unique_ptr<Store> s, uint64_t erases) {
    // A read left open would hold its old view of the file: it ends here, even while an
    // erase stops the reads.
    s->interrupts->call_off = nullptr;
    s->scan_cache.reset();  // bodies read for one search stay with the store, not here
    if (s->db.in_transaction()) {
        s->interrupts->watch(s->db.raw(), false);
        (void)s->db.exec("ROLLBACK");
        s->interrupts->watch(s->db.raw());
    }
    std::lock_guard<std::mutex> lock(readers_mu_);
    if (erases == erases_ && idle_readers_.size() < kIdleReaders) idle_readers_.push_back(std::move(s));
}

namespace store {

void Interrupts::watch(sqlite3* db, bool on) {
    if (!on) {
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        if (watched == db) watched = nullptr;
        return;
    }
    // Asked every 100 steps of SQLite's machine: a scan of the messages ends within microseconds.
    sqlite3_progress_handler(
        db, 100, [](void* self) { return static_cast<Interrupts*>(self)->now() ? 1 : 0; }, this);
    watched = db;
}

bool CallOff::off() {
    if (off_) return true;
    const int64_t now = velmo_platform::clock::monotonic_ms();
    if (asked_ && now < next_ask_ms_) return false;
    asked_ = true;
    next_ask_ms_ = now + ask_every_ms_;
    off_ = gone_ && gone_();
    return off_;
}

bool CallOff::off_now() {
    asked_ = false;
    return off();
}

Error called_off_error() { return Error::sqlite(SQLITE_INTERRUPT, "the read was called off"); }

CallOffScope::CallOffScope(Store& s, CallOff& off) : interrupts_(*s.interrupts), before_(s.interrupts->call_off) {
    if (interrupts_.watched != s.db.raw()) interrupts_.watch(s.db.raw());
    interrupts_.call_off = &off;
}

CallOffScope::~CallOffScope() { interrupts_.call_off = before_; }

void tune_connection(sqlite::Db& db) {
    static const char* const pragmas[] = {
        "PRAGMA cache_size=-16000",
        "PRAGMA mmap_size=268435456",
        "PRAGMA temp_store=2",
        "PRAGMA journal_size_limit=67108864",
        // A checkpoint every 64 MB of log rather than every 4 MB: a phone's batches onto a large
        // store dirty pages all over its indexes, and each checkpoint writes back (and syncs)
        // every page dirtied since the last, so rarer ones write a page that batch after batch
        // dirties again once instead of many times.
        "PRAGMA wal_autocheckpoint=16000",
    };
    for (const char* p : pragmas) (void)db.exec(p);
}

Result<Store> migrate(sqlite::Db db) {
    auto fail = [&db](Error e) -> Result<Store> {
        db.close();
        return e;
    };
    if (auto r = db.exec("PRAGMA foreign_keys=ON"); !r) return fail(std::move(r).error());
    if (auto r = db.exec(kBaseSchema); !r) return fail(std::move(r).error());
    auto version = db.query_int("PRAGMA user_version");
    if (!version) return fail(std::move(version).error());
    int64_t v = version->value_or(0);
    if (v >= 0 && v < kSchemaVersion) {
        for (int64_t i = v; i < kSchemaVersion; ++i) {
            Status step = db.exec("BEGIN DEFERRED");
            if (step) step = db.exec(kMigrations[i]);
            if (step) step = db.exec(fmt::format("PRAGMA user_version={}", i + 1));
            if (step) step = db.exec("COMMIT");
            if (!step) {
                if (db.in_transaction()) (void)db.exec("ROLLBACK");
                return fail(std::move(step).error());
            }
        }
    }
    Store s;
    s.cc.clear();
    s.db = std::move(db);
    watch_changes(s);
    return s;
}

}  // namespace store

namespace {

// The two pragmas asked directly: as table-valued functions in one SELECT, each call
// prepared its own pragma statement again, which cost more than the rest of a state request.
constexpr const char* kSchemaVersion = "PRAGMA schema_version";
constexpr const char* kDataVersion = "PRAGMA data_version";

Result<int64_t> pragma_value(sqlite::Db& db, const char* sql) {
    auto st = db.pinned(sql);
    if (!st) return std::move(st).error();
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return Error::text("query returned no rows");
    return st->int64(0);
}

}  // namespace

Result<ChangeGeneration> Store::change_generation() {
    // The schema first: a commit by another connection between the two reads shows in the
    // data version, so the generation never claims a state older than what is read after it.
    auto schema = pragma_value(db, kSchemaVersion);
    if (!schema) return std::move(schema).error();
    auto data = pragma_value(db, kDataVersion);
    if (!data) return std::move(data).error();
    return ChangeGeneration{sqlite3_total_changes64(db.raw()), *schema, *data};
}

}  // namespace velmo_core
