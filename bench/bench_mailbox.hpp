// The mailbox stand-in of the tests (HTTPS on loopback) for the benchmarks, with a CA made
// here by openssl: started on a scratch folder, asked over its control lines.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "plus/bucket.hpp"

extern char** environ;

namespace velmo_bench {

// A fresh folder under the system's temporary folder.
inline std::filesystem::path scratch(const char* name) {
    std::random_device rd;
    auto p = std::filesystem::temp_directory_path() /
             (std::string("velmo-bench-plus-") + name + "-" + std::to_string(rd()));
    std::filesystem::create_directories(p);
    return p;
}

struct MailboxStandin {
    std::filesystem::path dir = scratch("mailbox");
    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;
    std::string base, ca;
    velmo_core::crypto::Key32 seed{};
    std::shared_ptr<velmo_plus::bucket::AccessToken> token = std::make_shared<velmo_plus::bucket::AccessToken>();

    // script: the stand-in program (the tests' own, or a wrapper of it taking the same
    // arguments); seed: the Ed25519 seed presign requests are signed with.
    bool start(const std::string& script, const velmo_core::crypto::Key32& signing_seed) {
        namespace crypto = velmo_core::crypto;
        const std::string d = dir.string();
        ca = d + "/ca.pem";
        std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string q = " >/dev/null 2>&1";
        for (const std::string& c :
             {"openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + ca + " -days 2 -subj /CN=bench-ca" + q,
              "openssl req" + ec + " -keyout " + d + "/s.key -out " + d + "/s.csr -subj /CN=127.0.0.1" + q,
              "openssl x509 -req -in " + d + "/s.csr -CA " + ca + " -CAkey " + d + "/ca.key -CAcreateserial -out " + d +
                  "/s.pem -days 2 -extfile " + d + "/ext.cnf" + q})
            if (std::system(c.c_str()) != 0) return false;
        seed = signing_seed;
        token->token = "bench-token";
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> args = {"/usr/bin/python3", script, d + "/s.pem", d + "/s.key",
                                         velmo_core::text::to_hex(*crypto::ed25519_public(seed)), token->token};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const bool ok = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to = ::fdopen(in[1], "w");
        from = ::fdopen(out[0], "r");
        if (!ok) return false;
        const std::string port = line();
        if (port.empty()) return false;
        base = "https://127.0.0.1:" + port;
        return true;
    }
    std::string line() {
        std::string s;
        int c;
        while ((c = std::fgetc(from)) != EOF && c != '\n') s += static_cast<char>(c);
        return s;
    }
    std::string ask(const std::string& json) {
        std::fputs((json + "\n").c_str(), to);
        std::fflush(to);
        return line();
    }
    // TLS handshakes the stand-in has accepted so far, or -1.
    int handshakes() {
        const std::string stats = ask("{\"op\":\"stats\"}");
        const auto at = stats.find("\"handshakes\": ");
        return at == std::string::npos ? -1 : std::atoi(stats.c_str() + at + 14);
    }
    ~MailboxStandin() {
        if (to) std::fclose(to);
        if (from) std::fclose(from);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(dir);
    }
};

}  // namespace velmo_bench
