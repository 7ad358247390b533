// Responder-side handshakes per second for each pattern, beside the work a responder
// cannot avoid, measured in the same run: its bound. That is the X25519 work (one key
// generation and one DH per DH token, IK and IKpsk2: four, XXpsk3: three: one with the
// fresh key, which includes the library's DH set-up for it, the others between key
// objects made once), the import of the peer's two public keys (ephemeral and static),
// and the symmetric work of the pattern done straight on the library with one digest
// context and one cipher context used again throughout: its hashes, its HMACs (two
// hashes each) and its ChaCha20-Poly1305 messages, each under a fresh key. The ratio
// printed at the end is that bound over the handshake (goal: at least 0.95); the X25519
// work alone is shown beside it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>

#include "bench/bench_ratio.hpp"
#include "core/crypto.hpp"
#include "sync/noise.hpp"

namespace noise = velmo_sync::noise;
namespace crypto = velmo_core::crypto;
using Clock = std::chrono::steady_clock;

namespace {

// What a responder's side of a pattern does besides its DHs, counted from the pattern
// (empty payloads; names longer than 32 bytes are hashed once; the first decryption
// carries the initiator's static key):
//   IK:     8 hashes, 15 MACs (five HKDFs of two outputs), 2 decryptions, 1 encryption
//   IKpsk2: 9 hashes, 25 MACs (also the psk's HKDF of three and an HKDF per "e"), 2 + 1
//   XXpsk3: 10 hashes, 22 MACs, 2 decryptions (s, payload), 2 encryptions (s, payload)
struct Symmetric {
    int hashes, macs, opens, seals;
    bool seals_static;  // the first encryption carries our static key (32 bytes)
};

// The symmetric work alone, on the library: one digest context and one cipher context,
// made once and started again for every operation.
class RawSymmetric {
public:
    RawSymmetric()
        : md_(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr)), cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)),
          mdctx_(EVP_MD_CTX_new()), cctx_(EVP_CIPHER_CTX_new()) {}
    ~RawSymmetric() {
        EVP_CIPHER_CTX_free(cctx_);
        EVP_MD_CTX_free(mdctx_);
        EVP_CIPHER_free(cipher_);
        EVP_MD_free(md_);
    }

    void run(const Symmetric& w) {
        for (int i = 0; i < w.hashes; ++i) hash({h_, h_});
        for (int i = 0; i < w.macs; ++i) mac();
        for (int i = 0; i < w.seals; ++i) aead(true, i == 0 && w.seals_static ? 32 : 0);
        for (int i = 0; i < w.opens; ++i) aead(false, i == 0 ? 32 : 0);
        benchmark::DoNotOptimize(h_);
    }

private:
    void hash(std::initializer_list<std::span<const uint8_t>> parts) {
        unsigned n = 0;
        EVP_DigestInit_ex(mdctx_, md_, nullptr);
        for (auto p : parts) EVP_DigestUpdate(mdctx_, p.data(), p.size());
        EVP_DigestFinal_ex(mdctx_, h_.data(), &n);
    }
    // HMAC of the chaining key as key and 32 bytes: inner and outer hash.
    void mac() {
        uint8_t ipad[64], opad[64];
        for (int i = 0; i < 64; ++i) {
            const uint8_t k = i < 32 ? ck_[i] : 0;
            ipad[i] = k ^ 0x36;
            opad[i] = k ^ 0x5c;
        }
        hash({ipad, h_});
        hash({opad, h_});
        ck_ = h_;
    }
    // One message under a fresh key: set key and nonce, the hash as associated data, tag.
    void aead(bool seal, int len) {
        uint8_t in[48] = {}, out[48], nonce[12] = {};
        int n = 0;
        EVP_CipherInit_ex2(cctx_, cipher_, ck_.data(), nonce, seal ? 1 : 0, nullptr);
        EVP_CipherUpdate(cctx_, nullptr, &n, h_.data(), static_cast<int>(h_.size()));
        if (len) EVP_CipherUpdate(cctx_, out, &n, in, len);
        if (seal) {
            EVP_CipherFinal_ex(cctx_, out + n, &n);
            EVP_CIPHER_CTX_ctrl(cctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + len);
        } else {
            EVP_CIPHER_CTX_ctrl(cctx_, EVP_CTRL_AEAD_SET_TAG, 16, in + 32);
            EVP_CipherFinal_ex(cctx_, out + n, &n);  // the tag does not match: the work is the same
        }
        benchmark::DoNotOptimize(out);
    }

    EVP_MD* md_;
    EVP_CIPHER* cipher_;
    EVP_MD_CTX* mdctx_;
    EVP_CIPHER_CTX* cctx_;
    crypto::Hash32 h_{};
    crypto::Hash32 ck_{};
};

// Only the responder's work is timed: creating its state, reading the initiator's
// messages, writing its own (fresh ephemeral key included) and the split. Each handshake
// is followed by the work of its bound, timed apart, so that both see the same state of
// the machine; the counter "ratio" is the bound's time over the handshake's, "x25519_ratio"
// that of its X25519 work alone.
void responder_handshakes(benchmark::State& state, std::string_view proto, int dhs, Symmetric work) {
    auto ik = *noise::generate_keypair();
    auto rk = *noise::generate_keypair();
    noise::Key32 psk{};
    psk[0] = 1;
    auto ours = *crypto::X25519Key::generate();
    auto theirs = *crypto::X25519Key::from_public(crypto::X25519Key::generate()->public_key());
    const auto peer_e = crypto::X25519Key::generate()->public_key();
    RawSymmetric raw;
    Clock::duration handshakes{}, bound{}, x25519{};
    for (auto _ : state) {
        auto i = noise::Handshake::create({proto, noise::Role::Initiator, ik, rk.public_key, psk, "velmosync1", {}});
        Clock::duration spent{};
        auto t0 = Clock::now();
        auto r = noise::Handshake::create({proto, noise::Role::Responder, rk, {}, psk, "velmosync1", {}});
        spent += Clock::now() - t0;
        while (!r->is_finished()) {
            if (i->is_our_turn()) {
                auto m = *i->write_message({});
                t0 = Clock::now();
                if (!r->read_message(m).ok()) state.SkipWithError("responder refused a message");
                spent += Clock::now() - t0;
            } else {
                t0 = Clock::now();
                auto m = *r->write_message({});
                spent += Clock::now() - t0;
                if (!i->read_message(m).ok()) state.SkipWithError("initiator refused a message");
            }
        }
        t0 = Clock::now();
        auto t = r->into_transport();
        spent += Clock::now() - t0;
        benchmark::DoNotOptimize(t);
        state.SetIterationTime(std::chrono::duration<double>(spent).count());
        handshakes += spent;

        t0 = Clock::now();
        {
            // The fresh key's first DH includes the library's DH set-up for that key.
            auto fresh = crypto::X25519Key::generate();
            benchmark::DoNotOptimize(fresh->dh(theirs));
        }
        for (int k = 1; k < dhs; ++k) benchmark::DoNotOptimize(ours.dh(theirs));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(crypto::X25519Key::from_public(peer_e));
        benchmark::DoNotOptimize(crypto::X25519Key::from_public(ik.public_key));
        raw.run(work);
        const auto t2 = Clock::now();
        x25519 += t1 - t0;
        bound += t2 - t0;
    }
    const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bound_us"] = std::chrono::duration<double, std::micro>(bound).count() / n;
    state.counters["x25519_us"] = std::chrono::duration<double, std::micro>(x25519).count() / n;
    state.counters["ratio"] = std::chrono::duration<double>(bound) / std::chrono::duration<double>(handshakes);
    state.counters["x25519_ratio"] = std::chrono::duration<double>(x25519) / std::chrono::duration<double>(handshakes);
}

void BM_Responder_IK(benchmark::State& s) { responder_handshakes(s, noise::kIK, 4, {8, 15, 2, 1, false}); }
void BM_Responder_IKpsk2(benchmark::State& s) { responder_handshakes(s, noise::kIKpsk2, 4, {9, 25, 2, 1, false}); }
void BM_Responder_XXpsk3(benchmark::State& s) { responder_handshakes(s, noise::kXXpsk3, 3, {10, 22, 2, 2, true}); }

// One shared secret from our key pair and a public key: one scalar multiplication,
// the form the handshake uses.
void BM_X25519_SharedSecret(benchmark::State& state) {
    auto a = *crypto::x25519_generate();
    auto b = *crypto::x25519_generate();
    for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519(a, b.public_key));
    state.counters["ops/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The same from a private key alone (the library first recomputes the public key).
void BM_X25519_SharedSecretFromPrivateOnly(benchmark::State& state) {
    auto a = *crypto::x25519_generate();
    auto b = *crypto::x25519_generate();
    for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519(a.private_key, b.public_key));
    state.counters["ops/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// A fresh key pair (random bytes and one base-point multiplication).
void BM_X25519_Generate(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519_generate());
    state.counters["ops/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The references of the bound: a DH between key objects made once, and a key object
// generated fresh.
void BM_X25519_DeriveKeyObjects(benchmark::State& state) {
    auto a = *crypto::X25519Key::generate();
    auto b = *crypto::X25519Key::from_public(crypto::X25519Key::generate()->public_key());
    for (auto _ : state) benchmark::DoNotOptimize(a.dh(b));
    state.counters["ops/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_X25519_GenerateKeyObject(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(crypto::X25519Key::generate());
    state.counters["ops/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Responder_IK)->UseManualTime();
BENCHMARK(BM_Responder_IKpsk2)->UseManualTime();
BENCHMARK(BM_Responder_XXpsk3)->UseManualTime();
BENCHMARK(BM_X25519_DeriveKeyObjects);
BENCHMARK(BM_X25519_GenerateKeyObject);
BENCHMARK(BM_X25519_SharedSecret);
BENCHMARK(BM_X25519_SharedSecretFromPrivateOnly);
BENCHMARK(BM_X25519_Generate);

int main(int argc, char** argv) {
    velmo_bench::KeepingReporter reporter;
    velmo_bench::run_benchmarks(argc, argv, reporter);
    for (const char* p : {"IK", "IKpsk2", "XXpsk3"}) {
        const std::string run = std::string("BM_Responder_") + p + "/manual_time";
        velmo_bench::print_ratio((std::string(p) + " responder").c_str(), reporter.seconds(run),
                                 reporter.counter(run, "bound_us") * 1e-6, 0.95, reporter.counter(run, "ratio"));
        std::printf("      (its X25519 work alone: %.2f us, %.2fx of the handshake)\n", reporter.counter(run, "x25519_us"),
                    reporter.counter(run, "x25519_ratio"));
    }
    return 0;
}
