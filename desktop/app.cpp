// The app state and its counters, codes and sessions.
#include "desktop/app.hpp"

#include <algorithm>
#include <string>

#include "core/crypto.hpp"
#include "desktop/plus/plus_state.hpp"
#include "desktop/web/web_contacts.hpp"
#include "desktop/web/web_typing.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::app {

// Keeps the daemon's shared state in memory: a counter that threads sleep on until something
// changes, one-time login codes and page session ids, each behind a mutex of its own. random_hex
// supplies the text of both codes and ids, two digits per byte. AppState holds these objects
// beside the store and the listener sockets, and its destructor lets go of them in a set order.
// drop_copies_on_erase locks the store to add its hook, so the store must be in the app state
// before it is called.
std::string random_hex(std::size_t n) {
    std::vector<uint8_t> bytes(n);
    lock::random_or_fatal(bytes);
    return velmo_sync::to_hex(bytes);
}

// ---- ChangeCounter ----

void ChangeCounter::bump() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++value_;
    }
    // Notified after the mutex is released, so a woken waiter does not run straight into it. The
    // value changed under the mutex, so a waiter between its test and its sleep cannot miss the
    // bump.
    cv_.notify_all();
}

uint64_t ChangeCounter::current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
}

int ChangeCounter::waiting() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waiters_;
}

std::chrono::milliseconds ChangeCounter::poll_wait() const {
    std::lock_guard<std::mutex> lock(mu_);
    return poll_wait_;
}

void ChangeCounter::set_poll_wait(std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> lock(mu_);
    poll_wait_ = wait;
}

uint64_t ChangeCounter::wait_change(uint64_t seen, std::chrono::milliseconds limit) {
    // A limit of -1 turns off the waiter check, the one path that answers none, so the result
    // holds a value here.
    return *wait_change_limited(seen, -1, limit);
}

std::optional<uint64_t> ChangeCounter::wait_change_limited(uint64_t seen, int max_waiters, std::chrono::milliseconds limit,
                                                           const std::function<bool()>& still_wanted) {
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(mu_);
    // Tested before the waiter limit: a caller that is already behind (seen 4, value 5) is
    // answered even when every place is taken.
    if (value_ != seen) return value_;
    if (max_waiters >= 0 && waiters_ >= max_waiters) return std::nullopt;
    ++waiters_;
    while (value_ == seen) {
        // With still_wanted the sleep is cut into slices of 250 ms, about 100 in a 25 s wait; the
        // last slice is cut short at the deadline.
        const auto until = still_wanted ? std::min(deadline, steady_clock::now() + kWantedCheck) : deadline;
        if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
            // Without still_wanted the slice ends at the deadline itself, so a time-out leaves
            // here and the empty function is not called.
            if (steady_clock::now() >= deadline) break;
            // The caller's function runs unlocked, so a slow answer holds up neither bump nor the
            // other waiters. The value may move meanwhile, which the loop's test sees after
            // relocking.
            lock.unlock();
            const bool wanted = still_wanted();
            lock.lock();
            if (!wanted) break;
        }
    }
    --waiters_;
    // Still equal to `seen` after a time-out or an unwanted poll; the caller tells a change by
    // comparing.
    return value_;
}

// ---- LoginCodes ----

void LoginCodes::drop_expired(int64_t now_ms) {
    // The expiry moment itself is too late: a code issued at 1000 is gone at 61000.
    std::erase_if(entries_, [&](const Entry& e) { return e.expires <= now_ms; });
}

std::string LoginCodes::issue(int64_t now_ms) {
    std::string code = random_hex(16);
    std::lock_guard<std::mutex> lock(mu_);
    drop_expired(now_ms);
    // Codes are appended as they are issued, so the front one is the oldest and makes room for the
    // new one.
    if (entries_.size() >= kMaxCodes) entries_.erase(entries_.begin());
    entries_.push_back({code, now_ms + kLifetimeMs});
    return code;
}

bool LoginCodes::redeem(std::string_view typed, int64_t now_ms) {
    namespace crypto = velmo_core::crypto;
    std::lock_guard<std::mutex> lock(mu_);
    drop_expired(now_ms);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (crypto::equal(crypto::as_bytes(it->code), crypto::as_bytes(typed))) {
            // Found and erased under one holding of the mutex, so two requests with the same code
            // cannot both succeed.
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

// ---- MfaSessions ----

std::string MfaSessions::issue() {
    std::string id = random_hex(24);
    std::lock_guard<std::mutex> lock(mu_);
    ids_.insert(id);
    return id;
}

bool MfaSessions::contains(std::string_view id) const {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_.find(id) != ids_.end();
}

void MfaSessions::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    ids_.clear();
}

std::string issue_login_code(AppState& app) { return app.login_codes.issue(velmo_platform::clock::wall_ms()); }

std::string issue_session(AppState& app) { return app.sessions.issue(); }

bool identity_sealed(const fs::path& home) { return velmo_platform::files::exists(home / "identity.lock"); }

// ---- Stand-ins ----

// ---- AppState ----

AppState::AppState() : plus(std::make_shared<PlusShared>()) {}

// The resets are written out because C++ by itself destroys members in the reverse of their
// declared order. Each drops only this object's share; a thread holding its own pointer keeps that
// object alive.
AppState::~AppState() {
    // Fields go in their declared order. A phone listener never taken by the worker
    // start (the key stayed sealed) is closed here.
    link.with([](auto& l) { l.reset(); });
    for (auto* slot : {&listener, &extra_listener}) {
        slot->with([](std::optional<Socket>& s) {
            // A socket taken by start_workers has left its slot empty, so it is not closed a
            // second time here.
            if (s) velmo_platform::socket::close(*s);
            s.reset();
        });
    }
    store.reset();
    changes.reset();
    lan.reset();
    plus.reset();
}

std::shared_ptr<LinkServer> AppState::link_server() const {
    // Hands out a counted copy, so the server stays alive for the caller after the slot's lock is
    // released.
    return link.with([](const std::shared_ptr<LinkServer>& l) { return l; });
}

void drop_copies_on_erase(const std::shared_ptr<AppState>& app) {
    // The hook lives in the store, which the app holds: it holds the app weakly.
    std::weak_ptr<AppState> weak = app;
    app->lock_store()->on_erase.push_back([weak] {
        auto held = weak.lock();
        if (!held) return;
        // Called under the store lock, which comes before the model's: a model being built
        // from the store's text as it was is waited for, and goes too.
        web::drop_typing_model(*held);
        web::drop_cached_contacts();
    });
}

}  // namespace velmo_desktop::app
