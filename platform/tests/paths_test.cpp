// Where paths lead and whether one lies in a folder: Windows path text taken apart (on every
// system), and on Windows every spelling of a folder leading to the one folder the system
// names, with junctions refused on the way.
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/tests/wine.hpp"

#include "platform/tests/spellings.hpp"
#include "platform/tests/test_folder.hpp"

namespace fs = std::filesystem;
namespace paths = velmo_platform::paths;

namespace {

std::string narrow(std::wstring_view w) { return std::string(w.begin(), w.end()); }

// Letter case ignored for ASCII letters: enough for the texts below, on any system.
bool same_ascii(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
    return true;
}

}  // namespace

TEST(WindowsPathText, SplitsTheRootFromTheNames) {
    struct Case {
        std::wstring path, root;
        std::vector<std::wstring> names;
    };
    const Case cases[] = {
        {L"C:\\Users\\ann\\AppData", L"C:\\", {L"Users", L"ann", L"AppData"}},
        {L"c:/Users//ann/", L"c:/", {L"Users", L"ann"}},
        {L"C:Users", L"C:", {L"Users"}},  // the drive's current folder
        {L"\\Users\\ann", L"\\", {L"Users", L"ann"}},
        {L"Users\\ann", L"", {L"Users", L"ann"}},
        {L"", L"", {}},
        // A share's server and share name are its root, which cannot be made.
        {L"\\\\server\\share\\Velmo\\Desktop", L"\\\\server\\share\\", {L"Velmo", L"Desktop"}},
        {L"//server/share/Velmo", L"//server/share/", {L"Velmo"}},
        {L"\\\\server\\share", L"\\\\server\\share", {}},
        {L"\\\\?\\C:\\Users\\ann", L"\\\\?\\C:\\", {L"Users", L"ann"}},
        {L"\\\\?\\UNC\\server\\share\\Velmo", L"\\\\?\\UNC\\server\\share\\", {L"Velmo"}},
        {L"\\\\?\\unc\\server\\share", L"\\\\?\\unc\\server\\share", {}},
        {L"\\\\.\\C:\\Users", L"\\\\.\\C:\\", {L"Users"}},
        {L"\\\\?\\Volume{0b9c}\\Users", L"\\\\?\\Volume{0b9c}\\", {L"Users"}},
        {L"\\\\?\\UNC", L"\\\\?\\UNC", {}},  // no server: the word is the root's one name
    };
    for (const auto& c : cases) {
        const auto got = paths::split_windows_path(c.path);
        EXPECT_EQ(narrow(got.root), narrow(c.root)) << narrow(c.path);
        EXPECT_EQ(got.names, c.names) << narrow(c.path);
    }
}

TEST(WindowsPathText, FinalAndLiteralForms) {
    const std::pair<std::wstring, std::wstring> plain[] = {
        {L"\\\\?\\C:\\Users\\ann", L"C:\\Users\\ann"},
        {L"\\\\?\\C:\\", L"C:\\"},
        {L"\\\\?\\UNC\\server\\share\\x", L"\\\\server\\share\\x"},
        {L"\\\\?\\Volume{0b9c}\\x", L"\\\\?\\Volume{0b9c}\\x"},  // no drive letter: kept
        {L"C:\\x", L"C:\\x"},
    };
    for (const auto& [in, out] : plain) EXPECT_EQ(narrow(paths::plain_final_path(in)), narrow(out)) << narrow(in);
    const std::pair<std::wstring, std::wstring> literal[] = {
        {L"C:\\Users\\ann.", L"\\\\?\\C:\\Users\\ann."},
        {L"\\\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
        {L"\\\\.\\C:\\x", L"\\\\?\\C:\\x"},
        {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x"},
    };
    for (const auto& [in, out] : literal) EXPECT_EQ(narrow(paths::literal_path(in)), narrow(out)) << narrow(in);
}

TEST(WindowsPathText, WithinComparesRootAndNames) {
    struct Case {
        std::wstring path, folder;
        bool within;
    };
    const Case cases[] = {
        {L"C:\\Users\\ann\\AppData\\Local\\Velmo\\Desktop", L"C:\\Users\\ann", true},
        {L"c:\\users\\ANN\\Documents", L"C:\\Users\\ann", true},  // letter case aside
        {L"C:\\Users\\ann", L"C:\\Users\\ann", true},
        {L"C:\\Users\\annie", L"C:\\Users\\ann", false},  // by names, not by text
        {L"C:\\Users", L"C:\\Users\\ann", false},
        {L"D:\\Users\\ann", L"C:\\Users\\ann", false},
        {L"C:/Users/ann/x", L"C:\\Users\\ann", true},
        {L"\\\\server\\share\\x", L"\\\\server\\share", true},
        {L"\\\\server\\share\\x", L"\\\\server\\other", false},
        {L"\\\\server\\share\\x", L"C:\\", false},
        {L"E:\\photos", L"E:\\", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(paths::windows_within(paths::split_windows_path(c.path), paths::split_windows_path(c.folder),
                                        same_ascii),
                  c.within)
            << narrow(c.path) << " in " << narrow(c.folder);
}

// A full path names one place whatever the current folder and drive; the Windows library's
// is_absolute() takes neither a share nor a "\\?\" path for one, and on Windows the rule
// is what is_full_path judges a user's path by.
TEST(WindowsPathText, AFullPathHasADriveOrAShareForRoot) {
    const std::pair<std::wstring, bool> cases[] = {
        {L"C:\\Users\\ann", true},
        {L"c:/Users", true},
        {L"C:\\", true},
        {L"\\\\server\\share\\Velmo\\backups", true},
        {L"\\\\server\\share", true},
        {L"//server/share/x", true},
        {L"\\\\?\\Z:\\tmp\\x", true},
        {L"\\\\?\\UNC\\server\\share\\x", true},
        {L"\\\\?\\unc\\server\\share", true},
        {L"\\\\?\\Volume{0b9c}\\x", true},
        {L"\\\\.\\C:\\x", true},
        {L"C:Users", false},  // in the drive's current folder
        {L"C:", false},
        {L"\\Users\\ann", false},  // on the current drive
        {L"/tmp/x", false},
        {L"backups", false},
        {L"", false},
        {L"\\\\server", false},  // a server without its share
        {L"\\\\server\\", false},
        {L"\\\\?\\UNC\\server", false},
        {L"\\\\?\\UNC", false},
        {L"\\\\?\\", false},
    };
    for (const auto& [path, full] : cases) {
        EXPECT_EQ(paths::is_full_windows_path(path), full) << narrow(path);
#ifdef _WIN32
        EXPECT_EQ(paths::is_full_path(fs::path(path)), full) << narrow(path);
#endif
    }
}

// A path made full keeps the place it names: a share on its server, a "\\?\" path as given
// (also past MAX_PATH), and a path without a root against the current folder and drive.
TEST(Absolute, KeepsSharesAndLiteralPaths) {
    std::error_code ec;
    const fs::path here = fs::current_path();
#ifdef _WIN32
    const std::wstring cwd = here.native(), drive = cwd.substr(0, 2), deep = L"\\" + std::wstring(300, L'x');
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"\\\\srv\\share\\x", L"\\\\srv\\share\\x"},
        {L"\\\\srv\\share\\a\\.\\..\\x", L"\\\\srv\\share\\x"},
        {L"//srv/share/x", L"\\\\srv\\share\\x"},
        {L"\\\\?\\C:\\Users\\A", L"\\\\?\\C:\\Users\\A"},
        {L"\\\\?\\UNC\\srv\\share\\x", L"\\\\?\\UNC\\srv\\share\\x"},
        {L"\\\\?\\C:" + deep + L"\\y", L"\\\\?\\C:" + deep + L"\\y"},
        {L"C:\\a\\.\\b\\..\\c", L"C:\\a\\c"},
        {L"C:" + deep, L"C:" + deep},
        {L"\\top", drive + L"\\top"},
        {L"x\\y", cwd + L"\\x\\y"},
    };
    for (const auto& [given, full] : cases) {
        EXPECT_EQ(paths::absolute(fs::path(given), ec).native(), full) << narrow(given);
        EXPECT_FALSE(ec) << narrow(given);
    }
#else
    const std::pair<fs::path, fs::path> cases[] = {{"/a/b", "/a/b"}, {"x/y", here / "x/y"}, {"/a/./b", "/a/./b"}};
    for (const auto& [given, full] : cases) {
        EXPECT_EQ(paths::absolute(given, ec), full) << given;
        EXPECT_FALSE(ec) << given;
    }
#endif
}

#ifdef _WIN32

TEST(RealLocation, EverySpellingLeadsToTheOneFolder) {
    velmo_test::TempFolder t("velmo-paths");
    const fs::path folder = t.path() / "Velmo Messaging" / "Desktop Folder";
    fs::create_directories(folder / "backups");
    const fs::path real = *paths::real_location(folder, paths::Links::follow);
    for (const auto& s : velmo_test::spellings(folder)) {
        SCOPED_TRACE(narrow(s));
        for (auto links : {paths::Links::follow, paths::Links::refuse}) {
            auto got = paths::real_location(fs::path(s), links);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->native(), real.native());  // as the system names it, whatever the spelling
        }
        auto below = paths::real_location(fs::path(s) / L"BACKUPS" / L"not-yet", paths::Links::refuse);
        ASSERT_TRUE(below);
        EXPECT_EQ(below->native(), (real / L"backups" / L"not-yet").native());
        EXPECT_TRUE(paths::within(*below, real));
        EXPECT_TRUE(paths::within(real, *paths::real_location(t.path(), paths::Links::follow)));
    }
    // A folder of another name is not within it, whatever the letter case.
    EXPECT_FALSE(paths::within(*paths::real_location(t.path() / "Velmo Messaging" / "DESKTOP", paths::Links::follow),
                               real));
    EXPECT_TRUE(paths::within(fs::path(velmo_test::upper(real.native()) + L"\\x"), real));
}

TEST(RealLocation, AJunctionOnTheWayIsRefused) {
    velmo_test::TempFolder t("velmo-paths");
    fs::create_directories(t.path() / "data" / "inner");
    if (!velmo_test::make_junction(t.path() / "data", t.path() / "to-data"))
        GTEST_SKIP() << "this system makes no junctions (wine)";
    const fs::path data = *paths::real_location(t.path() / "data", paths::Links::follow);
    EXPECT_EQ(paths::real_location(t.path() / "to-data", paths::Links::follow)->native(), data.native());
    for (const fs::path& p : {t.path() / "to-data", t.path() / "to-data" / "inner", t.path() / "TO-DATA" / "not-yet"})
        EXPECT_FALSE(paths::real_location(p, paths::Links::refuse)) << p;
}

#endif  // _WIN32
