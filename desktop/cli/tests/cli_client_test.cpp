// The local API client against a fake API server: the exact request bytes, and how
// answers become values or error texts; the login pages for the browser.
#include "desktop/cli/cli_client.hpp"

#include <gtest/gtest.h>

#include "desktop/cli/tests/cli_fixture.hpp"
#include "desktop/tests/file_helpers.hpp"

namespace cli = velmo_desktop::cli;
namespace fs = std::filesystem;
using velmo_test::FakeApi;
using velmo_test::FakeRequest;
using velmo_test::http_answer;

namespace {

struct ClientTest : ::testing::Test {
    velmo_test::TempFolder dir;
    FakeApi api;
    cli::ApiEndpoint endpoint() { return {dir.path(), api.port()}; }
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

// The page port's owner is looked up before connecting: a lookup slower than the daemon's
// patience with a silent connection cannot make a running daemon look absent.
TEST_F(ClientTest, ASlowOwnerLookupCannotOutlastTheDaemonsPatience) {
    using namespace std::chrono_literals;
    api.set_first_byte_wait(200ms);
    api.set_handler([](const FakeRequest&) { return http_answer(200, R"({"ok":true})"); });
    cli::ApiEndpoint ep = endpoint();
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
    const cli::ApiEndpoint chosen{dir.path(), 0};
    const struct {
        const char* note;  // nullptr: no web.port
        uint16_t port;
    } cases[] = {
        {nullptr, 0}, {"", 0}, {"x1", 0}, {"70000", 0}, {"123456", 0}, {"-1", 0}, {"4000 1", 0}, {" 4000\r\n", 4000},
    };
    for (const auto& c : cases) {
        fs::remove(dir.path() / "web.port");
        if (c.note) velmo_test::write_text(dir.path() / "web.port", c.note);
        EXPECT_EQ(cli::page_port(chosen), c.port) << (c.note ? c.note : "none");
    }
    // Without a note nothing is asked; with one, the calls and the login address use it.
    fs::remove(dir.path() / "web.port");
    auto r = cli::call_api(chosen, "GET", "/api/state");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "velmod is not running (start it with: velmod start)");
    EXPECT_FALSE(cli::login_url(chosen, "/"));
    EXPECT_TRUE(api.requests().empty());
    velmo_test::write_text(dir.path() / "web.port", port + "\n");
    ASSERT_TRUE(cli::call_api(chosen, "GET", "/api/state"));
    EXPECT_EQ(cli::login_url(chosen, "/"), "http://127.0.0.1:" + port + "/?l=abc");
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].raw.find("\r\nHost: 127.0.0.1:" + port + "\r\n"), std::string::npos) << reqs[0].raw;
    // A configured port is used as it stands, whatever the note says.
    velmo_test::write_text(dir.path() / "web.port", "1\n");
    EXPECT_EQ(cli::page_port(endpoint()), api.port());
    EXPECT_TRUE(cli::is_other_listener(chosen, velmo_core::Error::text(cli::other_listener_text(4000))));
    EXPECT_FALSE(cli::is_other_listener(chosen, velmo_core::Error::text("something else is listening on port x")));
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

}  // namespace
