// The tick: the typing model's age, phones with a session marked seen, the dead-man switch.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/tests/app_fixture.hpp"
#include "desktop/tick.hpp"
#include "platform/files.hpp"

namespace {

using velmo_desktop::DeadmanSetting;
using velmo_desktop::daemon_tick;
using velmo_sync::SessionPhase;
namespace tick = velmo_desktop::tick;

constexpr int64_t kTickDay = 86'400'000;
constexpr int64_t kTickNow = 1'700'000'000'000;

TEST(Deadman, LoadTable) {
    struct Case {
        const char* file;  // nullptr: no file
        uint32_t days;
    };
    velmo_test::TempFolder folder;
    for (auto [content, days] : {Case{nullptr, 0}, Case{"7\n", 7}, Case{"  +12 ", 12}, Case{"5000", 3650},
                                 Case{"3650", 3650}, Case{"-1", 0}, Case{"abc", 0}, Case{"", 0},
                                 Case{"4294967296", 0}}) {
        std::filesystem::remove(folder.path() / "deadman.cfg");
        if (content) std::ofstream(folder.path() / "deadman.cfg") << content;
        DeadmanSetting d;
        d.load(folder.path());
        EXPECT_EQ(d.days, days) << (content ? content : "(none)");
    }
}

TEST(Deadman, SetDaysWritesThenKeeps) {
    velmo_test::TempFolder folder;
    DeadmanSetting d;
    d.load(folder.path());
    EXPECT_FALSE(d.set_days(30));
    EXPECT_EQ(d.days, 30u);
    EXPECT_EQ(*velmo_platform::files::read_file(folder.path() / "deadman.cfg"), "30");

    DeadmanSetting gone;
    gone.load(folder.path() / "missing" / "folder");
    EXPECT_TRUE(gone.set_days(3));  // the write fails: nothing changes
    EXPECT_EQ(gone.days, 0u);
}

class Tick : public velmo_test::AppTest {
protected:
    // A phone's message in the copy, to see whether a wipe happened.
    void put_message() {
        velmo_core::NewMessage m;
        m.addresses = {"+15550001111"};
        m.body = "hello";
        m.status = "received";
        m.ts = 1000 + ++messages_;
        auto store = app().lock_store();
        ASSERT_TRUE(store->insert_message(m).ok());
    }
    // Back to no phones and an empty copy, the switch unarmed.
    void reset() {
        auto store = app().lock_store();
        ASSERT_TRUE(store->db.exec("DELETE FROM sync_peers").ok());
        ASSERT_TRUE(store->wipe_mirror().ok());
        app().deadman.wiped_at = 0;
    }
    int messages_ = 0;
    int64_t threads() {
        auto store = app().lock_store();
        return store->db.query_int("SELECT count(*) FROM threads")->value_or(-1);
    }
    int64_t last_seen(const std::string& device) {
        auto store = app().lock_store();
        auto peers = store->list_peers();
        for (const auto& p : *peers) {
            if (p.device == device) return p.last_seen;
        }
        return -1;
    }
    void set_phase(const std::string& device, SessionPhase phase) { app().link_server()->set_phase(device, phase); }

    static constexpr const char* kA = "aaaaaaaaaaaaaaaa";
    static constexpr const char* kB = "bbbbbbbbbbbbbbbb";
};

TEST_F(Tick, TypingModelOlderThan900sIsDropped) {
    for (auto [age, kept] : {std::pair{901'000, false}, std::pair{899'000, true}, std::pair{-5'000, true}}) {
        app().predictor.slot = velmo_desktop::app::PredictorCache::Entry{1'000'000 - age, nullptr};
        daemon_tick(app(), kTickNow, 1'000'000);  // sealed: only this step runs
        EXPECT_EQ(app().predictor.slot.has_value(), kept) << age;
    }
}

TEST_F(Tick, DeadmanTable) {
    struct Case {
        const char* name;
        uint32_t days;
        std::vector<std::pair<int64_t, int64_t>> phones;  // (added, last seen)
        bool wiped;
    };
    const Case cases[] = {
        {"off", 0, {{kTickNow - 400 * kTickDay, kTickNow - 400 * kTickDay}}, false},
        {"no phone", 2, {}, false},
        {"linked 3 days ago, never seen", 2, {{kTickNow - 3 * kTickDay, kTickNow - 3 * kTickDay}}, true},
        {"exactly the days", 2, {{kTickNow - 2 * kTickDay, kTickNow - 2 * kTickDay}}, false},
        {"one ms more", 2, {{kTickNow - 2 * kTickDay - 1, kTickNow - 2 * kTickDay - 1}}, true},
        {"the newest contact counts", 2, {{kTickNow - 9 * kTickDay, kTickNow - 9 * kTickDay}, {kTickNow - 9 * kTickDay, kTickNow - kTickDay}}, false},
    };
    open_key();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        put_message();
        char device = 'a';
        for (auto [added, seen] : c.phones) add_phone(std::string(16, device++), "P", added, seen);
        app().deadman.days = c.days;
        daemon_tick(app(), kTickNow, 0);
        EXPECT_EQ(threads() == 0, c.wiped);
    }
}

TEST_F(Tick, LivePhoneMarkedSeenAndNothingWiped) {
    open_key();
    put_message();
    add_phone(kA, "Live", kTickNow - 400 * kTickDay, kTickNow - 400 * kTickDay);
    add_phone(kB, "Silent", kTickNow - 400 * kTickDay, kTickNow - 365 * kTickDay);
    set_phase(kA, SessionPhase::live());
    app().deadman.days = 1;
    daemon_tick(app(), kTickNow, 0);
    EXPECT_EQ(threads(), 1);
    EXPECT_EQ(last_seen(kA), kTickNow);
    EXPECT_EQ(last_seen(kB), kTickNow - 365 * kTickDay);
}

// A returning phone in its first copy is there: it is marked seen and nothing is wiped.
TEST_F(Tick, SyncingPhoneCountsAsSeen) {
    open_key();
    put_message();
    add_phone(kA, "Back", kTickNow - 40 * kTickDay, kTickNow - 40 * kTickDay);
    set_phase(kA, SessionPhase::syncing(5));
    app().deadman.days = 2;
    daemon_tick(app(), kTickNow, 0);
    EXPECT_EQ(threads(), 1);
    EXPECT_EQ(last_seen(kA), kTickNow);
}

// Phones with a session are marked seen whatever the setting, so turning the switch on
// does not wipe at once the phone that is connected right now.
TEST_F(Tick, SeenWhileTheSwitchIsOff) {
    open_key();
    put_message();
    add_phone(kA, "Here", kTickNow - 40 * kTickDay, kTickNow - 40 * kTickDay);
    set_phase(kA, SessionPhase::live());
    app().deadman.days = 0;
    daemon_tick(app(), kTickNow, 0);
    EXPECT_EQ(last_seen(kA), kTickNow);
    set_phase(kA, SessionPhase::offline());
    app().deadman.days = 7;
    daemon_tick(app(), kTickNow + 30'000, 0);
    EXPECT_EQ(threads(), 1);
}

// After a wipe the copy is empty: no wipe again (under the store lock every 30 s) until
// some phone has been seen after it.
TEST_F(Tick, WipesOnceUntilAPhoneIsSeenAgain) {
    open_key();
    put_message();
    add_phone(kA, "Gone", kTickNow - 10 * kTickDay, kTickNow - 10 * kTickDay);
    app().deadman.days = 2;
    const uint64_t v0 = app().changes->current();
    daemon_tick(app(), kTickNow, 0);
    EXPECT_EQ(threads(), 0);
    EXPECT_EQ(app().changes->current(), v0 + 1);

    put_message();  // (stands for anything; a second wipe would take it)
    daemon_tick(app(), kTickNow + 30'000, 0);
    daemon_tick(app(), kTickNow + 60'000, 0);
    EXPECT_EQ(threads(), 1);
    EXPECT_EQ(app().changes->current(), v0 + 1);

    // The phone comes back, then goes silent for longer than the days: armed again.
    set_phase(kA, SessionPhase::live());
    daemon_tick(app(), kTickNow + 90'000, 0);
    set_phase(kA, SessionPhase::offline());
    daemon_tick(app(), kTickNow + 90'000 + 3 * kTickDay, 0);
    EXPECT_EQ(threads(), 0);
}

// A wipe that fails before it begins is not marked done: it is logged and tried again at the
// next tick. One that stops partway is taken up again by the next tick until it is done. One
// that succeeded is kept in the store, so a restart does not wipe the copy again.
TEST_F(Tick, FailedWipeRetriedAndDoneWipeKeptAcrossARestart) {
    open_key();
    put_message();
    add_phone(kA, "Gone", kTickNow - 10 * kTickDay, kTickNow - 10 * kTickDay);
    app().deadman.days = 2;
    const uint64_t v0 = app().changes->current();
    auto setting = [&] {
        auto store = app().lock_store();
        return store->get_setting(tick::kWipedSetting)->value_or("");
    };
    auto refuse = [&](const char* table) {
        auto store = app().lock_store();
        ASSERT_TRUE(store->db.exec(std::string("CREATE TEMP TRIGGER no_wipe BEFORE ") + table +
                                   " BEGIN SELECT RAISE(ABORT, 'the disk said no'); END")
                        .ok());
    };
    auto allow = [&] {
        auto store = app().lock_store();
        ASSERT_TRUE(store->db.exec("DROP TRIGGER no_wipe").ok());
    };
    // The record of the erase cannot be written: nothing is done.
    refuse("INSERT ON settings");
    testing::internal::CaptureStderr();
    daemon_tick(app(), kTickNow, 0);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "velmod: the dead-man switch could not wipe the copy (the disk said no); "
                    "trying again at the next check\n");
    EXPECT_EQ(threads(), 1);
    EXPECT_EQ(setting(), "");
    EXPECT_EQ(app().changes->current(), v0);
    allow();

    // The conversations cannot go: the wipe stops partway, and the next tick takes it up.
    refuse("DELETE ON threads");
    testing::internal::CaptureStderr();
    daemon_tick(app(), kTickNow + 30'000, 0);
    said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "velmod: the dead-man switch wiped the copy, but the erase stopped partway (the disk said no); "
                    "the rest of it is erased later\n");
    EXPECT_EQ(threads(), 1);
    EXPECT_EQ(setting(), std::to_string(kTickNow + 30'000));
    EXPECT_EQ(app().changes->current(), v0 + 1);
    allow();
    testing::internal::CaptureStderr();
    daemon_tick(app(), kTickNow + 60'000, 0);
    said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "velmod: the erase left unfinished is done: the erased messages are gone from this computer's "
                    "files\n");
    EXPECT_EQ(threads(), 0);
    EXPECT_EQ(setting(), std::to_string(kTickNow + 30'000));

    // A restart: the store opened afresh from its file, nothing kept in memory.
    put_message();
    app().store = std::make_shared<velmo_core::SharedStore>(std::move(velmo_core::Store::open(home() / "replica.db")->store));
    app().deadman.wiped_at = 0;
    tick::load_wipe_mark(app());
    EXPECT_EQ(app().deadman.wiped_at, kTickNow + 30'000);
    daemon_tick(app(), kTickNow + 90'000, 0);
    EXPECT_EQ(threads(), 1);
}

// A wipe beside another program's reader of replica.db: the copy's rows go and the wipe
// counts as done (no wipe again), but the log says the text is still in the files; the ticks
// after it finish the erase once the reader is gone, and say so.
TEST_F(Tick, AWipeAReaderHeldUpIsFinishedByTheTickOnceTheReaderIsGone) {
    open_key();
    {
        velmo_core::NewMessage m;
        m.addresses = {"+15550001111"};
        m.body = "Tickheldmarker words";
        m.status = "received";
        m.ts = 1000;
        ASSERT_TRUE(app().lock_store()->insert_message(m).ok());
    }
    add_phone(kA, "Gone", kTickNow - 10 * kTickDay, kTickNow - 10 * kTickDay);
    app().deadman.days = 2;
    const uint64_t v0 = app().changes->current();
    auto in_files = [&] {
        std::string all;
        for (const char* name : {"replica.db", "replica.db-wal"})
            if (auto bytes = velmo_platform::files::read_file(home() / name)) all += *bytes;
        return all.find("Tickheldmarker") != std::string::npos;
    };
    // The store's record of the unfinished erase.
    auto recorded = [&] {
        auto v = app().lock_store()->get_setting("erase_pending");
        return v.ok() && v->has_value();
    };

    auto reader = velmo_core::sqlite::Db::open((home() / "replica.db").string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(reader->exec("BEGIN").ok());
    ASSERT_TRUE(reader->query_int("SELECT count(*) FROM messages").ok());
    testing::internal::CaptureStderr();
    daemon_tick(app(), kTickNow, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "velmod: the dead-man switch wiped the copy, but the erased messages are still in this computer's "
              "files while another program is reading the message copy; they go once it stops\n");
    EXPECT_EQ(threads(), 0);
    EXPECT_EQ(app().deadman.wiped_at, kTickNow);
    EXPECT_EQ(app().changes->current(), v0 + 1);
    EXPECT_TRUE(in_files());
    EXPECT_TRUE(recorded());

    testing::internal::CaptureStderr();
    daemon_tick(app(), kTickNow + 30'000, 30'000);  // still held up: nothing said, nothing wiped again
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(recorded());

    reader->close();
    testing::internal::CaptureStderr();
    daemon_tick(app(), kTickNow + 60'000, 60'000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "velmod: the erase left unfinished is done: the erased messages are gone from this computer's files\n");
    EXPECT_FALSE(in_files());
    EXPECT_FALSE(recorded());
    EXPECT_EQ(app().changes->current(), v0 + 1);
}

// A try that fails otherwise than on a reader rewrites nothing for a while: the next try
// waits a minute, then two, and so on, instead of rewriting the file at every tick.
TEST_F(Tick, AnUnfinishedEraseThatFailsIsTriedAgainAfterAPause) {
    put_message();
    const auto note = home() / "replica.db.erase-pending";
    ASSERT_FALSE(velmo_platform::files::atomic_write(note, "1"));  // left by an earlier run
    {
        // The store's connection in a read of its own: no checkpoint can run on it.
        auto store = app().lock_store();
        ASSERT_TRUE(store->db.exec("BEGIN").ok());
        ASSERT_TRUE(store->db.query_int("SELECT count(*) FROM messages").ok());
    }
    testing::internal::CaptureStderr();
    daemon_tick(app(), kTickNow, 100'000);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.rfind("velmod: cannot finish the erase left unfinished (", 0), 0u) << said;
    EXPECT_NE(said.find("); trying again in 1 min\n"), std::string::npos) << said;
    EXPECT_TRUE(velmo_platform::files::exists(note));
    ASSERT_TRUE(app().lock_store()->db.exec("ROLLBACK").ok());

    testing::internal::CaptureStderr();
    daemon_tick(app(), kTickNow, 130'000);  // within the pause: not tried
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(velmo_platform::files::exists(note));

    daemon_tick(app(), kTickNow, 160'000);
    EXPECT_FALSE(velmo_platform::files::exists(note));
    EXPECT_EQ(threads(), 1);  // finishing an erase erases nothing more
}

TEST_F(Tick, SealedKeyDoesNothingElse) {
    put_message();
    add_phone(kA, "P", kTickNow - 10 * kTickDay, kTickNow - 10 * kTickDay);
    app().deadman.days = 1;
    daemon_tick(app(), kTickNow, 0);
    EXPECT_EQ(threads(), 1);
}

}  // namespace
