// The Noise handshake (revision 34 of the framework) for the three patterns the
// program speaks, with DH = X25519, cipher = ChaCha20-Poly1305 (nonce: 32 zero bits
// and the 64-bit counter little-endian), hash = BLAKE2s-256 and HKDF over HMAC-BLAKE2s.
#include "sync/noise.hpp"

#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

namespace velmo_sync::noise {

namespace crypto = velmo_core::crypto;
using velmo_core::Error;

// The tokens of a message pattern.
enum class Token : uint8_t { E, S, EE, ES, SE, SS, PSK };

namespace {

Error fail(std::string text) { return Error::text(std::move(text)); }

// HKDF of the framework: two or three 32-byte outputs chained from HMAC(ck, ikm).
void hkdf(crypto::Hmac& mac, const Hash32& ck, ByteView ikm, Hash32& out1, Hash32& out2, Hash32* out3) {
    Hash32 temp = mac.mac(ck, {ikm});
    const uint8_t one[1] = {1}, two[1] = {2}, three[1] = {3};
    out1 = mac.mac(temp, {one});
    out2 = mac.mac_same_key({out1, two});
    if (out3) *out3 = mac.mac_same_key({out2, three});
    crypto::wipe(temp);
}

}  // namespace

// A handshake pattern: at most three messages of at most five tokens. Message i is
// written by the initiator when i is even.
struct detail::Pattern {
    std::string_view name;
    bool psk;
    bool responder_static_premessage;
    std::size_t count;
    struct Msg {
        std::size_t n;
        Token t[5];
    } msgs[3];
};

namespace {
using detail::Pattern;
using T = Token;

// <- s; -> e, es, s, ss; <- e, ee, se (IKpsk2 adds psk at the end of message 2)
// -> e; <- e, ee, s, es; -> s, se, psk (XXpsk3)
const Pattern kPatterns[] = {
    {kIK, false, true, 2, {{4, {T::E, T::ES, T::S, T::SS}}, {3, {T::E, T::EE, T::SE}}, {0, {}}}},
    {kIKpsk2, true, true, 2, {{4, {T::E, T::ES, T::S, T::SS}}, {4, {T::E, T::EE, T::SE, T::PSK}}, {0, {}}}},
    {kXXpsk3, true, false, 3, {{1, {T::E}}, {4, {T::E, T::EE, T::S, T::ES}}, {3, {T::S, T::SE, T::PSK}}}},
};
const Pattern* find_pattern(std::string_view name) {
    for (const auto& p : kPatterns)
        if (p.name == name) return &p;
    return nullptr;
}
}  // namespace

// ---- Key pairs ----

Result<KeyPair> generate_keypair() { return crypto::x25519_generate(); }

Result<KeyPair> keypair_from_private(const Key32& private_key) {
    auto pub = crypto::x25519_public(private_key);
    if (!pub) return std::move(pub).error();
    return KeyPair{private_key, *pub};
}

// ---- CipherState ----

void CipherState::rekey(const Key32& key) {
    key_.rekey(key);
    has_key_ = true;
    n_ = 0;
}

CipherState::CipherState(CipherState&& o) noexcept : key_(std::move(o.key_)), has_key_(o.has_key_), n_(o.n_) {
    o.has_key_ = false;
}

CipherState& CipherState::operator=(CipherState&& o) noexcept {
    if (this != &o) {
        key_ = std::move(o.key_);
        has_key_ = o.has_key_;
        n_ = o.n_;
        o.has_key_ = false;
    }
    return *this;
}

namespace {
crypto::Nonce12 nonce_bytes(uint64_t n) {
    crypto::Nonce12 out{};
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    return out;
}
}  // namespace

Result<Bytes> CipherState::encrypt(ByteView ad, ByteView plaintext) {
    if (!has_key_) return Bytes(plaintext.begin(), plaintext.end());
    Bytes out(plaintext.size() + kTagLen);
    VELMO_TRY(encrypt_into(ad, plaintext, out));
    return out;
}

Status CipherState::encrypt_into(ByteView ad, ByteView plaintext, std::span<uint8_t> out) {
    if (!has_key_) return fail("no key");
    if (n_ == UINT64_MAX) return fail("nonce exhausted");
    VELMO_TRY(key_.seal_into(nonce_bytes(n_), ad, plaintext, out));
    ++n_;
    return {};
}

Result<Bytes> CipherState::decrypt(ByteView ad, ByteView ciphertext) {
    Bytes out(ciphertext.begin(), ciphertext.end());
    auto n = decrypt_in_place(ad, out);
    if (!n) return std::move(n).error();
    out.resize(*n);
    return out;
}

Result<std::size_t> CipherState::decrypt_in_place(ByteView ad, std::span<uint8_t> message) {
    if (!has_key_) return message.size();
    if (n_ == UINT64_MAX) return fail("nonce exhausted");
    if (message.size() < kTagLen) return fail("decrypt error: message shorter than its tag");
    const std::size_t n = message.size() - kTagLen;
    if (!key_.open_into(nonce_bytes(n_), ad, message, message.first(n))) {
        crypto::wipe(message);
        return fail("decrypt error");
    }
    ++n_;
    return n;
}

// ---- Our static keys' objects, kept between handshakes ----

namespace {

// Making a static key's library object and its DH context costs about two hundredths of
// a handshake; a responder uses the same key for every handshake. So the objects are
// kept: a handshake borrows one for its key pair (made when none is free) and gives it
// back at its end. At most as many as the phone port runs handshakes at once; the
// oldest goes first. Their private keys live as long as the key pair's owner keeps it.
class KeptStatics {
public:
    Result<crypto::X25519Key> take(const KeyPair& pair) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (auto it = free_.begin(); it != free_.end(); ++it) {
                if (crypto::equal(it->pair.private_key, pair.private_key) &&
                    crypto::equal(it->pair.public_key, pair.public_key)) {
                    crypto::X25519Key key = std::move(it->key);
                    crypto::wipe(it->pair.private_key);
                    free_.erase(it);
                    return key;
                }
            }
        }
        return crypto::X25519Key::from_pair(pair);
    }

    void give_back(const KeyPair& pair, crypto::X25519Key key) {
        std::lock_guard<std::mutex> lock(mu_);
        if (free_.size() == kKept) {
            crypto::wipe(free_.front().pair.private_key);
            free_.pop_front();
        }
        free_.push_back({pair, std::move(key)});
    }

private:
    static constexpr std::size_t kKept = 8;
    struct Entry {
        KeyPair pair;
        crypto::X25519Key key;
    };
    std::mutex mu_;
    std::deque<Entry> free_;
};

KeptStatics& kept_statics() {
    static KeptStatics* kept = new KeptStatics();  // never destroyed: handshakes may end at exit
    return *kept;
}

}  // namespace

// ---- Handshake ----

Handshake::Handshake(Handshake&& o) noexcept { *this = std::move(o); }

Handshake& Handshake::operator=(Handshake&& o) noexcept {
    if (this == &o) return *this;
    pattern_ = o.pattern_;
    initiator_ = o.initiator_;
    failed_ = o.failed_;
    next_ = o.next_;
    ck_ = o.ck_;
    h_ = o.h_;
    cipher_ = std::move(o.cipher_);
    hash_ = std::move(o.hash_);
    mac_ = std::move(o.mac_);
    s_ = std::move(o.s_);
    s_pair_ = o.s_pair_;
    e_ = std::move(o.e_);
    fixed_e_ = o.fixed_e_;
    rs_ = o.rs_;
    re_ = o.re_;
    rs_key_ = std::move(o.rs_key_);
    re_key_ = std::move(o.re_key_);
    psk_ = o.psk_;
    o.wipe_secrets();
    o.failed_ = true;
    return *this;
}

Handshake::~Handshake() { wipe_secrets(); }

void Handshake::wipe_secrets() {
    crypto::wipe(ck_);
    if (!s_.empty()) kept_statics().give_back(s_pair_, std::move(s_));
    s_ = {};
    crypto::wipe(s_pair_.private_key);
    e_ = {};  // the library wipes a key object's private key as it frees it
    if (fixed_e_) crypto::wipe(*fixed_e_);
    if (psk_) crypto::wipe(*psk_);
}

Result<Handshake> Handshake::create(const HandshakeSettings& settings) {
    const Pattern* pattern = find_pattern(settings.protocol);
    if (!pattern) return fail("unsupported protocol: " + std::string(settings.protocol));
    const bool initiator = settings.role == Role::Initiator;
    if (pattern->psk && !settings.psk) return fail("missing pre-shared key");
    if (initiator && pattern->responder_static_premessage && !settings.remote_static)
        return fail("missing remote static key");

    auto s = kept_statics().take(settings.local_static);
    if (!s) return std::move(s).error();

    Handshake hs;
    hs.pattern_ = pattern;
    hs.initiator_ = initiator;
    hs.s_ = std::move(*s);
    hs.s_pair_ = settings.local_static;
    hs.psk_ = settings.psk;
    hs.fixed_e_ = settings.ephemeral_private;
    if (initiator) hs.rs_ = settings.remote_static;

    // InitializeSymmetric: a name longer than the hash is hashed, a shorter one padded.
    ByteView name = crypto::as_bytes(pattern->name);
    if (name.size() <= hs.h_.size())
        std::memcpy(hs.h_.data(), name.data(), name.size());
    else
        hs.h_ = hs.hash_.hash({name});
    hs.ck_ = hs.h_;
    hs.mix_hash(crypto::as_bytes(settings.prologue));
    if (pattern->responder_static_premessage) hs.mix_hash(initiator ? *hs.rs_ : hs.s_.public_key());
    return hs;
}

bool Handshake::is_finished() const { return pattern_ && next_ >= pattern_->count; }

bool Handshake::is_our_turn() const {
    return pattern_ && !failed_ && !is_finished() && ((next_ % 2 == 0) == initiator_);
}

void Handshake::mix_hash(ByteView data) { h_ = hash_.hash({h_, data}); }

void Handshake::mix_key(ByteView ikm) {
    Hash32 k;
    hkdf(mac_, ck_, ikm, ck_, k, nullptr);
    cipher_.rekey(k);
    crypto::wipe(k);
}

void Handshake::mix_key_and_hash(ByteView ikm) {
    Hash32 temp_h, k;
    hkdf(mac_, ck_, ikm, ck_, temp_h, &k);
    mix_hash(temp_h);
    cipher_.rekey(k);
    crypto::wipe(k);
}

Result<Bytes> Handshake::encrypt_and_hash(ByteView plaintext) {
    auto c = cipher_.encrypt(h_, plaintext);
    if (!c) return std::move(c).error();
    mix_hash(*c);
    return c;
}

Result<Bytes> Handshake::decrypt_and_hash(ByteView ciphertext) {
    auto p = cipher_.decrypt(h_, ciphertext);
    if (!p) return std::move(p).error();
    mix_hash(ciphertext);
    return p;
}

// The peer's key object is made at its first DH.
Status Handshake::dh_into_key(crypto::X25519Key& own, const std::optional<Key32>& public_key,
                              crypto::X25519Key& public_object) {
    if (!public_key || !own.has_private()) return fail("missing key for a DH");
    if (public_object.empty()) {
        auto made = crypto::X25519Key::from_public(*public_key);
        if (!made) return std::move(made).error();
        public_object = std::move(*made);
    }
    auto shared = own.dh(public_object);
    if (!shared) return std::move(shared).error();
    mix_key(*shared);
    crypto::wipe(*shared);
    return {};
}

// The tokens that read and write alike: the four DH mixes and the pre-shared key.
Status Handshake::mix_token(Token t) {
    switch (t) {
    case Token::EE: return dh_into_key(e_, re_, re_key_);
    case Token::ES: return initiator_ ? dh_into_key(e_, rs_, rs_key_) : dh_into_key(s_, re_, re_key_);
    case Token::SE: return initiator_ ? dh_into_key(s_, re_, re_key_) : dh_into_key(e_, rs_, rs_key_);
    case Token::SS: return dh_into_key(s_, rs_, rs_key_);
    case Token::PSK: mix_key_and_hash(*psk_); return {};
    default: return fail("unexpected handshake token");
    }
}

Result<Bytes> Handshake::write_message(ByteView payload) {
    if (failed_) return fail("handshake failed earlier");
    if (is_finished()) return fail("handshake already finished");
    if (!is_our_turn()) return fail("not our turn to write");
    failed_ = true;  // until the message is complete

    Bytes out;
    const auto& msg = pattern_->msgs[next_];
    for (std::size_t i = 0; i < msg.n; ++i) {
        switch (msg.t[i]) {
        case Token::E: {
            auto e = fixed_e_ ? crypto::X25519Key::from_private(*fixed_e_) : crypto::X25519Key::generate();
            if (!e) return std::move(e).error();
            e_ = std::move(*e);
            const Key32& pub = e_.public_key();
            out.insert(out.end(), pub.begin(), pub.end());
            mix_hash(pub);
            if (pattern_->psk) mix_key(pub);
            break;
        }
        case Token::S: {
            auto c = encrypt_and_hash(s_.public_key());
            if (!c) return std::move(c).error();
            out.insert(out.end(), c->begin(), c->end());
            break;
        }
        default: VELMO_TRY(mix_token(msg.t[i])); break;
        }
    }
    auto c = encrypt_and_hash(payload);
    if (!c) return std::move(c).error();
    out.insert(out.end(), c->begin(), c->end());
    if (out.size() > kMaxMessage) return fail("handshake message too large");
    ++next_;
    failed_ = false;
    return out;
}

Result<Bytes> Handshake::read_message(ByteView message) {
    if (failed_) return fail("handshake failed earlier");
    if (is_finished()) return fail("handshake already finished");
    if (is_our_turn()) return fail("not our turn to read");
    failed_ = true;  // a message that does not read ends the handshake
    if (message.size() > kMaxMessage) return fail("handshake message too large");

    const auto& msg = pattern_->msgs[next_];
    for (std::size_t i = 0; i < msg.n; ++i) {
        switch (msg.t[i]) {
        case Token::E: {
            if (message.size() < 32) return fail("handshake message too short");
            Key32 re;
            std::memcpy(re.data(), message.data(), 32);
            message = message.subspan(32);
            re_ = re;
            re_key_ = {};
            mix_hash(re);
            if (pattern_->psk) mix_key(re);
            break;
        }
        case Token::S: {
            std::size_t len = 32 + (cipher_.has_key() ? kTagLen : 0);
            if (message.size() < len) return fail("handshake message too short");
            auto p = decrypt_and_hash(message.first(len));
            if (!p) return std::move(p).error();
            message = message.subspan(len);
            Key32 rs;
            std::memcpy(rs.data(), p->data(), 32);
            rs_ = rs;
            rs_key_ = {};
            break;
        }
        default: VELMO_TRY(mix_token(msg.t[i])); break;
        }
    }
    auto payload = decrypt_and_hash(message);
    if (!payload) return std::move(payload).error();
    ++next_;
    failed_ = false;
    return payload;
}

Result<Transport> Handshake::into_transport() {
    if (failed_) return fail("handshake failed earlier");
    if (!is_finished()) return fail("handshake not finished");
    Hash32 k1, k2;
    hkdf(mac_, ck_, {}, k1, k2, nullptr);
    Transport t;
    t.send = CipherState(initiator_ ? k1 : k2);
    t.recv = CipherState(initiator_ ? k2 : k1);
    t.handshake_hash = h_;
    t.remote_static = rs_;
    crypto::wipe(k1);
    crypto::wipe(k2);
    failed_ = true;  // the handshake's keys now live in the transport only
    return t;
}

}  // namespace velmo_sync::noise
