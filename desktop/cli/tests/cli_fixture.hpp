// Test helpers for the command line: a fake local API server on
// loopback that records every request's bytes and answers from a handler, and a fake
// PATH of recording stand-in programs.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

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

#include "desktop/tests/app_fixture.hpp"
#include "platform/socket.hpp"

namespace velmo_test {

namespace fs = std::filesystem;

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
        fd_ = velmo_platform::socket::listen_tcp(velmo_platform::socket::Address::ipv4(127, 0, 0, 1, 0), 64);
        port_ = velmo_platform::socket::local_address(fd_)->port;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeApi() { stop(); }

    // Stops answering: the port is closed afterwards.
    void stop() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        fd_ = -1;
    }

    uint16_t port() const { return port_; }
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
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            FakeRequest req = read_request(c);
            Handler h;
            {
                std::lock_guard<std::mutex> l(mu_);
                requests_.push_back(req);
                h = handler_;
            }
            std::string answer = h ? h(req) : http_answer(404, R"({"error":"no such call"})");
            std::size_t done = 0;
            while (done < answer.size()) {
                ssize_t n = ::send(c, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }

    static FakeRequest read_request(int c) {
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
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            r.raw.append(buf, static_cast<std::size_t>(n));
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

    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    Handler handler_;
    std::vector<FakeRequest> requests_;
};

// A free loopback port nothing listens on (bound, then released).
inline uint16_t free_port() {
    int fd = velmo_platform::socket::listen_tcp(velmo_platform::socket::Address::ipv4(127, 0, 0, 1, 0), 1);
    uint16_t port = velmo_platform::socket::local_address(fd)->port;
    ::close(fd);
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

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace velmo_test
