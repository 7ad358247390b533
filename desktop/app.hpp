// The daemon's shared app state and the small shared objects in it: the quit flag, the
// change counter that wakes the page's long polls, the try counters, the one-time
// login codes and the page sessions; the worker start that brings up the phone link
// once the identity key is open, and its change callback.
//
// Locks: every part of the app state that several threads change has its own lock,
// taken for one short operation and released before any other lock is taken (the
// store lock before the typing-model lock is the one exception).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "desktop/config.hpp"
#include "desktop/discovery.hpp"
#include "desktop/lock.hpp"
#include "desktop/tick.hpp"
#include "desktop/uilock.hpp"
#include "desktop/update/update.hpp"
#include "platform/socket.hpp"
#include "store/store.hpp"
#include "sync/desktop.hpp"

namespace velmo_desktop::plus {
struct PlusShared;
}

namespace velmo_desktop::app {

namespace fs = std::filesystem;
using velmo_sync::Guarded;
using velmo_sync::LinkServer;

// This program's version text and build number.
using update::kBuild;
using update::kVersion;

// n random bytes from the system's generator as lower-case hex; a generator that
// cannot deliver is fatal ("the system has no random numbers").
std::string random_hex(std::size_t n);

// ---- Quit flag ---------------------------------------------------------------------

// The request to stop: set once by POST /api/quit, read by the main loop and the
// threads that loop on their own.
using QuitFlag = std::shared_ptr<std::atomic<bool>>;
inline QuitFlag make_quit_flag() { return std::make_shared<std::atomic<bool>>(false); }

// ---- Change counter ----------------------------------------------------------------

// Every writer of something the page shows bumps it; GET /api/poll waits for it to move.
// Starts at 1 and only grows.
class ChangeCounter {
public:
    static constexpr std::chrono::milliseconds kPollWait{25000};

    // Adds one and wakes every waiter.
    void bump();
    uint64_t current() const;
    // Waits until the value differs from `seen` or `limit` has passed since the call;
    // the value at that moment.
    uint64_t wait_change(uint64_t seen, std::chrono::milliseconds limit = kPollWait);
    // The same, but when it would have to wait while `max_waiters` callers already wait,
    // answers none at once (six long polls must not take every page worker). While it
    // waits it asks `still_wanted` (when given) every kWantedCheck, and once that says no
    // it gives its place up and answers the value: a closed page's poll frees its place.
    std::optional<uint64_t> wait_change_limited(uint64_t seen, int max_waiters,
                                                std::chrono::milliseconds limit = kPollWait,
                                                const std::function<bool()>& still_wanted = nullptr);
    static constexpr std::chrono::milliseconds kWantedCheck{250};
    // Callers waiting now.
    int waiting() const;
    // How long a page's long poll waits for a change (kPollWait; tests lengthen it).
    std::chrono::milliseconds poll_wait() const;
    void set_poll_wait(std::chrono::milliseconds wait);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    uint64_t value_ = 1;
    int waiters_ = 0;
    std::chrono::milliseconds poll_wait_ = kPollWait;
};

// ---- Try counters ------------------------------------------------------------------

// Failed tries of one secret (the passphrase, the phone code) and the time before which
// no try is taken; one try at a time (desktop/lock.hpp).
using TryBackoff = lock::TryBackoff;

// ---- Login codes and page sessions -------------------------------------------------

// One-time codes that open the page once (query `l`) without putting the page key in
// an address: 32 hex digits, alive 60 s, at most 20 kept.
class LoginCodes {
public:
    static constexpr int64_t kLifetimeMs = 60000;
    static constexpr std::size_t kMaxCodes = 20;

    std::string issue(int64_t now_ms);
    // True when `typed` is a live code, which is then used up. Compared in time that
    // does not depend on where the texts differ.
    bool redeem(std::string_view typed, int64_t now_ms);

private:
    struct Entry {
        std::string code;
        int64_t expires = 0;
    };
    void drop_expired(int64_t now_ms);
    std::mutex mu_;
    std::vector<Entry> entries_;
};

// Page session ids verified by a phone code: 48 hex digits, valid until the daemon stops.
class MfaSessions {
public:
    std::string issue();
    bool contains(std::string_view id) const;
    void clear();

private:
    mutable std::mutex mu_;
    std::set<std::string, std::less<>> ids_;
};

// ---- Parts of the app state that live in their own modules ---------------------------

using UiLock = uilock::UiLock;  // the page lock (desktop/uilock.hpp)
using update::UpdateStatus;
using PlusShared = plus::PlusShared;  // desktop/plus/plus_state.hpp

// The typing model the typing help builds (desktop/web/web_typing.hpp).
struct TypingModel;

// The app state's slot of the typing model: built on demand by the typing help (which
// takes the store lock first, then this lock), emptied by the tick when old.
struct PredictorCache {
    struct Entry {
        int64_t built_mono_ms = 0;  // monotonic clock
        std::shared_ptr<TypingModel> model;
    };
    std::mutex lock;
    std::optional<Entry> slot;
};

// ---- The app state -----------------------------------------------------------------

// The store under its lock for one short operation.
using StoreLock = velmo_core::SharedStore::Access;

using Socket = velmo_platform::socket::Handle;

// Built once by the daemon, held by reference count by every thread that needs it.
// Fields in their declared order; those without a lock do not change once built.
struct AppState : std::enable_shared_from_this<AppState> {
    AppState();  // with a Plus state of defaults until the daemon loads its own
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    ~AppState();

    Config config;                                   // with the phone port in use
    Guarded<std::shared_ptr<LinkServer>> link;       // empty while the identity key is sealed
    QuitFlag quit = make_quit_flag();
    Guarded<std::optional<Socket>> listener;         // the phone listener until the workers take it
    Guarded<std::optional<Socket>> extra_listener;   // the second one on 47821, when bound
    MfaSessions sessions;
    LoginCodes login_codes;
    UiLock page_lock;
    DeadmanSetting deadman;
    tick::EraseRetry erase_retry;                    // the tick's tries of an unfinished erase
    std::shared_ptr<velmo_core::SharedStore> store;
    // replica.db was found whole in this run (by the check at opening or the one after the
    // ready line): a clean stop may then leave its marker (store/store_check.hpp).
    std::atomic<bool> store_checked{false};
    // What the page is told of trouble with replica.db: a damaged file kept aside at the
    // start, or damage the check after the ready line found; none when there is none.
    Guarded<std::optional<std::string>> store_trouble;
    std::shared_ptr<ChangeCounter> changes = std::make_shared<ChangeCounter>();
    std::string web_token;                           // the page key, 64 characters
    Guarded<std::optional<std::string>> newer_version;
    UpdateStatus update;
    PredictorCache predictor;
    std::shared_ptr<discovery::LanSightings> lan = std::make_shared<discovery::LanSightings>();
    std::shared_ptr<PlusShared> plus;
    TryBackoff unlock_tries;
    TryBackoff code_tries;
    // Held by whatever reads or changes identity.key and identity.lock (the unlock, the
    // seal and its removal), so that two of them never interleave: however they race,
    // one usable key file stays.
    std::mutex seal_files;

    // The phone link's shared state; none while the identity key is sealed.
    std::shared_ptr<LinkServer> link_server() const;
    // The store lock for one operation.
    StoreLock lock_store() const { return store->lock(); }
};

// Makes every erase of the store also drop the app's own copies of the store's text (a hook
// of store::drop_kept_text, called under the store lock): the typing model, learnt from the
// sent messages, and the contacts the page was last shown. The daemon calls it once the
// store is in the app state.
void drop_copies_on_erase(const std::shared_ptr<AppState>& app);

// A new code kept in the app state's login codes (wall clock).
std::string issue_login_code(AppState& app);
// A new page session id kept in the app state's sessions.
std::string issue_session(AppState& app);

// True when identity.lock exists in the data folder: the key is (or will be) sealed.
bool identity_sealed(const fs::path& home);

// ---- Worker start and the change callback -------------------------------------------

// The change callback's own state: one direct bump at most every 0.9 s; a later change
// is announced by one delayed bump 0.95 s after it.
struct ChangeDebounce {
    std::chrono::milliseconds gap{900};
    std::chrono::milliseconds delay{950};
    std::mutex mu;
    int64_t last_bump_mono_ms = 0;  // set 5 s in the past when made, so the first change bumps at once
    bool pending = false;           // a delayed bump is on its way
};

// The texts of a desktop notice of a new incoming message.
struct Notice {
    std::string title;  // the sender's contact name, else the address; at most 80 characters
    std::string body;   // the message text (at most 200 characters) with notify "full", else "New message"
};
// The notice texts of a stored message; none when notify is "off", the message is missing
// or the store fails. Takes the store lock for its two reads.
std::optional<Notice> notice_texts(velmo_core::SharedStore& store, int64_t message_id, std::string_view notify);

// The LinkServer's change callback. Never called with the store lock held (it takes it
// for the notice texts).
struct ChangeNotifier {
    Config config;
    std::shared_ptr<velmo_core::SharedStore> store;
    std::shared_ptr<ChangeDebounce> debounce;
    std::shared_ptr<ChangeCounter> changes;
    // Receives the texts of a new message's notice. This build shows no desktop notices,
    // so the daemon leaves it empty.
    std::function<void(const Notice&)> on_notice;

    void operator()(const velmo_sync::LinkEvent& event) const;
};
ChangeNotifier make_change_notifier(const AppState& app);

// Sleeps the debounce's delay, then bumps (a short-lived thread of the callback).
void delayed_bump(std::shared_ptr<ChangeDebounce> debounce, std::shared_ptr<ChangeCounter> changes);

// This computer's IPv4 addresses for discovery: those of the phone addresses whose first
// byte is not 127, in order.
std::vector<velmo_platform::socket::Ipv4> lan_ipv4_addresses(const Config& config);

// The discovery host label of a computer name: ASCII letters lower-cased, every other
// character but digits made "-", "-" trimmed from both ends, at most 40 characters;
// "computer" when nothing is left.
std::string host_label(std::string_view name);

// Starts everything that needs the open identity key: the LinkServer with the change
// callback, the phone listener threads (once: the sockets leave the app state), the
// discovery thread when mdns is on, then bumps the change counter. Only the first call
// of a run does anything.
void start_workers(const std::shared_ptr<AppState>& app, const velmo_sync::noise::KeyPair& identity);

// Listener thread bodies: the LinkServer's accept loop on one socket; the first reports
// an accept-loop failure as "velmod: listener stopped: {}".
void run_listener(std::shared_ptr<LinkServer> link, Socket sock);
void run_extra_listener(std::shared_ptr<LinkServer> link, Socket sock);

// The update thread's body: update::watch with the app state's status, clock, change
// counter, quit flag and newer version, the data folder's install.conf, and the
// configuration's update_auto. Started once, after the ready line, when update_check is
// on and install.conf exists.
void watch_updates(std::shared_ptr<AppState> app);

// Starts a detached thread; a thread that cannot be started is fatal ("failed to spawn thread").
void spawn(std::function<void()> body);

// The data folder (config::data_dir).
using config::data_dir;

}  // namespace velmo_desktop::app

namespace velmo_desktop {
using app::AppState;
using app::issue_session;
}  // namespace velmo_desktop
