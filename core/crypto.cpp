#include "core/crypto.hpp"

#include "platform/log.hpp"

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

struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct MacCtxFree { void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The newest OpenSSL error as text (and the queue cleared), for error values.
Error openssl_error(const char* what) {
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
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}
const EVP_MD* md_blake2s() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    return md;
}
const EVP_CIPHER* cipher_chacha() {
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return c;
}

// A ready HMAC context per digest, with no key yet; each MAC starts from a copy.
EVP_MAC_CTX* hmac_template(const char* digest) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    if (!ctx) return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}
EVP_MAC_CTX* hmac_sha256_template() {
    static EVP_MAC_CTX* t = hmac_template("SHA256");
    return t;
}
EVP_MAC_CTX* hmac_blake2s_template() {
    static EVP_MAC_CTX* t = hmac_template("BLAKE2S-256");
    return t;
}

[[noreturn]] void crypto_failure(const char* what) {
    // Digest and MAC failures only come from an allocation failure or a broken
    // library; there is no sound way to go on with a wrong hash.
    velmo_platform::log::fatal(std::string("crypto failure: ") + what);
}

Hash32 digest(const EVP_MD* md, std::initializer_list<ByteView> parts) {
    Hash32 out{};
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned int len = 0;
    bool ok = md && ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
    for (ByteView p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
    if (!ok) crypto_failure("digest");
    return out;
}

Hash32 hmac(EVP_MAC_CTX* tmpl, ByteView key, std::initializer_list<ByteView> parts) {
    Hash32 out{};
    static const uint8_t empty_key = 0;
    MacCtx ctx(tmpl ? EVP_MAC_CTX_dup(tmpl) : nullptr);
    size_t len = 0;
    // An empty key is a valid HMAC key; the library wants a non-null pointer for it.
    const uint8_t* k = key.empty() ? &empty_key : key.data();
    bool ok = ctx && EVP_MAC_init(ctx.get(), k, key.size(), nullptr) == 1;
    for (ByteView p : parts) ok = ok && EVP_MAC_update(ctx.get(), p.data(), p.size()) == 1;
    ok = ok && EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
    if (!ok) crypto_failure("hmac");
    return out;
}

Pkey raw_private(int type, const Key32& key) {
    return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
}
Pkey raw_public(int type, const Key32& key) {
    return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
}

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

// ---- Random bytes and memory ----

bool random_bytes(std::span<uint8_t> out) {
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

bool equal(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<uint8_t> mem) {
    if (!mem.empty()) OPENSSL_cleanse(mem.data(), mem.size());
}

// ---- Hashes and MACs ----

Hash32 sha256(ByteView data) { return digest(md_sha256(), {data}); }
Hash32 sha256(std::initializer_list<ByteView> parts) { return digest(md_sha256(), parts); }
Hash32 blake2s(ByteView data) { return digest(md_blake2s(), {data}); }
Hash32 blake2s(std::initializer_list<ByteView> parts) { return digest(md_blake2s(), parts); }

Hash32 hmac_sha256(ByteView key, ByteView data) { return hmac(hmac_sha256_template(), key, {data}); }
Hash32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    return hmac(hmac_sha256_template(), key, parts);
}
Hash32 hmac_blake2s(ByteView key, ByteView data) { return hmac(hmac_blake2s_template(), key, {data}); }
Hash32 hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts) {
    return hmac(hmac_blake2s_template(), key, parts);
}

Result<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t out_len) {
    if (out_len > 255 * 32) return Error::text("hkdf: output too long");
    // Extract: an absent salt is a string of zeros as long as the hash.
    Hash32 zeros{};
    Hash32 prk = hmac_sha256(salt.empty() ? ByteView(zeros) : salt, ikm);
    Bytes out;
    out.reserve(out_len);
    Hash32 t{};
    size_t t_len = 0;
    for (uint8_t i = 1; out.size() < out_len; ++i) {
        const uint8_t counter[1] = {i};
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

Result<X25519KeyPair> x25519_generate() {
    X25519KeyPair kp;
    if (!random_bytes(kp.private_key)) return Error::text("random generator failed");
    auto pub = x25519_public(kp.private_key);
    if (!pub) {
        wipe(kp.private_key);
        return std::move(pub).error();
    }
    kp.public_key = *pub;
    return kp;
}

Result<Key32> x25519_public(const Key32& private_key) {
    Pkey key = raw_private(EVP_PKEY_X25519, private_key);
    Key32 pub{};
    size_t len = pub.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
        return openssl_error("x25519 key");
    return pub;
}

namespace {
Result<Key32> x25519_derive(Pkey mine, const Key32& peer_public) {
    Pkey peer = raw_public(EVP_PKEY_X25519, peer_public);
    if (!mine || !peer) return openssl_error("x25519 key");
    PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    Key32 out{};
    size_t len = out.size();
    // The library itself refuses a result of all zeros (a small-order peer key).
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        wipe(out);
        ERR_clear_error();
        return Error::text("x25519: invalid public key");
    }
    return out;
}

// An X25519 key from both halves: loading a private key alone makes the library
// compute its public key, a second scalar multiplication.
Pkey x25519_pair_key(const X25519KeyPair& kp) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    Key32 priv = kp.private_key;
    Key32 pub = kp.public_key;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, priv.data(), priv.size()),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) != 1)
        key = nullptr;
    wipe(priv);
    return Pkey(key);
}
}  // namespace

Result<Key32> x25519(const Key32& private_key, const Key32& peer_public) {
    return x25519_derive(raw_private(EVP_PKEY_X25519, private_key), peer_public);
}

Result<Key32> x25519(const X25519KeyPair& own, const Key32& peer_public) {
    return x25519_derive(x25519_pair_key(own), peer_public);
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
    ERR_clear_error();
    return ok;
}

// ---- ChaCha20-Poly1305 ----

Status aead_seal_into(const Key32& key, const Nonce12& nonce, ByteView ad, ByteView plaintext,
                      std::span<uint8_t> out) {
    if (out.size() != plaintext.size() + kAeadTag) return Error::text("aead: wrong output size");
    if (plaintext.size() > INT_MAX - 64 || ad.size() > INT_MAX) return Error::text("aead: input too long");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && cipher_chacha() &&
              EVP_EncryptInit_ex2(ctx.get(), cipher_chacha(), key.data(), nonce.data(), nullptr) == 1;
    if (ok && !ad.empty()) ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
    int written = 0;
    if (ok && !plaintext.empty()) {
        ok = EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
        written = len;
    }
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTag, out.data() + plaintext.size()) == 1;
    if (!ok) return openssl_error("aead seal");
    return {};
}

Result<Bytes> aead_seal(const Key32& key, const Nonce12& nonce, ByteView ad, ByteView plaintext) {
    Bytes out(plaintext.size() + kAeadTag);
    VELMO_TRY(aead_seal_into(key, nonce, ad, plaintext, out));
    return out;
}

std::optional<Bytes> aead_open(const Key32& key, const Nonce12& nonce, ByteView ad, ByteView sealed) {
    if (sealed.size() < kAeadTag || sealed.size() > INT_MAX || ad.size() > INT_MAX) return std::nullopt;
    size_t n = sealed.size() - kAeadTag;
    Bytes out(n);
    uint8_t tag[kAeadTag];
    std::memcpy(tag, sealed.data() + n, kAeadTag);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && cipher_chacha() &&
              EVP_DecryptInit_ex2(ctx.get(), cipher_chacha(), key.data(), nonce.data(), nullptr) == 1;
    if (ok && !ad.empty()) ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
    int written = 0;
    if (ok && n > 0) {
        ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) == 1;
        written = len;
    }
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTag, tag) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) == 1;
    if (!ok) {
        wipe(out);
        ERR_clear_error();
        return std::nullopt;
    }
    return out;
}

// ---- XChaCha20-Poly1305 ----

Result<Bytes> xaead_seal(const Key32& key, const Nonce24& nonce, ByteView ad, ByteView plaintext) {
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

// ---- Argon2id ----

Result<Bytes> argon2id(ByteView password, ByteView salt, const Argon2Params& params, std::size_t out_len,
                       ByteView secret, ByteView ad) {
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
    ctx.threads = params.lanes;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) {
        wipe(out);
        return Error::text(std::string("argon2id: ") + argon2_error_message(rc));
    }
    return out;
}

}  // namespace velmo_core::crypto
