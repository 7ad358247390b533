// Helpers shared by the Plus tests and benchmarks, free of any test framework: a Python
// helper program driven one line at a time, and a throwaway CA made with openssl.
#pragma once

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

namespace velmo_plus::test {

// A helper program run with /usr/bin/python3, reading request lines on its standard input
// and printing one line for each; stopped (SIGTERM) and reaped on destruction. Linux only:
// on Windows it is never started (the tests that need one are skipped there).
class LineProcess {
public:
    explicit LineProcess(std::vector<std::string> args) {
#ifdef _WIN32
        (void)args;
#else
        int in[2], out[2];
        if (::pipe(in) != 0) return;
        if (::pipe(out) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        args.insert(args.begin(), "/usr/bin/python3");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
#endif
    }
    ~LineProcess() {
        if (to_) ::fclose(to_);
        if (from_) ::fclose(from_);
#ifndef _WIN32
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
#endif
    }
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

#ifdef _WIN32
    bool started() const { return false; }
#else
    bool started() const { return pid_ > 0 && to_ && from_; }
#endif

    // One line the process printed (such as a port, or an answer), without its line feed;
    // empty when it printed nothing more.
    std::string line() {
        std::string s;
        int c;
        while (from_ && (c = std::fgetc(from_)) != EOF && c != '\n') s += static_cast<char>(c);
        return s;
    }

    // Sends one request line and returns the line answering it.
    std::string say(const std::string& request) {
        if (!to_) return {};
        const std::string text = request + "\n";
        std::fwrite(text.data(), 1, text.size(), to_);
        std::fflush(to_);
        return line();
    }

private:
#ifndef _WIN32
    pid_t pid_ = -1;
#endif
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// A CA and a certificate for 127.0.0.1 and 127.0.0.2 signed by it, made with openssl in
// `dir`: the CA's certificate, the server's certificate and its key. False when a step failed.
struct CaFiles {
    std::string ca, cert, key;
};
inline bool make_test_ca(const std::string& dir, CaFiles& out) {
    out = {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,IP:127.0.0.2\nbasicConstraints=CA:FALSE\n";
    const std::string q = " >/dev/null 2>&1";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cmds[] = {
        "openssl req -x509" + ec + " -keyout " + dir + "/ca.key -out " + out.ca + " -days 2 -subj /CN=velmo-test-ca" + q,
        "openssl req" + ec + " -keyout " + out.key + " -out " + dir + "/server.csr -subj /CN=127.0.0.1" + q,
        "openssl x509 -req -in " + dir + "/server.csr -CA " + out.ca + " -CAkey " + dir + "/ca.key -CAcreateserial -out " +
            out.cert + " -days 2 -extfile " + dir + "/ext.cnf" + q,
    };
    for (const auto& c : cmds)
        if (std::system(c.c_str()) != 0) return false;
    return true;
}

}  // namespace velmo_plus::test
