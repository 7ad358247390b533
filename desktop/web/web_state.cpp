// The state document of GET /api/state and its pieces: the phones, the pairing, the
// addresses.
#include "core/text.hpp"
#include "desktop/plus/plus_state.hpp"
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
    // No sighting at all (the usual case, and always with discovery off): no ids to derive.
    if (app.lan->map.empty()) return std::nullopt;
    auto today = discovery::find_lan_sighting(app.lan->map, device, day);
    auto before = discovery::find_lan_sighting(app.lan->map, device, day > 0 ? day - 1 : 0);
    if (today && fresh(*today, now)) {
        if (before && fresh(*before, now) && before->at >= today->at) return before;
        return today;
    }
    if (before && fresh(*before, now)) return before;
    return std::nullopt;
}

// One phone's part of the document that the store does not hold: the link's tables, the
// LAN sighting and the path of its latest session.
struct PhoneLive {
    velmo_sync::PhaseEntry phase;
    std::optional<velmo_sync::CopyProgress> progress;
    std::optional<velmo_sync::LastSession> last;
    std::optional<discovery::LanSighting> seen;
    std::optional<LinkPath> path;  // when the latest session has an address
    std::string apps;
    bool operator==(const PhoneLive&) const = default;
};

PhoneLive phone_live(const std::string& device, const LinkServer& link, AppState& app, int64_t now) {
    PhoneLive live;
    live.phase = link.session_phase(device);
    live.progress = link.progress_of(device);
    live.last = link.last_session_of(device);
    live.seen = lan_sighting(app, device, now);
    if (live.last && !live.last->addr.empty()) live.path = link_path(live.last->addr);
    live.apps = link.apps_of(device).value_or("");
    return live;
}

Json phone_json(const PhoneRow& row, const PhoneLive& live, bool away) {
    const auto& p = row.peer;
    Json o = Json::object();
    o["id"] = p.device;
    o["name"] = p.name;
    o["state"] = std::string(live.phase.phase.word());
    o["since_ms"] = live.phase.since;
    o["synced"] = live.phase.phase.kind == SessionPhase::Kind::Syncing ? live.phase.phase.applied : uint64_t{0};
    o["total"] = live.progress ? live.progress->total : uint64_t{0};
    o["base"] = live.progress ? live.progress->done : uint64_t{0};
    o["copy_began"] = live.progress ? live.progress->began : int64_t{0};
    o["last_session_ms"] = live.last ? live.last->ts : int64_t{0};
    o["last_from"] = live.last ? live.last->addr : std::string();
    o["on_lan"] = live.seen.has_value();
    o["lan_ip"] = live.seen ? live.seen->from : std::string();
    if (live.path) {
        o["path"] = live.path->kind;
        o["path_label"] = live.path->label;
        o["path_iface"] = live.path->iface;
    } else {
        o["path"] = nullptr;
        o["path_label"] = nullptr;
        o["path_iface"] = nullptr;
    }
    o["apps"] = live.apps;
    o["last_seen"] = p.last_seen;
    o["added"] = p.added_ts;
    o["away"] = away;
    o["persona"] = row.persona;
    return o;
}

}  // namespace

Json phone_state_json(const std::vector<PhoneRow>& phones, const LinkServer& link, AppState& app, int64_t now) {
    Json out = Json::array();
    const bool away = app.plus->away();
    for (const auto& row : phones) out.push_back(phone_json(row, phone_live(row.peer.device, link, app, now), away));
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

// Every form of the document carries the key of the daemon's proof to its pages ("proof",
// see hello_reply): a page behind any cover may lose its daemon and must know it again. The
// document is only answered to requests that passed the key check.
Json page_locked_state(AppState& app) {
    return Json{{"uilocked", true},
                {"locked", false},
                {"version", std::string(app::kVersion)},
                {"name", app.config.name},
                {"v", app.changes->current()},
                {"proof", page_proof_key(app.web_token)}};
}

namespace {

// The full document's short forms (the key sealed, the phone code owed), or none.
std::optional<Json> short_state(AppState& app, const std::shared_ptr<LinkServer>& link, bool mfa_pending, int64_t now) {
    if (link && !mfa_pending) return std::nullopt;
    const bool locked = !link;
    Json o{{"locked", locked},
           {"protected", locked || app::identity_sealed(app.config.home)},
           {"version", std::string(app::kVersion)},
           {"name", app.config.name},
           {"v", app.changes->current()},
           {"phones", Json::array()},
           {"unread", 0},
           {"update", nullptr},
           {"pairing", Json{{"kind", "idle"}}},
           {"now", now},
           {"port", app.config.port},
           {"proof", page_proof_key(app.web_token)}};
    if (!locked) {
        o["mfa_required"] = true;
        o["mfa"] = true;
    } else {
        // Sealed: no phone is shown, but the command line says how many are linked.
        auto store = app.lock_store();
        auto peers = store->list_peers();
        o["linked"] = peers ? peers->size() : 0;
    }
    return o;
}

// Everything the full document is made of but the time: the same inputs give the same
// text, so a document whose inputs did not change is not built again.
struct StateInputs {
    // The store's part, kept by the store while it is unchanged; none when its read failed
    // and the store was read piece by piece (such a document is never kept).
    std::shared_ptr<const velmo_core::store::StateFacts> facts;
    std::vector<PhoneRow> rows;
    int64_t unread = 0;
    // The rest, compared whole.
    struct Live {
        std::vector<PhoneLive> phones;
        bool away = false;
        int64_t update_checked = 0;
        std::string update_why, update_outcome, update_published;
        std::string name;
        uint16_t port = 0;
        uint64_t v = 0;
        std::vector<std::string> lan;
        PairingStatus pairing;
        bool sealed = false, mfa_on = false;
        std::optional<std::string> newer, trouble;
        std::string proof;
        bool operator==(const Live&) const = default;
    } live;

    bool same_as(const StateInputs& o) const { return facts && facts == o.facts && live == o.live; }
};

StateInputs state_inputs(AppState& app, LinkServer& link, bool mfa_on, int64_t now) {
    StateInputs in;
    // The store is read under its lock; everything else (the link's tables, the LAN
    // sightings, the interface list that may run `ip`) after it is given back.
    {
        auto store = app.lock_store();
        // Read once per change of the store; a failed read is read again piece by piece,
        // each piece that fails leaving its part empty.
        if (auto facts = velmo_core::store::state_facts(*store)) {
            in.facts = *facts;
            for (const auto& phone : in.facts->phones) in.rows.push_back(PhoneRow{phone.peer, phone.persona});
            in.unread = in.facts->unread;
        } else if (auto peers = store->list_peers()) {
            for (auto& p : *peers) {
                PhoneRow row{std::move(p), {}};
                if (auto snap = store->get_pushed(row.peer.device, "persona"); snap && snap->has_value()) {
                    row.persona = (**snap).first;
                }
                in.rows.push_back(std::move(row));
            }
            if (auto n = store->total_unread()) in.unread = *n;
        } else if (auto n = store->total_unread()) {
            in.unread = *n;
        }
    }
    auto& l = in.live;
    for (const auto& row : in.rows) l.phones.push_back(phone_live(row.peer.device, link, app, now));
    // The page reads this every few minutes: a phone that stays ahead asks once per
    // version. Asked before the update's status is read, which it may change.
    {
        Json apps = Json::array();
        for (const auto& phone : l.phones) apps.push_back(Json{{"apps", phone.apps}});
        if (auto version = phone_ahead_version(apps, update::is_newer_version)) {
            app.update.request_for_phone_version(*version);
        }
    }
    l.away = app.plus->away();
    l.update_checked = app.update.checked.load();
    l.update_why = app.update.why();
    l.update_outcome = app.update.outcome();
    l.update_published = app.update.published();
    l.name = app.config.name;
    l.port = app.config.port;
    l.v = app.changes->current();
    l.lan = addresses_text(phone_addresses(app.config));
    l.pairing = link.pairing_status();
    l.sealed = app::identity_sealed(app.config.home);
    l.mfa_on = mfa_on;
    l.newer = app.newer_version.copy();
    l.trouble = app.store_trouble.copy();
    l.proof = page_proof_key(app.web_token);
    return in;
}

Json state_document(const StateInputs& in, int64_t now) {
    const auto& l = in.live;
    Json phones = Json::array();
    for (std::size_t i = 0; i < in.rows.size(); ++i) phones.push_back(phone_json(in.rows[i], l.phones[i], l.away));
    Json o = Json::object();
    o["version"] = std::string(app::kVersion);
    o["build"] = app::kBuild;
    o["update_checked_ms"] = l.update_checked;
    o["update_why"] = l.update_why;
    o["update_outcome"] = l.update_outcome;
    o["update_published"] = l.update_published;
    o["name"] = l.name;
    o["port"] = l.port;
    o["v"] = l.v;
    o["now"] = now;
    o["phones"] = std::move(phones);
    o["lan"] = strings_json(l.lan);
    o["pairing"] = pairing_json(l.pairing);
    o["unread"] = in.unread;
    o["locked"] = false;
    o["protected"] = l.sealed;
    o["mfa"] = l.mfa_on;
    o["update"] = l.newer ? Json(*l.newer) : Json(nullptr);
    o["store_trouble"] = l.trouble ? Json(*l.trouble) : Json(nullptr);
    o["proof"] = l.proof;
    return o;
}

// The last full document as text around its time, with what it was made of.
struct StateText {
    StateInputs inputs;
    std::string head, tail;  // the text before the value of "now", and after it
};

// One slot for the process: the facts it holds stay alive with it, so the facts of another
// store (another app state, in tests) never compare equal to them.
std::mutex state_text_lock;
std::shared_ptr<const StateText> state_text_kept;

}  // namespace

Json state_json(AppState& app, const std::shared_ptr<LinkServer>& link, bool mfa_pending, bool mfa_on) {
    const int64_t now = velmo_platform::clock::wall_ms();
    if (auto o = short_state(app, link, mfa_pending, now)) return std::move(*o);
    StateInputs in = state_inputs(app, *link, mfa_on, now);
    return state_document(in, now);
}

std::string state_text(AppState& app, const std::shared_ptr<LinkServer>& link, bool mfa_pending, bool mfa_on) {
    const int64_t now = velmo_platform::clock::wall_ms();
    if (auto o = short_state(app, link, mfa_pending, now)) return dump(*o);
    StateInputs in = state_inputs(app, *link, mfa_on, now);
    std::shared_ptr<const StateText> kept;
    {
        std::lock_guard<std::mutex> lock(state_text_lock);
        kept = state_text_kept;
    }
    if (!kept || !in.same_as(kept->inputs)) {
        Json o = state_document(in, now);
        auto made = std::make_shared<StateText>();
        // The object's text member by member, as dump writes it, split at the time's value.
        std::string text = "{";
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it != o.begin()) text += ',';
            text += dump(Json(it.key()));
            text += ':';
            if (it.key() == "now") {
                made->head = std::move(text);
                text.clear();
            } else {
                text += dump(it.value());
            }
        }
        text += '}';
        made->tail = std::move(text);
        made->inputs = std::move(in);
        kept = made;
        if (kept->inputs.facts) {
            std::lock_guard<std::mutex> lock(state_text_lock);
            state_text_kept = kept;
        }
    }
    std::string out;
    const std::string time = std::to_string(now);
    out.reserve(kept->head.size() + time.size() + kept->tail.size());
    out += kept->head;
    out += time;
    out += kept->tail;
    return out;
}

}  // namespace velmo_desktop::web
