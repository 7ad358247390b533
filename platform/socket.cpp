// Sockets on Linux.
#ifndef _WIN32

#include "platform/socket.hpp"

#include "platform/socket_internal.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace velmo_platform::socket {

namespace internal {
void start_sockets() {}
}  // namespace internal

using internal::from_sockaddr;
using internal::to_sockaddr;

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

bool IoError::is_timeout() const { return kind == Kind::Os && (code == EAGAIN || code == EWOULDBLOCK); }

bool IoError::would_block() const { return kind == Kind::Os && (code == EAGAIN || code == EWOULDBLOCK); }

bool IoError::is_transient_accept() const {
    return kind == Kind::Os && (code == ECONNABORTED || code == ECONNRESET || code == EINTR || code == EPROTO);
}

bool IoError::is_refused() const { return kind == Kind::Os && code == ECONNREFUSED; }

bool IoError::is_connect_timeout() const { return kind == Kind::Os && code == ETIMEDOUT; }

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

void shutdown_send(Handle h) {
    if (h != kInvalid) ::shutdown(h, SHUT_WR);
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

// Whether a table row is of a socket a program still holds, or of a connection waiting in its
// listener's queue: the system gives such a connection its listener's owner, though no
// program holds it yet (no inode). A row without an inode in any other state is a socket its
// program has closed (winding down, or waiting out its time), whose owner column names
// nobody (it shows 0, root's id, whoever made it).
bool names_owner(std::string_view state, std::string_view inode) {
    if (inode != "0") return !inode.empty();
    return state == "01" || state == "03" || state == "08";  // established, SYN received, close wait
}

// The owner column of the row whose local end is `local`: the listening row (state 0A)
// without `remote`, else the row whose remote end is `remote`. Rows of closed sockets are
// passed over.
std::optional<uint32_t> owner_in_table(const char* file, const Address& local, const std::optional<Address>& remote) {
    std::ifstream table(file);
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, here, there, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(row >> slot >> here >> there >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (table_address(here) != local) continue;
        if (remote ? table_address(there) != *remote : state != "0A") continue;
        if (!names_owner(state, inode)) continue;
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

std::optional<std::string> listener_owner(uint16_t port) {
    // The listener a connection to 127.0.0.1 reaches, the most particular first: one on
    // 127.0.0.1, one on every IPv4 address, an IPv6 one taking IPv4 connections.
    const Address any6 = *Address::parse("[::]:" + std::to_string(port));
    const std::pair<const char*, Address> rows[] = {
        {"/proc/net/tcp", Address::ipv4(127, 0, 0, 1, port)},
        {"/proc/net/tcp", Address::ipv4(0, 0, 0, 0, port)},
        {"/proc/net/tcp6", as_v6(Address::ipv4(127, 0, 0, 1, port))},
        {"/proc/net/tcp6", any6},
    };
    for (const auto& [file, local] : rows)
        if (auto uid = owner_in_table(file, local, std::nullopt)) return std::to_string(*uid);
    return std::nullopt;
}

namespace {

// The loopback device's index, the same in every network namespace.
constexpr uint32_t kLoopbackIndex = 1;

// The IPv4 form of an address: one shown as ::ffff:a.b.c.d (how a dual-stack socket sees
// an IPv4 end) as a.b.c.d; any other as it is.
Address unmapped(const Address& a) {
    static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!a.v6 || !std::equal(kMapped.begin(), kMapped.end(), a.ip.begin())) return a;
    Address out;
    out.v6 = false;
    std::memmove(out.ip.data(), a.ip.data() + 12, 4);
    out.port = a.port;
    return out;
}

// The owner of the TCP socket whose own end is `local` and whose other end is `remote`, asked
// of the kernel's socket diagnostics for that one socket (a lookup by its addresses, however
// many sockets there are); none when the kernel cannot be asked or has no such socket.
//
// The lookup is the kernel's own for an arriving packet, which takes the device it came in
// on: asked with the loopback's index it finds a socket bound to no device and one bound to
// the loopback (which any program may bind its socket to), where with no device it would
// miss the latter. A connection between two addresses of this host runs over the loopback:
// a socket bound to any other device does not reach a listener on 127.0.0.1 unless the
// system's settings let loopback addresses onto that device. An IPv4 connection is asked
// for in its IPv4 form, whatever the family of either socket: the kernel holds the
// connections of dual-stack sockets among the IPv4 ones. One question to the kernel.
std::optional<uint32_t> owner_by_diag(const Address& local_end, const Address& remote_end) {
    const Address local = unmapped(local_end), remote = unmapped(remote_end);
    if (local.v6 != remote.v6) return std::nullopt;
    const int h = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (h < 0) return std::nullopt;
    struct Request {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = local.v6 ? AF_INET6 : AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_sport = htons(local.port);
    ask.req.id.idiag_dport = htons(remote.port);
    std::memcpy(ask.req.id.idiag_src, local.ip.data(), local.v6 ? 16 : 4);
    std::memcpy(ask.req.id.idiag_dst, remote.ip.data(), remote.v6 ? 16 : 4);
    ask.req.id.idiag_if = kLoopbackIndex;
    ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uint32_t> owner;
    timeval wait{1, 0};
    (void)::setsockopt(h, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::sendto(h, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof ask)) {
        alignas(nlmsghdr) char buf[8192];
        ssize_t n;
        do {
            n = ::recv(h, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        auto* m = reinterpret_cast<nlmsghdr*>(buf);
        if (n > 0 && NLMSG_OK(m, static_cast<unsigned>(n)) && m->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            m->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            // A connection not yet a socket of its own (waiting in a full queue of its
            // listener) or one winding down after its close names no owner (uid 0, no inode).
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(m));
            if (msg->idiag_inode != 0) owner = msg->idiag_uid;
        }
    }
    ::close(h);
    return owner;
}

}  // namespace

std::optional<std::string> peer_owner_quick(Handle h) {
    auto ours = local_address(h);
    auto theirs = peer_address(h);
    if (!ours || !theirs) return std::nullopt;
    if (auto uid = owner_by_diag(*theirs, *ours)) return std::to_string(*uid);
    return std::nullopt;
}

namespace {

// Whether the kernel's socket diagnostics name the owner of a connection of this process's
// own: its own end, named by the same question as the other end of an accepted connection is.
bool owners_named_now() {
    const Handle listener = listen_tcp(Address::ipv4(127, 0, 0, 1, 0), 1);
    if (listener == kInvalid) return false;
    bool ok = false;
    if (auto at = local_address(listener)) {
        const Handle client = connect_tcp(*at, 2000);
        if (client != kInvalid) {
            auto ours = local_address(client);
            auto theirs = peer_address(client);
            ok = ours && theirs && owner_by_diag(*ours, *theirs) == ::geteuid();
            close(client);
        }
    }
    close(listener);
    return ok;
}

}  // namespace

bool peer_owners_named() {
    // The kernel's answer does not change, but this process may be unable to ask for a while:
    // another program holding every port it could take, or this process out of descriptors.
    static KeptSuccess named(owners_named_now, kOwnersNamedRetry);
    return named();
}

std::optional<std::string> peer_owner(Handle h) {
    if (auto quick = peer_owner_quick(h)) return quick;
    // Their end of the connection is, in the tables, the row whose local address is our
    // peer and whose remote address is us; the system gives an accepted connection the
    // owner of the listener it came from, also before it is accepted.
    auto ours = local_address(h);
    auto theirs = peer_address(h);
    if (!ours || !theirs) return std::nullopt;
    if (!ours->v6) {
        if (auto uid = owner_in_table("/proc/net/tcp", *theirs, *ours)) return std::to_string(*uid);
    }
    if (auto uid = owner_in_table("/proc/net/tcp6", as_v6(*theirs), as_v6(*ours))) return std::to_string(*uid);
    return std::nullopt;
}

std::optional<std::string> own_account() { return std::to_string(::geteuid()); }

namespace {

// A netlink socket told of every IPv4 address added or removed (non-blocking, close-on-exec).
class NetlinkWatch final : public AddressWatch {
public:
    explicit NetlinkWatch(Handle h) : h_(h) {}
    ~NetlinkWatch() override { ::close(h_); }

    bool changed() override {
        bool changed = false;
        char buf[8192];
        for (;;) {
            ssize_t n = ::recv(h_, buf, sizeof buf, MSG_DONTWAIT);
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

private:
    Handle h_;
};

}  // namespace

std::unique_ptr<AddressWatch> AddressWatch::start() {
    Handle h = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (h < 0) return nullptr;
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(h, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(h);
        errno = e;
        return nullptr;
    }
    return std::make_unique<NetlinkWatch>(h);
}

Accepted accept(Handle listener) {
    Handle h = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (h < 0) return {kInvalid, last_error()};
    return {h, std::nullopt};
}

// ---- Waiting on several sockets ------------------------------------------------------

int poll(std::span<PollEntry> entries, int timeout_ms) {
    std::vector<pollfd> fds;
    fds.reserve(entries.size());
    for (const auto& e : entries) fds.push_back(pollfd{e.handle, static_cast<short>(e.want_write ? POLLOUT : POLLIN), 0});
    int r;
    while ((r = ::poll(fds.data(), fds.size(), timeout_ms)) < 0 && errno == EINTR) {
    }
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].ready = r > 0 && fds[i].revents != 0;
    return r;
}

Received recv_now(Handle h, std::span<char> buf) {
    ssize_t n;
    while ((n = ::recv(h, buf.data(), buf.size(), MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (n < 0) return {0, last_error()};
    return {static_cast<std::size_t>(n), std::nullopt};
}

long recv_once(Handle h, std::span<char> buf) {
    ssize_t n;
    while ((n = ::recv(h, buf.data(), buf.size(), 0)) < 0 && errno == EINTR) {
    }
    return n;
}

long send_once(Handle h, std::span<const char> data) { return ::send(h, data.data(), data.size(), MSG_NOSIGNAL); }

bool peer_gone(Handle h) {
    pollfd p{h, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;  // nothing new
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char byte;
    ssize_t n = ::recv(h, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

namespace {

class EventWaker final : public Waker {
public:
    explicit EventWaker(int fd) : fd_(fd) {}
    ~EventWaker() override { ::close(fd_); }
    Handle handle() const override { return fd_; }
    void wake() override { (void)!::eventfd_write(fd_, 1); }
    void drain() override {
        eventfd_t drained;
        (void)::eventfd_read(fd_, &drained);
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<Waker> Waker::open() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::make_unique<EventWaker>(fd);
}

}  // namespace velmo_platform::socket

#endif  // !_WIN32
