// The typing help over a real store: settings, the user dictionary and picks, the known-word
// test, the text check, autocorrect and word suggestions.
#include "typing/typing.hpp"

#include <gtest/gtest.h>

#include "store/tests/store_fixture.hpp"
#include "typing/predict.hpp"
#include "typing/starter.hpp"

namespace {

using namespace velmo_core;
using predict::Predictor;
using typing::SpellingRegion;
using typing::TypingIssue;
using typing::TypingLevel;

// Each test gets its own store and a predictor that has learned nothing, so a result that depends
// on either has to set it up first.
class Typing : public velmo_test::StoreTest {
protected:
    // ASSERT_TRUE leaves only this helper when it fails; the calling test carries on with the
    // setting unwritten.
    void set(const char* key, const char* value) { ASSERT_TRUE(s().set_setting(key, value).ok()); }
    // The default time suits a single message; tests that send a second one pass a later time.
    void sent(const std::string& body, int64_t ts = 1000) { put(outgoing({"+15550001"}, body, ts)); }
    Predictor p;
};

// ---- settings ----

TEST_F(Typing, LoadLevelTable) {
    struct Case {
        const char* level;
        const char* spell;
        const char* autocorrect;
        TypingLevel want;
    };
    // A null means the key is not written. The level is read trimmed and in any case. "off" wins
    // over the other keys, but "auto" gives way to an autocorrect of "0": the result is then Off
    // if spell_help is "0" too, and Suggest otherwise. Only the exact text "0" counts, so " 0" and
    // "00" leave Auto, and spell_help "0" alone changes nothing.
    const Case cases[] = {
        {" auto ", nullptr, nullptr, TypingLevel::Auto},
        {"Auto", nullptr, "0", TypingLevel::Suggest},
        {"AUTO", "0", "0", TypingLevel::Off},
        {nullptr, nullptr, "0", TypingLevel::Suggest},
        {nullptr, "0", "0", TypingLevel::Off},
        {nullptr, "1", "0", TypingLevel::Suggest},
        {nullptr, "0", nullptr, TypingLevel::Auto},
        {"sometimes", nullptr, "1", TypingLevel::Auto},
        {nullptr, "0", " 0", TypingLevel::Auto},
        {nullptr, "0", "00", TypingLevel::Auto},
        {nullptr, nullptr, nullptr, TypingLevel::Auto},
        {"off", nullptr, "1", TypingLevel::Off},
    };
    for (auto& c : cases) {
        // The rows share one store, so a key left by the row before would change the result of
        // this one.
        exec("DELETE FROM settings");
        if (c.level) set("typing_level", c.level);
        if (c.spell) set("spell_help", c.spell);
        if (c.autocorrect) set("autocorrect", c.autocorrect);
        EXPECT_EQ(typing::load_level(s()), c.want) << (c.level ? c.level : "-") << (c.autocorrect ? c.autocorrect : "-");
    }
}

TEST_F(Typing, ApplyPresetWritesThreeKeys) {
    const std::pair<TypingLevel, std::array<const char*, 3>> cases[] = {
        {TypingLevel::Off, {"off", "0", "0"}},
        {TypingLevel::Suggest, {"suggest", "1", "0"}},
        {TypingLevel::Auto, {"auto", "1", "1"}},
    };
    for (auto& [level, want] : cases) {
        // The store is not cleared between levels, so each preset must overwrite all three keys of
        // the one before.
        ASSERT_TRUE(typing::apply_typing_preset(s(), level).ok());
        // The first * opens the store's result and leaves an optional, so a key that is missing
        // does not compare equal to any text.
        EXPECT_EQ(*s().get_setting("typing_level"), std::optional<std::string>(want[0]));
        EXPECT_EQ(*s().get_setting("spell_help"), std::optional<std::string>(want[1]));
        EXPECT_EQ(*s().get_setting("autocorrect"), std::optional<std::string>(want[2]));
        EXPECT_EQ(typing::load_level(s()), level);
    }
}

TEST(TypingRegion, ParseRegion) {
    // "uk" and "gb" mean the same region. Spaces and case are ignored, but the rest must match in
    // full, so "usa" is refused.
    EXPECT_EQ(typing::parse_region(" uk "), SpellingRegion::GB);
    EXPECT_EQ(typing::parse_region("gb"), SpellingRegion::GB);
    EXPECT_EQ(typing::parse_region("Au"), SpellingRegion::AU);
    EXPECT_EQ(typing::parse_region("US"), SpellingRegion::US);
    EXPECT_FALSE(typing::parse_region("usa"));
    EXPECT_FALSE(typing::parse_region(""));
    EXPECT_FALSE(typing::parse_region("   "));
    EXPECT_FALSE(typing::parse_region("NZ"));
}

TEST_F(Typing, ResolveRegionTable) {
    struct Case {
        const char* setting;
        const char* cc;
        SpellingRegion want;
    };
    // A setting that parses wins. An empty or unknown one, such as "nz", falls through to the
    // calling code. Plus signs and spaces around the code are dropped and the whole code is
    // compared, so "4420" is not taken for 44. The codes 44, 353 and 91 give GB, 61 gives AU, and
    // the others tried here give US.
    const Case cases[] = {
        {" uk ", "", SpellingRegion::GB},  {"", "61", SpellingRegion::AU},      {"nz", "+44", SpellingRegion::GB},
        {nullptr, "61", SpellingRegion::AU}, {nullptr, "++61", SpellingRegion::AU}, {nullptr, "+353", SpellingRegion::GB},
        {nullptr, "+1", SpellingRegion::US}, {nullptr, "4420", SpellingRegion::US}, {nullptr, "", SpellingRegion::US},
        {nullptr, " +91 ", SpellingRegion::GB}, {nullptr, "33", SpellingRegion::US},
    };
    for (auto& c : cases) {
        exec("DELETE FROM settings");
        if (c.setting) set("starter_region", c.setting);
        // The calling code is a member of the store, not a settings row, so the DELETE above does
        // not reset it.
        s().cc = c.cc;
        EXPECT_EQ(typing::resolve_region(s()), c.want) << (c.setting ? c.setting : "-") << " " << c.cc;
    }
    s().cc.clear();
}

// ---- user dictionary and picks ----

TEST_F(Typing, KeepWord) {
    EXPECT_EQ(*s().keep_word("  Café "), true);
    // The key is trimmed, lowercased and stripped of accents, while display keeps the word as it
    // was typed.
    EXPECT_EQ(dump("SELECT word, display, n, source FROM user_words"), "cafe|Café|1|typed|\n");
    EXPECT_EQ(*s().keep_word("café"), true);
    // Keeping the word again raises the count of the same row and replaces the display form with
    // the latest one.
    EXPECT_EQ(dump("SELECT word, display, n, source FROM user_words"), "cafe|café|2|typed|\n");
    // Refused words return false rather than an error: one letter, 31 letters, a curly apostrophe,
    // a digit, and an exclamation mark. The hyphen and the straight apostrophe below are accepted.
    for (const char* bad : {"a", "abcdefghijklmnopqrstuvwxyzabcde", "don\u2019t", "b2b", "wow!"})
        EXPECT_EQ(*s().keep_word(bad), false) << bad;
    EXPECT_EQ(*s().keep_word("e-mail"), true);
    EXPECT_EQ(*s().keep_word("o'clock"), true);
    EXPECT_EQ(q("SELECT count(*) FROM user_words"), 3);
    // Keeping a word also removes its row from word_kept, and the row is found although "Zorb" has
    // a capital.
    exec("INSERT INTO word_kept(word, n) VALUES('zorb', 3)");
    EXPECT_EQ(*s().keep_word("Zorb"), true);
    EXPECT_EQ(q("SELECT count(*) FROM word_kept"), 0);
    EXPECT_EQ(*s().has_user_word("zorb"), true);
    EXPECT_EQ(*s().has_user_word("zor"), false);
}

TEST_F(Typing, RecordWordPick) {
    ASSERT_TRUE(s().record_word_pick("Teh", "The").ok());
    EXPECT_EQ(dump("SELECT typed, chosen, n FROM word_picks"), "teh|the|1|\n");
    ASSERT_TRUE(s().record_word_pick("Teh", "The").ok());
    EXPECT_EQ(dump("SELECT typed, chosen, n FROM word_picks"), "teh|the|2|\n");
    // A choice that differs only in case, or has an empty side, is not recorded, but the call
    // still succeeds; the table keeps its one row.
    ASSERT_TRUE(s().record_word_pick("the", "The").ok());
    ASSERT_TRUE(s().record_word_pick("", "x").ok());
    ASSERT_TRUE(s().record_word_pick("x", "").ok());
    EXPECT_EQ(q("SELECT count(*) FROM word_picks"), 1);
    auto picks = s().load_word_picks("teh");
    ASSERT_TRUE(picks.ok());
    EXPECT_EQ(picks->at("the"), 2u);
}

TEST_F(Typing, VocabDocCountTellsNoRowFromACount) {
    sent("the zorblax is here");
    sent("a zorblax again", 2000);
    // Counts messages, and has three outcomes: a count, an empty optional for a term without a
    // row, and an error.
    auto n = s().vocab_doc_count("zorblax");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, std::optional<uint32_t>(2));
    auto none = s().vocab_doc_count("nothing");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    // Removing the table makes the read itself fail, which must not look like a term without a
    // row.
    exec("DROP TABLE fts_vocab");
    EXPECT_FALSE(s().vocab_doc_count("zorblax").ok());
    EXPECT_FALSE(s().has_vocab_term("zorblax"));  // false, not an error
}

// ---- known words and the text check ----

TEST_F(Typing, IsKnownWord) {
    // Two-letter words and words with a digit are accepted even when they mean nothing, so they
    // are never marked as misspelt.
    EXPECT_TRUE(*typing::is_known_word(s(), "qz"));
    EXPECT_TRUE(*typing::is_known_word(s(), "b2b"));
    EXPECT_TRUE(*typing::is_known_word(s(), "phone"));
    EXPECT_TRUE(*typing::is_known_word(s(), "don't"));
    EXPECT_FALSE(*typing::is_known_word(s(), "zorb"));
    // One sent message with the word is not enough, since it may hold a typing mistake; a second
    // makes the word known.
    sent("zorb one");
    EXPECT_FALSE(*typing::is_known_word(s(), "zorb"));
    sent("zorb two", 2000);
    EXPECT_TRUE(*typing::is_known_word(s(), "zorb"));
    EXPECT_FALSE(*typing::is_known_word(s(), "qwix"));
    // A word the user keeps is known at once, without being sent, and in any case.
    ASSERT_TRUE(*s().keep_word("qwix"));
    EXPECT_TRUE(*typing::is_known_word(s(), "Qwix"));
}

TEST_F(Typing, CheckTextEdgeCases) {
    struct Case {
        const char* text;
        std::vector<TypingIssue> want;
    };
    // Each issue is start, end (one past the last character) and whether the word is wrong only in
    // its context. "recieve" at the very end is not flagged because it may still be in the middle
    // of being typed. Links and words joined by a hyphen, colon, slash or underscore are left
    // alone. A capital inside a sentence marks a name, but at the start of one it proves nothing,
    // so there "Zorbulon" is flagged.
    const Case cases[] = {
        {"I recieve it ", {{2, 9, false}}},
        {"I recieve", {}},
        {"I recieve.", {{2, 9, false}}},
        {"see recieve.com now", {}},
        {"see recieve#x now", {}},
        {"see http://recieve.x now", {}},
        {"see www.recieve.x now", {}},
        {"see recieve.COM now", {{4, 11, false}}},
        {"the 3rd recieve ", {{8, 15, false}}},
        {"e-mail a.b recieve ", {{11, 18, false}}},
        {"e-recieve x:recieve x_recieve x/recieve ", {}},
        {"ok. recieve now", {{4, 11, false}}},
        {"NASA is here ", {}},
        {"we met Zorbulon today ", {}},
        {"Zorbulon came ", {{0, 8, false}}},
        {"fine. Zorbulon came ", {{6, 14, false}}},
        {"I don\u2019t know ", {}},
        {"recieve2 ok", {}},
    };
    // The predictor is empty here, so no issue can come from the context check.
    for (auto& c : cases) EXPECT_EQ(typing::check_text(s(), p, c.text), c.want) << c.text;
}

TEST_F(Typing, CheckTextLooksAtTheLast80Spans) {
    std::string text;
    // Twenty misspelt words followed by eighty good ones: the misspelt ones all lie just outside
    // the last 80.
    for (int i = 0; i < 100; ++i) text += i < 20 ? "recieve " : "apple ";
    EXPECT_TRUE(typing::check_text(s(), p, text).empty());
    // Replaces the first "apple ", which starts at 20 x 8 = 160. There are still 100 words, so the
    // 21st is the oldest one looked at.
    text.replace(20 * 8, 6, "recieve ");  // span 21
    auto issues = typing::check_text(s(), p, text);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].start, 160u);
}

TEST_F(Typing, CheckTextStarterWordsAreKnown) {
    auto m = starter::StarterModel::from_blob(starter::starter_blob(), SpellingRegion::US);
    ASSERT_TRUE(m);
    const char* text = "I hahaha go ";  // not a lexicon word, but a starter word
    // Checked without the model first; the same text must then pass once the model is attached,
    // which shows the model alone made the word known.
    EXPECT_EQ(typing::check_text(s(), p, text), (std::vector<TypingIssue>{{2, 8, false}}));
    p.starter_model = std::make_shared<const starter::StarterModel>(std::move(*m));
    EXPECT_TRUE(typing::check_text(s(), p, text).empty());
}

TEST_F(Typing, CheckTextFlagsAWordWrongInContext) {
    for (int i = 0; i < 12; ++i) p.learn("see you from home");
    // "form" is a correct word, so the spelling check passes it. Twelve sightings of "from"
    // between "you" and "home" make it wrong here, which the true in the issue records.
    auto issues = typing::check_text(s(), p, "see you form home");
    EXPECT_EQ(issues, (std::vector<TypingIssue>{{8, 12, true}}));
}

// ---- autocorrect ----

TEST_F(Typing, AutocorrectTable) {
    struct Case {
        const char* text;
        std::optional<predict::WordFix> want;
    };
    using F = predict::WordFix;
    // No value means the text is left alone. A fix needs a character after the word, so "hello"
    // alone gives none. "ill", "lets" and "wont" are words in their own right and get no
    // apostrophe. A known word gets a capital at the start of a sentence, but an unknown one such
    // as "xqzt" does not. Positions count code points: in the last row the emoji is one and the
    // space another, so "dont" starts at 2.
    const Case cases[] = {
        {"i ", F{0, 1, "I"}},
        {"I ", std::nullopt},
        {"so i ", F{3, 4, "I"}},
        {"dont ", F{0, 4, "Don't"}},
        {"ok dont ", F{3, 7, "don't"}},
        {"ok Dont ", F{3, 7, "Don't"}},
        {"hi. dont ", F{4, 8, "Don't"}},
        {"hi.dont ", std::nullopt},
        {"im ", F{0, 2, "I'm"}},
        {"ok ive,", F{3, 6, "I've"}},
        {"ok i'm ", F{3, 6, "I'm"}},
        {"ok i\u2019m ", F{3, 6, "I'm"}},
        {"ok I'm ", std::nullopt},
        {"ok ill ", std::nullopt},
        {"ok lets ", std::nullopt},
        {"ok wont ", std::nullopt},
        {"lets ", F{0, 4, "Lets"}},
        {"hello ", F{0, 5, "Hello"}},
        {"ok hello ", std::nullopt},
        {"Hi! hello ", F{4, 9, "Hello"}},
        {"ok\nhello ", F{3, 8, "Hello"}},
        {"a ", std::nullopt},
        {"xqzt ", std::nullopt},
        {"hello", std::nullopt},
        {"3rd ", std::nullopt},
        {"re-send ", std::nullopt},
        {"\xF0\x9F\x98\x80 dont ", F{2, 6, "don't"}},
    };
    for (auto& c : cases) EXPECT_EQ(predict::autocorrect_last_word(c.text, s(), p, false), c.want) << c.text;
    // The last argument turns off capitals at the start of a sentence; these three texts got one
    // in the table above.
    for (const char* t : {"hello ", "Hi! hello ", "ok\nhello "})
        EXPECT_FALSE(predict::autocorrect_last_word(t, s(), p, true)) << t;
}

TEST_F(Typing, AutocorrectLeavesHabitsAndKeptWords) {
    // Seven "dont" against three "don't" is taken as the user's own way of writing, so the word is
    // left as typed.
    for (int i = 0; i < 7; ++i) p.learn("dont");
    for (int i = 0; i < 3; ++i) p.learn("don't");
    EXPECT_FALSE(predict::autocorrect_last_word("ok dont ", s(), p, false));
    Predictor q;
    // Four sightings are too few to count as a habit, even though "don't" was never used.
    for (int i = 0; i < 4; ++i) q.learn("dont");
    EXPECT_EQ(predict::autocorrect_last_word("ok dont ", s(), q, false), (predict::WordFix{3, 7, "don't"}));
    ASSERT_TRUE(*s().keep_word("im"));
    // Keeping "im" in the dictionary overrides the contraction that the table above expects for
    // the same text.
    EXPECT_FALSE(predict::autocorrect_last_word("im ", s(), p, false));
}

TEST(TypingHabit, LowercaseHabit) {
    Predictor p;
    for (int i = 0; i < 29; ++i) p.learn("hello there");
    EXPECT_FALSE(predict::lowercase_habit(p));  // fewer than 30
    p.learn("hello");
    EXPECT_TRUE(predict::lowercase_habit(p));
    // Thirty lowercase starts out of sixty: the habit needs more than half, so an even split is
    // not one.
    for (int i = 0; i < 30; ++i) p.learn("Hello");
    EXPECT_FALSE(predict::lowercase_habit(p));  // exactly half
}

// ---- word suggestions ----

TEST_F(Typing, SuggestKnownWords) {
    using G = predict::WordGuesses;
    // The fields are the guesses, whether the word is fine, and whether it is a real word used
    // wrongly. A word that is fine gets no guesses.
    EXPECT_EQ(predict::suggest_words(s(), p, "I like the ", "phone", std::nullopt), (G{{}, true, false}));
    EXPECT_EQ(predict::suggest_words(s(), p, "", "phone", std::nullopt), (G{{}, true, false}));
    EXPECT_EQ(predict::suggest_words(s(), p, "hi ", "qz", std::nullopt), (G{{}, true, false}));
}

TEST_F(Typing, SuggestConfusablePairsFixTheWordTheyCorrect) {
    using G = predict::WordGuesses;
    struct Case {
        const char* before;
        const char* word;
        // An empty optional means that no word follows the clicked one.
        std::optional<const char*> after;
        G want;
    };
    // Pairs match in any case, and the replacement takes the capital of the clicked word, not of
    // its neighbour. "dont" before "Loose" matches without its apostrophe. A word is offered a
    // change only if it is the half of the pair that the rule corrects.
    const Case cases[] = {
        // The first word of the pair is the one corrected: the clicked word, given the word after it.
        {"", "its", "a", G{{"it's"}, false, true}},
        {"I think ", "its", "a", G{{"it's"}, false, true}},
        {"", "Its", "a", G{{"It's"}, false, true}},
        {"", "its", "A", G{{"it's"}, false, true}},
        {"", "your", "welcome", G{{"you're"}, false, true}},
        {"", "their", "is", G{{"there"}, false, true}},
        {"", "Their", "Was", G{{"There"}, false, true}},
        {"", "whose", "coming", G{{"who's"}, false, true}},
        {"it is ", "to", "late", G{{"too"}, false, true}},
        // The clicked "a" after "its" is left alone.
        {"its ", "a", std::nullopt, G{{}, true, false}},
        {"to ", "late", std::nullopt, G{{}, true, false}},
        // The second word is the one corrected: the clicked word, given the word before it.
        {"you could ", "of", std::nullopt, G{{"have"}, false, true}},
        {"better ", "then", std::nullopt, G{{"than"}, false, true}},
        {"smaller ", "then", std::nullopt, G{{"than"}, false, true}},
        {"dont ", "Loose", std::nullopt, G{{"Lose"}, false, true}},
        {"not to ", "loose", std::nullopt, G{{"lose"}, false, true}},
        {"", "could", "of", G{{}, true, false}},
        {"its ", "the", std::nullopt, G{{}, true, false}},
    };
    for (auto& c : cases)
        EXPECT_EQ(predict::suggest_words(s(), p, c.before, c.word, c.after ? std::optional<std::string_view>(*c.after)
                                                                                : std::nullopt),
                  c.want)
            << c.before << "|" << c.word;
}

TEST(TypingConfusable, RuleTable) {
    auto fix = [](const char* a, const char* b) {
        // Takes the pair in text order and gives the replacement, or "-" when no rule applies.
        auto f = predict::confusable_fix(a, b);
        return f ? f->with : std::string("-");
    };
    EXPECT_EQ(fix("its", "a"), "it's");
    EXPECT_EQ(fix("Its", "a"), "It's");
    EXPECT_EQ(fix("its", "A"), "it's");
    EXPECT_EQ(fix("could", "of"), "have");
    EXPECT_EQ(fix("could", "Of"), "Have");
    EXPECT_EQ(fix("better", "then"), "than");
    EXPECT_EQ(fix("their", "Was"), "there");
    EXPECT_EQ(fix("Their", "was"), "There");
    EXPECT_EQ(fix("its", "the"), "-");
    // "then" is changed after "smaller" but not after "x", so the word before it decides.
    EXPECT_EQ(fix("smaller", "then"), "than");
    EXPECT_EQ(fix("x", "then"), "-");
    // The same first word can lead to a fix of either half, so this flag is what tells
    // suggest_words whether the clicked word is the one to change.
    EXPECT_TRUE(predict::confusable_fix("to", "much")->fixes_first);
    EXPECT_FALSE(predict::confusable_fix("to", "loose")->fixes_first);
}

TEST_F(Typing, SuggestSpellingGuesses) {
    auto g = predict::suggest_words(s(), p, "I will ", "recieve", std::nullopt);
    // Neither flag is set for a plain misspelling: the word is not fine, but it is not a real word
    // in the wrong place either.
    EXPECT_FALSE(g.ok);
    EXPECT_FALSE(g.wrong_word);
    ASSERT_FALSE(g.guesses.empty());
    EXPECT_LE(g.guesses.size(), 3u);
    EXPECT_EQ(g.guesses[0], "receive");
}

TEST_F(Typing, SuggestSplits) {
    // Two words typed together: base 96 when both halves have 3+ characters, else 91.
    auto g = predict::suggest_words(s(), p, "", "inthe", std::nullopt);
    ASSERT_FALSE(g.guesses.empty());
    EXPECT_NE(std::find(g.guesses.begin(), g.guesses.end(), "in the"), g.guesses.end());
    auto h = predict::suggest_words(s(), p, "", "goodmorning", std::nullopt);
    ASSERT_FALSE(h.guesses.empty());
    EXPECT_EQ(h.guesses[0], "good morning");
    // Looks up the score before context and picks are applied, and gives -1 when the guess is not
    // in the list.
    auto base = [&](const char* word, const char* guess) {
        auto list = predict::spelling_guesses(s(), word);
        EXPECT_TRUE(list);
        for (auto& c : *list)
            if (c.word == guess) return int(c.score);
        return -1;
    };
    // "in" has only two letters, which gives the lower base. "good" and "morning" both have at
    // least three.
    EXPECT_EQ(base("inthe", "in the"), 91);
    EXPECT_EQ(base("goodmorning", "good morning"), 96);
    EXPECT_EQ(predict::spelling_guesses(s(), "goodmorning")->front().word, "good morning");
    // A one-letter left half other than a or i is never proposed; nor is a word with a digit.
    auto x = predict::suggest_words(s(), p, "", "xthe", std::nullopt);
    EXPECT_EQ(std::find(x.guesses.begin(), x.guesses.end(), "x the"), x.guesses.end());
}

TEST_F(Typing, SuggestUserWords) {
    ASSERT_TRUE(*s().keep_word("Zorblax"));
    auto g = predict::suggest_words(s(), p, "", "zorblex", std::nullopt);
    ASSERT_FALSE(g.guesses.empty());
    // The guess comes back in the form the user kept, with its capital, although the typed word is
    // lowercase.
    EXPECT_EQ(g.guesses[0], "Zorblax");
    // The kept word itself is never proposed for itself: it is known.
    EXPECT_EQ(predict::suggest_words(s(), p, "", "zorblax", std::nullopt), (predict::WordGuesses{{}, true, false}));
}

TEST_F(Typing, SuggestFailuresGiveNoGuesses) {
    // Spelling guesses do not depend on this table, but a failed read of the picks still gives an
    // empty result with both flags false, not a partial list.
    exec("DROP TABLE word_picks");
    EXPECT_EQ(predict::suggest_words(s(), p, "", "recieve", std::nullopt), (predict::WordGuesses{{}, false, false}));
}

}  // namespace
