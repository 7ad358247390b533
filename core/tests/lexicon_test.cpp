// The embedded English word list, the lexicon built from it, the phonetic key, the weighted
// edit distance and the spelling candidates.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/lexicon.hpp"
#include "core/text.hpp"

namespace lexicon = velmo_core::lexicon;

namespace {

const std::vector<std::string_view> kInserted = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
    "january", "february", "april", "june", "july", "september", "october",
    "november", "december", "ok", "thankyou", "sms", "mms", "wifi", "app", "ok",
    "lol", "omg", "bbq", "maccas"};

uint32_t no_count(std::string_view, std::string_view) { return 0; }
bool not_known(std::string_view) { return false; }

std::vector<std::pair<std::string, int>> candidates(std::string_view word, std::size_t max, uint8_t min,
                                                    const lexicon::CountHook& count = no_count,
                                                    const lexicon::KnownHook& known = not_known) {
    std::vector<std::pair<std::string, int>> out;
    for (auto& c : lexicon::collect_candidates(word, max, min, count, known)) out.emplace_back(c.word, c.score);
    return out;
}

}  // namespace

// The shape the lexicon relies on: one lower-case word a line, seven tiers each in byte
// order, the inserted chat and calendar words inside the first tier, "ok" the only repeat.
TEST(EnglishWords, ShapeOfTheEmbeddedList) {
    std::string_view text = lexicon::english_words();
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    EXPECT_EQ(text.find("\n\n"), std::string_view::npos);

    std::vector<std::string_view> words;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        words.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    EXPECT_GT(words.size(), 75000u);
    EXPECT_LT(words.size(), 85000u);

    std::size_t apostrophes = 0, accented = 0;
    for (auto w : words) {
        ASSERT_GE(w.size(), 1u);
        ASSERT_LE(w.size(), 23u) << w;
        ASSERT_EQ(velmo_core::text::lower(w), w) << w;
        bool has_accent = false;
        for (std::size_t i = 0; i < w.size();) {
            char32_t c = velmo_core::text::next_char(w, i);
            bool ok = (c >= 'a' && c <= 'z') || c == '\'' || (c >= 0xE0 && c <= 0xFF && c != 0xF7);
            ASSERT_TRUE(ok) << w;
            has_accent |= c >= 0x80;
        }
        apostrophes += w.find('\'') != std::string_view::npos;
        accented += has_accent;
    }
    EXPECT_GT(apostrophes, 50u);
    EXPECT_LT(apostrophes, 100u);
    EXPECT_GT(accented, 100u);
    EXPECT_LT(accented, 250u);

    // The inserted block follows "replaced" and is followed by "replacement", near index 3000.
    auto at = std::find(words.begin(), words.end(), "replaced");
    ASSERT_NE(at, words.end());
    std::size_t first = static_cast<std::size_t>(at - words.begin()) + 1;
    EXPECT_NEAR(static_cast<double>(first), 3000.0, 30.0);
    ASSERT_LT(first + kInserted.size(), words.size());
    for (std::size_t k = 0; k < kInserted.size(); ++k) EXPECT_EQ(words[first + k], kInserted[k]) << k;
    EXPECT_EQ(words[first + kInserted.size()], "replacement");

    // Without the block the list is seven ascending runs: six descents, the first after the block.
    std::vector<std::string_view> rest(words.begin(), words.begin() + static_cast<long>(first));
    rest.insert(rest.end(), words.begin() + static_cast<long>(first + kInserted.size()), words.end());
    std::vector<std::size_t> descents;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        ASSERT_NE(rest[i - 1], rest[i]) << "repeated word " << rest[i];
        if (rest[i - 1] > rest[i]) descents.push_back(i);
    }
    ASSERT_EQ(descents.size(), 6u);
    EXPECT_GT(descents[0], first);

    // "ok" is the only word that stands twice; the inserted words stand nowhere else.
    std::map<std::string_view, int> seen;
    for (auto w : words) ++seen[w];
    for (auto& [w, n] : seen) EXPECT_EQ(n, w == "ok" ? 2 : 1) << w;
}

TEST(Lexicon, BuildsIndexes) {
    const lexicon::Lexicon& lx = lexicon::instance();
    ASSERT_GT(lx.size(), 75000u);
    EXPECT_EQ(&lx, &lexicon::instance());

    std::size_t first_ok = lx.word_index.at("ok");
    EXPECT_EQ(lx.word_list[first_ok], "ok");
    std::size_t second_ok = first_ok + 6;
    EXPECT_EQ(lx.word_list[second_ok], "ok");
    const auto& o = lx.by_first_letter.at(U'o');
    EXPECT_TRUE(std::binary_search(o.begin(), o.end(), first_ok));
    EXPECT_TRUE(std::binary_search(o.begin(), o.end(), second_ok));
    const auto& ok_key = lx.by_phonetic_key.at(lexicon::phonetic_key("ok"));
    EXPECT_TRUE(std::count(ok_key.begin(), ok_key.end(), first_ok) == 1 &&
                std::count(ok_key.begin(), ok_key.end(), second_ok) == 1);
    EXPECT_TRUE(std::is_sorted(o.begin(), o.end()));

    std::set<char32_t> keys;
    for (auto& [k, _] : lx.by_first_letter) keys.insert(k);
    std::set<char32_t> expected;
    for (char32_t c = 'a'; c <= 'z'; ++c) expected.insert(c);
    expected.insert(U'é');
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(lx.by_first_letter.count(U'7'), 0u);

    // The empty key holds the words without a consonant code.
    const auto& empty = lx.by_phonetic_key.at("");
    for (std::string_view w : {"he", "how", "way", "we", "you", "high"})
        EXPECT_EQ(std::count_if(empty.begin(), empty.end(), [&](uint32_t i) { return lx.word_list[i] == w; }), 1) << w;
}

TEST(Lexicon, BuildFromTextStripsCrAndSkipsEmptyLines) {
    std::string text = "alpha\r\n\nbeta\ngamma\r\nalpha";
    lexicon::Lexicon lx = lexicon::build_lexicon(text);
    ASSERT_EQ(lx.size(), 4u);
    EXPECT_EQ(lx.word_list[0], "alpha");
    EXPECT_EQ(lx.word_list[2], "gamma");
    EXPECT_EQ(lx.word_index.at("alpha"), 0u);
    EXPECT_EQ(lx.by_first_letter.at(U'a'), (std::vector<uint32_t>{0, 3}));
}

TEST(Lexicon, OneInstanceAcrossThreads) {
    std::vector<const lexicon::Lexicon*> got(4);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { got[i] = &lexicon::instance(); });
    for (auto& t : ts) t.join();
    for (auto* p : got) EXPECT_EQ(p, got[0]);
}

TEST(Lexicon, IsWordFoldsTheInput) {
    EXPECT_TRUE(lexicon::is_word("The"));
    EXPECT_TRUE(lexicon::is_word("PHONE"));
    // The list spells café with its accent; its folded form is entered too, so both are known.
    EXPECT_TRUE(lexicon::is_word("cafe"));
    EXPECT_TRUE(lexicon::is_word("café"));
    EXPECT_TRUE(lexicon::is_word("Café"));
    EXPECT_EQ(lexicon::fold_word("Ça Fête"), "ca fete");
    EXPECT_EQ(lexicon::fold_word("STRAßE"), "strase");
}

TEST(Lexicon, PhoneticKey) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"phone", "FN"}, {"fone", "FN"}, {"knight", "NT"}, {"night", "NT"}, {"write", "RT"},
        {"wright", "RT"}, {"which", "WK"}, {"science", "SNS"}, {"scissors", "SRS"}, {"thought", "T"},
        {"ghost", "ST"}, {"judge", "JDJ"}, {"edge", "ADJ"}, {"check", "K"}, {"quick", "K"},
        {"cake", "K"}, {"accept", "AKSPT"}, {"box", "BKS"}, {"xx", "KSKS"}, {"a", "A"},
        {"e", "A"}, {"don't", "DNT"}, {"café", "KFé"}, {"he", ""}, {"", ""}, {"42", ""},
        {"Phone", "FN"}, {"wren", "RN"},
    };
    for (auto& [word, key] : cases) EXPECT_EQ(lexicon::phonetic_key(word), key) << word;
}

TEST(Lexicon, KeyboardGeometry) {
    auto pos = [](char c) { return lexicon::key_positions[c - 'a']; };
    EXPECT_EQ(pos('q').row, 0); EXPECT_EQ(pos('q').col, 0);
    EXPECT_EQ(pos('a').row, 1); EXPECT_EQ(pos('a').col, 0);
    EXPECT_EQ(pos('z').row, 2); EXPECT_EQ(pos('z').col, 0);
    EXPECT_EQ(pos('p').row, 0); EXPECT_EQ(pos('p').col, 9);
    EXPECT_EQ(pos('l').row, 1); EXPECT_EQ(pos('l').col, 8);
    EXPECT_EQ(pos('m').row, 2); EXPECT_EQ(pos('m').col, 6);
    EXPECT_TRUE(lexicon::keyboard_neighbours('a', 's'));
    EXPECT_TRUE(lexicon::keyboard_neighbours('e', 's'));
    EXPECT_FALSE(lexicon::keyboard_neighbours('e', 'x'));
    EXPECT_FALSE(lexicon::keyboard_neighbours('a', 'a'));
}

TEST(Lexicon, WeightedDistance) {
    struct Case {
        std::string_view a, b;
        float bound;
        std::optional<float> want;
    };
    const std::vector<Case> cases = {
        {"helllo", "hello", 2.0f, 0.5f},  // deleting a doubled letter
        {"helo", "hello", 2.0f, 0.5f},    // inserting a doubled letter
        {"form", "from", 2.0f, 0.6f},     // swap
        {"teh", "the", 2.0f, 0.6f},
        {"cat", "cst", 2.0f, 0.5f},       // keyboard neighbours
        {"bad", "bed", 2.0f, 0.7f},       // vowels
        {"cat", "cut", 2.0f, 0.7f},
        {"cat", "cmt", 2.0f, 1.0f},
        {"fone", "phone", 2.5f, 2.0f},
        {"fone", "phone", 1.7f, std::nullopt},
        {"cat", "cat", 1.0f, 0.0f},
        {"abc", "abcdef", 2.0f, std::nullopt},  // the length difference alone exceeds the bound
        {"", "ab", 2.0f, 2.0f},
        {"ab", "", 1.0f, std::nullopt},
        {"xyzzy", "abcde", 2.0f, std::nullopt},  // a row that stays over the bound ends it
        {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 9.0f, std::nullopt},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 9.0f, 0.0f},
        {"éa", "ea", 1.0f, 1.0f},  // characters, not bytes
    };
    for (auto& c : cases) {
        auto got = lexicon::weighted_distance(c.a, c.b, c.bound);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.a << " -> " << c.b;
        if (got) {
            EXPECT_NEAR(*got, *c.want, 1e-5) << c.a << " -> " << c.b;
        }
    }
}

TEST(Lexicon, CandidatesForATypo) {
    auto got = candidates("teh", 6, 0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], (std::pair<std::string, int>("the", 99)));
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i].second, 96) << got[i].first;

    // A word the user picked before for this typed word ranks above the typo's correction.
    auto picked = candidates("teh", 6, 0, lexicon::count_hook({{"ten", 3}}));
    ASSERT_GE(picked.size(), 2u);
    EXPECT_EQ(picked[0], (std::pair<std::string, int>("ten", 99)));
    EXPECT_EQ(picked[1], (std::pair<std::string, int>("the", 99)));

    // "fone" reaches "phone" only through its typo pair.
    auto fone = candidates("fone", 6, 80);
    ASSERT_FALSE(fone.empty());
    EXPECT_EQ(fone[0], (std::pair<std::string, int>("phone", 99)));
}

TEST(Lexicon, CandidatesEdgeCases) {
    EXPECT_TRUE(candidates("x", 40, 0).empty());  // one character
    EXPECT_TRUE(candidates("É", 40, 0).empty());
    for (auto& [w, s] : candidates("alot", 40, 0)) EXPECT_NE(w, "a lot");
    for (auto& [w, s] : candidates("im", 40, 0)) EXPECT_NE(w, "I'm");
    // The typed word itself is never offered, and no ordinary candidate passes 96.
    for (auto& [w, s] : candidates("house", 40, 0)) {
        EXPECT_NE(w, "house");
        EXPECT_LE(s, 96);
    }
    // min and max are honoured.
    auto few = candidates("tomorow", 2, 60);
    EXPECT_LE(few.size(), 2u);
    for (auto& [w, s] : candidates("tomorow", 40, 85)) EXPECT_GE(s, 85);
    EXPECT_EQ(few.at(0).first, "tomorrow");
}

TEST(Lexicon, KnownWordsAndLexiconOrderBreakTies) {
    // Two picked words score the same; the more common one (smaller index) comes first.
    const lexicon::Lexicon& lx = lexicon::instance();
    auto picked = candidates("teh", 6, 0, lexicon::count_hook({{"tea", 1}, {"ten", 2}}));
    ASSERT_GE(picked.size(), 3u);
    std::string a = picked[0].first, b = picked[1].first;
    EXPECT_EQ(std::set<std::string>({a, b}), (std::set<std::string>{"tea", "ten"}));
    EXPECT_LT(lx.word_index.at(a), lx.word_index.at(b));
    EXPECT_EQ(picked[2].first, "the");

    // The known hook lifts a word by 0.04.
    auto find = [](const std::vector<std::pair<std::string, int>>& v, std::string_view w) {
        for (auto& [x, s] : v)
            if (x == w) return s;
        return -1;
    };
    auto plain = candidates("hause", 40, 0);
    int before = find(plain, "haze");
    ASSERT_GT(before, 0);
    auto lifted = candidates("hause", 40, 0, no_count, [](std::string_view w) { return w == "haze"; });
    EXPECT_EQ(find(lifted, "haze"), std::min(before + 4, 96));
}

namespace {

// A lexicon word with one to three random slips: a letter dropped, added, replaced (by a
// keyboard neighbour or any letter), doubled, or two letters swapped.
std::string misspelling(std::mt19937& rng) {
    const lexicon::Lexicon& lx = lexicon::instance();
    std::string w(lx.word_list[rng() % lx.size()]);
    const std::string_view letters = "abcdefghijklmnopqrstuvwxyz";
    const int slips = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < slips && !w.empty(); ++k) {
        std::size_t at = rng() % w.size();
        switch (rng() % 6) {
            case 0: w.erase(at, 1); break;
            case 1: w.insert(at, 1, letters[rng() % 26]); break;
            case 2: w[at] = letters[rng() % 26]; break;
            case 3: w.insert(at, 1, w[at]); break;
            case 4:
                if (at + 1 < w.size()) std::swap(w[at], w[at + 1]);
                break;
            default:
                for (char n : letters)
                    if (lexicon::keyboard_neighbours(static_cast<unsigned char>(w[at]), n)) {
                        w[at] = n;
                        break;
                    }
        }
    }
    return w;
}

std::vector<std::pair<std::string, int>> as_pairs(const std::vector<lexicon::SpellingCandidate>& v) {
    std::vector<std::pair<std::string, int>> out;
    for (auto& c : v) out.emplace_back(c.word, c.score);
    return out;
}

}  // namespace

// The candidates found through the index of shared prefixes are exactly those of the
// plain loop that measures every word, on the examples above, on edge cases (accents,
// apostrophes, 32 characters), and on a thousand random misspellings, with hooks that
// lift some words and pick others. With no limit and no threshold the whole scored list
// is compared.
TEST(Lexicon, PrefixIndexGivesThePlainLoopsCandidates) {
    auto count = [](std::string_view, std::string_view c) -> uint32_t {
        return std::hash<std::string_view>{}(c) % 11 == 0 ? 2 : 0;
    };
    auto known = [](std::string_view c) { return std::hash<std::string_view>{}(c) % 5 == 0; };
    std::vector<std::string> words = {"teh", "fone", "fon", "alot", "im", "tomorow", "hause", "house", "recieve",
                                      "quixotic", "sceduel", "ok", "okk", "cafe", "café", "cafè", "dont", "oclock",
                                      "o'clok", "naïve", "xx", "x", "É", "zzzzzzzzzzzz", "Thier", "WENSDAY", "4ever",
                                      std::string(31, 'a'), std::string(32, 'a'), std::string(31, 'e') + "é"};
    std::mt19937 rng(20240611);
    for (int i = 0; i < 1000; ++i) words.push_back(misspelling(rng));
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        ASSERT_EQ(as_pairs(lexicon::collect_candidates(w, 100000, 0, count, known)),
                  as_pairs(lexicon::collect_candidates_plain(w, 100000, 0, count, known)))
            << w;
        if (i < 40) {
            ASSERT_EQ(as_pairs(lexicon::collect_candidates(w, 40, 60, no_count, not_known)),
                      as_pairs(lexicon::collect_candidates_plain(w, 40, 60, no_count, not_known)))
                << w;
        }
    }
}
