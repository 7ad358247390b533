// Opening replica.db: creation, the layout at the newest version, setting a damaged file
// aside, migrations from older versions, and settings.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <map>
#include <set>
#include <sstream>

#include "platform/files.hpp"
#include "platform/tests/test_data.hpp"
#include "platform/tests/test_folder.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
using velmo_core::Store;
namespace sqlite = velmo_core::sqlite;
namespace files = velmo_platform::files;

namespace {

class StoreOpen : public ::testing::Test {
protected:
    void SetUp() override {
        dir = velmo_test::test_folder("velmo-store");
        fs::remove_all(dir);
        fs::create_directories(dir);
        db = dir / "replica.db";
    }
    void TearDown() override {
        files::set_rename_hook(nullptr);
        files::set_remove_hook(nullptr);
        fs::remove_all(dir);
    }

    std::vector<std::string> listing() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir, db;
};

void write_bytes(const fs::path& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary);
    f << data;
}

std::string random_junk(std::size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13; x ^= x >> 17; x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

int64_t user_version(Store& s) { return s.db.query_int("PRAGMA user_version")->value_or(-1); }

// The schema as lines of the fixture's format, tables in name order.
std::string describe_schema(sqlite::Db& db) {
    std::ostringstream out;
    auto names = db.prepare(
        "SELECT name, type, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name");
    std::vector<std::string> tables, virtuals, internals;
    std::map<std::string, std::string> sql_of;
    std::set<std::string> virtual_names;
    while (*names->step()) {
        std::string name = names->text(0), type = names->text(1), sql = names->text(2);
        sql_of[name] = sql;
        if (type != "table") continue;
        if (name.rfind("sqlite_", 0) == 0) internals.push_back(name);
        else if (sql.rfind("CREATE VIRTUAL TABLE", 0) == 0) {
            virtual_names.insert(name);
            std::string module = sql.substr(sql.find("USING ") + 6);
            virtuals.push_back(name + " " + module.substr(0, module.find('(')));
        } else tables.push_back(name);
    }
    // FTS5 keeps shadow tables named after the virtual table; they are its business.
    std::vector<std::string> real;
    for (auto& t : tables) {
        bool shadow = false;
        for (auto& v : virtual_names) shadow |= t.rfind(v + "_", 0) == 0;
        if (!shadow) real.push_back(t);
    }
    for (auto& t : real) {
        auto wr = db.prepare("SELECT wr FROM pragma_table_list WHERE name=?1");
        wr->bind(1, t);
        (void)*wr->step();
        out << "table " << t << " without_rowid=" << wr->int64(0) << "\n";
        auto cols = db.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo(?1) ORDER BY cid");
        cols->bind(1, t);
        while (*cols->step())
            out << "col " << cols->text(0) << " " << cols->text(1) << " " << cols->int64(2) << " "
                << (cols->is_null(3) ? "-" : cols->text(3)) << " " << cols->int64(4) << "\n";
        auto fks = db.prepare("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1) ORDER BY \"from\"");
        fks->bind(1, t);
        while (*fks->step())
            out << "fk " << fks->text(0) << " -> " << fks->text(1) << "(" << fks->text(2) << ") " << fks->text(3) << "\n";
        auto uniq = db.prepare("SELECT name FROM pragma_index_list(?1) WHERE origin='u' ORDER BY name");
        uniq->bind(1, t);
        while (*uniq->step()) {
            auto ic = db.prepare("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(?1) ORDER BY seqno)");
            ic->bind(1, uniq->text(0));
            (void)*ic->step();
            out << "unique " << ic->text(0) << "\n";
        }
        out << "\n";
    }
    auto idx = db.prepare(
        "SELECT name, tbl_name, sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name");
    while (*idx->step()) {
        std::string name = idx->text(0), sql = idx->text(2);
        auto cols = db.prepare(
            "SELECT group_concat(name || CASE WHEN \"desc\" THEN ' DESC' ELSE '' END, ',') "
            "FROM (SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key=1 ORDER BY seqno)");
        cols->bind(1, name);
        (void)*cols->step();
        auto uq = db.prepare("SELECT \"unique\" FROM pragma_index_list(?1) WHERE name=?2");
        uq->bind(1, idx->text(1)).bind(2, name);
        (void)*uq->step();
        std::string where = "-";
        if (auto w = sql.find(" WHERE "); w != std::string::npos) where = sql.substr(w + 7);
        out << "index " << name << " " << idx->text(1) << " " << uq->int64(0) << " " << cols->text(0) << " " << where << "\n";
    }
    out << "\n";
    for (auto& v : virtuals) out << "virtual " << v << "\n";
    out << "\n";
    auto trg = db.prepare("SELECT name, tbl_name FROM sqlite_master WHERE type='trigger' ORDER BY name");
    while (*trg->step()) out << "trigger " << trg->text(0) << " " << trg->text(1) << "\n";
    out << "\n";
    for (auto& i : internals) out << "internal " << i << "\n";
    return out.str();
}

// The fixture without comments and blank lines, and the same for the description.
std::vector<std::string> meaningful_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

}  // namespace

TEST_F(StoreOpen, MissingFileIsCreatedWithTheWholeLayout) {
    auto opened = Store::open(db);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_FALSE(opened->kept_aside);
    Store& s = opened->store;
    EXPECT_EQ(user_version(s), 28);
    EXPECT_EQ(s.cc, "");
    EXPECT_EQ(s.db.query_text("PRAGMA journal_mode")->value(), "wal");
    EXPECT_EQ(s.db.query_int("PRAGMA foreign_keys")->value(), 1);
    EXPECT_EQ(s.db.query_int("PRAGMA synchronous")->value(), 1);  // NORMAL
    EXPECT_EQ(s.db.query_int("PRAGMA cache_size")->value(), -16000);
    EXPECT_EQ(s.db.query_int("PRAGMA temp_store")->value(), 2);
    EXPECT_EQ(s.db.query_int("PRAGMA journal_size_limit")->value(), 67108864);

    auto fixture = velmo_test::test_data("schema_v28.txt");
    ASSERT_TRUE(fixture);
    EXPECT_EQ(meaningful_lines(describe_schema(s.db)), meaningful_lines(*fixture));
}

TEST_F(StoreOpen, ReopeningRunsNoMigrationAndKeepsData) {
    {
        auto s = Store::open(db);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->store.set_setting("k", "v"));
    }
    auto s = Store::open(db);
    ASSERT_TRUE(s);
    EXPECT_EQ(user_version(s->store), 28);
    EXPECT_EQ(s->store.get_setting("k")->value(), "v");
}

// A new store's index is in step at once: its opening sets the mark. A store with messages
// whose mark is absent opens without the rebuild (the daemon's writer does it once the page
// answers); the rebuild is done once, and not again while the mark is present.
TEST_F(StoreOpen, IndexIsRebuiltOnceAfterOpening) {
    auto found = [](Store& s, const char* word) {
        auto n = s.db.query_int(std::string("SELECT count(*) FROM fts_messages WHERE fts_messages MATCH '") + word + "'");
        return n && n->value_or(0) == 1;
    };
    auto change_body = [](Store& s, const char* body) {
        ASSERT_TRUE(s.db.exec(std::string("UPDATE messages SET body='") + body + "'"));
    };
    {
        auto s = Store::open(db);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->store.get_setting("fts_synced_v2")->value_or(""), "1");
        ASSERT_TRUE(s->store.db.exec("INSERT INTO threads(key) VALUES('+1')"));
        ASSERT_TRUE(s->store.db.exec("INSERT INTO messages(thread_id,direction,status,address_norm,body,ts,dedupe_hash) VALUES(1,0,'received','+1','apple',1,1)"));
        EXPECT_TRUE(found(s->store, "apple"));
        change_body(s->store, "banana");
        ASSERT_TRUE(s->store.db.exec("DELETE FROM settings WHERE k='fts_synced_v2'"));
    }
    {
        auto s = Store::open(db);  // the mark absent: left to the caller
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->store.get_setting("fts_synced_v2")->has_value());
        EXPECT_FALSE(found(s->store, "banana"));
        auto rebuilt = s->store.ensure_fts_once();
        ASSERT_TRUE(rebuilt);
        EXPECT_TRUE(*rebuilt);
        EXPECT_EQ(s->store.get_setting("fts_synced_v2")->value_or(""), "1");
        EXPECT_TRUE(found(s->store, "banana"));
        change_body(s->store, "cherry");
    }
    auto s = Store::open(db);  // the mark present: not rebuilt
    ASSERT_TRUE(s);
    auto rebuilt = s->store.ensure_fts_once();
    ASSERT_TRUE(rebuilt);
    EXPECT_FALSE(*rebuilt);
    EXPECT_FALSE(found(s->store, "cherry"));
    EXPECT_TRUE(found(s->store, "banana"));
}

// A rebuild that runs out of room (here the page limit stands in for a full disk) is undone,
// and gives back the room it took: the index pages its small cache spilled into the
// write-ahead log go with the log's truncation, and the database file is as it was. The
// mark stays absent, and a later try, with room, rebuilds.
TEST_F(StoreOpen, ARebuildThatRunsOutOfRoomGivesTheRoomBack) {
    auto opened = Store::open(db);
    ASSERT_TRUE(opened);
    Store& s = opened->store;
    ASSERT_TRUE(s.db.exec(
        "INSERT INTO threads(id,key) VALUES(1,'+1');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
        "INSERT INTO messages(thread_id,direction,status,address_norm,body,ts,dedupe_hash) "
        "SELECT 1,0,'received','+1','w'||(i*7919%20011)||' x'||(i*104729%20011)||' y'||(i*1299709%20011)||"
        "' z'||(i*15485863%20011)||' v'||(i*32452843%20011),i,i FROM n;"
        // The index emptied and the file shrunk: the rebuild needs room the file lacks.
        "INSERT INTO fts_messages(fts_messages) VALUES('delete-all');"
        "DELETE FROM settings WHERE k='fts_synced_v2';"
        "VACUUM;"
        "PRAGMA wal_checkpoint(TRUNCATE);"));
    const fs::path wal = db.string() + "-wal";
    const auto db_size = fs::file_size(db);
    ASSERT_EQ(fs::file_size(wal), 0u);
    auto pages = s.db.query_int("PRAGMA page_count");
    ASSERT_TRUE(pages && pages->has_value());
    // A cache of a few pages spills the rebuild's pages into the log as it goes.
    ASSERT_TRUE(s.db.exec("PRAGMA cache_size=20; PRAGMA max_page_count=" + std::to_string(**pages + 100)));

    auto failed = s.ensure_fts_once();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().primary_code(), SQLITE_FULL) << failed.error().message;
    EXPECT_EQ(fs::file_size(wal), 0u) << "the failed try's pages still take room in the log";
    EXPECT_EQ(fs::file_size(db), db_size);
    EXPECT_FALSE(s.get_setting("fts_synced_v2")->has_value());
    EXPECT_EQ(s.db.query_int("SELECT count(*) FROM fts_messages WHERE fts_messages MATCH 'w7919'")->value_or(-1), 0);

    ASSERT_TRUE(s.db.exec("PRAGMA max_page_count=1073741823"));
    auto rebuilt = s.ensure_fts_once();
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    EXPECT_TRUE(*rebuilt);
    EXPECT_EQ(s.get_setting("fts_synced_v2")->value_or(""), "1");
    EXPECT_EQ(s.db.query_int("SELECT count(*) FROM fts_messages WHERE fts_messages MATCH 'w7919'")->value_or(-1), 1);
}

TEST_F(StoreOpen, CascadesAndUniquenessHold) {
    auto s = Store::open(db);
    ASSERT_TRUE(s);
    auto& d = s->store.db;
    ASSERT_TRUE(d.exec(
        "INSERT INTO threads(id,key) VALUES(1,'+1');"
        "INSERT INTO messages(id,thread_id,direction,status,address_norm,body,ts,dedupe_hash,provider_kind,provider_id)"
        " VALUES(10,1,0,'received','+1','hello cascade',1,100,'sms',NULL),(11,1,0,'received','+1','b',2,101,'sms',NULL);"
        "INSERT INTO parts(message_id,mime,path) VALUES(10,'image/png','/x');"
        "INSERT INTO reactions(message_id,from_addr,emoji,ts) VALUES(10,'+1','x',1);"));
    // Same duplicate hash, and same provider reference, are refused; NULL provider ids never collide.
    EXPECT_FALSE(d.exec("INSERT INTO messages(thread_id,direction,status,address_norm,body,ts,dedupe_hash) VALUES(1,0,'r','+1','c',3,100)"));
    ASSERT_TRUE(d.exec("INSERT INTO messages(thread_id,direction,status,address_norm,body,ts,dedupe_hash,provider_id) VALUES(1,0,'r','+1','c',3,102,7)"));
    auto dup = d.exec("INSERT INTO messages(thread_id,direction,status,address_norm,body,ts,dedupe_hash,provider_id) VALUES(1,0,'r','+1','d',4,103,7)");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().primary_code(), SQLITE_CONSTRAINT);
    // A body update does not reach the index by itself.
    ASSERT_TRUE(d.exec("UPDATE messages SET body='changed' WHERE id=11"));
    EXPECT_EQ(d.query_int("SELECT count(*) FROM fts_messages WHERE fts_messages MATCH 'changed'")->value(), 0);
    // Deleting the conversation takes messages, parts, reactions and index entries with it.
    ASSERT_TRUE(d.exec("DELETE FROM threads WHERE id=1"));
    EXPECT_EQ(d.query_int("SELECT count(*) FROM messages")->value(), 0);
    EXPECT_EQ(d.query_int("SELECT count(*) FROM parts")->value(), 0);
    EXPECT_EQ(d.query_int("SELECT count(*) FROM reactions")->value(), 0);
    EXPECT_EQ(d.query_int("SELECT count(*) FROM fts_messages WHERE fts_messages MATCH 'cascade'")->value(), 0);
}

TEST_F(StoreOpen, RandomBytesAreSetAsideWithTheirLog) {
    write_bytes(db, random_junk(8192));
    write_bytes(dir / "replica.db-wal", random_junk(4096));
    auto opened = Store::open(db);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(opened->kept_aside);
    std::string aside = opened->kept_aside->filename().string();
    ASSERT_EQ(aside.rfind("replica.db.damaged-", 0), 0u) << aside;
    std::string secs = aside.substr(strlen("replica.db.damaged-"));
    ASSERT_FALSE(secs.empty());
    EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos);
    int64_t now = time(nullptr);
    EXPECT_NEAR(static_cast<double>(std::stoll(secs)), static_cast<double>(now), 5);

    EXPECT_EQ(files::read_file(*opened->kept_aside).value(), random_junk(8192));
    EXPECT_EQ(files::read_file(dir / (aside + "-wal")).value(), random_junk(4096));
    // The fresh database's log, if any, is its own.
    if (auto wal = files::read_file(dir / "replica.db-wal")) {
        EXPECT_NE(*wal, random_junk(4096));
    }
    EXPECT_EQ(user_version(opened->store), 28);
    EXPECT_EQ(opened->store.db.query_int("SELECT count(*) FROM messages")->value(), 0);
}

TEST_F(StoreOpen, PathWithoutExtensionGetsDb) {
    fs::path plain = dir / "replica";
    write_bytes(plain, random_junk(4096));
    auto opened = Store::open(plain);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->kept_aside);
    EXPECT_EQ(opened->kept_aside->filename().string().rfind("replica.db.damaged-", 0), 0u);
}

// The statistics migration 8 took of the full-text index's block table, while it held its
// first two rows, are dropped at opening (also from a file written before): with them the
// planner scans the whole table each time the index removes a merged segment's blocks.
TEST_F(StoreOpen, IndexBlockStatisticsOfMigration8AreDropped) {
    auto plan = [](Store& s) {
        auto st = s.db.prepare("EXPLAIN QUERY PLAN DELETE FROM fts_messages_data WHERE id>=?1 AND id<=?2");
        std::string out;
        while (st && *st->step()) out += st->text(3);
        return out;
    };
    auto stats = [](Store& s) {
        return s.db.query_int("SELECT count(*) FROM sqlite_stat1 WHERE tbl='fts_messages_data'")->value_or(-1);
    };
    {
        auto fresh = Store::open(db);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(stats(fresh->store), 0);
        EXPECT_EQ(plan(fresh->store).rfind("SEARCH", 0), 0u) << plan(fresh->store);
        ASSERT_TRUE(fresh->store.db.exec("INSERT INTO sqlite_stat1 VALUES('fts_messages_data', NULL, '2')"));
    }
    auto again = Store::open(db);
    ASSERT_TRUE(again);
    EXPECT_EQ(stats(again->store), 0);
    EXPECT_EQ(plan(again->store).rfind("SEARCH", 0), 0u) << plan(again->store);
    // The other statistics stay.
    EXPECT_GT(again->store.db.query_int("SELECT count(*) FROM sqlite_stat1")->value_or(-1), 0);
}

TEST_F(StoreOpen, FailedQuickCheckIsSetAside) {
    {
        auto s = Store::open(db);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->store.db.exec("CREATE TABLE t(x TEXT); CREATE INDEX t_x ON t(x);"
                                     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<4000)"
                                     " INSERT INTO t SELECT printf('%0200d', i) FROM c;"
                                     "PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    // Scribble over the tail of the file: the table and index pages live there.
    {
        auto size = fs::file_size(db);
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size / 2));
        f << random_junk(size / 4);
    }
    auto opened = Store::open(db);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened->kept_aside);
    EXPECT_EQ(user_version(opened->store), 28);
}

TEST_F(StoreOpen, DamagedFileThatCannotMoveKeepsItsNameAndFails) {
    write_bytes(db, random_junk(4096));
    files::set_rename_hook([](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); });
    auto opened = Store::open(db);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().primary_code(), SQLITE_NOTADB);
    EXPECT_EQ(listing(), std::vector<std::string>{"replica.db"});
    EXPECT_EQ(files::read_file(db).value(), random_junk(4096));
}

TEST_F(StoreOpen, LogThatCannotMoveIsRemovedSoItNeverMeetsTheFreshDatabase) {
    write_bytes(db, random_junk(4096));
    write_bytes(dir / "replica.db-wal", random_junk(4096));
    files::set_rename_hook([](const fs::path& from, const fs::path& to) -> std::error_code {
        if (from.filename() == "replica.db-wal") return std::make_error_code(std::errc::device_or_resource_busy);
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    });
    auto opened = Store::open(db);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(opened->kept_aside);
    EXPECT_EQ(user_version(opened->store), 28);
    // Only the fresh database's own log may exist now, not the junk one.
    auto wal = files::read_file(dir / "replica.db-wal");
    if (wal) {
        EXPECT_NE(*wal, random_junk(4096));
    }
}

TEST_F(StoreOpen, LogThatCanNeitherMoveNorGoFailsTheOpen) {
    write_bytes(db, random_junk(4096));
    write_bytes(dir / "replica.db-wal", random_junk(4096));
    files::set_rename_hook([](const fs::path& from, const fs::path& to) -> std::error_code {
        if (from.filename() == "replica.db-wal") return std::make_error_code(std::errc::device_or_resource_busy);
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    });
    files::set_remove_hook([](const fs::path&) { return std::make_error_code(std::errc::permission_denied); });
    auto opened = Store::open(db);
    files::set_remove_hook(nullptr);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find("replica.db-wal"), std::string::npos) << opened.error().message;
    EXPECT_FALSE(files::exists(db));  // the damaged file did move aside, and no fresh one was started
    EXPECT_EQ(files::read_file(dir / "replica.db-wal").value(), random_junk(4096));
}

TEST_F(StoreOpen, OtherErrorsMoveNothing) {
    fs::path nowhere = dir / "missing-folder" / "replica.db";
    auto opened = Store::open(nowhere);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().primary_code(), SQLITE_CANTOPEN);
    EXPECT_TRUE(listing().empty());
}

// ---- migrations ------------------------------------------------------------

namespace {

// A database as an older release left it: the base schema and the first n migrations.
void build_old(const fs::path& path, int n) {
    auto db = sqlite::Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(velmo_core::store::kBaseSchema));
    for (int i = 0; i < n; ++i) ASSERT_TRUE(db->exec(velmo_core::store::kMigrations[i])) << "migration " << i;
    ASSERT_TRUE(db->exec("PRAGMA user_version=" + std::to_string(n)));
}

}  // namespace

TEST_F(StoreOpen, VersionFourteenMigratesAndRecomputesSummaries) {
    build_old(db, 14);
    {
        auto raw = sqlite::Db::open(db.string(), SQLITE_OPEN_READWRITE);
        std::string long_body(450, 'x');
        ASSERT_TRUE(raw->exec(
            "INSERT INTO threads(id,key,last_ts,last_snippet) VALUES"
            " (1,'a',5,'stale'),(2,'b',5,'stale'),(3,'c',5,'stale'),(4,'d',77,'kept'),(5,'e',1,'stale'),(6,'f',1,'stale');"
            // 1: newest live message has text (longer than 400); a newer one is in the trash.
            "INSERT INTO messages(id,thread_id,direction,status,address_norm,body,ts,dedupe_hash,deleted_ts) VALUES"
            " (1,1,0,'received','a','old',100,1,0),"
            " (2,1,0,'received','a','" + long_body + "',200,2,0),"
            " (3,1,0,'received','a','trashed',300,3,9),"
            // 2: empty body with an image as first part by seq.
            " (4,2,0,'received','b','',400,4,0),"
            // 3: empty body, no part.
            " (5,3,0,'received','c','',500,5,0),"
            // 4: only trashed messages: keeps its values.
            " (6,4,0,'received','d','gone',600,6,1),"
            // 5: same time twice: the larger id wins; first part audio.
            " (7,5,0,'received','e','',700,7,0),(8,5,0,'received','e','',700,8,0),"
            // 6: a video and an unknown type.
            " (9,6,0,'received','f','',800,9,0);"
            "INSERT INTO parts(message_id,seq,mime,path) VALUES"
            " (4,2,'text/plain','/t'),(4,1,'image/jpeg','/i'),"
            " (7,0,'video/mp4','/v'),(8,0,'audio/ogg','/a'),(9,0,'application/pdf','/p');"));
    }
    auto opened = Store::open(db);
    ASSERT_TRUE(opened) << opened.error().message;
    auto& s = opened->store;
    EXPECT_EQ(user_version(s), 28);
    auto st = s.db.prepare("SELECT id, last_ts, last_snippet FROM threads ORDER BY id");
    std::vector<std::tuple<int64_t, int64_t, std::string>> got;
    while (*st->step()) got.emplace_back(st->int64(0), st->int64(1), st->text(2));
    std::vector<std::tuple<int64_t, int64_t, std::string>> want = {
        {1, 200, std::string(400, 'x')}, {2, 400, "Photo"}, {3, 500, "Picture message"},
        {4, 77, "kept"}, {5, 700, "Audio"}, {6, 800, "Attachment"}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(s.db.query_int("SELECT count(*) FROM messages")->value(), 9);
}

// Commands still naming a deleted message name none after the upgrade, and a send that
// waited for it is cancelled: whether the id is free (c2, c3) or was given to a message
// stored later (c5, c6: another send's, or one received). A command of its own message (the
// two written with one time) keeps it.
TEST_F(StoreOpen, VersionTwentySevenLetsGoOfDeletedMessagesIds) {
    build_old(db, 27);
    {
        auto raw = sqlite::Db::open(db.string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(raw->exec(
            "INSERT INTO threads(id,key,last_ts,last_snippet) VALUES (1,'a',5,'');"
            "INSERT INTO messages(id,thread_id,direction,status,address_norm,body,ts,dedupe_hash) VALUES"
            " (1,1,1,'queued','a','kept',100,1),(4,1,0,'received','a','in',400,4);"
            "INSERT INTO sync_commands(id,device,message_id,state,ts) VALUES"
            " ('c1','d',1,'waiting',100),('c2','d',2,'waiting',2),('c3','d',3,'accepted',3),('c4','d',NULL,'rejected',4),"
            " ('c5','e',1,'waiting',90),('c6','d',4,'accepted',400);"));
    }
    auto opened = Store::open(db);
    ASSERT_TRUE(opened) << opened.error().message;
    auto& s = opened->store;
    auto st = s.db.prepare("SELECT id||'|'||ifnull(message_id,'-')||'|'||state FROM sync_commands ORDER BY id");
    std::vector<std::string> got;
    while (*st->step()) got.push_back(st->text(0));
    EXPECT_EQ(got, (std::vector<std::string>{"c1|1|waiting", "c2|-|cancelled", "c3|-|accepted", "c4|-|rejected",
                                             "c5|-|cancelled", "c6|-|accepted"}));
    // And from now on as each message goes.
    ASSERT_TRUE(s.db.exec("DELETE FROM messages WHERE id=1"));
    EXPECT_EQ(s.db.query_text("SELECT ifnull(message_id,'-')||'|'||state FROM sync_commands WHERE id='c1'")->value(),
              "-|cancelled");
}

TEST_F(StoreOpen, NewerVersionIsLeftAlone) {
    build_old(db, 27);
    {
        auto raw = sqlite::Db::open(db.string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(raw->exec("PRAGMA user_version=30; CREATE TABLE from_the_future(x);"));
    }
    auto opened = Store::open(db);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(user_version(opened->store), 30);
    EXPECT_EQ(opened->store.db.query_int("SELECT count(*) FROM sqlite_master WHERE name='from_the_future'")->value(), 1);
}

TEST_F(StoreOpen, FailingMigrationRollsBackAndKeepsItsVersion) {
    build_old(db, 5);
    {
        // A table that migration 5 creates without IF NOT EXISTS is already there.
        auto raw = sqlite::Db::open(db.string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(raw->exec("CREATE TABLE rules(x)"));
    }
    auto opened = Store::open(db);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find("rules"), std::string::npos) << opened.error().message;
    auto raw = sqlite::Db::open(db.string(), SQLITE_OPEN_READWRITE);
    EXPECT_EQ(raw->query_int("PRAGMA user_version")->value(), 5);
    // Its first statement (a new column) was rolled back with it.
    EXPECT_EQ(raw->query_int("SELECT count(*) FROM pragma_table_info('messages') WHERE name='starred'")->value(), 0);
    EXPECT_TRUE(files::exists(db));  // not a damaged file: nothing set aside
}

// ---- settings --------------------------------------------------------------

TEST_F(StoreOpen, Settings) {
    auto opened = Store::open(db);
    ASSERT_TRUE(opened);
    Store& s = opened->store;
    auto absent = s.get_setting("never");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());

    ASSERT_TRUE(s.set_setting("auto_unarchive", "0 "));
    ASSERT_TRUE(s.set_setting("auto_unarchive", "0"));
    EXPECT_EQ(s.get_setting("auto_unarchive")->value(), "0");
    EXPECT_EQ(s.db.query_int("SELECT count(*) FROM settings WHERE k='auto_unarchive'")->value(), 1);

    for (const char* k : {"normalizer", "NORM", "Normal", "zeta", "alpha", "anorm"}) ASSERT_TRUE(s.set_setting(k, k));
    EXPECT_EQ(s.get_setting("normalizer")->value(), "normalizer");
    auto all = s.list_settings();
    ASSERT_TRUE(all);
    // fts_synced_v2 is the opening's: a new store's index is in step.
    std::vector<std::pair<std::string, std::string>> want = {
        {"alpha", "alpha"}, {"anorm", "anorm"}, {"auto_unarchive", "0"}, {"fts_synced_v2", "1"}, {"zeta", "zeta"}};
    EXPECT_EQ(*all, want);
}

TEST(StatementCache, ReusesAndEvictsWithoutLosingRunningStatements) {
    auto db = sqlite::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3);"));
    {
        auto outer = db->cached("SELECT x FROM t ORDER BY x");
        ASSERT_TRUE(*outer->step());
        // The same text while it runs gets a one-off statement, not the running one.
        auto inner = db->cached("SELECT x FROM t ORDER BY x");
        ASSERT_TRUE(*inner->step());
        EXPECT_EQ(inner->int64(0), 1);
        ASSERT_TRUE(*outer->step());
        EXPECT_EQ(outer->int64(0), 2);
        // Twenty other texts push the cache past its size while outer still runs.
        for (int i = 0; i < 20; ++i) {
            auto st = db->cached("SELECT " + std::to_string(i));
            ASSERT_TRUE(*st->step());
            EXPECT_EQ(st->int64(0), i);
        }
        ASSERT_TRUE(*outer->step());
        EXPECT_EQ(outer->int64(0), 3);
    }
    // Cached statements are reset on return: a checkpoint-like exclusive operation works.
    auto again = db->cached("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(*again->step());
    EXPECT_EQ(again->int64(0), 1);
}

TEST(Savepoint, RollsBackUnlessReleased) {
    auto db = sqlite::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db->exec("CREATE TABLE t(x)"));
    {
        auto sp = sqlite::Savepoint::begin(*db);
        ASSERT_TRUE(sp);
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES(1)"));
    }
    EXPECT_EQ(db->query_int("SELECT count(*) FROM t")->value(), 0);
    {
        auto sp = sqlite::Savepoint::begin(*db);
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES(1)"));
        ASSERT_TRUE(sp->release());
    }
    EXPECT_EQ(db->query_int("SELECT count(*) FROM t")->value(), 1);
    EXPECT_FALSE(db->in_transaction());
}

namespace {
// Refuses every savepoint release and rollback, so both ways out of a savepoint fail.
int deny_savepoint_exits(void*, int action, const char* what, const char*, const char*, const char*) {
    if (action == SQLITE_SAVEPOINT && what && std::string_view(what) != "BEGIN") return SQLITE_DENY;
    return SQLITE_OK;
}
}  // namespace

// When the outermost release fails and so does its rollback, the transaction is still
// ended: the connection must not stay inside a transaction nobody will finish.
TEST(Savepoint, FailedReleaseAndRollbackStillEndTheTransaction) {
    auto db = sqlite::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db->exec("CREATE TABLE t(x)"));
    {
        auto sp = sqlite::Savepoint::begin(*db);
        ASSERT_TRUE(sp);
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES(1)"));
        sqlite3_set_authorizer(db->raw(), deny_savepoint_exits, nullptr);
        EXPECT_FALSE(sp->release());
        sqlite3_set_authorizer(db->raw(), nullptr, nullptr);
        EXPECT_FALSE(db->in_transaction());
    }
    EXPECT_EQ(db->query_int("SELECT count(*) FROM t")->value(), 0);
}

// Closing a connection while one of its cached statements is still borrowed would leave
// the borrower with a finalized statement: that is a fault of the caller, stopped at once.
TEST(StatementCacheDeathTest, ClosingWhileAStatementIsBorrowedStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto db = sqlite::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            auto st = db->cached("SELECT 1");
            db->close();
        },
        "velmod: .*still in use");
}

// The shared store is reached only under its lock: a second holder waits until the first
// access goes, and then sees everything the first one wrote.
TEST_F(StoreOpen, SharedStoreHandsTheStoreOutUnderItsLock) {
    auto opened = Store::open(db);
    ASSERT_TRUE(opened.ok());
    auto shared = std::make_shared<velmo_core::SharedStore>(std::move(opened->store));
    std::atomic<bool> second_in{false};
    std::thread other;
    {
        auto access = shared->lock();
        ASSERT_TRUE(access->set_setting("holder", "first").ok());
        other = std::thread([shared, &second_in] {
            auto mine = shared->lock();
            second_in = true;
            EXPECT_EQ(mine->get_setting("holder")->value_or(""), "second");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(second_in);
        ASSERT_TRUE((*access).set_setting("holder", "second").ok());
    }
    other.join();
    EXPECT_TRUE(second_in);
}
