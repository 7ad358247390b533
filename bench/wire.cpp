// Phone-link wire format: decoding a compressed batch next to plain zlib inflation of
// the same bytes, the first decoding in a fresh process (a cold heap) next to the best of the
// repeated ones in the same process (CPU time), and reading a batch of 10,000 events next to
// a general JSON parser.
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_ratio.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"
#include "sync/desktop_base64.hpp"
#include "sync/wire.hpp"

namespace {

using velmo_sync::wire::Msg;
using velmo_sync::wire::SyncEv;
using velmo_sync::wire::SyncMsg;
using velmo_sync::wire::SyncPlus;

SyncEv event(int i) {
    SyncMsg m;
    m.r = 100000 + i;
    m.addrs = {"+1555" + std::to_string(1000000 + i % 500)};
    m.body = "Message number " + std::to_string(i) + ": see you at the caf\xc3\xa9 at " + std::to_string(i % 24) +
             " o'clock, bring the \"usual\" things";
    m.ts = 1700000000000LL + i * 1000LL;
    m.out = i % 3 == 0;
    m.st = m.out ? "sent" : "received";
    m.read = i % 2 == 0;
    m.sub = 1;
    m.ch = "sms";
    if (i % 10 == 0) m.names = {{m.addrs[0], "Contact " + std::to_string(i % 500)}};
    if (i % 7 == 0) m.plus = SyncPlus{"pid-" + std::to_string(i), std::nullopt, false, 0, false, m.ts, {}};
    if (i % 50 == 0) return SyncEv{SyncEv::Del{m.r}};
    return SyncEv{SyncEv::Up{m}};
}

// An events array of up to `max_bytes`.
std::string events_text(size_t max_bytes, size_t max_events) {
    std::string text = "[";
    std::string one;
    for (size_t i = 0; i < max_events; ++i) {
        one.clear();
        velmo_sync::wire::to_json(event(static_cast<int>(i)), one);
        if (text.size() + one.size() + 2 > max_bytes) break;
        if (i) text += ',';
        text += one;
    }
    text += ']';
    return text;
}

std::vector<uint8_t> deflate(const std::string& text) {
    uLongf n = compressBound(static_cast<uLong>(text.size()));
    std::vector<uint8_t> out(n);
    compress2(out.data(), &n, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 6);
    out.resize(n);
    return out;
}

struct BatchZFixture {
    std::string text = events_text(velmo_sync::wire::kBatchZMax, SIZE_MAX);
    std::vector<uint8_t> compressed = deflate(text);
    std::string z = velmo_sync::desktop::base64_encode(compressed);
};

const BatchZFixture& batchz() {
    static const BatchZFixture f;
    return f;
}

void BM_DecodeBatchZ_4MiB(benchmark::State& state) {
    const auto& f = batchz();
    for (auto _ : state) {
        auto evs = velmo_sync::wire::decode_batch_z(f.z);
        if (!evs) state.SkipWithError(evs.error().message.c_str());
        benchmark::DoNotOptimize(evs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
    state.counters["inflated_bytes"] = static_cast<double>(f.text.size());
}
BENCHMARK(BM_DecodeBatchZ_4MiB)->Unit(benchmark::kMillisecond);

// The same decoding in a fresh process that runs nothing else first: each run starts this
// program again with kDecodeOnce, which reads the compressed text from a file, then decodes it
// once (a cold heap, no page of it backed yet) and kRepeatedCalls times more (what every later
// batch costs), and prints the CPU seconds of the first call and of the best repeated one, and
// their page faults. Goal 4 of the hot paths: the first call at most twice the best repeated.
constexpr std::string_view kDecodeOnce = "--decode-batchz-once=";
constexpr std::string_view kWriteBatchZ = "--write-batchz=";
constexpr int kRepeatedCalls = 5;
constexpr double kColdGoal = 2.0;

long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// The process's CPU time, user and system: the kernel's work of backing fresh pages counts.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int decode_once(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string z((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double first = 0, best = 0;
    long first_faults = 0, best_faults = 0;
    for (int call = 0; call <= kRepeatedCalls; ++call) {
        const long f0 = minor_faults();
        const double start = cpu_seconds();
        {
            auto evs = velmo_sync::wire::decode_batch_z(z);
            if (!evs || evs->empty()) return 1;
        }
        const double seconds = cpu_seconds() - start;
        const long faults = minor_faults() - f0;
        if (call == 0) {
            first = seconds;
            first_faults = faults;
        } else if (call == 1 || seconds < best) {
            best = seconds;
            best_faults = faults;
        }
    }
    std::printf("%.9f %.9f %ld %ld\n", first, best, first_faults, best_faults);
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// first / best repeated of every process started, over all repetitions.
std::vector<double> g_cold_ratios;

void BM_DecodeBatchZ_4MiB_Cold(benchmark::State& state) {
    const auto& f = batchz();
    const auto file = std::filesystem::temp_directory_path() / ("velmo-bench-batchz-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << f.z;
    std::vector<double> repeated, ratios, first_faults, repeated_faults;
    for (auto _ : state) {
        auto run = velmo_platform::process::run_capture({"/proc/self/exe", std::string(kDecodeOnce) + file.string()});
        double first = 0, best = 0, ff = 0, bf = 0;
        if (!run || run->exit_code != 0 ||
            std::sscanf(run->out.c_str(), "%lf %lf %lf %lf", &first, &best, &ff, &bf) != 4) {
            state.SkipWithError("the decoding process failed");
            break;
        }
        state.SetIterationTime(first);
        repeated.push_back(best);
        ratios.push_back(first / best);
        first_faults.push_back(ff);
        repeated_faults.push_back(bf);
    }
    std::filesystem::remove(file);
    g_cold_ratios.insert(g_cold_ratios.end(), ratios.begin(), ratios.end());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
    state.counters["repeated_cpu_ms"] = median(repeated) * 1e3;
    state.counters["first_per_repeated"] = median(ratios);
    state.counters["faults"] = median(first_faults);
    state.counters["repeated_faults"] = median(repeated_faults);
}
// Manual time: the first call's CPU time.
BENCHMARK(BM_DecodeBatchZ_4MiB_Cold)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The machine's load average (1, 5 and 15 minutes), as the kernel reports it.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    double l1 = 0, l5 = 0, l15 = 0;
    in >> l1 >> l5 >> l15;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f on %ld CPUs", l1, l5, l15, ::sysconf(_SC_NPROCESSORS_ONLN));
    return text;
}

// Reference: zlib alone, into a buffer made once.
void BM_RawInflate_4MiB(benchmark::State& state) {
    const auto& f = batchz();
    std::vector<uint8_t> out(f.text.size());
    for (auto _ : state) {
        uLongf n = out.size();
        int rc = uncompress(out.data(), &n, f.compressed.data(), static_cast<uLong>(f.compressed.size()));
        if (rc != Z_OK) state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_RawInflate_4MiB)->Unit(benchmark::kMillisecond);

const std::string& batch_10k() {
    static const std::string text = "{\"t\":\"Batch\",\"evs\":" + events_text(SIZE_MAX, 10000) + ",\"log\":1}";
    return text;
}

void BM_ReadBatch_10kEvents(benchmark::State& state) {
    const std::string& text = batch_10k();
    for (auto _ : state) {
        auto m = Msg::from_text(text);
        if (!m || m->get<Msg::Batch>()->evs.size() != 10000) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadBatch_10kEvents)->Unit(benchmark::kMillisecond);

// The strict reader's tree alone, without taking the fields.
void BM_ParseTree_10kEvents(benchmark::State& state) {
    const std::string& text = batch_10k();
    for (auto _ : state) {
        auto doc = velmo_core::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseTree_10kEvents)->Unit(benchmark::kMillisecond);

// Reference: a general JSON library parsing the same text into its own tree.
void BM_NlohmannParse_10kEvents(benchmark::State& state) {
    const std::string& text = batch_10k();
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse_10kEvents)->Unit(benchmark::kMillisecond);

// Writing the same batch back.
void BM_WriteBatch_10kEvents(benchmark::State& state) {
    auto m = Msg::from_text(batch_10k());
    std::string out;
    for (auto _ : state) {
        out.clear();
        m->to_json(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteBatch_10kEvents)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]).starts_with(kDecodeOnce))
        return decode_once(std::string(std::string_view(argv[1]).substr(kDecodeOnce.size())));
    // Writes the compressed batch to a file, to time or profile one cold decoding of it alone:
    // `perf stat bench_wire --decode-batchz-once=FILE`.
    if (argc == 2 && std::string_view(argv[1]).starts_with(kWriteBatchZ)) {
        std::ofstream(std::string(std::string_view(argv[1]).substr(kWriteBatchZ.size())), std::ios::binary) << batchz().z;
        return 0;
    }
    velmo_bench::KeepingReporter reporter;
    velmo_bench::run_benchmarks(argc, argv, reporter);
    if (!g_cold_ratios.empty()) {
        std::vector<double> r = g_cold_ratios;
        std::sort(r.begin(), r.end());
        const double mid = r[r.size() / 2];
        std::printf("ratio goal 4, decode_batch_z first call / best repeated call, CPU time: min %.2fx median %.2fx "
                    "max %.2fx over %zu processes (goal <= %.2fx: %s)\n",
                    r.front(), mid, r.back(), r.size(), kColdGoal, r.back() <= kColdGoal ? "met" : "missed");
    }
    std::printf("load average %s\n", load_average().c_str());
    return 0;
}
