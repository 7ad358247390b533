// The random generator on Linux.
#ifndef _WIN32

#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace velmo_platform::random {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
// again for the rest. An empty out succeeds without a call.
std::optional<uint32_t> fill(std::span<uint8_t> out) {
    while (!out.empty()) {
        const ssize_t n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return static_cast<uint32_t>(errno);
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace velmo_platform::random

#endif  // !_WIN32
