// A test with its own temporary folder (velmo_test::TempFolder) and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/tests/app_fixture.hpp"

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
    // The permission bits of a file.
    unsigned mode(const std::string& name) {
        struct stat st {};
        ::stat((dir() / name).c_str(), &st);
        return st.st_mode & 07777;
    }

private:
    TempFolder folder_;
};

}  // namespace velmo_test
