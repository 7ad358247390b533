// Operating-system integration with recording stand-ins of systemctl, systemd-run, sh,
// xdg-open and the menu refresh tools on a PATH of the test's own.
#include "desktop/os.hpp"

#include <gtest/gtest.h>

#include <set>

#include "desktop/cli/tests/cli_fixture.hpp"
#include "desktop/tests/file_helpers.hpp"
#include "platform/tests/linux_only.hpp"

namespace os = velmo_desktop;
namespace fs = std::filesystem;
using velmo_test::ScopedEnv;
using velmo_test::StandIns;

namespace {

struct OsTest : ::testing::Test {
    velmo_test::TempFolder dir;
    StandIns bin{dir.path()};
    fs::path home = dir.path() / "home";
    // The blank in the name shows that the path travels as one argument and is not split on the
    // way.
    fs::path data = dir.path() / "velmod data";
    ScopedEnv path{"PATH", bin.dir().string()};
    ScopedEnv home_env{"HOME", home.string()};
    // Both XDG variables are removed, so the defaults under the test's HOME apply and the tester's
    // own menu entries and caches are out of reach.
    ScopedEnv xdg_data{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv xdg_cache{"XDG_CACHE_HOME", std::nullopt};

    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(data);
    }
    // The stand-ins' lines once `n` have been written (detached programs run on their own).
    std::vector<std::string> calls(std::size_t n) {
        // The result of the wait is not looked at: if too few lines come in time, the caller's
        // comparison fails and prints the lines that are there. More than n lines are returned as
        // they are.
        velmo_test::eventually([&] { return bin.lines().size() >= n; });
        return bin.lines();
    }
};

TEST_F(OsTest, FindOnPath) {
    VELMOD_NEEDS_LINKS();
    // A folder by the right name on PATH is no program.
    fs::create_directories(bin.dir() / "folder-tool");
    bin.add("tool");
    velmo_test::make_link(bin.dir() / "tool", bin.dir() / "linked-tool");
    // The link's target does not exist, so the name is there but nothing can be run.
    velmo_test::make_link(dir.path() / "nothing", bin.dir() / "dangling");
    EXPECT_TRUE(os::find_on_path("tool"));
    EXPECT_TRUE(os::find_on_path("linked-tool"));
    EXPECT_FALSE(os::find_on_path("folder-tool"));
    EXPECT_FALSE(os::find_on_path("dangling"));
    EXPECT_FALSE(os::find_on_path("absent"));
    {
        // A folder that does not exist does not end the search; the next entry is still tried.
        ScopedEnv two("PATH", "/nonexistent" + std::string(1, velmo_test::kPathSeparator) + bin.dir().string());
        EXPECT_TRUE(os::find_on_path("tool"));
    }
    // With no PATH at all nothing is found; there is no fallback to a default list.
    ScopedEnv none("PATH", std::nullopt);
    EXPECT_FALSE(os::find_on_path("tool"));
}

TEST_F(OsTest, SpawnDetachedReportsAMissingProgram) {
    VELMOD_LINUX_ONLY("the started program is a sh stand-in");
    auto r = os::spawn_detached("velmod-no-such-program", {"x"});
    ASSERT_FALSE(r);
    // The started program runs on its own, yet a failure to start it is still reported to the
    // caller, with the system's text.
    EXPECT_EQ(r.error().message, "No such file or directory");
    bin.add("tool");
    EXPECT_TRUE(os::spawn_detached("tool", {"a b", "$HOME"}));
    EXPECT_EQ(calls(1), std::vector<std::string>{"tool <a b> <$HOME>"});
}

TEST_F(OsTest, OpenUrlPassesOnlyWebAndMailLinks) {
    VELMOD_LINUX_ONLY("links are opened with xdg-open, here a sh stand-in");
    bin.add("xdg-open");
    struct Case {
        const char* link;
        const char* opened;  // nullptr: refused
    };
    // The scheme is matched without regard to case and the link is handed on as written. A mailto
    // link keeps its subject and body; cc, bcc and attachments are dropped, and the question mark
    // goes too when no field is left. Links starting with a dash would be read as options by
    // xdg-open, and a leading blank is enough for a refusal.
    const Case cases[] = {
        {"https://example.org/a?b=c#d", "https://example.org/a?b=c#d"},
        {"http://127.0.0.1:47822/", "http://127.0.0.1:47822/"},
        {"HTTPS://EXAMPLE.ORG", "HTTPS://EXAMPLE.ORG"},
        {"mailto:a@example.org", "mailto:a@example.org"},
        {"mailto:a@example.org?cc=b@example.org&subject=Hi%20there&attach=/etc/passwd&Body=See&bcc=c",
         "mailto:a@example.org?subject=Hi%20there&Body=See"},
        {"MAILTO:a@example.org?attachment=x", "MAILTO:a@example.org"},
        {"file:///etc/passwd", nullptr},
        {"-h", nullptr},
        {"--help", nullptr},
        {"javascript:alert(1)", nullptr},
        {"ms-settings:privacy", nullptr},
        {"smb://host/share", nullptr},
        {" https://example.org", nullptr},
        {"example.org", nullptr},
        {"", nullptr},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        auto r = os::open_url(c.link);
        if (c.opened) {
            EXPECT_TRUE(r) << c.link;
            expected.push_back(std::string("xdg-open <") + c.opened + ">");
            // Waits for this link's line before opening the next. The programs run detached, so
            // without the wait their lines could come in another order than the links.
            ASSERT_EQ(calls(expected.size()), expected) << c.link;
        } else {
            ASSERT_FALSE(r) << c.link;
            EXPECT_EQ(r.error().message,
                      "This link cannot be opened: only web (http, https) and e-mail (mailto) links are opened.");
        }
    }
    // A program started for a refused link would write its line late, and there is no event to
    // wait for, so the test allows it some time before the final comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(bin.lines(), expected);
}

TEST(OsCgroup, UserServiceLineRule) {
    // The path must lie under the user's service manager and end in exactly velmod.service:
    // neither a longer name on either side nor a system service counts. Blanks after the name and
    // a missing final newline are accepted, and the line need not be the first.
    const std::pair<const char*, bool> cases[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/velmod.service\n", true},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/velmod.service  \t\n", true},
        {"1:name=systemd:/x\n0::/user.slice/user-1000.slice/user@1000.service/velmod.service", true},
        {"0::/system.slice/velmod.service\n", false},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/velmod.service.d\n", false},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/myvelmod.service\n", false},
        {"0::/user.slice/user-1000.slice/session-2.scope\n", false},
        {"", false},
    };
    for (const auto& [text, yes] : cases) EXPECT_EQ(os::is_user_service_cgroup(text), yes) << text;
}

TEST_F(OsTest, RestartWays) {
    VELMOD_LINUX_ONLY("the restart goes through sh and systemd, here sh stand-ins");
    std::error_code ec;
    // The stop-and-start way runs the current program again, which in this process is the test
    // binary.
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    // The word after the script becomes $0 in sh -c, so the program's path is passed as an
    // argument and needs no quoting inside the script. The home= part is the data folder as the
    // started program sees it.
    const std::string stop_start = "sh <-c> <sleep 1; \"$0\" stop; sleep 1; \"$0\" start> <" + self + "> home=" +
                                   data.string();
    bin.add("sh");
    // Without systemctl: the stop-and-start way, without reading the cgroup file.
    os::restart(data, dir.path() / "no-such-cgroup");
    EXPECT_EQ(calls(1), std::vector<std::string>{stop_start});

    // From here on systemctl is found, so the cgroup file decides between the two ways.
    bin.add("systemctl");
    const fs::path cgroup = dir.path() / "cgroup";
    velmo_test::write_text(cgroup, "0::/user.slice/user-1000.slice/user@1000.service/app.slice/velmod.service   \n");
    os::restart(data, cgroup);
    // Blanks after the service name in the file do no harm. The counts given to calls() add up
    // over the test, so back() is the line of the latest restart.
    EXPECT_EQ(calls(2).back(), "sh <-c> <sleep 1; systemctl --user restart velmod>");

    // Started from a login session, the program is not the service, and restarting the unit would
    // not restart it; the stop-and-start way is taken although systemctl exists.
    velmo_test::write_text(cgroup, "0::/user.slice/user-1000.slice/session-2.scope\n");
    os::restart(data, cgroup);
    EXPECT_EQ(calls(3).back(), stop_start);
    // A cgroup file that cannot be read counts as not being the service.
    os::restart(data, dir.path() / "no-such-cgroup");
    EXPECT_EQ(calls(4).back(), stop_start);
}

TEST_F(OsTest, UninstallArguments) {
    VELMOD_LINUX_ONLY("the uninstaller runs through systemd-run, here a sh stand-in");
    bin.add("sh");
    // install.sh is not in the data folder yet, so the call fails before it starts anything.
    auto missing = os::uninstall(data, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "The uninstaller was not found. Run the uninstall command from the download page instead.");

    const std::string script = (data / "install.sh").string();
    velmo_test::write_text(data / "install.sh", "#!/bin/sh\n");
    ASSERT_TRUE(os::uninstall(data, false));
    // Without systemd-run the script is started by sh directly.
    EXPECT_EQ(calls(1), std::vector<std::string>{"sh <" + script + "> <--uninstall> home=" + data.string()});

    bin.add("systemd-run");
    // The purge flag adds --purge, and --yes with it. A unit started by systemd-run does not
    // inherit the caller's environment, so the data folder has to be passed with --setenv.
    ASSERT_TRUE(os::uninstall(data, true));
    EXPECT_EQ(calls(2).back(), "systemd-run <--user> <--quiet> <--collect> <--setenv=VELMOD_HOME=" + data.string() +
                                   "> <sh> <" + script + "> <--uninstall> <--purge> <--yes> home=" + data.string());
    ASSERT_TRUE(os::uninstall(data, false));
    EXPECT_EQ(calls(3).back(), "systemd-run <--user> <--quiet> <--collect> <--setenv=VELMOD_HOME=" + data.string() +
                                   "> <sh> <" + script + "> <--uninstall> home=" + data.string());

    // The menu entries go first.
    fs::path entry = home / ".local/share/applications/velmomessaging.desktop";
    // XDG_DATA_HOME is unset in the fixture, so the entries are looked for under HOME.
    fs::create_directories(entry.parent_path());
    velmo_test::write_text(entry, "[Desktop Entry]\n");
    ASSERT_TRUE(os::uninstall(data, false));
    EXPECT_FALSE(fs::exists(entry));
    // The fourth uninstall adds one line; no menu tool shows up, as none was put on PATH.
    EXPECT_EQ(calls(4).size(), 4u);
}

TEST(OsLauncherCache, NameTable) {
    // The name must start with a launcher's name, which is why cache-rofi fails. The tofi and wofi
    // names match with or without an ending, and fuzzel matches alone; rofi, bemenu and
    // sway-launcher match here when run or cache follows, so configuration files such as rofi.conf
    // and fuzzel.conf are kept.
    const std::pair<const char*, bool> cases[] = {
        {"rofi3.druncache", true}, {"rofi.conf", false},   {"rofi-drun", true},     {"rofi-run", true},
        {"tofi", true},            {"tofi-anything", true}, {"wofi", true},          {"wofi-x", true},
        {"fuzzel", true},          {"fuzzel.conf", false},  {"fuzzel-cache", true},  {"bemenu-run", true},
        {"bemenu", false},         {"j4dmenu.cache", true}, {"j4-dmenu-desktop-cache", true},
        {"sway-launcher-desktop", false}, {"sway-launcher-run", true}, {"dmenu-cache", false}, {"cache-rofi", false},
    };
    for (const auto& [name, yes] : cases) EXPECT_EQ(os::is_launcher_cache_name(name), yes) << name;
}

TEST_F(OsTest, RemoveMenuEntries) {
    VELMOD_LINUX_ONLY("XDG menu entries and their tools, here sh stand-ins");
    for (const char* tool : {"update-desktop-database", "gtk-update-icon-cache", "xdg-desktop-menu", "kbuildsycoca6",
                             "kbuildsycoca5"})
        bin.add(tool);
    const fs::path xdg = dir.path() / "xdg data";
    // Sets the variable that the fixture removed, for the rest of this test; the fixture's own
    // guard restores the outer value later.
    ScopedEnv data_home("XDG_DATA_HOME", xdg.string());
    const fs::path apps = xdg / "applications";
    const fs::path icon = xdg / "icons/hicolor/scalable/apps/velmomessaging.svg";
    const fs::path other = home / ".local/share/applications/velmomessaging.desktop";
    for (const auto& f : {apps / "velmomessaging.desktop", apps / "velmomessaging-setup.desktop", apps / "keep.desktop",
                          icon, other}) {
        fs::create_directories(f.parent_path());
        velmo_test::write_text(f, "x");
    }
    // Done after the files are written, as creating them sets the folder's time to now. The last
    // check wants a time within the past hour, which a folder a day old can meet only if the call
    // changed it.
    fs::last_write_time(apps, fs::file_time_type::clock::now() - std::chrono::hours(24));

    const fs::path cache = home / ".cache";
    // A folder with a matching name, which must stay: cache files are removed, not folders.
    fs::create_directories(cache / "rofi-cache");
    fs::create_directories(dir.path() / "elsewhere");
    // The odd capitals in the first name show that names are compared without regard to case.
    for (const char* f : {"Rofi3.DRUNCACHE", "rofi.conf", "tofi", "fuzzel", "wofi-dmenu", "other-cache"})
        velmo_test::write_text(cache / f, "x");
    velmo_test::write_text(dir.path() / "elsewhere/target", "x");
    // A link to a folder is kept like a folder, while the link to a file in the next line is
    // removed like a file.
    velmo_test::make_folder_link(dir.path() / "elsewhere", cache / "rofi-cache-link");
    velmo_test::make_link(dir.path() / "elsewhere/target", cache / "bemenu-cache");

    os::remove_menu_entries();

    EXPECT_FALSE(fs::exists(apps / "velmomessaging.desktop"));
    EXPECT_FALSE(fs::exists(apps / "velmomessaging-setup.desktop"));
    EXPECT_FALSE(fs::exists(icon));
    EXPECT_TRUE(fs::exists(apps / "keep.desktop"));
    EXPECT_TRUE(fs::exists(other));  // XDG_DATA_HOME wins over ~/.local/share
    // Read without waiting: the refresh tools have finished by the time the call returns. Their
    // order is part of the comparison.
    EXPECT_EQ(bin.lines(), (std::vector<std::string>{
                               "update-desktop-database <" + apps.string() + ">",
                               "gtk-update-icon-cache <-f> <-t> <" + (xdg / "icons/hicolor").string() + ">",
                               "xdg-desktop-menu <forceupdate>",
                               "kbuildsycoca6 <--noincremental>",
                               "kbuildsycoca5 <--noincremental>",
                           }));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(cache)) left.insert(e.path().filename().string());
    // Gone are the rofi cache file, tofi, fuzzel, wofi-dmenu and the link bemenu-cache.
    EXPECT_EQ(left, (std::set<std::string>{"rofi.conf", "rofi-cache", "other-cache", "rofi-cache-link"}));
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere/target"));  // a link is removed, not what it points to
    EXPECT_GT(fs::last_write_time(apps), fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST_F(OsTest, RemoveMenuEntriesWithoutHomeOrTools) {
    VELMOD_LINUX_ONLY("XDG menu entries and their tools, here sh stand-ins");
    {
        // With HOME and both XDG variables unset there is no folder to look in, so the call does
        // nothing and does not even run the tool that is on PATH.
        ScopedEnv no_home("HOME", std::nullopt);
        bin.add("xdg-desktop-menu");
        os::remove_menu_entries();
        EXPECT_TRUE(bin.lines().empty());
    }
    // Only the tools that exist run; missing files and folders are no failure.
    os::remove_menu_entries();
    // HOME is back after the block. The folders for entries and caches were never made, and the
    // one tool present still runs.
    EXPECT_EQ(bin.lines(), std::vector<std::string>{"xdg-desktop-menu <forceupdate>"});
}

TEST(OsPort, UnprivilegedPortCommands) {
    EXPECT_EQ(os::unprivileged_port_commands(443),
              "echo net.ipv4.ip_unprivileged_port_start=443 | sudo tee /etc/sysctl.d/99-velmod.conf\n"
              "sudo sysctl -q -w net.ipv4.ip_unprivileged_port_start=443");
    // The stored configuration's port: the file, then the environment over it.
    velmo_test::TempFolder dir;
    velmo_test::write_text(dir.path() / "config", "port=8443\n");
    // Declared after the folder, so the environment is restored before the folder is removed.
    ScopedEnv home("VELMOD_HOME", dir.path().string());
    // Removed so that a value from the tester's own environment cannot hide the port in the file.
    ScopedEnv port("VELMOD_PORT", std::nullopt);
    // Called without a port, the function takes the stored one, here 8443 from the file.
    EXPECT_EQ(os::unprivileged_port_commands(), os::unprivileged_port_commands(8443));
    // A second guard on the same variable: it goes first and puts back "unset", then the earlier
    // guard puts back the outer value. While it lives, 1444 wins over the file's 8443.
    ScopedEnv override("VELMOD_PORT", "1444");
    EXPECT_EQ(os::unprivileged_port_commands(), os::unprivileged_port_commands(1444));
}

}  // namespace
