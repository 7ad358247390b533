// A temporary folder for backup tests, file helpers, cheap key-derivation costs and a
// plain backup archive built entry by entry.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "backup/backup2.hpp"
#include "backup/backup2_zip.hpp"
#include "platform/tests/test_folder.hpp"

namespace velmo_test {

namespace fs = std::filesystem;
namespace backup2 = velmo_core::backup2;

// The smallest costs the container accepts: the tests spend their time on the stream.
inline constexpr backup2::KdfCosts kCheapCosts{8, 1, 1};

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Bytes that differ from chunk to chunk.
inline std::string pattern(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The names in a folder, sorted (none when it cannot be listed).
inline std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class BackupFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = velmo_test::test_folder("velmo-backup");
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path path(const std::string& name) const { return dir_ / name; }
    static std::vector<std::string> names(const fs::path& folder) { return folder_names(folder); }

    fs::path dir_;
};

// A plain archive made entry by entry: (name, bytes, deflated).
struct Entry {
    std::string name;
    std::string bytes;
    bool deflate = false;
};

inline void write_zip(const fs::path& p, const std::vector<Entry>& entries) {
    std::error_code ec;
    velmo_platform::files::File f =
        velmo_platform::files::open(p, velmo_platform::files::Open::write_truncate, ec);
    ASSERT_TRUE(f.is_open()) << ec.message();
    auto w = backup2::zip::Writer::open(std::move(f));
    ASSERT_TRUE(w.ok());
    for (const auto& e : entries) {
        ASSERT_TRUE(w->begin(e.name, e.deflate).ok());
        ASSERT_TRUE(w->write(velmo_core::crypto::as_bytes(e.bytes)).ok());
        ASSERT_TRUE(w->end().ok());
    }
    ASSERT_TRUE(w->finish().ok());
}

}  // namespace velmo_test
