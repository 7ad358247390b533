// The cost of opening the sealed identity key and of one page-PIN check, each beside one
// raw Argon2id derivation with the same parameters timed in the same run; and the peak
// memory of six PIN checks sent at once, beside the peak of one derivation (and of six
// raw derivations side by side, what running every check would cost).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "desktop/lock.hpp"
#include "desktop/uilock.hpp"
#include "sync/noise.hpp"

namespace crypto = velmo_core::crypto;
namespace lock = velmo_desktop::lock;
using Clock = std::chrono::steady_clock;

namespace {

const std::filesystem::path& folder() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("velmo-bench-lock-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

struct RemoveFolder {
    ~RemoveFolder() { std::filesystem::remove_all(folder()); }
} remove_folder;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One derivation with the seal's parameters: the reference of every figure here.
void derive_once() {
    uint8_t salt[16] = {1};
    auto key = crypto::argon2id(crypto::as_bytes("reference"), salt, lock::kSealKdf, 32);
    benchmark::DoNotOptimize(key);
}

// Times op and the reference alternately; the benchmark's time is op's.
void beside_reference(benchmark::State& state, const std::function<bool()>& op) {
    Clock::duration spent{}, reference{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!op()) state.SkipWithError("the operation failed");
        auto t1 = Clock::now();
        derive_once();
        reference += Clock::now() - t1;
        spent += t1 - t0;
        state.SetIterationTime(seconds(t1 - t0));
    }
    const double n = double(state.iterations());
    state.counters["op_ms"] = seconds(spent) * 1000 / n;
    state.counters["argon2_ms"] = seconds(reference) * 1000 / n;
    state.counters["ratio"] = seconds(spent) / seconds(reference);
}

lock::KeyPair sealed_pair(std::string& recovery) {
    auto pair = *velmo_sync::noise::generate_keypair();
    auto sealed = *lock::set_passphrase(pair, "a long enough passphrase");
    std::ofstream(folder() / "identity.lock") << sealed.line;
    recovery = sealed.recovery;
    return pair;
}

// The passphrase opens the key with one derivation.
void BM_UnlockPassphrase(benchmark::State& state) {
    std::string recovery;
    sealed_pair(recovery);
    lock::TryBackoff tries;
    beside_reference(state, [&] { return lock::open_lock_file(tries, folder(), "a long enough passphrase", 1).ok(); });
}

// The recovery code costs two: the passphrase seal is always tried first.
void BM_UnlockRecoveryCode(benchmark::State& state) {
    std::string recovery;
    sealed_pair(recovery);
    lock::TryBackoff tries;
    beside_reference(state, [&] { return lock::open_lock_file(tries, folder(), recovery, 1).ok(); });
}

std::unique_ptr<velmo_desktop::uilock::UiLock> page_lock() {
    auto l = std::make_unique<velmo_desktop::uilock::UiLock>();
    l->load(folder());
    if (!l->set_pin("2468").ok()) std::abort();
    return l;
}

void BM_PinCheck(benchmark::State& state) {
    auto l = page_lock();
    beside_reference(state, [&] { return l->check_pin("2468", 1).ok(); });
}

// ---- Peak memory ----

// Resident set peak (VmHWM) and current size (VmRSS) in KiB.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// The rise of the resident peak over the current size while work runs, in MiB.
double peak_rise_mib(const std::function<void()>& work) {
    std::ofstream("/proc/self/clear_refs") << "5";  // peak back to the current size
    const long base = status_kib("VmRSS:");
    work();
    return double(status_kib("VmHWM:") - base) / 1024.0;
}

// Runs fn on six threads released together.
void six_at_once(const std::function<void()>& fn) {
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            fn();
        });
    go = true;
    for (auto& t : threads) t.join();
}

void BM_PeakMemorySixPinChecks(benchmark::State& state) {
    auto l = page_lock();
    double checks = 0, one = 0, six_raw = 0;
    int ran = 0;
    std::atomic<int> wrong{0};
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(l->tries.mu);
            l->tries.failures = 0;
            l->tries.retry_at = 0;
        }
        wrong = 0;
        checks = peak_rise_mib([&] {
            six_at_once([&] {
                auto r = l->check_pin("1111", 1);
                if (!r.ok() && r.error().message == "That PIN is not right.") ++wrong;
            });
        });
        ran = wrong;
        one = peak_rise_mib(derive_once);
        six_raw = peak_rise_mib([] { six_at_once(derive_once); });
    }
    state.counters["six_checks_MiB"] = checks;
    state.counters["one_argon2_MiB"] = one;
    state.counters["ratio"] = checks / one;
    state.counters["six_raw_argon2_MiB"] = six_raw;
    state.counters["checks_run"] = ran;  // the others were refused
}

}  // namespace

BENCHMARK(BM_UnlockPassphrase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_UnlockRecoveryCode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_PinCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_PeakMemorySixPinChecks)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
