/*
 * Checks that a starter model file is accepted or refused correctly, and that lookups in an
 * accepted one give the right words and shares. TinyModel lays out a complete small file in
 * memory, and tiny() fills it with the words most tests share. Tests damage that file either by
 * padding a section or by patching a number with put_u32, then pass it to failed_checks and
 * StarterModel::from_blob. Lookups run on the undamaged file under both the US and GB regions. The
 * embedded model goes through the same checks, and the spelling tables are tested from a short
 * text of pairs.
 */
#include "typing/starter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

namespace {

using namespace velmo_core;
using starter::StarterModel;
using typing::SpellingRegion;

// A tiny model file written by hand: words (sorted, "<s>" first), weight bytes, kinds,
// successor lists and two-word context lists as (word, weight byte) entries, and bytes
// added to the end of any section.
struct TinyModel {
    // A word's index here is its id in the file, so weights and kinds must have one byte per word
    // in this same order.
    std::vector<std::string> words;
    std::vector<uint8_t> weights, kinds;
    std::map<std::string, std::vector<std::pair<std::string, uint8_t>>> next;
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, uint8_t>>> pairs;
    // The padding is added before the section offsets are worked out, so a padded file has a wrong
    // section length but a consistent header.
    std::array<std::size_t, 9> pad{};  // bytes added to each section
    float log_scale = 0.05f;

    uint32_t id(const std::string& w) const {
        // A word not in the list gets words.size(), one past the last id, so a misspelt name in a
        // test does not fail here.
        return static_cast<uint32_t>(std::find(words.begin(), words.end(), w) - words.begin());
    }

    static void u32(std::vector<uint8_t>& b, uint32_t v) {
        // Lowest byte first, whatever the machine's own byte order.
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    static void entry(std::vector<uint8_t>& b, uint32_t id, uint8_t w) {
        // An entry is four bytes: a 24-bit id, lowest byte first, then the weight. Id 65538 is
        // written as 2, 0, 1.
        b.push_back(static_cast<uint8_t>(id & 0xFF));
        b.push_back(static_cast<uint8_t>((id >> 8) & 0xFF));
        b.push_back(static_cast<uint8_t>(id >> 16));
        b.push_back(w);
    }

    std::vector<uint8_t> bytes() const {
        // In order: word offsets, word text, weights, kinds, successor offsets, successor entries,
        // pair keys, pair offsets, pair entries. Each offset section has one closing number more
        // than it has items, so the end of item i is the start of item i + 1.
        std::array<std::vector<uint8_t>, 9> s;
        uint32_t at = 0;
        for (auto& w : words) {
            u32(s[0], at);
            at += static_cast<uint32_t>(w.size());
            s[1].insert(s[1].end(), w.begin(), w.end());
        }
        u32(s[0], at);
        s[2] = weights;
        s[3] = kinds;
        uint32_t n = 0;
        for (auto& w : words) {
            // Written even for a word without successors; its start then equals the next one,
            // which reads as an empty list.
            u32(s[4], n);
            auto it = next.find(w);
            if (it != next.end())
                for (auto& [x, b] : it->second) {
                    entry(s[5], id(x), b);
                    ++n;
                }
        }
        u32(s[4], n);
        // Re-keyed by number so that the keys are written in ascending order. The first word's id
        // is in the high half: ("<s>", "the") gives 9, and ("the", "color") gives 9 << 32 | 3.
        std::map<uint64_t, const std::vector<std::pair<std::string, uint8_t>>*> keyed;
        for (auto& [k, list] : pairs) keyed[static_cast<uint64_t>(id(k.first)) << 32 | id(k.second)] = &list;
        uint32_t e = 0;
        for (auto& [key, list] : keyed) {
            for (int i = 0; i < 8; ++i) s[6].push_back(static_cast<uint8_t>(key >> (8 * i)));
            // Pair offsets count entries, not bytes, as the successor offsets do.
            u32(s[7], e);
            for (auto& [x, b] : *list) {
                entry(s[8], id(x), b);
                ++e;
            }
        }
        u32(s[7], e);
        for (std::size_t i = 0; i < 9; ++i) s[i].resize(s[i].size() + pad[i], 0);

        std::vector<uint8_t> out(kMagicText, kMagicText + 8);
        u32(out, 1);
        u32(out, static_cast<uint32_t>(words.size()));
        uint32_t bits;
        // Copies the bit pattern of the float; a cast to an integer would turn 0.05 into 0.
        std::memcpy(&bits, &log_scale, 4);
        u32(out, bits);
        float total = 0;
        // Summed with the model's own decoder, so the header total agrees with what a reader gets
        // from the weight bytes.
        for (auto b : weights) total += starter::decode_weight(b, log_scale);
        std::memcpy(&bits, &total, 4);
        u32(out, bits);
        // The header is 8 bytes of magic, four 4-byte fields and ten offsets: 8 + 16 + 40 = 64.
        // The first section starts right after it.
        uint32_t off = 64;
        u32(out, off);
        for (auto& sec : s) {
            off += static_cast<uint32_t>(sec.size());
            u32(out, off);
        }
        for (auto& sec : s) out.insert(out.end(), sec.begin(), sec.end());
        return out;
    }
    static constexpr char kMagicText[] = "VELMOSP1";
};

// Words include a US spelling with a UK form in the embedded pairs (color/colour, center/centre).
TinyModel tiny() {
    TinyModel m;
    m.words = {"<s>", "africa", "center", "color", "hi", "i", "is", "ok", "red", "the", "was"};
    m.weights = {0, 40, 60, 70, 90, 120, 110, 80, 50, 130, 100};
    // The 1 marks "africa" as capitalised. The 2 on "ok" is a different kind, which must not count
    // as capitalised.
    m.kinds = {0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0};
    // "<s>" is among its own successors on purpose: a lookup has to skip it as a word.
    m.next["<s>"] = {{"i", 200}, {"the", 150}, {"hi", 150}, {"<s>", 90}};
    m.next["the"] = {{"color", 100}, {"center", 80}, {"red", 80}};
    // "is" appears twice on purpose, to show that a lookup merges repeated entries.
    m.next["color"] = {{"is", 90}, {"was", 60}, {"is", 50}};
    m.pairs[{"<s>", "the"}] = {{"color", 120}, {"red", 60}};
    m.pairs[{"the", "color"}] = {{"was", 70}};
    return m;
}

// Takes the file by value and returns the changed copy, so one base file can serve many cases.
std::vector<uint8_t> put_u32(std::vector<uint8_t> b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}
uint32_t get_u32(const std::vector<uint8_t>& b, std::size_t at) {
    uint32_t v = 0;
    // The cast comes before the shift: a byte of 128 or more, promoted to a signed int and shifted
    // by 24, would not fit.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}
// The offset table starts at byte 24, after the magic and four fields. Section 9 is a valid
// argument and gives the end of the last section.
uint32_t section_start(const std::vector<uint8_t>& b, int s) { return get_u32(b, 24 + 4 * s); }

TEST(StarterModel, EmbeddedModelPassesTheChecks) {
    auto blob = starter::starter_blob();
    ASSERT_GE(blob.size(), 64u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data()), 8), "VELMOSP1");
    EXPECT_EQ(starter::failed_checks(blob), 0u);
    auto m = StarterModel::from_blob(blob, SpellingRegion::US);
    ASSERT_TRUE(m);
    // Figures from our own header, not fixed numbers.
    EXPECT_GT(m->word_count, 10000u);
    EXPECT_EQ(m->word_text(0), "<s>");
    EXPECT_EQ(m->word_text(m->word_count), "");
    // total_weight is the sum of the decoded word weights.
    float total = 0;
    uint8_t top = 0;
    for (uint32_t i = 0; i < m->word_count; ++i) {
        total += m->weight(i);
        top = std::max(top, m->word_weight(i));
    }
    // The tolerance grows with the total because adding more than ten thousand floats gathers
    // rounding error.
    EXPECT_NEAR(total, m->total_weight, m->total_weight * 1e-5);
    EXPECT_EQ(top, 255);
    EXPECT_EQ(m->word_weight(0), 0);
    // The sentence openers lead with i; the informal words and names are marked.
    auto openers = starter::next_candidates(*m, std::nullopt, "<s>");
    ASSERT_FALSE(openers.list.empty());
    EXPECT_EQ(openers.list[0].first, "i");
    EXPECT_TRUE(m->is_capitalised("africa"));
    EXPECT_FALSE(m->is_capitalised("ok"));
    EXPECT_TRUE(m->contains("gonna"));
    EXPECT_TRUE(m->contains("colour"));  // a UK form finds the model's US word
}

TEST(StarterModel, TinyModelPassesAndEachCraftedFileFailsExactlyOneCheck) {
    TinyModel good = tiny();
    ASSERT_EQ(starter::failed_checks(good.bytes()), 0u);

    auto padded = [&](std::initializer_list<std::pair<int, std::size_t>> pads) {
        TinyModel t = tiny();
        for (auto [s, n] : pads) t.pad[s] = n;
        return t.bytes();
    };
    const auto base = good.bytes();
    const uint32_t W = static_cast<uint32_t>(good.words.size());
    // Each pair key takes 8 bytes, so the section length gives the number of pairs, here 2.
    const uint32_t P = (section_start(base, 7) - section_start(base, 6)) / 8;
    struct Case {
        int check;
        std::vector<uint8_t> file;
    };
    // Each file breaks one rule and keeps the others. Padding spoils a section length while the
    // header still matches. In case 6 the keys grow from 16 to 20 bytes and the pair offsets from
    // 12 to 14, so both stay in the same proportion (16 / 2 + 4 and 20 / 2 + 4). Cases 10 to 12
    // set a closing offset one past what its section holds, for example 11 successor entries where
    // there are 10.
    std::vector<Case> cases = {
        {1, put_u32(base, 24 + 36, get_u32(base, 24 + 36) + 4)},  // the last offset past the file
        {2, padded({{0, 4}})},
        {3, padded({{2, 1}})},
        {4, padded({{3, 1}})},
        {5, padded({{4, 4}})},
        {6, padded({{6, 4}, {7, 2}})},
        {7, padded({{7, 4}})},
        {8, padded({{5, 2}})},
        {9, padded({{8, 2}})},
        {10, put_u32(base, section_start(base, 0) + 4 * W, section_start(base, 2) - section_start(base, 1) + 1)},
        {11, put_u32(base, section_start(base, 4) + 4 * W, (section_start(base, 5) - section_start(base, 4)) / 4 + 1)},
        {12, put_u32(base, section_start(base, 7) + 4 * P, (section_start(base, 9) - section_start(base, 8)) / 4 + 1)},
    };
    for (auto& c : cases) {
        // Check n sets bit n - 1. The whole mask is compared, so a file that trips a second check
        // also fails the test.
        EXPECT_EQ(starter::failed_checks(c.file), 1u << (c.check - 1)) << "check " << c.check;
        EXPECT_FALSE(StarterModel::from_blob(c.file, SpellingRegion::US)) << "check " << c.check;
    }
}

TEST(StarterModel, OffsetsTimesFourCannotWrap) {
    // 4 x 0x40000001 wraps to 4 in 32 bits, which would pass against a 4-byte section.
    const auto base = tiny().bytes();
    const uint32_t W = static_cast<uint32_t>(tiny().words.size());
    const uint32_t P = (section_start(base, 7) - section_start(base, 6)) / 8;
    auto next = put_u32(base, section_start(base, 4) + 4 * W, 0x40000001u);
    // Bit 10 is check 11, the closing successor offset; the pair offset below sets bit 11, check
    // 12.
    EXPECT_EQ(starter::failed_checks(next), 1u << 10);
    auto pair = put_u32(base, section_start(base, 7) + 4 * P, 0x40000001u);
    EXPECT_EQ(starter::failed_checks(pair), 1u << 11);
    // A word count whose 4 x (W + 1) wraps to 0 in 32 bits.
    auto words = put_u32(base, 12, 0x3FFFFFFFu);
    // Only the bit of check 2 is tested, since a word count this large may fail other checks as
    // well. The shift binds tighter than the &.
    EXPECT_NE(starter::failed_checks(words) & 1u << 1, 0u);
}

TEST(StarterModel, TinyModelLookups) {
    const auto file = tiny().bytes();
    // The same bytes are loaded for both regions, so any difference below comes from the spelling
    // tables alone.
    auto us = StarterModel::from_blob(file, SpellingRegion::US);
    auto gb = StarterModel::from_blob(file, SpellingRegion::GB);
    ASSERT_TRUE(us && gb);

    // The openers: "<s>" itself is skipped; equal scores by text.
    auto o = starter::next_candidates(*us, std::nullopt, "<s>");
    ASSERT_EQ(o.list.size(), 3u);
    EXPECT_EQ(o.list[0].first, "i");
    EXPECT_EQ(o.list[1].first, "hi");
    EXPECT_EQ(o.list[2].first, "the");
    EXPECT_FLOAT_EQ(o.list[1].second, o.list[2].second);
    // The total still includes the weight of the skipped "<s>", so the three shares add up to less
    // than 1.
    const float total = starter::decode_weight(200, 0.05f) + 2 * starter::decode_weight(150, 0.05f) +
                        starter::decode_weight(90, 0.05f);
    EXPECT_FLOAT_EQ(o.total, total);

    // A pair not in the file: empty with total 0, though "color" alone has successors.
    auto missing = starter::next_candidates(*us, std::string_view("red"), "color");
    EXPECT_TRUE(missing.list.empty());
    EXPECT_EQ(missing.total, 0.0f);

    // A word twice in a list adds up.
    auto after_color = starter::next_candidates(*us, std::nullopt, "color");
    ASSERT_EQ(after_color.list.size(), 2u);
    EXPECT_EQ(after_color.list[0].first, "is");
    // No entry is skipped here, so the shares add up to exactly the whole.
    EXPECT_FLOAT_EQ(after_color.list[0].second + after_color.list[1].second, 1.0f);

    // GB gives UK forms, US the model's own; a UK word before finds the US entries.
    auto us_the = starter::next_candidates(*us, std::string_view("<s>"), "the");
    auto gb_the = starter::next_candidates(*gb, std::string_view("<s>"), "the");
    ASSERT_FALSE(us_the.list.empty());
    EXPECT_EQ(us_the.list[0].first, "color");
    EXPECT_EQ(gb_the.list[0].first, "colour");
    auto gb_next = starter::next_candidates(*gb, std::nullopt, "the");
    std::vector<std::string> words;
    for (auto& [w, s] : gb_next.list) words.push_back(w);
    // "colour" has the largest weight. "centre" and "red" have the same weight byte, 80, and are
    // ordered by text.
    EXPECT_EQ(words, (std::vector<std::string>{"colour", "centre", "red"}));
    // Finding a UK form has to work in both regions; the region only decides which form is
    // returned.
    for (auto* m : {&*us, &*gb}) {
        auto uk = starter::next_candidates(*m, std::nullopt, "colour");
        auto plain = starter::next_candidates(*m, std::nullopt, "color");
        EXPECT_EQ(uk.list, plain.list);
        EXPECT_FLOAT_EQ(uk.total, plain.total);
    }
    // The word is matched without regard to case and as a UK form. It is "color" in the file,
    // which outweighs "red" in this pair's list.
    auto p = starter::probability(*gb, std::string_view("<s>"), "the", "Colour");
    EXPECT_GT(p.score, 0.5f);

    EXPECT_EQ(us->word_text(us->word_count), "");
    EXPECT_EQ(us->word_text(0), "<s>");
    EXPECT_EQ(us->find("red"), 8u);
    // Only a whole word is found, not the beginning of one.
    EXPECT_FALSE(us->find("re"));
    EXPECT_TRUE(us->is_capitalised("africa"));
    EXPECT_FALSE(us->is_capitalised("ok"));
    EXPECT_FALSE(us->is_capitalised("nowhere"));
    // The US model keeps no UK forms for output, yet it found "colour" above, so that lookup uses
    // another table.
    EXPECT_TRUE(us->spelling->uk_forms.empty());
    EXPECT_FALSE(gb->spelling->uk_forms.empty());
}

TEST(StarterModel, DecodeEntriesStopsAtTheSectionEnd) {
    // Two whole entries and two stray bytes. Asking for entries 0 to 5 must return the two whole
    // ones and not read a third.
    std::vector<uint8_t> sec = {1, 0, 0, 10, 2, 0, 1, 0, 3, 0};
    auto e = starter::decode_entries(sec, 0.05f, 0, 5);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].first, 1u);
    EXPECT_EQ(e[1].first, 65538u);
    EXPECT_EQ(e[1].second, 0.0f);
    // A start past the end gives an empty list.
    EXPECT_TRUE(starter::decode_entries(sec, 0.05f, 2, 1).empty());
}

TEST(StarterModel, BadUtf8WordIsEmpty) {
    TinyModel t = tiny();
    // The byte 0xFF cannot occur in UTF-8. The file still loads, because only the reading of that
    // one word is affected.
    t.words[4] = "h\xff";  // still sorts between "color" and "i"
    auto m = StarterModel::from_blob(t.bytes(), SpellingRegion::US);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->word_text(4), "");
}

}  // namespace

namespace {

TEST(StarterSpelling, TablesFromPairsText) {
    using velmo_core::starter::build_spelling_tables;
    const std::string_view text = "color\tcolour\r\nnotab\ncenter\tcentre\ncolor\tcoulor";  // last line without LF
    auto gb = build_spelling_tables(text, velmo_core::typing::SpellingRegion::GB);
    // The first line ends in CR LF, so finding "colour" without the CR shows that it was stripped.
    EXPECT_EQ(gb.model_spelling.at("colour"), "color");
    EXPECT_EQ(gb.model_spelling.at("centre"), "center");
    // This table is keyed by the US word, so the second "color" line replaces the first. The
    // tables keyed by the UK form keep both, which is why uk_forms holds three.
    EXPECT_EQ(gb.region_spelling.at("color"), "coulor");  // a later line under the same key wins
    EXPECT_EQ(gb.uk_forms.size(), 3u);
    EXPECT_FALSE(gb.model_spelling.count("notab"));
    auto us = build_spelling_tables(text, velmo_core::typing::SpellingRegion::US);
    // The US region still fills the way back from UK to US forms; only the tables used for output
    // stay empty.
    EXPECT_EQ(us.model_spelling.at("coulor"), "color");
    EXPECT_TRUE(us.region_spelling.empty());
    EXPECT_TRUE(us.uk_forms.empty());
}

}  // namespace
