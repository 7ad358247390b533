#include "platform/socket.hpp"

#include <sys/socket.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace velmo_platform::socket
