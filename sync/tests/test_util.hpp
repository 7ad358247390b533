// Small helpers shared by the sync tests.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <array>
#include <cstdint>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.hpp"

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

// True when the program runs under wine, whose sockets differ from Windows' in places.
inline bool under_wine() {
#ifdef _WIN32
    return ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// A listening TCP socket on 127.0.0.1 with a port chosen by the system.
struct Listener {
    velmo_platform::socket::Handle fd = velmo_platform::socket::listen_tcp(velmo_platform::socket::Address::ipv4(127, 0, 0, 1, 0), 8);
    uint16_t port = velmo_platform::socket::local_address(fd).value_or(velmo_platform::socket::Address{}).port;
    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { velmo_platform::socket::close(fd); }
    velmo_platform::socket::Handle accept() const { return velmo_platform::socket::accept(fd).handle; }
};

inline velmo_platform::socket::Handle connect_loopback(uint16_t port) {
    return velmo_platform::socket::connect_tcp(velmo_platform::socket::Address::ipv4(127, 0, 0, 1, port));
}

// Two connected ends of a loopback TCP connection; both closed at the end.
struct TcpPair {
    velmo_platform::socket::Handle a = velmo_platform::socket::kInvalid;
    velmo_platform::socket::Handle b = velmo_platform::socket::kInvalid;
    TcpPair() {
        Listener l;
        a = connect_loopback(l.port);
        if (a == velmo_platform::socket::kInvalid) return;  // nothing to accept
        b = l.accept();
        // Far beyond any load: a read whose writer failed fails instead of waiting for ever.
        for (auto h : {a, b}) {
            (void)velmo_platform::socket::set_recv_timeout(h, 120000);
            (void)velmo_platform::socket::set_send_timeout(h, 120000);
        }
    }
    ~TcpPair() {
        velmo_platform::socket::close(a);
        velmo_platform::socket::close(b);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
};

}  // namespace velmo_sync::test
