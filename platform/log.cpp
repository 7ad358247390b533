#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmo_platform::log {

namespace {

void write_whole(const std::string& out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // nowhere to log to
        }
    }
}

}  // namespace

void line(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 10);
    out += "velmod: ";
    out += text;
    out += '\n';
    write_whole(out);
}

void bare_line(std::string_view text) {
    std::string out(text);
    out += '\n';
    write_whole(out);
}

}  // namespace velmo_platform::log
