// The restore: the archive's checks and limits (at the limit and one past it, with small
// limits), each message's checks and effects, attachments, the merges of conversation
// settings and lists, and restoring twice or after a restore that stopped half-way.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "backup/backup2.hpp"
#include "backup/tests/backup_fixture.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/tests/spellings.hpp"
#include "store/tests/store_fixture.hpp"
#ifndef _WIN32
// Counts the heap of the thread that asks (operator new replaced for this test program); it
// measures blocks with glibc's malloc_usable_size.
#include "sync/tests/heap_counter.hpp"
#endif

namespace backup2 = velmo_core::backup2;
namespace fs = std::filesystem;
using velmo_test::Entry;
using velmo_test::read_bytes;

namespace {

backup2::MsgV2 msg(std::string sender, std::string body, int64_t ts, bool out = false) {
    backup2::MsgV2 m;
    m.addresses = {sender};
    m.sender = std::move(sender);
    m.body = std::move(body);
    m.ts = ts;
    m.outbound = out;
    m.read = out;
    m.status = out ? "sent" : "received";
    m.channel = "sms";
    return m;
}

backup2::PartV2 part(std::string file, std::string name = "photo.JPG", std::string mime = "image/jpeg") {
    return backup2::PartV2{std::move(mime), std::move(name), 3, 640, -4, std::move(file)};
}

class Restore : public velmo_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        data_.app = "1.14.0";
        data_.created = 1;
    }
    fs::path archive() const { return dir_ / "b.zip"; }
    fs::path restored() const { return dir_ / "restored"; }

    // Writes the archive: the attachment entries, then data.json (or `raw` in its place).
    void make(std::optional<std::string> raw = std::nullopt) {
        std::vector<Entry> entries = files_;
        entries.push_back({"manifest.json", "{}", true});
        entries.push_back({"data.json", raw ? *raw : backup2::write_data_json(data_), true});
        velmo_test::write_zip(archive(), entries);
    }
    velmo_core::Result<backup2::RestoreSummary> run() { return backup2::import_archive(s(), archive(), restored(), limits_); }
    std::string fails() {
        auto r = run();
        return r.ok() ? "ok" : r.error().message;
    }
    int64_t messages() { return q("SELECT COUNT(*) FROM messages"); }
    // The rows of a query, columns joined by "|", one line each.
    std::string rows(const std::string& sql) {
        std::string d = dump(sql), out;
        for (std::size_t i = 0; i < d.size(); ++i)
            if (!(d[i] == '|' && i + 1 < d.size() && d[i + 1] == '\n')) out += d[i];
        return out;
    }
    std::vector<std::string> restored_files() { return velmo_test::folder_names(restored()); }

    backup2::DataV2 data_;
    std::vector<Entry> files_;
    backup2::RestoreLimits limits_;
};

}  // namespace

TEST_F(Restore, ArchiveRefusals) {
    velmo_test::write_bytes(archive(), "not a zip at all");
    EXPECT_EQ(fails(), "not an VelmoMessaging backup");
    velmo_test::write_zip(archive(), {{"other.json", "{}", true}});
    EXPECT_EQ(fails(), "not an VelmoMessaging backup (no data)");
    EXPECT_EQ(backup2::import_archive(s(), dir_ / "missing.zip", restored(), limits_).error().message,
              "No such file or directory");

    data_.messages.push_back(msg("+15550001", "x", 1000));
    data_.format = "VELMOMESSAGING-BACKUP";
    make();
    EXPECT_EQ(fails(), "not an VelmoMessaging backup");
    data_.format = std::string(backup2::kFormat);
    data_.version = 3;
    make();
    EXPECT_EQ(fails(), "this backup is version 3, this app understands up to 2");
    make(R"({"format":"velmomessaging-backup"})");
    EXPECT_EQ(fails().rfind("not an VelmoMessaging backup: missing field `version` at line 1 column ", 0), 0u);
    EXPECT_EQ(messages(), 0);
    EXPECT_FALSE(fs::exists(restored()));
    // Versions 0 to 2 are read.
    data_.version = 0;
    make();
    EXPECT_EQ(fails(), "ok");
}

TEST_F(Restore, LimitsAtAndPastTheEdge) {
    data_.messages = {msg("+15550001", "a", 1000), msg("+15550002", "b", 2000)};
    files_ = {{"files/9", "x"}};
    make();  // 3 entries
    const std::size_t data_size = backup2::write_data_json(data_).size();
    struct Case {
        const char* what;
        backup2::RestoreLimits limits;
        std::string error;
    } cases[] = {
        {"entries past", {2, 1 << 20, 10, 10, 10}, "the backup has too many entries"},
        {"data past", {3, data_size - 1, 10, 10, 10}, "the backup's data section is too large"},
        {"messages past", {3, data_size, 10, 10, 1}, "the backup holds too many messages"},
        {"all at the edge", {3, data_size, 10, 10, 2}, "ok"},
    };
    for (const auto& c : cases) {
        limits_ = c.limits;
        EXPECT_EQ(fails(), c.error) << c.what;
        EXPECT_EQ(messages(), c.error == "ok" ? 2 : 0) << c.what;
    }
}

// A data section holding one message more than allowed, the count passing at its last
// message: refused as soon as the count passes, before the end of the entry (where a damaged
// byte would be found), with the memory of a few blocks rather than of the text.
TEST_F(Restore, TooManyMessagesRefusedAsSoonAsCounted) {
    limits_.max_messages = 100;
    for (int i = 0; i < 100; ++i) data_.messages.push_back(msg("+15550001", std::string(40000, 'a'), 1000 + i));
    data_.messages.push_back(msg("+15550001", std::string(1 << 20, 'z'), 5000));
    const std::string text = backup2::write_data_json(data_);
    // Stored as it stands, so that one byte of the last body can be damaged in the file.
    velmo_test::write_zip(archive(), {{"data.json", text, false}});
    std::string bytes = read_bytes(archive());
    const std::size_t last = bytes.rfind(std::string(64, 'z'));
    ASSERT_NE(last, std::string::npos);
    bytes[last] = 'y';
    velmo_test::write_bytes(archive(), bytes);
#ifndef _WIN32
    g_live = g_peak = 0;
    g_track = true;
#endif
    const std::string error = fails();
#ifndef _WIN32
    g_track = false;
    EXPECT_LT(g_peak, 1 << 20) << g_peak;
#endif
    EXPECT_EQ(error, "the backup holds too many messages");
    EXPECT_EQ(messages(), 0);
    EXPECT_FALSE(fs::exists(restored()));
    // Within the limit the damage is found.
    limits_.max_messages = 101;
    EXPECT_EQ(fails(), "invalid checksum");
}

TEST_F(Restore, MessageChecks) {
    const std::string s64(64, '1'), s65(65, '1');
    struct Case {
        const char* what;
        backup2::MsgV2 m;
        bool taken;
    } cases[] = {
        {"ts 0", msg("+1555", "a", 0), false},
        {"ts 1", msg("+1555", "b", 1), true},
        {"ts last of 2099", msg("+1555", "c", 4'102'444'799'999), true},
        {"ts 2100", msg("+1555", "d", 4'102'444'800'000), false},
        {"empty sender", msg("", "e", 5), false},
        {"sender 64", msg(s64, "f", 5), true},
        {"sender 65", msg(s65, "g", 5), false},
        {"body 1,000,000", msg("+1555", std::string(1'000'000, 'h'), 5), true},
        {"body 1,000,001", msg("+1555", std::string(1'000'001, 'i'), 5), false},
    };
    for (auto& c : cases) data_.messages.push_back(c.m);
    backup2::MsgV2 many = msg("+1556", "j", 5);
    many.addresses.assign(65, "+1556");
    data_.messages.push_back(many);
    many.addresses.resize(64);
    many.body = "k";
    data_.messages.push_back(many);
    backup2::MsgV2 long_address = msg("+1557", "l", 5);
    long_address.addresses.push_back(s65);
    data_.messages.push_back(long_address);
    backup2::MsgV2 parts = msg("+1558", "m", 5);
    parts.parts.assign(65, part("files/1"));
    data_.messages.push_back(parts);
    make();
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->imported, 5u);
    EXPECT_EQ(r->rejected, 8u);
    for (const auto& c : cases) {
        const std::string body = c.m.body.substr(0, 1);
        EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE substr(body,1,1)='" + body + "'"), c.taken ? 1 : 0) << c.what;
    }
}

TEST_F(Restore, MessageEffects) {
    backup2::MsgV2 queued = msg("+15550001", "queued one", 1000, true);
    queued.status = "queued";
    backup2::MsgV2 sending = msg("+15550002", "incoming sending", 2000);
    sending.status = "sending";
    backup2::MsgV2 long_status = msg("+15550003", "long status", 3000);
    long_status.status = std::string(40, 's');
    backup2::MsgV2 desktop = msg("+15550004", "desktop channel", 4000);
    desktop.channel = "desktop";
    backup2::MsgV2 mms = msg("+15550005", "mms channel", 5000);
    mms.channel = "mms12345xyz";  // cut to its first 8 characters: not a channel word
    backup2::MsgV2 mms_exact = msg("+15550005", "mms exact", 5001);
    mms_exact.channel = "mms";
    backup2::MsgV2 flagged = msg("+15550006", "starred and trashed", 6000);
    flagged.starred = true;
    flagged.trashed_ts = 123456;
    backup2::MsgV2 group = msg("+15550007", "group", 7000);
    group.addresses = {"+15550008", "+15550007", "+15550008"};
    data_.messages = {queued, sending, long_status, desktop, mms, mms_exact, flagged, group};
    make();
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->imported, 8u);
    EXPECT_EQ(rows("SELECT status, fail_reason FROM messages WHERE body IN ('queued one','incoming sending') ORDER BY ts"),
              "failed|not sent (restored from a backup)\nfailed|not sent (restored from a backup)\n");
    EXPECT_EQ(qt("SELECT status FROM messages WHERE body='long status'"), std::string(32, 's'));
    EXPECT_EQ(qt("SELECT channel FROM messages WHERE body='desktop channel'"), "sms");
    EXPECT_EQ(qt("SELECT channel FROM messages WHERE body='mms channel'"), "sms");
    EXPECT_EQ(qt("SELECT channel FROM messages WHERE body='mms exact'"), "mms");
    EXPECT_EQ(rows("SELECT starred, deleted_ts FROM messages WHERE body='starred and trashed'"), "1|123456\n");
    // The sender first and once; the other members in backup order.
    EXPECT_EQ(rows("SELECT address_raw FROM thread_members WHERE thread_id=(SELECT thread_id FROM messages WHERE "
                   "body='group') ORDER BY address_norm"),
              "+15550007\n+15550008\n");
}

TEST_F(Restore, Attachments) {
    backup2::MsgV2 a = msg("+15550001", "with parts", 1000);
    a.parts = {part("files/0001"), part("files/2", "..a..b.txt", "text/plain"), part("files/1"),
               part("files/"), part("files/1a"), part("files/1234567890"), part("files/7", "\xc3\xa9\xc3\xa9"),
               part("files/8", "noext", "image/png"), part("files/9", "x.t-x-t"), part("files/5", "doc", "application/pdf"),
               part("files/404")};
    backup2::MsgV2 b = msg("+15550002", "same entry again", 2000);
    b.parts = {part("files/2")};
    data_.messages = {a, b};
    files_ = {{"files/0001", "one"}, {"files/2", "two"}, {"files/1", "uno"}, {"files/7", "seven"},
              {"files/8", "eight"},  {"files/9", "nine"}, {"files/5", "five"}};
    make();
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->attachments, 7u);
    EXPECT_EQ(r->attachments_skipped, 5u);  // three bad names, one missing entry, one entry used again
    EXPECT_EQ(r->imported, 2u);
    EXPECT_EQ(rows("SELECT seq, mime, name, size, w, h FROM parts ORDER BY seq"),
              "0|image/jpeg|photo.JPG|3|640|0\n"
              "1|text/plain|a.b.txt|3|640|0\n"
              "2|image/jpeg|photo.JPG|3|640|0\n"
              "6|image/jpeg|file|5|640|0\n"
              "7|image/png|noext|5|640|0\n"
              "8|image/jpeg|x.t-x-t|4|640|0\n"
              "9|application/pdf|doc|4|640|0\n");
    // Files numbered by attachment, then the part's index; the extension from name or type.
    const std::string start = qt("SELECT path FROM parts WHERE seq=0").substr(restored().string().size() + 10);
    const std::string stamp = start.substr(0, start.find('-'));
    EXPECT_EQ(restored_files(), (std::vector<std::string>{
                                    "restored-" + stamp + "-1-0.jpg", "restored-" + stamp + "-2-1.txt",
                                    "restored-" + stamp + "-3-2.jpg", "restored-" + stamp + "-4-6.jpg",
                                    "restored-" + stamp + "-5-7.png", "restored-" + stamp + "-6-8.txt",
                                    "restored-" + stamp + "-7-9.bin"}));
    EXPECT_EQ(read_bytes(restored() / ("restored-" + stamp + "-2-1.txt")), "two");
    EXPECT_EQ(backup2::attachment_extension("a.abcdefgh", ""), "abcde");
    EXPECT_EQ(backup2::attachment_extension("a.mpeg4", ""), "mpeg4");
    EXPECT_EQ(backup2::attachment_extension("a.", "audio/amr"), "amr");
    EXPECT_EQ(backup2::attachment_extension("a.--", "audio/mp4"), "m4a");
    EXPECT_EQ(backup2::safe_file_name(std::string(70, 'x')), std::string(64, 'x'));
    EXPECT_EQ(backup2::safe_file_name("...."), "file");
    EXPECT_EQ(backup2::safe_file_name("a/../b.txt"), "a.b.txt");
}

// A restored attachment never replaces a file already in the folder (an earlier restore's,
// begun in the same millisecond or under a clock set back, whose message shows it): it takes
// the next numbered name.
TEST_F(Restore, AttachmentNamesAlreadyTakenStay) {
    backup2::MsgV2 a = msg("+15550001", "with a picture", 1000);
    a.parts = {part("files/1")};
    data_.messages = {a};
    files_ = {{"files/1", "new"}};
    make();
    fs::create_directories(restored());
    // Every name the first attachment can have from now until well after the restore starts:
    // a name a millisecond, so the files must be written faster than that to get ahead of the
    // clock (under wine each takes several; there the loop never ended).
    const int64_t from = velmo_platform::clock::wall_ms();
    int64_t to = from;
    while (to < velmo_platform::clock::wall_ms() + 5000) {
        if (velmo_platform::clock::wall_ms() > to + 5000)
            GTEST_SKIP() << "a file takes over a millisecond to write here: the names cannot be taken ahead of time";
        velmo_test::write_bytes(restored() / fmt::format("restored-{}-1-0.jpg", to++), "earlier");
    }
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->attachments, 1u);
    const fs::path stored = qt("SELECT path FROM parts");
    const std::string name = stored.filename().string();
    ASSERT_TRUE(name.starts_with("restored-")) << name;
    const int64_t stamp = std::stoll(name.substr(9, name.find('-', 9) - 9));
    ASSERT_TRUE(stamp >= from && stamp < to) << stamp << " not in " << from << ".." << to;
    EXPECT_EQ(name, fmt::format("restored-{}-1-0-2.jpg", stamp));
    EXPECT_EQ(read_bytes(stored), "new");
    EXPECT_EQ(read_bytes(restored() / fmt::format("restored-{}-1-0.jpg", stamp)), "earlier");
    EXPECT_EQ(restored_files().size(), static_cast<std::size_t>(to - from + 1));
}

// Attachments go into the folder they are restored to however it is spelt: "\\?\C:\...", a
// share, "\\?\UNC\...", and the paths kept for them name that folder as it was given.
TEST_F(Restore, AttachmentsIntoEachSpellingOfTheFolder) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows spellings (\\\\?\\, shares)";
#else
    const std::wstring drive = fs::absolute(dir_).native();
    ASSERT_EQ(drive.substr(1, 2), L":\\");
    const velmo_test::WineShare shared(L"velmorestore",
                                       L"restored-" + std::to_wstring(velmo_platform::process::own_id()));
    ASSERT_FALSE(shared.share().empty()) << "no wine prefix to make a share in (WINEPREFIX)";
    const std::wstring share = shared.share(), unc = L"\\\\?\\UNC\\" + share.substr(2);
    struct Case {
        std::wstring given;  // the folder restored to
        std::wstring plain;  // the same folder in the plain form the test reads it by
    };
    const Case cases[] = {
        {L"\\\\?\\" + drive + L"\\long", drive + L"\\long"},
        {share + L"\\plain", share + L"\\plain"},
        {unc + L"\\long", share + L"\\long"},
    };
    int64_t ts = 1000;
    for (const auto& c : cases) {
        const std::string given = velmo_platform::files::utf8_text(fs::path(c.given));
        backup2::MsgV2 m = msg("+15550001", "restored into " + given, ++ts);  // a new message each time
        m.parts = {part("files/1", "one.txt", "text/plain")};
        data_.messages = {m};
        files_ = {{"files/1", "one"}};
        make();
        auto r = backup2::import_archive(s(), archive(), fs::path(c.given), limits_);
        ASSERT_TRUE(r.ok()) << given << ": " << r.error().message;
        EXPECT_EQ(r->attachments, 1u) << given;
        const auto names = velmo_test::folder_names(fs::path(c.plain));
        ASSERT_EQ(names.size(), 1u) << given;
        EXPECT_EQ(read_bytes(fs::path(c.plain) / names[0]), "one") << given;
        EXPECT_EQ(qt("SELECT p.path FROM parts p JOIN messages m ON m.id = p.message_id WHERE m.ts = " +
                     std::to_string(ts)),
                  velmo_platform::files::utf8_text(fs::path(c.given) / names[0]))
            << given;
    }
#endif
}

TEST_F(Restore, AttachmentSizeLimits) {
    backup2::MsgV2 a = msg("+15550001", "first", 1000);
    a.parts = {part("files/1"), part("files/2"), part("files/3")};
    backup2::MsgV2 b = msg("+15550002", "second", 2000);
    b.parts = {part("files/4")};
    backup2::MsgV2 c = msg("+15550003", "third", 3000);
    data_.messages = {a, b, c};
    files_ = {{"files/1", std::string(10, 'a')}, {"files/2", std::string(11, 'b')}, {"files/3", std::string(5, 'c')},
              {"files/4", std::string(8, 'd')}};
    make();
    // One file at the limit is kept, one past it is skipped and the restore goes on, until
    // the total passes its limit: the restore ends there, what came before stays.
    limits_.max_attachment_bytes = 10;
    limits_.max_total_attachment_bytes = 22;
    EXPECT_EQ(fails(), "the backup's attachments exceed the size limit");
    EXPECT_EQ(messages(), 2);
    EXPECT_EQ(rows("SELECT size FROM parts ORDER BY id"), "10\n5\n");
    EXPECT_EQ(restored_files().size(), 2u);

    // Run again with room: the second message, stored without its part, gets it; the
    // first (which has its parts) and its skipped part stay as they are.
    limits_.max_total_attachment_bytes = 23;
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->imported, 1u);
    EXPECT_EQ(r->already_present, 2u);
    EXPECT_EQ(r->attachments, 1u);
    EXPECT_EQ(rows("SELECT m.body, p.size FROM parts p JOIN messages m ON m.id=p.message_id ORDER BY p.id"),
              "first|10\nfirst|5\nsecond|8\n");
    EXPECT_EQ(messages(), 3);
}

TEST_F(Restore, SameBackupTwiceImportsNothingTwice) {
    backup2::MsgV2 a = msg("+15550001", "one", 1000);
    a.parts = {part("files/1")};
    data_.messages = {a, msg("+15550001", "two", 2000, true), msg("+15550002", "three", 3000)};
    data_.templates = {{"t", "b"}};
    data_.rules = {{"body", "contains", "x", "read", true}};
    data_.blocked = {{"+15559999", "r", 1}};
    files_ = {{"files/1", "bytes"}};
    make();
    auto first = run();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->imported, 3u);
    const auto files = restored_files();
    const std::string before = rows("SELECT * FROM messages ORDER BY id") + rows("SELECT * FROM parts") +
                               rows("SELECT title FROM templates") + rows("SELECT field FROM rules") +
                               rows("SELECT address_norm FROM blocked");
    auto second = run();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->imported, 0u);
    EXPECT_EQ(second->already_present, 3u);
    EXPECT_EQ(second->attachments, 0u);
    EXPECT_EQ(restored_files(), files);
    EXPECT_EQ(rows("SELECT * FROM messages ORDER BY id") + rows("SELECT * FROM parts") + rows("SELECT title FROM templates") +
                  rows("SELECT field FROM rules") + rows("SELECT address_norm FROM blocked"),
              before);
}

TEST_F(Restore, EmptyBackupStillMakesTheFolderAndMerges) {
    data_.settings = {{"theme", "dark"}};
    make();
    auto r = run();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(fs::is_directory(restored()));
    EXPECT_EQ(qt("SELECT v FROM settings WHERE k='theme'"), "dark");
}

TEST_F(Restore, ConversationSettings) {
    data_.messages = {msg("+15550001", "a", 1000), msg("+15550001", "b", 2000, true), msg("+15550001", "c", 2000, true),
                      msg("+15550002", "d", 3000)};
    auto thread = [](std::string a) {
        backup2::ThreadV2 t;
        t.addresses = {std::move(a)};
        t.category = "personal";
        return t;
    };
    backup2::ThreadV2 one = thread("+15550001");
    one.hidden = true;
    one.muted_until = 99;
    one.category = "work";
    one.nickname = std::string(70, 'n');
    one.accent = 5;
    one.pinned_msg = backup2::PinnedRef{2000, true};
    backup2::ThreadV2 two = thread("+15550002");
    two.category = "promo";
    two.pinned_msg = backup2::PinnedRef{1, false};  // no such message
    backup2::ThreadV2 unknown = thread("+15550003");
    backup2::ThreadV2 empty;
    backup2::ThreadV2 long_address = thread(std::string(65, '1'));
    data_.threads = {one, two, unknown, empty, long_address};
    make();
    ASSERT_TRUE(run().ok());
    // A conversation pinned and archived here but neither in the backup ends neither.
    exec("UPDATE threads SET pinned=1, archived=1");
    auto r = run();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->threads_updated, 2u);
    EXPECT_EQ(rows("SELECT pinned, archived, hidden, muted_until, category, length(nickname), accent FROM threads ORDER BY id"),
              "0|0|1|99|personal|64|5\n0|0|0|0|promo|0|0\n");
    EXPECT_EQ(q("SELECT pinned_msg FROM threads ORDER BY id LIMIT 1"), q("SELECT MIN(id) FROM messages WHERE ts=2000"));
    EXPECT_EQ(q("SELECT pinned_msg IS NULL FROM threads ORDER BY id LIMIT 1 OFFSET 1"), 1);
}

TEST_F(Restore, ListsAndSettings) {
    ASSERT_TRUE(s().add_rule("body", "contains", "same", "read").ok());
    ASSERT_TRUE(s().add_template("Hello", "there").ok());
    ASSERT_TRUE(s().set_setting("kept", "mine").ok());
    ASSERT_TRUE(s().block_address("+15551111", "own reason", 77).ok());
    // 100,000 entries are looked at; the 100,001st is not.
    data_.blocked = {{std::string(65, '1'), "too long", 1}, {"+15551111", "backup reason", 1}, {"+15552222", "x", 1}};
    while (data_.blocked.size() < 100'000)
        data_.blocked.push_back({"+1" + std::to_string(5550000 + data_.blocked.size() % 3), "r", 1});
    data_.blocked.push_back({"+19990000", "r", 1});
    data_.rules = {{"body", "contains", "same", "read", true},      // already there
                   {"body", "contains", "same", "read", false},     // differs in enabled: added, disabled
                   {"sender", "equals", "+1", "block", true},       // new, twice
                   {"sender", "equals", "+1", "block", true},
                   {"body", "startswith", "x", "read", true},       // op not accepted
                   {"body", "contains", std::string(501, 'v'), "read", true},
                   {"body", "contains", std::string(500, 'v'), "archive", true},
                   {"subject", "contains", "x", "read", true},
                   {"body", "contains", "x", "delete", true}};
    data_.templates = {{"Hello", "there"}, {"hello", "there"}, {std::string(201, 't'), "b"}, {"t", std::string(5001, 'b')},
                       {"", ""}};
    for (int i = 0; i < 501; ++i) data_.settings.push_back({"s" + std::to_string(i), "v"});
    data_.settings.insert(data_.settings.begin(),
                          {{"inside_search", "1"}, {"sync_epoch:abcd", "1"}, {"debug_x", "1"}, {"Upper", "1"},
                           {std::string(65, 'k'), "1"}, {"big", std::string(2001, 'v')}, {"kept", "theirs"},
                           {"theme", "dark"}});
    make();
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(q("SELECT COUNT(*) FROM blocked"), 5);  // ours, 3 numbers, and +15552222; the 100,001st goes
    EXPECT_EQ(q("SELECT COUNT(*) FROM blocked WHERE address_norm='+19990000'"), 0);
    EXPECT_EQ(rows("SELECT reason, added_ts FROM blocked WHERE address_norm='+15551111'"), "own reason|77\n");
    EXPECT_EQ(rows("SELECT reason, added_ts FROM blocked WHERE address_norm='+15552222'"), "blocked|0\n");
    EXPECT_EQ(rows("SELECT field, op, length(value), action, enabled FROM rules ORDER BY id"),
              "body|contains|4|read|1\nbody|contains|4|read|0\nsender|equals|2|block|1\nsender|equals|2|block|1\n"
              "body|contains|500|archive|1\n");
    EXPECT_EQ(rows("SELECT title, body FROM templates ORDER BY id"), "Hello|there\nhello|there\n|\n");
    EXPECT_EQ(rows("SELECT k, v FROM settings WHERE k IN ('kept','theme','inside_search','debug_x','big','Upper',"
                   "'sync_epoch:abcd') ORDER BY k"),
              "kept|mine\ntheme|dark\n");
    // Of the 501 "s" settings, those among the first 500 entries of the list are written.
    EXPECT_EQ(q("SELECT COUNT(*) FROM settings WHERE k GLOB 's[0-9]*'"), 492);
    EXPECT_TRUE(backup2::is_portable_setting("a.b:c-d_e9", ""));
    EXPECT_FALSE(backup2::is_portable_setting("", "v"));
    EXPECT_FALSE(backup2::is_portable_setting("norm_cc", "v"));
    EXPECT_FALSE(backup2::is_portable_setting("mms_x", "v"));
    EXPECT_FALSE(backup2::is_portable_setting("autoreply_on", "v"));
    EXPECT_FALSE(backup2::is_portable_setting("capture_pdus", "v"));
    EXPECT_FALSE(backup2::is_portable_setting("send_as_mms", "v"));
}

// Each list is read one element at a time: a list of bare zeros is refused at its first
// element, and a long list of good entries costs what its merge keeps, not a parsed tree of
// the whole text (which took some 60 bytes of heap per byte of such text).
TEST_F(Restore, ListsTakeTheMemoryOfOneElement) {
    const std::string empty = backup2::write_data_json(data_);
    const std::string thread =
        R"({"addresses":["+15550001"],"pinned":true,"archived":false,"hidden":false,"muted_until":0,)"
        R"("category":"personal","nickname":"","accent":0})";
    struct Case {
        std::string list;
        std::string item;
        std::string error;  // its start; empty: accepted
    } cases[] = {
        {"threads", "0", "not an VelmoMessaging backup: invalid type: integer `0`, expected struct ThreadV2 at line 1"},
        {"blocked", "0", "not an VelmoMessaging backup: invalid type: integer `0`, expected a tuple of size 3 at line 1"},
        {"rules", "0", "not an VelmoMessaging backup: invalid type: integer `0`, expected a tuple of size 5 at line 1"},
        {"templates", "[]", "not an VelmoMessaging backup: invalid length 0, expected a tuple of size 2 at line 1"},
        {"settings", "0", "not an VelmoMessaging backup: invalid type: integer `0`, expected a tuple of size 2 at line 1"},
        {"threads", thread, ""},
        {"rules", R"(["sender","equals","+1","block",true])", ""},
        {"settings", R"(["theme","dark"])", ""},
    };
    constexpr std::size_t kText = 1 << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list + " of " + c.item);
        std::string items = c.item;
        while (items.size() < kText) (items += ',') += c.item;
        std::string text = empty;
        const std::string key = "\"" + c.list + "\":[";
        text.insert(text.find(key) + key.size(), items);
        make(text);
#ifndef _WIN32
        g_live = g_peak = 0;
        g_track = true;
#endif
        auto r = run();
#ifndef _WIN32
        g_track = false;
#endif
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.error().message;
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error);
        }
#ifndef _WIN32
        // The text itself (read into a growing buffer) and little more.
        EXPECT_LT(g_peak, static_cast<long long>(4 * text.size())) << g_peak;
#endif
    }
    EXPECT_EQ(q("SELECT COUNT(*) FROM rules"), 1000);  // the merge looks at the first 1,000
    EXPECT_EQ(qt("SELECT v FROM settings WHERE k='theme'"), "dark");
}
