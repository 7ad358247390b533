// Idle resident memory of the running daemon: `velmod run` on a fresh data folder with
// the test configuration, one stand-in phone paired through the local API, copied 200
// messages and live; 30 s later the daemon's VmRSS is read. Beside it, the same daemon's
// VmRSS at its ready line (no phone), and the goal of 10 MB with the ratio to it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

#include "platform/files.hpp"
#include "platform/socket.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace sock = velmo_platform::socket;

namespace {

constexpr double kGoalMb = 10.0;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_daemon_rss: %s\n", what.c_str());
    std::exit(1);
}

uint16_t free_port() {
    sock::Handle h = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0));
    uint16_t port = sock::local_address(h)->port;
    sock::close(h);
    return port;
}

// Starts a program with extra environment entries; stdout to a pipe when asked.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra, int* out_fd = nullptr,
            int* in_fd = nullptr) {
    std::vector<std::string> env_text(env_extra);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    if (out_fd) {
        if (::pipe(out) != 0) die("pipe");
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
    }
    if (in_fd) {
        if (::pipe(in) != 0) die("pipe");
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addclose(&fa, in[1]);
    }
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) die("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    if (out_fd) {
        ::close(out[1]);
        *out_fd = out[0];
    }
    if (in_fd) {
        ::close(in[0]);
        *in_fd = in[1];
    }
    return pid;
}

double rss_mb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    die("no VmRSS");
}

bool answers(uint16_t port) {
    sock::Handle h = sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port));
    if (h == sock::kInvalid) return false;
    sock::close(h);
    return true;
}

void BM_IdleRss(benchmark::State& state) {
    const fs::path home = fs::temp_directory_path() / ("velmo-bench-rss-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    const uint16_t phone_port = free_port(), web_port = free_port();
    std::ofstream(home / "config") << "bind=127.0.0.1\nmdns=off\nadvertise=127.0.0.1\nupdate_check=off\nport="
                                   << phone_port << "\nweb_port=" << web_port << "\n";

    double at_start = 0, idle = 0;
    for (auto _ : state) {
        pid_t daemon = start({VELMOD_BIN, "run"}, {"VELMOD_HOME=" + home.string()});
        for (int i = 0; i < 300 && !answers(web_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        at_start = rss_mb(daemon);

        int phone_out = -1, phone_in = -1;
        pid_t phone = start({"/usr/bin/python3", VELMOD_SOURCE_DIR "/bench/idle_phone.py", home.string(),
                             std::to_string(web_port), std::to_string(phone_port)},
                            {}, &phone_out, &phone_in);
        char buf[64] = {};
        if (::read(phone_out, buf, sizeof buf - 1) <= 0 || std::string(buf).rfind("live", 0) != 0) {
            die("the phone did not get live");
        }
        std::this_thread::sleep_for(std::chrono::seconds(30));
        idle = rss_mb(daemon);

        ::close(phone_in);  // the phone ends its session
        ::waitpid(phone, nullptr, 0);
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
        ::close(phone_out);
    }
    fs::remove_all(home);
    state.counters["idle_rss_MB"] = idle;
    state.counters["start_rss_MB"] = at_start;
    state.counters["goal_MB"] = kGoalMb;
    state.counters["ratio_to_goal"] = idle / kGoalMb;
    std::printf("bench_daemon_rss: idle RSS after 30 s with one phone live: %.1f MB; at the ready line: %.1f MB; "
                "goal %.0f MB; ratio %.2f\n",
                idle, at_start, kGoalMb, idle / kGoalMb);
}
BENCHMARK(BM_IdleRss)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
