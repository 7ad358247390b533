// Shared libraries on Linux.
#ifndef _WIN32

#include "platform/library.hpp"

#include <dlfcn.h>

namespace velmo_platform::library {

Library Library::open(const std::string& name, std::string& error) {
    Library out;
    // RTLD_NOW resolves every undefined symbol here, so a library with an unmet dependency fails
    // in open, not at a later call.
    out.handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!out.handle_) {
        const char* why = ::dlerror();
        error = why ? why : "not found";
    }
    return out;
}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        // Pointers that symbol gave out for the old library may dangle from here on.
        if (handle_) ::dlclose(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

Library::~Library() {
    if (handle_) ::dlclose(handle_);
}

// dlsym takes a null handle as RTLD_DEFAULT and would search the whole program.
void* Library::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace velmo_platform::library

#endif  // !_WIN32
