// JSON that came from outside the program (a phone's pushed snapshots), read into
// nlohmann values. The library's dump, copy and comparison recurse once per level of
// nesting, so a text nested a few hundred thousand levels deep would overflow a worker's
// stack when shown: its nesting is checked before it is parsed.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace velmo_core::outside {

// Deeper than any honest snapshot nests; the strict reader's limit on phone messages.
inline constexpr int kMaxDepth = 64;

// Whether no array or object in the text lies deeper than max_depth levels, the
// outermost being level 1. Brackets inside strings do not count. A text that is not JSON
// may pass; the parse then refuses it.
bool nesting_within(std::string_view text, int max_depth = kMaxDepth);

// nesting_within at kMaxDepth; a text that nests deeper logs one line naming `what` (once
// for the same text, however often it is read).
bool shallow_enough(std::string_view text, std::string_view what);

// The text parsed; a discarded value when it is not JSON or nests deeper than kMaxDepth.
nlohmann::json parse(std::string_view text, std::string_view what);

}  // namespace velmo_core::outside
