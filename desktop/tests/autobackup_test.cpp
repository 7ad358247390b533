// The export and the weekly automatic backup: backup names in local time, the newest
// backup, pruning, the marker files, what a backup gathers from the store, and the weekly
// thread driven by an injected clock.
#include "desktop/autobackup.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "backup/backup2.hpp"
#include "backup/tests/backup_fixture.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/file_helpers.hpp"
#include "platform/clock.hpp"
#include "store/tests/store_fixture.hpp"

namespace autobackup = velmo_desktop::autobackup;
namespace backup2 = velmo_core::backup2;
namespace fs = std::filesystem;

namespace {

constexpr backup2::KdfCosts kCheap{8, 1, 1};
constexpr int64_t kDay = 86'400'000;

// Sets a file's modified time.
void age(const fs::path& p, int64_t ms) { velmo_test::set_write_time(p, ms); }

void touch(const fs::path& p, int64_t ms, const std::string& data = "x") {
    std::ofstream(p, std::ios::binary) << data;
    velmo_test::set_write_time(p, ms);
}

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(BackupNames, LocalTimeStamp) {
    struct Case {
        int64_t now;
        int64_t tz;
        std::string name;
    } cases[] = {
        {0, 0, "velmo19700101-000000.velmobak"},
        {1773351901000, 0, "velmo20260312-214501.velmobak"},
        {1773351901999, 0, "velmo20260312-214501.velmobak"},
        // Ten hours ahead of UTC: 23:30 UTC is the next day.
        {1773358200000, -600, "velmo20260313-093000.velmobak"},
        {1773358200000, 300, "velmo20260312-183000.velmobak"},
        {951782400000, 0, "velmo20000229-000000.velmobak"},
        {-1, 0, "velmo19691231-235959.velmobak"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(autobackup::backup_file_name(c.now, c.tz), c.name) << c.now;
        EXPECT_EQ(c.name.size(), 29u);
    }
    EXPECT_TRUE(autobackup::is_automatic_name("velmo20260312-214501.velmobak"));
    for (const char* n : {"velmo20260312-2145011.velmobak", "velmo2026031a-214501.velmobak", "velmo20260312_214501.velmobak",
                          "velmo20260312-214501.velmobaK", "xelmo20260312-214501.velmobak"})
        EXPECT_FALSE(autobackup::is_automatic_name(n)) << n;
    // A later backup of the same second, whose name was taken, carries the writer's number.
    struct Numbered {
        const char* name;
        std::optional<unsigned> number;
    } numbered[] = {{"velmo20260312-214501.velmobak", 1u},      {"velmo20260312-214501-2.velmobak", 2u},
                    {"velmo20260312-214501-10.velmobak", 10u},  {"velmo20260312-214501-999.velmobak", 999u},
                    {"velmo20260312-214501-1.velmobak", {}},    {"velmo20260312-214501-0.velmobak", {}},
                    {"velmo20260312-214501-02.velmobak", {}},   {"velmo20260312-214501-1000.velmobak", {}},
                    {"velmo20260312-214501-.velmobak", {}},     {"velmo20260312-214501-2x.velmobak", {}},
                    {"velmo20260312-214501--2.velmobak", {}},   {"velmo20260312-214501 (2).velmobak", {}},
                    {"velmo20260312-214501-2.zip", {}},         {"velmo20260312-2145012.velmobak", {}}};
    for (const auto& c : numbered) {
        EXPECT_EQ(autobackup::automatic_number(c.name), c.number) << c.name;
        EXPECT_EQ(autobackup::is_automatic_name(c.name), c.number.has_value()) << c.name;
        if (c.number) {
            EXPECT_EQ(backup2::numbered_name("velmo20260312-214501.velmobak", *c.number), c.name);
        }
    }
    EXPECT_EQ(autobackup::name_time_ms("velmo20250101-120000-2.velmobak", 0), 1'735'732'800'000);
}

TEST(OwnKey, SameForTheSameIdentityOnly) {
    std::array<uint8_t, 32> a{}, b{};
    b[5] = 1;
    EXPECT_EQ(autobackup::own_key(a), autobackup::own_key(a));
    EXPECT_NE(autobackup::own_key(a), autobackup::own_key(b));
}

class Backups : public velmo_test::AppTest {
protected:
    fs::path folder() const { return autobackup::backups_folder(home()); }
    void add(const std::string& from, const std::string& body, int64_t ts) {
        auto out = app().lock_store()->insert_message(velmo_test::test_message({from}, body, ts));
        ASSERT_TRUE(out.ok());
    }
};

TEST_F(Backups, MarkersAndNewest) {
    EXPECT_TRUE(autobackup::is_enabled(home()));
    EXPECT_TRUE(autobackup::set_enabled(home(), false));
    EXPECT_FALSE(autobackup::is_enabled(home()));
    EXPECT_EQ(velmo_test::read_bytes(autobackup::off_marker(home())), "off");
    EXPECT_TRUE(autobackup::set_enabled(home(), true));
    EXPECT_TRUE(autobackup::is_enabled(home()));
    EXPECT_TRUE(autobackup::set_enabled(home(), true));  // already on

    autobackup::set_last_error(home(), "5 it failed");
    EXPECT_EQ(velmo_test::read_bytes(folder() / ".last-error"), "5 it failed");
    autobackup::set_last_error(home(), "");
    EXPECT_FALSE(fs::exists(folder() / ".last-error"));
    EXPECT_TRUE(autobackup::mark_key_saved(home()));
    EXPECT_EQ(velmo_test::read_bytes(folder() / ".key-saved"), "1");

    EXPECT_FALSE(autobackup::newest_backup(home()));
    const int64_t now = velmo_platform::clock::wall_ms() / 1000 * 1000;  // whole seconds, as Windows reads times
    touch(folder() / "a.velmobak", now - 3 * kDay);
    touch(folder() / "b.ZIP", now);
    touch(folder() / "c.bak", now - 2 * kDay);
    touch(folder() / ".bak", now);
    touch(folder() / "notes.txt", now);
    auto newest = autobackup::newest_backup(home());
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->name, "c.bak");
    EXPECT_EQ(newest->ms, now - 2 * kDay);
}

// The time an automatic backup's name carries, and a copied backup listed by it: a copy's
// file time is when it was copied, its name says when it was made.
TEST_F(Backups, CopiedBackupKeepsTheTimeOfItsName) {
    const int64_t made = 1'735'732'800'000;  // 2025-01-01 12:00:00 UTC
    struct Case {
        std::string name;
        int64_t tz;
        std::optional<int64_t> ms;
    } cases[] = {{"velmo20250101-120000.velmobak", 0, made},
                 {"velmo20250101-174500.velmobak", -345, made},  // UTC+5:45
                 {"velmo20250101-020000.velmobak", 600, made},   // UTC-10
                 {"velmo20250230-120000.velmobak", 0, std::nullopt},
                 {"velmo20250101-246000.velmobak", 0, std::nullopt},
                 {"velmo20250101-120000.zip", 0, std::nullopt},
                 {"manual.velmobak", 0, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(autobackup::name_time_ms(c.name, c.tz), c.ms) << c.name;

    autobackup::tz_offset_minutes().store(0);
    fs::create_directories(folder());
    const int64_t now = velmo_platform::clock::wall_ms() / 1000 * 1000;  // whole seconds, as Windows reads times
    touch(folder() / "velmo20250101-120000.velmobak", now);          // copied in today
    touch(folder() / "velmo20991231-235959.velmobak", now - kDay);   // a name from the future
    touch(folder() / "manual.velmobak", now - 2 * kDay);
    auto stamp = [&](const std::string& n) { return autobackup::entry_stamp(fs::directory_entry(folder() / n))->ms; };
    EXPECT_EQ(stamp("velmo20250101-120000.velmobak"), made);
    EXPECT_EQ(stamp("velmo20991231-235959.velmobak"), now - kDay);  // never later than the file
    EXPECT_EQ(stamp("manual.velmobak"), now - 2 * kDay);
    auto newest = autobackup::newest_backup(home());
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->name, "velmo20991231-235959.velmobak");
    fs::remove(folder() / "velmo20991231-235959.velmobak");
    EXPECT_EQ(autobackup::newest_backup(home())->name, "manual.velmobak");
}

TEST_F(Backups, PruneKeepsTheNewestEightAutomaticOnes) {
    fs::create_directories(folder());
    for (int i = 0; i < 10; ++i) touch(folder() / fmt::format("velmo202601{:02}-000000.velmobak", i + 1), 0);
    const std::vector<std::string> others = {"velmo20200101-0000000.velmobak", "velmo2020010a-000000.velmobak",
                                             "manual.velmobak", "velmo20200101-000000.zip"};
    for (const auto& n : others) touch(folder() / n, 0);
    autobackup::prune(home());
    auto left = names(folder());
    EXPECT_EQ(left.size(), 12u);
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(fs::exists(folder() / fmt::format("velmo202601{:02}-000000.velmobak", i + 1)));
    for (const auto& n : others) EXPECT_TRUE(fs::exists(folder() / n)) << n;
}

// Numbered backups of one second are pruned with the rest, newest first by their stamp, then
// their number (by bytes, "-10" would sort before "-2" and the plain name after both).
TEST_F(Backups, PruneOrdersNumberedBackupsOfOneSecond) {
    fs::create_directories(folder());
    std::vector<std::string> kept = {"velmo20260101-000000-2.velmobak", "velmo20260101-000000-10.velmobak"};
    for (int day = 2; day <= 7; ++day) kept.push_back(fmt::format("velmo202601{:02}-000000.velmobak", day));
    for (const auto& n : kept) touch(folder() / n, 0);
    touch(folder() / "velmo20260101-000000.velmobak", 0);
    autobackup::prune(home());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names(folder()), kept);
}

// A backup that ends after others of its second, into the backups folder where a pruning
// has freed that second's lower numbers (5 to 12 left, newer seconds beside them): it takes
// a number above them all, and the pruning after it (the route's, the weekly thread's)
// leaves the file its answer names while the backup's outcome lives, however old it sorts;
// the file opens with the backup's key. Once the outcome goes, the next pruning takes it
// as the oldest.
TEST_F(Backups, ABackupEndingLateKeepsTheFileItsAnswerNames) {
    add("+15550001", "worth keeping", 1000);
    autobackup::tz_offset_minutes().store(0);
    const int64_t second = 1'773'351'901'000;  // 2026-03-12 21:45:01 UTC
    fs::create_directories(folder());
    std::vector<std::string> newer;
    for (unsigned n = 5; n <= 12; ++n)
        touch(folder() / backup2::numbered_name("velmo20260312-214501.velmobak", n), second);
    for (unsigned n = 1; n <= 8; ++n) {
        newer.push_back(backup2::numbered_name("velmo20260312-214502.velmobak", n));
        touch(folder() / newer.back(), second + 1000);
    }
    const std::string key(64, 'a');
    auto made = autobackup::make_backup(app(), folder(), key, second + 300, kCheap);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(made->name, "velmo20260312-214501-13.velmobak");
    autobackup::prune(home());
    ASSERT_TRUE(fs::exists(folder() / made->name)) << "pruned before its answer";
    EXPECT_TRUE(backup2::decrypt_file(folder() / made->name, velmo_core::crypto::as_bytes(key), home() / "plain.zip").ok());
    std::vector<std::string> left = newer;
    left.push_back(made->name);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names(folder()), left);

    const std::string name = made->name;
    made = velmo_core::Error::text("answered");
    autobackup::prune(home());
    EXPECT_FALSE(fs::exists(folder() / name));
    std::sort(newer.begin(), newer.end());
    EXPECT_EQ(names(folder()), newer);
}

// While a backup is being written into the backups folder (its sealed file is there), the
// pruning keeps the highest number of its second, whatever newer seconds there are: the
// backup numbers its file above it, and never takes a name answered before.
TEST_F(Backups, PruneKeepsTheHighestNumberOfASecondBeingWritten) {
    autobackup::tz_offset_minutes().store(0);
    const int64_t second = 1'773'351'901'000;
    fs::create_directories(folder());
    touch(folder() / "velmo20260312-214501-2.velmobak", second);
    touch(folder() / "velmo20260312-214501-3.velmobak", second);
    touch(folder() / "velmo20260312-214500-4.velmobak", second - 1000);
    std::vector<std::string> left;
    for (unsigned n = 1; n <= 8; ++n) {
        left.push_back(backup2::numbered_name("velmo20260312-214502.velmobak", n));
        touch(folder() / left.back(), second + 1000);
    }
    const std::string sealing = ".velmo20260312-214501.velmobak.0123456789ab.tmp";
    touch(folder() / sealing, second);
    autobackup::prune(home());
    left.push_back("velmo20260312-214501-3.velmobak");
    left.push_back(sealing);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names(folder()), left);
    // Written: the second goes with the rest.
    fs::remove(folder() / sealing);
    autobackup::prune(home());
    left.erase(std::find(left.begin(), left.end(), "velmo20260312-214501-3.velmobak"));
    left.erase(std::find(left.begin(), left.end(), sealing));
    EXPECT_EQ(names(folder()), left);
}

// Backups of one second are ordered by their numbers wherever they are ordered: the newest
// backup (the tile's last backup and the weekly check), and the pruning, never by the order
// the folder lists them in.
TEST_F(Backups, FilesOfOneSecondInTheOrderOfTheirNumbers) {
    autobackup::tz_offset_minutes().store(0);
    const int64_t second = 1'773'351'901'000;
    fs::create_directories(folder());
    std::vector<std::string> all;
    for (unsigned n = 1; n <= 30; ++n) {
        all.push_back(backup2::numbered_name("velmo20260312-214501.velmobak", n));
        touch(folder() / all.back(), second);
    }
    // Another file of the same time, by another name: after the numbered ones of its time.
    touch(folder() / "mine.velmobak", second);
    const auto newest = autobackup::newest_backup(home());
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->name, "velmo20260312-214501-30.velmobak");
    EXPECT_EQ(newest->ms, second);
    EXPECT_EQ(newest->number, 30u);
    autobackup::prune(home());
    std::vector<std::string> left(all.end() - 8, all.end());
    left.push_back("mine.velmobak");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names(folder()), left);

    struct Order {
        autobackup::Stamp a, b;
        bool a_newer;
    } orders[] = {{{"x", 2, 0}, {"y", 1, 9}, true},
                  {{"velmo20260312-214501-3.velmobak", 1, 3}, {"velmo20260312-214501-10.velmobak", 1, 10}, false},
                  {{"velmo20260312-214501.velmobak", 1, 1}, {"mine.velmobak", 1, 0}, true},
                  {{"b", 1, 0}, {"a", 1, 0}, true}};
    for (const auto& o : orders) {
        EXPECT_EQ(autobackup::newer(o.a, o.b), o.a_newer) << o.a.name << " " << o.b.name;
        EXPECT_EQ(autobackup::newer(o.b, o.a), !o.a_newer) << o.a.name << " " << o.b.name;
    }
}

// Two backups into one folder in the same second, the first with a passphrase and the next
// with the computer's own key, and a file of the user's already under that name: nothing is
// replaced, each answer names its own file, and each opens with its own key.
TEST_F(Backups, BackupsOfOneSecondEachKeepTheirOwnFile) {
    add("+15550001", "worth keeping", 1000);
    autobackup::tz_offset_minutes().store(0);
    const int64_t now = 1'773'351'901'000;
    const fs::path out = home() / "chosen";
    fs::create_directories(out);
    velmo_test::write_bytes(out / "velmo20260312-214501.velmobak", "the user's own file");
    std::array<uint8_t, 32> identity{};
    identity[0] = 7;
    const std::string own = autobackup::own_key(identity);
    auto first = autobackup::make_backup(app(), out, "a passphrase of mine", now, kCheap);
    ASSERT_TRUE(first.ok()) << first.error().message;
    auto second = autobackup::make_backup(app(), out, own, now + 400, kCheap);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(first->name, "velmo20260312-214501-2.velmobak");
    EXPECT_EQ(first->summary.file, out / first->name);
    EXPECT_EQ(second->name, "velmo20260312-214501-3.velmobak");
    EXPECT_EQ(velmo_test::read_bytes(out / "velmo20260312-214501.velmobak"), "the user's own file");
    auto opens = [&](const std::string& name, const std::string& key) {
        return backup2::decrypt_file(out / name, velmo_core::crypto::as_bytes(key), home() / "plain.zip").ok();
    };
    EXPECT_TRUE(opens(first->name, "a passphrase of mine"));
    EXPECT_FALSE(opens(first->name, own));
    EXPECT_TRUE(opens(second->name, own));
    EXPECT_FALSE(opens(second->name, "a passphrase of mine"));
}

// Two data folders' backups into one shared folder at once, in the same second: two files,
// each opening with its own passphrase.
TEST_F(Backups, TwoDataFoldersBackingUpIntoOneFolderAtOnce) {
    add("+15550001", "from the first computer", 1000);
    velmo_test::TempFolder other_home("velmo-autobackup-other");
    auto other = std::make_shared<velmo_desktop::app::AppState>();
    other->config.home = other_home.path();
    {
        auto opened = velmo_core::Store::open(other_home.path() / "replica.db");
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        other->store = std::make_shared<velmo_core::SharedStore>(std::move(opened->store));
    }
    ASSERT_TRUE(other->lock_store()->insert_message(velmo_test::test_message({"+15550002"}, "from the other", 2000)).ok());
    autobackup::tz_offset_minutes().store(0);
    const int64_t now = 1'773'351'901'000;
    const fs::path out = home() / "shared";
    std::atomic<bool> go{false};
    velmo_core::Result<autobackup::BackupOutcome> made[2] = {velmo_core::Error::text("not run"),
                                                             velmo_core::Error::text("not run")};
    std::thread a([&] {
        while (!go.load()) std::this_thread::yield();
        made[0] = autobackup::make_backup(app(), out, "passphrase one", now, kCheap);
    });
    std::thread b([&] {
        while (!go.load()) std::this_thread::yield();
        made[1] = autobackup::make_backup(*other, out, "passphrase two", now + 300, kCheap);
    });
    go = true;
    a.join();
    b.join();
    ASSERT_TRUE(made[0].ok()) << made[0].error().message;
    ASSERT_TRUE(made[1].ok()) << made[1].error().message;
    EXPECT_NE(made[0]->name, made[1]->name);
    EXPECT_EQ(names(out), (std::vector<std::string>{"velmo20260312-214501-2.velmobak", "velmo20260312-214501.velmobak"}));
    const char* passes[] = {"passphrase one", "passphrase two"};
    for (int i = 0; i < 2; ++i) {
        auto opened = backup2::decrypt_file(out / made[i]->name, velmo_core::crypto::as_bytes(passes[i]),
                                            home() / ("plain" + std::to_string(i) + ".zip"));
        EXPECT_TRUE(opened.ok()) << made[i]->name << ": " << opened.error().message;
    }
}

// What a backup carries of the store, read back through the records.
TEST_F(Backups, GatherTakesWhatARestoreCanBringBack) {
    add("+15550001", "hello", 1000);
    add("+15550001", "trashed", 2000);
    add("+15550002", "with parts", 3000);
    {
    auto s = app().lock_store();
    auto id = [&](const std::string& body) {
        return s->db.query_int("SELECT id FROM messages WHERE body='" + body + "'")->value_or(-1);
    };
    ASSERT_TRUE(s->trash_message(id("trashed"), 2500).ok());
    velmo_test::write_bytes(home() / "kept.bin", "kept");
    fs::create_directories(home() / "a-folder");
    // Wine makes no links: there the part named "link" is simply missing, with the same outcome.
    if (!velmo_test::under_wine()) velmo_test::make_link(home() / "kept.bin", home() / "link.bin");
    const int64_t m = id("with parts");
    ASSERT_TRUE(s->add_part(m, 0, "image/png", "k.png", 4, (home() / "kept.bin").string(), 1, 2).ok());
    ASSERT_TRUE(s->add_part(m, 1, "image/png", "gone.png", 4, (home() / "gone.bin").string(), 0, 0).ok());
    ASSERT_TRUE(s->add_part(m, 2, "image/png", "dir", 4, (home() / "a-folder").string(), 0, 0).ok());
    ASSERT_TRUE(s->add_part(m, 3, "image/png", "link", 4, (home() / "link.bin").string(), 0, 0).ok());
    ASSERT_TRUE(s->add_part(m, 4, "image/jpeg", "k2.jpg", 4, (home() / "kept.bin").string(), 0, 0).ok());
    // A pinned message that is gone, and a conversation without members.
    const int64_t t1 = s->db.query_int("SELECT thread_id FROM messages WHERE body='hello'")->value_or(-1);
    ASSERT_TRUE(s->db.exec("UPDATE threads SET pinned_msg=999999, category='otp', nickname='Nick' WHERE id=" +
                           std::to_string(t1)).ok());
    ASSERT_TRUE(s->db.exec("INSERT INTO threads(key) VALUES('lonely')").ok());
    ASSERT_TRUE(s->set_setting("theme", "dark").ok());
    ASSERT_TRUE(s->set_setting("norm_cc", "1").ok());
    ASSERT_TRUE(s->set_setting("inside_search", "1").ok());
    ASSERT_TRUE(s->block_address("+15559999", "spam", 7).ok());
    ASSERT_TRUE(s->add_rule("body", "contains", "x", "read").ok());
    ASSERT_TRUE(s->add_template("T", "B").ok());
    }

    auto in = autobackup::gather(app(), 42);
    ASSERT_TRUE(in.ok()) << in.error().message;
    const backup2::DataV2& d = in->data;
    EXPECT_EQ(d.created, 42);
    EXPECT_EQ(d.app, "1.14.0");
    ASSERT_EQ(d.messages.size(), 3u);
    EXPECT_EQ(in->counters.messages, 3u);
    EXPECT_EQ(in->counters.missing, 3u);  // gone, a folder, a link
    EXPECT_EQ(d.messages[1].trashed_ts, 2500);
    ASSERT_EQ(d.messages[2].parts.size(), 2u);
    EXPECT_EQ(d.messages[2].parts[0].file, "files/1");
    EXPECT_EQ(d.messages[2].parts[1].file, "files/2");
    EXPECT_EQ(d.messages[2].parts[1].name, "k2.jpg");
    ASSERT_EQ(in->files.size(), 2u);
    EXPECT_EQ(in->files[1].name, "files/2");
    ASSERT_EQ(d.threads.size(), 2u);  // the conversation without members is left out
    EXPECT_EQ(d.threads[0].nickname, "Nick");
    EXPECT_FALSE(d.threads[0].pinned_msg);
    EXPECT_EQ(d.blocked.size(), 1u);
    EXPECT_EQ(d.rules.size(), 1u);
    EXPECT_EQ(d.templates, (std::vector<backup2::TextPair>{{"T", "B"}}));
    // The index's mark comes from the store's opening; inside_search and norm_cc stay out.
    EXPECT_EQ(d.settings, (std::vector<backup2::TextPair>{{"fts_synced_v2", "1"}, {"theme", "dark"}}));
}

// The backup reads beside the store's lock, from the store as it stood when the read began:
// a message written meanwhile from another thread is written at once, and left out.
TEST_F(Backups, GatherReadsBesideTheLockFromOneView) {
    add("+15550001", "before", 1000);
    int began = 0;
    std::future<void> written;  // outlives the read: it waits for the lock if the read holds it
    auto in = autobackup::gather(app(), 42, [&] {
        if (++began > 1) return;
        written = std::async(std::launch::async, [&] { add("+15550001", "meanwhile", 2000); });
        EXPECT_EQ(written.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "the store's lock is held while the backup reads";
    });
    if (written.valid()) written.get();
    ASSERT_TRUE(in.ok()) << in.error().message;
    EXPECT_EQ(began, 1);
    ASSERT_EQ(in->data.messages.size(), 1u);
    EXPECT_EQ(in->data.messages[0].body, "before");
    EXPECT_EQ(app().lock_store()->db.query_int("SELECT count(*) FROM messages")->value_or(0), 2);
}

// An erase goes in committed steps: a backup begun while one is under way waits for its end
// and holds what is left after it, not the part of the erased copy a step had not reached.
TEST_F(Backups, GatherWaitsForAnEraseUnderWay) {
    add("+15550001", "kept", 1000);
    add("+15550002", "erased by the first step", 2000);
    add("+15550002", "erased by the last step", 3000);
    {
        auto s = app().lock_store();
        ASSERT_TRUE(s->db.exec("DELETE FROM messages WHERE body='erased by the first step'").ok());
        ++s->erases_under_way;
    }
    int waits = 0;
    auto in = autobackup::gather(app(), 42, {}, [&] {
        if (++waits > 1) return;
        auto s = app().lock_store();
        ASSERT_TRUE(s->db.exec("DELETE FROM messages WHERE body='erased by the last step'").ok());
        --s->erases_under_way;
    });
    ASSERT_TRUE(in.ok()) << in.error().message;
    EXPECT_EQ(waits, 1);
    ASSERT_EQ(in->data.messages.size(), 1u);
    EXPECT_EQ(in->data.messages[0].body, "kept");
}

TEST_F(Backups, EmptyStoreAndFolderError) {
    auto r = autobackup::make_backup(app(), home() / "out", "passphrase", 0, kCheap);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->name, "velmo19700101-000000.velmobak");
    EXPECT_EQ(r->summary.messages, 0u);
    EXPECT_TRUE(fs::exists(home() / "out" / r->name));
    velmo_test::write_bytes(home() / "a-file", "x");
    auto bad = autobackup::make_backup(app(), home() / "a-file" / "sub", "passphrase", 0, kCheap);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "could not use that folder (is the drive plugged in and writable?)");
}

// The weekly thread with an injected clock: each pause is 30 s of a clock that the test
// turns, and between pauses the test looks at the folder and changes the world.
TEST_F(Backups, WeeklyThread) {
    open_key();
    add("+15550001", "something to keep", 1000);
    fs::create_directories(folder());
    const int64_t start = velmo_platform::clock::wall_ms();
    const int64_t month_ago = start - 30 * kDay;
    // Nine old automatic backups, and two files named almost like one.
    for (int i = 1; i <= 9; ++i) touch(folder() / fmt::format("velmo202001{:02}-000000.velmobak", i), month_ago);
    touch(folder() / "velmo20200101-0000000.velmobak", month_ago);
    touch(folder() / "velmoABCDEFGH-000000.velmobak", month_ago);

    int64_t now = start;
    int wakes = 0;
    std::map<int, std::vector<std::string>> made;  // wake-up -> automatic backups made by it
    std::set<std::string> seen;
    std::map<int, std::string> errors;
    auto automatic = [&] {
        std::vector<std::string> out;
        for (const auto& n : names(folder()))
            if (autobackup::is_automatic_name(n) && n >= "velmo2021") out.push_back(n);
        return out;
    };
    auto age_all = [&] {
        for (const auto& n : names(folder()))
            if (n.ends_with(".velmobak")) age(folder() / n, month_ago);
    };
    autobackup::Weekly weekly;
    weekly.costs = kCheap;
    weekly.now_ms = [&] { return now; };
    testing::internal::CaptureStderr();
    weekly.sleep = [&] {
        // What the check after the previous wake-up did.
        for (const auto& n : automatic())
            if (seen.insert(n).second) made[wakes].push_back(n);
        if (fs::exists(folder() / ".last-error")) errors[wakes] = velmo_test::read_bytes(folder() / ".last-error");
        switch (wakes) {
            case 30: age_all(); break;                                            // a week has gone by
            case 50: age_all(); autobackup::set_enabled(home(), false); break;    // switched off
            case 70:                                                              // on, but failing
                autobackup::set_enabled(home(), true);
                fs::remove_all(home() / "tmp");
                velmo_test::write_bytes(home() / "tmp", "not a folder");
                break;
            case 90: fs::remove(home() / "tmp"); break;                           // working again
            case 110: *app().quit = true; break;
        }
        ++wakes;
        now += 30'000;
    };
    autobackup::run(app_, weekly);
    const std::string log = testing::internal::GetCapturedStderr();

    // First about 90 s after the start (the third pause), then a check every 600 s: fresh
    // backups suppress it, the off marker stops it, a failure is retried every check.
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made.begin()->first, 3);
    EXPECT_EQ(made.begin()->second, (std::vector<std::string>{autobackup::backup_file_name(start + 90'000, 0)}));
    EXPECT_TRUE(made.count(43));
    EXPECT_TRUE(made.count(103));
    EXPECT_EQ(made[103], (std::vector<std::string>{autobackup::backup_file_name(start + 103 * 30'000, 0)}));
    // The failures of wake-ups 83 and (retried) 83+20: `.last-error` with the time, a space
    // and the reason; gone after the next success.
    ASSERT_TRUE(errors.count(83));
    EXPECT_EQ(errors[83].rfind(std::to_string(start + 83 * 30'000) + " ", 0), 0u) << errors[83];
    EXPECT_FALSE(errors.count(103));
    EXPECT_FALSE(fs::exists(folder() / ".last-error"));
    EXPECT_NE(log.find("velmod: the weekly backup could not be made: "), std::string::npos) << log;
    // Pruned to the newest eight automatic backups; the look-alikes stay.
    std::vector<std::string> autos;
    for (const auto& n : names(folder()))
        if (autobackup::is_automatic_name(n)) autos.push_back(n);
    EXPECT_EQ(autos.size(), 8u);
    EXPECT_EQ(autos.front(), "velmo20200105-000000.velmobak");
    EXPECT_TRUE(fs::exists(folder() / "velmo20200101-0000000.velmobak"));
    EXPECT_TRUE(fs::exists(folder() / "velmoABCDEFGH-000000.velmobak"));
    // The backups open with the computer's own key.
    const std::string key = autobackup::own_key(app_->link_server()->identity.private_key);
    auto opened = backup2::decrypt_file(folder() / made[43][0], velmo_core::crypto::as_bytes(key), home() / "plain.zip");
    EXPECT_TRUE(opened.ok()) << opened.error().message;
}
