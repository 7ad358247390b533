// Files, drives and backups: the folder rule (with ".." and links that lead out of the
// home folder), backup file recognition and listing, query keys, the automatic backup's
// status files, the recovery key text and the folder browser.
#include "desktop/web/web_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/autobackup.hpp"
#include "desktop/tests/env.hpp"
#include "desktop/tests/file_helpers.hpp"
#include "platform/process.hpp"
#include "platform/tests/spellings.hpp"
#include "platform/tests/test_folder.hpp"

namespace {

namespace web = velmo_desktop::web;
namespace fs = std::filesystem;
using web::json;

using EnvVar = velmo_test::ScopedEnv;

void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = velmo_test::test_folder("velmo-files");
        fs::remove_all(root_);
        home_ = root_ / "home";
        data_ = home_ / ".local" / "share" / "velmo";
        fs::create_directories(data_ / "backups" / "old");
        fs::create_directories(data_ / "media");
        fs::create_directories(home_ / "docs" / "sub");
        fs::create_directories(home_ / ".cache" / "x");
        fs::create_directories(root_ / "outside");
        if (!velmo_test::under_wine()) {  // which makes no links: FolderRule, which needs them, is skipped there
            velmo_test::make_folder_link(root_ / "outside", home_ / "link-out");
            velmo_test::make_folder_link(home_ / "docs", root_ / "outside" / "link-in");
        }
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_, home_, data_;
};

TEST_F(Folders, FolderRule) {
    VELMOD_NEEDS_LINKS();
    EnvVar home("HOME", home_.string());
    EnvVar profile("USERPROFILE", std::nullopt);
    struct Case {
        fs::path path;
        bool allowed;
    };
    const Case cases[] = {
        {data_ / "backups", true},                      // inside the backups folder, though hidden
        {data_ / "backups" / "old", true},
        {data_ / "backups" / "not-yet", true},
        {data_, false},                                 // the data folder itself
        {data_ / "media", false},
        {home_, true},
        {home_ / "docs", true},
        {home_ / "docs" / "new" / "deeper", true},      // below an existing folder, not made yet
        {home_ / ".cache", false},                      // hidden, and all below it
        {home_ / ".cache" / "x", false},
        {home_ / "docs" / ".secret", false},
        {root_ / "outside", false},
        {root_ / "outside" / "link-in" / "sub", true},  // a link into the home folder
        {velmo_test::kSystemFolder, false},
        {home_ / "docs" / ".." / ".." / "outside", false},
        {home_ / ".." / ".." / "etc" / "x", false},     // ".." out of the home folder, not existing
        {home_ / "docs" / ".." / "docs", false},        // ".." is refused even when it stays inside
        {home_ / "link-out", false},                    // a link out of the home folder
        {home_ / "link-out" / "not-there" / "x", false},
        {home_ / "." / "docs", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(web::resolve_user_folder(c.path, data_), c.allowed) << c.path;
}

TEST_F(Folders, FolderRuleHomeFromTheEnvironment) {
    {
        EnvVar home("HOME", std::nullopt);
        EnvVar profile("USERPROFILE", home_.string());
        EXPECT_TRUE(web::resolve_user_folder(home_ / "docs", data_));
    }
    {
        // Neither: only the backups folder (and drives, which this system has none of).
        EnvVar home("HOME", std::nullopt);
        EnvVar profile("USERPROFILE", std::nullopt);
        EXPECT_FALSE(web::resolve_user_folder(home_ / "docs", data_));
        EXPECT_TRUE(web::resolve_user_folder(data_ / "backups", data_));
    }
    {
        // An empty HOME names no folder (it would hold every path).
        EnvVar home("HOME", "");
        EnvVar profile("USERPROFILE", std::nullopt);
        EXPECT_FALSE(web::resolve_user_folder(root_ / "outside", data_));
    }
}

// On Windows one folder has many names: each spelling of the data folder, of a folder in it,
// of the backups folder and of the home folder is judged as the real folder is.
TEST_F(Folders, FolderRuleSeesThroughWindowsSpellings) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows spellings (letter case, short names, trailing dots, \\\\?\\)";
#else
    // The data folder where Windows keeps it: in the home folder, in no hidden folder.
    const fs::path data = home_ / "AppData" / "Local" / "VelmoMessaging" / "Desktop";
    fs::create_directories(data / "backups");
    fs::create_directories(data / "media");
    EnvVar home("HOME", home_.string());
    EnvVar profile("USERPROFILE", std::nullopt);
    struct Case {
        fs::path folder;
        bool allowed;
    };
    const Case cases[] = {
        {data, false},           {data / "media", false}, {data / "backups", true},
        {home_, true},           {home_ / "docs", true},  {home_ / "AppData" / "Local", true},
        {home_ / ".cache", false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(web::resolve_user_folder(c.folder, data), c.allowed) << c.folder;
        for (const auto& spelt : velmo_test::spellings(c.folder))
            EXPECT_EQ(web::resolve_user_folder(fs::path(spelt), data), c.allowed)
                << c.folder << " spelt " << fs::path(spelt).string();
    }
#endif
}

// No junction is followed: one in the home folder to the data folder, to the drive's root or
// to a folder the page may use is refused, and so is every folder below it.
TEST_F(Folders, FolderRuleRefusesJunctions) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows junctions (links are followed on Linux: FolderRule)";
#else
    const fs::path data = home_ / "AppData" / "Local" / "VelmoMessaging" / "Desktop";
    fs::create_directories(data / "backups");
    EnvVar home("HOME", home_.string());
    EnvVar profile("USERPROFILE", std::nullopt);
    const fs::path drive_root = fs::absolute(home_).root_path();
    if (!velmo_test::make_junction(data, home_ / "to-data") || !velmo_test::make_junction(drive_root, home_ / "to-root") ||
        !velmo_test::make_junction(home_ / "docs", home_ / "to-docs"))
        GTEST_SKIP() << "this system makes no junctions (wine)";
    for (const char* name : {"to-data", "to-root", "to-docs"}) {
        EXPECT_FALSE(web::resolve_user_folder(home_ / name, data)) << name;
        EXPECT_FALSE(web::resolve_user_folder(home_ / name / "sub", data)) << name;
    }
#endif
}

TEST(BackupFiles, Extensions) {
    struct Case {
        const char* name;
        std::optional<std::string_view> ext;
        bool backup;
    };
    const Case cases[] = {
        {"a.velmobak", "velmobak", true}, {"b.ZIP", "ZIP", false},    {"c.bak", "bak", true},
        {".bak", std::nullopt, false},    {".zip", std::nullopt, false}, {"notes.txt", "txt", false},
        {"x.tar.zip", "zip", true},       {"..", std::nullopt, false},  {"noext", std::nullopt, false},
        {"a.", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web::file_extension(c.name), c.ext) << c.name;
        EXPECT_EQ(web::is_backup_file(web::file_extension(c.name)), c.backup) << c.name;
    }
}

TEST_F(Folders, ListsBackupFilesOnly) {
    const fs::path dir = home_ / "docs";
    write(dir / "a.velmobak", "YXBK1 and the rest");
    write(dir / "b.ZIP", "PK");
    write(dir / "c.bak", "PK\x03\x04");
    write(dir / ".bak", "x");
    write(dir / "notes.txt", "x");
    write(dir / "short.zip", "YXB");
    fs::create_directory(dir / "folder.bak");
    auto files = web::list_backup_files(fs::directory_iterator(dir));
    std::map<std::string, json> by_name;
    for (auto& f : files) by_name[f["name"]] = f;
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_EQ(by_name["a.velmobak"]["encrypted"], true);
    EXPECT_EQ(by_name["a.velmobak"]["size"], 18);
    EXPECT_EQ(by_name["a.velmobak"]["path"], (dir / "a.velmobak").string());
    EXPECT_GT(by_name["a.velmobak"]["ts"].get<int64_t>(), 1'600'000'000'000);
    EXPECT_EQ(by_name["c.bak"]["encrypted"], false);
    EXPECT_EQ(by_name["short.zip"]["encrypted"], false);
}

// Backups of one second are listed in the order of their numbers, newest first, in the
// folder browser (whose first file is what "Use the newest here" restores) and in the
// backup tile's list; never in the order the folder happens to list them.
TEST_F(Folders, BackupsOfOneSecondListedByTheirNumbers) {
    EnvVar home("HOME", home_.string());
    namespace autobackup = velmo_desktop::autobackup;
    autobackup::tz_offset_minutes().store(0);
    const fs::path dir = home_ / "docs";
    const auto second = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::vector<std::string> expected;
    for (unsigned n = 30; n >= 1; --n) {
        const std::string name = n == 1 ? "velmo20260312-214501.velmobak"
                                        : "velmo20260312-214501-" + std::to_string(n) + ".velmobak";
        write(dir / name, "YXBK1");
        expected.push_back(name);
    }
    write(dir / "mine.velmobak", "YXBK1");
    expected.push_back("mine.velmobak");
    // One time for all: the names' own, as a copy keeps it.
    for (const auto& name : expected) fs::last_write_time(dir / name, second);
    auto r = web::fs_list_view(dir.string(), false, data_);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    std::vector<std::string> files;
    for (const auto& f : r.body["files"]) files.push_back(f["name"]);
    // "mine" has the file's time, later than the time the others' names carry.
    std::vector<std::string> order(expected.end() - 1, expected.end());
    order.insert(order.end(), expected.begin(), expected.end() - 1);
    EXPECT_EQ(files, order);
    std::vector<json> listed = web::list_backup_files(fs::directory_iterator(dir));
    web::sort_backup_entries(listed);
    files.clear();
    for (const auto& f : listed) files.push_back(f["name"]);
    EXPECT_EQ(files, order);
}

// A file name made from outside text, cut by bytes on a character boundary: the part before
// the extension, never the extension.
TEST(FileNames, CutByBytesKeepingTheExtension) {
    const std::string emoji = "\xF0\x9F\x98\x80", rare = "\xF0\xA0\x80\x8B", cjk = "\xE6\x97\xA5";
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string name;
        std::size_t max;
        std::string cut;
    } cases[] = {
        {"short.png", 200, "short.png"},
        {times(emoji, 62) + ".png", 200, times(emoji, 49) + ".png"},
        {times(rare, 70) + ".md", 200, times(rare, 49) + ".md"},
        {times(cjk, 100), 200, times(cjk, 66)},
        {"History - " + std::string(190, 'a') + " - 2026-12.md", 80, "History - " + std::string(67, 'a') + ".md"},
        {std::string(70, 'a') + " b.txt", 75, std::string(70, 'a') + ".txt"},  // no blank before the dot
        {"a." + std::string(30, 'x'), 20, "a." + std::string(18, 'x')},       // no extension that long
        {std::string(30, 'x') + ".tar.gz", 20, std::string(17, 'x') + ".gz"},
        {"\xFF\xFE" + std::string(10, 'x') + ".md", 8, std::string("\xFF\xFE") + "xxx.md"},
    };
    for (const auto& c : cases) {
        const std::string cut = web::cut_file_name(c.name, c.max);
        EXPECT_EQ(cut, c.cut) << c.name;
        EXPECT_LE(cut.size(), c.max) << c.name;
    }
}

TEST(QueryKeys, FirstPairAndHidden) {
    const web::QueryPairs q = {{"dir", "/a"}, {"tz", "-60"}, {"dir", "/b"}, {"hidden", "true"}, {"hidden", "1"}};
    EXPECT_EQ(web::query_dir(q), "/a");
    EXPECT_EQ(web::query_tz(q), "-60");
    EXPECT_EQ(web::query_path(q), std::nullopt);
    EXPECT_TRUE(web::query_hidden(q));
    EXPECT_FALSE(web::query_hidden({{"hidden", "01"}}));
    EXPECT_FALSE(web::query_hidden({{"hidden", "true"}}));
    EXPECT_FALSE(web::query_hidden({}));
}

TEST_F(Folders, AutomaticBackupStatusFiles) {
    EXPECT_EQ(web::last_backup_error(data_), "");
    EXPECT_FALSE(web::backup_key_saved(data_));
    write(data_ / "backups" / ".last-error", "1772787600000 could not use that folder\n");
    write(data_ / "backups" / ".key-saved", "1");
    EXPECT_EQ(web::last_backup_error(data_), "1772787600000 could not use that folder\n");
    EXPECT_TRUE(web::backup_key_saved(data_));
    EXPECT_EQ(web::backups_folder(data_), data_ / "backups");
}

TEST(RecoveryKey, GroupsOfTheOwnKey) {
    std::array<uint8_t, 32> key{};
    key[0] = 7;
    const std::string own = velmo_desktop::autobackup::own_key(key);
    ASSERT_EQ(own.size(), 64u);
    EXPECT_EQ(own.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(velmo_desktop::autobackup::own_key(key), own);
    key[31] = 1;
    EXPECT_NE(velmo_desktop::autobackup::own_key(key), own);

    const std::string text = web::recovery_key_text(key);
    ASSERT_EQ(text.size(), 79u);
    std::string joined;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i % 5 == 4) {
            EXPECT_EQ(text[i], '-');
            continue;
        }
        joined.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
        EXPECT_FALSE(std::islower(static_cast<unsigned char>(text[i])));
    }
    EXPECT_EQ(joined, velmo_desktop::autobackup::own_key(key));
}

TEST_F(Folders, FolderBrowser) {
    EnvVar home("HOME", home_.string());
    write(home_ / "docs" / "b.bak", "x");
    write(home_ / "docs" / "a.zip", "YXBK1");
    write(home_ / "docs" / "skip.txt", "x");
    fs::create_directories(home_ / "docs" / "Beta");
    fs::create_directories(home_ / "docs" / "alpha");
    fs::create_directories(home_ / "docs" / ".hid");
    fs::last_write_time(home_ / "docs" / "b.bak", fs::file_time_type::clock::now() - std::chrono::hours(5));

    auto r = web::fs_list_view((home_ / "docs").string(), false, data_);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["path"], (home_ / "docs").string());
    EXPECT_EQ(r.body["parent"], home_.string());
    std::vector<std::string> dirs, files;
    for (const auto& d : r.body["dirs"]) dirs.push_back(d["name"]);
    for (const auto& f : r.body["files"]) files.push_back(f["name"]);
    EXPECT_EQ(dirs, (std::vector<std::string>{"alpha", "Beta", "sub"}));
    EXPECT_EQ(files, (std::vector<std::string>{"a.zip", "b.bak"}));  // newest first
    EXPECT_EQ(r.body["files"][0]["encrypted"], true);
    json places = json::array({{{"name", "Home"}, {"path", home_.string()}}});
    for (const auto& root : velmo_test::drive_roots())
        places.push_back({{"name", "Drive " + root.string().substr(0, 1) + ":"}, {"path", root.string()}});
    EXPECT_EQ(r.body["places"], places);
    EXPECT_EQ(r.body["writable"], true);

    // Only what may be opened is offered: a hidden folder never (it would be refused), no
    // parent above the home folder; a file names its folder; no path is the home folder.
    auto hidden = web::fs_list_view((home_ / "docs").string(), true, data_);
    EXPECT_EQ(hidden.body["dirs"].size(), 3u);
    EXPECT_EQ(web::fs_list_view((home_ / "docs" / ".hid").string(), false, data_).status, 403);
    EXPECT_EQ(web::fs_list_view(home_.string(), false, data_).body["parent"], nullptr);
    for (const auto& place : r.body["places"])
        EXPECT_EQ(web::fs_list_view(place["path"].get<std::string>(), false, data_).status, 200) << place;
    EXPECT_EQ(web::fs_list_view((home_ / "docs" / "b.bak").string(), false, data_).body["path"], (home_ / "docs").string());
    EXPECT_EQ(web::fs_list_view(std::nullopt, false, data_).body["path"], home_.string());

    // Outside the home folder, inside the data folder, or out through "..": refused.
    const json refused = {{"error", "choose a folder in your home folder or on a drive"}};
    for (const fs::path& p : {root_ / "outside", data_, home_ / ".." / "outside", velmo_test::kSystemFolder.root_path()}) {
        auto out = web::fs_list_view(p.string(), false, data_);
        EXPECT_EQ(out.status, 403) << p;
        EXPECT_EQ(out.body, refused) << p;
    }
    // The backups folder may be browsed.
    EXPECT_EQ(web::fs_list_view((data_ / "backups").string(), false, data_).status, 200);
}

}  // namespace
