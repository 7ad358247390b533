// Stands in for the operating-system integration (os.cpp of the command-line work) until
// it lands: the setup routes call these three. The PATH lookup is real; no restart is
// arranged, which is what a system without a shell gets; the uninstaller is reported
// missing. Delete this file when os.cpp arrives.
#include <cstdlib>

#include "desktop/os.hpp"

namespace velmo_desktop {

bool find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    for (;;) {
        auto colon = rest.find(':');
        fs::path dir(rest.substr(0, colon));
        std::error_code ec;
        auto st = fs::status(dir / name, ec);
        if (!ec && fs::exists(st) && !fs::is_directory(st)) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

void restart(const fs::path&, const fs::path&) {}

velmo_core::Status uninstall(const fs::path&, bool) {
    return velmo_core::Error::text(
        "The uninstaller was not found. Run the uninstall command from the download page instead.");
}

}  // namespace velmo_desktop
