// Small helpers shared by the sync tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_sync::test {

inline std::vector<uint8_t> unhex(std::string_view s) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
    return out;
}

inline std::array<uint8_t, 32> unhex32(std::string_view s) {
    std::array<uint8_t, 32> out{};
    auto b = unhex(s);
    for (size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] = b[i];
    return out;
}

template <class Range>
std::string hex(const Range& bytes) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : bytes) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// A listening TCP socket on 127.0.0.1 with a port chosen by the system.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

inline int connect_loopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Two connected ends of a loopback TCP connection; both closed at the end.
struct TcpPair {
    int a = -1;
    int b = -1;
    TcpPair() {
        Listener l;
        a = connect_loopback(l.port);
        b = l.accept();
    }
    ~TcpPair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
};

}  // namespace velmo_sync::test
