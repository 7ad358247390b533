// The program's log: one line per event on standard error, each beginning "velmod: ".
#pragma once

#include <string_view>

namespace velmo_platform::log {

// How a log line ends: the system's line end, as its text-mode streams write it (CR LF on
// Windows, so that a log file or a console shows the program's lines all alike).
#ifdef _WIN32
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

// Writes "velmod: " + text + the line end to standard error in one write, straight to the
// system (never waiting in a buffer), so the lines of different threads never mix and each
// is there at once. Never fails.
void line(std::string_view text);

// The same without the prefix (the daemon's ready line, and the phone link's debug lines).
void bare_line(std::string_view text);

// Logs the text and stops the program: for faults that leave no sound way to go on.
[[noreturn]] void fatal(std::string_view text);

}  // namespace velmo_platform::log
