// The typing help on a store of 1,000,000 messages (500,000 sent) with the typing model
// built from them, each per-keystroke call beside the same call on an empty store; the
// model rebuild and the store lock's hold during it beside a plain scan of the sent
// bodies; and the starter model's verification beside a plain copy of its bytes.
//
// The database is built once and kept in the temporary folder; later runs reuse it.
// Per-call latencies are reported as p50_ms and p95_ms counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_ratio.hpp"
#include "core/lexicon.hpp"
#include "desktop/web/web_typing.hpp"
#include "store/store.hpp"
#include "typing/predict.hpp"
#include "typing/starter.hpp"
#include "typing/typing.hpp"

namespace fs = std::filesystem;
using velmo_core::Store;
using velmo_core::predict::Predictor;

namespace {

// The mere presence of the variable picks the small store, even when its value is empty. The count
// is also part of the folder name, so the two sizes never share a database.
const int kMessages = std::getenv("VELMOD_BENCH_SMALL") ? 100'000 : 1'000'000;
constexpr int kUserWords = 10'000;
// A kept database with this same text in its settings is reused as it is. A change to what build()
// writes needs a new value here, or later runs go on measuring the old data.
constexpr const char* kVersion = "typing-bench-1";

// Takes the result by value and moves the content out, so move-only values such as statements and
// stores pass through. A failure ends the process, so callers need no error path.
template <class T>
T must(velmo_core::Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
        std::exit(1);
    }
    return std::move(*r);
}
void must(const velmo_core::Status& s, const char* what) {
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", what, s.error().message.c_str());
        std::exit(1);
    }
}

fs::path dir_for(const char* name) {
    return fs::temp_directory_path() / fmt::format("velmo-bench-typing-{}-{}", name, kMessages);
}

Store open_at(const fs::path& dir) {
    fs::create_directories(dir);
    return must(Store::open(dir / "replica.db"), "open").store;
}

// Messages in ordinary words (a skewed pick from the lexicon's common words), every
// second one sent, and the user's kept words.
void build(Store& s) {
    // The fixed seed makes a rebuilt database repeat the same data under the same standard
    // library. Adding or removing a draw anywhere below shifts the values that follow it.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> uni(0, 1);
    std::vector<std::string> vocab;
    const auto& lx = velmo_core::lexicon::instance();
    for (std::size_t i = 0; i < lx.size() && vocab.size() < 20000; ++i) vocab.emplace_back(lx.word_list[i]);
    auto t0 = std::chrono::steady_clock::now();
    // A negative cache_size counts KiB, so this is 512 MiB. With synchronous off a crash can leave
    // a half-written database, which is acceptable because the version mark comes last and a store
    // without it is built again.
    must(s.db.exec("PRAGMA cache_size=-524288; PRAGMA synchronous=OFF"), "pragmas");
    must(s.db.exec("INSERT INTO threads(id,key,title,last_ts,last_snippet) VALUES(1,'+15550000','',0,'hi')"), "thread");
    auto ins = must(s.db.prepare("INSERT INTO messages(thread_id,direction,status,address_norm,body,ts,read,dedupe_hash) "
                                 "VALUES(1,?1,'sent','+15550000',?2,?3,1,?4)"),
                    "prep");
    const int batch = 50'000;
    for (int i = 0; i < kMessages; ++i) {
        // Transactions of 50,000 rows spare a commit per row. With 100,000 messages they begin at
        // i = 0 and 50,000 and commit at 49,999 and 99,999; the second test on the COMMIT line
        // closes a last batch that is not full.
        if (i % batch == 0) must(s.db.exec("BEGIN"), "begin");
        std::string body;
        int n = 4 + static_cast<int>(rng() % 13);
        for (int k = 0; k < n; ++k) {
            // Raising a uniform draw to the power 2.5 pulls it towards 0, so words early in the
            // list come up far more often. With 20,000 words a draw of 0.5 gives index 3,535, so
            // about half the picks fall in the first 18% of the list.
            auto idx = static_cast<std::size_t>(static_cast<double>(vocab.size()) * std::pow(uni(rng), 2.5));
            if (!body.empty()) body.push_back(rng() % 9 == 0 ? '.' : ' ');
            if (!body.empty() && body.back() == '.') body.push_back(' ');
            body += vocab[std::min(idx, vocab.size() - 1)];
        }
        ins.reset();
        // Odd rows get direction 1. Timestamps are one second apart and i + 1 gives each row a
        // dedupe_hash of its own.
        ins.bind_all(i % 2, body, int64_t{1'600'000'000'000} + int64_t{i} * 1000, i + 1);
        must(ins.run(), "message");
        if (i % batch == batch - 1 || i == kMessages - 1) must(s.db.exec("COMMIT"), "commit");
    }
    must(s.db.exec("BEGIN"), "begin");
    for (int i = 0; i < kUserWords; ++i) {
        std::string w;
        // The bound is drawn again at each step, so a word has 6 to 10 letters and the longest are
        // rare: reaching 10 takes 4/5 x 3/5 x 2/5 x 1/5, about 4% of the words.
        for (int k = 0; k < 6 + static_cast<int>(rng() % 5); ++k) w.push_back(static_cast<char>('a' + rng() % 26));
        must(s.keep_word(w), "keep");
    }
    must(s.db.exec("COMMIT"), "commit");
    must(s.ensure_fts(), "fts");
    // Restores normal syncing and moves the write-ahead log into the main file, so that later runs
    // do not start with the build's large log.
    must(s.db.exec("PRAGMA synchronous=NORMAL; PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    // Written after the data on purpose: a build stopped halfway has no version, and big() then
    // starts again from an empty folder.
    must(s.set_setting("bench_version", kVersion), "version");
    std::fprintf(stderr, "bench_typing: built in %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

struct World {
    Store store;
    std::shared_ptr<velmo_desktop::app::TypingModel> model;
};

// Made on the first call and kept through a pointer that is never deleted, so the benchmarks share
// one store and model and no destructor runs at exit.
World& big() {
    static World* w = [] {
        const fs::path dir = dir_for("big");
        Store s = open_at(dir);
        auto v = s.get_setting("bench_version");
        // A failed read, a missing setting and another version are treated alike: the folder is
        // deleted and built anew.
        if (!v || !*v || **v != kVersion) {
            fs::remove_all(dir);
            s = open_at(dir);
            build(s);
        }
        // The model is built from the database's path and not from the open store, so the data has
        // to be committed by this point.
        auto model = velmo_desktop::web::build_typing_model(dir / "replica.db", velmo_core::typing::SpellingRegion::GB);
        return new World{std::move(s), model};
    }();
    return *w;
}

World& empty() {
    static World* w = [] {
        const fs::path dir = dir_for("empty");
        // Unlike the big store, this one is wiped at its first use in a run, so nothing from an
        // earlier run is left in it.
        fs::remove_all(dir);
        Store s = open_at(dir);
        auto model = velmo_desktop::web::build_typing_model(dir / "replica.db", velmo_core::typing::SpellingRegion::GB);
        return new World{std::move(s), model};
    }();
    return *w;
}

// The misspellings are part of the workload, giving the checker words to find; do not correct
// them.
std::string long_text() {
    std::string t;
    const char* words[] = {"I", "think", "we", "shuold", "meet", "at", "the", "station", "tomorow", "morning", "becuase",
                           "the", "train", "is", "late", "again", "and", "its", "a", "long", "way"};
    std::size_t i = 0;
    while (t.size() < 4000) {
        t += words[i++ % std::size(words)];
        t += i % 9 == 0 ? ". " : " ";
    }
    // The loop may overshoot and the cut may fall inside a word. The final space ends that word,
    // so the text is exactly 4,000 characters and closes on a separator.
    t.resize(4000);
    t.back() = ' ';
    return t;
}

enum class Call { kCheck, kSuggest, kNext, kFix };

void keystroke(benchmark::State& state, Call call, bool on_big) {
    // Fetched before the loop, so that building the database and model stays out of the measured
    // time.
    World& w = on_big ? big() : empty();
    const Predictor& p = w.model->predictor;
    static const std::string text = long_text();
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        switch (call) {
            case Call::kCheck:
                benchmark::DoNotOptimize(velmo_core::typing::check_text(w.store, p, text));
                break;
            case Call::kSuggest:
                benchmark::DoNotOptimize(
                    velmo_core::predict::suggest_words(w.store, p, "see you at the ", "stashion", std::nullopt));
                break;
            case Call::kNext:
                benchmark::DoNotOptimize(velmo_core::predict::predict_next_words(p, "see you at the s", ""));
                break;
            case Call::kFix:
                benchmark::DoNotOptimize(velmo_core::predict::autocorrect_last_word("ok see you. dont ", w.store, p, false));
                break;
        }
        // Samples are kept one by one because the library's own timing gives an average, which
        // would hide the slow calls.
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    // Nearest rank in whole numbers: for 100 samples (9,500 + 99) / 100 - 1 = 94, the 95th
    // smallest. A single sample gives index 0.
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1)];
}

// The rebuild, while another thread keeps taking the store lock: the longest it waited
// is the store lock's hold during the rebuild.
void rebuild(benchmark::State& state) {
    // Called for its effect: the database must exist before a second store is opened on the same
    // folder below.
    big();
    auto app = std::make_shared<velmo_desktop::app::AppState>();
    app->config.home = dir_for("big");
    app->store = std::make_shared<velmo_core::SharedStore>(open_at(dir_for("big")));
    // A plain double is enough: while the prober runs nothing else touches it, and join() comes
    // before it is read. It keeps the maximum over the iterations.
    double longest_ms = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread prober([&] {
            while (!done) {
                auto t0 = std::chrono::steady_clock::now();
                { auto s = app->lock_store(); }
                longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                // The pause leaves the lock free between probes, so that the prober itself does
                // not hold up the rebuild.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        velmo_desktop::web::drop_typing_model(*app);
        benchmark::DoNotOptimize(velmo_desktop::web::fresh_typing_model(*app));
        // Must come before join(), since the prober loops until it sees the flag. The measured
        // time therefore includes its last probe and pause.
        done = true;
        prober.join();
    }
    state.counters["lock_hold_ms"] = longest_ms;
}

// The plain scan of the bodies a rebuild learns, on the store's connection.
void scan(benchmark::State& state) {
    Store& s = big().store;
    for (auto _ : state) {
        // Uses the web code's own query text, so the baseline follows any change to it.
        auto st = must(s.db.prepare(velmo_desktop::web::kSentBodiesSql), "prep");
        std::size_t bytes = 0;
        while (*st.step()) bytes += st.text(0).size();
        benchmark::DoNotOptimize(bytes);
    }
}

void from_blob(benchmark::State& state) {
    auto blob = velmo_core::starter::starter_blob();
    for (auto _ : state)
        benchmark::DoNotOptimize(velmo_core::starter::StarterModel::from_blob(blob, velmo_core::typing::SpellingRegion::GB));
}

void copy_blob(benchmark::State& state) {
    auto blob = velmo_core::starter::starter_blob();
    for (auto _ : state) {
        std::vector<uint8_t> copy(blob.begin(), blob.end());
        // Makes the copy observable, so the compiler cannot drop it.
        benchmark::DoNotOptimize(copy.data());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Drives both the registration and the lookup of results after the run, so the names agree in
    // both places.
    const std::pair<const char*, Call> calls[] = {
        {"check_text", Call::kCheck}, {"suggest_words", Call::kSuggest}, {"predict_next_words", Call::kNext},
        {"autocorrect", Call::kFix}};
    for (auto& [name, call] : calls) {
        benchmark::RegisterBenchmark(fmt::format("keystroke/{}", name).c_str(),
                                     [call](benchmark::State& s) { keystroke(s, call, true); })
            ->Iterations(100)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(fmt::format("keystroke_empty/{}", name).c_str(),
                                     [call](benchmark::State& s) { keystroke(s, call, false); })
            ->Iterations(100)->Unit(benchmark::kMillisecond);
    }
    // A fixed iteration count becomes part of the reported name, here rebuild/iterations:1. The
    // lookups below spell it out, so a new count must be changed there too.
    benchmark::RegisterBenchmark("rebuild", rebuild)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scan", scan)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("from_blob", from_blob)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("copy_blob", copy_blob)->Unit(benchmark::kMicrosecond);

    velmo_bench::KeepingReporter reporter;
    velmo_bench::run_benchmarks(argc, argv, reporter);

    // The goal is judged on the big store's p95 alone; the empty store's figure is printed for
    // comparison.
    for (auto& [name, call] : calls) {
        const double p95 = reporter.counter(fmt::format("keystroke/{}/iterations:100", name), "p95_ms");
        const double e95 = reporter.counter(fmt::format("keystroke_empty/{}/iterations:100", name), "p95_ms");
        if (p95 >= 0 && e95 >= 0)
            std::printf("ratio keystroke/%-19s p95 %8.3f ms against %8.3f ms on an empty store (goal <= 16 ms: %s)\n", name,
                        p95, e95, p95 <= 16 ? "met" : "missed");
    }
    const double rebuild_s = reporter.seconds("rebuild/iterations:1"), scan_s = reporter.seconds("scan/iterations:1");
    const double hold_ms = reporter.counter("rebuild/iterations:1", "lock_hold_ms");
    if (rebuild_s > 0 && scan_s > 0) {
        std::printf("ratio rebuild %10.1f ms against the scan %10.1f ms: %.2fx the scan (goal <= 5x: %s)\n", rebuild_s * 1e3,
                    scan_s * 1e3, rebuild_s / scan_s, rebuild_s <= 5 * scan_s ? "met" : "missed");
        // The hold is in milliseconds and the scan in seconds, hence the factor 1e3: a scan of 0.5
        // s allows a hold of 600 ms.
        std::printf("ratio store lock hold %8.3f ms against the scan %10.1f ms: %.4fx (goal <= 1.2x: %s)\n", hold_ms,
                    scan_s * 1e3, hold_ms / (scan_s * 1e3), hold_ms <= 1.2 * scan_s * 1e3 ? "met" : "missed");
    }
    const double fb = reporter.seconds("from_blob"), cp = reporter.seconds("copy_blob");
    if (fb > 0 && cp > 0)
        std::printf("ratio from_blob %10.1f us against a copy %10.1f us: %.2fx the copy (goal <= 2x: %s)\n", fb * 1e6,
                    cp * 1e6, fb / cp, fb <= 2 * cp ? "met" : "missed");
    // A missed goal is only printed and leaves the exit code at 0.
    return 0;
}
