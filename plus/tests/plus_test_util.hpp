// Helpers of the Plus tests: a Python helper process spoken to in JSON lines, hex, key
// pairs and temporary folders.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "plus/session.hpp"

extern char** environ;

namespace velmo_plus::test {

namespace fs = std::filesystem;
using velmo_core::crypto::Bytes;
using velmo_core::crypto::Key32;

inline std::string hex(std::span<const uint8_t> b) { return velmo_core::text::to_hex(b); }

inline Bytes unhex(std::string_view s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(velmo_core::text::hex_digit(s[i]) << 4 | velmo_core::text::hex_digit(s[i + 1])));
    return out;
}

inline Key32 unhex32(std::string_view s) {
    Key32 k{};
    auto b = unhex(s);
    std::copy_n(b.begin(), std::min<size_t>(32, b.size()), k.begin());
    return k;
}

inline session::KeyPair new_keys() {
    auto k = velmo_core::crypto::x25519_generate();
    EXPECT_TRUE(k.ok());
    return *k;
}

// A fresh folder under the system's temporary folder, removed at the end.
struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("velmo-plus-" + std::to_string(rd()) + std::to_string(::getpid()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A helper program run with /usr/bin/python3, answering one JSON line per request line.
class PythonProcess {
public:
    explicit PythonProcess(std::vector<std::string> args) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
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
    }
    ~PythonProcess() {
        if (to_) ::fclose(to_);
        if (from_) ::fclose(from_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PythonProcess(const PythonProcess&) = delete;
    PythonProcess& operator=(const PythonProcess&) = delete;

    // One line the process printed by itself (such as a port), without its line feed.
    std::string line() {
        std::string s;
        int c;
        while (from_ && (c = std::fgetc(from_)) != EOF && c != '\n') s += static_cast<char>(c);
        return s;
    }

    nlohmann::json ask(const nlohmann::json& request) {
        const std::string text = request.dump() + "\n";
        std::fwrite(text.data(), 1, text.size(), to_);
        std::fflush(to_);
        const std::string answer = line();
        if (answer.empty()) {
            ADD_FAILURE() << "the helper gave no answer to " << request.dump();
            return nlohmann::json::object();
        }
        return nlohmann::json::parse(answer);
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

inline std::string source_path(std::string_view rel) { return std::string(VELMOD_SOURCE_DIR) + "/" + std::string(rel); }

// A CA and a certificate for 127.0.0.1 signed by it, made with openssl.
struct TestCa {
    TempDir dir;
    std::string ca, cert, key;
    TestCa() {
        const std::string d = dir.path.string();
        ca = d + "/ca.pem";
        cert = d + "/server.pem";
        key = d + "/server.key";
        std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        const std::string q = " >/dev/null 2>&1";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string cmds[] = {
            "openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + ca + " -days 2 -subj /CN=velmo-test-ca" + q,
            "openssl req" + ec + " -keyout " + key + " -out " + d + "/server.csr -subj /CN=127.0.0.1" + q,
            "openssl x509 -req -in " + d + "/server.csr -CA " + ca + " -CAkey " + d + "/ca.key -CAcreateserial -out " +
                cert + " -days 2 -extfile " + d + "/ext.cnf" + q,
        };
        for (const auto& c : cmds) EXPECT_EQ(std::system(c.c_str()), 0) << c;
    }
};

}  // namespace velmo_plus::test
