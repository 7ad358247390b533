// The temporary folder of the running test, PREFIX-<pid>-<suite>-<test>, and folders of a
// test's own that are removed at its end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/process.hpp"

namespace velmo_test {

// A parameterised test's names hold "/", which would make a folder around the test's own
// that nothing removes: each becomes "-".
inline std::filesystem::path test_folder(const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = prefix + "-" + std::to_string(velmo_platform::process::own_id()) + "-" +
                       (info ? std::string(info->test_suite_name()) + "-" + info->name() : "x");
    std::replace(name.begin(), name.end(), '/', '-');
    return std::filesystem::temp_directory_path() / name;
}

// A folder of the running test's own, made empty at the start and removed at the end. Each
// one is a folder apart (numbered in the process), so that two in one test never share one.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "velmo-test") {
        static std::atomic<unsigned> made{0};
        path_ = test_folder(prefix + "-" + std::to_string(++made));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        // Windows removes no open file: a folder whose store a process-wide worker keeps open
        // (the weekly backup and the away worker keep the first app state they serve) stays.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace velmo_test
