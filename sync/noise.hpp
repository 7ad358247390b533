// Noise handshakes of the phone link and the relay: Noise_XXpsk3, Noise_IK and
// Noise_IKpsk2 over 25519, ChaChaPoly and BLAKE2s, in either role, then the split
// into one transport cipher per direction.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/result.hpp"

namespace velmo_sync::noise {

using velmo_core::Result;
using velmo_core::Status;
using velmo_core::crypto::Bytes;
using velmo_core::crypto::ByteView;
using velmo_core::crypto::Hash32;
using velmo_core::crypto::Key32;

inline constexpr std::string_view kXXpsk3 = "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIK = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIKpsk2 = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";

// Largest Noise message, handshake or transport.
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kTagLen = 16;

// An X25519 key pair: private_key and public_key.
using KeyPair = velmo_core::crypto::X25519KeyPair;

// A fresh X25519 static key pair.
Result<KeyPair> generate_keypair();

// The key pair of a given private key.
Result<KeyPair> keypair_from_private(const Key32& private_key);

enum class Role { Initiator, Responder };

namespace detail {
struct Pattern;
}  // namespace detail
enum class Token : uint8_t;  // one step of a message pattern

struct HandshakeSettings {
    std::string_view protocol;            // one of kXXpsk3, kIK, kIKpsk2
    Role role = Role::Responder;
    KeyPair local_static;                 // every supported pattern has both statics
    std::optional<Key32> remote_static;   // the responder's key, known in advance (IK initiator)
    std::optional<Key32> psk;             // required by the psk patterns
    std::string prologue;                 // the link uses labels::kLinkPrologue
    std::optional<Key32> ephemeral_private;  // fixed ephemeral key, for test vectors only
};

// One direction of transport encryption: a key (with its cipher contexts, set up once)
// and a 64-bit message counter.
class CipherState {
public:
    CipherState() = default;
    explicit CipherState(const Key32& key) : key_(key), has_key_(true) {}
    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;
    CipherState(CipherState&& o) noexcept;
    CipherState& operator=(CipherState&& o) noexcept;
    ~CipherState() = default;

    bool has_key() const { return has_key_; }
    uint64_t nonce() const { return n_; }
    // A new key, with the counter back at 0 (the handshake's InitializeKey).
    void rekey(const Key32& key);

    // Encrypts (plaintext + 16-byte tag) and advances the counter. Refused once the
    // counter reaches 2^64-1, which is never used.
    Result<Bytes> encrypt(ByteView ad, ByteView plaintext);
    // The same into out, which must be plaintext.size() + 16 bytes.
    Status encrypt_into(ByteView ad, ByteView plaintext, std::span<uint8_t> out);
    // Decrypts and advances the counter; a failure leaves the counter as it was.
    Result<Bytes> decrypt(ByteView ad, ByteView ciphertext);
    // The same in place: the plaintext replaces the first message.size() - 16 bytes of
    // message, and its length is returned. A message that does not authenticate is wiped.
    Result<std::size_t> decrypt_in_place(ByteView ad, std::span<uint8_t> message);

private:
    velmo_core::crypto::AeadKey key_;
    bool has_key_ = false;
    uint64_t n_ = 0;
};

// The result of a finished handshake.
struct Transport {
    CipherState send;
    CipherState recv;
    Hash32 handshake_hash{};
    std::optional<Key32> remote_static;

    Result<Bytes> encrypt(ByteView plaintext) { return send.encrypt({}, plaintext); }
    Status encrypt_into(ByteView plaintext, std::span<uint8_t> out) { return send.encrypt_into({}, plaintext, out); }
    Result<Bytes> decrypt(ByteView ciphertext) { return recv.decrypt({}, ciphertext); }
    Result<std::size_t> decrypt_in_place(std::span<uint8_t> message) { return recv.decrypt_in_place({}, message); }
};

class Handshake {
public:
    // Checks the settings (known protocol, keys that the pattern needs) and runs the
    // protocol's initialisation and pre-messages.
    static Result<Handshake> create(const HandshakeSettings& settings);

    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;
    Handshake(Handshake&&) noexcept;
    Handshake& operator=(Handshake&&) noexcept;
    ~Handshake();

    // The next handshake message carrying payload. Only when it is our turn.
    Result<Bytes> write_message(ByteView payload);
    // Reads the peer's next handshake message and returns its payload. After any
    // failure the handshake cannot go on.
    Result<Bytes> read_message(ByteView message);

    bool is_finished() const;
    bool is_our_turn() const;
    const Hash32& handshake_hash() const { return h_; }
    // The peer's static key, once it has been received (or was known in advance).
    const std::optional<Key32>& remote_static() const { return rs_; }

    // Splits a finished handshake into the two transport directions.
    Result<Transport> into_transport();

private:
    Handshake() = default;
    void wipe_secrets();

    void mix_key(ByteView ikm);
    void mix_hash(ByteView data);
    void mix_key_and_hash(ByteView ikm);
    Result<Bytes> encrypt_and_hash(ByteView plaintext);
    Result<Bytes> decrypt_and_hash(ByteView ciphertext);
    Status dh_into_key(velmo_core::crypto::X25519Key& own, const std::optional<Key32>& public_key,
                       velmo_core::crypto::X25519Key& public_object);
    Status mix_token(Token t);

    const detail::Pattern* pattern_ = nullptr;
    bool initiator_ = false;
    bool failed_ = false;
    std::size_t next_ = 0;  // index of the next message pattern

    Hash32 ck_{};
    Hash32 h_{};
    CipherState cipher_;
    velmo_core::crypto::Hasher hash_{velmo_core::crypto::Digest::Blake2s};  // every MixHash
    velmo_core::crypto::Hmac mac_{velmo_core::crypto::Digest::Blake2s};     // every HKDF's MACs
    // Each key is made into a library key object once and serves all of its DHs: our
    // static and ephemeral pairs, and the peer's keys as they become known.
    velmo_core::crypto::X25519Key s_;  // borrowed from the kept static keys, given back at the end
    KeyPair s_pair_;
    velmo_core::crypto::X25519Key e_;  // empty until written
    std::optional<Key32> fixed_e_;
    std::optional<Key32> rs_;
    std::optional<Key32> re_;
    velmo_core::crypto::X25519Key rs_key_;
    velmo_core::crypto::X25519Key re_key_;
    std::optional<Key32> psk_;
};

// ---- Keys derived around the phone link's handshakes ----

// Pre-shared key of a pairing: BLAKE2s of the pairing label and the offer's secret.
Key32 pairing_psk(const std::array<uint8_t, 16>& secret);

// Key for later reconnects, from the offer's secret and the pairing handshake's hash.
Key32 session_psk(const std::array<uint8_t, 16>& secret, const Hash32& handshake_hash);

// Six digits shown on both devices: the hash's first four bytes, big-endian, mod 10^6.
std::string confirmation_code(const Hash32& handshake_hash);

// The 8-byte tag with which a phone proves it holds a session key before a reconnect.
std::array<uint8_t, 8> reconnect_tag(const Key32& session_key, const std::array<uint8_t, 8>& nonce);

}  // namespace velmo_sync::noise
