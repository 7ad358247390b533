// The message store: the one SQLite connection to replica.db and every operation on it.
// Operations are grouped by concern in files named store_*.cpp.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace velmo_core {

struct Store;

// What Store::open gives: the store, and where a damaged file was set aside (if one was).
struct OpenedStore;

struct Store {
    // Default country calling code for address normalisation: empty at opening, never changed.
    std::string cc;
    sqlite::Db db;

    // ---- opening (store_open.cpp) ----
    // Opens (creating when missing) the database at path, checks it, sets a damaged file
    // aside and starts a fresh one, tunes the connection and migrates the schema.
    static Result<OpenedStore> open(const std::filesystem::path& path);

    // ---- settings (store_settings.cpp) ----
    Result<std::optional<std::string>> get_setting(std::string_view key);
    Status set_setting(std::string_view key, std::string_view value);
    // Every pair in key order, leaving out keys that begin with "norm" in any case.
    Result<std::vector<std::pair<std::string, std::string>>> list_settings();
};

struct OpenedStore {
    Store store;
    std::optional<std::filesystem::path> kept_aside;
};

// The store behind one mutex, shared by reference count.
struct SharedStore {
    explicit SharedStore(Store s) : store(std::move(s)) {}
    std::mutex mu;
    Store store;
};

namespace store {

// The four tuning pragmas; failures are ignored.
void tune_connection(sqlite::Db& db);

// Foreign keys on, the base schema, then the migrations the database has not had yet.
// On failure the connection is closed and the error returned.
Result<Store> migrate(sqlite::Db db);

// Number of migrations; PRAGMA user_version reaches this when all have run.
inline constexpr int kSchemaVersion = 27;

// The base schema text and the migrations (store_schema.cpp).
extern const char* const kBaseSchema;
extern const char* const kMigrations[kSchemaVersion];

// The next row of a running statement as its first two columns' texts; none at the end.
Result<std::optional<std::pair<std::string, std::string>>> next_text_pair(sqlite::Stmt& st);

}  // namespace store
}  // namespace velmo_core
