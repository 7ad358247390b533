// Known-answer tests of the crypto module against the published RFC vectors.
#include "core/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>
#include <vector>

namespace crypto = velmo_core::crypto;
using crypto::Bytes;

namespace {

// Turns each pair of digits into one byte, so "4142" gives 0x41, 0x42. An empty string gives no
// bytes, which the first Ed25519 case uses as its message. An odd last digit is dropped, and stoi
// throws on a pair that does not start with a hex digit.
Bytes unhex(std::string_view s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return out;
}
template <size_t N>
std::array<uint8_t, N> unhex_n(std::string_view s) {
    // A vector of the wrong length is reported but does not stop the helper, because the fatal
    // ASSERT macros cannot be used in a function that returns a value. The copy is therefore
    // capped at the smaller size, and bytes that were not supplied stay zero.
    Bytes b = unhex(s);
    EXPECT_EQ(b.size(), N);
    std::array<uint8_t, N> out{};
    std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
    return out;
}
std::string hex(crypto::ByteView b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    // High half first: 0x4a gives index 4 and then 10, so "4a". The output is lower case, and so
    // must be the expected strings it is compared with.
    for (uint8_t c : b) { s += d[c >> 4]; s += d[c & 15]; }
    return s;
}
// The count comes first in the vector constructor, and the parentheses matter: braces would make a
// list of two elements.
Bytes repeat(uint8_t byte, size_t n) { return Bytes(n, byte); }

// The plaintext of both AEAD vectors, 114 bytes long. Each expected output below is therefore 130
// bytes, the ciphertext followed by a 16-byte tag, and changing a single character here breaks
// both.
const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

}  // namespace

// RFC 7748 5.2 and 6.1.
TEST(Crypto, X25519Rfc7748) {
    struct Case { const char* scalar; const char* u; const char* out; };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    // The inputs also exercise the bit handling X25519 prescribes. The first scalar starts with
    // a5, whose low three bits are cleared to give a0, and the second u ends in 93, whose top bit
    // is ignored. Code that used the bytes as they stand would miss the expected results.
    for (const auto& c : cases) {
        auto r = crypto::x25519(unhex_n<32>(c.scalar), unhex_n<32>(c.u));
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(hex(*r), c.out);
    }
    auto alice = unhex_n<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto bob = unhex_n<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(hex(*crypto::x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex(*crypto::x25519_public(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the public key derived from the other's, and
    // both must arrive at the same published secret.
    EXPECT_EQ(hex(*crypto::x25519(alice, *crypto::x25519_public(bob))), shared);
    EXPECT_EQ(hex(*crypto::x25519(bob, *crypto::x25519_public(alice))), shared);
}

TEST(Crypto, X25519RefusesSmallOrderPoints) {
    auto priv = unhex_n<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    crypto::Key32 zero{};
    crypto::Key32 one{};
    // Keys are little-endian, so setting byte 0 makes the number 1. With 0 or 1 as the peer's
    // point the shared secret comes out as all zeros whatever the private key is, so the call must
    // report an error instead of returning it.
    one[0] = 1;
    EXPECT_FALSE(crypto::x25519(priv, zero).ok());
    EXPECT_FALSE(crypto::x25519(priv, one).ok());
}

TEST(Crypto, X25519GenerateGivesWorkingPairs) {
    auto a = crypto::x25519_generate();
    auto b = crypto::x25519_generate();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->private_key, b->private_key);
    // Random keys have no known answer to compare with, so the check is that both directions
    // agree. That fails if a public key does not belong to the private key it came with.
    EXPECT_EQ(*crypto::x25519(a->private_key, b->public_key), *crypto::x25519(b->private_key, a->public_key));
}

// RFC 8439 2.8.2.
TEST(Crypto, ChaCha20Poly1305Rfc8439) {
    auto key = unhex_n<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    auto nonce = unhex_n<12>("070000004041424344454647");
    Bytes ad = unhex("50515253c0c1c2c3c4c5c6c7");
    const char* expect =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905"
        "d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    auto sealed = crypto::aead_seal(key, nonce, ad, crypto::as_bytes(kSunscreen));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(hex(*sealed), expect);

    // Opening needs the same key, nonce and associated data as sealing. The checks after this one
    // change one input at a time and expect an empty result.
    auto opened = crypto::aead_open(key, nonce, ad, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), kSunscreen);

    Bytes bad = *sealed;
    // The last byte belongs to the tag, so here the ciphertext is intact and the tag alone is
    // wrong.
    bad.back() ^= 1;
    EXPECT_FALSE(crypto::aead_open(key, nonce, ad, bad).has_value());
    Bytes bad_ad = ad;
    bad_ad[0] ^= 1;
    EXPECT_FALSE(crypto::aead_open(key, nonce, bad_ad, *sealed).has_value());
    // With 15 bytes there is not even room for the 16-byte tag, so the input has to be refused
    // before a plaintext length is worked out by subtraction.
    EXPECT_FALSE(crypto::aead_open(key, nonce, ad, crypto::ByteView(sealed->data(), 15)).has_value());
}

TEST(Crypto, ChaCha20Poly1305EmptyPlaintextIsJustTheTag) {
    crypto::Key32 key{};
    crypto::Nonce12 nonce{};
    auto sealed = crypto::aead_seal(key, nonce, {}, {});
    ASSERT_TRUE(sealed.ok());
    ASSERT_EQ(sealed->size(), 16u);
    auto opened = crypto::aead_open(key, nonce, {}, *sealed);
    // A successful opening of an empty message is an optional that holds an empty buffer, which
    // differs from the empty optional of a refusal. Callers must test has_value and not the size.
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
}

// draft-irtf-cfrg-xchacha A.3.1.
TEST(Crypto, XChaCha20Poly1305DraftVector) {
    auto key = unhex_n<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    // The nonce has 24 bytes here against 12 in the plain form; the key, associated data and
    // plaintext are those of the RFC 8439 test.
    auto nonce = unhex_n<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
    Bytes ad = unhex("50515253c0c1c2c3c4c5c6c7");
    const char* expect =
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb"
        "96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49";
    auto sealed = crypto::xaead_seal(key, nonce, ad, crypto::as_bytes(kSunscreen));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(hex(*sealed), expect);
    auto opened = crypto::xaead_open(key, nonce, ad, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), kSunscreen);
    (*sealed)[3] ^= 0x80;
    // Byte 3 lies in the ciphertext, not in the tag, so this covers the other half of the sealed
    // message from the one changed in the RFC 8439 test.
    EXPECT_FALSE(crypto::xaead_open(key, nonce, ad, *sealed).has_value());
}

// RFC 7693 appendix B; the list form hashes the concatenation.
TEST(Crypto, Blake2sRfc7693) {
    EXPECT_EQ(hex(crypto::blake2s(crypto::as_bytes("abc"))),
              "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // The empty piece in the middle must add nothing, and the cut between the pieces must leave no
    // trace in the hash.
    EXPECT_EQ(crypto::blake2s({crypto::as_bytes("a"), crypto::as_bytes(""), crypto::as_bytes("bc")}),
              crypto::blake2s(crypto::as_bytes("abc")));
}

TEST(Crypto, Sha256) {
    EXPECT_EQ(hex(crypto::sha256(crypto::as_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Empty input is valid and has a digest of its own, so it must not be treated as an error.
    EXPECT_EQ(hex(crypto::sha256(crypto::as_bytes(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
TEST(Crypto, HmacSha256Rfc4231) {
    EXPECT_EQ(hex(crypto::hmac_sha256(repeat(0x0b, 20), crypto::as_bytes("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hex(crypto::hmac_sha256(crypto::as_bytes("Jefe"), crypto::as_bytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The key of 131 bytes is longer than the 64-byte block, so HMAC first hashes it down to 32
    // bytes. The two shorter keys above are padded with zeros instead.
    EXPECT_EQ(hex(crypto::hmac_sha256(repeat(0xaa, 131),
                                      crypto::as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// HMAC over BLAKE2s (the Noise hash), checked against Python's hmac/hashlib.
TEST(Crypto, HmacBlake2s) {
    EXPECT_EQ(hex(crypto::hmac_blake2s(repeat('k', 32), crypto::as_bytes("data"))),
              "1b3b81abdc97a097da15fce4e261a1199ad81f9aa193a97a3eaeb4d770bbf6dd");
    // The message given in two pieces must produce the MAC of the joined message, as with the list
    // form of the hash.
    EXPECT_EQ(crypto::hmac_blake2s(repeat('k', 32), {crypto::as_bytes("da"), crypto::as_bytes("ta")}),
              crypto::hmac_blake2s(repeat('k', 32), crypto::as_bytes("data")));
}

// RFC 5869 test cases 1 and 3 (no salt, no info).
TEST(Crypto, HkdfSha256Rfc5869) {
    // The arguments are salt, input key, info and output length. Salt and input key are both plain
    // bytes, so swapping them would compile and give a different key. A length of 42 needs two
    // 32-byte blocks, with the second cut to 10 bytes.
    auto okm = crypto::hkdf_sha256(unhex("000102030405060708090a0b0c"), repeat(0x0b, 22),
                                   unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
    ASSERT_TRUE(okm.ok());
    EXPECT_EQ(hex(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    okm = crypto::hkdf_sha256({}, repeat(0x0b, 22), {}, 42);
    ASSERT_TRUE(okm.ok());
    EXPECT_EQ(hex(*okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // HKDF numbers its blocks with a single byte, which allows at most 255 blocks of 32 bytes, or
    // 8160 bytes. One byte more must give an error.
    EXPECT_FALSE(crypto::hkdf_sha256({}, repeat(1, 4), {}, 255 * 32 + 1).ok());
}

// RFC 8032 7.1 tests 1 and 2.
TEST(Crypto, Ed25519Rfc8032) {
    struct Case { const char* seed; const char* pub; const char* msg; const char* sig; };
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto& c : cases) {
        auto seed = unhex_n<32>(c.seed);
        // An empty msg string becomes an empty message, and "72" becomes the single byte 0x72, not
        // two characters.
        Bytes msg = unhex(c.msg);
        EXPECT_EQ(hex(*crypto::ed25519_public(seed)), c.pub);
        auto sig = crypto::ed25519_sign(seed, msg);
        ASSERT_TRUE(sig.ok());
        // Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes,
        // which is why the result can be compared with a fixed string.
        EXPECT_EQ(hex(*sig), c.sig);
        auto pub = unhex_n<32>(c.pub);
        EXPECT_TRUE(crypto::ed25519_verify(pub, msg, *sig));
        Bytes bad(sig->begin(), sig->end());
        // Byte 10 is in the first half of the signature. The next checks keep the signature whole
        // but change the message, and then cut the signature to 63 bytes; each must be refused.
        bad[10] ^= 1;
        EXPECT_FALSE(crypto::ed25519_verify(pub, msg, bad));
        EXPECT_FALSE(crypto::ed25519_verify(pub, crypto::as_bytes("other"), *sig));
        EXPECT_FALSE(crypto::ed25519_verify(pub, msg, crypto::ByteView(sig->data(), 63)));
    }
}

// RFC 9106 5.3 (Argon2id with secret and associated data, 4 lanes).
TEST(Crypto, Argon2idRfc9106) {
    crypto::Argon2Params p;
    p.t_cost = 3;
    // Argon2 needs at least 8 KiB per lane, so 32 is the smallest memory cost that four lanes
    // allow. Raising the lanes alone would make the parameters invalid.
    p.m_cost_kib = 32;
    p.lanes = 4;
    // The order is password, salt, parameters, tag length, secret and associated data. The last
    // two may be left out, as the next test does, but both enter the hash and the published tag
    // depends on them.
    auto tag = crypto::argon2id(repeat(0x01, 32), repeat(0x02, 16), p, 32, repeat(0x03, 8), repeat(0x04, 12));
    ASSERT_TRUE(tag.ok()) << tag.error().message;
    EXPECT_EQ(hex(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Crypto, Argon2idRefusesBadParameters) {
    crypto::Argon2Params p;
    // Argon2 needs at least one pass, so a time cost of zero must come back as an error rather
    // than a tag.
    p.t_cost = 0;
    p.m_cost_kib = 32;
    auto r = crypto::argon2id(crypto::as_bytes("pw"), repeat(2, 16), p, 32);
    ASSERT_FALSE(r.ok());
    // Just the prefix naming the function is pinned; the wording of the reason after it may
    // change.
    EXPECT_NE(r.error().message.find("argon2id: "), std::string::npos);
}

TEST(Crypto, EqualAndWipe) {
    Bytes a = unhex("0102030405");
    EXPECT_TRUE(crypto::equal(a, unhex("0102030405")));
    EXPECT_FALSE(crypto::equal(a, unhex("0102030406")));
    // Different lengths compare as unequal even when one is the start of the other, while two
    // empty inputs are equal.
    EXPECT_FALSE(crypto::equal(a, unhex("01020304")));
    EXPECT_TRUE(crypto::equal({}, {}));
    crypto::wipe(a);
    // Wiping overwrites the bytes but keeps the size, so the buffer still has five elements and
    // all of them are zero.
    EXPECT_EQ(a, Bytes(5, 0));
}

TEST(Crypto, RandomBytesFillsAndDiffers) {
    std::array<uint8_t, 32> a{}, b{};
    ASSERT_TRUE(crypto::random_bytes(a));
    ASSERT_TRUE(crypto::random_bytes(b));
    // Both arrays start as zeros, so a call that reported success without writing would leave them
    // equal and fail here. A chance match of 32 random bytes is too unlikely to matter.
    EXPECT_NE(a, b);
    // A request for no bytes counts as success.
    EXPECT_TRUE(crypto::random_bytes(std::span<uint8_t>()));
}

TEST(Crypto, X25519WithAKeyPairMatchesThePrivateKeyForm) {
    auto a = *crypto::x25519_generate();
    auto b = *crypto::x25519_generate();
    // This overload takes the whole pair instead of the private key alone. It must give the same
    // secret and also refuse the all-zero peer, as checked last.
    auto from_pair = crypto::x25519(a, b.public_key);
    ASSERT_TRUE(from_pair.ok());
    EXPECT_EQ(*from_pair, *crypto::x25519(a.private_key, b.public_key));
    EXPECT_FALSE(crypto::x25519(a, crypto::Key32{}).ok());
}

// Key objects kept for many DHs: peer after peer, a kept key (with its derive context)
// gives what a DH from fresh objects gives; a refused small-order peer leaves it working.
TEST(Crypto, X25519KeyObjectsMatchFreshOnes) {
    // RFC 7748 6.1 through key objects.
    auto alice = crypto::X25519Key::from_private(unhex_n<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    auto bob = crypto::X25519Key::from_public(unhex_n<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    ASSERT_TRUE(alice.ok() && bob.ok());
    EXPECT_EQ(hex(alice->public_key()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // Bob's object was made from his public key alone, which is enough for the peer's side of a
    // DH.
    EXPECT_EQ(hex(*alice->dh(*bob)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    const auto own = *crypto::x25519_generate();
    // The object under test is made once and kept to the end, while own stays at hand so that the
    // one-shot function can work out each expected secret from the same private key.
    auto kept = *crypto::X25519Key::from_pair(own);
    EXPECT_TRUE(kept.has_private());
    EXPECT_EQ(kept.public_key(), own.public_key);
    std::vector<crypto::Key32> publics;
    std::vector<crypto::X25519Key> peers;
    for (int i = 0; i < 6; ++i) {
        auto p = *crypto::X25519Key::generate();
        publics.push_back(p.public_key());
        // The peer is rebuilt from the public key, so it holds no private part. Both vectors are
        // filled in step: publics[i] is the key behind peers[i], which the comparison below relies
        // on.
        peers.push_back(*crypto::X25519Key::from_public(p.public_key()));
        EXPECT_FALSE(peers.back().has_private());
    }
    // The second round goes back to peers already used after others have come between, so anything
    // left over from an earlier peer would show as a wrong secret.
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < peers.size(); ++i)
            EXPECT_EQ(*kept.dh(peers[i]), *crypto::x25519(own.private_key, publics[i])) << round << " " << i;
    crypto::Key32 one{};
    one[0] = 1;
    for (const crypto::Key32& small : {crypto::Key32{}, one}) {
        auto refused = kept.dh(*crypto::X25519Key::from_public(small));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, "x25519: invalid public key");
        // Repeats a good DH straight after each refusal, since a failed derivation must not spoil
        // the kept context.
        EXPECT_EQ(*kept.dh(peers[0]), *crypto::x25519(own.private_key, publics[0]));
    }

    // A generated key and one made from a private key agree both ways.
    auto g = *crypto::X25519Key::generate();
    const auto h_pair = *crypto::x25519_generate();
    auto h = *crypto::X25519Key::from_private(h_pair.private_key);
    EXPECT_EQ(h.public_key(), h_pair.public_key);
    // Each side sees the other just through its public key, so the two secrets match only if both
    // ways of making a key yield a public key that fits the private one.
    EXPECT_EQ(*g.dh(*crypto::X25519Key::from_public(h.public_key())),
              *h.dh(*crypto::X25519Key::from_public(g.public_key())));

    // A public key alone, or an empty object, cannot take part as our side; nor an empty peer.
    EXPECT_FALSE(peers[0].dh(peers[1]).ok());
    EXPECT_FALSE(crypto::X25519Key().dh(peers[0]).ok());
    EXPECT_FALSE(kept.dh(crypto::X25519Key()).ok());
}

// One key with its contexts kept seals and opens a run of messages (longer and shorter
// ones, with and without associated data, through a change of key) exactly as the
// one-shot functions do, which make their context for each message; opening works in
// place; a message that does not authenticate is refused and wiped, and the next opens.
TEST(Crypto, AeadKeyMatchesTheOneShotFunctions) {
    crypto::Key32 k1{}, k2{};
    k1[0] = 1;
    k2[31] = 2;
    crypto::AeadKey seal(k1), open(k1);
    // Large and small sizes are mixed so that a short message follows a long one and leftovers
    // would show. With the 16-byte tag, 65519 bytes seal to 65535, and 64 * 1024 goes just past
    // that. Zero appears first and again later, once the contexts have been used.
    const std::vector<size_t> sizes = {0, 1, 16, 1000, 65519, 3, 64 * 1024, 0, 17};
    // Runs on through the change of key, so each of the 18 messages gets its own nonce.
    uint64_t n = 0;
    for (const crypto::Key32* key : {&k1, &k2}) {
        // Both objects must change key together, or opening would fail. The first pass sets the
        // key they already have, which must do no harm.
        seal.rekey(*key);
        open.rekey(*key);
        for (size_t size : sizes) {
            Bytes pt(size);
            for (size_t i = 0; i < size; ++i) pt[i] = static_cast<uint8_t>(i * 31 + size);
            // Odd sizes carry three bytes of associated data and even ones none, so the two kinds
            // alternate irregularly and data from an earlier message must not linger.
            const Bytes ad = size % 2 ? Bytes{1, 2, 3} : Bytes{};
            crypto::Nonce12 nonce{};
            nonce[4] = static_cast<uint8_t>(n);
            nonce[5] = static_cast<uint8_t>(n >> 8);
            ++n;
            const Bytes want = *crypto::aead_seal(*key, nonce, ad, pt);
            // The output buffer must have room for the ciphertext and the tag, that is size + 16
            // bytes; even an empty message needs 16.
            Bytes got(size + crypto::kAeadTag);
            ASSERT_TRUE(seal.seal_into(nonce, ad, pt, got).ok());
            EXPECT_EQ(got, want) << size;
            // The output is the front of the input buffer itself, so the plaintext overwrites the
            // ciphertext in place.
            ASSERT_TRUE(open.open_into(nonce, ad, got, std::span(got).first(size))) << size;
            // Compares just the plaintext's length, because got is still 16 bytes longer.
            EXPECT_TRUE(std::equal(pt.begin(), pt.end(), got.begin())) << size;
        }
    }

    crypto::Nonce12 nonce{};
    // The loop ended with k2, so open still holds that key, and the message has to be sealed under
    // it.
    const Bytes msg = *crypto::aead_seal(k2, nonce, {}, crypto::as_bytes("secret text"));
    Bytes bad = msg;
    bad[0] ^= 1;
    // Filled with 0xaa beforehand, so the zeros expected after the refusal show that the output
    // was really wiped and not merely left alone.
    Bytes out(msg.size() - crypto::kAeadTag, 0xaa);
    EXPECT_FALSE(open.open_into(nonce, {}, bad, out));
    EXPECT_EQ(out, Bytes(out.size(), 0));
    ASSERT_TRUE(open.open_into(nonce, {}, msg, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "secret text");
    EXPECT_FALSE(open.open_into(nonce, {}, Bytes(15), {}));
    // The input is 27 bytes, 11 of text and 16 of tag, so sealing it again needs 43. An output of
    // 3 must be refused.
    Bytes small(3);
    EXPECT_FALSE(seal.seal_into(nonce, {}, msg, small).ok());
}

// One HMAC context keyed afresh for each MAC, and MACs under the previous key, give what
// the one-shot functions give.
TEST(Crypto, HmacContextMatchesTheOneShotFunctions) {
    crypto::Hmac b2(crypto::Hmac::Digest::Blake2s), sha(crypto::Hmac::Digest::Sha256);
    // The lengths lie around the 64-byte block of both digests: 64 just fits, and 65 is the first
    // key that has to be hashed down. Zero covers the empty key.
    for (size_t len : {0, 1, 32, 64, 65, 200}) {
        Bytes key(len), msg(len * 3 + 1);
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + len);
        for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
        EXPECT_EQ(b2.mac(key, {msg}), crypto::hmac_blake2s(key, msg)) << len;
        // Uses the key set by the mac call just before, so the order of these two lines matters.
        // The key's bytes also appear as a message piece here, which has no bearing on the key in
        // use.
        EXPECT_EQ(b2.mac_same_key({msg, key}), crypto::hmac_blake2s(key, {msg, key})) << len;
        EXPECT_EQ(sha.mac(key, {msg}), crypto::hmac_sha256(key, msg)) << len;
        EXPECT_EQ(sha.mac_same_key({}), crypto::hmac_sha256(key, crypto::ByteView{})) << len;
    }
}

// The MACs made as two hashes in one digest context give what the library's own HMAC
// gives, for keys shorter than, as long as and longer than the block, and for runs of MACs
// under fresh and kept keys; so do the hashes of one kept digest context.
TEST(Crypto, HmacOverOneDigestContextMatchesTheLibrarysHmac) {
    for (auto digest : {crypto::Digest::Blake2s, crypto::Digest::Sha256}) {
        const EVP_MD* md = digest == crypto::Digest::Sha256 ? EVP_sha256() : EVP_blake2s256();
        auto library = [md](const Bytes& key, const Bytes& msg) {
            crypto::Hash32 out{};
            unsigned int len = 0;
            // An empty vector may return a null data(), so an empty key is passed as the address
            // of a real byte with length 0, which marks it as a key without bytes and not as no
            // key.
            static const uint8_t empty = 0;
            HMAC(md, key.empty() ? &empty : key.data(), static_cast<int>(key.size()), msg.data(), msg.size(),
                 out.data(), &len);
            EXPECT_EQ(len, out.size());
            return out;
        };
        // Both objects live through all the key lengths, so each result also depends on the state
        // left by the one before being cleared properly.
        crypto::Hmac mac(digest);
        crypto::Hasher hasher(digest);
        for (size_t len : {0, 1, 31, 32, 63, 64, 65, 128, 200}) {
            Bytes key(len), msg(len * 3 + 1);
            for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + len);
            for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + 1);
            EXPECT_EQ(mac.mac(key, {msg}), library(key, msg)) << len;
            // The library call takes one buffer, so the pieces msg and key are joined by hand in
            // the same order as in the list given to mac_same_key.
            Bytes both = msg;
            both.insert(both.end(), key.begin(), key.end());
            EXPECT_EQ(mac.mac_same_key({msg, key}), library(key, both)) << len;
            // An empty list stands for an empty message, and the key kept from the mac call above
            // must still be in force after the MAC in between.
            EXPECT_EQ(mac.mac_same_key({}), library(key, {})) << len;
            const auto one_shot = digest == crypto::Digest::Sha256 ? crypto::sha256({msg, key}) : crypto::blake2s({msg, key});
            // The hasher is used once per length and kept in between, so a digest that was not
            // restarted would differ from the one-shot hash from the second length on.
            EXPECT_EQ(hasher.hash({msg, key}), one_shot) << len;
        }
    }
}
