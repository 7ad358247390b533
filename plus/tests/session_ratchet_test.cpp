// One ratchet session between two sides of ours: building, header, kept keys, the DH
// step. (The same against an independent implementation is in interop_test.cpp.)
#include <gtest/gtest.h>

#include "plus/session.hpp"
#include "plus/tests/plus_test_util.hpp"

namespace velmo_plus::session {
namespace {

using test::new_keys;

// Drives two Session objects directly, without a Chat, so nothing here renews, prunes or confirms
// them. After construction a has used number 0 and b expects number 1, which is why the tests
// count from 1.
struct Pair {
    KeyPair a = new_keys();
    KeyPair b = new_keys();
    Session sa;  // a started
    Session sb;  // b accepted

    // a starts (with b's prekey when given) and seals its first message, which b accepts.
    explicit Pair(const KeyPair* b_prekey = nullptr) {
        // The starter gets only the public half of the prekey, while accept gets the whole pair;
        // both must come from the same prekey or the two sides derive different keys.
        std::optional<Key32> pk;
        if (b_prekey) pk = b_prekey->public_key;
        sa = *Session::start(a, b.public_key, pk, 1, 0);
        auto first = sa.seal(a.public_key, b.public_key, velmo_core::crypto::as_bytes("first"), false);
        auto h = Header::parse(*first);
        sb = *Session::accept(b, a.public_key, b_prekey, *h, 0);
        auto plain = sb.decrypt(*h, *first, b.public_key, a.public_key);
        EXPECT_TRUE(plain);
    }

    // Sealing and opening both take the caller's own public key first and the peer's second, so
    // the order swaps with the side and not with the direction of the message.
    Bytes a_seals(std::string_view text, bool control = false) {
        return *sa.seal(a.public_key, b.public_key, velmo_core::crypto::as_bytes(text), control);
    }
    Bytes b_seals(std::string_view text) {
        return *sb.seal(b.public_key, a.public_key, velmo_core::crypto::as_bytes(text), false);
    }
    // An unreadable header and a failed decryption both give nullopt, while an empty message that
    // opens gives "", so the two can be told apart.
    std::optional<std::string> b_opens(const Bytes& m) {
        auto h = Header::parse(m);
        if (!h) return std::nullopt;
        auto p = sb.decrypt(*h, m, b.public_key, a.public_key);
        if (!p) return std::nullopt;
        return std::string(p->begin(), p->end());
    }
    std::optional<std::string> a_opens(const Bytes& m) {
        auto h = Header::parse(m);
        if (!h) return std::nullopt;
        auto p = sa.decrypt(*h, m, a.public_key, b.public_key);
        if (!p) return std::nullopt;
        return std::string(p->begin(), p->end());
    }
};

TEST(SessionRatchet, HeaderLayoutAndEmptyMessageLength) {
    Pair p;
    Bytes m = p.a_seals("", true);
    // The header takes 62 bytes: magic, flags, 16 of id, 32 of ratchet key and three big-endian
    // 32-bit numbers. The remaining 16 are the authentication tag over an empty text.
    ASSERT_EQ(m.size(), 78u);
    EXPECT_EQ(m[0], 0xD1);
    EXPECT_EQ(m[1], kFlagControl | kFlagStart);
    EXPECT_TRUE(std::equal(p.sa.id.begin(), p.sa.id.end(), m.begin() + 2));
    EXPECT_TRUE(std::equal(p.sa.dhs_pub.begin(), p.sa.dhs_pub.end(), m.begin() + 18));
    EXPECT_EQ((Bytes{m.begin() + 50, m.begin() + 62}), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));  // gen 1, pn 0, n 1
    EXPECT_EQ(p.b_opens(m), "");
}

TEST(SessionRatchet, StartFlagsUntilConfirmed) {
    KeyPair prekey = new_keys();
    Pair with(&prekey);
    EXPECT_EQ(with.a_seals("x")[1], kFlagStart | kFlagPrekey);
    with.sa.confirmed = true;
    EXPECT_EQ(with.a_seals("x")[1], 0);
    Pair without;
    EXPECT_EQ(without.a_seals("x")[1], kFlagStart);
    EXPECT_EQ(without.b_seals("x")[1], 0) << "the accepting side never marks a start";
}

TEST(SessionRatchet, AcceptWithTheWrongPrekeyOrPeerBuildsASessionThatCannotOpen) {
    KeyPair a = new_keys(), b = new_keys(), prekey = new_keys(), other = new_keys();
    for (int variant = 0; variant < 3; ++variant) {
        Session sa = *Session::start(a, b.public_key, prekey.public_key, 1, 0);
        Bytes m = *sa.seal(a.public_key, b.public_key, velmo_core::crypto::as_bytes("hi"), false);
        auto h = Header::parse(m);
        // Variant 0 holds a different prekey, 1 holds none, and 2 has the right prekey but
        // believes the message comes from someone else.
        const KeyPair* own = variant == 0 ? &other : variant == 1 ? nullptr : &prekey;
        const Key32 claimed = variant == 2 ? other.public_key : a.public_key;
        auto sb = Session::accept(b, claimed, own, *h, 0);
        // Accept cannot notice the mismatch, as it only derives keys; the fault shows when the
        // first message fails to decrypt. A caller must not keep an accepted session before that.
        ASSERT_TRUE(sb);
        EXPECT_FALSE(sb->decrypt(*h, m, b.public_key, claimed)) << variant;
    }
}

TEST(SessionRatchet, KeptKeysOpenLateMessagesOnce) {
    Pair p;
    std::vector<Bytes> m;
    for (int i = 0; i < 6; ++i) m.push_back(p.a_seals("m" + std::to_string(i + 1)));
    // b has opened message 0 (the first); nr is 1. Messages 1 to 3 arrive, then 5, then 4.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.b_opens(m[i]), "m" + std::to_string(i + 1));
    // `m[4]` is number 5 while b expects 4, so b steps over 4 and keeps its key.
    EXPECT_EQ(p.b_opens(m[4]), "m5");
    EXPECT_EQ(p.sb.skipped.size(), 1u);
    EXPECT_EQ(p.b_opens(m[3]), "m4");
    EXPECT_TRUE(p.sb.skipped.empty());
    EXPECT_FALSE(p.b_opens(m[3])) << "a kept key opens once";
    EXPECT_FALSE(p.b_opens(m[4])) << "a number below nr without a kept key";
}

TEST(SessionRatchet, AtMostOneHundredAhead) {
    Pair p;
    std::vector<Bytes> m;
    for (int i = 0; i < 102; ++i) m.push_back(p.a_seals(std::to_string(i)));
    // b expects number 1; m[i] is number i + 1.
    Session before = p.sb;
    EXPECT_FALSE(p.b_opens(m[101])) << "101 past";
    // The refused message leaves the session exactly as it was, so the next one is still measured
    // from number 1.
    EXPECT_TRUE(p.sb == before);
    EXPECT_EQ(p.b_opens(m[100]), "100") << "exactly 100 past";
    // Opening number 101 from 1 leaves the keys of 1 to 100, as many as may be kept.
    EXPECT_EQ(p.sb.skipped.size(), 100u);
    EXPECT_EQ(p.b_opens(m[101]), "101");
    for (int i = 0; i < 100; ++i) EXPECT_EQ(p.b_opens(m[i]), std::to_string(i)) << i;
    EXPECT_TRUE(p.sb.skipped.empty());
}

TEST(SessionRatchet, KeptKeysAreCappedAtOneHundred) {
    Pair p;
    std::vector<Bytes> m;
    for (int i = 0; i < 150; ++i) m.push_back(p.a_seals(std::to_string(i)));
    EXPECT_EQ(p.b_opens(m[99]), "99");   // keeps 1..99
    EXPECT_EQ(p.b_opens(m[149]), "149");  // keeps 101..149: 148 in all, the oldest go
    // 99 keys and 49 more exceed the cap by 48, so numbers 1 to 48 are dropped. Number 101, opened
    // below, is among the kept ones.
    EXPECT_EQ(p.sb.skipped.size(), 100u);
    EXPECT_FALSE(p.b_opens(m[0])) << "number 1, dropped";
    EXPECT_EQ(p.b_opens(m[100]), "100");
}

TEST(SessionRatchet, DhStepKeepsTheOldChainsLateMessages) {
    Pair p;
    // a sends numbers 1 to 3 of its first chain; only number 1 arrives before b answers.
    Bytes m1 = p.a_seals("one"), m2 = p.a_seals("two"), m3 = p.a_seals("three");
    EXPECT_EQ(p.b_opens(m1), "one");
    Bytes reply = p.b_seals("reply");
    EXPECT_EQ(p.a_opens(reply), "reply");
    // a's next message starts a new chain with previous count 4: b keeps 2 and 3 of the old one.
    Bytes next = p.a_seals("next");
    // The old chain held numbers 0 to 3. b had opened 0 and 1, so from the count of 4 it knows to
    // keep the keys of 2 and 3 before moving on.
    EXPECT_EQ(Header::parse(next)->pn, 4u);
    EXPECT_EQ(p.b_opens(next), "next");
    EXPECT_EQ(p.sb.skipped.size(), 2u);
    EXPECT_EQ(p.b_opens(m3), "three");
    EXPECT_EQ(p.b_opens(m2), "two");
}

TEST(SessionRatchet, ChangedHeaderOrBodyIsRefused) {
    Pair p;
    Bytes control = p.a_seals("", true);
    Bytes m = p.a_seals("body");
    // The offsets touch each field after the magic byte in turn: flags, id, ratchet key,
    // generation, previous count and number. 62 is the first byte of the encrypted text, and 70
    // lies in the tag behind its 4 bytes.
    for (size_t at : {1u, 2u, 20u, 52u, 56u, 60u, 62u, 70u}) {
        Bytes bad = m;
        bad[at] ^= at == 1 ? 0x04 : 0x01;
        Session before = p.sb;
        EXPECT_FALSE(p.b_opens(bad)) << at;
        // Put back so that each change is tried against the same state, and both untouched
        // messages can still be opened at the end.
        p.sb = before;
    }
    EXPECT_EQ(p.b_opens(control), "");
    EXPECT_EQ(p.b_opens(m), "body");
}

TEST(SessionRatchet, DhRefusesAllZeroResults) {
    KeyPair a = new_keys();
    EXPECT_FALSE(dh(a.private_key, Key32{}));
    Key32 one{};
    one[0] = 1;  // a point of small order
    EXPECT_FALSE(dh(a.private_key, one));
    EXPECT_TRUE(dh(a.private_key, new_keys().public_key));
}

TEST(SessionRatchet, SealStopsAtTheLastNumber) {
    Pair p;
    // Number 4,294,967,295 is never used: counting on from it would wrap to 0 and give out numbers
    // a second time. The refusal must not change the session either.
    p.sa.ns = UINT32_MAX;
    const Session before = p.sa;
    EXPECT_FALSE(p.sa.seal(p.a.public_key, p.b.public_key, {}, true));
    EXPECT_TRUE(p.sa == before);
}

}  // namespace
}  // namespace velmo_plus::session
