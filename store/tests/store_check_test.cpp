// When replica.db is checked whole: the clean-stop marker, the check left for later, and
// damage found by that check setting the file aside at the next opening.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/files.hpp"
#include "platform/tests/test_folder.hpp"
#include "store/store.hpp"
#include "store/store_check.hpp"

namespace fs = std::filesystem;
using velmo_core::Store;
namespace store = velmo_core::store;
namespace files = velmo_platform::files;

namespace {

class StoreCheck : public ::testing::Test {
protected:
    void SetUp() override {
        dir = velmo_test::test_folder("velmo-check");
        fs::remove_all(dir);
        fs::create_directories(dir);
        db = dir / "replica.db";
    }
    void TearDown() override {
        files::set_rename_hook(nullptr);
        fs::remove_all(dir);
    }

    // A store with a table of its own in the second half of the file, closed.
    void make_store_with_table() {
        auto s = Store::open(db);
        ASSERT_TRUE(s) << s.error().message;
        ASSERT_TRUE(s->store.db
                        .exec("CREATE TABLE t(x TEXT); CREATE INDEX t_x ON t(x);"
                              "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<4000)"
                              " INSERT INTO t SELECT printf('%0200d', i) FROM c;"
                              "PRAGMA wal_checkpoint(TRUNCATE);")
                        .ok());
    }
    // Junk over the table's pages, the file's size and time kept: damage that no write
    // of this program made, as a failing disk leaves it.
    void damage_quietly() {
        const auto size = fs::file_size(db);
        const auto time = fs::last_write_time(db);
        {
            std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(size / 2));
            f << std::string(size / 4, '\x5a');
        }
        fs::last_write_time(db, time);
        ASSERT_EQ(fs::file_size(db), size);
    }

    fs::path dir, db;
};

// The marker is taken once, and only while it still describes the database and its log.
TEST_F(StoreCheck, CleanStopMarkerHoldsOnlyForTheFilesAsTheStopLeftThem) {
    make_store_with_table();
    EXPECT_FALSE(store::take_clean_stop(db));  // never recorded

    struct Case {
        const char* what;
        std::function<void()> after_stop;
        bool clean;
    };
    const Case cases[] = {
        {"nothing changed", [] {}, true},
        {"the file written", [&] { ASSERT_TRUE(Store::open(db)->store.db.exec("INSERT INTO t VALUES('x')").ok()); }, false},
        {"the file's time moved", [&] { fs::last_write_time(db, fs::last_write_time(db) + std::chrono::seconds(1)); },
         false},
        {"a log appeared", [&] { std::ofstream(dir / "replica.db-wal") << "log"; }, false},
        {"the file gone", [&] { fs::rename(db, dir / "elsewhere.db"); }, false},
    };
    for (const auto& c : cases) {
        if (!fs::exists(db)) fs::rename(dir / "elsewhere.db", db);
        fs::remove(dir / "replica.db-wal");
        ASSERT_TRUE(store::record_clean_stop(db).ok());
        c.after_stop();
        EXPECT_EQ(store::take_clean_stop(db), c.clean) << c.what;
        EXPECT_FALSE(fs::exists(store::clean_stop_path(db))) << c.what;
        EXPECT_FALSE(store::take_clean_stop(db)) << c.what;  // taken: a second start finds none
    }
}

// Damage the opening does not look for: opened at once, found by the later check, noted,
// and the next opening, whatever its check, sets the file aside with the check's answer.
TEST_F(StoreCheck, DamageFoundLaterIsSetAsideAtTheNextOpening) {
    make_store_with_table();
    damage_quietly();
    {
        auto later = Store::open(db, Store::OpenCheck::kLater);
        ASSERT_TRUE(later) << later.error().message;
        EXPECT_FALSE(later->kept_aside);
        EXPECT_EQ(later->store.db.query_int("SELECT count(*) FROM messages")->value_or(-1), 0);

        auto checked = store::check_file(db);  // beside the open store
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().primary_code(), SQLITE_CORRUPT);
        EXPECT_NE(checked.error().message, "ok");
        ASSERT_TRUE(store::note_damage(db, checked.error().message).ok());
        EXPECT_EQ(store::noted_damage(db).value_or(""), checked.error().message);
    }
    const std::string damaged = files::read_file(db).value();
    auto next = Store::open(db, Store::OpenCheck::kLater);
    ASSERT_TRUE(next) << next.error().message;
    ASSERT_TRUE(next->kept_aside);
    EXPECT_EQ(files::read_file(*next->kept_aside).value(), damaged);
    EXPECT_FALSE(fs::exists(store::damage_note_path(db)));
    EXPECT_EQ(next->store.db.query_int("SELECT count(*) FROM sqlite_master WHERE name='t'")->value_or(-1), 0);
}

// A file found whole by the later check leaves nothing to note.
TEST_F(StoreCheck, WholeFilePassesTheLaterCheck) {
    make_store_with_table();
    auto open = Store::open(db, Store::OpenCheck::kLater);
    ASSERT_TRUE(open);
    EXPECT_TRUE(store::check_file(db).ok());
}

// A note whose file cannot move fails the opening with the noted answer and stays for the
// next start; a note without its file is dropped.
TEST_F(StoreCheck, NoteOutlivesAFailedMoveAndNotItsFile) {
    make_store_with_table();
    ASSERT_TRUE(store::note_damage(db, "*** in database main ***\nPage 9: btreeInitPage() returns error code 11").ok());
    files::set_rename_hook(
        [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); });
    auto held = Store::open(db, Store::OpenCheck::kLater);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().primary_code(), SQLITE_CORRUPT);
    EXPECT_EQ(held.error().message, "*** in database main ***\nPage 9: btreeInitPage() returns error code 11");
    EXPECT_TRUE(fs::exists(store::damage_note_path(db)));
    files::set_rename_hook(nullptr);

    fs::remove(db);
    auto fresh = Store::open(db, Store::OpenCheck::kLater);
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_FALSE(fresh->kept_aside);
    EXPECT_FALSE(fs::exists(store::damage_note_path(db)));
}

}  // namespace
