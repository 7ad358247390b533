// Running outside programs: output, exit codes, limits, and what the child inherits.
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace process = velmo_platform::process;
using namespace std::chrono_literals;

TEST(RunCapture, CollectsOutputAndExitCode) {
    auto r = process::run_capture({"printf", "%s|%s", "a b", "$HOME;echo no-shell"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "a b|$HOME;echo no-shell");  // arguments reach the program as they are
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_FALSE(r->truncated);
    EXPECT_FALSE(r->timed_out);

    auto failed = process::run_capture({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->out, "out\n");  // standard error is not collected
    EXPECT_EQ(failed->exit_code, 3);
}

TEST(RunCapture, MissingProgramIsNotStarted) {
    int err = 0;
    EXPECT_FALSE(process::run_capture({"velmod-no-such-program"}, {}, &err).has_value());
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(process::run_capture({}, {}, &err).has_value());
    EXPECT_FALSE(process::run_capture({"/nonexistent/ip"}).has_value());
}

TEST(RunCapture, CapsOutputAndKillsAtTheTimeLimit) {
    auto big = process::run_capture({"head", "-c", "100000", "/dev/zero"}, {1000, 10s});
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->out.size(), 1000u);
    EXPECT_TRUE(big->truncated);
    EXPECT_EQ(big->exit_code, 0);  // the rest was drained, so the program ended normally

    auto start = std::chrono::steady_clock::now();
    auto slow = process::run_capture({"sh", "-c", "echo begun; exec sleep 30"}, {1024, 300ms});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(slow.has_value());
    EXPECT_TRUE(slow->timed_out);
    EXPECT_EQ(slow->exit_code, -1);
    EXPECT_EQ(slow->out, "begun\n");
    EXPECT_LT(took, 5s);

    // Closing its output does not let a program outlive the limit.
    auto lingering = process::run_capture({"sh", "-c", "exec >&-; sleep 30"}, {1024, 300ms});
    ASSERT_TRUE(lingering.has_value());
    EXPECT_TRUE(lingering->timed_out);
}

TEST(RunCapture, ChildGetsEmptyInputAndNoOtherDescriptors) {
    auto in = process::run_capture({"cat"}, {1024, 5s});
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->out, "");
    EXPECT_FALSE(in->timed_out);

    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    auto fds = process::run_capture({"sh", "-c", "ls /proc/$$/fd"});
    ::close(leaked);
    ASSERT_TRUE(fds.has_value());
    EXPECT_EQ(fds->out.find(std::to_string(leaked) + "\n"), std::string::npos) << fds->out;
}

TEST(StartDetached, RunsInItsOwnSessionWithTheGivenEnvironment) {
    auto dir = std::filesystem::temp_directory_path() / ("velmo-detached-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto out = dir / "out";
    ::setenv("VELMO_TEST_KEPT", "kept", 1);
    ::setenv("VELMO_TEST_SET", "old", 1);
    // Field 6 of /proc/PID/stat is the session id: a new session's id is its own pid.
    auto ec = process::start_detached(
        {"sh", "-c", "set -- $(cat /proc/$$/stat); [ -t 0 ] && t=tty || t=none; "
                     "echo \"$1 $6 $VELMO_TEST_SET $VELMO_TEST_KEPT $t\" > " + out.string() + ".tmp && mv " +
                         out.string() + ".tmp " + out.string()},
        {{"VELMO_TEST_SET", "new value"}});
    ASSERT_FALSE(ec) << ec.message();
    for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(out);
    std::string pid, sid, set1, set2, kept, tty;
    in >> pid >> sid >> set1 >> set2 >> kept >> tty;
    EXPECT_EQ(pid, sid);
    EXPECT_EQ(set1 + " " + set2, "new value");
    EXPECT_EQ(kept, "kept");
    EXPECT_EQ(tty, "none");
    std::filesystem::remove_all(dir);

    EXPECT_EQ(process::start_detached({"velmod-no-such-program"}), std::errc::no_such_file_or_directory);
    EXPECT_EQ(process::start_detached({}), std::errc::no_such_file_or_directory);
}
