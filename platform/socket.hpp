// Stream sockets: addresses, listening and accepting, whole reads and writes, handles,
// shutdown and timeouts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmo_platform::socket {

using Handle = int;
inline constexpr Handle kInvalid = -1;

// Why a whole read or write stopped.
struct IoError {
    enum class Kind {
        Eof,        // the stream ended before all bytes arrived
        Os,         // the system reported `code` (a timeout included)
        WriteZero,  // a send took no bytes
    };
    Kind kind = Kind::Os;
    int code = 0;

    bool is_eof() const { return kind == Kind::Eof; }
    // Nothing to do now on a non-blocking socket.
    bool would_block() const;
    // The peer reset or aborted a connection before it was accepted, or a call was
    // interrupted: the caller just tries again.
    bool is_transient_accept() const;
    // The error's own text, for example "Connection reset by peer".
    std::string message() const;
};

// The system's last error (errno) as an IoError.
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

// Closes one handle; kInvalid is ignored.
void close(Handle h);

// Receive and send timeouts in milliseconds; 0 removes the timeout. None on success.
std::optional<IoError> set_recv_timeout(Handle h, int ms);
std::optional<IoError> set_send_timeout(Handle h, int ms);

// Blocking or non-blocking mode, and TCP_NODELAY. None on success.
std::optional<IoError> set_nonblocking(Handle h, bool on);
std::optional<IoError> set_nodelay(Handle h);

// An IPv4 or IPv6 address with a port.
struct Address {
    bool v6 = false;
    std::array<uint8_t, 16> ip{};  // IPv4 in the first four bytes
    uint16_t port = 0;

    static Address ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
    // "1.2.3.4:80" or "[::1]:80"; none for anything else.
    static std::optional<Address> parse(std::string_view text);
    // A bare "1.2.3.4" or "::1" with the given port; none for anything else.
    static std::optional<Address> parse_ip(std::string_view text, uint16_t port);

    // The address alone: dotted IPv4, or IPv6 in its standard compressed form.
    std::string ip_text() const;
    // With the port: "1.2.3.4:80", "[::1]:80".
    std::string text() const;

    bool operator==(const Address&) const = default;
};

// The peer's and our own address of a connected or listening socket; none when the
// system cannot tell.
std::optional<Address> peer_address(Handle h);
std::optional<Address> local_address(Handle h);

// A TCP socket bound to addr and listening, close-on-exec. Port 0 lets the system
// choose. SO_REUSEADDR only (never SO_REUSEPORT: a bound port stays exclusive).
// kInvalid on failure, with the reason in last_error().
Handle listen_tcp(const Address& addr, int backlog = 64);

// A blocking TCP connection to addr; kInvalid on failure (last_error()).
Handle connect_tcp(const Address& addr);

// One accepted connection (blocking, close-on-exec), or why none was accepted.
struct Accepted {
    Handle handle = kInvalid;
    std::optional<IoError> error;
};
Accepted accept(Handle listener);

}  // namespace velmo_platform::socket
