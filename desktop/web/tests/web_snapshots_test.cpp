// The phone snapshot views through the dispatcher on a real store: the empty forms without
// a phone, the phone's JSON passed on, the stale call state, the call log's filter and
// limit, the blocked list of any shape, the gates, the phone the request names, and
// snapshots nested too deep to show.
#include "desktop/web/web_snapshots.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "core/outside_json.hpp"
#include "desktop/web/tests/act_fixture.hpp"
#include "platform/clock.hpp"

namespace {

using namespace velmo_act_test;
using web::Method;

// In milliseconds, the unit of wall_ms() and of the push times: 60 * 60 * 1000.
constexpr int64_t kHour = 3600000;

// The order matters: the first test pairs each path with the entry at the same index of its want
// array. A view added here needs its empty form added there at the same place, or the loop reads
// past the end of want.
const char* const kViews[] = {"/api/team",  "/api/find",      "/api/acts",      "/api/recents",
                              "/api/blocked", "/api/templates", "/api/scheduled", "/api/callstate"};

// Tests put a snapshot straight into the store with push(), as if the phone had sent it, then read
// it back with get() through the dispatcher. Both work on the same app, so a get() sees whatever
// was pushed last for that phone and kind.
class SnapshotViews : public PhoneRoutes {
protected:
    Answer get(std::string path, std::string query = {}) {
        auto [status, body] = json_of(dispatch(Method::Get, std::move(path), std::move(query)));
        return Answer{status, body};
    }
    // A failed ASSERT here returns from push() only, and the calling test runs on. The store
    // handle is a temporary that ends with the statement, so it is not held when a get() follows.
    void push(const char* device, const std::string& kind, const std::string& data, int64_t ts) {
        ASSERT_TRUE(app().lock_store()->put_pushed(device, kind, data, ts).ok());
    }
    static int64_t now() { return velmo_platform::clock::wall_ms(); }
};

TEST_F(SnapshotViews, WithoutAPhoneEachGivesItsEmptyForm) {
    const Json want[] = {
        {{"known", false}},
        {{"known", false}},
        {{"acts", Json::array()}},
        {{"known", false}, {"calls", Json::array()}},
        {{"items", Json::array()}, {"known", false}},
        {{"items", Json::array()}},
        {{"items", Json::array()}, {"known", false}},
        {{"s", "idle"}},
    };
    const uint64_t before = counter();
    for (std::size_t i = 0; i < std::size(kViews); ++i) {
        auto a = get(kViews[i]);
        EXPECT_EQ(a.status, 200) << kViews[i];
        EXPECT_EQ(a.body, want[i]) << kViews[i];
    }
    // A phone with nothing pushed: the same "not known" forms.
    link_both();
    EXPECT_EQ(get("/api/team").body, want[0]);
    EXPECT_EQ(get("/api/find").body, want[1]);
    // Once a phone is linked, recents also carries a null "allowed" and scheduled a "pending"
    // count of 0. The team, find and call state forms are the same as without a phone.
    EXPECT_EQ(get("/api/recents").body, (Json{{"allowed", nullptr}, {"calls", Json::array()}, {"known", false}}));
    EXPECT_EQ(get("/api/scheduled").body, (Json{{"items", Json::array()}, {"known", false}, {"pending", 0}}));
    EXPECT_EQ(get("/api/callstate").body, want[7]);
    EXPECT_EQ(counter(), before);  // nothing here moves the change counter
}

TEST_F(SnapshotViews, TeamAndFindAreThePhonesJson) {
    link_both();
    // Blank text counts as no team at all. The find view below differs: blank text there is still
    // a known snapshot, with a null value and its push time.
    push(kPhoneA, "team", "   \n", 100);
    EXPECT_EQ(get("/api/team").body, (Json{{"known", false}}));
    push(kPhoneA, "find", "   ", 200);
    auto f = get("/api/find");
    EXPECT_EQ(f.body["known"], true);
    EXPECT_TRUE(f.body["find"].is_null());
    EXPECT_EQ(f.body["ts"], 200);
    EXPECT_TRUE(f.body["now"].is_number_integer());

    // The stray 7 among the channels and the "odd" member must come through unchanged, since the
    // view checks no shape.
    const std::string team = R"({"cid":"ab","channels":[{"id":"c1","name":"general"},7],"odd":{"x":[1,"2",null]}})";
    push(kPhoneA, "team", team, 300);
    EXPECT_EQ(get("/api/team").body, (Json{{"known", true}, {"team", Json::parse(team)}, {"ts", 300}}));
    // Text that is not JSON still makes the team known: the value is null and ts is the time of
    // the failed text, not of the good one before it.
    push(kPhoneA, "team", "{not json", 400);
    EXPECT_EQ(get("/api/team").body, (Json{{"known", true}, {"team", nullptr}, {"ts", 400}}));
    const std::string find = R"({"net":"wifi","battery":"lots","loc":{"lat":"52.1","lon":4.3}})";
    push(kPhoneA, "find", find, 500);
    EXPECT_EQ(get("/api/find").body["find"], Json::parse(find));
}

TEST_F(SnapshotViews, CallStateIsIdleOnceSixHoursOld) {
    link_both();
    const std::string ringing = R"({"s":"ringing","number":"+15550100","now":1,"ts":2})";
    // The spare minute keeps the snapshot under six hours old even if the test runs slowly.
    const int64_t fresh = now() - 6 * kHour + 60000;  // 5 h 59 min ago
    push(kPhoneA, "callstate", ringing, fresh);
    auto a = get("/api/callstate");
    EXPECT_EQ(a.body["s"], "ringing");
    EXPECT_EQ(a.body["number"], "+15550100");
    // The snapshot's own "ts" of 2 and "now" of 1 are replaced by the push time and this
    // computer's clock. The bound on "now" works out to the moment at which fresh was computed.
    EXPECT_EQ(a.body["ts"], fresh);
    EXPECT_GE(a.body["now"].get<int64_t>(), fresh + 6 * kHour - 60000);
    // The read may fall in the same millisecond as the push, so an age of exactly six hours must
    // already count as stale.
    push(kPhoneA, "callstate", ringing, now() - 6 * kHour);
    EXPECT_EQ(get("/api/callstate").body, (Json{{"s", "idle"}}));

    // Valid JSON that is not an object is passed on as it is, with no "now" or "ts" added. The
    // bare word pushed last has no quotes, so it is not JSON and reads as idle however new it is.
    push(kPhoneA, "callstate", R"("ringing")", now());
    EXPECT_EQ(get("/api/callstate").body, Json("ringing"));
    push(kPhoneA, "callstate", "[1,2]", now());
    EXPECT_EQ(get("/api/callstate").body, Json::parse("[1,2]"));
    push(kPhoneA, "callstate", "ringing", now());
    EXPECT_EQ(get("/api/callstate").body, (Json{{"s", "idle"}}));
}

TEST_F(SnapshotViews, RecentCallsFilterLimitAndPermission) {
    link_both();
    // In the reply "d" becomes ts and "s" becomes secs, while "t" picks the word: 3 is missed, 1
    // incoming and 4 voicemail. The string and the entry with nothing but "t" are dropped, so five
    // elements give three calls.
    push(kPhoneA, "calls",
         R"([{"n":"+15550101","t":3,"d":3000,"s":0},{"n":"+15550102","t":1,"d":2000,"s":65},)"
         R"({"n":"+15550103","t":4,"d":1000,"s":12},"junk",{"t":1}])",
         10);
    auto all = get("/api/recents");
    EXPECT_EQ(all.body["known"], true);
    EXPECT_TRUE(all.body["allowed"].is_null());
    EXPECT_EQ(all.body["calls"],
              Json::parse(R"([{"name":null,"number":"+15550101","secs":0,"ts":3000,"what":"missed"},)"
                          R"({"name":null,"number":"+15550102","secs":65,"ts":2000,"what":"incoming"},)"
                          R"({"name":null,"number":"+15550103","secs":12,"ts":1000,"what":"voicemail"}])"));
    auto missed = get("/api/recents", "what=missed");
    ASSERT_EQ(missed.body["calls"].size(), 1u);
    EXPECT_EQ(missed.body["calls"][0]["number"], "+15550101");
    EXPECT_EQ(get("/api/recents", "what=voicemail").body["calls"].size(), 3u);  // not a filter word: every call
    // A limit of 0 is raised to 1, while one that is not a number is ignored and all three calls
    // come back.
    EXPECT_EQ(get("/api/recents", "limit=0").body["calls"].size(), 1u);
    EXPECT_EQ(get("/api/recents", "limit=2").body["calls"].size(), 2u);
    EXPECT_EQ(get("/api/recents", "limit=x").body["calls"].size(), 3u);

    // Only the exact text "1" means allowed; a trailing space is enough to make it false. Before
    // any push the answer is null, as checked above, so the page can tell "not known" from "no".
    for (const auto& [text, allowed] : {std::pair{"0", Json(false)}, std::pair{"1", Json(true)},
                                        std::pair{"1 ", Json(false)}, std::pair{"yes", Json(false)}}) {
        push(kPhoneA, "calls_allowed", text, 20);
        EXPECT_EQ(get("/api/recents").body["allowed"], allowed) << text;
    }
}

TEST_F(SnapshotViews, BlockedListOfAnyShape) {
    link_both();
    // The name shown for a blocked address comes from this table, not from the phone's snapshot.
    exec("INSERT OR REPLACE INTO sync_names(address_norm,name) VALUES('+15550177','Spam King')");
    // Elements of the wrong shape are kept as blank items, not dropped, so four elements give four
    // items. An address that is not a string becomes "", while a reason is passed on whatever its
    // type.
    push(kPhoneA, "blocked",
         R"([{"address":"+15550177","reason":"spam","ts":5},{"address":42,"reason":["x"]},"+1555",)"
         R"({"address":"+15550999"}])",
         1);
    EXPECT_EQ(get("/api/blocked").body,
              Json::parse(R"({"items":[{"address":"+15550177","name":"Spam King","reason":"spam","ts":5},)"
                          R"({"address":"","name":"","reason":["x"],"ts":null},)"
                          R"({"address":"","name":"","reason":null,"ts":null},)"
                          R"({"address":"+15550999","name":"","reason":null,"ts":null}],"known":true})"));
    // A lone object is valid JSON but not a list, so there are no items, yet the list still counts
    // as known.
    push(kPhoneA, "blocked", R"({"address":"+15550177"})", 2);
    EXPECT_EQ(get("/api/blocked").body, (Json{{"items", Json::array()}, {"known", true}}));
}

TEST_F(SnapshotViews, TemplatesScheduledAndActs) {
    link_both();
    // Plain text is not JSON and gives no templates. This view has no "known" field, so the page
    // gets the same reply as when nothing was pushed.
    push(kPhoneA, "templates", "On my way", 1);
    EXPECT_EQ(get("/api/templates").body, (Json{{"items", Json::array()}}));
    push(kPhoneA, "templates", R"(["On my way",{"t":"Call you later"}])", 2);
    EXPECT_EQ(get("/api/templates").body["items"], Json::parse(R"(["On my way",{"t":"Call you later"}])"));

    std::vector<velmo_core::sync::ActStatus> acts;
    {
        auto store = app().lock_store();
        int64_t ts = T0;
        // The four actions get the times T0 to T0 + 3. The list comes back newest first, so
        // acts[0] is the second sched.add and acts[3] the first one.
        for (const char* kind : {"sched.add", "sched.cancel", "msg.star", "sched.add"})
            ASSERT_TRUE(store->queue_act(kPhoneA, kind, "{}", ts++).ok());
        acts = store->list_acts(kPhoneA, 10).value();
        ASSERT_EQ(acts.size(), 4u);
        ASSERT_TRUE(store->resolve_act(acts[0].id, false, "busy").ok());  // the newest sched.add
        ASSERT_TRUE(store->put_pushed(kPhoneA, "scheduled", "not json", 3).ok());
    }

    // Two are pending: the sched.add at T0 and the sched.cancel at T0 + 1. The msg.star is not a
    // scheduling action, and the rejected sched.add no longer waits. The count comes from the
    // queue, so it holds although the snapshot itself is unreadable.
    EXPECT_EQ(get("/api/scheduled").body, (Json{{"items", Json::array()}, {"known", true}, {"pending", 2}}));
    auto shown = get("/api/acts").body["acts"];
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0], (Json{{"id", acts[0].id}, {"kind", "sched.add"}, {"reason", "busy"}, {"state", "rejected"}}));
    EXPECT_EQ(shown[3], (Json{{"id", acts[3].id}, {"kind", "sched.add"}, {"reason", nullptr}, {"state", "waiting"}}));
}

// The actions the page waits on, by id: another phone's, and one past the recent ten.
TEST_F(SnapshotViews, ActsById) {
    link_both();
    std::string first, of_b;
    {
        auto store = app().lock_store();
        first = store->queue_act(kPhoneA, "msg.edit", "{}", T0).value();
        // Twelve newer actions push the first one out of the recent ten, which are then those at
        // T0 + 3 to T0 + 12.
        for (int64_t i = 1; i <= 12; ++i) ASSERT_TRUE(store->queue_act(kPhoneA, "msg.star", "{}", T0 + i).ok());
        of_b = store->queue_act(kPhoneB, "thread.nickname", "{}", T0 + 20).value();
        ASSERT_TRUE(store->resolve_act(first, false, "no").ok());
    }
    auto recent = get("/api/acts").body["acts"];
    ASSERT_EQ(recent.size(), 10u);
    for (const auto& a : recent) EXPECT_EQ(a["kind"], "msg.star");
    // The reply follows the order of the ids asked for, not their age. Empty and unknown ids are
    // skipped without an error.
    EXPECT_EQ(get("/api/acts", "ids=" + of_b + ",,nothing," + first).body,
              (Json{{"acts", Json::array({
                  Json{{"id", of_b}, {"kind", "thread.nickname"}, {"reason", nullptr}, {"state", "waiting"}},
                  Json{{"id", first}, {"kind", "msg.edit"}, {"reason", "no"}, {"state", "rejected"}},
              })}}));
    // An empty ids list asks for nothing; it does not fall back to the recent ten.
    EXPECT_EQ(get("/api/acts", "ids=").body, (Json{{"acts", Json::array()}}));
    // At most a hundred ids are read.
    std::string many;
    // Unknown ids use up the limit too: the hundred "x" entries fill it, so the real id in place
    // 101 is not read.
    for (int i = 0; i < 100; ++i) many += "x,";
    EXPECT_EQ(get("/api/acts", "ids=" + many + first).body, (Json{{"acts", Json::array()}}));
}

TEST_F(SnapshotViews, TheRequestsPhoneIsRead) {
    link_both();
    push(kPhoneA, "team", R"({"name":"A"})", 1);
    push(kPhoneB, "team", R"({"name":"B"})", 2);
    // The time of the push does not decide which phone is read: B's team is the newer one, yet A's
    // is shown.
    EXPECT_EQ(get("/api/team").body["team"]["name"], "A");  // the oldest phone
    // The choice is written through the reference that current_phone() returns and holds for the
    // requests after it, until it is assigned again.
    web::current_phone() = kPhoneB;
    EXPECT_EQ(get("/api/team").body["team"]["name"], "B");
    web::current_phone() = kGone;  // not linked: the oldest again
    EXPECT_EQ(get("/api/team").body["team"]["name"], "A");
}

TEST_F(SnapshotViews, TheGatesComeFirst) {
    link_both();
    std::set<std::string> paths;
    for (const auto& r : web::routes()) {
        paths.insert(std::string(r.path));
        for (const char* p : kViews)
            if (r.path == p) {
                // None of these views may open while the second factor is pending, the key is
                // sealed or the page is locked.
                EXPECT_FALSE(r.opens.mfa_pending || r.opens.sealed || r.opens.page_locked) << p;
                EXPECT_EQ(r.method, Method::Get) << p;
            }
    }
    for (const char* p : kViews) {
        // The loop over the routes checks nothing for a path that is missing from the table, so
        // its presence is checked here.
        EXPECT_TRUE(paths.count(p)) << p;
        // The last argument marks the request as still owing its second factor, which is what the
        // "mfa" reply answers.
        auto [status, body] = json_of(dispatch(Method::Get, p, {}, nullptr, true));
        EXPECT_EQ(status, 401) << p;
        EXPECT_EQ(body, (Json{{"error", "mfa"}})) << p;
    }
    for (const char* p : {"/api/call", "/api/callact", "/api/phone/find", "/api/phone/update", "/api/team/post"}) {
        EXPECT_TRUE(paths.count(p)) << p;
        auto [status, body] = json_of(dispatch(Method::Post, p, {}, Json::object(), true));
        EXPECT_EQ(status, 401) << p;
    }
}

// Every route that shows a pushed snapshot answers one nested deeper than any honest
// snapshot as it answers one that is not JSON, says so once in the log, and lives: the
// JSON library's writer, copy and comparison recurse once per level, and 400,000 levels
// overflow a worker's stack.
TEST_F(SnapshotViews, SnapshotsNestedTooDeepAreAnsweredAsNotJson) {
    link_both();
    // The history route needs a real conversation to show, so one message is stored first and its
    // thread id goes into the query.
    const int64_t chat = thread_of(message({"+15550100001"}, "hello", T0, kPhoneA, 1));
    const std::string chat_query = "id=" + std::to_string(chat);
    struct Case {
        const char* kind;
        const char* path;
        std::string query;
    };
    // Ten cases cover eight kinds, because calls and contacts are each shown by two requests. The
    // log checks at the end depend on both numbers.
    const Case cases[] = {
        {"team", "/api/team", ""},           {"find", "/api/find", ""},
        {"blocked", "/api/blocked", ""},     {"templates", "/api/templates", ""},
        {"scheduled", "/api/scheduled", ""}, {"callstate", "/api/callstate", ""},
        {"calls", "/api/recents", ""},       {"calls", "/api/history", chat_query},
        {"contacts", "/api/contacts", ""},   {"contacts", "/api/contacts", "q=ann"},
    };
    // Both texts are well-formed JSON, so only their depth can get them refused. The second is a
    // single level past the limit and pins the boundary, while the first is deep enough to
    // overflow a stack if anything recursed through it.
    const std::string deep = std::string(400000, '[') + std::string(400000, ']');
    const std::string past_limit = std::string(velmo_core::outside::kMaxDepth + 1, '[') +
                                   std::string(velmo_core::outside::kMaxDepth + 1, ']');
    // The reply as the page gets it, written out and read back, without the clocks.
    auto shown = [&](const Case& c) {
        auto answer = web::answer_of(dispatch(Method::Get, c.path, c.query));
        EXPECT_EQ(answer.status, 200) << c.path << "?" << c.query;
        Json v = Json::parse(answer.body, nullptr, false);
        for (const char* clock : {"now", "ts", "as_of"}) v.erase(clock);
        return v;
    };

    // Capturing has to start before the first deep snapshot is read, or its log line would be
    // missed.
    testing::internal::CaptureStderr();
    int64_t ts = now();
    for (const Case& c : cases) {
        push(kPhoneA, c.kind, "{not json", ++ts);
        // The yardstick is the route's own reply to broken text, taken afresh for each case, so no
        // empty form has to be repeated here.
        const Json not_json = shown(c);
        for (const std::string* text : {&deep, &past_limit}) {
            push(kPhoneA, c.kind, *text, ++ts);
            EXPECT_EQ(shown(c), not_json) << c.path << "?" << c.query << " at " << text->size() / 2 << " levels";
        }
    }
    // Every kind was left holding past_limit by the loop above. Only the push time is new now, and
    // that alone must not bring another log line.
    for (const Case& c : cases) {  // the same texts again: nothing more in the log
        push(kPhoneA, c.kind, past_limit, ++ts);
        shown(c);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    std::set<std::string> kinds_logged;
    std::istringstream lines(log);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string tail = " snapshot nests deeper than 64 levels; it is read as not JSON";
        // Other log lines may be mixed in, so only those with this ending count. What is left in
        // front of it names the kind.
        if (!line.ends_with(tail)) continue;
        ++count;
        kinds_logged.insert(line.substr(0, line.size() - tail.size()));
    }
    // Each text pushed by the first loop, read once or more, logged once.
    EXPECT_EQ(count, 2 * static_cast<int>(std::size(cases))) << log;
    EXPECT_EQ(kinds_logged, (std::set<std::string>{"velmod: the team", "velmod: the find", "velmod: the blocked",
                                                   "velmod: the templates", "velmod: the scheduled",
                                                   "velmod: the callstate", "velmod: the calls",
                                                   "velmod: the contacts"}));

    // At the limit a snapshot is still the phone's JSON.
    const std::string at_limit = std::string(velmo_core::outside::kMaxDepth, '[') +
                                 std::string(velmo_core::outside::kMaxDepth, ']');
    push(kPhoneA, "team", at_limit, ++ts);
    EXPECT_EQ(get("/api/team").body["team"], Json::parse(at_limit));
}

}  // namespace
