// Backup records: data.json written in declaration order, and read with the strict rules
// (members in any order, unknown ones skipped, records also as arrays, tuples of exact
// size, every error with its place). The restore reads the messages and the other lists one
// element at a time from the text, so a large backup never has a whole list in memory as
// records or as a parsed tree.
#include <fmt/format.h>

#include <algorithm>

#include "backup/backup2.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace velmo_core::backup2 {

namespace json = velmo_core::json;
using json::Field;
using json::Rule;
using json::Value;

// ---- Writing -------------------------------------------------------------------

namespace {

// Gathers the text and hands it on in pieces of about 64 KiB.
class Out {
public:
    // The sink is kept by reference, so it must outlive this object. The 4096 bytes beyond the
    // threshold let a small record run past it without the buffer growing.
    explicit Out(const std::function<void(std::string_view)>& sink) : sink_(sink) { buf_.reserve(kPiece + 4096); }
    std::string& buf() { return buf_; }
    // Asked between records, never inside one, so a piece can be larger than kPiece: with 65000
    // bytes waiting, a record of 10000 goes out as one piece of 75000.
    void maybe_flush() {
        if (buf_.size() >= kPiece) flush();
    }
    // The sink is not called for an empty buffer. The view it gets points into buf_, which is
    // cleared right after, so a sink must use or copy the text before it returns.
    void flush() {
        if (!buf_.empty()) sink_(buf_);
        buf_.clear();
    }

private:
    static constexpr std::size_t kPiece = 65536;
    const std::function<void(std::string_view)>& sink_;
    std::string buf_;
};

// The name is written as it stands, without escaping, so pass only names that need none. `first`
// leaves out the comma and belongs to the first member of an object alone.
void key(std::string& o, std::string_view name, bool first = false) {
    if (!first) o += ',';
    o += '"';
    o += name;
    o += "\":";
}

void str(std::string& o, std::string_view name, std::string_view v, bool first = false) {
    key(o, name, first);
    json::write_string(o, v);
}

// There is no `first` here or in flag: a record has to open with a string or the address list, or
// it would begin with a comma.
void num(std::string& o, std::string_view name, int64_t v) {
    key(o, name);
    json::write_int(o, v);
}

void flag(std::string& o, std::string_view name, bool v) {
    key(o, name);
    json::write_bool(o, v);
}

// The member `addresses` and its array of strings (the first member of its record).
void write_addresses_field(std::string& o, const std::vector<std::string>& addresses, bool first) {
    key(o, "addresses", first);
    o += '[';
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) o += ',';
        json::write_string(o, addresses[i]);
    }
    o += ']';
}

// Member names must match kMsgFields, by which read_msg finds them again. The order here is free
// for the reader, since records are written as objects.
void write_msg(std::string& o, const MsgV2& m) {
    o += '{';
    write_addresses_field(o, m.addresses, true);
    str(o, "sender", m.sender);
    str(o, "body", m.body);
    num(o, "ts", m.ts);
    flag(o, "outbound", m.outbound);
    flag(o, "read", m.read);
    str(o, "status", m.status);
    str(o, "channel", m.channel);
    flag(o, "starred", m.starred);
    num(o, "trashed_ts", m.trashed_ts);
    num(o, "sub_id", m.sub_id);
    key(o, "parts");
    o += '[';
    for (std::size_t i = 0; i < m.parts.size(); ++i) {
        const PartV2& p = m.parts[i];
        if (i) o += ',';
        o += '{';
        str(o, "mime", p.mime, true);
        str(o, "name", p.name);
        num(o, "size", p.size);
        num(o, "w", p.w);
        num(o, "h", p.h);
        str(o, "file", p.file);
        o += '}';
    }
    o += "]}";
}

void write_thread(std::string& o, const ThreadV2& t) {
    o += '{';
    write_addresses_field(o, t.addresses, true);
    flag(o, "pinned", t.pinned);
    flag(o, "archived", t.archived);
    flag(o, "hidden", t.hidden);
    num(o, "muted_until", t.muted_until);
    str(o, "category", t.category);
    str(o, "nickname", t.nickname);
    num(o, "accent", t.accent);
    key(o, "pinned_msg");
    // An absent pin is written as null and not left out; a present one becomes a two-element array
    // such as [42,true], which read_thread takes back by position.
    if (t.pinned_msg) {
        o += '[';
        json::write_int(o, t.pinned_msg->first);
        o += ',';
        json::write_bool(o, t.pinned_msg->second);
        o += ']';
    } else {
        o += "null";
    }
    o += '}';
}

// The key always gets a leading comma, so a list cannot be the first member. The buffer is offered
// for flushing after each item, which bounds it to about one piece plus one item.
template <class T, class F>
void write_list(Out& out, std::string_view name, const std::vector<T>& items, F&& each) {
    key(out.buf(), name);
    out.buf() += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.buf() += ',';
        each(out.buf(), items[i]);
        out.maybe_flush();
    }
    out.buf() += ']';
}

void write_pair(std::string& o, const TextPair& p) {
    o += '[';
    json::write_string(o, p.first);
    o += ',';
    json::write_string(o, p.second);
    o += ']';
}

}  // namespace

// `o` is the buffer inside `out`. It stays valid across flushes because flush clears that string
// and never replaces it, so direct writes and write_list can be mixed.
void write_data_json(const DataV2& d, const std::function<void(std::string_view)>& sink) {
    Out out(sink);
    std::string& o = out.buf();
    o += '{';
    str(o, "format", d.format, true);
    key(o, "version");
    json::write_uint(o, d.version);
    num(o, "created", d.created);
    str(o, "app", d.app);
    write_list(out, "messages", d.messages, write_msg);
    write_list(out, "threads", d.threads, write_thread);
    write_list(out, "blocked", d.blocked, [](std::string& s, const BlockedRow& b) {
        s += '[';
        json::write_string(s, b.address_norm);
        s += ',';
        json::write_string(s, b.reason);
        s += ',';
        json::write_int(s, b.added_ts);
        s += ']';
    });
    write_list(out, "rules", d.rules, [](std::string& s, const RuleEntry& r) {
        s += '[';
        // Each of the four strings brings its own comma, so the boolean follows without one.
        // read_rule reads these five by position: a change of order here must be made there too.
        for (std::string_view t : {std::string_view(r.field), std::string_view(r.op), std::string_view(r.value),
                                   std::string_view(r.action)}) {
            json::write_string(s, t);
            s += ',';
        }
        json::write_bool(s, r.enabled);
        s += ']';
    });
    write_list(out, "templates", d.templates, write_pair);
    write_list(out, "settings", d.settings, write_pair);
    o += '}';
    // Whatever is below the threshold at the end is still in the buffer; without this last flush
    // the sink would miss the tail, and for a small backup the whole text.
    out.flush();
}

// Joins the pieces into one string, so the whole text is in memory at once; the overload with a
// sink avoids that.
std::string write_data_json(const DataV2& data) {
    std::string all;
    write_data_json(data, [&](std::string_view piece) { all += piece; });
    return all;
}

// `format` and `version` come from the constants, while write_data_json writes the values held in
// the record. The two counts are the caller's, so they must be final before this is called.
std::string write_manifest(const DataV2& d, uint32_t attachments, uint32_t messages) {
    std::string o = "{";
    str(o, "app", d.app, true);
    num(o, "attachments", attachments);
    num(o, "created", d.created);
    flag(o, "encrypted", true);
    str(o, "format", kFormat);
    num(o, "messages", messages);
    num(o, "version", kDataVersion);
    o += '}';
    return o;
}

// ---- Reading -------------------------------------------------------------------

namespace {

constexpr int kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the value after `pos` starts: past whitespace, one ":" or ",", whitespace.
std::size_t value_start(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_ws(text[pos])) ++pos;
    // At most one separator is passed. In `"a" : 1` a call with position 3, just after the key,
    // skips the blank, the colon at 4 and the next blank, and gives 6.
    if (pos < text.size() && (text[pos] == ':' || text[pos] == ',')) ++pos;
    while (pos < text.size() && is_ws(text[pos])) ++pos;
    return pos;
}

// Values of one document: its place in the whole text of data.json.
struct Ctx {
    std::string_view full;  // the whole text
    // Offsets in a list's elements count from the start of that list's text. With a base of 1000,
    // an error at offset 20 is reported at 1020 of the whole text.
    std::size_t base = 0;   // where this document's text starts in it

    // Appends the place to the message each time it is called, so an error must go through here
    // once only. Placed keeps track of that for nested reads.
    Error at(Error e, std::size_t offset) const {
        e.message += json::place(full, base + offset);
        return e;
    }
    Error at(Error e, const Value& v) const { return at(std::move(e), v.end); }
    // "trailing characters" at the first element past `size` of an array (elements are
    // relative to `text`, this document's text).
    Error trailing(std::string_view text, const Value& arr, std::size_t size) const {
        // Steps from the last allowed element over the comma to the first surplus one. For
        // `["a","b",3]` and size 2, the second element ends at 8, the surplus one starts at 9, and
        // the place given is 10. The array must have kept at least `size` items.
        std::size_t p = size == 0 ? value_start(text, 0) : value_start(text, arr.items[size - 1].end);
        return at(Error::text("trailing characters"), p + 1);
    }
};

// A converted field whose error gets the field's place; errors of the record itself (missing,
// duplicate, length, type) get the record's.
struct Placed {
    const Ctx& ctx;
    // True once an error already carries its place; finish then leaves it as it is.
    bool placed = false;
    template <class T>
    Status take(Result<T> r, T& out, const Value& v) {
        // On a failed conversion `out` keeps its old value and the error gets the end of this very
        // field, not of the record around it.
        if (!r) {
            placed = true;
            return ctx.at(std::move(r).error(), v);
        }
        out = std::move(*r);
        return {};
    }
    // For a nested read that has placed its own error: it only notes the fact, so that the outer
    // record does not add a second place.
    Status pass(Status s) {
        if (!s) placed = true;
        return s;
    }
    // An error that neither take nor pass has seen came from the json reader itself, so the end of
    // the whole record is the best place there is.
    Status finish(Status s, const Value& record) {
        if (s || placed) return s;
        return ctx.at(std::move(s).error(), record);
    }
};

template <class F>
Status record(const Ctx& ctx, std::string_view text, const Value& v, std::span<const Field> fields,
              std::string_view expecting, F&& take) {
    // Checked before any field is read, so a record in array form with too many elements is
    // refused with the place of the first surplus one. `count` is the array's full length, which
    // may exceed the number of items kept.
    if (v.is_array() && v.count > fields.size()) return ctx.trailing(text, v, fields.size());
    Placed pl{ctx};
    Status s = json::read_record(v, fields, expecting, [&](std::size_t i, const Value& f) { return take(pl, i, f); });
    return pl.finish(std::move(s), v);
}

template <class F>
Status tuple(const Ctx& ctx, std::string_view text, const Value& v, std::size_t size, F&& take) {
    // The shape used to parse `v` has to keep the first `size` elements, because trailing looks at
    // the last of them.
    if (v.is_array() && v.count > size) return ctx.trailing(text, v, size);
    Placed pl{ctx};
    Status s = json::read_tuple(v, size, [&](std::size_t i, const Value& f) { return take(pl, i, f); });
    return pl.finish(std::move(s), v);
}

// `each` must return errors that already have their place, since they go through pass; only an
// error of the list itself is placed here.
template <class F>
Status list(const Ctx& ctx, const Value& v, F&& each) {
    Placed pl{ctx};
    Status s = json::read_list(v, [&](std::size_t i, const Value& e) { return pl.pass(each(i, e)); });
    return pl.finish(std::move(s), v);
}

Status strings(const Ctx& ctx, const Value& v, std::vector<std::string>& out) {
    out.clear();
    return list(ctx, v, [&](std::size_t, const Value& e) -> Status {
        auto s = json::get_string(e);
        if (!s) return ctx.at(std::move(s).error(), e);
        out.push_back(std::move(*s));
        return {};
    });
}

// An entry's index is its position in the array form and also the case number in read_part's
// switch, so table and switch must be changed together. The same holds for the other field tables.
constexpr Field kPartFields[] = {{"mime"}, {"name"}, {"size"}, {"w"}, {"h"}, {"file"}};

Status read_part(const Ctx& ctx, std::string_view text, const Value& v, PartV2& p) {
    return record(ctx, text, v, kPartFields, "struct PartV2", [&](Placed& pl, std::size_t i, const Value& f) -> Status {
        switch (i) {
            case 0: return pl.take(json::get_string(f), p.mime, f);
            case 1: return pl.take(json::get_string(f), p.name, f);
            case 2: return pl.take(json::get_i64(f), p.size, f);
            case 3: return pl.take(json::get_i64(f), p.w, f);
            case 4: return pl.take(json::get_i64(f), p.h, f);
            default: return pl.take(json::get_string(f), p.file, f);
        }
    });
}

// The last four may be missing from a record. New fields belong at the end: inserting one would
// shift the array form and the cases in read_msg.
constexpr Field kMsgFields[] = {{"addresses"},
                                {"sender"},
                                {"body"},
                                {"ts"},
                                {"outbound"},
                                {"read"},
                                {"status"},
                                {"channel"},
                                {"starred", Rule::Default},
                                {"trashed_ts", Rule::Default},
                                {"sub_id", Rule::Default},
                                {"parts", Rule::Default}};

Status read_msg(const Ctx& ctx, std::string_view text, const Value& v, MsgV2& m) {
    // Starts from a fresh message, so nothing from an earlier use of `m` is left in fields this
    // record does not set.
    m = MsgV2{};
    return record(ctx, text, v, kMsgFields, "struct MsgV2", [&](Placed& pl, std::size_t i, const Value& f) -> Status {
        switch (i) {
            // strings places its own errors, hence pass; take would be for a single converted
            // value.
            case 0: return pl.pass(strings(ctx, f, m.addresses));
            case 1: return pl.take(json::get_string(f), m.sender, f);
            case 2: return pl.take(json::get_string(f), m.body, f);
            case 3: return pl.take(json::get_i64(f), m.ts, f);
            case 4: return pl.take(json::get_bool(f), m.outbound, f);
            case 5: return pl.take(json::get_bool(f), m.read, f);
            case 6: return pl.take(json::get_string(f), m.status, f);
            case 7: return pl.take(json::get_string(f), m.channel, f);
            case 8: return pl.take(json::get_bool(f), m.starred, f);
            case 9: return pl.take(json::get_i64(f), m.trashed_ts, f);
            // This number is read as 32 bits, the other number in a message, and those in its
            // parts, as 64.
            case 10: return pl.take(json::get_i32(f), m.sub_id, f);
            default:
                // Index 11, the parts. Each one is added empty and filled in place; if one fails,
                // the half-filled message is dropped with the error by the callers.
                m.parts.clear();
                return pl.pass(list(ctx, f, [&](std::size_t, const Value& e) -> Status {
                    m.parts.emplace_back();
                    return read_part(ctx, text, e, m.parts.back());
                }));
        }
    });
}

constexpr Field kThreadFields[] = {{"addresses"}, {"pinned"},   {"archived"}, {"hidden"},
                                   {"muted_until"}, {"category"}, {"nickname"}, {"accent"},
                                   {"pinned_msg", Rule::Default}};

// Unlike read_msg this does not reset `t` first, so callers must pass a new ThreadV2, as
// read_list_member and thread_batches do.
Status read_thread(const Ctx& ctx, std::string_view text, const Value& v, ThreadV2& t) {
    return record(ctx, text, v, kThreadFields, "struct ThreadV2",
                  [&](Placed& pl, std::size_t i, const Value& f) -> Status {
        switch (i) {
            case 0: return pl.pass(strings(ctx, f, t.addresses));
            case 1: return pl.take(json::get_bool(f), t.pinned, f);
            case 2: return pl.take(json::get_bool(f), t.archived, f);
            case 3: return pl.take(json::get_bool(f), t.hidden, f);
            case 4: return pl.take(json::get_i64(f), t.muted_until, f);
            case 5: return pl.take(json::get_string(f), t.category, f);
            case 6: return pl.take(json::get_string(f), t.nickname, f);
            case 7: return pl.take(json::get_i64(f), t.accent, f);
            default:
                if (f.is_null()) {
                    t.pinned_msg.reset();
                    return {};
                }
                // The pair is gathered aside and stored only when both elements were read, so a
                // failure on the second never leaves half a reference in the thread.
                PinnedRef ref{};
                Status s = tuple(ctx, text, f, 2, [&](Placed& in, std::size_t k, const Value& e) -> Status {
                    return k == 0 ? in.take(json::get_i64(e), ref.first, e) : in.take(json::get_bool(e), ref.second, e);
                });
                if (s) t.pinned_msg = ref;
                // The inner tuple has placed its error already; pass tells the outer record so.
                return pl.pass(std::move(s));
        }
    });
}

Status read_pair(const Ctx& ctx, std::string_view text, const Value& v, TextPair& p) {
    return tuple(ctx, text, v, 2, [&](Placed& pl, std::size_t k, const Value& x) -> Status {
        return pl.take(json::get_string(x), k == 0 ? p.first : p.second, x);
    });
}

// Positions 0, 1 and 2 are the address, the reason and the time, in the order write_data_json puts
// them.
Status read_blocked(const Ctx& ctx, std::string_view text, const Value& v, BlockedRow& b) {
    return tuple(ctx, text, v, 3, [&](Placed& in, std::size_t k, const Value& x) -> Status {
        if (k == 0) return in.take(json::get_string(x), b.address_norm, x);
        if (k == 1) return in.take(json::get_string(x), b.reason, x);
        return in.take(json::get_i64(x), b.added_ts, x);
    });
}

Status read_rule(const Ctx& ctx, std::string_view text, const Value& v, RuleEntry& rule) {
    return tuple(ctx, text, v, 5, [&](Placed& in, std::size_t k, const Value& x) -> Status {
        switch (k) {
            case 0: return in.take(json::get_string(x), rule.field, x);
            case 1: return in.take(json::get_string(x), rule.op, x);
            case 2: return in.take(json::get_string(x), rule.value, x);
            case 3: return in.take(json::get_string(x), rule.action, x);
            default: return in.take(json::get_bool(x), rule.enabled, x);
        }
    });
}

// The order matters three times over: as the array form's positions, as the cases in
// DataReader::open, and for the split at kMessagesField, below which are scalars and from which on
// are lists.
constexpr Field kDataFields[] = {{"format"},  {"version"}, {"created"},   {"app"},       {"messages"},
                                 {"threads"}, {"blocked"}, {"rules"},     {"templates"}, {"settings"}};
constexpr std::size_t kMessagesField = 4;

// What the first look keeps: the four scalars. The lists stay in the text, to be read one
// element at a time.
constexpr json::Shape::Member kDataMembers[] = {
    {"format", nullptr},          {"version", nullptr},        {"created", nullptr},      {"app", nullptr},
    {"messages", &json::kLeaf},   {"threads", &json::kLeaf},   {"blocked", &json::kLeaf}, {"rules", &json::kLeaf},
    {"templates", &json::kLeaf},  {"settings", &json::kLeaf}};
// The same choice for a root written as an array: four values kept, six lists left as leaves. It
// must stay in step with kDataMembers.
constexpr const json::Shape* kDataPositions[] = {nullptr,      nullptr,      nullptr,      nullptr,      &json::kLeaf,
                                                 &json::kLeaf, &json::kLeaf, &json::kLeaf, &json::kLeaf, &json::kLeaf};
constexpr json::Shape kDataShape{kDataMembers, kDataPositions, nullptr};

// A message keeps all its fields (and, in the array form, its whole length).
constexpr json::Shape::Member kMsgMembers[] = {
    {"addresses", nullptr}, {"sender", nullptr},  {"body", nullptr},       {"ts", nullptr},
    {"outbound", nullptr},  {"read", nullptr},    {"status", nullptr},     {"channel", nullptr},
    {"starred", nullptr},   {"trashed_ts", nullptr}, {"sub_id", nullptr}, {"parts", nullptr}};
// One entry for each of the twelve fields. A new field needs an entry here, in kMsgMembers and in
// kMsgFields.
constexpr const json::Shape* kMsgPositions[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr json::Shape kMsgShape{kMsgMembers, kMsgPositions, nullptr};

// So does a thread; the tuples keep their elements by position (and their whole length).
constexpr json::Shape::Member kThreadMembers[] = {
    {"addresses", nullptr}, {"pinned", nullptr},   {"archived", nullptr}, {"hidden", nullptr},  {"muted_until", nullptr},
    {"category", nullptr},  {"nickname", nullptr}, {"accent", nullptr},   {"pinned_msg", nullptr}};
constexpr const json::Shape* kThreadPositions[] = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr};
constexpr json::Shape kThreadShape{kThreadMembers, kThreadPositions, nullptr};
// Shared by the tuples below, each taking as many entries as it has elements. A tuple longer than
// five would need a longer array first.
constexpr const json::Shape* kTuplePositions[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr json::Shape kTuple2{{}, std::span(kTuplePositions, 2), nullptr};
constexpr json::Shape kTuple3{{}, std::span(kTuplePositions, 3), nullptr};
constexpr json::Shape kTuple5{{}, std::span(kTuplePositions, 5), nullptr};

// A list member of data.json left in the text: where it starts in the whole text, and its text.
struct ListText {
    std::size_t base = 0;
    // A view into the caller's text, not a copy: it is good only as long as that text is.
    std::string_view text;
};

// Calls `read(ctx, index, element)` for each element of a list (its syntax and nesting
// checked already with the whole text), each parsed by itself: the memory is that of one
// element, whatever the list's length.
template <class F>
Status each_element(std::string_view full, const ListText& list, const json::Shape& shape, F&& read) {
    json::Options o;
    o.max_depth = kMaxDepth + 2;  // the whole text's nesting was checked already
    const Ctx ctx{full, list.base};
    auto r = json::ElementReader::open(list.text, shape, o);
    // An error in opening the list has no value to point at, so it gets offset 0, the start of the
    // list.
    if (!r) return ctx.at(Error::text(std::move(r).error().message), 0);
    // An error from `read` ends the walk at once; the elements after it are not looked at.
    for (std::size_t i = 0; const json::Document* doc = r->next(); ++i) VELMO_TRY(read(ctx, i, doc->root()));
    return {};
}

// Checks every element of a list with `read_one` and keeps the first `keep` of them in `out`.
template <class T, class Read>
Status read_list_member(std::string_view full, const ListText& list, const json::Shape& shape, std::size_t keep,
                        std::vector<T>& out, Read read_one) {
    out.clear();
    return each_element(full, list, shape, [&](const Ctx& ctx, std::size_t i, const Value& e) -> Status {
        T item{};
        VELMO_TRY(read_one(ctx, list.text, e, item));
        // Items past `keep` are still read and checked, only not stored. With `keep` 2 and five
        // items, the first two are stored, and a fault in the fifth still fails the list.
        if (i < keep) out.push_back(std::move(item));
        return {};
    });
}

}  // namespace

// What a reader needs to go through the lists again after open: views of the text and the position
// in the messages. It holds no copy of the text, so the caller's text must stay alive and
// unchanged while the reader is in use.
struct DataReader::Lists {
    std::string_view full;
    ListText messages;
    ListText threads;
    std::optional<json::ElementReader> reader;  // of the messages
    std::size_t count = 0;

    // Sets the reader to the first message, whether it was used before or not; open and rewind
    // both rely on this.
    Status start() {
        json::Options o;
        o.max_depth = kMaxDepth + 2;  // the whole text's nesting was checked already
        auto r = json::ElementReader::open(messages.text, kMsgShape, o);
        if (!r) return Ctx{full, messages.base}.at(Error::text(std::move(r).error().message), 0);
        reader.emplace(std::move(*r));
        count = reader->size();
        return {};
    }
};

// The special members are defined here because Lists is a complete type only from this point on,
// and destroying what lists_ owns needs that.
DataReader::DataReader() = default;
DataReader::DataReader(DataReader&&) noexcept = default;
DataReader& DataReader::operator=(DataReader&&) noexcept = default;
DataReader::~DataReader() = default;

// The number in the whole list, whatever next has already given out; 0 for a reader that was never
// opened.
std::size_t DataReader::message_count() const { return lists_ ? lists_->count : 0; }

// The first parse checks the syntax of the whole text but keeps only the scalars. The other lists
// are then checked from their text as their fields come up, and the messages last. `keep` limits
// what is stored in data(), not what is checked.
Result<DataReader> DataReader::open(std::string_view text, const ListCounts& keep) {
    json::Options options;
    options.max_depth = kMaxDepth;
    auto doc = json::parse(text, kDataShape, options);
    if (!doc) return std::move(doc).error();
    const Ctx ctx{text, 0};
    DataReader r;
    r.lists_ = std::make_unique<Lists>();
    Lists& lists = *r.lists_;
    lists.full = text;
    DataV2& d = r.data_;
    const Value& root = doc->root();
    VELMO_TRY(record(ctx, text, root, kDataFields, "struct DataV2", [&](Placed& pl, std::size_t i, const Value& f) -> Status {
        if (i < kMessagesField) {
            switch (i) {
                case 0: return pl.take(json::get_string(f), d.format, f);
                case 1: return pl.take(json::get_u32(f), d.version, f);
                case 2: return pl.take(json::get_i64(f), d.created, f);
                default: return pl.take(json::get_string(f), d.app, f);
            }
        }
        // The first parse left the lists as leaves, so their type has to be checked here, before
        // their text is cut out and opened as a list.
        if (!f.is_array()) return pl.pass(ctx.at(json::invalid_type(f, "a sequence"), f));
        // A leaf gives its end but its start must be found: after the key in an object, after the
        // previous element in an array. If the key ends at 60 and `: []` follows, the start is 62,
        // the end 64, and the cut text has 2 characters.
        const std::size_t start =
            value_start(text, root.is_object() ? f.key_end : root.items[i - 1].end);
        const ListText list{start, text.substr(start, f.end - start)};
        switch (i) {
            // The messages are only noted here; they are read after the record is complete.
            case kMessagesField: lists.messages = list; return {};
            case 5:
                // Kept besides being read, because thread_batches goes through all threads again,
                // including those beyond keep.threads.
                lists.threads = list;
                return pl.pass(read_list_member(text, list, kThreadShape, keep.threads, d.threads, read_thread));
            case 6: return pl.pass(read_list_member(text, list, kTuple3, keep.blocked, d.blocked, read_blocked));
            case 7: return pl.pass(read_list_member(text, list, kTuple5, keep.rules, d.rules, read_rule));
            case 8: return pl.pass(read_list_member(text, list, kTuple2, keep.templates, d.templates, read_pair));
            default: return pl.pass(read_list_member(text, list, kTuple2, keep.settings, d.settings, read_pair));
        }
    }));
    VELMO_TRY(lists.start());
    // Every message is read once here, so that a fault anywhere refuses the whole backup
    // before anything is written.
    for (;;) {
        auto next = r.next();
        if (!next) return std::move(next).error();
        if (!next->has_value()) break;
    }
    // The check has used up the reader; this sets it back, so that the caller's first next gives
    // the first message.
    VELMO_TRY(lists.start());
    return r;
}

void DataReader::rewind() {
    // The result can be dropped: the same text was opened with the same options when open
    // succeeded.
    if (lists_) (void)lists_->start();
}

// Three outcomes: an error, a message, or an empty optional at the end of the list. A reader that
// was never opened gives the end at once.
Result<std::optional<MsgV2>> DataReader::next() {
    if (!lists_ || !lists_->reader) return std::optional<MsgV2>();
    const json::Document* doc = lists_->reader->next();
    if (!doc) return std::optional<MsgV2>();
    const Ctx ctx{lists_->full, lists_->messages.base};
    MsgV2 m;
    VELMO_TRY(read_msg(ctx, lists_->messages.text, doc->root(), m));
    return std::optional<MsgV2>(std::move(m));
}

// Reads every thread from the text anew, without moving the position in the messages. With a batch
// of 100, 250 threads arrive as 100, 100 and 50. An error from `take` stops the walk.
Status DataReader::thread_batches(std::size_t batch,
                                  const std::function<Status(const std::vector<ThreadV2>&)>& take) const {
    if (!lists_) return {};
    std::vector<ThreadV2> some;
    // Capped, so that a very large batch size does not reserve memory for threads that may not
    // exist.
    some.reserve(std::min<std::size_t>(batch, 1024));
    VELMO_TRY(each_element(lists_->full, lists_->threads, kThreadShape,
                           [&](const Ctx& ctx, std::size_t, const Value& e) -> Status {
        some.emplace_back();
        VELMO_TRY(read_thread(ctx, lists_->threads.text, e, some.back()));
        if (some.size() < batch) return {};
        VELMO_TRY(take(some));
        // The same vector is used for the next batch, so `take` must copy what it wants to keep.
        some.clear();
        return {};
    }));
    // The last, shorter batch. `take` is not called for an empty one, hence not at all when there
    // are no threads.
    return some.empty() ? Status{} : take(some);
}

// ---- Counting the messages as the text streams by ------------------------------------

namespace {
constexpr std::string_view kMessagesName = "messages";
}  // namespace

// Counts an element at its first character. Clearing want_element_ keeps the rest of it from
// counting again: the three digits of 123 each come here, but only the first adds one.
void MessageCounter::value_start() {
    if (depth_ == 2 && in_messages_ && want_element_) {
        ++count_;
        want_element_ = false;
    }
}

void MessageCounter::key_char(char c) {
    // Stops at nine characters, one more than the name sought has. A longer key such as
    // messages_old is held as messages_, which is enough to differ, and memory stays bounded.
    if (key_.size() <= kMessagesName.size()) key_ += c;  // a longer name never matches
}

// All state is in members, so a piece may end anywhere, even within an escape. Only strings, depth
// and commas are followed; the syntax is not checked, so the count means something only for
// well-formed text.
void MessageCounter::feed(std::string_view piece) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
        if (in_string_) {
            if (escape_) {
                escape_ = false;
                // In a value the escaped character just needs skipping, so that an escaped quote
                // does not end the string. In a key it must be decoded, since a key may spell the
                // name with escapes.
                if (!in_key_) continue;
                const char c = piece[i];
                if (c == 'u') {
                    hex_left_ = 4;
                    hex_ = 0;
                    continue;
                }
                static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
                const std::size_t at = kFrom.find(c);
                // The two tables match by position. An unknown escape becomes a zero character,
                // which cannot be part of the name and so rules the key out.
                key_char(at == std::string_view::npos ? '\0' : kTo[at]);
                continue;
            }
            if (in_key_ && hex_left_ > 0) {
                hex_ = hex_ * 16 + static_cast<uint32_t>(std::max(text::hex_digit(piece[i]), 0));
                // Four digits make one character: 006d gives 6 * 16 + 13 = 109, the letter m, so a
                // key that starts with that escape can still match. Anything beyond ASCII becomes
                // a zero character and rules the key out.
                if (--hex_left_ == 0) key_char(hex_ < 0x80 ? static_cast<char>(hex_) : '\0');
                continue;
            }
            if (!in_key_) {
                // Most of a text is inside strings: on to the next quote or backslash.
                const std::size_t stop = piece.find_first_of("\"\\", i);
                // The string goes on in the next piece; in_string_ stays set, so feed resumes
                // inside it.
                if (stop == std::string_view::npos) return;
                i = stop;
            }
            const char c = piece[i];
            if (c == '\\') {
                escape_ = true;
            } else if (c == '"') {
                in_string_ = false;
                if (in_key_) {
                    in_key_ = false;
                    // Holds until the next key at the top level, so it still applies when the
                    // value's opening bracket arrives, even in a later piece.
                    messages_next_ = key_ == kMessagesName;
                }
            } else {
                // Reached only within a key: elsewhere the search above stops at nothing but a
                // quote or a backslash.
                key_char(c);
            }
            continue;
        }
        const char c = piece[i];
        switch (c) {
            case ' ':
            case '\t':
            case '\n':
            case '\r':
            case ':': break;
            case '"':
                // Only keys of the root object are gathered. In a root array expect_key_ is never
                // set, and keys deeper down are treated like other strings.
                if (depth_ == 1 && expect_key_) {
                    in_key_ = true;
                    expect_key_ = false;
                    key_.clear();
                    hex_left_ = 0;
                } else {
                    value_start();
                }
                in_string_ = true;
                break;
            case '{':
            case '[':
                // Must come before the depth is raised: a bracket met at depth 2 is itself an
                // element of the list.
                value_start();
                if (depth_ == 0) {
                    root_array_ = c == '[';
                    expect_key_ = c == '{';
                    root_index_ = 0;
                } else if (depth_ == 1) {
                    // A root array has no names, so the messages are known by index 4, the same as
                    // kMessagesField. A value that is not an array is not counted.
                    in_messages_ = c == '[' && (root_array_ ? root_index_ == 4 : messages_next_);
                    // The first element has no comma before it, so it is awaited from the bracket
                    // on. An empty list closes before any value starts and counts 0.
                    want_element_ = true;
                }
                ++depth_;
                break;
            case '}':
            case ']':
                // Tested before the depth falls: a bracket closing at depth 2 ends the list
                // itself, one at a greater depth only something inside an element.
                if (depth_ == 2) in_messages_ = false;
                // The check keeps surplus closing brackets from taking the depth below zero.
                if (depth_ > 0) --depth_;
                break;
            case ',':
                if (depth_ == 1) {
                    if (root_array_)
                        ++root_index_;
                    else
                        expect_key_ = true;
                } else if (depth_ == 2 && in_messages_) {
                    want_element_ = true;
                }
                break;
            default: value_start(); break;  // a number, true, false or null
        }
    }
}

// Builds the whole record in memory. The messages are parsed twice, once by the check in open and
// once here to be kept, so this suits small texts better than large ones.
Result<DataV2> read_data_json(std::string_view text) {
    auto r = DataReader::open(text);
    if (!r) return std::move(r).error();
    DataV2 d = r->data();
    d.messages.reserve(r->message_count());
    for (;;) {
        auto m = r->next();
        if (!m) return std::move(m).error();
        if (!m->has_value()) break;
        d.messages.push_back(std::move(**m));
    }
    return d;
}

}  // namespace velmo_core::backup2
