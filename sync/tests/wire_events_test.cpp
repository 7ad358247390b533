// Batch events, message records, Plus blocks and media parts.
#include "sync/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wire = velmo_sync::wire;
using velmo_sync::wire::MediaPart;
using velmo_sync::wire::Msg;
using velmo_sync::wire::SyncEv;
using velmo_sync::wire::SyncMsg;
using velmo_sync::wire::SyncPlus;
namespace json = velmo_core::json;

namespace {

// The members of a minimal Up event, and what the writer makes of them.
const std::string kUpIn =
    R"("r":1,"addrs":["+1"],"body":"hi","ts":5,"out":false,"st":"received","read":false,"sub":0,"ch":"sms")";
// The writer puts out star, trash and att even at their defaults, but leaves out why, cmd, names
// and plus when they are absent or empty. Reusing kUpIn also fixes the order of the required
// members.
const std::string kUpOut = R"({"k":"Up",)" + kUpIn + R"(,"star":false,"trash":false,"att":0})";

// Wraps both the input and the expected output, so a table row holds just the events, separated by
// commas if there are several.
std::string batch(const std::string& evs) { return R"({"t":"Batch","evs":[)" + evs + "]}"; }

// Reads a message and writes it again. A failure comes back as text with the prefix "error: ", so
// that one string comparison serves accepted and refused input alike.
std::string reread_batch(const std::string& in) {
    auto m = Msg::from_text(in);
    if (!m) return "error: " + m.error().message;
    return m->to_json();
}

struct BatchCase {
    std::string evs;   // the events of a Batch
    std::string out;   // the canonical events, or "error: ..."
};

// Each row is read and written back, which checks the reader's leniency and the writer's canonical
// form together: member order, tag spelling and omitted defaults all show in the text. These
// errors carry no line or column, as the expected texts show.
TEST(WireEvents, BatchEventsTable) {
    // Lengths in the array form don't count the tag, so ["Del"] has length 0. For an Up that is
    // too short, the error gives the index of the first missing element that has no default. With
    // nine elements that is why, at index 9. With ten, why is there, star, trash and att at 10 to
    // 12 take their defaults, and cmd at 13 fails, hence "invalid length 13". A repeated member is
    // refused as a duplicate before its value is judged: the second sub, 2147483648, doesn't fit
    // an i32, yet the error is about the repetition.
    const BatchCase cases[] = {
        {R"({"k":"Up",)" + kUpIn + "}", kUpOut},
        // "k" last reads the same.
        {"{" + kUpIn + R"(,"k":"Up"})", kUpOut},
        // Extras of a Del are skipped.
        {R"({"k":"Del","r":7,"body":"gone","addrs":[1,2]})", R"({"k":"Del","r":7})"},
        {R"({"r":-7,"k":"Del"})", R"({"k":"Del","r":-7})"},
        // Integer tags inside a Batch.
        {R"({"k":1,"r":7})", R"({"k":"Del","r":7})"},
        {R"({"k":0,)" + kUpIn + "}", kUpOut},
        {R"({"k":2,"r":7})", "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {R"({"k":-1,"r":7})", "error: invalid type: integer `-1`, expected variant identifier"},
        {R"({"k":true,"r":7})", "error: invalid type: boolean `true`, expected variant identifier"},
        {R"({"k":"del","r":7})", "error: unknown variant `del`, expected `Up` or `Del`"},
        {R"({"k":"Del","k":"Del","r":7})", "error: duplicate field `k`"},
        {R"({"r":7})", "error: missing field `k`"},
        {R"("Del")", "error: invalid type: string \"Del\", expected internally tagged enum SyncEv"},
        {R"({"k":"Del"})", "error: missing field `r`"},
        {R"({"k":"Del","r":1,"r":2})", "error: duplicate field `r`"},
        // Up: required fields, ranges, defaults.
        {R"({"k":"Up","r":1,"addrs":[],"body":"","out":false,"st":"","read":false,"sub":0,"ch":""})",
         "error: missing field `ts`"},
        {R"({"k":"Up",)" + kUpIn + R"(,"sub":2147483648})", "error: duplicate field `sub`"},
        {R"({"k":"Up","r":1,"addrs":["+1"],"body":"hi","ts":5,"out":false,"st":"received","read":false,)"
         R"("sub":2147483648,"ch":"sms"})",
         "error: invalid value: integer `2147483648`, expected i32"},
        {R"({"k":"Up",)" + kUpIn + R"(,"att":-1})", "error: invalid value: integer `-1`, expected u32"},
        {R"({"k":"Up",)" + kUpIn + R"(,"star":null})", "error: invalid type: null, expected a boolean"},
        {R"({"k":"Up",)" + kUpIn + R"(,"why":null,"cmd":null,"plus":null,"names":[]})", kUpOut},
        {R"({"k":"Up",)" + kUpIn + R"(,"why":"x","cmd":"c9","star":true,"trash":true,"att":2})",
         R"({"k":"Up",)" + kUpIn + R"(,"why":"x","star":true,"trash":true,"att":2,"cmd":"c9"})"},
        // The whole batch goes with its first bad event.
        {R"({"k":"Del","r":1},{"k":"Up","r":2})", "error: missing field `addrs`"},
        // names: pairs of texts.
        {R"({"k":"Up",)" + kUpIn + R"(,"names":[["+1","Ann"]]})",
         R"({"k":"Up",)" + kUpIn + R"(,"star":false,"trash":false,"att":0,"names":[["+1","Ann"]]})"},
        {R"({"k":"Up",)" + kUpIn + R"(,"names":[["+1"]]})", "error: invalid length 1, expected a tuple of size 2"},
        {R"({"k":"Up",)" + kUpIn + R"(,"names":[["+1","Ann","x"]]})",
         "error: invalid length 3, expected 2 elements in sequence"},
        {R"({"k":"Up",)" + kUpIn + R"(,"names":[["+1",2]]})", "error: invalid type: integer `2`, expected a string"},
        {R"({"k":"Up",)" + kUpIn + R"(,"names":{"+1":"Ann"}})", "error: invalid type: map, expected a sequence"},
        {R"({"k":"Up",)" + kUpIn + R"(,"names":["+1"]})",
         "error: invalid type: string \"+1\", expected a tuple of size 2"},
        // plus: an empty block is kept and written back; members in their order.
        {R"({"k":"Up",)" + kUpIn + R"(,"plus":{}})",
         R"({"k":"Up",)" + kUpIn + R"(,"star":false,"trash":false,"att":0,"plus":{}})"},
        {R"({"k":"Up",)" + kUpIn + R"(,"plus":{"fw":false,"ed":0,"rd":false,"rx":[],"pid":null}})",
         R"({"k":"Up",)" + kUpIn + R"(,"star":false,"trash":false,"att":0,"plus":{}})"},
        {R"({"k":"Up",)" + kUpIn +
             R"(,"plus":{"rx":[["+2","\ud83d\udc4d",9]],"sent":8,"rd":true,"ed":7,"fw":true,"rt":"r1","pid":"p1","z":0}})",
         R"({"k":"Up",)" + kUpIn +
             R"(,"star":false,"trash":false,"att":0,"plus":{"pid":"p1","rt":"r1","fw":true,"ed":7,"rd":true,"sent":8,"rx":[["+2","👍",9]]}})"},
        {R"({"k":"Up",)" + kUpIn + R"(,"plus":["p1",null,true]})",
         R"({"k":"Up",)" + kUpIn + R"(,"star":false,"trash":false,"att":0,"plus":{"pid":"p1","fw":true}})"},
        {R"({"k":"Up",)" + kUpIn + R"(,"plus":"p"})", "error: invalid type: string \"p\", expected struct SyncPlus"},
        {R"({"k":"Up",)" + kUpIn + R"(,"plus":{"rx":[["+2","x"]]}})",
         "error: invalid length 2, expected a tuple of size 3"},
        {R"({"k":"Up",)" + kUpIn + R"(,"plus":{"rx":[["+2","x",1.5]]}})",
         "error: invalid type: floating point `1.5`, expected i64"},
        {R"({"k":"Up",)" + kUpIn + R"(,"plus":{"fw":null}})", "error: invalid type: null, expected a boolean"},
        {R"({"k":"Up",)" + kUpIn + R"(,"plus":{"pid":"a","pid":"b"}})", "error: duplicate field `pid`"},
        // Array form of events.
        {R"(["Del",4])", R"({"k":"Del","r":4})"},
        {R"([1,4])", R"({"k":"Del","r":4})"},
        {R"(["Del"])", "error: invalid length 0, expected struct variant SyncEv::Del with 1 element"},
        {R"(["Del",4,5])", "error: invalid length 2, expected 1 element in sequence"},
        {R"([])", "error: missing field `k`"},
        {R"(["Up",1,["+1"],"hi",5,false,"received",false,0,"sms",null,false,false,0,null,[],null])", kUpOut},
        {R"(["Up",1,["+1"],"hi",5,false,"received",false,0,"sms",null])",
         "error: invalid length 13, expected struct SyncMsg with 16 elements"},
        {R"(["Up",1,["+1"],"hi",5,false,"received",false,0,"sms"])",
         "error: invalid length 9, expected struct SyncMsg with 16 elements"},
    };
    for (const BatchCase& c : cases) {
        // Adds the row's input to a failure message, since all rows share the one check below.
        SCOPED_TRACE(c.evs);
        // rfind with position 0 can match only at the start, so this is a prefix test. Errors are
        // compared as they stand; events get the same Batch wrapping as the input.
        std::string want = c.out.rfind("error: ", 0) == 0 ? c.out : batch(c.out);
        EXPECT_EQ(reread_batch(batch(c.evs)), want);
    }
}

TEST(WireEvents, DefaultsAndAbsence) {
    // Two events that differ only in an empty plus block, to tell an absent block from one that is
    // present with nothing set.
    auto m = Msg::from_text(batch(R"({"k":"Up",)" + kUpIn + "}," + R"({"k":"Up",)" + kUpIn + R"(,"plus":{}})"));
    ASSERT_TRUE(m) << m.error().message;
    // This and the references taken below point into the message held by m, so m has to stay alive
    // and unchanged while they are used.
    const auto& evs = m->get<Msg::Batch>()->evs;
    // Fatal on purpose: the indexing below needs both events.
    ASSERT_EQ(evs.size(), 2u);
    const SyncMsg& a = *std::get<SyncEv::Up>(evs[0].value).msg;
    EXPECT_FALSE(a.star);
    EXPECT_FALSE(a.trash);
    EXPECT_EQ(a.att, 0u);
    EXPECT_TRUE(a.names.empty());
    EXPECT_FALSE(a.why);
    EXPECT_FALSE(a.cmd);
    EXPECT_FALSE(a.plus);
    const SyncMsg& b = *std::get<SyncEv::Up>(evs[1].value).msg;
    // Rewriting alone would show the block only as text; here the optional itself must be set,
    // with each member at its default.
    ASSERT_TRUE(b.plus);
    EXPECT_TRUE(*b.plus == SyncPlus{});
    EXPECT_EQ(a.addrs, std::vector<std::string>{"+1"});
    EXPECT_EQ(a.body, "hi");
    EXPECT_EQ(a.ts, 5);
    EXPECT_EQ(a.st, "received");
    EXPECT_EQ(a.ch, "sms");
}

TEST(WireEvents, WriterOfEventsAndPlus) {
    std::string out;
    wire::to_json(SyncPlus{}, out);
    EXPECT_EQ(out, "{}");
    // to_json appends to the string it is given, so the text of the last call has to go first.
    out.clear();
    // An ed of 0 and an empty rx are left out, just like the false flags.
    wire::to_json(SyncPlus{std::nullopt, std::nullopt, false, 0, false, std::nullopt, {}}, out);
    EXPECT_EQ(out, "{}");
    out.clear();
    // sent is optional, so a 0 that was set is written, while ed is a plain number for which 0
    // means absent. Any other ed is written, negative ones included.
    wire::to_json(SyncPlus{std::nullopt, "r", false, -1, false, 0, {}}, out);
    EXPECT_EQ(out, R"({"rt":"r","ed":-1,"sent":0})");
    out.clear();
    wire::to_json(SyncEv{SyncEv::Del{-1}}, out);
    EXPECT_EQ(out, R"({"k":"Del","r":-1})");
}

TEST(WireEvents, TagAndMemberReaders) {
    // One event for each way to carry the tag: an object with the tag last, an array that holds
    // nothing but the tag, and an object with an integer tag.
    auto doc = json::parse(R"([{"r":3,"k":"Del"},["Up"],{"k":1,"r":2}])");
    ASSERT_TRUE(doc);
    // Points into the parsed document, so doc must outlive each use of e.
    const json::Value* e = doc->root().items;
    auto t0 = wire::read_event_tag(e[0], false);
    ASSERT_TRUE(t0);
    EXPECT_EQ(t0->index, 1u);
    // skip is the number of leading array elements the tag took up. An object's members are found
    // by name, so there is nothing to pass over; the array below gives 1. The value is handed on
    // to the member reader, as in the read_del call.
    EXPECT_EQ(t0->skip, 0u);
    EXPECT_EQ(wire::read_del(e[0], t0->skip).value().r, 3);
    auto t1 = wire::read_event_tag(e[1], false);
    ASSERT_TRUE(t1);
    EXPECT_EQ(t1->index, 0u);
    EXPECT_EQ(t1->skip, 1u);
    // The flag decides whether an integer tag is accepted: false refuses the 1 here, and true, in
    // the next check, reads it as index 1, Del. Passing the document adds the position, and column
    // 32 is the 1 itself, the end of the offending value.
    EXPECT_EQ(wire::read_event_tag(e[2], false, &*doc).error().message,
              "invalid type: integer `1`, expected variant identifier at line 1 column 32");
    EXPECT_EQ(wire::read_event_tag(e[2], true).value().index, 1u);
    // With the document, member errors name the end of their event.
    EXPECT_EQ(wire::read_event(e[1], false, &*doc).error().message,
              "invalid length 0, expected struct SyncMsg with 16 elements at line 1 column 25");
    SyncPlus p;
    auto pdoc = json::parse(R"({"pid":"x","rx":[["a","b",1]]})");
    // The result only tells success or failure; the values land in the caller's struct. The array
    // form of a reaction is read by position: address, emoji, ts.
    ASSERT_TRUE(wire::read_plus_fields(pdoc->root(), 0, p));
    EXPECT_EQ(p.pid, "x");
    ASSERT_EQ(p.rx.size(), 1u);
    EXPECT_EQ(p.rx[0].address, "a");
    EXPECT_EQ(p.rx[0].emoji, "b");
    EXPECT_EQ(p.rx[0].ts, 1);
}

TEST(WireMedia, PartsListForm) {
    std::string out;
    // An empty list still gives a complete JSON array, not empty text.
    MediaPart::list_to_json({}, out);
    EXPECT_EQ(out, "[]");
    out.clear();
    // The quotes in the first name need escaping, and the zeros and the -1 must appear in the
    // output: unlike the Plus block, a media part has no member that is dropped at a default.
    MediaPart::list_to_json({{0, "image/png", "a \"b\".png", 10, 0, 0}, {1, "video/mp4", "v.mp4", -1, 1920, 1080}}, out);
    EXPECT_EQ(out, R"([{"n":0,"mime":"image/png","name":"a \"b\".png","size":10,"w":0,"h":0},)"
                   R"({"n":1,"mime":"video/mp4","name":"v.mp4","size":-1,"w":1920,"h":1080}])");
    auto doc = json::parse(out);
    ASSERT_TRUE(doc);
    std::vector<MediaPart> back;
    // from_json reads a single part, so the list is taken apart here and each element is read on
    // its own.
    for (const json::Value& v : doc->root().elements()) back.push_back(MediaPart::from_json(v).value());
    std::string again;
    MediaPart::list_to_json(back, again);
    // Comparing the texts covers all six members of each part, as the writer leaves none out.
    EXPECT_EQ(again, out);
}

TEST(WireMedia, ReadingOnePart) {
    // Only w and h have defaults, in both forms: four array elements are enough, while three fail
    // with the index of the missing size. The default is for absence alone, so an explicit null
    // for w is an error. Unknown members such as thumb are skipped whatever they hold.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"n":2,"mime":"m","name":"x","size":4})", "ok 2 m x 4 0 0"},
        {R"({"thumb":{"a":[1]},"h":3,"w":5,"size":4,"name":"x","mime":"m","n":2})", "ok 2 m x 4 5 3"},
        {R"([2,"m","x",4])", "ok 2 m x 4 0 0"},
        {R"([2,"m","x",4,5,3])", "ok 2 m x 4 5 3"},
        {R"([2,"m","x"])", "invalid length 3, expected struct MediaPart with 6 elements"},
        {R"([2,"m","x",4,5,3,1])", "invalid length 7, expected 6 elements in sequence"},
        {R"({"n":2,"mime":"m","name":"x"})", "missing field `size`"},
        {R"({"n":2,"n":3,"mime":"m","name":"x","size":1})", "duplicate field `n`"},
        {R"({"n":2,"mime":"m","name":"x","size":1,"w":null})", "invalid type: null, expected i64"},
        {R"(true)", "invalid type: boolean `true`, expected struct MediaPart"},
    };
    for (const auto& [text, want] : cases) {
        auto doc = json::parse(text);
        // The text has to be valid JSON first, so that an error compared below comes from
        // from_json and not from the parser.
        ASSERT_TRUE(doc) << text;
        auto p = MediaPart::from_json(doc->root());
        // Accepted parts are flattened in the order n, mime, name, size, w, h, whatever order the
        // input had: "h":3,"w":5 ends in "5 3".
        std::string got = p ? "ok " + std::to_string(p->n) + " " + p->mime + " " + p->name + " " +
                                  std::to_string(p->size) + " " + std::to_string(p->w) + " " + std::to_string(p->h)
                            : p.error().message;
        EXPECT_EQ(got, want) << text;
    }
}

TEST(WireEvents, EventsRoundTrip) {
    // Every optional member is set, and the numbers sit at the ends of their ranges, INT32_MIN for
    // sub and both 64-bit limits in the Plus block, so a narrower type or a detour through
    // floating point would show. The body has a two-byte UTF-8 character and a newline that must
    // be escaped.
    SyncMsg full{42, {"+1", "+2"}, "body \xc3\xa9\n", -5, true, "delivered", true, INT32_MIN, "rcs",
                 "w", true, true, 3, "cmd-1", {{"+1", "A"}, {"+2", "B"}},
                 SyncPlus{"p", "r", true, INT64_MIN, true, INT64_MAX, {{"+1", "x", 1}, {"+2", "y", -1}}}};
    // The default SyncMsg is the opposite extreme: its required members must be written even when
    // empty or zero, or reading it back would fail with a missing field.
    std::vector<SyncEv> evs = {SyncEv{SyncEv::Up{full}}, SyncEv{SyncEv::Up{SyncMsg{}}}, SyncEv{SyncEv::Del{9}}};
    // Sets the batch's two further members too, which the other tests here leave out.
    Msg m = Msg::Batch{evs, "snap", 3};
    std::string text = m.to_json();
    auto back = Msg::from_text(text);
    ASSERT_TRUE(back) << back.error().message;
    // Comparing the messages catches a value lost on the way, and comparing the texts afterwards
    // shows that a second writing changes nothing.
    EXPECT_TRUE(*back == m);
    EXPECT_EQ(back->to_json(), text);
}

}  // namespace
