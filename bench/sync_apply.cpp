// Batch apply beside raw inserts of the same rows into the same schema, onto an empty store
// and onto a copy of a store of 1,000,000 messages; and the wipe of the phone mirror beside
// a raw VACUUM of the same file.
//
// Apply: 100,000 "Up" events (VELMOD_BENCH_MESSAGES for another number) over 2,000
// conversations (one in ten carrying a contact name), in batches of 200 as a phone sends
// them; onto the large store they land in its existing conversations. The raw run writes the same message rows (provider, channel, state
// columns and duplicate hash included) with one prepared INSERT, 200 per transaction, into
// conversations made beforehand, and indexes each transaction's rows with one INSERT ...
// SELECT into the full-text table, as batch apply does. The ratio lines compare the medians
// of the same run: apply against raw at each size, and apply's rate onto the large store
// against its rate onto the empty one.
// Wipe: a file of 1,000,000 messages (with parts, names, snapshots and read marks);
// wipe_mirror on one copy, "VACUUM" on another.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratio.hpp"
#include "bench/bench_store.hpp"
#include "core/store.hpp"

namespace fs = std::filesystem;
using velmo_core::Store;
namespace vsync = velmo_core::sync;

namespace {

constexpr int kConversations = 2000;
constexpr int kMessages = 100000;
constexpr int kBatch = 200;
constexpr int kHistory = 1000000;
constexpr int64_t kStart = 1700000000000;
constexpr const char* kDevice = velmo_bench::kHistoryDevice;

std::string number(int i) { return velmo_bench::phone_number(i); }

// A longer text over a wider vocabulary (made-up words of two to four syllables), as a
// year of real messages has.
std::string varied_body(std::mt19937_64& rng) { return velmo_bench::history_body(rng); }

using Data = velmo_bench::PhoneBatches;

const Data& data() {
    static const Data d =
        velmo_bench::phone_batches(velmo_bench::messages_from_env(kMessages), kConversations, kBatch, kStart, 5000);
    return d;
}

using velmo_bench::check;
using velmo_bench::fresh_dir;
using velmo_bench::open_store;

// The folder a run works in: empty (size 0), or holding a copy of the large store (size 1).
fs::path store_dir(int64_t size, const std::string& name) {
    if (size == 0) return fresh_dir(name);
    return velmo_bench::copy_into_fresh_dir(velmo_bench::history_store(kHistory, kConversations), name);
}

// state.range(0): the store's size (0 empty, 1 the large store). state.range(1) 0: the
// rows exactly as batch apply stores them, duplicate hash included; 1: the same rows with
// a rising number in place of the hash, the earlier reference (an index filled in order
// costs less than one filled at random places).
void BM_RawInsert(benchmark::State& state) {
    const Data& d = data();
    const bool rising_hash = state.range(1) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = store_dir(state.range(0), "raw");
        {
            Store s = open_store(dir / "replica.db");
            check(s.db.exec("BEGIN"));
            for (int c = 0; c < kConversations; ++c) {
                auto st = s.db.prepare(
                    "INSERT OR IGNORE INTO threads(id,key,title,created_ts,last_ts) VALUES(?1,?2,?2,0,0)");
                st->bind(1, int64_t{c + 1}).bind(2, number(c));
                check(st->run());
                auto mt = s.db.prepare(
                    "INSERT OR IGNORE INTO thread_members(thread_id,address_norm,address_raw) VALUES(?1,?2,?2)");
                mt->bind(1, int64_t{c + 1}).bind(2, number(c));
                check(mt->run());
            }
            // The rows of a transaction go into the full-text index together, not one by one.
            auto trigger = s.db.query_text("SELECT sql FROM sqlite_master WHERE name='messages_ai'");
            if (!trigger || !trigger->has_value()) std::abort();
            check(s.db.exec("DROP TRIGGER messages_ai"));
            check(s.db.exec("COMMIT"));
            auto ins = s.db.prepare(
                "INSERT INTO messages(thread_id,provider_kind,provider_id,direction,status,address_norm,body,ts,read,"
                "sub_id,parts,dedupe_hash,channel,starred,deleted_ts) "
                "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,1,?11,?12,?13,0)");
            auto index = s.db.prepare("INSERT INTO fts_messages(rowid, body) SELECT id, body FROM messages "
                                      "WHERE id BETWEEN ?1 AND ?2 ORDER BY id");
            const std::string kind = vsync::provider_kind(kDevice);
            std::vector<int64_t> hashes;
            for (const auto& batch : d.batches)
                for (const auto& ev : batch) {
                    const auto& m = *std::get<vsync::SyncEv::Up>(ev.value).msg;
                    hashes.push_back(rising_hash ? m.r * 7919
                                                 : velmo_core::store::dedupe_hash(m.addrs[0], m.ts, m.body, m.out,
                                                                                  fmt::format("{}:{}", kDevice, m.r)));
                }
            std::size_t i = 0;
            state.ResumeTiming();
            for (const auto& batch : d.batches) {
                check(s.db.exec("BEGIN"));
                int64_t first = 0;
                for (const auto& ev : batch) {
                    const auto& m = *std::get<vsync::SyncEv::Up>(ev.value).msg;
                    ins->bind(1, int64_t{d.conversation_of[i] + 1})
                        .bind(2, kind)
                        .bind(3, m.r)
                        .bind(4, m.out)
                        .bind(5, m.st)
                        .bind(6, m.addrs[0])
                        .bind(7, m.body)
                        .bind(8, m.ts)
                        .bind(9, m.read)
                        .bind(10, m.sub)
                        .bind(11, hashes[i])
                        .bind(12, m.ch)
                        .bind(13, m.star);
                    check(ins->run());
                    ins->reset();
                    if (!first) first = s.db.last_insert_rowid();
                    ++i;
                }
                index->bind(1, first).bind(2, s.db.last_insert_rowid());
                check(index->run());
                index->reset();
                check(s.db.exec("COMMIT"));
            }
            state.PauseTiming();
            check(s.db.exec(**trigger));
        }
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.conversation_of.size()));
}

// state.range(0): the store's size (0 empty, 1 the large store).
void BM_ApplyBatch(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = store_dir(state.range(0), "apply");
        {
            Store s = open_store(dir / "replica.db");
            velmo_bench::as_before_when_asked(s);
            state.ResumeTiming();
            for (const auto& batch : d.batches) {
                auto r = s.apply_batch(kDevice, batch, kStart);
                if (!r) check(std::move(r).error());
            }
            state.PauseTiming();
        }
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.conversation_of.size()));
}

// ---- wipe -------------------------------------------------------------------

constexpr int kWipeMessages = 1000000;

// Removes a folder when the program ends.
struct RemoveAtExit {
    fs::path dir;
    ~RemoveAtExit() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// A closed database of 1,000,000 phone messages, made once; each run works on a copy.
const fs::path& wipe_template() {
    static const fs::path file = [] {
        fs::path dir = fresh_dir("wipe-template");
        static RemoveAtExit cleanup{dir};
        fs::path f = dir / "replica.db";
        Store s = open_store(f);
        std::mt19937_64 rng(99);
        // The index is built once at the end: row by row, its merges of very common terms
        // would take far longer than everything measured here.
        auto trigger = s.db.query_text("SELECT sql FROM sqlite_master WHERE name='messages_ai'");
        if (!trigger || !trigger->has_value()) std::abort();
        check(s.db.exec("DROP TRIGGER messages_ai"));
        check(s.db.exec("BEGIN"));
        for (int c = 0; c < kConversations; ++c) {
            auto st = s.db.prepare("INSERT INTO threads(id,key,title,created_ts,last_ts) VALUES(?1,?2,?2,0,0)");
            st->bind(1, int64_t{c + 1}).bind(2, number(c));
            check(st->run());
            auto mt = s.db.prepare("INSERT INTO thread_members(thread_id,address_norm,address_raw) VALUES(?1,?2,?2)");
            mt->bind(1, int64_t{c + 1}).bind(2, number(c));
            check(mt->run());
            auto nm = s.db.prepare("INSERT INTO sync_names(address_norm,name) VALUES(?1,?2)");
            nm->bind(1, number(c)).bind(2, fmt::format("Contact {}", c));
            check(nm->run());
        }
        auto ins = s.db.prepare(
            "INSERT INTO messages(thread_id,provider_kind,provider_id,direction,status,address_norm,body,ts,read,"
            "dedupe_hash) VALUES(?1,?2,?3,?4,'received',?5,?6,?7,1,?3)");
        auto part = s.db.prepare("INSERT INTO parts(message_id,mime,path) VALUES(?1,'image/jpeg',?2)");
        const std::string kind = vsync::provider_kind(kDevice);
        for (int i = 0; i < kWipeMessages; ++i) {
            int c = static_cast<int>(rng() % kConversations);
            ins->bind(1, int64_t{c + 1})
                .bind(2, kind)
                .bind(3, int64_t{i})
                .bind(4, static_cast<int64_t>(rng() % 2))
                .bind(5, number(c))
                .bind(6, varied_body(rng))
                .bind(7, kStart + int64_t{i} * 1000);
            check(ins->run());
            ins->reset();
            if (i % 100 == 0) {
                part->bind(1, s.db.last_insert_rowid()).bind(2, fmt::format("media/{}.jpg", i));
                check(part->run());
                part->reset();
            }
            if (i % 50000 == 49999) check(s.db.exec("COMMIT; BEGIN"));
        }
        check(s.db.exec("COMMIT"));
        check(s.db.exec(**trigger));
        check(s.db.exec("INSERT INTO fts_messages(fts_messages) VALUES('rebuild')"));
        check(s.save_peer(kDevice, "Phone", std::string(64, 'a'), 1));
        check(s.put_pushed(kDevice, "calls", "[]", 1));
        check(s.db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        return f;
    }();
    return file;
}

fs::path copy_of_template(const std::string& name) {
    fs::path dir = fresh_dir(name);
    fs::copy_file(wipe_template(), dir / "replica.db");
    return dir;
}

void BM_RawVacuum(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = copy_of_template("vacuum");
        {
            Store s = open_store(dir / "replica.db");
            state.counters["file_MB"] = static_cast<double>(fs::file_size(dir / "replica.db")) / 1e6;
            state.ResumeTiming();
            check(s.db.exec("VACUUM"));
            state.PauseTiming();
        }
        fs::remove_all(dir);
        state.ResumeTiming();
    }
}

void BM_WipeMirror(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = copy_of_template("wipe");
        {
            Store s = open_store(dir / "replica.db");
            state.ResumeTiming();
            check(s.wipe_mirror());
            state.PauseTiming();
            state.counters["file_MB_after"] = static_cast<double>(fs::file_size(dir / "replica.db")) / 1e6;
        }
        fs::remove_all(dir);
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_RawInsert)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ApplyBatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RawVacuum)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WipeMirror)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    velmo_bench::KeepingReporter reporter;
    velmo_bench::run_benchmarks(argc, argv, reporter);
    const double apply = reporter.seconds("BM_ApplyBatch/0/iterations:1");
    const double apply_large = reporter.seconds("BM_ApplyBatch/1/iterations:1");
    velmo_bench::print_ratio("apply, same rows", apply, reporter.seconds("BM_RawInsert/0/0/iterations:1"), 0.7);
    velmo_bench::print_ratio("apply, rising hash", apply, reporter.seconds("BM_RawInsert/0/1/iterations:1"), 0.7);
    velmo_bench::print_ratio("apply 1M, same rows", apply_large, reporter.seconds("BM_RawInsert/1/0/iterations:1"),
                             0.7);
    velmo_bench::print_ratio("apply 1M against empty", apply_large, apply, 0.8);
    velmo_bench::print_ratio("raw 1M against empty", reporter.seconds("BM_RawInsert/1/0/iterations:1"),
                             reporter.seconds("BM_RawInsert/0/0/iterations:1"), 0.8);
    return 0;
}
