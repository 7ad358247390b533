#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace velmo_platform::log {

namespace {

void write_whole(std::string_view rest) {
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to log to
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void line(std::string_view text) {
    std::string out = "velmod: ";
    out += text;
    out += '\n';
    write_whole(out);
}

void bare_line(std::string_view text) {
    std::string out(text);
    out += '\n';
    write_whole(out);
}

void fatal(std::string_view text) {
    line(text);
    std::abort();
}

}  // namespace velmo_platform::log
