// Writing and opening a backup file: the archive's entries, the private `.part` file, the
// sealed file renamed into place only when whole, and opening encrypted and bare backups.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "backup/backup2.hpp"
#include "backup/backup2_zip.hpp"
#include "backup/tests/backup_fixture.hpp"
#include "platform/files.hpp"
#include "platform/tests/linux_only.hpp"
#include "platform/tests/unix_bits.hpp"
#include "store/tests/store_fixture.hpp"

namespace crypto = velmo_core::crypto;
namespace backup2 = velmo_core::backup2;
namespace fs = std::filesystem;
using velmo_test::kCheapCosts;
using velmo_test::read_bytes;
using velmo_test::write_bytes;

namespace {

constexpr std::string_view kFilePass = "a passphrase";

class BackupFile : public velmo_test::BackupFolder {
protected:
    void SetUp() override {
        BackupFolder::SetUp();
        fs::create_directories(path("out"));
        tmp_ = path("data/tmp");
    }

    backup2::BackupInput input(std::vector<std::string> files = {}) {
        backup2::BackupInput in;
        in.data.created = 1;
        in.data.app = "1.14.0";
        backup2::MsgV2 m;
        m.addresses = {"+1555"};
        m.sender = "+1555";
        m.body = "hello";
        m.ts = 5;
        m.status = "received";
        m.channel = "sms";
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string entry = "files/" + std::to_string(i + 1);
            write_bytes(path(files[i]), "bytes of " + files[i]);
            in.files.push_back({entry, path(files[i])});
            m.parts.push_back({"text/plain", files[i], 1, 0, 0, entry});
        }
        in.data.messages.push_back(m);
        in.counters.messages = 1;
        return in;
    }

    velmo_core::Result<backup2::BackupSummary> write(const fs::path& target, backup2::BackupInput in,
                                                     std::string_view pass = kFilePass) {
        return backup2::write_backup(target, std::move(in), crypto::as_bytes(pass), tmp_, kCheapCosts);
    }

    // The entry names of an encrypted backup, in archive order.
    std::vector<std::string> entries(const fs::path& backup) {
        auto r = backup2::decrypt_file(backup, crypto::as_bytes(kFilePass), path("plain.zip"));
        EXPECT_TRUE(r.ok());
        auto z = backup2::zip::Reader::open(path("plain.zip"));
        EXPECT_TRUE(z.ok());
        if (!z.ok() || !z->index()) return {};
        return z->names();
    }

    // The `.part` files in a folder.
    static std::vector<std::string> parts(const fs::path& folder) {
        std::vector<std::string> out;
        for (auto& n : names(folder))
            if (n.ends_with(".part")) out.push_back(n);
        return out;
    }

    fs::path tmp_;
};

}  // namespace

TEST_F(BackupFile, EntriesInOrder) {
    auto in = input({"a.txt", "b.txt", "c.txt"});
    fs::remove(path("b.txt"));
    in.counters.missing = 4;
    auto r = write(path("out/x.velmobak"), std::move(in));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->attachments, 2u);
    EXPECT_EQ(r->missing, 5u);
    EXPECT_EQ(r->messages, 1u);
    EXPECT_EQ(r->total_bytes, 2 * std::string("bytes of a.txt").size());
    EXPECT_TRUE(r->encrypted);
    EXPECT_EQ(entries(path("out/x.velmobak")),
              (std::vector<std::string>{"files/1", "files/3", "manifest.json", "data.json"}));

    ASSERT_TRUE(write(path("out/y.velmobak"), input()).ok());
    EXPECT_EQ(entries(path("out/y.velmobak")), (std::vector<std::string>{"manifest.json", "data.json"}));
    // Nothing but the backups beside them; the private folder is 0700 and empty again.
    EXPECT_EQ(names(path("out")), (std::vector<std::string>{"x.velmobak", "y.velmobak"}));
    EXPECT_TRUE(names(tmp_).empty());
    if (auto bits = velmo_test::unix_bits(tmp_)) {
        EXPECT_EQ(*bits, 0700u);
    }
    if (auto bits = velmo_test::unix_bits(path("out/x.velmobak"))) {
        EXPECT_EQ(*bits, 0600u);
    }
}

TEST_F(BackupFile, NamesAndRefusals) {
    EXPECT_EQ(backup2::part_path("/x/velmo20260312-214501.velmobak", "/d/tmp", "u1"),
              fs::path("/d/tmp/velmo20260312-214501.u1.part"));
    EXPECT_EQ(backup2::part_path("/x/a.part.velmobak", "/d/tmp", "u1"), fs::path("/d/tmp/a.part.u1.part"));
    EXPECT_EQ(backup2::part_path("/x/noext", "/d/tmp", "u1"), fs::path("/d/tmp/noext.u1.part"));
    EXPECT_EQ(backup2::part_path("/x/.hidden", "/d/tmp", "u1"), fs::path("/d/tmp/.hidden.u1.part"));

    auto r = write(path("out/b.part"), input());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "the backup file name may not end in .part");
    r = write(path("out/c.velmobak"), input(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "an empty passphrase protects nothing");
    EXPECT_TRUE(names(path("out")).empty());
    EXPECT_TRUE(names(tmp_).empty());
    ASSERT_TRUE(write(path("out/a.part.velmobak"), input()).ok());
    EXPECT_EQ(names(path("out")), (std::vector<std::string>{"a.part.velmobak"}));
}

// A backup never replaces a file it did not write: a taken name (another program's file, a
// folder, an earlier backup of the same second) gives the next numbered one, the summary
// names the file written, and each backup opens with its own passphrase.
TEST_F(BackupFile, ATakenNameGetsTheNextNumber) {
    struct Case {
        std::string name;
        unsigned number;
        std::string numbered;
    } cases[] = {{"velmo20260312-214501.velmobak", 1, "velmo20260312-214501.velmobak"},
                 {"velmo20260312-214501.velmobak", 2, "velmo20260312-214501-2.velmobak"},
                 {"velmo20260312-214501.velmobak", 999, "velmo20260312-214501-999.velmobak"},
                 {"a.part.velmobak", 3, "a.part-3.velmobak"},
                 {"noext", 2, "noext-2"},
                 {".hidden", 2, ".hidden-2"}};
    for (const auto& c : cases) EXPECT_EQ(backup2::numbered_name(c.name, c.number), c.numbered) << c.name;

    const fs::path target = path("out/velmo20260312-214501.velmobak");
    write_bytes(target, "the user's own file");
    fs::create_directories(path("out/velmo20260312-214501-2.velmobak"));
    auto first = write(target, input({"a.txt"}));
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->file, path("out/velmo20260312-214501-3.velmobak"));
    auto second = write(target, input(), "another passphrase");
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(second->file, path("out/velmo20260312-214501-4.velmobak"));
    EXPECT_EQ(read_bytes(target), "the user's own file");
    EXPECT_EQ(names(path("out")),
              (std::vector<std::string>{"velmo20260312-214501-2.velmobak", "velmo20260312-214501-3.velmobak",
                                        "velmo20260312-214501-4.velmobak", "velmo20260312-214501.velmobak"}));
    EXPECT_EQ(entries(first->file), (std::vector<std::string>{"files/1", "manifest.json", "data.json"}));
    EXPECT_FALSE(backup2::decrypt_file(second->file, crypto::as_bytes(kFilePass), path("plain.zip")).ok());
    EXPECT_TRUE(backup2::decrypt_file(second->file, crypto::as_bytes("another passphrase"), path("plain.zip")).ok());

    // Every name taken: refused, and nothing of it left beside them or in the private folder.
    for (unsigned n = 5; n <= backup2::kNumberedNames; ++n)
        write_bytes(path("out") / backup2::numbered_name("velmo20260312-214501.velmobak", n), "");
    auto none = write(target, input());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "could not find a free file name");
    EXPECT_EQ(names(path("out")).size(), std::size_t{backup2::kNumberedNames});
    EXPECT_TRUE(names(tmp_).empty());
}

// A backup that ends after others of its second takes a number above every one the folder
// holds for that second, never a lower one a pruning has freed (it would sort as the oldest
// of its second and go at the next pruning, and its name was answered before); the file
// written is held until its summary goes: no removal through remove_unless_held takes it,
// this process's or (through its lock) another's.
TEST_F(BackupFile, ANewBackupNumbersAboveEveryNameOfItsSecond) {
    struct Numbered {
        std::string candidate;
        std::optional<unsigned> number;
    } numbered[] = {{"velmo20260312-214501.velmobak", 1u},     {"velmo20260312-214501-2.velmobak", 2u},
                    {"velmo20260312-214501-999.velmobak", 999u}, {"velmo20260312-214501-1.velmobak", {}},
                    {"velmo20260312-214501-07.velmobak", {}},   {"velmo20260312-214501-1000.velmobak", {}},
                    {"velmo20260312-214501-.velmobak", {}},     {"velmo20260312-214501-2.zip", {}},
                    {"velmo20260312-214502-2.velmobak", {}},    {"xvelmo20260312-214501-2.velmobak", {}}};
    for (const auto& c : numbered)
        EXPECT_EQ(backup2::name_number(c.candidate, "velmo20260312-214501.velmobak"), c.number) << c.candidate;
    EXPECT_EQ(backup2::name_number("noext-3", "noext"), 3u);
    EXPECT_EQ(backup2::name_number(".hidden-3", ".hidden"), 3u);

    // The second's lower names freed (1 to 4 gone), 5 and 9 there, another second's 12.
    const fs::path target = path("out/velmo20260312-214501.velmobak");
    for (const char* planted : {"velmo20260312-214501-5.velmobak", "velmo20260312-214501-9.velmobak",
                                "velmo20260312-214502-12.velmobak"})
        write_bytes(path("out") / planted, "planted");
    auto made = write(target, input());
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(made->file, path("out/velmo20260312-214501-10.velmobak"));
    EXPECT_TRUE(backup2::decrypt_file(made->file, crypto::as_bytes(kFilePass), path("plain.zip")).ok());
    // A file of that number already there meanwhile (made as this one is renamed) gives the next.
    write_bytes(path("out/velmo20260312-214501-11.velmobak"), "taken");
    auto next = write(target, input(), "another passphrase");
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_EQ(next->file, path("out/velmo20260312-214501-12.velmobak"));

    // Held while its summary lives: not removed; removed once let go of.
    ASSERT_TRUE(made->held);
    EXPECT_FALSE(backup2::remove_unless_held(made->file));
    EXPECT_TRUE(fs::exists(made->file));
    const fs::path first = made->file;
    made = velmo_core::Error::text("let go");
    EXPECT_TRUE(backup2::remove_unless_held(first));
    EXPECT_FALSE(fs::exists(first));
    // A file whose lock another holds (another process's backup still answering) stays too;
    // one nobody holds goes; one not there is gone already; a folder is not a backup file.
    const fs::path planted = path("out/velmo20260312-214501-5.velmobak");
    {
        std::error_code ec;
        velmo_platform::files::File other = velmo_platform::files::lock_exclusive(planted, "planted", ec);
        ASSERT_TRUE(other.is_open()) << ec.message();
        EXPECT_FALSE(backup2::remove_unless_held(planted));
        EXPECT_TRUE(fs::exists(planted));
    }
    EXPECT_TRUE(backup2::remove_unless_held(planted));
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_TRUE(backup2::remove_unless_held(path("out/velmo20260312-214501-404.velmobak")));
    fs::create_directories(path("out/velmo20260312-214501-13.velmobak"));
    EXPECT_FALSE(backup2::remove_unless_held(path("out/velmo20260312-214501-13.velmobak")));
    EXPECT_TRUE(fs::is_directory(path("out/velmo20260312-214501-13.velmobak")));
}

// Backups of one name into one folder at once (several data folders' daemons sharing a
// folder, in the same second): each gets a file of its own, and each opens with its own
// passphrase.
TEST_F(BackupFile, BackupsOfOneNameIntoOneFolderAtOnce) {
    constexpr int kBackups = 4;
    const fs::path target = path("out/velmo20260312-214501.velmobak");
    std::vector<velmo_core::Result<backup2::BackupSummary>> made(kBackups, velmo_core::Error::text("not run"));
    std::vector<fs::path> tmps;
    for (int i = 0; i < kBackups; ++i) tmps.push_back(path("data" + std::to_string(i) + "/tmp"));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kBackups; ++i)
        threads.emplace_back([&, i] {
            auto in = input();
            while (!go.load()) std::this_thread::yield();
            const std::string pass = "passphrase " + std::to_string(i);
            made[i] = backup2::write_backup(target, std::move(in), crypto::as_bytes(pass), tmps[i], kCheapCosts);
        });
    go = true;
    for (auto& t : threads) t.join();
    std::set<fs::path> files;
    for (int i = 0; i < kBackups; ++i) {
        ASSERT_TRUE(made[i].ok()) << made[i].error().message;
        files.insert(made[i]->file);
        const std::string pass = "passphrase " + std::to_string(i);
        EXPECT_TRUE(backup2::decrypt_file(made[i]->file, crypto::as_bytes(pass), path("plain.zip")).ok())
            << made[i]->file;
    }
    EXPECT_EQ(files.size(), std::size_t{kBackups});
    EXPECT_EQ(names(path("out")),
              (std::vector<std::string>{"velmo20260312-214501-2.velmobak", "velmo20260312-214501-3.velmobak",
                                        "velmo20260312-214501-4.velmobak", "velmo20260312-214501.velmobak"}));
}

// A target in a folder that is not there: the error, and nothing left anywhere.
TEST_F(BackupFile, MissingFolderLeavesNothing) {
    auto r = write(path("gone/x.velmobak"), input({"a.txt"}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "No such file or directory");
    EXPECT_TRUE(names(tmp_).empty());
}

// The disk fills while the sealed file is written (a file-size limit between the archive's
// size and the sealed size): the earlier backup of that name is still whole, and nothing
// partial is left beside it or in the private folder.
TEST_F(BackupFile, FullDiskKeepsTheEarlierBackup) {
    VELMOD_LINUX_ONLY("a file-size limit (setrlimit, SIGXFSZ)");
#ifndef _WIN32
    const fs::path target = path("out/velmo20260101-000000.velmobak");
    ASSERT_TRUE(write(target, input({"a.txt", "b.txt"})).ok());
    const std::string earlier = read_bytes(target);
    // The same input makes the same archive: its size is the sealed size less the framing.
    const uint64_t archive = earlier.size() - backup2::kHeaderSize - 16;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = archive + 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = write(target, input({"a.txt", "b.txt"}));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "File too large");
    EXPECT_EQ(read_bytes(target), earlier);
    EXPECT_EQ(names(path("out")), (std::vector<std::string>{target.filename().string()}));
    EXPECT_TRUE(names(tmp_).empty());
#endif
}

// A rename that fails (the target's folder went away, a full directory): the same.
TEST_F(BackupFile, FailedRenameKeepsTheEarlierBackup) {
    const fs::path target = path("out/b.velmobak");
    write_bytes(target, "earlier");
    velmo_platform::files::set_rename_hook(
        [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::no_space_on_device); });
    auto r = write(target, input({"a.txt"}));
    velmo_platform::files::set_rename_hook(nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(read_bytes(target), "earlier");
    EXPECT_EQ(names(path("out")), (std::vector<std::string>{"b.velmobak"}));
    EXPECT_TRUE(names(tmp_).empty());
}

// Two backups of one name at once (two folders in the same second): the second is made
// while the first is still writing its archive (its attachment is a pipe, so it waits
// there), and the first then ends whole too.
TEST_F(BackupFile, TwoBackupsOfOneNameAtOnce) {
    VELMOD_LINUX_ONLY("a named pipe (mkfifo)");
#ifndef _WIN32
    const fs::path first_target = path("out/same.velmobak"), second_target = path("other/same.velmobak");
    fs::create_directories(path("other"));
    auto first_in = input();
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    first_in.files.push_back({"files/1", path("pipe")});
    first_in.data.messages[0].parts.push_back({"text/plain", "p", 4, 0, 0, "files/1"});
    velmo_core::Result<backup2::BackupSummary> first = velmo_core::Error::text("not run");
    std::thread t([&] { first = write(first_target, std::move(first_in)); });
    for (int i = 0; i < 2000 && parts(tmp_).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto in_flight = parts(tmp_);
    ASSERT_EQ(in_flight.size(), 1u);
    EXPECT_TRUE(in_flight[0].starts_with("same.")) << in_flight[0];

    auto second = write(second_target, input());
    EXPECT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(entries(second_target), (std::vector<std::string>{"manifest.json", "data.json"}));
    EXPECT_EQ(parts(tmp_), in_flight);  // the first one's file is untouched

    {
        std::ofstream pipe(path("pipe"), std::ios::binary);
        pipe << "pipe";
    }
    t.join();
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->attachments, 1u);
    EXPECT_EQ(entries(first_target), (std::vector<std::string>{"files/1", "manifest.json", "data.json"}));
    EXPECT_TRUE(names(tmp_).empty());
#endif
}

TEST_F(BackupFile, SweepRemovesWhatAnInterruptedRunLeft) {
    fs::create_directories(tmp_);
    for (const char* n : {"velmo1.part", "restore-1-2.zip", "keep.txt", ".part", "restore-x.zipx"}) write_bytes(tmp_ / n, "x");
    fs::create_directories(tmp_ / "dir.part");
#ifndef _WIN32
    ::chmod(tmp_.c_str(), 0755);
#endif
    backup2::sweep_tmp(tmp_);
    EXPECT_EQ(names(tmp_), (std::vector<std::string>{".part", "dir.part", "keep.txt", "restore-x.zipx"}));
    if (auto bits = velmo_test::unix_bits(tmp_)) {
        EXPECT_EQ(*bits, 0700u);  // narrowed again
    }
}

// A backup's sealed file beside its target is locked while it is written. A sweep (the next
// backup into that folder, or the next start through the note in tmp) removes only files of
// that name form whose lock is free: what a killed backup left, never one in the making.
TEST_F(BackupFile, SweepRemovesOnlySealedFilesNoBackupHolds) {
    const std::string hex = "0123456789ab";
    struct Name {
        std::string name;
        bool ours;
    } forms[] = {
        {".velmo20260312-214501.velmobak." + hex + ".tmp", true},
        {".a.part.velmobak." + hex + ".tmp", true},
        {".a.velmobak.0123456789AB.tmp", false},  // upper-case digits
        {".a.velmobak.0123456789a.tmp", false},   // eleven digits
        {".a.velmobak." + hex + "0.tmp", false},  // thirteen
        {".a.velmobak" + hex + ".tmp", false},
        {"a.velmobak." + hex + ".tmp", false},   // not hidden
        {".a.zip." + hex + ".tmp", false},       // not a backup's
        {"..velmobak." + hex + ".tmp", false},
        {".a.velmobak." + hex + ".tmpx", false},
    };
    for (const auto& f : forms) EXPECT_EQ(backup2::is_sealing_name(f.name), f.ours) << f.name;

    namespace files = velmo_platform::files;
    const fs::path out = path("out");
    const std::string stale = ".x.velmobak." + hex + ".tmp", held = ".y.velmobak." + hex + ".tmp";
    const std::string other = ".x.zip." + hex + ".tmp", folder = ".d.velmobak." + hex + ".tmp";
    for (const auto& n : {stale, held, other, std::string("keep.txt")}) write_bytes(out / n, "sealed bytes");
    fs::create_directories(out / folder);
    std::vector<std::string> left = {folder, other, held, "keep.txt"};
#ifndef _WIN32
    // A link of that form is not followed: neither it nor what it names goes.
    const std::string link = ".l.velmobak." + hex + ".tmp";
    fs::create_symlink(out / "keep.txt", out / link);
    left.push_back(link);
#endif
    std::sort(left.begin(), left.end());
    // Another backup's file: its lock is held by another open file (in this process here;
    // the end-to-end test has it in another daemon).
    auto hold = [&](const fs::path& p) {
        std::error_code ec;
        files::File f = files::open(p, files::Open::read, ec);
        EXPECT_TRUE(f.is_open()) << ec.message();
        EXPECT_FALSE(f.try_lock());
        return f;
    };
    files::File holder = hold(out / held);
    // The names being written into the folder, as its sealed files say (the link's and the
    // folder's too: they keep a pruning on the safe side until they go).
    EXPECT_EQ(backup2::names_being_written(out),
              (std::set<std::string>{"d.velmobak", "x.velmobak", "y.velmobak"
#ifndef _WIN32
                                     ,
                                     "l.velmobak"
#endif
              }));
    backup2::sweep_sealing(out);
    EXPECT_EQ(names(out), left);
    // Once its writer is gone, its lock with it, the next sweep takes it.
    (void)holder.close();
    backup2::sweep_sealing(out);
    left.erase(std::find(left.begin(), left.end(), held));
    EXPECT_EQ(names(out), left);

    // The next start: each note in tmp names the sealed file of a backup that never ended,
    // wherever it was made. The note goes; the file too unless a backup holds it, and a
    // note never takes a file of another form.
    write_bytes(out / stale, "sealed bytes");
    write_bytes(out / held, "sealed bytes");
    holder = hold(out / held);
    fs::create_directories(tmp_);
    write_bytes(tmp_ / ("sealing-" + hex), files::utf8_text(out / stale));
    write_bytes(tmp_ / "sealing-000000000001", files::utf8_text(out / held));
    write_bytes(tmp_ / "sealing-000000000002", files::utf8_text(out / "keep.txt"));
    backup2::sweep_tmp(tmp_);
    EXPECT_TRUE(names(tmp_).empty());
    left.push_back(held);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names(out), left);
}

// A note names its sealed file as the backup's folder was given, which on Windows may be a
// share or a "\\?\" path: full paths too, so the file goes at the next start.
TEST_F(BackupFile, ANoteNamingItsFileByALongWindowsPathIsSwept) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows spellings";
#else
    namespace files = velmo_platform::files;
    const fs::path sealed = path("out") / ".x.velmobak.0123456789ab.tmp";
    write_bytes(sealed, "sealed bytes");
    fs::create_directories(tmp_);
    write_bytes(tmp_ / "sealing-0123456789ab", files::utf8_text(L"\\\\?\\" + fs::absolute(sealed).native()));
    backup2::sweep_tmp(tmp_);
    EXPECT_TRUE(names(tmp_).empty());
    EXPECT_FALSE(fs::exists(sealed));
#endif
}

// Two backups into one folder at once: the second one's sweep leaves the first one's
// sealed file (made as it started, while it waits on its pipe), and both end whole.
TEST_F(BackupFile, BackupsIntoOneFolderAtOnce) {
    VELMOD_LINUX_ONLY("a named pipe (mkfifo)");
#ifndef _WIN32
    auto first_in = input();
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    first_in.files.push_back({"files/1", path("pipe")});
    first_in.data.messages[0].parts.push_back({"text/plain", "p", 4, 0, 0, "files/1"});
    velmo_core::Result<backup2::BackupSummary> first = velmo_core::Error::text("not run");
    std::thread t([&] { first = write(path("out/a.velmobak"), std::move(first_in)); });
    auto sealing = [&] {
        std::vector<std::string> out;
        for (auto& n : names(path("out")))
            if (backup2::is_sealing_name(n)) out.push_back(n);
        return out;
    };
    for (int i = 0; i < 2000 && sealing().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto in_flight = sealing();
    ASSERT_EQ(in_flight.size(), 1u);
    EXPECT_TRUE(in_flight[0].starts_with(".a.velmobak.")) << in_flight[0];

    auto second = write(path("out/b.velmobak"), input());
    EXPECT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(sealing(), in_flight);
    {
        std::ofstream pipe(path("pipe"), std::ios::binary);
        pipe << "pipe";
    }
    t.join();
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(entries(path("out/a.velmobak")), (std::vector<std::string>{"files/1", "manifest.json", "data.json"}));
    EXPECT_EQ(names(path("out")), (std::vector<std::string>{"a.velmobak", "b.velmobak"}));
    EXPECT_TRUE(names(tmp_).empty());
#endif
}

class OpenBackup : public velmo_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        shared_.emplace(std::move(s()));
        fs::create_directories(dir_ / "tmp");
    }
    // The store closed before its folder goes (Windows removes no file that is open).
    void TearDown() override {
        shared_.reset();
        StoreTest::TearDown();
    }
    velmo_core::Result<backup2::RestoreSummary> restore(const fs::path& p, std::optional<std::string_view> pass) {
        std::optional<crypto::ByteView> b;
        if (pass) b = crypto::as_bytes(*pass);
        return backup2::restore_backup(*shared_, p, b, dir_ / "restored", dir_ / "tmp", backup2::RestoreLimits{});
    }
    // A bare archive with one message.
    void bare(const fs::path& p) {
        backup2::DataV2 d;
        d.app = "x";
        backup2::MsgV2 m;
        m.addresses = {"+1555"};
        m.sender = "+1555";
        m.body = "bare";
        m.ts = 10;
        m.status = "received";
        m.channel = "sms";
        d.messages.push_back(m);
        velmo_test::write_zip(p, {{"data.json", backup2::write_data_json(d), true}});
    }
    std::vector<std::string> tmp_names() { return velmo_test::folder_names(dir_ / "tmp"); }
    std::optional<velmo_core::SharedStore> shared_;
};

// A backup refused for what its data holds is refused before the store is locked: the
// restore ends while another holds the store, plain or encrypted.
TEST_F(OpenBackup, RefusedWithoutTheStoreLock) {
    backup2::DataV2 d;
    d.app = "x";
    for (int i = 0; i < 3; ++i) {
        backup2::MsgV2 m;
        m.addresses = {"+1555"};
        m.sender = "+1555";
        m.body = "one of three";
        m.ts = 10 + i;
        d.messages.push_back(m);
    }
    const fs::path zip = dir_ / "three.zip", sealed = dir_ / "three.velmobak";
    velmo_test::write_zip(zip, {{"data.json", backup2::write_data_json(d), true}});
    ASSERT_TRUE(backup2::encrypt_file(zip, sealed, crypto::as_bytes(kFilePass), kCheapCosts).ok());
    backup2::RestoreLimits two;
    two.max_messages = 2;
    for (const fs::path& p : {zip, sealed}) {
        SCOPED_TRACE(p.filename().string());
        auto held = std::make_optional(shared_->lock());
        auto restore = std::async(std::launch::async, [&] {
            return backup2::restore_backup(*shared_, p, crypto::as_bytes(kFilePass), dir_ / "restored", dir_ / "tmp", two);
        });
        // The restore's end is the event; the bound only stops a restore that waits on the lock.
        const bool ended = restore.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        held.reset();
        EXPECT_TRUE(ended) << "the restore waited for the store";
        auto r = restore.get();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "the backup holds too many messages");
        EXPECT_TRUE(tmp_names().empty());
    }
    EXPECT_EQ(shared_->lock()->db.query_int("SELECT COUNT(*) FROM messages")->value_or(-1), 0);
}

TEST_F(OpenBackup, EncryptedAndBare) {
    const fs::path zip = dir_ / "b.zip";
    bare(zip);
    // A bare archive is imported whatever passphrase comes with it.
    for (std::optional<std::string_view> pass : {std::optional<std::string_view>(), std::optional<std::string_view>("x")}) {
        auto r = restore(zip, pass);
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
    EXPECT_EQ(shared_->lock()->db.query_int("SELECT COUNT(*) FROM messages")->value_or(-1), 1);
    EXPECT_TRUE(fs::exists(zip));

    const fs::path sealed = dir_ / "b.velmobak";
    ASSERT_TRUE(backup2::encrypt_file(zip, sealed, crypto::as_bytes(kFilePass), kCheapCosts).ok());
    for (std::optional<std::string_view> pass : {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
        auto r = restore(sealed, pass);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "this backup is encrypted: enter its passphrase");
        EXPECT_TRUE(tmp_names().empty());
    }
    auto wrong = restore(sealed, "not it");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message, "wrong passphrase, or the backup is damaged");
    EXPECT_TRUE(tmp_names().empty());
    auto right = restore(sealed, kFilePass);
    ASSERT_TRUE(right.ok()) << right.error().message;
    EXPECT_EQ(right->already_present, 1u);
    EXPECT_TRUE(tmp_names().empty());

    // Neither: a text file goes to the import, which refuses it.
    velmo_test::write_bytes(dir_ / "notes.bak", "just text");
    auto text = restore(dir_ / "notes.bak", std::nullopt);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, "not an VelmoMessaging backup");
}
