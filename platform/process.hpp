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

#include "platform/files.hpp"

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

// A program spawn_detached started as our own child, for watching whether it has ended.
class Child {
public:
#ifdef _WIN32
    using Native = std::intptr_t;  // a process HANDLE
#else
    using Native = int;  // a process id
#endif
    static constexpr Native kNone = -1;

    Child() = default;
    explicit Child(Native native) : native_(native) {}
    Child(Child&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Lets go of the handle; the program runs on.
    ~Child();

    bool started() const { return native_ != kNone; }
    // The program's process id; none when there is no program (or, on Linux, once it has
    // ended and been reaped).
    std::optional<long> id() const;
    // True once the program has ended (on Linux it is reaped then); false while it runs
    // or when there is none.
    bool ended();

private:
    Native native_ = kNone;
};

// How a detached program starts.
struct DetachedOptions {
    // Variables set (or replaced) in the program's environment; the rest is inherited.
    std::vector<std::pair<std::string, std::string>> env;
    // Open files that become its standard output and standard error (the only handles of
    // ours it gets); none: the null device.
    const files::File* out = nullptr;
    const files::File* err = nullptr;
    // When set, the program is our own child, kept here for watching (on Linux a single
    // fork: it is in its own session and passes to init when we end).
    Child* child = nullptr;
};

// Starts a program detached from this process and returns once it has started, without
// waiting for it, standard input from the null device and no other handle of ours.
// On Linux a double fork (so it is never our child to reap) with setsid in between (no
// controlling terminal), signals at their defaults, argv[0] looked up on PATH when it holds
// no "/". On Windows CreateProcessW without a console or window (DETACHED_PROCESS |
// CREATE_NO_WINDOW), inheriting exactly the handles of its standard streams. Empty on
// success, else why it could not be started (a missing program gives ENOENT).
std::error_code spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options = {});

// The path of the running program's own file.
std::filesystem::path own_executable(std::error_code& ec);

// This process's id.
long own_id();

// Whether a process of that id runs now (one of another account's included).
bool runs(long id);

// The program's arguments after its own name, as UTF-8: argv on Linux; on Windows the
// wide command line, since main's argv there is in the narrow code page.
std::vector<std::string> own_arguments(int argc, char** argv);

// An environment variable's value as UTF-8 (on Windows read wide); none when it is not set.
std::optional<std::string> env(const char* name);

// Catches Ctrl-C while it lives (SIGINT on Linux, the console's control handler on
// Windows), so that a command can tidy up before it ends; the earlier handling comes back
// after. One at a time. Blocking reads are not restarted: a prompt gives up.
class InterruptCatch {
public:
    InterruptCatch();
    ~InterruptCatch();
    InterruptCatch(const InterruptCatch&) = delete;
    InterruptCatch& operator=(const InterruptCatch&) = delete;
    bool caught() const;
};

}  // namespace velmo_platform::process
