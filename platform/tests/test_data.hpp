// Files the tests read from their library's own tests/data folder (VELMOD_TESTDATA_DIR).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.hpp"

namespace velmo_test {

// The text of tests/data/NAME; a missing or unreadable file fails the test with
// "test data not found at {path}" and gives nothing.
inline std::optional<std::string> test_data(const std::string& name) {
    const auto path = std::filesystem::path(VELMOD_TESTDATA_DIR) / name;
    auto text = velmo_platform::files::read_file(path);
    if (!text) ADD_FAILURE() << "test data not found at " << path.string();
    return text;
}

}  // namespace velmo_test
