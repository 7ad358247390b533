// Calls, find my phone, the phone's app update and team posts through the dispatcher on a
// real store: the action each stores (kind, phone, args text), the refusals (which store
// nothing and leave the change counter), the order of the checks, and a failed write.
#include "desktop/web/web_calls.hpp"

#include <gtest/gtest.h>

#include "desktop/web/tests/act_fixture.hpp"

namespace {

using namespace velmo_act_test;

const std::string kCid = "0123456789abcdef0123456789abcdef";
const std::string kCh = "fedcba9876543210fedcba9876543210";

class CallRoutes : public PhoneRoutes {
protected:
    // device|kind|args|state| of every action (in no set order: ids tell nothing of it).
    std::string acts() { return dump("SELECT device,kind,args,state FROM sync_acts ORDER BY kind,args"); }
    // The actions stored so far, which are then removed: one request's actions at a time.
    std::string take() {
        std::string rows = acts();
        exec("DELETE FROM sync_acts");
        return rows;
    }
    std::string row(const char* device, const std::string& kind, const std::string& args) {
        return std::string(device) + "|" + kind + "|" + args + "|waiting|\n";
    }
    // The id of the one action stored.
    std::string only_id() {
        // The table must hold one row, since two would give both ids run together. The length test
        // keeps size() - 2 from wrapping round on an empty dump.
        std::string id = dump("SELECT id FROM sync_acts");
        return id.size() > 2 ? id.substr(0, id.size() - 2) : id;  // without "|\n"
    }
    // A refusal: the status and error, nothing stored, the counter where it was.
    void refused(const std::string& path, const Json& body, const std::string& error) {
        // Both are read before the request and compared after it, so the helper also works while
        // earlier actions are still stored, as in CallActionsTakeExactlyTheirWords.
        const uint64_t before = counter();
        const std::string stored = acts();
        auto a = post(path, body);
        EXPECT_EQ(a.status, 400) << path << " " << body.dump();
        EXPECT_EQ(a.body, (Json{{"error", error}})) << path << " " << body.dump();
        EXPECT_EQ(acts(), stored) << path << " " << body.dump();
        EXPECT_EQ(counter(), before) << path << " " << body.dump();
    }
    Json team_post(const std::string& cid, const std::string& ch, const std::string& text) {
        return Json{{"cid", cid}, {"ch", ch}, {"text", text}};
    }
};

TEST_F(CallRoutes, EveryRouteNeedsALinkedPhone) {
    // No link_both() here. These bodies are accepted once a phone is linked, so the missing phone
    // is the sole ground for refusal.
    refused("/api/call", {{"num", "+1 555 0100"}}, "no phone is linked");
    refused("/api/callact", {{"act", "answer"}}, "no phone is linked");
    refused("/api/phone/find", {{"op", "ring"}}, "no phone is linked");
    refused("/api/phone/update", nullptr, "no phone is linked");
    refused("/api/team/post", team_post(kCid, kCh, "hi"), "no phone is linked");
    // Find checks its word first; a team post looks for the phone first.
    refused("/api/phone/find", {{"op", "shout"}}, "op must be ring, stop, locate or ping");
    // The ids and the text are unfit too, yet the answer names the phone: the members are not
    // judged until a phone is found.
    refused("/api/team/post", team_post("x", "y", ""), "no phone is linked");
}

TEST_F(CallRoutes, PlaceACallKeepsTheDialCharacters) {
    link_both();
    struct Case {
        const char* num;
        const char* kept;  // nullptr: refused
    };
    // Length is judged on the kept characters, not the typed ones: the last number is 47
    // characters long, but 24 remain. A plus counts towards the upper limit, so 24 digits pass and
    // the same digits with a plus make 25 and fail. It does not help at the lower end: "+1-2"
    // keeps "+12" and is refused, while "555" passes.
    const Case cases[] = {
        {"+1 (555) 010-9999", "+15550109999"},
        {"  555 ", "555"},
        {"12", nullptr},
        {"call me", nullptr},
        {"+1-2", nullptr},
        {"123456789012345678901234", "123456789012345678901234"},      // 24 kept
        {"+123456789012345678901234", nullptr},                         // 25 kept
        {"1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4", "123456789012345678901234"},
    };
    for (const auto& c : cases) {
        if (!c.kept) {
            refused("/api/call", {{"num", c.num}}, "that is not a phone number");
            continue;
        }
        const uint64_t before = counter();
        auto a = post("/api/call", {{"num", c.num}});
        EXPECT_EQ(a.status, 200) << c.num;
        EXPECT_EQ(a.body, (Json{{"ok", true}, {"queued", true}})) << c.num;
        EXPECT_GT(counter(), before) << c.num;
        // The JSON can be put together by hand because the kept characters are digits and a plus,
        // which need no escaping. take() also clears the row, so the next number starts from an
        // empty table.
        EXPECT_EQ(take(), row(kPhoneA, "call.place", std::string(R"({"num":")") + c.kept + "\"}")) << c.num;
    }
    refused("/api/call", Json::object(), "number needed");
    refused("/api/call", {{"num", 5550100}}, "number needed");
}

TEST_F(CallRoutes, CallActionsTakeExactlyTheirWords) {
    link_both();
    web::current_phone() = kPhoneB;  // the page works with the second phone
    for (const char* act : {"answer", "decline", "hangup"}) {
        auto a = post("/api/callact", {{"act", act}});
        EXPECT_EQ(a.body, (Json{{"ok", true}, {"queued", true}})) << act;
    }
    EXPECT_EQ(acts(), row(kPhoneB, "call.answer", "{}") + row(kPhoneB, "call.decline", "{}") +
                          row(kPhoneB, "call.hangup", "{}"));
    for (const Json& act : {Json("Answer"), Json("hang up"), Json(""), Json(1)})
        refused("/api/callact", {{"act", act}}, "answer, decline or hangup");
    refused("/api/callact", Json::object(), "answer, decline or hangup");
}

TEST_F(CallRoutes, FindSecondsAreHeldBetweenFiveAndTwoMinutes) {
    link_both();
    struct Case {
        const char* what;
        Json secs;  // discarded: absent
        int64_t n;
    };
    // Whole numbers from zero up are clamped to 5..120, so 3 gives 5 and 500 gives 120. A
    // negative, a fraction, a text or no value gives the default 30, so -4 becomes 30 and not 5.
    // The huge value is 2^64 - 1, which would turn into -1 in a signed 64-bit integer; getting 120
    // and not 30 shows that this does not happen.
    const Case cases[] = {
        {"0", 0, 5},          {"3", 3, 5},           {"5", 5, 5},
        {"60", 60, 60},       {"500", 500, 120},     {"huge", Json(uint64_t{18446744073709551615u}), 120},
        {"negative", -4, 30}, {"fraction", 2.5, 30}, {"text", "60", 30},
        {"missing", Json(Json::value_t::discarded), 30},
    };
    for (const auto& c : cases) {
        Json body{{"op", "ring"}};
        // Putting a null here instead would test another case: a member that is present but has
        // the wrong type.
        if (!c.secs.is_discarded()) body["secs"] = c.secs;
        EXPECT_EQ(web::find_secs(body), c.n) << c.what;
    }
    // Every word carries it, stop without secs included.
    for (const char* op : {"ring", "stop", "locate", "ping"}) {
        auto a = post("/api/phone/find", {{"op", op}});
        EXPECT_EQ(a.status, 200) << op;
        // The id has to be compared before take() on the next line deletes the row.
        EXPECT_EQ(a.body, (Json{{"act", only_id()}, {"ok", true}})) << op;
        EXPECT_EQ(take(), row(kPhoneA, std::string("phone.find.") + op, R"({"secs":30})")) << op;
    }
    post("/api/phone/find", {{"op", "ring"}, {"secs", 500}});
    EXPECT_EQ(take(), row(kPhoneA, "phone.find.ring", R"({"secs":120})"));
    // Two rings are two actions.
    auto first = post("/api/phone/find", {{"op", "ring"}});
    // Nothing is taken between the two posts, so both rows are there at the end. only_id() expects
    // one row, so the ids are compared from the answers.
    auto second = post("/api/phone/find", {{"op", "ring"}});
    EXPECT_NE(first.body["act"], second.body["act"]);
    EXPECT_EQ(take(), row(kPhoneA, "phone.find.ring", R"({"secs":30})") + row(kPhoneA, "phone.find.ring", R"({"secs":30})"));
    for (const Json& op : {Json("Ring"), Json(""), Json(true)})
        refused("/api/phone/find", {{"op", op}}, "op must be ring, stop, locate or ping");
}

TEST_F(CallRoutes, AskThePhoneToUpdate) {
    link_both();
    const uint64_t before = counter();
    auto a = post("/api/phone/update", nullptr);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, (Json{{"act", only_id()}, {"ok", true}}));
    EXPECT_GT(counter(), before);
    EXPECT_EQ(acts(), row(kPhoneA, "phone.update", "{}"));
}

TEST_F(CallRoutes, TeamPostMembers) {
    link_both();
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    std::string long_text;  // 4000 characters, one in four of two bytes
    for (int i = 0; i < 1000; ++i) long_text += "é ab";
    // The limit counts characters, not bytes: 1000 times "é ab" is 4000 characters in 5000 bytes
    // and is accepted. An é saved in this source as e plus a combining accent would give 6000
    // bytes and 5000 characters, so the size is checked first.
    ASSERT_EQ(long_text.size(), 5000u);
    for (const auto& [cid, ch, text] : {std::tuple{kCid, kCh, std::string(" hello ")},
                                        std::tuple{upper, kCh, std::string("up")},
                                        std::tuple{kCid, upper, long_text}}) {
        auto a = post("/api/team/post", team_post(cid, ch, text));
        EXPECT_EQ(a.status, 200) << cid << " " << ch;
        EXPECT_EQ(a.body, (Json{{"act", only_id()}, {"ok", true}}));
        // Expected from the values as sent: the capital hex digits are not lowered and the spaces
        // around " hello " stay.
        EXPECT_EQ(take(), row(kPhoneA, "circle.post", Json{{"cid", cid}, {"ch", ch}, {"text", text}}.dump()));
    }
    const std::string refusal = "write a message of up to 4000 characters in a channel";
    // In order: a cid of 31 digits, of 33, one ending in g, a ch of 31, a blank text, one of 4001
    // characters, then ch, cid and text missing in turn. Blank text is refused even though
    // accepted text is stored untrimmed.
    for (const Json& body : {team_post(kCid.substr(1), kCh, "hi"), team_post(kCid + "0", kCh, "hi"),
                             team_post("0123456789abcdef0123456789abcdeg", kCh, "hi"),
                             team_post(kCid, kCh.substr(1), "hi"), team_post(kCid, kCh, "  \n\t "),
                             team_post(kCid, kCh, long_text + "x"), Json{{"cid", kCid}, {"text", "hi"}},
                             Json{{"ch", kCh}, {"text", "hi"}}, Json{{"cid", kCid}, {"ch", kCh}}})
        refused("/api/team/post", body, refusal);
}

TEST_F(CallRoutes, AFailedWrite) {
    link_both();
    fail_on("no_acts", "INSERT ON sync_acts", "disk full");
    // The call routes say it was not queued; the others answer the store's error.
    EXPECT_EQ(post("/api/call", {{"num", "5550100"}}).body, (Json{{"ok", true}, {"queued", false}}));
    EXPECT_EQ(post("/api/callact", {{"act", "hangup"}}).body, (Json{{"ok", true}, {"queued", false}}));
    for (const auto& [path, body] : {std::pair{"/api/phone/find", Json{{"op", "ring"}}},
                                     std::pair{"/api/phone/update", Json(nullptr)},
                                     std::pair{"/api/team/post", team_post(kCid, kCh, "hi")}}) {
        auto a = post(path, body);
        EXPECT_EQ(a.status, 500) << path;
        // Has to stop the test when it fails, since get<std::string>() on the next line throws for
        // a value that is not a string.
        ASSERT_TRUE(a.body["error"].is_string()) << path;
        EXPECT_NE(a.body["error"].get<std::string>().find("disk full"), std::string::npos) << path;
    }
    EXPECT_EQ(acts(), "");
}

TEST_F(CallRoutes, KeepDialChars) {
    // The 2 of "ext. 2" is kept and joins the end of the number. The length limits of the call
    // route are not applied here, so an empty result is returned as it is.
    EXPECT_EQ(web::keep_dial_chars("+1 (555) 010-9999 ext. 2"), "+155501099992");
    EXPECT_EQ(web::keep_dial_chars("\u0661\u0662\u0663"), "");  // only ASCII digits count
    EXPECT_EQ(web::keep_dial_chars(""), "");
}

}  // namespace
