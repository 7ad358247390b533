// The history view (messages merged with the phone's calls by the last nine digits) and
// its Markdown export, against golden files, with the call matching, limits and phone
// choice, and the export's dates, labels, quoting and file name rules.
#include "desktop/web/web_history.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "desktop/web/tests/view_fixture.hpp"

namespace {

namespace web = velmo_desktop::web;
using velmo_view_test::kNow;
using velmo_view_test::SeededViews;
using web::json;

class History : public SeededViews {
protected:
    std::vector<std::string> kinds(const json& h) {
        std::vector<std::string> out;
        for (const auto& it : h["items"]) out.push_back(it["kind"].get<std::string>() + ":" + it["ts"].dump());
        return out;
    }
};

TEST_F(History, MatchesGoldenFile) {
    velmo_view_test::expect_golden_json("history_chat.json", web::history_view(s(), chat, std::nullopt, std::nullopt));
}

TEST_F(History, CallsMatchTheMembersLastNineDigits) {
    json h = web::history_json(s(), chat, 200, std::nullopt);
    EXPECT_EQ(h["calls_known"], true);
    EXPECT_EQ(h["calls_allowed"], true);
    std::vector<json> calls;
    for (const auto& it : h["items"])
        if (it["kind"] == "call") calls.push_back(it);
    // Other separators match, so does another country code with the same nine digits; a
    // number with only the last seven digits, and one given as a JSON number, do not.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], (json{{"kind", "call"}, {"ts", velmo_view_test::T0 - 60 * velmo_view_test::kMinute},
                              {"what", "incoming"}, {"secs", 30}}));
    EXPECT_EQ(calls[1]["what"], "missed");
    EXPECT_EQ(calls[1]["ts"], velmo_view_test::T0 - 120 * velmo_view_test::kMinute);
}

TEST_F(History, ConversationsWithoutOneMatchableMember) {
    // Two members: never calls, and calls_known false.
    json g = web::history_json(s(), group, 200, std::nullopt);
    EXPECT_EQ(g["calls_known"], false);
    EXPECT_EQ(kinds(g), (std::vector<std::string>{"sms:" + std::to_string(velmo_view_test::T0)}));
    // A short code: no calls, but the log is known.
    json sc = web::history_json(s(), short_code, 200, std::nullopt);
    EXPECT_EQ(sc["calls_known"], true);
    EXPECT_EQ(sc["items"].size(), 1u);
}

TEST_F(History, TheConversationsPhoneGivesTheCallLog) {
    // The chat came from phone A: its calls are A's whichever phone is chosen (B pushed no
    // call log and a calls switch other than "1").
    json a = web::history_json(s(), chat, 200, velmo_view_test::kPhoneB);
    EXPECT_EQ(a["calls_known"], true);
    EXPECT_EQ(a["calls_allowed"], true);
    // One no phone copied: the chosen phone's; an unknown X-Phone falls back to the oldest.
    json b = web::history_json(s(), short_code, 200, velmo_view_test::kPhoneB);
    EXPECT_EQ(b["calls_known"], false);
    EXPECT_EQ(b["calls_allowed"], false);
    EXPECT_EQ(web::history_json(s(), short_code, 200, "ffffffffffffffff")["calls_known"], true);
    // Its phone no longer linked: no other phone's calls in their place.
    exec(std::string("DELETE FROM sync_peers WHERE device='") + velmo_view_test::kPhoneA + "'");
    json gone = web::history_json(s(), chat, 200, velmo_view_test::kPhoneB);
    EXPECT_EQ(gone["calls_known"], false);
    EXPECT_TRUE(gone["calls_allowed"].is_null());
    // No phone at all.
    exec("DELETE FROM sync_peers");
    json none = web::history_json(s(), chat, 200, std::nullopt);
    EXPECT_EQ(none["calls_known"], false);
    EXPECT_TRUE(none["calls_allowed"].is_null());
}

TEST_F(History, LimitKeepsTheNewestAndCountsAll) {
    json h = web::history_view(s(), chat, 1, std::nullopt);
    ASSERT_EQ(h["items"].size(), 1u);
    EXPECT_EQ(h["items"][0]["id"], queued);
    EXPECT_EQ(h["total"], 10);  // six messages and four calls (the trash left out)
    EXPECT_EQ(h["more"], true);
    EXPECT_EQ(web::history_view(s(), chat, 0, std::nullopt)["items"].size(), 1u);
    EXPECT_EQ(web::history_view(s(), chat, 50'000, std::nullopt)["more"], false);
    EXPECT_EQ(web::history_view(s(), chat, 9, std::nullopt)["more"], true);
    EXPECT_EQ(web::history_view(s(), chat, 10, std::nullopt)["more"], false);
}

TEST_F(History, MessageBeforeCallAtTheSameTime) {
    json h = web::history_json(s(), exported, 200, std::nullopt);
    EXPECT_EQ(kinds(h), (std::vector<std::string>{"call:1772884920000", "call:1772884860000", "sms:1772884800000",
                                                  "sms:1772852400000", "call:1772852400000", "sms:1772839800000",
                                                  "call:1772787600000"}));
}

TEST_F(History, ExportAtTwoTimeZones) {
    // -120: two hours east of Greenwich (23:30 UTC is 01:30 the next day); 300: five hours
    // west (03:00 UTC is 22:00 the day before).
    auto east = web::export_history(s(), "Home\nPC", exported, -120, std::nullopt, kNow);
    EXPECT_EQ(east.file_name, "History - Mum_Dad_ home - 2026-03-07.md");
    velmo_view_test::expect_golden("export_tz_minus120.md", east.text);
    auto west = web::export_history(s(), "Home PC", exported, 300, std::nullopt, kNow);
    EXPECT_EQ(west.file_name, "History - Mum_Dad_ home - 2026-03-07.md");
    velmo_view_test::expect_golden("export_tz_300.md", west.text);
    // Late at night in the west the export date is still the day before.
    EXPECT_EQ(web::export_history(s(), "PC", exported, 300, std::nullopt, kNow - 10 * 3'600'000).file_name,
              "History - Mum_Dad_ home - 2026-03-06.md");
}

TEST_F(History, ExportOfAnEmptyConversation) {
    exec("DELETE FROM messages WHERE thread_id=" + std::to_string(named));
    auto e = web::export_history(s(), "PC", named, 0, std::nullopt, kNow);
    EXPECT_EQ(e.text,
              "# History with Ann, , +1 555 777 0003\n\n"
              "Number: +1 555 777 0001, +1 555 777 0002, +1 555 777 0003\n\n"
              "0 items, exported from Velmo Plus on PC on 2026-03-07. Times are local to this computer.\n");
    // An unknown conversation: no number line, and the fallback name.
    auto u = web::export_history(s(), "PC", 9999, 0, std::nullopt, kNow);
    EXPECT_EQ(u.file_name, "History - conversation - 2026-03-07.md");
    EXPECT_EQ(u.text, "# History with \n\n0 items, exported from Velmo Plus on PC on 2026-03-07. "
                      "Times are local to this computer.\n");
}

TEST_F(History, ExportFileNameRules) {
    struct Case {
        const char* nickname;
        const char* part;
    };
    const Case cases[] = {
        {"Mum/Dad: home", "Mum_Dad_ home"},
        {"   ", "conversation"},
        {"  Zoë — café ½ Ⅻ ٣  ", "Zoë _ café ½ Ⅻ ٣"},
        {"a.b\nc", "a_b_c"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890", "123456789012345678901234567890123456789012345678901234567890"},
        // At most 120 bytes too, whole characters: 60 of four bytes would make too long a name.
        {"\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B"
         "\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B"
         "\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B"
         "\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B"
         "\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8Bxyz",
         "\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B"
         "\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B"
         "\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B"
         "\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B"
         "\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B\xF0\xA0\x80\x8B"},
    };
    for (const auto& c : cases) {
        exec(fmt::format("UPDATE threads SET nickname='{}' WHERE id={}", c.nickname, named));
        EXPECT_EQ(web::export_history(s(), "PC", named, 0, std::nullopt, kNow).file_name,
                  fmt::format("History - {} - 2026-03-07.md", c.part))
            << c.nickname;
    }
}

TEST_F(History, ExportHoldsAtExtremeOffsets) {
    for (int64_t tz : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), int64_t{0}}) {
        auto e = web::export_history(s(), "PC", exported, tz, std::nullopt, kNow);
        EXPECT_FALSE(e.text.empty());
    }
    exec("UPDATE messages SET ts=-1 WHERE thread_id=" + std::to_string(exported) + " AND direction=1");
    auto e = web::export_history(s(), "PC", exported, 0, std::nullopt, kNow);
    EXPECT_NE(e.text.find("\n## 1969-12-31\n\n- 23:59 **Sent**\n"), std::string::npos) << e.text;
}

TEST(TailChars, CountsCharacters) {
    EXPECT_EQ(web::tail_chars("15550102030", 9), "550102030");
    EXPECT_EQ(web::tail_chars("123", 9), "123");
    EXPECT_EQ(web::tail_chars("aéb😀", 2), "b😀");
    EXPECT_EQ(web::tail_chars("", 3), "");
}

}  // namespace
