// Test helpers for the command line: a fake local API server on
// loopback that records every request's bytes and answers from a handler, and a fake
// PATH of recording stand-in programs.
#pragma once

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which would bring the older winsock.h
#include <windows.h>
#else
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop/cli/cli_client.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/env.hpp"
#include "platform/tests/wine.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace velmo_test {

namespace fs = std::filesystem;
namespace net = velmo_platform::socket;

inline void write_text(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

inline std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Waits up to `limit` for the condition (for programs that run on their own).
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// One request as the fake server read it.
struct FakeRequest {
    std::string raw;     // every byte of it
    std::string method;  // from the request line
    std::string path;
    std::string body;
};

// A raw HTTP answer with a JSON body.
inline std::string http_answer(int status, const std::string& body, const std::string& reason = "X") {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                       reason, body.size(), body);
}

// A local API server on 127.0.0.1 at a free port: each connection gets one request,
// the handler's bytes, then the close.
class FakeApi {
public:
    using Handler = std::function<std::string(const FakeRequest&)>;

    explicit FakeApi(Handler handler = nullptr) : handler_(std::move(handler)) {
        fd_ = net::listen_tcp(net::Address::ipv4(127, 0, 0, 1, 0), 64);
        port_ = net::local_address(fd_)->port;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeApi() { stop(); }

    // Stops answering: the port is closed afterwards. The waiting accept is woken by one
    // last connection of our own (a shut-down listener wakes it on Linux only).
    void stop() {
        if (fd_ == net::kInvalid) return;
        stopping_ = true;
        net::close(net::connect_tcp(net::Address::ipv4(127, 0, 0, 1, port_), 5000));
        thread_.join();
        net::close(fd_);
        fd_ = net::kInvalid;
    }

    uint16_t port() const { return port_; }
    // As the daemon does: a connection that sends nothing for this long is closed unread.
    void set_first_byte_wait(std::chrono::milliseconds wait) { first_byte_ms_ = static_cast<int>(wait.count()); }
    // How many connections were closed so.
    int dropped_silent() const { return dropped_silent_; }
    void set_handler(Handler h) {
        std::lock_guard<std::mutex> l(mu_);
        handler_ = std::move(h);
    }
    std::vector<FakeRequest> requests() {
        std::lock_guard<std::mutex> l(mu_);
        return requests_;
    }
    // "METHOD path" of each request, in order.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r.method + " " + r.path);
        return out;
    }

private:
    void serve() {
        for (;;) {
            auto accepted = net::accept(fd_);
            if (accepted.error && accepted.error->is_transient_accept()) continue;
            const net::Handle c = accepted.handle;
            if (c == net::kInvalid || stopping_) {
                net::close(c);
                return;
            }
            if (!net::wait_ready(c, false, first_byte_ms_)) {
                ++dropped_silent_;
                net::close(c);
                continue;
            }
            FakeRequest req = read_request(c);
            // Closed before a byte: the command line gave up on a connection whose owner took
            // long to look up, and asks again on another. No request.
            if (req.raw.empty()) {
                net::close(c);
                continue;
            }
            Handler h;
            {
                std::lock_guard<std::mutex> l(mu_);
                requests_.push_back(req);
                h = handler_;
            }
            std::string answer = h ? h(req) : http_answer(404, R"({"error":"no such call"})");
            (void)net::write_all(c, std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
            net::close(c);
        }
    }

    static FakeRequest read_request(net::Handle c) {
        FakeRequest r;
        char buf[4096];
        std::size_t head_end = std::string::npos, want = 0;
        for (;;) {
            if (head_end == std::string::npos) {
                head_end = r.raw.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    auto cl = r.raw.find("Content-Length: ");
                    std::size_t length = cl < head_end ? std::stoul(r.raw.substr(cl + 16)) : 0;
                    want = head_end + 4 + length;
                }
            }
            if (head_end != std::string::npos && r.raw.size() >= want) break;
            // Generous: after a slow look-up of the connection's owner (under wine on a busy
            // computer it can take seconds) the command line sends its request line, looks up
            // the owner of a second connection, and only then sends the rest.
            if (!net::wait_ready(c, false, 60000)) break;
            auto got = net::recv_now(c, buf);
            if (got.error && got.error->would_block()) continue;
            if (got.error || got.count == 0) break;
            r.raw.append(buf, got.count);
        }
        auto sp1 = r.raw.find(' ');
        auto sp2 = r.raw.find(' ', sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos) {
            r.method = r.raw.substr(0, sp1);
            r.path = r.raw.substr(sp1 + 1, sp2 - sp1 - 1);
        }
        if (head_end != std::string::npos) r.body = r.raw.substr(head_end + 4);
        return r;
    }

    net::Handle fd_ = net::kInvalid;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> first_byte_ms_{10000};
    std::atomic<int> dropped_silent_{0};
    std::thread thread_;
    std::mutex mu_;
    Handler handler_;
    std::vector<FakeRequest> requests_;
};

// A free loopback port nothing listens on (bound, then released).
inline uint16_t free_port() {
    net::Handle fd = net::listen_tcp(net::Address::ipv4(127, 0, 0, 1, 0), 1);
    uint16_t port = net::local_address(fd)->port;
    net::close(fd);
    return port;
}

// A folder of stand-in programs that each append one line to `log`: the program's
// name, then each argument in <>, then VELMOD_HOME's value after " home=" when set.
class StandIns {
public:
    explicit StandIns(const fs::path& dir) : dir_(dir / "bin"), log_(dir / "calls.log") {
        fs::create_directories(dir_);
    }
    void add(const std::string& name, const std::string& extra = "") {
        fs::path p = dir_ / name;
        // The line is written whole in one write, so a reader never sees half of it.
        write_text(p, fmt::format("#!/bin/sh\nl='{}'; for a in \"$@\"; do l=\"$l <$a>\"; done\n"
                                  "[ -n \"${{VELMOD_HOME+x}}\" ] && l=\"$l home=$VELMOD_HOME\"\n"
                                  "printf '%s\\n' \"$l\" >> '{}'\n{}",
                                  name, log_.string(), extra));
        fs::permissions(p, fs::perms(0755));
    }
    const fs::path& dir() const { return dir_; }
    const fs::path& log() const { return log_; }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream s(read_text(log_));
        for (std::string l; std::getline(s, l);) out.push_back(l);
        return out;
    }

private:
    fs::path dir_;
    fs::path log_;
};

// Ends a program of ours that would not stop, and waits until it has ended.
inline void kill_child(velmo_platform::process::Child& child) {
    const auto id = child.id();
    if (!id) return;
#ifdef _WIN32
    if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(*id))) {
        ::TerminateProcess(h, 1);
        ::CloseHandle(h);
    }
#else
    ::kill(static_cast<pid_t>(*id), SIGKILL);
#endif
    EXPECT_TRUE(eventually([&] { return child.ended(); }, std::chrono::seconds(30))) << "the program did not end";
}

// Under wine the system's connection tables name no owners and take a second or more to
// read (wine walks every process's open files), and a request asks them up to three times:
// a command's request ran past its short probe limit, a second connection was opened for
// the request line, and a command polling its daemon took minutes. Tests of what the
// commands make of the answers, and the client's own tests, take this account as the owner
// there, as Windows names it (a case that judges an owner gives its own look-ups).
inline void owned_by_us(velmo_desktop::cli::ApiEndpoint& ep) {
    if (!under_wine()) return;
    ep.port_owner = [](uint16_t) { return net::own_account(); };
    ep.peer_owner = [](net::Handle) { return net::own_account(); };
}

}  // namespace velmo_test
