// Running outside programs: output, exit codes, limits, and what the child inherits.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace process = velmo_platform::process;
namespace files = velmo_platform::files;
using namespace std::chrono_literals;

// The runs below use sh and the POSIX tools, /proc, sessions and descriptors: Linux only.
#ifndef _WIN32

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
    EXPECT_LT(took, 20s);  // the program itself would run 30 s

    // Closing its output does not let a program outlive the limit.
    auto lingering = process::run_capture({"sh", "-c", "exec >&-; sleep 30"}, {1024, 300ms});
    ASSERT_TRUE(lingering.has_value());
    EXPECT_TRUE(lingering->timed_out);
}

TEST(RunCapture, ChildGetsEmptyInputAndNoOtherDescriptors) {
    auto in = process::run_capture({"cat"}, {1024, 60s});  // ends at once on its empty input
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

namespace {

std::string slurp(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// Waits for a file that a detached program writes last.
bool wait_for(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        if (::access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(SpawnDetached, RunsInItsOwnSessionWithNothingOfOurs) {
    char tmpl[] = "/tmp/velmo-spawn-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    process::DetachedOptions options;
    options.env = {{"VELMO_SPAWN_TEST", "a b"}, {"HOME", "/elsewhere"}};
    auto ec = process::spawn_detached(
        {"sh", "-c",
         "set -- $(cat /proc/$$/stat); echo \"$5 $6\" > \"$0/ids\"; s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$s\" > \"$0/std\"; "
         "ls /proc/$$/fd > \"$0/fds\"; echo \"$VELMO_SPAWN_TEST|$HOME\" > \"$0/env\"; : > \"$0/done\"",
         dir},
        options);
    ::close(leaked);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(wait_for(dir + "/done"));

    // Not our child (the middle process was reaped), in a session of its own.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::string ids = slurp(dir + "/ids");
    EXPECT_NE(ids, std::to_string(::getpgrp()) + " " + std::to_string(::getsid(0)) + "\n");
    auto space = ids.find(' ');
    EXPECT_EQ(ids.substr(0, space), ids.substr(space + 1, ids.size() - space - 2));  // leader of its group and session
    EXPECT_EQ(slurp(dir + "/std"), "/dev/null\n/dev/null\n/dev/null\n");
    EXPECT_EQ(slurp(dir + "/fds").find(std::to_string(leaked) + "\n"), std::string::npos);
    EXPECT_EQ(slurp(dir + "/env"), "a b|/elsewhere\n");
    std::filesystem::remove_all(dir);
}

TEST(SpawnDetached, OutputToAGivenDescriptorAndStartErrors) {
    char tmpl[] = "/tmp/velmo-spawn-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::error_code ec;
    files::File log = files::open_append(dir + "/log", ec);
    ASSERT_TRUE(log.is_open()) << ec.message();
    process::DetachedOptions options;
    options.out = options.err = &log;
    ASSERT_FALSE(process::spawn_detached({"sh", "-c", "echo out; echo err >&2; : > \"$0/done\"", dir}, options));
    log.close();
    ASSERT_TRUE(wait_for(dir + "/done"));
    EXPECT_EQ(slurp(dir + "/log"), "out\nerr\n");

    EXPECT_EQ(process::spawn_detached({"velmod-no-such-program"}), std::errc::no_such_file_or_directory);
    EXPECT_EQ(process::spawn_detached({dir + "/log"}), std::errc::permission_denied);  // not executable
    EXPECT_TRUE(process::spawn_detached({}));
    std::filesystem::remove_all(dir);
}

#else

// The same through Windows' own command interpreter: output, exit code, a program not found.
TEST(RunCapture, CollectsOutputAndExitCodeThroughCmd) {
    auto r = process::run_capture({"cmd.exe", "/d", "/c", "echo out& echo err 1>&2& exit 3"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "out\r\n");  // standard error is not collected
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->truncated);
    EXPECT_FALSE(r->timed_out);

    int err = 0;
    EXPECT_FALSE(process::run_capture({"velmod-no-such-program"}, {}, &err).has_value());
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(process::run_capture({}, {}, &err).has_value());
}

// Windows allows text in arguments and variables that UTF-8 has no form for (a lone UTF-16
// surrogate): the program still starts, the value reaching it with U+FFFD in that place.
// The child is this program running the disabled case below, which checks what it got.
TEST(OddText, ALoneSurrogateInAnArgumentOrVariableComesAsTheReplacementCharacter) {
    std::error_code ec;
    const std::wstring self = process::own_executable(ec).native();
    ASSERT_FALSE(ec);
    // The child runs its one case whatever shard this run is: a shard's number would leave it
    // running nothing at all, and ending well.
    struct RestoreVariables {
        wchar_t total[32] = {}, index[32] = {};
        bool had_total = ::GetEnvironmentVariableW(L"GTEST_TOTAL_SHARDS", total, 32) > 0;
        bool had_index = ::GetEnvironmentVariableW(L"GTEST_SHARD_INDEX", index, 32) > 0;
        ~RestoreVariables() {
            ::SetEnvironmentVariableW(L"VELMO_ODD_TEXT", nullptr);
            ::SetEnvironmentVariableW(L"VELMO_ODD_TEXT_RAN", nullptr);
            ::SetEnvironmentVariableW(L"GTEST_TOTAL_SHARDS", had_total ? total : nullptr);
            ::SetEnvironmentVariableW(L"GTEST_SHARD_INDEX", had_index ? index : nullptr);
        }
    } restore;
    ::SetEnvironmentVariableW(L"GTEST_TOTAL_SHARDS", nullptr);
    ::SetEnvironmentVariableW(L"GTEST_SHARD_INDEX", nullptr);
    // The child's proof that it ran its case: one that ran none ends well too.
    const std::filesystem::path ran =
        std::filesystem::temp_directory_path() / (L"velmo-odd-text-" + std::to_wstring(::GetCurrentProcessId()));
    std::filesystem::remove(ran, ec);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMO_ODD_TEXT_RAN", ran.c_str()));
    const wchar_t odd[] = {L'c', 0xDC00, L'd', 0xD800, 0};  // a low one alone, a high one last
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMO_ODD_TEXT", odd));
    const wchar_t arg[] = {L'a', 0xD800, L'b', 0xD83D, 0xDE42, 0};  // a high one alone, then a pair
    std::wstring line = L"\"" + self +
                        L"\" --gtest_also_run_disabled_tests --gtest_filter=OddText.DISABLED_Child "
                        L"first " + arg;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << ::GetLastError();
    // A bound only against a child that never ends (a start under wine takes seconds).
    if (::WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the child did not end";
        ::TerminateProcess(pi.hProcess, 99);
        ::WaitForSingleObject(pi.hProcess, 10000);
    }
    DWORD code = 99;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u) << "the child (3: ended by an uncaught exception, 1: got other text)";
    EXPECT_TRUE(std::filesystem::exists(ran)) << "the child ran no case";
    std::filesystem::remove(ran, ec);
}

TEST(OddText, DISABLED_Child) {
    wchar_t ran[MAX_PATH] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"VELMO_ODD_TEXT_RAN", ran, MAX_PATH);
    ASSERT_TRUE(n > 0 && n < MAX_PATH);
    const HANDLE mark = ::CreateFileW(ran, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(mark, INVALID_HANDLE_VALUE) << ::GetLastError();
    ::CloseHandle(mark);
    const auto args = process::own_arguments(0, nullptr);
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[args.size() - 2], "first");
    EXPECT_EQ(args.back(), "a\xEF\xBF\xBD" "b\xF0\x9F\x99\x82");
    EXPECT_EQ(process::env("VELMO_ODD_TEXT"), "c\xEF\xBF\xBD" "d\xEF\xBF\xBD");
}

#endif  // _WIN32

TEST(OwnExecutable, IsThisProgram) {
    std::error_code ec;
    auto self = process::own_executable(ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(self.stem(), "platform_tests");
}
