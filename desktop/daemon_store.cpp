// The daemon's side of the whole-file check of replica.db: the check after the ready line
// and the clean-stop marker (store/store_check.hpp says when each runs); and the search
// index's one-time rebuild, run again whenever a search finds the index failing.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/daemon.hpp"
#include "platform/log.hpp"
#include "store/store_check.hpp"

namespace velmo_desktop::daemon {

namespace log = velmo_platform::log;
namespace store = velmo_core::store;

namespace {

// The check's answer on one line: its lines joined by spaces.
std::string one_line(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

void check_store_after_ready(const std::shared_ptr<app::AppState>& app, const fs::path& db) {
    app::spawn([app, db] {
        auto checked = store::check_file(db);
        if (checked) {
            app->store_checked = true;
            return;
        }
        const velmo_core::Error& e = checked.error();
        const int primary = e.primary_code();
        if (!e.is_sqlite() || (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB)) {
            // Not known to be damaged, not known to be whole: the next start checks it first.
            log::line("cannot check the message copy: " + one_line(e.message));
            return;
        }
        if (auto noted = store::note_damage(db, e.message); !noted) log::line(noted.error().message);
        const std::string answer = one_line(e.message);
        // The state says it before the log does: whoever reads the line finds it in the state.
        app->store_trouble.with([&](std::optional<std::string>& t) {
            t = "The message copy is damaged (" + answer +
                "). The next start keeps it aside and starts fresh; the phone will send everything again.";
        });
        app->changes->bump();
        log::line("the message copy is damaged (" + answer +
                  "); the next start keeps it aside and starts fresh (the phone will send everything again)");
    });
}

namespace {

// The rebuild loop: Store::ensure_fts_once under the store lock, tried again while it fails,
// and run again when a search asked for a rebuild meanwhile. One loop at a time (`running`):
// a search that asks while it runs is served by it.
//
// Each try holds the store for the whole rebuild (seconds on a large store), and one that
// fails for want of room has filled the disk before it gave the room back. So the pause
// between tries doubles from a second up to a minute, and once a try failed on a full disk
// (or a full quota), from a minute up to an hour: a disk that stays full costs the page one such hold an hour
// at most. A success or a restart starts over.
void start_index_rebuild(const std::shared_ptr<app::AppState>& app,
                         const std::shared_ptr<std::atomic<bool>>& running) {
    if (running->exchange(true)) return;
    app::spawn([app, running] {
        constexpr int64_t kFirstPauseMs = 1000, kLongestPauseMs = 60'000;
        constexpr int64_t kFirstFullPauseMs = 60'000, kLongestFullPauseMs = 3'600'000;
        const std::shared_ptr<store::IndexRepair> repair = app->lock_store()->index_repair;
        for (;;) {
            int64_t pause_ms = 0;
            for (int tries = 1; !*app->quit; ++tries) {
                velmo_core::Result<bool> rebuilt = false;
                {
                    auto store = app->lock_store();
                    rebuilt = store->ensure_fts_once();
                }
                if (rebuilt) {
                    if (*rebuilt && tries > 1) log::line("the search index is rebuilt");
                    break;
                }
                // A full file system reads as SQLITE_FULL; a full disk quota (EDQUOT) as a
                // failed write.
                const bool full = rebuilt.error().primary_code() == SQLITE_FULL ||
                                  rebuilt.error().sqlite_code == SQLITE_IOERR_WRITE;
                if (tries == 1)
                    log::line("cannot rebuild the search index: " + rebuilt.error().message +
                              (full ? "; searches use it as it is, and it is tried again, less often while the "
                                      "disk stays full"
                                    : "; searches use it as it is, and it is tried again"));
                pause_ms = full ? std::clamp(pause_ms * 2, kFirstFullPauseMs, kLongestFullPauseMs)
                                : std::clamp(pause_ms * 2, kFirstPauseMs, kLongestPauseMs);
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            }
            running->store(false);
            // A search that asked after the last rebuild took its request, while this loop
            // still ran, found it running: it is served here.
            if (*app->quit || !repair->asked() || running->exchange(true)) return;
        }
    });
}

}  // namespace

void rebuild_index_after_ready(const std::shared_ptr<app::AppState>& app) {
    auto running = std::make_shared<std::atomic<bool>>(false);
    // The hook lives in the store, which the app holds: it holds the app weakly.
    std::weak_ptr<app::AppState> weak = app;
    app->lock_store()->index_repair->on_ask([weak, running] {
        if (auto held = weak.lock()) start_index_rebuild(held, running);
    });
    start_index_rebuild(app, running);
}

void finish_erase_before_stop(app::AppState& app) {
    auto held = app.lock_store();
    if (!store::erase_pending(*held)) return;
    auto done = store::finish_pending_erase(*held);
    if (done && *done)
        log::line("the erase left unfinished is done: the erased messages are gone from this computer's files");
    else if (done)
        log::line("an erase left unfinished is still held up by another program reading the message copy; the next "
                  "start tries again");
    else
        log::line("cannot finish the erase left unfinished (" + done.error().message + "); the next start tries again");
}

void record_store_stop(app::AppState& app, const fs::path& db) {
    if (!app.store_checked) return;
    // Under the store lock no write is under way; one after it changes the files, and the
    // marker then no longer matches them.
    auto held = app.lock_store();
    if (auto recorded = store::record_clean_stop(db); !recorded) log::line(recorded.error().message);
}

}  // namespace velmo_desktop::daemon
