// Running outside programs.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <filesystem>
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

// How a detached program starts.
struct DetachedOptions {
    // Variables set (or replaced) in the program's environment; the rest is inherited.
    std::vector<std::pair<std::string, std::string>> env;
    // Descriptors that become its standard output and standard error; -1: /dev/null.
    int out_fd = -1;
    int err_fd = -1;
    // When set, a single fork: the program is our own child (in its own session), its
    // process id is stored here, and the caller may watch it with waitpid(WNOHANG). It
    // passes to init when we end.
    int* child_pid = nullptr;
};

// Starts a program detached from this process and returns once it has started, without
// waiting for it: a double fork (so it is never our child to reap) with setsid in
// between (no controlling terminal), standard input from /dev/null, no other
// descriptor of ours, signals at their defaults. argv[0] is looked up on PATH when it
// holds no "/". Empty on success, else why it could not be started (a missing program
// gives ENOENT).
std::error_code spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options = {});

// The path of the running program's own file.
std::filesystem::path own_executable(std::error_code& ec);

}  // namespace velmo_platform::process
