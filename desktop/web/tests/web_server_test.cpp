// The page server's configuration, each proven on a running server: six workers,
// silent connections held off them (and only so many), keep-alive off, an exclusive
// bind, the front door before the body, every method answered by us.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <future>
#include <thread>

#include "desktop/web/tests/page_server_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using velmo_test::raw_exchange;
namespace sock = velmo_platform::socket;
namespace web = velmo_desktop::web;

class PageServer : public velmo_test::PageServerTest {
protected:
    // Far longer than any load makes a request take: a wait the test relies on not running
    // out, so that only a fault ends it.
    static constexpr std::chrono::milliseconds kLong = 5min;
    static constexpr int kAnswerMs = 120000;  // the most a request is waited for

    std::string quit_get() const { return "GET /api/quit HTTP/1.1\r\n" + host_line() + "X-Token: " + key() + "\r\n\r\n"; }
    std::string poll_get(uint64_t v) const {
        return "GET /api/poll?v=" + std::to_string(v) + " HTTP/1.1\r\n" + host_line() + "X-Token: " + key() + "\r\n\r\n";
    }
    std::string state_get() const {
        return "GET /api/state HTTP/1.1\r\n" + host_line() + "X-Token: " + key() + "\r\n\r\n";
    }
    std::string v_body(uint64_t v) const { return "{\"v\":" + std::to_string(v) + "}"; }
    // A request sent on a new connection, whose answer is read later.
    sock::Handle send_request(const std::string& request) const {
        sock::Handle h = sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port_));
        EXPECT_FALSE(sock::write_all(h, {reinterpret_cast<const uint8_t*>(request.data()), request.size()}));
        return h;
    }
    static velmo_test::RawAnswer answer(sock::Handle h) {
        (void)sock::set_recv_timeout(h, kAnswerMs);
        std::string raw;
        (void)sock::read_to_end(h, raw);
        sock::close(h);
        return velmo_test::parse_answer(std::move(raw));
    }
    // Connections that send nothing, kept open by the server for as long as the test runs.
    std::vector<sock::Handle> silent(int n) {
        web::set_head_waits(*server_, kLong, kLong);
        std::vector<sock::Handle> out;
        for (int i = 0; i < n; ++i) out.push_back(sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port_)));
        return out;
    }
    // How many of them the server has closed (none is ever sent anything else).
    static int dropped(const std::vector<sock::Handle>& hs) {
        int n = 0;
        for (auto h : hs) n += sock::peer_gone(h) ? 1 : 0;
        return n;
    }
    static void close_all(std::vector<sock::Handle>& hs) {
        for (auto h : hs) sock::close(h);
        hs.clear();
    }
    // Whether the server closed the connection without a word (waiting for it to do so).
    static bool closed_unanswered(sock::Handle h) {
        (void)sock::set_recv_timeout(h, kAnswerMs);
        std::string sent;
        return !sock::read_to_end(h, sent) && sent.empty();
    }
    // Sends the requests on new connections, each once the one before is in the workers'
    // queue, so that the queue holds them in that order. Each is taken in by the server only
    // once its bytes are sent: beyond the bound a connection taken in before its bytes have
    // come has sent nothing, and goes before those queued (on a busy computer the server's
    // accept comes between the test's connect and its write, again and again). Should one
    // still be taken in before its bytes, it is sent again, and costs no other.
    std::vector<sock::Handle> queue_requests(int n, const std::string& request) {
        std::vector<sock::Handle> out;
        for (int i = 0, again = 0; i < n;) {
            const uint64_t queued = web::queued_connections(*server_);
            web::hold_accepts(*server_, true);
            sock::Handle h = send_request(request);
            web::hold_accepts(*server_, false);
            bool gone = false;
            while (web::queued_connections(*server_) == queued && !(gone = sock::peer_gone(h)))
                std::this_thread::sleep_for(1ms);
            if (gone && web::queued_connections(*server_) == queued) {
                sock::close(h);
                if (++again > 20) {
                    ADD_FAILURE() << "requests closed unqueued, again and again";
                    return out;
                }
                continue;
            }
            out.push_back(h);
            ++i;
        }
        return out;
    }
};

// Requests are taken in the order they are queued, and one waiting for the store (whose
// lock the test holds) holds its worker. Five such: another request is answered while
// they wait, by a sixth worker. Six: another request waits, and is answered only once
// the test lets the store go.
TEST_F(PageServer, ExactlySixWorkers) {
    open_key();
    for (int held : {5, 6}) {
        std::vector<sock::Handle> waiting;
        std::future<velmo_test::RawAnswer> other;
        {
            auto store = app().lock_store();
            const uint64_t queued = web::queued_connections(*server_);
            for (int i = 0; i < held; ++i) waiting.push_back(send_request(state_get()));
            // All queued before the other is sent, which could otherwise pass one still in the head room.
            while (web::queued_connections(*server_) < queued + held) std::this_thread::sleep_for(1ms);
            other = std::async(std::launch::async, [&] { return raw_exchange(port_, quit_get(), kAnswerMs); });
            if (held == 6) {
                // Not a synchronisation: the other cannot be answered while six wait, however
                // long this is; the pause only gives a seventh worker the time to show itself.
                EXPECT_EQ(other.wait_for(300ms), std::future_status::timeout) << "a seventh worker answered";
            } else {
                EXPECT_EQ(other.get().status, 404);
            }
        }
        if (other.valid()) {
            EXPECT_EQ(other.get().status, 404);
        }
        for (auto h : waiting) EXPECT_EQ(answer(h).status, 200);
    }
}

// Connections that send nothing wait off the workers: with sixty held, ten times as many
// as there are workers, a request is answered while every one of them is still held.
TEST_F(PageServer, SilentConnectionsHoldNoWorker) {
    open_key();
    auto sixty = silent(60);
    EXPECT_EQ(raw_exchange(port_, quit_get(), kAnswerMs).status, 404);
    EXPECT_EQ(dropped(sixty), 0) << "answered only once a silent connection was given up";
    close_all(sixty);
}

// So many connections wait for their head and no more: one more, and the oldest is closed;
// a request still gets through, at the cost of the next oldest at most (a connection the
// server takes in before its bytes have come is not the one closed).
TEST_F(PageServer, WaitingConnectionsAreBounded) {
    auto held = silent(static_cast<int>(web::kWaitingConnections) + 1);
    EXPECT_TRUE(closed_unanswered(held.front())) << "the oldest is still held";
    sock::close(held.front());
    held.erase(held.begin());
    EXPECT_EQ(dropped(held), 0);
    EXPECT_EQ(raw_exchange(port_, quit_get(), kAnswerMs).status, 404);
    EXPECT_EQ(dropped(std::vector<sock::Handle>(held.begin() + 1, held.end())), 0);
    close_all(held);
}

// A head that reaches 64 KiB without its end is answered by the head room itself, while
// every worker is busy (the test holds the store they wait for): no worker reads it.
TEST_F(PageServer, EndlessHeadsAreAnsweredOffTheWorkers) {
    open_key();
    std::optional<velmo_desktop::app::StoreLock> store(app().lock_store());
    auto busy = queue_requests(web::kWorkers, state_get());
    for (std::string method : {"GET", "HEAD"}) {
        auto a = raw_exchange(port_, method + " /api/state HTTP/1.1\r\n" + host_line() + "X-Pad: " + std::string(65 * 1024, 'a'),
                              kAnswerMs);
        EXPECT_EQ(a.status, 431) << method;
        EXPECT_EQ(a.get("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(a.get("X-Frame-Options"), "DENY");
        EXPECT_EQ(a.get("Connection"), "close");
        EXPECT_EQ(a.body, method == "HEAD" ? "" : R"({"error":"request head too large"})");
    }
    store.reset();
    for (auto h : busy) EXPECT_EQ(answer(h).status, 200);
}

// The head room and the workers' queue hold kWaitingConnections together. Beyond it go
// first the connections that have sent nothing, the oldest first (the newest may be a
// request on its way), then those holding part of a head, the newest first (a burst costs
// itself), and last the queue's, the oldest first; the rest are still served.
struct HeldCase {
    int partial, silent, queued;                       // sent in this order
    int partial_closed, silent_closed, queued_closed;  // the newest partial, the oldest silent and queued
};
constexpr int kBound = static_cast<int>(web::kWaitingConnections);

class WaitingConnections : public PageServer, public testing::WithParamInterface<HeldCase> {};

TEST_P(WaitingConnections, ShareOneBound) {
    const HeldCase& c = GetParam();
    web::set_head_waits(*server_, kLong, kLong);
    open_key();
    std::optional<velmo_desktop::app::StoreLock> store(app().lock_store());
    auto busy = queue_requests(web::kWorkers, state_get());
    std::vector<sock::Handle> partial;
    for (int i = 0; i < c.partial; ++i) partial.push_back(send_request("GET /api/state HTTP/1.1\r\n" + host_line()));
    auto quiet = silent(c.silent);
    auto queued = queue_requests(c.queued, state_get());
    const std::size_t partial_kept = partial.size() - c.partial_closed;
    for (std::size_t i = partial_kept; i < partial.size(); ++i) EXPECT_TRUE(closed_unanswered(partial[i])) << "partial " << i;
    for (int i = 0; i < c.silent_closed; ++i) EXPECT_TRUE(closed_unanswered(quiet[i])) << "silent " << i;
    for (int i = 0; i < c.queued_closed; ++i) EXPECT_TRUE(closed_unanswered(queued[i])) << "queued " << i;
    EXPECT_EQ(dropped(std::vector<sock::Handle>(partial.begin(), partial.begin() + partial_kept)), 0);
    EXPECT_EQ(dropped(std::vector<sock::Handle>(quiet.begin() + c.silent_closed, quiet.end())), 0);
    store.reset();
    for (std::size_t i = c.queued_closed; i < queued.size(); ++i) EXPECT_EQ(answer(queued[i]).status, 200) << i;
    for (auto h : busy) EXPECT_EQ(answer(h).status, 200);
    // A head sent in two parts, with the room filled between them, is answered.
    const std::string rest = "X-Token: " + key() + "\r\n\r\n";
    for (std::size_t i = 0; i < partial_kept; ++i) {
        EXPECT_FALSE(sock::write_all(partial[i], {reinterpret_cast<const uint8_t*>(rest.data()), rest.size()}));
        EXPECT_EQ(answer(partial[i]).status, 200) << "partial " << i;
    }
    for (std::size_t i = partial_kept; i < partial.size(); ++i) sock::close(partial[i]);
    close_all(quiet);
    for (int i = 0; i < c.queued_closed; ++i) sock::close(queued[i]);
}

INSTANTIATE_TEST_SUITE_P(PageServer, WaitingConnections,
                         testing::Values(HeldCase{0, 0, kBound + 1, 0, 0, 1}, HeldCase{1, kBound, 0, 0, 1, 0},
                                         HeldCase{10, 200, 100, 0, 54, 0}, HeldCase{kBound - 10, 0, 20, 10, 0, 0}));

// A connection closed by its program is queued for a worker once its head is whole or it
// has ended, yet nobody reads its answer: a full queue takes a request of this account in
// place of such a one, not of this account's oldest (a burst's connections closed while the
// system held them for the accept came so, and the full queue took the user's). Closed
// after part of a head, and after a whole request that is not read further.
TEST_F(PageServer, ConnectionsClosedByTheirProgramGoFirst) {
    open_key();
    for (const std::string& sent : {std::string("G"), "GET /api/state HTTP/1.1\r\n" + host_line() + "\r\n"}) {
        std::optional<velmo_desktop::app::StoreLock> store(app().lock_store());
        auto busy = queue_requests(web::kWorkers, state_get());
        auto mine = queue_requests(2, state_get());
        // The queue filled up to the bound, not beyond, where nothing is closed yet.
        for (int i = 0; i < kBound - 2; ++i) {
            const uint64_t queued = web::queued_connections(*server_);
            sock::Handle h = sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port_));
            EXPECT_FALSE(sock::write_all(h, {reinterpret_cast<const uint8_t*>(sent.data()), sent.size()}));
            sock::close(h);
            while (web::queued_connections(*server_) == queued) std::this_thread::sleep_for(1ms);
        }
        for (auto h : queue_requests(2, state_get())) mine.push_back(h);
        store.reset();
        for (auto h : mine) EXPECT_EQ(answer(h).status, 200) << sent;
        for (auto h : busy) EXPECT_EQ(answer(h).status, 200) << sent;
    }
}

TEST_F(PageServer, OneRequestPerConnection) {
    // Two requests in one go: one answer, then the connection is closed.
    auto a = raw_exchange(port_, quit_get() + quit_get());
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.get("Connection"), "close");
    EXPECT_EQ(a.raw.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(PageServer, ExclusiveBind) {
    auto second = web::bind_page_server(port_);
    ASSERT_FALSE(second.ok());
#ifdef _WIN32
    const int in_use = WSAEADDRINUSE;
#else
    const int in_use = EADDRINUSE;
#endif
    EXPECT_EQ(second.error().message, (sock::IoError{sock::IoError::Kind::Os, in_use}.message()));
    // Nor can a socket that asks to share the port: ours never set SO_REUSEPORT (on
    // Windows, where SO_REUSEADDR alone would take a port over, ours is exclusive).
    sock::Handle s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
#ifdef _WIN32
    const int share = SO_REUSEADDR;
#else
    const int share = SO_REUSEPORT;
#endif
    ASSERT_EQ(::setsockopt(s, SOL_SOCKET, share, reinterpret_cast<const char*>(&one), sizeof one), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sock::close(s);
}

// The front door answers before the library reads a body: a refused POST announcing a
// megabyte that never comes is answered, on a connection that keeps waiting for it (had
// the body been read first, the read would have failed and the answer been another).
TEST_F(PageServer, FrontDoorBeforeTheBody) {
    auto a = raw_exchange(port_, "POST /api/quit HTTP/1.1\r\n" + host_line() + "Content-Length: 1000000\r\n\r\n", kAnswerMs);
    EXPECT_EQ(a.status, 401);
    a = raw_exchange(port_, "POST /api/quit HTTP/1.1\r\n" + host_line() + "X-Token: " + key() +
                                "\r\nOrigin: null\r\nContent-Length: 1000000\r\n\r\n", kAnswerMs);
    EXPECT_EQ(a.status, 403);
    EXPECT_FALSE(*app().quit);
}

// A header sent with an empty value is present all the same: the library leaves such
// lines out of its list, and the server hands them to the front door.
TEST_F(PageServer, EmptyHeadersArePresent) {
    open_key();
    auto post_with = [&](std::string lines) {
        return raw_exchange(port_, "POST /api/nothing HTTP/1.1\r\n" + host_line() + "X-Token: " + key() + "\r\n" +
                                       lines + "Content-Length: 2\r\n\r\n{}");
    };
    struct Case {
        std::string lines;
        int status;  // 404: past the cross-site check, the dispatcher's "no such call"
    } cases[] = {
        {"X-Velmod: 1\r\n", 404},
        {"X-Velmod:\r\n", 404},
        {"x-velmod: \t \r\n", 404},
        {"Accept: */*\r\nX-Velmod:\r\nX-Other: 2\r\n", 404},
        {"", 403},
        {"X-Velmod\r\n", 403},   // no colon: not a header
        {"X-Velmods:\r\n", 403},  // another name
        {"X-Velmod :\r\n", 403},  // nor is a name with a space
    };
    for (const auto& c : cases) EXPECT_EQ(post_with(c.lines).status, c.status) << c.lines;
    // An empty Origin is an origin that is not ours.
    EXPECT_EQ(post_with("X-Velmod: 1\r\nOrigin:\r\n").status, 403);
}

// The polls of pages that have gone (closed, reloaded) give their places up: long before
// their wait is over, which they would have to sit out otherwise.
TEST_F(PageServer, GonePollsGiveTheirPlacesUp) {
    open_key();
    app().changes->set_poll_wait(kLong);
    const uint64_t v = app().changes->current();
    const std::string poll = poll_get(v);
    const auto sent = std::chrono::steady_clock::now();
    std::vector<sock::Handle> pages;
    for (int i = 0; i < 4; ++i) {
        pages.push_back(sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port_)));
        ASSERT_FALSE(sock::write_all(pages.back(), {reinterpret_cast<const uint8_t*>(poll.data()), poll.size()}));
    }
    while (app().changes->waiting() < 4) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(raw_exchange(port_, poll, kAnswerMs).status, 429);

    close_all(pages);
    while (app().changes->waiting() > 0) std::this_thread::sleep_for(5ms);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kLong) << "the polls waited until their wait was over";
    auto next = std::async(std::launch::async, [&] { return raw_exchange(port_, poll, kAnswerMs); });
    while (app().changes->waiting() < 1) std::this_thread::sleep_for(5ms);
    app().changes->bump();
    EXPECT_EQ(next.get().body, v_body(v + 1));
}

TEST_F(PageServer, EveryMethodIsOurs) {
    auto head = raw_exchange(port_, "HEAD / HTTP/1.1\r\n" + host_line() + "\r\n");
    EXPECT_EQ(head.status, 404);
    EXPECT_EQ(head.body, "");  // a HEAD answer has no body
    EXPECT_EQ(head.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(head.get("X-Frame-Options"), "DENY");

    auto patch = raw_exchange(port_, "PATCH /api/state HTTP/1.1\r\n" + host_line() + "X-Token: " + key() +
                                     "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(patch.status, 405);

    // A method word the library does not know, and a malformed head, are refused by the
    // library before the front door; the answer is still ours.
    for (std::string raw : {"FROB / HTTP/1.1\r\n" + host_line() + "\r\n", std::string("GET /\r\n\r\n"),
                            "GET /?" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host_line() + "\r\n"}) {
        auto a = raw_exchange(port_, raw);
        EXPECT_GE(a.status, 400) << a.raw;
        EXPECT_EQ(a.get("Content-Type"), "application/json; charset=utf-8") << a.raw;
        EXPECT_EQ(a.get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(a.count("Cache-Control"), 1);
        EXPECT_EQ(web::Json::parse(a.body).contains("error"), true);
    }
}

TEST_F(PageServer, WholeAnswersOnly) {
    open_key();
    auto a = raw_exchange(port_, "GET /api/state HTTP/1.1\r\n" + host_line() + "X-Token: " + key() + "\r\nRange: bytes=0-3\r\n\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(web::Json::parse(a.body).contains("version"));
    EXPECT_EQ(a.count("Content-Range"), 0);
}

// Six page tabs' long polls leave workers free: the fifth and sixth are refused at once
// as busy (the page then waits before it polls again), and another request is answered
// while the four still wait.
TEST_F(PageServer, LongPollsLeaveWorkersFree) {
    open_key();
    app().changes->set_poll_wait(kLong);
    const uint64_t v = app().changes->current();
    std::vector<std::future<velmo_test::RawAnswer>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] { return raw_exchange(port_, poll_get(v), kAnswerMs); }));
    }
    while (app().changes->waiting() < 4) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 2; ++i) {
        auto a = raw_exchange(port_, poll_get(v), kAnswerMs);
        EXPECT_EQ(a.status, 429);
        EXPECT_EQ(a.body, R"({"error":"busy"})");
    }
    EXPECT_EQ(raw_exchange(port_, quit_get(), kAnswerMs).status, 404);
    EXPECT_EQ(app().changes->waiting(), 4) << "answered only once a poll had ended";
    app().changes->bump();
    for (auto& f : waiting) EXPECT_EQ(f.get().body, v_body(v + 1));
}

}  // namespace
