// The list orders T (newest first), N (by name) and H (newest hits first, keyless last).
#include "desktop/web/web_order.hpp"

#include <gtest/gtest.h>

namespace {

namespace web = velmo_desktop::web;
using web::json;

// Each entry carries its position under "i"; the result is the positions in order.
std::vector<int> order(void (*sort)(std::vector<json>&), const std::vector<json>& entries) {
    std::vector<json> items;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        json e = entries[i];
        if (e.is_object()) e["i"] = i;
        items.push_back(e);
    }
    sort(items);
    std::vector<int> out;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (items[k].is_object()) {
            out.push_back(items[k]["i"].get<int>());
            continue;
        }
        // Non-objects have no position; find where they came from by value.
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i] == items[k]) out.push_back(static_cast<int>(i));
    }
    return out;
}

json ts(json v) { return json{{"ts", std::move(v)}}; }
json name(json v) { return json{{"name", std::move(v)}}; }

TEST(ListOrders, RuleT) {
    struct Case {
        std::vector<json> entries;
        std::vector<int> want;
    };
    const Case cases[] = {
        {{ts(5), json::object(), ts(9), ts(5)}, {2, 0, 3, 1}},
        {{ts(0), json::object()}, {0, 1}},
        {{ts("9"), ts(1)}, {1, 0}},                                  // a text counts 0
        {{ts(1.5), ts(1)}, {1, 0}},                                   // a fraction counts 0
        {{ts(18446744073709551615ull), ts(-1)}, {0, 1}},              // too large: 0, still above -1
        {{ts(-5), ts(INT64_MAX), ts(INT64_MIN)}, {1, 0, 2}},
        {{json(3), ts(2)}, {1, 0}},                                   // not an object: 0
    };
    for (const auto& c : cases) EXPECT_EQ(order(web::sort_json_by_ts, c.entries), c.want);
}

TEST(ListOrders, RuleN) {
    struct Case {
        std::vector<json> entries;
        std::vector<int> want;
    };
    const Case cases[] = {
        {{name("Beta"), name("alpha"), name("Alpha")}, {1, 2, 0}},
        {{name("b"), json::object()}, {1, 0}},                        // no name comes first
        {{name("ab"), name("a")}, {1, 0}},                            // a prefix first
        {{name("Émile"), name("zed"), name("émile")}, {1, 0, 2}},     // lower-cased, then bytes
        {{name(5), name("")}, {0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(order(web::sort_json_by_name, c.entries), c.want);
}

TEST(ListOrders, RuleH) {
    struct Case {
        std::vector<json> entries;
        std::vector<int> want;
    };
    const Case cases[] = {
        {{ts(0), json::object(), ts(7)}, {2, 0, 1}},
        {{json::object(), ts(-3)}, {1, 0}},                           // negative still before keyless
        {{ts("1"), ts(1), ts(1.0), ts(2)}, {3, 1, 0, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(order(web::sort_hits, c.entries), c.want);
}

TEST(ListOrders, TwentyAndTwentyOneEntriesAgree) {
    // The same keys at both sizes (many ties) come out in the same relative order.
    auto build = [](std::size_t n) {
        std::vector<json> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back(i % 4 == 3 ? json::object() : ts(static_cast<int64_t>(i % 3)));
        return v;
    };
    for (auto sort : {web::sort_json_by_ts, web::sort_hits}) {
        auto a = order(sort, build(20));
        auto b = order(sort, build(21));
        b.erase(std::remove(b.begin(), b.end(), 20), b.end());
        EXPECT_EQ(a, b);
    }
}

}  // namespace
