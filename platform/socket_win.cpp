// Sockets on Windows (Winsock 2). Sockets are made non-inheritable, listeners own their
// port exclusively and IPv6 listeners take IPv4 too, as on Linux.
#ifdef _WIN32

#include "platform/socket.hpp"

#include "platform/socket_internal.hpp"

// winsock2.h (through socket_internal.hpp) comes before windows.h.
#include <windows.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <netioapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace velmo_platform::socket {

namespace internal {

// Wraps Winsock for TCP and UDP sockets, finds the account behind a local connection or listener,
// watches for IPv4 address changes and waits on several sockets. new_socket starts Winsock through
// call_once before it makes a socket; duplicate and accept work from a socket that already exists.
// Calls that return an optional IoError capture the Winsock error at once, while those that return
// a Handle answer kInvalid and leave the code for last_error, so cleanup must not overwrite it.
// Owner lookups go from addresses to a process id through the system's TCP tables, then through
// that process's token to a SID.
void start_sockets() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        (void)::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

}  // namespace internal

using internal::from_sockaddr;
using internal::to_sockaddr;

namespace {

// A new socket of ours, never inherited by programs started later.
Handle new_socket(int family, int type, int protocol) {
    internal::start_sockets();
    // The no-inherit flag takes effect as the socket is made, so a program started at that moment
    // by another thread cannot pick it up, as it could if the flag were cleared in a second call.
    SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? kInvalid : static_cast<Handle>(s);
}

SOCKET as_socket(Handle h) { return static_cast<SOCKET>(h); }

// Closes a socket keeping the error that made us give it up.
Handle fail_closed(Handle h, int e) {
    ::closesocket(as_socket(h));
    ::WSASetLastError(e);
    return kInvalid;
}

// The option is passed as the raw bytes of value with its size, so T must be the type Winsock
// expects for that option: BOOL, DWORD or a struct such as ip_mreq. A bool or a 64-bit integer
// would send the wrong length.
template <class T>
std::optional<IoError> set_option(Handle h, int level, int opt, const T& value) {
    if (::setsockopt(as_socket(h), level, opt, reinterpret_cast<const char*>(&value), sizeof value) != 0)
        return last_error();
    return std::nullopt;
}

// Winsock takes these timeouts as a DWORD of milliseconds, where 0 means no limit. A negative ms
// is raised to 0 and so also waits without limit; cast directly, -1 would become about 49 days.
std::optional<IoError> set_timeout(Handle h, int opt, int ms) {
    return set_option(h, SOL_SOCKET, opt, static_cast<DWORD>(ms < 0 ? 0 : ms));
}

// Up to 1 GiB per call: the calls take an int.
int piece(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, std::size_t{1} << 30)); }

}  // namespace

std::string IoError::message() const {
    switch (kind) {
        case Kind::Eof: return "unexpected end of file";
        case Kind::WriteZero: return "failed to write whole buffer";
        case Kind::Os: break;
    }
    // With ALLOCATE_BUFFER the system allocates the text and stores its address here, which is why
    // the pointer's own address is passed as the buffer. It must be released with LocalFree once
    // copied.
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // A code without a system text still gives something to log, such as "error 10061" for code
    // 10061.
    std::string out = n && text ? std::string(text, n) : "error " + std::to_string(code);
    if (text) ::LocalFree(text);
    // System messages end in a full stop and a line break. Trimming from the back turns "refused
    // it.\r\n" into "refused it", so callers can put the text inside a sentence of their own.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' '))
        out.pop_back();
    return out;
}

bool IoError::is_timeout() const { return kind == Kind::Os && code == WSAETIMEDOUT; }

// Nothing was ready on a nonblocking socket. recv_now makes up the same code itself when its
// readiness check finds nothing, so its callers can use this test too.
bool IoError::would_block() const { return kind == Kind::Os && code == WSAEWOULDBLOCK; }

bool IoError::is_refused() const { return kind == Kind::Os && code == WSAECONNREFUSED; }

bool IoError::is_connect_timeout() const { return kind == Kind::Os && code == WSAETIMEDOUT; }

// Errors that concern a single incoming connection or an interrupted call; the listener itself
// still works and accept can be called again.
bool IoError::is_transient_accept() const {
    return kind == Kind::Os && (code == WSAECONNABORTED || code == WSAECONNRESET || code == WSAEINTR);
}

IoError last_error() { return IoError{IoError::Kind::Os, ::WSAGetLastError()}; }

// Loops because recv may deliver fewer bytes than asked for. If the peer closes early the result
// is Eof, and the bytes already received stay in out without their count being reported. An empty
// span succeeds without touching the socket.
std::optional<IoError> read_exact(Handle h, std::span<uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        int n = ::recv(as_socket(h), reinterpret_cast<char*>(out.data() + done), piece(out.size() - done), 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return IoError{IoError::Kind::Eof, 0};
        } else if (::WSAGetLastError() != WSAEINTR) {
            return last_error();
        }
    }
    return std::nullopt;
}

// send may take only part of the data, so each turn continues after the bytes already accepted.
// After an error part of the data may have gone out, so repeating the whole call could send those
// bytes twice.
std::optional<IoError> write_all(Handle h, std::span<const uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        int n = ::send(as_socket(h), reinterpret_cast<const char*>(data.data() + done), piece(data.size() - done), 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return IoError{IoError::Kind::WriteZero, 0};
        } else if (::WSAGetLastError() != WSAEINTR) {
            return last_error();
        }
    }
    return std::nullopt;
}

// Winsock copies a socket in two steps: it describes the socket for a target process, here our
// own, then opens a new descriptor from that description. Both descriptors refer to one underlying
// connection, so options and shutdown affect both, and each must be closed.
Handle duplicate(Handle h) {
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(as_socket(h), ::GetCurrentProcessId(), &info) != 0) return kInvalid;
    SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? kInvalid : static_cast<Handle>(s);
}

// Ends both directions but keeps the handle open, so close is still needed afterwards. kInvalid is
// ignored here, in shutdown_send and in close, so cleanup paths need not test for it.
void shutdown_both(Handle h) {
    if (h != kInvalid) ::shutdown(as_socket(h), SD_BOTH);
}

// Tells the peer that no more data will come while replies can still be read, for instance with
// read_to_end.
void shutdown_send(Handle h) {
    if (h != kInvalid) ::shutdown(as_socket(h), SD_SEND);
}

void close(Handle h) {
    if (h != kInvalid) ::closesocket(as_socket(h));
}

std::optional<IoError> set_recv_timeout(Handle h, int ms) { return set_timeout(h, SO_RCVTIMEO, ms); }
std::optional<IoError> set_send_timeout(Handle h, int ms) { return set_timeout(h, SO_SNDTIMEO, ms); }

// ---- UDP over IPv4 ----

namespace {
sockaddr_in to_sockaddr_v4(const Ipv4& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, ip.data(), 4);  // already in network order
    // Ports are held in host order in this module and in network order inside system addresses,
    // hence the swap; the address bytes need none.
    a.sin_port = htons(port);
    return a;
}
}  // namespace

Handle udp_open() {
    Handle h = new_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (h == kInvalid) return kInvalid;
    // An ICMP "port unreachable" for an earlier datagram would otherwise fail the next
    // receive with WSAECONNRESET; on Linux an unconnected socket never hears of it.
    BOOL off = FALSE;
    // WSAIoctl needs somewhere to store a byte count when the call is not overlapped, even though
    // nothing is returned. A failure is ignored, as the socket still works without this setting.
    DWORD unused = 0;
    (void)::WSAIoctl(as_socket(h), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &unused, nullptr, nullptr);
    return h;
}

// Takes effect only when set before the socket is bound. Listeners made by listen_tcp use the
// opposite setting, exclusive use of the port.
std::optional<IoError> set_reuse_address(Handle h) { return set_option(h, SOL_SOCKET, SO_REUSEADDR, BOOL{TRUE}); }

std::optional<IoError> bind_ipv4(Handle h, const Ipv4& addr, uint16_t port) {
    sockaddr_in a = to_sockaddr_v4(addr, port);
    if (::bind(as_socket(h), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return last_error();
    return std::nullopt;
}

// Both addresses are copied byte for byte, as Ipv4 already holds them in network order. The
// membership applies to the one interface that has the address iface.
std::optional<IoError> join_multicast(Handle h, const Ipv4& group, const Ipv4& iface) {
    ip_mreq m{};
    std::memcpy(&m.imr_multiaddr, group.data(), 4);
    std::memcpy(&m.imr_interface, iface.data(), 4);
    return set_option(h, IPPROTO_IP, IP_ADD_MEMBERSHIP, m);
}

std::optional<IoError> set_multicast_loop(Handle h, bool on) {
    return set_option(h, IPPROTO_IP, IP_MULTICAST_LOOP, DWORD{on ? 1u : 0u});
}

std::optional<IoError> set_multicast_ttl(Handle h, int ttl) {
    return set_option(h, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<DWORD>(ttl));
}

// A datagram goes out whole or not at all, so unlike write_all there is no rest to send; the loop
// only repeats an interrupted call.
std::optional<IoError> send_to(Handle h, std::span<const uint8_t> data, const Ipv4& addr, uint16_t port) {
    sockaddr_in a = to_sockaddr_v4(addr, port);
    for (;;) {
        int n = ::sendto(as_socket(h), reinterpret_cast<const char*>(data.data()), piece(data.size()), 0,
                         reinterpret_cast<const sockaddr*>(&a), sizeof a);
        if (n >= 0) return std::nullopt;
        if (::WSAGetLastError() != WSAEINTR) return last_error();
    }
}

// Waits for one datagram and fills out only on success. The address and its length are set afresh
// on each turn, because recvfrom uses the length as input and output.
std::optional<IoError> recv_from(Handle h, std::span<uint8_t> buf, Datagram& out) {
    for (;;) {
        sockaddr_in a{};
        int len = sizeof a;
        int n = ::recvfrom(as_socket(h), reinterpret_cast<char*>(buf.data()), piece(buf.size()), 0,
                           reinterpret_cast<sockaddr*>(&a), &len);
        // A datagram longer than the buffer arrives cut, as on Linux, but reported as an error.
        const bool cut = n < 0 && ::WSAGetLastError() == WSAEMSGSIZE;
        if (n >= 0 || cut) {
            // On a cut datagram recvfrom returns an error instead of a count, but the buffer was
            // filled to its end and the sender stored. A 2000-byte datagram read into 1500 bytes
            // therefore gives size 1500, and the rest is lost.
            out.size = cut ? buf.size() : static_cast<std::size_t>(n);
            std::memcpy(out.from.data(), &a.sin_addr, 4);
            out.from_port = ntohs(a.sin_port);
            return std::nullopt;
        }
        if (::WSAGetLastError() != WSAEINTR) return last_error();
    }
}

// ---- TCP ----

std::optional<IoError> set_nonblocking(Handle h, bool on) {
    u_long mode = on ? 1 : 0;
    if (::ioctlsocket(as_socket(h), FIONBIO, &mode) != 0) return last_error();
    return std::nullopt;
}

std::optional<IoError> set_nodelay(Handle h) { return set_option(h, IPPROTO_TCP, TCP_NODELAY, BOOL{TRUE}); }

// The idle time and the interval go in one structure, in milliseconds: 30 s becomes 30000. Only a
// failure of this step is reported; the probe count is set separately and its failure is ignored.
std::optional<IoError> set_keepalive(Handle h, int idle_s, int interval_s, int count) {
    tcp_keepalive vals{};
    vals.onoff = 1;
    vals.keepalivetime = static_cast<ULONG>(idle_s) * 1000;
    vals.keepaliveinterval = static_cast<ULONG>(interval_s) * 1000;
    DWORD unused = 0;
    if (::WSAIoctl(as_socket(h), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &unused, nullptr, nullptr) != 0)
        return last_error();
    // The probe count can be set since Windows 10 (1703); earlier systems give up after
    // their own fixed count of 10.
    constexpr int kTcpKeepCnt = 16;
    (void)set_option(h, IPPROTO_TCP, kTcpKeepCnt, static_cast<DWORD>(count));
    return std::nullopt;
}

// The options are set before bind, where they take effect. On failure the socket is closed and the
// cause stays readable through last_error.
Handle listen_tcp(const Address& addr, int backlog) {
    Handle h = new_socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (h == kInvalid) return kInvalid;
    // The port stays ours alone (Windows' SO_REUSEADDR would let another socket take it over).
    (void)set_option(h, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, BOOL{TRUE});
    // Windows makes IPv6 sockets IPv6-only by default. Turning that off lets one listener on the
    // IPv6 any-address take IPv4 clients too, which then appear as ::ffff:a.b.c.d.
    if (addr.v6) (void)set_option(h, IPPROTO_IPV6, IPV6_V6ONLY, DWORD{0});
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(addr, ss);
    if (::bind(as_socket(h), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(as_socket(h), backlog) != 0)
        return fail_closed(h, ::WSAGetLastError());
    return h;
}

// A negative timeout_ms makes a plain blocking connect with the system's own limit. Otherwise the
// socket is made nonblocking, connect only starts the attempt, and select waits for the outcome.
// The socket returned is in blocking mode either way.
Handle connect_tcp(const Address& addr, int timeout_ms) {
    Handle h = new_socket(addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (h == kInvalid) return kInvalid;
    const bool limited = timeout_ms >= 0;
    if (limited && set_nonblocking(h, true)) return fail_closed(h, ::WSAGetLastError());
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(addr, ss);
    if (::connect(as_socket(h), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        const int e = ::WSAGetLastError();
        // Only "would block" on a nonblocking socket means the attempt is under way; anything else
        // is the final result.
        if (e != WSAEWOULDBLOCK || !limited) return fail_closed(h, e);
        // Wait for the connection up to the limit, then ask how it went.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(as_socket(h), &writable);
        // Winsock reports a failed connect through the exception set, not the writable one.
        // Without this set a refused connection would look like a timeout.
        FD_SET(as_socket(h), &failed);
        // The limit is split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        int n = ::select(0, nullptr, &writable, &failed, &tv);
        // No event within the limit is reported as WSAETIMEDOUT, the code is_connect_timeout tests
        // for. The socket is closed, which abandons the attempt.
        if (n <= 0) return fail_closed(h, n == 0 ? WSAETIMEDOUT : ::WSAGetLastError());
        // select tells only that the attempt ended. SO_ERROR holds how: 0 for connected, otherwise
        // the code to pass on.
        int err = 0;
        int elen = sizeof err;
        if (::getsockopt(as_socket(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &elen) != 0)
            return fail_closed(h, ::WSAGetLastError());
        if (err != 0) return fail_closed(h, err);
    }
    // Back to blocking mode, so that read_exact and write_all wait for the peer instead of failing
    // with "would block".
    if (limited && set_nonblocking(h, false)) return fail_closed(h, ::WSAGetLastError());
    return h;
}

// Appends to out without clearing it, until the peer ends its side. On an error the bytes received
// so far remain in out. There is no size limit here.
std::optional<IoError> read_to_end(Handle h, std::string& out) {
    char buf[16384];
    for (;;) {
        int n = ::recv(as_socket(h), buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return std::nullopt;
        } else if (::WSAGetLastError() != WSAEINTR) {
            return last_error();
        }
    }
}

std::optional<Address> route_source(const Address& to) {
    Handle h = new_socket(to.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (h == kInvalid) return std::nullopt;
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(to, ss);
    std::optional<Address> out;
    // Connecting a UDP socket sends nothing; it makes the system choose a route and bind the
    // matching local address, which is then read back. Without a route connect fails and the
    // answer is none.
    if (::connect(as_socket(h), reinterpret_cast<sockaddr*>(&ss), len) == 0) out = local_address(h);
    ::closesocket(as_socket(h));
    return out;
}

// ---- Owners ----

namespace {

// The text form of the user SID of a process's token ("S-1-5-21-..."); none when the
// process or its token cannot be asked.
std::optional<std::string> token_user(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
    DWORD size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The call before it was made only to learn the size; it fails by design. At least one byte is
    // allocated so that data() is usable, and a size of 0 skips the second call.
    std::vector<uint8_t> buf(size ? size : 1);
    std::optional<std::string> out;
    if (size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        // The SID that user points to lies inside buf, so it has to be turned into text before buf
        // goes.
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
        char* text = nullptr;
        if (::ConvertSidToStringSidA(user->User.Sid, &text)) {
            out = std::string(text);
            ::LocalFree(text);
        }
    }
    ::CloseHandle(token);
    return out;
}

// The account of a table row's owning process. Process 0 is the table naming none (as
// wine's tables do). A process that cannot be asked is another account's ("?"): a
// program can always ask the processes of its own account, and a standard account
// cannot open those of others.
std::optional<std::string> owner_of_process(DWORD pid) {
    if (pid == 0) return std::nullopt;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return std::string(kUnknownAccount);
    auto out = token_user(process);
    ::CloseHandle(process);
    if (!out) return std::string(kUnknownAccount);
    return out;
}

// The system's table of TCP sockets of one family (all, or the listening ones only),
// with their owning processes.
std::vector<uint8_t> tcp_table(ULONG family, TCP_TABLE_CLASS which) {
    std::vector<uint8_t> buf;
    DWORD size = 0;
    for (int tries = 0; tries < 4; ++tries) {
        DWORD rc = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family, which, 0);
        if (rc == NO_ERROR) return buf;
        if (rc != ERROR_INSUFFICIENT_BUFFER) break;
        buf.resize(size);
    }
    return {};
}

// The tables keep a port in network order in the low 16 bits of a DWORD. Port 80 is stored as the
// bytes 00 50, reads as 0x5000 on a little-endian machine, and becomes 80 after ntohs.
u_short port_of(DWORD p) { return ntohs(static_cast<u_short>(p)); }

// The owning process of the connection whose local end is `local` and remote end `remote`.
std::optional<DWORD> owning_pid(const Address& local, const Address& remote) {
    if (!local.v6) {
        auto buf = tcp_table(AF_INET, TCP_TABLE_OWNER_PID_ALL);
        if (buf.empty()) return std::nullopt;
        const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const auto& r = t->table[i];
            if (std::memcmp(&r.dwLocalAddr, local.ip.data(), 4) == 0 && port_of(r.dwLocalPort) == local.port &&
                std::memcmp(&r.dwRemoteAddr, remote.ip.data(), 4) == 0 && port_of(r.dwRemotePort) == remote.port)
                return r.dwOwningPid;
        }
        return std::nullopt;
    }
    auto buf = tcp_table(AF_INET6, TCP_TABLE_OWNER_PID_ALL);
    if (buf.empty()) return std::nullopt;
    const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& r = t->table[i];
        if (std::memcmp(r.ucLocalAddr, local.ip.data(), 16) == 0 && port_of(r.dwLocalPort) == local.port &&
            std::memcmp(r.ucRemoteAddr, remote.ip.data(), 16) == 0 && port_of(r.dwRemotePort) == remote.port)
            return r.dwOwningPid;
    }
    return std::nullopt;
}

constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) as plain IPv4; others as they are.
Address unmapped(const Address& a) {
    if (!a.v6 || std::memcmp(a.ip.data(), kMapped, 12) != 0) return a;
    return Address::ipv4(a.ip[12], a.ip[13], a.ip[14], a.ip[15], a.port);
}

// The IPv6 form of an address: an IPv4 one as ::ffff:a.b.c.d.
Address mapped(const Address& a) {
    if (a.v6) return a;
    Address out;
    out.v6 = true;
    std::memcpy(out.ip.data(), kMapped, 12);
    std::memcpy(out.ip.data() + 12, a.ip.data(), 4);
    out.port = a.port;
    return out;
}

}  // namespace

std::optional<std::string> listener_owner(uint16_t port) {
    // The listener a connection to 127.0.0.1 reaches, the most particular first: one on
    // 127.0.0.1, one on every IPv4 address, an IPv6 one taking IPv4 connections.
    const uint8_t loopback[4] = {127, 0, 0, 1}, any[4] = {0, 0, 0, 0};
    const uint8_t mapped_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, any6[16] = {};
    std::optional<DWORD> pid;
    auto v4 = tcp_table(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
    for (const uint8_t* want : {loopback, any}) {
        if (v4.empty() || pid) break;
        const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
        for (DWORD i = 0; i < t->dwNumEntries && !pid; ++i)
            if (std::memcmp(&t->table[i].dwLocalAddr, want, 4) == 0 && port_of(t->table[i].dwLocalPort) == port)
                pid = t->table[i].dwOwningPid;
    }
    // The IPv6 table is fetched only when no IPv4 listener matched. The tests look at whether pid
    // is set, not at its value, so a matching row with process 0 also ends the search and
    // owner_of_process then answers none.
    auto v6 = pid ? std::vector<uint8_t>() : tcp_table(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER);
    for (const uint8_t* want : {mapped_loopback, any6}) {
        if (v6.empty() || pid) break;
        const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
        for (DWORD i = 0; i < t->dwNumEntries && !pid; ++i)
            if (std::memcmp(t->table[i].ucLocalAddr, want, 16) == 0 && port_of(t->table[i].dwLocalPort) == port)
                pid = t->table[i].dwOwningPid;
    }
    if (!pid) return std::nullopt;
    return owner_of_process(*pid);
}

// Answers none without looking at the handle; here the owner is found by peer_owner, which copies
// and searches a whole system table.
std::optional<std::string> peer_owner_quick(Handle) { return std::nullopt; }

bool peer_owners_named() { return false; }

std::optional<std::string> peer_owner(Handle h) {
    // Their end of the connection is, in the tables, the row whose local address is our
    // peer and whose remote address is us, owned by the listener's process also before it
    // is accepted. An IPv4 connection of a dual-stack socket may be shown in either table.
    auto ours = local_address(h);
    auto theirs = peer_address(h);
    if (!ours || !theirs) return std::nullopt;
    // The ends are swapped on purpose: seen from the peer's process, its address is the local one
    // and ours the remote one. Unswapped, the search would find our own row and name our own
    // account.
    auto pid = owning_pid(*theirs, *ours);
    if (!pid && ours->v6) pid = owning_pid(unmapped(*theirs), unmapped(*ours));
    if (!pid && !ours->v6) pid = owning_pid(mapped(*theirs), mapped(*ours));
    if (!pid) return std::nullopt;
    return owner_of_process(*pid);
}

// GetCurrentProcess gives a pseudo handle, which needs no closing. The result has the same SID
// text form as listener_owner and peer_owner give, so the strings can be compared.
std::optional<std::string> own_account() { return token_user(::GetCurrentProcess()); }

// ---- Address changes ----

namespace {

// Told by the system of every change of an IPv4 interface or of its unicast addresses.
class NotifyWatch final : public AddressWatch {
public:
    // Cancelling waits for callbacks that are still running, so none can touch the object after it
    // is gone. A handle is null when its registration was not made.
    ~NotifyWatch() override {
        if (interfaces_) ::CancelMibChangeNotify2(interfaces_);
        if (addresses_) ::CancelMibChangeNotify2(addresses_);
    }

    // The system keeps the pointer to this object for its callbacks, so the object must stay at
    // one address while registered. FALSE asks for no initial callback, so changed() begins as
    // false. If the second registration fails, the destructor cancels the first.
    bool start() {
        return ::NotifyIpInterfaceChange(AF_INET, &NotifyWatch::on_interface, this, FALSE, &interfaces_) ==
                   NO_ERROR &&
               ::NotifyUnicastIpAddressChange(AF_INET, &NotifyWatch::on_address, this, FALSE, &addresses_) ==
                   NO_ERROR;
    }

    // Reads and clears the flag in one step, so a change arriving between the two cannot be lost.
    // Several changes since the last call count as one.
    bool changed() override { return changed_.exchange(false); }

private:
    static void WINAPI on_interface(PVOID self, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
        static_cast<NotifyWatch*>(self)->changed_ = true;
    }
    static void WINAPI on_address(PVOID self, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
        static_cast<NotifyWatch*>(self)->changed_ = true;
    }

    // Written by the system's callback threads and read by the caller of changed(), hence atomic.
    std::atomic<bool> changed_{false};
    HANDLE interfaces_ = nullptr;
    HANDLE addresses_ = nullptr;
};

}  // namespace

std::unique_ptr<AddressWatch> AddressWatch::start() {
    auto watch = std::make_unique<NotifyWatch>();
    if (!watch->start()) return nullptr;
    return watch;
}

// accept has no flag against inheritance, so it is cleared right after. On failure the error is
// captured in the result, where is_transient_accept can judge whether to go on.
Accepted accept(Handle listener) {
    SOCKET s = ::accept(as_socket(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return {kInvalid, last_error()};
    (void)::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return {static_cast<Handle>(s), std::nullopt};
}

// ---- Waiting on several sockets ------------------------------------------------------

int poll(std::span<PollEntry> entries, int timeout_ms) {
    std::vector<WSAPOLLFD> fds;
    fds.reserve(entries.size());
    for (const auto& e : entries)
        fds.push_back(WSAPOLLFD{as_socket(e.handle), static_cast<SHORT>(e.want_write ? POLLWRNORM : POLLRDNORM), 0});
    int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].ready = r > 0 && fds[i].revents != 0;
    return r;
}

Received recv_now(Handle h, std::span<char> buf) {
    // Winsock has no per-call "don't wait": a read is only tried when bytes (or the end) are there.
    if (!wait_ready(h, false, 0)) return {0, IoError{IoError::Kind::Os, WSAEWOULDBLOCK}};
    int n = ::recv(as_socket(h), buf.data(), piece(buf.size()), 0);
    if (n < 0) return {0, last_error()};
    // A count of 0 with no error means the peer has ended its side, unless buf was empty; "nothing
    // yet" comes back as would_block instead.
    return {static_cast<std::size_t>(n), std::nullopt};
}

// Passes on recv's own result: a byte count, 0 at the end, or -1 with the code left for
// last_error. Interrupted calls are not repeated; send_once works alike.
long recv_once(Handle h, std::span<char> buf) { return ::recv(as_socket(h), buf.data(), piece(buf.size()), 0); }

long send_once(Handle h, std::span<const char> data) {
    return ::send(as_socket(h), data.data(), piece(data.size()), 0);
}

// Checks without waiting and without consuming data. A quiet connection, or a poll that fails,
// counts as still there.
bool peer_gone(Handle h) {
    WSAPOLLFD p{as_socket(h), POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    char byte;
    // Readable can mean data or the end of the stream, and only a read tells which. MSG_PEEK
    // leaves the byte in place for the next real read; 0 means the peer has closed.
    int n = ::recv(as_socket(h), &byte, 1, MSG_PEEK);
    return n == 0 || (n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

namespace {

class SocketWaker final : public Waker {
public:
    // Takes over the handle, which the destructor closes. self must be the address the socket is
    // bound to, since wake sends there.
    SocketWaker(Handle h, sockaddr_in self) : h_(h), self_(self) {}
    ~SocketWaker() override { close(h_); }
    Handle handle() const override { return h_; }
    // Sends one byte to the socket's own address, which makes handle() readable and ends a poll
    // that includes it.
    void wake() override {
        const char one = 1;
        (void)::sendto(as_socket(h_), &one, 1, 0, reinterpret_cast<const sockaddr*>(&self_), sizeof self_);
    }
    // Removes the waiting wake-ups, however many there are; left in place, they would make the
    // next poll return at once. Readiness is checked before each read because the socket is
    // blocking and recv on an empty one would hang.
    void drain() override {
        char buf[64];
        while (wait_ready(h_, false, 0) && ::recv(as_socket(h_), buf, sizeof buf, 0) > 0) {
        }
    }

private:
    Handle h_;
    sockaddr_in self_;
};

}  // namespace

std::unique_ptr<Waker> Waker::open() {
    Handle h = udp_open();
    if (h == kInvalid) return nullptr;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof self;
    // The port in self is 0, so bind lets the system choose a free one, and getsockname then
    // writes the chosen port into self. Without that step wake would have no valid port to send
    // to.
    if (::bind(as_socket(h), reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(as_socket(h), reinterpret_cast<sockaddr*>(&self), &len) != 0) {
        close(h);
        return nullptr;
    }
    // From here the waker owns the handle; the failure path above has to close it by hand.
    return std::make_unique<SocketWaker>(h, self);
}

}  // namespace velmo_platform::socket

#endif  // _WIN32
