// The program's log: one line per event on standard error, each beginning "velmod: ".
#pragma once

#include <string_view>

namespace velmo_platform::log {

// Writes "velmod: " + text + "\n" to standard error in one write, so that lines of
// several threads never interleave.
void line(std::string_view text);

// Writes text + "\n" to standard error in one write, without the prefix (the daemon's
// ready line is the one line that has none).
void bare_line(std::string_view text);

}  // namespace velmo_platform::log
