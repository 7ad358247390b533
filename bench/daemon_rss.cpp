// Idle resident memory of the running daemon: `velmod run` on a fresh data folder with
// the test configuration, one stand-in phone paired through the local API, copied 200
// messages and live, Plus not set up; 30 s later the daemon's VmRSS is read, with its
// proportional (Pss) and private shares. Three such daemons, one after the other, give
// min-median-max. Beside each: the floor of the libraries that path uses, a bare
// cpp-httplib server process (this program with --bare-server) that loads every shared
// library the idle daemon maps at that moment, idle after one answer (less what this
// program's own benchmark library holds); and the daemon at its ready line (no phone).
// Goals: RSS at most 1.15x the floor, Pss at most 5 MB.
//
// Plus: two such daemons side by side, idle for 30 s, one of them with Plus linked and
// connected (the relay stand-in and the independent Plus phone, bench/plus_idle_link.py),
// the other without Plus. Goal: at most 2 MB more with Plus.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/files.hpp"
#include "platform/socket.hpp"

#include "bench_daemon.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace sock = velmo_platform::socket;

namespace {

constexpr double kFloorRatioGoal = 1.15;
constexpr double kPssGoalMb = 5.0;
constexpr int kDaemons = 3;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_daemon_rss: %s\n", what.c_str());
    std::exit(1);
}

using velmo_bench::free_port;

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

// The shared libraries a process maps (its own program and the vDSO left out).
std::vector<std::string> mapped_libraries(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> out;
    std::string line;
    while (std::getline(f, line)) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        const auto name = path.substr(path.rfind('/') + 1);
        if (name.find(".so") != std::string::npos) out.insert(path);
    }
    return {out.begin(), out.end()};
}

// A process's Rss (MB) by what is mapped: a file's name ("program" for the process's own),
// or "[heap]", "[stack]" and "[anon]".
std::map<std::string, double> rss_by_mapping(pid_t pid) {
    char self[4096] = {};
    const auto n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), self, sizeof self - 1);
    const std::string program = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "";
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, double> out;
    std::string line, name;
    while (std::getline(f, line)) {
        const auto colon = line.find(':');
        const auto space = line.find(' ');
        if (space != std::string::npos && (colon == std::string::npos || space < colon)) {
            // A mapping's first line: range, permissions, offset, device, inode, path.
            const auto at = line.find_first_of("/[");
            name = at == std::string::npos ? "[anon]" : line.substr(at);
            if (name == program) name = "program";
            else if (name[0] == '/') name = name.substr(name.rfind('/') + 1);
            else if (name != "[heap]" && name != "[stack]") name = "[anon]";
        } else if (line.rfind("Rss:", 0) == 0) {
            out[name] += std::stod(line.substr(4)) / 1024.0;
        }
    }
    return out;
}

// The reference: a bare server of the same library and configuration, with the given
// shared libraries loaded, idle.
int bare_server(uint16_t port, const std::vector<std::string>& libraries) {
    for (const auto& l : libraries)
        if (!::dlopen(l.c_str(), RTLD_LAZY | RTLD_GLOBAL)) die(std::string("cannot load ") + l);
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

// The floor of the libraries `daemon` maps now: the bare server with them loaded, idle,
// by mapping, less what its benchmark library holds (the daemon has none).
std::map<std::string, double> floor_rss(pid_t daemon) {
    const uint16_t port = free_port();
    std::vector<std::string> argv = {"/proc/self/exe", "--bare-server", std::to_string(port)};
    for (auto& l : mapped_libraries(daemon)) argv.push_back(std::move(l));
    pid_t bare = velmo_bench::spawn(argv).pid;
    for (int i = 0; i < 200 && !answers(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    httplib::Client client("127.0.0.1", port);
    if (!client.Get("/api/state")) die("the bare server does not answer");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto rss = rss_by_mapping(bare);
    std::erase_if(rss, [](const auto& e) { return e.first.starts_with("libbenchmark"); });
    ::kill(bare, SIGTERM);
    ::waitpid(bare, nullptr, 0);
    return rss;
}

double total(const std::map<std::string, double>& m) {
    double t = 0;
    for (const auto& [name, mb] : m) t += mb;
    return t;
}

// The mappings where the daemon holds most over the floor: "program +3.0, [heap] +0.7, ...".
std::string over_the_floor(const std::map<std::string, double>& daemon, const std::map<std::string, double>& floor) {
    std::vector<std::pair<double, std::string>> d;
    for (const auto& [name, mb] : daemon) {
        const auto f = floor.find(name);
        d.emplace_back(mb - (f == floor.end() ? 0.0 : f->second), name);
    }
    std::sort(d.rbegin(), d.rend());
    std::string out;
    for (std::size_t i = 0; i < d.size() && i < 6; ++i) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s%s %+.2f", out.empty() ? "" : ", ", d[i].second.c_str(), d[i].first);
        out += buf;
    }
    return out;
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
    pid_t daemon = velmo_bench::spawn({VELMOD_BIN, "run"}, {"VELMOD_HOME=" + home.path.string()}).pid;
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

struct Figures {
    double rss = 0, pss = 0, priv = 0, at_start = 0, floor = 0;
    bool client_library = false;  // the daemon maps libcurl
    std::string over;             // where the daemon holds most over the floor
};

// One daemon on a fresh data folder, idle with its phone live.
Figures idle_daemon(int n) {
    const Home home("idle-" + std::to_string(n) + "-");
    Figures f;
    pid_t daemon = start_daemon(home);
    f.at_start = rss_mb(daemon);
    const auto phone_process = velmo_bench::spawn({"/usr/bin/python3", VELMOD_SOURCE_DIR "/bench/idle_phone.py",
                                                   home.path.string(), std::to_string(home.web_port),
                                                   std::to_string(home.phone_port)},
                                                  {}, true, true);
    const pid_t phone = phone_process.pid;
    const int phone_out = phone_process.out, phone_in = phone_process.in;
    if (first_line(phone_out) != "live") die("the phone did not get live");
    std::this_thread::sleep_for(std::chrono::seconds(30));
    f.rss = rss_mb(daemon);
    f.pss = pss_mb(daemon);
    f.priv = private_mb(daemon);
    for (const auto& l : mapped_libraries(daemon))
        if (l.find("/libcurl") != std::string::npos) f.client_library = true;
    const auto by_mapping = rss_by_mapping(daemon);
    const auto floor = floor_rss(daemon);
    f.floor = total(floor);
    f.over = over_the_floor(by_mapping, floor);
    ::close(phone_in);  // the phone ends its session
    ::waitpid(phone, nullptr, 0);
    stop_daemon(daemon);
    ::close(phone_out);
    return f;
}

// Min, median and max of one figure over the runs.
std::array<double, 3> spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

void BM_IdleRss(benchmark::State& state) {
    std::vector<Figures> runs;
    for (auto _ : state) {
        for (int i = 0; i < kDaemons; ++i) runs.push_back(idle_daemon(i));
    }
    auto of = [&](auto field) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(field(r));
        return spread(v);
    };
    const auto rss = of([](const Figures& f) { return f.rss; });
    const auto pss = of([](const Figures& f) { return f.pss; });
    const auto priv = of([](const Figures& f) { return f.priv; });
    const auto start_rss = of([](const Figures& f) { return f.at_start; });
    const auto floor = of([](const Figures& f) { return f.floor; });
    const auto ratio = of([](const Figures& f) { return f.rss / f.floor; });
    bool curl = false;
    for (const auto& r : runs) curl = curl || r.client_library;
    double load[3] = {};
    (void)::getloadavg(load, 3);
    state.counters["idle_rss_MB"] = rss[1];
    state.counters["pss_MB"] = pss[1];
    state.counters["private_MB"] = priv[1];
    state.counters["start_rss_MB"] = start_rss[1];
    state.counters["floor_rss_MB"] = floor[1];
    state.counters["ratio_to_floor"] = ratio[1];
    std::printf("bench_daemon_rss: %d daemons, one phone live, no Plus, idle 30 s (min-median-max; load %.1f): "
                "RSS %.1f-%.1f-%.1f MB, Pss %.1f-%.1f-%.1f MB, private %.1f-%.1f-%.1f MB; at the ready line "
                "%.1f-%.1f-%.1f MB; libcurl %s\n",
                kDaemons, load[0], rss[0], rss[1], rss[2], pss[0], pss[1], pss[2], priv[0], priv[1], priv[2],
                start_rss[0], start_rss[1], start_rss[2], curl ? "MAPPED" : "not mapped");
    std::printf("bench_daemon_rss: idle memory goal, RSS to the floor of its libraries (a bare cpp-httplib server "
                "with the same shared libraries loaded, %.1f-%.1f-%.1f MB): %.2f-%.2f-%.2f, goal <= %.2f: %s\n",
                floor[0], floor[1], floor[2], ratio[0], ratio[1], ratio[2], kFloorRatioGoal,
                ratio[2] <= kFloorRatioGoal ? "met" : "missed");
    for (const auto& r : runs)
        std::printf("bench_daemon_rss: RSS %.1f MB over the floor's %.1f MB, in MB by mapping: %s\n", r.rss, r.floor,
                    r.over.c_str());
    std::printf("bench_daemon_rss: idle memory goal, Pss %.1f-%.1f-%.1f MB, goal <= %.1f MB: %s\n", pss[0], pss[1],
                pss[2], kPssGoalMb, pss[2] <= kPssGoalMb ? "met" : "missed");
}
BENCHMARK(BM_IdleRss)->Iterations(1)->Unit(benchmark::kSecond);

constexpr double kPlusGoalMb = 2.0;

void BM_IdleRss_Plus(benchmark::State& state) {
    const Home plain_home("plain-"), plus_home("plus-");
    double plain = 0, plus = 0, plain_pss = 0, plus_pss = 0, plain_priv = 0, plus_priv = 0;
    for (auto _ : state) {
        pid_t without = start_daemon(plain_home);
        pid_t with = start_daemon(plus_home);
        const auto link_process = velmo_bench::spawn({"/usr/bin/python3", VELMOD_SOURCE_DIR "/bench/plus_idle_link.py",
                                                      plus_home.path.string(), std::to_string(plus_home.web_port)},
                                                     {"VELMOD_BIN=" VELMOD_BIN}, true, true);
        const pid_t link = link_process.pid;
        const int link_out = link_process.out, link_in = link_process.in;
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
    if (argc >= 3 && std::string(argv[1]) == "--bare-server")
        return bare_server(static_cast<uint16_t>(std::stoi(argv[2])), std::vector<std::string>(argv + 3, argv + argc));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
