// The mailbox stand-in of the tests (HTTPS on loopback) for the benchmarks, with a CA made
// here by openssl: started on a scratch folder, asked over its control lines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "plus/bucket.hpp"
#include "plus/tests/line_process.hpp"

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
    std::unique_ptr<velmo_plus::test::LineProcess> process;
    std::string base, ca;
    velmo_core::crypto::Key32 seed{};
    std::shared_ptr<velmo_plus::bucket::AccessToken> token = std::make_shared<velmo_plus::bucket::AccessToken>();

    // script: the stand-in program (the tests' own, or a wrapper of it taking the same
    // arguments); seed: the Ed25519 seed presign requests are signed with.
    bool start(const std::string& script, const velmo_core::crypto::Key32& signing_seed) {
        velmo_plus::test::CaFiles files;
        if (!velmo_plus::test::make_test_ca(dir.string(), files)) return false;
        ca = files.ca;
        seed = signing_seed;
        token->token = "bench-token";
        process = std::make_unique<velmo_plus::test::LineProcess>(std::vector<std::string>{
            script, files.cert, files.key, velmo_core::text::to_hex(*velmo_core::crypto::ed25519_public(seed)),
            token->token});
        if (!process->started()) return false;
        const std::string port = process->line();
        if (port.empty()) return false;
        base = "https://127.0.0.1:" + port;
        return true;
    }
    std::string ask(const std::string& json) { return process ? process->say(json) : std::string(); }
    // TLS handshakes the stand-in has accepted so far, or -1.
    int handshakes() {
        const std::string stats = ask("{\"op\":\"stats\"}");
        const auto at = stats.find("\"handshakes\": ");
        return at == std::string::npos ? -1 : std::atoi(stats.c_str() + at + 14);
    }
    ~MailboxStandin() {
        process.reset();
        std::filesystem::remove_all(dir);
    }
};

}  // namespace velmo_bench
