// The temporary folder of the running test: one folder per process and test, named
// PREFIX-<pid>-<suite>-<test>.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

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

}  // namespace velmo_test
