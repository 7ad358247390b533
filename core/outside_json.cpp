/*
 * Checks the nesting of JSON text before handing it to the parser. One scan without recursion
 * counts open brackets, and text over the limit is logged and becomes a discarded value. The rest
 * is parsed with exceptions off, so malformed text gives a discarded value too.
 */
#include "core/outside_json.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/log.hpp"

namespace velmo_core::outside {

bool nesting_within(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped character, a quote included
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Exactly max_depth levels still pass: with a limit of 2, "[[1]]" passes and "[[[1]]]"
            // fails at its third bracket.
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closer at depth 0 is skipped, so it cannot offset brackets opened later.
            --depth;
        }
    }
    return true;
}

bool shallow_enough(std::string_view text, std::string_view what) {
    if (nesting_within(text)) return true;
    // The page asks for some snapshots every few seconds: one line per text, not per read.
    static std::mutex mu;
    // Holds one digest per name, so it grows with the names, not the texts.
    static std::map<std::string, std::size_t, std::less<>> logged;
    const std::size_t digest = std::hash<std::string_view>{}(text);
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = logged.find(what);
        if (it != logged.end() && it->second == digest) return false;
        logged.insert_or_assign(std::string(what), digest);
    }
    velmo_platform::log::line(
        fmt::format("the {} nests deeper than {} levels; it is read as not JSON", what, kMaxDepth));
    return false;
}

nlohmann::json parse(std::string_view text, std::string_view what) {
    if (!shallow_enough(text, what)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace velmo_core::outside
