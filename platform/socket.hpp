// Blocking stream sockets: whole reads and writes, handles, shutdown and timeouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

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

}  // namespace velmo_platform::socket
