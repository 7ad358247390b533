// The nesting check of JSON from outside: brackets in strings and after escapes do not
// count, the limit itself passes, and a text past it is never parsed.
#include <gtest/gtest.h>

#include <string>

#include "core/outside_json.hpp"

namespace outside = velmo_core::outside;

namespace {

std::string nested(int levels, const std::string& inside = "") {
    return std::string(static_cast<std::size_t>(levels), '[') + inside + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(OutsideJson, NestingCountsOnlyBracketsOutsideStrings) {
    struct Case {
        std::string text;
        int max_depth;
        bool within;
    };
    const Case cases[] = {
        {"", 1, true},
        {"7", 0, true},
        {"[]", 1, true},
        {"[[]]", 1, false},
        {R"({"a":[{"b":1}]})", 3, true},
        {R"({"a":[{"b":1}]})", 2, false},
        {R"(["[[[[", "{{{{"])", 1, true},
        {R"(["\"[[[[", "\\", []])", 2, true},      // an escaped quote does not end the string
        {R"(["\\", [[]]])", 2, false},              // an escaped backslash does not escape the quote
        {"]]]][[", 2, true},                        // stray closers lower nothing below zero
        {"]]]][[[", 2, false},
        {nested(64), outside::kMaxDepth, true},
        {nested(65), outside::kMaxDepth, false},
        {nested(400000), outside::kMaxDepth, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outside::nesting_within(c.text, c.max_depth), c.within) << c.text.substr(0, 40) << " at " << c.max_depth;
}

TEST(OutsideJson, ParseRefusesTooDeepAndBadTexts) {
    EXPECT_EQ(outside::parse(nested(64, "1"), "test text"), nlohmann::json::parse(nested(64, "1")));
    EXPECT_TRUE(outside::parse(nested(65, "1"), "test text").is_discarded());
    EXPECT_TRUE(outside::parse(nested(400000), "test text").is_discarded());
    EXPECT_TRUE(outside::parse("{not json", "test text").is_discarded());
    EXPECT_EQ(outside::parse(R"({"k":"[[[["})", "test text"), (nlohmann::json{{"k", "[[[["}}));
}

}  // namespace
