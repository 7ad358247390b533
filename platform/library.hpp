// Shared libraries loaded while the program runs.
#pragma once

#include <string>

namespace velmo_platform::library {

// A library loaded into the process (dlopen with its symbols kept to itself; on Windows
// LoadLibraryExW from the program's folder and the system's). Unloaded when it goes,
// unless kept.
class Library {
public:
    // Loads the library of that file name. Not open, with the system's reason in `error`
    // (or "not found"), when it cannot be loaded.
    static Library open(const std::string& name, std::string& error);

    Library() = default;
    Library(Library&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();

    bool is_open() const { return handle_ != nullptr; }
    // The address of an exported function or object; null when it has none of that name.
    void* symbol(const char* name) const;
    // Leaves the library loaded for the rest of the process.
    void keep() { handle_ = nullptr; }

private:
    void* handle_ = nullptr;
};

}  // namespace velmo_platform::library
