// Batch events (SyncEv, SyncMsg, SyncPlus) and attachment descriptions (MediaPart).
#include "sync/wire.hpp"

#include "sync/wire_fields.hpp"

namespace velmo_sync::wire {

namespace json = velmo_core::json;

namespace fields {

// The order of the entries is part of the format: an array gives its values by position, and the
// writer puts the members out in the same order. star, trash and att may be missing when read yet
// are written whatever they hold, while why, cmd, names and plus are left out when they hold
// nothing.
template <>
struct Table<SyncMsg> {
    using K = SyncMsg;
    static constexpr std::string_view expecting = "struct SyncMsg";
    static constexpr auto list = std::make_tuple(
        f("r", &K::r), f("addrs", &K::addrs), f("body", &K::body), f("ts", &K::ts), f("out", &K::out),
        f("st", &K::st), f("read", &K::read), f("sub", &K::sub), f("ch", &K::ch),
        f("why", &K::why, kOpt, Omit::IfNone), f("star", &K::star, kDef), f("trash", &K::trash, kDef),
        f("att", &K::att, kDef), f("cmd", &K::cmd, kOpt, Omit::IfNone), f("names", &K::names, kDef, Omit::IfEmpty),
        f("plus", &K::plus, kOpt, Omit::IfNone));
};

// Every member of the Plus block may be left out, in either form.
template <>
struct Table<SyncPlus> {
    using K = SyncPlus;
    static constexpr std::string_view expecting = "struct SyncPlus";
    static constexpr auto list = std::make_tuple(
        f("pid", &K::pid, kDef, Omit::IfNone), f("rt", &K::rt, kDef, Omit::IfNone), f("fw", &K::fw, kDef, Omit::IfFalse),
        f("ed", &K::ed, kDef, Omit::IfZero), f("rd", &K::rd, kDef, Omit::IfFalse),
        f("sent", &K::sent, kDef, Omit::IfNone), f("rx", &K::rx, kDef, Omit::IfEmpty));
};

// to_json writes a Del by hand, not from this table, so a member added here has to be added there
// as well, and to Table<SyncMsg>, whose shape decides what the batch reader keeps.
template <>
struct Table<SyncEv::Del> {
    using K = SyncEv::Del;
    static constexpr std::string_view expecting = "struct variant SyncEv::Del";
    static constexpr auto list = std::make_tuple(f("r", &K::r, kReq));
};

template <>
struct Table<MediaPart> {
    using K = MediaPart;
    static constexpr std::string_view expecting = "struct MediaPart";
    static constexpr auto list = std::make_tuple(f("n", &K::n), f("mime", &K::mime), f("name", &K::name),
                                                 f("size", &K::size), f("w", &K::w, kDef), f("h", &K::h, kDef));
};

// What the reader of an event looks at: "k" and the members of an Up (a Del's r is one of
// them, at the same place in the array form).
template <>
struct ShapeOf<std::optional<SyncPlus>> {
    // Without this the general ShapeOf would give kLeaf, and the block would count as a scalar
    // instead of a record with members.
    static constexpr const json::Shape* value = &RecordShapeOf<SyncPlus>::value;
};
struct EventTag {
    static constexpr std::string_view name = "k";
};
// One shape serves both variants because r directly follows the tag in each: in ["Del",7], as in
// an Up's array, it is element 1. Another order would give a Del's r the shape of some other
// member.
static_assert(std::get<0>(Table<SyncMsg>::list).name == "r" && std::get<0>(Table<SyncEv::Del>::list).name == "r");
const json::Shape& event_shape() { return RecordShapeOf<SyncMsg, EventTag>::value; }

Status read_value(const json::Value& v, std::vector<MediaPart>& out) {
    out.clear();
    reserve_list(out, v);
    return json::read_list(v, [&](size_t, const json::Value& x) -> Status {
        auto part = MediaPart::from_json(x);
        if (!part) return std::move(part).error();
        out.push_back(std::move(*part));
        return {};
    });
}

Status read_value(const json::Value& v, std::vector<ContactName>& out) {
    out.clear();
    reserve_list(out, v);
    return json::read_list(v, [&](size_t, const json::Value& x) -> Status {
        ContactName n;
        // A name is a bare pair, address first; kPair describes the same two positions to the
        // batch reader and write_value writes them in this order, so the three change together.
        VELMO_TRY(json::read_tuple(x, 2, [&](size_t i, const json::Value& e) {
            return read_value(e, i == 0 ? n.address : n.name);
        }));
        out.push_back(std::move(n));
        return {};
    });
}

Status read_value(const json::Value& v, std::vector<Reaction>& out) {
    out.clear();
    reserve_list(out, v);
    return json::read_list(v, [&](size_t, const json::Value& x) -> Status {
        Reaction r;
        // Position picks the member: ["a","b",5] sets address to "a", emoji to "b" and ts to 5.
        VELMO_TRY(json::read_tuple(x, 3, [&](size_t i, const json::Value& e) {
            if (i == 0) return read_value(e, r.address);
            if (i == 1) return read_value(e, r.emoji);
            return read_value(e, r.ts);
        }));
        out.push_back(std::move(r));
        return {};
    });
}

Status read_value(const json::Value& v, std::optional<SyncPlus>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    // Read into a local first, so that a refused block leaves out as it was. An empty object
    // yields a SyncPlus with its defaults, not an absent one as null does.
    SyncPlus p;
    VELMO_TRY(read_fields(v, 0, p));
    out = std::move(p);
    return {};
}

void write_value(std::string& out, const std::vector<MediaPart>& v) { MediaPart::list_to_json(v, out); }

void write_value(std::string& out, const std::vector<ContactName>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += '[';
        json::write_string(out, v[i].address);
        out += ',';
        json::write_string(out, v[i].name);
        out += ']';
    }
    out += ']';
}

// One reaction gives [["a","b",5]] and an empty list gives [], though Table<SyncPlus> leaves an
// empty rx out before it gets here.
void write_value(std::string& out, const std::vector<Reaction>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += '[';
        json::write_string(out, v[i].address);
        out += ',';
        json::write_string(out, v[i].emoji);
        out += ',';
        json::write_int(out, v[i].ts);
        out += ']';
    }
    out += ']';
}

}  // namespace fields

// ---- MediaPart ---------------------------------------------------------------

void MediaPart::list_to_json(const std::vector<MediaPart>& parts, std::string& out) {
    out += '[';
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ',';
        out += '{';
        fields::write_fields(out, parts[i], true);
        out += '}';
    }
    out += ']';
}

Result<MediaPart> MediaPart::from_json(const json::Value& v) {
    MediaPart p;
    VELMO_TRY(fields::read_fields(v, 0, p));
    return p;
}

// ---- SyncPlus, SyncMsg ---------------------------------------------------------

void to_json(const SyncPlus& plus, std::string& out) {
    out += '{';
    fields::write_fields(out, plus, true);
    out += '}';
}

Status read_plus_fields(const json::Value& v, size_t skip, SyncPlus& out) {
    return fields::read_fields(v, skip, out);
}

// skip is the number of array elements in front of the fields: read_event passes on what find_tag
// gave, so that the tag is not taken for r.
Status read_msg_fields(const json::Value& v, size_t skip, SyncMsg& out) {
    return fields::read_fields(v, skip, out);
}

// ---- SyncEv --------------------------------------------------------------------

void to_json(const SyncEv& ev, std::string& out) {
    if (const SyncEv::Del* d = std::get_if<SyncEv::Del>(&ev.value)) {
        out += "{\"k\":\"Del\",\"r\":";
        json::write_int(out, d->r);
        out += '}';
        return;
    }
    out += "{\"k\":\"Up\"";
    // first is false because "k" already stands in the object, so r gets its comma too:
    // {"k":"Up","r":7 and so on.
    fields::write_fields(out, *std::get<SyncEv::Up>(ev.value).msg, false);
    out += '}';
}

Result<EventTag> read_event_tag(const json::Value& ev, bool integer_tags, const json::Document* doc) {
    auto tag = json::find_tag(ev, "k", "internally tagged enum SyncEv", doc);
    if (!tag) return std::move(tag).error();
    auto index = json::variant_index(*tag->value, kEventNames, integer_tags, doc);
    if (!index) return std::move(index).error();
    return EventTag{*index, tag->skip};
}

Result<SyncEv::Del> read_del(const json::Value& ev, size_t skip) {
    SyncEv::Del d;
    VELMO_TRY(fields::read_fields(ev, skip, d));
    return d;
}

Result<SyncEv> read_event(const json::Value& ev, bool integer_tags, const json::Document* doc) {
    auto tag = read_event_tag(ev, integer_tags, doc);
    if (!tag) return std::move(tag).error();
    // Adds the place of the event's end in the text to an error, when there is a document. Tag
    // errors bypass this, since read_event_tag was handed doc itself.
    auto placed = [&](velmo_core::Error e) {
        if (doc) e.message += doc->at(ev.end);
        return e;
    };
    // Index 1 of kEventNames is Del; any other index is read as an Up, so a new variant needs its
    // own branch here.
    if (tag->index == 1) {
        auto d = read_del(ev, tag->skip);
        if (!d) return placed(std::move(d).error());
        return SyncEv{*d};
    }
    SyncEv out{SyncEv::Up{}};
    // The fields go straight into the message held by the new Up, so this relies on a default Up
    // having one.
    Status st = read_msg_fields(ev, tag->skip, *std::get<SyncEv::Up>(out.value).msg);
    if (!st) return placed(std::move(st).error());
    return out;
}

Result<std::vector<SyncEv>> events_from_json(const json::Value& evs) {
    std::vector<SyncEv> out;
    // Reserves the full count, where reserve_list stops at 16; a value that is not an array
    // reserves nothing and is left to read_list.
    if (evs.is_array()) out.reserve(evs.count);
    VELMO_TRY(json::read_list(evs, [&](size_t, const json::Value& x) -> Status {
        // Integer tags are accepted here, unlike in a compressed batch, and without a document
        // errors get no place added. One refused event fails the whole list.
        auto ev = read_event(x, true, nullptr);
        if (!ev) return std::move(ev).error();
        out.push_back(std::move(*ev));
        return {};
    }));
    return out;
}

}  // namespace velmo_sync::wire
