// The local API client against a fake API server: the exact request bytes, and how
// answers become values or error texts; the login pages for the browser.
#include "desktop/cli/cli_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/cli/tests/cli_fixture.hpp"
#include "desktop/tests/file_helpers.hpp"
#include "desktop/os.hpp"
#include "platform/process.hpp"
#include "platform/tests/spellings.hpp"

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace cli = velmo_desktop::cli;
namespace fs = std::filesystem;
using velmo_test::FakeApi;
using velmo_test::FakeRequest;
using velmo_test::http_answer;

namespace {

// The owner the system names for a live connection to a program of ours. Wine's connection
// tables name no owners (and take a second or more to read): there it is this account, as
// Windows names it.
std::optional<std::string> live_owner(velmo_platform::socket::Handle h) {
    return velmo_test::under_wine() ? velmo_platform::socket::own_account() : velmo_platform::socket::peer_owner(h);
}

struct ClientTest : ::testing::Test {
    velmo_test::TempFolder dir;
    FakeApi api;
    // Under wine the system's owner look-ups name nobody and may take seconds: this account's.
    cli::ApiEndpoint at(uint16_t web_port) {
        cli::ApiEndpoint ep{dir.path(), web_port};
        velmo_test::owned_by_us(ep);
        return ep;
    }
    cli::ApiEndpoint endpoint() { return at(api.port()); }
    void SetUp() override { velmo_test::write_text(dir.path() / "web.token", " \tk3y-token\r\n"); }
};

TEST_F(ClientTest, RequestBytesAreExact) {
    api.set_handler([](const FakeRequest&) { return http_answer(200, "{}"); });
    ASSERT_TRUE(cli::call_api(endpoint(), "GET", "/api/state"));
    ASSERT_TRUE(cli::call_api(endpoint(), "POST", "/api/quit", "{}"));
    ASSERT_TRUE(cli::call_api(endpoint(), "POST", "/api/unlink", R"({"device":"d é"})"));
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 3u);
    const std::string head = "Host: 127.0.0.1:" + std::to_string(api.port()) +
                             "\r\nX-Token: k3y-token\r\nX-Velmod: 1\r\nContent-Type: application/json\r\n";
    // The page key is sent trimmed; a request without a body still names its type.
    EXPECT_EQ(reqs[0].raw, "GET /api/state HTTP/1.1\r\n" + head + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reqs[1].raw, "POST /api/quit HTTP/1.1\r\n" + head + "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    // The length counts bytes, not characters.
    EXPECT_EQ(reqs[2].raw, "POST /api/unlink HTTP/1.1\r\n" + head +
                               "Content-Length: 17\r\nConnection: close\r\n\r\n{\"device\":\"d é\"}");
}

TEST_F(ClientTest, AnswerTable) {
    struct Case {
        const char* name;
        std::string answer;
        const char* error;  // nullptr: success
    };
    const Case cases[] = {
        {"404 with error", http_answer(404, R"({"error":"not found"})"), "not found"},
        {"500 without error text", http_answer(500, R"({"error":5,"x":1})"), "failed"},
        {"400 with empty error", http_answer(400, R"({"error":""})"), ""},
        {"401 array", http_answer(401, "[1]"), "failed"},
        {"423 JSON", http_answer(423, R"({"error":"sealed"})"),
         "the key is locked: run `velmod open` and enter your passphrase in the page first"},
        {"423 not JSON", http_answer(423, "<html>locked</html>"), "unexpected answer (423)"},
        {"empty body", "HTTP/1.1 200 OK\r\n\r\n", "unexpected answer (200)"},
        {"302 with JSON", http_answer(302, R"({"ok":true})"), nullptr},
        {"no number in the status line", "HTTP/1.1 OK fine\r\n\r\n {\"ok\":true} \n", nullptr},
        {"status line cut short", "HTTP/1.1\r\n\r\nnot json", "unexpected answer (0)"},
        {"no end of head", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "bad answer"},
        {"not UTF-8", "HTTP/1.1 200 OK\r\n\r\n\"\xff\"", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        api.set_handler([&](const FakeRequest&) { return c.answer; });
        auto r = cli::call_api_json(endpoint(), "GET", "/api/state");
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message, c.error) << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
            EXPECT_EQ(*r, nlohmann::json({{"ok", true}})) << c.name;
        }
    }
}

TEST_F(ClientTest, RawAnswerKeepsStatusAndBodyAsTheyCame) {
    api.set_handler([](const FakeRequest&) {
        return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    });
    auto r = cli::call_api(endpoint(), "GET", "/api/state");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "2\r\n{}\r\n0\r\n\r\n");
    // Any HTTP answer is a result, whatever its status.
    api.set_handler([](const FakeRequest&) { return http_answer(401, "x"); });
    r = cli::call_api(endpoint(), "GET", "/api/state");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
}

TEST_F(ClientTest, NoKeyFileOrNoDaemon) {
    std::filesystem::remove(dir.path() / "web.token");
    auto r = cli::call_api(endpoint(), "GET", "/api/state");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "velmod has never run here");
    EXPECT_TRUE(api.requests().empty());

    velmo_test::write_text(dir.path() / "web.token", "abc");
    api.stop();
    r = cli::call_api(endpoint(), "GET", "/api/state");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "velmod is not running (start it with: velmod start)");
    auto j = cli::call_api_json(endpoint(), "GET", "/api/state");
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message, "velmod is not running (start it with: velmod start)");
}

// Who holds the data folder's lock, as truly as the system tells: the note's process when it
// holds the lock, another holder the system names (a program holding the lock under a note
// an earlier daemon left), none when the lock is free.
TEST_F(ClientTest, TheFolderLockHolderIsTheProcessThatHoldsIt) {
    namespace files = velmo_platform::files;
    const fs::path lock = dir.path() / cli::kDaemonLockFile;
    const long me = velmo_platform::process::own_id();
    EXPECT_EQ(cli::folder_lock_holder(dir.path()), std::nullopt);  // no lock file
    for (const std::string& note : {std::to_string(me) + "\n", std::string("2147483000\n"), std::string("not a pid")}) {
        SCOPED_TRACE(note);
        std::error_code ec;
        {
            files::File held = files::lock_exclusive(lock, note, ec);
            ASSERT_TRUE(held.is_open()) << ec.message();
#ifdef _WIN32
            // Windows names no holder: the note's process, while it runs.
            EXPECT_EQ(cli::folder_lock_holder(dir.path()), note.starts_with(std::to_string(me)) ? std::optional(me)
                                                                                                 : std::nullopt);
#else
            EXPECT_EQ(cli::folder_lock_holder(dir.path()), me);
#endif
        }
        // Let go: nobody holds it, whatever the note says.
        EXPECT_EQ(cli::folder_lock_holder(dir.path()), std::nullopt);
    }
}

// The page port's owner is looked up before connecting: a lookup slower than the daemon's
// patience with a silent connection cannot make a running daemon look absent.
TEST_F(ClientTest, ASlowOwnerLookupCannotOutlastTheDaemonsPatience) {
    using namespace std::chrono_literals;
    api.set_first_byte_wait(200ms);
    api.set_handler([](const FakeRequest&) { return http_answer(200, R"({"ok":true})"); });
    cli::ApiEndpoint ep = endpoint();
    // The connection's own judge answers at once: the system's (slow under wine on a busy
    // computer) would outlast this server's short wait for a first byte itself.
    ep.peer_owner = [](velmo_platform::socket::Handle) { return velmo_platform::socket::own_account(); };
    // Slow: it returns once the server has dropped a silent connection, or after 2.5 s.
    ep.port_owner = [&](uint16_t port) {
        EXPECT_EQ(port, api.port());
        velmo_test::eventually([&] { return api.dropped_silent() > 0; }, 2500ms);
        return velmo_platform::socket::own_account();
    };
    auto r = cli::call_api_json(ep, "GET", "/api/state");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, nlohmann::json({{"ok", true}}));
    EXPECT_EQ(api.dropped_silent(), 0);

    // Another account's program on the port: nothing is sent.
    ep.port_owner = [](uint16_t) { return std::optional<std::string>("another account"); };
    r = cli::call_api_json(ep, "GET", "/api/state");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, cli::other_listener_text(api.port()));
    EXPECT_TRUE(cli::is_other_listener(ep, r.error()));
    EXPECT_EQ(api.requests().size(), 1u);
}

// The limit is the whole answer's: one that keeps coming a byte at a time ends there too.
TEST_F(ClientTest, AnAnswerThatKeepsComingEndsAtTheLimit) {
    using namespace std::chrono_literals;
    namespace sock = velmo_platform::socket;
    const sock::Handle listener = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0), 4);
    ASSERT_NE(listener, sock::kInvalid);
    const sock::Address where = *sock::local_address(listener);
    cli::ApiEndpoint ep{dir.path(), where.port};
    // The look-ups answer at once (their own time is another case's): the whole limit goes
    // to the answer.
    ep.port_owner = [](uint16_t) { return sock::own_account(); };
    ep.peer_owner = [](sock::Handle) { return sock::own_account(); };
    // Connections the client made: none would leave the trickle untested.
    int connected = 0;
    ep.connect = [&](const sock::Address& to, int ms) {
        const sock::Handle h = sock::connect_tcp(to, ms);
        if (h != sock::kInvalid) ++connected;
        return h;
    };
    // A head begun, then a byte every 50 ms for 5 s at most (until the client has gone).
    std::thread trickle([listener] {
        const sock::Handle c = sock::accept(listener).handle;
        const std::string_view head = "HTTP/1.1 200 OK\r\n";
        bool sent = !sock::write_all(c, std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
        for (int i = 0; sent && i < 100; ++i) {
            std::this_thread::sleep_for(50ms);
            sent = sock::send_once(c, std::span<const char>(" ", 1)) == 1;
        }
        sock::close(c);
    });
    ep.read_timeout_ms = 500;
    auto r = cli::call_api(ep, "GET", "/api/state");
    // A client that gave up before connecting leaves the server waiting: a connection of the
    // test's own ends that wait, and its close ends the trickle.
    if (connected == 0) sock::close(sock::connect_tcp(where, 5000));
    trickle.join();
    sock::close(listener);
    EXPECT_EQ(connected, 1) << "the limit was not met on the trickled answer";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no answer within 0.5 s");
    EXPECT_EQ(cli::no_answer_text(40000), "no answer within 40 s");
}

#ifndef _WIN32
// Linux always names the owner of this account's own sockets: a connection whose owner the
// system cannot tell gets nothing.
TEST_F(ClientTest, AConnectionOfNoKnownOwnerGetsNothing) {
    cli::ApiEndpoint ep = endpoint();
    ep.peer_owner = [](velmo_platform::socket::Handle) { return std::optional<std::string>(); };
    auto r = cli::call_api_json(ep, "GET", "/api/state");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cannot tell whose program listens on port " + std::to_string(api.port()));
    EXPECT_TRUE(api.requests().empty());
}
#endif

// The other end accepts the connection and closes it at once, before it is judged (a daemon
// quitting, a full page server): whoever made that end, the connection takes nothing, and the
// system's look-up names nobody for it (its socket is gone). Another connection is opened, up
// to kConnectTries in all; never "something else is listening", which needs an owner named.
TEST_F(ClientTest, AConnectionGoneBeforeItIsJudgedIsDroppedForAnother) {
    namespace sock = velmo_platform::socket;
    api.set_handler([](const FakeRequest&) { return http_answer(200, R"({"ok":true})"); });
    const sock::Handle closer = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0), 8);
    ASSERT_NE(closer, sock::kInvalid);
    const sock::Address closing = *sock::local_address(closer);
    const std::string gone_text =
        "the connection on port " + std::to_string(api.port()) + " closed before the request";
    const struct {
        const char* name;
        int gone;  // connections accepted and closed at once, the first ones
        bool held;  // a daemon holds the data folder
        const char* error;  // nullptr: answered
        int connects;
    } cases[] = {
        {"one gone", 1, false, nullptr, 2},
        {"all but the last gone", cli::kConnectTries - 1, false, nullptr, cli::kConnectTries},
        {"every one gone, held", 1000, true, gone_text.c_str(), cli::kConnectTries},
        {"every one gone, free", 1000, false, "velmod is not running (start it with: velmod start)",
         cli::kConnectTries},
    };
    for (const auto& c : cases) {
        velmo_platform::files::File lock;
        if (c.held) {
            std::error_code ec;
            lock = velmo_platform::files::lock_exclusive(dir.path() / cli::kDaemonLockFile, "pid 1\n", ec);
            ASSERT_TRUE(lock.is_open()) << ec.message();
        }
        const std::size_t before = api.requests().size();
        int connects = 0;
        cli::ApiEndpoint ep = endpoint();
        ep.connect = [&](const sock::Address& to, int ms) {
            if (++connects > c.gone) return sock::connect_tcp(to, ms);
            const sock::Handle h = sock::connect_tcp(closing, ms);
            // Only a connection made is in the queue: an accept for none would wait for ever.
            if (h != sock::kInvalid) sock::close(sock::accept(closer).handle);
            return h;
        };
        // The system's own look-up, once the other end has gone.
        ep.peer_owner = [&](sock::Handle h) {
            if (connects > c.gone) return live_owner(h);
            EXPECT_TRUE(velmo_test::eventually([&] { return sock::peer_gone(h); })) << c.name;
            return sock::peer_owner(h);
        };
        auto r = cli::call_api_json(ep, "GET", "/api/state");
        EXPECT_EQ(connects, c.connects) << c.name;
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, c.error) << c.name;
            EXPECT_EQ(api.requests().size(), before) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(*r, nlohmann::json({{"ok", true}})) << c.name;
            ASSERT_EQ(api.requests().size(), before + 1) << c.name;
            EXPECT_NE(api.requests().back().raw.find("\r\nX-Token: k3y-token\r\n"), std::string::npos) << c.name;
        }
    }
    sock::close(closer);
}

// While a daemon holds the data folder, a refused connection, or one not taken within its
// time, is asked again on a fresh one (the system can refuse one source port: another
// account's socket bound to the loopback device may hold the same pair of addresses; a burst
// of other connections can fill the daemon's queue of them for a while), up to
// kConnectTries connections; without a daemon a failure says at once that none runs.
TEST_F(ClientTest, AConnectionRefusedOrNotTakenIsAskedAgainWhileADaemonHoldsTheFolder) {
    namespace sock = velmo_platform::socket;
    api.set_handler([](const FakeRequest&) { return http_answer(200, R"({"ok":true})"); });
    const uint16_t nobody = velmo_test::free_port();  // nothing listens there: refused
    const std::string failed = "no connection on port " + std::to_string(api.port()) + ": ";
    const char* not_running = "velmod is not running (start it with: velmod start)";
    const struct {
        const char* name;
        bool held;
        bool timed_out;  // the first connections not taken in time, else refused
        int failures;    // the first connections that fail
        const char* error;  // nullptr: answered; else what the failure begins with
        int connects;
    } cases[] = {
        {"held, one refused", true, false, 1, nullptr, 2},
        {"held, all but the last refused", true, false, cli::kConnectTries - 1, nullptr, cli::kConnectTries},
        {"held, every one refused", true, false, 1000, failed.c_str(), cli::kConnectTries},
        {"free, one refused", false, false, 1, not_running, 1},
        {"held, all but the last not taken", true, true, cli::kConnectTries - 1, nullptr, cli::kConnectTries},
        {"held, every one not taken", true, true, 1000, failed.c_str(), cli::kConnectTries},
        {"free, one not taken", false, true, 1, not_running, 1},
    };
    for (const auto& c : cases) {
        velmo_platform::files::File lock;
        if (c.held) {
            std::error_code ec;
            lock = velmo_platform::files::lock_exclusive(dir.path() / cli::kDaemonLockFile, "pid 1\n", ec);
            ASSERT_TRUE(lock.is_open()) << ec.message();
        }
        const std::size_t before = api.requests().size();
        int connects = 0;
        cli::ApiEndpoint ep = endpoint();
        ep.connect = [&](const sock::Address& to, int ms) {
            if (++connects > c.failures) return sock::connect_tcp(to, ms);
            // The reason stays in last_error() for the caller.
            if (!c.timed_out) return sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, nobody), ms);
#ifdef _WIN32
            ::WSASetLastError(WSAETIMEDOUT);
#else
            errno = ETIMEDOUT;
#endif
            return sock::kInvalid;
        };
        auto r = cli::call_api_json(ep, "GET", "/api/state");
        EXPECT_EQ(connects, c.connects) << c.name;
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.name << ": " << r.error().message;
            EXPECT_EQ(api.requests().size(), before) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(api.requests().size(), before + 1) << c.name;
        }
    }
}

#ifndef _WIN32
// Another account's program takes the page port between the lookup of its listener and the
// connection (the lookup stands in: it finds the port ours, then lets a listener of the
// account nobody take it): the connection itself is judged, and the key never reaches it.
TEST_F(ClientTest, AListenerOfAnotherAccountAfterTheLookupNeverGetsTheKey) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a listener of another account needs root";
    constexpr uid_t kNobody = 65534;
    namespace sock = velmo_platform::socket;
    api.stop();
    const uint16_t port = velmo_test::free_port();
    int ready[2], got[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(got), 0);
    struct Reaped {
        pid_t pid = -1;
        ~Reaped() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } child;
    cli::ApiEndpoint ep{dir.path(), port};
    ep.port_owner = [&](uint16_t asked) -> std::optional<std::string> {
        EXPECT_EQ(asked, port);
        child.pid = ::fork();
        if (child.pid == 0) {
            // The other account's listener: every byte of its one connection goes up `got`.
            ::close(ready[0]);
            ::close(got[0]);
            if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(1);
            sock::Handle l = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, port), 4);
            if (l == sock::kInvalid || ::write(ready[1], "r", 1) != 1) ::_exit(1);
            sock::Handle c = sock::accept(l).handle;
            char buf[4096];
            for (long n; (n = sock::recv_once(c, buf)) > 0;)
                if (::write(got[1], buf, static_cast<size_t>(n)) != n) ::_exit(1);
            ::_exit(0);
        }
        // Only the child writes to `ready`: one that ends without its listener ends the read.
        ::close(ready[1]);
        ready[1] = -1;
        char r = 0;
        EXPECT_EQ(::read(ready[0], &r, 1), 1);
        return sock::own_account();
    };
    auto answer = cli::call_api(ep, "GET", "/api/state");
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(got[1]);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, cli::other_listener_text(port));
    // What the listener got, once its connection is closed (or after 10 s).
    std::string received;
    pollfd wait_for{got[0], POLLIN, 0};
    char buf[4096];
    for (long n; ::poll(&wait_for, 1, 10000) == 1 && (n = ::read(got[0], buf, sizeof buf)) > 0;)
        received.append(buf, static_cast<size_t>(n));
    ::close(got[0]);
    // Judged before its first byte: it got nothing at all.
    EXPECT_EQ(received, "");
}
#endif

// A real daemon: reading the system's tables for the connection's owner may take longer than
// the daemon's 2 s of patience with a connection that says nothing; it still answers.
TEST(ClientWithDaemon, ASlowLookupOfTheConnectionsOwnerStillReachesTheDaemon) {
    namespace process = velmo_platform::process;
    velmo_test::TempFolder dir;
    velmo_test::write_text(dir.path() / "config", "port=0\nweb_port=0\nbind=127.0.0.1\nmdns=off\nupdate_check=off\n");
    process::Child child;
    process::DetachedOptions options;
    options.env = {{"VELMOD_HOME", dir.path().string()}};
    options.child = &child;
    ASSERT_FALSE(process::spawn_detached({VELMOD_PROGRAM, "run"}, options));
    cli::ApiEndpoint plain{dir.path(), 0};
    velmo_test::owned_by_us(plain);  // wine's own look-ups name nobody, and slowly
    // Stopped whatever happens: a daemon left running keeps the test run's output open (under
    // wine it holds the runner's standard error), and the run waits for it.
    struct Stopped {
        const cli::ApiEndpoint& ep;
        process::Child& child;
        ~Stopped() {
            (void)cli::call_api(ep, "POST", "/api/quit", "{}");
            if (velmo_test::eventually([&] { return child.ended(); }, std::chrono::seconds(30))) return;
            ADD_FAILURE() << "the daemon did not stop";
            velmo_test::kill_child(child);
        }
    } stop{plain, child};
    cli::ApiEndpoint ep = plain;
    ASSERT_TRUE(velmo_test::eventually([&] { return bool(cli::daemon_state(ep)); }, std::chrono::seconds(60)));

    using namespace std::chrono_literals;
    // 2.5 s in all, the real look-up's own time included (under wine on a busy computer it
    // alone can take seconds).
    ep.peer_owner = [](velmo_platform::socket::Handle h) {
        const auto start = std::chrono::steady_clock::now();
        auto owner = live_owner(h);
        std::this_thread::sleep_until(start + 2500ms);
        return owner;
    };
    auto state = cli::call_api_json(ep, "GET", "/api/state");
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_TRUE(state->contains("version")) << *state;
}

TEST_F(ClientTest, LoginUrl) {
    api.set_handler([](const FakeRequest& r) {
        EXPECT_EQ(r.method + " " + r.path + " " + r.body, "POST /api/login-code {}");
        return http_answer(200, R"({"code":"abc"})");
    });
    EXPECT_EQ(cli::login_url(endpoint(), "/setup"), "http://127.0.0.1:" + std::to_string(api.port()) + "/setup?l=abc");
    for (const char* body : {R"({"code":5})", R"({})", R"(["abc"])"}) {
        api.set_handler([&](const FakeRequest&) { return http_answer(200, body); });
        EXPECT_FALSE(cli::login_url(endpoint(), "/")) << body;
    }
    api.set_handler([](const FakeRequest&) { return http_answer(401, R"({"code":"abc"})"); });
    EXPECT_FALSE(cli::login_url(endpoint(), "/"));
}

// A page port of 0 in the configuration: the port the running daemon named in web.port.
TEST_F(ClientTest, APagePortOfZeroIsTheOneTheDaemonNamed) {
    api.set_handler([](const FakeRequest&) { return http_answer(200, R"({"code":"abc"})"); });
    const std::string port = std::to_string(api.port());
    const cli::ApiEndpoint chosen = at(0);
    const struct {
        const char* note;  // nullptr: no web.port
        uint16_t port;
    } cases[] = {
        {nullptr, 0}, {"", 0},       {"x1\n", 0}, {"70000\n", 0},       {"123456\n", 0},
        {"-1\n", 0},  {"4000 1\n", 0}, {"4000", 0}, {" 4000\r\n", 4000},
    };
    // The note counts only while the daemon holds its lock.
    auto note = [&](const char* text) {
        fs::remove(dir.path() / "web.port");
        if (!text) return velmo_platform::files::File();
        velmo_test::write_text(dir.path() / "web.port", text);
        std::error_code ec;
        auto held = velmo_platform::files::lock_exclusive_wait(dir.path() / "web.port", ec);
        EXPECT_TRUE(held.is_open()) << ec.message();
        return held;
    };
    for (const auto& c : cases) {
        auto held = note(c.note);
        EXPECT_EQ(cli::page_port(chosen), c.port) << (c.note ? c.note : "none");
    }
    // Without a note nothing is asked; with one, the calls and the login address use it.
    {
        auto held = note(nullptr);
        auto r = cli::call_api(chosen, "GET", "/api/state");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "velmod is not running (start it with: velmod start)");
        EXPECT_FALSE(cli::login_url(chosen, "/"));
        EXPECT_TRUE(api.requests().empty());
    }
    auto held = note((port + "\n").c_str());
    ASSERT_TRUE(cli::call_api(chosen, "GET", "/api/state"));
    EXPECT_EQ(cli::login_url(chosen, "/"), "http://127.0.0.1:" + port + "/?l=abc");
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].raw.find("\r\nHost: 127.0.0.1:" + port + "\r\n"), std::string::npos) << reqs[0].raw;
    // The running daemon's note goes before a configured port: it may run with other settings
    // (another VELMOD_WEB_PORT) than the command's.
    EXPECT_EQ(cli::page_port(at(1)), api.port());
    ASSERT_TRUE(cli::call_api(at(1), "GET", "/api/state"));
    EXPECT_EQ(api.requests().size(), 3u);
    // What a killed daemon left names a port no daemon holds (another program may hold it
    // now): the note is not read, even while a new daemon holds the data folder and has
    // not yet put its own note in place. That daemon runs: no text says it does not.
    held.close();
    EXPECT_TRUE(fs::exists(dir.path() / "web.port"));
    std::error_code ec;
    auto folder = velmo_platform::files::lock_exclusive(dir.path() / "daemon.lock", "1\n", ec);
    ASSERT_TRUE(folder.is_open()) << ec.message();
    EXPECT_EQ(cli::page_port(chosen), 0);
    auto r = cli::call_api(chosen, "GET", "/api/state");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the daemon names no page port yet");
    EXPECT_EQ(api.requests().size(), 3u);
    folder.close();
    r = cli::call_api(chosen, "GET", "/api/state");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "velmod is not running (start it with: velmod start)");
    // Without a locked note a configured port is used as it stands, whatever the note says.
    velmo_test::write_text(dir.path() / "web.port", "1\n");
    EXPECT_EQ(cli::page_port(endpoint()), api.port());
    EXPECT_TRUE(cli::is_other_listener(chosen, velmo_core::Error::text(cli::other_listener_text(4000))));
    EXPECT_FALSE(cli::is_other_listener(chosen, velmo_core::Error::text("something else is listening on port x")));
}

// A daemon that could not replace web.port names its port in the note's other name; of the
// two, only a locked one is read, whichever a killed run left.
TEST_F(ClientTest, APagePortNamedAside) {
    const cli::ApiEndpoint chosen = at(0);
    const fs::path main_note = dir.path() / "web.port", aside = dir.path() / "web.port.aside";
    auto locked = [](const fs::path& path, const std::string& text) {
        velmo_test::write_text(path, text);
        std::error_code ec;
        auto held = velmo_platform::files::lock_exclusive_wait(path, ec);
        EXPECT_TRUE(held.is_open()) << ec.message();
        return held;
    };
    velmo_test::write_text(main_note, "4000\n");  // a killed run's, still there
    {
        auto held = locked(aside, "4001\n");
        EXPECT_EQ(cli::page_port(chosen), 4001);
    }
    EXPECT_EQ(cli::page_port(chosen), 0);  // neither is locked now
    fs::remove(main_note);
    EXPECT_EQ(cli::page_port(chosen), 0);
    auto held = locked(main_note, "4002\n");
    EXPECT_EQ(cli::page_port(chosen), 4002);
}

TEST_F(ClientTest, LoginPages) {
    const std::string url = "http://127.0.0.1:47822/setup?l=abc&x=\"<>";
    auto page = cli::write_login_page(dir.path(), url);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->parent_path(), dir.path());
    const std::string name = page->filename().string();
    EXPECT_TRUE(name.starts_with("open-") && name.ends_with(".html")) << name;
    velmo_test::expect_mode(*page, 0600u);
    // A forward at once to the address, which is also the link on the page.
    const std::string to = "http://127.0.0.1:47822/setup?l=abc&amp;x=&quot;&lt;&gt;";
    EXPECT_EQ(velmo_test::read_text(*page), cli::login_page_html(url));
    EXPECT_NE(cli::login_page_html(url).find("<meta http-equiv=\"refresh\" content=\"0;url=" + to + "\">"),
              std::string::npos);
    EXPECT_NE(cli::login_page_html(url).find("<a href=\"" + to + "\">"), std::string::npos);
    auto second = cli::write_login_page(dir.path(), url);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *page);

    // Pages older than a login code lives go; younger ones and other files stay.
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(*page, now - std::chrono::seconds(61));
    fs::last_write_time(*second, now - std::chrono::seconds(30));
    for (const char* other : {"open-old.txt", "daemon.log"}) {
        velmo_test::write_text(dir.path() / other, "x");
        fs::last_write_time(dir.path() / other, now - std::chrono::hours(1));
    }
    cli::remove_expired_login_pages(dir.path());
    EXPECT_FALSE(fs::exists(*page));
    EXPECT_TRUE(fs::exists(*second));
    EXPECT_TRUE(fs::exists(dir.path() / "open-old.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "daemon.log"));

    // A data folder that cannot take the page.
    auto none = cli::write_login_page(dir.path() / "web.token", url);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message.starts_with("cannot write " + (dir.path() / "web.token" / "open-").string()))
        << none.error().message;
}

// The browser is sent to the login page where it was written, however the data folder is
// spelt: on a drive, as "\\?\C:\...", on a share and as "\\?\UNC\...".
TEST_F(ClientTest, LoginPageAddressOfEachSpellingOfTheDataFolder) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows spellings (\\\\?\\, shares)";
#else
    const std::wstring drive = fs::absolute(dir.path()).native();
    ASSERT_EQ(drive.substr(1, 2), L":\\");
    const std::wstring share_name = L"data-" + std::to_wstring(velmo_platform::process::own_id());
    const velmo_test::WineShare shared(L"velmocli", share_name);
    ASSERT_FALSE(shared.share().empty()) << "no wine prefix to make a share in (WINEPREFIX)";
    const std::string share_url = "file://velmocli/" + velmo_platform::files::utf8_text(share_name) + "/";
    struct Case {
        std::wstring home;
        std::string folder_url;  // the address of the folder the page is in
    };
    const Case cases[] = {
        {drive, velmo_desktop::path_url(drive) + "/"},
        {L"\\\\?\\" + drive, velmo_desktop::path_url(drive) + "/"},
        {shared.share(), share_url},
        {L"\\\\?\\UNC\\" + shared.share().substr(2), share_url},
    };
    for (const auto& c : cases) {
        const std::string home = velmo_platform::files::utf8_text(fs::path(c.home));
        auto page = cli::write_login_page(fs::path(c.home), "http://127.0.0.1:1/?l=c0de");
        ASSERT_TRUE(page) << home << ": " << page.error().message;
        const std::string name = velmo_platform::files::utf8_text(page->filename());
        EXPECT_EQ(cli::login_page_address(*page), c.folder_url + name) << home;
        EXPECT_TRUE(fs::is_regular_file(fs::path(c.home) / page->filename())) << home;
    }
#endif
}

}  // namespace
