// The relay's messages: writing requests, reading answers, display forms, hex blobs and
// the number key.
#include <gtest/gtest.h>

#include "plus/client.hpp"

namespace velmo_plus {
namespace {

using client::parse_resp;

// Whole strings are compared, so a changed field order, an added space or an omitted field fails
// here.
TEST(RelayMessages, RequestsAreCompactWithTheTagFirst) {
    EXPECT_EQ(Req{Req::Hello{1}}.to_json(), "{\"t\":\"Hello\",\"proto\":1}");
    // The extra parentheses are needed where the braces hold a comma: the preprocessor would
    // otherwise split the macro's arguments there.
    EXPECT_EQ((Req{Req::Send{"rekey-00", "0011223344556677", "d1ff"}}.to_json()),
              "{\"t\":\"Send\",\"id\":\"rekey-00\",\"to\":\"0011223344556677\",\"blob\":\"d1ff\"}");
    EXPECT_EQ(Req{Req::Subscribe{}}.to_json(), "{\"t\":\"Subscribe\"}");
    EXPECT_EQ((Req{Req::SimSms{"+1 \"5\"", "tok"}}.to_json()), "{\"t\":\"SimSms\",\"from\":\"+1 \\\"5\\\"\",\"token\":\"tok\"}");
    // An absent recipient is written as null and not left out; the next case shows the same field
    // with a value.
    EXPECT_EQ((Req{Req::PresignUpload{12, "r", std::nullopt}}.to_json()),
              "{\"t\":\"PresignUpload\",\"size\":12,\"route\":\"r\",\"to\":null}");
    EXPECT_EQ((Req{Req::PresignUpload{0, "r", "abc"}}.to_json()),
              "{\"t\":\"PresignUpload\",\"size\":0,\"route\":\"r\",\"to\":\"abc\"}");
    EXPECT_EQ((Req{Req::EnrolAlso{"555", "t"}}.to_json()), "{\"t\":\"EnrolAlso\",\"number\":\"555\",\"token\":\"t\"}");
    EXPECT_EQ(Req{Req::SetLabel{"Computer (x)"}}.to_json(), "{\"t\":\"SetLabel\",\"label\":\"Computer (x)\"}");
}

// Reading is looser than writing: unknown fields are skipped whatever their type, the tag may come
// after other fields, and a line end after the object is accepted.
TEST(RelayMessages, AnswersThatRead) {
    auto pong = parse_resp("{\"t\":\"Pong\",\"extra\":[1,{\"a\":null}]}");
    ASSERT_TRUE(pong.ok());
    EXPECT_TRUE(pong->get<Resp::Pong>());
    auto welcome = parse_resp("{\"dir_key\":\"ab\",\"x\":1,\"t\":\"Welcome\"}\n");
    ASSERT_TRUE(welcome.ok());
    EXPECT_EQ(welcome->get<Resp::Welcome>()->dir_key, "ab");
    // The timestamp is signed, so a negative one must come through unchanged.
    auto deliver = parse_resp("{\"t\":\"Deliver\",\"id\":\"i\",\"from\":\"f\",\"blob\":\"b\",\"ts\":-5,\"age_ms\":9}");
    ASSERT_TRUE(deliver.ok());
    EXPECT_EQ(deliver->get<Resp::Deliver>()->ts, -5);
    auto entries = parse_resp("{\"t\":\"Entries\",\"items\":[{\"tag\":\"a\",\"device\":\"b\",\"z\":0}]}");
    ASSERT_TRUE(entries.ok());
    EXPECT_EQ(entries->get<Resp::Entries>()->items, (std::vector<Entry>{{"a", "b"}}));
}

TEST(RelayMessages, AnswersThatDoNotRead) {
    // Each error is the start of the expected message, so a case may leave out the position. Where
    // a column is given it counts from 1: in the first case the closing quote of pong is character
    // 11, and in the case with two objects the second one starts at 13. The value
    // 9223372036854775808 is one more than a signed 64-bit integer holds, so it is an invalid
    // value and not a wrong type.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"{\"t\":\"pong\"}",
         "unknown variant `pong`, expected one of `Welcome`, `Enrolled`, `Entries`, `Queued`, `Deliver`, `Pong`, "
         "`Devices`, `Done`, `Upload`, `Download`, `Relay`, `Err` at line 1 column 11"},
        {"{\"why\":\"x\"}", "missing field `t` at line 1 column 11"},
        {"{\"t\":\"Err\",\"t\":\"Err\",\"why\":\"x\"}", "duplicate field `t` at line 1 column 14"},
        {"{\"t\":\"Deliver\",\"id\":\"i\",\"from\":\"f\",\"blob\":\"b\",\"ts\":1}", "missing field `age_ms`"},
        {"{\"t\":\"Deliver\",\"id\":\"i\",\"from\":\"f\",\"blob\":\"b\",\"ts\":1.5,\"age_ms\":0}", "invalid type"},
        {"{\"t\":\"Deliver\",\"id\":\"i\",\"from\":\"f\",\"blob\":\"b\",\"ts\":9223372036854775808,\"age_ms\":0}", "invalid value"},
        {"{\"t\":\"Pong\"}{\"t\":\"Pong\"}", "trailing characters at line 1 column 13"},
        {"{\"t\":\"Err\",\"why\":\"a\",\"why\":\"b\"}", "duplicate field `why`"},
        {"[\"Pong\"]", "invalid type"},
        {"{\"t\":\"Welcome\"}", "missing field `dir_key`"},
    };
    for (const auto& c : cases) {
        auto r = parse_resp(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        // rfind with position 0 can match at the start only, which makes this a prefix test.
        EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.text << " gave " << r.error().message;
    }
}

TEST(RelayMessages, NestingIsLimitedTo128Levels) {
    auto nested = [](int levels) {
        // The answer object is level 1; the rest is one array inside another.
        return "{\"t\":\"Pong\",\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    // 128 levels are the object and 127 arrays, the deepest answer that reads. One more array must
    // fail even though the nested field is unknown and would be skipped.
    EXPECT_TRUE(parse_resp(nested(128)).ok());
    auto deep = parse_resp(nested(129));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message.rfind("recursion limit exceeded", 0), 0u);
}

TEST(RelayMessages, DisplayForms) {
    EXPECT_EQ(Resp{Resp::Pong{}}.display(), "Pong");
    EXPECT_EQ(Resp{Resp::Done{}}.display(), "Done");
    EXPECT_EQ(Resp{Resp::Queued{"q1"}}.display(), "Queued { id: \"q1\" }");
    EXPECT_EQ(Resp{Resp::Err{"say \"no\"\\\n\t\r"}}.display(), "Err { why: \"say \\\"no\\\"\\\\\\n\\t\\r\" }");
    // The length is given because the text holds a zero byte, which would end a plain C string
    // after the first letter. The five bytes are a, 0, b, 1 and 0x7f.
    EXPECT_EQ(Resp{Resp::Err{std::string("a\0b\x01\x7f", 5)}}.display(), "Err { why: \"a\\0b\\u{1}\\u{7f}\" }");
    EXPECT_EQ((Resp{Resp::Entries{{{"t1", "d1"}, {"t2", "d2"}}}}.display()),
              "Entries { items: [Entry { tag: \"t1\", device: \"d1\" }, Entry { tag: \"t2\", device: \"d2\" }] }");
    EXPECT_EQ((Resp{Resp::Download{"u", -3}}.display()), "Download { get_url: \"u\", expires: -3 }");
    EXPECT_EQ((Resp{Resp::Devices{{{"i", "l", 7}}}}.display()),
              "Devices { items: [DeviceInfo { id: \"i\", label: \"l\", added_ts: 7 }] }");
}

// The service's texts reach error texts (the page, the command line, the log) escaped and
// cut, as any text from outside: no line end, control or direction control passes, and
// plain text comes through as it is.
TEST(RelayMessages, AServicesTextsAreEscapedAndCut) {
    // The literal is split before "dias" because a hex escape takes in every hex digit that
    // follows, and d is one. The bytes are a line end, an escape character, U+202E (which reverses
    // text direction), the control U+009B and a byte that is not valid UTF-8; that last one is
    // shown as a byte, \x{ff}, and not as a code point.
    const std::string forged = "no\nvelmod: FORGED\x1b[2J \xE2\x80\xAE" "dias \xC2\x9B\xFF";
    const std::string shown = "no\\nvelmod: FORGED\\u{1b}[2J \\u{202e}dias \\u{9b}\\x{ff}";
    EXPECT_EQ(Resp::Err{forged}.text(), shown);
    EXPECT_EQ(Resp{Resp::Err{forged}}.display(), "Err { why: \"" + shown + "\" }");
    EXPECT_EQ(Resp::Err{"This number is already enrolled."}.text(), "This number is already enrolled.");
    // 5000 letters are cut to 200. In text() the dots follow directly; in display() they stand
    // outside the closing quote, so they cannot be taken for part of the value.
    const std::string long_why(5000, 'w');
    EXPECT_EQ(Resp::Err{long_why}.text(), std::string(200, 'w') + "...");
    EXPECT_EQ(Resp{Resp::Queued{long_why}}.display(), "Queued { id: \"" + std::string(200, 'w') + "\"... }");
}

TEST(RelayMessages, HexBlobs) {
    // The second argument counts bytes, not characters: index 1 reads characters 2 and 3. Both
    // letter cases are accepted.
    EXPECT_EQ(client::next_hex_byte("0aFf", 0), 0x0A);
    EXPECT_EQ(client::next_hex_byte("0aFf", 1), 0xFF);
    EXPECT_FALSE(client::next_hex_byte("0g", 0));
    // Index 1 lies past the end of a two-character string; that gives no value, as a bad digit
    // does.
    EXPECT_FALSE(client::next_hex_byte("0a", 1));
}

TEST(RelayMessages, NumberKey) {
    // The key is the last nine ASCII digits. Here the digits are 4407700900123, and the last nine
    // are 700900123.
    EXPECT_EQ(number_key("+44 (0) 7700-900 123"), "700900123");
    // The international and national forms differ only in front of the last nine digits, so they
    // give the same key.
    EXPECT_EQ(number_key("+447700900123"), number_key("07700 900123"));
    // With fewer than nine digits, all of them are kept.
    EXPECT_EQ(number_key("12345"), "12345");
    EXPECT_EQ(number_key(""), "");
    EXPECT_EQ(number_key("phone \xd9\xa1\xd9\xa2"), "");  // Arabic-Indic digits are not ASCII digits
}

}  // namespace
}  // namespace velmo_plus
