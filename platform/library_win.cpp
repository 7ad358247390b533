// Shared libraries on Windows.
#ifdef _WIN32

#include "platform/library.hpp"

#include "platform/files.hpp"

#include <windows.h>

namespace velmo_platform::library {

Library Library::open(const std::string& name, std::string& error) {
    Library out;
    // The program's folder and the system's, never the current folder.
    HMODULE h = ::LoadLibraryExW(files::utf8_path(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!h) {
        // Set only on failure; after a successful load the caller's string keeps its old content.
        error = std::system_category().message(static_cast<int>(::GetLastError()));
        if (error.empty()) error = "not found";
        return out;
    }
    out.handle_ = reinterpret_cast<void*>(h);
    return out;
}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        // Gives back the one reference open took; the module is unmapped once its count in the
        // process reaches zero.
        if (handle_) ::FreeLibrary(reinterpret_cast<HMODULE>(handle_));
        handle_ = other.handle_;
        // Otherwise both objects would free the same reference.
        other.handle_ = nullptr;
    }
    return *this;
}

Library::~Library() {
    // Null after a move or keep, so nothing is unloaded then.
    if (handle_) ::FreeLibrary(reinterpret_cast<HMODULE>(handle_));
}

void* Library::symbol(const char* name) const {
    if (!handle_) return nullptr;
    // The name must match the export table exactly, case included.
    return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

}  // namespace velmo_platform::library

#endif  // _WIN32
