// Installed link-opening programs: a fake PATH and fake install roots, the catalogue's
// order, and the choices the page shows.
#include "desktop/web/web_openwith.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>

#include "desktop/tests/env.hpp"
#include "desktop/tests/file_helpers.hpp"
#include "platform/process.hpp"
#include "platform/tests/test_folder.hpp"

namespace {

namespace web = velmo_desktop::web;
namespace fs = std::filesystem;
using web::json;

// Each test works in an emptied folder of its own, with the search path and the install roots held
// in saved_ so that programs really installed on the machine do not turn up. A test plants
// programs with file(), points a variable at their folders with set_env, and reads the outcome
// through installed(). The ScopedEnv objects stay in saved_ until TearDown, so they span the
// set_env calls of the test body.
class OpenWith : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = velmo_test::test_folder("velmo-openwith");
        // Files left by a run that ended before TearDown would otherwise count as installed
        // programs.
        fs::remove_all(root_);
        fs::create_directories(root_);
        for (const char* v : {"PATH", "ProgramFiles", "ProgramFiles(x86)", "LocalAppData", "ProgramW6432"})
            saved_.push_back(std::make_unique<velmo_test::ScopedEnv>(v, std::nullopt));
    }
    void TearDown() override {
        saved_.clear();
        fs::remove_all(root_);
    }
    // The path is taken relative to root_ and the folders above it are made as needed. No execute
    // permission is set, so the tests count on a plain file being enough for a hit.
    fs::path file(const fs::path& rel) {
        fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        return p;
    }
    // Apps without a launcher are left out, so the map's size is the number of programs found.
    std::map<std::string, std::string> installed() {
        std::map<std::string, std::string> out;
        for (const auto& a : web::find_installed_apps())
            if (a.launcher) out[a.id] = a.launcher->program;
        return out;
    }

    fs::path root_;
    std::vector<std::unique_ptr<velmo_test::ScopedEnv>> saved_;
};

// The catalogue does not shrink when nothing is found: all 32 entries come back, in a fixed order,
// without a launcher.
TEST_F(OpenWith, NothingInstalled) {
    auto apps = web::find_installed_apps();
    ASSERT_EQ(apps.size(), 32u);
    EXPECT_EQ(apps.front().id, "newpipe");
    EXPECT_EQ(apps.back().id, "safari");
    json targets = web::openwith_targets_json(apps);
    ASSERT_EQ(targets.size(), 32u);
    for (const auto& t : targets) EXPECT_EQ(t["installed"], false);
}

// Four programs are expected from PATH alone, each reported by the path under its PATH folder. For
// mpv that is the link in bin2, not the file in real that it points to.
TEST_F(OpenWith, FakeSearchPath) {
    VELMOD_NEEDS_LINKS();
    file("bin1/vlc.exe");                           // only the .exe name: still VLC
    fs::create_directories(root_ / "bin1" / "firefox.exe");  // a folder is no program
    fs::path mpv = file("real/mpv-binary");
    fs::create_directories(root_ / "bin2");
    velmo_test::make_link(mpv, root_ / "bin2" / "mpv");          // a link to a program counts
    file("bin2/firefox-esr");                       // Firefox by its second command name
    file("bin2/freetube");
    file("pf/FreeTube/FreeTube.exe");               // found on PATH: the install roots are not asked
    file("pf/Mozilla/firefox.exe");
    const char sep = velmo_test::kPathSeparator;
    // The leading separator and the doubled one make empty PATH entries, and the last entry names
    // a missing folder. None of them may stop the search or add a hit.
    velmo_test::set_env("PATH", sep + (root_ / "bin1").string() + sep + sep + (root_ / "bin2").string() + sep +
                                    "/nonexistent");
    velmo_test::set_env("ProgramFiles", (root_ / "pf").string());

    auto found = installed();
    EXPECT_EQ(found["vlc"], (root_ / "bin1" / "vlc.exe").string());
    EXPECT_EQ(found["mpv"], (root_ / "bin2" / "mpv").string());
    EXPECT_EQ(found["firefox"], (root_ / "bin2" / "firefox-esr").string());
    EXPECT_EQ(found["freetube"], (root_ / "bin2" / "freetube").string());
    EXPECT_EQ(found.size(), 4u);
}

// PATH is not set here, so hits can come only from the install roots. At most two folders may lie
// between a root and the program: Opera/x is two and is found, Google/Chrome/Application is three
// and is not.
TEST_F(OpenWith, FakeInstallRoots) {
    VELMOD_NEEDS_LINKS();
    file("pf/Mozilla Firefox/firefox.exe");                  // one level below: found
    file("pf/Google/Chrome/Application/chrome.exe");         // three levels below: not found
    file("local/Opera/x/launcher.exe");                      // Opera's second name, two levels
    file("x86/VideoLAN/VLC.EXE");                            // names compare exactly
    fs::create_directories(root_ / "w64");
    velmo_test::make_folder_link(root_ / "pf" / "Mozilla Firefox", root_ / "w64" / "linked");
    file("w64b/mpv.exe");
    fs::create_directories(root_ / "w64c");
    velmo_test::make_link(root_ / "w64b" / "mpv.exe", root_ / "w64c" / "mpv.exe");  // a link is no hit
    velmo_test::set_env("ProgramFiles", (root_ / "pf").string());
    velmo_test::set_env("ProgramFiles(x86)", (root_ / "x86").string());
    velmo_test::set_env("LocalAppData", (root_ / "local").string());
    velmo_test::set_env("ProgramW6432", (root_ / "w64c").string());

    auto found = installed();
    EXPECT_EQ(found["firefox"], (root_ / "pf" / "Mozilla Firefox" / "firefox.exe").string());
    EXPECT_EQ(found["opera"], (root_ / "local" / "Opera" / "x" / "launcher.exe").string());
    // count() is used for the absent ids because operator[] would insert an empty entry and spoil
    // the size check below.
    EXPECT_EQ(found.count("chrome"), 0u);
    EXPECT_EQ(found.count("vlc"), 0u);
    EXPECT_EQ(found.count("mpv"), 0u);
    EXPECT_EQ(found.size(), 2u);
}

// The depth is the number of folders that may be entered below the start: 0 looks only in the
// start folder itself, and a/b/c/three.exe would need 3.
TEST_F(OpenWith, FindFileBelowDepth) {
    VELMOD_NEEDS_LINKS();
    file("d/a/b/two.exe");
    file("d/a/b/c/three.exe");
    file("d/top.exe");
    velmo_test::make_folder_link(root_ / "d" / "a", root_ / "d" / "via-link");
    EXPECT_EQ(web::find_file_below(root_ / "d", "top.exe", 0), root_ / "d" / "top.exe");
    // The file can also be reached through via-link, but the expected path is the one through the
    // real folder a.
    EXPECT_EQ(web::find_file_below(root_ / "d", "two.exe", 2), root_ / "d" / "a" / "b" / "two.exe");
    EXPECT_EQ(web::find_file_below(root_ / "d", "three.exe", 2), std::nullopt);
    // A start folder that is itself a link is searched, and the result keeps the link's spelling.
    EXPECT_EQ(web::find_file_below(root_ / "d" / "via-link", "two.exe", 1), root_ / "d" / "via-link" / "b" / "two.exe");
    EXPECT_EQ(web::find_file_below(root_ / "d", "b", 3), std::nullopt);  // a folder is never a hit
    EXPECT_EQ(web::find_file_below(root_ / "none", "x", 2), std::nullopt);
}

// Comparing the dumped text pins the exact set of members and their types, with the names in
// alphabetical order.
TEST_F(OpenWith, TargetsJson) {
    file("bin/vlc");
    velmo_test::set_env("PATH", (root_ / "bin").string());
    json targets = web::openwith_targets_json(web::find_installed_apps());
    std::map<std::string, json> by_id;
    for (const auto& t : targets) by_id[t["id"]] = t;
    EXPECT_EQ(by_id["vlc"].dump(),
              R"({"group":"video","handles":["youtube"],"id":"vlc","installed":true,"label":"VLC"})");
    EXPECT_EQ(by_id["firefox"].dump(),
              R"({"group":"browser","handles":["youtube","web"],"id":"firefox","installed":false,"label":"Firefox"})");
    EXPECT_EQ(by_id["newpipe"]["group"], "youtube");
    // Index 14 is the fifteenth entry, which pins the order in the middle of the list as well as
    // at its ends.
    EXPECT_EQ(targets[14]["label"], "Tor Browser");
}

}  // namespace
