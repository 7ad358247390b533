// Msg: the 23 kinds, their field tables, the writer and the reader.
#include "sync/wire.hpp"

#include "sync/wire_fields.hpp"

namespace velmo_sync::wire {

namespace json = velmo_core::json;

namespace fields {

// A kind's field table. The order is the wire order and the array form's order.
#define VELMO_KIND(Kind, ...)                                                          \
    template <>                                                                        \
    struct Table<Msg::Kind> {                                                          \
        using K = Msg::Kind;                                                           \
        static constexpr std::string_view expecting = "struct variant Msg::" #Kind;   \
        static constexpr auto list = std::make_tuple(__VA_ARGS__);                     \
    };

// The third argument of f rules reading and the fourth rules writing. kDef lets a member be absent
// but not null, kOpt takes both as none. Without an Omit rule the field is always written, so a
// Plan read without "total" writes "total":0. A new kind needs a table here and an entry at the
// same index in Msg::Variant and Msg::kNames.
VELMO_KIND(Hello, f("proto", &K::proto), f("device", &K::device), f("name", &K::name),
           f("apps", &K::apps, kDef, Omit::IfEmpty), f("caps", &K::caps, kDef, Omit::IfZero))
VELMO_KIND(Confirm, f("ok", &K::ok))
VELMO_KIND(Have, f("epoch", &K::epoch), f("snap", &K::snap), f("log", &K::log))
VELMO_KIND(Plan, f("epoch", &K::epoch), f("reset", &K::reset), f("snap", &K::snap), f("log", &K::log),
           f("total", &K::total, kDef), f("todo", &K::todo, kDef))
VELMO_KIND(Batch, f("evs", &K::evs), f("snap", &K::snap, kOpt, Omit::IfNone), f("log", &K::log, kOpt, Omit::IfNone))
VELMO_KIND(BatchZ, f("z", &K::z), f("snap", &K::snap, kOpt, Omit::IfNone), f("log", &K::log, kOpt, Omit::IfNone))
VELMO_KIND(Caught)
VELMO_KIND(Ack, f("log", &K::log))
VELMO_KIND(Cmd, f("id", &K::id), f("addrs", &K::addrs), f("body", &K::body), f("sub", &K::sub),
           f("files", &K::files, kDef, Omit::IfEmpty))
VELMO_KIND(Put, f("id", &K::id), f("name", &K::name, kDef), f("mime", &K::mime, kDef), f("off", &K::off),
           f("total", &K::total), f("data", &K::data))
VELMO_KIND(Act, f("id", &K::id), f("kind", &K::kind), f("args", &K::args))
VELMO_KIND(ActAck, f("id", &K::id), f("ok", &K::ok), f("reason", &K::reason, kOpt, Omit::IfNone))
VELMO_KIND(Push, f("kind", &K::kind), f("data", &K::data))
VELMO_KIND(MediaList, f("r", &K::r))
VELMO_KIND(MediaInfo, f("r", &K::r), f("parts", &K::parts, kDef), f("err", &K::err, kOpt, Omit::IfNone))
VELMO_KIND(MediaGet, f("r", &K::r), f("n", &K::n), f("off", &K::off))
VELMO_KIND(MediaData, f("r", &K::r), f("n", &K::n), f("off", &K::off), f("total", &K::total),
           f("data", &K::data, kDef), f("err", &K::err, kOpt, Omit::IfNone))
VELMO_KIND(CmdAck, f("id", &K::id), f("ok", &K::ok), f("reason", &K::reason, kOpt, Omit::IfNone))
VELMO_KIND(Read, f("refs", &K::refs))
VELMO_KIND(ReadAck, f("refs", &K::refs))
VELMO_KIND(Ping)
VELMO_KIND(Pong)
VELMO_KIND(Unlink, f("keep", &K::keep, kDef))

#undef VELMO_KIND

Status read_value(const json::Value& v, std::vector<std::string>& out) {
    out.clear();
    reserve_list(out, v);
    return json::read_list(v, [&](size_t, const json::Value& x) -> Status {
        // The element is added first and then read in place. After an error `out` is left partly
        // filled, which does no harm in read_kind, where the list belongs to a local value that is
        // dropped.
        out.emplace_back();
        return read_value(x, out.back());
    });
}

Status read_value(const json::Value& v, std::vector<int64_t>& out) {
    out.clear();
    reserve_list(out, v);
    return json::read_list(v, [&](size_t, const json::Value& x) -> Status {
        out.emplace_back();
        return read_value(x, out.back());
    });
}

// Events have their own reader with its own tag, "k". `out` is assigned only after the whole list
// was read, so an error leaves it unchanged.
Status read_value(const json::Value& v, std::vector<SyncEv>& out) {
    auto evs = events_from_json(v);
    if (!evs) return std::move(evs).error();
    out = std::move(*evs);
    return {};
}

void write_value(std::string& out, const std::vector<std::string>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
        // The comma goes before the elements other than the first, so an empty list gives [] and
        // there is no trailing comma.
        if (i) out += ',';
        json::write_string(out, v[i]);
    }
    out += ']';
}

void write_value(std::string& out, const std::vector<int64_t>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        json::write_int(out, v[i]);
    }
    out += ']';
}

void write_value(std::string& out, const std::vector<SyncEv>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        to_json(v[i], out);
    }
    out += ']';
}

}  // namespace fields

namespace {

using ReadKind = Status (*)(const json::Value& v, size_t skip, Msg& m);

// One instance per kind, all with the same signature, so that they fit in one table of function
// pointers and the kind can be chosen at run time.
template <size_t I>
Status read_kind(const json::Value& v, size_t skip, Msg& m) {
    std::variant_alternative_t<I, Msg::Variant> kind;
    VELMO_TRY(fields::read_fields(v, skip, kind));
    // A default Msg holds a Hello, the first alternative. It is replaced only here, after the
    // fields were read.
    m.value.emplace<I>(std::move(kind));
    return {};
}

template <size_t... I>
constexpr std::array<ReadKind, sizeof...(I)> make_readers(std::index_sequence<I...>) {
    return {&read_kind<I>...};
}

constexpr auto kReaders = make_readers(std::make_index_sequence<std::variant_size_v<Msg::Variant>>{});
// read_doc uses a position in kNames as an index into this table. The assertion compares only the
// lengths; two names swapped in kNames would still compile and read the fields of the wrong kind.
static_assert(kReaders.size() == Msg::kNames.size());

// The tag and the tag's errors carry their place in the text; the kind's fields
// are taken from the kept members afterwards, and their errors carry none.
Result<Msg> read_doc(const json::Document& doc) {
    const json::Value& root = doc.root();
    auto tag = json::find_tag(root, "t", "internally tagged enum Msg", &doc);
    if (!tag) return std::move(tag).error();
    // A number is not taken in place of the name here: {"t":7} is an invalid type, whereas batch
    // events accept 0 and 1.
    auto index = json::variant_index(*tag->value, Msg::kNames, false, &doc);
    if (!index) return std::move(index).error();
    Msg m;
    // The root is passed whole, with the tag still in it. In an object "t" is skipped like an
    // unknown member; in an array `skip` tells where the fields start.
    VELMO_TRY(kReaders[*index](root, tag->skip, m));
    return m;
}

}  // namespace

void Msg::to_json(std::string& out) const {
    out += "{\"t\":\"";
    out += name();
    out += '"';
    // The tag is already written, so the fields follow it with a comma before each. A kind without
    // fields adds nothing, which gives {"t":"Ping"}.
    std::visit([&](const auto& kind) { fields::write_fields(out, kind, false); }, value);
    out += '}';
}

std::string Msg::to_json() const {
    std::string out;
    out.reserve(128);
    to_json(out);
    return out;
}

Result<Msg> Msg::from_json(std::string_view bytes, size_t* end) {
    json::Options opt;
    opt.allow_trailing = true;
    auto doc = json::parse(bytes, opt);
    if (!doc) return std::move(doc).error();
    // Set before the message is interpreted, so the caller also gets the offset when the JSON is
    // well formed but not a valid message. After a syntax error `end` is left untouched.
    if (end) *end = doc->end();
    return read_doc(*doc);
}

Result<Msg> Msg::from_text(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::move(doc).error();
    return read_doc(*doc);
}

Result<size_t> Msg::read_variant(std::string_view tag) {
    for (size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == tag) return i;
    // No document is passed, so the error names the tag and the known kinds but no place.
    return json::unknown_variant(tag, kNames);
}

}  // namespace velmo_sync::wire
