/*
 * The three sorts differ just in the key they read and how they compare it; stable_order does the
 * work for them. It takes the keys out first, sorts pairs of key and position, then moves the JSON
 * values into their new places, so no value is searched or lower-cased again during comparisons.
 */
#include "desktop/web/web_order.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/text.hpp"

namespace velmo_desktop::web {

namespace {

std::optional<int64_t> ts_of(const json& v) { return int64_member(v, "ts"); }

// Orders by a key computed once per entry, keeping the order of equal keys.
template <class Key, class KeyOf, class Before>
void stable_order(std::vector<json>& items, KeyOf key_of, Before before) {
    if (items.size() < 2) return;
    std::vector<std::pair<Key, std::size_t>> keyed;
    keyed.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) keyed.emplace_back(key_of(items[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) { return before(a.first, b.first); });
    std::vector<json> out;
    out.reserve(items.size());
    // Each position occurs once among the pairs, so no item is moved from twice.
    for (auto& k : keyed) out.push_back(std::move(items[k.second]));
    items = std::move(out);
}

}  // namespace

void sort_json_by_ts(std::vector<json>& items) {
    stable_order<int64_t>(
        items, [](const json& v) { return ts_of(v).value_or(0); }, [](int64_t a, int64_t b) { return a > b; });
}

void sort_json_by_name(std::vector<json>& items) {
    stable_order<std::string>(
        items,
        [](const json& v) {
            if (!v.is_object()) return std::string();
            auto it = v.find("name");
            return it != v.end() && it->is_string() ? velmo_core::text::lower(it->get_ref<const std::string&>())
                                                     : std::string();
        },
        [](const std::string& a, const std::string& b) { return a < b; });
}

void sort_hits(std::vector<json>& items) {
    stable_order<std::optional<int64_t>>(items, ts_of, [](const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
        // Two entries without a number compare as equal, which keeps the ordering valid for the
        // sort. Timestamps none, -3, 7 become 7, -3, none, whereas sort_json_by_ts gives 7, none,
        // -3.
        if (!b) return a.has_value();
        return a && *a > *b;
    });
}

}  // namespace velmo_desktop::web
