// The per-peer logic with an injected clock: rollover, simultaneous starts, control
// replies and their rate limit, prekeys, pruning.
#include <gtest/gtest.h>

#include "plus/session.hpp"
#include "plus/tests/plus_test_util.hpp"

namespace velmo_plus::session {
namespace {

using Kind = OpenOutcome::Kind;
// A fixed start time in milliseconds. Tests add offsets to it, so a time limit can be met exactly
// or missed by one millisecond without waiting.
constexpr int64_t kT0 = 1'700'000'000'000;

// One side of a conversation: its keys and its Chat with the other side.
struct Side {
    KeyPair keys = test::new_keys();
    Chat chat;

    // Prunes first, so that an expired session is gone before one is chosen for sealing. With no
    // usable current session, `ratchet_encrypt` starts a new one. A failure is recorded and gives
    // empty bytes, so the test runs on.
    Bytes seal(const Side& to, int64_t now, std::string_view text = "hello") {
        chat.prune(now);
        auto m = ratchet_encrypt(chat, keys, to.keys.public_key, velmo_core::crypto::as_bytes(text), false, now);
        EXPECT_TRUE(m);
        return m ? *m : Bytes{};
    }
    Bytes control(const Side& to, int64_t now) {
        chat.prune(now);
        auto m = ratchet_encrypt(chat, keys, to.keys.public_key, {}, true, now);
        EXPECT_TRUE(m);
        return m ? *m : Bytes{};
    }
    // Takes only the public key from `from`, never its Chat, so the two sides share nothing but
    // the message bytes.
    OpenOutcome open(const Side& from, const Bytes& m, int64_t now) {
        chat.prune(now);
        return ratchet_decrypt(chat, keys, from.keys.public_key, m, now);
    }
    // Needs a current session that is still in the list, since neither lookup is checked. Use the
    // reference at once: a later seal, open or prune can change the list.
    const Session& current() const { return chat.sessions[*chat.find_session(*chat.current)]; }
};

// a starts a session with b and b answers, so that both hold one confirmed session.
void establish(Side& a, Side& b, int64_t now) {
    // Opening a's start creates the session at b, and opening b's answer confirms it at a. Each
    // side has then sealed once and opened once. A failed ASSERT here leaves only this helper, not
    // the calling test.
    ASSERT_EQ(b.open(a, a.seal(b, now), now).kind, Kind::Opened);
    ASSERT_EQ(a.open(b, b.seal(a, now), now).kind, Kind::Opened);
}

TEST(SessionChat, RolloverAtTheCountLimits) {
    for (bool starter : {true, false}) {
        Side a, b;
        establish(a, b, kT0);
        Side& s = starter ? a : b;
        Side& other = starter ? b : a;
        // With even traffic both counts grow together, so the side that started the session
        // reaches its lower limit first and renews while the other is only half way.
        const uint32_t limit = starter ? 1000 : 2000;
        // Seals and opens both count: 2 so far on each side.
        while (s.current().count < limit - 1) (void)s.seal(other, kT0);
        // For a limit of 1000 the loop has stopped at 999. The next seal brings the count to 1000
        // in the same session, and only the one after finds the limit reached.
        const Id16 before = *s.chat.current;
        (void)s.seal(other, kT0);
        EXPECT_EQ(*s.chat.current, before) << "the message that reaches the limit still uses the session";
        (void)s.seal(other, kT0);
        EXPECT_NE(*s.chat.current, before) << "the next seal starts a new session";
        EXPECT_EQ(s.current().gen, 2u);
        // The replaced session is kept with the time of its retirement, from which pruning later
        // measures its age.
        EXPECT_EQ(s.chat.sessions[*s.chat.find_session(before)].retired_ms, kT0);
    }
}

TEST(SessionChat, RolloverAtSevenAndFourteenDays) {
    // Seven days are 604,800,000 ms and fourteen are 1,209,600,000 ms. The bounds are inclusive:
    // one millisecond less keeps the session. The third row shows that the seven-day limit does
    // not apply to the side that accepted.
    const struct {
        bool starter;
        int64_t age;
        bool renewed;
    } cases[] = {
        {true, 604'799'999, false},
        {true, 604'800'000, true},
        {false, 604'800'000, false},
        {false, 1'209'599'999, false},
        {false, 1'209'600'000, true},
    };
    for (const auto& c : cases) {
        Side a, b;
        establish(a, b, kT0);
        Side& s = c.starter ? a : b;
        const Id16 before = *s.chat.current;
        Bytes m = s.seal(c.starter ? b : a, kT0 + c.age);
        EXPECT_EQ(*s.chat.current != before, c.renewed) << c.starter << " " << c.age;
        // The other side opens whichever it is.
        Side& other = c.starter ? b : a;
        // A renewed session is unknown to the other side until now; the start marker in the
        // message is enough for it to build its half and open.
        EXPECT_EQ(other.open(s, m, kT0 + c.age).kind, Kind::Opened);
    }
}

TEST(SessionChat, SimultaneousStartsSettleOnTheSmallerId) {
    Side a, b;
    // Both sides seal before either opens, so each holds its own unconfirmed session of generation
    // 1 and neither generation wins.
    Bytes from_a = a.seal(b, kT0, "from a");
    Bytes from_b = b.seal(a, kT0, "from b");
    const Id16 id_a = *a.chat.current, id_b = *b.chat.current;
    auto at_b = b.open(a, from_a, kT0);
    auto at_a = a.open(b, from_b, kT0);
    ASSERT_EQ(at_b.kind, Kind::Opened);
    ASSERT_EQ(at_a.kind, Kind::Opened);
    EXPECT_FALSE(at_a.reply_due);
    EXPECT_FALSE(at_b.reply_due);
    // The ids compare byte by byte from the front. Both sides know both ids, so they reach the
    // same choice without another message.
    const Id16 smaller = std::min(id_a, id_b);
    EXPECT_EQ(*a.chat.current, smaller);
    EXPECT_EQ(*b.chat.current, smaller);
    // Both now seal with that session, and each opens the other's.
    Bytes m1 = a.seal(b, kT0 + 1, "again a");
    Bytes m2 = b.seal(a, kT0 + 1, "again b");
    EXPECT_TRUE(std::equal(smaller.begin(), smaller.end(), m1.begin() + 2));
    EXPECT_TRUE(std::equal(smaller.begin(), smaller.end(), m2.begin() + 2));
    EXPECT_EQ(b.open(a, m1, kT0 + 1).kind, Kind::Opened);
    EXPECT_EQ(a.open(b, m2, kT0 + 1).kind, Kind::Opened);
    EXPECT_EQ(a.chat.sessions.size(), 2u) << "the losing session stays, retired, for late messages";
}

TEST(SessionChat, ControlRepliesAreLimitedToOnePerMinute) {
    Side a, b;
    establish(a, b, kT0);
    b.chat = Chat();  // b lost its state: a's messages fit no session
    // The third row also shows that a refused reply does not restart the minute: had the one at
    // 59,999 been stored, 60,000 would be refused too. The fourth lies 30 seconds before the last
    // reply and is still answered.
    const struct {
        int64_t at;
        bool reply;
    } steps[] = {{kT0, true}, {kT0 + 59'999, false}, {kT0 + 60'000, true}, {kT0 + 30'000, true}};
    for (const auto& s : steps) {
        auto out = b.open(a, a.seal(b, kT0), s.at);
        EXPECT_EQ(out.kind, Kind::UnknownSession);
        EXPECT_EQ(out.reply_due, s.reply) << "at " << s.at - kT0 << " (the last: a clock set back)";
        EXPECT_TRUE(b.chat.needs_new);
    }
    // All four messages show generation 1, so repeats do not push the number up.
    EXPECT_EQ(b.chat.max_gen, 1u);
}

// The minute is measured without overflow, whatever time the stored state holds.
TEST(SessionChat, TheControlLimitTakesAnyStoredTime) {
    // The first two rows are 2^63 ms apart, one more than int64_t can hold, so a plain subtraction
    // would overflow. The last two are 59,999 ms apart at the ends of the range and must still be
    // refused.
    const struct {
        int64_t last, now;
        bool reply;
    } cases[] = {
        {-1, INT64_MAX, true},
        {INT64_MIN, 0, true},
        {INT64_MIN, kT0, true},
        {INT64_MAX - 59'999, INT64_MAX, false},
        {INT64_MIN, INT64_MIN + 59'999, false},
    };
    Side a, b;
    establish(a, b, kT0);
    const Bytes unknown = a.seal(b, kT0);  // no start marker: unknown to a b without state
    for (const auto& c : cases) {
        b.chat = Chat();
        b.chat.last_control_ms = c.last;
        // Called directly and not through `open`, so the extreme times reach the control limit
        // without a prune before it.
        auto out = ratchet_decrypt(b.chat, b.keys, a.keys.public_key, unknown, c.now);
        EXPECT_EQ(out.kind, Kind::UnknownSession);
        EXPECT_EQ(out.reply_due, c.reply) << c.last << " then " << c.now;
    }
}

TEST(SessionChat, AControlReplyBringsBothSidesToOneSession) {
    Side a, b;
    establish(a, b, kT0);
    b.chat = Chat();
    auto out = b.open(a, a.seal(b, kT0), kT0);
    ASSERT_TRUE(out.reply_due);
    Bytes control = b.control(a, kT0);
    EXPECT_EQ(control.size(), 78u);
    EXPECT_EQ(b.current().gen, 2u) << "a generation above the one the lost message showed";
    auto at_a = a.open(b, control, kT0);
    ASSERT_EQ(at_a.kind, Kind::Opened);
    EXPECT_FALSE(at_a.plaintext);
    // The control message carries b's start of generation 2, which outranks a's confirmed
    // generation 1, so a switches to it without starting a session of its own.
    EXPECT_EQ(*a.chat.current, *b.chat.current);
    EXPECT_EQ(b.open(a, a.seal(b, kT0, "back"), kT0).kind, Kind::Opened);
}

TEST(SessionChat, AnOlderStartThanOurOwnIsIgnored) {
    Side a, b;
    b.chat.max_gen = 4;
    (void)b.seal(a, kT0);  // b's own unconfirmed start, generation 5
    // a message of a's generation-1 session without the start marker: unknown
    Bytes m = a.seal(b, kT0);
    // Set by hand, as a has opened no answer. A confirmed session seals without the start marker,
    // so the next message gives b nothing to build a session from.
    a.chat.sessions.back().confirmed = true;
    Bytes unmarked = a.seal(b, kT0);
    auto out = b.open(a, unmarked, kT0);
    EXPECT_EQ(out.kind, Kind::UnknownSession);
    // No reply is due because b's own start of generation 5 is unconfirmed and outranks what a is
    // using; a will move to it on opening that start.
    EXPECT_FALSE(out.reply_due);
    EXPECT_FALSE(b.chat.needs_new);
    // Its start, when it comes, loses against b's own start.
    auto start = b.open(a, m, kT0);
    EXPECT_EQ(start.kind, Kind::Opened);
    EXPECT_FALSE(start.reply_due);
    EXPECT_EQ(b.current().gen, 5u);
}

TEST(SessionChat, AnOlderStartWhileConfirmedAsksForAFreshSession) {
    Side a, b;
    b.chat.max_gen = 4;
    establish(b, a, kT0);  // b's confirmed session of generation 5
    a.chat = Chat();
    Bytes older = a.seal(b, kT0);  // generation 1
    auto out = b.open(a, older, kT0);
    EXPECT_EQ(out.kind, Kind::Opened);
    // Unlike the test before, b's session is already confirmed, so no start of b's is on its way
    // to a, which has lost its state. The message opens, but b must answer with a fresh session;
    // until then its current one stays.
    EXPECT_TRUE(out.reply_due);
    EXPECT_TRUE(b.chat.needs_new);
    EXPECT_EQ(b.current().gen, 5u);
}

TEST(SessionChat, PrekeysAreUsedOnceAndAStartWithAnUnknownPrekeyAsksForAReply) {
    Side a, b;
    KeyPair prekey = test::new_keys();
    a.chat.peer_prekey = prekey.public_key;
    Bytes m = a.seal(b, kT0);
    EXPECT_FALSE(a.chat.peer_prekey);
    EXPECT_EQ(m[1], kFlagStart | kFlagPrekey);
    // b does not hold that prekey: no session, a reply.
    auto out = b.open(a, m, kT0);
    EXPECT_EQ(out.kind, Kind::UnknownSession);
    EXPECT_TRUE(out.reply_due);
    EXPECT_TRUE(b.chat.sessions.empty());
    // Holding it, b opens the start and spends the prekey.
    b.chat = Chat();
    b.chat.my_prekey = prekey;
    out = b.open(a, m, kT0);
    EXPECT_EQ(out.kind, Kind::Opened);
    EXPECT_FALSE(b.chat.my_prekey);
    EXPECT_TRUE(b.current().prekey);
    EXPECT_EQ(a.open(b, b.seal(a, kT0), kT0).kind, Kind::Opened);
}

TEST(SessionChat, MalformedAndReplayedMessages) {
    Side a, b;
    establish(a, b, kT0);
    Bytes m = a.seal(b, kT0);
    const Chat before = b.chat;
    // 77 bytes is one less than the shortest valid message, the 78 bytes of one with empty text.
    Bytes short_m(m.begin(), m.begin() + 77);
    Bytes bad_magic = m;
    bad_magic[0] = 0xD2;
    Bytes bad_flags = m;
    bad_flags[1] = 8;
    for (const Bytes& x : {short_m, bad_magic, bad_flags}) EXPECT_EQ(b.open(a, x, kT0).kind, Kind::Malformed);
    EXPECT_TRUE(b.chat == before);
    EXPECT_EQ(b.open(a, m, kT0).kind, Kind::Opened);
    // The session is known, so a replay is unopenable and not unknown; its message key was used up
    // by the first opening.
    EXPECT_EQ(b.open(a, m, kT0).kind, Kind::Unopenable);
}

TEST(SessionChat, PruningRetiredSessionsAndDeadIds) {
    Side a, b;
    // Nine retired sessions: the earliest goes to the end of `dead`.
    for (int i = 0; i < 10; ++i) {
        // Forces a new session on each seal: session i is made at kT0 + i and retired one
        // millisecond later by the next, except the last, which stays current.
        a.chat.needs_new = true;
        (void)a.seal(b, kT0 + i);
    }
    ASSERT_EQ(a.chat.sessions.size(), 10u);
    const Id16 first = a.chat.sessions[0].id;
    a.chat.prune(kT0 + 10);
    // Eight retired sessions and the current one remain.
    EXPECT_EQ(a.chat.sessions.size(), 9u);
    ASSERT_EQ(a.chat.dead.size(), 1u);
    EXPECT_EQ(a.chat.dead.back(), first);
    EXPECT_TRUE(a.chat.is_dead(first));
    // Retired 24 hours ago: gone, but not a minute earlier.
    const int64_t second_retired = *a.chat.sessions[0].retired_ms;
    a.chat.prune(second_retired + 86'399'999);
    EXPECT_EQ(a.chat.sessions.size(), 9u);
    a.chat.prune(second_retired + 86'400'000);
    EXPECT_EQ(a.chat.sessions.size(), 8u);
    // 513 dead ids: the oldest goes.
    Chat c;
    for (int i = 0; i < 512; ++i) {
        // Two bytes hold the number, so the 512 ids differ. After the prune the front has 1 in its
        // second byte, which shows that id 0 was the one dropped.
        Id16 id{};
        id[0] = static_cast<uint8_t>(i >> 8);
        id[1] = static_cast<uint8_t>(i);
        c.dead.push_back(id);
    }
    Session s;
    s.id.fill(0xEE);
    s.retired_ms = 0;
    c.sessions.push_back(s);
    c.current = s.id;
    c.prune(86'400'000);
    EXPECT_EQ(c.dead.size(), 512u);
    EXPECT_EQ(c.dead.front()[1], 1);
    EXPECT_EQ(c.dead.back(), s.id);
    EXPECT_FALSE(c.current) << "a pruned current session is no longer current";
}

TEST(SessionChat, AMessageOfAPrunedSessionIsUnknown) {
    Side a, b;
    establish(a, b, kT0);
    Bytes late = a.seal(b, kT0);
    b.chat.needs_new = true;
    (void)b.seal(a, kT0 + 1);  // retires the first session at kT0 + 1
    auto out = b.open(a, late, kT0 + 1 + 86'400'000);
    EXPECT_EQ(out.kind, Kind::UnknownSession);
    EXPECT_TRUE(b.chat.is_dead(Header::parse(late)->id));
}

TEST(SessionChat, AnUnknownMessageRaisesTheGenerationByAtMostEight) {
    Side a, b;
    a.chat.max_gen = 99;
    (void)a.seal(b, kT0);
    // Confirmed by hand so that the next message carries no start marker and b cannot open it. It
    // shows generation 100, but b, starting from 0, moves only to 8.
    a.chat.sessions.back().confirmed = true;
    (void)b.open(a, a.seal(b, kT0), kT0);
    EXPECT_EQ(b.chat.max_gen, 8u);
}

}  // namespace
}  // namespace velmo_plus::session
