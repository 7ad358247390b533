// Running outside programs.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmo_platform::process {

// What a program run with run_capture left behind.
struct Captured {
    std::string out;         // its standard output, at most the cap
    bool truncated = false;  // it wrote more than the cap; the rest was read and dropped
    bool timed_out = false;  // it was still running at the time limit and was killed
    int exit_code = -1;      // its exit status; -1 when a signal ended it
};

struct CaptureLimits {
    std::size_t max_out = std::size_t{1} << 20;
    std::chrono::milliseconds timeout{10000};
};

// Runs a program by argument vector, without a shell: argv[0] is looked up on PATH
// when it holds no "/". Standard input and standard error are /dev/null, no other
// descriptor of ours is inherited, and signals start at their defaults. Returns once
// the program has ended (killed at the time limit), with its standard output.
// None when it cannot be started (no such program, no permission, empty argv); the
// system's error number is then stored in *start_error when given.
std::optional<Captured> run_capture(const std::vector<std::string>& argv, const CaptureLimits& limits = {},
                                    int* start_error = nullptr);

// Starts a program by argument vector (argv[0] looked up on PATH when it holds no "/")
// in a session of its own, detached from our terminal, with standard input, output
// and error on /dev/null and no other descriptor of ours. `env` entries are set in its
// environment over ours. It is not waited for: a detached thread reaps it when it
// ends. Empty on success, else the system's error (ENOENT for no such program).
std::error_code start_detached(const std::vector<std::string>& argv,
                               const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace velmo_platform::process
