#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace velmo_platform::process {

namespace {

using Clock = std::chrono::steady_clock;

// Spawn options: the pipe becomes standard output, /dev/null the other two, every
// other descriptor is closed, and the child's signals start clean.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};

    // out_fd becomes standard output; -1 sends it to /dev/null too.
    explicit SpawnSetup(int out_fd, short extra_flags = 0) {
        posix_spawn_file_actions_init(&actions);
        if (out_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Waits for the child until the deadline and kills it then. Returns its exit code, or
// -1 when a signal ended it or it cannot be waited for.
int reap(pid_t pid, Clock::time_point deadline, bool& timed_out) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    timed_out = true;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

}  // namespace

std::optional<Captured> run_capture(const std::vector<std::string>& argv, const CaptureLimits& limits,
                                    int* start_error) {
    auto fail = [&](int code) -> std::optional<Captured> {
        if (start_error) *start_error = code;
        return std::nullopt;
    };
    if (argv.empty() || argv[0].empty()) return fail(ENOENT);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = 0;
    {
        SpawnSetup setup(fds[1]);
        rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    }
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return fail(rc);
    }

    const auto deadline = Clock::now() + limits.timeout;
    Captured result;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // end of output
        std::size_t room = limits.max_out - result.out.size();
        std::size_t take = static_cast<std::size_t>(got) < room ? static_cast<std::size_t>(got) : room;
        result.out.append(buf, take);
        if (take < static_cast<std::size_t>(got)) result.truncated = true;
    }
    ::close(fds[0]);
    result.exit_code = reap(pid, deadline, result.timed_out);
    return result;
}

std::error_code start_detached(const std::vector<std::string>& argv,
                               const std::vector<std::pair<std::string, std::string>>& env) {
    if (argv.empty() || argv[0].empty()) return std::error_code(ENOENT, std::generic_category());

    // Our environment with the given entries set over it.
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [k, v] : env) {
            if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=') replaced = true;
        }
        if (!replaced) vars.emplace_back(entry);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);

    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = 0;
    {
        SpawnSetup setup(-1, POSIX_SPAWN_SETSID);
        rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp.data());
    }
    if (rc != 0) return std::error_code(rc, std::generic_category());
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace velmo_platform::process
