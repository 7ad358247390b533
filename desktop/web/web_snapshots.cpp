// The phone snapshot views. Each route holds the store lock for its whole answer (the
// phone's session writes the snapshots under the same lock, so none is seen half
// written), reads nothing inside the phone's JSON but the blocked list, and changes
// nothing. A snapshot nested deeper than any honest one is shown as one that is not JSON.
#include "desktop/web/web_snapshots.hpp"

#include <fmt/format.h>

#include "core/outside_json.hpp"
#include "core/text.hpp"
#include "desktop/web/web_phone.hpp"
#include "desktop/web/web_views.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::web {

namespace text = velmo_core::text;
using velmo_core::Store;
using velmo_core::sync::ActStatus;
using velmo_core::sync::CallEntry;
using Snapshot = std::optional<std::pair<std::string, int64_t>>;

namespace {

constexpr int64_t kShownActs = 10;
constexpr std::size_t kMostAskedActs = 100;
constexpr int64_t kScheduledActs = 30;
constexpr uint64_t kCallsShown = 100;
constexpr uint64_t kCallsMost = 2000;

// A failed read comes back as an empty optional, just like a snapshot the phone never sent, so the
// routes need one check for both. The pair is the snapshot's text and its time in ms.
Snapshot pushed(Store& store, const std::string& phone, std::string_view kind) {
    return ok_or_empty(store.get_pushed(phone, kind));
}

Json not_known() { return Json{{"known", false}}; }

// A member copied as it is, null when missing.
Json member_or_null(const Json& element, std::string_view key) {
    if (!element.is_object()) return nullptr;
    auto it = element.find(key);
    return it == element.end() ? Json(nullptr) : *it;
}

// The action ids of a comma-separated list, the first kMostAskedActs of them.
std::vector<std::string> asked_acts(std::string_view list) {
    std::vector<std::string> ids;
    // Empty pieces are dropped and do not count towards the cap: "a,,b," gives a and b. Pieces are
    // neither trimmed nor checked for duplicates.
    while (!list.empty() && ids.size() < kMostAskedActs) {
        const std::size_t comma = list.find(',');
        const std::string_view id = list.substr(0, comma);
        if (!id.empty()) ids.emplace_back(id);
        // The last piece has no comma after it. Without the npos test, comma + 1 would wrap to 0
        // and the same piece would be added again until the cap was reached.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return ids;
}

}  // namespace

Json parse_snapshot(std::string_view t, std::string_view kind) {
    Json v = velmo_core::outside::parse(t, fmt::format("{} snapshot", kind));
    // A snapshot whose whole text is the JSON value null gives the same result as an unreadable
    // one, so callers cannot tell the two apart.
    return v.is_discarded() ? Json(nullptr) : v;
}

Json acts_json(const std::vector<ActStatus>& acts) {
    Json out = Json::array();
    for (const auto& a : acts) {
        out.push_back(Json{{"id", a.id},
                           {"kind", a.kind},
                           {"state", a.state},
                           {"reason", a.reason ? Json(*a.reason) : Json(nullptr)}});
    }
    return out;
}

Json calls_json(const std::vector<CallEntry>& calls) {
    Json out = Json::array();
    for (const auto& c : calls) {
        // The store's kind, date and duration leave under other keys: what, ts and secs.
        out.push_back(Json{{"number", c.number},
                           {"name", c.name ? Json(*c.name) : Json(nullptr)},
                           {"what", c.kind},
                           {"ts", c.date},
                           {"secs", c.duration}});
    }
    return out;
}

Json blocked_json(Store& store, std::string_view t) {
    Json out = Json::array();
    const Json doc = parse_snapshot(t, "blocked");
    if (!doc.is_array()) return out;
    for (const Json& element : doc) {
        // An element that is not an object, or whose address is missing or not a string, keeps an
        // empty address here and still gets its row, so the list stays as long as the phone's
        // array.
        std::string address;
        if (element.is_object()) {
            auto it = element.find("address");
            if (it != element.end() && it->is_string()) address = it->get<std::string>();
        }
        std::string name;
        // The lookup must come before the row is built, because building it moves the address
        // away. A failed read and a number without a contact both leave the name as an empty
        // string, not null.
        if (!address.empty()) {
            auto found = store.contact_name(address);
            if (found && *found) name = std::move(**found);
        }
        out.push_back(Json{{"address", std::move(address)},
                           {"name", std::move(name)},
                           {"reason", member_or_null(element, "reason")},
                           {"ts", member_or_null(element, "ts")}});
    }
    return out;
}

// The dot is part of the prefix, so a kind of plain "sched" is not counted, and the state must be
// exactly "waiting".
int64_t count_pending_scheduled(const std::vector<ActStatus>& acts) {
    int64_t n = 0;
    for (const auto& a : acts)
        if (a.kind.starts_with("sched.") && a.state == "waiting") ++n;
    return n;
}

std::optional<std::string_view> call_filter(const std::optional<std::string>& what) {
    if (!what) return std::nullopt;
    // The match is exact, so "Missed" filters nothing. The view returned is of the literal, not of
    // the argument: route_recents passes a temporary string that is gone by the time the filter is
    // used.
    for (std::string_view w : {"incoming", "outgoing", "missed"})
        if (*what == w) return w;
    return std::nullopt;
}

Json callstate_json(const Snapshot& snapshot, int64_t now) {
    const Json idle{{"s", "idle"}};
    if (!snapshot) return idle;
    const auto& [data, ts] = *snapshot;
    // The limit is six hours: a snapshot aged exactly 21600000 ms is already idle, one aged
    // 21599999 ms is still shown. A time ahead of this clock gives a negative age and counts as
    // current.
    if (now - ts >= kCallStateStaleMs) return idle;
    Json v = parse_snapshot(data, "callstate");
    if (v.is_null()) return idle;
    // Only an object can take named members; setting one on an array or a string would throw.
    // Members called now or ts in the phone's own object are overwritten.
    if (v.is_object()) {
        v["now"] = now;
        v["ts"] = ts;
    }
    return v;
}

ApiReply route_team(const ApiCall& call) {
    auto store = call.app.lock_store();
    auto phone = resolve_phone(*store, std::nullopt);
    if (!phone) return ApiReply::ok(not_known());
    auto snap = pushed(*store, *phone, "team");
    // A blank snapshot counts as not known here. One that has text but is not JSON still answers
    // known, with a null team.
    if (!snap || text::trim(snap->first).empty()) return ApiReply::ok(not_known());
    return ApiReply::ok(Json{{"known", true}, {"ts", snap->second}, {"team", parse_snapshot(snap->first, "team")}});
}

ApiReply route_find(const ApiCall& call) {
    auto store = call.app.lock_store();
    auto phone = resolve_phone(*store, std::nullopt);
    if (!phone) return ApiReply::ok(not_known());
    auto snap = pushed(*store, *phone, "find");
    if (!snap) return ApiReply::ok(not_known());
    // Unlike the team route there is no blank check, so any stored snapshot answers known, and
    // text that does not parse shows as a null find.
    return ApiReply::ok(Json{
        {"known", true}, {"ts", snap->second}, {"now", velmo_sync::now_ms()}, {"find", parse_snapshot(snap->first, "find")}});
}

ApiReply route_acts(const ApiCall& call) {
    auto store = call.app.lock_store();
    // The actions the page waits on, named by id: whichever phone they are for, and however
    // many were queued since.
    if (auto ids = query_param(call.req.query, "ids"))
        return ApiReply::ok(Json{{"acts", acts_json(ok_or_empty(store->acts_by_id(asked_acts(*ids))))}});
    auto phone = resolve_phone(*store, std::nullopt);
    if (!phone) return ApiReply::ok(Json{{"acts", Json::array()}});
    return ApiReply::ok(Json{{"acts", acts_json(ok_or_empty(store->list_acts(*phone, kShownActs)))}});
}

ApiReply route_recents(const ApiCall& call) {
    auto store = call.app.lock_store();
    auto phone = resolve_phone(*store, std::nullopt);
    if (!phone) return ApiReply::ok(Json{{"known", false}, {"calls", Json::array()}});
    const auto& query = call.req.query;
    const auto what = call_filter(query_param(query, "what"));
    std::optional<uint64_t> asked;
    if (auto v = query_param(query, "limit")) asked = parse_query_u64(*v);
    const uint64_t limit = page_size(asked, kCallsShown, kCallsMost);

    // Three answers are possible: null when the phone has sent no such snapshot, true when its raw
    // text is exactly "1", and false for any other text.
    Json allowed = nullptr;
    if (auto snap = pushed(*store, *phone, "calls_allowed")) allowed = snap->first == "1";

    auto calls = ok_or_empty(store->recent_calls(*phone, what, static_cast<int64_t>(limit)));
    // Not known means the store gave no list at all; a list that is merely empty goes on to answer
    // known with no calls.
    if (!calls) return ApiReply::ok(Json{{"known", false}, {"allowed", allowed}, {"calls", Json::array()}});
    return ApiReply::ok(Json{{"known", true}, {"allowed", allowed}, {"calls", calls_json(*calls)}});
}

ApiReply route_blocked(const ApiCall& call) {
    auto store = call.app.lock_store();
    const Json none{{"items", Json::array()}, {"known", false}};
    auto phone = resolve_phone(*store, std::nullopt);
    if (!phone) return ApiReply::ok(none);
    auto snap = pushed(*store, *phone, "blocked");
    if (!snap) return ApiReply::ok(none);
    // Known says only that a snapshot exists: one that is not an array still answers known, with
    // no items.
    return ApiReply::ok(Json{{"items", blocked_json(*store, snap->first)}, {"known", true}});
}

ApiReply route_templates(const ApiCall& call) {
    auto store = call.app.lock_store();
    auto phone = resolve_phone(*store, std::nullopt);
    Snapshot snap = phone ? pushed(*store, *phone, "templates") : std::nullopt;
    if (!snap) return ApiReply::ok(Json{{"items", Json::array()}});
    Json items = parse_snapshot(snap->first, "templates");
    // Only null is replaced by an empty array. Any other JSON, even an object, is passed on as
    // items, so the page may not get an array.
    return ApiReply::ok(Json{{"items", items.is_null() ? Json::array() : std::move(items)}});
}

ApiReply route_scheduled(const ApiCall& call) {
    auto store = call.app.lock_store();
    auto phone = resolve_phone(*store, std::nullopt);
    if (!phone) return ApiReply::ok(Json{{"items", Json::array()}, {"known", false}});
    auto snap = pushed(*store, *phone, "scheduled");
    Json items = snap ? parse_snapshot(snap->first, "scheduled") : Json(nullptr);
    // Counted from the queued actions, not from the snapshot, so pending can be above zero while
    // known is false. Only the actions this one listing returns are looked at.
    const int64_t pending = count_pending_scheduled(ok_or_empty(store->list_acts(*phone, kScheduledActs)));
    return ApiReply::ok(Json{
        {"items", items.is_null() ? Json::array() : std::move(items)}, {"known", snap.has_value()}, {"pending", pending}});
}

ApiReply route_callstate(const ApiCall& call) {
    auto store = call.app.lock_store();
    auto phone = resolve_phone(*store, std::nullopt);
    if (!phone) return ApiReply::ok(Json{{"s", "idle"}});
    // A failed read arrives as no snapshot and so shows as idle.
    return ApiReply::ok(callstate_json(pushed(*store, *phone, "callstate"), velmo_sync::now_ms()));
}

}  // namespace velmo_desktop::web
