// The command line's front: the table of command words `velmod` understands, the usage
// and version texts, and the hand-over to the daemon for `run` and `daemon`.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/config.hpp"

namespace velmo_desktop::cli {

// What a command gets: the loaded configuration, the words after the command word,
// and where to write.
struct Invocation {
    const Config& config;
    std::span<const std::string> args;
    std::ostream& out;
    std::ostream& err;
};
using Command = std::function<int(const Invocation&)>;

// One row of the command table: the words that select it (compared exactly) and what runs.
struct CommandRow {
    std::vector<std::string_view> words;
    Command run;
};
// The command table, in the order the words are looked up.
std::span<const CommandRow> commands();

// The usage text, ending with the data folder's path and a line feed.
std::string usage_text(const Config& config);

// The whole command line: loads the configuration, selects the command by the first
// argument (none is `help`; an unknown word is named on standard error, the usage follows
// and the code is 64) and returns its exit code.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         const config::EnvReader& env = config::process_env());

// Exit code of a usage error.
inline constexpr int kExitUsage = 64;
// Exit code of `check` when a newer version is published.
inline constexpr int kExitNewer = 10;

// `check`: the newest published version against this one; 0 (newest), 1 (the check
// failed) or kExitNewer.
int check_update(const std::filesystem::path& home, std::ostream& out, std::ostream& err);
// `update`: the verified install of a newer version; 0 (nothing to do, or the installer
// runs) or 1 (the check or the install failed).
int run_update(const std::filesystem::path& home, std::ostream& out, std::ostream& err);

}  // namespace velmo_desktop::cli
