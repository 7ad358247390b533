// The personal word model, the context word check and next-word rows.
#include "typing/predict.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmo_core;
using predict::Predictor;
using predict::Token;

// Writes each break, which split_tokens returns as an empty optional, as "|", so one vector shows
// both the words and where a sentence or context stops.
std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    for (auto& t : predict::split_tokens(text)) out.push_back(t ? *t : "|");
    return out;
}

using V = std::vector<std::string>;

// A link, a hashtag or a word with a digit becomes one break as a whole. "5pm." gives two, one for
// the word and one for the full stop. An apostrophe at the edge of a word is dropped without a
// break, and a curly one inside a word is stored straight.
TEST(PredictTokens, SplitTable) {
    EXPECT_EQ(tokens("Hi! It\u2019s me."), (V{"Hi", "|", "It's", "me", "|"}));
    EXPECT_EQ(tokens("see http://host/path now"), (V{"see", "|", "now"}));
    EXPECT_EQ(tokens("a #tag b"), (V{"a", "|", "b"}));
    EXPECT_EQ(tokens("abc123 x"), (V{"|", "x"}));
    EXPECT_EQ(tokens("'tis"), (V{"tis"}));
    EXPECT_EQ(tokens("dogs' "), (V{"dogs"}));
    EXPECT_EQ(tokens("meet at 5pm."), (V{"meet", "at", "|", "|"}));
    EXPECT_EQ(tokens("caf\u00e9 ok"), (V{"caf\u00e9", "ok"}));
}

TEST(PredictLearn, SentenceStartsAndEnds) {
    Predictor p;
    p.learn("The cat. The dog");
    // Ids are looked up rather than written as numbers; only 0 is fixed, as the "<s>" that stands
    // before the first word of a sentence.
    const uint32_t the = p.word_ids.at("the"), cat = p.word_ids.at("cat"), dog = p.word_ids.at("dog");
    ASSERT_EQ(p.successors.at(0).size(), 1u);
    // Both sentences open with "the", so the openers hold one entry with count 2, not two entries.
    EXPECT_EQ(p.successors.at(0)[0], (std::pair<uint32_t, uint32_t>{the, 2}));
    // The key packs the last two words of a sentence: the earlier id shifted left by 21 bits, the
    // final id in the low bits.
    EXPECT_EQ(p.sentence_end_pairs.at(uint64_t{the} << 21 | cat), 1u);
    EXPECT_EQ(p.sentence_end_pairs.at(uint64_t{the} << 21 | dog), 1u);
    // A capital at the start of a sentence says nothing about the word itself, so neither "The" is
    // counted.
    EXPECT_EQ(p.capital_counts[the], 0u);
    EXPECT_EQ(p.messages_learned, 1u);
    EXPECT_EQ(p.total_words, 4u);
    // Counted once per message: the text has two sentences but adds only one start.
    EXPECT_EQ(p.letter_starts, 1u);
    EXPECT_EQ(p.lowercase_starts, 0u);
    EXPECT_EQ(p.word_count("<s>"), 0u);
    EXPECT_EQ(Predictor().word_count("the"), 0u);
}

TEST(PredictLearn, CapitalAndLowerCounts) {
    Predictor p;
    p.learn("we met Paris and paris and PARIS and iPhone");
    const uint32_t paris = p.word_ids.at("paris"), iphone = p.word_ids.at("iphone");
    // Only a capital first letter with the rest lowercase counts as capitalised, and only all
    // lowercase counts as lower. "PARIS" and "iPhone" add to neither count.
    EXPECT_EQ(p.capital_counts[paris], 1u);
    EXPECT_EQ(p.lower_counts[paris], 1u);
    EXPECT_EQ(p.capital_counts[iphone], 0u);
    EXPECT_EQ(p.lower_counts[iphone], 0u);
}

TEST(PredictLearn, ContextSuccessorsFromTheSecondSighting) {
    Predictor p;
    p.learn("see you soon");
    const uint64_t key = uint64_t{p.word_ids.at("see")} << 21 | p.word_ids.at("you");
    // One sighting of a triple leaves no entry, yet after three the count is 3, so the first
    // sighting is not lost when the entry is made.
    EXPECT_FALSE(p.context_successors.count(key));
    p.learn("see you soon");
    p.learn("see you soon");
    ASSERT_EQ(p.context_successors.at(key).size(), 1u);
    EXPECT_EQ(p.context_successors.at(key)[0].second, 3u);
}

TEST(PredictLearn, FullListEvictsFirstLeastCounted) {
    predict::Counted list;
    // Ids 7 and 9 tie for the lowest count, at indexes 6 and 8, so the test shows which of two
    // equals is evicted.
    for (uint32_t i = 1; i <= 400; ++i) list.emplace_back(i, i == 7 || i == 9 ? 1 : 2);
    predict::list_add(list, 1000, 400);
    ASSERT_EQ(list.size(), 400u);
    EXPECT_EQ(list[6], (std::pair<uint32_t, uint32_t>{400, 2}));  // the last took the evicted place
    EXPECT_EQ(list[8].first, 9u);
    EXPECT_EQ(list.back(), (std::pair<uint32_t, uint32_t>{1000, 1}));
}

TEST(PredictLearn, NoWordPastTheIdRange) {
    // Ids pack into 21 bits: with the vocabulary full, a new word is a break, not an id
    // that would merge with "<s>" in the keys.
    Predictor p;
    p.learn("hello world");
    const std::size_t full = predict::kMaxWordId + 1;
    // These five arrays are indexed by word id and must keep one length. The slots added here have
    // no entry in word_ids, so "hello" and "world" stay the only words that can be found.
    p.words.resize(full);
    p.word_counts.resize(full);
    p.last_seen.resize(full);
    p.capital_counts.resize(full);
    p.lower_counts.resize(full);
    p.learn("hello brandnew world");
    EXPECT_FALSE(p.word_ids.count("brandnew"));
    EXPECT_EQ(p.words.size(), full);
    // Two words from each message; "brandnew" got no id and is not counted.
    EXPECT_EQ(p.total_words, 4u);
    // world followed a break, so it is a sentence opener again.
    const uint32_t world = p.word_ids.at("world");
    const auto& openers = p.successors.at(0);
    EXPECT_NE(std::find_if(openers.begin(), openers.end(), [&](auto& e) { return e.first == world; }), openers.end());
}

TEST(PredictScore, ContextScoreWithoutStarter) {
    Predictor p;
    for (int i = 0; i < 3; ++i) p.learn("see you soon");
    p.learn("see you later");
    // The last two words of the text, "see you", are the context. "later" came once after them and
    // so is absent from the triple list, which makes the score 0.7 + 0.225 = 0.925.
    auto s = p.context_score("I see you ", "soon");
    // P3 = 3/3 (only repeated triples enter), P2 = 3/4.
    EXPECT_FLOAT_EQ(s.score, 0.7f * 1.0f + 0.3f * 0.75f);
    EXPECT_EQ(s.evidence, 4u);
    // "later" is one of the four words seen after "you".
    EXPECT_FLOAT_EQ(p.right_context_score("you", "later"), 0.25f);
    EXPECT_EQ(p.context_score("", "zzz").score, 0.0f);
}

TEST(PredictContext, NeedsEvidence) {
    Predictor p;
    for (int i = 0; i < 3; ++i) p.learn("see you from home");
    // Three sightings are too few to call a typed word wrong; the twelve reached below are enough.
    EXPECT_FALSE(predict::context_alternative(p, "see you ", "form", std::nullopt));
    for (int i = 0; i < 9; ++i) p.learn("see you from home");
    auto alt = predict::context_alternative(p, "see you ", "form", std::string_view("home"));
    ASSERT_TRUE(alt);
    EXPECT_EQ(alt->word, "from");
    // A word in no group whose only swap is itself has no candidates.
    EXPECT_FALSE(predict::context_alternative(p, "see you ", "aa", std::nullopt));
}

TEST(PredictContext, Candidates) {
    EXPECT_EQ(predict::alternative_candidates("from"), (V{"form"}));
    EXPECT_EQ(predict::alternative_candidates("to"), (V{"too", "two"}));
    EXPECT_TRUE(predict::alternative_candidates("aa").empty());
    // The last entry of each table is checked so that a table cut short or reordered at its end is
    // noticed.
    EXPECT_EQ(predict::confusion_groups.back(), (std::vector<std::string_view>{"but", "put"}));
    EXPECT_EQ(predict::stop_words.back(), "way");
}

TEST(PredictContext, ShortWordsNotOfferedAtTheEnd) {
    Predictor p;
    for (int i = 0; i < 12; ++i) p.learn("we want to go");
    // The learned counts are the same in both calls. Only the word after "too" differs, and
    // without it no short replacement is offered.
    EXPECT_FALSE(predict::context_alternative(p, "we want ", "too", std::nullopt));
    auto alt = predict::context_alternative(p, "we want ", "too", std::string_view("go"));
    ASSERT_TRUE(alt);
    EXPECT_EQ(alt->word, "to");
}

// ---- next words ----

std::vector<std::string> words_of(const std::vector<predict::NextWordRow>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.word);
    return out;
}

TEST(PredictNext, FallbackRows) {
    Predictor p;
    // With nothing learned and nothing typed, the rows are a fixed list, each with score 1.
    auto rows = predict::rank_next_words(p, "", "", p.tuning);
    EXPECT_EQ(rows, (std::vector<predict::NextWordRow>{{"I", 1}, {"Hi", 1}, {"Thanks", 1}}));
    // A prefix that nothing extends gives no rows: the fallback needs an empty prefix.
    EXPECT_TRUE(predict::rank_next_words(p, "qzx", "", p.tuning).empty());
}

TEST(PredictNext, ContractionsAndI) {
    Predictor p;
    auto rows = predict::rank_next_words(p, "im", "", p.tuning);
    ASSERT_FALSE(rows.empty());
    // The prefix "im" finds the contraction although neither the apostrophe nor the capital was
    // typed.
    EXPECT_EQ(rows[0].word, "I'm");
    // Every row of a word beginning with i' is shown with a capital I.
    for (auto& w : words_of(predict::rank_next_words(p, "so i", "", p.tuning))) EXPECT_NE(w.rfind("i'", 0), 0u) << w;
}

TEST(PredictNext, PluralDamping) {
    Predictor p;
    // "does" has followed "the" five times and "dog" never has, so on context alone "does" would
    // lead; the damping has to outweigh that.
    for (int i = 0; i < 5; ++i) p.learn("the does thing");
    for (int i = 0; i < 3; ++i) p.learn("dog dogs dog");
    std::vector<predict::NextWordCandidate> seen;
    auto rows = predict::rank_next_words(p, "the do", "", p.tuning);
    auto words = words_of(rows);
    // "does" (stem "do" is the prefix) and "dogs" (stem "dog" a candidate) fall behind "dog".
    auto pos = [&](const char* w) { return std::find(words.begin(), words.end(), w) - words.begin(); };
    EXPECT_LT(pos("dog"), pos("dogs"));
    EXPECT_LT(pos("dog"), pos("does"));
}

TEST(PredictNext, CapitalFollowsTheTypedWord) {
    Predictor p;
    for (int i = 0; i < 3; ++i) p.learn("the world");
    // "world" was learned in lowercase only, so the capital comes from the "W" of the prefix.
    EXPECT_EQ(predict::rank_next_words(p, "the Wor", "", p.tuning)[0].word, "World");
    EXPECT_EQ(predict::rank_next_words(p, "the wor", "", p.tuning)[0].word, "world");
}

TEST(PredictNext, SentenceStartRowsAreCapitalised) {
    Predictor p;
    for (int i = 0; i < 5; ++i) p.learn("see you soon");
    // Each text ends where a new sentence begins. "5pm" belongs here because a word with a digit
    // is a break, and the next word counts as an opener.
    for (const char* text : {"", "ok.", "ok\n", "meet at 5pm"}) {
        auto rows = predict::rank_next_words(p, text, "", p.tuning);
        ASSERT_FALSE(rows.empty()) << text;
        EXPECT_EQ(rows[0].word, "See") << text;
    }
    auto after = predict::rank_next_words(p, "see you ", "", p.tuning);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].word, "soon");
    for (auto& r : after) EXPECT_GT(r.score, 4u);  // only above 0.04
}

TEST(PredictNext, NoRowEqualsTheTypedWordAndOkOnce) {
    Predictor p;
    auto words = words_of(predict::rank_next_words(p, "ok", "", p.tuning));
    EXPECT_EQ(std::count(words.begin(), words.end(), "ok"), 0);
    auto o = words_of(predict::rank_next_words(p, "o", "", p.tuning));
    // An upper bound only: the test passes when "ok" is not offered at all, but not when it
    // appears twice.
    EXPECT_LE(std::count(o.begin(), o.end(), "ok"), 1);
}

TEST(PredictNext, BestAndRest) {
    Predictor p;
    for (int i = 0; i < 5; ++i) p.learn("a b c d e f g");
    // Five learned words begin with "ap" while six rows are expected, so at least one row has to
    // come from outside the learned words.
    for (const char* w : {"apple", "apricot", "april", "ape", "apex"}) p.learn(std::string("x ") + w);
    auto nw = predict::predict_next_words(p, "ap", "");
    EXPECT_EQ(nw.best.size(), 3u);
    EXPECT_EQ(nw.rest.size(), 3u);
}

}  // namespace
