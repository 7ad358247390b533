/*
 * Scores how well a typed query fits a name with its numbers, or a thread with several names, and
 * gives no score when a query word fits nowhere. Text is folded to lower case without Latin-1
 * accents, cut into alphanumeric words and held as arrays of characters. The prepared forms keep
 * that work, so one query can be run against many candidates; match_score and score_thread prepare
 * and match in one call. For a thread, each query word takes its best weighted value, the values
 * are added up, and a bonus for recent activity goes on top.
 */
#include "store/find.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace velmo_core::find {

namespace {

using text::next_char;

// The finder's folding table: accented letters of U+00E0..U+00FF to their base letter.
char32_t fold_latin1(char32_t c) {
    if (c < 0xE0 || c > 0xFF) return c;
    switch (c) {
        case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: case 0xE5: return 'a';
        case 0xE7: return 'c';
        case 0xE8: case 0xE9: case 0xEA: case 0xEB: return 'e';
        case 0xEC: case 0xED: case 0xEE: case 0xEF: return 'i';
        case 0xF1: return 'n';
        case 0xF2: case 0xF3: case 0xF4: case 0xF5: case 0xF6: return 'o';
        case 0xF9: case 0xFA: case 0xFB: case 0xFC: return 'u';
        case 0xFD: case 0xFF: return 'y';
        default: return c;  // æ ð ÷ ø þ
    }
}

std::u32string chars_of(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(next_char(s, i));
    return out;
}

bool contains(const std::u32string& s, const std::u32string& p) { return s.find(p) != std::u32string::npos; }

std::size_t ascii_digits(const std::u32string& w) {
    return static_cast<std::size_t>(std::count_if(w.begin(), w.end(), [](char32_t c) { return c >= '0' && c <= '9'; }));
}

// Levenshtein over character arrays with the early exits of within_edit_distance.
bool within(std::u32string_view a, std::u32string_view b, std::size_t k) {
    std::size_t la = a.size(), lb = b.size();
    // One edit changes the length by at most one, so the difference in length is a lower bound on
    // the distance.
    if ((la > lb ? la - lb : lb - la) > k) return false;
    // Two rows of the table; on the stack for the short words of names and queries.
    constexpr std::size_t kShort = 64;
    std::size_t small[2][kShort + 1];
    std::vector<std::size_t> large;
    std::size_t* prev = small[0];
    std::size_t* cur = small[1];
    // Only b sets the row length, so a may be of any size. A row needs lb + 1 cells, the extra one
    // standing for the empty prefix, so 64 characters still fit on the stack.
    if (lb > kShort) {
        large.resize(2 * (lb + 1));
        prev = large.data();
        cur = large.data() + lb + 1;
    }
    for (std::size_t j = 0; j <= lb; ++j) prev[j] = j;
    for (std::size_t i = 1; i <= la; ++i) {
        cur[0] = i;
        std::size_t row_min = cur[0];
        for (std::size_t j = 1; j <= lb; ++j) {
            std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
            row_min = std::min(row_min, cur[j]);
        }
        // The smallest value of a row never drops in later rows, so once it exceeds k the final
        // cell must too.
        if (row_min > k) return false;
        std::swap(prev, cur);
    }
    // The swap left the last filled row in prev. For "jon" and "john" its last cell is 1, one
    // insertion. With an empty a it is still the starting row, and the distance is lb.
    return prev[lb] <= k;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True when every character of w appears in s, in order.
bool scattered(const std::u32string& w, const std::u32string& s) {
    std::size_t at = 0;
    for (char32_t c : w) {
        while (at < s.size() && s[at] != c) ++at;
        if (at == s.size()) return false;
        // Each character of s serves once, so "nn" needs two of them in s.
        ++at;
    }
    return true;
}

}  // namespace

std::string fold(std::string_view t) {
    // Lower-casing goes first because fold_latin1 knows only the small accented letters.
    const std::string lower = text::lower(t);
    std::string out;
    out.reserve(lower.size());
    for (std::size_t i = 0; i < lower.size();) {
        auto b = static_cast<unsigned char>(lower[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        text::append_char(out, fold_latin1(next_char(lower, i)));
    }
    return out;
}

std::vector<std::string> split_words(std::string_view t) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < t.size();) {
        std::size_t at = i;
        char32_t c = next_char(t, i);
        if (text::is_alphanumeric(c)) continue;
        // The word ends where the separator begins, not where it ends. Separators in a row leave
        // at equal to start, so no empty word comes out.
        if (at > start) out.emplace_back(t.substr(start, at - start));
        start = i;
    }
    if (t.size() > start) out.emplace_back(t.substr(start));
    return out;
}

std::vector<std::string> tokenize(std::string_view t) { return split_words(fold(t)); }

// The word must already be folded: only t is lower-cased here, so a word with a capital never
// matches. Whole words are compared, so "ann" is not found in "Anna", and an empty word is never
// found.
bool has_word(std::string_view t, std::string_view word) {
    // Text in ASCII folds to its lower case, and its words are its runs of ASCII letters
    // and digits: compared in place.
    if (std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (std::size_t i = 0, n = t.size(); i < n;) {
            while (i < n && !ascii_alnum(t[i])) ++i;
            std::size_t j = i;
            while (j < n && ascii_alnum(t[j])) ++j;
            if (j - i == word.size() && j > i &&
                std::equal(word.begin(), word.end(), t.begin() + static_cast<std::ptrdiff_t>(i),
                           [](char w, char c) { return w == (c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }))
                return true;
            i = j;
        }
        return false;
    }
    for (const auto& w : tokenize(t))
        if (w == word) return true;
    return false;
}

std::string digits_only(std::string_view t) {
    std::string out;
    for (char c : t)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

// Counts characters rather than bytes, and folds nothing: "é" against "e" is one edit.
bool within_edit_distance(std::string_view a, std::string_view b, std::size_t k) {
    return within(chars_of(a), chars_of(b), k);
}

PreparedName prepare_name(std::string_view name, const std::vector<std::string>& numbers) {
    PreparedName p;
    for (auto& w : tokenize(name)) p.words.push_back(chars_of(w));
    // Only the plain space is dropped, so scattered can run across the words of a name while
    // punctuation stays in place.
    for (char32_t c : chars_of(fold(name)))
        if (c != ' ') p.squeezed.push_back(c);
    for (auto& n : numbers) {
        std::string d = digits_only(n);
        if (!d.empty()) p.digits.push_back(std::move(d));
    }
    return p;
}

PreparedQuery prepare_query(std::string_view query) {
    PreparedQuery p;
    for (auto& w : tokenize(query)) {
        PreparedQuery::Word word;
        word.chars = chars_of(w);
        word.ascii_digits = ascii_digits(word.chars);
        word.text = std::move(w);
        p.words.push_back(std::move(word));
    }
    return p;
}

uint32_t digits_score(const PreparedQuery::Word& word, const std::vector<std::string>& digits) {
    uint32_t score = 0;
    // The word needs three digits or more, and they must be at least half of it: "ab123" passes (6
    // >= 5), "abcd123" does not (6 < 7).
    if (word.ascii_digits >= 3 && 2 * word.ascii_digits >= word.chars.size() && !digits.empty()) {
        const std::string wd = digits_only(word.text);
        for (const std::string& nd : digits) {
            // A match at the end counts most, so a number typed without its leading digits still
            // does well: against 15551234567, "4567" gives 95 and "5551" gives 70.
            if (nd.size() >= wd.size() && nd.compare(nd.size() - wd.size(), wd.size(), wd) == 0) score = std::max(score, 95u);
            else if (nd.find(wd) != std::string::npos) score = std::max(score, 70u);
        }
    }
    return score;
}

uint32_t name_word_score(const PreparedQuery::Word& word, const std::u32string& nw) {
    const std::u32string& w = word.chars;
    const std::size_t c = w.size();
    // One or two characters must match from the start of the word; inside a word or with a typo
    // they would fit too many names.
    if (c <= 2) {
        if (nw == w) return 100;
        return nw.starts_with(w) ? 85 : 0;
    }
    if (nw == w) return 100;
    if (nw.starts_with(w)) return 85;
    if (contains(nw, w)) return 60;
    if (c >= 4) {
        // One edit is allowed for 4 to 7 characters, two from 8 on.
        const std::size_t k = c < 8 ? 1 : 2;
        if (within(w, nw, k)) return 50;
        // Allows a typo in a word not typed to its end: "alexen" is too short for "alexander", but
        // one edit from its first six letters, "alexan".
        if (nw.size() >= c && within(w, std::u32string_view(nw).substr(0, c), k)) return 40;
    }
    return 0;
}

std::optional<uint32_t> match_prepared(const PreparedQuery& query, const PreparedName& name) {
    if (query.words.empty()) return std::nullopt;
    uint64_t sum = 0;
    for (const PreparedQuery::Word& word : query.words) {
        const std::u32string& w = word.chars;
        const std::size_t c = w.size();
        uint32_t score = digits_score(word, name.digits);
        for (const std::u32string& nw : name.words) score = std::max(score, name_word_score(word, nw));
        // Last resort for abbreviations: "jsm" fits "John Smith" through "johnsmith".
        if (score == 0 && c >= 2 && scattered(w, name.squeezed)) score = 20;
        if (score == 0) return std::nullopt;
        sum += score;
    }
    // The mean, rounded down: words scoring 100 and 85 give 92.
    return static_cast<uint32_t>(sum / query.words.size());
}

std::optional<uint32_t> match_score(std::string_view query, std::string_view name,
                                    const std::vector<std::string>& numbers) {
    return match_prepared(prepare_query(query), prepare_name(name, numbers));
}

std::vector<PreparedQuery> prepare_thread_query(std::string_view query) {
    std::vector<PreparedQuery> out;
    // Each word becomes a query of its own, so one may match the title and another the members; a
    // single query would need every word in the same name.
    for (const std::string& w : tokenize(query)) out.push_back(prepare_query(w));
    return out;
}

PreparedCandidate prepare_candidate(const ThreadCandidate& cand) {
    static const std::vector<std::string> kNoNumbers;
    PreparedCandidate p;
    if (!cand.nickname.empty()) p.nickname = prepare_name(cand.nickname, kNoNumbers);
    if (!cand.title.empty()) p.title = prepare_name(cand.title, kNoNumbers);
    // The numbers go with the members alone, so a digit match carries the members' weight.
    p.members = prepare_name(cand.members, cand.numbers);
    return p;
}

uint32_t recency_bonus(int64_t last_ts, int64_t now_ms) {
    if (last_ts <= 0) return 0;
    // A time in the future counts as age zero and earns the full bonus.
    int64_t age = std::max<int64_t>(0, now_ms - last_ts);
    // Starts at 50 and halves every 21 days: 25 after 21 days, 13 after 42 (12.5 rounded).
    double bonus = 50.0 * std::pow(2.0, -(static_cast<double>(age) / 86400000.0) / 21.0);
    return static_cast<uint32_t>(std::clamp(std::round(bonus), 0.0, 4294967295.0));
}

std::optional<uint32_t> score_prepared(const std::vector<PreparedQuery>& words, const PreparedCandidate& names,
                                       const std::vector<bool>& word_hits, const std::vector<bool>& word_whole_hits,
                                       int64_t last_ts, int64_t now_ms) {
    if (words.empty()) return std::nullopt;
    uint64_t total = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        uint32_t value = 0;
        if (names.nickname) {
            auto s = match_prepared(words[i], *names.nickname);
            // Scores below 40 are ignored, which drops the scattered match of 20. The nickname
            // weighs most: 85 becomes 102 here, stays 85 for the title and becomes 68 for the
            // members.
            if (s && *s >= 40) value = std::max(value, *s * 120 / 100);
        }
        if (names.title) {
            auto s = match_prepared(words[i], *names.title);
            if (s && *s >= 40) value = std::max(value, *s);
        }
        {
            auto s = match_prepared(words[i], names.members);
            if (s && *s >= 40) value = std::max(value, *s * 80 / 100);
        }
        // The flags follow the order of words; an index past their end counts as no hit.
        bool hit = i < word_hits.size() && word_hits[i];
        if (hit) {
            bool whole = i < word_whole_hits.size() && word_whole_hits[i];
            // A hit sets a floor and is not added: 57 beats a member match inside a word (60
            // becomes 48) but not one at its start (68).
            value = std::max<uint32_t>(value, whole ? 57 : 45);
        } else if (value == 0) {
            return std::nullopt;
        }
        total += value;
    }
    total += recency_bonus(last_ts, now_ms);
    return static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
}

std::optional<uint32_t> score_thread(std::string_view query, const ThreadCandidate& cand, int64_t now_ms) {
    return score_prepared(prepare_thread_query(query), prepare_candidate(cand), cand.word_hits, cand.word_whole_hits,
                          cand.last_ts, now_ms);
}

}  // namespace velmo_core::find
