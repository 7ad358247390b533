// The daemon: start-up (configuration, the data folder and its lock that keeps a second
// daemon out, identity key, page key, the page listener, the phone listeners, the store,
// the app state, the workers), the main loop with its 30-second tick, and the orderly stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "desktop/app.hpp"
#include "sync/noise.hpp"

namespace velmo_desktop::daemon {

namespace fs = std::filesystem;

// Exit codes of run_daemon.
inline constexpr int kExitStopped = 0;
inline constexpr int kExitStartFailed = 1;
inline constexpr int kExitPagePortTaken = 2;
inline constexpr int kExitAlreadyRunning = 2;  // another daemon holds the data folder
inline constexpr int kExitNoPhoneListener = 3;

// Runs the daemon in the foreground until the quit flag is set; the process exit code.
int run_daemon(app::QuitFlag quit);

// The check of replica.db after the ready line, when the opening left it for later: on a
// thread of its own and a connection of its own. Whole: the run may leave the clean-stop
// marker. Damaged: the damage is noted for the next start, logged, and told to the page.
void check_store_after_ready(const std::shared_ptr<app::AppState>& app, const fs::path& db);
// The search index's one-time rebuild (Store::ensure_fts_once), once the page answers: on a
// thread of its own, by the daemon's writer under the store lock, tried again with a growing
// pause while it fails (another program holding the file's write lock, say) until it is done.
// The same loop runs again whenever a search finds the index failing (store::IndexRepair).
void rebuild_index_after_ready(const std::shared_ptr<app::AppState>& app);
// A clean stop tries once more to finish an erase left unfinished, so that a stop beside no
// reader leaves none of its text in the files.
void finish_erase_before_stop(app::AppState& app);
// At the stop, under the store lock: the clean-stop marker when the file was found whole
// in this run.
void record_store_stop(app::AppState& app, const fs::path& db);

// The phone listener on the bind address and port; the system's error text on failure.
velmo_core::Result<velmo_platform::socket::Handle> listen_phone(const std::string& bind, uint16_t port);

// ---- Files of the data folder ----

// The identity key at start: the key pair, or none when only identity.lock exists (the
// key is sealed). A missing identity.key is made (never replacing one another start
// made meanwhile); an unreadable or malformed one fails with the text to print.
velmo_core::Result<std::optional<velmo_sync::noise::KeyPair>> identity_key_step(const fs::path& home);
// (The file's line: lock::key_line and lock::parse_key_file.)

// The page key from web.token: used when, trimmed, it is 64 visible ASCII characters
// without ";" or ","; else a new one is made and written (0600). A new file never
// replaces one another start made meanwhile; that one is read instead.
velmo_core::Result<std::string> page_key_step(const fs::path& home);
// Makes the data folder when missing and proves that a file can be made in it; fails
// with "cannot write to the data folder {path}: {reason}".
velmo_core::Status writable_data_folder(const fs::path& home);
// A stored page key is usable (the test of page_key_step).
bool usable_page_key(std::string_view key);

}  // namespace velmo_desktop::daemon

namespace velmo_desktop {
using daemon::run_daemon;
}
