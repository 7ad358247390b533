/*
 * Scores how well a typed query matches a name with its numbers, or a whole thread, and gives no
 * score when a word of the query finds nothing. Text is first folded to lower-case base letters
 * and split at characters that are not alphanumeric, so query and name meet in the same form.
 * match_score averages the best score of each query word. score_thread runs it word by word over
 * the thread's fields, adds up the weighted results and gives recent threads a bonus.
 */
#include "core/find.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace velmo_core::find {

namespace {

using text::next_char;

// The finder's folding table: accented letters of U+00E0..U+00FF to their base letter.
char32_t fold_latin1(char32_t c) {
    // The table lists small letters only, because fold() runs text::lower before this.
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
bool within(const std::u32string& a, const std::u32string& b, std::size_t k) {
    std::size_t la = a.size(), lb = b.size();
    // The difference in length is the least number of edits possible.
    if ((la > lb ? la - lb : lb - la) > k) return false;
    // Two rows are enough: prev[j] is the distance from the first i - 1 characters of a to the
    // first j of b.
    std::vector<std::size_t> prev(lb + 1), cur(lb + 1);
    for (std::size_t j = 0; j <= lb; ++j) prev[j] = j;
    for (std::size_t i = 1; i <= la; ++i) {
        cur[0] = i;
        std::size_t row_min = cur[0];
        for (std::size_t j = 1; j <= lb; ++j) {
            std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
            row_min = std::min(row_min, cur[j]);
        }
        // Later rows cannot fall below the smallest value of this one.
        if (row_min > k) return false;
        std::swap(prev, cur);
    }
    return prev[lb] <= k;
}

// True when every character of w appears in s, in order.
bool scattered(const std::u32string& w, const std::u32string& s) {
    std::size_t at = 0;
    for (char32_t c : w) {
        while (at < s.size() && s[at] != c) ++at;
        if (at == s.size()) return false;
        // Moving past the match makes each letter need its own place: "aa" is not found in "a".
        ++at;
    }
    return true;
}

}  // namespace

std::string fold(std::string_view t) {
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
        // A separator right after another would give an empty piece, which is dropped: "ab, cd"
        // gives "ab" and "cd".
        if (at > start) out.emplace_back(t.substr(start, at - start));
        start = i;
    }
    if (t.size() > start) out.emplace_back(t.substr(start));
    return out;
}

std::vector<std::string> tokenize(std::string_view t) { return split_words(fold(t)); }

std::string digits_only(std::string_view t) {
    std::string out;
    for (char c : t)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

bool within_edit_distance(std::string_view a, std::string_view b, std::size_t k) {
    return within(chars_of(a), chars_of(b), k);
}

std::optional<uint32_t> match_score(std::string_view query, std::string_view name,
                                    const std::vector<std::string>& numbers) {
    const std::vector<std::string> qwords = tokenize(query);
    // Also keeps the average at the end from dividing by zero.
    if (qwords.empty()) return std::nullopt;
    std::vector<std::u32string> nwords;
    for (auto& w : tokenize(name)) nwords.push_back(chars_of(w));
    // The folded name without its spaces, for scattered letters.
    std::u32string squeezed;
    for (char32_t c : chars_of(fold(name)))
        if (c != ' ') squeezed.push_back(c);
    std::vector<std::string> ndigits;
    for (auto& n : numbers) {
        std::string d = digits_only(n);
        if (!d.empty()) ndigits.push_back(std::move(d));
    }

    uint64_t sum = 0;
    for (const std::string& word : qwords) {
        const std::u32string w = chars_of(word);
        const std::size_t c = w.size();
        uint32_t score = 0;
        auto raise = [&](uint32_t v) { score = std::max(score, v); };

        const std::size_t digits = ascii_digits(w);
        // A word counts as a number when it has three digits or more and they make up at least
        // half of it: "ab123" does (6 >= 5), "abcd123" does not (6 < 7).
        if (digits >= 3 && 2 * digits >= c && !ndigits.empty()) {
            const std::string wd = digits_only(word);
            for (const std::string& nd : ndigits) {
                // The end of a number ranks above its middle: against "0123456", "456" scores 95
                // and "234" scores 70.
                if (nd.size() >= wd.size() && nd.compare(nd.size() - wd.size(), wd.size(), wd) == 0) raise(95);
                else if (nd.find(wd) != std::string::npos) raise(70);
            }
        }

        for (const std::u32string& nw : nwords) {
            // One or two letters turn up inside many names, so they must be a whole word or its
            // beginning.
            if (c <= 2) {
                if (nw == w) raise(100);
                else if (nw.starts_with(w)) raise(85);
                continue;
            }
            if (nw == w) {
                raise(100);
            } else if (nw.starts_with(w)) {
                raise(85);
            } else if (contains(nw, w)) {
                raise(60);
            } else if (c >= 4) {
                // One edit is allowed for 4 to 7 characters, two from 8. The second test looks at
                // the start of the name word, for a query word still being typed: "alexend" is one
                // edit from the "alexand" of "alexander" and scores 40.
                const std::size_t k = c < 8 ? 1 : 2;
                if (within(w, nw, k)) raise(50);
                else if (nw.size() >= c && within(w, nw.substr(0, c), k)) raise(40);
            }
        }

        // Last resort: "jsm" is scattered through "johnsmith".
        if (score == 0 && c >= 2 && scattered(w, squeezed)) score = 20;
        if (score == 0) return std::nullopt;
        sum += score;
    }
    // Rounded down: 100 and 85 give 92.
    return static_cast<uint32_t>(sum / qwords.size());
}

std::optional<uint32_t> score_thread(std::string_view query, const ThreadCandidate& cand, int64_t now_ms) {
    const std::vector<std::string> words = tokenize(query);
    if (words.empty()) return std::nullopt;
    static const std::vector<std::string> kNoNumbers;
    uint64_t total = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        uint32_t value = 0;
        if (!cand.nickname.empty()) {
            auto s = match_score(w, cand.nickname, kNoNumbers);
            // The limit of 40 drops scattered matches (20). An exact word weighs 120 in the
            // nickname, 100 in the title and 80 among the members.
            if (s && *s >= 40) value = std::max(value, *s * 120 / 100);
        }
        if (!cand.title.empty()) {
            auto s = match_score(w, cand.title, kNoNumbers);
            if (s && *s >= 40) value = std::max(value, *s);
        }
        {
            auto s = match_score(w, cand.members, cand.numbers);
            if (s && *s >= 40) value = std::max(value, *s * 80 / 100);
        }
        // The hit lists follow the word order of tokenize(query); a word past their end counts as
        // no hit.
        bool hit = i < cand.word_hits.size() && cand.word_hits[i];
        if (hit) {
            bool whole = i < cand.word_whole_hits.size() && cand.word_whole_hits[i];
            // A hit sets a floor: a member match of 60 weighs 48 and rises to 57 on a whole hit,
            // while one of 85 weighs 68 and stays.
            value = std::max<uint32_t>(value, whole ? 57 : 45);
        } else if (value == 0) {
            return std::nullopt;
        }
        total += value;
    }
    if (cand.last_ts > 0) {
        int64_t age = std::max<int64_t>(0, now_ms - cand.last_ts);
        // The bonus halves every 21 days: 50 now, 25 after 21 days, 13 after 42 (12.5 rounded). A
        // time in the future counts as age 0.
        double bonus = 50.0 * std::pow(2.0, -(static_cast<double>(age) / 86400000.0) / 21.0);
        bonus = std::clamp(std::round(bonus), 0.0, 4294967295.0);
        total += static_cast<uint64_t>(bonus);
    }
    // A sum, not an average, so totals compare only within one query.
    return static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
}

}  // namespace velmo_core::find
