// The dispatcher's frame: the gates, the route table, the pushed page-lock requests, and
// the frame's routes (poll, state, quit).
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "desktop/tests/app_fixture.hpp"
#include "desktop/web/web.hpp"

namespace {

using namespace std::chrono_literals;
namespace web = velmo_desktop::web;
using web::ApiReply;
using web::Json;
using web::Method;

// One answer from dispatch with the body as JSON, so tests can compare values and leave the text
// form to the one test that needs it.
struct ApiAnswer {
    uint16_t status;
    Json body;
};

class Dispatch : public velmo_test::AppTest {
protected:
    // Calls dispatch directly on the test's own thread. The path must come without its query,
    // since the two are separate arguments, and whether a phone code is owed is passed in by the
    // test rather than read from the app.
    ApiAnswer call(Method m, std::string path, std::string query = {}, bool mfa_pending = false) {
        auto [status, body] = json_of(dispatch(m, std::move(path), std::move(query), nullptr, mfa_pending));
        return ApiAnswer{status, body};
    }
    // Comparing whole sets makes a missing key and an unexpected extra one both fail, whatever
    // their order.
    static std::set<std::string> keys(const Json& o) {
        std::set<std::string> out;
        for (const auto& [k, v] : o.items()) out.insert(k);
        return out;
    }
    // Only queues the request. It takes effect during a later dispatch, so a test must make some
    // call before it looks at the result.
    void push(std::string kind, std::string data) {
        app().link_server()->page_lock_queue.with([&](auto& q) { q.push_back({std::move(kind), std::move(data)}); });
    }
};

// Gates belong to the path, not to the method: GatesTable expects 404 rather than 401 for a GET on
// the exempt quit path, so the exemption must hold even when no row matches the method. The first
// row seen for a path sets the values, and later rows of that path are compared with it.
TEST_F(Dispatch, EveryRowOfAPathDeclaresTheSameGates) {
    std::map<std::string_view, web::Opens> seen;
    std::set<std::pair<int, std::string_view>> rows;
    for (const auto& r : web::routes()) {
        EXPECT_TRUE(r.path.starts_with("/api/")) << r.path;
        EXPECT_TRUE(rows.insert({static_cast<int>(r.method), r.path}).second) << "twice: " << r.path;
        auto [it, fresh] = seen.emplace(r.path, r.opens);
        if (!fresh) {
            EXPECT_EQ(it->second.mfa_pending, r.opens.mfa_pending) << r.path;
            EXPECT_EQ(it->second.sealed, r.opens.sealed) << r.path;
            EXPECT_EQ(it->second.page_locked, r.opens.page_locked) << r.path;
        }
    }
}

// Fixes the order of the gates: phone code first, then the sealed key, then the page lock. With
// two gates closed, the answer names the earlier one. Both sealed and page locked answer 423, so
// only the error text tells them apart.
TEST_F(Dispatch, GatesTable) {
    struct Case {
        const char* name;
        bool key_open, mfa, page_locked;
        Method method;
        const char* path;
        uint16_t status;
        const char* error;  // nullptr: not an error
    };
    const Case cases[] = {
        {"unknown path", true, false, false, Method::Get, "/api/nothing", 404, "no such call"},
        {"trailing slash", true, false, false, Method::Get, "/api/state/", 404, "no such call"},
        {"wrong method", true, false, false, Method::Post, "/api/poll?v=0", 404, "no such call"},
        {"phone code owed", true, true, false, Method::Get, "/api/threads", 401, "mfa"},
        {"phone code owed, exempt path, wrong method", true, true, false, Method::Get, "/api/quit", 404, "no such call"},
        {"phone code owed, state", true, true, false, Method::Get, "/api/state", 200, nullptr},
        {"sealed", false, false, false, Method::Get, "/api/threads", 423, "locked"},
        {"sealed, state", false, false, false, Method::Get, "/api/state", 200, nullptr},
        {"phone code before sealed", false, true, false, Method::Post, "/api/send", 401, "mfa"},
        {"page locked", true, false, true, Method::Get, "/api/threads", 423, "uilocked"},
        {"page locked, quit", true, false, true, Method::Post, "/api/quit", 200, nullptr},
        {"page locked, any method on state", true, false, true, Method::Post, "/api/state", 200, nullptr},
        {"sealed before page locked", false, false, true, Method::Get, "/api/threads", 423, "locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run this once for the test. It is run again for each row
        // because nothing in the loop seals the key again, and the sealed rows come after rows
        // that opened it.
        SetUp();
        if (c.key_open) open_key();
        app().page_lock.locked = c.page_locked;
        std::string path = c.path, query;
        // Splits "/api/poll?v=0" into the path "/api/poll" and the query "v=0". The query has to
        // be copied out before resize cuts it off.
        if (auto q = path.find('?'); q != std::string::npos) query = path.substr(q + 1), path.resize(q);
        ApiAnswer a = call(c.method, path, query, c.mfa);
        EXPECT_EQ(a.status, c.status);
        if (c.error) {
            // The extra parentheses keep the commas inside the braces from being read as separate
            // macro arguments.
            EXPECT_EQ(a.body, (Json{{"error", c.error}}));
        }
    }
}

// The key of the daemon's proof to its pages, HMAC-SHA256 of the test's page key and
// "velmod page proof" (from Python's hmac module), is in every form of the state.
constexpr std::string_view kProofKey = "7385f636a5ee3090cfaafd62f90786a1607586743d948fa82c806ff8974942e0";

TEST_F(Dispatch, StateForms) {
    // Page locked: six keys in byte order.
    open_key();
    app().page_lock.locked = true;
    ApiAnswer locked = call(Method::Get, "/api/state");
    // Compared as text, so key order and spacing count too. Here "locked" speaks of the key, which
    // is open, and "uilocked" of the page lock.
    EXPECT_EQ(web::dump(locked.body), "{\"locked\":false,\"name\":\"Test box\",\"proof\":\"" + std::string(kProofKey) +
                                          "\",\"uilocked\":true,\"v\":" + std::to_string(app().changes->current()) +
                                          ",\"version\":\"1.14.0\"}");
    app().page_lock.locked = false;

    // The key is open here, yet the owed code still gives a shorter form: "mfa_required" is added,
    // while details such as "build", "lan" and "store_trouble" are held back.
    ApiAnswer mfa = call(Method::Get, "/api/state", "", true);
    EXPECT_EQ(keys(mfa.body), (std::set<std::string>{"locked", "mfa_required", "mfa", "protected", "version", "name",
                                                      "v", "phones", "unread", "update", "pairing", "now", "port",
                                                      "proof"}));
    EXPECT_EQ(mfa.body["mfa_required"], true);
    EXPECT_EQ(mfa.body["pairing"], (Json{{"kind", "idle"}}));
    EXPECT_EQ(mfa.body["proof"], kProofKey);

    ApiAnswer full = call(Method::Get, "/api/state");
    // The key set shows that "update" and "store_trouble" are present even while their values are
    // null.
    EXPECT_EQ(keys(full.body),
              (std::set<std::string>{"version", "build", "update_checked_ms", "update_why", "update_outcome",
                                     "update_published", "name", "port", "v", "now", "phones", "lan", "pairing",
                                     "unread", "locked", "protected", "mfa", "update", "store_trouble", "proof"}));
    EXPECT_EQ(full.body["proof"], kProofKey);
    EXPECT_EQ(full.body["build"], 515);
    EXPECT_EQ(full.body["store_trouble"], nullptr);
    EXPECT_EQ(full.body["port"], 47821);
    EXPECT_EQ(full.body["lan"], (Json{"127.0.0.1:47821"}));
    EXPECT_EQ(full.body["update"], nullptr);
    EXPECT_EQ(full.body["protected"], false);
    app().newer_version.with([](auto& v) { v = "1.15.0"; });
    EXPECT_EQ(call(Method::Get, "/api/state").body["update"], "1.15.0");
}

TEST_F(Dispatch, SealedStateForm) {
    // No open_key here, so the app is still sealed as the fixture leaves it. Of the forms tested,
    // only this one has "linked".
    ApiAnswer sealed = call(Method::Get, "/api/state");
    EXPECT_EQ(keys(sealed.body), (std::set<std::string>{"locked", "protected", "version", "name", "v", "phones",
                                                         "unread", "update", "pairing", "now", "port", "linked",
                                                         "proof"}));
    EXPECT_EQ(sealed.body["proof"], kProofKey);
    EXPECT_EQ(sealed.body["linked"], 0);
    EXPECT_EQ(sealed.body["locked"], true);
    EXPECT_EQ(sealed.body["protected"], true);
}

// With every long-poll place taken, a poll that would wait is refused as busy: so an
// answer with the value shows the poll did not wait.
TEST_F(Dispatch, PollAnswersAtOnceForAnyOtherValue) {
    open_key();
    app().changes->set_poll_wait(5min);  // the places stay taken for the whole test
    const uint64_t v = app().changes->current();
    std::vector<std::future<ApiAnswer>> places;
    for (int i = 0; i < web::kMaxLongPolls; ++i) {
        // The async policy matters: a deferred call would not start until get(), and the loop
        // below would wait forever for the places to fill.
        places.push_back(std::async(std::launch::async, [&] { return call(Method::Get, "/api/poll", "v=" + std::to_string(v)); }));
    }
    while (app().changes->waiting() < web::kMaxLongPolls) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(call(Method::Get, "/api/poll", "v=" + std::to_string(v)).status, 429);
    // Missing, malformed, negative and outdated values all count as different from the current
    // one, so each gets the current value instead of 429.
    for (const char* q : {"", "v=abc", "v=-1", "v=0", "v=+999"}) {
        EXPECT_EQ(call(Method::Get, "/api/poll", q).body, (Json{{"v", v}})) << q;
    }
    // One bump releases all the waiting polls. Without it, each get() could block for the five
    // minutes set above.
    app().changes->bump();
    for (auto& p : places) EXPECT_EQ(p.get().body, (Json{{"v", v + 1}}));
}

TEST_F(Dispatch, PollWakesOnABump) {
    open_key();
    const uint64_t v = app().changes->current();
    auto poll = std::async(std::launch::async, [&] { return call(Method::Get, "/api/poll", "v=" + std::to_string(v)); });
    while (app().changes->waiting() < 1) std::this_thread::sleep_for(1ms);
    // Bumped only once the poll is counted as waiting. An earlier bump would make v outdated, and
    // the poll would answer without ever having slept.
    app().changes->bump();
    EXPECT_EQ(poll.get().body, (Json{{"v", v + 1}}));
}

// Runs with the key still sealed, so quitting does not need it open. The change counter stays put,
// so quitting wakes no waiting poll.
TEST_F(Dispatch, QuitSetsTheFlag) {
    const uint64_t v = app().changes->current();
    ApiAnswer a = call(Method::Post, "/api/quit");
    EXPECT_EQ(a.body, (Json{{"ok", true}}));
    EXPECT_TRUE(*app().quit);
    EXPECT_EQ(app().changes->current(), v);
}

TEST_F(Dispatch, PushedLockSettings) {
    open_key();
    struct Case {
        const char* data;
        uint32_t idle;
        bool locks;
        bool bumps;
    };
    // Idle minutes are capped at 1440, so 5000 becomes 1440. Negative and fractional numbers give
    // 0. Valid JSON of the wrong shape still counts as a change, but text that does not parse is
    // dropped without a bump.
    for (auto c : {Case{R"({"idle_min": 5000})", 1440, false, true}, Case{R"({"idle_min": 15})", 15, false, true},
                   Case{R"({"idle_min": -5})", 0, false, true}, Case{R"({"idle_min": 2.5})", 0, false, true},
                   Case{R"([1,2])", 0, false, true}, Case{R"(not json)", 0, false, false},
                   Case{R"({"lock": true})", 0, true, true}, Case{R"({"lock": false})", 0, false, true}}) {
        SCOPED_TRACE(c.data);
        // Reset for each row, or the 15 from one row would show up in the next. Since 0 is also
        // the starting value, a row expecting 0 cannot tell "set to 0" from "left alone".
        app().page_lock.idle_minutes = 0;
        app().page_lock.locked = false;
        const uint64_t v = app().changes->current();
        push("lockcfg", c.data);
        // Made only to get the queue applied, so its answer is ignored. Asking with v=0 keeps it
        // from waiting.
        call(Method::Get, "/api/poll", "v=0");
        EXPECT_EQ(app().page_lock.idle_minutes, c.idle);
        EXPECT_EQ(app().page_lock.locked, c.locks);
        EXPECT_EQ(app().changes->current(), v + (c.bumps ? 1 : 0));
    }
    // "lock": false does not unlock; an unlock without a waiting nonce changes nothing.
    app().page_lock.locked = true;
    const uint64_t v = app().changes->current();
    push("lockcfg", R"({"lock": false})");
    push("unlock", "00112233445566778899aabbccddeeff");
    push("other", "x");
    // The call itself is refused, yet the queue is still worked through, so pushed requests get
    // applied while the page is locked.
    EXPECT_EQ(call(Method::Get, "/api/threads").body, (Json{{"error", "uilocked"}}));
    EXPECT_TRUE(app().page_lock.locked);
    // Three requests but one bump: the settings request counts, while the unmatched unlock and the
    // unknown kind do not.
    EXPECT_EQ(app().changes->current(), v + 1);
    // Requests that had no effect are removed as well, not kept for another try.
    EXPECT_TRUE(app().link_server()->take_page_lock_queue().empty());
}

TEST_F(Dispatch, PairingOfferStartAndCancel) {
    EXPECT_EQ(call(Method::Post, "/api/pair/start").status, 423);  // needs the open key
    open_key();
    const uint64_t v = app().changes->current();
    ApiAnswer a = call(Method::Post, "/api/pair/start");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body["kind"], "waiting");
    EXPECT_EQ(a.body["addrs"], (Json{"127.0.0.1:47821"}));
    EXPECT_TRUE(a.body["typed"].is_string());
    EXPECT_EQ(app().changes->current(), v + 1);
    // The state shows the same offer that start returned, so a page can pick it up from either
    // call.
    EXPECT_EQ(call(Method::Get, "/api/state").body["pairing"], a.body);
    // A second start replaces the offer.
    ApiAnswer b = call(Method::Post, "/api/pair/start");
    EXPECT_NE(b.body["typed"], a.body["typed"]);
    // An answer with nobody waiting for it changes nothing; cancel goes back to idle.
    EXPECT_EQ(call(Method::Post, "/api/pair/confirm").body, (Json{{"ok", true}}));
    EXPECT_EQ(call(Method::Get, "/api/state").body["pairing"]["kind"], "waiting");
    EXPECT_EQ(call(Method::Post, "/api/pair/cancel").body, (Json{{"ok", true}}));
    EXPECT_EQ(call(Method::Get, "/api/state").body["pairing"], (Json{{"kind", "idle"}}));
    // The first start was already counted at v + 1, so the calls after it add three more.
    EXPECT_EQ(app().changes->current(), v + 4);
}

}  // namespace
