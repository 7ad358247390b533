#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace velmo_platform::log {

void line(std::string_view text) {
    std::string out = "velmod: ";
    out += text;
    out += '\n';
    std::string_view rest = out;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void fatal(std::string_view text) {
    line(text);
    std::abort();
}

}  // namespace velmo_platform::log
