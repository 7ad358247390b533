// Message search and the conversation finder on a store of 1,000,000 messages in 10,000
// conversations (100,000 with VELMOD_BENCH_SMALL set, or VELMOD_BENCH_MESSAGES of them). Each
// search figure stands beside the plain SQL query that returns the same rows (an fts_messages
// MATCH, or a LIKE scan for CJK), timed in turn with it in the same loop, and the finder
// beside its plain way and, right after a new message, beside itself with nothing written,
// measured in the same run.
//
// "Right after a write" is a new message from the phone whose body holds the searched words,
// in an existing conversation, alone or through a phone's batch, or a settings write; what a
// run writes stays for the rest of the run and goes with its copy of the store.
//
// The database is built once (plain inserts in large transactions) and kept in the temporary
// folder; each run works on a copy of it. Per-call latencies are reported as p50_ms and p95_ms
// counters. These are store calls on a store the benchmark wrote; the same searches through
// the daemon's routes, on a store the daemon made, are in bench/routes.cpp.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_ratio.hpp"
#include "bench/bench_store.hpp"
#include "core/lexicon.hpp"
#include "core/text.hpp"
#include "store/find.hpp"
#include "store/store.hpp"
#include "store/store_find.hpp"
#include "store/store_index_batch.hpp"
#include "store/store_search.hpp"
#include "store/sync_events.hpp"

using velmo_core::MessageRow;
using velmo_core::SearchFilter;
using velmo_core::Store;
namespace store = velmo_core::store;
namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 10'000;
const int kMessages = [] {
    if (const char* n = std::getenv("VELMOD_BENCH_MESSAGES")) return std::max(kThreads, std::atoi(n));
    return std::getenv("VELMOD_BENCH_SMALL") ? 100'000 : 1'000'000;
}();
constexpr uint32_t kLimit = 2000;  // the finder's limit, the largest a caller uses per word
constexpr const char* kVersion = "search-bench-2";

// Planted texts and the share of messages holding them.
struct Plant {
    const char* text;
    double share;
};
const Plant kPlants[] = {
    {"today", 0.05},            // common word
    {"zanzibar", 0.0015},       // rare word (enough hits for the limit: no widening)
    {"dinner friday", 0.003},   // two words
    {"see you soon", 0.003},    // quoted phrase
    {"tomorrow", 0.01},         // what the misspelt query should find
    {"東京", 0.002},            // CJK
    {"quixotic", 0.00003},      // very rare word (widening runs)
};

const char* const kFirst[] = {"John", "Joanna", "Joe", "Jordan", "Joseph", "Mary", "Anna", "Peter", "Paul",
                              "Lucy", "Mark", "Sarah", "David", "Emma", "James", "Olivia", "Liam", "Noah",
                              "Ava", "Mia", "Ethan", "Chloe", "Jack", "Grace", "Henry", "Isla", "Leo", "Ruby",
                              "Oscar", "Zoe", "Max", "Ella", "Sam", "Amy", "Ben", "Kate", "Tom", "Lily",
                              "Adam", "Eve"};
const char* const kLast[] = {"Smith", "Smithers", "Jones", "Brown", "Taylor", "Wilson", "Davies", "Evans",
                             "Thomas", "Johnson", "Roberts", "Walker", "Wright", "Robinson", "Thompson",
                             "White", "Hughes", "Edwards", "Green", "Hall", "Wood", "Harris", "Lewis",
                             "Martin", "Jackson", "Clarke", "Clark", "Turner", "Hill", "Scott", "Cooper",
                             "Morris", "Ward", "Moore", "King", "Watson", "Baker", "Harrison", "Morgan",
                             "Patel"};

// One store per size, so that switching sizes builds neither again.
fs::path db_path() { return fs::temp_directory_path() / fmt::format("velmod-bench-search-{}", kMessages) / "replica.db"; }

void die(const std::string& what) {
    std::fprintf(stderr, "bench_search: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T must(velmo_core::Result<T> r, const char* what) {
    if (!r) die(fmt::format("{}: {}", what, r.error().message));
    return std::move(*r);
}
void must(velmo_core::Status r, const char* what) {
    if (!r) die(fmt::format("{}: {}", what, r.error().message));
}

void build(Store& s) {
    std::fprintf(stderr, "bench_search: building %d messages in %d conversations (once)...\n", kMessages, kThreads);
    auto t0 = std::chrono::steady_clock::now();
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> uni(0.0, 1.0);

    // Vocabulary: common ASCII lexicon words, without the planted ones.
    std::set<std::string> planted;
    for (auto& p : kPlants) {
        std::string t = p.text;
        for (std::size_t a = 0, b; a < t.size(); a = b + 1) {
            b = t.find(' ', a);
            if (b == std::string::npos) b = t.size();
            planted.insert(t.substr(a, b - a));
        }
    }
    planted.insert("tomorow");
    std::vector<std::string> vocab;
    const auto& lx = velmo_core::lexicon::instance();
    for (std::size_t i = 0; i < lx.size() && vocab.size() < 20000; ++i) {
        std::string_view w = lx.word_list[i];
        if (std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; }) && !planted.count(std::string(w)))
            vocab.emplace_back(w);
    }

    // Bulk loading: a large cache, no syncing, and the full-text index built in one pass at the end.
    must(s.db.exec("PRAGMA cache_size=-524288; PRAGMA synchronous=OFF; DROP TRIGGER messages_ai"), "bulk pragmas");
    must(s.db.exec("BEGIN"), "begin");
    {
        auto th = must(s.db.prepare("INSERT INTO threads(id,key,title,last_ts,last_snippet) VALUES(?1,?2,'',?3,'hi')"), "prep");
        auto mem = must(s.db.prepare("INSERT INTO thread_members(thread_id,address_norm,address_raw) VALUES(?1,?2,?3)"), "prep");
        auto nm = must(s.db.prepare("INSERT OR REPLACE INTO sync_names(address_norm,name) VALUES(?1,?2)"), "prep");
        for (int t = 1; t <= kThreads; ++t) {
            int last4 = t <= 5 ? 4567 : static_cast<int>(rng() % 10000);
            std::string raw = fmt::format("+1 555 {:03} {:04}", t % 1000, last4);
            std::string norm = fmt::format("+1555{:03}{:04}{}", t % 1000, last4, t);  // unique per conversation
            int64_t last_ts = 1'600'000'000'000 + static_cast<int64_t>(kMessages / kThreads) * t * 1000;
            th.reset();
            th.bind_all(t, norm, last_ts);
            must(th.run(), "thread");
            mem.reset();
            mem.bind_all(t, norm, raw);
            must(mem.run(), "member");
            nm.reset();
            nm.bind_all(norm, fmt::format("{} {}", kFirst[rng() % std::size(kFirst)], kLast[rng() % std::size(kLast)]));
            must(nm.run(), "name");
        }
    }
    must(s.db.exec("COMMIT"), "commit");

    auto ins = must(s.db.prepare(
        "INSERT INTO messages(thread_id,direction,status,address_norm,body,ts,read,dedupe_hash) "
        "VALUES(?1,?2,'received','+15550000',?3,?4,1,?5)"), "prep");
    const int batch = 50'000;
    for (int i = 0; i < kMessages; ++i) {
        if (i % batch == 0) must(s.db.exec("BEGIN"), "begin");
        std::string body;
        int n = 4 + static_cast<int>(rng() % 13);
        for (int k = 0; k < n; ++k) {
            auto idx = static_cast<std::size_t>(static_cast<double>(vocab.size()) * std::pow(uni(rng), 2.5));
            if (!body.empty()) body.push_back(' ');
            body += vocab[std::min(idx, vocab.size() - 1)];
        }
        for (auto& p : kPlants) {
            if (uni(rng) >= p.share) continue;
            std::size_t at = rng() % (body.size() + 1);
            while (at < body.size() && body[at] != ' ') ++at;  // between words
            body.insert(at, std::string(" ") + p.text + " ");
        }
        ins.reset();
        ins.bind_all(1 + i % kThreads, i % 3 == 0 ? 1 : 0, body, int64_t{1'600'000'000'000} + int64_t{i} * 1000, i + 1);
        must(ins.run(), "message");
        if (i % batch == batch - 1 || i == kMessages - 1) must(s.db.exec("COMMIT"), "commit");
    }
    // The state a first search leaves: a freshly rebuilt index and the mark that it was built.
    must(s.db.exec(std::string(store::kIndexInsertTrigger)), "trigger");
    must(s.ensure_fts(), "rebuild");
    must(s.db.exec("PRAGMA synchronous=NORMAL; PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    must(s.set_setting("fts_synced_v2", "1"), "mark");
    must(s.set_setting("bench_version", kVersion), "version");
    must(s.db.exec("ANALYZE"), "analyze");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "bench_search: built in %.1f s\n", secs);
}

// The folder of this run's copy of the store, removed at the end.
fs::path& copy_dir() {
    static fs::path dir;
    return dir;
}

// The store made once (rebuilt when kVersion changes), and each run on a copy of it: the
// messages a run writes stay for the rest of the run and go with it.
Store& the_store() {
    static Store* s = [] {
        fs::create_directories(db_path().parent_path());
        {
            auto opened = must(Store::open(db_path()), "open");
            Store st = std::move(opened.store);
            auto v = must(st.get_setting("bench_version"), "version");
            if (!v || *v != kVersion) {
                st.db.close();
                for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path().string() + suffix);
                st = std::move(must(Store::open(db_path()), "open").store);
                build(st);
            }
            // The index trigger as the store's schema writes it (earlier builds wrote it in other
            // words, which a phone's batch leaves in place instead of taking out for the batch).
            const auto trigger = must(st.db.query_text("SELECT sql FROM sqlite_master WHERE type='trigger' AND name='messages_ai'"),
                                      "trigger");
            if (trigger != std::optional<std::string>(store::kIndexInsertTrigger))
                must(st.db.exec("DROP TRIGGER IF EXISTS messages_ai; " + std::string(store::kIndexInsertTrigger)), "trigger");
            must(st.db.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
        }
        copy_dir() = velmo_bench::copy_into_fresh_dir(db_path(), "search");
        return new Store(std::move(must(Store::open(copy_dir() / "replica.db"), "open").store));
    }();
    return *s;
}

// The plain query that returns the rows of a full-text search or a LIKE scan.
std::vector<int64_t> raw_query(Store& s, const std::string& match, const std::string& like, uint32_t limit) {
    static const std::string cols =
        "m.id,m.thread_id,m.direction,m.status,m.address_norm,m.body,m.ts,m.read,m.sub_id,m.provider_id,"
        "m.channel,m.fail_reason,m.starred,m.deleted_ts";
    std::string sql = match.empty()
        ? "SELECT " + cols + " FROM messages m WHERE m.body LIKE ?1 ORDER BY m.ts DESC LIMIT ?2"
        : "SELECT " + cols + " FROM fts_messages JOIN messages m ON m.id=fts_messages.rowid WHERE fts_messages MATCH ?1 ORDER BY m.ts DESC LIMIT ?2";
    auto st = must(s.db.cached(sql), "raw prepare");
    st.bind(1, match.empty() ? like : match).bind(2, static_cast<int64_t>(limit));
    std::vector<int64_t> ids;
    for (;;) {
        auto row = must(st.step(), "raw step");
        if (!row) break;
        // Read every column, as the search's row mapper does.
        MessageRow r;
        r.id = st.int64(0);
        r.thread_id = st.int64(1);
        r.outgoing = st.int32(2) == 1;
        r.status = st.text(3);
        r.address_norm = st.text(4);
        r.body = st.text(5);
        r.ts = st.int64(6);
        r.read = st.int32(7) != 0;
        r.sub_id = st.int32(8);
        r.provider_id = st.opt_int64(9);
        r.channel = st.text(10);
        r.fail_reason = st.opt_text(11);
        r.starred = st.int32(12) != 0;
        r.deleted_ts = st.int64(13);
        ids.push_back(r.id);
    }
    return ids;
}

struct Case {
    std::string name;
    std::string query;   // what the user typed
    std::string match;   // the raw query's MATCH expression (empty: LIKE)
    std::string like;    // the raw query's LIKE pattern
    uint32_t limit = kLimit;
    bool widens = false;
};

// The widened expression the search builds for a one-word query, for the raw reference.
std::string widened_expr(Store& s, const std::string& word) {
    auto alts = must(store::spelling_alternatives(s, velmo_core::text::fold_text(word)), "alternatives");
    std::string e = fmt::format("(\"{}\"*", word);
    for (auto& a : alts) e += fmt::format(" OR \"{}\"", a.term);
    return e + ")";
}

void report(benchmark::State& state, std::vector<double>& ms, std::size_t rows) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1)];
    state.counters["rows"] = static_cast<double>(rows);
}

void check_same_rows(Store& s, const Case& c) {
    auto rows = must(s.search_messages(c.query, SearchFilter{}, c.limit), "search");
    std::set<int64_t> got;
    for (auto& r : rows) got.insert(r.id);
    auto raw = raw_query(s, c.match, c.like, c.limit);
    std::set<int64_t> want(raw.begin(), raw.end());
    if (got != want) die(fmt::format("{}: the search gave {} rows, the raw query {}", c.name, got.size(), want.size()));
    std::fprintf(stderr, "bench_search: %-10s %zu rows, the same as MATCH %s\n", c.name.c_str(), rows.size(),
                 c.match.empty() ? c.like.c_str() : c.match.c_str());
}

// The writes a search is timed right after: a new message, as the user gets one (in a
// conversation that exists, holding the words searched, stored as a phone's batch stores
// it: through the store's ingest, alone or in a batch of the phone's), and a settings write.
enum class Write { kMessage, kBatch, kSetting };
const char* write_name(Write w) {
    return w == Write::kMessage ? "message" : w == Write::kBatch ? "phone_batch" : "setting";
}
void write_once(Store& s, Write w, const std::string& words) {
    static int64_t n = 0;
    ++n;
    if (w == Write::kSetting) {
        must(s.set_setting("bench_touch", std::to_string(n)), "touch");
        return;
    }
    // The newest message yet: after those of earlier runs too.
    static int64_t ts = must(s.db.query_int("SELECT MAX(ts) FROM messages"), "newest").value_or(0);
    ts += 1000;
    // Conversations in turn, spread over the list, each by its member's address as stored.
    const int64_t thread = 1 + (n * 7919) % kThreads;
    const auto address = must(s.db.query_text(fmt::format("SELECT address_norm FROM thread_members WHERE thread_id={}", thread)),
                              "member");
    if (!address) die("a conversation without its member");
    const std::string body = fmt::format("about {} then, see you", words);
    int64_t stored = 0;
    if (w == Write::kMessage) {
        velmo_core::NewMessage m;
        m.addresses = {*address};
        m.body = body;
        m.status = "received";
        m.ts = ts;
        const auto out = must(s.insert_message(m), "new message");
        if (out.duplicate) die("the new message was taken for a duplicate");
        stored = out.thread_id;
    } else {
        velmo_core::sync::SyncMsg m;
        m.r = ts;
        m.addrs = {*address};
        m.body = body;
        m.ts = ts;
        m.st = "received";
        std::vector<velmo_core::sync::SyncEv> batch;
        batch.push_back(velmo_core::sync::SyncEv{velmo_core::sync::SyncEv::Up{std::move(m)}});
        const auto out = must(s.apply_batch("b0b0b0b0b0b0b0b0", batch, ts), "phone batch");
        if (out.size() != 1 || !out[0].is_new) die("the phone's new message was not stored as new");
        stored = out[0].thread_id;
    }
    if (stored != thread) die(fmt::format("the new message went to conversation {}, not {}", stored, thread));
}

// The search and its raw query timed in turns, each first every other time, so that what
// else the machine does falls on both alike; with a write, each timing follows one.
auto paired(Store& s, const Case& c, std::optional<Write> write) {
    // What the user searched for: the misspelt word's message holds it as it is spelt.
    const std::string words = c.name == "misspelt" ? "tomorrow" : c.query;
    return [&s, c, write, words](benchmark::State& st) {
        std::vector<double> ms, raw_ms;
        std::size_t rows = 0;
        bool raw_first = false;
        auto time = [&](auto&& f, std::vector<double>& into) {
            if (write) write_once(s, *write, words);
            auto t0 = std::chrono::steady_clock::now();
            auto n = f();
            into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            return n;
        };
        auto search = [&] { return must(s.search_messages(c.query, SearchFilter{}, c.limit), "search").size(); };
        auto raw = [&] { return raw_query(s, c.match, c.like, c.limit).size(); };
        for (auto _ : st) {
            if (raw_first) time(raw, raw_ms);
            rows = time(search, ms);
            if (!raw_first) time(raw, raw_ms);
            raw_first = !raw_first;
        }
        report(st, ms, rows);
        std::sort(raw_ms.begin(), raw_ms.end());
        if (!raw_ms.empty()) st.counters["raw_p50_ms"] = raw_ms[raw_ms.size() / 2];
    };
}
}  // namespace

int main(int argc, char** argv) {
    Store& s = the_store();
    std::vector<Case> cases = {
        {"common", "today", "\"today\"*", "", kLimit, false},
        {"rare", "zanzibar", "\"zanzibar\"*", "", kLimit, false},
        {"two_words", "dinner friday", "\"dinner\"* \"friday\"*", "", kLimit, false},
        {"phrase", "\"see you soon\"", "\"see you soon\"", "", kLimit, false},
        {"misspelt", "tomorow", "", "", kLimit, true},
        {"cjk", "東京", "", "%東京%", kLimit, false},
        {"very_rare", "quixotic", "", "", kLimit, true},
    };
    for (auto& c : cases)
        if (c.widens) c.match = widened_expr(s, c.query);
    for (auto& c : cases) check_same_rows(s, c);

    for (const auto& c : cases) {
        int iters = c.name == "common" || c.name == "cjk" ? 30 : 60;
        benchmark::RegisterBenchmark(("search/" + c.name).c_str(), paired(s, c, std::nullopt))
            ->Iterations(iters)
            ->Unit(benchmark::kMillisecond);
        // The same search right after a write to the store (a new message, a setting), beside
        // the raw query also made right after one: writes and the two take turns.
        if (c.name != "cjk" && c.name != "phrase")
            for (Write w : {Write::kMessage, Write::kSetting})
                benchmark::RegisterBenchmark(fmt::format("search_after_{}/{}", write_name(w), c.name).c_str(),
                                             paired(s, c, w))
                    ->Iterations(20)
                    ->Unit(benchmark::kMillisecond);
    }
    // The finder as the user types: every keystroke of a few names, a number and two words
    // found in messages, one call each. "keystroke": nothing written since the finder last
    // ran (one untimed pass first); "keystroke_after_message", "keystroke_after_phone_batch"
    // and "keystroke_after_setting": each word typed right after a write to the store (a new
    // message holding the word in a conversation that exists, stored alone or through a
    // phone's batch; a settings write), every keystroke counted and the first also apart; and
    // the reference, the plain way, which reads everything again on each call.
    static const std::vector<std::vector<std::string>> sessions = [] {
        std::vector<std::vector<std::string>> out;
        for (const char* word : {"john", "smith", "4567", "dinner", "friday"}) {
            out.emplace_back();
            for (std::size_t n = 1; n <= std::string(word).size(); ++n) out.back().emplace_back(word, n);
        }
        return out;
    }();
    static std::vector<std::string> keys, word_of_key;  // each keystroke's text, and the word it types
    for (const auto& session : sessions)
        for (const auto& key : session) {
            keys.push_back(key);
            word_of_key.push_back(session.back());
        }
    enum class Way { kUnchanged, kAfterMessage, kAfterBatch, kAfterSetting, kPlain };
    // Times each word is typed per run (the plain way's once): 40 first keystrokes after a write.
    static constexpr std::size_t kRounds = 8;
    for (Way way : {Way::kUnchanged, Way::kAfterMessage, Way::kAfterBatch, Way::kAfterSetting, Way::kPlain}) {
        const char* name = way == Way::kUnchanged      ? "finder/keystroke"
                           : way == Way::kAfterMessage ? "finder/keystroke_after_message"
                           : way == Way::kAfterBatch   ? "finder/keystroke_after_phone_batch"
                           : way == Way::kAfterSetting ? "finder/keystroke_after_setting"
                                                       : "finder/keystroke_plain";
        benchmark::RegisterBenchmark(name, [&s, way](benchmark::State& st) {
            if (way == Way::kUnchanged)
                for (const auto& q : keys) must(s.find_threads(q, 30), "find");
            std::size_t k = 0;
            std::vector<double> ms, first;
            for (auto _ : st) {
                const std::size_t at = k++ % keys.size();
                const std::string& q = keys[at];
                const bool after_change = way != Way::kUnchanged && way != Way::kPlain && q.size() == 1;
                if (after_change) {
                    st.PauseTiming();
                    write_once(s,
                               way == Way::kAfterMessage ? Write::kMessage
                               : way == Way::kAfterBatch ? Write::kBatch
                                                         : Write::kSetting,
                               word_of_key[at]);
                    st.ResumeTiming();
                }
                auto t0 = std::chrono::steady_clock::now();
                auto found = way == Way::kPlain ? store::find_threads_plain(s, q, 30, std::nullopt) : s.find_threads(q, 30);
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                if (after_change) first.push_back(ms.back());
                must(std::move(found), "find");
            }
            report(st, ms, 30);
            st.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
            if (!first.empty()) {
                std::sort(first.begin(), first.end());
                st.counters["first_p50_ms"] = first[first.size() / 2];
                st.counters["first_p95_ms"] = first[std::min(first.size() - 1, (first.size() * 95 + 99) / 100 - 1)];
                st.counters["first_max_ms"] = first.back();
            }
        })->Iterations(static_cast<int64_t>(keys.size() * (way == Way::kPlain ? 1 : kRounds)))->Unit(benchmark::kMillisecond);
    }

    velmo_bench::KeepingReporter reporter;
    velmo_bench::run_benchmarks(argc, argv, reporter);
    // Each search beside its raw query (medians of the per-call p50) against its goal: 1.5
    // times the raw query, for the very rare word twice the raw query plus 0.3 ms; and the
    // same right after a write, beside the raw query also made right after one.
    std::printf("%d messages:\n", kMessages);
    auto judge = [&](const std::string& label, const std::string& name, bool very_rare) {
        const double search = reporter.counter(name, "p50_ms");
        const double raw = reporter.counter(name, "raw_p50_ms");
        if (search <= 0 || raw <= 0) return;
        const double goal = very_rare ? 2 * raw + 0.3 : 1.5 * raw;
        std::printf("ratio %-34s p50 %8.3f ms against raw %8.3f ms: %5.2fx the raw query (goal <= %s = %.3f ms: %s)\n",
                    label.c_str(), search, raw, search / raw, very_rare ? "2x raw + 0.3 ms" : "1.5x raw", goal,
                    search <= goal ? "met" : "missed");
    };
    for (const auto& c : cases) {
        const std::string it = fmt::format("/iterations:{}", c.name == "common" || c.name == "cjk" ? 30 : 60);
        judge("search/" + c.name, "search/" + c.name + it, c.name == "very_rare");
        for (Write w : {Write::kMessage, Write::kSetting})
            judge(fmt::format("search/{} after a {}", c.name, write_name(w)),
                  fmt::format("search_after_{}/{}/iterations:20", write_name(w), c.name), c.name == "very_rare");
    }
    // The finder per keystroke (medians of the per-run p95, p50 and max) against one frame,
    // 16 ms, and beside the plain way; after a write, every keystroke of the word (p95) against
    // 1.3 times the finder's with nothing written, and the first keystroke (p95) against 2 ms.
    auto finder = [&](const char* name, std::size_t rounds, const char* key) {
        return reporter.counter(fmt::format("{}/iterations:{}", name, keys.size() * rounds), key);
    };
    const double p95 = finder("finder/keystroke", kRounds, "p95_ms"), p50 = finder("finder/keystroke", kRounds, "p50_ms");
    const double plain95 = finder("finder/keystroke_plain", 1, "p95_ms"), plain50 = finder("finder/keystroke_plain", 1, "p50_ms");
    if (p95 > 0 && plain95 > 0) {
        std::printf("ratio finder/keystroke  p95 %8.3f ms (goal <= 16 ms: %s), p50 %7.3f ms, max %7.3f ms; plain p95 %8.3f ms, "
                    "p50 %7.3f ms: %.1fx faster at p95\n",
                    p95, p95 <= 16 ? "met" : "missed", p50, finder("finder/keystroke", kRounds, "max_ms"), plain95, plain50,
                    plain95 / p95);
        for (Write w : {Write::kMessage, Write::kBatch, Write::kSetting}) {
            const std::string name = fmt::format("finder/keystroke_after_{}", write_name(w));
            const double a95 = finder(name.c_str(), kRounds, "p95_ms"), a50 = finder(name.c_str(), kRounds, "p50_ms");
            const double f95 = finder(name.c_str(), kRounds, "first_p95_ms");
            if (a95 <= 0) continue;
            std::printf("ratio finder/after a %-11s p95 %8.3f ms: %.2fx the finder's with nothing written (goal <= 1.3x: %s; "
                        "<= 16 ms: %s), p50 %7.3f ms, max %7.3f ms; first keystroke p95 %7.3f ms (goal <= 2 ms: %s), "
                        "p50 %7.3f ms, max %7.3f ms; %.1fx faster than plain at p95\n",
                        write_name(w), a95, a95 / p95, a95 <= 1.3 * p95 ? "met" : "missed", a95 <= 16 ? "met" : "missed",
                        a50, finder(name.c_str(), kRounds, "max_ms"), f95, f95 <= 2 ? "met" : "missed",
                        finder(name.c_str(), kRounds, "first_p50_ms"), finder(name.c_str(), kRounds, "first_max_ms"),
                        plain95 / a95);
        }
    }
    s.db.close();
    fs::remove_all(copy_dir());
    return 0;
}
