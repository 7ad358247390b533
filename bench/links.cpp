// Link checks over 1 MB and 10 MB of five kinds of text: message text with links, one token
// without white space, a run of short candidates, long brand-like hosts, and runs of
// openers. Each figure stands beside a plain scan of the same bytes (UTF-8 decoding and a
// white-space count) measured in the same run. Goals: at least 0.1x the plain scan's speed,
// and 10 MB within 11x the time of 1 MB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_ratio.hpp"
#include "core/text.hpp"
#include "links/links.hpp"

namespace {

namespace text = velmo_core::text;

constexpr std::size_t kMB = 1 << 20;

// The pattern repeated up to exactly `size` bytes (cut at a character boundary).
std::string fill(std::string_view pattern, std::size_t size) {
    std::string out;
    out.reserve(size + pattern.size());
    while (out.size() < size) out += pattern;
    out.resize(size);
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    return out;
}

std::string long_hosts(std::size_t size) {
    std::string host = "https://";
    for (int i = 0; i < 40; ++i) host += "paypal-secure-login-amazon-verify.";
    host += "example.co.uk/account?next=https%3A%2F%2Fx.example ";
    return fill(host, size);
}

struct Input {
    const char* name;
    std::string (*make)(std::size_t size);
};

const Input kInputs[] = {
    {"message",
     [](std::size_t n) {
         return fill("Hi Anna! The tickets are at https://tickets.example.com/event?id=42&seat=7, or see "
                     "www.example.org/info. Paypa1 said (https://paypa1.example/login) \xE2\x80\x94 ignore it. "
                     "Mail me at anna@example.com \xF0\x9F\x98\x80 bit.ly/3abcd\n",
                     n);
     }},
    {"one_token", [](std::size_t n) { return "https://example.com/" + fill("ab.cd/ef?g=h&", n - 20); }},
    {"candidates", [](std::size_t n) { return fill("a.co ", n); }},
    {"brand_hosts", long_hosts},
    {"openers",
     [](std::size_t n) {
         std::string run;
         for (int i = 0; i < 40; ++i) run += "(([<\"'";
         return fill(run + "(www.example.com) ", n);
     }},
};

std::size_t plain_scan(std::string_view s) {
    std::size_t spaces = 0;
    for (std::size_t i = 0; i < s.size();) spaces += text::is_white_space(text::next_char(s, i));
    return spaces;
}

std::string name_of(const char* kind, const Input& in, int mb) {
    return std::string(kind) + "/" + in.name + "/" + std::to_string(mb) + "MB";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> texts;
    texts.reserve(10);
    for (const Input& in : kInputs) {
        for (int mb : {1, 10}) {
            texts.push_back(in.make(static_cast<std::size_t>(mb) * kMB));
            const std::string* t = &texts.back();
            benchmark::RegisterBenchmark(name_of("links", in, mb).c_str(), [t](benchmark::State& state) {
                for (auto _ : state) benchmark::DoNotOptimize(velmo_links::check_links(*t));
                state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t->size()));
            })->Unit(benchmark::kMillisecond)->UseRealTime();
            benchmark::RegisterBenchmark(name_of("plain", in, mb).c_str(), [t](benchmark::State& state) {
                for (auto _ : state) benchmark::DoNotOptimize(plain_scan(*t));
                state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t->size()));
            })->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    velmo_bench::KeepingReporter reporter;
    velmo_bench::run_benchmarks(argc, argv, reporter);

    std::printf("\n");
    for (const Input& in : kInputs) {
        for (int mb : {1, 10}) {
            const double links = reporter.seconds(name_of("links", in, mb) + "/real_time");
            const double plain = reporter.seconds(name_of("plain", in, mb) + "/real_time");
            const std::string what = std::string(in.name) + " " + std::to_string(mb) + "MB";
            velmo_bench::print_ratio(what.c_str(), links, plain, 0.1);
            if (links > 0)
                std::printf("      %-22s %8.1f MB/s (plain scan %8.1f MB/s)\n", "", mb / links,
                            plain > 0 ? mb / plain : 0.0);
        }
        const double one = reporter.seconds(name_of("links", in, 1) + "/real_time");
        const double ten = reporter.seconds(name_of("links", in, 10) + "/real_time");
        if (one > 0 && ten > 0)
            std::printf("linear %-21s 10 MB takes %.2fx the time of 1 MB (goal <= 11x: %s)\n", in.name, ten / one,
                        ten / one <= 11 ? "met" : "missed");
    }
    return 0;
}
