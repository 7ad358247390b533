// The backup routes and the local-file routes through the dispatcher, on a real store and
// real files: refusals in their order, the weekly switch, the recovery key, a backup made and
// restored, the history saved into Documents, and a dropped file staged for sending.
#include "desktop/web/web_backup.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#include <cstdlib>
#include <fmt/format.h>

#include <fstream>

#include "backup/tests/backup_fixture.hpp"
#include "core/text.hpp"
#include "desktop/autobackup.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/env.hpp"
#include "desktop/tests/file_helpers.hpp"
#include "desktop/web/web_files.hpp"
#include "platform/tests/test_folder.hpp"
#include "store/tests/store_fixture.hpp"

namespace web = velmo_desktop::web;
namespace autobackup = velmo_desktop::autobackup;
namespace backup2 = velmo_core::backup2;
namespace fs = std::filesystem;
namespace files = velmo_platform::files;
using web::Json;
using web::Method;

namespace {

using velmo_test::ScopedEnv;

// The user's home and Documents folders live under user_, apart from home(), the app's own data
// folder. The tests need the two apart, since the routes accept files from the first and refuse
// them from the second.
class BackupRoutes : public velmo_test::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // The folder is emptied before use, because a file left by a run that was cut short would
        // change the numbered names and the listings the tests expect.
        user_ = velmo_test::test_folder("velmo-user");
        fs::remove_all(user_);
        fs::create_directories(user_);
        home_env_.emplace("HOME", user_.string());
        // Docs is named here but not created, so the first save has to make it, and
        // SaveToDocuments can check the mode it was given.
        docs_env_.emplace("XDG_DOCUMENTS_DIR", (user_ / "Docs").string());
    }
    void TearDown() override { fs::remove_all(user_); }

    // Status and parsed body come back as one pair, so a refusal can be compared whole with
    // std::pair(status, error(text)).
    std::pair<uint16_t, Json> get(const std::string& path, const std::string& query = {}) {
        return json_of(dispatch(Method::Get, path, query));
    }
    std::pair<uint16_t, Json> post(const std::string& path, Json body) {
        return json_of(dispatch(Method::Post, path, {}, std::move(body)));
    }
    static Json error(const std::string& text) { return Json{{"error", text}}; }
    // A failed ASSERT ends this helper and not the test that called it; the test then runs on
    // without the message.
    void add(const std::string& from, const std::string& body, int64_t ts) {
        ASSERT_TRUE(app().lock_store()->insert_message(velmo_test::test_message({from}, body, ts)).ok());
    }

    fs::path user_;
    std::optional<ScopedEnv> home_env_, docs_env_;
};

}  // namespace

TEST(BackupText, Helpers) {
    const std::string hex64 = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
    std::string grouped;
    // Digits are put in groups of four, with a hyphen before digits 4, 12, 20 and a space with a
    // tab before 8, 16, 24. The text starts "0123-4567", then the blank and "89AB-CDEF", so both
    // kinds of separator have to be dropped.
    for (std::size_t i = 0; i < hex64.size(); ++i) grouped += (i && i % 4 == 0 ? (i % 8 ? "-" : " \t") : "") + hex64.substr(i, 1);
    std::string lower = hex64;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(web::clean_key_text(grouped), lower);
    // Text that is not 64 hex digits is a passphrase and comes back as typed. Dropping its hyphen
    // or its space would turn it into another passphrase.
    EXPECT_EQ(web::clean_key_text("my pass-phrase"), "my pass-phrase");
    // This has the length of a key, 63 hex digits and a "g", yet it is no key, so even its capital
    // letters must stay.
    EXPECT_EQ(web::clean_key_text(hex64.substr(1) + "g"), hex64.substr(1) + "g");

    // No passphrase at all is not a short one: it stands for the computer's own key. Seven
    // characters are one too few, and eight accented letters, 16 bytes in UTF-8, are enough.
    EXPECT_FALSE(web::passphrase_too_short(std::nullopt));
    EXPECT_TRUE(web::passphrase_too_short(std::string("1234567")));
    EXPECT_FALSE(web::passphrase_too_short(std::string("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")));

    EXPECT_TRUE(web::has_hidden_part("/home/u/.ssh/id"));
    // "." and ".." start with a dot but are steps in a path, not hidden names.
    EXPECT_FALSE(web::has_hidden_part("/home/u/./a/../b"));
    EXPECT_FALSE(web::has_hidden_part("/"));
    EXPECT_EQ(web::lower_extension("/a/B.JPG"), "jpg");
    // The leading dot of ".bashrc" belongs to the name, so there is no extension, just as for
    // "noext".
    EXPECT_EQ(web::lower_extension("/a/.bashrc"), std::nullopt);
    EXPECT_EQ(web::lower_extension("/a/noext"), std::nullopt);
    EXPECT_EQ(web::local_file_type(std::string("docx")),
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    EXPECT_EQ(web::local_file_type(std::string("m4a")), "audio/mp4");
    // A missing extension and an unlisted one both fall back to the general binary type.
    EXPECT_EQ(web::local_file_type(std::nullopt), "application/octet-stream");
    EXPECT_EQ(web::local_file_type(std::string("exe")), "application/octet-stream");

    // A file link keeps its "+"; the rest is decoded as the query decoder does.
    struct Case {
        // An escape that is broken or cut short ("%zz", "%4", "%") stays as written. "%ff" does
        // decode, but to a byte that is not valid UTF-8, so the replacement character takes its
        // place.
        std::string in, out;
    } cases[] = {{"/a+b%20c", "/a+b c"}, {"%41", "A"}, {"%zz", "%zz"}, {"%4", "%4"}, {"%", "%"}, {"%ff", "\xef\xbf\xbd"}};
    for (const auto& c : cases) EXPECT_EQ(web::decode_file_path(c.in), c.out) << c.in;
    EXPECT_EQ(web::percent_decode("a+b"), "a b");

    // Names from conversation data never leave the folder or split a line.
    struct Name {
        // What precedes the last slash or backslash goes, then leading dots and control
        // characters, among them the two-byte U+0085. When nothing is left, as with "/" or "...",
        // the name becomes "file.md".
        std::string in, out;
    } names[] = {{"History - Ann - 2026-03-12.md", "History - Ann - 2026-03-12.md"},
                 {"../../etc/passwd", "passwd"},
                 {"a/b\\c.md", "c.md"},
                 {"..hidden.md", "hidden.md"},
                 {"line\r\nbreak\x7f.md", "linebreak.md"},
                 {"x\xc2\x85y.md", "xy.md"},
                 {"/", "file.md"},
                 {"...", "file.md"},
                 {"", "file.md"}};
    for (const auto& n : names) EXPECT_EQ(web::safe_document_name(n.in), n.out) << n.in;
}

// Only a regular file is a backup to restore; a pipe is refused at once (an open of it
// would wait for a writer for ever).
TEST_F(BackupRoutes, BackupFileArg) {
    VELMOD_NEEDS_LINKS();
    // One byte is enough for the accepted file: this check goes by the path, the kind of file and
    // the extension, and leaves the content to the restore.
    velmo_test::write_bytes(user_ / "good.velmobak", "x");
    fs::create_directories(user_ / "folder.bak");
    velmo_test::make_link(user_ / "good.velmobak", user_ / "link.velmobak");
#ifndef _WIN32  // Windows has no pipes among its files
    ASSERT_EQ(::mkfifo((user_ / "pipe.bak").c_str(), 0600), 0);
#endif
    velmo_test::write_bytes(user_ / "notes.txt", "x");
    // "good.velmobak" exists in user_ but is refused here as a relative path. notes.txt is refused
    // for its extension, and on Windows, where no pipe was made, pipe.bak is refused as missing.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {(user_ / "good.velmobak").string(), true}, {std::nullopt, false},
        {"good.velmobak", false},                   {(user_ / "folder.bak").string(), false},
        {(user_ / "link.velmobak").string(), false}, {(user_ / "pipe.bak").string(), false},
        {(user_ / "gone.bak").string(), false},     {(user_ / "notes.txt").string(), false}};
    for (const auto& [given, ok] : cases) EXPECT_EQ(web::backup_file_arg(given).has_value(), ok) << given.value_or("none");
#ifndef _WIN32
    // The reader refuses the pipe by itself too, without relying on a check made earlier by its
    // caller. If it opened the pipe first, the test would hang here.
    EXPECT_EQ(web::read_at_most(user_ / "pipe.bak", 10).error().message, "not a regular file");
#endif
}

TEST_F(BackupRoutes, SaveToDocuments) {
    const fs::path folder = user_ / "Docs" / "Velmo Plus";
    struct Case {
        // The cases share one folder and run in order: the second "History.md" finds the first and
        // becomes "History (1).md". A name without an extension gets ".md", while "archive.tar.gz"
        // keeps its own.
        std::string name, file;
    } cases[] = {{"History.md", "History.md"},    {"History.md", "History (1).md"}, {"notes", "notes.md"},
                 {"archive.tar.gz", "archive.tar.gz"}, {"../../evil.md", "evil.md"},     {"\n", "file.md"}};
    for (const auto& c : cases) {
        auto r = web::save_to_documents(c.name, "text of " + c.name);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(*r, (folder / c.file).string());
        EXPECT_EQ(velmo_test::read_bytes(files::utf8_path(*r)), "text of " + c.name);
        velmo_test::expect_mode(files::utf8_path(*r), 0600u);  // a conversation is the user's alone
    }
    // Joined to Docs/Velmo Plus as given, "../../evil.md" would have landed exactly here, two
    // folders up.
    EXPECT_FALSE(fs::exists(user_ / "evil.md"));
    // A name of sixty four-byte characters (what a nickname may give) is cut by bytes, on a
    // character boundary, its extension kept, and every numbered name after it fits too.
    std::string rare;
    // Sixty characters of four bytes make 240 bytes, or 243 with ".md". With forty more letters it
    // is 283, past the 255 bytes that common file systems allow for a name.
    for (int i = 0; i < 60; ++i) rare += "\xF0\xA0\x80\x8B";
    // The first and third names are equal, so the third has to be numbered after the cut. The
    // number must fit as well, which is why the bound below applies to each of them.
    for (const std::string& name : {rare + ".md", rare + std::string(40, 'x') + ".md", rare + ".md"}) {
        auto r = web::save_to_documents(name, "long");
        ASSERT_TRUE(r.ok()) << r.error().message;
        const std::string saved = files::utf8_text(files::utf8_path(*r).filename());
        EXPECT_TRUE(saved.ends_with(".md")) << saved;
        EXPECT_LE(saved.size(), 210u) << saved;
        // Repairing valid UTF-8 changes nothing, so equality shows that the cut did not split a
        // four-byte character.
        EXPECT_EQ(velmo_core::text::repair_utf8(saved), saved);
        EXPECT_EQ(velmo_test::read_bytes(files::utf8_path(*r)), "long");
    }
    // The folders made on the way are 0700; a folder that was there keeps its mode.
    velmo_test::expect_mode(folder, 0700u);
    velmo_test::expect_mode(folder.parent_path(), 0700u);
    // The folder is given a mode the code would not choose itself, so that a save which set the
    // mode again would show.
    fs::permissions(folder, fs::perms(0750));
    ASSERT_TRUE(web::save_to_documents("again.md", "x").ok());
    velmo_test::expect_mode(folder, 0750u);
    // Without XDG_DOCUMENTS_DIR: Documents in the home folder; without a home: refused.
    {
        // These variables are unset within this block alone. The part after it needs
        // XDG_DOCUMENTS_DIR and HOME back, or its save would fail for another reason.
        ScopedEnv none("XDG_DOCUMENTS_DIR", std::nullopt);
        auto r = web::save_to_documents("a.md", "x");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, (user_ / "Documents" / "Velmo Plus" / "a.md").string());
        ScopedEnv no_home("HOME", std::nullopt);
        // USERPROFILE is where Windows names the home folder, so it has to go too before there is
        // no home left to find.
        ScopedEnv no_profile("USERPROFILE", std::nullopt);
        EXPECT_EQ(web::save_to_documents("a.md", "x").error().message, "no home folder");
    }
    // Every name taken.
    for (int i = 1; i <= 999; ++i) velmo_test::write_bytes(folder / fmt::format("full ({}).md", i), "");
    velmo_test::write_bytes(folder / "full.md", "");
    EXPECT_EQ(web::save_to_documents("full.md", "x").error().message, "could not find a free file name");
}

TEST_F(BackupRoutes, HistorySave) {
    add("+15550001", "hello", 1700000000000);
    // The store holds a single message, so this query gives the thread that the insert made for
    // it.
    const int64_t thread = app().lock_store()->db.query_int("SELECT thread_id FROM messages")->value_or(-1);
    // The nickname goes into the file name, so it carries a climb out of the folder, a line break
    // and a slash. The check on parent_path below shows that none of them moved the file.
    ASSERT_TRUE(app().lock_store()->set_thread_nickname(thread, "../../Ann\n/x").ok());
    open_key();
    // The id must be a number and not negative. The text "1" is not converted but refused in the
    // same words as -1.
    EXPECT_EQ(post("/api/history/save", Json{{"id", -1}}), std::pair(uint16_t{400}, error("id needed")));
    EXPECT_EQ(post("/api/history/save", Json{{"id", "1"}}), std::pair(uint16_t{400}, error("id needed")));
    auto [status, body] = post("/api/history/save", Json{{"id", thread}, {"tz", 60}});
    ASSERT_EQ(status, 200) << body.dump();
    const fs::path saved = body["path"].get<std::string>();
    EXPECT_EQ(saved.parent_path(), user_ / "Docs" / "Velmo Plus");
    EXPECT_NE(velmo_test::read_bytes(saved).find("hello"), std::string::npos);
    // A nickname of sixty four-byte letters: saved under a name the file system takes, with
    // its date and extension.
    std::string rare;
    for (int i = 0; i < 60; ++i) rare += "\xF0\xA0\x80\x8B";
    ASSERT_TRUE(app().lock_store()->set_thread_nickname(thread, rare).ok());
    auto [long_status, long_body] = post("/api/history/save", Json{{"id", thread}, {"tz", 60}});
    ASSERT_EQ(long_status, 200) << long_body.dump();
    const std::string name = files::utf8_text(files::utf8_path(long_body["path"].get<std::string>()).filename());
    EXPECT_TRUE(name.starts_with("History - \xF0\xA0\x80\x8B")) << name;
    EXPECT_TRUE(name.ends_with(".md")) << name;
    // "History - " takes 10 bytes and the whole nickname 240, so the date and ".md" would pass
    // 255. The nickname has to be shortened, because the ending must survive. No number is needed
    // here, hence a tighter bound than the 210 for numbered names.
    EXPECT_LE(name.size(), 200u) << name;
}

TEST_F(BackupRoutes, BackupKeyIsTheOwnKeyNotTheIdentityKey) {
    open_key();
    auto [status, body] = get("/api/backup/key");
    ASSERT_EQ(status, 200);
    const auto& priv = app().link_server()->identity.private_key;
    EXPECT_EQ(body["key"], web::recovery_key_text(priv));
    std::string digits;
    // Without its hyphens and in lower case, the text on the page must be the very key the weekly
    // backup uses; otherwise a key the user wrote down would open none of those backups.
    for (char c : body["key"].get<std::string>())
        if (c != '-') digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(digits, autobackup::own_key(priv));
    // The user is meant to keep a copy of the recovery key, so it must not be the identity's
    // private key written in hex.
    EXPECT_NE(digits, velmo_core::text::to_hex(priv));
}

TEST_F(BackupRoutes, AutoSwitchAndState) {
    open_key();
    auto [s0, state] = get("/api/backup/auto");
    // With nothing stored yet the switch is on: being off is what leaves a marker in the data
    // folder, so a new installation makes backups without being asked.
    EXPECT_EQ(state, (Json{{"on", true}, {"last", 0}, {"name", ""}, {"error", ""}, {"key_saved", false}}));
    struct Tz {
        std::string query;
        // The value expected after the request, in a running sequence: a value out of range or
        // unreadable keeps the one before. So 901 leaves -900 and "abc" leaves 900. "%2B60"
        // decodes to "+60" and counts as 60, while "6%200" decodes to "6 0", is no number, and
        // leaves 60.
        int64_t after;
    } tzs[] = {{"tz=-900", -900}, {"tz=901", -900}, {"tz=900", 900}, {"tz=-901", 900},
               {"tz=abc", 900},   {"tz=", 900},     {"tz=%2B60", 60}, {"tz=6%200", 60}};
    for (const auto& t : tzs) {
        EXPECT_EQ(get("/api/backup/auto", t.query).first, 200);
        EXPECT_EQ(autobackup::tz_offset_minutes().load(), t.after) << t.query;
    }
    // The offset belongs to the whole process and not to one app, so it is put back to 0 for the
    // tests that run after this one.
    autobackup::tz_offset_minutes().store(0);

    EXPECT_EQ(post("/api/backup/auto", Json{{"on", false}}).second, (Json{{"ok", true}, {"on", false}}));
    EXPECT_FALSE(autobackup::is_enabled(home()));
    // Just the JSON value false switches the backups off. The text "no", or a body without "on" as
    // further down, switches them on.
    EXPECT_EQ(post("/api/backup/auto", Json{{"on", "no"}}).second, (Json{{"ok", true}, {"on", true}}));
    EXPECT_TRUE(autobackup::is_enabled(home()));
    // Switching on reports a marker that cannot be removed.
    fs::create_directories(autobackup::off_marker(home()) / "inside");
    // The marker is now a folder with something in it, which a plain remove cannot delete. "on"
    // repeats what was asked for and "ok" tells that it failed; the backups stay off.
    EXPECT_EQ(post("/api/backup/auto", Json::object()).second, (Json{{"ok", false}, {"on", true}}));
    EXPECT_FALSE(autobackup::is_enabled(home()));

    EXPECT_EQ(post("/api/backup/key/saved", Json::object()), std::pair(uint16_t{200}, Json{{"ok", true}}));
    EXPECT_EQ(get("/api/backup/auto").second["key_saved"], true);
    // A mark that cannot be written is reported.
    fs::remove(autobackup::backups_file(home(), ".key-saved"));
    // A folder with content stands where the mark's file should go, so the write fails. The page
    // must hear of it, or it would take the key as recorded.
    fs::create_directories(autobackup::backups_file(home(), ".key-saved") / "inside");
    EXPECT_EQ(post("/api/backup/key/saved", Json::object()),
              std::pair(uint16_t{500}, error("could not record that the key was saved")));

    autobackup::set_last_error(home(), "12 the disk is full");
    // The name and time of the last backup come from the files in the folder, not from a record,
    // so a one-byte file with a fitting name is enough. The error set just before is still
    // reported beside it.
    velmo_test::write_bytes(autobackup::backups_file(home(), "velmo20260101-000000.velmobak"), "x");
    auto [s1, later] = get("/api/backup/auto");
    EXPECT_EQ(later["error"], "12 the disk is full");
    EXPECT_EQ(later["name"], "velmo20260101-000000.velmobak");
    EXPECT_GT(later["last"].get<int64_t>(), 0);
}

TEST_F(BackupRoutes, BackupListing) {
    open_key();
    fs::create_directories(user_ / "backups here");
    // a.velmobak must be listed as encrypted and b.zip as not. c.txt is no backup by its extension
    // and is left out, which makes two entries.
    velmo_test::write_bytes(user_ / "backups here" / "a.velmobak", "YXBK1 and more");
    velmo_test::write_bytes(user_ / "backups here" / "b.zip", "PK");
    velmo_test::write_bytes(user_ / "backups here" / "c.txt", "x");
    auto [status, body] = get("/api/backup", "dir=" + web::percent_decode((user_ / "backups here").string()));
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["dir"], (user_ / "backups here").string());
    EXPECT_EQ(body["own"], autobackup::backups_folder(home()).string());
    EXPECT_EQ(body["files"].size(), 2u);
    for (const auto& f : body["files"]) EXPECT_EQ(f["encrypted"], f["name"] == "a.velmobak");
    // The expected list is built from the drives of the machine running the test: a root "C:\"
    // gives the name "Drive C:", and a system without drive letters gives an empty list.
    Json drives = Json::array();
    for (const auto& root : velmo_test::drive_roots())
        drives.push_back({{"name", "Drive " + root.string().substr(0, 1) + ":"}, {"path", root.string()}});
    EXPECT_EQ(body["drives"], drives);
    // The own folder, missing: an empty list.
    auto own = get("/api/backup");
    EXPECT_EQ(own.first, 200);
    EXPECT_EQ(own.second["files"], Json::array());
    // Listing a folder outside the home folder and the drives is answered with 403, while a backup
    // run into such a folder gets the same words with 400.
    EXPECT_EQ(get("/api/backup", "dir=" + velmo_test::kSystemFolder.string()),
              std::pair(uint16_t{403}, error("choose a folder in your home folder or on a drive")));
}

TEST_F(BackupRoutes, RunRefusalsInOrder) {
    open_key();
    // The first body is wrong twice, with a short passphrase and a relative folder, and the
    // passphrase is named first. The third has exactly eight characters, so that its folder is
    // what gets refused. A hidden folder inside the home folder counts as outside.
    struct Case {
        Json body;
        std::string error;
    } cases[] = {
        {Json{{"dir", "backups"}, {"passphrase", "1234567"}}, "the passphrase needs at least 8 characters"},
        {Json{{"dir", "backups"}}, "the folder must be a full path"},
        {Json{{"dir", (velmo_test::kSystemFolder / "x").string()}, {"passphrase", "12345678"}},
         "choose a folder in your home folder or on a drive"},
        {Json{{"dir", (user_ / ".hidden").string()}}, "choose a folder in your home folder or on a drive"},
    };
    for (const auto& c : cases) EXPECT_EQ(post("/api/backup/run", c.body), std::pair(uint16_t{400}, error(c.error))) << c.body;
}

// A backup made from the page and restored through the page: with a passphrase into a
// folder of the user's, and with the computer's own key into the backups folder.
TEST_F(BackupRoutes, RunAndRestore) {
    open_key();
    add("+15550001", "first", 1000);
    add("+15550002", "second", 2000);
    // This folder does not exist yet; the run has to create it.
    const fs::path out = user_ / "out";
    auto [status, made] = post("/api/backup/run", Json{{"dir", out.string()}, {"passphrase", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}});
    ASSERT_EQ(status, 200) << made.dump();
    EXPECT_EQ(made["own_key"], false);
    EXPECT_EQ(made["messages"], 2);
    EXPECT_EQ(made["attachments"], 0);
    EXPECT_EQ(made["fetched_left_out"], 0);
    EXPECT_EQ(made["dir"], out.string());
    const fs::path file = out / made["name"].get<std::string>();
    ASSERT_TRUE(backup2::is_encrypted_backup(file));

    // A relative path, a missing file and a link share one answer, given before the restore looks
    // into any file.
    EXPECT_EQ(post("/api/backup/restore", Json{{"path", "relative.velmobak"}}),
              std::pair(uint16_t{400}, error("choose a backup file from the list")));
    EXPECT_EQ(post("/api/backup/restore", Json{{"path", (out / "none.velmobak").string()}}),
              std::pair(uint16_t{400}, error("choose a backup file from the list")));
    if (!velmo_test::under_wine()) {  // which makes no links
        velmo_test::make_link(file, out / "link.velmobak");
        EXPECT_EQ(post("/api/backup/restore", Json{{"path", (out / "link.velmobak").string()}}),
                  std::pair(uint16_t{400}, error("choose a backup file from the list")));
    }
    // This path passes the check of the file itself, being absolute, regular and rightly named. It
    // is then refused for its place, the app's own data folder, with 403 instead of 400.
    velmo_test::write_bytes(home() / "inside.velmobak", "x");
    EXPECT_EQ(post("/api/backup/restore", Json{{"path", (home() / "inside.velmobak").string()}}),
              std::pair(uint16_t{403}, error("choose a backup in your home folder or on a drive")));
    const uint64_t before = app().changes->current();
    EXPECT_EQ(post("/api/backup/restore", Json{{"path", file.string()}, {"passphrase", "wrong one"}}),
              std::pair(uint16_t{400},
                        error("wrong passphrase or key: type the passphrase this backup was made with, or its recovery key")));
    // The change counter must move even though the restore failed and imported nothing.
    EXPECT_GT(app().changes->current(), before);
    auto [rs, restored] = post("/api/backup/restore",
                               Json{{"path", file.string()}, {"passphrase", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}});
    ASSERT_EQ(rs, 200) << restored.dump();
    // The messages are still in the store they came from, so both are recognised and neither is
    // added twice. Their two numbers have no names, hence "unnamed" is 2.
    EXPECT_EQ(restored, (Json{{"ok", true}, {"imported", 0}, {"already_present", 2}, {"attachments", 0}, {"rejected", 0},
                              {"unnamed", 2}}));

    // The own key, into the backups folder, which is then pruned.
    fs::create_directories(autobackup::backups_folder(home()));
    // Nine older files and the new backup make ten, and the two oldest by name must be gone
    // afterwards. The two-digit day keeps the order of the names the order of the dates.
    for (int i = 1; i <= 9; ++i)
        velmo_test::write_bytes(autobackup::backups_file(home(), fmt::format("velmo202001{:02}-000000.velmobak", i)), "x");
    // An empty folder, as the page's default choice sends it, is the backups folder.
    auto [os, own] = post("/api/backup/run", Json{{"dir", ""}, {"passphrase", ""}});
    ASSERT_EQ(os, 200) << own.dump();
    EXPECT_EQ(own["own_key"], true);
    EXPECT_EQ(own["dir"], autobackup::backups_folder(home()).string());
    EXPECT_FALSE(fs::exists(autobackup::backups_file(home(), "velmo20200101-000000.velmobak")));
    EXPECT_FALSE(fs::exists(autobackup::backups_file(home(), "velmo20200102-000000.velmobak")));
    const fs::path own_file = autobackup::backups_file(home(), own["name"].get<std::string>());
    // Restored with the typed recovery key (upper case, in groups), and with no key at all.
    const std::string typed = web::recovery_key_text(app().link_server()->identity.private_key);
    // The typed text only works if its groups and capitals are undone before use. Without a
    // passphrase the restore takes the computer's own key by itself.
    for (const Json& body : {Json{{"path", own_file.string()}, {"passphrase", typed}}, Json{{"path", own_file.string()}}}) {
        auto [s, r] = post("/api/backup/restore", body);
        ASSERT_EQ(s, 200) << r.dump();
        EXPECT_EQ(r["already_present"], 2);
    }
    // No working file may stay behind, neither from the restores that worked nor from the one with
    // the wrong passphrase.
    EXPECT_TRUE(velmo_test::folder_names(home() / "tmp").empty());
}

TEST_F(BackupRoutes, RestoreIntoAnEmptyStore) {
    open_key();
    // A bare archive made elsewhere: the passphrase is not asked for.
    backup2::DataV2 d;
    d.app = "x";
    backup2::MsgV2 m;
    m.addresses = {"+15550009"};
    m.sender = "+15550009";
    m.body = "from a bare archive";
    m.ts = 5000;
    m.status = "received";
    m.channel = "sms";
    // The last field names the archive entry that holds the content, and the size 2 is the length
    // of "hi".
    m.parts = {backup2::PartV2{"text/plain", "n.txt", 2, 0, 0, "files/1"}};
    d.messages.push_back(m);
    velmo_test::write_zip(user_ / "bare.zip", {{"files/1", "hi"}, {"data.json", backup2::write_data_json(d), true}});
    auto [s, r] = post("/api/backup/restore", Json{{"path", (user_ / "bare.zip").string()}, {"passphrase", "ignored!"}});
    ASSERT_EQ(s, 200) << r.dump();
    EXPECT_EQ(r, (Json{{"ok", true}, {"imported", 1}, {"already_present", 0}, {"attachments", 1}, {"rejected", 0},
                       {"unnamed", 1}}));  // the backup carries no names: +15550009 shows as a number
    const std::string path = app().lock_store()->db.query_text("SELECT path FROM parts")->value_or("");
    // The stored path points to a file unpacked into the data folder, so the attachment no longer
    // depends on the archive.
    EXPECT_EQ(fs::path(path).parent_path(), home() / "restored");
    EXPECT_EQ(velmo_test::read_bytes(path), "hi");
    // A file that is not a backup: the import's own words.
    velmo_test::write_bytes(user_ / "notes.bak", "hello");
    // The name ends in .bak and passes the file check, so this refusal can only come from reading
    // the content.
    EXPECT_EQ(post("/api/backup/restore", Json{{"path", (user_ / "notes.bak").string()}}),
              std::pair(uint16_t{400}, error("not an VelmoMessaging backup")));
}

TEST_F(BackupRoutes, UploadLocal) {
    VELMOD_NEEDS_LINKS();
    open_key();
    // Writes a file and returns its link without escaping the path, which is why the name with a
    // space gets a link written by hand below.
    auto file = [&](const std::string& rel, std::size_t size) {
        fs::create_directories((user_ / rel).parent_path());
        velmo_test::write_bytes(user_ / rel, std::string(size, 'z'));
        return "file://" + (user_ / rel).string();
    };
    const std::string spaced = "file://" + user_.string() + "/a%20b.JPG";
    file("a b.JPG", 10);
    // Blanks and line ends around the link are dropped before it is read. The type is found
    // although the extension is in capitals.
    auto [s, staged] = post("/api/upload-local", Json{{"uri", "  " + spaced + "\n"}});
    ASSERT_EQ(s, 200) << staged.dump();
    EXPECT_EQ(staged["name"], "a b.JPG");
    EXPECT_EQ(staged["mime"], "image/jpeg");
    EXPECT_EQ(staged["size"], 10);
    const std::string id = staged["id"];
    EXPECT_EQ(velmo_test::read_bytes(home() / "outbox" / (id + ".bin")), std::string(10, 'z'));
    // "localhost" after the scheme names the same file; "+" stays a plus sign.
    file("c+d.txt", 3);
    auto plus = post("/api/upload-local", Json{{"uri", "file://localhost" + user_.string() + "/c+d.txt"}});
    ASSERT_EQ(plus.first, 200) << plus.second.dump();
    EXPECT_EQ(plus.second["name"], "c+d.txt");
    EXPECT_EQ(plus.second["mime"], "text/plain");

    const std::string outside = "that file is not in your home folder or on a drive";
    fs::create_directories(user_ / ".ssh");
    velmo_test::write_bytes(user_ / ".ssh" / "id", "secret");
    velmo_test::write_bytes(user_ / ".netrc", "secret");
    // Nothing in "keys/id" looks hidden, so the path has to be judged after its links are
    // followed. The two links below do the same for a hidden file and for a file outside the home
    // folder.
    velmo_test::make_folder_link(user_ / ".ssh", user_ / "keys");
    velmo_test::make_link(user_ / ".netrc", user_ / "netrc.txt");
    velmo_test::make_link(velmo_test::kSystemFile, user_ / "host.txt");
    velmo_test::write_bytes(home() / "inside.txt", "data folder");
    // Building this table also writes exact.bin and empty.txt, through the calls to file() in it,
    // so both exist before the loop starts. 25 MB is 25 * 1024 * 1024 = 26,214,400 bytes, and
    // exact.bin is one byte over.
    struct Case {
        std::string uri;
        uint16_t status;
        std::string error;
    } cases[] = {
        {"FILE://" + user_.string() + "/a%20b.JPG", 400, "that is not a file on this computer"},
        {"http://x/y", 400, "that is not a file on this computer"},
        {"file://" + user_.string() + "/missing.txt", 400, "that file is not there any more"},
        {"file://" + user_.string() + "/.ssh/id", 403, outside},
        {"file://" + user_.string() + "/keys/id", 403, outside},     // a visible link into a hidden folder
        {"file://" + user_.string() + "/netrc.txt", 403, outside},   // a visible link to a hidden file
        {"file://" + user_.string() + "/host.txt", 403, outside},    // a link out of the home folder
        {"file://" + user_.string(), 403, outside},                  // a folder
        {"file://" + (home() / "inside.txt").string(), 403, outside},
        {"file://relative.txt", 400, "that file is not there any more"},
        {file("exact.bin", 26'214'401), 413, "that file is too large to send (25 MB)"},
        {file("empty.txt", 0), 400, "that file is empty"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(post("/api/upload-local", Json{{"uri", c.uri}}), std::pair(c.status, error(c.error))) << c.uri;
    // Writing exact.bin again with one byte less puts it right on the limit, which is still
    // accepted.
    auto exact = post("/api/upload-local", Json{{"uri", file("exact.bin", 26'214'400)}});
    EXPECT_EQ(exact.first, 200);
    EXPECT_EQ(exact.second["size"], 26'214'400);
    EXPECT_EQ(exact.second["mime"], "application/octet-stream");

    // A staging that fails leaves no file in the outbox.
    const auto outbox_before = velmo_test::folder_names(home() / "outbox");
    // Without this table the upload cannot be recorded, and a copy left in the outbox would belong
    // to nothing.
    ASSERT_TRUE(app().lock_store()->db.exec("DROP TABLE sync_uploads").ok());
    EXPECT_EQ(post("/api/upload-local", Json{{"uri", spaced}}), std::pair(uint16_t{500}, error("could not keep the file")));
    EXPECT_EQ(velmo_test::folder_names(home() / "outbox"), outbox_before);
}

// On Windows a local file may be named with "\\?\": the file is found. (A file on a share
// is the Windows end-to-end test's: under wine a share's files lie where wine keeps them.)
TEST_F(BackupRoutes, UploadLocalByWindowsSpellings) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows spellings (\\\\?\\)";
#else
    open_key();
    const std::string drive = files::utf8_text(fs::absolute(user_));
    velmo_test::write_bytes(user_ / "a.txt", "on the drive");
    for (const std::string& uri : {"file://" + drive + "\\a.txt", "file://\\\\?\\" + drive + "\\a.txt"}) {
        auto [status, staged] = post("/api/upload-local", Json{{"uri", uri}});
        EXPECT_EQ(status, 200) << uri << " " << staged.dump();
        // Reading with a default keeps a refused request a plain failed check, where a missing key
        // could otherwise end the test early.
        EXPECT_EQ(staged.value("name", ""), "a.txt") << uri;
        EXPECT_EQ(staged.value("size", 0), 12) << uri;
    }
#endif
}

// The read is capped whatever the file's metadata said.
TEST_F(BackupRoutes, LocalReadIsCapped) {
    velmo_test::write_bytes(user_ / "big", std::string(100, 'x'));
    auto r = web::read_at_most(user_ / "big", 10);
    ASSERT_TRUE(r.ok());
    // One byte past the limit is read, 11 for a limit of 10. That is enough for a caller to see
    // the file is too large without taking in all 100 bytes, and a file of exactly the limit comes
    // back whole.
    EXPECT_EQ(r->size(), 11u);
    auto all = web::read_at_most(user_ / "big", 100);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 100u);
    EXPECT_FALSE(web::read_at_most(user_ / "none", 10).ok());
}
