// Helpers the store benchmarks share: a fresh folder, an opened store, a hard stop on errors.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/store.hpp"

namespace velmo_bench {

inline std::filesystem::path fresh_dir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("velmo-bench-{}-{}", ::getpid(), name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline velmo_core::Store open_store(const std::filesystem::path& file) {
    auto opened = velmo_core::Store::open(file);
    if (!opened) {
        fmt::print(stderr, "open failed: {}\n", opened.error().message);
        std::abort();
    }
    return std::move(opened->store);
}

inline void check(const velmo_core::Status& s) {
    if (!s) {
        fmt::print(stderr, "failed: {}\n", s.error().message);
        std::abort();
    }
}
template <class T>
inline void check(const velmo_core::Result<T>& s) {
    if (!s) check(velmo_core::Status(s.error()));
}

}  // namespace velmo_bench
