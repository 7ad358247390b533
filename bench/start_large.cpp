// Start-up on a store of 1,000,000 messages from a cold disk cache: `velmod run` from exec
// to the first page answers (GET /api/state, then GET /api/threads), after a clean stop and
// after a stop that was not clean (no clean-stop marker: the whole file is checked before
// use, as every start did before). Beside them, the reference: opening the same file
// in-process and running the first queries of those answers (the linked phones, the unread
// total, the conversation list), from the same cold cache.
//
// The cold cache is made per file, without touching the rest of the machine: the store's
// files are written out and dropped from the page cache (posix_fadvise DONTNEED) before each
// run; the counter resident_MB says how much of the database was still cached at exec (by
// mincore). The program itself stays cached, as it is on a computer that ran it before.
// After a measured start the daemon is left to finish its check of the file (its reads stop)
// and is then stopped cleanly, which leaves the marker for the next start.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench/bench_ratio.hpp"
#include "bench/bench_store.hpp"
#include "platform/socket.hpp"
#include "store/store_check.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace sock = velmo_platform::socket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoalSeconds = 1.5;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_start_large: %s\n", what.c_str());
    std::exit(1);
}

uint16_t free_port() {
    sock::Handle h = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0));
    uint16_t port = sock::local_address(h)->port;
    sock::close(h);
    return port;
}

// The data folder: the test configuration and a copy of the large store, made once.
struct Home {
    fs::path dir;
    uint16_t web_port = 0;
    fs::path db() const { return dir / "replica.db"; }
};

// Writes a file out and drops it from the page cache.
void evict(const fs::path& f) {
    int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

void evict_store(const Home& h) {
    evict(h.db());
    evict(h.dir / "replica.db-wal");
}

// How much of the file is in the page cache, in MB.
double resident_mb(const fs::path& f) {
    int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    struct stat st {};
    ::fstat(fd, &st);
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return -1;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((size + page - 1) / page);
    double mb = -1;
    if (::mincore(map, size, in.data()) == 0) {
        std::size_t n = 0;
        for (unsigned char c : in) n += c & 1;
        mb = static_cast<double>(n * page) / 1e6;
    }
    ::munmap(map, size);
    return mb;
}

pid_t start_daemon(const Home& h) {
    std::vector<std::string> env_text{"VELMOD_HOME=" + h.dir.string()};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, (h.dir / "daemon.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const char* args[] = {VELMOD_BIN, "run", nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, VELMOD_BIN, &fa, nullptr, const_cast<char**>(args), env.data()) != 0)
        die("cannot start " VELMOD_BIN);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

std::string token(const Home& h) {
    std::ifstream f(h.dir / "web.token");
    std::string t;
    f >> t;
    return t;
}

// One GET on a new connection; true on a 200 answer.
bool get_ok(const Home& h, const std::string& target) {
    httplib::Client client("127.0.0.1", h.web_port);
    client.set_keep_alive(false);
    client.set_connection_timeout(0, 200000);
    client.set_read_timeout(120, 0);
    const httplib::Headers headers = {{"X-Token", token(h)}, {"Host", "127.0.0.1:" + std::to_string(h.web_port)}};
    auto res = client.Get(target, headers);
    return res && res->status == 200;
}

void stop_daemon(const Home& h, pid_t pid) {
    httplib::Client client("127.0.0.1", h.web_port);
    const httplib::Headers headers = {{"X-Token", token(h)}, {"X-Velmod", "1"},
                                      {"Host", "127.0.0.1:" + std::to_string(h.web_port)}};
    (void)client.Post("/api/quit", headers, "{}", "application/json");
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Bytes the process read so far (every thread).
long long read_chars(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long v = 0;
    while (f >> key >> v)
        if (key == "rchar:") return v;
    return -1;
}

// Waits until the daemon's reads have stopped for a second: its check of the file is done.
void wait_reads_settle(pid_t pid) {
    long long last = read_chars(pid);
    for (int quiet = 0; quiet < 4;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        long long now = read_chars(pid);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

// From exec to the first answers: (state, threads) seconds.
std::pair<double, double> timed_start(const Home& h, pid_t& pid) {
    const auto t0 = Clock::now();
    pid = start_daemon(h);
    while (!get_ok(h, "/api/state")) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) die("the daemon ended; see " + (h.dir / "daemon.err").string());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto t1 = Clock::now();
    if (!get_ok(h, "/api/threads")) die("GET /api/threads failed");
    const auto t2 = Clock::now();
    return {std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t0).count()};
}

// A clean stop of a run that checked the file: the marker is there.
void make_clean_stop(const Home& h) {
    if (fs::exists(velmo_core::store::clean_stop_path(h.db()))) return;
    pid_t pid = start_daemon(h);
    while (!get_ok(h, "/api/state")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wait_reads_settle(pid);
    stop_daemon(h, pid);
    if (!fs::exists(velmo_core::store::clean_stop_path(h.db()))) die("a clean stop left no marker");
}

const Home& home() {
    static const Home h = [] {
        Home out;
        out.dir = fs::temp_directory_path() / ("velmo-bench-start-" + std::to_string(::getpid()));
        fs::remove_all(out.dir);
        fs::create_directories(out.dir);
        out.web_port = free_port();
        std::ofstream(out.dir / "config") << "bind=127.0.0.1\nmdns=off\nadvertise=127.0.0.1\nupdate_check=off\nport="
                                          << free_port() << "\nweb_port=" << out.web_port << "\n";
        fs::copy_file(velmo_bench::history_store(1000000, 2000), out.db());
        make_clean_stop(out);
        return out;
    }();
    return h;
}

struct RemoveHome {
    ~RemoveHome() {
        std::error_code ec;
        fs::remove_all(fs::temp_directory_path() / ("velmo-bench-start-" + std::to_string(::getpid())), ec);
    }
} remove_home;

void run_start(benchmark::State& state, bool clean) {
    const Home& h = home();
    double threads_s = 0, resident = 0;
    for (auto _ : state) {
        make_clean_stop(h);
        if (!clean) fs::remove(velmo_core::store::clean_stop_path(h.db()));  // as a killed run leaves it
        evict_store(h);
        resident = resident_mb(h.db());
        pid_t pid = 0;
        auto [state_s, list_s] = timed_start(h, pid);
        state.SetIterationTime(state_s);
        threads_s = list_s;
        wait_reads_settle(pid);
        stop_daemon(h, pid);
    }
    state.counters["threads_s"] = threads_s;
    state.counters["resident_MB"] = resident;
    state.counters["file_MB"] = static_cast<double>(fs::file_size(h.db())) / 1e6;
}

void BM_StartAfterCleanStop(benchmark::State& state) { run_start(state, true); }
void BM_StartAfterUncleanStop(benchmark::State& state) { run_start(state, false); }

// The reference: the same file opened in-process (no check) and the first queries.
void BM_OpenAndFirstQueries(benchmark::State& state) {
    const Home& h = home();
    for (auto _ : state) {
        make_clean_stop(h);  // the same files as a start after a clean stop meets
        evict_store(h);
        const auto t0 = Clock::now();
        {
            auto opened = velmo_core::Store::open(h.db(), velmo_core::Store::OpenCheck::kLater);
            if (!opened) die("open: " + opened.error().message);
            auto& s = opened->store;
            velmo_bench::check(s.list_peers());
            velmo_bench::check(s.total_unread());
            velmo_bench::check(s.list_threads(false, std::nullopt, 200));
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        }
        // Opening the file here changed it and its log behind the marker's back: the next
        // start would check it whole. A run of the daemon and a clean stop make it anew.
        fs::remove(velmo_core::store::clean_stop_path(h.db()));
        make_clean_stop(h);
    }
}

BENCHMARK(BM_StartAfterCleanStop)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartAfterUncleanStop)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndFirstQueries)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    velmo_bench::KeepingReporter reporter;
    velmo_bench::run_benchmarks(argc, argv, reporter);
    const double clean = reporter.seconds("BM_StartAfterCleanStop/iterations:1/manual_time");
    const double unclean = reporter.seconds("BM_StartAfterUncleanStop/iterations:1/manual_time");
    const double open = reporter.seconds("BM_OpenAndFirstQueries/iterations:1/manual_time");
    if (clean > 0 && open > 0)
        std::printf("cold start after a clean stop, exec to the first page answer: %.3f s against %.3f s for opening "
                    "the file and the first queries (%.1fx); goal <= %.1f s: %s\n",
                    clean, open, clean / open, kGoalSeconds, clean <= kGoalSeconds ? "met" : "missed");
    if (unclean > 0 && open > 0)
        std::printf("cold start after a stop that was not clean (the whole file checked first): %.3f s (%.1fx)\n",
                    unclean, unclean / open);
    return 0;
}
