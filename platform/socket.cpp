#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmo_platform::socket {

std::string IoError::message() const {
    switch (kind) {
    case Kind::Eof: return "unexpected end of file";
    case Kind::WriteZero: return "failed to write whole buffer";
    case Kind::Os: break;
    }
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    return strerror_r(code, buf, sizeof buf);
}

bool IoError::would_block() const { return kind == Kind::Os && (code == EAGAIN || code == EWOULDBLOCK); }

bool IoError::is_transient_accept() const {
    return kind == Kind::Os && (code == ECONNABORTED || code == ECONNRESET || code == EINTR || code == EPROTO);
}

IoError last_error() { return IoError{IoError::Kind::Os, errno}; }

std::optional<IoError> read_exact(Handle h, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::recv(h, out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            return IoError{IoError::Kind::Eof, 0};
        } else if (errno != EINTR) {
            return last_error();
        }
    }
    return std::nullopt;
}

std::optional<IoError> write_all(Handle h, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(h, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            return IoError{IoError::Kind::WriteZero, 0};
        } else if (errno != EINTR) {
            return last_error();
        }
    }
    return std::nullopt;
}

Handle duplicate(Handle h) { return ::fcntl(h, F_DUPFD_CLOEXEC, 0); }

void shutdown_both(Handle h) {
    if (h != kInvalid) ::shutdown(h, SHUT_RDWR);
}

void close(Handle h) {
    if (h != kInvalid) ::close(h);
}

namespace {
std::optional<IoError> set_timeout(Handle h, int opt, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(h, SOL_SOCKET, opt, &tv, sizeof tv) != 0) return last_error();
    return std::nullopt;
}
}  // namespace

std::optional<IoError> set_recv_timeout(Handle h, int ms) { return set_timeout(h, SO_RCVTIMEO, ms); }
std::optional<IoError> set_send_timeout(Handle h, int ms) { return set_timeout(h, SO_SNDTIMEO, ms); }

// ---- Addresses ----

std::optional<Ipv4> parse_ipv4(std::string_view text) {
    // inet_pton takes exactly four decimal parts and refuses leading zeros.
    if (text.empty() || text.size() > 15) return std::nullopt;
    std::string z(text);
    Ipv4 out{};
    if (::inet_pton(AF_INET, z.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

std::optional<Ipv6> parse_ipv6(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    std::string z(text);
    Ipv6 out{};
    if (::inet_pton(AF_INET6, z.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

std::string ipv4_text(const Ipv4& ip) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return buf;
}

std::string ipv6_text(const Ipv6& ip) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    return buf;
}

// ---- UDP over IPv4 ----

namespace {
in_addr to_in_addr(const Ipv4& ip) {
    in_addr a{};
    std::memcpy(&a.s_addr, ip.data(), 4);  // already in network order
    return a;
}

sockaddr_in to_sockaddr(const Ipv4& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = to_in_addr(ip);
    a.sin_port = htons(port);
    return a;
}

template <class T>
std::optional<IoError> set_option(Handle h, int level, int opt, const T& value) {
    if (::setsockopt(h, level, opt, &value, sizeof value) != 0) return last_error();
    return std::nullopt;
}
}  // namespace

Handle udp_open() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

std::optional<IoError> set_reuse_address(Handle h) { return set_option(h, SOL_SOCKET, SO_REUSEADDR, int{1}); }

std::optional<IoError> bind_ipv4(Handle h, const Ipv4& addr, uint16_t port) {
    sockaddr_in a = to_sockaddr(addr, port);
    if (::bind(h, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return last_error();
    return std::nullopt;
}

std::optional<IoError> join_multicast(Handle h, const Ipv4& group, const Ipv4& iface) {
    ip_mreq m{};
    m.imr_multiaddr = to_in_addr(group);
    m.imr_interface = to_in_addr(iface);
    return set_option(h, IPPROTO_IP, IP_ADD_MEMBERSHIP, m);
}

std::optional<IoError> set_multicast_loop(Handle h, bool on) {
    return set_option(h, IPPROTO_IP, IP_MULTICAST_LOOP, static_cast<unsigned char>(on ? 1 : 0));
}

std::optional<IoError> set_multicast_ttl(Handle h, int ttl) {
    return set_option(h, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<unsigned char>(ttl));
}

std::optional<IoError> send_to(Handle h, std::span<const uint8_t> data, const Ipv4& addr, uint16_t port) {
    sockaddr_in a = to_sockaddr(addr, port);
    for (;;) {
        ssize_t n = ::sendto(h, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a),
                             sizeof a);
        if (n >= 0) return std::nullopt;
        if (errno != EINTR) return last_error();
    }
}

std::optional<IoError> recv_from(Handle h, std::span<uint8_t> buf, Datagram& out) {
    for (;;) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ssize_t n = ::recvfrom(h, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (n >= 0) {
            out.size = static_cast<std::size_t>(n);
            std::memcpy(out.from.data(), &a.sin_addr.s_addr, 4);
            out.from_port = ntohs(a.sin_port);
            return std::nullopt;
        }
        if (errno != EINTR) return last_error();
    }
}

// ---- TCP ----

std::optional<IoError> set_nonblocking(Handle h, bool on) {
    int flags = ::fcntl(h, F_GETFL);
    if (flags < 0) return last_error();
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(h, F_SETFL, flags) != 0) return last_error();
    return std::nullopt;
}

std::optional<IoError> set_nodelay(Handle h) {
    int one = 1;
    if (::setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return last_error();
    return std::nullopt;
}

std::optional<IoError> set_keepalive(Handle h, int idle_s, int interval_s, int count) {
    int one = 1;
    if (::setsockopt(h, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
        ::setsockopt(h, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0 ||
        ::setsockopt(h, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0 ||
        ::setsockopt(h, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0)
        return last_error();
    return std::nullopt;
}

// ---- addresses ----

Address Address::ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    Address out;
    out.ip[0] = a;
    out.ip[1] = b;
    out.ip[2] = c;
    out.ip[3] = d;
    out.port = port;
    return out;
}

std::optional<Address> Address::parse_ip(std::string_view text, uint16_t port) {
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    std::string s(text);
    Address out;
    out.port = port;
    if (::inet_pton(AF_INET, s.c_str(), out.ip.data()) == 1) return out;
    out.v6 = true;
    if (::inet_pton(AF_INET6, s.c_str(), out.ip.data()) == 1) return out;
    return std::nullopt;
}

std::optional<Address> Address::parse(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    auto out = parse_ip(host, static_cast<uint16_t>(port));
    // "[1.2.3.4]:80" and "::1:80" are not socket addresses.
    if (out && out->v6 != (text.front() == '[')) return std::nullopt;
    return out;
}

bool Address::is_loopback() const {
    if (!v6) return ip[0] == 127;
    static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(kMapped.begin(), kMapped.end(), ip.begin())) return ip[12] == 127;
    return ip == kOne;
}

std::string Address::ip_text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf)) return {};
    return buf;
}

std::string Address::text() const {
    std::string out;
    if (v6) out.push_back('[');
    out.append(ip_text());
    if (v6) out.push_back(']');
    out.push_back(':');
    out.append(std::to_string(port));
    return out;
}

namespace {

socklen_t to_sockaddr(const Address& a, sockaddr_storage& ss) {
    ss = {};
    if (a.v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(a.port);
        std::memcpy(&s6->sin6_addr, a.ip.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    std::memcpy(&s4->sin_addr, a.ip.data(), 4);
    return sizeof(sockaddr_in);
}

std::optional<Address> from_sockaddr(const sockaddr_storage& ss) {
    Address out;
    if (ss.ss_family == AF_INET) {
        const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
        std::memcpy(out.ip.data(), &s4->sin_addr, 4);
        out.port = ntohs(s4->sin_port);
        return out;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        out.v6 = true;
        std::memcpy(out.ip.data(), &s6->sin6_addr, 16);
        out.port = ntohs(s6->sin6_port);
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Address> peer_address(Handle h) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(h, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    return from_sockaddr(ss);
}

std::optional<Address> local_address(Handle h) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(h, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    return from_sockaddr(ss);
}

Handle listen_tcp(const Address& addr, int backlog) {
    Handle h = ::socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (h < 0) return kInvalid;
    int one = 1;
    (void)::setsockopt(h, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(addr, ss);
    if (::bind(h, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(h, backlog) != 0) {
        int e = errno;
        ::close(h);
        errno = e;
        return kInvalid;
    }
    return h;
}

Handle connect_tcp(const Address& addr, int timeout_ms) {
    const int nonblock = timeout_ms >= 0 ? SOCK_NONBLOCK : 0;
    Handle h = ::socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | nonblock, 0);
    if (h < 0) return kInvalid;
    auto fail = [h](int e) {
        ::close(h);
        errno = e;
        return kInvalid;
    };
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(addr, ss);
    if (::connect(h, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS || !nonblock) return fail(errno);
        // Wait for the connection up to the limit, then ask how it went.
        pollfd p{h, POLLOUT, 0};
        int n;
        while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
        }
        if (n <= 0) return fail(n == 0 ? ETIMEDOUT : errno);
        int err = 0;
        socklen_t elen = sizeof err;
        if (::getsockopt(h, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return fail(errno);
        if (err != 0) return fail(err);
    }
    if (nonblock && set_nonblocking(h, false)) return fail(errno);
    return h;
}

std::optional<Address> resolve_first(std::string_view host_port) {
    if (auto literal = Address::parse(host_port)) return literal;
    auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string host(host_port.substr(0, colon));
    const std::string_view port_text = host_port.substr(colon + 1);
    // A bracketed or bare IPv6 text that Address::parse refused is no host name either.
    if (host.find_first_of("[]:") != std::string::npos) return std::nullopt;
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    std::optional<Address> out;
    // Only the first address is ever used.
    const addrinfo* a = found;
    if (a->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        Address addr;
        std::memcpy(addr.ip.data(), &in->sin_addr, 4);
        addr.port = static_cast<uint16_t>(port);
        out = addr;
    } else if (a->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
        Address addr;
        addr.v6 = true;
        std::memcpy(addr.ip.data(), &in6->sin6_addr, 16);
        addr.port = static_cast<uint16_t>(port);
        out = addr;
    }
    ::freeaddrinfo(found);
    return out;
}

std::optional<IoError> read_to_end(Handle h, std::string& out) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(h, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return std::nullopt;
        } else if (errno != EINTR) {
            return last_error();
        }
    }
}

std::optional<Address> route_source(const Address& to) {
    Handle h = ::socket(to.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (h < 0) return std::nullopt;
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(to, ss);
    std::optional<Address> out;
    if (::connect(h, reinterpret_cast<sockaddr*>(&ss), len) == 0) out = local_address(h);
    ::close(h);
    return out;
}

namespace {

// Up to eight hex digits as a number; none for anything else.
std::optional<uint32_t> hex_value(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
}

// An address of a socket table row ("0100007F:1F90"): the words of the address in hex,
// each the address bytes as the machine holds them in a word, then the port in hex.
std::optional<Address> table_address(std::string_view text) {
    auto colon = text.find(':');
    if (colon != 8 && colon != 32) return std::nullopt;
    Address out;
    out.v6 = colon == 32;
    for (std::size_t w = 0; w < colon / 8; ++w) {
        auto word = hex_value(text.substr(w * 8, 8));
        if (!word) return std::nullopt;
        std::memcpy(out.ip.data() + w * 4, &*word, 4);
    }
    auto port = hex_value(text.substr(colon + 1));
    if (!port || *port > 0xffff) return std::nullopt;
    out.port = static_cast<uint16_t>(*port);
    return out;
}

// The IPv6 form of an address: an IPv4 one as ::ffff:a.b.c.d, which is how the IPv6 table
// shows IPv4 connections of dual-stack sockets.
Address as_v6(const Address& a) {
    if (a.v6) return a;
    Address out;
    out.v6 = true;
    out.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a.ip[0], a.ip[1], a.ip[2], a.ip[3]};
    out.port = a.port;
    return out;
}

// The owner column of the table row whose local end is `local` and remote end `remote`.
std::optional<uint32_t> owner_in_table(std::istream& table, const Address& local, const Address& remote) {
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, here, there, state, queues, timer, retransmits, uid;
        if (!(row >> slot >> here >> there >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (table_address(here) != local || table_address(there) != remote) continue;
        if (uid.empty() || uid.size() > 10) return std::nullopt;
        uint64_t v = 0;
        for (char c : uid) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (v > UINT32_MAX) return std::nullopt;
        return static_cast<uint32_t>(v);
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint32_t> local_peer_uid(Handle h) {
    // Their end of the connection is, in the tables, the row whose local address is our
    // peer and whose remote address is us.
    auto ours = local_address(h);
    auto theirs = peer_address(h);
    if (!ours || !theirs) return std::nullopt;
    if (!ours->v6) {
        std::ifstream v4("/proc/net/tcp");
        if (auto uid = owner_in_table(v4, *theirs, *ours)) return uid;
    }
    std::ifstream v6("/proc/net/tcp6");
    return owner_in_table(v6, as_v6(*theirs), as_v6(*ours));
}

Handle watch_ipv4_addresses() {
    Handle h = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (h < 0) return kInvalid;
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(h, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(h);
        errno = e;
        return kInvalid;
    }
    return h;
}

bool ipv4_addresses_changed(Handle watch) {
    bool changed = false;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(watch, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            changed = true;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return changed;
        } else {
            return true;  // ENOBUFS: notices were dropped
        }
    }
}

Accepted accept(Handle listener) {
    Handle h = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (h < 0) return {kInvalid, last_error()};
    return {h, std::nullopt};
}

}  // namespace velmo_platform::socket
