/*
 * Runs SQL over a SQLite connection, reusing prepared statements and tying transactions to scopes.
 * Db owns the handle and a statement cache; a Stmt borrows a cache entry through a pointer to its
 * in-use flag, or owns a one-off statement. Values are bound, then stepped, and a binding error
 * surfaces at the first step. Savepoint runs its SQL through pinned entries of the same cache and
 * decides whether the actions queued on the Db run or are dropped. Borrowed statements must be
 * gone before their connection closes.
 */
#include "core/sqlite.hpp"

#include <cstring>

#include "platform/log.hpp"

namespace velmo_core::sqlite {

Error error_of(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // sqlite3_errmsg can lag behind rc (e.g. after a bind error); prefer the code's text then.
    if (db && sqlite3_extended_errcode(db) != rc) msg = sqlite3_errstr(rc);
    return Error::sqlite(rc, msg ? msg : "unknown SQLite error");
}

// ---- statement cache -------------------------------------------------------

// Sixteen slots keyed by SQL text, the least recently used free slot dropped when a new
// text comes; and pinned slots, never dropped, keyed by an address and a variant (0 for a
// hot-path text, 1 to 3 for the statements of a savepoint name).
class StmtCache {
public:
    static constexpr std::size_t kSize = 16;
    struct Slot {
        std::string sql;
        sqlite3_stmt* stmt = nullptr;
        // Reading of clock_ at the last borrow; the smallest one marks the slot to replace.
        uint64_t used = 0;
        bool in_use = false;
    };
    struct Pinned {
        const void* key = nullptr;
        int variant = 0;
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };

    ~StmtCache() { clear(); }

    // Finalizes statements without looking at in_use, so no borrowed Stmt may be alive: it would
    // keep a pointer to a finalized statement.
    void clear() {
        for (auto& s : slots_) {
            if (s.stmt) sqlite3_finalize(s.stmt);
            s = Slot{};
        }
        for (auto& p : pinned_) sqlite3_finalize(p->stmt);
        pinned_.clear();
    }

    bool any_in_use() const {
        for (const auto& s : slots_)
            if (s.in_use) return true;
        for (const auto& p : pinned_)
            if (p->in_use) return true;
        return false;
    }

    // Looks for the text first and for a slot to replace second. One-off statements cover the two
    // cases a slot cannot serve: the same text already running, and all sixteen slots in use.
    Result<Stmt> get(sqlite3* db, std::string_view sql) {
        Slot* victim = nullptr;
        for (auto& s : slots_) {
            if (s.stmt && s.sql == sql) {
                if (s.in_use) return fresh(db, sql);  // the same statement is running: use a one-off
                s.used = ++clock_;
                s.in_use = true;
                return Stmt(s.stmt, &s.in_use);
            }
        }
        // An empty slot, else the least recently used one that is not running.
        for (auto& s : slots_) {
            if (s.in_use) continue;
            // An empty slot ends the search, so nothing is evicted while there is room.
            if (!s.stmt) { victim = &s; break; }
            if (!victim || s.used < victim->used) victim = &s;
        }
        if (!victim) return fresh(db, sql);
        // Prepared before the victim is finalized, so SQL that fails to compile costs the cache
        // nothing.
        auto st = prepare_persistent(db, sql);
        if (!st) return std::move(st).error();
        if (victim->stmt) sqlite3_finalize(victim->stmt);
        victim->sql.assign(sql);
        victim->stmt = *st;
        victim->used = ++clock_;
        victim->in_use = true;
        return Stmt(*st, &victim->in_use);
    }

    // The pinned statement (key, variant); `sql` gives its text the first time.
    template <class Sql>
    Result<Stmt> pinned(sqlite3* db, const void* key, int variant, Sql&& sql) {
        // Matching compares the address, not the text: two equal strings at different addresses
        // get an entry each, and a buffer reused for other SQL would still find the old statement.
        for (auto& p : pinned_) {
            if (p->key != key || p->variant != variant) continue;
            // The text returned by sql() lives until the end of this full expression, long enough
            // for the prepare.
            if (p->in_use) return fresh(db, sql());
            p->in_use = true;
            return Stmt(p->stmt, &p->in_use);
        }
        auto st = prepare_persistent(db, sql());
        if (!st) return std::move(st).error();
        // The entry starts out in use because the Stmt returned below borrows it at once.
        pinned_.push_back(std::make_unique<Pinned>(Pinned{key, variant, *st, true}));
        return Stmt(*st, &pinned_.back()->in_use);
    }

    // The null slot pointer makes the Stmt the owner, so its release finalizes the statement. Only
    // the first statement in the text is compiled.
    static Result<Stmt> fresh(sqlite3* db, std::string_view sql) {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
        if (rc != SQLITE_OK) return error_of(db, rc);
        // Text with only blanks or comments compiles without error but yields no statement, so it
        // is turned into an error here.
        if (!st) return Error::sqlite(SQLITE_MISUSE, "empty SQL statement");
        return Stmt(st, nullptr);
    }

private:
    static Result<sqlite3_stmt*> prepare_persistent(sqlite3* db, std::string_view sql) {
        sqlite3_stmt* st = nullptr;
        // The persistent flag tells SQLite that the statement will be kept for long and reused
        // often.
        int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                    nullptr);
        if (rc != SQLITE_OK) return error_of(db, rc);
        if (!st) return Error::sqlite(SQLITE_MISUSE, "empty SQL statement");
        return st;
    }

    std::array<Slot, kSize> slots_;
    std::vector<std::unique_ptr<Pinned>> pinned_;  // stable addresses: a Stmt points at in_use
    uint64_t clock_ = 0;
};

// ---- Stmt ------------------------------------------------------------------

Stmt::Stmt(sqlite3_stmt* s, bool* slot) : s_(s), slot_in_use_(slot) {}

Stmt::Stmt(Stmt&& o) noexcept : s_(o.s_), slot_in_use_(o.slot_in_use_), bind_rc_(o.bind_rc_) {
    // Emptying the source makes its destructor do nothing, so the statement is released once.
    o.s_ = nullptr;
    o.slot_in_use_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        // What this object held goes back to its cache or is finalized before it is overwritten.
        release();
        s_ = o.s_;
        slot_in_use_ = o.slot_in_use_;
        bind_rc_ = o.bind_rc_;
        o.s_ = nullptr;
        o.slot_in_use_ = nullptr;
    }
    return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
    if (!s_) return;
    if (slot_in_use_) {
        // The reset ends a statement stopped halfway through its rows, and clearing drops the
        // bound values. Both come before the flag is lowered, so the next borrower starts with
        // neither.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
        *slot_in_use_ = false;
    } else {
        sqlite3_finalize(s_);
    }
    s_ = nullptr;
    slot_in_use_ = nullptr;
}

// Later bindings still run after a failure, but their codes do not replace the first one.
static inline void keep_first(int& kept, int rc) {
    if (kept == SQLITE_OK && rc != SQLITE_OK) kept = rc;
}

Stmt& Stmt::bind(int i, int64_t v) {
    keep_first(bind_rc_, sqlite3_bind_int64(s_, i, v));
    return *this;
}
Stmt& Stmt::bind(int i, double v) {
    keep_first(bind_rc_, sqlite3_bind_double(s_, i, v));
    return *this;
}
Stmt& Stmt::bind(int i, std::string_view text) {
    // A string_view of an empty literal may have a null data pointer; SQLite reads that as NULL.
    const char* p = text.data() ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go
    // right after.
    keep_first(bind_rc_, sqlite3_bind_text64(s_, i, p, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Stmt& Stmt::bind(int i, std::nullptr_t) {
    keep_first(bind_rc_, sqlite3_bind_null(s_, i));
    return *this;
}
Stmt& Stmt::bind_blob(int i, const void* data, std::size_t len) {
    // A null pointer would bind NULL, so an empty blob passes a non-null pointer with length 0.
    keep_first(bind_rc_, sqlite3_bind_blob64(s_, i, len ? data : "", len, SQLITE_TRANSIENT));
    return *this;
}

Result<bool> Stmt::step() {
    sqlite3* db = sqlite3_db_handle(s_);
    // The statement is not run with a parameter that failed to bind.
    if (bind_rc_ != SQLITE_OK) return error_of(db, bind_rc_);
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return error_of(db, sqlite3_extended_errcode(db));
}

Status Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::move(r).error();
        if (!*r) return {};
    }
}

Result<std::optional<int64_t>> Stmt::first_int() {
    auto row = step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<int64_t>();
    // Column 0 holding SQL NULL reads as 0; only a missing row gives none.
    return std::optional<int64_t>(int64(0));
}

void Stmt::reset() {
    // The return code is ignored because it repeats the error of the last step, which step() has
    // already reported.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    bind_rc_ = SQLITE_OK;
}

std::string Stmt::text(int col) const {
    const unsigned char* p = sqlite3_column_text(s_, col);
    // Asked after the text call, since that call may convert the value and so change its length in
    // bytes. The explicit length keeps NUL characters inside the text.
    int n = sqlite3_column_bytes(s_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Stmt::opt_text(int col) const {
    // The type is tested before text() reads the column, because a conversion can make the
    // reported type meaningless.
    if (is_null(col)) return std::nullopt;
    return text(col);
}

std::optional<int64_t> Stmt::opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}

std::string Stmt::blob(int col) const {
    // A zero-length blob comes back as a null pointer, so it and SQL NULL both give an empty
    // string.
    const void* p = sqlite3_column_blob(s_, col);
    int n = sqlite3_column_bytes(s_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

// ---- Db --------------------------------------------------------------------

Db::Db() : cache_(std::make_unique<StmtCache>()) {}
Db::Db(Db&& o) noexcept
    : h_(o.h_), cache_(std::move(o.cache_)), after_commit_(std::move(o.after_commit_)), undone_(o.undone_),
      rollbacks_(o.rollbacks_) {
    // The cache moves by pointer, so borrowed flags keep their addresses. A Savepoint holds the
    // address of the Db itself, so the Db must not move while one is alive.
    o.h_ = nullptr;
}
Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        close();
        h_ = o.h_;
        cache_ = std::move(o.cache_);
        after_commit_ = std::move(o.after_commit_);
        undone_ = o.undone_;
        rollbacks_ = o.rollbacks_;
        o.h_ = nullptr;
    }
    return *this;
}
Db::~Db() { close(); }

void Db::close() {
    // A moved-from Db has no cache, hence the null tests.
    if (cache_ && cache_->any_in_use())
        velmo_platform::log::fatal("a cached statement is still in use while its connection closes");
    if (cache_) cache_->clear();
    // Actions still waiting are dropped without being run.
    after_commit_.clear();
    if (h_) {
        // With one-off statements still alive, close_v2 defers the real close until the last of
        // them is finalized.
        sqlite3_close_v2(h_);
        h_ = nullptr;
    }
}

Result<Db> Db::open(const std::string& path, int flags) {
    // c_str() would end at the NUL, so "a.db" followed by NUL and more text would open "a.db".
    if (path.find('\0') != std::string::npos)
        return Error::text("the database path holds a NUL character");
    sqlite3* h = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = h ? Error::sqlite(sqlite3_extended_errcode(h), sqlite3_errmsg(h)) : Error::sqlite(rc, sqlite3_errstr(rc));
        // A failed open usually still leaves a handle to close, and closing null does nothing. The
        // error was copied first because its message belongs to the handle.
        sqlite3_close_v2(h);
        return e;
    }
    sqlite3_extended_result_codes(h, 1);
    Db db;
    db.h_ = h;
    return db;
}

Status Db::exec(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(h_, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    Error e = Error::sqlite(sqlite3_extended_errcode(h_), msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return e;
}

Result<Stmt> Db::prepare(std::string_view sql) { return StmtCache::fresh(h_, sql); }

Result<Stmt> Db::cached(std::string_view sql) { return cache_->get(h_, sql); }

Result<Stmt> Db::pinned(const char* sql) {
    // Variant 0 keeps these entries apart from savepoint statements, which use 1 to 3 even if the
    // address is the same.
    return cache_->pinned(h_, sql, 0, [sql] { return std::string_view(sql); });
}

void Db::after_commit(std::function<void()> action) {
    if (!in_transaction()) {
        action();
        return;
    }
    after_commit_.push_back(std::move(action));
}

Result<std::optional<int64_t>> Db::query_int(std::string_view sql) {
    auto st = prepare(sql);
    if (!st) return std::move(st).error();
    return st->first_int();
}

Result<std::optional<std::string>> Db::query_text(std::string_view sql) {
    auto st = prepare(sql);
    if (!st) return std::move(st).error();
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(st->text(0));
}

// ---- Savepoint -------------------------------------------------------------

namespace {

// The values index kVerb and serve as pinned variants: kRelease with the name "sp" gives "RELEASE
// sp".
enum SavepointSql { kBegin = 1, kRelease = 2, kRollbackTo = 3 };

Status run_savepoint_sql(Db& db, StmtCache& cache, const char* name, SavepointSql which) {
    static constexpr const char* kVerb[] = {"", "SAVEPOINT ", "RELEASE ", "ROLLBACK TO "};
    auto st = cache.pinned(db.raw(), name, which, [&] { return std::string(kVerb[which]) + name; });
    if (!st) return std::move(st).error();
    return st->run();
}

bool writing(sqlite3* db) { return sqlite3_txn_state(db, nullptr) == SQLITE_TXN_WRITE; }

}  // namespace

Result<Savepoint> Savepoint::begin(Db& db, const char* name) {
    // All three readings are taken before SAVEPOINT runs, since that statement itself opens a
    // transaction when none is open.
    const bool outermost = !db.in_transaction();
    const int64_t changes = sqlite3_total_changes64(db.raw());
    const bool was_writing = writing(db.raw());
    VELMO_TRY(run_savepoint_sql(db, *db.cache_, name, kBegin));
    return Savepoint(db, name, outermost, changes, was_writing);
}

bool Savepoint::wrote() const {
    // The second test catches a first write that changes no row count, such as creating a table.
    // If the transaction was already writing, only the row count can tell.
    return sqlite3_total_changes64(db_->raw()) != changes_ || (!writing_ && writing(db_->raw()));
}

Status Savepoint::release() {
    if (!open_) return {};
    auto r = run_savepoint_sql(*db_, *db_->cache_, name_, kRelease);
    if (!r) {
        // A commit can be refused, for instance while another connection is reading, and that
        // leaves the transaction open; rolling back ends it.
        rollback();
        return r;
    }
    open_ = false;
    if (outermost_ && !db_->in_transaction()) {
        // Committed: what waited for the commit runs now (actions may queue no more work here).
        auto actions = std::move(db_->after_commit_);
        // A moved-from vector has unspecified contents, so it is emptied explicitly.
        db_->after_commit_.clear();
        for (auto& action : actions) action();
    }
    return {};
}

void Savepoint::rollback() {
    if (!open_) return;
    open_ = false;
    // With two actions queued before the savepoint and three after, mark_ is 2 and the last three
    // go.
    if (db_->after_commit_.size() > mark_) db_->after_commit_.resize(mark_);
    // Measured before the SQL below, which can end the transaction and with it the writing state
    // that wrote() compares.
    if (wrote()) ++db_->undone_;
    ++db_->rollbacks_;
    Status undone = run_savepoint_sql(*db_, *db_->cache_, name_, kRollbackTo);
    // ROLLBACK TO undoes the work but leaves the savepoint on the stack; the release removes it.
    if (undone) undone = run_savepoint_sql(*db_, *db_->cache_, name_, kRelease);
    // The outermost savepoint is the transaction: never leave it open.
    if (outermost_ && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

// Does nothing after a release, an earlier rollback or a move, since each of them clears open_.
Savepoint::~Savepoint() { rollback(); }

}  // namespace velmo_core::sqlite
