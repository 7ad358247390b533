// Environment variables of the test process: set, removed, and set for a scope. Values are
// UTF-8. On Windows they go through the C runtime's wide environment, which also sets the
// system's (what process::env and child programs read); an empty value removes a variable
// there, so a test that needs one set but empty does not run on Windows.
#pragma once

#ifdef _WIN32
#include <stdlib.h>
#else
#include <cstdlib>
#endif

#include <optional>
#include <string>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace velmo_test {

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
    namespace files = velmo_platform::files;
    ::_wputenv_s(files::utf8_path(name).c_str(), files::utf8_path(value).c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
    ::_wputenv_s(velmo_platform::files::utf8_path(name).c_str(), L"");
#else
    ::unsetenv(name);
#endif
}

// The list separator of PATH: ";" on Windows, ":" elsewhere.
#ifdef _WIN32
inline constexpr char kPathSeparator = ';';
#else
inline constexpr char kPathSeparator = ':';
#endif

// Sets (or with none, removes) a variable for the life of the guard, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value)
        : name_(name), old_(velmo_platform::process::env(name)) {
        if (value)
            set_env(name, *value);
        else
            unset_env(name);
    }
    ~ScopedEnv() {
        if (old_)
            set_env(name_.c_str(), *old_);
        else
            unset_env(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace velmo_test
