// The request readers: query text, cookies, the chosen phone, numbers and body members.
#include <gtest/gtest.h>

#include "desktop/web/web.hpp"

namespace {

namespace web = velmo_desktop::web;
using web::QueryPairs;

// The text is cut at each & and then at the first = of a piece, so k=v=w gives the value v=w.
// Empty pieces vanish, but a piece without = stays as a name with an empty value.
TEST(Query, SplitTable) {
    EXPECT_EQ(web::split_query("a=1&&b&c=%41+x"), (QueryPairs{{"a", "1"}, {"b", ""}, {"c", "A x"}}));
    EXPECT_EQ(web::split_query(""), QueryPairs{});
    EXPECT_EQ(web::split_query("&&"), QueryPairs{});
    EXPECT_EQ(web::split_query("k=v=w&k=2"), (QueryPairs{{"k", "v=w"}, {"k", "2"}}));
    EXPECT_EQ(web::split_query("=x"), (QueryPairs{{"", "x"}}));
    // Decoding comes after the cut: %3D turns into = inside the name and does not split it. The
    // broken escapes %zz and %4 stay as written.
    EXPECT_EQ(web::split_query("%6b%3D=%zz%4"), (QueryPairs{{"k=", "%zz%4"}}));
}

TEST(Query, PercentDecode) {
    EXPECT_EQ(web::percent_decode("a%20b+c"), "a b c");
    EXPECT_EQ(web::percent_decode("100%"), "100%");
    EXPECT_EQ(web::percent_decode("%4"), "%4");
    EXPECT_EQ(web::percent_decode("%C3%A9"), "\xC3\xA9");
    EXPECT_EQ(web::percent_decode("%FF"), "\xEF\xBF\xBD");  // invalid UTF-8 becomes U+FFFD
    // An escaped plus stays a plus; only a literal one means a space.
    EXPECT_EQ(web::percent_decode("%2B"), "+");
}

// Names are case-sensitive, unlike header names, and the first of several equal names wins.
TEST(Query, FirstValue) {
    QueryPairs q{{"v", "1"}, {"v", "2"}, {"V", "3"}};
    EXPECT_EQ(web::query_value(q, "v"), "1");
    EXPECT_EQ(web::query_value(q, "V"), "3");
    EXPECT_EQ(web::query_value(q, "x"), std::nullopt);
}

// The whole text must be an optional sign and decimal digits. A value out of range gives nothing
// rather than the nearest limit.
TEST(Query, Integers) {
    using I = std::optional<int64_t>;
    using U = std::optional<uint64_t>;
    EXPECT_EQ(web::parse_query_i64("42"), I(42));
    EXPECT_EQ(web::parse_query_i64("+42"), I(42));
    EXPECT_EQ(web::parse_query_i64("-42"), I(-42));
    // The lowest value has no positive counterpart in int64_t, so reading the digits first and
    // negating afterwards would overflow.
    EXPECT_EQ(web::parse_query_i64("-9223372036854775808"), I(INT64_MIN));
    EXPECT_EQ(web::parse_query_i64("9223372036854775807"), I(INT64_MAX));
    EXPECT_EQ(web::parse_query_i64("9223372036854775808"), I());
    for (const char* bad : {"", "-", "+", " 1", "1 ", "1a", "--1", "0x10"}) EXPECT_EQ(web::parse_query_i64(bad), I()) << bad;
    EXPECT_EQ(web::parse_query_u64("18446744073709551615"), U(UINT64_MAX));
    EXPECT_EQ(web::parse_query_u64("18446744073709551616"), U());
    // A minus is refused for unsigned numbers and does not wrap round to a huge value.
    EXPECT_EQ(web::parse_query_u64("-1"), U());
    EXPECT_EQ(web::parse_query_u64("+7"), U(7));
}

web::HttpRequest with_headers(web::Headers h) {
    web::HttpRequest r;
    r.headers = std::move(h);
    return r;
}

// Spaces around a piece are trimmed, and the first velmod wins over the second.
TEST(Cookies, FirstHeaderFirstPiece) {
    auto r = with_headers({{"Cookie", " a=1;  velmod=key ; velmod=other"}, {"cookie", "velmod_s=later"}});
    EXPECT_EQ(web::cookie_value(r, "velmod"), "key");
    EXPECT_EQ(web::cookie_value(r, "a"), "1");
    EXPECT_EQ(web::cookie_value(r, "velmod_s"), std::nullopt);  // later Cookie headers are not read
    // A cookie with an empty value is present, while a bare name without = counts as absent.
    EXPECT_EQ(web::cookie_value(with_headers({{"Cookie", "velmod="}}), "velmod"), "");
    EXPECT_EQ(web::cookie_value(with_headers({{"Cookie", "velmodx=1; velmod"}}), "velmod"), std::nullopt);
    EXPECT_EQ(web::cookie_value(with_headers({}), "velmod"), std::nullopt);
}

// The header's presence is what counts, so an empty value is enough, but the name must match as a
// whole.
TEST(Headers, NamesIgnoreCase) {
    auto r = with_headers({{"x-velmod", ""}, {"X-TOKEN", "a"}, {"X-Token", "b"}});
    EXPECT_TRUE(web::has_x_velmod(r));
    EXPECT_EQ(*r.header("x-token"), "a");
    EXPECT_FALSE(web::has_x_velmod(with_headers({{"X-Velmodx", "1"}})));
}

// Only ASCII letters and digits are kept, 64 at most. If none remain the result is nullopt, not an
// empty id.
TEST(Headers, ChosenPhone) {
    EXPECT_EQ(web::clean_phone_header("ab-12_cd"), "ab12cd");
    EXPECT_EQ(web::clean_phone_header("--"), std::nullopt);
    EXPECT_EQ(web::clean_phone_header(""), std::nullopt);
    EXPECT_EQ(web::clean_phone_header(std::string(100, 'q')), std::string(64, 'q'));
    EXPECT_EQ(web::clean_phone_header("\xC3\xA9z9"), "z9");
}

TEST(Secrets, SameSecret) {
    EXPECT_TRUE(web::same_secret("abc", "abc"));
    EXPECT_FALSE(web::same_secret("abc", "abd"));
    // An equal beginning is not enough; the lengths must agree too.
    EXPECT_FALSE(web::same_secret("abc", "abcd"));
    EXPECT_TRUE(web::same_secret("", ""));
}

// Nothing is converted between types: the text "7" is no integer and -5 is no text. The member big
// is one above INT64_MAX, so it is refused, while u just fits.
TEST(Body, Members) {
    auto body = web::Json::parse(R"({"s":"x","i":-5,"u":9223372036854775807,"big":9223372036854775808,"f":2.5,"b":true,"n":"7"})");
    EXPECT_EQ(web::body_text(body, "s"), "x");
    EXPECT_EQ(web::body_text(body, "n"), "7");
    EXPECT_EQ(web::body_text(body, "i"), std::nullopt);
    EXPECT_EQ(web::body_int(body, "i"), -5);
    EXPECT_EQ(web::body_int(body, "u"), INT64_MAX);
    for (const char* k : {"big", "f", "b", "n", "missing"}) EXPECT_EQ(web::body_int(body, k), std::nullopt) << k;
    EXPECT_EQ(web::body_int(web::Json::array(), "i"), std::nullopt);
    EXPECT_EQ(web::body_text(nullptr, "s"), std::nullopt);
}

// Empty text holds no wrong character and passes, so this check says nothing about length.
TEST(Body, NonHex) {
    EXPECT_FALSE(web::has_non_hex(""));
    EXPECT_FALSE(web::has_non_hex("09afAF"));
    EXPECT_TRUE(web::has_non_hex("0g"));
    EXPECT_TRUE(web::has_non_hex(" 0"));
}

}  // namespace
