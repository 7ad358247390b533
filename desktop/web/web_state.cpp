// The state document of GET /api/state and its pieces: the phones, the pairing, the
// addresses.
#include "core/text.hpp"
#include "desktop/plus_state.hpp"
#include "desktop/web/web.hpp"
#include "platform/clock.hpp"

namespace velmo_desktop::web {

using velmo_sync::LinkServer;
using velmo_sync::PairingStatus;
using velmo_sync::SessionPhase;

namespace {

// A sighting less than 120 s old (or from the future) is fresh.
bool fresh(const discovery::LanSighting& s, int64_t now) { return now - s.at < 120000; }

std::optional<discovery::LanSighting> lan_sighting(AppState& app, const std::string& device, int64_t now) {
    const int64_t day = now / tick::kDayMs;
    std::lock_guard<std::mutex> lock(app.lan->lock);
    auto today = discovery::find_lan_sighting(app.lan->map, device, day);
    auto before = discovery::find_lan_sighting(app.lan->map, device, day > 0 ? day - 1 : 0);
    if (today && fresh(*today, now)) {
        if (before && fresh(*before, now) && before->at >= today->at) return before;
        return today;
    }
    if (before && fresh(*before, now)) return before;
    return std::nullopt;
}

// A build text: one leading "+", decimal digits only, within 64 bits.

}  // namespace

Json phone_state_json(const std::vector<PhoneRow>& phones, const LinkServer& link, AppState& app, int64_t now) {
    Json out = Json::array();
    const bool away = app.plus->away();
    for (const auto& row : phones) {
        const auto& p = row.peer;
        Json o = Json::object();
        o["id"] = p.device;
        o["name"] = p.name;

        auto phase = link.session_phase(p.device);
        o["state"] = std::string(phase.phase.word());
        o["since_ms"] = phase.since;
        o["synced"] = phase.phase.kind == SessionPhase::Kind::Syncing ? phase.phase.applied : uint64_t{0};

        auto progress = link.progress_of(p.device);
        o["total"] = progress ? progress->total : uint64_t{0};
        o["base"] = progress ? progress->done : uint64_t{0};
        o["copy_began"] = progress ? progress->began : int64_t{0};

        auto last = link.last_session_of(p.device);
        o["last_session_ms"] = last ? last->ts : int64_t{0};
        o["last_from"] = last ? last->addr : std::string();

        auto seen = lan_sighting(app, p.device, now);
        o["on_lan"] = seen.has_value();
        o["lan_ip"] = seen ? seen->from : std::string();

        if (last && !last->addr.empty()) {
            LinkPath path = link_path(last->addr);
            o["path"] = path.kind;
            o["path_label"] = path.label;
            o["path_iface"] = path.iface;
        } else {
            o["path"] = nullptr;
            o["path_label"] = nullptr;
            o["path_iface"] = nullptr;
        }

        o["apps"] = link.apps_of(p.device).value_or("");
        o["last_seen"] = p.last_seen;
        o["added"] = p.added_ts;
        o["away"] = away;
        o["persona"] = row.persona;
        out.push_back(std::move(o));
    }
    return out;
}

std::optional<std::string> phone_ahead_version(const Json& phones,
                                               const std::function<bool(std::string_view)>& is_newer) {
    if (!phones.is_array()) return std::nullopt;
    for (const auto& phone : phones) {
        auto it = phone.find("apps");
        if (it == phone.end() || !it->is_string()) continue;
        const std::string& apps = it->get_ref<const std::string&>();
        std::string_view rest = apps;
        while (true) {
            std::size_t comma = rest.find(',');
            std::string_view piece = rest.substr(0, comma);
            if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
                std::string_view value = velmo_core::text::trim(piece.substr(eq + 1));
                if (!value.empty()) {
                    std::size_t plus = value.find('+');
                    bool ahead;
                    if (plus == std::string_view::npos) {
                        ahead = is_newer(value);
                    } else if (auto build = update::parse_build(value.substr(plus))) {
                        ahead = *build > app::kBuild;
                    } else {
                        ahead = is_newer(value.substr(0, plus));
                    }
                    if (ahead) return std::string(value);
                }
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return std::nullopt;
}

bool phone_is_ahead(const Json& phones, const std::function<bool(std::string_view)>& is_newer) {
    return phone_ahead_version(phones, is_newer).has_value();
}

std::vector<std::string> addresses_text(const std::vector<Address>& addrs) {
    std::vector<std::string> out;
    out.reserve(addrs.size());
    for (const auto& a : addrs) out.push_back(a.text());
    return out;
}

Json strings_json(const std::vector<std::string>& texts) {
    Json out = Json::array();
    for (const auto& t : texts) out.push_back(t);
    return out;
}

Json pairing_json(const PairingStatus& status) {
    Json o = Json::object();
    o["kind"] = std::string(status.word());
    if (const auto* w = status.get<PairingStatus::Waiting>()) {
        o["typed"] = w->code;
        o["addrs"] = strings_json(addresses_text(w->addrs));
        o["expires_s"] = w->expires;
    } else if (const auto* c = status.get<PairingStatus::Confirm>()) {
        o["sas"] = c->code;
        o["phone"] = c->name;
    } else if (const auto* d = status.get<PairingStatus::Done>()) {
        o["phone"] = d->name;
    } else if (const auto* f = status.get<PairingStatus::Failed>()) {
        o["message"] = f->message;
    }
    return o;
}

Json page_locked_state(AppState& app) {
    return Json{{"uilocked", true},
                {"locked", false},
                {"version", std::string(app::kVersion)},
                {"name", app.config.name},
                {"v", app.changes->current()}};
}

Json state_json(AppState& app, const std::shared_ptr<LinkServer>& link, bool mfa_pending) {
    const int64_t now = velmo_platform::clock::wall_ms();
    const bool sealed_file = app::identity_sealed(app.config.home);
    auto short_form = [&](bool locked) {
        Json o{{"locked", locked},
               {"protected", locked || sealed_file},
               {"version", std::string(app::kVersion)},
               {"name", app.config.name},
               {"v", app.changes->current()},
               {"phones", Json::array()},
               {"unread", 0},
               {"update", nullptr},
               {"pairing", Json{{"kind", "idle"}}},
               {"now", now},
               {"port", app.config.port}};
        if (!locked) {
            o["mfa_required"] = true;
            o["mfa"] = true;
        }
        return o;
    };
    if (mfa_pending && link) return short_form(false);
    if (!link) {
        // Sealed: no phone is shown, but the command line says how many are linked.
        Json o = short_form(true);
        auto store = app.lock_store();
        auto peers = store->list_peers();
        o["linked"] = peers ? peers->size() : 0;
        return o;
    }

    // The store is read under its lock; everything else (the link's tables, the LAN
    // sightings, the interface list that may run `ip`) after it is given back.
    std::vector<PhoneRow> rows;
    int64_t unread = 0;
    {
        auto store = app.lock_store();
        // Read once per change of the store; a failed read is read again piece by piece,
        // each piece that fails leaving its part empty.
        if (auto facts = velmo_core::store::state_facts(*store)) {
            for (const auto& phone : (*facts)->phones) rows.push_back(PhoneRow{phone.peer, phone.persona});
            unread = (*facts)->unread;
        } else if (auto peers = store->list_peers()) {
            for (auto& p : *peers) {
                PhoneRow row{std::move(p), {}};
                if (auto snap = store->get_pushed(row.peer.device, "persona"); snap && snap->has_value()) {
                    row.persona = (**snap).first;
                }
                rows.push_back(std::move(row));
            }
            if (auto n = store->total_unread()) unread = *n;
        } else if (auto n = store->total_unread()) {
            unread = *n;
        }
    }
    Json phones = phone_state_json(rows, *link, app, now);
    // The page reads this every few minutes: a phone that stays ahead asks once per version.
    if (auto version = phone_ahead_version(phones, update::is_newer_version)) {
        app.update.request_for_phone_version(*version);
    }

    auto newer = app.newer_version.copy();
    Json o = Json::object();
    o["version"] = std::string(app::kVersion);
    o["build"] = app::kBuild;
    o["update_checked_ms"] = app.update.checked.load();
    o["update_why"] = app.update.why();
    o["update_outcome"] = app.update.outcome();
    o["update_published"] = app.update.published();
    o["name"] = app.config.name;
    o["port"] = app.config.port;
    o["v"] = app.changes->current();
    o["now"] = now;
    o["phones"] = std::move(phones);
    o["lan"] = strings_json(addresses_text(phone_addresses(app.config)));
    o["pairing"] = pairing_json(link->pairing_status());
    o["unread"] = unread;
    o["locked"] = false;
    o["protected"] = sealed_file;
    o["mfa"] = mfa_enabled(app.config.home);
    o["update"] = newer ? Json(*newer) : Json(nullptr);
    auto trouble = app.store_trouble.copy();
    o["store_trouble"] = trouble ? Json(*trouble) : Json(nullptr);
    return o;
}

}  // namespace velmo_desktop::web
