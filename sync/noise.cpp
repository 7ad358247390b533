// The Noise handshake (revision 34 of the framework) for the three patterns the
// program speaks, with DH = X25519, cipher = ChaCha20-Poly1305 (nonce: 32 zero bits
// and the 64-bit counter little-endian), hash = BLAKE2s-256 and HKDF over HMAC-BLAKE2s.
#include "sync/noise.hpp"

#include <cstring>
#include <utility>

namespace velmo_sync::noise {

namespace crypto = velmo_core::crypto;
using velmo_core::Error;

// The tokens of a message pattern.
enum class Token : uint8_t { E, S, EE, ES, SE, SS, PSK };

namespace {

Error fail(std::string text) { return Error::text(std::move(text)); }

// HKDF of the framework: two or three 32-byte outputs chained from HMAC(ck, ikm).
void hkdf(const Hash32& ck, ByteView ikm, Hash32& out1, Hash32& out2, Hash32* out3) {
    Hash32 temp = crypto::hmac_blake2s(ck, ikm);
    const uint8_t one[1] = {1}, two[1] = {2}, three[1] = {3};
    out1 = crypto::hmac_blake2s(temp, one);
    out2 = crypto::hmac_blake2s(temp, {out1, two});
    if (out3) *out3 = crypto::hmac_blake2s(temp, {out2, three});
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

CipherState::CipherState(CipherState&& o) noexcept : key_(o.key_), has_key_(o.has_key_), n_(o.n_) {
    crypto::wipe(o.key_);
    o.has_key_ = false;
}

CipherState& CipherState::operator=(CipherState&& o) noexcept {
    if (this != &o) {
        key_ = o.key_;
        has_key_ = o.has_key_;
        n_ = o.n_;
        crypto::wipe(o.key_);
        o.has_key_ = false;
    }
    return *this;
}

CipherState::~CipherState() { crypto::wipe(key_); }

namespace {
crypto::Nonce12 nonce_bytes(uint64_t n) {
    crypto::Nonce12 out{};
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    return out;
}
}  // namespace

Result<Bytes> CipherState::encrypt(ByteView ad, ByteView plaintext) {
    if (!has_key_) return Bytes(plaintext.begin(), plaintext.end());
    if (n_ == UINT64_MAX) return fail("nonce exhausted");
    auto out = crypto::aead_seal(key_, nonce_bytes(n_), ad, plaintext);
    if (!out) return std::move(out).error();
    ++n_;
    return out;
}

Status CipherState::encrypt_into(ByteView ad, ByteView plaintext, std::span<uint8_t> out) {
    if (!has_key_) return fail("no key");
    if (n_ == UINT64_MAX) return fail("nonce exhausted");
    VELMO_TRY(crypto::aead_seal_into(key_, nonce_bytes(n_), ad, plaintext, out));
    ++n_;
    return {};
}

Result<Bytes> CipherState::decrypt(ByteView ad, ByteView ciphertext) {
    if (!has_key_) return Bytes(ciphertext.begin(), ciphertext.end());
    if (n_ == UINT64_MAX) return fail("nonce exhausted");
    if (ciphertext.size() < kTagLen) return fail("decrypt error: message shorter than its tag");
    auto out = crypto::aead_open(key_, nonce_bytes(n_), ad, ciphertext);
    if (!out) return fail("decrypt error");
    ++n_;
    return std::move(*out);
}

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
    s_ = o.s_;
    e_ = o.e_;
    fixed_e_ = o.fixed_e_;
    rs_ = o.rs_;
    re_ = o.re_;
    psk_ = o.psk_;
    o.wipe_secrets();
    o.failed_ = true;
    return *this;
}

Handshake::~Handshake() { wipe_secrets(); }

void Handshake::wipe_secrets() {
    crypto::wipe(ck_);
    crypto::wipe(s_.private_key);
    if (e_) crypto::wipe(e_->private_key);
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

    Handshake hs;
    hs.pattern_ = pattern;
    hs.initiator_ = initiator;
    hs.s_ = settings.local_static;
    hs.psk_ = settings.psk;
    hs.fixed_e_ = settings.ephemeral_private;
    if (initiator) hs.rs_ = settings.remote_static;

    // InitializeSymmetric: a name longer than the hash is hashed, a shorter one padded.
    ByteView name = crypto::as_bytes(pattern->name);
    if (name.size() <= hs.h_.size())
        std::memcpy(hs.h_.data(), name.data(), name.size());
    else
        hs.h_ = crypto::blake2s(name);
    hs.ck_ = hs.h_;
    hs.mix_hash(crypto::as_bytes(settings.prologue));
    if (pattern->responder_static_premessage) hs.mix_hash(initiator ? *hs.rs_ : hs.s_.public_key);
    return hs;
}

bool Handshake::is_finished() const { return pattern_ && next_ >= pattern_->count; }

bool Handshake::is_our_turn() const {
    return pattern_ && !failed_ && !is_finished() && ((next_ % 2 == 0) == initiator_);
}

void Handshake::mix_hash(ByteView data) { h_ = crypto::blake2s({h_, data}); }

void Handshake::mix_key(ByteView ikm) {
    Hash32 k;
    hkdf(ck_, ikm, ck_, k, nullptr);
    cipher_ = CipherState(k);
    crypto::wipe(k);
}

void Handshake::mix_key_and_hash(ByteView ikm) {
    Hash32 temp_h, k;
    hkdf(ck_, ikm, ck_, temp_h, &k);
    mix_hash(temp_h);
    cipher_ = CipherState(k);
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

Status Handshake::dh_into_key(const KeyPair& own, const std::optional<Key32>& public_key) {
    if (!public_key) return fail("missing key for a DH");
    auto shared = crypto::x25519(own, *public_key);
    if (!shared) return std::move(shared).error();
    mix_key(*shared);
    crypto::wipe(*shared);
    return {};
}

// The tokens that read and write alike: the four DH mixes and the pre-shared key.
Status Handshake::mix_token(Token t) {
    switch (t) {
    case Token::EE: return dh_into_key(*e_, re_);
    case Token::ES: return initiator_ ? dh_into_key(*e_, rs_) : dh_into_key(s_, re_);
    case Token::SE: return initiator_ ? dh_into_key(s_, re_) : dh_into_key(*e_, rs_);
    case Token::SS: return dh_into_key(s_, rs_);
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
            auto kp = fixed_e_ ? keypair_from_private(*fixed_e_) : generate_keypair();
            if (!kp) return std::move(kp).error();
            e_ = *kp;
            crypto::wipe(kp->private_key);
            out.insert(out.end(), e_->public_key.begin(), e_->public_key.end());
            mix_hash(e_->public_key);
            if (pattern_->psk) mix_key(e_->public_key);
            break;
        }
        case Token::S: {
            auto c = encrypt_and_hash(s_.public_key);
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
    hkdf(ck_, {}, k1, k2, nullptr);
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
