#include "desktop/tick.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"
#include "desktop/app.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

namespace velmo_desktop::tick {

namespace files = velmo_platform::files;
using velmo_sync::SessionPhase;

uint32_t parse_days(std::string_view t) {
    t = velmo_core::text::trim(t);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    auto v = velmo_core::text::parse_digits(t, UINT32_MAX);
    return v ? static_cast<uint32_t>(std::min<uint64_t>(*v, kMaxDeadmanDays)) : 0;
}

void DeadmanSetting::load(const fs::path& data_folder) {
    home = data_folder;
    auto file = files::read_file(home / "deadman.cfg");
    days = file ? parse_days(*file) : 0;
}

std::error_code DeadmanSetting::set_days(uint32_t new_days) {
    if (auto ec = files::atomic_write(home / "deadman.cfg", std::to_string(new_days))) return ec;
    days = new_days;
    return {};
}

void load_wipe_mark(app::AppState& app) {
    std::optional<std::string> text;
    {
        auto store = app.lock_store();
        if (auto v = store->get_setting(kWipedSetting)) text = std::move(*v);
    }
    auto ms = text ? velmo_core::text::parse_digits(*text, INT64_MAX) : std::nullopt;
    app.deadman.wiped_at = ms ? static_cast<int64_t>(*ms) : 0;
}

void daemon_tick(app::AppState& app) {
    daemon_tick(app, velmo_platform::clock::wall_ms(), velmo_platform::clock::monotonic_ms());
}

bool finish_unfinished_erase(app::AppState& app, int64_t mono) {
    if (mono < app.erase_retry.not_before_mono_ms) return false;
    if (!velmo_core::store::erase_pending(*app.lock_store())) return false;
    // In steps that each take the store's lock (an erase stopped partway is taken up again).
    velmo_core::Result<bool> done = velmo_core::store::finish_pending_erase(*app.store);
    if (done && *done) {
        app.erase_retry.pause_ms = 0;
        velmo_platform::log::line("the erase left unfinished is done: the erased messages are gone from this "
                                  "computer's files");
        return false;
    }
    if (done) return true;  // still held up by a reader: tried again at the next tick
    const int64_t pause = std::clamp<int64_t>(app.erase_retry.pause_ms * 2, kEraseRetryFirstPauseMs,
                                              kEraseRetryLongestPauseMs);
    app.erase_retry.pause_ms = pause;
    app.erase_retry.not_before_mono_ms = mono + pause;
    velmo_platform::log::line("cannot finish the erase left unfinished (" + done.error().message +
                              "); trying again in " + std::to_string(pause / 60'000) + " min");
    return false;
}

void daemon_tick(app::AppState& app, int64_t now, int64_t mono) {
    // The typing model: dropped when built more than 900 s ago (one built "in the
    // future" by the monotonic clock stays).
    {
        std::lock_guard<std::mutex> lock(app.predictor.lock);
        if (app.predictor.slot && mono - app.predictor.slot->built_mono_ms > kModelMaxAgeMs) app.predictor.slot.reset();
    }

    finish_unfinished_erase(app, mono);

    auto link = app.link_server();
    if (!link) return;  // the key is sealed

    std::vector<velmo_core::sync::SyncPeer> peers;
    {
        auto store = app.lock_store();
        if (auto r = store->list_peers()) peers = std::move(*r);
    }

    // Every phone with a running session (copying or live) is still there, whatever
    // the setting: marked seen on each tick, so that neither a phone in its first copy
    // nor every phone at the moment the switch is turned on looks silent.
    bool any_session = false;
    for (auto& p : peers) {
        if (link->session_phase(p.device).phase.kind == SessionPhase::Kind::Offline) continue;
        any_session = true;
        p.last_seen = now;
        auto store = app.lock_store();
        (void)store->touch_peer(p.device, now).ok();
    }

    const uint32_t days = app.deadman.days;
    if (days == 0 || any_session) return;

    int64_t last_contact = 0;
    for (const auto& p : peers) last_contact = std::max({last_contact, p.added_ts, p.last_seen});
    if (last_contact <= 0 || now - last_contact <= static_cast<int64_t>(days) * kDayMs) return;
    // Wiped once already, and no phone seen since: the copy is empty, nothing to do.
    if (last_contact <= app.deadman.wiped_at) return;
    {
        // In steps that each take the store's lock: the page is answered meanwhile.
        auto wiped = velmo_core::store::wipe_mirror(*app.store);
        auto store = app.lock_store();
        if (!wiped) {
            // Not marked done: the next tick tries again.
            velmo_platform::log::line("the dead-man switch could not wipe the copy (" + wiped.error().message +
                                      "); trying again at the next check");
            return;
        }
        // The rows are gone; their text, held in the files by a reader, goes once it is done.
        if (wiped->unfinished)
            velmo_platform::log::line("the dead-man switch wiped the copy, but " + wiped->unfinished->message);
        if (auto saved = store->set_setting(kWipedSetting, std::to_string(now)); !saved) {
            velmo_platform::log::line("the dead-man switch wiped the copy but could not note it (" +
                                      saved.error().message + ")");
        }
    }
    app.deadman.wiped_at = now;
    app.changes->bump();
}

}  // namespace velmo_desktop::tick
