// A test with its own temporary folder (velmo_test::TempFolder) and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/file_helpers.hpp"

namespace velmo_test {

class TempFolderTest : public ::testing::Test {
protected:
    const std::filesystem::path& dir() const { return folder_.path(); }

    void put(const std::string& name, const std::string& data) {
        std::ofstream(dir() / name, std::ios::binary) << data;
    }
    std::string get(const std::string& name) {
        std::ifstream in(dir() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool has(const std::string& name) { return std::filesystem::exists(dir() / name); }
    // Checks a file's permission bits (on Linux only: see file_helpers.hpp).
    void expect_mode(const std::string& name, unsigned bits) { velmo_test::expect_mode(dir() / name, bits); }

private:
    TempFolder folder_;
};

}  // namespace velmo_test
