// Responder-side handshakes per second for each pattern, beside raw X25519 operations
// measured in the same run. A responder's bound is the X25519 work it cannot avoid: one
// key generation and one DH per DH token (IK and IKpsk2: four, XXpsk3: three), with key
// objects made once; the ratio printed at the end is that bound over the handshake.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "bench/bench_ratio.hpp"
#include "core/crypto.hpp"
#include "sync/noise.hpp"

namespace noise = velmo_sync::noise;
namespace crypto = velmo_core::crypto;
using Clock = std::chrono::steady_clock;

namespace {

// Only the responder's work is timed: creating its state, reading the initiator's
// messages, writing its own (fresh ephemeral key included) and the split. Each handshake
// is followed by the work of its bound (one key generation and `dhs` DHs between key
// objects made once), timed apart, so that both see the same state of the machine; the
// counter "ratio" is the bound's time over the handshake's.
void responder_handshakes(benchmark::State& state, std::string_view proto, int dhs) {
    auto ik = *noise::generate_keypair();
    auto rk = *noise::generate_keypair();
    noise::Key32 psk{};
    psk[0] = 1;
    auto ours = *crypto::X25519Key::generate();
    auto theirs = *crypto::X25519Key::from_public(crypto::X25519Key::generate()->public_key());
    Clock::duration handshakes{}, bound{};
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
        benchmark::DoNotOptimize(crypto::X25519Key::generate());
        for (int k = 0; k < dhs; ++k) benchmark::DoNotOptimize(ours.dh(theirs));
        bound += Clock::now() - t0;
    }
    const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bound_us"] = std::chrono::duration<double, std::micro>(bound).count() / n;
    state.counters["ratio"] = std::chrono::duration<double>(bound) / std::chrono::duration<double>(handshakes);
}

void BM_Responder_IK(benchmark::State& s) { responder_handshakes(s, noise::kIK, 4); }
void BM_Responder_IKpsk2(benchmark::State& s) { responder_handshakes(s, noise::kIKpsk2, 4); }
void BM_Responder_XXpsk3(benchmark::State& s) { responder_handshakes(s, noise::kXXpsk3, 3); }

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
                                 reporter.counter(run, "bound_us") * 1e-6, 0.9, reporter.counter(run, "ratio"));
    }
    return 0;
}
