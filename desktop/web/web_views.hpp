// What the read views of the page server share: their JSON type, the answer of a view
// that may refuse, the rule that a failed store read becomes a neutral value, and one
// read transaction per view.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "desktop/web/web.hpp"
#include "store/store.hpp"

namespace velmo_desktop::web {

// Objects the views build are maps: written with their keys in ascending byte order.
using json = nlohmann::json;

// The answer of a view that can refuse: a status and its JSON body ({"error": text} for
// a refusal).
struct ViewReply {
    int status = 200;
    json body;
};

inline ViewReply refusal(int status, std::string text) { return {status, json{{"error", std::move(text)}}}; }

// The value of a read, or the value type's empty value when the read failed (the failure
// is dropped: a read view shows what it could read).
template <class T>
T ok_or_empty(velmo_core::Result<T> r) {
    return r ? std::move(*r) : T{};
}

// One read transaction over all of a view's queries: they see one state of the store, and
// the database's file locks are taken once instead of once per query. Without it (the
// transaction cannot begin) the queries run one by one as before.
inline std::optional<velmo_core::sqlite::Savepoint> read_snapshot(velmo_core::Store& store) {
    auto sp = velmo_core::sqlite::Savepoint::begin(store.db, "read_view");
    if (!sp) return std::nullopt;
    return std::optional<velmo_core::sqlite::Savepoint>(std::move(*sp));
}

// The member of an object as a JSON integer that fits in signed 64 bits; none for a missing
// member, a non-object, or any other value (a fraction, a text, a larger number).
inline std::optional<int64_t> int64_member(const json& v, std::string_view member) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(member);
    return it == v.end() ? std::nullopt : velmo_core::store::as_int64(*it);
}

// The largest page the conversation and history views hand out.
inline constexpr uint32_t kMaxPage = 20000;

// A page size as the views take it: absent gives the default, 0 becomes 1, and anything
// above the maximum becomes the maximum.
inline uint64_t page_size(std::optional<uint64_t> asked, uint64_t fallback, uint64_t max) {
    if (!asked) return fallback;
    if (*asked == 0) return 1;
    return *asked > max ? max : *asked;
}

}  // namespace velmo_desktop::web
