// Msg: reading and writing, case by case, and round trips of every kind.
#include "sync/wire.hpp"

#include <gtest/gtest.h>

#include <string>

using velmo_sync::wire::Msg;
using velmo_sync::wire::MediaPart;
using velmo_sync::wire::SyncEv;
using velmo_sync::wire::SyncMsg;
using velmo_sync::wire::SyncPlus;

namespace {

// Must match Msg::kNames in spelling and order, because the unknown-variant error lists the names
// from there and the tests compare the whole text. A new kind has to be added here too, at the
// same position.
const std::string kAllKinds =
    "one of `Hello`, `Confirm`, `Have`, `Plan`, `Batch`, `BatchZ`, `Caught`, `Ack`, `Cmd`, `Put`, `Act`, "
    "`ActAck`, `Push`, `MediaList`, `MediaInfo`, `MediaGet`, `MediaData`, `CmdAck`, `Read`, `ReadAck`, `Ping`, "
    "`Pong`, `Unlink`";

// Reads `in`; gives the canonical text written back, or the error.
std::string reread(std::string_view in) {
    // from_text takes the whole input, so anything but whitespace after the value turns the case
    // into an error. The "error: " prefix is added here and is no part of the message itself.
    auto m = Msg::from_text(in);
    if (!m) return "error: " + m.error().message;
    return m->to_json();
}

// `out` is a std::string because some expected texts are joined with kAllKinds at run time. `in`
// is a plain C string, so a case cannot hold a NUL byte.
struct Case {
    const char* in;
    std::string out;  // canonical text, or "error: ..."
};

// Checks one row in two steps: the input must give exactly `out`, and for a row that is not an
// error, `out` must itself be a fixed point of reading and writing. The input is put in the trace,
// since many rows share these lines.
void check(const Case& c) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(reread(c.in), c.out);
    // rfind with position 0 can match only at the start, so this is a "does not begin with" test.
    // Error rows stop here, as their `out` is not JSON.
    if (c.out.rfind("error: ", 0) != 0) {
        // The canonical text reads as the same message and writes the same bytes.
        auto a = Msg::from_text(c.in);
        auto b = Msg::from_text(c.out);
        // A failed ASSERT leaves only this function, so the loop in the caller still goes on to
        // the next row.
        ASSERT_TRUE(b) << b.error().message;
        // Compares kind and fields, so a member left out must read the same as its default written
        // out: a Plan without "total" equals one with "total":0.
        EXPECT_TRUE(*a == *b);
        EXPECT_EQ(b->to_json(), c.out);
    }
}

// Tag errors end in a place and field errors do not, because the fields are read from the parsed
// members after the tag is known. Columns count from 1 and name the last character taken: in
// {"t":"ack","log":5} the closing quote of "ack" is column 10, and in {"log":5} the missing tag is
// noticed at the brace in column 9.
TEST(WireMsg, TagAndFieldRules) {
    // In the array form, lengths leave out the tag. ["Ack",5,6] has two elements after it where
    // one is expected, hence "invalid length 2". Fields with a default may be missing:
    // ["Put","id"] fills id, lets name and mime default, and fails at off, which is position 3.
    // Optional fields may be null there but not missing, so ["Batch",[]] fails at position 1 while
    // ["Batch",[],null,4] reads.
    const Case cases[] = {
        // "t" anywhere; written first.
        {R"({"log":5,"t":"Ack"})", R"({"t":"Ack","log":5})"},
        {R"(  {"t" : "Ack" , "log" : 5}  )", R"({"t":"Ack","log":5})"},
        // Unknown members are skipped whatever they hold.
        {R"({"t":"Ack","log":5,"x":{"a":[1,{"b":null}],"a":2}})", R"({"t":"Ack","log":5})"},
        {R"({"t":"Ack","x":[1,"two",3.5],"log":5})", R"({"t":"Ack","log":5})"},
        {R"({"t":"Ack","log":5,"x":null,"x":null})", R"({"t":"Ack","log":5})"},
        {R"({"t":"Ack"})", "error: missing field `log`"},
        {R"({"t":"Ack","log":5,"log":6})", "error: duplicate field `log`"},
        {R"({"t":"Ack","log":null})", "error: invalid type: null, expected i64"},
        // The tag: exact names, text only, once; its errors carry their place.
        {R"({"t":"ack","log":5})", "error: unknown variant `ack`, expected " + kAllKinds + " at line 1 column 10"},
        {R"({"t":7,"log":5})", "error: invalid type: integer `7`, expected variant identifier at line 1 column 6"},
        {R"({"t":"Ack","t":"Ack","log":5})", "error: duplicate field `t` at line 1 column 14"},
        {R"({"log":5})", "error: missing field `t` at line 1 column 9"},
        {"{\n\"log\":5\n}", "error: missing field `t` at line 3 column 1"},
        {R"({"t":null})", "error: invalid type: null, expected variant identifier at line 1 column 9"},
        // Only objects and arrays.
        {"5", "error: invalid type: integer `5`, expected internally tagged enum Msg at line 1 column 1"},
        {R"("Ack")", "error: invalid type: string \"Ack\", expected internally tagged enum Msg at line 1 column 5"},
        {"null", "error: invalid type: null, expected internally tagged enum Msg at line 1 column 4"},
        // Kinds without fields ignore other members.
        {R"({"t":"Ping","x":1,"x":[]})", R"({"t":"Ping"})"},
        {R"({"t":"Pong"})", R"({"t":"Pong"})"},
        {R"({"t":"Caught","evs":5})", R"({"t":"Caught"})"},
        // Default fields.
        {R"({"t":"Plan","epoch":"e","reset":false,"snap":"s","log":1})",
         R"({"t":"Plan","epoch":"e","reset":false,"snap":"s","log":1,"total":0,"todo":0})"},
        {R"({"t":"Plan","epoch":"e","reset":true,"snap":"done","log":-1,"total":18446744073709551615,"todo":3})",
         R"({"t":"Plan","epoch":"e","reset":true,"snap":"done","log":-1,"total":18446744073709551615,"todo":3})"},
        {R"({"t":"Plan","epoch":"e","reset":false,"snap":"s","log":1,"total":null})",
         "error: invalid type: null, expected u64"},
        {R"({"t":"Put","id":"u1","off":0,"total":10,"data":"QUJD"})",
         R"({"t":"Put","id":"u1","name":"","mime":"","off":0,"total":10,"data":"QUJD"})"},
        {R"({"t":"MediaInfo","r":9})", R"({"t":"MediaInfo","r":9,"parts":[]})"},
        {R"({"t":"Unlink"})", R"({"t":"Unlink","keep":false})"},
        {R"({"t":"Unlink","keep":true})", R"({"t":"Unlink","keep":true})"},
        // Optional fields: null and absent are none; never written.
        {R"({"t":"Batch","evs":[],"snap":null})", R"({"t":"Batch","evs":[]})"},
        {R"({"t":"Batch","evs":[],"snap":"s2","log":12})", R"({"t":"Batch","evs":[],"snap":"s2","log":12})"},
        {R"({"t":"Batch","snap":"s"})", "error: missing field `evs`"},
        {R"({"t":"Batch","evs":null})", "error: invalid type: null, expected a sequence"},
        {R"({"t":"Batch","evs":{}})", "error: invalid type: map, expected a sequence"},
        {R"({"t":"BatchZ","z":"","log":null})", R"({"t":"BatchZ","z":""})"},
        {R"({"t":"ActAck","id":"a","ok":false,"reason":null})", R"({"t":"ActAck","id":"a","ok":false})"},
        {R"({"t":"CmdAck","id":"c","ok":true})", R"({"t":"CmdAck","id":"c","ok":true})"},
        {R"({"t":"CmdAck","id":"c","ok":false,"reason":"no SIM"})",
         R"({"t":"CmdAck","id":"c","ok":false,"reason":"no SIM"})"},
        {R"({"t":"MediaData","r":1,"n":2,"off":0,"total":5,"err":null})",
         R"({"t":"MediaData","r":1,"n":2,"off":0,"total":5,"data":""})"},
        {R"({"t":"MediaData","r":1,"n":2,"off":0,"total":5,"data":"","err":"gone"})",
         R"({"t":"MediaData","r":1,"n":2,"off":0,"total":5,"data":"","err":"gone"})"},
        // Types and ranges.
        {R"({"t":"Hello","proto":1,"device":"d","name":"n","caps":-1})",
         "error: invalid value: integer `-1`, expected u32"},
        {R"({"t":"Hello","proto":1,"device":"d","name":"n","caps":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"t":"Hello","proto":1.0,"device":"d","name":"n"})",
         "error: invalid type: floating point `1.0`, expected u32"},
        {R"({"t":"Hello","proto":"1","device":"d","name":"n"})", "error: invalid type: string \"1\", expected u32"},
        {R"({"t":"Hello","proto":1,"device":"d","name":"n","caps":4294967295,"apps":"x"})",
         R"({"t":"Hello","proto":1,"device":"d","name":"n","apps":"x","caps":4294967295})"},
        {R"({"t":"Confirm","ok":1})", "error: invalid type: integer `1`, expected a boolean"},
        {R"({"t":"Confirm","ok":true})", R"({"t":"Confirm","ok":true})"},
        {R"({"t":"Ack","log":-9223372036854775808})", R"({"t":"Ack","log":-9223372036854775808})"},
        {R"({"t":"Ack","log":9223372036854775808})",
         "error: invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"t":"Ack","log":1e3})", "error: invalid type: floating point `1000.0`, expected i64"},
        {R"({"t":"Ack","log":-0})", R"({"t":"Ack","log":0})"},
        {R"({"t":"Cmd","id":"c","addrs":["1"],"body":"b","sub":2147483648})",
         "error: invalid value: integer `2147483648`, expected i32"},
        {R"({"t":"Cmd","id":"c","addrs":["1",2],"body":"b","sub":1})",
         "error: invalid type: integer `2`, expected a string"},
        {R"({"t":"Cmd","id":"c","addrs":["+15551234"],"body":"hi","sub":-1,"files":[]})",
         R"({"t":"Cmd","id":"c","addrs":["+15551234"],"body":"hi","sub":-1})"},
        {R"({"t":"Read","refs":[1,-2,3]})", R"({"t":"Read","refs":[1,-2,3]})"},
        {R"({"t":"ReadAck","refs":[1,"2"]})", "error: invalid type: string \"2\", expected i64"},
        {R"({"t":"ReadAck","refs":[1.5]})", "error: invalid type: floating point `1.5`, expected i64"},
        // Parts of MediaInfo.
        {R"({"t":"MediaInfo","r":1,"parts":[{"n":0,"mime":"image/png","name":"a.png","size":10,"thumb":"x"}]})",
         R"({"t":"MediaInfo","r":1,"parts":[{"n":0,"mime":"image/png","name":"a.png","size":10,"w":0,"h":0}]})"},
        {R"({"t":"MediaInfo","r":1,"parts":[{"n":0,"mime":"m","name":"a"}]})", "error: missing field `size`"},
        {R"({"t":"MediaInfo","r":1,"parts":["x"]})", "error: invalid type: string \"x\", expected struct MediaPart"},
        {R"({"t":"MediaInfo","r":1,"parts":[[1,"m","n",4]],"err":null})",
         R"({"t":"MediaInfo","r":1,"parts":[{"n":1,"mime":"m","name":"n","size":4,"w":0,"h":0}]})"},
        // Array form: the tag, then the fields by position.
        {R"(["Ack",5])", R"({"t":"Ack","log":5})"},
        {R"(["Ack"])", "error: invalid length 0, expected struct variant Msg::Ack with 1 element"},
        {R"(["Ack",5,6])", "error: invalid length 2, expected 1 element in sequence"},
        {"[]", "error: missing field `t` at line 1 column 2"},
        {R"([7])", "error: invalid type: integer `7`, expected variant identifier at line 1 column 2"},
        {R"(["Ping"])", R"({"t":"Ping"})"},
        {R"(["Ping",1,2])", "error: invalid length 2, expected 0 elements in sequence"},
        {R"(["Plan","e",false,"s",1])", R"({"t":"Plan","epoch":"e","reset":false,"snap":"s","log":1,"total":0,"todo":0})"},
        {R"(["Plan","e",false,"s"])", "error: invalid length 3, expected struct variant Msg::Plan with 6 elements"},
        {R"(["Put","id"])", "error: invalid length 3, expected struct variant Msg::Put with 6 elements"},
        {R"(["Batch",[],null,4])", R"({"t":"Batch","evs":[],"log":4})"},
        {R"(["Batch",[]])", "error: invalid length 1, expected struct variant Msg::Batch with 3 elements"},
        {R"(["Unlink"])", R"({"t":"Unlink","keep":false})"},
        // Syntax errors carry their place.
        {R"({"t":"Ack","log":5)", "error: EOF while parsing an object at line 1 column 18"},
        {R"({"t":"Ack","log":05})", "error: invalid number at line 1 column 19"},
    };
    // A row that fails does not stop the others, so one run shows all the broken rules.
    for (const Case& c : cases) check(c);
}

// Pins the depth limit from both sides. The deep part sits in a member that Ping does not know,
// which shows that skipped members count towards the limit as well.
TEST(WireMsg, NestingLimit) {
    auto with_depth = [](int levels) {
        // The message object is level 1; "x" holds the rest.
        int inner = levels - 1;
        // Opens and closes the same number of arrays, so the text is well formed and depth is the
        // only thing that can be wrong with it.
        return R"({"t":"Ping","x":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
    };
    // 127 levels are the object and 126 arrays, the deepest text that still reads.
    EXPECT_TRUE(Msg::from_text(with_depth(127)));
    auto r = Msg::from_text(with_depth(128));
    ASSERT_FALSE(r);
    // The text before the brackets is 16 characters long and 128 levels need 127 brackets. The
    // last one, which goes over the limit, is therefore at column 16 + 127 = 143.
    EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 143");
}

// Shows the difference between the two readers on the same bytes: from_json leaves what follows
// the value to its caller, from_text refuses it.
TEST(WireMsg, FromJsonStopsAfterTheValue) {
    size_t end = 0;
    auto m = Msg::from_json(R"({"t":"Ping"} x)", &end);
    ASSERT_TRUE(m);
    // The object takes up offsets 0 to 11, so the offset just past it is 12. The space after it is
    // not consumed.
    EXPECT_EQ(end, 12u);
    auto whole = Msg::from_text(R"({"t":"Ping"} x)");
    ASSERT_FALSE(whole);
    // Column 13 is the space, which is allowed. The error names the x in column 14, the first
    // character that is not whitespace.
    EXPECT_EQ(whole.error().message, "trailing characters at line 1 column 14");
    // Space, tab, carriage return and line feed may follow the value, so a message sent as a line
    // of text reads without trimming.
    EXPECT_TRUE(Msg::from_text("{\"t\":\"Ping\"} \r\n\t "));
}

// The loop shows that the lookup agrees with kNames, whatever the order there. The fixed number
// for Unlink, the last of 23 kinds, also notices a kind that was added or removed.
TEST(WireMsg, ReadVariant) {
    for (size_t i = 0; i < Msg::kNames.size(); ++i) EXPECT_EQ(Msg::read_variant(Msg::kNames[i]).value(), i);
    EXPECT_EQ(Msg::read_variant("Unlink").value(), 22u);
    // Names are case-sensitive. Unlike the tag errors of from_text, this one has no place, because
    // read_variant is given only the name and no document.
    EXPECT_EQ(Msg::read_variant("ping").error().message, "unknown variant `ping`, expected " + kAllKinds);
}

// `said` is only the beginning of the expected error. The column that ends a tag error is left
// out, so nobody has to count through a tag of 60,000 characters.
struct OutsideTextCase {
    const char* what;
    std::string json;  // what the phone sends
    std::string said;  // how its error text begins
};

// What a phone puts in a message reaches the error text (and so the log) escaped and cut:
// no line end to forge a line with, no terminal control, a bounded length.
TEST(WireMsg, ThePhonesTextInAnErrorIsEscapedAndCut) {
    const std::string a60k(60000, 'A');
    const OutsideTextCase cases[] = {
        {"a forged line in the tag",
         R"({"t":"Ack\nvelmod: FORGED pairing confirmed for phone 00000000\u001b[2J\u0007","log":5})",
         "unknown variant `Ack\\nvelmod: FORGED pairing confirmed for phone 00000000\\u{1b}[2J\\u{7}`, expected " +
             kAllKinds + " at line 1 column "},
        {"a 60 KB tag", R"({"t":")" + a60k + R"("})",
         "unknown variant `" + std::string(64, 'A') + "`..., expected " + kAllKinds + " at line 1 column "},
        {"a 60 KB text where a number goes", R"({"t":"Ack","log":"a\r)" + a60k + R"("})",
         "invalid type: string \"a\\r" + std::string(62, 'A') + "\"..., expected i64"},
        {"a 60,000-digit number", R"({"t":"Ack","log":)" + std::string(60000, '7') + "}",
         "invalid value: integer `" + std::string(64, '7') + "`..., expected i64"},
        {"a forged line in a batch event's tag", R"({"t":"Batch","evs":[{"k":"Up\nvelmod: x"}]})",
         "unknown variant `Up\\nvelmod: x`, expected `Up` or `Del`"},
    };
    for (const auto& c : cases) {
        // Traces the short label and not the JSON, which would put up to 60,000 characters into
        // the output of a failed check.
        SCOPED_TRACE(c.what);
        auto m = Msg::from_json(c.json);
        ASSERT_FALSE(m);
        const std::string& said = m.error().message;
        EXPECT_EQ(said.substr(0, c.said.size()), c.said);
        // The longest expected errors hold the list of all kinds and 64 kept characters, which
        // stays far below 1000. An uncut input would go far above it.
        EXPECT_LT(said.size(), 1000u);
        // The cast matters where char is signed: a UTF-8 byte of 0x80 or more would be negative
        // there and fail the comparison, though only values below 0x20 are meant to be caught.
        for (char ch : said) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << said;
    }
}

// Shows which empty members are left out and which are still written. The initialisers are
// positional, so they depend on the declared order of the fields in wire.hpp.
TEST(WireMsg, ComputersHelloAndOmittedMembers) {
    // The caps value 31 is 1 + 2 + 4 + 8 + 16, all five capability bits. The empty apps is left
    // out of the text.
    Msg hello = Msg::Hello{1, "0123456789abcdef", "Desk", "", 31};
    EXPECT_EQ(hello.to_json(), R"({"t":"Hello","proto":1,"device":"0123456789abcdef","name":"Desk","caps":31})");
    // The empty files list is omitted, but sub is written even when it is 0, because its field is
    // required and the reader would report it as missing.
    EXPECT_EQ(Msg(Msg::Cmd{"c1", {"+1555"}, "hi", 0, {}}).to_json(),
              R"({"t":"Cmd","id":"c1","addrs":["+1555"],"body":"hi","sub":0})");
    EXPECT_EQ(Msg(Msg::ActAck{"a", true, std::nullopt}).to_json(), R"({"t":"ActAck","id":"a","ok":true})");
    EXPECT_EQ(Msg(Msg::CmdAck{"c", false, std::nullopt}).to_json(), R"({"t":"CmdAck","id":"c","ok":false})");
    // An empty parts list is written as [], unlike the files of Cmd. Both read back as empty, so
    // only the bytes differ.
    EXPECT_EQ(Msg(Msg::MediaInfo{3, {}, std::nullopt}).to_json(), R"({"t":"MediaInfo","r":3,"parts":[]})");
    EXPECT_EQ(Msg(Msg::MediaData{3, 1, 0, 0, "", std::nullopt}).to_json(),
              R"({"t":"MediaData","r":3,"n":1,"off":0,"total":0,"data":""})");
    EXPECT_EQ(Msg(Msg::Unlink{false}).to_json(), R"({"t":"Unlink","keep":false})");
    EXPECT_EQ(Msg(Msg::Have{"", "", 0}).to_json(), R"({"t":"Have","epoch":"","snap":"","log":0})");
}

TEST(WireMsg, TextEscapes) {
    // The NUL is added as a one-character std::string, because a literal with a NUL inside would
    // be cut there when converted to a string.
    Msg m = Msg::Push{"k", "quote\" backslash\\ tab\t letter\xc3\xa9 slash/ del\x7f nul" + std::string(1, '\0') +
                                 " bell\x07 \b\f\n\r"};
    std::string text = m.to_json();
    EXPECT_EQ(text,
              "{\"t\":\"Push\",\"kind\":\"k\",\"data\":\"quote\\\" backslash\\\\ tab\\t letter\xc3\xa9 slash/ "
              "del\x7f nul\\u0000 bell\\u0007 \\b\\f\\n\\r\"}");
    auto back = Msg::from_text(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == m);
    // Escapes the writer never makes still read.
    auto other = Msg::from_text(R"({"t":"Push","kind":"\u006b","data":"\/\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->get<Msg::Push>()->kind, "k");
    EXPECT_EQ(other->get<Msg::Push>()->data, "/\xc3\xa9\xf0\x9f\x98\x80");
}

// One message of every kind, every field set away from its zero value where the
// type allows, and once more with everything at its zero value.
std::vector<Msg> every_kind(bool full) {
    SyncMsg sm;
    SyncPlus plus;
    if (full) {
        // Filled by position, so a field inserted into SyncMsg shifts the values after it. The
        // last member, plus, starts as none and is set below.
        sm = SyncMsg{-7, {"+1", "+2"}, "b\xc3\xa9\"", INT64_MAX, true, "sent", true, -1, "sms",
                     "why", true, true, UINT32_MAX, "cmd", {{"+1", "Ann"}}, std::nullopt};
        plus = SyncPlus{"p", "r", true, 5, true, 6, {{"+1", "\xf0\x9f\x91\x8d", 7}}};
        sm.plus = plus;
    }
    // The Up event carries the record built above, with its plus block when `full` is set. The
    // events reach the Batch only in the full round; the other round sends an empty list.
    std::vector<SyncEv> evs = {SyncEv{SyncEv::Up{sm}}, SyncEv{SyncEv::Del{full ? INT64_MIN : 0}}};
    std::vector<MediaPart> parts = {MediaPart{1, "image/jpeg", "p.jpg", 123, 640, 480}};
    auto text = [&](const char* s) { return full ? std::string(s) : std::string(); };
    // Gives none rather than an empty string in the zero round, because an optional holding ""
    // would be written to the text and none is not.
    auto opt = [&](const char* s) { return full ? std::optional<std::string>(s) : std::nullopt; };
    int64_t i = full ? -3 : 0;
    // UINT64_MAX does not fit a signed 64-bit integer, so the full round fails if a size or offset
    // passes through int64_t on its way out or in.
    uint64_t u = full ? UINT64_MAX : 0;
    // The order must be that of Msg::Variant, since the round-trip test compares positions in this
    // list with the variant's index.
    return {
        Msg::Hello{full ? 1u : 0u, text("dev"), text("name"), text("apps"), full ? 31u : 0u},
        Msg::Confirm{full},
        Msg::Have{text("e"), text("s"), i},
        Msg::Plan{text("e"), full, text("s"), i, u, u},
        Msg::Batch{full ? evs : std::vector<SyncEv>{}, opt("snap"), full ? std::optional<int64_t>(9) : std::nullopt},
        Msg::BatchZ{text("eJyLjgUAARUAuQ=="), opt("snap"), full ? std::optional<int64_t>(-9) : std::nullopt},
        Msg::Caught{},
        Msg::Ack{i},
        Msg::Cmd{text("c"), full ? std::vector<std::string>{"+1", "+2"} : std::vector<std::string>{}, text("body"),
                 full ? INT32_MIN : 0, full ? std::vector<std::string>{"u1"} : std::vector<std::string>{}},
        Msg::Put{text("u1"), text("a.png"), text("image/png"), u, u, text("QUJD")},
        Msg::Act{text("a1"), text("call.place"), text("{\"n\":\"+1\"}")},
        Msg::ActAck{text("a1"), full, opt("busy")},
        Msg::Push{text("contacts"), text("[]")},
        Msg::MediaList{i},
        Msg::MediaInfo{i, full ? parts : std::vector<MediaPart>{}, opt("err")},
        Msg::MediaGet{i, i, u},
        Msg::MediaData{i, i, u, u, text("QUJD"), opt("err")},
        Msg::CmdAck{text("c"), full, opt("no")},
        Msg::Read{full ? std::vector<int64_t>{1, -2, INT64_MAX} : std::vector<int64_t>{}},
        Msg::ReadAck{full ? std::vector<int64_t>{INT64_MIN} : std::vector<int64_t>{}},
        Msg::Ping{},
        Msg::Pong{},
        Msg::Unlink{full},
    };
}

TEST(WireMsg, EveryKindRoundTrips) {
    for (bool full : {false, true}) {
        auto all = every_kind(full);
        // A kind added to Msg without a sample does not trip this count; the number and the list
        // in every_kind have to grow together with the variant.
        ASSERT_EQ(all.size(), 23u);
        for (size_t k = 0; k < all.size(); ++k) {
            const Msg& m = all[k];
            EXPECT_EQ(m.value.index(), k);
            std::string text = m.to_json();
            SCOPED_TRACE(text);
            // The closing quote after the name is part of the comparison, so a Batch written with
            // the name BatchZ would not pass.
            EXPECT_EQ(text.rfind("{\"t\":\"" + std::string(Msg::kNames[k]) + "\"", 0), 0u);
            // Holds for both rounds because absent optionals are left out, and because no sample
            // text contains the word null. Keep it that way when changing the samples.
            EXPECT_EQ(text.find("null"), std::string::npos);
            auto back = Msg::from_text(text);
            ASSERT_TRUE(back) << back.error().message;
            EXPECT_TRUE(*back == m);
            EXPECT_EQ(back->to_json(), text);
        }
    }
}

TEST(WireMsg, InvalidUtf8InTextsIsWrittenAsReplacementCharacters) {
    // The literal is split after \xff because the b of "byte" is a hex digit and would otherwise
    // be read as part of the escape.
    Msg m = Msg::Cmd{"c", {"+1"}, "bad\xff" "byte", 0, {}};
    std::string text = m.to_json();
    // The single bad byte becomes ef bf bd, the UTF-8 form of U+FFFD, and the letters around it
    // stay.
    EXPECT_EQ(text, "{\"t\":\"Cmd\",\"id\":\"c\",\"addrs\":[\"+1\"],\"body\":\"bad\xef\xbf\xbd" "byte\",\"sub\":0}");
    // Only checks that the text reads. The message read back is not equal to `m`, since its body
    // now holds the replacement character.
    EXPECT_TRUE(Msg::from_text(text));
}

// The overload with an output string must keep what is already there, so that a caller can build a
// larger text around the message.
TEST(WireMsg, ToJsonAppends) {
    std::string out = "prefix";
    Msg(Msg::Ping{}).to_json(out);
    EXPECT_EQ(out, "prefix{\"t\":\"Ping\"}");
}

}  // namespace
