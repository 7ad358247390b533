// The client commands against a fake API server: what each sends, byte for byte, what
// it prints and the exit code it ends with.
#include "desktop/cli/cli_commands.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>  // WSAEADDRINUSE
#else
#include <signal.h>

#include <cerrno>
#endif

#include <deque>
#include <functional>
#include <map>
#include <sstream>

#include "desktop/cli/tests/cli_fixture.hpp"
#include "desktop/setup.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace cli = velmo_desktop::cli;
namespace setup = velmo_desktop::setup;
namespace sock = velmo_platform::socket;
using velmo_test::FakeApi;
using velmo_test::FakeRequest;
using velmo_test::http_answer;

namespace {

// Answers by "METHOD path": each route has a queue of answers whose last one repeats;
// a route without answers gets 404 "no such call", as the daemon does for routes it
// does not have.
struct Routes {
    // on() and answer() both take this lock, so a test can give a route new answers while the
    // server is asking for one.
    std::mutex mu;
    // The key is the method, one space and the path, such as "POST /api/quit"; the front of the
    // queue is the answer that goes out next.
    std::map<std::string, std::deque<std::string>> answers;

    // Replaces the route's whole queue, so answers left over from an earlier run are dropped and
    // the new list plays from its start. Tests that run one command several times rely on this to
    // begin each run with fresh answers.
    void on(const std::string& call, std::vector<std::string> list) {
        std::lock_guard<std::mutex> l(mu);
        answers[call] = std::deque<std::string>(list.begin(), list.end());
    }
    // Hands out the front of the queue and removes it unless it is the last one. With the answers
    // A and B, three calls get A, B, B.
    std::string answer(const FakeRequest& r) {
        std::lock_guard<std::mutex> l(mu);
        auto it = answers.find(r.method + " " + r.path);
        // A route that was never set and one set to an empty list are treated alike.
        if (it == answers.end() || it->second.empty()) return http_answer(404, R"({"error":"no such call"})");
        std::string a = it->second.front();
        // The last answer stays, so a command that polls a route gets its final state however many
        // times it asks. The answer was copied out first, because the pop destroys the front
        // string.
        if (it->second.size() > 1) it->second.pop_front();
        return a;
    }
};

std::string ok(const std::string& json) { return http_answer(200, json); }

// Runs a client command in this process against a server in this process. The command reads `in`,
// writes to `out` and `err` through `io`, and finds the server through `ctx`; a test sets the
// routes first, calls the command, then compares the streams, the exit code and the requests the
// server recorded.
struct CommandTest : ::testing::Test {
    velmo_test::TempFolder dir;
    // Declared before `api`, whose handler uses it: members are built in this order and destroyed
    // in reverse, so the routes outlive the server that reads them.
    Routes routes;
    FakeApi api{[this](const FakeRequest& r) { return routes.answer(r); }};
    std::istringstream in;
    std::ostringstream out, err;
    // Built from the three streams above, which must therefore be declared first. Streams cannot
    // be copied, so what a command prints through `io` lands in the test's own `out` and `err`.
    cli::Io io{in, out, err};
    // How many times the command waited. It keeps counting over several commands in one test, so a
    // test that checks it after more than one run sets it back to 0.
    int sleeps = 0;
    cli::ClientContext ctx;

    void SetUp() override {
        // The page key's file. Without it, and with the folder's lock free, a command reports that
        // velmod has never run here, as StatusWithoutDaemon shows, instead of asking the server.
        velmo_test::write_text(dir.path() / "web.token", "tok\n");
        ctx.api = {dir.path(), api.port()};
        velmo_test::owned_by_us(ctx.api);
        // The port phones connect on, which is separate from the page port in `ctx.api` that the
        // commands send their requests to.
        ctx.port = 47821;
        ctx.bind = "127.0.0.1";
        // Counts the wait and returns at once, so commands that poll many times finish without
        // real delay and the tests can check the exact number of waits.
        ctx.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
    }
    // Sets new text but leaves the stream's state flags as they are. If an earlier command read up
    // to the end of the input, call in.clear() first, or the next read fails before it sees the
    // new text.
    void input(const std::string& text) { in.str(text); }
    // The bodies sent to one route, in order.
    std::vector<std::string> bodies(const std::string& call) {
        // This local list hides the fixture's `out` stream inside the function.
        std::vector<std::string> out;
        for (const auto& r : api.requests())
            if (r.method + " " + r.path == call) out.push_back(r.body);
        return out;
    }
};

// The data folder's lock, held as the daemon holds it for its run.
struct HeldLock {
    // The lock lasts as long as this file is open, so destroying the HeldLock is how a test plays
    // a daemon that has ended.
    velmo_platform::files::File file;
    explicit HeldLock(const std::filesystem::path& home) {
        std::error_code ec;
        file = velmo_platform::files::lock_exclusive(home / cli::kDaemonLockFile, "pid 1\n", ec);
        // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(file.is_open()) << ec.message();
    }
};

TEST_F(CommandTest, StopWaitsForTheLockToGo) {
    // The daemon lets its lock go at its second wait.
    std::optional<HeldLock> lock(dir.path());
    // Takes the place of the fixture's wait, so it has to count for itself. The lock is still held
    // after the first wait and free after the second, which makes the command look at it again
    // between waits.
    ctx.sleep = [&](std::chrono::milliseconds) {
        if (++sleeps == 2) lock.reset();
    };
    routes.on("POST /api/quit", {ok(R"({"ok":true})")});
    EXPECT_EQ(cli::cmd_stop(ctx, io), 0);
    EXPECT_EQ(out.str(), "velmod stopped.\n");
    // One quit in all: once the daemon has answered, stop watches the lock and does not send the
    // request again.
    EXPECT_EQ(bodies("POST /api/quit"), std::vector<std::string>{"{}"});
    // A third wait would mean that stop kept waiting after the lock was free.
    EXPECT_EQ(sleeps, 2);
}

// A 401 counts as an answer, so stop does not treat the daemon as out of reach. It goes on to wait
// for the lock, and since that stays held it uses up its waits and ends with exit code 1.
TEST_F(CommandTest, StopWithStaleKeyIsSlowToStop) {
    // A refused quit still reached the daemon; its lock stays held.
    HeldLock lock(dir.path());
    routes.on("POST /api/quit", {http_answer(401, R"({"error":"bad key"})")});
    EXPECT_EQ(cli::cmd_stop(ctx, io), 1);
    EXPECT_EQ(err.str(), "velmod is slow to stop.\n");
    // All the waits were spent, which shows that a refusal neither cuts the waiting short nor
    // lengthens it.
    EXPECT_EQ(sleeps, cli::kStopPolls);
}

// Whether a daemon runs is what its lock says, whether or not it answers: without the lock
// nothing runs; with it, a quit without an answer is asked again, and the stop is said only
// once the lock is free.
TEST_F(CommandTest, StopWithoutAnAnswer) {
    struct Case {
        const char* name;
        bool locked;
        int answered_at;  // the try whose quit is answered; 0: none is
        int code;
        const char* out;
        const char* err;
        // How many quits the server must have seen, the first one included.
        int tries;
    };
    // With the lock free, one unanswered quit is enough to say that nothing runs, and that is a
    // success. With the lock held, stop asks up to kStopReachTries times more, hence the one added
    // in the last case.
    const Case cases[] = {
        {"no daemon", false, 0, 0, "velmod is not running.\n", "", 1},
        {"answers at the third try", true, 3, 0, "velmod stopped.\n", "", 3},
        {"never answers", true, 0, 1, "",
         "velmod: could not reach the daemon, which still runs on this data folder (bad answer, also in 5 s of asking "
         "again)\n",
         cli::kStopReachTries + 1},
    };
    for (const auto& c : cases) {
        // The streams and the count belong to the fixture and would otherwise carry the previous
        // case's output into this one.
        out.str("");
        err.str("");
        sleeps = 0;
        // Declared before the server below, whose handler refers to it and to `tries`; the server
        // is then destroyed first, while both still exist. A lock that is still held goes at the
        // end of the pass, so the next case starts with the folder free.
        std::optional<HeldLock> lock;
        if (c.locked) lock.emplace(dir.path());
        int tries = 0;
        // Stands in for the fixture's server for one case and counts every request it gets. An
        // answer number of 0 matches no try, because the count is already 1 at the first
        // comparison.
        FakeApi mute{[&](const FakeRequest&) {
            // "gone": a connection closed without an HTTP answer, as a full page server closes it.
            if (++tries != c.answered_at) return std::string("gone");
            // The lock goes before the answer is sent, so by the time stop has read the answer the
            // daemon already looks ended.
            lock.reset();
            return ok(R"({"ok":true})");
        }};
        // Each case has a server of its own on a new port, so the endpoint must be pointed at it
        // before the command runs.
        ctx.api.web_port = mute.port();
        EXPECT_EQ(cli::cmd_stop(ctx, io), c.code) << c.name;
        EXPECT_EQ(out.str(), c.out) << c.name;
        EXPECT_EQ(err.str(), c.err) << c.name;
        EXPECT_EQ(tries, c.tries) << c.name;
    }
}

// A daemon that takes connections and answers none (stopped, or stuck): stop says what failed
// in all, the first quit's limit and the asking again after it, not the share of the last try.
TEST_F(CommandTest, StopSaysWhatFailedInAll) {
    // The held lock is what turns a silent port into a daemon that runs; with the lock free, stop
    // would say that velmod is not running.
    HeldLock lock(dir.path());
    // Connections completed by the system and never read.
    const sock::Handle silent = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0), 64);
    ASSERT_NE(silent, sock::kInvalid);
    // The listener asked for port 0, which lets the system choose a free one, so the real number
    // has to be read back from the socket.
    ctx.api.web_port = sock::local_address(silent)->port;
    // A short limit keeps the test quick and shows up in the expected text: 300 ms is printed as
    // 0.3 s.
    ctx.api.read_timeout_ms = 300;
    EXPECT_EQ(cli::cmd_stop(ctx, io), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "velmod: could not reach the daemon, which still runs on this data folder (no answer within "
                         "0.3 s, and none in 5 s of asking again)\n");
    // A plain handle that nothing else closes. It stays open until the command has ended, because
    // closing it earlier would turn the silence into a refused connection.
    sock::close(silent);
}

// Checks how the reason is put together from the first failure and the last one. The first gives
// the opening words. When both are timeouts the text ends in "and none", when they are equal in
// "also", and otherwise it tells what the later tries met. The limit in a last timeout, such as
// 4.8 s, is left out because it is just what remained of the asking time.
TEST(CommandTexts, WhyStopCouldNotReachTheDaemon) {
    using velmo_core::Error;
    // `last` counts only when `asked_again` is true: the third case has two different failures and
    // still yields the first one alone. In the final case the first failure says that velmod is
    // not running, which the held lock contradicts, so other words replace it.
    struct Case {
        std::string first, last;
        bool asked_again;
        std::string why;
    } cases[] = {
        {"no answer within 40 s", "no answer within 4.8 s", true, "no answer within 40 s, and none in 5 s of asking again"},
        {"no answer within 40 s", "no answer within 0.2 s", true, "no answer within 40 s, and none in 5 s of asking again"},
        {"no answer within 40 s", "no answer within 0.2 s", false, "no answer within 40 s"},
        {"no connection on port 9: refused", "no connection on port 9: refused", true,
         "no connection on port 9: refused, also in 5 s of asking again"},
        {"no connection on port 9: refused", "no answer within 4.8 s", true,
         "no connection on port 9: refused, and no answer in 5 s of asking again"},
        {"no answer within 40 s", "no connection on port 9: refused", true,
         "no answer within 40 s; asked again for 5 s: no connection on port 9: refused"},
        {"velmod is not running (start it with: velmod start)", "no answer within 1.0 s", true,
         "it was only starting when asked, and no answer in 5 s of asking again"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli::stop_failure_why(Error::text(c.first), Error::text(c.last), c.asked_again), c.why) << c.first;
}

// Three outcomes are told apart: a state gives exit code 0 and goes to the output, an error in the
// daemon's own JSON form gives 1 and goes to the error stream, and an answer that is not the
// daemon's gives 3 with "not running".
TEST_F(CommandTest, StatusTable) {
    struct Case {
        const char* name;
        std::string answer;
        int code;
        const char* out;
        const char* err;
    };
    // Fields may be absent. The version, name and state then print as a question mark, and the
    // port as null. The port is printed as JSON, which is why the text value "443" keeps its
    // quotes. When the key or page is locked, that line replaces the list of phones, so an empty
    // list is not read as "no phone linked".
    const Case cases[] = {
        {"phones", ok(R"({"version":"1.14.0","port":47821,"phones":[{"id":"a","name":"Pixel","state":"live"},{"id":"b"}]})"),
         0, "velmod 1.14.0 running; phones connect on port 47821\n<page>phone Pixel: live\nphone ?: ?\n", ""},
        {"no phones, port as text", ok(R"({"port":"443","phones":[]})"), 0,
         "velmod ? running; phones connect on port \"443\"\n<page>no phone linked (run: velmod pair)\n", ""},
        {"no port", ok(R"({"version":"1.14.0"})"), 0,
         "velmod 1.14.0 running; phones connect on port null\n<page>no phone linked (run: velmod pair)\n", ""},
        // The key sealed after a restart: the phones are hidden, not gone.
        {"sealed, two linked", ok(R"({"version":"1.14.0","port":443,"locked":true,"phones":[],"linked":2})"), 0,
         "velmod 1.14.0 running; phones connect on port 443\n<page>the key is locked, 2 phones linked; enter your "
         "passphrase in the page (run: velmod open)\n", ""},
        {"sealed, one linked", ok(R"({"locked":true,"phones":[],"linked":1})"), 0,
         "velmod ? running; phones connect on port null\n<page>the key is locked, 1 phone linked; enter your passphrase in "
         "the page (run: velmod open)\n", ""},
        {"sealed, no count", ok(R"({"locked":true,"phones":[]})"), 0,
         "velmod ? running; phones connect on port null\n<page>the key is locked; enter your passphrase in the page (run: "
         "velmod open)\n", ""},
        {"page locked", ok(R"({"uilocked":true,"locked":false})"), 0,
         "velmod ? running; phones connect on port null\n<page>the page is locked; unlock it to see the phones (run: "
         "velmod open)\n", ""},
        // A daemon that answers with an error runs: its text, exit 1, not "not running".
        {"refused", http_answer(401, R"({"error":"wrong or missing key"})"), 1, "", "velmod: wrong or missing key\n"},
        {"locked", http_answer(423, R"({"error":"sealed"})"), 1, "",
         "velmod: the key is locked: run `velmod open` and enter your passphrase in the page first\n"},
        // Another program of this account on the port: it answers, but not as the daemon does.
        {"a 404 page", http_answer(404, "<!doctype html><p>Not found</p>"), 3, "not running (unexpected answer (404))\n",
         ""},
        {"a JSON list", ok("[]"), 3, "not running (unexpected answer (200))\n", ""},
    };
    for (const auto& c : cases) {
        out.str("");
        err.str("");
        // Replaces the previous case's answer; as the single entry it also repeats if the command
        // asks more than once.
        routes.on("GET /api/state", {c.answer});
        EXPECT_EQ(cli::cmd_status(ctx, io), c.code) << c.name;
        // <page>: the page address, on the configured page port.
        std::string want = c.out;
        // The marker stands for a whole line whose port is known only at run time. It is 6
        // characters long, which is the length replaced here; the error cases have no marker and
        // are compared as they stand.
        if (auto at = want.find("<page>"); at != std::string::npos)
            want.replace(at, 6, fmt::format("page http://127.0.0.1:{}\n", ctx.api.web_port));
        EXPECT_EQ(out.str(), want) << c.name;
        EXPECT_EQ(err.str(), c.err) << c.name;
    }
}

// The same silence reads differently depending on two facts in the folder: whether the lock is
// held and whether the page key's file exists. The test goes through the combinations in turn,
// with the server stopped throughout.
TEST_F(CommandTest, StatusWithoutDaemon) {
    // From here nobody listens on the port, but api.port() is still used below to build the
    // expected text.
    api.stop();
    EXPECT_EQ(cli::cmd_status(ctx, io), 3);
    EXPECT_EQ(out.str(), "not running (velmod is not running (start it with: velmod start))\n");
    // A daemon that holds the data folder runs, answer or not, and nothing says otherwise.
    {
        // Held for the inner block only, so the last check runs with the folder free again.
        HeldLock lock(dir.path());
        out.str("");
        EXPECT_EQ(cli::cmd_status(ctx, io), cli::kExitNoAnswer);
        // The system's own words for a refused connection follow the colon and differ between
        // platforms, so the text is compared at its beginning and its end.
        const std::string refused = fmt::format("velmod runs but does not answer (no connection on port {}: ", api.port());
        EXPECT_TRUE(out.str().starts_with(refused) && out.str().ends_with(")\n")) << out.str();
        EXPECT_EQ(out.str().find("not running"), std::string::npos) << out.str();
        // Before it has written its page key.
        std::filesystem::rename(dir.path() / "web.token", dir.path() / "web.token.kept");
        out.str("");
        // With the key's file gone and the lock held, the command names the file it cannot read.
        // The same folder without the lock gives "has never run here" at the end of this test.
        EXPECT_EQ(cli::cmd_status(ctx, io), cli::kExitNoAnswer);
        EXPECT_EQ(out.str(), "velmod runs but does not answer (cannot read the page key in web.token)\n");
        std::filesystem::rename(dir.path() / "web.token.kept", dir.path() / "web.token");
    }
    // No key and no lock: the exit code is 3, as in the first check, but the text tells a folder
    // that was never used from a daemon that is stopped.
    std::filesystem::remove(dir.path() / "web.token");
    out.str("");
    EXPECT_EQ(cli::cmd_status(ctx, io), 3);
    EXPECT_EQ(out.str(), "not running (velmod has never run here)\n");
}

// What a command says of a daemon that holds the data folder without answering names the
// failure, never a text that says no daemon runs (a call that looked before the daemon took
// the folder gives one).
TEST(CommandTexts, WhyADaemonThatRunsGaveNoAnswer) {
    // The first two failures claim that no daemon runs, which cannot be right while the lock is
    // held, so both become "it was only starting when asked". The other two pass through
    // unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"velmod is not running (start it with: velmod start)", "it was only starting when asked"},
        {"velmod has never run here", "it was only starting when asked"},
        {"no answer within 40 s", "no answer within 40 s"},
        {"the daemon names no page port yet", "the daemon names no page port yet"},
    };
    for (const auto& [failure, why] : cases) {
        EXPECT_EQ(cli::no_answer_why(velmo_core::Error::text(failure)), why);
        // The longer text wraps the same reason in brackets, so both functions must agree on the
        // wording for every failure in the table.
        EXPECT_EQ(cli::runs_without_answer_text(velmo_core::Error::text(failure)),
                  std::string("a daemon runs on this data folder but does not answer (") + why +
                      "); not starting another");
    }
}

// A pairing that reaches the confirmation twice and then ends.
void pairing_routes(Routes& routes, const std::string& end) {
    // The 7 among the addresses is not text; it is there to show that such an entry is skipped
    // when the addresses are printed.
    routes.on("POST /api/pair/start",
              {ok(R"({"kind":"waiting","typed":"ABCD-EFGH-JKMN","addrs":["10.0.0.5:47821",7,"[fd00::1]:47821"]})")});
    routes.on("GET /api/pair/qr.txt", {ok(R"({"terminal":"##\n##\n","text":"velmolink:1:X"})")});
    routes.on("POST /api/pair/confirm", {ok(R"({"ok":true})")});
    // Plays the course of a pairing over successive polls: no pairing, waiting, the same
    // confirmation twice, then `end`, which repeats. `end` is a complete HTTP answer and not just
    // JSON, so a pairing can also finish with an error status.
    routes.on("GET /api/state", {ok("{}"), ok(R"({"pairing":{"kind":"waiting"}})"),
                                 ok(R"({"pairing":{"kind":"confirm","phone":"Pixel","sas":"123456"}})"),
                                 ok(R"({"pairing":{"kind":"confirm","phone":"Pixel","sas":"123456"}})"), end});
}

TEST_F(CommandTest, PairShowsTheCodesAndAsksOnce) {
    pairing_routes(routes, ok(R"({"pairing":{"kind":"done","phone":"Pixel"}})"));
    // The spaces and mixed case test how the answer is read. The second line is a trap: if the
    // repeated confirmation led to a second question, "no" would be taken as its answer and sent.
    input("  YeS \nno\n");
    EXPECT_EQ(cli::cmd_pair(ctx, io), 0);
    // The whole conversation in order. The typed answer is not echoed into this stream, so the
    // result follows the question on the same line.
    EXPECT_EQ(out.str(),
              "\nOn your phone open Velmo Plus > Devices > Scan a computer's code, and scan:\n\n##\n##\n"
              "\nNo camera? Choose \"Enter a code\" and type:\n  ABCD-EFGH-JKMN\n  address: 10.0.0.5:47821  "
              "[fd00::1]:47821\n\nWaiting for the phone (the code works for two minutes)...\n"
              "\nPixel shows these six digits. Do they match what your phone shows?\n\n    123456\n\n"
              "Type y if they match, n if not: Linked to Pixel. Messages will start to appear.\n");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(bodies("POST /api/pair/start"), std::vector<std::string>{"{}"});
    // The state showed the confirmation twice, yet one answer was sent.
    EXPECT_EQ(bodies("POST /api/pair/confirm"), std::vector<std::string>{R"({"ok":true})"});
}

TEST_F(CommandTest, PairAnswers) {
    // White space around the answer, a carriage return included, and letter case do not matter,
    // but the word must be y or yes in full: "yep" is a no. An empty line and the end of input are
    // also a no, so silence does not link a phone.
    const std::pair<const char*, bool> answers[] = {
        {"y\n", true},  {"Y\n", true},   {"yes\n", true}, {" YES \r\n", true}, {"yEs", true},
        {"yep\n", false}, {"no\n", false}, {"n\n", false}, {"\n", false},      {"", false},
    };
    for (const auto& [typed, yes] : answers) {
        pairing_routes(routes, ok(R"({"pairing":{"kind":"done"}})"));
        api.set_handler([this](const FakeRequest& r) { return routes.answer(r); });
        // The previous answer may have been read to its end, which leaves flags on the stream that
        // would make the next read fail.
        in.clear();
        input(typed);
        // The server's record grows over all the cases, so each one checks that exactly one
        // confirmation was added to it.
        auto before = bodies("POST /api/pair/confirm").size();
        // The exit code is 0 for a no as well, because the route ends in "done" whatever was sent.
        // It is the body below that tells the answers apart.
        EXPECT_EQ(cli::cmd_pair(ctx, io), 0) << typed;
        auto sent = bodies("POST /api/pair/confirm");
        // An ASSERT, since the next line takes the last element and would be undefined on an empty
        // list.
        ASSERT_EQ(sent.size(), before + 1) << typed;
        EXPECT_EQ(sent.back(), yes ? R"({"ok":true})" : R"({"ok":false})") << typed;
    }
    // The "done" in this test carries no phone name, so the general words take its place.
    EXPECT_NE(out.str().find("Linked to your phone."), std::string::npos);
}

// Every ending here must give exit code 1 and one line on the error stream, whether the pairing
// was cancelled, failed, or was cut off by an error answer.
TEST_F(CommandTest, PairEndings) {
    struct Case {
        std::string end;
        const char* err;
    };
    // A failure with a message is reported in the daemon's words; without one the command has its
    // own text. The 500 arrives during polling and shows that an error there ends the command
    // instead of being polled again.
    const Case cases[] = {
        {ok(R"({"pairing":{"kind":"idle"}})"), "Pairing was cancelled.\n"},
        {ok(R"({"pairing":{"kind":"failed","message":"The codes did not match."}})"), "The codes did not match.\n"},
        {ok(R"({"pairing":{"kind":"failed"}})"), "Pairing failed.\n"},
        {http_answer(500, R"({"error":"boom"})"), "velmod: boom\n"},
    };
    for (const auto& c : cases) {
        pairing_routes(routes, c.end);
        in.clear();
        // The answer has no effect on the ending, which the route fixes; it just lets the command
        // get past its question.
        input("n\n");
        err.str("");
        EXPECT_EQ(cli::cmd_pair(ctx, io), 1) << c.err;
        EXPECT_EQ(err.str(), c.err);
    }
    // A yes the daemon could not take (the comparison had ended) linked nothing: said at once.
    pairing_routes(routes, ok(R"({"pairing":{"kind":"waiting"}})"));
    // Replaces the success that pairing_routes set for this call. The state stays at "waiting"
    // from then on, so a command that ignored the refusal would go on polling instead of ending.
    routes.on("POST /api/pair/confirm",
              {http_answer(409, R"({"error":"The comparison had already ended, so nothing was linked."})")});
    in.clear();
    input("y\n");
    err.str("");
    EXPECT_EQ(cli::cmd_pair(ctx, io), 1);
    EXPECT_EQ(err.str(), "velmod: The comparison had already ended, so nothing was linked.\n");
    // Before the pairing routes exist the daemon answers 404.
    routes.answers.clear();
    // The state is the one route left, so starting the pairing gets the 404 and its text reaches
    // the user.
    routes.on("GET /api/state", {ok("{}")});
    err.str("");
    EXPECT_EQ(cli::cmd_pair(ctx, io), 1);
    EXPECT_EQ(err.str(), "velmod: no such call\n");
}

TEST_F(CommandTest, UnlinkEveryPhoneUntilOneFails) {
    // The second id contains a quote, to test that it is escaped in the request and printed
    // plainly. Phones without a name are shown by their id.
    routes.on("GET /api/state",
              {ok(R"({"phones":[{"id":"d1","name":"Pixel"},{"id":"d\"2"},{"id":"d3","name":"Old"},{"id":"d4"}]})")});
    // The third unlink fails: the fourth phone is not tried.
    routes.on("POST /api/unlink", {ok(R"({"ok":true})"), ok(R"({"ok":true})"),
                                   http_answer(500, R"({"error":"database: disk I/O error"})")});
    // One failure makes the whole command fail, even though two phones were already unlinked and
    // reported as such.
    EXPECT_EQ(cli::cmd_unlink(ctx, io), 1);
    EXPECT_EQ(out.str(), "Unlinked Pixel.\nUnlinked d\"2.\n");
    EXPECT_EQ(err.str(), "velmod: database: disk I/O error\n");
    // The third id is in the list because its request was sent and refused; the fourth is absent
    // because the command stopped there.
    EXPECT_EQ(bodies("POST /api/unlink"),
              (std::vector<std::string>{R"({"device":"d1"})", R"({"device":"d\"2"})", R"({"device":"d3"})"}));

    // An empty list, no list at all and an object where the list should be all mean that there is
    // nothing to unlink, which is a success.
    for (const char* state : {R"({"phones":[]})", R"({})", R"({"phones":{}})"}) {
        out.str("");
        routes.on("GET /api/state", {ok(state)});
        EXPECT_EQ(cli::cmd_unlink(ctx, io), 0);
        EXPECT_EQ(out.str(), "Nothing is linked.\n");
    }
}

TEST_F(CommandTest, UnlinkAsksAtATerminal) {
    // With this set the command asks before it erases; the test above leaves it alone and sees no
    // question.
    ctx.terminal = true;
    routes.on("GET /api/state", {ok(R"({"phones":[{"id":"d1","name":"Pixel"},{"id":"d2"}]})")});
    routes.on("POST /api/unlink", {ok(R"({"ok":true})")});
    // The phones are named as in the reports: by name, or by id when there is no name, as for d2.
    const std::string question = "Unlink Pixel, d2 and erase the copy kept here? (y/N) ";
    // No, an empty answer and end of input change nothing.
    for (const char* answer : {"n\n", "\n", "", "yess\n"}) {
        in.clear();
        in.str(answer);
        out.str("");
        // Declining is a valid outcome, so the exit code is 0. "yess" shows that the answer must
        // match in full and not just begin with yes.
        EXPECT_EQ(cli::cmd_unlink(ctx, io), 0) << answer;
        EXPECT_EQ(out.str(), question + "Nothing was changed.\n") << answer;
    }
    // Checked once after all the refusals: none of them sent a request.
    EXPECT_TRUE(bodies("POST /api/unlink").empty());
    in.clear();
    in.str(" Y\n");
    out.str("");
    EXPECT_EQ(cli::cmd_unlink(ctx, io), 0);
    // Both phones are unlinked after one question, not one question each.
    EXPECT_EQ(out.str(), question + "Unlinked Pixel.\nUnlinked d2.\n");
    EXPECT_EQ(bodies("POST /api/unlink").size(), 2u);
}

TEST_F(CommandTest, PlusUsage) {
    // Too few arguments, too many, and words the command does not know. "Status" is among them
    // because the words are matched with their case.
    const std::vector<std::vector<std::string>> bad = {
        {"code"}, {"code", "1", "2"}, {"config", "h:1"}, {"config", "a", "b", "c"}, {"enrol"},
        {"status", "x"}, {"link", "now"}, {"ack", "x"}, {"unlink", "x"}, {"sign-in"}, {"Status"},
    };
    for (const auto& args : bad) {
        err.str("");
        EXPECT_EQ(cli::cmd_plus(ctx, args, io), 64);
        EXPECT_EQ(err.str(),
                  "usage: velmod plus status | config <host:port> <key64> | enrol <number> | link | code <6digits> | "
                  "unlink | ack\n");
    }
    // The arguments are checked before the server is contacted, so a mistyped command has no
    // effect on the daemon.
    EXPECT_TRUE(api.requests().empty());
}

// No route is set here, so every call gets the 404. The server records the request all the same,
// and that record is what the test looks at.
TEST_F(CommandTest, PlusRequests) {
    struct Case {
        std::vector<std::string> args;
        const char* call;
        const char* body;
    };
    // No argument at all means status. Quotes and backslashes must arrive escaped in the JSON, and
    // the space in the code is sent as typed, not removed.
    const Case cases[] = {
        {{}, "GET /api/plus/status", ""},
        {{"status"}, "GET /api/plus/status", ""},
        {{"ack"}, "POST /api/plus/ack", "{}"},
        {{"unlink"}, "POST /api/plus/unlink", "{}"},
        {{"code", "123 456"}, "POST /api/plus/code", R"({"code":"123 456"})"},
        {{"enrol", "+44\"7700"}, "POST /api/plus/enrol", R"({"number":"+44\"7700"})"},
        {{"config", "relay.example:9000", "ab\\cd"}, "POST /api/plus/config",
         R"({"addr":"relay.example:9000","key":"ab\\cd"})"},
    };
    for (const auto& c : cases) {
        err.str("");
        // The record holds the earlier cases too; comparing its size before and after shows that
        // the command sent one request and did not repeat it after the error.
        std::size_t before = api.requests().size();
        // The Plus routes come later: until then the daemon has no such call.
        EXPECT_EQ(cli::cmd_plus(ctx, c.args, io), 1) << c.call;
        EXPECT_EQ(err.str(), "velmod: no such call\n");
        auto reqs = api.requests();
        ASSERT_EQ(reqs.size(), before + 1);
        const auto& r = reqs.back();
        EXPECT_EQ(r.method + " " + r.path, c.call);
        EXPECT_EQ(r.body, c.body) << c.call;
        // The length is checked in the raw text, also for a GET with no body, which must say 0.
        // For the code case the body {"code":"123 456"} gives 18.
        EXPECT_NE(r.raw.find("\r\nContent-Length: " + std::to_string(std::string(c.body).size()) + "\r\n"),
                  std::string::npos);
    }
}

TEST_F(CommandTest, PlusStatusLines) {
    struct Case {
        const char* answer;
        const char* out;
    };
    // A line appears only when it has something to tell. The note on the phone needs `notified` to
    // be false: null, true and an absent field give none. An empty error gives no last line.
    // `configured` must be a real true, so the text "yes" counts as not set, and an absent address
    // or number leaves its place blank.
    const Case cases[] = {
        {R"({"configured":false,"signed_in":false,"link":"none","locked_s":0,"error":"","notified":null})",
         "service   not set (velmod plus config <host:port> <key64>)\nsigned in no (velmod plus enrol <number>)\n"
         "phone     Not connected (velmod plus link)\n"},
        {R"({"configured":true,"address":"relay:9000","signed_in":true,"number":"+447700","device":"Desk",
             "link":"approved","locked_s":30,"notified":false,"error":"wrong code"})",
         "service   relay:9000\nsigned in +447700 as \"Desk\"\n"
         "phone     approved, waiting for the code (velmod plus code <6digits>); code entry locked for 30 s\n"
         "note      the phone was not told because it was offline; remove this computer in the Plus app\n"
         "last error wrong code\n"},
        {R"({"configured":true,"signed_in":true,"link":"waiting","locked_s":0.5})",
         "service   \nsigned in  as \"\"\nphone     waiting for the phone to approve\n"},
        {R"({"link":"declined"})",
         "service   not set (velmod plus config <host:port> <key64>)\nsigned in no (velmod plus enrol <number>)\n"
         "phone     declined on the phone\n"},
        {R"({"link":"confirmed","notified":true})",
         "service   not set (velmod plus config <host:port> <key64>)\nsigned in no (velmod plus enrol <number>)\n"
         "phone     Connected\n"},
        {R"({"link":"unlinked_by_phone","configured":"yes"})",
         "service   not set (velmod plus config <host:port> <key64>)\nsigned in no (velmod plus enrol <number>)\n"
         "phone     the phone removed the link (velmod plus ack to dismiss)\n"},
    };
    for (const auto& c : cases) {
        out.str("");
        routes.on("GET /api/plus/status", {ok(c.answer)});
        EXPECT_EQ(cli::cmd_plus(ctx, std::vector<std::string>{"status"}, io), 0);
        EXPECT_EQ(out.str(), c.out) << c.answer;
    }
}

TEST_F(CommandTest, PlusLink) {
    routes.on("POST /api/plus/link", {ok(R"({"link":"waiting"})")});
    routes.on("GET /api/plus/qr.txt", {ok(R"({"terminal":"QR\n"})")});
    // The first poll finds the phone still waiting and the second finds the approval, which is
    // when the command asks for the code.
    routes.on("GET /api/plus/status", {ok(R"({"link":"waiting"})"), ok(R"({"link":"approved"})")});
    routes.on("POST /api/plus/code", {ok(R"({"link":"confirmed"})")});
    // The spaces around the code must be gone from the body that is checked below.
    input(" 654321 \n");
    EXPECT_EQ(cli::cmd_plus(ctx, std::vector<std::string>{"link"}, io), 0);
    EXPECT_EQ(out.str(),
              "\nOn your phone open Velmo Plus > Devices, and scan:\n\nQR\n"
              "\nWaiting for your phone (the code works for five minutes)...\n"
              "Approved. Type the 6-digit code your phone shows: Connected to your phone through Plus.\n");
    EXPECT_EQ(bodies("POST /api/plus/code"), std::vector<std::string>{R"({"code":"654321"})"});

    // The link and QR routes keep their answers from the first run; just the two that decide the
    // ending change. The status starts at "approved", so the code is asked for without waiting.
    routes.on("GET /api/plus/status", {ok(R"({"link":"approved"})")});
    routes.on("POST /api/plus/code", {http_answer(403, R"({"error":"wrong code"})")});
    in.clear();
    input("1\n");
    EXPECT_EQ(cli::cmd_plus(ctx, std::vector<std::string>{"link"}, io), 1);
    // The daemon's reason is followed by the command that tries the code again, so the user need
    // not start the link over.
    EXPECT_EQ(err.str(), "velmod: wrong code (try again with: velmod plus code <6digits>)\n");

    // A link that falls back to "none" means the request is over. The daemon's error text is shown
    // if there is one, otherwise a general text.
    for (auto [status, text] : {std::pair{R"({"link":"none","error":"declined"})", "declined\n"},
                                std::pair{R"({"link":"none"})", "The request was cancelled.\n"}}) {
        err.str("");
        routes.on("GET /api/plus/status", {ok(status)});
        EXPECT_EQ(cli::cmd_plus(ctx, std::vector<std::string>{"link"}, io), 1);
        EXPECT_EQ(err.str(), text);
    }

    err.str("");
    // The runs above may have waited too, and the last check is for the exact number of waits in
    // this run.
    sleeps = 0;
    // This answer repeats without end, so the command must stop by its own limit.
    routes.on("GET /api/plus/status", {ok(R"({"link":"waiting"})")});
    EXPECT_EQ(cli::cmd_plus(ctx, std::vector<std::string>{"link"}, io), 1);
    EXPECT_EQ(err.str(), "No answer yet. Run: velmod plus status\n");
    // The limit on polling: after 240 waits the command gives up and names the one to run later.
    // The fixture's wait returns at once, so this takes no real time.
    EXPECT_EQ(sleeps, 240);
}

// The end of doctor's report: the firewall advice for port p, with local discovery's
// port while discovery is on; on Windows only the line on the Windows Firewall.
std::string advice(int p, bool mdns = true) {
    // The part that all platforms share. The port is the one phones really connect to, which is
    // not always the configured one; see the test with the fallback port.
    const std::string head = fmt::format(
        "\nIf the phone cannot connect, the computer's firewall may be blocking port {} (TCP, local network only):\n",
        p);
#ifdef _WIN32
    (void)mdns;
    // The program named is the one a start runs (the fixture's: velmodw.exe).
    return head + "  Windows:   allow velmodw.exe when the Windows Firewall asks, on Private networks\n";
#else
    // With discovery off, both commands open the TCP port alone. The {0} is a numbered placeholder
    // because the same port appears twice.
    if (!mdns) {
        return head + fmt::format(
                          "  ufw:       for n in 192.168.0.0/16 10.0.0.0/8 172.16.0.0/12; do sudo ufw allow from $n to "
                          "any port {0} proto tcp; done\n"
                          "  firewalld: sudo firewall-cmd --permanent --add-port={0}/tcp && sudo firewall-cmd --reload\n",
                          p);
    }
    // The same advice with 5353/udp added to both commands and a line on what it is for. The
    // loop's three ranges are the private IPv4 networks, so the ufw rule does not open the port to
    // the internet.
    return head + fmt::format(
                      "  ufw:       for n in 192.168.0.0/16 10.0.0.0/8 172.16.0.0/12; do sudo ufw allow from $n to any "
                      "port {0} proto tcp; sudo ufw allow from $n to any port 5353 proto udp; done\n"
                      "             (5353/udp is local discovery: how the phone finds this computer again on another "
                      "network, such as a tether or hotspot)\n"
                      "  firewalld: sudo firewall-cmd --permanent --add-port={0}/tcp --add-port=5353/udp && sudo "
                      "firewall-cmd --reload\n",
                      p);
#endif
}

TEST_F(CommandTest, DoctorWithoutDaemon) {
    ctx.program = dir.path() / "velmodw.exe";  // doctor starts nothing; its advice names it
    api.stop();
    // Doctor tries to listen on the phone port when no daemon runs, so the expected "free" needs a
    // port that really is free on the machine running the test.
    ctx.port = velmo_test::free_port();
    const std::string p = std::to_string(ctx.port);
    // Replaces the lookup of the computer's own addresses, which would make the output depend on
    // the machine.
    ctx.phone_addresses = [&] { return std::vector<sock::Address>{sock::Address::ipv4(127, 0, 0, 1, ctx.port)}; };
    const std::string warning =
        "  ! the phone port listens on 127.0.0.1 only, this computer's own loopback address, so a phone cannot reach "
        "it. Set bind=0.0.0.0 in the config file.\n";
    // Doctor reports problems but does not fail because of them: the exit code is 0 here, and
    // again below when the port is taken.
    EXPECT_EQ(cli::cmd_doctor(ctx, io), 0);
    EXPECT_EQ(out.str(), "data folder   " + dir.path().string() + "\nrunning       no\nphone address 127.0.0.1:" + p +
                             "\n" + warning + "port " + p + "      free\n" + advice(ctx.port));

    // The phone port taken by someone else.
    sock::Handle taken = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, ctx.port), 1);
    ASSERT_NE(taken, sock::kInvalid);
    out.str("");
    EXPECT_EQ(cli::cmd_doctor(ctx, io), 0);
    // Closed before the checks that follow, so that a failing one does not leave the port taken.
    sock::close(taken);
#ifdef _WIN32
    const int in_use = WSAEADDRINUSE;
#else
    const int in_use = EADDRINUSE;
#endif
    // Built with the same error type as the command's message, because the system's wording for a
    // port in use differs between platforms and languages.
    const std::string in_use_text = sock::IoError{sock::IoError::Kind::Os, in_use}.message();
    EXPECT_NE(out.str().find("\nport " + p + "      cannot listen: " + in_use_text + "\n"), std::string::npos)
        << out.str();
}

TEST_F(CommandTest, DoctorNamesALoopbackCause) {
    api.stop();
    // Every address gets port 1, which is where the ":1" in the expected texts comes from.
    const auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return sock::Address::ipv4(a, b, c, d, 1); };
    const auto v6 = [](const char* t) { return *sock::Address::parse_ip(t, 1); };
    const std::string none =
        "no network address found; the phone cannot reach this computer. Set advertise=<ip> in the config file.";
    const std::string bound =
        "the phone port listens on 127.0.0.1 only, this computer's own loopback address, so a phone cannot reach it. "
        "Set bind=0.0.0.0 in the config file.";
    auto given = [](const std::string& list) {
        return "the address given to phones (" + list +
               ") is this computer's own loopback address, so a phone cannot reach it. Set advertise=<ip> in the "
               "config file.";
    };
    // The bind setting and the addresses go into both doctor and the setup's state, and `problem`
    // is the exact sentence expected from each.
    struct Case {
        std::string bind;
        std::vector<sock::Address> addresses;
        std::string problem;  // empty: none
    };
    const Case cases[] = {
        {"0.0.0.0", {}, none},
        {"0.0.0.0", {v4(127, 0, 0, 1)}, given("127.0.0.1:1")},
        {"0.0.0.0", {v4(127, 1, 2, 3), v6("::1")}, given("127.1.2.3:1, [::1]:1")},
        {"127.0.0.1", {v4(192, 168, 1, 20)}, bound},
        {"::1", {v4(192, 168, 1, 20)},
         "the phone port listens on ::1 only, this computer's own loopback address, so a phone cannot reach it. Set "
         "bind=0.0.0.0 in the config file."},
        // Loopback beside a real address is no problem.
        {"0.0.0.0", {v4(127, 0, 0, 1), v4(192, 168, 1, 20)}, ""},
        {"::", {v6("::1"), v6("fd00::1")}, ""},
        {"0.0.0.0", {v4(10, 0, 0, 5)}, ""},
    };
    for (const auto& c : cases) {
        out.str("");
        ctx.bind = c.bind;
        ctx.phone_addresses = [&] { return c.addresses; };
        cli::cmd_doctor(ctx, io);
        // The mark that begins a warning line. Where no problem is expected its absence is
        // checked, so a warning with other words would fail too.
        const auto warned = out.str().find("  ! ");
        if (c.problem.empty()) {
            EXPECT_EQ(warned, std::string::npos) << out.str();
        } else {
            EXPECT_NE(out.str().find("\n  ! " + c.problem + "\n"), std::string::npos) << out.str();
        }
        // The setup's reach test says the same, and does not call the port open.
        setup::SetupFacts facts{"Desk", 1, 1, c.addresses, false, c.bind};
        auto state = setup::state_json(facts);
        // With no problem the field is present and null, not an empty text.
        EXPECT_EQ(state["loopback"], c.problem.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.problem));
        if (!c.problem.empty()) {
            EXPECT_FALSE(state["open"]);
        }
    }
    out.str("");
    // The two addresses have different ports to show that each is printed with its own, and that
    // an IPv6 address gets brackets to keep its colons apart from the port's.
    ctx.phone_addresses = [] {
        return std::vector<sock::Address>{sock::Address::ipv4(10, 0, 0, 5, 47821), *sock::Address::parse_ip("fd00::1", 5)};
    };
    cli::cmd_doctor(ctx, io);
    EXPECT_NE(out.str().find("\nphone address 10.0.0.5:47821, [fd00::1]:5\n"), std::string::npos);
}

TEST_F(CommandTest, DoctorWithDaemonOnTheFallbackPort) {
    ctx.program = dir.path() / "velmodw.exe";  // doctor starts nothing; its advice names it
    ctx.bind = "0.0.0.0";
    // The configured port differs from the one the daemon reports below, and that difference is
    // what makes doctor speak of a fallback.
    ctx.port = 443;
    ctx.phone_addresses = [] { return std::vector<sock::Address>{sock::Address::ipv4(192, 168, 1, 20, 443)}; };
    routes.on("GET /api/state", {ok(R"({"port":47821})")});
    EXPECT_EQ(cli::cmd_doctor(ctx, io), 0);
    // The address line keeps port 443, as the lookup gave it, while the firewall advice names
    // 47821, the port the daemon really listens on.
    EXPECT_EQ(out.str(), "data folder   " + dir.path().string() +
                             "\nrunning       yes\nphone address 192.168.1.20:443\n"
                             "phone port    47821 (fallback: the standard port is not allowed yet)\n  \n" +
                             advice(47821));

    out.str("");
    routes.on("GET /api/state", {ok(R"({"port":443})")});
    cli::cmd_doctor(ctx, io);
    // The searched text runs from the port straight into the advice, so it also proves that no
    // word of a fallback stands between them.
    EXPECT_NE(out.str().find("\nphone port    443\n\nIf the phone"), std::string::npos) << out.str();

    // A daemon that refuses the key still runs; it just gives no port.
    out.str("");
    routes.on("GET /api/state", {http_answer(401, R"({"error":"bad key"})")});
    cli::cmd_doctor(ctx, io);
    // Without a port from the daemon the "phone port" line is left out and the advice falls back
    // to the configured 443.
    EXPECT_EQ(out.str(), "data folder   " + dir.path().string() +
                             "\nrunning       yes\nphone address 192.168.1.20:443\n" + advice(443));

    // With local discovery off (mdns=off) its port 5353/udp is not asked for.
    velmo_desktop::Config config;
    config.mdns = false;
    // Taken from client_context and not set by hand, so the test also covers the way from the
    // config file's setting to the command.
    ctx.mdns = cli::client_context(config).mdns;
    EXPECT_FALSE(ctx.mdns);
    out.str("");
    routes.on("GET /api/state", {ok(R"({"port":47821})")});
    cli::cmd_doctor(ctx, io);
    EXPECT_EQ(out.str(), "data folder   " + dir.path().string() +
                             "\nrunning       yes\nphone address 192.168.1.20:443\n"
                             "phone port    47821 (fallback: the standard port is not allowed yet)\n  \n" +
                             advice(47821, false));
}

}  // namespace

#ifndef _WIN32
// A real daemon stopped with SIGSTOP: the system still completes connections to it (until its
// queue of them is full) and it answers nothing. Each command says that it runs, after one
// request (stop: one, then its tries again within kStopReach), and starts nothing; the daemon
// still runs afterwards. The requests are counted (each asks who listens on the page port
// first), with a short limit for each in place of the usual 40 s.
TEST(CommandsWithAHungDaemon, EachSaysItRunsAfterOneRequest) {
    namespace process = velmo_platform::process;
    using namespace std::chrono_literals;
    // Declared first, so the folder is removed after the guard below has stopped the daemon that
    // uses it.
    velmo_test::TempFolder dir;
    // Port 0 lets the system pick free ports, so the test does not collide with another daemon on
    // the machine. Discovery and the update check are off to keep the daemon away from the
    // network.
    velmo_test::write_text(dir.path() / "config", "port=0\nweb_port=0\nbind=127.0.0.1\nmdns=off\nupdate_check=off\n");
    process::Child child;
    process::DetachedOptions options;
    options.env = {{"VELMOD_HOME", dir.path().string()}};
    options.child = &child;
    ASSERT_FALSE(process::spawn_detached({VELMOD_PROGRAM, "run"}, options));
    // The page port is still unknown here, hence the 0; page_port() finds it once the daemon is
    // up.
    const cli::ApiEndpoint ep{dir.path(), 0};
    // Let go again whatever happens, and stopped (by the quits the commands queued, or ours).
    struct Hung {
        const cli::ApiEndpoint& ep;
        process::Child& child;
        pid_t pid = 0;
        std::vector<sock::Handle> filler;  // connections that fill its queue
        // Runs on every way out, also when an ASSERT returns early. The order matters: the filling
        // connections are closed to make room in the queue, the daemon is continued so that it can
        // read again, and then it is asked to quit. If it has not ended after 30 s it is killed
        // and the test fails. The pid check is needed because kill() with 0 would signal the
        // test's own process group.
        ~Hung() {
            for (sock::Handle h : filler) sock::close(h);
            if (pid > 0) ::kill(pid, SIGCONT);
            (void)cli::call_api(ep, "POST", "/api/quit", "{}");
            if (velmo_test::eventually([&] { return child.ended(); }, 30s)) return;
            ADD_FAILURE() << "the daemon did not stop";
            if (pid > 0) ::kill(pid, SIGKILL);
        }
    } hung{ep, child, 0, {}};
    // An answered state request shows that the daemon has its lock, key and port in place;
    // stopping it sooner could catch it half started.
    ASSERT_TRUE(velmo_test::eventually([&] { return bool(cli::daemon_state(ep)); }, 60s));
    // Read while the daemon still answers, for the expected texts and for filling its queue later.
    const uint16_t port = cli::page_port(ep);
    // The lock file begins with the daemon's process id, and stol stops at the first character
    // that is not a digit.
    hung.pid = static_cast<pid_t>(std::stol(*velmo_platform::files::read_file(dir.path() / cli::kDaemonLockFile)));
    ASSERT_EQ(::kill(hung.pid, SIGSTOP), 0);
    // Gives the process state letter from /proc. The program's name stands in brackets before it
    // and may itself contain spaces or brackets, so the search is for the last ") ". In "12
    // (velmod) T 1" that is at index 10, and the letter is 2 further on. An unreadable file gives
    // a question mark.
    const auto state_of = [&] {
        const std::string stat = velmo_platform::files::read_file("/proc/" + std::to_string(hung.pid) + "/stat")
                                     .value_or("");
        const auto paren = stat.rfind(") ");
        return paren == std::string::npos ? '?' : stat[paren + 2];
    };
    // kill() returns before the process has necessarily stopped. Without this wait, the first
    // command could still get an answer.
    ASSERT_TRUE(velmo_test::eventually([&] { return state_of() == 'T'; }, 30s));

    constexpr int kLimitMs = 500;
    int requests = 0;
    std::istringstream in;
    std::ostringstream out, err;
    cli::Io io{in, out, err};
    cli::ClientContext ctx;
    ctx.api = ep;
    ctx.api.read_timeout_ms = kLimitMs;
    // Counts requests on the client's side, since the stopped daemon cannot count them. The real
    // lookup is still made, so the check of who owns the port works as usual.
    ctx.api.port_owner = [&](uint16_t asked) {
        ++requests;
        return sock::listener_owner(asked);
    };
    ctx.bind = "127.0.0.1";
    ctx.sleep = [](std::chrono::milliseconds) {};
    // No such file exists, so a command that wrongly tried to start a second daemon would print
    // "cannot start", which is looked for below.
    ctx.program = dir.path() / "missing";  // a start that starts anything says it cannot
    const std::string no_connection = fmt::format("no connection on port {}: ", port);
    const std::string runs = "velmod: a daemon runs on this data folder but does not answer (";
    struct Case {
        const char* name;
        std::function<int()> run;
        int code;
        std::string out, err;  // what each begins with; "(" ends where the failure's text begins
        // An upper limit, because stop's number depends on timing: the first quit, as many full
        // limits as fit into kStopReach, and one more for a remainder. With 5000 ms and a limit of
        // 500 ms that is 1 + 10 + 1 = 12.
        int most_requests;
    };
    const Case cases[] = {
        {"status", [&] { return cli::cmd_status(ctx, io); }, cli::kExitNoAnswer, "velmod runs but does not answer (", "",
         1},
        {"start", [&] { return cli::start_background(ctx, io); }, 1, "", runs, 1},
        {"open", [&] { return cli::cmd_open(ctx, io); }, 1, "", runs, 1},
        {"setup", [&] { return cli::open_setup(ctx, io); }, 1, "", runs, 1},
        {"doctor", [&] { return cli::cmd_doctor(ctx, io); }, 0,
         "data folder   " + dir.path().string() + "\nrunning       yes, but it does not answer (", "", 1},
        // One request, then the tries within kStopReach, each within what is left of it.
        {"stop", [&] { return cli::cmd_stop(ctx, io); }, 1, "",
         "velmod: could not reach the daemon, which still runs on this data folder (",
         1 + static_cast<int>(cli::kStopReach.count() / kLimitMs) + 1},
    };
    // Connections completed (the failure: no answer), and then none, its queue full.
    for (const bool full : {false, true}) {
        // Done once, before the second round of commands. Each connection is completed by the
        // system and stays unread, until the queue has no room and a further connect fails within
        // its 200 ms.
        if (full) {
            for (int i = 0; i < 4096; ++i) {
                const sock::Handle h = sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port), 200);
                if (h == sock::kInvalid) break;
                // Kept open so that the queue stays full for the whole round; the guard closes
                // them at the end.
                hung.filler.push_back(h);
            }
            // Reaching the bound would mean that the queue still takes connections, and the second
            // round would repeat the first under another name.
            ASSERT_LT(hung.filler.size(), 4096u) << "the stopped daemon's queue never filled";
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (full ? ", its queue full" : ""));
            out.str("");
            err.str("");
            // The limit on requests is for one command, so the count starts over with each.
            requests = 0;
            EXPECT_EQ(c.run(), c.code);
            const std::string said = out.str() + err.str();
            // A case with an expected `out` speaks on the output, the others on the error stream.
            // That stream must begin with the expected text, and the other one must stay empty.
            const std::string& text = c.out.empty() ? err.str() : out.str();
            const std::string& begin = c.out.empty() ? c.err : c.out;
            EXPECT_TRUE(text.starts_with(begin)) << said;
            EXPECT_EQ((c.out.empty() ? out.str() : err.str()), "") << said;
            // Why: the one limit ran out, or no connection was taken.
            const std::string why = text.substr(std::min(begin.size(), text.size()));
            if (full) {
                EXPECT_TRUE(why.starts_with(no_connection)) << said;
            } else {
                // Both reasons are accepted in the first round, because connections left unread by
                // earlier commands may already take up room in the queue.
                EXPECT_TRUE(why.starts_with("no answer within ") || why.starts_with(no_connection)) << said;
            }
            // None of these commands may claim that the daemon is not running, that it was
            // stopped, or that a new one could not be started: all three would be untrue here.
            EXPECT_EQ(said.find("not running"), std::string::npos) << said;
            EXPECT_EQ(said.find("stopped"), std::string::npos) << said;
            EXPECT_EQ(said.find("cannot start"), std::string::npos) << said;
            // The lock alone could tell that a daemon runs; at least one request shows that the
            // command really asked it.
            EXPECT_GE(requests, 1);
            EXPECT_LE(requests, c.most_requests) << said;
            // One daemon, the same, still runs.
            EXPECT_TRUE(cli::daemon_holds_folder(ep));
            // Still the same process and still stopped, so no command ended it, woke it or put
            // another in its place, and the next case starts from the same situation.
            EXPECT_FALSE(child.ended());
            EXPECT_EQ(state_of(), 'T');
        }
    }
}
#endif
