// What the message search's files (store_search*.cpp) share: small text helpers, the
// spelling cache's answer for a widened expression, and the walk per conversation that
// Store::search_messages_per_thread runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "store/store_search.hpp"

namespace velmo_core::store {

inline std::string without_quotes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '"') out.push_back(c);
    return out;
}

inline std::string in_quotes(std::string_view s) { return fmt::format("\"{}\"", s); }

inline bool ascii_alnum(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z'); }

// matches_outside, answered from the spelling cache when the same expression was asked about
// the same rows since the store last changed: the answer depends on nothing else.
Result<bool> kept_matches_outside(Store& s, const std::string& match_expr, const std::unordered_set<int64_t>& have);

// A query text as the index's tokens: found in a row when they stand one after another among
// the row's tokens, the last one as the beginning of a token when `prefix` ("w"* in the
// match expression), else whole.
struct TokenRun {
    std::vector<std::string> tokens;
    bool prefix = false;
};
// Every group needs one of its runs: what the expression `("a"* OR "b") AND "c"*` asks.
using RowMatch = std::vector<std::vector<TokenRun>>;

// The match of a plan's words (each `"w"*`, or `"w"` for one character), with each word's
// alternatives (`"term"`) when given; none when a word or an alternative gives no token.
std::optional<RowMatch> row_match(IndexTokenizer& tk, const SearchPlan& plan,
                                  const std::vector<std::vector<TermCandidate>>* alts);

using PerThread = std::unordered_map<int64_t, std::vector<MessageRow>>;

// What run_search_per_thread(query, threads, limit) gives, where `match` tells a row as the
// query's expression does: each conversation's newest messages walked, newest first, while
// walking the rest is cheaper (by the share of rows matched so far) than the query's walk of
// every hit of the expression in the store, which then answers for the conversations left.
Result<PerThread> walk_or_query(Store& s, const SearchPlan& query, const RowMatch& match, IndexTokenizer& tk,
                                const std::vector<int64_t>& threads, uint32_t limit, ThreadWalkStats* stats);

}  // namespace velmo_core::store
