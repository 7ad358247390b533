// One ratchet session: key derivations, the header, start and accept, sealing and
// opening one message with kept keys and the DH ratchet step.
#include <algorithm>

#include "platform/log.hpp"
#include "plus/labels.hpp"
#include "plus/session.hpp"

namespace velmo_plus::session {

namespace crypto = velmo_core::crypto;

namespace {

// Big-endian, so the bytes do not depend on the machine: 1000 is 0x000003E8 and becomes 00 00 03
// E8. Exactly 4 bytes are written, unchecked; Header::write supplies the room.
void put_u32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

uint32_t get_u32(const uint8_t* in) {
    // Each of the three high bytes is widened before its shift. A bare uint8_t would be promoted
    // to signed int, and a first byte of 0x80 or more shifted by 24 would run into the sign bit.
    return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3];
}

// Stays at the maximum. A wrapped count would read as 0, and ratchet_encrypt would take a worn
// session for a fresh one.
uint32_t bump_stop(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

// Copies the first out.size() bytes of an HKDF output and wipes it.
template <std::size_t N>
void take(Bytes& okm, std::size_t offset, std::array<uint8_t, N>& out) {
    // Reading starts at offset and okm stays intact, so kdf_rk and kdf_mk can take two pieces from
    // one output and then call wipe_bytes themselves. Nothing checks the range: offset + N must
    // not exceed the size of okm.
    std::copy_n(okm.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

void wipe_bytes(Bytes& b) {
    // Wiped before it is cleared, since clear() sets the size to 0 and would leave the wipe
    // nothing to cover.
    crypto::wipe(b);
    b.clear();
}

// One HKDF-SHA256 output. The inputs have fixed sizes within HKDF's limits: only a
// broken crypto library fails here, and no key can be trusted after that.
Bytes hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t n) {
    auto okm = crypto::hkdf_sha256(salt, ikm, info, n);
    if (!okm) velmo_platform::log::fatal("the HKDF of a session key failed: " + okm.error().message);
    return std::move(*okm);
}

// One step of a chain: the message material and the next chain key.
struct ChainStep {
    Key32 material{};
    Key32 next{};
    ~ChainStep() {
        wipe_key(material);
        wipe_key(next);
    }
};

// Both outputs are HMACs under the same chain key, over the single bytes 0x01 and 0x02. Neither
// reveals the other or the chain key, so a kept message key opens one message and tells nothing
// about later ones. The caller stores next itself, which lets seal and decrypt hold the step back
// until the message has succeeded.
ChainStep chain_step(const Key32& ck) {
    static constexpr uint8_t kOne = 0x01;
    static constexpr uint8_t kTwo = 0x02;
    crypto::Hmac mac(crypto::Hmac::Digest::Sha256);
    ChainStep s;
    s.material = mac.mac(ck, {ByteView(&kOne, 1)});
    s.next = mac.mac_same_key({ByteView(&kTwo, 1)});
    return s;
}

// The 141 bytes of associated data: label, sender key, receiver key, header.
std::array<uint8_t, 141> message_ad(const Key32& sender, const Key32& receiver, const uint8_t* header) {
    // Seal and decrypt must build the same bytes, so the order is always sender, then receiver:
    // the sealing side passes its own device key first, the opening side passes the peer's first.
    // The whole header is included, so a changed flag, generation or number makes the message fail
    // to open.
    std::array<uint8_t, 141> ad{};
    auto it = std::copy(labels::kMessageAd.begin(), labels::kMessageAd.end(), ad.begin());
    it = std::copy(sender.begin(), sender.end(), it);
    it = std::copy(receiver.begin(), receiver.end(), it);
    std::copy_n(header, kHeaderLen, it);
    return ad;
}

struct RatchetKey {
    Key32 secret{};
    Key32 public_key{};
    ~RatchetKey() { wipe_key(secret); }
};

std::optional<RatchetKey> new_ratchet_key() {
    RatchetKey k;
    // Gives nothing when random bytes or the public key cannot be had; callers then give up the
    // start, accept or ratchet step instead of going on with a weak key.
    if (!crypto::random_bytes(k.secret)) return std::nullopt;
    auto pub = crypto::x25519_public(k.secret);
    if (!pub) return std::nullopt;
    k.public_key = *pub;
    return k;
}

}  // namespace

void wipe_key(Key32& key) { crypto::wipe(key); }

MessageKey::~MessageKey() {
    crypto::wipe(key);
    crypto::wipe(nonce);
}

void Skipped::wipe() { crypto::wipe(mk); }

// Covers the root key, the ratchet secret and the chain keys. The kept message keys in skipped are
// wiped by their own type, and dhs_pub and dhr are public.
void Session::wipe() {
    wipe_key(rk);
    wipe_key(dhs);
    if (cks) wipe_key(*cks);
    if (ckr) wipe_key(*ckr);
}

// ---- Header ----

bool is_malformed(ByteView message) {
    // The length test has to stand first: it guards the reads of bytes 0 and 1 here and the fixed
    // offsets in Header::parse.
    return message.size() < kMinMessage || message[0] != kMagic || message[1] > kMaxFlags;
}

// Layout: magic at 0, flags at 1, id at 2 to 17, ratchet key at 18 to 49, then gen, pn and n at
// 50, 54 and 58, ending before byte 62. Header::write uses the same offsets, so the two must
// change together.
std::optional<Header> Header::parse(ByteView m) {
    if (is_malformed(m)) return std::nullopt;
    Header h;
    h.flags = m[1];
    std::copy_n(m.begin() + 2, 16, h.id.begin());
    std::copy_n(m.begin() + 18, 32, h.ratchet_key.begin());
    h.gen = get_u32(&m[50]);
    h.pn = get_u32(&m[54]);
    h.n = get_u32(&m[58]);
    return h;
}

void Header::write(uint8_t* out) const {
    out[0] = kMagic;
    out[1] = flags;
    std::copy(id.begin(), id.end(), out + 2);
    std::copy(ratchet_key.begin(), ratchet_key.end(), out + 18);
    put_u32(out + 50, gen);
    put_u32(out + 54, pn);
    put_u32(out + 58, n);
}

// ---- Key derivations ----

std::optional<Key32> dh(const Key32& secret, const Key32& public_key) {
    // The library refuses a peer key of small order, whose result is all zeros.
    auto shared = crypto::x25519(secret, public_key);
    if (!shared) return std::nullopt;
    static constexpr Key32 kZero{};
    // A second check that does not lean on the library's refusal: an all-zero result would not
    // depend on our secret, so it must not reach a key derivation.
    if (crypto::equal(*shared, kZero)) return std::nullopt;
    return *shared;
}

// Both sides must feed in identical bytes to reach the same root. The roles therefore go by who
// started, not by who is calling: start passes its own key as starter, accept passes the peer's.
// The prekey is appended only when one is used, so a session with a prekey never shares its info
// string with one without.
Key32 kdf_root(const Id16& id, const Key32& starter, const Key32& other, const Key32& starter_ratchet,
               const Key32& dh1, const Key32& dh2, const std::optional<Key32>& prekey_public) {
    std::array<uint8_t, 64> ikm{};
    std::copy(dh1.begin(), dh1.end(), ikm.begin());
    std::copy(dh2.begin(), dh2.end(), ikm.begin() + 32);
    Bytes info(labels::kRootKey.begin(), labels::kRootKey.end());
    info.insert(info.end(), starter.begin(), starter.end());
    info.insert(info.end(), other.begin(), other.end());
    info.insert(info.end(), starter_ratchet.begin(), starter_ratchet.end());
    if (prekey_public) info.insert(info.end(), prekey_public->begin(), prekey_public->end());
    Bytes okm = hkdf(id, ikm, info, 32);
    crypto::wipe(ikm);
    Key32 root{};
    take(okm, 0, root);
    wipe_bytes(okm);
    return root;
}

std::pair<Key32, Key32> kdf_rk(const Key32& rk, const Key32& dh_out) {
    // The 64 bytes split in half: 0 to 31 become the next root key, 32 to 63 the chain key. The
    // old root serves as salt, so each result depends on all earlier DH steps.
    Bytes okm = hkdf(rk, dh_out, crypto::as_bytes(labels::kRootChain), 64);
    std::pair<Key32, Key32> out;
    take(okm, 0, out.first);
    take(okm, 32, out.second);
    wipe_bytes(okm);
    return out;
}

MessageKey kdf_mk(const Key32& material) {
    static constexpr Key32 kNoSalt{};
    // 44 bytes are a 32-byte key and a 12-byte nonce. The nonce comes from material used for one
    // message, so it need not travel in the header.
    Bytes okm = hkdf(kNoSalt, material, crypto::as_bytes(labels::kMessageKey), 44);
    MessageKey k;
    take(okm, 0, k.key);
    take(okm, 32, k.nonce);
    wipe_bytes(okm);
    return k;
}

// ---- Building a session ----

std::optional<Session> Session::start(const KeyPair& device, const Key32& peer,
                                      const std::optional<Key32>& peer_prekey, uint32_t gen, int64_t now) {
    Session s;
    if (!crypto::random_bytes(s.id)) return std::nullopt;
    auto ratchet = new_ratchet_key();
    if (!ratchet) return std::nullopt;
    // With a prekey the first DH runs against it, otherwise against the peer's device key. The
    // second DH, between the two device keys, ties the session to both devices in either case.
    const Key32& partner = peer_prekey ? *peer_prekey : peer;
    auto dh1 = dh(ratchet->secret, partner);
    auto dh2 = dh(device.private_key, peer);
    if (!dh1 || !dh2) {
        if (dh1) wipe_key(*dh1);
        if (dh2) wipe_key(*dh2);
        return std::nullopt;
    }
    Key32 root = kdf_root(s.id, device.public_key, peer, ratchet->public_key, *dh1, *dh2, peer_prekey);
    // This sending chain is what accept derives as its receiving chain from the same root and dh1.
    // There is no ckr yet: the peer's first answer carries a new ratchet key, and the DH step in
    // decrypt creates it.
    auto [rk, cks] = kdf_rk(root, *dh1);
    wipe_key(root);
    wipe_key(*dh1);
    wipe_key(*dh2);
    s.gen = gen;
    s.initiator = true;
    s.created_ms = now;
    s.rk = rk;
    s.dhs = ratchet->secret;
    s.dhs_pub = ratchet->public_key;
    s.dhr = partner;
    s.cks = cks;
    s.prekey = peer_prekey.has_value();
    wipe_key(rk);
    wipe_key(cks);
    return s;
}

std::optional<Session> Session::accept(const KeyPair& device, const Key32& peer, const KeyPair* own_prekey,
                                       const Header& h, int64_t now) {
    // Mirrors start: the private half of whatever key the starter used, against the starter's
    // ratchet key, gives the same dh1. The caller picks own_prekey from the header's flag; the
    // wrong choice gives another root, and the message will not open.
    auto dh1 = dh(own_prekey ? own_prekey->private_key : device.private_key, h.ratchet_key);
    auto dh2 = dh(device.private_key, peer);
    if (!dh1 || !dh2) {
        if (dh1) wipe_key(*dh1);
        if (dh2) wipe_key(*dh2);
        return std::nullopt;
    }
    std::optional<Key32> prekey_public;
    if (own_prekey) prekey_public = own_prekey->public_key;
    Key32 root = kdf_root(h.id, peer, device.public_key, h.ratchet_key, *dh1, *dh2, prekey_public);
    auto [rk1, ckr] = kdf_rk(root, *dh1);
    wipe_key(root);
    wipe_key(*dh1);
    wipe_key(*dh2);
    auto ratchet = new_ratchet_key();
    std::optional<Key32> dh3;
    // A fresh ratchet key of our own gives this side a sending chain at once. The starter reaches
    // the same rk2 and chain when our first answer makes it run its DH step with dhs and this
    // public key.
    if (ratchet) dh3 = dh(ratchet->secret, h.ratchet_key);
    if (!dh3) {
        wipe_key(rk1);
        wipe_key(ckr);
        return std::nullopt;
    }
    auto [rk2, cks] = kdf_rk(rk1, *dh3);
    wipe_key(rk1);
    wipe_key(*dh3);
    Session s;
    s.id = h.id;
    s.gen = h.gen;
    s.initiator = false;
    s.created_ms = now;
    s.rk = rk2;
    s.dhs = ratchet->secret;
    s.dhs_pub = ratchet->public_key;
    s.dhr = h.ratchet_key;
    s.cks = cks;
    s.ckr = ckr;
    s.prekey = own_prekey != nullptr;
    wipe_key(rk2);
    wipe_key(cks);
    wipe_key(ckr);
    return s;
}

// ---- One message ----

std::optional<Bytes> Session::seal(const Key32& device_public, const Key32& peer, ByteView plaintext,
                                   bool control) {
    // Refusing at the maximum keeps ns += 1 from wrapping to 0, which would repeat a message
    // number within the chain.
    if (!cks || ns == UINT32_MAX) return std::nullopt;
    ChainStep step = chain_step(*cks);
    Header h;
    h.flags = control ? kFlagControl : 0;
    // The starter repeats the start flags on each message until something from the peer has
    // opened, so whichever arrives first can set up the session on the other side. The prekey flag
    // tells accept which private key to use.
    if (initiator && !confirmed) h.flags |= kFlagStart | (prekey ? kFlagPrekey : 0);
    h.id = id;
    h.ratchet_key = dhs_pub;
    h.gen = gen;
    h.pn = pn;
    h.n = ns;
    MessageKey mk = kdf_mk(step.material);
    Bytes out(kHeaderLen + plaintext.size() + kTagLen);
    h.write(out.data());
    const auto ad = message_ad(device_public, peer, out.data());
    auto st = crypto::aead_seal_into(mk.key, mk.nonce, ad, plaintext, std::span(out).subspan(kHeaderLen));
    // A failed seal returns before the chain key, ns and count move, so the session is unchanged.
    if (!st) return std::nullopt;
    *cks = step.next;
    ns += 1;
    count = bump_stop(count);
    return out;
}

// Keeps the keys of messages nr to until - 1, which may still arrive late. With nr = 3 and until =
// 6 it stores 3, 4 and 5 and leaves nr at 6. An until at or below nr changes nothing, and one more
// than kMaxSkip ahead is refused before any key is derived, which bounds the work one header can
// cause.
bool Session::skip_to(uint32_t until) {
    if (!ckr) return true;
    // The sum stops at the maximum; a wrapped reach would be small and refuse numbers that are in
    // range.
    const uint32_t reach = nr > UINT32_MAX - kMaxSkip ? UINT32_MAX : nr + kMaxSkip;
    if (until > reach) return false;
    while (nr < until) {
        ChainStep step = chain_step(*ckr);
        Skipped k;
        k.dh = dhr;
        k.n = nr;
        k.mk = step.material;
        skipped.push_back(std::move(k));
        // The limit counts keys of all chains together, and the oldest go first. Their messages
        // can no longer be opened.
        if (skipped.size() > kMaxSkip) skipped.pop_front();  // wipes itself
        *ckr = step.next;
        nr += 1;
    }
    return true;
}

std::optional<std::size_t> Session::find_skipped(const Key32& key, uint32_t n) const {
    for (std::size_t i = 0; i < skipped.size(); ++i) {
        // Both compared in full, whatever matched first.
        const bool same_key = crypto::equal(skipped[i].dh, key);
        if (same_key & (skipped[i].n == n)) return i;
    }
    return std::nullopt;
}

// Tries a kept key first, then the current receiving chain, then a DH step. Chains and counters
// move before the body has been authenticated, so a failure can leave this object half advanced.
// Call it on a session that can be thrown away, as ratchet_decrypt does with its copy and with a
// newly accepted session. The header must have been parsed from this same message.
std::optional<Bytes> Session::decrypt(const Header& h, ByteView message, const Key32& device_public,
                                      const Key32& peer) {
    if (message.size() < kMinMessage) return std::nullopt;
    const auto ad = message_ad(peer, device_public, message.data());
    const ByteView body = message.subspan(kHeaderLen);
    auto open_with = [&](const Key32& material) -> std::optional<Bytes> {
        MessageKey mk = kdf_mk(material);
        return crypto::aead_open(mk.key, mk.nonce, ad, body);
    };

    if (auto i = find_skipped(h.ratchet_key, h.n)) {
        auto plain = open_with(skipped[*i].mk);
        if (!plain) return std::nullopt;
        // A kept key is erased once it has opened its message, so a repeat finds no key and fails.
        skipped.erase(skipped.begin() + static_cast<std::ptrdiff_t>(*i));
        return plain;
    }

    // A starter without ckr takes the other branch even though dhr is set, since dhr then holds
    // the key it started against.
    if (ckr && crypto::equal(h.ratchet_key, dhr)) {
        if (h.n < nr) return std::nullopt;  // used or dropped
    } else {
        // A new ratchet key of the peer: the DH ratchet step.
        if (!skip_to(h.pn)) return std::nullopt;
        // Order matters: skip_to has to file the old chain's remaining keys under the old dhr
        // before dhr is replaced, and pn must take ns before ns returns to 0. With nr = 3, a
        // message with pn = 5 and n = 2 first keeps 3 and 4 of the old chain, then 0 and 1 of the
        // new one, opens with 2 and ends at nr = 3.
        pn = ns;
        ns = 0;
        nr = 0;
        dhr = h.ratchet_key;
        // Two root steps: the old dhs with the peer's new key gives the receiving chain, then a
        // fresh key of ours gives the next sending chain. The sender ran the matching first step
        // when it made its key, so swapping them would give different keys.
        auto dh_recv = dh(dhs, dhr);
        if (!dh_recv) return std::nullopt;
        auto [rk_mid, new_ckr] = kdf_rk(rk, *dh_recv);
        wipe_key(*dh_recv);
        auto ratchet = new_ratchet_key();
        std::optional<Key32> dh_send;
        if (ratchet) dh_send = dh(ratchet->secret, dhr);
        if (!dh_send) {
            wipe_key(rk_mid);
            wipe_key(new_ckr);
            return std::nullopt;
        }
        auto [rk_new, new_cks] = kdf_rk(rk_mid, *dh_send);
        wipe_key(*dh_send);
        wipe_key(rk_mid);
        rk = rk_new;
        ckr = new_ckr;
        cks = new_cks;
        dhs = ratchet->secret;
        dhs_pub = ratchet->public_key;
        wipe_key(rk_new);
        wipe_key(new_ckr);
        wipe_key(new_cks);
    }

    if (!skip_to(h.n)) return std::nullopt;
    if (!ckr) return std::nullopt;
    ChainStep step = chain_step(*ckr);
    auto plain = open_with(step.material);
    if (!plain) return std::nullopt;
    *ckr = step.next;
    nr += 1;
    return plain;
}

}  // namespace velmo_plus::session
