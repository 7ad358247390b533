// Peak memory of restoring a plain backup archive whose data.json is 4 MiB, each restore alone
// in a child process (its peak resident set), beside the same restore of an honest backup with
// a data.json of the same size (messages in conversations, with their conversation settings).
// The archives are written by a child too, so that the restores start from a small process.
//
//   honest           the reference: 4 MiB of ordinary messages and threads
//   empty            a backup of an empty store: the floor of every figure
//   threads_zeros    a `threads` list of bare zeros (a few KiB of archive): refused
//   blocked_zeros    the same for `blocked`
//   threads_many     4 MiB of well-formed threads of conversations the store does not have
//   rules_many       4 MiB of well-formed rules, of which the merge looks at the first 1,000
//
// Printed after the runs: each peak beside the reference's, with the goal of at most 2x.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "backup/backup2.hpp"
#include "backup/backup2_zip.hpp"
#include "bench/bench_ratio.hpp"
#include "bench/bench_store.hpp"
#include "core/crypto.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;
namespace backup2 = velmo_core::backup2;
using velmo_bench::check;

namespace {

constexpr std::size_t kData = 4 << 20;

struct Case {
    const char* name;
    std::string (*data)();
};

// The empty data.json with `list` filled by `item` repeated up to kData bytes in all.
std::string filled(const std::string& list, const std::string& item) {
    backup2::DataV2 d;
    d.created = 1;
    d.app = "1.14.0";
    std::string text = backup2::write_data_json(d);
    const std::string key = "\"" + list + "\":[";
    std::string items = item;
    while (!item.empty() && text.size() + items.size() + 1 + item.size() <= kData) (items += ',') += item;
    text.insert(text.find(key) + key.size(), items);
    return text;
}

std::string honest() {
    backup2::DataV2 d;
    d.created = 1;
    d.app = "1.14.0";
    std::mt19937_64 rng(7);
    for (int t = 0; t < 200; ++t) {
        backup2::ThreadV2 th;
        th.addresses = {velmo_bench::phone_number(t)};
        th.category = "personal";
        th.pinned = t % 10 == 0;
        d.threads.push_back(th);
    }
    int64_t ts = 1'600'000'000'000;
    while (backup2::write_data_json(d).size() < kData - 4096) {
        for (int i = 0; i < 1000; ++i) {
            backup2::MsgV2 m;
            const int t = static_cast<int>(rng() % 200);
            m.addresses = {velmo_bench::phone_number(t)};
            m.sender = m.addresses[0];
            m.body = velmo_bench::short_body(rng);
            m.ts = ts += 1000;
            m.outbound = i % 3 == 0;
            m.read = true;
            m.status = m.outbound ? "sent" : "received";
            m.channel = "sms";
            d.messages.push_back(std::move(m));
        }
    }
    while (backup2::write_data_json(d).size() > kData) d.messages.pop_back();
    return backup2::write_data_json(d);
}

const Case kCases[] = {
    {"honest", honest},
    {"empty", [] { return filled("threads", ""); }},
    {"threads_zeros", [] { return filled("threads", "0"); }},
    {"blocked_zeros", [] { return filled("blocked", "0"); }},
    {"threads_many",
     [] {
         return filled("threads", R"({"addresses":["+15550001"],"pinned":true,"archived":false,"hidden":false,)"
                                  R"("muted_until":0,"category":"personal","nickname":"","accent":0})");
     }},
    {"rules_many", [] { return filled("rules", R"(["sender","equals","+1","block",true])"); }},
};

fs::path work() {
    static fs::path w = velmo_bench::fresh_dir("restore-memory");
    return w;
}
fs::path archive_of(std::size_t i) { return work() / fmt::format("{}.zip", kCases[i].name); }

// Writes each case's archive once (data.json deflated, as the export writes it), in a child.
void make_archives() {
    (void)work();  // named by this process's id: made before the child
    if (pid_t pid = ::fork(); pid != 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
        return;
    }
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const std::string data = kCases[i].data();
        std::error_code ec;
        auto f = velmo_platform::files::open(archive_of(i), velmo_platform::files::Open::write_truncate, ec);
        if (ec) std::abort();
        auto w = backup2::zip::Writer::open(std::move(f));
        check(w);
        check(w->begin("manifest.json", true));
        check(w->end());
        check(w->begin("data.json", true));
        check(w->write(velmo_core::crypto::as_bytes(data)));
        check(w->end());
        check(w->finish());
    }
    ::_exit(0);
}

// The peak resident memory (KiB) of one restore of case i into a new store, alone in a child.
long restore_peak_kib(std::size_t i, bool& accepted) {
    const fs::path home = work() / fmt::format("home-{}", i);
    fs::remove_all(home);
    fs::create_directories(home);
    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fd[0]);
        velmo_core::Store store = velmo_bench::open_store(home / "replica.db");
        auto r = backup2::import_archive(store, archive_of(i), home / "restored", {});
        const char ok = r ? '1' : '0';
        if (::write(pipe_fd[1], &ok, 1) != 1) ::_exit(1);
        ::_exit(0);
    }
    ::close(pipe_fd[1]);
    char ok = '0';
    if (::read(pipe_fd[0], &ok, 1) != 1) ok = '?';
    ::close(pipe_fd[0]);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    fs::remove_all(home);
    accepted = ok == '1';
    return ru.ru_maxrss;
}

void BM_RestorePeak(benchmark::State& state) {
    const std::size_t i = static_cast<std::size_t>(state.range(0));
    long kib = 0;
    bool accepted = false;
    for (auto _ : state) kib = restore_peak_kib(i, accepted);
    state.SetLabel(kCases[i].name);
    state.counters["peak_mib"] = static_cast<double>(kib) / 1024.0;
    state.counters["archive_bytes"] = static_cast<double>(fs::file_size(archive_of(i)));
    state.counters["accepted"] = accepted ? 1 : 0;
}
BENCHMARK(BM_RestorePeak)->DenseRange(0, std::size(kCases) - 1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    make_archives();
    velmo_bench::KeepingReporter reporter;
    velmo_bench::run_benchmarks(argc, argv, reporter);
    auto name = [](std::size_t i) { return fmt::format("BM_RestorePeak/{}/iterations:1", i); };
    const double reference = reporter.counter(name(0), "peak_mib");
    std::printf("data.json %zu bytes in each; the honest archive %ju bytes\n", kData,
                static_cast<uintmax_t>(fs::file_size(archive_of(0))));
    const double floor = reporter.counter(name(1), "peak_mib");
    std::printf("floor (an empty backup) %.1f MiB; honest %.1f MiB, %.1f MiB above the floor\n", floor, reference,
                reference - floor);
    for (std::size_t i = 2; i < std::size(kCases) && reference > 0; ++i) {
        const double peak = reporter.counter(name(i), "peak_mib");
        if (peak <= 0) continue;
        const double ratio = peak / reference;
        std::printf("ratio %-14s peak %7.1f MiB (%.1f above the floor; archive %7ju bytes, %s) against honest "
                    "%7.1f MiB: %.2fx (goal <= 2.00x: %s)\n",
                    kCases[i].name, peak, peak - floor, static_cast<uintmax_t>(fs::file_size(archive_of(i))),
                    reporter.counter(name(i), "accepted") > 0 ? "accepted" : "refused", reference, ratio,
                    ratio <= 2.0 ? "met" : "missed");
    }
    fs::remove_all(work());
    return 0;
}
