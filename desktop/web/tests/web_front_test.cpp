// The front door as one table of raw requests to a running page server: the host, the
// pages and assets, the key and its redirect, the method, the origin of requests, the
// body, and the order of the steps; every answer's headers.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "desktop/web/tests/page_server_fixture.hpp"
#include "platform/clock.hpp"

namespace {

namespace web = velmo_desktop::web;
using velmo_test::RawAnswer;

// One row of a front door table. The run method sends the request over a real connection and
// compares the status first, then the body, then the usual headers, and calls check last. The name
// goes into the failure trace, so a failed expectation can be tied to its row.
struct Case {
    const char* name;
    std::string request;   // "{host}", "{port}" and "{key}" are filled in
    int status;
    std::string expect;    // the whole body, or "" to skip; "<page>" for an HTML page
    // Left out by most rows, so run tests it for null before the call. It is for rows whose own
    // headers matter, such as the redirects.
    std::function<void(const RawAnswer&)> check = nullptr;
};

// Adds to the page server fixture the filling of placeholders and the loop over a table. The tests
// send raw text because rows need requests that a normal client would not build, such as one with
// no Host line or with two of them.
class FrontDoor : public velmo_test::PageServerTest {
protected:
    // The {host} placeholder stands for a whole header line with its line break. That is why rows
    // write "{host}X-Token: ..." with nothing between, and why "{host}\r\n" ends the headers.
    std::string fill(std::string s) const {
        auto put = [&](const std::string& from, const std::string& to) {
            // Each pass searches again from the start until no placeholder is left, so a
            // replacement must never contain the text it replaces, or the loop would not end.
            for (std::size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
        };
        put("{host}", host_line());
        put("{port}", std::to_string(port_));
        put("{key}", key());
        return s;
    }
    // The headers every answer but an asset's 304 carries.
    static void security_headers(const RawAnswer& a) {
        // Only the count is checked here, because the value differs: pages and answers with the
        // key use no-store, revalidated assets no-cache. A count of one also catches a header that
        // is sent twice.
        EXPECT_EQ(a.count("Cache-Control"), 1) << a.raw;
        EXPECT_EQ(a.get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(a.get("X-Frame-Options"), "DENY");
        EXPECT_EQ(a.get("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(a.count("Content-Security-Policy"), 1);
        EXPECT_EQ(a.get("Connection"), "close");
    }
    // Rows run in order against one server and share its state, so a login code spent in one row
    // is spent for the rows after it. The checks are EXPECT, not ASSERT, so a failed row does not
    // hide the results of the later ones.
    void run(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            RawAnswer a = velmo_test::raw_exchange(port_, fill(c.request));
            EXPECT_EQ(a.status, c.status) << a.raw;
            // For "<page>" only the content type is compared, not the text of the page. An empty
            // expect skips the body altogether, as the HEAD and redirect rows need.
            if (c.expect == "<page>") {
                EXPECT_EQ(a.get("Content-Type"), "text/html; charset=utf-8");
            } else if (!c.expect.empty()) {
                // The expected body is filled like the request, so it may hold the same
                // placeholders.
                EXPECT_EQ(a.body, fill(c.expect));
            }
            if (a.status != 304) security_headers(a);
            if (c.check) c.check(a);
        }
    }
    // The page a browser gets when it has no valid key. It comes with status 200, unlike the API's
    // 401, so rows can tell it from the real page only by its body. The asset must be in the
    // build, as the optional is read without a test.
    std::string need_token() const { return std::string(*web::asset_bytes("need-token.html")); }
};

// This and kNoCall both come with status 404, and only the body tells them apart: this one is for
// an unknown page or asset, the other comes from the API's dispatcher.
const std::string kNotFound = R"({"error":"not found"})";
const std::string kWrongHost = R"({"error":"wrong host"})";
const std::string kNoKey = R"({"error":"missing or wrong key"})";
const std::string kCrossSite = R"({"error":"cross-site request refused"})";
// In these tables this answer is the sign of success for a request that should get through: host,
// key, method, origin and body were all accepted, and only the call itself is unknown.
const std::string kNoCall = R"({"error":"no such call"})";

// A POST through the whole door: to a path the dispatcher does not know.
std::string post(std::string headers, std::string body) {
    // The length is counted before fill runs, so the body must hold no placeholder: filling one
    // would change its size and make Content-Length wrong. The headers may hold them, and each
    // header passed in must end with its own line break.
    return "POST /api/nothing HTTP/1.1\r\n{host}X-Token: {key}\r\n" + headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(FrontDoor, Host) {
    // No row sends a key, so an accepted host shows the page that asks for one, and a refused host
    // gives 421. The name is compared without regard to case, but the port must be there and be
    // the server's own. The last row also lacks a key and uses a refused method, yet the host
    // decides the answer.
    run({
        {"upper case passes", "GET / HTTP/1.1\r\nHost: LOCALHOST:{port}\r\n\r\n", 200, need_token()},
        {"localhost", "GET / HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", 200, need_token()},
        {"no port", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 421, kWrongHost},
        {"another port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 421, kWrongHost},
        {"trailing dot", "GET / HTTP/1.1\r\nHost: localhost.:{port}\r\n\r\n", 421, kWrongHost},
        {"IPv6 form", "GET / HTTP/1.1\r\nHost: [::1]:{port}\r\n\r\n", 421, kWrongHost},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 421, kWrongHost},
        {"first Host counts", "GET / HTTP/1.1\r\nHost: evil.example\r\n{host}\r\n", 421, kWrongHost},
        {"before everything", "PUT /api/state HTTP/1.1\r\nHost: x\r\n\r\n", 421, kWrongHost},
    });
}

TEST_F(FrontDoor, PagesAndAssets) {
    // The Max-Age is 365 days in seconds: 365 * 86,400 = 31,536,000.
    const std::string cookie = "velmod=" + key() + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000";
    auto redirect_to = [cookie](std::string location) {
        // Both strings are captured by value, because the inner function is kept in the table and
        // runs after redirect_to has returned. A reference to location would then point to a dead
        // parameter.
        return [cookie, location](const RawAnswer& a) {
            EXPECT_EQ(a.get("Location"), location);
            EXPECT_EQ(a.get("Set-Cookie"), cookie);
            EXPECT_EQ(a.get("Content-Type"), "text/plain");
            EXPECT_EQ(a.get("Cache-Control"), "no-store");
        };
    };
    // A navigation from another site (a login page opened from a file) does not carry
    // the cookie through a redirect: one step of this site's own does.
    auto hop = [cookie](const RawAnswer& a) {
        EXPECT_EQ(a.get("Set-Cookie"), cookie);
        EXPECT_EQ(a.get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(a.get("Cache-Control"), "no-store");
        // With no Location this is not a redirect: the body's meta refresh makes the browser ask
        // for /setup itself, now as a step from this site.
        EXPECT_EQ(a.count("Location"), 0);
    };
    // A code works once, so each row that must succeed with one has its own. They are issued
    // straight into the running server's store through app().
    const std::string code = app().login_codes.issue(velmo_platform::clock::wall_ms());
    const std::string other_site_code = app().login_codes.issue(velmo_platform::clock::wall_ms());
    const std::string same_site_code = app().login_codes.issue(velmo_platform::clock::wall_ms());
    // A build may lack index.html. The right cookie then leads to 404 and not to the page, and the
    // row below expects whichever fits this build.
    const bool have_index = web::asset_bytes("index.html").has_value();
    // Each accepted key or code leads to the bare path: "/setup?x=1&l=..." goes to "/setup", so
    // neither stays in the address. The row with "l=00" and the right key shows that both are
    // tried. In the last row "%61" is an encoded "a", but the path is matched as it was sent, so
    // it does not find /app.js.
    run({
        {"a login code from another site",
         "GET /setup?l=" + other_site_code + " HTTP/1.1\r\n{host}Sec-Fetch-Site: cross-site\r\n\r\n", 200,
         "<!doctype html>\n<meta http-equiv=\"refresh\" content=\"0;url=/setup\">\n"
         "<link rel=\"icon\" href=\"/icon.svg\" type=\"image/svg+xml\">\n",
         hop},
        {"that code again", "GET /setup?l=" + other_site_code + " HTTP/1.1\r\n{host}Sec-Fetch-Site: cross-site\r\n\r\n",
         200, need_token()},
        {"a login code from this site", "GET /?l=" + same_site_code + " HTTP/1.1\r\n{host}Sec-Fetch-Site: same-origin\r\n\r\n",
         302, "", redirect_to("/")},
        {"the key in the address", "GET /?t={key} HTTP/1.1\r\n{host}\r\n", 302, "", redirect_to("/")},
        {"a login code", "GET /setup?x=1&l=" + code + " HTTP/1.1\r\n{host}\r\n", 302, "", redirect_to("/setup")},
        {"the same code again", "GET /setup?l=" + code + " HTTP/1.1\r\n{host}\r\n", 200, need_token()},
        {"a wrong code does not stop a right key", "GET /?l=00&t={key} HTTP/1.1\r\n{host}\r\n", 302, "", redirect_to("/")},
        {"a wrong key", "GET /?t=x HTTP/1.1\r\n{host}\r\n", 200, need_token()},
        {"a wrong cookie asks for the key", "GET / HTTP/1.1\r\n{host}Cookie: velmod=nope\r\n\r\n", 200, need_token()},
        {"the right cookie", "GET / HTTP/1.1\r\n{host}Cookie: a=b; velmod={key}\r\n\r\n", have_index ? 200 : 404,
         have_index ? "<page>" : kNotFound},
        {"POST of an asset", "POST /app.js HTTP/1.1\r\n{host}Content-Length: 0\r\n\r\n", 404, kNotFound},
        {"HEAD of a page", "HEAD / HTTP/1.1\r\n{host}\r\n", 404, ""},
        {"/api alone", "GET /api HTTP/1.1\r\n{host}\r\n", 404, kNotFound},
        {"another path", "GET /index.html HTTP/1.1\r\n{host}\r\n", 404, kNotFound},
        {"a path decoded is not a page", "GET /%61pp.js HTTP/1.1\r\n{host}\r\n", 404, kNotFound},
    });
    // Every asset of this build, with its query ignored, its type and caching; the
    // revalidated ones answer 304 to their own tag.
    for (const auto& asset : web::assets()) {
        auto bytes = web::asset_bytes(asset.file);
        // An asset without a path has no address of its own to ask for, like the page that asks
        // for the key, which other paths answer with.
        if (asset.path.empty()) continue;
        SCOPED_TRACE(std::string(asset.file));
        // No key is sent: assets are served to a browser that does not have one yet.
        RawAnswer a = velmo_test::raw_exchange(port_, fill("GET " + std::string(asset.path) + "?v=3 HTTP/1.1\r\n{host}\r\n"));
        // The table may list an asset whose bytes this build does not hold, and the server must
        // then answer 404, not an empty 200.
        if (!bytes) {
            EXPECT_EQ(a.status, 404);
            continue;
        }
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, *bytes);
        EXPECT_EQ(a.get("Content-Type"), asset.content_type);
        security_headers(a);
        if (!asset.revalidate) {
            EXPECT_EQ(a.get("Cache-Control"), "no-store");
            continue;
        }
        EXPECT_EQ(a.get("Cache-Control"), "no-cache");
        EXPECT_EQ(a.get("ETag"), web::entity_tag(*bytes));
        // The second request sends the tag back as a browser with a cached copy would. The bytes
        // have not changed, so the answer has no body but repeats the tag and the caching rule.
        RawAnswer again = velmo_test::raw_exchange(
            port_, fill("GET " + std::string(asset.path) + " HTTP/1.1\r\n{host}If-None-Match: " + a.get("ETag") + "\r\n\r\n"));
        EXPECT_EQ(again.status, 304);
        EXPECT_EQ(again.body, "");
        EXPECT_EQ(again.get("ETag"), a.get("ETag"));
        EXPECT_EQ(again.get("Cache-Control"), "no-cache");
        // This is why run leaves out the header check for a 304: such an answer does not carry the
        // page headers.
        EXPECT_EQ(again.count("X-Frame-Options"), 0);
    }
}

TEST_F(FrontDoor, KeyMethodAndOrigin) {
    // The tests whose rows expect the dispatcher's answer open the identity key first.
    // OrderOfTheSteps does without, as each of its rows is refused earlier.
    open_key();
    // Either the header or the cookie is enough, even when the other is wrong. The origin is
    // compared as exact text, so a slash at the end or capitals fail, while a missing one passes
    // if X-Velmod is there. A page on another port of the same machine counts as same-site for a
    // browser, so that value is refused too. GET /api/quit is no call, so it can show that a
    // request got through without any effect.
    run({
        {"X-Token right, cookie wrong", "GET /api/quit HTTP/1.1\r\n{host}X-Token: {key}\r\nCookie: velmod=x\r\n\r\n", 404,
         kNoCall},
        {"X-Token wrong, cookie right", "GET /api/quit HTTP/1.1\r\n{host}X-Token: x\r\nCookie: velmod={key}\r\n\r\n", 404,
         kNoCall},
        {"neither", "GET /api/state HTTP/1.1\r\n{host}\r\n", 401, kNoKey},
        {"an empty key", "GET /api/state HTTP/1.1\r\n{host}X-Token:\r\nCookie: velmod=\r\n\r\n", 401, kNoKey},
        {"PUT with the key", "PUT /api/state HTTP/1.1\r\n{host}X-Token: {key}\r\nContent-Length: 0\r\n\r\n", 405,
         R"({"error":"method not allowed"})"},
        {"PUT without the key: the key comes first", "PUT /api/state HTTP/1.1\r\n{host}Content-Length: 0\r\n\r\n", 401,
         kNoKey},
        {"DELETE", "DELETE /api/state HTTP/1.1\r\n{host}X-Token: {key}\r\n\r\n", 405, ""},
        {"OPTIONS", "OPTIONS /api/state HTTP/1.1\r\n{host}X-Token: {key}\r\n\r\n", 405, ""},
        {"HEAD of the API", "HEAD /api/state HTTP/1.1\r\n{host}X-Token: {key}\r\n\r\n", 405, ""},
        {"our origin", post("Origin: http://127.0.0.1:{port}\r\nX-Velmod: 1\r\n", "{}"), 404, kNoCall},
        {"localhost origin", post("Origin: http://localhost:{port}\r\nX-Velmod: 1\r\n", "{}"), 404, kNoCall},
        {"origin with a slash", post("Origin: http://127.0.0.1:{port}/\r\nX-Velmod: 1\r\n", "{}"), 403, kCrossSite},
        {"origin in capitals", post("Origin: HTTP://127.0.0.1:{port}\r\nX-Velmod: 1\r\n", "{}"), 403, kCrossSite},
        {"null origin", post("Origin: null\r\nX-Velmod: 1\r\n", "{}"), 403, kCrossSite},
        {"no origin", post("X-Velmod: 1\r\n", "{}"), 404, kNoCall},
        {"no X-Velmod", post("Origin: http://127.0.0.1:{port}\r\n", "{}"), 403, kCrossSite},
        {"another site's GET", "GET /api/state HTTP/1.1\r\n{host}Cookie: velmod={key}\r\nSec-Fetch-Site: cross-site\r\n\r\n",
         403, kCrossSite},
        {"a neighbour page's GET", "GET /api/state HTTP/1.1\r\n{host}Cookie: velmod={key}\r\nSec-Fetch-Site: same-site\r\n\r\n",
         403, kCrossSite},
        {"our page's GET", "GET /api/quit HTTP/1.1\r\n{host}Cookie: velmod={key}\r\nSec-Fetch-Site: same-origin\r\n\r\n",
         404, kNoCall},
        {"a typed address", "GET /api/quit HTTP/1.1\r\n{host}Cookie: velmod={key}\r\nSec-Fetch-Site: none\r\n\r\n", 404,
         kNoCall},
    });
}

TEST_F(FrontDoor, Body) {
    // The text around the x's takes 8 bytes, 6 before and 2 after, so the whole is 70,000. Cut at
    // 65,536 bytes, the string has no closing quote and cannot be parsed.
    std::string big = R"({"a":")" + std::string(70000 - 8, 'x') + R"("})";
    ASSERT_EQ(big.size(), 70000u);
    // 2 + 65,534 = 65,536 bytes, so "tail" starts at the first byte that is not read. Reading one
    // byte more would turn this valid body into bad json.
    std::string padded = "{}" + std::string(65534, ' ') + "tail";
    open_key();
    run({
        {"spaces and line breaks are null", post("X-Velmod: 1\r\n", "  \r\n\t \n"), 404, kNoCall},
        {"no body at all", "POST /api/nothing HTTP/1.1\r\n{host}X-Token: {key}\r\nX-Velmod: 1\r\n\r\n", 404, kNoCall},
        {"bad json", post("X-Velmod: 1\r\n", "{"), 400, R"({"error":"bad json"})"},
        {"two documents", post("X-Velmod: 1\r\n", "{} {}"), 400, R"({"error":"bad json"})"},
        {"not UTF-8", post("X-Velmod: 1\r\n", "\"\xff\""), 400, R"({"error":"unreadable body"})"},
        {"70,000 bytes: only the first 65,536 are read", post("X-Velmod: 1\r\n", big), 400, R"({"error":"bad json"})"},
        {"what lies beyond 65,536 bytes is never read", post("X-Velmod: 1\r\n", padded), 404, kNoCall},
        {"chunked", "POST /api/nothing HTTP/1.1\r\n{host}X-Token: {key}\r\nX-Velmod: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "2\r\n{}\r\n0\r\n\r\n", 404, kNoCall},
        {"a form is not readable", post("X-Velmod: 1\r\nContent-Type: multipart/form-data; boundary=b\r\n",
                                        "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n"),
         400, R"({"error":"unreadable body"})"},
    });
}

TEST_F(FrontDoor, OrderOfTheSteps) {
    // Each row breaks two or more rules at once, and the answer names the step that comes first.
    // The second has no key, a null origin and a broken body, and gets 401. Changing the order of
    // the steps would change these answers.
    run({
        {"host before the page key", "GET /api/state HTTP/1.1\r\nHost: x:1\r\n\r\n", 421, kWrongHost},
        {"key before origin", "POST /api/quit HTTP/1.1\r\n{host}Origin: null\r\nContent-Length: 1\r\n\r\n{", 401, kNoKey},
        {"origin before body", post("Origin: null\r\nX-Velmod: 1\r\n", "{"), 403, kCrossSite},
        {"body before the dispatcher", post("X-Velmod: 1\r\n", "[1,"), 400, R"({"error":"bad json"})"},
    });
    // The second row above named the real quit call with POST, so the refusal must also have left
    // the quit flag alone.
    EXPECT_FALSE(*app().quit);
}

// With the phone code on and a phone linked, a browser without a verified session reaches
// the dispatcher with the code owed; the command line's X-Token never owes it. With no
// phone linked there is no code to type: nothing is owed, and the setting stays.
TEST_F(FrontDoor, PhoneCodeState) {
    open_key();
    // The file's presence is the setting, and it is empty. The temporary stream closes at the end
    // of this statement, so the file is there before the first request.
    std::ofstream(home() / "mfa.on") << "";
    auto state = [&](std::string headers) {
        // Every call is a new request, so each expectation sees the server's state at that moment.
        // The headers passed in must end with a line break.
        return web::Json::parse(velmo_test::raw_exchange(port_, fill("GET /api/state HTTP/1.1\r\n{host}" + headers + "\r\n")).body);
    };
    // The test is for the field's absence, not for a false value. The setting itself is still
    // reported as on, in the next line.
    EXPECT_FALSE(state("Cookie: velmod={key}\r\n").contains("mfa_required"));
    EXPECT_EQ(state("Cookie: velmod={key}\r\n")["mfa"], true);
    add_phone("0123456789abcdef", "Phone", 1, 1);
    EXPECT_EQ(state("Cookie: velmod={key}\r\n")["mfa_required"], true);
    // Issued directly in the server's store, which stands for a browser that has already typed the
    // code. It goes in a second cookie, beside the page key and not in place of it.
    const std::string session = app().sessions.issue();
    EXPECT_FALSE(state("Cookie: velmod={key}; velmod_s=" + session + "\r\n").contains("mfa_required"));
    EXPECT_FALSE(state("X-Token: {key}\r\n").contains("mfa_required"));
    EXPECT_EQ(state("X-Token: {key}\r\n")["mfa"], true);
}

// The daemon's proof to a page that has lost contact with it: the proof key is
// HMAC-SHA256(page key, "velmod page proof"), the proof HMAC-SHA256(proof key, nonce ":" port)
// (these values from Python's hmac module).
TEST(HelloProof, ProofKeyAndProofForANonceAndAPort) {
    const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string nonce = "00112233445566778899aabbccddeeff";
    // Fixed values are needed here: the server test below builds its expected proof with these
    // same functions, so it would still pass if the way they compute it changed.
    EXPECT_EQ(web::page_proof_key(key), "7385f636a5ee3090cfaafd62f90786a1607586743d948fa82c806ff8974942e0");
    EXPECT_EQ(web::hello_proof(key, nonce, 47822), "f8121a94b95039c731838df54ccd6f8f0f3e9205384a758d7dbf7bd391009677");
    EXPECT_EQ(web::hello_proof(key, nonce, 47823), "3981893b06e91d4ee3cc320740641ae71a9430a18f13ea8b97ea60512d3e0f6c");
}

// GET /api/hello is asked without the key (a page asks it without cookies while it does not
// know who listens on its port): it answers the proof for the nonce and the port it serves
// on, after the host check, and nothing but a well-formed nonce; it is no way around the key.
// It answers while the identity key is sealed (as here at first) as when it is open.
TEST_F(FrontDoor, HelloAnswersWithoutTheKeyAndOnlyTheProof) {
    const std::string nonce = "00112233445566778899aabbccddeeff";
    const std::string proof = R"({"proof":")" + web::hello_proof(key(), nonce, port_) + R"("})";
    const std::string bad = R"({"error":"bad nonce"})";
    // Ends after the request line, so each row adds its own headers and the blank line that closes
    // them.
    const std::string hello = "GET /api/hello?n=" + nonce + " HTTP/1.1\r\n";
    // An answer given without the key must not hand it out either, so no cookie may be set.
    auto nothing_else = [](const RawAnswer& a) {
        EXPECT_EQ(a.count("Set-Cookie"), 0);
        EXPECT_EQ(a.get("Cache-Control"), "no-store");
        EXPECT_EQ(a.get("Content-Type"), "application/json; charset=utf-8");
    };
    // A nonce is exactly 32 lower-case hex digits; 31, 33 or a capital give 400. The exception
    // from the key covers only GET on this exact path, so a POST or a longer path gets 401. The
    // last row asks for the state after many good answers and is still refused: a proof opens
    // nothing.
    run({
        {"no key", hello + "{host}\r\n", 200, proof, nothing_else},
        {"the key changes nothing", hello + "{host}Cookie: velmod={key}\r\nX-Token: {key}\r\n\r\n", 200, proof},
        {"a wrong key changes nothing", hello + "{host}Cookie: velmod=nope\r\n\r\n", 200, proof},
        {"our page", hello + "{host}Sec-Fetch-Site: same-origin\r\n\r\n", 200, proof},
        {"localhost", hello + "Host: localhost:{port}\r\n\r\n", 200, proof},
        {"another port in Host", hello + "Host: 127.0.0.1:1\r\n\r\n", 421, kWrongHost},
        {"no Host", hello + "\r\n", 421, kWrongHost},
        {"another site", hello + "{host}Sec-Fetch-Site: cross-site\r\n\r\n", 403, kCrossSite},
        {"a neighbour page", hello + "{host}Sec-Fetch-Site: same-site\r\n\r\n", 403, kCrossSite},
        {"no nonce", "GET /api/hello HTTP/1.1\r\n{host}\r\n", 400, bad},
        {"an empty nonce", "GET /api/hello?n= HTTP/1.1\r\n{host}\r\n", 400, bad},
        {"31 digits", "GET /api/hello?n=" + nonce.substr(1) + " HTTP/1.1\r\n{host}\r\n", 400, bad},
        {"33 digits", "GET /api/hello?n=" + nonce + "0 HTTP/1.1\r\n{host}\r\n", 400, bad},
        {"64 digits", "GET /api/hello?n=" + nonce + nonce + " HTTP/1.1\r\n{host}\r\n", 400, bad},
        {"capitals", "GET /api/hello?n=00112233445566778899AABBCCDDEEFF HTTP/1.1\r\n{host}\r\n", 400, bad},
        {"not hex", "GET /api/hello?n=00112233445566778899aabbccddeefg HTTP/1.1\r\n{host}\r\n", 400, bad},
        {"the first n counts", "GET /api/hello?n=x&n=" + nonce + " HTTP/1.1\r\n{host}\r\n", 400, bad},
        {"nothing but GET: the key first", "POST /api/hello?n=" + nonce + " HTTP/1.1\r\n{host}X-Velmod: 1\r\nContent-Length: 0\r\n\r\n",
         401, kNoKey},
        {"nothing under it", "GET /api/hello/x?n=" + nonce + " HTTP/1.1\r\n{host}\r\n", 401, kNoKey},
        {"the proof key is the key's", "GET /api/state HTTP/1.1\r\n{host}\r\n", 401, kNoKey},
    });
    // Each nonce its own proof, for this port only; nothing is kept between questions.
    const std::string other = "ffeeddccbbaa99887766554433221100";
    auto again = velmo_test::raw_exchange(port_, fill("GET /api/hello?n=" + other + " HTTP/1.1\r\n{host}\r\n"));
    EXPECT_EQ(again.body, R"({"proof":")" + web::hello_proof(key(), other, port_) + R"("})");
    // The sum is an int, so it is cast back to the port's type. Without the port in the proof, one
    // made for a server on another port would be accepted for this one.
    EXPECT_NE(web::hello_proof(key(), other, port_), web::hello_proof(key(), other, static_cast<uint16_t>(port_ + 1)));
    EXPECT_NE(web::hello_proof(key(), other, port_), web::hello_proof(std::string(64, 'x'), other, port_));
    // The first nonce again, after a different one: the same proof shows that no earlier question
    // changed the answer.
    EXPECT_EQ(velmo_test::raw_exchange(port_, fill(hello + "{host}\r\n")).body, proof);
    open_key();
    run({
        {"the key open", hello + "{host}\r\n", 200, proof},
        {"nothing but GET: with the key it is no call",
         "POST /api/hello?n=" + nonce + " HTTP/1.1\r\n{host}X-Token: {key}\r\nX-Velmod: 1\r\nContent-Length: 0\r\n\r\n", 404,
         kNoCall},
    });
}

// Calls handle_request directly on the test's own thread, not through the socket, so that
// current_phone() can be read here afterwards. The answers are not looked at, only what each
// request leaves in the cell.
TEST_F(FrontDoor, ChosenPhoneIsTheWorkersCell) {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    auto req = request("GET", "/api/quit", {{"Host", host}, {"X-Token", key()}, {"X-Phone", "ab-12_cd"}});
    // Added after the first X-Phone, so it must be ignored. From the first, the hyphen and the
    // underscore are dropped: "ab-12_cd" becomes "ab12cd".
    req.headers.emplace_back("X-Phone", "second");
    web::handle_request(app(), req);
    EXPECT_EQ(web::current_phone(), "ab12cd");
    // Nothing is left of "--" once the hyphens are dropped, and that counts as no phone chosen,
    // not as an empty name.
    web::handle_request(app(), request("GET", "/api/quit", {{"Host", host}, {"X-Token", key()}, {"X-Phone", "--"}}));
    EXPECT_EQ(web::current_phone(), std::nullopt);
    // Puts in a value as if left by an earlier request. A request without X-Phone must clear it,
    // or it would act on the phone that the request before it had chosen.
    web::current_phone() = "x";
    web::handle_request(app(), request("GET", "/api/quit", {{"Host", host}, {"X-Token", key()}}));
    EXPECT_EQ(web::current_phone(), std::nullopt);
}

}  // namespace
