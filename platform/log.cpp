/*
 * Builds each log line whole in memory, then passes it to a loop that writes it to standard error
 * and gives up silently on failure.
 */
#include "platform/log.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <string>

namespace velmo_platform::log {

namespace {

void write_whole(std::string_view rest) {
#ifdef _WIN32
    // Straight to the handle, in one call and untranslated (no line-end conversion).
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    // The handle is null when the process has no standard error; the text is then dropped.
    while (!rest.empty() && err && err != INVALID_HANDLE_VALUE) {
        DWORD n = 0;
        if (!::WriteFile(err, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr) || n == 0) return;
        rest.remove_prefix(n);
    }
#else
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to log to
        // After a short write, say 10 of 30 bytes, the next round sends the other 20.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
#endif
}

}  // namespace

void line(std::string_view text) {
    std::string out = "velmod: ";
    out += text;
    out += kLineEnd;
    write_whole(out);
}

void bare_line(std::string_view text) {
    std::string out(text);
    out += kLineEnd;
    write_whole(out);
}

void fatal(std::string_view text) {
    line(text);
    // Runs no destructors or atexit handlers; the line above is already written.
    std::abort();
}

}  // namespace velmo_platform::log
