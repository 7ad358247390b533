// Helpers of the updater and setup tests: a temporary folder with file helpers, and the
// stand-in download server of tests/release with its test key.
#pragma once

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/env.hpp"
#include "platform/process.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace velmo_desktop::test {

namespace fs = std::filesystem;

// A fresh folder named after the running test, removed at the end, with small file helpers.
struct TempDir : velmo_test::TempFolder {
    void write(const fs::path& name, const std::string& data) const {
        fs::create_directories((path() / name).parent_path());
        std::ofstream(path() / name, std::ios::binary | std::ios::trunc) << data;
    }
    std::string read(const fs::path& name) const {
        std::ifstream in(path() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

#ifndef _WIN32
// Writes beyond `bytes` into any file fail (EFBIG) while it lives, as on a full disk.
struct FileSizeLimit {
    rlimit old{};
    explicit FileSizeLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim = old;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
};
#else
// Windows has no file-size limit of a process: the tests that use one are Linux's only.
struct FileSizeLimit {
    explicit FileSizeLimit(unsigned long long) {}
};
#endif

inline const fs::path kReleaseDir = fs::path(VELMOD_SOURCE_DIR) / "tests" / "release";
inline const fs::path kReleaseScript = kReleaseDir / "release_server.py";
inline const fs::path kTestKey = kReleaseDir / "test_release.key";

// The test key's public half as Base64 text.
inline std::string test_public_key() {
    std::ifstream in(kReleaseDir / "test_release.pub");
    std::string line;
    std::getline(in, line);
    return line;
}

// Runs the release helper (sign or release) with Debian's Python; its output.
inline std::string release_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", kReleaseScript.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = velmo_platform::process::run_capture(argv, {1 << 16, std::chrono::seconds(30)});
    EXPECT_TRUE(r && r->exit_code == 0) << "release_server.py failed";
    return r ? r->out : std::string();
}

#ifndef _WIN32
// The stand-in download server serving one folder on 127.0.0.1, stopped at the end.
struct ReleaseServer {
    pid_t pid = -1;
    uint16_t port = 0;

    explicit ReleaseServer(const fs::path& folder) {
        // Loopback only, whatever proxy the environment names.
        velmo_test::set_env("no_proxy", "*");
        velmo_test::set_env("NO_PROXY", "*");
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::string py = "/usr/bin/python3", script = kReleaseScript.string(), cmd = "serve", dir = folder.string();
        char* argv[] = {py.data(), script.data(), cmd.data(), dir.data(), nullptr};
        if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        FILE* out = ::fdopen(fds[0], "r");
        unsigned p = 0;
        if (out && std::fscanf(out, "%u", &p) == 1) port = static_cast<uint16_t>(p);
        if (out) std::fclose(out);
    }
    ~ReleaseServer() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/{file}"; }
};
#else
// The stand-in download server is Python's: the tests that use it are Linux's only.
struct ReleaseServer {
    uint16_t port = 0;
    explicit ReleaseServer(const fs::path&) {}
    std::string base() const { return {}; }
};
#endif

}  // namespace velmo_desktop::test
