// The LinkServer's shared state: construction, the phase table, unlinking, and the
// accessors the page reads.
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/log.hpp"
#include "sync/desktop.hpp"
#include "sync/desktop_internal.hpp"
#include "sync/shared.hpp"

namespace velmo_sync {

namespace sock = velmo_platform::socket;

std::string_view SessionPhase::word() const {
    switch (kind) {
    case Kind::Offline: return "offline";
    case Kind::Syncing: return "syncing";
    case Kind::Live: return "live";
    }
    // Reached only when kind holds none of the three values above; such a phase reads as offline.
    return "offline";
}

// The word is picked by the position of the active alternative in value, so kWords must keep one
// entry per alternative, in the order the variant lists them. Adding or moving an alternative
// means changing the table too.
std::string_view PairingStatus::word() const {
    static constexpr std::string_view kWords[] = {"idle", "waiting", "confirm", "done", "failed"};
    return kWords[value.index()];
}

// A null stop is replaced by a flag of the server's own, initially false, so sessions can load it
// without a null check. The device id is derived from the public key, not passed in.
LinkServer::LinkServer(std::string computer_name_, std::shared_ptr<velmo_core::SharedStore> store_,
                       ChangeCallback on_change_, std::shared_ptr<std::atomic<bool>> stop_, noise::KeyPair identity_)
    : computer_name(std::move(computer_name_)),
      store(std::move(store_)),
      on_change(std::move(on_change_)),
      stop(stop_ ? std::move(stop_) : std::make_shared<std::atomic<bool>>(false)),
      identity(identity_),
      device_id(velmo_sync::device_id(identity_.public_key)) {}

LinkServer::~LinkServer() {
    live.with([](auto& m) {
        for (auto& [device, conn] : m) sock::close(conn.handle);
        m.clear();
    });
}

std::shared_ptr<LinkServer> LinkServer::create(std::string computer_name, std::shared_ptr<velmo_core::SharedStore> store,
                                               ChangeCallback on_change, std::shared_ptr<std::atomic<bool>> stop,
                                               noise::KeyPair identity) {
    return std::make_shared<LinkServer>(std::move(computer_name), std::move(store), std::move(on_change),
                                        std::move(stop), identity);
}

// ---- what the page reads ----

namespace {
// Copies the entry out while the guard is held, so the caller never keeps a reference into a map
// that another thread may change. A missing key gives nullopt.
template <class Map>
std::optional<typename Map::mapped_type> lookup(const Guarded<Map>& g, const std::string& key) {
    return g.with([&](const Map& m) -> std::optional<typename Map::mapped_type> {
        auto it = m.find(key);
        if (it == m.end()) return std::nullopt;
        return it->second;
    });
}
}  // namespace

std::optional<CopyProgress> LinkServer::progress_of(const std::string& device) const { return lookup(progress, device); }
std::optional<std::string> LinkServer::apps_of(const std::string& device) const { return lookup(apps, device); }
std::optional<LastSession> LinkServer::last_session_of(const std::string& device) const {
    return lookup(last_session, device);
}

// Takes the whole queue and leaves it empty in one locked step, so no push is lost or handed out
// twice. Draining also makes room: a session drops page-lock pushes while the queue is full.
std::vector<PageLockPush> LinkServer::take_page_lock_queue() {
    return page_lock_queue.with([](std::vector<PageLockPush>& q) { return std::exchange(q, {}); });
}

// ---- link state ----

void LinkServer::set_phase(const std::string& device, SessionPhase phase) {
    // The start time survives a repeat of the same kind. Syncing set at 1000 and again at 4000
    // after another batch keeps since at 1000, while the stored phase takes the new count; going
    // Live at 9000 starts from 9000.
    int64_t since = phases.with([&](auto& m) {
        auto it = m.find(device);
        if (it != m.end() && it->second.phase.kind == phase.kind) return it->second.since;
        return now_ms();
    });
    // The opening reuses the start time of an existing progress entry, so removing it here lets a
    // later copy begin with its own.
    if (phase.kind == SessionPhase::Kind::Live) progress.with([&](auto& m) { m.erase(device); });
    phases.with([&](auto& m) { m[device] = PhaseEntry{phase, since}; });
    // Called with neither guard held, so the callback can read this server's state.
    desktop::notify(*this, LinkEvent{LinkEvent::Changed{}});
}

PhaseEntry LinkServer::session_phase(const std::string& device) const {
    return lookup(phases, device).value_or(PhaseEntry{});
}

// Blocks the calling thread for up to about (unlink_looks + cut_off_looks) * 100 ms; 20 and 10
// looks would be three seconds. The erase goes ahead even if the session is still not offline by
// then.
LinkStatus LinkServer::unlink_phone(const std::string& device) {
    auto offline = [&] { return session_phase(device).phase.kind == SessionPhase::Kind::Offline; };
    auto wait_offline = [&](int looks) {
        for (int i = 0; i < looks && !offline(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    if (!offline()) {
        // The session looks for this request at the start of each pass, tells the phone and
        // returns.
        unlink_requests.with([&](auto& s) { s.insert(device); });
        wait_offline(timings.unlink_looks);
        // A session that did not end by itself (stuck on a slow phone or behind the
        // store) is cut off, so it cannot write the phone's data back after the erase.
        if (!offline()) {
            // Shut down rather than closed: blocked reads and writes end, while the handle stays
            // valid for the session still using it.
            live.with([&](auto& m) {
                if (auto it = m.find(device); it != m.end()) sock::shutdown_both(it->second.handle);
            });
            wait_offline(timings.cut_off_looks);
        }
    }
    // A request left behind would end the phone's next session on its first pass.
    unlink_requests.with([&](auto& s) { s.erase(device); });
    auto r = desktop::forget(*store, device, false);
    if (!r) return LinkError::from_sql(r.error());
    desktop::notify(*this, LinkEvent{LinkEvent::PhoneRemoved{device}});
    // The phone is forgotten, but the erase is not done: no success for the page.
    if (r->unfinished) return LinkError::from_sql(*r->unfinished);
    return {};
}

// Runs on the session's own thread when the phone asks to unlink, so it must not wait for that
// session to go offline as unlink_phone does.
LinkStatus LinkServer::forget_or_remove(const std::string& device, bool keep) {
    auto r = desktop::forget(*store, device, keep);
    if (!r) return LinkError::from_sql(r.error());
    // An erase left unfinished is logged and finished by the store later; the session ends
    // as the phone asked either way.
    desktop::notify(*this, LinkEvent{LinkEvent::PhoneRemoved{device}});
    return {};
}

// Returns nullopt when the refusal should stay silent, otherwise how many were silenced since the
// last one said. With refusal_lines at 2, the texts A, A, B, C give 0, nullopt, 1, nullopt.
std::optional<uint64_t> LinkServer::refusal_to_say(const std::string& who, const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    return refusals_said.with([&](auto& all) -> std::optional<uint64_t> {
        RefusalsSaid& said = all[who];
        // Ages count from when a text was said, and repeats do not renew them, so a constant
        // repeat is heard again once refusal_repeat has passed.
        std::erase_if(said.texts, [&](const auto& e) { return now - e.second >= timings.refusal_repeat; });
        if (said.texts.contains(text) || said.texts.size() >= static_cast<std::size_t>(timings.refusal_lines)) {
            ++said.unsaid;
            return std::nullopt;
        }
        said.texts.emplace(text, now);
        return std::exchange(said.unsaid, 0);
    });
}

namespace desktop {

velmo_core::Result<velmo_core::sync::EraseReport> forget(velmo_core::SharedStore& shared, const std::string& device,
                                                         bool keep) {
    // Keeping the data removes just the peer, so the report is empty and has nothing unfinished.
    if (keep) {
        VELMO_TRY(with_store(shared, [&](velmo_core::Store& s) { return s.remove_peer(device); }));
        return velmo_core::sync::EraseReport{};
    }
    // Given the shared store rather than called inside with_store, since the erase goes in steps
    // that let others in.
    auto report = velmo_core::store::forget_phone(shared, device, true);
    if (!report) return std::move(report).error();
    report_erase(*report);
    return report;
}

void report_erase(const velmo_core::sync::EraseReport& report) {
    if (!report.files_left.empty())
        velmo_platform::log::line(fmt::format("{} file(s) of the forgotten phone could not be removed; the next erase "
                                              "tries again",
                                              report.files_left.size()));
    if (report.unfinished) velmo_platform::log::line(report.unfinished->message);
}

// Runs the callback on the caller's thread, so a slow one holds up the session or request that
// raised the event.
void notify(const LinkServer& ls, LinkEvent event) {
    if (ls.on_change) ls.on_change(event);
}

// Only the variable's presence counts: an empty value or 0 also turns debug lines on.
bool debug_enabled() { return std::getenv("VELMOD_DEBUG") != nullptr; }

void debug_line(std::string_view line) {
    if (debug_enabled()) velmo_platform::log::bare_line(line);
}

int64_t now_seconds() { return now_ms() / 1000; }

std::string peer_address_text(const Address& addr) { return addr.ip_text(); }

// The limit counts characters kept, not bytes, so multi-byte names are never cut inside a
// character and may exceed 64 bytes. Dropped control characters do not use up the limit.
std::string clean_phone_name(std::string_view name) {
    std::string out;
    std::size_t i = 0, kept = 0;
    while (i < name.size() && kept < 64) {
        char32_t c = velmo_core::text::next_char(name, i);
        if (velmo_core::text::is_line_control(c)) continue;
        velmo_core::text::append_char(out, c);
        ++kept;
    }
    return out;
}

}  // namespace desktop
}  // namespace velmo_sync
