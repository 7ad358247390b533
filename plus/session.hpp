// End-to-end sessions with a peer (a phone), known by its 32-byte X25519 identity key:
//
//   - one ratchet `Session` (key derivations, header, sealing and opening one message);
//   - the per-peer `Chat`: which session seals, when one starts, simultaneous starts,
//     control replies, pruning;
//   - the stored form of `Chat`, `Session` and `Skipped` (compact JSON, byte strings as
//     arrays of numbers), the plaintext of every session file;
//   - sealed messages and their `Envelope`;
//   - the `SessionStore`: one sealed file per peer in a folder, or a map in memory.
//
// Secrets (keys, chains, DH outputs, plaintexts) are wiped as soon as they are done
// with; a dropped `Session` or `Skipped` wipes itself.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/result.hpp"

namespace velmo_plus::session {

using velmo_core::Result;
using velmo_core::Status;
using velmo_core::crypto::Bytes;
using velmo_core::crypto::ByteView;
using velmo_core::crypto::Key32;
using Id16 = std::array<uint8_t, 16>;
// 32-byte X25519 secret key, then its public key.
using KeyPair = velmo_core::crypto::X25519KeyPair;

// ---- Sealed message layout ----

inline constexpr uint8_t kMagic = 0xD1;
inline constexpr std::size_t kHeaderLen = 62;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMinMessage = kHeaderLen + kTagLen;  // 78: a control message
inline constexpr uint8_t kFlagStart = 1;    // the starting side's session is not confirmed
inline constexpr uint8_t kFlagControl = 2;  // no plaintext
inline constexpr uint8_t kFlagPrekey = 4;   // the start used the receiver's prekey
inline constexpr uint8_t kMaxFlags = 7;

// Kept message keys per session, and how far ahead one message may reach.
inline constexpr uint32_t kMaxSkip = 100;

// The 62-byte header of a sealed message.
struct Header {
    uint8_t flags = 0;
    Id16 id{};
    Key32 ratchet_key{};
    uint32_t gen = 0;
    uint32_t pn = 0;  // sender's previous chain length
    uint32_t n = 0;   // message number in the sender's chain

    // The header of a message that is at least 78 bytes, starts with the magic and has
    // flags of at most 7; none otherwise.
    static std::optional<Header> parse(ByteView message);
    void write(uint8_t* out) const;  // kHeaderLen bytes
};

// True when a message is too short, has another magic or flags above 7.
bool is_malformed(ByteView message);

// A kept message key of a receiving chain.
struct Skipped {
    Key32 dh{};  // the chain's ratchet public key
    uint32_t n = 0;
    Key32 mk{};  // the message's chain material (secret)

    Skipped() = default;
    Skipped(const Skipped&) = default;
    Skipped(Skipped&&) = default;
    Skipped& operator=(const Skipped&) = default;
    Skipped& operator=(Skipped&&) = default;
    ~Skipped() { wipe(); }
    void wipe();
    bool operator==(const Skipped&) const = default;
};

// One double-ratchet session with a peer.
struct Session {
    Id16 id{};
    uint32_t gen = 0;
    bool initiator = false;
    int64_t created_ms = 0;
    std::optional<int64_t> retired_ms;
    bool confirmed = false;
    uint32_t count = 0;  // messages sealed and opened, stopping at the top
    Key32 rk{};          // root key (secret)
    Key32 dhs{};         // own ratchet secret key (secret)
    Key32 dhs_pub{};
    Key32 dhr{};         // the peer's ratchet public key
    std::optional<Key32> cks;  // sending chain key (secret)
    std::optional<Key32> ckr;  // receiving chain key (secret)
    uint32_t ns = 0;
    uint32_t nr = 0;
    uint32_t pn = 0;
    std::deque<Skipped> skipped;  // oldest first, at most kMaxSkip
    bool prekey = false;

    Session() = default;
    Session(const Session&) = default;
    Session(Session&&) = default;
    Session& operator=(const Session&) = default;
    Session& operator=(Session&&) = default;
    ~Session() { wipe(); }
    // Overwrites rk, dhs, cks and ckr (the kept keys wipe themselves when dropped).
    void wipe();
    bool operator==(const Session&) const = default;

    // A new session of this side: a random id and ratchet key, the first root from DH1
    // (our ratchet key with the peer's prekey, or the peer key) and DH2 (the two
    // identities). None when the generator fails or a DH result is all zeros.
    static std::optional<Session> start(const KeyPair& device, const Key32& peer,
                                        const std::optional<Key32>& peer_prekey, uint32_t gen, int64_t now);
    // The session that the peer's start message (header h) began, on this side.
    static std::optional<Session> accept(const KeyPair& device, const Key32& peer, const KeyPair* own_prekey,
                                         const Header& h, int64_t now);
    // Header and body of one message, or none (the session is then unchanged).
    std::optional<Bytes> seal(const Key32& device_public, const Key32& peer, ByteView plaintext, bool control);
    // The plaintext of message (whose header is h), or none. Changes the session even
    // when it fails: callers work on a copy.
    std::optional<Bytes> decrypt(const Header& h, ByteView message, const Key32& device_public,
                                 const Key32& peer);
    // Keeps the keys of the receiving chain below `until`; false when that is more than
    // kMaxSkip past nr.
    bool skip_to(uint32_t until);
    std::optional<std::size_t> find_skipped(const Key32& dh, uint32_t n) const;
};

// Everything about one peer.
struct Chat {
    std::optional<Id16> current;      // the session that seals
    std::vector<Session> sessions;
    std::deque<Id16> dead;            // ids of pruned sessions, oldest first, at most 512
    uint32_t max_gen = 0;
    bool needs_new = false;           // the next seal starts a new session
    std::optional<int64_t> last_control_ms;
    std::optional<KeyPair> my_prekey;  // this side's one-time prekey
    std::optional<Key32> peer_prekey;  // the peer's one-time prekey

    Chat() = default;
    Chat(const Chat&) = default;
    Chat(Chat&&) = default;
    Chat& operator=(const Chat&) = default;
    Chat& operator=(Chat&&) = default;
    ~Chat();
    bool operator==(const Chat&) const;

    // Compact JSON, keys in declaration order, byte strings as arrays of numbers. The
    // text holds secrets: the caller wipes it.
    std::string to_json() const;
    // Strict reading of that form (keys in any order, unknown keys skipped).
    static Result<Chat> from_json(std::string_view text);

    std::optional<std::size_t> find_session(const Id16& id) const;
    bool is_dead(const Id16& id) const;
    // Drops sessions retired 24 hours ago or more, and the earliest retired beyond 8;
    // their ids go to `dead` (the last 512 kept).
    void prune(int64_t now);
};

inline constexpr int64_t kRetiredKeepMs = 86'400'000;
inline constexpr std::size_t kMaxRetired = 8;
inline constexpr std::size_t kMaxDead = 512;
inline constexpr int64_t kControlIntervalMs = 60'000;

// What opening a message gave.
struct OpenOutcome {
    enum class Kind { Opened, Malformed, Unopenable, UnknownSession };
    Kind kind = Kind::Malformed;
    std::optional<Bytes> plaintext;  // Opened: none for a control message
    bool reply_due = false;          // Opened or UnknownSession: seal a control reply

    static OpenOutcome malformed() { return {Kind::Malformed, std::nullopt, false}; }
    static OpenOutcome unopenable() { return {Kind::Unopenable, std::nullopt, false}; }
    static OpenOutcome unknown(bool reply) { return {Kind::UnknownSession, std::nullopt, reply}; }
};

// The seal step of a peer: chooses (or starts) the session and seals. Changes the chat
// even when it gives none.
std::optional<Bytes> ratchet_encrypt(Chat& chat, const KeyPair& device, const Key32& peer, ByteView plaintext,
                                     bool control, int64_t now);
// The open step of a peer.
OpenOutcome ratchet_decrypt(Chat& chat, const KeyPair& device, const Key32& peer, ByteView message,
                            int64_t now);

// ---- Key derivations ----

// X25519; none when the result is all zeros.
std::optional<Key32> dh(const Key32& secret, const Key32& public_key);
// The first root key of a session.
Key32 kdf_root(const Id16& id, const Key32& starter, const Key32& other, const Key32& starter_ratchet,
               const Key32& dh1, const Key32& dh2, const std::optional<Key32>& prekey_public);
// New root key and chain key.
std::pair<Key32, Key32> kdf_rk(const Key32& rk, const Key32& dh_out);
// A message's ChaCha20-Poly1305 key and nonce from its chain material.
struct MessageKey {
    Key32 key{};
    velmo_core::crypto::Nonce12 nonce{};
    ~MessageKey();
};
MessageKey kdf_mk(const Key32& material);
void wipe_key(Key32& key);

// ---- Envelope ----

// The plaintext of a chat message.
struct Envelope {
    std::string text;
    int64_t ts = 0;
    std::string from_number;

    std::string to_json() const;
    // An object (other keys ignored) or an array of the three values; white space may follow.
    static Result<Envelope> from_json(std::string_view text);
};

// Spaces after the JSON up to 256 bytes, or the next power of two above that.
std::size_t padded_length(std::size_t json_length);

// ---- Sealing at rest ----

inline constexpr uint8_t kFileVersion = 0x01;
inline constexpr std::size_t kFileOverhead = 1 + 24 + 16;  // 41
// Largest session file read; a larger one counts as unreadable.
inline constexpr std::size_t kMaxChatFile = 4u << 20;

Key32 derive_subkey(const Key32& parent, std::string_view label, const Key32& id);
std::string chat_stem(const Key32& store_key, const Key32& peer);
std::array<uint8_t, 89> chat_file_ad(const Key32& own_public, const Key32& peer);
std::optional<Bytes> seal_at_rest(const Key32& file_key, ByteView ad, ByteView plaintext);
std::optional<Bytes> open_at_rest(const Key32& file_key, ByteView ad, ByteView sealed);
// Written whole through a temporary file and renamed into place, 0600.
Status write_atomic(const std::filesystem::path& path, ByteView bytes);

// ---- The store ----

// A hash of peer keys under a random seed, so that peers cannot aim at one bucket.
struct PeerKeyHash {
    uint64_t seed = 0;
    std::size_t operator()(const Key32& k) const;
};

// The session state of every peer under one device key pair: sealed files in a folder
// (0700, files 0600), or a map in memory. One lock serialises all its operations; with
// a folder, each peer's file lock serialises them across processes too.
class SessionStore {
public:
    // The folder is created with its parents when missing.
    static Result<std::shared_ptr<SessionStore>> open(const std::filesystem::path& folder, const KeyPair& device);
    static std::shared_ptr<SessionStore> in_memory(const KeyPair& device);
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    const Key32& device_public() const { return device_.public_key; }
    bool is_in_memory() const { return folder_.empty(); }

    // Loads the peer's Chat (an empty one when there is none or it does not open),
    // prunes it at `now`, runs the step and saves the result. True when it was saved
    // (always with memory backing).
    using Step = std::function<void(Chat& chat, const KeyPair& device, const Key32& peer)>;
    bool with_chat(const Key32& peer, int64_t now, const Step& step);

    // A chat message with an Envelope of the text, sealed at the wall clock's time; none
    // when it could not be sealed or its ratchet state not saved.
    std::optional<Bytes> seal_chat(const Key32& peer, std::string_view from_number, std::string_view text);
    // A control message (empty plaintext); none as above.
    std::optional<Bytes> seal_control(const Key32& peer, int64_t now);
    // Opens a message of the peer. With a folder, an opened message whose new ratchet
    // state could not be saved is unopenable, so that it never opens twice.
    OpenOutcome open_message(const Key32& peer, ByteView message, int64_t now);

private:
    SessionStore() = default;
    std::optional<Bytes> seal_with(const Key32& peer, ByteView plaintext, bool control, int64_t now);

    KeyPair device_;
    std::mutex mu_;
    std::filesystem::path folder_;  // empty: memory backing
    Key32 store_key_{};
    std::unordered_map<Key32, Chat, PeerKeyHash> chats_;
};

}  // namespace velmo_plus::session
