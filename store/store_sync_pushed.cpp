// Pushed snapshots of a phone (sync_pushed), and its "threads" snapshot applied to the
// conversations' preferences.
#include <nlohmann/json.hpp>

#include <limits>
#include <set>

#include "core/outside_json.hpp"
#include "store/store.hpp"

namespace velmo_core {

namespace {

using json = nlohmann::json;

// One entry of a "threads" snapshot; a missing key keeps the default here.
struct ThreadPrefEntry {
    std::vector<std::string> addrs;
    bool pinned = false;
    bool archived = false;
    int64_t muted_until = 0;
    std::string nickname;
    int64_t accent = 0;
};


bool read_entry(const json& obj, ThreadPrefEntry& e) {
    if (!obj.is_object()) return false;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const std::string& k = it.key();
        const json& v = it.value();
        if (k == "addrs") {
            if (!v.is_array()) return false;
            for (const json& a : v) {
                if (!a.is_string()) return false;
                e.addrs.push_back(a.get<std::string>());
            }
        } else if (k == "pinned") {
            if (!v.is_boolean()) return false;
            e.pinned = v.get<bool>();
        } else if (k == "archived") {
            if (!v.is_boolean()) return false;
            e.archived = v.get<bool>();
        } else if (k == "muted_until") {
            auto n = store::as_int64(v);
            if (!n) return false;
            e.muted_until = *n;
        } else if (k == "nickname") {
            if (!v.is_string()) return false;
            e.nickname = v.get<std::string>();
        } else if (k == "accent") {
            auto n = store::as_int64(v);
            if (!n) return false;
            e.accent = *n;
        }
        // Other keys are ignored, whatever their value.
    }
    return true;
}

// The snapshot's entries, or none when the text is not such an array: bad JSON, a
// wrong type, a key given twice in an entry, anything after the array, or nesting deeper
// than outside::kMaxDepth.
std::optional<std::vector<ThreadPrefEntry>> read_thread_prefs(std::string_view data) {
    if (!outside::shallow_enough(data, "threads snapshot")) return std::nullopt;
    // Keys seen in each open object; the parser keeps only the last of a repeated key,
    // so repeats are caught while parsing. Only keys of the entries themselves count.
    std::vector<std::optional<std::set<std::string>>> open;
    bool repeated = false;
    json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
        switch (ev) {
            case json::parse_event_t::object_start: open.emplace_back(std::set<std::string>()); break;
            case json::parse_event_t::array_start: open.emplace_back(std::nullopt); break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!open.empty()) open.pop_back();
                break;
            case json::parse_event_t::key:
                if (open.size() == 2 && open.back() && !open.back()->insert(parsed.get<std::string>()).second)
                    repeated = true;
                break;
            default: break;
        }
        return true;
    };
    json doc = json::parse(data.begin(), data.end(), cb, false);
    if (repeated || doc.is_discarded() || !doc.is_array()) return std::nullopt;
    std::vector<ThreadPrefEntry> out;
    out.reserve(doc.size());
    for (const json& el : doc) {
        ThreadPrefEntry e;
        if (!read_entry(el, e)) return std::nullopt;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

Status Store::put_pushed(std::string_view device, std::string_view kind, std::string_view data, int64_t ts) {
    auto st = db.cached(
        "INSERT INTO sync_pushed(device,kind,data,ts) VALUES(?1,?2,?3,?4) "
        "ON CONFLICT(device,kind) DO UPDATE SET data=?3, ts=?4");
    if (!st) return std::move(st).error();
    st->bind_all(device, kind, data, ts);
    return st->run();
}

Result<std::optional<std::pair<std::string, int64_t>>> Store::get_pushed(std::string_view device,
                                                                         std::string_view kind) {
    auto st = db.cached("SELECT data,ts FROM sync_pushed WHERE device=?1 AND kind=?2");
    if (!st) return std::move(st).error();
    st->bind_all(device, kind);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<std::pair<std::string, int64_t>>();
    return std::optional<std::pair<std::string, int64_t>>(std::make_pair(st->text(0), st->int64(1)));
}

Result<std::optional<int64_t>> Store::pushed_ts(std::string_view device, std::string_view kind) {
    auto st = db.cached("SELECT ts FROM sync_pushed WHERE device=?1 AND kind=?2");
    if (!st) return std::move(st).error();
    st->bind_all(device, kind);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<int64_t>();
    return std::optional<int64_t>(st->int64(0));
}

Result<int64_t> Store::apply_thread_prefs(std::string_view data) {
    // A snapshot that cannot be read says nothing about the phone's preferences: clearing
    // every conversation's on its account would lose them, so nothing changes.
    auto entries = read_thread_prefs(data);
    if (!entries) return int64_t{0};

    std::set<int64_t> listed;
    int64_t count = 0;
    for (const auto& e : *entries) {
        auto id = thread_id_for_addresses(e.addrs);
        if (!id) return std::move(id).error();
        if (!id->has_value()) continue;
        int64_t t = **id;
        listed.insert(t);
        VELMO_TRY(set_thread_pinned(t, e.pinned));
        VELMO_TRY(set_thread_archived(t, e.archived));
        VELMO_TRY(set_thread_muted_until(t, e.muted_until));
        VELMO_TRY(set_thread_nickname(t, e.nickname));
        VELMO_TRY(set_thread_accent(t, e.accent));
        ++count;
    }

    std::vector<int64_t> with_prefs;
    {
        auto st = db.prepare(
            "SELECT id FROM threads WHERE pinned=1 OR archived=1 OR muted_until>0 OR nickname<>'' OR accent<>0");
        if (!st) return std::move(st).error();
        for (;;) {
            auto row = st->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            with_prefs.push_back(st->int64(0));
        }
    }
    for (int64_t t : with_prefs) {
        if (listed.count(t)) continue;
        VELMO_TRY(set_thread_pinned(t, false));
        VELMO_TRY(set_thread_archived(t, false));
        VELMO_TRY(set_thread_muted_until(t, 0));
        VELMO_TRY(set_thread_nickname(t, ""));
        VELMO_TRY(set_thread_accent(t, 0));
    }
    return count;
}

namespace store {

std::optional<int64_t> as_int64(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

}  // namespace store
}  // namespace velmo_core
