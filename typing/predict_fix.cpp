// Autocorrect of the word just typed: contractions written out, the pronoun I, and a
// capital at the start of a sentence.
#include <algorithm>

#include "core/text.hpp"
#include "store/store.hpp"
#include "typing/predict.hpp"
#include "typing/typing.hpp"

namespace velmo_core::predict {

namespace {

// Typed forms that are always written out (the others are words of their own, or ambiguous).
constexpr std::array<std::string_view, 26> kAlwaysExpanded = {
    "im",     "ive",    "dont",   "cant",   "isnt",    "weve",    "itll",    "didnt",   "arent",
    "wasnt",  "hasnt",  "hadnt",  "youre",  "youve",   "youll",   "thats",   "whats",   "doesnt",
    "werent", "havent", "theyre", "theyve", "theyll",  "wouldnt", "couldnt", "shouldnt"};

// Correction waits for one of these characters after the word, so a word still being typed is left
// alone.
bool is_fix_trigger(char32_t c) {
    return text::is_white_space(c) || c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?';
}

}  // namespace

std::string capitalise_first(std::string_view s) { return text::capitalise_first(s); }

// True after at least 30 messages that open with a letter, when more than half of them open in
// lower case. With 40 such messages, 20 in lower case are not enough (40 < 40 fails) and 21 are.
// Predictor::learn keeps both counts.
bool lowercase_habit(const Predictor& p) {
    return p.letter_starts >= 30 && p.letter_starts < 2 * p.lowercase_starts;
}

// Looks at the word just before the final trigger character. The positions s and e in the result
// count characters, not bytes, and e leaves the trigger out.
std::optional<WordFix> autocorrect_last_word(std::string_view text, Store& store, const Predictor& p,
                                             bool lowercase_habit) {
    std::u32string c;
    for (std::size_t i = 0; i < text.size();) c.push_back(text::next_char(text, i));
    const std::size_t n = c.size();
    if (n < 2 || !is_fix_trigger(c[n - 1])) return std::nullopt;
    const std::size_t e = n - 1;
    if (!(text::is_letter(c[e - 1]) || c[e - 1] == '\'')) return std::nullopt;
    std::size_t s = e;
    while (s > 0 && (text::is_letter(c[s - 1]) || c[s - 1] == '\'' || c[s - 1] == 0x2019)) --s;
    if (s > 0) {
        const char32_t q = c[s - 1];
        if (q >= '0' && q <= '9') return std::nullopt;
        // These characters mean the letters are the tail of something longer, such as a tag, a
        // path or an address. A dot with white space before it is the exception, while a dot that
        // opens the text still refuses.
        if (q == '#' || q == '-' || q == '.' || q == '/' || q == ':' || q == '@' || q == '_') {
            const bool let_through = q == '.' && s - 1 >= 1 && text::is_white_space(c[s - 2]);
            if (!let_through) return std::nullopt;
        }
    }
    // The curly apostrophe is folded to the plain one so that the lookups below can match. The
    // length in characters stays the same, so s and e still fit the original text.
    std::string typed;
    for (std::size_t i = s; i < e; ++i) text::append_char(typed, c[i] == 0x2019 ? U'\'' : c[i]);
    const std::string lower = text::lower(typed);

    if (auto kept = store.has_user_word(lower); kept && *kept) return std::nullopt;
    std::optional<std::string_view> fix;
    for (auto& [t, corrected] : typing::contraction_pairs)
        if (lower == t) fix = corrected;
    if (fix) {
        const uint32_t habit = p.word_count(lower);
        // Leaves a form the user has learned at least 5 times and uses more than the corrected
        // one. Counts of 7 against 6 keep the typed form, 6 against 6 do not.
        if (habit >= 5 && habit > p.word_count(*fix)) return std::nullopt;
    }

    bool sentence_start = false;
    {
        // Plain spaces alone are skipped on the way back. A newline starts a sentence by itself,
        // but a full stop needs a space after it, so the second part of "a.b" does not count as a
        // start.
        std::size_t i = s, spaces = 0;
        while (i > 0 && c[i - 1] == ' ') {
            --i;
            ++spaces;
        }
        if (i == 0) {
            sentence_start = true;
        } else {
            const char32_t q = c[i - 1];
            sentence_start = q == '\n' || ((q == '.' || q == '!' || q == '?') && spaces > 0);
        }
    }

    auto made = [&](std::string with) { return WordFix{s, e, std::move(with)}; };
    // Runs before the lowercase_habit test, so the pronoun gets its capital even for users who
    // write in lower case. The size test lets "i'm" in and keeps a bare "i'" out.
    if (lower == "i" || (lower.size() > 2 && lower.compare(0, 2, "i'") == 0)) {
        std::string with = capitalise_first(lower);
        if (with == typed) return std::nullopt;
        return made(with);
    }
    // Both conditions are needed: the list says the form may be expanded, the pair table supplies
    // the text. Forms found just in the table fall through to the capital rule below.
    if (std::find(kAlwaysExpanded.begin(), kAlwaysExpanded.end(), lower) != kAlwaysExpanded.end() && fix) {
        std::string with(*fix);
        if (with.compare(0, 2, "i'") == 0 || sentence_start || text::is_upper_letter(c[s]))
            with = capitalise_first(with);
        return made(with);
    }
    // What remains is the sentence capital. It asks for at least two characters, all in lower
    // case, and a word the lexicon knows, so unknown words and mixed case such as "iPhone" stay as
    // typed.
    if (lowercase_habit || !sentence_start || e - s < 2) return std::nullopt;
    for (std::size_t i = s; i < e; ++i)
        if (!text::is_lowercase(c[i])) return std::nullopt;
    if (!lexicon::is_word(lower)) return std::nullopt;
    return made(capitalise_first(typed));
}

}  // namespace velmo_core::predict
