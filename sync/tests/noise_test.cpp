// Noise handshakes against the public test vectors, in both roles, and the ways a
// handshake must fail.
#include "sync/noise.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/test_data.hpp"
#include "sync/tests/test_util.hpp"

namespace noise = velmo_sync::noise;
using noise::Bytes;
using noise::Key32;
using velmo_sync::test::hex;
using velmo_sync::test::unhex;
using velmo_sync::test::unhex32;

namespace {

// A vector of the published set; null (with the failure recorded) when there is none.
nlohmann::json load_vector(const std::string& name) {
    auto text = velmo_test::test_data("noise-vectors.json");
    if (!text) return {};
    auto all = nlohmann::json::parse(*text);
    // The first entry whose protocol_name equals the full name wins. v is const here, so
    // operator[] can't add a missing key: every entry up to the match has to carry a
    // protocol_name.
    for (const auto& v : all["vectors"])
        if (v["protocol_name"] == name) return v;
    ADD_FAILURE() << "no vector " << name;
    return {};
}

// Decodes a hex field into raw text, since the prologue setting is a string while the vectors
// store hex. A missing key falls back to an empty string, so an optional field needs no check by
// the caller.
std::string text_of(const nlohmann::json& v, const char* key) {
    Bytes b = unhex(v.value(key, std::string()));
    return std::string(b.begin(), b.end());
}

// Plays one side of a vector: every message that side writes must match the vector's
// ciphertext byte for byte, every message it reads must give the vector's payload.
void play(const std::string& name, noise::Role role) {
    SCOPED_TRACE(name + (role == noise::Role::Initiator ? " initiator" : " responder"));
    auto v = load_vector(name);
    if (v.is_null()) return;
    const bool init = role == noise::Role::Initiator;
    // The vectors keep each side's inputs under its own prefix, so this picks init_static or
    // resp_static, init_ephemeral or resp_ephemeral, and so on.
    const std::string p = init ? "init_" : "resp_";

    noise::HandshakeSettings s;
    s.protocol = name;
    s.role = role;
    // The vector supplies the private half only; the public half is derived from it.
    s.local_static = *noise::keypair_from_private(unhex32(v[p + "static"].get<std::string>()));
    // Set only when the vector lists it. Otherwise the handshake has to learn the peer's key from
    // the messages, and the remote_static() check after the loop shows that it did.
    if (v.contains(p + "remote_static")) s.remote_static = unhex32(v[p + "remote_static"].get<std::string>());
    if (v.contains(p + "psks")) s.psk = unhex32(v[p + "psks"][0].get<std::string>());
    s.prologue = text_of(v, (p + "prologue").c_str());
    // A fixed ephemeral key is what makes our output repeatable. With a random one, every written
    // message would differ from the vector's ciphertext.
    s.ephemeral_private = unhex32(v[p + "ephemeral"].get<std::string>());

    auto hs = noise::Handshake::create(s);
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    const auto& msgs = v["messages"];
    // i runs on through both loops, because the vector lists transport messages right after the
    // handshake ones in a single array. The handshake decides where the first loop stops, not a
    // count in the vector.
    size_t i = 0;
    for (; !hs->is_finished(); ++i) {
        Bytes payload = unhex(msgs[i]["payload"].get<std::string>());
        Bytes ct = unhex(msgs[i]["ciphertext"].get<std::string>());
        // Even messages come from the initiator and odd ones from the responder. For the
        // responder, init is false, so at i = 1 the test is false == false and the message is
        // ours.
        bool ours = (i % 2 == 0) == init;
        ASSERT_EQ(hs->is_our_turn(), ours) << "message " << i;
        if (ours) {
            auto out = hs->write_message(payload);
            ASSERT_TRUE(out.ok()) << out.error().message;
            EXPECT_EQ(hex(*out), hex(ct)) << "message " << i;
        } else {
            auto out = hs->read_message(ct);
            ASSERT_TRUE(out.ok()) << "message " << i << ": " << out.error().message;
            EXPECT_EQ(hex(*out), hex(payload)) << "message " << i;
        }
    }
    EXPECT_EQ(hex(hs->handshake_hash()), v["handshake_hash"].get<std::string>());
    ASSERT_TRUE(hs->remote_static().has_value());
    auto t = hs->into_transport();
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_EQ(hex(t->handshake_hash), v["handshake_hash"].get<std::string>());
    // Turns keep alternating by index across the switch to transport. After a two-message
    // handshake i is 2 and the initiator sends next; after a three-message one i is 3 and the
    // responder does. The order can't change, since each direction counts its messages and the
    // count goes into the encryption.
    for (; i < msgs.size(); ++i) {
        Bytes payload = unhex(msgs[i]["payload"].get<std::string>());
        Bytes ct = unhex(msgs[i]["ciphertext"].get<std::string>());
        if ((i % 2 == 0) == init) {
            auto out = t->encrypt(payload);
            ASSERT_TRUE(out.ok());
            EXPECT_EQ(hex(*out), hex(ct)) << "transport message " << i;
        } else {
            auto out = t->decrypt(ct);
            ASSERT_TRUE(out.ok()) << "transport message " << i;
            EXPECT_EQ(hex(*out), hex(payload)) << "transport message " << i;
        }
    }
}

// Every default-constructed Pair generates two new key pairs, so two Pairs share no keys; copying
// one keeps its keys.
struct Pair {
    noise::KeyPair init = *noise::generate_keypair();
    noise::KeyPair resp = *noise::generate_keypair();
};

// Settings for one side, built so that two calls with the same proto, keys and psk give a matching
// initiator and responder. Tests that need a mismatch change one field of the result or pass
// different psks.
noise::HandshakeSettings settings(std::string_view proto, noise::Role role, const Pair& keys,
                                  std::optional<Key32> psk = std::nullopt) {
    noise::HandshakeSettings s;
    s.protocol = proto;
    s.role = role;
    s.prologue = "velmosync1";
    s.psk = psk;
    // Only the initiator is told the peer's public key. The responder has to find out who is
    // calling from the handshake itself.
    if (role == noise::Role::Initiator) {
        s.local_static = keys.init;
        s.remote_static = keys.resp.public_key;
    } else {
        s.local_static = keys.resp;
    }
    return s;
}

}  // namespace

class NoiseVectors : public ::testing::TestWithParam<std::string_view> {};

TEST_P(NoiseVectors, Initiator) { play(std::string(GetParam()), noise::Role::Initiator); }
TEST_P(NoiseVectors, Responder) { play(std::string(GetParam()), noise::Role::Responder); }

// Three patterns times the two TEST_P bodies give six tests.
INSTANTIATE_TEST_SUITE_P(Patterns, NoiseVectors, ::testing::Values(noise::kIK, noise::kIKpsk2, noise::kXXpsk3),
                         [](const auto& info) {
                             std::string n(info.param);
                             // Cuts the pattern out of the protocol name to get a short test name.
                             // "Noise_" takes up the first six characters, so in a name such as
                             // Noise_NN_25519_ChaChaPoly_BLAKE2s the next underscore is at 8 and
                             // substr(6, 2) gives "NN".
                             return n.substr(6, n.find('_', 6) - 6);
                         });

TEST(Noise, FreshKeysCompleteEachPatternAndAgree) {
    for (auto proto : {noise::kIK, noise::kIKpsk2, noise::kXXpsk3}) {
        SCOPED_TRACE(std::string(proto));
        Pair keys;
        Key32 psk{};
        // The same psk goes to all three patterns, plain IK included, so create must also accept a
        // psk with a pattern that has no use for it.
        psk[5] = 9;
        auto i = noise::Handshake::create(settings(proto, noise::Role::Initiator, keys, psk));
        auto r = noise::Handshake::create(settings(proto, noise::Role::Responder, keys, psk));
        ASSERT_TRUE(i.ok() && r.ok());
        // w is the side that writes next and rd the side that reads. The initiator starts, and the
        // swap after each message passes the turn.
        auto* w = &*i;
        auto* rd = &*r;
        while (!i->is_finished()) {
            auto m = w->write_message({});
            ASSERT_TRUE(m.ok());
            ASSERT_TRUE(rd->read_message(*m).ok());
            std::swap(w, rd);
        }
        // The loop watches only the initiator. With two messages it finishes by reading the last
        // one, with three by writing it, and in both cases the responder has handled that message
        // before the condition is tested again.
        ASSERT_TRUE(r->is_finished());
        EXPECT_EQ(i->handshake_hash(), r->handshake_hash());
        // This is the stronger of the two key checks: the responder was never given the
        // initiator's key, while the initiator was given the responder's in its settings.
        EXPECT_EQ(*r->remote_static(), keys.init.public_key);
        EXPECT_EQ(*i->remote_static(), keys.resp.public_key);
        auto ti = i->into_transport();
        auto tr = r->into_transport();
        ASSERT_TRUE(ti.ok() && tr.ok());
        auto c = ti->encrypt(velmo_core::crypto::as_bytes("hello"));
        auto p = tr->decrypt(*c);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(std::string(p->begin(), p->end()), "hello");
        // A replayed transport message no longer decrypts: the counter moved on.
        EXPECT_FALSE(tr->decrypt(*c).ok());
    }
}

// Runs one handshake of proto to its end; true when both sides finish and agree.
bool completes(std::string_view proto, const Pair& keys) {
    // Failures come back as false rather than as test failures, so the worker threads below can
    // call this and leave the expectation to the main thread.
    Key32 psk{};
    psk[1] = 4;
    auto i = noise::Handshake::create(settings(proto, noise::Role::Initiator, keys, psk));
    auto r = noise::Handshake::create(settings(proto, noise::Role::Responder, keys, psk));
    if (!i.ok() || !r.ok()) return false;
    auto* w = &*i;
    auto* rd = &*r;
    while (!i->is_finished()) {
        auto m = w->write_message({});
        if (!m.ok() || !rd->read_message(*m).ok()) return false;
        std::swap(w, rd);
    }
    return r->is_finished() && i->handshake_hash() == r->handshake_hash() && i->into_transport().ok() &&
           r->into_transport().ok();
}

// Our static key's library objects are kept from one handshake to the next. Handshakes of
// several keys, more at once than are kept, before and after their objects were kept, and
// on several threads, each use their own key: a key pair that differs only in its private
// half never gets another pair's object.
TEST(Noise, KeptStaticKeysServeEachHandshakeItsOwnKey) {
    Pair a, b;
    // Holding the responders here keeps up to twelve handshakes alive at once within a round. The
    // second round then starts after all of them have been destroyed.
    std::vector<noise::Handshake> open;
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < 12; ++k) {
            // k = 0, 3, 6 and 9 use b and the other eight use a, so the two keys are interleaved
            // while earlier handshakes are still open.
            const Pair& keys = k % 3 ? a : b;
            open.push_back(*noise::Handshake::create(settings(noise::kIK, noise::Role::Responder, keys)));
            auto i = noise::Handshake::create(settings(noise::kIK, noise::Role::Initiator, keys));
            ASSERT_TRUE(open.back().read_message(*i->write_message({})).ok()) << round << " " << k;
            ASSERT_TRUE(i->read_message(*open.back().write_message({})).ok()) << round << " " << k;
            EXPECT_EQ(i->handshake_hash(), open.back().handshake_hash());
        }
        open.clear();  // every object given back
    }
    for (auto proto : {noise::kIK, noise::kIKpsk2, noise::kXXpsk3}) {
        EXPECT_TRUE(completes(proto, a));
        EXPECT_TRUE(completes(proto, b));
    }

    // The public half of a, the private half of b: the initiator that expects a cannot
    // reach it.
    Pair mixed = a;
    // Only the responder's private half changes; its public half and the initiator's keys stay
    // those of a. An object looked up by public key alone would wrongly let this handshake
    // succeed.
    mixed.resp.private_key = b.resp.private_key;
    auto r = noise::Handshake::create(settings(noise::kIK, noise::Role::Responder, mixed));
    auto i = noise::Handshake::create(settings(noise::kIK, noise::Role::Initiator, a));
    // Either outcome is accepted: create may refuse the mismatched pair, or the handshake has to
    // fail at its first message.
    if (r.ok()) {
        EXPECT_FALSE(r->read_message(*i->write_message({})).ok());
    }

    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before a, b and done go out of
        // scope.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 10; ++k)
                if (completes(k % 2 ? noise::kIKpsk2 : noise::kXXpsk3, (t + k) % 2 ? a : b)) ++done;
        });
    }
    for (auto& t : threads) t.join();
    // Four threads of ten handshakes each. The key depends on t + k, so threads at the same k use
    // both keys with the same pattern; a handshake that fails shows up as a count below 40.
    EXPECT_EQ(done.load(), 40);
}

TEST(Noise, WrongPskFailsTheHandshake) {
    Pair keys;
    Key32 a{}, b{};
    // The two psks differ in one byte. Neither side can notice this at create, so the error has to
    // surface in the messages.
    b[0] = 1;
    // XXpsk3: the psk is mixed in at the third message, which the responder then refuses.
    auto i = noise::Handshake::create(settings(noise::kXXpsk3, noise::Role::Initiator, keys, a));
    auto r = noise::Handshake::create(settings(noise::kXXpsk3, noise::Role::Responder, keys, b));
    ASSERT_TRUE(r->read_message(*i->write_message({})).ok());
    ASSERT_TRUE(i->read_message(*r->write_message({})).ok());
    auto third = r->read_message(*i->write_message({}));
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error().message, "decrypt error");
    // A failed handshake must not hand out transport keys.
    EXPECT_FALSE(r->into_transport().ok());

    // IKpsk2: the initiator refuses the responder's answer.
    auto i2 = noise::Handshake::create(settings(noise::kIKpsk2, noise::Role::Initiator, keys, a));
    auto r2 = noise::Handshake::create(settings(noise::kIKpsk2, noise::Role::Responder, keys, b));
    // The first message still passes, because psk2 is mixed in at the end of the second one.
    ASSERT_TRUE(r2->read_message(*i2->write_message({})).ok());
    EXPECT_FALSE(i2->read_message(*r2->write_message({})).ok());
}

TEST(Noise, IkInitiatorWithWrongResponderKeyFails) {
    Pair keys, other;
    auto s = settings(noise::kIK, noise::Role::Initiator, keys);
    // The initiator encrypts its static key under a secret shared with the wrong responder. The
    // real responder computes another secret, so the very first message fails to decrypt.
    s.remote_static = other.resp.public_key;
    auto i = noise::Handshake::create(s);
    auto r = noise::Handshake::create(settings(noise::kIK, noise::Role::Responder, keys));
    EXPECT_FALSE(r->read_message(*i->write_message({})).ok());
}

TEST(Noise, PrologueMismatchFails) {
    Pair keys;
    auto si = settings(noise::kIK, noise::Role::Initiator, keys);
    // All keys are right here. The prologue is hashed into the handshake state that authenticates
    // each encrypted part, so one differing character is enough to make the first message fail.
    si.prologue = "velmosync2";
    auto i = noise::Handshake::create(si);
    auto r = noise::Handshake::create(settings(noise::kIK, noise::Role::Responder, keys));
    EXPECT_FALSE(r->read_message(*i->write_message({})).ok());
}

TEST(Noise, TamperedOrShortMessagesAreRefusedAndEndTheHandshake) {
    Pair keys;
    auto i = noise::Handshake::create(settings(noise::kIK, noise::Role::Initiator, keys));
    auto r = noise::Handshake::create(settings(noise::kIK, noise::Role::Responder, keys));
    Bytes m = *i->write_message({});
    // The ephemeral key takes 32 bytes, the encrypted static key 32 plus a 16-byte tag, and the
    // empty payload just its own 16-byte tag: 96 in all.
    ASSERT_EQ(m.size(), 32u + 48u + 16u);
    Bytes bad = m;
    // Byte 40 lies in the encrypted static key, which spans bytes 32 to 79, so a single flipped
    // bit makes its tag check fail.
    bad[40] ^= 1;
    EXPECT_FALSE(r->read_message(bad).ok());
    // m is the genuine message, which a fresh responder would take. It is refused because the
    // earlier failure is final: there is no retry on the same handshake.
    auto again = r->read_message(m);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "handshake failed earlier");

    // A new responder is needed, since r would report its earlier failure instead of the length.
    // 31 bytes is one short of the ephemeral key.
    auto r2 = noise::Handshake::create(settings(noise::kIK, noise::Role::Responder, keys));
    EXPECT_EQ(r2->read_message(Bytes(31)).error().message, "handshake message too short");
}

TEST(Noise, SmallOrderEphemeralIsRefused) {
    Pair keys;
    // IK's first message does es at once: an all-zero ephemeral key is refused there.
    auto r = noise::Handshake::create(settings(noise::kIK, noise::Role::Responder, keys));
    // The length is that of a complete first message, so the refusal comes from the key and not
    // from the size check.
    auto res = r->read_message(Bytes(32 + 48 + 16, 0));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message, "x25519: invalid public key");
}

TEST(Noise, SettingsAreChecked) {
    Pair keys;
    EXPECT_EQ(noise::Handshake::create(settings("Noise_NN_25519_ChaChaPoly_BLAKE2s", noise::Role::Initiator, keys))
                  .error()
                  .message,
              "unsupported protocol: Noise_NN_25519_ChaChaPoly_BLAKE2s");
    // No psk is passed, and a psk pattern must report that at create, before any message is
    // exchanged.
    EXPECT_EQ(noise::Handshake::create(settings(noise::kIKpsk2, noise::Role::Responder, keys)).error().message,
              "missing pre-shared key");
    auto s = settings(noise::kIK, noise::Role::Initiator, keys);
    // settings fills this in for an initiator, so it has to be removed again. IK needs the key for
    // its first message.
    s.remote_static.reset();
    EXPECT_EQ(noise::Handshake::create(s).error().message, "missing remote static key");
}

TEST(Noise, TurnsAreEnforced) {
    Pair keys;
    // A fresh IK responder has to read first, so writing is refused, there is no transport yet and
    // the peer's key is still unknown.
    auto r = noise::Handshake::create(settings(noise::kIK, noise::Role::Responder, keys));
    EXPECT_FALSE(r->is_our_turn());
    EXPECT_EQ(r->write_message({}).error().message, "not our turn to write");
    EXPECT_EQ(r->into_transport().error().message, "handshake not finished");
    EXPECT_FALSE(r->remote_static().has_value());
}

TEST(Noise, DerivedKeysAndCodes) {
    // The expected codes are the first four bytes, read as a big-endian number, modulo 1000000 and
    // padded to six digits: 42 becomes 000042, and 4294967295 leaves 967295.
    noise::Hash32 h{};
    h[0] = 0x00; h[1] = 0x01; h[2] = 0x86; h[3] = 0xa0;  // 100000
    EXPECT_EQ(noise::confirmation_code(h), "100000");
    h[1] = 0x00; h[2] = 0x00; h[3] = 0x2a;  // 42
    EXPECT_EQ(noise::confirmation_code(h), "000042");
    h[0] = 0xff; h[1] = 0xff; h[2] = 0xff; h[3] = 0xff;  // 4294967295
    EXPECT_EQ(noise::confirmation_code(h), "967295");

    std::array<uint8_t, 16> secret{};
    secret[0] = 7;
    std::array<uint8_t, 16> secret2 = secret;
    // The secrets differ only in their last byte, so a derivation that ignored the tail would be
    // caught.
    secret2[15] = 1;
    EXPECT_NE(noise::pairing_psk(secret), noise::pairing_psk(secret2));
    EXPECT_NE(noise::session_psk(secret, h), noise::session_psk(secret2, h));
    // One secret must give different keys for its two uses. The Key32 conversion puts both results
    // in the same type for the comparison.
    EXPECT_NE(Key32(noise::pairing_psk(secret)), noise::session_psk(secret, h));
    Key32 k{};
    std::array<uint8_t, 8> n1{}, n2{};
    n2[7] = 1;
    EXPECT_NE(noise::reconnect_tag(k, n1), noise::reconnect_tag(k, n2));
    // Equal inputs must give an equal tag, or the other side could not recompute it to compare.
    EXPECT_EQ(noise::reconnect_tag(k, n1), noise::reconnect_tag(k, n1));
}
