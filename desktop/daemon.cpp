// The daemon run: start-up in its fixed order, the main loop, the stop.
#include "desktop/daemon.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "backup/backup2.hpp"
#include "core/text.hpp"
#include "desktop/autobackup.hpp"
#include "desktop/cli/cli_client.hpp"
#include "desktop/plus/plus_state.hpp"
#include "desktop/web/web.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "store/store.hpp"
#include "store/store_check.hpp"

namespace velmo_desktop::daemon {

namespace files = velmo_platform::files;
namespace sock = velmo_platform::socket;
namespace log = velmo_platform::log;

namespace {

constexpr auto kPass = std::chrono::milliseconds(200);
constexpr int kPassesPerTick = 150;
constexpr auto kStopPause = std::chrono::milliseconds(300);
constexpr int kLockTries = 5;
constexpr auto kLockRetry = std::chrono::milliseconds(20);

std::string error_text(int e) { return std::strerror(e); }

// The data folder's lock, let go when the run ends.
struct DataFolderLock {
    files::File file;
};

// The note naming the page port this run holds, for the command line (a configured port
// of 0 lets the system choose it). The note is locked for the whole run and clients trust
// only a locked one: what a killed run left is never locked, so it can never be taken for
// this run's, not even in the moment between taking the data folder and removing it.
// Windows can neither replace nor remove a note that another program holds open without
// sharing it; the note then goes under its other name, which clients read too.
struct PagePortNote {
    fs::path paths[2];
    files::File file;
    explicit PagePortNote(const fs::path& home)
        : paths{home / cli::kPagePortFile, home / cli::kPagePortFileAside} {
        // Windows cannot remove a file a client has open for a moment: a few tries.
        for (const fs::path& path : paths) {
            for (int tries = 0; tries < kLockTries; ++tries) {
                if (tries > 0) std::this_thread::sleep_for(kLockRetry);
                if (!files::remove(path)) break;
            }
        }
    }
    ~PagePortNote() {
        // Closed first: Windows removes no file that is open. What a killed run left under
        // the other name goes too, when it can (this run still holds the data folder).
        (void)file.close();
        for (const fs::path& path : paths) (void)files::remove(path);
    }
    PagePortNote(const PagePortNote&) = delete;
    PagePortNote& operator=(const PagePortNote&) = delete;
    void write(uint16_t port) {
        std::string failed;
        for (const fs::path& path : paths) {
            // A client's check holds the lock for a moment only. A note left in place (its
            // removal failed) is emptied before the port goes in.
            std::error_code ec;
            file = files::lock_exclusive_wait(path, ec);
            if (!ec && !(ec = file.resize(0))) ec = file.write_all(std::to_string(port) + "\n");
            if (!ec) {
                if (!failed.empty()) log::line(failed + "; the page port is named in " + files::utf8_text(path));
                return;
            }
            (void)file.close();
            if (!failed.empty()) log::line(failed);
            failed = "cannot write " + files::utf8_text(path) + ": " + ec.message();
        }
        log::line(failed);
    }
};

// What a second run says of the one holding the data folder's lock: its process id when the
// system tells it (the lock's note alone may name an earlier daemon, under another
// program's lock), else nothing of it.
std::string already_running_text(const fs::path& home) {
    const auto holder = cli::folder_lock_holder(home);
    return holder ? fmt::format("velmod is already running on this data folder (pid {})", *holder)
                  : std::string("velmod is already running on this data folder");
}

}  // namespace

velmo_core::Result<sock::Handle> listen_phone(const std::string& bind, uint16_t port) {
    auto addr = sock::Address::parse_ip(bind, port);
    if (!addr) return velmo_core::Error::text(error_text(EINVAL));
    sock::Handle h = sock::listen_tcp(*addr);
    if (h == sock::kInvalid) return velmo_core::Error::text(sock::last_error().message());
    return h;
}

int run_daemon(app::QuitFlag quit) {
    // 1. Configuration.
    Config config = config::load();
    const fs::path& home = config.home;

    for (const auto& warning : config.warnings) log::line(warning);

    // 2. The data folder.
    if (auto writable = writable_data_folder(home); !writable) {
        log::line(writable.error().message);
        return kExitStartFailed;
    }

    // One daemon per data folder: its lock is held until this run ends (the process
    // with it), whatever ports a second start would use. A command line of an earlier
    // version asking whether a daemon runs holds it for a moment (files::lock_held): a few
    // tries before it counts as taken.
    DataFolderLock folder_lock;
    {
        std::error_code ec;
        const std::string note = std::to_string(velmo_platform::process::own_id()) + "\n";
        for (int tries = 0; tries < kLockTries; ++tries) {
            if (tries > 0) std::this_thread::sleep_for(kLockRetry);
            folder_lock.file = files::lock_exclusive(home / cli::kDaemonLockFile, note, ec);
            if (folder_lock.file.is_open() || ec != std::errc::resource_unavailable_try_again) break;
        }
        if (!folder_lock.file.is_open() && ec == std::errc::resource_unavailable_try_again) {
            log::bare_line(already_running_text(home));
            return kExitAlreadyRunning;
        }
        if (!folder_lock.file.is_open()) {
            log::line("cannot lock " + files::utf8_text(home / cli::kDaemonLockFile) + ": " + ec.message());
            return kExitStartFailed;
        }
    }

    PagePortNote port_note(home);

    // What an interrupted backup or restore left in the private tmp folder (this run
    // holds the folder's lock, so no other run is using it), with the sealed files that
    // killed backups left in the folders they were made in, the backups folder too.
    velmo_core::backup2::sweep_tmp(home / "tmp");
    velmo_core::backup2::sweep_sealing(autobackup::backups_folder(home));

    // 3. The identity key: open, or sealed.
    auto key = identity_key_step(home);
    if (!key) {
        log::line(key.error().message);
        return kExitStartFailed;
    }

    // 4. The page key.
    auto token = page_key_step(home);
    if (!token) {
        log::line("cannot write the web token: " + token.error().message);
        return kExitStartFailed;
    }

    // 5. The page listener: a second daemon on these ports (on another data folder) stops here.
    auto page = web::bind_page_server(config.web_port);
    if (!page) {
        log::line("already running, or port " + std::to_string(config.web_port) + " is taken (" +
                  page.error().message + ")");
        return kExitPagePortTaken;
    }

    // 6. The phone listeners: 443 falls back to 47821; with 443 a second one on 47821.
    sock::Handle extra = sock::kInvalid;
    auto phone = listen_phone(config.bind, config.port);
    if (!phone && config.port == config::kDefaultPhonePort) {
        log::line("cannot listen on port 443 (" + phone.error().message + "); using port " +
                  std::to_string(config::kFallbackPhonePort) + " instead. ");
        config.port = config::kFallbackPhonePort;
        phone = listen_phone(config.bind, config.port);
    } else if (phone && config.port == config::kDefaultPhonePort) {
        if (auto second = listen_phone(config.bind, config::kFallbackPhonePort)) extra = *second;
    }
    if (!phone) {
        // The address is the config file's text, whatever it holds: escaped as outside text.
        log::line("cannot listen on " + velmo_core::text::escape_outside(config.bind) + ":" +
                  std::to_string(config.port) + " for the phone: " + phone.error().message);
        return kExitNoPhoneListener;
    }

    // A port of 0 lets the system choose: from here on the daemon names the ports it holds
    // (the ready line, the pairing addresses, discovery).
    config.web_port = web::bound_port(**page);
    if (auto bound = sock::local_address(*phone)) config.port = bound->port;
    port_note.write(config.web_port);

    // 7. The message store. After a clean stop of a run that found it whole, the file is
    // checked once the daemon is ready instead of before.
    const fs::path db_path = home / "replica.db";
    const bool check_later = velmo_core::store::take_clean_stop(db_path);
    auto opened = velmo_core::Store::open(db_path, check_later ? velmo_core::Store::OpenCheck::kLater
                                                               : velmo_core::Store::OpenCheck::kFull);
    if (!opened) {
        log::line("cannot open the message copy: " + opened.error().message);
        sock::close(extra);
        sock::close(*phone);
        return kExitStartFailed;
    }
    if (opened->kept_aside) {
        log::line("the message copy was damaged; kept aside at " + files::utf8_text(*opened->kept_aside) +
                  " and starting fresh (the phone will send everything again)");
    }

    // 8-10. The shared store, the change counter (at 1), daemon.pid, the app state.
    auto app = std::make_shared<app::AppState>();
    app->store = std::make_shared<velmo_core::SharedStore>(std::move(opened->store));
    app::drop_copies_on_erase(app);
    app->store_checked = !check_later || opened->kept_aside.has_value();
    if (opened->kept_aside) {
        app->store_trouble.with([&](std::optional<std::string>& t) {
            t = "The message copy was damaged; it is kept aside at " + files::utf8_text(*opened->kept_aside) +
                " and a fresh one was started (the phone will send everything again).";
        });
    }
    (void)files::atomic_write(home / "daemon.pid", std::to_string(velmo_platform::process::own_id()) + "\n");
    app->plus = plus::PlusShared::load(config, app->changes, quit);
    app->config = config.clone();
    app->page_lock.load(home);
    app->deadman.load(home);
    tick::load_wipe_mark(*app);
    // An erase an earlier run left unfinished goes before anything reads the store.
    if (tick::finish_unfinished_erase(*app, velmo_platform::clock::monotonic_ms()))
        log::line("an erase left unfinished is still held up by another program reading the message copy; it is "
                  "finished once that program stops");
    app->web_token = *token;
    app->quit = quit;
    app->listener.with([&](auto& s) { s = *phone; });
    if (extra != sock::kInvalid) app->extra_listener.with([&](auto& s) { s = extra; });

    // 11. The Plus connection thread, when signed in.
    plus::start_connection_thread(app->plus);

    // 12. The workers, once the key is open.
    if (key->has_value()) {
        app::start_workers(app, **key);
    } else {
        log::line("the key is sealed; open the page and enter the passphrase to start talking to your phone");
    }

    // 13. Ready.
    log::bare_line("velmod " + std::string(app::kVersion) + " ready: phone port " + std::to_string(config.port) +
                   ", page http://127.0.0.1:" + std::to_string(config.web_port));

    if (!app->store_checked) check_store_after_ready(app, db_path);

    // 14. The update thread, when update_check is on and install.conf exists.
    if (config.update_check && update::read_install_conf(home)) {
        app::spawn([app] { app::watch_updates(app); });
    }

    // 15. The page server.
    std::thread page_thread;
    try {
        page_thread = std::thread(web::serve, *page, app);
    } catch (const std::system_error& e) {
        velmo_platform::log::fatal(std::string("failed to spawn thread: ") + e.what());
    }

    // The search index's one-time rebuild, while the page answers.
    rebuild_index_after_ready(app);

    // 16. The main loop: 200 ms passes, the tick after every 150th.
    int passes = 0;
    while (!*quit) {
        if (auto link = app->link_server(); link && *link->stop) {
            *quit = true;
            break;
        }
        std::this_thread::sleep_for(kPass);
        if (++passes >= kPassesPerTick) {
            daemon_tick(*app);
            cli::remove_expired_login_pages(home);
            passes = 0;
        }
    }

    // The stop: the phone link ends on its own; nothing is joined.
    if (auto link = app->link_server()) *link->stop = true;
    std::this_thread::sleep_for(kStopPause);
    page_thread.detach();
    finish_erase_before_stop(*app);
    record_store_stop(*app, db_path);
    (void)files::remove(home / "daemon.pid");
    return kExitStopped;
}

}  // namespace velmo_desktop::daemon
