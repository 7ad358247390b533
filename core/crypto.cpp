/*
 * Wraps OpenSSL, libsodium and the Argon2 library behind functions that take byte views and give
 * back values, error results or false. HKDF is built on HMAC, and HMAC on the restartable hasher.
 * The one-shot HMAC, X25519 and ChaCha20-Poly1305 functions make a temporary Hmac, X25519Key or
 * AeadKey, while a caller with many messages keeps such an object and so keeps its library context
 * between calls. Use changes those contexts, so one object must not serve two threads at once. A
 * failed digest ends the process, whereas key, cipher and random failures are reported to the
 * caller.
 */
#include "core/crypto.hpp"

#include "platform/log.hpp"
#include "platform/per_thread.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace velmo_core::crypto {

namespace {

// These deleters let the smart pointers below free library objects on every early return. They
// hold no state and accept null, which the library's free functions ignore.
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The newest OpenSSL error as text (and the queue cleared), for error values.
Error openssl_error(const char* what) {
    // ERR_get_error takes the earliest entry off this thread's queue. The clear then drops the
    // rest, so they cannot turn up in the text of a later, unrelated failure.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string msg = what;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        msg += ": ";
        msg += buf;
    }
    return Error::text(std::move(msg));
}

// Algorithms are fetched once per process: implicit fetches on every call cost a
// provider lookup under a lock.
const EVP_MD* md_sha256() {
    // The static is set once, even when several threads arrive together, and is never freed. A
    // failed fetch leaves it null for the life of the process, which digest and Hasher::start turn
    // into crypto_failure.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}
const EVP_MD* md_blake2s() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    return md;
}
const EVP_CIPHER* cipher_chacha() {
    // May be null if the fetch fails; start_message checks for that before using it.
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return c;
}

// Callers rely on this not returning: digest and Hasher::finish would otherwise go on to return a
// hash that was never completed.
[[noreturn]] void crypto_failure(const char* what) {
    // Digest and MAC failures only come from an allocation failure or a broken
    // library; there is no sound way to go on with a wrong hash.
    velmo_platform::log::fatal(std::string("crypto failure: ") + what);
}

// Hashes the parts as one run of bytes with no separators, so {"ab", "c"} and {"a", "bc"} give the
// same result. A caller for whom the boundaries matter must put lengths or fixed sizes into the
// parts. An empty list gives the hash of the empty string.
Hash32 digest(const EVP_MD* md, std::initializer_list<ByteView> parts) {
    Hash32 out{};
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned int len = 0;
    // Once one step fails, ok stays false and the later library calls are skipped, so a single
    // check at the end covers them all, including a null algorithm or context.
    bool ok = md && ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
    for (ByteView p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
    if (!ok) crypto_failure("digest");
    return out;
}

Pkey raw_private(int type, const Key32& key) {
    return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
}
Pkey raw_public(int type, const Key32& key) {
    return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
}

bool sodium_ready() {
    // sodium_init returns 1 when the library was already started and a negative value only on
    // failure, hence the test for zero or more.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

// ---- Random bytes and memory ----

bool random_bytes(std::span<uint8_t> out) {
    // RAND_bytes takes its length as an int, so a larger request is filled in pieces:
    // 3,221,225,472 bytes take one call for 2,147,483,647 and a second for 1,073,741,825. An empty
    // span succeeds at once. After a failure the buffer may be partly filled and must not be used.
    while (!out.empty()) {
        int n = out.size() > INT_MAX ? INT_MAX : static_cast<int>(out.size());
        if (RAND_bytes(out.data(), n) != 1) {
            ERR_clear_error();
            return false;
        }
        out = out.subspan(static_cast<size_t>(n));
    }
    return true;
}

// The contents are compared in a time that does not depend on where they differ, which matters for
// tags and MACs. Only a difference in length returns early, so the length itself is not hidden.
bool equal(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Uses OPENSSL_cleanse because the compiler may drop an ordinary memset on memory that is not read
// again.
void wipe(std::span<uint8_t> mem) {
    if (!mem.empty()) OPENSSL_cleanse(mem.data(), mem.size());
}

// ---- Hashes and MACs ----

Hash32 sha256(ByteView data) { return digest(md_sha256(), {data}); }
Hash32 sha256(std::initializer_list<ByteView> parts) { return digest(md_sha256(), parts); }
Hash32 blake2s(ByteView data) { return digest(md_blake2s(), {data}); }
Hash32 blake2s(std::initializer_list<ByteView> parts) { return digest(md_blake2s(), parts); }

// Keeps the OpenSSL type out of the class declaration. The special members below are defaulted
// after this point because destroying the owned Context needs its full definition.
struct Hasher::Context {
    MdCtx ctx;
};

Hasher::Hasher(Digest digest) : digest_(digest) {}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

// Begins a new hash and discards any unfinished one. The context is allocated at the first start
// and reused afterwards. It must run before add or finish, which use the context without checking
// that it exists, and again after each finish.
void Hasher::start() {
    if (!ctx_) {
        ctx_ = std::make_unique<Context>();
        ctx_->ctx.reset(EVP_MD_CTX_new());
    }
    const EVP_MD* md = digest_ == Digest::Sha256 ? md_sha256() : md_blake2s();
    if (!md || !ctx_->ctx || EVP_DigestInit_ex(ctx_->ctx.get(), md, nullptr) != 1) crypto_failure("digest");
}

void Hasher::add(ByteView part) {
    if (EVP_DigestUpdate(ctx_->ctx.get(), part.data(), part.size()) != 1) crypto_failure("digest");
}

Hash32 Hasher::finish() {
    Hash32 out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_->ctx.get(), out.data(), &len) != 1 || len != out.size()) crypto_failure("digest");
    return out;
}

Hash32 Hasher::hash(std::initializer_list<ByteView> parts) {
    start();
    for (ByteView p : parts) add(p);
    return finish();
}

Hmac::Hmac(Digest digest) : hasher_(digest) {}
// The key block is an array, so moving copies it; the source is wiped to leave one copy of the
// key. Clearing its keyed_ makes a later mac_same_key on the source stop instead of computing a
// MAC under a block of zeros.
Hmac::Hmac(Hmac&& o) noexcept : hasher_(std::move(o.hasher_)), key_block_(o.key_block_), keyed_(o.keyed_) {
    wipe(o.key_block_);
    o.keyed_ = false;
}
Hmac& Hmac::operator=(Hmac&& o) noexcept {
    // Without this test, assigning an object to itself would wipe its own key.
    if (this != &o) {
        hasher_ = std::move(o.hasher_);
        key_block_ = o.key_block_;
        keyed_ = o.keyed_;
        wipe(o.key_block_);
        o.keyed_ = false;
    }
    return *this;
}
Hmac::~Hmac() { wipe(key_block_); }

// Stores the key in block form and then computes the MAC, so that later messages under the same
// key can go straight to mac_same_key.
Hash32 Hmac::mac(ByteView key, std::initializer_list<ByteView> parts) {
    // Zeros first, because HMAC pads a short key with zeros: after a 40-byte key, a 20-byte one
    // would otherwise keep bytes 20 to 39 of the old key.
    key_block_.fill(0);
    // A key longer than the block is replaced by its hash; one of exactly kBlock bytes is used as
    // it is.
    if (key.size() > kBlock) {
        Hash32 k = hasher_.hash({key});
        std::memcpy(key_block_.data(), k.data(), k.size());
        wipe(k);
    } else if (!key.empty()) {
        std::memcpy(key_block_.data(), key.data(), key.size());
    }
    keyed_ = true;
    return mac_same_key(parts);
}

// Needs an earlier call to mac, whose padded key it reuses. It makes two passes on the same
// hasher: the inner one must be finished before the second start, since that start discards the
// hasher's state.
Hash32 Hmac::mac_same_key(std::initializer_list<ByteView> parts) {
    if (!keyed_) crypto_failure("hmac without a key");
    std::array<uint8_t, kBlock> pad;
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key_block_[i] ^ 0x36;
    hasher_.start();
    hasher_.add(pad);
    for (ByteView p : parts) hasher_.add(p);
    Hash32 inner = hasher_.finish();
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key_block_[i] ^ 0x5c;
    hasher_.start();
    hasher_.add(pad);
    hasher_.add(inner);
    Hash32 out = hasher_.finish();
    // The pad is the key under a fixed XOR and would reveal it, so it is wiped like the key
    // itself.
    wipe(pad);
    wipe(inner);
    return out;
}

Hash32 hmac_sha256(ByteView key, ByteView data) { return Hmac(Hmac::Digest::Sha256).mac(key, {data}); }
Hash32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    return Hmac(Hmac::Digest::Sha256).mac(key, parts);
}
Hash32 hmac_blake2s(ByteView key, ByteView data) { return Hmac(Hmac::Digest::Blake2s).mac(key, {data}); }
Hash32 hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts) {
    return Hmac(Hmac::Digest::Blake2s).mac(key, parts);
}

// Derives out_len bytes, the last block cut to fit: for 42 bytes the loop takes 32 from the first
// block and 10 from the second. Zero bytes give an empty result.
Result<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t out_len) {
    // The block counter is one byte starting at 1, so at most 255 blocks of 32 bytes, 8,160 in
    // all, can be made. At that limit the loop ends before a wrapped counter is used.
    if (out_len > 255 * 32) return Error::text("hkdf: output too long");
    // Extract: an absent salt is a string of zeros as long as the hash.
    Hash32 zeros{};
    Hash32 prk = hmac_sha256(salt.empty() ? ByteView(zeros) : salt, ikm);
    Bytes out;
    // Reserving the full size keeps insert from reallocating, which would leave derived key bytes
    // behind in a freed buffer.
    out.reserve(out_len);
    Hash32 t{};
    size_t t_len = 0;
    for (uint8_t i = 1; out.size() < out_len; ++i) {
        const uint8_t counter[1] = {i};
        // Each block takes in the one before it. In the first round t_len is 0, so the zeros in t
        // are not part of the input.
        t = hmac_sha256(prk, {ByteView(t.data(), t_len), info, counter});
        t_len = t.size();
        size_t take = std::min(t.size(), out_len - out.size());
        out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
    }
    wipe(prk);
    wipe(t);
    return out;
}

// ---- X25519 ----

namespace {

// Per-thread library contexts for making X25519 keys: making a context looks the
// algorithm up by name, which costs as much as the key itself.
EVP_PKEY_CTX* x25519_ctx(bool keygen) {
    auto make = [](bool gen) {
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
        // A context that fails to initialise becomes null, which callers test, so a half-prepared
        // one is never used.
        if (ctx && (gen ? EVP_PKEY_keygen_init(ctx.get()) : EVP_PKEY_fromdata_init(ctx.get())) != 1) ctx.reset();
        return ctx;
    };
    PkeyCtx& gen = velmo_platform::per_thread<PkeyCtx>([&] { return make(true); });
    PkeyCtx& data = velmo_platform::per_thread<PkeyCtx>([&] { return make(false); });
    return keygen ? gen.get() : data.get();
}

// A key object from its raw halves (either may be absent, not both).
Pkey x25519_fromdata(const Key32* priv, const Key32* pub) {
    EVP_PKEY_CTX* ctx = x25519_ctx(false);
    if (!ctx) return nullptr;
    // The parameter constructors take non-const pointers, so the halves are copied into locals.
    // Those must outlive the fromdata call, and the private copy is wiped after it.
    Key32 p{}, q{};
    // Room for both halves and the end marker.
    OSSL_PARAM params[3];
    std::size_t n = 0;
    if (priv) {
        p = *priv;
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, p.data(), p.size());
    }
    if (pub) {
        q = *pub;
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
    wipe(p);
    return Pkey(key);
}

}  // namespace

struct X25519Key::Object {
    Pkey key;
    PkeyCtx derive;  // our side: made at the first DH, kept for the next ones
    bool has_private = false;
};

X25519Key::X25519Key() = default;
X25519Key::X25519Key(X25519Key&&) noexcept = default;
X25519Key& X25519Key::operator=(X25519Key&&) noexcept = default;
X25519Key::~X25519Key() = default;  // the library wipes the private key as it frees it

// Also false for a default-made or moved-from key, which has no object behind it.
bool X25519Key::has_private() const { return obj_ && obj_->has_private; }

Result<X25519Key> X25519Key::generate() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = x25519_ctx(true);
    if (!ctx || EVP_PKEY_keygen(ctx, &key) != 1) return openssl_error("x25519 keygen");
    X25519Key k;
    k.obj_ = std::make_unique<Object>();
    // The object takes ownership before the public key is read, so a failure there still frees the
    // key.
    k.obj_->key.reset(key);
    k.obj_->has_private = true;
    std::size_t len = k.public_.size();
    if (EVP_PKEY_get_raw_public_key(key, k.public_.data(), &len) != 1 || len != k.public_.size())
        return openssl_error("x25519 key");
    return k;
}

Result<X25519Key> X25519Key::from_private(const Key32& private_key) {
    X25519Key k;
    k.obj_ = std::make_unique<Object>();
    k.obj_->key = x25519_fromdata(&private_key, nullptr);
    k.obj_->has_private = true;
    std::size_t len = k.public_.size();
    if (!k.obj_->key || EVP_PKEY_get_raw_public_key(k.obj_->key.get(), k.public_.data(), &len) != 1 ||
        len != k.public_.size())
        return openssl_error("x25519 key");
    return k;
}

// Giving both halves spares the library computing the public one. They must belong together,
// because the public half is stored as given.
Result<X25519Key> X25519Key::from_pair(const X25519KeyPair& pair) {
    X25519Key k;
    k.obj_ = std::make_unique<Object>();
    k.obj_->key = x25519_fromdata(&pair.private_key, &pair.public_key);
    k.obj_->has_private = true;
    k.public_ = pair.public_key;
    if (!k.obj_->key) return openssl_error("x25519 key");
    return k;
}

Result<X25519Key> X25519Key::from_public(const Key32& public_key) {
    X25519Key k;
    k.obj_ = std::make_unique<Object>();
    k.obj_->key = x25519_fromdata(nullptr, &public_key);
    k.public_ = public_key;
    if (!k.obj_->key) return openssl_error("x25519 key");
    return k;
}

// Computes the shared secret from this key's private half and the peer's public half. The derive
// context is bound to our key and kept, so a later call only sets another peer.
Result<Key32> X25519Key::dh(const X25519Key& peer) {
    if (!has_private() || peer.empty()) return Error::text("x25519: missing key");
    Object& o = *obj_;
    if (!o.derive) {
        o.derive.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, o.key.get(), nullptr));
        if (!o.derive || EVP_PKEY_derive_init(o.derive.get()) != 1) {
            o.derive.reset();
            return openssl_error("x25519 derive");
        }
    }
    // The raw result of the key agreement; callers should pass it through a key derivation such as
    // HKDF before using it as a key.
    Key32 out{};
    std::size_t len = out.size();
    // The library refuses a result of all zeros (a small-order peer key) in the derive
    // itself; its separate public-key check only tests that a public key is present.
    if (EVP_PKEY_derive_set_peer_ex(o.derive.get(), peer.obj_->key.get(), 0) != 1 ||
        EVP_PKEY_derive(o.derive.get(), out.data(), &len) != 1 || len != out.size()) {
        wipe(out);
        ERR_clear_error();
        o.derive.reset();  // start the next DH from a fresh context
        return Error::text("x25519: invalid public key");
    }
    return out;
}

Result<X25519KeyPair> x25519_generate() {
    X25519KeyPair kp;
    if (!random_bytes(kp.private_key)) return Error::text("random generator failed");
    auto pub = x25519_public(kp.private_key);
    if (!pub) {
        // The caller gets only the error, so the unused private key is erased here.
        wipe(kp.private_key);
        return std::move(pub).error();
    }
    kp.public_key = *pub;
    return kp;
}

Result<Key32> x25519_public(const Key32& private_key) {
    auto key = X25519Key::from_private(private_key);
    if (!key) return std::move(key).error();
    return key->public_key();
}

namespace {
// Takes the result of making our key, so that both x25519 overloads share one path for passing on
// its error. The temporary keys are freed on return.
Result<Key32> x25519_with(Result<X25519Key> own, const Key32& peer_public) {
    if (!own) return std::move(own).error();
    auto peer = X25519Key::from_public(peer_public);
    if (!peer) return std::move(peer).error();
    return own->dh(*peer);
}
}  // namespace

Result<Key32> x25519(const Key32& private_key, const Key32& peer_public) {
    return x25519_with(X25519Key::from_private(private_key), peer_public);
}

Result<Key32> x25519(const X25519KeyPair& own, const Key32& peer_public) {
    return x25519_with(X25519Key::from_pair(own), peer_public);
}

// ---- Ed25519 ----

Result<Key32> ed25519_public(const Key32& seed) {
    Pkey key = raw_private(EVP_PKEY_ED25519, seed);
    Key32 pub{};
    size_t len = pub.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
        return openssl_error("ed25519 key");
    return pub;
}

Result<Signature64> ed25519_sign(const Key32& seed, ByteView message) {
    Pkey key = raw_private(EVP_PKEY_ED25519, seed);
    MdCtx ctx(EVP_MD_CTX_new());
    Signature64 sig{};
    size_t len = sig.size();
    // The digest argument is null because Ed25519 does its own hashing, and the message must be
    // given whole in one call.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
        return openssl_error("ed25519 sign");
    return sig;
}

bool ed25519_verify(const Key32& public_key, ByteView message, ByteView signature) {
    if (signature.size() != 64) return false;
    Pkey key = raw_public(EVP_PKEY_ED25519, public_key);
    MdCtx ctx(EVP_MD_CTX_new());
    bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    // A signature that does not match can leave entries in the error queue; clearing them keeps
    // them out of the next openssl_error text.
    ERR_clear_error();
    return ok;
}

// ---- ChaCha20-Poly1305 ----

// One context per direction, each given the key once; a message only sets the nonce.
struct AeadKey::Contexts {
    CipherCtx seal;
    CipherCtx open;
    bool seal_keyed = false;  // the context holds key_
    bool open_keyed = false;
};

AeadKey::AeadKey() = default;
AeadKey::AeadKey(const Key32& key) : key_(key) {}
// The contexts move together with the key they were set up with, which keeps the keyed flags true.
// The array is only copied, so the source is wiped.
AeadKey::AeadKey(AeadKey&& o) noexcept : key_(o.key_), ctx_(std::move(o.ctx_)) { wipe(o.key_); }
AeadKey& AeadKey::operator=(AeadKey&& o) noexcept {
    if (this != &o) {
        key_ = o.key_;
        ctx_ = std::move(o.ctx_);
        wipe(o.key_);
    }
    return *this;
}
AeadKey::~AeadKey() { wipe(key_); }  // freeing a context wipes the key schedule it holds

// Keeps the contexts and clears only their flags, so the next message in each direction passes the
// new key without another allocation.
void AeadKey::rekey(const Key32& key) {
    key_ = key;
    if (ctx_) ctx_->seal_keyed = ctx_->open_keyed = false;
}

namespace {
// Starts one message on a direction's context: the context is made at its first use and
// given the key when it does not hold it yet; every message sets its nonce.
EVP_CIPHER_CTX* start_message(CipherCtx& ctx, bool& keyed, const Key32& key, const Nonce12& nonce, bool seal) {
    if (!ctx) {
        ctx.reset(EVP_CIPHER_CTX_new());
        // The failure paths drop a context but may leave its flag set; clearing it here makes sure
        // a new context is given the key.
        keyed = false;
        if (!ctx || !cipher_chacha() ||
            EVP_CipherInit_ex2(ctx.get(), cipher_chacha(), nullptr, nullptr, seal ? 1 : 0, nullptr) != 1) {
            ctx.reset();
            return nullptr;
        }
    }
    // A null key tells the library to keep the one it holds. The first message passes key and
    // nonce, the second only the nonce, and the first after rekey passes both again.
    if (EVP_CipherInit_ex2(ctx.get(), nullptr, keyed ? nullptr : key.data(), nonce.data(), seal ? 1 : 0, nullptr) != 1) {
        ctx.reset();  // the next message starts from a fresh context
        return nullptr;
    }
    keyed = true;
    return ctx.get();
}
}  // namespace

// Writes the ciphertext followed by the tag, so 100 bytes of plaintext need 116 bytes of output.
// The caller must never repeat a nonce under the same key: that exposes the XOR of the two
// plaintexts and lets tags be forged.
Status AeadKey::seal_into(const Nonce12& nonce, ByteView ad, ByteView plaintext, std::span<uint8_t> out) {
    if (out.size() != plaintext.size() + kAeadTag) return Error::text("aead: wrong output size");
    // OpenSSL takes these lengths as int, so the bounds must hold before the casts below.
    if (plaintext.size() > INT_MAX - 64 || ad.size() > INT_MAX) return Error::text("aead: input too long");
    if (!ctx_) ctx_ = std::make_unique<Contexts>();
    EVP_CIPHER_CTX* ctx = start_message(ctx_->seal, ctx_->seal_keyed, key_, nonce, true);
    int len = 0;
    bool ok = ctx != nullptr;
    // A null output pointer marks the bytes as associated data, which are authenticated but not
    // encrypted. They must go in before any plaintext.
    if (ok && !ad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
    int written = 0;
    if (ok && !plaintext.empty()) {
        ok = EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
        written = len;
    }
    // The final step adds no bytes for this stream cipher, but it completes the tag, which can
    // only be read afterwards.
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + written, &len) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTag, out.data() + plaintext.size()) == 1;
    if (!ok) {
        Error e = openssl_error("aead seal");
        ctx_->seal.reset();  // the next message starts from a fresh context
        return e;
    }
    return {};
}

// Checks and decrypts ciphertext followed by its tag. False covers wrong sizes, a wrong key, nonce
// or associated data, and altered bytes, without telling them apart.
bool AeadKey::open_into(const Nonce12& nonce, ByteView ad, ByteView sealed, std::span<uint8_t> out) {
    // The lower bound must be tested before the subtraction below, which would wrap around for
    // fewer bytes than a tag.
    if (sealed.size() < kAeadTag || sealed.size() > INT_MAX || ad.size() > INT_MAX) return false;
    const size_t n = sealed.size() - kAeadTag;
    if (out.size() != n) return false;
    uint8_t tag[kAeadTag];
    // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
    std::memcpy(tag, sealed.data() + n, kAeadTag);
    if (!ctx_) ctx_ = std::make_unique<Contexts>();
    EVP_CIPHER_CTX* ctx = start_message(ctx_->open, ctx_->open_keyed, key_, nonce, false);
    int len = 0;
    bool ok = ctx != nullptr;
    if (ok && !ad.empty()) ok = EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
    int written = 0;
    if (ok && n > 0) {
        ok = EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1;
        written = len;
    }
    // The expected tag has to be set before the final step, because that step is the one that
    // compares it.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTag, tag) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + written, &len) == 1;
    if (!ok) {
        // Decryption writes plaintext to out before the tag has been checked, so after a failure
        // those bytes must not reach the caller.
        wipe(out);
        ERR_clear_error();
        ctx_->open.reset();
        return false;
    }
    return true;
}

Status aead_seal_into(const Key32& key, const Nonce12& nonce, ByteView ad, ByteView plaintext,
                      std::span<uint8_t> out) {
    // Sets up a context and the key for this one message and then frees them; for many messages
    // under one key, a kept AeadKey avoids that cost.
    return AeadKey(key).seal_into(nonce, ad, plaintext, out);
}

Result<Bytes> aead_seal(const Key32& key, const Nonce12& nonce, ByteView ad, ByteView plaintext) {
    Bytes out(plaintext.size() + kAeadTag);
    VELMO_TRY(aead_seal_into(key, nonce, ad, plaintext, out));
    return out;
}

std::optional<Bytes> aead_open(const Key32& key, const Nonce12& nonce, ByteView ad, ByteView sealed) {
    if (sealed.size() < kAeadTag) return std::nullopt;
    Bytes out(sealed.size() - kAeadTag);
    if (!AeadKey(key).open_into(nonce, ad, sealed, out)) return std::nullopt;
    return out;
}

// ---- XChaCha20-Poly1305 ----

Result<Bytes> xaead_seal(const Key32& key, const Nonce24& nonce, ByteView ad, ByteView plaintext) {
    // The 24-byte nonce is long enough to be drawn at random for each message, unlike the 12-byte
    // one above, where random values risk a repeat after many messages.
    if (!sodium_ready()) return Error::text("libsodium could not start");
    Bytes out(plaintext.size() + kAeadTag);
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), ad.data(),
                                                   ad.size(), nullptr, nonce.data(), key.data()) != 0 ||
        len != out.size())
        return Error::text("xaead seal failed");
    return out;
}

std::optional<Bytes> xaead_open(const Key32& key, const Nonce24& nonce, ByteView ad, ByteView sealed) {
    if (!sodium_ready() || sealed.size() < kAeadTag) return std::nullopt;
    Bytes out(sealed.size() - kAeadTag);
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), nonce.data(), key.data()) != 0 ||
        len != out.size()) {
        wipe(out);
        return std::nullopt;
    }
    return out;
}

Status xaead_seal_into(const Key32& key, const Nonce24& nonce, ByteView ad, ByteView plaintext,
                       std::span<uint8_t> out) {
    if (!sodium_ready()) return Error::text("libsodium could not start");
    if (out.size() != plaintext.size() + kAeadTag) return Error::text("xaead seal: wrong output size");
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), ad.data(),
                                                   ad.size(), nullptr, nonce.data(), key.data()) != 0 ||
        len != out.size())
        return Error::text("xaead seal failed");
    return {};
}

bool xaead_open_into(const Key32& key, const Nonce24& nonce, ByteView ad, ByteView sealed, std::span<uint8_t> out) {
    // The sizes are tested from left to right, so the subtraction runs only when the input is at
    // least as long as a tag.
    if (!sodium_ready() || sealed.size() < kAeadTag || out.size() != sealed.size() - kAeadTag) return false;
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), nonce.data(), key.data()) != 0 ||
        len != out.size()) {
        wipe(out);
        return false;
    }
    return true;
}

// ---- Argon2id ----

Result<Bytes> argon2id(ByteView password, ByteView salt, const Argon2Params& params, std::size_t out_len,
                       ByteView secret, ByteView ad) {
    // The library holds lengths in 32 bits; without this check the casts below would silently
    // shorten a larger input.
    if (out_len > UINT32_MAX || password.size() > UINT32_MAX || salt.size() > UINT32_MAX ||
        secret.size() > UINT32_MAX || ad.size() > UINT32_MAX)
        return Error::text("argon2id: input too long");
    Bytes out(out_len);
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<uint32_t>(out_len);
    // The library takes non-const pointers but only reads these (no clearing flags set).
    ctx.pwd = const_cast<uint8_t*>(password.data());
    ctx.pwdlen = static_cast<uint32_t>(password.size());
    ctx.salt = const_cast<uint8_t*>(salt.data());
    ctx.saltlen = static_cast<uint32_t>(salt.size());
    ctx.secret = secret.empty() ? nullptr : const_cast<uint8_t*>(secret.data());
    ctx.secretlen = static_cast<uint32_t>(secret.size());
    ctx.ad = ad.empty() ? nullptr : const_cast<uint8_t*>(ad.data());
    ctx.adlen = static_cast<uint32_t>(ad.size());
    ctx.t_cost = params.t_cost;
    ctx.m_cost = params.m_cost_kib;
    ctx.lanes = params.lanes;
    // Allows one thread per lane. The lane count is part of the hash input, so changing it changes
    // the result, while the number of threads affects only the speed.
    ctx.threads = params.lanes;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    // The library checks the ranges itself, so a salt under 8 bytes, an output under 4 bytes or
    // less than 8 KiB of memory per lane comes back as an error text.
    int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) {
        wipe(out);
        return Error::text(std::string("argon2id: ") + argon2_error_message(rc));
    }
    return out;
}

}  // namespace velmo_core::crypto
