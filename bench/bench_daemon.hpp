// What the benchmarks of the running program share: processes started with pipes, free
// ports, a real daemon on a data folder of its own, one page request as the page sends it,
// the bare server (the reference of the page server's request path) in a process of its
// own, the machine's load and the cores a benchmark runs on, and min-median-max.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "platform/socket.hpp"

extern char** environ;

namespace velmo_bench {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// ---- processes ----

struct Process {
    pid_t pid = -1;
    int out = -1;  // its standard output, when piped
    int in = -1;   // its standard input, when piped
    int err = -1;  // its standard error, when piped
};

// Starts a program with extra environment entries (NAME=value, which win over the
// inherited ones); the pipes asked for.
inline Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra = {},
                     bool pipe_out = false, bool pipe_in = false, bool pipe_err = false) {
    std::vector<std::string> env_text(env_extra);
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (std::none_of(env_extra.begin(), env_extra.end(), [&](const std::string& x) { return x.rfind(name + "=", 0) == 0; }))
            env_text.push_back(entry);
    }
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int out[2] = {-1, -1}, in[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe_out) {
        if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    }
    if (pipe_in) {
        if (::pipe2(in, O_CLOEXEC) != 0) fail("pipe");
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    }
    if (pipe_err) {
        if (::pipe2(err, O_CLOEXEC) != 0) fail("pipe");
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    }
    Process p;
    if (posix_spawn(&p.pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) fail("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    if (pipe_out) ::close(out[1]), p.out = out[0];
    if (pipe_in) ::close(in[0]), p.in = in[1];
    if (pipe_err) ::close(err[1]), p.err = err[0];
    return p;
}

// The exit code of a process (waited for), or -1 when a signal ended it.
inline int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lines from a descriptor; none at its end.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    std::optional<std::string> next() {
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (buf_.empty()) return std::nullopt;
                std::string rest = std::move(buf_);
                buf_.clear();
                return rest;
            }
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buf_;
};

inline void write_all(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("a helper process went away");
        at += static_cast<std::size_t>(n);
    }
}

inline uint16_t free_port() {
    namespace sock = velmo_platform::socket;
    sock::Handle h = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0));
    if (h == sock::kInvalid) fail("no free port");
    const uint16_t port = sock::local_address(h)->port;
    sock::close(h);
    return port;
}

// ---- the machine ----

// The load averages over 1, 5 and 15 minutes, as uptime shows them.
inline std::array<double, 3> load() {
    std::array<double, 3> l{};
    (void)::getloadavg(l.data(), 3);
    return l;
}

// The cores this process may run on ("2,3"), as taskset names them.
inline std::string cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return "?";
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) {
            if (!out.empty()) out.push_back(',');
            out.append(std::to_string(c));
        }
    return out;
}

inline int core_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// ---- figures ----

inline double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Spread {
    double min = 0, median = 0, max = 0;
};
inline Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}
inline std::string show(const Spread& s, const char* format = "{:.2f}") {
    return fmt::format(fmt::runtime(std::string(format) + "-" + format + "-" + format), s.min, s.median, s.max);
}

// ---- one request as the page sends it ----

struct Answer {
    int status = 0;
    std::string body;
};

// One GET on a new connection with the page key in X-Token; status 0 when no answer came.
inline Answer page_get(uint16_t port, const std::string& token, const std::string& target, int timeout_s = 600) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(false);
    client.set_read_timeout(timeout_s, 0);
    const httplib::Headers headers = {{"X-Token", token}, {"X-Velmod", "1"}, {"Host", "127.0.0.1:" + std::to_string(port)}};
    auto res = client.Get(target, headers);
    if (!res) return {};
    return {res->status, std::move(res->body)};
}

inline Answer page_post(uint16_t port, const std::string& token, const std::string& target, const std::string& body) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(false);
    client.set_read_timeout(600, 0);
    const httplib::Headers headers = {{"X-Token", token}, {"X-Velmod", "1"}, {"Host", "127.0.0.1:" + std::to_string(port)}};
    auto res = client.Post(target, headers, body, "application/json");
    if (!res) return {};
    return {res->status, std::move(res->body)};
}

inline std::string url_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// ---- a real daemon ----

// `velmod run` on a data folder (made when absent) with the benchmark configuration:
// bind=127.0.0.1, mdns=off, no update check, free ports. Its standard error is read on a
// thread of its own (the daemon must never block on a full pipe) and kept.
class Daemon {
public:
    Daemon(std::string program, std::filesystem::path home) : program_(std::move(program)), home_(std::move(home)) {
        std::filesystem::create_directories(home_);
        phone_port = free_port();
        web_port = free_port();
        std::ofstream(home_ / "config") << "bind=127.0.0.1\nmdns=off\nadvertise=127.0.0.1\nupdate_check=off\nport="
                                        << phone_port << "\nweb_port=" << web_port << "\n";
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts it and waits for its ready line: the seconds it took.
    double start(int timeout_s = 3600) {
        const auto t0 = std::chrono::steady_clock::now();
        proc_ = spawn({program_, "run"}, {"VELMOD_HOME=" + home_.string()}, false, false, true);
        reader_ = std::thread([this] {
            LineReader lines(proc_.err);
            while (auto line = lines.next()) {
                std::lock_guard<std::mutex> hold(lock_);
                if (line->find(" ready: phone port ") != std::string::npos) ready_ = true;
                log_.push_back(std::move(*line));
                if (log_.size() > 2000) log_.erase(log_.begin(), log_.begin() + 1000);
                changed_.notify_all();
            }
            std::lock_guard<std::mutex> hold(lock_);
            ended_ = true;
            changed_.notify_all();
        });
        std::unique_lock<std::mutex> hold(lock_);
        if (!changed_.wait_for(hold, std::chrono::seconds(timeout_s), [this] { return ready_ || ended_; }) || !ready_) {
            std::string said;
            for (const auto& l : log_) said += l + "\n";
            hold.unlock();
            fail("the daemon did not get ready; it said:\n" + said);
        }
        hold.unlock();
        token = read_token();
        return ms_since(t0) / 1000;
    }

    // POST /api/quit, then waits for the process: its exit code.
    int stop() {
        if (proc_.pid < 0) return 0;
        (void)page_post(web_port, token, "/api/quit", "{}");
        const int code = wait_exit(proc_.pid);
        proc_.pid = -1;
        if (reader_.joinable()) reader_.join();
        ::close(proc_.err);
        return code;
    }

    pid_t pid() const { return proc_.pid; }
    const std::filesystem::path& home() const { return home_; }
    Answer get(const std::string& target) const { return page_get(web_port, token, target); }

    uint16_t phone_port = 0, web_port = 0;
    std::string token;

private:
    std::string read_token() const {
        std::ifstream f(home_ / "web.token");
        std::string t;
        std::getline(f, t);
        return t;
    }

    std::string program_;
    std::filesystem::path home_;
    Process proc_;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
    bool ready_ = false, ended_ = false;
};

// ---- the bare server, in a process of its own ----

// The reference of the page server's request path: cpp-httplib as the page server
// configures it (six workers, one request per connection, no Nagle delay), answering GET
// /thread and GET /state with fixed bodies of the given sizes and no work at all. Run as
// `PROGRAM --bare-server THREAD_BYTES STATE_BYTES`: prints its port, serves until its
// standard input closes.
inline int bare_server_main(std::size_t thread_bytes, std::size_t state_bytes) {
    httplib::Server http;
    const std::string thread_body(thread_bytes, 'x'), state_body(state_bytes, 'x');
    http.new_task_queue = [] { return new httplib::ThreadPool(6); };
    http.set_socket_options([](int s) {
        int one = 1;
        (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    http.set_tcp_nodelay(true);
    http.set_keep_alive_max_count(1);
    http.set_keep_alive_timeout(2);
    http.Get("/thread", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(thread_body, "application/json; charset=utf-8");
    });
    http.Get("/state", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(state_body, "application/json; charset=utf-8");
    });
    const int port = http.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::printf("%d\n", port);
    std::fflush(stdout);
    std::thread watch([&http] {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        http.stop();
    });
    http.listen_after_bind();
    watch.join();
    return 0;
}

// The bare server started from this program (`self` is argv[0] as given, or /proc/self/exe).
class BareServer {
public:
    BareServer(std::size_t thread_bytes, std::size_t state_bytes) {
        proc_ = spawn({"/proc/self/exe", "--bare-server", std::to_string(thread_bytes), std::to_string(state_bytes)}, {},
                      true, true);
        LineReader lines(proc_.out);
        auto first = lines.next();
        if (!first) fail("the bare server did not start");
        port = static_cast<uint16_t>(std::stoi(*first));
    }
    ~BareServer() {
        ::close(proc_.in);
        wait_exit(proc_.pid);
        ::close(proc_.out);
    }
    BareServer(const BareServer&) = delete;
    BareServer& operator=(const BareServer&) = delete;
    pid_t pid() const { return proc_.pid; }
    uint16_t port = 0;

private:
    Process proc_;
};

}  // namespace velmo_bench
