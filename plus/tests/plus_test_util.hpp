// Helpers of the Plus tests: a Python helper process spoken to in JSON lines, hex, key
// pairs and temporary folders.
#pragma once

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
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/tests/linux_only.hpp"
#include "plus/session.hpp"
#include "plus/tests/line_process.hpp"

namespace velmo_plus::test {

namespace fs = std::filesystem;
using velmo_core::crypto::Bytes;
using velmo_core::crypto::Key32;

// The wall clock, which the sealing operations read; the tests' openings use it too.
inline int64_t now() { return velmo_platform::clock::wall_ms(); }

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
        path = fs::temp_directory_path() / ("velmo-plus-" + std::to_string(rd()) + std::to_string(velmo_platform::process::own_id()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A helper program answering one JSON line per request line.
class PythonProcess : public LineProcess {
public:
    using LineProcess::LineProcess;

    nlohmann::json ask(const nlohmann::json& request) {
        const std::string answer = say(request.dump());
        if (answer.empty()) {
            ADD_FAILURE() << "the helper gave no answer to " << request.dump();
            return nlohmann::json::object();
        }
        return nlohmann::json::parse(answer);
    }
};

// Sets an environment variable of this process, or removes it when value is null.
inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");  // an empty value removes it there
#else
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
#endif
}

inline std::string source_path(std::string_view rel) { return std::string(VELMOD_SOURCE_DIR) + "/" + std::string(rel); }

// A CA and a certificate for 127.0.0.1 and 127.0.0.2 signed by it, made with openssl.
struct TestCa {
    TempDir dir;
    std::string ca, cert, key;
    TestCa() {
        CaFiles files;
        EXPECT_TRUE(make_test_ca(dir.path.string(), files)) << "openssl could not make the test CA";
        ca = files.ca;
        cert = files.cert;
        key = files.key;
    }
};

}  // namespace velmo_plus::test
