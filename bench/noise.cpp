// Responder-side handshakes per second for each pattern, beside raw X25519 operations
// measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/crypto.hpp"
#include "sync/noise.hpp"

namespace noise = velmo_sync::noise;
namespace crypto = velmo_core::crypto;
using Clock = std::chrono::steady_clock;

namespace {

// Only the responder's work is timed: creating its state, reading the initiator's
// messages, writing its own (fresh ephemeral key included) and the split.
void responder_handshakes(benchmark::State& state, std::string_view proto) {
    auto ik = *noise::generate_keypair();
    auto rk = *noise::generate_keypair();
    noise::Key32 psk{};
    psk[0] = 1;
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
    }
    state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Responder_IK(benchmark::State& s) { responder_handshakes(s, noise::kIK); }
void BM_Responder_IKpsk2(benchmark::State& s) { responder_handshakes(s, noise::kIKpsk2); }
void BM_Responder_XXpsk3(benchmark::State& s) { responder_handshakes(s, noise::kXXpsk3); }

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

}  // namespace

BENCHMARK(BM_Responder_IK)->UseManualTime();
BENCHMARK(BM_Responder_IKpsk2)->UseManualTime();
BENCHMARK(BM_Responder_XXpsk3)->UseManualTime();
BENCHMARK(BM_X25519_SharedSecret);
BENCHMARK(BM_X25519_SharedSecretFromPrivateOnly);
BENCHMARK(BM_X25519_Generate);

BENCHMARK_MAIN();
