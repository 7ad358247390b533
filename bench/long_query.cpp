// The worst queries of the search box: texts of the box's full 200 characters (a word repeated,
// many different words, words that only a scan of every body finds, misspellings, phrases)
// through the daemon's routes, the finder (GET /api/threads?q=) and the message search (GET
// /api/msearch?q=), on a store of 30,000 messages in 10,000 conversations that the daemon made
// itself: a real `velmod run` filled by the stand-in phone (bench/route_phone.py over
// tests/e2e/phone.py), one body in 20 ending in a word of Chinese or Japanese script. The made
// data folder is kept in the temporary folder under a name with kVersion and the size; each
// round works on a copy, with a daemon of its own.
//
// Beside each query, GET /api/state is asked again and again while the query runs: a search
// that holds the store's lock holds the page. Then six of the worst queries (each read every
// body: words of Chinese script, run together or apart, each text its own) are sent at once
// through each route, with GET /api/state beside them, as a page typing on (or six tabs) would
// stack them. Last, the linked phone is unlinked, which erases its whole copy, with GET
// /api/state beside the erase.
//
// With VELMOD_BENCH_BEFORE naming another build's velmod (say the one before a change), each
// figure is also taken on a daemon of that build on another copy of the same folder, in turn
// with this build's: the figures stand side by side. Every figure is min-median-max over three
// processes (VELMOD_BENCH_ROUNDS), each query's figure the slowest of its five runs in the
// process (three for six at once, one for the unlink); each daemon has answered a short query
// through each route first (what a first search builds once is not a long query's).
//
// Goals (this build's): every query through each route <= 1000 ms, alone and the slowest of six
// at once, and GET /api/state beside each of them and beside the unlink <= 1000 ms. The unlink's
// own time is shown without a goal.
//
// Run: scripts/bench long_query (VELMOD_BENCH_MESSAGES names another size, such as 400000).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_daemon.hpp"

namespace fs = std::filesystem;
using velmo_bench::fail;
using velmo_bench::LineReader;
using json = nlohmann::json;

namespace {

constexpr const char* kVersion = "long-query-1";
const std::string kHere = VELMOD_SOURCE_DIR "/bench";
constexpr const char* kPython = "/usr/bin/python3";
constexpr int kRuns = 5;
constexpr int kSixRuns = 3;
constexpr double kGoalMs = 1000;
constexpr const char* kSix = "six of the worst at once";
constexpr const char* kUnlink = "unlink of the phone, its whole copy erased";

int messages() {
    const char* v = std::getenv("VELMOD_BENCH_MESSAGES");
    return v && std::atoi(v) > 0 ? std::atoi(v) : 30'000;
}

int rounds() {
    const char* v = std::getenv("VELMOD_BENCH_ROUNDS");
    return v && std::atoi(v) >= 3 ? std::atoi(v) : 3;
}

std::string before_bin() {
    const char* v = std::getenv("VELMOD_BENCH_BEFORE");
    return v && *v ? v : "";
}

// ---- the queries ----

// Words joined by spaces, cut to the box's 200 characters.
std::string box(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; out.size() < 1000; ++i) {
        if (!out.empty()) out += ' ';
        out += words[i % words.size()];
    }
    // 200 characters, not bytes.
    std::size_t at = 0;
    for (int chars = 0; at < out.size() && chars < 200; ++chars) {
        const auto b = static_cast<unsigned char>(out[at]);
        at += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    }
    out.resize(at);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

struct Query {
    const char* name;
    std::string text;
};

// 100 distinct pairs of characters of Chinese script, with no space between them (one word of
// 200 characters), the pairs taken from the k-th on.
std::string pairs_run_together(std::size_t k) {
    const std::u32string han = U"東京日本語会議明日電話今日天気週末友達新幹線駅前鳥居山川海空花火雪雨風";
    std::string out;
    for (std::size_t i = 0; i < 100; ++i) {
        const std::size_t p = (i + k * 7) % (han.size() * han.size());
        for (char32_t c : {han[p / han.size()], han[p % han.size()]}) {
            // UTF-8 of a character of the Basic Multilingual Plane (three bytes here).
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Six of the worst texts, each its own (no search finds another's words kept): three of
// pairs run together, three of different words apart.
std::vector<std::string> six_at_once() {
    const std::vector<std::string> cjk = {"東京", "日本語", "会議", "明日", "電話", "ありがとう", "今日", "大丈夫",
                                          "新幹線", "天気", "週末", "友達"};
    std::vector<std::string> out;
    for (std::size_t k = 1; k <= 3; ++k) out.push_back(pairs_run_together(k));
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<std::string> words;
        for (std::size_t i = 0; i < 60; ++i) words.push_back(cjk[(i + k) % cjk.size()] + std::to_string(100 * k + i));
        out.push_back(box(words));
    }
    return out;
}

std::vector<Query> queries() {
    const std::vector<std::string> syllables = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "de", "ga",
                                                "vu", "be", "zo", "ha", "ni", "fe", "ju", "ro", "xi", "wa"};
    std::vector<std::string> pairs, cjk_words;
    for (std::size_t i = 0; i < 60; ++i) pairs.push_back(syllables[i % 20] + syllables[(i * 7 + 3) % 20]);
    const std::vector<std::string> cjk = {"東京", "日本語", "会議", "明日", "電話", "ありがとう", "今日", "大丈夫",
                                          "新幹線", "天気", "週末", "友達"};
    for (std::size_t i = 0; i < 60; ++i) cjk_words.push_back(cjk[i % cjk.size()] + std::to_string(i));
    return {
        {"a hundred pairs of Chinese script run together", pairs_run_together(0)},
        {"a word of Chinese script repeated", box({"東京"})},
        {"an absent word of Chinese script repeated", box({"鳥居"})},
        {"different words of Chinese or Japanese script", box(cjk_words)},
        {"a common word repeated", box({"weekend"})},
        {"different words of two letters", box(syllables)},
        {"different words of four letters", box(pairs)},
        {"misspelt words", box({"tomorow", "statoin", "runing", "meting", "birthdy", "parcell", "tonite", "happpy"})},
        {"quoted phrases", box({"\"see you at\"", "\"the station\""})},
        {"words of both kinds and phrases", box({"東京", "weekend", "会議", "tomorow", "\"see you\"", "zz"})},
        {"letters", box({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"})},
    };
}

const std::vector<std::pair<const char*, const char*>> kRoutes = {{"finder", "/api/threads?q="},
                                                                  {"msearch", "/api/msearch?q="}};

// ---- the made store ----

fs::path cache_dir() { return fs::temp_directory_path() / fmt::format("velmod-bench-{}-{}", kVersion, messages()); }

void made_store() {
    const fs::path dir = cache_dir();
    if (fs::exists(dir / "made.json")) return;
    const fs::path making = dir.string() + fmt::format(".making.{}", ::getpid());
    fs::remove_all(making);
    fs::create_directories(making);
    std::fprintf(stderr, "bench_long_query: the phone fills a daemon with %d messages (once; kept in %s)\n",
                 messages(), dir.c_str());
    {
        velmo_bench::Daemon d(VELMOD_BIN, making / "home");
        d.start();
        auto phone = velmo_bench::spawn({kPython, kHere + "/route_phone.py", "make", (making / "home").string(),
                                         std::to_string(d.web_port), std::to_string(d.phone_port),
                                         std::to_string(messages()), (making / "phone.json").string(), "0.05"},
                                        {}, true);
        LineReader lines(phone.out);
        std::string last;
        while (auto line = lines.next()) last = *line;
        if (velmo_bench::wait_exit(phone.pid) != 0) fail("the phone could not fill the store");
        ::close(phone.out);
        if (!json::parse(last, nullptr, false).contains("made")) fail("the phone said: " + last);
        if (d.stop() != 0) fail("the daemon did not stop cleanly");
        fs::remove(making / "home" / "config");  // each run writes its own ports
        std::ofstream(making / "made.json") << last << "\n";
    }
    fs::rename(making, dir);
}

// ---- one round, in a process of its own ----

void fig(const std::string& name, double value) { std::printf("fig %s %.6f\n", name.c_str(), value); }

// The time of `run` (the slowest of what it sends), and the slowest GET /api/state asked
// again and again while it ran.
std::pair<double, double> beside_state(velmo_bench::Daemon& d, const std::function<void()>& run) {
    std::atomic<bool> done{false};
    double state_max = 0;
    std::thread beside([&] {
        while (!done) {
            const auto t0 = std::chrono::steady_clock::now();
            if (d.get("/api/state").status != 200) fail("GET /api/state failed");
            state_max = std::max(state_max, velmo_bench::ms_since(t0));
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const double ms = velmo_bench::ms_since(t0);
    done = true;
    beside.join();
    return {ms, state_max};
}

// The query's time through the route, and the slowest GET /api/state asked while it ran.
std::pair<double, double> timed(velmo_bench::Daemon& d, const std::string& target) {
    return beside_state(d, [&] {
        const auto a = d.get(target);
        if (a.status != 200) fail(fmt::format("GET {} answered {}", target, a.status));
    });
}

// The targets sent at once: the slowest answer, and the slowest GET /api/state beside them.
std::pair<double, double> timed_at_once(velmo_bench::Daemon& d, const std::vector<std::string>& targets) {
    return beside_state(d, [&] {
        std::vector<std::thread> asking;
        for (const auto& target : targets)
            asking.emplace_back([&d, target] {
                const auto a = d.get(target);
                if (a.status != 200) fail(fmt::format("GET {} answered {}", target, a.status));
            });
        for (auto& t : asking) t.join();
    });
}

// The phone the store was made from (made.json names it).
std::string made_device() {
    std::ifstream f(cache_dir() / "made.json");
    std::string line;
    std::getline(f, line);
    const auto made = json::parse(line, nullptr, false);
    if (!made.is_object() || !made.contains("device") || !made["device"].is_string()) fail("made.json names no phone");
    return made["device"].get<std::string>();
}

int round_main() {
    const fs::path dir = fs::temp_directory_path() / fmt::format("velmod-bench-long-query-round-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Build {
        std::string name, bin;
    };
    std::vector<Build> builds = {{"after", VELMOD_BIN}};
    if (!before_bin().empty()) builds.push_back({"before", before_bin()});
    std::vector<std::unique_ptr<velmo_bench::Daemon>> daemons;
    for (const auto& b : builds) {
        fs::copy(cache_dir() / "home", dir / b.name, fs::copy_options::recursive);
        daemons.push_back(std::make_unique<velmo_bench::Daemon>(b.bin, dir / b.name));
        daemons.back()->start();
        // What a first search of any length builds once (the finder's conversations, the
        // spelling step's word list) is built before the figures.
        for (const char* warm : {"/api/threads?q=jo", "/api/msearch?q=tomorow"})
            if (daemons.back()->get(warm).status != 200) fail(fmt::format("GET {} failed", warm));
    }
    fig("load/start", velmo_bench::load()[0]);
    const auto qs = queries();
    for (const auto& q : qs)
        for (const auto& [route, path] : kRoutes) {
            const std::string target = path + velmo_bench::url_encode(q.text);
            std::map<std::string, std::pair<double, double>> worst;
            for (int run = 0; run < kRuns; ++run)
                for (std::size_t k = 0; k < builds.size(); ++k) {
                    const std::size_t b = (run + k) % builds.size();  // which goes first rotates
                    auto [ms, state] = timed(*daemons[b], target);
                    auto& w = worst[builds[b].name];
                    w = {std::max(w.first, ms), std::max(w.second, state)};
                }
            for (const auto& [build, w] : worst) {
                fig(fmt::format("{}/{}/{}", q.name, route, build), w.first);
                fig(fmt::format("{}/{}/{}_state", q.name, route, build), w.second);
            }
        }
    const auto six = six_at_once();
    for (const auto& [route, path] : kRoutes) {
        std::vector<std::string> targets;
        for (const auto& text : six) targets.push_back(path + velmo_bench::url_encode(text));
        std::map<std::string, std::pair<double, double>> worst;
        for (int run = 0; run < kSixRuns; ++run)
            for (std::size_t k = 0; k < builds.size(); ++k) {
                const std::size_t b = (run + k) % builds.size();
                auto [ms, state] = timed_at_once(*daemons[b], targets);
                auto& w = worst[builds[b].name];
                w = {std::max(w.first, ms), std::max(w.second, state)};
            }
        for (const auto& [build, w] : worst) {
            fig(fmt::format("{}/{}/{}", kSix, route, build), w.first);
            fig(fmt::format("{}/{}/{}_state", kSix, route, build), w.second);
        }
    }

    // The unlink, each build in turn on its own copy: the whole copy is erased.
    const std::string unlink = json{{"device", made_device()}}.dump();
    for (std::size_t b = 0; b < builds.size(); ++b) {
        auto& d = *daemons[b];
        auto [ms, state] = beside_state(d, [&] {
            const auto a = velmo_bench::page_post(d.web_port, d.token, "/api/unlink", unlink);
            if (a.status != 200) fail(fmt::format("POST /api/unlink answered {}: {}", a.status, a.body));
        });
        fig(fmt::format("{}/{}", kUnlink, builds[b].name), ms);
        fig(fmt::format("{}/{}_state", kUnlink, builds[b].name), state);
    }
    fig("load/end", velmo_bench::load()[0]);
    for (auto& d : daemons)
        if (d->stop() != 0) fail("a daemon did not stop cleanly");
    fs::remove_all(dir);
    return 0;
}

// ---- the parent ----

using Figures = std::map<std::string, double>;

void BM_LongQuery(benchmark::State& state) {
    made_store();
    std::vector<Figures> runs;
    for (auto _ : state) {
        runs.clear();
        for (int r = 0; r < rounds(); ++r) {
            auto child = velmo_bench::spawn({"/proc/self/exe", "--round"}, {}, true);
            LineReader lines(child.out);
            Figures f;
            while (auto line = lines.next()) {
                if (line->rfind("fig ", 0) != 0) continue;
                const auto space = line->rfind(' ');
                f[line->substr(4, space - 4)] = std::stod(line->substr(space + 1));
            }
            ::close(child.out);
            if (velmo_bench::wait_exit(child.pid) != 0) fail(fmt::format("round {} failed", r + 1));
            runs.push_back(std::move(f));
        }
    }
    auto of = [&](const std::string& name) {
        std::vector<double> v;
        for (const auto& f : runs)
            if (auto it = f.find(name); it != f.end()) v.push_back(it->second);
        return velmo_bench::spread(v);
    };
    const bool before = runs.front().count(fmt::format("{}/finder/before", queries().front().name)) != 0;
    std::printf("\nbench_long_query: %d messages, a store the daemon made; queries of 200 characters, the slowest of "
                "%d runs; min-median-max over %zu processes; load %s at the starts, %s at the ends (on %d cores: %s)\n",
                messages(), kRuns, runs.size(), velmo_bench::show(of("load/start"), "{:.1f}").c_str(),
                velmo_bench::show(of("load/end"), "{:.1f}").c_str(), velmo_bench::core_count(),
                velmo_bench::cores().c_str());
    int missed = 0, goals = 0;
    for (const auto& q : queries())
        for (const auto& [route, path] : kRoutes) {
            const std::string base = fmt::format("{}/{}/", q.name, route);
            const auto after = of(base + "after"), beside = of(base + "after_state");
            std::string line = fmt::format("bench_long_query: {:<46} {:<7} {} ms, state beside {} ms", q.name, route,
                                           velmo_bench::show(after, "{:.0f}"), velmo_bench::show(beside, "{:.0f}"));
            if (before)
                line += fmt::format("; before: {} ms, state beside {} ms",
                                    velmo_bench::show(of(base + "before"), "{:.0f}"),
                                    velmo_bench::show(of(base + "before_state"), "{:.0f}"));
            const bool ok = after.median <= kGoalMs && beside.median <= kGoalMs;
            goals += 2;
            missed += (after.median > kGoalMs) + (beside.median > kGoalMs);
            std::printf("%s: %s\n", line.c_str(), ok ? "met" : "MISSED");
        }
    for (const auto& [route, path] : kRoutes) {
        const std::string base = fmt::format("{}/{}/", kSix, route);
        const auto after = of(base + "after"), beside = of(base + "after_state");
        std::string line = fmt::format("bench_long_query: {:<46} {:<7} {} ms (the slowest), state beside {} ms", kSix,
                                       route, velmo_bench::show(after, "{:.0f}"), velmo_bench::show(beside, "{:.0f}"));
        if (before)
            line += fmt::format("; before: {} ms, state beside {} ms", velmo_bench::show(of(base + "before"), "{:.0f}"),
                                velmo_bench::show(of(base + "before_state"), "{:.0f}"));
        const bool ok = after.median <= kGoalMs && beside.median <= kGoalMs;
        goals += 2;
        missed += (after.median > kGoalMs) + (beside.median > kGoalMs);
        std::printf("%s: %s\n", line.c_str(), ok ? "met" : "MISSED");
    }
    {
        const std::string base = fmt::format("{}/", kUnlink);
        const auto after = of(base + "after"), beside = of(base + "after_state");
        std::string line = fmt::format("bench_long_query: {:<54} {} ms, state beside {} ms", kUnlink,
                                       velmo_bench::show(after, "{:.0f}"), velmo_bench::show(beside, "{:.0f}"));
        if (before)
            line += fmt::format("; before: {} ms, state beside {} ms", velmo_bench::show(of(base + "before"), "{:.0f}"),
                                velmo_bench::show(of(base + "before_state"), "{:.0f}"));
        goals += 1;
        missed += beside.median > kGoalMs;
        std::printf("%s: %s\n", line.c_str(), beside.median <= kGoalMs ? "met" : "MISSED");
    }
    std::printf("bench_long_query: goals: each query <= %.0f ms, alone and the slowest of six at once, and GET "
                "/api/state beside each and beside the unlink <= %.0f ms (medians); %d of %d missed\n",
                kGoalMs, kGoalMs, missed, goals);
    state.counters["goals_missed"] = missed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--round") return round_main();
    benchmark::RegisterBenchmark("long_query", BM_LongQuery)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
