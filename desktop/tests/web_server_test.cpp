// The page server's configuration, each proven on a running server: six workers,
// keep-alive off, an exclusive bind, the front door before the body, every method
// answered by us.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "desktop/tests/page_server_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using velmo_test::raw_exchange;
namespace sock = velmo_platform::socket;
namespace web = velmo_desktop::web;

class PageServer : public velmo_test::PageServerTest {
protected:
    std::string quit_get() const { return "GET /api/quit HTTP/1.1\r\n" + host_line() + "X-Token: " + key() + "\r\n\r\n"; }
    // Connections that send nothing: each holds a worker until its first request is due.
    std::vector<sock::Handle> silent(int n) {
        std::vector<sock::Handle> out;
        for (int i = 0; i < n; ++i) out.push_back(sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port_)));
        std::this_thread::sleep_for(200ms);  // let the workers take them
        return out;
    }
    static void close_all(std::vector<sock::Handle>& hs) {
        for (auto h : hs) sock::close(h);
        hs.clear();
    }
    std::chrono::milliseconds timed_request() {
        auto start = std::chrono::steady_clock::now();
        auto a = raw_exchange(port_, quit_get());
        EXPECT_EQ(a.status, 404);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
};

TEST_F(PageServer, ExactlySixWorkers) {
    auto five = silent(5);
    EXPECT_LT(timed_request(), 1000ms);  // a sixth worker is free
    close_all(five);
    std::this_thread::sleep_for(300ms);
    auto six = silent(6);
    EXPECT_GE(timed_request(), 1000ms);  // waits for a silent connection to be dropped
    close_all(six);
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
    EXPECT_EQ(second.error().message, "Address already in use");
    // Nor can a socket that asks to share the port: ours never set SO_REUSEPORT.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
}

// The front door answers before the library reads a body: a refused POST announcing a
// megabyte that never comes is answered at once.
TEST_F(PageServer, FrontDoorBeforeTheBody) {
    auto start = std::chrono::steady_clock::now();
    auto a = raw_exchange(port_, "POST /api/quit HTTP/1.1\r\n" + host_line() + "Content-Length: 1000000\r\n\r\n");
    EXPECT_EQ(a.status, 401);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    a = raw_exchange(port_, "POST /api/quit HTTP/1.1\r\n" + host_line() + "X-Token: " + key() +
                            "\r\nOrigin: null\r\nContent-Length: 1000000\r\n\r\n");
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

// The polls of pages that have gone (closed, reloaded) give their places up.
TEST_F(PageServer, GonePollsGiveTheirPlacesUp) {
    open_key();
    const std::string v = std::to_string(app().changes->current());
    const std::string poll = "GET /api/poll?v=" + v + " HTTP/1.1\r\n" + host_line() + "X-Token: " + key() + "\r\n\r\n";
    std::vector<sock::Handle> pages;
    for (int i = 0; i < 4; ++i) {
        pages.push_back(sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port_)));
        ASSERT_FALSE(sock::write_all(pages.back(), {reinterpret_cast<const uint8_t*>(poll.data()), poll.size()}));
    }
    while (app().changes->waiting() < 4) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(raw_exchange(port_, poll).status, 429);

    const auto closed = std::chrono::steady_clock::now();
    close_all(pages);
    while (app().changes->waiting() > 0) std::this_thread::sleep_for(5ms);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 15s);  // well before their 25 s were up
    auto next = std::async(std::launch::async, [&] { return raw_exchange(port_, poll, 30000); });
    while (app().changes->waiting() < 1) std::this_thread::sleep_for(5ms);
    app().changes->bump();
    EXPECT_EQ(next.get().body, "{\"v\":" + std::to_string(std::stoull(v) + 1) + "}");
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
// as busy (the page then waits before it polls again).
TEST_F(PageServer, LongPollsLeaveWorkersFree) {
    open_key();
    const std::string v = std::to_string(app().changes->current());
    const std::string poll = "GET /api/poll?v=" + v + " HTTP/1.1\r\n" + host_line() + "X-Token: " + key() + "\r\n\r\n";
    std::vector<std::future<velmo_test::RawAnswer>> waiting;
    for (int i = 0; i < 4; ++i) waiting.push_back(std::async(std::launch::async, [&] { return raw_exchange(port_, poll, 30000); }));
    while (app().changes->waiting() < 4) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 2; ++i) {
        auto a = raw_exchange(port_, poll);
        EXPECT_EQ(a.status, 429);
        EXPECT_EQ(a.body, R"({"error":"busy"})");
    }
    EXPECT_LT(timed_request(), 1000ms);
    app().changes->bump();
    for (auto& f : waiting) EXPECT_EQ(f.get().body, "{\"v\":" + std::to_string(std::stoull(v) + 1) + "}");
}

}  // namespace
