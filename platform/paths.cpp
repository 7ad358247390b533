// Where paths lead on Linux and other POSIX systems: the canonical form, links resolved.
#ifndef _WIN32

#include "platform/paths.hpp"

#include <system_error>

namespace velmo_platform::paths {

// Symbolic links are resolved through canonical(), which needs an existing path, so names are
// peeled off the end until the remainder resolves, then put back in order: with only /srv present,
// /srv/a/b gives canonical /srv plus a/b.
std::optional<fs::path> real_location(const fs::path& path, Links) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) return path;
    fs::path head = abs;
    std::vector<fs::path> rest;
    for (;;) {
        fs::path c = fs::canonical(head, ec);
        if (!ec) {
            for (auto it = rest.rbegin(); it != rest.rend(); ++it)
                if (*it != "." && !it->empty()) c /= *it;
            return c;
        }
        if (!head.has_relative_path()) return abs;  // not even the root resolves
        rest.push_back(head.filename());
        head = head.parent_path();
    }
}

bool is_full_path(const fs::path& path) { return path.is_absolute(); }

fs::path absolute(const fs::path& path, std::error_code& ec) {
    fs::path full = fs::absolute(path, ec);
    return ec ? path : full;
}

// Whole components are compared, so /srv/data2 is not within /srv/data although the text begins
// alike; a folder counts as within itself.
bool within(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (const auto& part : folder) {
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

}  // namespace velmo_platform::paths

#endif  // _WIN32
