// Backups of a large store: 200,000 messages with 1 GiB of attachments (VELMO_BENCH_MESSAGES
// and VELMO_BENCH_ATTACH_MB change the size; the store and its files are kept in TMPDIR and
// built on the first run).
//
//   export      autobackup::make_backup into a folder (gathering, archive, Argon2id, sealing)
//   seal        raw XChaCha20-Poly1305 in 1 MiB chunks over the same archive bytes
//   copy        a plain copy of the same archive bytes
//   restore     the backup into an empty store, then again into the same store (all present)
//
// Printed after the runs: export against seal + copy (both of which an export does), the
// store lock's hold during an export beside the export's length (a probe thread takes the
// lock every few milliseconds and records its longest wait), peak memory of an export and of
// a restore (each alone in a child process) beside data.json's size, and restore rates.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "backup/backup2.hpp"
#include "backup/backup2_zip.hpp"
#include "bench/bench_ratio.hpp"
#include "bench/bench_store.hpp"
#include "desktop/app.hpp"
#include "desktop/autobackup.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;
namespace backup2 = velmo_core::backup2;
namespace crypto = velmo_core::crypto;
namespace autobackup = velmo_desktop::autobackup;
namespace files = velmo_platform::files;
using velmo_bench::check;

namespace {

constexpr std::string_view kPass = "a long enough passphrase";

// An unset or empty variable gives the fallback. Parsing stops at the first character that is not
// part of a decimal number, so "500" gives 500, "200k" gives 200 and plain words give 0.
long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

const long kMessages = env_number("VELMO_BENCH_MESSAGES", 200'000);
const long kAttachMb = env_number("VELMO_BENCH_ATTACH_MB", 1024);
// Messages are dealt out evenly over these, so the default 200,000 messages put 50 in each
// conversation.
constexpr long kThreads = 4000;
// Exactly 1 MiB, which lets kAttachMb serve both as the number of files and as their total size in
// MiB.
constexpr std::size_t kFileBytes = 1 << 20;

// Both sizes are part of the name, so changing either variable builds a separate store instead of
// reusing one of the wrong size.
fs::path data_dir() {
    return fs::temp_directory_path() / fmt::format("velmod-bench-backup-{}-{}", kMessages, kAttachMb);
}
fs::path work_dir() {
    // Made on the first call and kept for the life of the process, so every caller shares one
    // folder. Forked children inherit the same path because prepare_files has already called this
    // in the parent.
    static fs::path w = velmo_bench::fresh_dir("backup-work");
    return w;
}

// The synthetic store: messages in conversations, one 1 MiB file per attached part.
void build_store() {
    const fs::path dir = data_dir();
    // The marker is written last, after the commit. A build that was interrupted lacks it, so the
    // next run wipes the folder and starts again.
    if (fs::exists(dir / "complete")) return;
    std::fprintf(stderr, "bench_backup: building %ld messages and %ld MiB of attachments (once)...\n", kMessages,
                 kAttachMb);
    fs::remove_all(dir);
    fs::create_directories(dir / "files");
    velmo_core::Store s = velmo_bench::open_store(dir / "replica.db");
    // SQLite does not wait for the disk with this setting, which makes the bulk load faster. It
    // has to come before BEGIN, since the level cannot be changed inside a transaction. The single
    // transaction then spares a commit for each row.
    check(s.db.exec("PRAGMA synchronous=OFF"));
    check(s.db.exec("BEGIN"));
    {
        auto th = s.db.prepare("INSERT INTO threads(id,key,title,last_ts,last_snippet,nickname) VALUES(?1,?2,'',0,'',?3)");
        auto mem = s.db.prepare("INSERT INTO thread_members(thread_id,address_norm,address_raw) VALUES(?1,?2,?3)");
        check(th);
        check(mem);
        // Ids are given explicitly as 1 to kThreads, so the message loop can work out a thread_id
        // without looking it up.
        for (long t = 1; t <= kThreads; ++t) {
            const std::string number = velmo_bench::phone_number(static_cast<int>(t));
            // A statement that has already run must be reset before SQLite accepts new bindings
            // for it.
            th->reset();
            th->bind_all(static_cast<int64_t>(t), number, t % 7 == 0 ? std::string("Friend") : std::string());
            check(th->run());
            mem->reset();
            mem->bind_all(static_cast<int64_t>(t), number, number);
            check(mem->run());
        }
    }
    // The fixed seed makes the generator yield the same sequence on every build, so stores of
    // equal size are comparable between machines.
    std::mt19937_64 rng(7);
    auto ins = s.db.prepare(
        "INSERT INTO messages(thread_id,direction,status,address_norm,body,ts,read,dedupe_hash,starred) "
        "VALUES(?1,?2,?3,?4,?5,?6,1,?7,?8)");
    check(ins);
    for (long i = 0; i < kMessages; ++i) {
        // Round robin over the conversations: i = 0 goes to 1, i = 3999 to 4000 and i = 4000 back
        // to 1.
        const long t = 1 + i % kThreads;
        ins->reset();
        // One message in three is sent and the rest are received. Timestamps are one second apart,
        // and i + 1 gives each row its own dedupe_hash, so no two messages look like duplicates.
        ins->bind_all(static_cast<int64_t>(t), i % 3 == 0 ? 1 : 0, i % 3 == 0 ? "sent" : "received",
                      velmo_bench::phone_number(static_cast<int>(t)), velmo_bench::short_body(rng),
                      int64_t{1'600'000'000'000} + int64_t{i} * 1000, static_cast<int64_t>(i + 1), i % 50 == 0 ? 1 : 0);
        check(ins->run());
    }
    auto part = s.db.prepare("INSERT INTO parts(message_id,seq,mime,name,size,path,w,h) VALUES(?1,0,'image/jpeg',?2,?3,?4,0,0)");
    check(part);
    std::string bytes(kFileBytes, '\0');
    for (long f = 0; f < kAttachMb; ++f) {
        // Random bytes hardly compress, so the attachments keep their full weight in the archive.
        for (auto& c : bytes) c = static_cast<char>(rng());
        const fs::path p = dir / "files" / fmt::format("{}.jpg", f);
        // The stream is a temporary, so the file is closed at the end of this statement, before
        // the row that points to it is inserted.
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        part->reset();
        // Spreads the attachments over the messages, relying on row ids that start at 1 in a new
        // table. File 0 goes to message 1, file 1 to message 98 and file 1023 to message 99,232,
        // so with the default sizes no message gets two.
        part->bind_all(static_cast<int64_t>(1 + (f * 97) % kMessages), fmt::format("{}.jpg", f),
                       static_cast<int64_t>(bytes.size()), p.string());
        check(part->run());
    }
    check(s.db.exec("COMMIT"));
    std::ofstream(dir / "complete") << "1";
}

// Opens its own connection to the database. The home folder is separate from it, so exports can
// read the lasting store while the app's home is the scratch folder.
std::shared_ptr<velmo_desktop::app::AppState> app_on(const fs::path& db, const fs::path& home) {
    auto app = std::make_shared<velmo_desktop::app::AppState>();
    app->config.home = home;
    app->store = std::make_shared<velmo_core::SharedStore>(velmo_bench::open_store(db));
    return app;
}

// One backup made for the references and the restores, and its archive in the clear.
fs::path made_backup() { return work_dir() / "made.velmobak"; }
fs::path plain_archive() { return work_dir() / "plain.zip"; }

// Must run before the benchmarks: sealing and copying read the plain archive, and restoring reads
// the sealed backup. The archive is the last file made, so its presence means that both are there.
void prepare_files() {
    if (fs::exists(plain_archive())) return;
    auto app = app_on(data_dir() / "replica.db", work_dir());
    auto r = autobackup::make_backup(*app, work_dir() / "made", kPass, 0);
    if (!r) {
        fmt::print(stderr, "export failed: {}\n", r.error().message);
        std::abort();
    }
    // make_backup picks the file name itself, so the result is moved to a fixed path that the
    // other functions can find.
    fs::rename(work_dir() / "made" / r->name, made_backup());
    check(backup2::decrypt_file(made_backup(), crypto::as_bytes(kPass), plain_archive()));
}

// Stops the whole program on failure, since a timing without its input would mean nothing.
files::File open_in(const fs::path& p) {
    std::error_code ec;
    files::File f = files::open(p, files::Open::read, ec);
    if (ec) std::abort();
    return f;
}
files::File open_out(const fs::path& p) {
    std::error_code ec;
    files::File f = files::open(p, files::Open::write_truncate, ec);
    if (ec) std::abort();
    return f;
}

// ---- Benchmarks --------------------------------------------------------------------

double g_lock_hold_ms = -1, g_probe_wait_ms = -1, g_export_ms = -1;

void BM_Export(benchmark::State& state) {
    auto app = app_on(data_dir() / "replica.db", work_dir());
    int64_t stamp = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        // A plain integer is enough: only the probe writes it while running, and it is read after
        // the join.
        int64_t worst = 0;
        // A page worker that wants the store now and then while the export runs.
        std::thread probe([&] {
            while (!done) {
                const int64_t t0 = velmo_platform::clock::monotonic_ms();
                { auto s = app->lock_store(); }
                // The inner braces release the lock before this reading and before the sleep, so
                // the probe does not keep the store from the export while it rests.
                worst = std::max(worst, velmo_platform::clock::monotonic_ms() - t0);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const int64_t t0 = velmo_platform::clock::monotonic_ms();
        auto r = autobackup::make_backup(*app, work_dir() / "out", kPass, stamp += 1000);
        const int64_t t1 = velmo_platform::clock::monotonic_ms();
        // The probe is stopped and joined before the result is checked, because leaving the loop
        // with a joinable thread would terminate the program. The join can last a probe's sleep of
        // 5 ms, so t1 is taken first and g_export_ms leaves that out, while the benchmark's own
        // time includes it.
        done = true;
        probe.join();
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            break;
        }
        // Keeps the second gathering and the removal of the output out of the export's time.
        state.PauseTiming();
        // The lock is held by the gathering alone: timed on its own.
        const int64_t g0 = velmo_platform::clock::monotonic_ms();
        auto in = autobackup::gather(*app, 0);
        g_lock_hold_ms = static_cast<double>(velmo_platform::clock::monotonic_ms() - g0);
        g_probe_wait_ms = static_cast<double>(worst);
        g_export_ms = static_cast<double>(t1 - t0);
        state.counters["lock_ms"] = g_lock_hold_ms;
        state.counters["probe_wait_ms"] = g_probe_wait_ms;
        fs::remove(work_dir() / "out" / r->name);
        state.ResumeTiming();
    }
}

// Reads, seals and writes chunk by chunk with two reused buffers, so the figure includes the file
// work as well as the cipher.
void BM_Seal(benchmark::State& state) {
    std::vector<uint8_t> in(backup2::kChunk), out(backup2::kSealedChunk);
    crypto::Key32 key{};
    (void)crypto::random_bytes(key);
    for (auto _ : state) {
        files::File src = open_in(plain_archive());
        files::File dst = open_out(work_dir() / "sealed.bin");
        uint32_t counter = 0;
        for (;;) {
            auto n = backup2::read_full(src, in);
            if (!n || *n == 0) break;
            crypto::Nonce24 nonce{};
            nonce[22] = static_cast<uint8_t>(counter++);
            // Cut to the bytes read plus the tag, so a short last chunk writes no stale bytes from
            // the chunk before it.
            std::span<uint8_t> o(out.data(), *n + crypto::kAeadTag);
            check(crypto::xaead_seal_into(key, nonce, {}, crypto::ByteView(in.data(), *n), o));
            if (dst.write_all(std::span<const uint8_t>(o.data(), o.size()))) std::abort();
            // A partly filled buffer means the end of the archive. When the length is an exact
            // multiple of the chunk, the empty read above ends the loop instead.
            if (*n < in.size()) break;
        }
        // The sync makes the time include getting the data to disk, not just into the system's
        // cache. BM_Copy does the same, so the two references can be added.
        if (dst.sync() || dst.close()) std::abort();
    }
    fs::remove(work_dir() / "sealed.bin");
}

// Uses the same chunk size, reads and final sync as BM_Seal, so the difference between them is
// mainly the cost of sealing.
void BM_Copy(benchmark::State& state) {
    std::vector<uint8_t> buf(backup2::kChunk);
    for (auto _ : state) {
        files::File src = open_in(plain_archive());
        files::File dst = open_out(work_dir() / "copy.bin");
        for (;;) {
            auto n = backup2::read_full(src, buf);
            if (!n || *n == 0) break;
            if (dst.write_all(std::span<const uint8_t>(buf.data(), *n))) std::abort();
        }
        if (dst.sync() || dst.close()) std::abort();
    }
    fs::remove(work_dir() / "copy.bin");
}

// Arg 0: into an empty store; 1: into a store that already holds everything.
void BM_Restore(benchmark::State& state) {
    const bool again = state.range(0) == 1;
    const fs::path home = work_dir() / (again ? "again" : "empty");
    uint32_t messages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The empty case starts from a new folder in each iteration. The duplicate case needs one
        // only when its store does not exist yet, and later iterations reuse the filled one.
        const bool fresh = !again || !fs::exists(home / "replica.db");
        if (fresh) {
            fs::remove_all(home);
            fs::create_directories(home);
        }
        // Held in an optional so that the store can be closed at a chosen point, while the timer
        // is paused.
        std::optional<velmo_core::SharedStore> shared(std::in_place, velmo_bench::open_store(home / "replica.db"));
        if (again && fresh) {  // the first restore of this store is not timed
            auto first = backup2::restore_backup(*shared, made_backup(), crypto::as_bytes(kPass), home / "restored",
                                                 home / "tmp", {});
            (void)first;
        }
        state.ResumeTiming();
        auto r = backup2::restore_backup(*shared, made_backup(), crypto::as_bytes(kPass), home / "restored",
                                         home / "tmp", {});
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            break;
        }
        // The sum counts the messages handled in both cases: they are mostly imported in the first
        // and already present in the second. main divides it by the time to get a rate.
        messages = r->imported + r->already_present;
        state.PauseTiming();
        // Closes the database before its folder is deleted, and outside the measured time.
        shared.reset();
        if (!again) fs::remove_all(home);
        state.ResumeTiming();
    }
    state.counters["messages"] = messages;
}

// The fixed count also adds "/iterations:1" to the benchmark's name. main looks results up by that
// full name, so changing the count here means changing the lookups there.
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Restore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// The peak resident memory (KiB) of `work` run alone in a child process.
template <class F>
long child_peak_kib(F work) {
    // Peak memory is a high-water mark that does not fall again within a process. Each job
    // therefore gets a child of its own, or a large peak would hide a smaller one after it.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Leaving through _exit afterwards skips the exit handlers and buffered output inherited
        // from the parent, which would otherwise be run or printed a second time.
        work();
        ::_exit(0);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    // wait4 filled this in for that one child, so an earlier child's peak cannot leak into the
    // figure. Linux reports it in KiB.
    return ru.ru_maxrss;
}

// Adds up the bytes the reader yields, 64 KiB at a time, so the entry is not held in memory whole.
// Gives 0 when the archive or the entry cannot be opened.
uint64_t data_json_size() {
    auto z = backup2::zip::Reader::open(plain_archive());
    if (!z || !z->index() || !z->open_entry("data.json")) return 0;
    std::vector<uint8_t> buf(1 << 16);
    uint64_t total = 0;
    for (;;) {
        auto n = z->read(buf);
        if (!n || *n == 0) break;
        total += *n;
    }
    return total;
}

}  // namespace

// The order matters: the store feeds the backup, the backup feeds the benchmarks, and the summary
// needs their recorded times. The memory runs come afterwards, in child processes.
int main(int argc, char** argv) {
    build_store();
    prepare_files();
    velmo_bench::KeepingReporter reporter;
    velmo_bench::run_benchmarks(argc, argv, reporter);

    const double exp = reporter.seconds("BM_Export/iterations:1");
    const double seal = reporter.seconds("BM_Seal/iterations:1");
    const double copy = reporter.seconds("BM_Copy/iterations:1");
    const double archive_mb = static_cast<double>(fs::file_size(plain_archive())) / 1048576.0;
    std::printf("archive %.0f MiB, %ld messages\n", archive_mb, kMessages);
    // Both references must have run, as a benchmark filter can leave them out, and each is used as
    // a divisor.
    if (seal > 0 && copy > 0) {
        std::printf("reference seal %.0f MiB/s, copy %.0f MiB/s; export %.0f MiB/s\n", archive_mb / seal,
                    archive_mb / copy, archive_mb / exp);
        velmo_bench::print_ratio("export vs seal + copy", exp, seal + copy, 0.7);
    }
    // The value stays at -1 when the export did not run or failed, and the line is then left out.
    if (g_export_ms >= 0)
        std::printf("store lock: held %.0f ms (the gathering) of a %.0f ms export; a page worker waited at most %.0f ms\n",
                    g_lock_hold_ms, g_export_ms, g_probe_wait_ms);

    const uint64_t data_bytes = data_json_size();
    // The store is opened inside the child, because an SQLite connection must not be carried
    // across a fork.
    const long export_kib = child_peak_kib([] {
        auto app = app_on(data_dir() / "replica.db", work_dir());
        auto r = autobackup::make_backup(*app, work_dir() / "rss", kPass, 1);
        if (r) fs::remove(work_dir() / "rss" / r->name);
    });
    const long restore_kib = child_peak_kib([] {
        const fs::path home = work_dir() / "rss-restore";
        fs::remove_all(home);
        fs::create_directories(home);
        velmo_core::SharedStore shared(velmo_bench::open_store(home / "replica.db"));
        (void)backup2::restore_backup(shared, made_backup(), crypto::as_bytes(kPass), home / "restored", home / "tmp", {});
        fs::remove_all(home);
    });
    std::printf("peak memory: export %.0f MiB, restore %.0f MiB; data.json %.0f MiB\n", export_kib / 1024.0,
                restore_kib / 1024.0, static_cast<double>(data_bytes) / 1048576.0);

    // The loop value equals the benchmark's argument, so 1 looks up "BM_Restore/1/iterations:1".
    // As an example of the rate, 200,000 messages in 50 s print as 4000 messages/s.
    for (int again = 0; again < 2; ++again) {
        const std::string name = fmt::format("BM_Restore/{}/iterations:1", again);
        const double t = reporter.seconds(name);
        const double n = reporter.counter(name, "messages");
        if (t > 0 && n > 0)
            std::printf("restore %s: %.0f messages/s (%.1f s)\n", again ? "as duplicates" : "into an empty store", n / t, t);
    }
    // Removes the scratch files only. The built store lives in data_dir and stays for the next
    // run.
    fs::remove_all(work_dir());
    return 0;
}
