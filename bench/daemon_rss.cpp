// Idle resident memory of the running daemon: `velmod run` on a fresh data folder with
// the test configuration, one stand-in phone paired through the local API, copied 200
// messages and live; 30 s later the daemon's VmRSS is read, with its proportional (Pss)
// and private shares. Beside it: the same daemon at its ready line (no phone), a bare
// cpp-httplib server process (this program with --bare-server) idle after one answer,
// and the goal of 10 MB with the ratio to it.
//
// Plus: two such daemons side by side, idle for 30 s, one of them with Plus linked and
// connected (the relay stand-in and the independent Plus phone, bench/plus_idle_link.py),
// the other without Plus. Goal: at most 2 MB more with Plus.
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

#include <httplib.h>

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

// A "Name:   N kB" field of a /proc file, in MB (the sum when it repeats).
double field_mb(pid_t pid, const char* file, const std::string& name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    double kb = 0;
    bool found = false;
    while (std::getline(f, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            kb += std::stod(line.substr(name.size() + 1));
            found = true;
        }
    }
    if (!found) die(std::string("no ") + name + " in " + file);
    return kb / 1024.0;
}
double rss_mb(pid_t pid) { return field_mb(pid, "status", "VmRSS"); }
double pss_mb(pid_t pid) { return field_mb(pid, "smaps_rollup", "Pss"); }
double private_mb(pid_t pid) {
    return field_mb(pid, "smaps_rollup", "Private_Clean") + field_mb(pid, "smaps_rollup", "Private_Dirty");
}

bool answers(uint16_t port) {
    sock::Handle h = sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port));
    if (h == sock::kInvalid) return false;
    sock::close(h);
    return true;
}

// The reference: a bare server of the same library and configuration, idle.
int bare_server(uint16_t port) {
    httplib::Server http;
    http.set_socket_options([](int s) {
        int one = 1;
        (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    http.new_task_queue = [] { return new httplib::ThreadPool(6); };
    http.set_keep_alive_max_count(1);
    http.set_tcp_nodelay(true);
    http.Get("/api/state", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json; charset=utf-8");
    });
    return http.listen("127.0.0.1", port) ? 0 : 1;
}

double bare_rss_mb() {
    const uint16_t port = free_port();
    pid_t bare = start({"/proc/self/exe", "--bare-server", std::to_string(port)}, {});
    for (int i = 0; i < 200 && !answers(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    httplib::Client client("127.0.0.1", port);
    if (!client.Get("/api/state")) die("the bare server does not answer");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double rss = rss_mb(bare);
    ::kill(bare, SIGTERM);
    ::waitpid(bare, nullptr, 0);
    return rss;
}

// A daemon's data folder with the test configuration and free ports.
struct Home {
    fs::path path;
    uint16_t phone_port = free_port(), web_port = free_port();
    explicit Home(const std::string& tag)
        : path(fs::temp_directory_path() / ("velmo-bench-rss-" + tag + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
        std::ofstream(path / "config") << "bind=127.0.0.1\nmdns=off\nadvertise=127.0.0.1\nupdate_check=off\nport="
                                       << phone_port << "\nweb_port=" << web_port << "\n";
    }
    ~Home() { fs::remove_all(path); }
};

// `velmod run` on the folder, once its page answers.
pid_t start_daemon(const Home& home) {
    pid_t daemon = start({VELMOD_BIN, "run"}, {"VELMOD_HOME=" + home.path.string()});
    for (int i = 0; i < 300 && !answers(home.web_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return daemon;
}

void stop_daemon(pid_t daemon) {
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
}

// The first line a helper prints, without its line feed.
std::string first_line(int fd) {
    std::string s;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
    return s;
}

void BM_IdleRss(benchmark::State& state) {
    const Home home("");
    const uint16_t phone_port = home.phone_port, web_port = home.web_port;

    double at_start = 0, idle = 0, pss = 0, priv = 0, bare = 0;
    for (auto _ : state) {
        pid_t daemon = start_daemon(home);
        at_start = rss_mb(daemon);

        int phone_out = -1, phone_in = -1;
        pid_t phone = start({"/usr/bin/python3", VELMOD_SOURCE_DIR "/bench/idle_phone.py", home.path.string(),
                             std::to_string(web_port), std::to_string(phone_port)},
                            {}, &phone_out, &phone_in);
        char buf[64] = {};
        if (::read(phone_out, buf, sizeof buf - 1) <= 0 || std::string(buf).rfind("live", 0) != 0) {
            die("the phone did not get live");
        }
        std::this_thread::sleep_for(std::chrono::seconds(30));
        idle = rss_mb(daemon);
        pss = pss_mb(daemon);
        priv = private_mb(daemon);
        bare = bare_rss_mb();

        ::close(phone_in);  // the phone ends its session
        ::waitpid(phone, nullptr, 0);
        stop_daemon(daemon);
        ::close(phone_out);
    }
    state.counters["idle_rss_MB"] = idle;
    state.counters["start_rss_MB"] = at_start;
    state.counters["pss_MB"] = pss;
    state.counters["private_MB"] = priv;
    state.counters["bare_server_rss_MB"] = bare;
    state.counters["goal_MB"] = kGoalMb;
    state.counters["ratio_to_goal"] = idle / kGoalMb;
    std::printf("bench_daemon_rss: idle RSS after 30 s with one phone live: %.1f MB (Pss %.1f MB, private %.1f MB); "
                "at the ready line: %.1f MB; a bare cpp-httplib server idle: %.1f MB; goal %.0f MB; ratio to the goal "
                "%.2f, to the bare server %.2f\n",
                idle, pss, priv, at_start, bare, kGoalMb, idle / kGoalMb, idle / bare);
}
BENCHMARK(BM_IdleRss)->Iterations(1)->Unit(benchmark::kSecond);

constexpr double kPlusGoalMb = 2.0;

void BM_IdleRss_Plus(benchmark::State& state) {
    const Home plain_home("plain-"), plus_home("plus-");
    double plain = 0, plus = 0, plain_pss = 0, plus_pss = 0, plain_priv = 0, plus_priv = 0;
    for (auto _ : state) {
        pid_t without = start_daemon(plain_home);
        pid_t with = start_daemon(plus_home);
        int link_out = -1, link_in = -1;
        pid_t link = start({"/usr/bin/python3", VELMOD_SOURCE_DIR "/bench/plus_idle_link.py", plus_home.path.string(),
                            std::to_string(plus_home.web_port)},
                           {"VELMOD_BIN=" VELMOD_BIN}, &link_out, &link_in);
        if (first_line(link_out) != "linked") {
            stop_daemon(with);
            stop_daemon(without);
            die("Plus did not get linked");
        }
        std::this_thread::sleep_for(std::chrono::seconds(30));
        plain = rss_mb(without);
        plus = rss_mb(with);
        plain_pss = pss_mb(without);
        plus_pss = pss_mb(with);
        plain_priv = private_mb(without);
        plus_priv = private_mb(with);
        ::close(link_in);  // the relay and the phone go
        const bool still = first_line(link_out) == "connected";
        ::waitpid(link, nullptr, 0);
        ::close(link_out);
        stop_daemon(with);
        stop_daemon(without);
        if (!still) die("Plus was not connected any more at the end");
    }
    state.counters["plus_rss_MB"] = plus;
    state.counters["plain_rss_MB"] = plain;
    state.counters["plus_extra_MB"] = plus - plain;
    state.counters["plus_extra_pss_MB"] = plus_pss - plain_pss;
    state.counters["plus_extra_private_MB"] = plus_priv - plain_priv;
    std::printf("bench_daemon_rss: idle 30 s with Plus linked and connected: RSS %.1f MB (Pss %.1f, private %.1f); "
                "without Plus: %.1f MB (Pss %.1f, private %.1f); Plus adds %+.2f MB RSS, %+.2f MB Pss, %+.2f MB "
                "private; goal +%.0f MB: %s\n",
                plus, plus_pss, plus_priv, plain, plain_pss, plain_priv, plus - plain, plus_pss - plain_pss,
                plus_priv - plain_priv, kPlusGoalMb, plus - plain <= kPlusGoalMb ? "met" : "missed");
}
BENCHMARK(BM_IdleRss_Plus)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--bare-server") return bare_server(static_cast<uint16_t>(std::stoi(argv[2])));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
