// Message search, the ranking of rows: each body folded as the words are, scored by how well
// it holds the query's words (a token, the start of one, anywhere) and phrases, and the rows
// ordered by score, then newest first.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "store/store_search.hpp"
#include "store/store_search_internal.hpp"

namespace velmo_core::store {

namespace {

using text::next_char;

// Folds a body into out (reused between rows); ASCII bodies take a short path.
// The body folded as the words are; true when it is all ASCII.
bool fold_body(std::string_view body, std::string& out) {
    bool ascii = true;
    for (char c : body)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (!ascii) {
        out = text::fold_text(body);
        return false;
    }
    out.assign(body);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return true;
}

// A row's score: 2 x the weakest level of the words, +1 when the body holds the words as
// one text, +1 for each phrase it holds.
int32_t rank_score(const std::string& B, bool ascii, const std::vector<std::string>& W,
                   const std::optional<std::string>& J, const std::vector<std::string>& Q, std::vector<int>& levels) {
    if (ascii) ascii_word_levels(B, W, levels);
    else word_levels(B, W, levels);
    int m = 3;
    for (int level : levels) m = std::min(m, level);
    int32_t score = 2 * m;
    if (J && B.find(*J) != std::string::npos) ++score;
    for (const auto& q : Q)
        if (B.find(q) != std::string::npos) ++score;
    return score;
}

}  // namespace

void word_levels(std::string_view B, const std::vector<std::string>& W, std::vector<int>& levels) {
    levels.assign(W.size(), 0);
    bool any_token = false;
    // Whether the character at i is alphanumeric; i moves past it.
    auto alnum_at = [&B](std::size_t& i) {
        auto b = static_cast<unsigned char>(B[i]);
        if (b < 0x80) {
            ++i;
            return ascii_alnum(b);
        }
        return text::is_alphanumeric(next_char(B, i));
    };
    for (std::size_t i = 0; i < B.size();) {
        std::size_t at = i;
        if (!alnum_at(i)) continue;
        // A maximal run of alphanumeric characters from `at`.
        std::size_t end = i;
        while (end < B.size()) {
            std::size_t k = end;
            if (!alnum_at(k)) break;
            end = k;
        }
        std::string_view token = B.substr(at, end - at);
        any_token = true;
        for (std::size_t w = 0; w < W.size(); ++w) {
            if (levels[w] == 3) continue;
            if (token == W[w]) levels[w] = 3;
            else if (token.size() > W[w].size() && token.compare(0, W[w].size(), W[w]) == 0) levels[w] = 2;
        }
        i = end;
    }
    for (std::size_t w = 0; w < W.size(); ++w)
        if (levels[w] == 0 || !any_token) levels[w] = B.find(W[w]) != std::string_view::npos ? 1 : 0;
}

void ascii_word_levels(std::string_view B, const std::vector<std::string>& W, std::vector<int>& levels) {
    levels.assign(W.size(), 0);
    for (std::size_t w = 0; w < W.size(); ++w) {
        const std::string_view word = W[w];
        // A word holding anything but letters and digits is never a token nor begins one.
        const bool alnum = std::all_of(word.begin(), word.end(), [](char c) { return ascii_alnum(static_cast<unsigned char>(c)); });
        int level = 0;
        for (std::size_t p = B.find(word); p != std::string_view::npos && level < 3; p = B.find(word, p + 1)) {
            level = std::max(level, 1);
            if (!alnum || (p > 0 && ascii_alnum(static_cast<unsigned char>(B[p - 1])))) continue;
            const std::size_t end = p + word.size();
            level = end == B.size() || !ascii_alnum(static_cast<unsigned char>(B[end])) ? 3 : 2;
        }
        levels[w] = level;
    }
}

void rank_rows(std::vector<MessageRow>& rows, const std::vector<std::string>& words,
               const std::vector<std::string>& phrases) {
    std::vector<std::string> W, Q;
    for (const auto& w : words) {
        std::string f = text::fold_text(w);
        if (!f.empty()) W.push_back(std::move(f));
    }
    for (const auto& p : phrases) {
        std::string f = without_quotes(text::fold_text(p));
        if (!f.empty()) Q.push_back(std::move(f));
    }
    if (rows.size() < 2 || (W.empty() && Q.empty())) return;
    std::optional<std::string> J;
    if (W.size() >= 2) J = fmt::format("{}", fmt::join(W, " "));

    std::vector<int32_t> scores(rows.size());
    std::string folded;
    std::vector<int> levels;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool ascii = fold_body(rows[i].body, folded);
        scores[i] = rank_score(folded, ascii, W, J, Q, levels);
    }
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (scores[a] != scores[b]) return scores[a] > scores[b];
        return rows[a].ts > rows[b].ts;
    });
    std::vector<MessageRow> sorted;
    sorted.reserve(rows.size());
    for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

}  // namespace velmo_core::store
