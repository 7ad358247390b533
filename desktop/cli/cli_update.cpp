// The update commands: `check` tells whether a newer version is published, `update`
// installs it through the verified installer.
#include <ostream>

#include "desktop/cli/cli.hpp"
#include "desktop/update/update.hpp"

namespace velmo_desktop::cli {

namespace fs = std::filesystem;

// The exit status carries the result: 1 when the lookup failed, kExitNewer when a newer version is
// published, 0 when there is none.
int check_update(const fs::path& home, std::ostream& out, std::ostream& err) {
    auto found = update::check_published(home);
    if (!found) {
        err << "Could not check: " << found.error().message << "\n";
        return 1;
    }
    // Two layers: a failed lookup has already returned above, so an empty `newer` here means
    // nothing newer was found, not an error.
    if (found->newer) {
        out << "Version " << *found->newer << " is available (you have " << update::kVersion
            << "). Run: velmod update\n";
        return kExitNewer;
    }
    out << "You have the newest version (" << update::kVersion << ").\n";
    return 0;
}

// Does its own lookup, so no earlier `check` is needed; having nothing to install counts as
// success.
int run_update(const fs::path& home, std::ostream& out, std::ostream& err) {
    auto found = update::check_published(home);
    if (!found) {
        err << "Could not check: " << found.error().message << "\n";
        return 1;
    }
    if (!found->newer) {
        out << "You already have the newest version (" << update::kVersion << ").\n";
        return 0;
    }
    // Flushed so that the line is out before install() starts, not held in the buffer meanwhile.
    out << "Updating " << update::kVersion << " -> " << *found->newer << " ...\n" << std::flush;
    auto installed = update::install(home);
    if (!installed) {
        err << "Could not update: " << installed.error().message << "\n";
        return 1;
    }
    out << "The installer is running; the program restarts by itself when it is done.\n";
    // 0 means the installer was started, not that it has finished.
    return 0;
}

}  // namespace velmo_desktop::cli
