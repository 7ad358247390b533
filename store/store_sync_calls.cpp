// Recent calls from a phone's pushed call log, and contact names from its messages.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "core/outside_json.hpp"
#include "core/text.hpp"
#include "store/store.hpp"

namespace velmo_core {

namespace {

using json = nlohmann::json;

// A missing type and one that as_int64 can't read both reach call_type_word as no value, so the
// word for an unknown type is chosen there.
std::string call_kind(const json& call) {
    auto t = call.find("t");
    return std::string(sync::call_type_word(t == call.end() ? std::nullopt : store::as_int64(*t)));
}

int64_t int_or_zero(const json& call, const char* key) {
    auto it = call.find(key);
    if (it == call.end()) return 0;
    return store::as_int64(*it).value_or(0);
}

}  // namespace

// An empty outer optional means the phone has pushed no call log; a log that isn't an array gives
// an empty list instead.
Result<std::optional<std::vector<sync::CallEntry>>> Store::recent_calls(std::string_view device,
                                                                        std::optional<std::string_view> kind,
                                                                        int64_t limit) {
    auto snap = get_pushed(device, "calls");
    if (!snap) return std::move(snap).error();
    if (!snap->has_value()) return std::optional<std::vector<sync::CallEntry>>();

    std::vector<sync::CallEntry> calls;
    json doc = outside::parse((*snap)->first, "calls snapshot");
    if (doc.is_array()) {
        for (const json& el : doc) {
            if (!el.is_object()) continue;
            auto n = el.find("n");
            // An unusable entry is skipped alone, so one bad element doesn't cost the rest.
            // Trimming only tests for blankness: the number is kept as it was sent.
            if (n == el.end() || !n->is_string()) continue;
            const auto& number = n->get_ref<const std::string&>();
            if (text::trim(number).empty()) continue;
            sync::CallEntry c;
            c.number = number;
            c.kind = call_kind(el);
            // Filtering comes before the cut below, so the limit counts only calls of the wanted
            // kind.
            if (kind && c.kind != *kind) continue;
            c.date = int_or_zero(el, "d");
            c.duration = int_or_zero(el, "s");
            calls.push_back(std::move(c));
        }
    }
    // Newest first; calls with equal dates keep the log's order, and a call without a readable
    // date counts as 0.
    std::stable_sort(calls.begin(), calls.end(),
                     [](const sync::CallEntry& a, const sync::CallEntry& b) { return a.date > b.date; });
    // Without this, a limit of -1 would turn into a huge unsigned number in the comparison and
    // nothing would be cut.
    if (limit < 0) limit = 0;
    if (calls.size() > static_cast<uint64_t>(limit)) calls.resize(static_cast<std::size_t>(limit));
    // Names are looked up after the cut, so there is one query for each returned call, not for the
    // whole log.
    for (auto& c : calls) {
        auto name = contact_name(c.number);
        if (!name) return std::move(name).error();
        c.name = std::move(*name);
    }
    return std::optional<std::vector<sync::CallEntry>>(std::move(calls));
}

Result<std::optional<std::string>> Store::contact_name(std::string_view address) {
    // store_names writes its keys through the same normalization with the same cc, so the lookup
    // matches only while both sides agree.
    std::string norm = store::normalize_address(address, cc);
    auto st = db.cached("SELECT name FROM sync_names WHERE address_norm=?1");
    if (!st) return std::move(st).error();
    st->bind(1, norm);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(st->text(0));
}

}  // namespace velmo_core
