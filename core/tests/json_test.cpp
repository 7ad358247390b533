/*
 * Checks a JSON reader and writer against exact results, including the full wording of its errors.
 * Text goes through parse into a document, root() gives the outermost value, and the typed getters
 * and the record, tuple, list and variant readers turn values into C++ data or an error. Small
 * helpers fold success and failure into one string, so tables of inputs can be compared with a
 * plain equality check. Messages are matched whole, so a changed word, quote or column number
 * breaks a test. The tests share no mutable state and can run in any order.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace json = velmo_core::json;
using velmo_core::Status;

namespace {

// Folds the parse result into one string. The "(parsed)" marker matches no expected message, so an
// input that is wrongly accepted fails the comparison and shows why.
std::string parse_error(std::string_view text, json::Options opt = {}) {
    auto doc = json::parse(text, opt);
    return doc ? std::string("(parsed)") : doc.error().message;
}

// ---- Syntax: every fault names its place -------------------------------------

struct SyntaxCase {
    const char* text;
    const char* error;
};

// Columns count bytes from 1. A wrong character is reported at its own column: in {"a" 1} the 1 is
// the sixth byte, hence column 6. At the end of input the column is that of the last byte read, so
// {"a":1 gives 6 and empty text gives 0. A newline starts the count again.
TEST(JsonParse, SyntaxErrorsCarryTheirPlace) {
    // Some places are less obvious. A lone leading surrogate followed by a quote is reported at
    // its last hex digit, column 7, but when another escape follows, the error comes after that
    // escape has been read, at column 13. Malformed UTF-8 is reported at the first byte of the bad
    // sequence; C0 80 is an overlong form and ED A0 80 encodes a surrogate, so both are refused
    // although their bit patterns look like multi-byte characters.
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"[nul", "EOF while parsing a value at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"{}\n x", "trailing characters at line 2 column 2"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[1e+]", "invalid number at line 1 column 5"},
        {"[-]", "invalid number at line 1 column 3"},
        {"[1e999]", "number out of range at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\qb\"", "invalid escape at line 1 column 4"},
        {"\"a\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"[\n\n  ]]", "trailing characters at line 3 column 4"},
    };
    // The input is streamed into the failure message because the loop would otherwise not tell
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, ValuesAndPlaces) {
    std::string text = "{\"a\" : [1, -2, 3.5, \"x\\n\\u00e9\\ud83d\\ude00\", true, false, null], \"b\":{}}";
    auto doc = json::parse(text);
    // The ASSERT form leaves the test on failure, so the lines below never dereference a failed
    // result.
    ASSERT_TRUE(doc) << doc.error().message;
    const json::Value& root = doc->root();
    ASSERT_TRUE(root.is_object());
    ASSERT_EQ(root.count, 2u);
    const json::Value* a = root.find("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->count, 7u);
    EXPECT_EQ(json::get_i64(a->items[0]).value(), 1);
    EXPECT_EQ(json::get_i64(a->items[1]).value(), -2);
    // The integer flag separates 3.5 from the whole numbers before it; the same flag is not
    // implied by the kind of value alone.
    EXPECT_FALSE(a->items[2].integer);
    EXPECT_EQ(a->items[3].text, "x\n\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_TRUE(a->items[4].boolean);
    EXPECT_EQ(a->items[5].kind, json::Kind::Bool);
    EXPECT_TRUE(a->items[6].is_null());
    EXPECT_EQ(root.find("b")->count, 0u);
    EXPECT_EQ(root.find("zz"), nullptr);
    // A value's place is its last character.
    EXPECT_EQ(doc->at(a->end), " at line 1 column 63");
    // The key's place is its closing quote, the fourth byte of the text.
    EXPECT_EQ(doc->at(a->key_end), " at line 1 column 4");
    // An end is the offset just past the value. On the first line that number equals the 1-based
    // column of the value's last byte, which is why at() can report column 63 for the array.
    EXPECT_EQ(root.end, text.size());
}

TEST(JsonParse, TrailingTextOnlyWhenAllowed) {
    EXPECT_TRUE(json::parse(" {} \r\n\t "));
    // Whitespace after the value is skipped before the check, so the error points at the x and not
    // at the space.
    EXPECT_EQ(parse_error("{} x"), "trailing characters at line 1 column 4");
    json::Options opt;
    opt.allow_trailing = true;
    auto doc = json::parse("{\"a\":1} x", opt);
    ASSERT_TRUE(doc);
    // The end stays at offset 7, right after the closing brace, so a caller can go on reading from
    // there; the space and the x are not counted.
    EXPECT_EQ(doc->end(), 7u);
}

// The limit is inclusive: by default 127 levels parse and the 128th opening bracket is the one
// reported, which is why the column equals the depth.
TEST(JsonParse, DepthLimitCountsTheOutermostValueAsLevelOne) {
    auto nest = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(json::parse(nest(127)));
    EXPECT_EQ(parse_error(nest(128)), "recursion limit exceeded at line 1 column 128");
    // Objects count the same, and values nobody reads are not exempt.
    std::string deep = "{\"skip\":" + nest(126) + "}";
    // The object is level one, so 126 arrays inside it reach exactly 127.
    EXPECT_TRUE(json::parse(deep));
    deep = "{\"skip\":" + nest(127) + "}";
    // The prefix {"skip": takes 8 bytes and the 127th bracket is the one too many, so the column
    // is 8 + 127 = 135.
    EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 135");
    json::Options opt;
    opt.max_depth = 2;
    EXPECT_TRUE(json::parse("[[]]", opt));
    EXPECT_FALSE(json::parse("[[[]]]", opt));
}

// The first and last strings hold escapes, so their decoded bytes do not stand in the input as
// they are and must live somewhere else; "plain" can be found in the input unchanged. Both kinds
// have to stay readable after the move. Short results matter here: a view into a small std::string
// that keeps its characters inside itself would not survive that string being moved.
TEST(JsonParse, EscapedStringsSurviveMovingTheDocument) {
    std::string text = "[\"a\\\"b\", \"plain\", \"\\u0041\"]";
    auto doc = json::parse(text);
    ASSERT_TRUE(doc);
    json::Document moved = std::move(*doc);
    EXPECT_EQ(moved.root().items[0].text, "a\"b");
    EXPECT_EQ(moved.root().items[1].text, "plain");
    EXPECT_EQ(moved.root().items[2].text, "A");
}

// ---- Typed values ----------------------------------------------------------------

struct IntCase {
    const char* text;
    // Each of these four columns holds either the decimal result or the whole error message,
    // matching what show() returns.
    const char* i32;
    const char* u32;
    const char* i64;
    const char* u64;
};

// A template, because the getters return different integer types. It reads the value only after
// the error check.
std::string show(const auto& r) {
    if (!r) return r.error().message;
    return std::to_string(*r);
}

TEST(JsonValues, IntegerRangesAndTypes) {
    // The rows sit on the edges of the types: 2^31 - 1 and 2^31, -2^31 - 1, 2^32, -2^63, 2^63 and
    // 2^64. An integer outside the target range is an "invalid value", while a value of another
    // kind is an "invalid type". 1.0 and 1e2 count as floating point although they are whole, and
    // -0 is accepted as 0 even for the unsigned types.
    const IntCase cases[] = {
        {"0", "0", "0", "0", "0"},
        {"-0", "0", "0", "0", "0"},
        {"-1", "-1", "invalid value: integer `-1`, expected u32", "-1", "invalid value: integer `-1`, expected u64"},
        {"2147483647", "2147483647", "2147483647", "2147483647", "2147483647"},
        {"2147483648", "invalid value: integer `2147483648`, expected i32", "2147483648", "2147483648", "2147483648"},
        {"-2147483649", "invalid value: integer `-2147483649`, expected i32",
         "invalid value: integer `-2147483649`, expected u32", "-2147483649",
         "invalid value: integer `-2147483649`, expected u64"},
        {"4294967296", "invalid value: integer `4294967296`, expected i32",
         "invalid value: integer `4294967296`, expected u32", "4294967296", "4294967296"},
        {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected i32",
         "invalid value: integer `-9223372036854775808`, expected u32", "-9223372036854775808",
         "invalid value: integer `-9223372036854775808`, expected u64"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i32",
         "invalid value: integer `9223372036854775808`, expected u32",
         "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808"},
        {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected i32",
         "invalid value: integer `18446744073709551616`, expected u32",
         "invalid value: integer `18446744073709551616`, expected i64",
         "invalid value: integer `18446744073709551616`, expected u64"},
        {"1.0", "invalid type: floating point `1.0`, expected i32", "invalid type: floating point `1.0`, expected u32",
         "invalid type: floating point `1.0`, expected i64", "invalid type: floating point `1.0`, expected u64"},
        {"1e2", "invalid type: floating point `100.0`, expected i32",
         "invalid type: floating point `100.0`, expected u32", "invalid type: floating point `100.0`, expected i64",
         "invalid type: floating point `100.0`, expected u64"},
        {"\"5\"", "invalid type: string \"5\", expected i32", "invalid type: string \"5\", expected u32",
         "invalid type: string \"5\", expected i64", "invalid type: string \"5\", expected u64"},
        {"null", "invalid type: null, expected i32", "invalid type: null, expected u32",
         "invalid type: null, expected i64", "invalid type: null, expected u64"},
        {"true", "invalid type: boolean `true`, expected i32", "invalid type: boolean `true`, expected u32",
         "invalid type: boolean `true`, expected i64", "invalid type: boolean `true`, expected u64"},
        {"[]", "invalid type: sequence, expected i32", "invalid type: sequence, expected u32",
         "invalid type: sequence, expected i64", "invalid type: sequence, expected u64"},
        {"{}", "invalid type: map, expected i32", "invalid type: map, expected u32", "invalid type: map, expected i64",
         "invalid type: map, expected u64"},
    };
    for (const auto& c : cases) {
        auto doc = json::parse(c.text);
        // Even 2^64 must parse here. Being too large for every integer getter is an error of the
        // getter, not of the parser, and the message still shows all the digits.
        ASSERT_TRUE(doc) << c.text;
        const json::Value& v = doc->root();
        EXPECT_EQ(show(json::get_i32(v)), c.i32) << c.text;
        EXPECT_EQ(show(json::get_u32(v)), c.u32) << c.text;
        EXPECT_EQ(show(json::get_i64(v)), c.i64) << c.text;
        EXPECT_EQ(show(json::get_u64(v)), c.u64) << c.text;
    }
}

TEST(JsonValues, HowValuesAreNamedInErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.5", "floating point `1.5`"},
        {"-0.0", "floating point `-0.0`"},
        {"1e16", "floating point `1e16`"},
        {"1e15", "floating point `1000000000000000.0`"},
        {"0.00001", "floating point `0.00001`"},
        {"0.000001", "floating point `1e-6`"},
        {"0.0001", "floating point `0.0001`"},
        {"123.456e10", "floating point `1234560000000.0`"},
        {"1.5e-7", "floating point `1.5e-7`"},
        {"1e-400", "floating point `0.0`"},
        {"\"a\\\"b\\\\c\\n\\u0001\\u007f\\u0085é'\"", "string \"a\\\"b\\\\c\\n\\u{1}\\u{7f}\\u{85}é'\""},
        {"false", "boolean `false`"},
    };
    for (const auto& [text, named] : cases) {
        auto doc = json::parse(text);
        ASSERT_TRUE(doc) << text;
        // unexpected() gives only the middle part of a message, the piece that stands between
        // "invalid type: " and ", expected ..." in the getters' errors.
        EXPECT_EQ(json::unexpected(doc->root()), named) << text;
    }
}

TEST(JsonValues, StringsBoolsAndNulls) {
    auto doc = json::parse("[\"x\", true, null, 1]");
    ASSERT_TRUE(doc);
    const json::Value* e = doc->root().items;
    EXPECT_EQ(json::get_string(e[0]).value(), "x");
    EXPECT_EQ(json::get_string(e[1]).error().message, "invalid type: boolean `true`, expected a string");
    EXPECT_TRUE(json::get_bool(e[1]).value());
    EXPECT_EQ(json::get_bool(e[3]).error().message, "invalid type: integer `1`, expected a boolean");
    // The optional getters have two layers: the outer result says whether the type was acceptable,
    // the inner optional is empty for null.
    EXPECT_FALSE(json::get_opt_string(e[2]).value().has_value());
    EXPECT_EQ(json::get_opt_string(e[0]).value().value(), "x");
    EXPECT_FALSE(json::get_opt_i64(e[2]).value().has_value());
    EXPECT_EQ(json::get_opt_i64(e[3]).value().value(), 1);
    // Only null counts as absent. A value of the wrong type is still an error, with the same
    // wording as the plain getter.
    EXPECT_EQ(json::get_opt_i64(e[0]).error().message, "invalid type: string \"x\", expected i64");
}

// ---- Records -------------------------------------------------------------------

struct Rec {
    int64_t a = 0;
    std::optional<std::string> b;
    // Keeps this initial value when the input leaves the field out, because the reading callback
    // is then not what sets it.
    bool c = false;
};

// The order here is a contract: it gives the index passed to the callback in read_rec and the
// position of each field in the array form. Reordering it means changing the callback's branches
// too.
constexpr json::Field kRecFields[] = {
    {"a", json::Rule::Required}, {"b", json::Rule::Optional}, {"c", json::Rule::Default}};

// Reads one record and returns "ok" or the first error. skip is the number of leading array
// elements to pass over before field 0. out is written only on success, so a failed read leaves
// the caller's record untouched.
std::string read_rec(std::string_view text, Rec* out = nullptr, size_t skip = 0) {
    auto doc = json::parse(text);
    if (!doc) return doc.error().message;
    Rec r;
    // read_record matches keys or positions to fields and calls back with the field's index; the
    // callback converts the value, and an error it returns ends up as the result of the whole
    // read.
    Status st = json::read_record(doc->root(), kRecFields, "struct Rec", [&](size_t i, const json::Value& v) -> Status {
        if (i == 0) {
            auto x = json::get_i64(v);
            if (!x) return x.error();
            r.a = *x;
        } else if (i == 1) {
            // Null is accepted for this field and leaves b empty; the other two getters refuse
            // null.
            auto x = json::get_opt_string(v);
            if (!x) return x.error();
            r.b = *x;
        } else {
            auto x = json::get_bool(v);
            if (!x) return x.error();
            r.c = *x;
        }
        // A default-made Status means success.
        return {};
    }, skip);
    if (!st) return st.error().message;
    if (out) *out = r;
    return "ok";
}

TEST(JsonRecords, ObjectAndArrayForms) {
    // In object form unknown keys are ignored, even when repeated, but a known key may occur once.
    // Values are converted in the order they stand, so {"a":"x","a":2} fails on the string before
    // the duplicate is met. In array form only the Default field may be missing from the end:
    // [1,null] is enough, while [1] lacks the Optional one. Default covers absence only, so a null
    // for c is an error.
    const std::pair<const char*, const char*> cases[] = {
        {"{\"a\":1}", "ok"},
        {"{\"c\":true,\"zz\":{\"deep\":[1,{}]},\"b\":null,\"a\":1}", "ok"},
        {"{\"zz\":1,\"zz\":2,\"a\":1}", "ok"},
        {"{}", "missing field `a`"},
        {"{\"a\":1,\"a\":2}", "duplicate field `a`"},
        {"{\"a\":\"x\",\"a\":2}", "invalid type: string \"x\", expected i64"},
        {"{\"a\":1,\"c\":null}", "invalid type: null, expected a boolean"},
        {"{\"a\":null}", "invalid type: null, expected i64"},
        {"[1,\"x\",true]", "ok"},
        {"[1,null]", "ok"},
        {"[1]", "invalid length 1, expected struct Rec with 3 elements"},
        {"[]", "invalid length 0, expected struct Rec with 3 elements"},
        {"[1,null,true,4]", "invalid length 4, expected 3 elements in sequence"},
        {"\"x\"", "invalid type: string \"x\", expected struct Rec"},
        {"7", "invalid type: integer `7`, expected struct Rec"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(read_rec(text), want) << text;
    Rec r;
    // With skip 1 the tag is passed over: 5 goes to a, "y" to b, and c lies past the end of the
    // array.
    ASSERT_EQ(read_rec("[\"tag\",5,\"y\"]", &r, 1), "ok");
    EXPECT_EQ(r.a, 5);
    EXPECT_EQ(r.b, "y");
    EXPECT_FALSE(r.c);
}

TEST(JsonRecords, ListsTuplesAndTags) {
    auto doc = json::parse("[[\"a\",\"b\"],[\"a\"],[\"a\",\"b\",\"c\"],{}]");
    ASSERT_TRUE(doc);
    const json::Value* e = doc->root().items;
    // The size is checked both ways with different wording: too few elements name the tuple, too
    // many name the number of elements expected.
    auto tuple = [](const json::Value& v) {
        Status st = json::read_tuple(v, 2, [](size_t, const json::Value& x) -> Status {
            auto s = json::get_string(x);
            if (!s) return s.error();
            return {};
        });
        return st ? std::string("ok") : st.error().message;
    };
    EXPECT_EQ(tuple(e[0]), "ok");
    EXPECT_EQ(tuple(e[1]), "invalid length 1, expected a tuple of size 2");
    EXPECT_EQ(tuple(e[2]), "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(tuple(e[3]), "invalid type: map, expected a tuple of size 2");
    // The callback accepts anything, so the error can only come from read_list refusing an object.
    Status st = json::read_list(e[3], [](size_t, const json::Value&) -> Status { return {}; });
    EXPECT_EQ(st.error().message, "invalid type: map, expected a sequence");

    // A name's position is the index that variant_index returns, so "B" gives 1.
    constexpr std::string_view names[] = {"A", "B", "C"};
    auto tags = json::parse("[\"B\", \"b\", 2, 3, -1, 1.0]");
    ASSERT_TRUE(tags);
    const json::Value* t = tags->root().items;
    EXPECT_EQ(json::variant_index(t[0], names, false).value(), 1u);
    // Names are matched with their case, so "b" is not "B".
    EXPECT_EQ(json::variant_index(t[1], names, false).error().message,
              "unknown variant `b`, expected one of `A`, `B`, `C`");
    EXPECT_EQ(json::variant_index(t[2], names, false).error().message,
              "invalid type: integer `2`, expected variant identifier");
    // The flag lets an integer stand for the index itself. With three names 0 to 2 are valid; 3 is
    // a value error, whereas -1 and 1.0 are refused as the wrong type.
    EXPECT_EQ(json::variant_index(t[2], names, true).value(), 2u);
    EXPECT_EQ(json::variant_index(t[3], names, true).error().message,
              "invalid value: integer `3`, expected variant index 0 <= i < 3");
    EXPECT_EQ(json::variant_index(t[4], names, true).error().message,
              "invalid type: integer `-1`, expected variant identifier");
    EXPECT_EQ(json::variant_index(t[5], names, true).error().message,
              "invalid type: floating point `1.0`, expected variant identifier");
    // Two names are joined with "or" where three are listed after "one of". Passing the document
    // adds the place, here the closing quote of "b" in column 9.
    EXPECT_EQ(json::variant_index(t[1], std::span(names, 2), false, &*tags).error().message,
              "unknown variant `b`, expected `A` or `B` at line 1 column 9");
}

// ---- Writing -------------------------------------------------------------------

TEST(JsonWrite, CanonicalEscapes) {
    std::string out;
    json::write_string(out, "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xf0\x9f\x98\x80\"");
    out.clear();
    // The length is given because a plain literal would be cut off at the zero byte.
    json::write_string(out, std::string("a\0b", 3));
    EXPECT_EQ(out, "\"a\\u0000b\"");
    out.clear();
    json::write_int(out, INT64_MIN);
    // The writers append to out, so the comma lands between the two numbers; this is also why out
    // is cleared before each new check.
    out += ',';
    json::write_uint(out, UINT64_MAX);
    EXPECT_EQ(out, "-9223372036854775808,18446744073709551615");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacters) {
    // EF BF BD is U+FFFD in UTF-8. E2 82 is a valid start of a character and gets one mark, but A0
    // cannot follow ED and 90 cannot follow F4, so there each byte is bad by itself and gets its
    // own. Some literals are split because a hex escape would otherwise take in the letter b as
    // another digit.
    const std::pair<std::string, std::string> cases[] = {
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        {"\xc3", "\"\xef\xbf\xbd\""},
        {"\xe2\x82" "x", "\"\xef\xbf\xbd" "x\""},            // one truncated sequence, one mark
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate: three bad bytes
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& [in, want] : cases) {
        std::string out;
        json::write_string(out, in);
        EXPECT_EQ(out, want);
        // The parser refuses malformed UTF-8, so reading the output back shows that no bad byte
        // was left in it.
        EXPECT_TRUE(json::parse(out)) << "the output must read back";
    }
}

}  // namespace
