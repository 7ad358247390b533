/*
 * Loads and stores the typing-help settings, picks a spelling region and marks doubtful words in a
 * text. check_text drives the check: word_spans cuts out the words, tokens and is_link_token
 * remove those inside links, and what remains goes to is_known_word and then to
 * predict::context_alternative. Positions are byte offsets into UTF-8 text, and next_char moves
 * the index it is given past the character it decodes, so the scanning loops have no increment of
 * their own. Settings, kept words and message counts come from the Store passed in.
 */
#include "typing/typing.hpp"

#include <algorithm>

#include "core/lexicon.hpp"
#include "core/text.hpp"
#include "store/store.hpp"
#include "typing/predict.hpp"

namespace velmo_core::typing {

namespace {

using text::next_char;

// A failed read and an absent key both give nullopt; `failed` tells them apart. It is only ever
// set to true, so the caller must start it at false.
std::optional<std::string> read_setting(Store& store, std::string_view key, bool* failed = nullptr) {
    auto v = store.get_setting(key);
    if (!v) {
        if (failed) *failed = true;
        return std::nullopt;
    }
    return std::move(*v);
}

}  // namespace

// ---- settings ----

std::optional<TypingLevel> parse_level(std::string_view t) {
    t = text::trim(t);
    // The index becomes the enum value, so level_names must keep the order of TypingLevel. Case
    // counts: " auto " gives Auto, "Auto" gives nullopt.
    for (std::size_t i = 0; i < level_names.size(); ++i)
        if (t == level_names[i]) return static_cast<TypingLevel>(i);
    return std::nullopt;
}

// A typing_level that is absent, unreadable or not a level name falls through to the older keys.
// There, autocorrect "0" with spell_help "0" gives Off, autocorrect "0" with any other or no
// spell_help gives Suggest, and everything else gives Auto.
TypingLevel load_level(Store& store) {
    if (auto v = read_setting(store, kLevelKey))
        if (auto level = parse_level(*v)) return *level;
    auto spell = read_setting(store, kSpellHelpKey);
    bool failed = false;
    auto autocorrect = read_setting(store, kAutocorrectKey, &failed);
    if (failed) return TypingLevel::Auto;
    if (autocorrect && *autocorrect == "0") return spell && *spell == "0" ? TypingLevel::Off : TypingLevel::Suggest;
    return TypingLevel::Auto;
}

// The older keys get values that load_level would map back to the same level: Suggest writes "1"
// and "0", Off writes "0" and "0". Earlier writes are not undone here on failure, but typing_level
// goes first and load_level prefers it, so a partial write still yields the new level.
Status apply_typing_preset(Store& store, TypingLevel level) {
    VELMO_TRY(store.set_setting(kLevelKey, level_names[static_cast<std::size_t>(level)]));
    VELMO_TRY(store.set_setting(kSpellHelpKey, level == TypingLevel::Off ? "0" : "1"));
    return store.set_setting(kAutocorrectKey, level == TypingLevel::Auto ? "1" : "0");
}

std::optional<SpellingRegion> parse_region(std::string_view t) {
    t = text::trim(t);
    if (t.size() != 2) return std::nullopt;
    const std::string up = text::upper(t);
    if (up == "AU") return SpellingRegion::AU;
    if (up == "GB" || up == "UK") return SpellingRegion::GB;
    if (up == "US") return SpellingRegion::US;
    return std::nullopt;
}

SpellingRegion resolve_region(Store& store) {
    if (auto v = read_setting(store, kRegionKey))
        if (auto r = parse_region(*v)) return *r;
    // Leading plus signs are stripped, so "+44" is looked up as "44".
    std::string_view cc = text::trim(store.cc);
    while (!cc.empty() && cc.front() == '+') cc.remove_prefix(1);
    static constexpr std::array<std::string_view, 8> gb2 = {"44", "64", "91", "27", "65", "60", "92", "94"};
    static constexpr std::array<std::string_view, 16> gb3 = {"353", "852", "880", "254", "234", "233", "256", "255",
                                                             "263", "260", "356", "357", "267", "264", "679", "675"};
    // The length picks the list to search. A code of another length, such as "1", or an empty one
    // ends at US.
    const std::size_t n = text::char_count(cc);
    if (n == 2) {
        if (cc == "61") return SpellingRegion::AU;
        if (std::find(gb2.begin(), gb2.end(), cc) != gb2.end()) return SpellingRegion::GB;
    } else if (n == 3) {
        if (std::find(gb3.begin(), gb3.end(), cc) != gb3.end()) return SpellingRegion::GB;
    }
    return SpellingRegion::US;
}

// ---- known words ----

const std::array<std::pair<std::string_view, std::string_view>, 38> contraction_pairs = {{
    {"dont", "don't"},       {"cant", "can't"},       {"wont", "won't"},         {"didnt", "didn't"},
    {"doesnt", "doesn't"},   {"isnt", "isn't"},       {"arent", "aren't"},       {"wasnt", "wasn't"},
    {"werent", "weren't"},   {"hasnt", "hasn't"},     {"havent", "haven't"},     {"hadnt", "hadn't"},
    {"wouldnt", "wouldn't"}, {"couldnt", "couldn't"}, {"shouldnt", "shouldn't"}, {"im", "i'm"},
    {"ive", "i've"},         {"ill", "i'll"},         {"id", "i'd"},             {"youre", "you're"},
    {"youve", "you've"},     {"youll", "you'll"},     {"youd", "you'd"},         {"theyre", "they're"},
    {"theyve", "they've"},   {"theyll", "they'll"},   {"weve", "we've"},         {"thats", "that's"},
    {"whats", "what's"},     {"lets", "let's"},       {"heres", "here's"},       {"theres", "there's"},
    {"hes", "he's"},         {"shes", "she's"},       {"itll", "it'll"},         {"wheres", "where's"},
    {"whos", "who's"},       {"aint", "ain't"},
}};

namespace {

// Lower-cased, with U+2019 as "'".
std::string plain_apostrophes(std::string_view word) {
    std::string low = text::lower(word), out;
    for (std::size_t i = 0; i < low.size();) {
        char32_t c = next_char(low, i);
        text::append_char(out, c == 0x2019 ? U'\'' : c);
    }
    return out;
}

}  // namespace

bool is_contraction(std::string_view word) {
    const std::string w = plain_apostrophes(word);
    // Only the written form is compared: "Don’t" becomes "don't" and matches, while "dont" does
    // not.
    for (auto& [typed, corrected] : contraction_pairs)
        if (w == corrected) return true;
    return false;
}

// The tests that need no store run first, so most store reads are avoided for plain words. A store
// error is returned to the caller, not turned into an answer.
Result<bool> is_known_word(Store& store, std::string_view word) {
    const std::string w = lexicon::fold_word(word);
    if (text::char_count(w) < 3) return true;
    for (std::size_t i = 0; i < w.size();) {
        char32_t c = next_char(w, i);
        // One character that is neither a letter nor an apostrophe, such as a digit, makes the
        // whole word count as known.
        if (c != '\'' && !text::is_letter(c)) return true;
    }
    if (lexicon::is_word(w) || is_contraction(w)) return true;
    auto kept = store.has_user_word(w);
    if (!kept) return std::move(kept).error();
    if (*kept) return true;
    auto docs = store.vocab_doc_count(w);
    if (!docs) return std::move(docs).error();
    // The outer value is the result, the inner one an optional count. No count, or a count of 1,
    // leaves the word unknown.
    return docs->has_value() && **docs >= 2;
}

// ---- the text check ----

namespace {

struct Span {
    std::size_t start, end;
};

bool blocks_before(char32_t c) {
    return (c >= '0' && c <= '9') || c == '#' || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
}

// Narrower than blocks_before: a full stop, colon or hyphen may follow a word, so "done." is still
// checked. In "well-known" the first part is kept and the second is dropped.
bool blocks_after(char32_t c) { return (c >= '0' && c <= '9') || c == '/' || c == '@' || c == '_'; }

bool is_apostrophe(char32_t c) { return c == '\'' || c == 0x2019; }

// The character before byte offset `at` and its own start.
char32_t char_before(std::string_view s, std::size_t at, std::size_t* start = nullptr) {
    // `at` must be above 0, because the step back comes before the test. Bytes of the form
    // 10xxxxxx are UTF-8 continuation bytes, so the loop stops at the character's first byte.
    std::size_t b = at;
    do {
        --b;
    } while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80);
    if (start) *start = b;
    std::size_t i = b;
    return next_char(s, i);
}

std::vector<Span> word_spans(std::string_view s) {
    std::vector<Span> spans;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        char32_t c = next_char(s, i);
        if (!text::is_letter(c)) continue;
        // A word: letters, and apostrophes followed by a letter.
        std::size_t end = i;
        for (;;) {
            if (end >= s.size()) break;
            std::size_t j = end;
            char32_t d = next_char(s, j);
            if (text::is_letter(d)) {
                end = j;
                continue;
            }
            // The apostrophe joins only when a letter follows: "don't" is one word, while "dogs' "
            // ends before the apostrophe.
            if (is_apostrophe(d) && j < s.size()) {
                std::size_t k = j;
                if (text::is_letter(next_char(s, k))) {
                    end = j;
                    continue;
                }
            }
            break;
        }
        i = end;
        bool keep = true;
        if (at > 0) {
            std::size_t pstart = 0;
            char32_t p = char_before(s, at, &pstart);
            if (blocks_before(p)) {
                // A full stop after white space lets the word through (not at the text's start).
                bool let_through = p == '.' && pstart > 0 && text::is_white_space(char_before(s, pstart));
                if (!let_through) keep = false;
            }
        }
        // A word touching the end of the text is left out, so "helo" gives nothing until another
        // character, such as a space, follows it.
        if (end >= s.size()) {
            keep = false;
        } else {
            std::size_t j = end;
            if (blocks_after(next_char(s, j))) keep = false;
        }
        if (keep) spans.push_back({at, end});
    }
    return spans;
}

bool is_link_token(std::string_view tok) {
    static constexpr std::array<std::string_view, 9> suffixes = {"au", "uk", "io", "co", "com", "org", "net", "gov", "edu"};
    const std::string low = text::lower(tok);
    if (low.find("://") != std::string::npos || low.find("www.") != std::string::npos) return true;
    if (tok.find('@') != std::string_view::npos || tok.find('#') != std::string_view::npos) return true;
    std::size_t dot = tok.rfind('.');
    if (dot == std::string_view::npos) return false;
    // For "example.com)," this starts as "com),", and the loop below cuts it to "com", which is in
    // the list.
    std::string_view last = tok.substr(dot + 1);
    // Trailing characters that are neither letters nor digits are dropped.
    while (!last.empty()) {
        std::size_t st = 0;
        char32_t c = char_before(last, last.size(), &st);
        if (text::is_alphanumeric(c)) break;
        last = last.substr(0, st);
    }
    return std::find(suffixes.begin(), suffixes.end(), last) != suffixes.end();
}

// The byte ranges of the white-space separated tokens of a text.
std::vector<Span> tokens(std::string_view s) {
    std::vector<Span> out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t at = i;
        char32_t c = next_char(s, i);
        if (text::is_white_space(c)) continue;
        std::size_t end = i;
        while (end < s.size()) {
            std::size_t j = end;
            if (text::is_white_space(next_char(s, j))) break;
            end = j;
        }
        out.push_back({at, end});
        i = end;
    }
    return out;
}

bool all_upper(std::string_view w) {
    // One character that is not a capital fails the word: "NASA" passes, "DON'T" does not because
    // of its apostrophe.
    for (std::size_t i = 0; i < w.size();)
        if (!text::is_upper_letter(next_char(w, i))) return false;
    return true;
}

bool at_sentence_start(std::string_view s, std::size_t start) {
    std::string_view before = s.substr(0, start);
    // Trailing white space removed.
    while (!before.empty()) {
        std::size_t st = 0;
        char32_t c = char_before(before, before.size(), &st);
        if (!text::is_white_space(c)) break;
        before = before.substr(0, st);
    }
    if (before.empty()) return true;
    // Looking at one byte is enough, since the last byte of a multi-byte UTF-8 character never
    // equals an ASCII mark. A quote or bracket after the full stop hides it, so the answer is then
    // false.
    char last = before.back();
    return last == '.' || last == '!' || last == '?';
}

}  // namespace

std::vector<TypingIssue> check_text(Store& store, const predict::Predictor& predictor, std::string_view s) {
    std::vector<Span> spans = word_spans(s);
    // word_spans alone would keep "example" from "example.com", as a full stop may follow a word.
    // Whole tokens are needed to recognise the link and drop the words in it.
    std::vector<Span> links;
    for (auto& t : tokens(s))
        if (is_link_token(s.substr(t.start, t.end - t.start))) links.push_back(t);
    std::erase_if(spans, [&](const Span& w) {
        return std::any_of(links.begin(), links.end(), [&](const Span& l) { return w.start >= l.start && w.end <= l.end; });
    });
    // Spans are in text order, so this keeps the 80 nearest the end: of 100 words, the first 20
    // go.
    if (spans.size() > 80) spans.erase(spans.begin(), spans.end() - 80);

    std::vector<TypingIssue> issues;
    for (std::size_t k = 0; k < spans.size(); ++k) {
        const Span& sp = spans[k];
        std::string_view word = s.substr(sp.start, sp.end - sp.start);
        if (text::char_count(word) <= 2) continue;
        if (all_upper(word)) continue;
        std::size_t i0 = 0;
        // A capital inside a sentence, as in a name, skips the word. At a sentence start the
        // capital tells nothing, so the word is checked.
        if (text::is_upper_letter(next_char(word, i0)) && !at_sentence_start(s, sp.start)) continue;
        const std::string m = plain_apostrophes(word);
        auto known = is_known_word(store, m);
        // A failed lookup counts as known, so a store error never marks a word as an unknown
        // spelling; the context test still runs.
        bool k_ok = !known || *known;
        if (!k_ok) {
            // A word found in the starter model is not reported as unknown but goes on to the
            // context test. The model pointer may be null.
            bool starter = predictor.starter_model && predictor.starter_model->contains(m);
            if (!starter && !is_contraction(m)) {
                issues.push_back({sp.start, sp.end, false});
                continue;
            }
        }
        std::optional<std::string_view> next;
        // The next word comes from the filtered spans, so links and blocked words are passed over,
        // while the text before the word is handed on unfiltered. The last span has no next word.
        if (k + 1 < spans.size()) next = s.substr(spans[k + 1].start, spans[k + 1].end - spans[k + 1].start);
        if (predict::context_alternative(predictor, s.substr(0, sp.start), m, next))
            issues.push_back({sp.start, sp.end, true});
    }
    return issues;
}

}  // namespace velmo_core::typing
