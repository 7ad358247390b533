// Field tables of the wire records: one list of (name, member, read rule, write
// rule) per record drives both its reader and its writer, so the two cannot drift.
// Internal to the wire module.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "sync/wire.hpp"

namespace velmo_sync::wire::fields {

namespace json = velmo_core::json;
using json::Rule;

// The read rules, short, for the tables.
inline constexpr Rule kReq = Rule::Required;
inline constexpr Rule kOpt = Rule::Optional;
inline constexpr Rule kDef = Rule::Default;

// When the writer leaves a member out.
enum class Omit : uint8_t { Never, IfNone, IfEmpty, IfZero, IfFalse };

template <class R, class T>
struct F {
    std::string_view name;
    T R::*member;
    Rule rule;
    Omit omit;
};

template <class R, class T>
constexpr F<R, T> f(std::string_view name, T R::*member, Rule rule = Rule::Required, Omit omit = Omit::Never) {
    return {name, member, rule, omit};
}

// Each record specialises this with `list` (a tuple of F) and `expecting` (its name
// in errors, e.g. "struct MediaPart").
template <class R>
struct Table;

// ---- Values ------------------------------------------------------------------

template <class T>
Status assign(T& out, Result<T> r) {
    if (!r) return std::move(r).error();
    out = std::move(*r);
    return {};
}

inline Status read_value(const json::Value& v, bool& out) { return assign(out, json::get_bool(v)); }
inline Status read_value(const json::Value& v, int32_t& out) { return assign(out, json::get_i32(v)); }
inline Status read_value(const json::Value& v, uint32_t& out) { return assign(out, json::get_u32(v)); }
inline Status read_value(const json::Value& v, int64_t& out) { return assign(out, json::get_i64(v)); }
inline Status read_value(const json::Value& v, uint64_t& out) { return assign(out, json::get_u64(v)); }
inline Status read_value(const json::Value& v, std::string& out) { return assign(out, json::get_string(v)); }
inline Status read_value(const json::Value& v, std::optional<std::string>& out) {
    return assign(out, json::get_opt_string(v));
}
inline Status read_value(const json::Value& v, std::optional<int64_t>& out) {
    return assign(out, json::get_opt_i64(v));
}
// Room for the elements of a list as its text counts them, up to a few: a longer list grows
// as it is read, so that one refused at an element has taken little.
template <class T>
void reserve_list(std::vector<T>& out, const json::Value& v) {
    constexpr size_t kAtOnce = 16;
    if (v.is_array()) out.reserve(std::min<size_t>(v.count, kAtOnce));
}

Status read_value(const json::Value& v, std::vector<std::string>& out);
Status read_value(const json::Value& v, std::vector<int64_t>& out);
Status read_value(const json::Value& v, std::vector<SyncEv>& out);
Status read_value(const json::Value& v, std::vector<MediaPart>& out);
Status read_value(const json::Value& v, std::vector<ContactName>& out);
Status read_value(const json::Value& v, std::vector<Reaction>& out);
Status read_value(const json::Value& v, std::optional<SyncPlus>& out);

inline void write_value(std::string& out, bool v) { json::write_bool(out, v); }
inline void write_value(std::string& out, int32_t v) { json::write_int(out, v); }
inline void write_value(std::string& out, int64_t v) { json::write_int(out, v); }
inline void write_value(std::string& out, uint32_t v) { json::write_uint(out, v); }
inline void write_value(std::string& out, uint64_t v) { json::write_uint(out, v); }
inline void write_value(std::string& out, const std::string& v) { json::write_string(out, v); }
inline void write_value(std::string& out, const std::optional<std::string>& v) { json::write_string(out, *v); }
inline void write_value(std::string& out, const std::optional<int64_t>& v) { json::write_int(out, *v); }
void write_value(std::string& out, const std::vector<std::string>& v);
void write_value(std::string& out, const std::vector<int64_t>& v);
void write_value(std::string& out, const std::vector<SyncEv>& v);
void write_value(std::string& out, const std::vector<MediaPart>& v);
void write_value(std::string& out, const std::vector<ContactName>& v);
void write_value(std::string& out, const std::vector<Reaction>& v);
inline void write_value(std::string& out, const std::optional<SyncPlus>& v) { to_json(*v, out); }

template <class T>
bool omitted(const T& v, Omit omit) {
    switch (omit) {
    case Omit::Never: return false;
    case Omit::IfNone:
        if constexpr (requires { v.has_value(); }) return !v.has_value();
        return false;
    case Omit::IfEmpty:
        if constexpr (requires { v.empty(); }) return v.empty();
        return false;
    case Omit::IfZero:
        if constexpr (std::is_arithmetic_v<T>) return v == 0;
        return false;
    case Omit::IfFalse:
        if constexpr (std::is_same_v<T, bool>) return !v;
        return false;
    }
    return false;
}

// ---- Records -----------------------------------------------------------------

template <class R, size_t... I>
constexpr auto shape(std::index_sequence<I...>) {
    return std::array<json::Field, sizeof...(I)>{
        json::Field{std::get<I>(Table<R>::list).name, std::get<I>(Table<R>::list).rule}...};
}

template <class R>
constexpr size_t count_of = std::tuple_size_v<std::remove_cvref_t<decltype(Table<R>::list)>>;

template <class R, size_t... I>
Status take([[maybe_unused]] size_t i, [[maybe_unused]] const json::Value& v, [[maybe_unused]] R& out,
            std::index_sequence<I...>) {
    Status st;
    (void)((I == i ? (st = read_value(v, out.*(std::get<I>(Table<R>::list).member)), true) : false) || ...);
    return st;
}

// Reads the fields of record R from an object or an array (from element `skip` on).
template <class R>
Status read_fields(const json::Value& v, size_t skip, R& out) {
    using Seq = std::make_index_sequence<count_of<R>>;
    static constexpr auto kShape = shape<R>(Seq{});
    return json::read_record(
        v, std::span<const json::Field>(kShape), Table<R>::expecting,
        [&](size_t i, const json::Value& x) { return take(i, x, out, Seq{}); }, skip);
}

// Appends the members of record R in table order, each preceded by "," unless it is
// the first member written and `first` is set.
template <class R, size_t... I>
void write_fields(std::string& out, [[maybe_unused]] const R& rec, [[maybe_unused]] bool first,
                  std::index_sequence<I...>) {
    [[maybe_unused]] auto one = [&](const auto& f) {
        const auto& val = rec.*(f.member);
        if (omitted(val, f.omit)) return;
        if (!first) out += ',';
        first = false;
        out += '"';
        out += f.name;
        out += "\":";
        write_value(out, val);
    };
    (one(std::get<I>(Table<R>::list)), ...);
}

template <class R>
void write_fields(std::string& out, const R& rec, bool first) {
    write_fields(out, rec, first, std::make_index_sequence<count_of<R>>{});
}

// ---- Shapes: what the reader of a record looks at ---------------------------------

// The shape of a field of type T: lists keep their elements, records their fields, the
// rest is read as a scalar (json::kLeaf).
template <class T>
struct ShapeOf {
    static constexpr const json::Shape* value = &json::kLeaf;
};
inline constexpr json::Shape kListOfLeaves{{}, {}, &json::kLeaf};
inline constexpr const json::Shape* kTwoLeaves[] = {&json::kLeaf, &json::kLeaf};
inline constexpr const json::Shape* kThreeLeaves[] = {&json::kLeaf, &json::kLeaf, &json::kLeaf};
inline constexpr json::Shape kPair{{}, kTwoLeaves, nullptr};
inline constexpr json::Shape kTriple{{}, kThreeLeaves, nullptr};
inline constexpr json::Shape kListOfPairs{{}, {}, &kPair};
inline constexpr json::Shape kListOfTriples{{}, {}, &kTriple};

template <>
struct ShapeOf<std::vector<std::string>> {
    static constexpr const json::Shape* value = &kListOfLeaves;
};
template <>
struct ShapeOf<std::vector<ContactName>> {
    static constexpr const json::Shape* value = &kListOfPairs;
};
template <>
struct ShapeOf<std::vector<Reaction>> {
    static constexpr const json::Shape* value = &kListOfTriples;
};

template <class Field>
struct FieldType;
template <class R, class T>
struct FieldType<F<R, T>> {
    using type = T;
};
template <class R, size_t I>
using field_type = typename FieldType<std::remove_cvref_t<decltype(std::get<I>(Table<R>::list))>>::type;

// A tagged variant's tag: its member name (the first element of the array form).
struct NoTag {
    static constexpr std::string_view name{};
};

// The members and positions of record R read by its field table, after a leading entry
// for the tag (left out below when there is none).
template <class R, class Tag, size_t... I>
constexpr auto members_of(std::index_sequence<I...>) {
    return std::array<json::Shape::Member, sizeof...(I) + 1>{
        json::Shape::Member{Tag::name, &json::kLeaf},
        json::Shape::Member{std::get<I>(Table<R>::list).name, ShapeOf<field_type<R, I>>::value}...};
}
template <class R, size_t... I>
constexpr auto positions_of(std::index_sequence<I...>) {
    return std::array<const json::Shape*, sizeof...(I) + 1>{&json::kLeaf, ShapeOf<field_type<R, I>>::value...};
}

// The shape of record R; with a Tag, of the tagged variant whose fields are R's.
template <class R, class Tag = NoTag>
struct RecordShapeOf {
    static constexpr size_t kLead = std::is_same_v<Tag, NoTag> ? 1 : 0;
    static constexpr auto kMembers = members_of<R, Tag>(std::make_index_sequence<count_of<R>>{});
    static constexpr auto kPositions = positions_of<R>(std::make_index_sequence<count_of<R>>{});
    static constexpr json::Shape value{std::span<const json::Shape::Member>(kMembers).subspan(kLead),
                                       std::span<const json::Shape* const>(kPositions).subspan(kLead), nullptr};
};

// The shape of one batch event (wire_events.cpp).
const json::Shape& event_shape();

}  // namespace velmo_sync::wire::fields
