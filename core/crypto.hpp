// Cryptographic primitives: the only place that calls the crypto libraries.
//
// OpenSSL 3 (EVP) for X25519, Ed25519, ChaCha20-Poly1305, BLAKE2s-256, SHA-256,
// HMAC, HKDF, random bytes, constant-time comparison and wiping; libsodium for
// XChaCha20-Poly1305 only; libargon2 for Argon2id. Every function is a small
// operation over byte spans; failures are values, never aborts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmo_core::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Key32 = std::array<uint8_t, 32>;
using Hash32 = std::array<uint8_t, 32>;

// The bytes of a text, without copying.
inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---- Random bytes and memory ---------------------------------------------------

// Fills out from the system's generator (through OpenSSL). False when it cannot.
[[nodiscard]] bool random_bytes(std::span<uint8_t> out);

// True when a and b have the same length and the same bytes. The time taken depends
// only on the length, not on where the bytes differ.
bool equal(ByteView a, ByteView b);

// Overwrites memory with zeros in a way the compiler does not remove.
void wipe(std::span<uint8_t> mem);

// ---- Hashes and MACs ------------------------------------------------------------
// The list forms hash the concatenation of the parts.

Hash32 sha256(ByteView data);
Hash32 sha256(std::initializer_list<ByteView> parts);

// BLAKE2s with a 32-byte digest and no key.
Hash32 blake2s(ByteView data);
Hash32 blake2s(std::initializer_list<ByteView> parts);

Hash32 hmac_sha256(ByteView key, ByteView data);
Hash32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);
Hash32 hmac_blake2s(ByteView key, ByteView data);
Hash32 hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts);

enum class Digest { Sha256, Blake2s };

// A hash with the library's digest context made once and started again for each hash,
// for a run of hashes such as a handshake's (the functions above make a context per
// hash). Moves, never copies; one thread at a time.
class Hasher {
public:
    explicit Hasher(Digest digest);
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    ~Hasher();

    Hash32 hash(std::initializer_list<ByteView> parts);

private:
    friend class Hmac;
    struct Context;
    void start();
    void add(ByteView part);
    Hash32 finish();
    Digest digest_;
    std::unique_ptr<Context> ctx_;  // made by the first hash
};

// HMAC (RFC 2104) over one Hasher: each MAC is two hashes in the same digest context,
// with no MAC context of the library made or copied, for a run of MACs such as a
// handshake's HKDFs. Freeing it wipes the padded key it kept. Moves, never copies; one
// thread at a time.
class Hmac {
public:
    using Digest = crypto::Digest;
    explicit Hmac(Digest digest);
    Hmac(Hmac&&) noexcept;
    Hmac& operator=(Hmac&&) noexcept;
    ~Hmac();

    Hash32 mac(ByteView key, std::initializer_list<ByteView> parts);
    // Another MAC under the key of the previous one, whose padded key it kept. Only
    // after a MAC.
    Hash32 mac_same_key(std::initializer_list<ByteView> parts);

private:
    static constexpr std::size_t kBlock = 64;  // the block of both digests
    Hasher hasher_;
    std::array<uint8_t, kBlock> key_block_{};  // the key, zero-padded (hashed first when longer)
    bool keyed_ = false;
};

// HKDF over HMAC-SHA256 (RFC 5869): extract with salt, expand with info to out_len
// bytes (at most 255 * 32).
Result<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t out_len);

// ---- X25519 ---------------------------------------------------------------------

struct X25519KeyPair {
    Key32 private_key{};
    Key32 public_key{};
};

// A fresh key pair from the system's generator.
Result<X25519KeyPair> x25519_generate();

// The public key of a private key.
Result<Key32> x25519_public(const Key32& private_key);

// The shared secret of a private key and a peer's public key. Refused when the peer's
// key is of small order (the secret would be all zeros and known to anyone).
Result<Key32> x25519(const Key32& private_key, const Key32& peer_public);
// The same for a whole key pair: the library then need not recompute our public key,
// which halves the cost.
Result<Key32> x25519(const X25519KeyPair& own, const Key32& peer_public);

// An X25519 key made into the library's key object once, for every DH it takes part in:
// our key pair, or a peer's public key alone. Making the object costs about a tenth of
// a DH, so a handshake makes each of its keys once. Moves, never copies; one thread at
// a time (our side keeps its derive context between DHs).
class X25519Key {
public:
    X25519Key();
    X25519Key(X25519Key&&) noexcept;
    X25519Key& operator=(X25519Key&&) noexcept;
    ~X25519Key();

    // A fresh key pair from the system's generator.
    static Result<X25519Key> generate();
    // The pair of a private key (the library computes its public key).
    static Result<X25519Key> from_private(const Key32& private_key);
    // Both halves of a pair, taken as they are.
    static Result<X25519Key> from_pair(const X25519KeyPair& pair);
    // A peer's public key.
    static Result<X25519Key> from_public(const Key32& public_key);

    bool empty() const { return !obj_; }
    bool has_private() const;
    const Key32& public_key() const { return public_; }

    // The shared secret of this key pair and a peer's key; refused, as x25519() refuses
    // it, when the peer's key is of small order.
    Result<Key32> dh(const X25519Key& peer);

private:
    struct Object;
    std::unique_ptr<Object> obj_;
    Key32 public_{};
};

// ---- Ed25519 ---------------------------------------------------------------------

using Signature64 = std::array<uint8_t, 64>;

// The public key of a 32-byte private key (seed).
Result<Key32> ed25519_public(const Key32& seed);
Result<Signature64> ed25519_sign(const Key32& seed, ByteView message);
bool ed25519_verify(const Key32& public_key, ByteView message, ByteView signature);

// ---- AEAD ------------------------------------------------------------------------

inline constexpr std::size_t kAeadTag = 16;
using Nonce12 = std::array<uint8_t, 12>;
using Nonce24 = std::array<uint8_t, 24>;

// ChaCha20-Poly1305 under one key, with the library's contexts set up once and reused
// for every message (the one-shot functions below make them anew each time). Moves,
// never copies; one thread at a time.
class AeadKey {
public:
    AeadKey();
    explicit AeadKey(const Key32& key);
    AeadKey(AeadKey&&) noexcept;
    AeadKey& operator=(AeadKey&&) noexcept;
    ~AeadKey();

    // Changes the key; the contexts stay and take the new key with their next message.
    void rekey(const Key32& key);

    // Writes plaintext.size() + 16 bytes (ciphertext, then the tag) to out, which must be
    // that large and must not overlap the plaintext.
    Status seal_into(const Nonce12& nonce, ByteView ad, ByteView plaintext, std::span<uint8_t> out);
    // Writes the plaintext of sealed (sealed.size() - 16 bytes) to out, which must be that
    // large and may begin at sealed's first byte (decryption in place). False when sealed
    // is shorter than the tag or does not authenticate; out is then wiped.
    bool open_into(const Nonce12& nonce, ByteView ad, ByteView sealed, std::span<uint8_t> out);

private:
    struct Contexts;
    Key32 key_{};
    std::unique_ptr<Contexts> ctx_;  // made on first use
};

// ChaCha20-Poly1305 (RFC 8439): ciphertext followed by the 16-byte tag.
Result<Bytes> aead_seal(const Key32& key, const Nonce12& nonce, ByteView ad, ByteView plaintext);
// Writes plaintext.size() + 16 bytes to out (which must be that large).
Status aead_seal_into(const Key32& key, const Nonce12& nonce, ByteView ad, ByteView plaintext,
                      std::span<uint8_t> out);
// None when the input is shorter than the tag or does not authenticate.
std::optional<Bytes> aead_open(const Key32& key, const Nonce12& nonce, ByteView ad, ByteView sealed);

// XChaCha20-Poly1305 (24-byte nonce), same layout.
Result<Bytes> xaead_seal(const Key32& key, const Nonce24& nonce, ByteView ad, ByteView plaintext);
std::optional<Bytes> xaead_open(const Key32& key, const Nonce24& nonce, ByteView ad, ByteView sealed);
// The same into the caller's buffers, for a stream of large chunks: seal writes
// plaintext.size() + 16 bytes to out; open writes sealed.size() - 16 bytes (false when
// sealed is shorter than the tag or does not authenticate; out is then wiped).
Status xaead_seal_into(const Key32& key, const Nonce24& nonce, ByteView ad, ByteView plaintext,
                       std::span<uint8_t> out);
bool xaead_open_into(const Key32& key, const Nonce24& nonce, ByteView ad, ByteView sealed, std::span<uint8_t> out);

// ---- Argon2id --------------------------------------------------------------------

struct Argon2Params {
    uint32_t t_cost = 3;          // passes
    uint32_t m_cost_kib = 65536;  // memory in KiB
    uint32_t lanes = 1;           // parallelism
};

// Argon2id (version 0x13) of password and salt, out_len bytes. `secret` and `ad` are
// the optional key and associated data of the algorithm (empty for none).
Result<Bytes> argon2id(ByteView password, ByteView salt, const Argon2Params& params, std::size_t out_len,
                       ByteView secret = {}, ByteView ad = {});

}  // namespace velmo_core::crypto
