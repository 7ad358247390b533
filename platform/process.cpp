// Running programs on Linux.
#ifndef _WIN32

#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <thread>

// Programs are started in two ways here and followed by process id. A captured run spawns the
// program with its output on a pipe, drains that pipe until it closes or the deadline passes, then
// reaps the process, killing it if it is late. A detached start forks by hand and learns from a
// second pipe whether exec worked; it either leaves the program to init or hands its id to a
// Child. Catching Ctrl-C relies on file-wide state, so one catcher may live at a time.
extern char** environ;

namespace velmo_platform::process {

namespace {

using Clock = std::chrono::steady_clock;

// Spawn options: the pipe becomes standard output, /dev/null the other two, every
// other descriptor is closed, and the child's signals start clean.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};

    explicit SpawnSetup(int out_fd) {
        // The file actions run in the order they are added: the pipe is copied to standard output
        // first, and closing from descriptor 3 upwards comes last, when the original pipe end is
        // no longer needed.
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        // Ignored signals stay ignored across exec, so each is put back to its default explicitly.
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
        // The deadline is checked after waitpid, so a child that has already ended still gives its
        // real exit code even when time is up.
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    timed_out = true;
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait collects the child, which would otherwise
    // remain a zombie.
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
    // The pointers refer to the caller's strings, which must stay unchanged until the spawn; exec
    // needs the closing null pointer.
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
    // posix_spawnp returns the error number itself rather than setting errno.
    if (rc != 0) {
        ::close(fds[0]);
        return fail(rc);
    }

    // One deadline covers both reading and reaping, so a program that closes its output early but
    // keeps running gets no extra time.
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
        // A read of 0 comes once every copy of the write end is closed, which is why the parent
        // closes its own straight after the spawn.
        if (got <= 0) break;  // end of output
        // With max_out 10000 and three full reads of 4096, the third has room for 1808 bytes; the
        // rest is dropped and truncated is set. Reading goes on past the cap so that the program
        // does not block on a full pipe.
        std::size_t room = limits.max_out - result.out.size();
        std::size_t take = static_cast<std::size_t>(got) < room ? static_cast<std::size_t>(got) : room;
        result.out.append(buf, take);
        if (take < static_cast<std::size_t>(got)) result.truncated = true;
    }
    ::close(fds[0]);
    result.exit_code = reap(pid, deadline, result.timed_out);
    return result;
}

}  // namespace velmo_platform::process

namespace velmo_platform::process {

namespace {

// Writes the error number to the report pipe and ends the (grand)child. Only
// async-signal-safe calls: the parent may have had threads when it forked.
[[noreturn]] void report_and_exit(int pipe_fd, int err) {
    ssize_t unused = ::write(pipe_fd, &err, sizeof err);
    (void)unused;
    ::_exit(127);
}

// Marks every descriptor from `from` up close-on-exec.
void cloexec_from(int from) {
    // Descriptors are marked rather than closed because the report pipe must stay usable until
    // exec. The loop below is the fallback when the system call fails.
    if (::syscall(SYS_close_range, from, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = from; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

std::error_code spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options) {
    if (argv.empty() || argv[0].empty()) return std::make_error_code(std::errc::no_such_file_or_directory);

    // Everything the children need is built before forking: after fork only
    // async-signal-safe calls are allowed.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        // The '=' check keeps longer names apart: setting LANG replaces "LANG=en" but leaves
        // "LANGUAGE=de", whose fifth character is 'U'.
        for (const auto& [k, v] : options.env)
            if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=') replaced = true;
        if (!replaced) env_store.emplace_back(entry);
    }
    for (const auto& [k, v] : options.env) env_store.push_back(k + "=" + v);
    // Pointers are taken after env_store has its final size, since growing the vector could move
    // the strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::error_code(errno, std::generic_category());
    const int out_fd = options.out ? options.out->native() : -1;
    const int err_fd = options.err ? options.err->native() : -1;
    const bool keep_child = options.child != nullptr;

    pid_t mid = ::fork();
    if (mid < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::error_code(e, std::generic_category());
    }
    if (mid == 0) {
        ::close(report[0]);
        ::setsid();
        // The middle process exits at once, so the program is orphaned to init or a subreaper; not
        // being a session leader, it cannot gain a controlling terminal. A kept child skips this
        // fork, making mid the program itself.
        if (!keep_child) {
            pid_t pid = ::fork();
            if (pid < 0) report_and_exit(report[1], errno);
            if (pid > 0) ::_exit(0);
        }
        // The program's own process: standard streams, clean signals, then exec.
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd < 0) report_and_exit(report[1], errno);
        if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_fd >= 0 ? out_fd : null_fd, STDOUT_FILENO) < 0 ||
            ::dup2(err_fd >= 0 ? err_fd : null_fd, STDERR_FILENO) < 0)
            report_and_exit(report[1], errno);
        cloexec_from(STDERR_FILENO + 1);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        ::execvpe(args[0], args.data(), envp.data());
        // execvpe returns only on failure, so reaching this line means errno holds the reason.
        report_and_exit(report[1], errno);
    }

    ::close(report[1]);
    int status = 0;
    // The middle process ends right after its fork, so this wait is short; for a kept child it
    // would last as long as the program.
    if (!keep_child) {
        while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The pipe closes without data when exec succeeded (close-on-exec), and carries the
    // error number when it did not.
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (keep_child) {
        if (n == static_cast<ssize_t>(sizeof err)) {
            // The child failed before exec and is exiting, so it is reaped here and options.child
            // is left untouched.
            while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::error_code(err, std::generic_category());
        }
        *options.child = Child(mid);
        return {};
    }
    if (n == static_cast<ssize_t>(sizeof err)) return std::error_code(err, std::generic_category());
    // No error number arrived, yet the middle process did not exit with 0, for example because a
    // signal killed it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::make_error_code(std::errc::no_child_process);
    return {};
}

std::filesystem::path own_executable(std::error_code& ec) {
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

long own_id() { return static_cast<long>(::getpid()); }

bool runs(long id) {
    // For kill, zero and negative ids address process groups, so they are refused first.
    if (id <= 0) return false;
    // Signal 0 delivers nothing and just checks that the process exists; EPERM means it exists but
    // may not be signalled.
    return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

std::optional<long> Child::id() const {
    if (native_ <= 0) return std::nullopt;
    return static_cast<long>(native_);
}

Child& Child::operator=(Child&& other) noexcept {
    // An id already held is dropped without waiting for its process.
    native_ = std::exchange(other.native_, kNone);
    return *this;
}

Child::~Child() = default;

bool Child::ended() {
    if (native_ <= 0) return false;
    int status = 0;
    if (::waitpid(native_, &status, WNOHANG) != native_) return false;
    // Once reaped, the id may be reused by the system, so it is forgotten. As a result true is
    // returned once, and later calls give false.
    native_ = kNone;
    return true;
}

namespace {
volatile std::sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }
struct sigaction g_before {};
}  // namespace

InterruptCatch::InterruptCatch() {
    // The flag is cleared before the handler goes in, so an early Ctrl-C is not wiped out.
    g_interrupted = 0;
    // Zeroed flags leave SA_RESTART out, so a blocked read returns with EINTR.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &g_before);
}

InterruptCatch::~InterruptCatch() { ::sigaction(SIGINT, &g_before, nullptr); }

bool InterruptCatch::caught() const { return g_interrupted != 0; }

std::vector<std::string> own_arguments(int argc, char** argv) {
    // With argc 0 there is no program name to skip, and the range is empty.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace velmo_platform::process

#endif  // !_WIN32
