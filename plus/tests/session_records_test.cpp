// The stored form of Chat, Session and Skipped.
#include <gtest/gtest.h>

#include "plus/session.hpp"
#include "plus/tests/plus_test_util.hpp"

namespace velmo_plus::session {
namespace {

Key32 filled(uint8_t v) {
    Key32 k;
    k.fill(v);
    return k;
}

// A Chat with every kind of field set.
Chat full_chat() {
    Chat c;
    Session s;
    s.id.fill(7);
    // The largest value a uint32 holds; the refusal test below writes one more, 4294967296, and
    // expects it to be turned away.
    s.gen = 4294967295u;
    s.initiator = true;
    s.created_ms = -5;
    s.retired_ms = 1234567890123;
    s.confirmed = true;
    s.count = 3;
    s.rk = filled(1);
    s.dhs = filled(2);
    s.dhs_pub = filled(3);
    s.dhr = filled(4);
    s.cks = filled(5);
    s.ns = 1;
    s.nr = 2;
    s.pn = 9;
    for (uint32_t i = 0; i < 3; ++i) {
        Skipped k;
        k.dh = filled(static_cast<uint8_t>(10 + i));
        k.n = i;
        k.mk = filled(static_cast<uint8_t>(20 + i));
        s.skipped.push_back(k);
    }
    s.prekey = true;
    c.sessions.push_back(s);
    // The second session starts as a copy and then has its optional fields and its list emptied,
    // so that one text shows both forms: retired_ms and cks as values in the first session and as
    // null in the second, with ckr the other way round.
    Session t = s;
    t.id.fill(8);
    t.retired_ms.reset();
    t.cks.reset();
    t.ckr = filled(6);
    t.skipped.clear();
    t.prekey = false;
    c.sessions.push_back(t);
    // The current id is sixteen eights. Tests below edit the text by that exact spelling, so a
    // change here must be made there too.
    c.current = t.id;
    // Values from 200 up do not fit a signed byte, so a writer or reader that took bytes as signed
    // would show.
    for (uint8_t i = 0; i < 3; ++i) {
        Id16 d;
        d.fill(static_cast<uint8_t>(200 + i));
        c.dead.push_back(d);
    }
    c.max_gen = 17;
    c.needs_new = true;
    c.last_control_ms = 99;
    c.my_prekey = KeyPair{filled(30), filled(31)};
    c.peer_prekey = filled(32);
    return c;
}

TEST(SessionRecords, EmptyChatForm) {
    // The whole text is pinned: an empty optional is written as null and an empty list as [], and
    // no key is left out because its value is missing.
    EXPECT_EQ(Chat().to_json(),
              "{\"current\":null,\"sessions\":[],\"dead\":[],\"max_gen\":0,\"needs_new\":false,"
              "\"last_control_ms\":null,\"my_prekey\":null,\"peer_prekey\":null}");
}

TEST(SessionRecords, KeysInDeclarationOrderAndBytesAsNumbers) {
    const std::string text = full_chat().to_json();
    // The record holds no strings but its keys: every quoted text is a key.
    std::vector<std::string> keys;
    // The scan goes from an opening quote to its closing one and resumes after it. Without moving
    // at to end, a closing quote would be taken for the start of the next key.
    for (size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 1)) {
        const size_t end = text.find('"', at + 1);
        keys.push_back(text.substr(at + 1, end - at - 1));
        at = end;
    }
    // prekey is kept out of this list because the keys of the skipped entries come between skipped
    // and prekey in the text.
    const std::vector<std::string> session_keys = {"id", "gen", "initiator", "created_ms", "retired_ms",
                                                   "confirmed", "count", "rk", "dhs", "dhs_pub", "dhr",
                                                   "cks", "ckr", "ns", "nr", "pn", "skipped"};
    std::vector<std::string> want = {"current", "sessions"};
    want.insert(want.end(), session_keys.begin(), session_keys.end());
    // Three skipped entries in the first session give nine keys here. The second session has none,
    // so its prekey follows skipped directly, and is written although it is false.
    for (int i = 0; i < 3; ++i) want.insert(want.end(), {"dh", "n", "mk"});
    want.push_back("prekey");
    want.insert(want.end(), session_keys.begin(), session_keys.end());
    want.push_back("prekey");
    want.insert(want.end(), {"dead", "max_gen", "needs_new", "last_control_ms", "my_prekey", "peer_prekey"});
    EXPECT_EQ(keys, want);
    EXPECT_NE(text.find("\"id\":[7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]"), std::string::npos);
    EXPECT_NE(text.find("\"created_ms\":-5"), std::string::npos);
    EXPECT_NE(text.find("\"gen\":4294967295"), std::string::npos);
    EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST(SessionRecords, RoundTripKeepsEverythingInOrder) {
    const Chat c = full_chat();
    auto back = Chat::from_json(c.to_json());
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_TRUE(*back == c);
    // These two look at single values, one nested and one above 127, without relying on the
    // equality operator.
    EXPECT_EQ(back->sessions[0].skipped[2].n, 2u);
    EXPECT_EQ(back->dead.front()[0], 200);
    auto empty = Chat::from_json(Chat().to_json());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(*empty == Chat());
}

// Replaces the first occurrence of `from` in the full chat's text.
std::string edited(std::string_view from, std::string_view to) {
    std::string text = full_chat().to_json();
    auto at = text.find(from);
    // A fragment that is not in the text fails the test. Otherwise the extra key case would pass
    // on a text that was never changed.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The fragment must take one neighbouring comma with it, or what remains is not valid JSON.
std::string without_key(std::string_view key_and_value) { return edited(key_and_value, ""); }

TEST(SessionRecords, OptionalKeysMayBeLeftOut) {
    auto c = Chat::from_json(without_key("\"current\":[8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8],"));
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_FALSE(c->current);
    // The first session's prekey is its last key, so here the comma before it goes. The second
    // session has false, so the fragment fits the first alone.
    c = Chat::from_json(without_key(",\"prekey\":true"));
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_FALSE(c->sessions[0].prekey);
    c = Chat::from_json(without_key("\"retired_ms\":1234567890123,"));
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_FALSE(c->sessions[0].retired_ms);
    // The extra value nests an array in an object, so the reader has to step over a whole value
    // and still find mk after it.
    c = Chat::from_json(edited("\"n\":0,", "\"n\":0,\"extra\":{\"a\":[1,\"x\"]},"));
    ASSERT_TRUE(c.ok()) << "an extra key is skipped";
}

TEST(SessionRecords, InvalidTextsAreRefused) {
    // The second session's id has the same sixteen numbers, which is why the edits below search
    // with the current key in front.
    const std::string ids16 = "[8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8]";
    const struct {
        std::string text;
        const char* why;
    } cases[] = {
        {without_key("\"rk\":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],"), "session without rk"},
        {without_key("\"max_gen\":17,"), "chat without max_gen"},
        {without_key(",\"needs_new\":true"), "chat without needs_new"},
        {edited("\"current\":" + ids16, "\"current\":\"08080808080808080808080808080808\""), "id as hex text"},
        {edited("\"current\":" + ids16, "\"current\":[8,8,8,8,8,8,8,8,8,8,8,8,8,8,8]"), "id of 15 numbers"},
        {edited("\"current\":" + ids16, "\"current\":[8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8]"), "id of 17 numbers"},
        {edited("\"current\":[8,", "\"current\":[256,"), "byte 256"},
        {edited("\"current\":[8,", "\"current\":[-1,"), "byte -1"},
        {edited("\"gen\":4294967295", "\"gen\":4294967296"), "gen too large"},
        {edited("\"prekey\":true", "\"prekey\":true,\"prekey\":true"), "prekey twice"},
        {full_chat().to_json() + ",", "trailing comma"},
        {full_chat().to_json() + "x", "trailing text"},
        {edited("\"max_gen\":17", "\"max_gen\":1.5"), "fraction"},
        {"[]", "not an object"},
    };
    // Apart from the last, each case is one change away from a text that the round trip test
    // reads, so the refusal comes from that change.
    for (const auto& c : cases) EXPECT_FALSE(Chat::from_json(c.text).ok()) << c.why;
    EXPECT_TRUE(Chat::from_json(" \n" + full_chat().to_json() + " \t").ok()) << "white space around is fine";
}

TEST(SessionRecords, FindSessionGivesTheFirstOfEqualIds) {
    Chat c = full_chat();
    c.sessions[1].id = c.sessions[0].id;
    c.sessions[1].gen = 1;
    auto i = c.find_session(c.sessions[0].id);
    // The result is an optional index: this asks whether there is one, and the next line checks
    // that it is 0, a valid place.
    ASSERT_TRUE(i);
    EXPECT_EQ(*i, 0u);
    Id16 none;
    none.fill(99);
    EXPECT_FALSE(c.find_session(none));
    EXPECT_FALSE(Chat().find_session(none));
}

}  // namespace
}  // namespace velmo_plus::session
