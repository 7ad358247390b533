// The background start with a stand-in program, daemon.log's size rule, and the page
// and setup windows through stand-in browsers on a PATH of the test's own.
#include <gtest/gtest.h>

#include <sstream>

#include "desktop/cli/cli_commands.hpp"
#include "desktop/cli/tests/cli_fixture.hpp"
#include "platform/tests/linux_only.hpp"

namespace cli = velmo_desktop::cli;
namespace fs = std::filesystem;
using velmo_test::FakeApi;
using velmo_test::FakeRequest;
using velmo_test::http_answer;
using velmo_test::ScopedEnv;
using velmo_test::StandIns;

namespace {

struct StartTest : ::testing::Test {
    velmo_test::TempFolder dir;
    fs::path home = dir.path() / "data";
    fs::path log = home / "daemon.log";
    StandIns bin{dir.path()};
    ScopedEnv path{"PATH", bin.dir().string()};
    std::istringstream in;
    std::ostringstream out, err;
    cli::Io io{in, out, err};
    cli::ClientContext ctx;
    FakeApi api;

    void SetUp() override {
        ctx.api = {home, api.port()};
        velmo_test::owned_by_us(ctx.api);
        // The stand-in daemon writes to both streams and creates `ran` when it runs.
        fs::path program = dir.path() / "velmod";
        velmo_test::write_text(program, "#!/bin/sh\necho \"out $1\"\necho \"err $1\" >&2\n: > '" +
                                            (dir.path() / "ran").string() + "'\n");
        fs::permissions(program, fs::perms(0755));
        ctx.program = program;
    }
    void web_token() {
        fs::create_directories(home);
        velmo_test::write_text(home / "web.token", "tok");
    }
    bool ran() { return fs::exists(dir.path() / "ran"); }

    // A stand-in daemon that holds the data folder's lock as the daemon does (its process id
    // the lock's note) and creates `ran`, until stop_stand_ins. `beaten`: the program started
    // is another start's loser: a daemon of its own begins (as the other start's would) and
    // takes the folder, and the program says it is already running and ends with 2.
    void stand_in_daemon(bool beaten) {
        const std::string daemon =
            "def daemon():\n"
            "    fd = os.open(" + quoted(home / "daemon.lock") + ", os.O_RDWR | os.O_CREAT, 0o600)\n"
            "    fcntl.flock(fd, fcntl.LOCK_EX)\n"
            "    os.ftruncate(fd, 0)\n"
            "    os.write(fd, b'%d\\n' % os.getpid())\n"
            "    open(" + quoted(dir.path() / "ran") + ", 'w').close()\n"
            "    end = time.monotonic() + 60\n"
            "    while not os.path.exists(" + quoted(dir.path() / "quit") + ") and time.monotonic() < end:\n"
            "        time.sleep(0.02)\n"
            "    os._exit(0)\n";
        const std::string main = beaten ? "other = os.fork()\n"
                                          "if other == 0:\n"
                                          "    daemon()\n"
                                          "end = time.monotonic() + 60\n"
                                          "while not os.path.exists(" + quoted(dir.path() / "ran") +
                                              ") and time.monotonic() < end:\n"
                                              "    time.sleep(0.01)\n"
                                              "sys.stderr.write('velmod is already running on this data folder (pid %d)\\n' % other)\n"
                                              "sys.exit(2)\n"
                                        : "print('out ' + sys.argv[1], flush=True)\n"
                                          "print('err ' + sys.argv[1], file=sys.stderr, flush=True)\n"
                                          "daemon()\n";
        velmo_test::write_text(ctx.program, "#!/usr/bin/python3\nimport fcntl, os, sys, time\n" + daemon + main);
        fs::permissions(ctx.program, fs::perms(0755));
    }
    // Ends the stand-in daemons and waits until the folder's lock is free.
    void stop_stand_ins() {
        velmo_test::write_text(dir.path() / "quit", "");
        EXPECT_TRUE(velmo_test::eventually([&] { return !cli::daemon_holds_folder(ctx.api); }));
        fs::remove(dir.path() / "quit");
    }
    static std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }
    void TearDown() override {
        if (fs::exists(home / "daemon.lock")) stop_stand_ins();
    }
};

TEST_F(StartTest, AlreadyRunningLeavesTheLogAlone) {
    web_token();
    api.set_handler([](const FakeRequest&) { return http_answer(401, "{}"); });
    EXPECT_EQ(cli::start_background(ctx, io), 0);
    EXPECT_EQ(out.str(), "velmod is already running.\n");
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(ran());
}

TEST_F(StartTest, StartsAndWaitsForTheAnswer) {
    VELMOD_LINUX_ONLY("the started daemon and browsers are sh stand-ins");
    // The stand-in daemon takes the data folder's lock as the daemon does, naming itself.
    stand_in_daemon(false);
    // The daemon answers only once the started program has run. Before, the port answers
    // nothing that is HTTP, or another program of this account answers there with a 404
    // page: no daemon runs either way.
    for (const std::string& before : {std::string("no"), http_answer(404, "<!doctype html><p>Not found</p>")}) {
        SCOPED_TRACE(before);
        fs::remove(dir.path() / "ran");
        fs::remove(log);
        out.str("");
        api.set_handler([this, before](const FakeRequest&) { return ran() ? http_answer(200, "{}") : before; });
        web_token();
        EXPECT_EQ(cli::start_background(ctx, io), 0);
        EXPECT_EQ(out.str(), "velmod started.\n");
        EXPECT_TRUE(velmo_test::eventually([&] { return velmo_test::read_text(log) == "out run\nerr run\n"; }));
        stop_stand_ins();
    }
}

// Two starts at once: the daemon that answers is the other start's, which took the data
// folder first; this start's own ends ("already running"). Only the start whose program
// became the daemon says it started it.
TEST_F(StartTest, AnotherStartsDaemonIsNotSaidToBeStartedHere) {
    VELMOD_LINUX_ONLY("the started daemons are stand-ins");
    stand_in_daemon(true);
    api.set_handler([this](const FakeRequest&) { return ran() ? http_answer(200, "{}") : std::string("no"); });
    web_token();
    EXPECT_EQ(cli::start_background(ctx, io), 0);
    EXPECT_EQ(out.str(), "velmod is already running (another start was first).\n");
    EXPECT_EQ(err.str(), "");
}

TEST_F(StartTest, LogSizeRuleAndNoAnswer) {
    VELMOD_LINUX_ONLY("the started daemon and browsers are sh stand-ins");
    api.stop();
    // A stand-in that stays up without answering.
    velmo_test::write_text(ctx.program, "#!/bin/sh\necho \"out $1\"\necho \"err $1\" >&2\n: > '" +
                                            (dir.path() / "ran").string() + "'\nexec /bin/sleep 5\n");
    int sleeps = 0;
    ctx.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
    for (std::size_t size : {std::size_t{1'000'000}, std::size_t{1'000'001}}) {
        fs::remove(dir.path() / "ran");
        fs::create_directories(home);
        velmo_test::write_text(log, std::string(size, 'x'));
        out.str("");
        err.str("");
        sleeps = 0;
        // No web.token and no daemon: every try fails; the child is left running.
        EXPECT_EQ(cli::start_background(ctx, io), 1);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "velmod did not come up; see " + log.string() + "\n");
        EXPECT_EQ(sleeps, 50);
        const std::string expect = (size == 1'000'000 ? std::string(size, 'x') : "") + "out run\nerr run\n";
        EXPECT_TRUE(velmo_test::eventually([&] { return velmo_test::read_text(log) == expect && ran(); })) << size;
    }
}

TEST_F(StartTest, AChildThatEndsIsReportedWithItsLastLogLine) {
    VELMOD_LINUX_ONLY("the started daemon and browsers are sh stand-ins");
    // The page port is held by something that accepts and never answers; the started
    // program says why it gives up and ends.
    api.stop();
    namespace sock = velmo_platform::socket;
    sock::Handle silent = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0), 64);
    ASSERT_NE(silent, sock::kInvalid);
    ctx.api.web_port = sock::local_address(silent)->port;
    web_token();
    velmo_test::write_text(ctx.program, "#!/bin/sh\necho 'velmod: earlier line' >&2\n"
                                        "echo 'velmod: already running, or port 1 is taken' >&2\nexit 2\n");
    EXPECT_EQ(cli::start_background(ctx, io), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "velmod: already running, or port 1 is taken\nvelmod did not come up; see " + log.string() + "\n");
    sock::close(silent);
}

TEST_F(StartTest, MakesTheDataFolderAndReportsAProgramThatCannotStart) {
    api.stop();
    ctx.sleep = [](std::chrono::milliseconds) {};
    ctx.program = dir.path() / "missing";
    EXPECT_EQ(cli::start_background(ctx, io), 1);
    EXPECT_EQ(err.str(), "velmod: cannot start: No such file or directory\n");
    EXPECT_TRUE(fs::is_directory(home));
}

TEST_F(StartTest, OpenShowsThePageInAnAppWindow) {
    VELMOD_LINUX_ONLY("the started daemon and browsers are sh stand-ins");
    web_token();
    std::string state = R"({"phones":[{"id":"a"}]})";
    api.set_handler([&](const FakeRequest& r) {
        if (r.path == "/api/login-code") return http_answer(200, R"({"code":"c0de-Zq"})");
        return http_answer(200, state);
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(api.port());
    // The browser is given a login page of the data folder, never the code itself.
    auto opened = [&](const std::string& browser, const std::string& prefix, const std::string& url) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(velmo_test::eventually([&] { return !bin.lines().empty(); }));
        const std::string line = bin.lines().back();
        // The page's name is random hex: the code has characters no such name holds.
        EXPECT_EQ(line.find("c0de-Zq"), std::string::npos) << line;
        const std::string head = browser + " <" + prefix + (home / "open-").string();
        ASSERT_EQ(line.substr(0, head.size()), head) << line;
        const fs::path page = home / line.substr(head.size() - 5, line.size() - 1 - (head.size() - 5));
        EXPECT_EQ(fs::status(page).permissions(), fs::perms(0600));
        EXPECT_EQ(velmo_test::read_text(page), cli::login_page_html(url));
        fs::remove(bin.log());
    };

    // No Chromium-family browser: the system's opener.
    bin.add("xdg-open");
    EXPECT_EQ(cli::cmd_open(ctx, io), 0);
    EXPECT_EQ(out.str(), base + "/\n");
    opened("xdg-open", "", base + "/?l=c0de-Zq");

    bin.add("chromium");
    bin.add("google-chrome");
    EXPECT_EQ(cli::cmd_open(ctx, io), 0);
    opened("google-chrome", "--app=file://", base + "/?l=c0de-Zq");

    // Nothing linked yet: the setup page instead.
    state = R"({"phones":[]})";
    out.str("");
    EXPECT_EQ(cli::cmd_open(ctx, io), 0);
    EXPECT_EQ(out.str(), "Velmo Plus setup is open in its own window.\n");
    opened("google-chrome", "--app=file://", base + "/setup?l=c0de-Zq");

    // The key sealed: no phone shows, but the page (with its unlock cover) opens, not the setup.
    state = R"({"locked":true,"phones":[],"linked":2})";
    out.str("");
    EXPECT_EQ(cli::cmd_open(ctx, io), 0);
    EXPECT_EQ(out.str(), base + "/\n");
    opened("google-chrome", "--app=file://", base + "/?l=c0de-Zq");

    // No way in.
    api.set_handler([&](const FakeRequest&) { return http_answer(404, R"({"error":"no such call"})"); });
    EXPECT_EQ(cli::cmd_open(ctx, io), 1);
    EXPECT_EQ(err.str(), "velmod: could not get a way in to the page\n");
    EXPECT_EQ(cli::open_setup(ctx, io), 1);
}

TEST_F(StartTest, AppWindowOfAnAddressWithSpaces) {
    VELMOD_LINUX_ONLY("the started daemon and browsers are sh stand-ins");
    // The login page's file: address is percent-encoded.
    fs::path spaced = dir.path() / "my data é";
    fs::create_directories(spaced);
    bin.add("chromium");
    ASSERT_TRUE(cli::open_app_window(spaced, "http://127.0.0.1:1/?l=c0de"));
    ASSERT_TRUE(velmo_test::eventually([&] { return bin.lines().size() == 1; }));
    const std::string head = "chromium <--app=file://" + (dir.path() / "my%20data%20%C3%A9/open-").string();
    EXPECT_EQ(bin.lines()[0].substr(0, head.size()), head);

    // No place for the page: nothing is opened.
    auto failed = cli::open_app_window(dir.path() / "missing", "http://127.0.0.1:1/?l=c0de");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("cannot write ")) << failed.error().message;
    EXPECT_EQ(bin.lines().size(), 1u);
}

TEST_F(StartTest, OpenStartsADaemonFirst) {
    VELMOD_LINUX_ONLY("the started daemon and browsers are sh stand-ins");
    // No daemon answers and none comes up: open stops after the start's own message.
    api.stop();
    ctx.sleep = [](std::chrono::milliseconds) {};
    EXPECT_EQ(cli::cmd_open(ctx, io), 1);
    EXPECT_TRUE(err.str().ends_with("velmod did not come up; see " + log.string() + "\n")) << err.str();
    EXPECT_TRUE(velmo_test::eventually([&] { return ran(); }));
}

TEST_F(StartTest, MenuCommand) {
    ScopedEnv home_env("HOME", (dir.path() / "home").string());
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    fs::path entry = dir.path() / "home/.local/share/applications/velmomessaging.desktop";
    fs::create_directories(entry.parent_path());
    velmo_test::write_text(entry, "x");
    const std::vector<std::string> plain = {"--removed"};
    EXPECT_EQ(cli::cmd_menu(plain, io), 0);
    EXPECT_EQ(out.str(), "Velmo Plus is in the applications menu.\n");
    EXPECT_TRUE(fs::exists(entry));
    out.str("");
    const std::vector<std::string> remove = {"--remove", "extra"};
    EXPECT_EQ(cli::cmd_menu(remove, io), 0);
    EXPECT_EQ(out.str(), "Velmo Plus removed from the applications menu.\n");
    EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
