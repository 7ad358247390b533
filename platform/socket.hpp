// Blocking sockets: listening, accepting and connecting, whole reads and writes on streams, UDP
// datagrams and multicast, handles, shutdown and timeouts; IP addresses and their text forms.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmo_platform::socket {

#ifdef _WIN32
using Handle = std::uintptr_t;  // a SOCKET
inline constexpr Handle kInvalid = ~Handle{0};
#else
using Handle = int;  // a descriptor
inline constexpr Handle kInvalid = -1;
#endif

// Why a whole read or write stopped.
struct IoError {
    enum class Kind {
        Eof,        // the stream ended before all bytes arrived
        Os,         // the system reported `code`, its error number (a timeout included)
        WriteZero,  // a send took no bytes
    };
    Kind kind = Kind::Os;
    int code = 0;

    bool is_eof() const { return kind == Kind::Eof; }
    // A receive or send timeout ran out.
    bool is_timeout() const;
    // Nothing to do now on a non-blocking socket.
    bool would_block() const;
    // The peer reset or aborted a connection before it was accepted, or a call was
    // interrupted: the caller just tries again.
    bool is_transient_accept() const;
    // The other end refused a connection (nothing listened there, or the system turned it
    // away).
    bool is_refused() const;
    // A connection was not taken within its time (the other end's queue of connections
    // full, or nothing answered).
    bool is_connect_timeout() const;
    // The error's own text, for example "Connection reset by peer".
    std::string message() const;
};

// The system's last error (errno; WSAGetLastError on Windows) as an IoError.
IoError last_error();

// Reads exactly out.size() bytes. None on success.
std::optional<IoError> read_exact(Handle h, std::span<uint8_t> out);

// Sends all of data, repeating after partial sends; never raises SIGPIPE. None on success.
std::optional<IoError> write_all(Handle h, std::span<const uint8_t> data);

// A second handle of the same socket (closing one leaves the other open).
// kInvalid on failure, with the reason in last_error().
Handle duplicate(Handle h);

// Shuts the connection down in both directions: blocked reads on every handle return.
// Failures are ignored.
void shutdown_both(Handle h);
// Ends our side of the stream (the peer reads its end) while reading goes on. Failures are
// ignored.
void shutdown_send(Handle h);

// Closes one handle; kInvalid is ignored.
void close(Handle h);

// Receive and send timeouts in milliseconds; 0 removes the timeout. None on success.
std::optional<IoError> set_recv_timeout(Handle h, int ms);
std::optional<IoError> set_send_timeout(Handle h, int ms);

// ---- Addresses --------------------------------------------------------------------

using Ipv4 = std::array<uint8_t, 4>;
using Ipv6 = std::array<uint8_t, 16>;

// Dotted decimal, exactly four parts of 0 to 255 without leading zeros; nothing around it.
std::optional<Ipv4> parse_ipv4(std::string_view text);
// The textual IPv6 forms (RFC 4291: "::" and a trailing dotted IPv4 allowed), no zone.
std::optional<Ipv6> parse_ipv6(std::string_view text);

std::string ipv4_text(const Ipv4& ip);  // "10.0.0.5"
std::string ipv6_text(const Ipv6& ip);  // the shortest form, "fd00::1"

// ---- UDP over IPv4 -------------------------------------------------------------------

// A new UDP socket (never inherited by programs started later). kInvalid on failure, with the reason in last_error().
Handle udp_open();

// SO_REUSEADDR: several sockets may bind the same port (multicast listeners).
std::optional<IoError> set_reuse_address(Handle h);
std::optional<IoError> bind_ipv4(Handle h, const Ipv4& addr, uint16_t port);

// Joins a multicast group on the interface that holds `iface` (0.0.0.0: the system's choice).
std::optional<IoError> join_multicast(Handle h, const Ipv4& group, const Ipv4& iface);
// Whether our own multicast datagrams come back to sockets of this host.
std::optional<IoError> set_multicast_loop(Handle h, bool on);
// Hop limit of multicast datagrams we send.
std::optional<IoError> set_multicast_ttl(Handle h, int ttl);

// Sends one datagram. None on success.
std::optional<IoError> send_to(Handle h, std::span<const uint8_t> data, const Ipv4& addr, uint16_t port);

// One received datagram: its length (cut to the buffer) and its sender.
struct Datagram {
    std::size_t size = 0;
    Ipv4 from{};
    uint16_t from_port = 0;
};
// Waits for one datagram (up to the receive timeout) into buf. None on success; a
// timeout gives an error whose is_timeout() holds.
std::optional<IoError> recv_from(Handle h, std::span<uint8_t> buf, Datagram& out);

// ---- TCP ----------------------------------------------------------------------------

// Blocking or non-blocking mode, and TCP_NODELAY. None on success.
std::optional<IoError> set_nonblocking(Handle h, bool on);
std::optional<IoError> set_nodelay(Handle h);
// TCP keepalive: probes after `idle_s` seconds without traffic, then every `interval_s`
// seconds; the connection fails after `count` unanswered probes. None on success.
std::optional<IoError> set_keepalive(Handle h, int idle_s, int interval_s, int count);

// An IPv4 or IPv6 address with a port.
struct Address {
    bool v6 = false;
    std::array<uint8_t, 16> ip{};  // IPv4 in the first four bytes
    uint16_t port = 0;

    static Address ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
    // "1.2.3.4:80" or "[::1]:80" (the port 1 to 5 decimal digits, at most 65535); none
    // for anything else.
    static std::optional<Address> parse(std::string_view text);
    // A bare "1.2.3.4" or "::1" with the given port; none for anything else.
    static std::optional<Address> parse_ip(std::string_view text, uint16_t port);

    // The address alone: dotted IPv4, or IPv6 in its standard compressed form.
    std::string ip_text() const;
    // With the port: "1.2.3.4:80", "[::1]:80".
    std::string text() const;
    // 127.0.0.0/8, ::1, or an IPv4 loopback address mapped into IPv6 (::ffff:127.x.y.z).
    bool is_loopback() const;

    bool operator==(const Address&) const = default;
};

// The peer's and our own address of a connected or listening socket; none when the
// system cannot tell.
std::optional<Address> peer_address(Handle h);
std::optional<Address> local_address(Handle h);

// A TCP socket bound to addr and listening, never inherited by programs started later. Port 0 lets the system
// choose. SO_REUSEADDR only (never SO_REUSEPORT: a bound port stays exclusive).
// kInvalid on failure, with the reason in last_error().
Handle listen_tcp(const Address& addr, int backlog = 64);

// A blocking TCP connection to addr; kInvalid on failure (last_error()). With a
// timeout_ms of 0 or more, giving up after that long (ETIMEDOUT).
Handle connect_tcp(const Address& addr, int timeout_ms = -1);

// "host:port" to the first address the system's resolver gives: a literal IPv4 address,
// a bracketed IPv6 address or a host name, with a port of 1 to 5 decimal digits (at most
// 65535). None when the text has no valid port or the name gives no address.
std::optional<Address> resolve_first(std::string_view host_port);

// Appends everything the peer sends until it closes the stream. None on success; a
// receive timeout gives an error whose is_timeout() holds.
std::optional<IoError> read_to_end(Handle h, std::string& out);

// The local address the system would send from to reach `to`: a UDP socket is
// connected (which only picks the route; nothing is sent) and asked for its name.
// None when there is no route.
std::optional<Address> route_source(const Address& to);

// The account that owns the program listening for TCP connections to 127.0.0.1 on `port`
// (the socket such a connection would reach now), as text: on Linux the user id that made
// the listening socket, from the system's socket tables (/proc/net/tcp and tcp6); on
// Windows the user SID of the process that owns it (the TCP table's owner process, then
// its token). None when nothing listens there or the system cannot tell.
std::optional<std::string> listener_owner(uint16_t port);

// The account that owns the other end of a TCP connection between two addresses of this
// host, in the same form: on Linux the user id that made the listening socket the
// connection was accepted from (the system gives every accepted connection its
// listener's owner, also before it is accepted); on Windows the user SID of the process
// that owns that end. Unlike listener_owner it judges the connection itself: its other end
// cannot change. None when the system cannot tell (wine's tables name no process), and on
// Linux when the program at the other end has closed its socket (the tables then show the
// closing socket as root's, which is no owner).
std::optional<std::string> peer_owner(Handle h);

// peer_owner where the system answers for the one connection at once, without reading a
// table of every socket: on Linux the kernel's socket diagnostics (the user id that made the
// other end's socket, also one bound to the loopback device); none on Windows, whose answer
// is a table of every connection, and none when the system cannot tell.
std::optional<std::string> peer_owner_quick(Handle h);

// Whether peer_owner_quick names the owner of every program's socket at the other end of a
// connection to 127.0.0.1: on Linux where the kernel's socket diagnostics answer (asked
// once, of a connection of this process's own); never on Windows. Where it does, a
// connection to 127.0.0.1 it names no owner for has no program's socket at its other end
// (closed, or reset), or one bound to a device other than the loopback (which reaches
// 127.0.0.1 only where the system's settings let loopback addresses onto that device), or
// the system could not be asked (this process out of descriptors). A success is kept for the
// life of the process; a failure (another program holding every port this process could take
// for its own connection) is asked again after kOwnersNamedRetry, and the calls between give
// it at once.
bool peer_owners_named();
inline constexpr std::chrono::milliseconds kOwnersNamedRetry{5000};

// A check of what the system can do that may fail for a while: its first success is kept for
// good, and after a failure it is run again only once `retry` has passed since it last ran
// (the calls between give the failure at once, and one that finds another thread running it
// does not wait for it). Safe to call from several threads.
class KeptSuccess {
public:
    using Clock = std::chrono::steady_clock;
    KeptSuccess(std::function<bool()> check, std::chrono::milliseconds retry,
                std::function<Clock::time_point()> now = Clock::now);
    bool operator()();

private:
    const std::function<bool()> check_;
    const std::chrono::milliseconds retry_;
    const std::function<Clock::time_point()> now_;
    std::atomic<bool> ok_{false};
    std::atomic<bool> ran_{false};
    std::mutex mu_;
    Clock::time_point last_{};  // when it last ran (under mu_)
};

// On Windows, the owner given for a process that cannot be asked for its account: one of
// another account (a program can always ask those of its own).
inline constexpr std::string_view kUnknownAccount = "?";

// The account this process runs as, in the form listener_owner gives; none when the
// system cannot tell.
std::optional<std::string> own_account();

// A watch on this computer's IPv4 addresses: told of every address added or removed (a
// netlink socket on Linux, NotifyIpInterfaceChange on Windows).
class AddressWatch {
public:
    // A new watch; null when the system cannot give one.
    static std::unique_ptr<AddressWatch> start();
    virtual ~AddressWatch() = default;
    // Takes every notice that came since the last call: true when any came, or when
    // notices were lost (or the watch failed), since a change cannot be ruled out then.
    virtual bool changed() = 0;
};

// ---- Waiting on several sockets ------------------------------------------------------

// One socket of a poll(): what to wait for, and what came.
struct PollEntry {
    Handle handle = kInvalid;
    bool want_write = false;  // writable rather than readable
    bool ready = false;       // set by poll(): readable (or writable), or closed or failed
};

// Waits up to timeout_ms (negative: without limit) until one of the entries is ready, and
// marks those that are. The count of ready entries, 0 when the time ran out, negative on
// an error (an interrupted wait is retried).
int poll(std::span<PollEntry> entries, int timeout_ms);

// Waits up to ms for one socket (see poll): true when it is ready.
bool wait_ready(Handle h, bool want_write, int ms);

// Receives what has arrived, without waiting: the count of bytes (0: the peer closed the
// stream), or an error, whose would_block() holds when nothing is there yet.
struct Received {
    std::size_t count = 0;
    std::optional<IoError> error;
};
Received recv_now(Handle h, std::span<char> buf);

// One receive, waiting for bytes as a blocking socket does: the count (0: the peer closed
// the stream), or negative on an error (last_error()).
long recv_once(Handle h, std::span<char> buf);

// One send of what the system takes now (never raising SIGPIPE): the count of bytes sent,
// or negative on an error (last_error()).
long send_once(Handle h, std::span<const char> data);

// True when the peer of a connection has closed or reset it. Bytes waiting to be read do
// not count: the connection is still there.
bool peer_gone(Handle h);

// A wake-up for a thread waiting in poll(): its handle turns readable on wake() and stays
// so until drain(). An eventfd on Linux; on Windows, which polls only sockets, a UDP
// socket on the loopback address that sends to itself.
class Waker {
public:
    // A new waker; null when the system cannot give one.
    static std::unique_ptr<Waker> open();
    virtual ~Waker() = default;
    virtual Handle handle() const = 0;
    virtual void wake() = 0;
    virtual void drain() = 0;
};

// One accepted connection (blocking, never inherited), or why none was accepted.
struct Accepted {
    Handle handle = kInvalid;
    std::optional<IoError> error;
};
Accepted accept(Handle listener);

}  // namespace velmo_platform::socket
