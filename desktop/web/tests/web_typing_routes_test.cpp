// The typing routes through the dispatcher over a real store: level and region, the
// Off replies, the caps on the texts, UTF-16 positions, the thread context, picks and
// kept words, and replies written with sorted keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/web/web_typing.hpp"
#include "store/tests/store_fixture.hpp"

namespace {

using namespace velmo_desktop;
using web::Json;
using web::Method;

// Sends requests through dispatch and compares replies as text, then looks into the store for what
// a reply does not show. Helpers that lock the store give the lock back on return, so a route
// called next can take it.
class TypingRoutes : public velmo_test::AppTest {
protected:
    // The base class has to make the app first; the key is then opened so that the routes and
    // helpers have a store to work on.
    void SetUp() override {
        AppTest::SetUp();
        open_key();
    }
    // The status and the compact JSON text of a reply.
    std::pair<uint16_t, std::string> call(Method m, const std::string& path, Json body = nullptr) {
        // Dumping the value gives one fixed text for each reply, so a test can compare the whole
        // of it, including keys it did not expect.
        auto [status, value] = json_of(dispatch(m, path, {}, std::move(body)));
        return {status, web::dump(value)};
    }
    // For requests that must succeed. A refused one has to go through call(), as any status but
    // 200 fails the test here.
    std::string post(const std::string& path, Json body) {
        auto [status, text] = call(Method::Post, path, std::move(body));
        EXPECT_EQ(status, 200) << path << ": " << text;
        return text;
    }
    std::string get(const std::string& path) {
        auto [status, text] = call(Method::Get, path);
        EXPECT_EQ(status, 200) << path << ": " << text;
        return text;
    }
    // Also checks that the reply repeats the level, so a test that depends on a level fails here
    // if it was not taken.
    void set_level(std::string_view level) {
        EXPECT_EQ(post("/api/typing/level", {{"level", level}}), R"({"level":")" + std::string(level) + R"(","ok":true})");
    }
    std::string setting(std::string_view key) {
        auto store = app().lock_store();
        auto v = store->get_setting(key);
        return v && *v ? **v : "<none>";
    }
    std::string query_text(const std::string& sql) {
        auto store = app().lock_store();
        auto v = store->db.query_text(sql);
        return v && *v ? **v : "<none>";
    }
    void sent_message(const std::string& body) {
        auto store = app().lock_store();
        // Each sent message is a second newer than the last, which gives them a definite order.
        sent_ts_ += 1000;
        ASSERT_TRUE(store->insert_message(velmo_test::test_message({"+15550107001"}, body, sent_ts_, true)).ok());
    }
    // Starts well before the 1,700,000,000,000 used in conversation(), so the messages sent are
    // older than the ones received.
    int64_t sent_ts_ = 1'600'000'000'000;
    // A conversation with these received bodies, oldest first; its id.
    int64_t conversation(const std::vector<std::string>& bodies) {
        // Each body comes from the same number and is one second newer, so the messages share a
        // conversation in a known order. An empty list gives 0, as no message sets the id.
        auto store = app().lock_store();
        int64_t thread = 0, ts = 1'700'000'000'000;
        for (const auto& b : bodies) {
            auto r = store->insert_message(velmo_test::test_message({"+15550107000"}, b, ts += 1000));
            EXPECT_TRUE(r.ok());
            if (r.ok()) thread = r->thread_id;
        }
        return thread;
    }
};

// Blanks around the word are removed, but "Auto" is refused because case counts. A missing level,
// a number and a null body all get the same 400 reply.
TEST_F(TypingRoutes, LevelIsTrimmedButNotFoldedAndAMissingOneIsRefused) {
    const std::string refused = R"({"error":"level must be off, suggest or auto"})";
    // The order matters: the last accepted case is "suggest", and the checks after the loop read
    // what it left behind.
    struct Case {
        Json body;
        uint16_t status;
        std::string reply;
    } cases[] = {
        {{{"level", " auto "}}, 200, R"({"level":"auto","ok":true})"},
        {{{"level", "Auto"}}, 400, refused},
        {Json::object(), 400, refused},
        {{{"level", 2}}, 400, refused},
        {nullptr, 400, refused},
        {{{"level", "suggest"}}, 200, R"({"level":"suggest","ok":true})"},
    };
    for (const auto& c : cases) {
        auto [status, text] = call(Method::Post, "/api/typing/level", c.body);
        EXPECT_EQ(status, c.status) << c.body.dump();
        EXPECT_EQ(text, c.reply) << c.body.dump();
    }
    EXPECT_EQ(get("/api/typing/level"), R"({"level":"suggest"})");
    EXPECT_EQ(setting("typing_level"), "suggest");
    // Storing the level also sets two other settings to match: "suggest" marks words but does not
    // correct them.
    EXPECT_EQ(setting("spell_help"), "1");
    EXPECT_EQ(setting("autocorrect"), "0");
}

// Two values are involved: "region" is the text as it was sent, "auto" the region it leads to.
// "uk" therefore stays "uk" in the store and is answered as "GB".
TEST_F(TypingRoutes, RegionIsStoredAsSentResolvedForTheReplyAndEmptiesTheModelCache) {
    EXPECT_EQ(get("/api/typing/region"), R"({"auto":"US","region":""})");
    // Fills the cache first; otherwise the check for an empty slot after the change would pass
    // without the route doing anything.
    ASSERT_TRUE(web::fresh_typing_model(app()));
    EXPECT_EQ(post("/api/typing/region", {{"region", "uk"}}), R"({"auto":"GB","ok":true})");
    EXPECT_FALSE(app().predictor.slot) << "the model of the old region is dropped";
    EXPECT_EQ(get("/api/typing/region"), R"({"auto":"GB","region":"uk"})");

    // Three blanks are not the same as empty: they are refused, and so are a stray character and a
    // region outside the list.
    for (Json bad : {Json{{"region", "   "}}, Json{{"region", "UK!"}}, Json{{"region", "de"}}}) {
        auto [status, text] = call(Method::Post, "/api/typing/region", bad);
        EXPECT_EQ(status, 400) << bad.dump();
        EXPECT_EQ(text, R"({"error":"region must be AU, GB, US or empty"})");
    }
    // The refused requests above have left the stored region as it was.
    EXPECT_EQ(get("/api/typing/region"), R"({"auto":"GB","region":"uk"})");
    // Empty, or not a text: back to the automatic choice.
    EXPECT_EQ(post("/api/typing/region", {{"region", 7}}), R"({"auto":"US","ok":true})");
    EXPECT_EQ(get("/api/typing/region"), R"({"auto":"US","region":""})");
}

TEST_F(TypingRoutes, OffAnswersEmptyWithoutBuildingAModelAndOnlyAutoFixes) {
    set_level("off");
    // Each text here has something to report at another level, so the empty replies come from the
    // level and not from the input.
    EXPECT_EQ(post("/api/typing/check", {{"text", "I recieve it "}}), R"({"issues":[]})");
    EXPECT_EQ(post("/api/typing/fix", {{"text", "dont "}}), R"({"fix":null})");
    EXPECT_EQ(post("/api/typing/next", {{"text", "see you "}}), R"({"rows":[[],[]]})");
    EXPECT_EQ(post("/api/typing/suggest", {{"word", "recieve"}, {"before", "I "}}), R"({"guesses":[],"ok":true})");
    // Has to stand before the level changes, because the requests after that need a model.
    EXPECT_FALSE(app().predictor.slot) << "nothing asked for the model";

    set_level("suggest");
    EXPECT_EQ(post("/api/typing/fix", {{"text", "dont "}}), R"({"fix":null})");
    // "I " takes positions 0 and 1, so the seven letters of "recieve" run from 2 up to 9, with the
    // end not included.
    EXPECT_EQ(post("/api/typing/check", {{"text", "I recieve it "}}), R"({"issues":[{"end":9,"start":2,"wrong":false}]})");

    set_level("auto");
    // The word opens the text, so the correction is capitalised as well. The range covers only the
    // four letters and leaves the blank alone.
    EXPECT_EQ(post("/api/typing/fix", {{"text", "dont "}}), R"({"fix":{"end":4,"start":0,"with":"Don't"}})");
}

TEST_F(TypingRoutes, PositionsCountUtf16UnitsSoAnEmojiCountsTwo) {
    // The emoji takes two units and the blank one, so the word starts at 3. Counting characters
    // would give 2 and counting bytes 5.
    EXPECT_EQ(post("/api/typing/check", {{"text", "\U0001F600 recieve it "}}),
              R"({"issues":[{"end":10,"start":3,"wrong":false}]})");
    EXPECT_EQ(post("/api/typing/check", {{"text", "n\u00e9 recieve it "}}),
              R"({"issues":[{"end":10,"start":3,"wrong":false}]})");
    // No level is set in this test, so a new store already corrects. The correction stays in lower
    // case because the emoji comes before the word.
    EXPECT_EQ(post("/api/typing/fix", {{"text", "\U0001F600 dont "}}), R"({"fix":{"end":7,"start":3,"with":"don't"}})");
    // The second argument counts bytes: "a" is one and the emoji four, so 5 bytes make 1 + 2 = 3
    // units. An offset past the end, such as 99, gives the length of the whole text.
    EXPECT_EQ(web::utf16_units("a\U0001F600b", 5), 3u);
    EXPECT_EQ(web::utf16_units("a\U0001F600b", 99), 4u);
}

TEST_F(TypingRoutes, ALongDraftIsCheckedInItsFirst4000AndPredictedFromItsLast400) {
    // Words of two letters are never marked: the draft's only marks are the ones put in.
    std::string head;
    while (head.size() < 3990) head += "ok ";
    // The head is 1330 times "ok ", exactly 3990 characters. "recieve" ends at 3997, inside the
    // first 4000, while "wroet" starts at 4998 and must stay unmarked.
    const std::string draft = head + "recieve " + std::string(1000, ' ') + "wroet ok";
    ASSERT_GT(velmo_core::text::char_count(draft), 4000u);
    const std::size_t at = head.size();
    EXPECT_EQ(post("/api/typing/check", {{"text", draft}}),
              R"({"issues":[{"end":)" + std::to_string(at + 7) + R"(,"start":)" + std::to_string(at) + R"(,"wrong":false}]})");

    // The last 400 characters are blank: no rows, whatever comes before.
    EXPECT_EQ(post("/api/typing/next", {{"text", "see you " + std::string(4992, ' ')}}), R"({"rows":[[],[]]})");
    // The words take 16 characters and the blanks 384, together exactly 400, so the 4600 letters
    // put in front below must make no difference.
    const std::string tail = "and then we can " + std::string(384, ' ');
    EXPECT_EQ(post("/api/typing/next", {{"text", std::string(4600, 'x') + tail}}), post("/api/typing/next", {{"text", tail}}));
    // Shows that the two equal replies above were not simply both empty.
    EXPECT_NE(post("/api/typing/next", {{"text", tail}}), R"({"rows":[[],[]]})");
}

TEST_F(TypingRoutes, AFixOfACutTextIsNoneForItsWordIsNotTheOneJustTyped) {
    // The first 4000 characters end in "dont ", the text goes on.
    std::string text;
    while (text.size() + 3 <= 3995) text += "ok ";
    // The loop stops at 3993 characters, and two blanks bring it to 3995. With the five characters
    // of "dont " the text is exactly 4000 long.
    text.resize(3995, ' ');
    const std::string fixable = text + "dont ";
    ASSERT_EQ(velmo_core::text::char_count(fixable), 4000u);
    EXPECT_NE(post("/api/typing/fix", {{"text", fixable}}), R"({"fix":null})") << "4000 characters are whole";
    // Cut at 4000 characters this is the same text that was just corrected, so the route has to
    // notice the cut itself and not look only at what remains.
    EXPECT_EQ(post("/api/typing/fix", {{"text", fixable + "and more "}}), R"({"fix":null})");
}

TEST_F(TypingRoutes, HelpZeroEmptiesTheRowsAndOnlyAnIntegerThreadGivesContext) {
    const std::string open = R"({"rows":[[],[]]})";
    EXPECT_NE(post("/api/typing/next", {{"text", "see you "}}), open);
    {
        auto store = app().lock_store();
        // Only the exact text "0" turns the rows off. The " 0" stored further down is not trimmed
        // and leaves them on.
        ASSERT_TRUE(store->set_setting("predict_help", "0").ok());
    }
    EXPECT_EQ(post("/api/typing/next", {{"text", "see you "}}), open);
    {
        auto store = app().lock_store();
        ASSERT_TRUE(store->set_setting("predict_help", " 0").ok());
    }
    EXPECT_NE(post("/api/typing/next", {{"text", "see you "}}), open);

    // Words the user has sent; the conversation talks of one of them.
    for (const char* sent : {"the lasagne was good", "the lantern is on", "the ladder"}) sent_message(sent);
    const int64_t thread = conversation({"the lantern", "lantern lantern", "my lantern is broken"});
    {
        auto store = app().lock_store();
        // The bodies are joined oldest first with a full stop and a blank between them. A
        // conversation that does not exist gives an empty text, not an error.
        EXPECT_EQ(web::load_thread_context(*store, thread), "the lantern. lantern lantern. my lantern is broken");
        EXPECT_EQ(web::load_thread_context(*store, 424242), "");
    }
    // The requests above may have left a model that was built before these messages; dropping it
    // makes the next request learn from them.
    web::drop_typing_model(app());
    const std::string plain = post("/api/typing/next", {{"text", "bring the la"}});
    EXPECT_EQ(plain, R"({"rows":[["ladder","lantern","lasagne"],["late","lab","lad"]]})");
    // "lantern" occurs four times in the conversation and moves ahead of "ladder". The second row
    // stays the same.
    EXPECT_EQ(post("/api/typing/next", {{"text", "bring the la"}, {"thread", thread}}),
              R"({"rows":[["lantern","ladder","lasagne"],["late","lab","lad"]]})");
    // The right id as a text, a number with a fraction and null are all ignored without an error,
    // so the answer is the one without context.
    for (Json other : {Json(std::to_string(thread)), Json(static_cast<double>(thread) + 0.5), Json(nullptr)})
        EXPECT_EQ(post("/api/typing/next", {{"text", "bring the la"}, {"thread", other}}), plain) << other.dump();
}

TEST_F(TypingRoutes, GuessesPicksLowerCasedAndKeptWords) {
    // Looking for the prefix at position 0 only checks that "receive" is the first guess; the ones
    // after it are left open.
    EXPECT_EQ(post("/api/typing/suggest", {{"word", "recieve"}, {"prev", "I"}, {"before", "I "}, {"after", "it"}}).rfind(
                  R"({"guesses":["receive")", 0),
              0u);
    EXPECT_EQ(post("/api/typing/pick", {{"typed", "Recieve"}, {"chosen", "RECEIVE"}}), R"({"ok":true})");
    // Both words are stored in lower case, so picks that differ only in capitals share one row and
    // its count.
    EXPECT_EQ(query_text("SELECT typed||'>'||chosen||' '||n FROM word_picks"), "recieve>receive 1");
    EXPECT_EQ(post("/api/typing/pick", {{"typed", "recieve"}, {"chosen", "\u00c9COLE"}}), R"({"ok":true})");
    // The lower-casing reaches beyond ASCII: the accented capital is changed too.
    EXPECT_EQ(query_text("SELECT chosen FROM word_picks WHERE chosen<>'receive'"), "\u00e9cole");

    EXPECT_EQ(post("/api/typing/keep", {{"word", "dont"}}), R"({"ok":true})");
    EXPECT_EQ(query_text("SELECT word FROM user_words"), "dont");
    // The same word is corrected in other tests at the starting level, so the empty answer comes
    // from the word just kept.
    EXPECT_EQ(post("/api/typing/fix", {{"text", "ok dont "}}), R"({"fix":null})") << "a kept word is not fixed";
    // A word the store will not keep (too short, or not a word) is not reported as kept.
    for (const char* refused : {"i", "", "r2d2"})
        EXPECT_EQ(post("/api/typing/keep", {{"word", refused}}), R"({"ok":false})") << refused;
}

TEST_F(TypingRoutes, NoneMovesTheChangeCounter) {
    // Several of these requests write to the store: the level, the region, a pick and a kept word.
    // The counter must still read the same at the end, so none of those writes may announce a
    // change.
    const uint64_t before = app().changes->current();
    set_level("auto");
    post("/api/typing/region", {{"region", "AU"}});
    get("/api/typing/level");
    get("/api/typing/region");
    post("/api/typing/check", {{"text", "I recieve it "}});
    post("/api/typing/fix", {{"text", "dont "}});
    post("/api/typing/next", {{"text", "see you "}});
    post("/api/typing/suggest", {{"word", "recieve"}});
    post("/api/typing/pick", {{"typed", "recieve"}, {"chosen", "receive"}});
    post("/api/typing/keep", {{"word", "dont"}});
    EXPECT_EQ(app().changes->current(), before);
}

}  // namespace
