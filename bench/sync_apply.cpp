// Batch apply beside an independent minimal apply of the same batches into the same schema
// (bench/minimal_apply.hpp), onto a store that stays empty and onto a copy of a store of
// 1,000,000 messages; and the wipe of the phone mirror beside a raw VACUUM of the same file.
//
// Apply: 100,000 "Up" events (VELMOD_BENCH_MESSAGES for another number) over 2,000
// conversations (one in ten carrying a contact name), in batches of 200 as a phone sends
// them, into the store's existing conversations. The empty store holds those conversations
// and no message: each batch's messages are taken out again after it (untimed), so every
// batch meets an empty store. The large store grows from 1,000,000 to 1,100,000. Batch
// apply also runs with the store's write notes (the pre-update hook the caches read) off,
// which is what they cost. The ratio lines compare the medians of the same run, in time and
// in CPU time; wal_pages counts the pages each side's commits wrote.
// Wipe: a file of 1,000,000 messages (with parts, names, snapshots and read marks);
// wipe_mirror on one copy, "VACUUM" on another.
// The store's pre-update hook, to switch it off for one figure.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratio.hpp"
#include "bench/bench_store.hpp"
#include "bench/minimal_apply.hpp"
#include "store/store.hpp"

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

// Removes a folder when the program ends.
struct RemoveAtExit {
    fs::path dir;
    ~RemoveAtExit() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// A closed store holding the large store's conversations, their members and names, and no
// message; made once per process.
const fs::path& empty_template() {
    static const fs::path file = [] {
        fs::path dir = fresh_dir("empty-template");
        static RemoveAtExit cleanup{dir};
        fs::path f = dir / "replica.db";
        Store s = open_store(f);
        check(s.db.exec("BEGIN"));
        velmo_bench::add_conversations(s, kConversations, 10);
        check(s.db.exec("COMMIT"));
        check(s.ensure_fts());
        check(s.set_setting("fts_synced_v2", "1"));
        check(s.db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        return f;
    }();
    return file;
}

// The folder a run works in: a copy of the empty store (size 0) or of the large one (size 1).
fs::path store_dir(int64_t size, const std::string& name) {
    return velmo_bench::copy_into_fresh_dir(size == 0 ? empty_template() : velmo_bench::history_store(kHistory, kConversations),
                                            name);
}

// Counts the pages the connection's commits write to the write-ahead log, and checkpoints
// as the store's own setting (wal_autocheckpoint=16000) does, which this hook replaces.
struct WalCount {
    int64_t pages = 0;
    int last = 0;
    static int hook(void* self, sqlite3* db, const char* name, int frames) {
        auto* w = static_cast<WalCount*>(self);
        w->pages += frames >= w->last ? frames - w->last : frames;
        w->last = frames;
        if (frames >= 16000) {
            sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        return SQLITE_OK;
    }
};

// Runs `apply` on each batch, timing only that; on the empty store (size 0) each batch's
// messages are taken out again afterwards.
template <class Apply>
void run_batches(benchmark::State& state, const std::string& name, Apply apply_one, bool notes = true) {
    const Data& d = data();
    const bool stay_empty = state.range(0) == 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = store_dir(state.range(0), name);
        {
            Store s = open_store(dir / "replica.db");
            velmo_bench::as_before_when_asked(s);
            if (!notes) sqlite3_preupdate_hook(s.db.raw(), nullptr, nullptr);
            WalCount wal;
            sqlite3_wal_hook(s.db.raw(), &WalCount::hook, &wal);
            auto apply = apply_one(s);
            int64_t pages = 0;
            for (const auto& batch : d.batches) {
                const int64_t before = wal.pages;
                state.ResumeTiming();
                apply(batch);
                state.PauseTiming();
                pages += wal.pages - before;
                if (stay_empty)
                    check(s.db.exec("DELETE FROM messages; INSERT INTO fts_messages(fts_messages) VALUES('delete-all')"));
            }
            state.counters["wal_pages"] = static_cast<double>(pages);
        }
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.conversation_of.size()));
}

// state.range(0): the store (0 empty, 1 the large store); state.range(1): 1 with the store's
// write notes, 0 without.
void BM_ApplyBatch(benchmark::State& state) {
    run_batches(
        state, "apply",
        [](Store& s) {
            return [&s](const std::vector<vsync::SyncEv>& batch) {
                auto r = s.apply_batch(kDevice, batch, kStart);
                if (!r) check(std::move(r).error());
            };
        },
        state.range(1) == 1);
}

// state.range(0): the store (0 empty, 1 the large store).
void BM_MinimalApply(benchmark::State& state) {
    run_batches(state, "minimal", [](Store& s) {
        return [m = std::make_shared<velmo_bench::MinimalApply>(s, kDevice)](const std::vector<vsync::SyncEv>& batch) {
            m->apply(batch, kStart);
        };
    });
}

// ---- wipe -------------------------------------------------------------------

constexpr int kWipeMessages = 1000000;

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
        velmo_bench::add_conversations(s, kConversations, 1);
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

BENCHMARK(BM_MinimalApply)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ApplyBatch)->Args({0, 1})->Args({1, 1})->Args({1, 0})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RawVacuum)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WipeMirror)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    velmo_bench::KeepingReporter reporter;
    velmo_bench::run_benchmarks(argc, argv, reporter);
    const double apply = reporter.seconds("BM_ApplyBatch/0/1/iterations:1");
    const double apply_large = reporter.seconds("BM_ApplyBatch/1/1/iterations:1");
    const double apply_large_quiet = reporter.seconds("BM_ApplyBatch/1/0/iterations:1");
    const double minimal = reporter.seconds("BM_MinimalApply/0/iterations:1");
    const double minimal_large = reporter.seconds("BM_MinimalApply/1/iterations:1");
    velmo_bench::print_ratio("apply 1M / minimal 1M", apply_large, minimal_large, 0.9);
    velmo_bench::print_ratio("apply / minimal, empty", apply, minimal, 0.9);
    // The write notes' share of apply onto the large store: apply without them against with.
    velmo_bench::print_ratio("apply 1M, notes' cost", apply_large, apply_large_quiet, 0.97);
    // The same in CPU time of the applying thread: without the waits for the disk, which on a
    // loaded machine move the times above by more than the gaps they measure.
    auto cpu = [&](const char* name) { return reporter.cpu_seconds(name); };
    velmo_bench::print_ratio("CPU apply 1M / minimal", cpu("BM_ApplyBatch/1/1/iterations:1"),
                             cpu("BM_MinimalApply/1/iterations:1"), 0.9);
    velmo_bench::print_ratio("CPU apply / min, empty", cpu("BM_ApplyBatch/0/1/iterations:1"),
                             cpu("BM_MinimalApply/0/iterations:1"), 0.9);
    velmo_bench::print_ratio("CPU apply 1M, notes", cpu("BM_ApplyBatch/1/1/iterations:1"),
                             cpu("BM_ApplyBatch/1/0/iterations:1"), 0.97);
    if (apply > 0 && apply_large > 0 && minimal > 0 && minimal_large > 0)
        std::printf("figure 1M against the empty store: apply %.2fx, minimal %.2fx (no goal: the schema's growth)\n",
                    apply / apply_large, minimal / minimal_large);
    return 0;
}
