#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "platform/log.hpp"

namespace velmo_platform::random {

bool random_bytes(uint8_t* buf, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(buf + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void random_or_die(uint8_t* buf, std::size_t len) {
    if (random_bytes(buf, len)) return;
    velmo_platform::log::line("the system has no random numbers");
    std::abort();
}

}  // namespace velmo_platform::random
