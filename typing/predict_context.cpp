// Words that are real but likely wrong in place: the context word check and the rules
// for confusable neighbouring words.
#include <algorithm>

#include "core/text.hpp"
#include "typing/predict.hpp"

namespace velmo_core::predict {

// A word can stand in more than one group, as "to", "whole" and "of" do, and
// alternative_candidates gathers the members of each matching group. Entries are compared with a
// lowered word, so new ones must be lower case. Their order here is the order in which candidates
// are tried, which matters when two score the same.
const std::array<std::vector<std::string_view>, 90> confusion_groups = {{
    {"their", "there", "they're"}, {"your", "you're"}, {"its", "it's"}, {"to", "too", "two"}, {"then", "than"},
    {"were", "where", "we're", "wear"}, {"whose", "who's"}, {"loose", "lose"}, {"affect", "effect"},
    {"accept", "except"}, {"quite", "quiet"}, {"weather", "whether"}, {"by", "buy", "bye"}, {"hear", "here"},
    {"write", "right"}, {"no", "know"}, {"now", "know"}, {"new", "knew"}, {"of", "off"}, {"past", "passed"},
    {"lead", "led"}, {"form", "from"}, {"son", "soon", "sun"}, {"grate", "great"}, {"break", "brake"},
    {"peace", "piece"}, {"plain", "plane"}, {"principal", "principle"}, {"stationary", "stationery"},
    {"advice", "advise"}, {"brought", "bought"}, {"choose", "chose"}, {"dessert", "desert"},
    {"farther", "further"}, {"fair", "fare"}, {"hole", "whole"}, {"knight", "night"}, {"mail", "male"},
    {"meat", "meet"}, {"one", "won"}, {"pair", "pear"}, {"rain", "reign"}, {"sea", "see"}, {"sale", "sail"},
    {"steal", "steel"}, {"tail", "tale"}, {"wait", "weight"}, {"way", "weigh"}, {"weak", "week"},
    {"wood", "would"}, {"allowed", "aloud"}, {"bored", "board"}, {"cent", "sent", "scent"},
    {"close", "clothes"}, {"die", "dye"}, {"flower", "flour"}, {"heard", "herd"}, {"him", "hymn"},
    {"hour", "our"}, {"idle", "idol"}, {"made", "maid"}, {"pause", "paws"}, {"role", "roll"}, {"some", "sum"},
    {"threw", "through"}, {"though", "thought", "through"}, {"too", "to"}, {"use", "used"},
    {"want", "won't", "wont"}, {"whole", "hole"}, {"who", "how"}, {"quit", "quite"}, {"from", "form"},
    {"loan", "lone"}, {"lend", "lent"}, {"of", "have"}, {"is", "it"}, {"in", "on"}, {"an", "and"}, {"at", "it"},
    {"the", "they"}, {"be", "by"}, {"he", "the"}, {"me", "my"}, {"or", "of"}, {"so", "see"}, {"not", "now"},
    {"bit", "but"}, {"got", "get"}, {"but", "put"},
}};

namespace {

// Facts about the typed word that do not change between candidates, worked out once and handed to
// accept. score rates the word against the text before it, right against the word after it, and
// right is 0 when nothing follows. The reference and the views borrow the caller's data, so a
// value must not outlive that call.
struct TypedContext {
    const Predictor& p;
    std::string_view before;
    std::optional<std::string_view> next;
    uint32_t evidence;
    float score;
    float right;
};

// Returns the candidate's left score plus its right score, or nothing when the candidate is
// refused. The sum is what context_alternative compares.
std::optional<float> accept(const TypedContext& t, std::string_view candidate) {
    const auto& tu = t.p.tuning;
    const float c = t.p.context_score(t.before, candidate).score;
    const float d = t.next ? t.p.right_context_score(candidate, *t.next) : 0.0f;
    // This test looks at the typed word alone: with too little evidence about the context, or a
    // typed word that already fits well enough, no candidate can pass.
    if (t.evidence < tu.alt_min_evidence || t.score >= tu.alt_typed_ceiling) return std::nullopt;
    bool ok = c >= tu.alt_floor;
    // Support from the right replaces the plain floor test, even when that test has passed. The
    // candidate then needs a left score of 0.2, or a right score more than four times that of the
    // typed word. With d at 0.05, a typed right score of 0.01 passes (0.04 < 0.05), while 0.02
    // fails (0.08) unless c reaches 0.2.
    if (d >= 0.02f && c >= 0.4f * tu.alt_floor) ok = (c >= 0.2f) || (4 * t.right < d);
    // These four words are offered only when a following word is there to be weighed as well.
    if (!t.next && (candidate == "to" || candidate == "of" || candidate == "get" || candidate == "not"))
        return std::nullopt;
    if (!ok) return std::nullopt;
    return c + d;
}

}  // namespace

// Expects a lower-case word. Group members come first, in table order, followed by the real words
// made by swapping two neighbouring letters. add drops repeats, so "from" appears once for "form"
// although both routes can produce it.
std::vector<std::string> alternative_candidates(std::string_view w) {
    std::vector<std::string> candidates;
    auto add = [&](std::string c) {
        if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(std::move(c));
    };
    for (auto& group : confusion_groups) {
        if (std::find(group.begin(), group.end(), w) == group.end()) continue;
        for (auto m : group)
            if (m != w) add(std::string(m));
    }
    // Decoding to whole characters lets the swap move an accented letter as one unit; swapping
    // bytes would break its encoding.
    std::u32string chars;
    for (std::size_t i = 0; i < w.size();) chars.push_back(text::next_char(w, i));
    for (std::size_t i = 0; i + 1 < chars.size(); ++i) {
        std::u32string s = chars;
        std::swap(s[i], s[i + 1]);
        if (s == chars) continue;
        std::string out;
        for (char32_t c : s) text::append_char(out, c);
        if (lexicon::is_word(out)) add(std::move(out));
    }
    return candidates;
}

std::optional<Alternative> context_alternative(const Predictor& p, std::string_view before, std::string_view word,
                                               std::optional<std::string_view> next) {
    const auto typed = p.context_score(before, word);
    const std::string w = text::lower(word);

    const std::vector<std::string> candidates = alternative_candidates(w);

    // The right score is taken for the typed word in the same way as accept takes it for a
    // candidate, so that the two can be compared.
    TypedContext t{p, before, next, typed.evidence, typed.score, next ? p.right_context_score(w, *next) : 0.0f};
    std::optional<Alternative> best;
    for (auto& c : candidates) {
        auto s = accept(t, c);
        // The comparison lets a later candidate replace an earlier one with an equal score, so the
        // order from alternative_candidates decides ties.
        if (s && (!best || *s >= best->score)) best = Alternative{c, *s};
    }
    return best;
}

namespace {

// A row matches when one neighbour is in first and the other in second. fixes_first tells which of
// the two words result replaces.
struct Rule {
    std::vector<std::string_view> first;
    std::vector<std::string_view> second;
    std::string_view result;
    bool fixes_first;
};

// Built on the first call and kept from then on. The views point at string literals, so they stay
// valid. confusable_fix takes the first row that matches, so order counts if rows ever overlap.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> r = {
        {{"its"}, {"a", "so", "not", "been", "very", "just", "time", "going"}, "it's", true},
        {{"your"}, {"a", "so", "not", "late", "very", "going", "right", "wrong", "welcome"}, "you're", true},
        {{"their"}, {"is", "are", "was", "were", "will"}, "there", true},
        {{"whose"}, {"going", "there", "coming"}, "who's", true},
        {{"to"}, {"much", "many", "late", "early"}, "too", true},
        {{"to", "you", "dont", "will"}, {"loose"}, "lose", false},
        {{"must", "could", "would", "might", "should"}, {"of"}, "have", false},
        {{"more", "less", "worse", "better", "rather", "bigger", "smaller"}, {"then"}, "than", false},
    };
    return r;
}

bool starts_upper(std::string_view s) {
    if (s.empty()) return false;
    std::size_t i = 0;
    return text::is_upper_letter(text::next_char(s, i));
}

}  // namespace

// Trims and lowers both words before the lookup. "Your" and "welcome" give "You're" for the first
// word, and "could" and "of" give "have" for the second.
std::optional<ConfusableFix> confusable_fix(std::string_view first, std::string_view second) {
    const std::string a = text::lower(text::trim(first)), b = text::lower(text::trim(second));
    // A quick way out that has to agree with the table: its first words run from 2 letters ("to")
    // to 7 ("smaller"). A longer or shorter one added there would not be reached until this range
    // is widened.
    if (a.size() < 2 || a.size() > 7) return std::nullopt;
    for (auto& r : rules()) {
        if (std::find(r.first.begin(), r.first.end(), a) == r.first.end()) continue;
        if (std::find(r.second.begin(), r.second.end(), b) == r.second.end()) continue;
        // The replacement keeps the capital of the word it replaces.
        std::string_view replaced = r.fixes_first ? first : second;
        ConfusableFix f{std::string(r.result), r.fixes_first};
        if (starts_upper(replaced)) f.with = text::capitalise_first(f.with);
        return f;
    }
    return std::nullopt;
}

}  // namespace velmo_core::predict
