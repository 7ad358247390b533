// The program's log: one line per event on standard error, each beginning "velmod: ".
#pragma once

#include <string_view>

namespace velmo_platform::log {

// Writes "velmod: " + text + a line feed to standard error in one write, so the lines
// of different threads never mix. Never fails.
void line(std::string_view text);

// Writes text + "\n" to standard error in one write, without the prefix (the daemon's
// ready line is the one line that has none).
void bare_line(std::string_view text);

// Logs the text and stops the program: for faults that leave no sound way to go on.
[[noreturn]] void fatal(std::string_view text);

}  // namespace velmo_platform::log
