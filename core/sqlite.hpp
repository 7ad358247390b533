// A thin RAII layer over SQLite's C interface: connection, statements, one statement
// cache (16 entries keyed by SQL text, plus pinned entries for the hot paths), and the
// savepoint guard.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.hpp"

namespace velmo_core::sqlite {

// The connection's current error as an Error carrying the extended result code.
Error error_of(sqlite3* db, int rc);

class StmtCache;

// One prepared statement. Either owned (finalized on destruction) or borrowed from a
// connection's cache (reset and its bindings cleared on destruction, so checkpoints
// and VACUUM never meet a statement left running).
class Stmt {
public:
    Stmt() = default;
    Stmt(sqlite3_stmt* s, bool* cache_slot_in_use);
    Stmt(Stmt&& o) noexcept;
    Stmt& operator=(Stmt&& o) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // Binding, positions from 1. The first binding error is kept and returned by step().
    Stmt& bind(int i, int64_t v);
    Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
    Stmt& bind(int i, bool v) { return bind(i, static_cast<int64_t>(v ? 1 : 0)); }
    Stmt& bind(int i, double v);
    Stmt& bind(int i, std::string_view text);
    Stmt& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
    Stmt& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
    Stmt& bind(int i, std::nullptr_t);
    Stmt& bind_blob(int i, const void* data, std::size_t len);
    template <class T>
    Stmt& bind(int i, const std::optional<T>& v) {
        return v ? bind(i, *v) : bind(i, nullptr);
    }
    // Binds every argument in order from position 1.
    template <class... A>
    Stmt& bind_all(const A&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Steps once: true when a row is ready, false when done.
    Result<bool> step();
    // Steps until done (for statements that return no rows, or whose rows are unwanted).
    Status run();
    // Steps once and reads column 0 of the row as an integer; none when there is no row.
    Result<std::optional<int64_t>> first_int();
    // Resets the statement so it can run again with new bindings.
    void reset();

    bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
    int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
    int int32(int col) const { return sqlite3_column_int(s_, col); }
    double real(int col) const { return sqlite3_column_double(s_, col); }
    std::string text(int col) const;
    std::optional<std::string> opt_text(int col) const;
    std::optional<int64_t> opt_int64(int col) const;
    std::string blob(int col) const;
    int column_count() const { return sqlite3_column_count(s_); }

    sqlite3_stmt* raw() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

private:
    void release();
    sqlite3_stmt* s_ = nullptr;
    bool* slot_in_use_ = nullptr;  // set when borrowed from the cache
    int bind_rc_ = SQLITE_OK;
};

// One connection. Move-only; closes on destruction.
class Db {
public:
    Db();
    Db(Db&&) noexcept;
    Db& operator=(Db&&) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // Opens with sqlite3_open_v2 and the given flags; extended result codes on.
    static Result<Db> open(const std::string& path, int flags);

    // Runs a batch of statements (sqlite3_exec).
    Status exec(const char* sql);
    Status exec(const std::string& sql) { return exec(sql.c_str()); }
    // A fresh statement, finalized when the Stmt goes.
    Result<Stmt> prepare(std::string_view sql);
    // A statement from the 16-entry cache, keyed by SQL text; reset when the Stmt goes.
    Result<Stmt> cached(std::string_view sql);
    // A pinned entry of the same cache: prepared on first use and kept until the connection
    // closes, found by the address of `sql`, which must be a text that lives as long (the
    // hot paths' fixed statements). Reset when the Stmt goes.
    Result<Stmt> pinned(const char* sql);

    // Runs `action` once the work under way is committed: at once when no transaction is
    // open, else when the outermost Savepoint is released. Work rolled back drops it.
    // (Files named by deleted rows are removed this way, never before their rows are gone.)
    void after_commit(std::function<void()> action);

    // Runs a query and reads column 0 of the first row as an integer (none when no row).
    Result<std::optional<int64_t>> query_int(std::string_view sql);
    // Runs a query and reads column 0 of the first row as text (none when no row).
    Result<std::optional<std::string>> query_text(std::string_view sql);

    // How many savepoint rollbacks have undone writes on this connection. SQLite's rollback
    // hook never sees ROLLBACK TO, so what keeps values read inside a transaction follows
    // this count as well.
    uint64_t undone() const { return undone_; }
    // How many savepoints were rolled back on this connection, whatever they undid (a change
    // of the schema alone included, which undone() does not count).
    uint64_t rollbacks() const { return rollbacks_; }

    int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(h_); }
    int64_t changes() const { return sqlite3_changes64(h_); }
    bool in_transaction() const { return !sqlite3_get_autocommit(h_); }
    sqlite3* raw() const { return h_; }
    // Finalizes every cached statement and closes the connection. A cached statement still
    // borrowed by a live Stmt is a fault of the caller: the program stops.
    void close();

private:
    friend class Savepoint;
    sqlite3* h_ = nullptr;
    std::unique_ptr<StmtCache> cache_;
    std::vector<std::function<void()>> after_commit_;
    uint64_t undone_ = 0;
    uint64_t rollbacks_ = 0;
};

// A savepoint: rolled back (and released) on destruction unless released first. Its
// statements are pinned in the connection's cache. The outermost one ends the transaction
// whatever happens: a failed release rolls back, and when even that fails, ROLLBACK runs.
// A rollback that undoes writes made since it began moves the connection's undone().
class Savepoint {
public:
    // Opens "SAVEPOINT <name>". name must be a fixed identifier of ours (a static text).
    static Result<Savepoint> begin(Db& db, const char* name = "sp");
    Savepoint(Savepoint&& o) noexcept
        : db_(o.db_),
          name_(o.name_),
          open_(o.open_),
          outermost_(o.outermost_),
          mark_(o.mark_),
          changes_(o.changes_),
          writing_(o.writing_) {
        o.open_ = false;
    }
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();

    // "RELEASE <name>": keeps the work. On failure the work is rolled back and the error
    // returned. The outermost release runs the connection's after-commit actions.
    Status release();
    // "ROLLBACK TO <name>; RELEASE <name>": undoes the work and drops the after-commit
    // actions queued since the savepoint began.
    void rollback();

private:
    Savepoint(Db& db, const char* name, bool outermost, int64_t changes, bool writing)
        : db_(&db),
          name_(name),
          open_(true),
          outermost_(outermost),
          mark_(db.after_commit_.size()),
          changes_(changes),
          writing_(writing) {}
    // Whether anything was written since it began: rows (SQLite's count of rows written
    // moves), or anything at all that turned the transaction into a writing one.
    bool wrote() const;
    Db* db_;
    const char* name_;
    bool open_;
    bool outermost_;      // no transaction was open when it began
    std::size_t mark_;    // after-commit actions queued before it began
    int64_t changes_;     // the connection's count of rows written when it began
    bool writing_;        // the transaction had written already when it began
};

}  // namespace velmo_core::sqlite
