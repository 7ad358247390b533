// The relay's messages: writing a Req, reading a Resp, and an answer's display form.
#include <array>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "plus/client.hpp"

namespace velmo_plus {

namespace json = velmo_core::json;

namespace {

// Indexed by value.index() in Req::to_json, so the order must be that of the alternatives in
// Req::Variant. Two names swapped here would still compile and would send a request under the
// wrong tag.
constexpr std::array<std::string_view, 16> kReqNames = {
    "Hello", "Enrol", "Lookup", "Send", "Subscribe", "SimSms", "Ack", "Ping",
    "EnrolAlso", "Devices", "SetLabel", "Revoke", "PresignUpload", "PresignDownload", "BlobDone", "RelayInfo"};
// Catches an alternative added without a name, or the reverse. It compares counts only, not order.
static_assert(kReqNames.size() == std::variant_size_v<Req::Variant>);

// A name's position here is the index of its reader in kReaders, so the order must be that of
// Resp::Variant. A name out of place would have an answer read as another kind.
constexpr std::array<std::string_view, 12> kRespNames = {"Welcome", "Enrolled", "Entries", "Queued",
                                                         "Deliver", "Pong",     "Devices", "Done",
                                                         "Upload",  "Download", "Relay",   "Err"};
static_assert(kRespNames.size() == std::variant_size_v<Resp::Variant>);

// ---- Writing ----

void field(std::string& out, std::string_view name, std::string_view value) {
    // The leading comma needs no check for a first field, because Req::to_json has already written
    // the "t" member. The name goes out unescaped, so it must be a literal that needs no JSON
    // escaping; the value is left to write_string.
    out += ",\"";
    out += name;
    out += "\":";
    json::write_string(out, value);
}

// Takes the numbers, written without quotes. A signed argument would convert silently, and a
// negative one would become a huge value.
void field(std::string& out, std::string_view name, uint64_t value) {
    out += ",\"";
    out += name;
    out += "\":";
    json::write_uint(out, value);
}

// Requests without fields still need an overload, since the visit in Req::to_json must compile for
// each alternative. They add nothing, so a Ping becomes {"t":"Ping"}.
void fields(std::string&, const Req::Subscribe&) {}
void fields(std::string&, const Req::Ping&) {}
void fields(std::string&, const Req::Devices&) {}
void fields(std::string&, const Req::RelayInfo&) {}
void fields(std::string& out, const Req::Hello& r) { field(out, "proto", r.proto); }
void fields(std::string& out, const Req::Enrol& r) {
    field(out, "number", r.number);
    field(out, "token", r.token);
}
void fields(std::string& out, const Req::Lookup& r) { field(out, "prefix", r.prefix); }
void fields(std::string& out, const Req::Send& r) {
    field(out, "id", r.id);
    field(out, "to", r.to);
    field(out, "blob", r.blob);
}
void fields(std::string& out, const Req::SimSms& r) {
    field(out, "from", r.from);
    field(out, "token", r.token);
}
void fields(std::string& out, const Req::Ack& r) { field(out, "id", r.id); }
void fields(std::string& out, const Req::EnrolAlso& r) {
    field(out, "number", r.number);
    field(out, "token", r.token);
}
void fields(std::string& out, const Req::SetLabel& r) { field(out, "label", r.label); }
void fields(std::string& out, const Req::Revoke& r) { field(out, "id", r.id); }
void fields(std::string& out, const Req::PresignUpload& r) {
    field(out, "size", r.size);
    field(out, "route", r.route);
    // The key is written in both cases: an absent recipient becomes an explicit null instead of a
    // missing field.
    if (r.to) field(out, "to", *r.to);
    else out += ",\"to\":null";
}
void fields(std::string& out, const Req::PresignDownload& r) { field(out, "object", r.object); }
void fields(std::string& out, const Req::BlobDone& r) { field(out, "object", r.object); }

// ---- Reading ----

// Reads one record's fields; an error names the place of the value that failed, or of
// the object's end for a missing or repeated field.
class Reader {
public:
    // Keeps a reference, so the document must outlive the reader; parse_resp holds both as locals,
    // the document declared first.
    explicit Reader(const json::Document& doc) : doc_(doc) {}

    // Calls take with a field's position in the fields table and its value. The callbacks choose
    // the target member by that position, so a table and its callback must change together.
    template <class Take>
    Status record(const json::Value& v, std::span<const json::Field> fields, std::string_view name, Take&& take) {
        if (!v.is_object()) return placed(json::invalid_type(v, name), v.end);
        // Zero means that no callback has failed. It cannot be confused with a real place, because
        // a value inside an object ends after the opening brace.
        std::size_t failed_at = 0;
        auto st = json::read_record(v, fields, name, [&](std::size_t i, const json::Value& x) -> Status {
            auto r = take(i, x);
            if (!r) failed_at = x.end;
            return r;
        });
        // With a failed callback the error points at the end of that value. Otherwise read_record
        // itself objected, and the end of the whole object is the best place to name.
        if (!st) return placed(std::move(st).error(), failed_at ? failed_at : v.end);
        return {};
    }

    // Assigns out only on success; on an error the target keeps what it had.
    Status str(const json::Value& v, std::string& out) {
        auto s = json::get_string(v);
        if (!s) return std::move(s).error();
        out = std::move(*s);
        return {};
    }
    Status i64(const json::Value& v, int64_t& out) {
        auto x = json::get_i64(v);
        if (!x) return std::move(x).error();
        out = *x;
        return {};
    }

private:
    // Nested records pass their errors outward through each enclosing record. The innermost one
    // adds the place and the outer ones see the marker text and leave it alone, so a bad tag in an
    // Entry is reported where it stands and not also at the end of the list.
    velmo_core::Error placed(velmo_core::Error e, std::size_t offset) {
        // Errors of nested records already carry their place.
        if (e.message.find(" at line ") == std::string::npos) e.message += doc_.at(offset);
        return e;
    }
    const json::Document& doc_;
};

using json::Field;

Status read_variant(Reader& r, const json::Value& v, Resp::Welcome& x) {
    // With a single field the callback can ignore the position. The other one-field readers below
    // do the same.
    static constexpr Field f[] = {{"dir_key"}};
    return r.record(v, f, "struct variant Resp::Welcome", [&](std::size_t, const json::Value& e) { return r.str(e, x.dir_key); });
}
Status read_variant(Reader& r, const json::Value& v, Resp::Enrolled& x) {
    static constexpr Field f[] = {{"tag"}};
    return r.record(v, f, "struct variant Resp::Enrolled", [&](std::size_t, const json::Value& e) { return r.str(e, x.tag); });
}
Status read_variant(Reader& r, const json::Value& v, Resp::Queued& x) {
    static constexpr Field f[] = {{"id"}};
    return r.record(v, f, "struct variant Resp::Queued", [&](std::size_t, const json::Value& e) { return r.str(e, x.id); });
}
Status read_variant(Reader& r, const json::Value& v, Resp::Err& x) {
    static constexpr Field f[] = {{"why"}};
    return r.record(v, f, "struct variant Resp::Err", [&](std::size_t, const json::Value& e) { return r.str(e, x.why); });
}
Status read_variant(Reader& r, const json::Value& v, Resp::Deliver& x) {
    static constexpr Field f[] = {{"id"}, {"from"}, {"blob"}, {"ts"}, {"age_ms"}};
    return r.record(v, f, "struct variant Resp::Deliver", [&](std::size_t i, const json::Value& e) -> Status {
        // The cases follow the order of f, with default standing for position 4, age_ms. The first
        // three members are all strings, so the compiler would not notice if the table were
        // reordered without the switch.
        switch (i) {
        case 0: return r.str(e, x.id);
        case 1: return r.str(e, x.from);
        case 2: return r.str(e, x.blob);
        case 3: return r.i64(e, x.ts);
        default: return r.i64(e, x.age_ms);
        }
    });
}
Status read_variant(Reader& r, const json::Value& v, Resp::Upload& x) {
    static constexpr Field f[] = {{"object"}, {"put_url"}, {"expires"}};
    return r.record(v, f, "struct variant Resp::Upload", [&](std::size_t i, const json::Value& e) -> Status {
        // Positions 0 and 1 are strings; what remains is position 2, the number.
        if (i == 0) return r.str(e, x.object);
        if (i == 1) return r.str(e, x.put_url);
        return r.i64(e, x.expires);
    });
}
Status read_variant(Reader& r, const json::Value& v, Resp::Download& x) {
    static constexpr Field f[] = {{"get_url"}, {"expires"}};
    return r.record(v, f, "struct variant Resp::Download", [&](std::size_t i, const json::Value& e) -> Status {
        if (i == 0) return r.str(e, x.get_url);
        return r.i64(e, x.expires);
    });
}
Status read_variant(Reader& r, const json::Value& v, Resp::Relay& x) {
    static constexpr Field f[] = {{"addr"}, {"pin"}};
    return r.record(v, f, "struct variant Resp::Relay", [&](std::size_t i, const json::Value& e) {
        return r.str(e, i == 0 ? x.addr : x.pin);
    });
}
// The empty table gives the callback nothing to store. Going through record keeps the object check
// and the error form of the other kinds.
Status read_variant(Reader& r, const json::Value& v, Resp::Pong&) {
    return r.record(v, {}, "unit variant Resp::Pong", [](std::size_t, const json::Value&) -> Status { return {}; });
}
Status read_variant(Reader& r, const json::Value& v, Resp::Done&) {
    return r.record(v, {}, "unit variant Resp::Done", [](std::size_t, const json::Value&) -> Status { return {}; });
}
Status read_variant(Reader& r, const json::Value& v, Resp::Entries& x) {
    static constexpr Field f[] = {{"items"}};
    return r.record(v, f, "struct variant Resp::Entries", [&](std::size_t, const json::Value& list) {
        return json::read_list(list, [&](std::size_t, const json::Value& e) {
            static constexpr Field ef[] = {{"tag"}, {"device"}};
            // The element is appended first and filled in place. The reference to it stays valid
            // because nothing else is appended until this record is done. If reading fails, a
            // half-filled element remains, but read_kind then drops the whole list.
            x.items.emplace_back();
            Entry& item = x.items.back();
            return r.record(e, ef, "struct Entry", [&](std::size_t i, const json::Value& s) {
                return r.str(s, i == 0 ? item.tag : item.device);
            });
        });
    });
}
Status read_variant(Reader& r, const json::Value& v, Resp::Devices& x) {
    static constexpr Field f[] = {{"items"}};
    return r.record(v, f, "struct variant Resp::Devices", [&](std::size_t, const json::Value& list) {
        return json::read_list(list, [&](std::size_t, const json::Value& e) {
            static constexpr Field df[] = {{"id"}, {"label"}, {"added_ts"}};
            x.items.emplace_back();
            DeviceInfo& item = x.items.back();
            return r.record(e, df, "struct DeviceInfo", [&](std::size_t i, const json::Value& s) -> Status {
                // The number at position 2 is taken first, which leaves the two strings for the
                // line below.
                if (i == 2) return r.i64(s, item.added_ts);
                return r.str(s, i == 0 ? item.id : item.label);
            });
        });
    });
}

// One instance per alternative, all with the same signature so that they fit in one table. The
// fields are read into a local value that moves into out only on success, so a failed read leaves
// out as it was.
template <std::size_t I>
Status read_kind(Reader& r, const json::Value& v, Resp& out) {
    std::variant_alternative_t<I, Resp::Variant> kind;
    VELMO_TRY(read_variant(r, v, kind));
    out.value.emplace<I>(std::move(kind));
    return {};
}

using ReadKind = Status (*)(Reader&, const json::Value&, Resp&);
// Expands the indexes 0, 1, 2 and so on into one function pointer each, in the order of the
// variant.
template <std::size_t... I>
constexpr std::array<ReadKind, sizeof...(I)> make_readers(std::index_sequence<I...>) {
    return {&read_kind<I>...};
}
// Sized by the variant itself, and kRespNames is asserted to have the same size, so an index found
// in the names is also in range here.
constexpr auto kReaders = make_readers(std::make_index_sequence<std::variant_size_v<Resp::Variant>>{});

// ---- Display ----

// How many characters of a service's text an error text quotes.
constexpr std::size_t kShownChars = 200;

// Strings from an answer reach the display text through this function, which puts them in quotes
// and applies the length limit.
void show(std::string& out, std::string_view s) { out += velmo_core::text::quote_outside(s, '"', kShownChars); }

// Builds text such as A { n: 5, m: 6 } from chained calls: the constructor writes the name, each
// call adds one field, and done closes the brace. Without fields only the name remains.
class Display {
public:
    explicit Display(std::string_view name) { out_ += name; }
    Display& str(std::string_view name, std::string_view v) {
        sep(name);
        show(out_, v);
        return *this;
    }
    Display& num(std::string_view name, int64_t v) {
        sep(name);
        out_ += std::to_string(v);
        return *this;
    }
    // Adds the text as it is, for values already in display form such as the result of shown_list;
    // str would quote them a second time.
    Display& raw(std::string_view name, std::string_view v) {
        sep(name);
        out_ += v;
        return *this;
    }
    // Moves the text out, so it must be the last call on the object.
    std::string done() {
        if (any_) out_ += " }";
        return std::move(out_);
    }

private:
    void sep(std::string_view name) {
        // The first field opens the brace and later ones are separated by commas; any_ also tells
        // done whether there is a brace to close.
        out_ += any_ ? ", " : " { ";
        any_ = true;
        out_ += name;
        out_ += ": ";
    }
    std::string out_;
    bool any_ = false;
};

// This overload and the next must stay above shown_list. Its call to shown finds them by ordinary
// lookup at the template's definition, since argument-dependent lookup does not look into an
// unnamed namespace.
std::string shown(const Entry& e) { return Display("Entry").str("tag", e.tag).str("device", e.device).done(); }
std::string shown(const DeviceInfo& d) {
    return Display("DeviceInfo").str("id", d.id).str("label", d.label).num("added_ts", d.added_ts).done();
}
// Joins the elements with commas inside brackets; an empty list gives [].
template <class T>
std::string shown_list(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += shown(items[i]);
    }
    return out + "]";
}

// From here on there is one overload for each alternative of Resp::Variant, which the visit in
// Resp::display requires.
std::string shown(const Resp::Welcome& x) { return Display("Welcome").str("dir_key", x.dir_key).done(); }
std::string shown(const Resp::Enrolled& x) { return Display("Enrolled").str("tag", x.tag).done(); }
std::string shown(const Resp::Entries& x) { return Display("Entries").raw("items", shown_list(x.items)).done(); }
std::string shown(const Resp::Queued& x) { return Display("Queued").str("id", x.id).done(); }
std::string shown(const Resp::Deliver& x) {
    return Display("Deliver").str("id", x.id).str("from", x.from).str("blob", x.blob).num("ts", x.ts)
        .num("age_ms", x.age_ms).done();
}
std::string shown(const Resp::Pong&) { return "Pong"; }
std::string shown(const Resp::Devices& x) { return Display("Devices").raw("items", shown_list(x.items)).done(); }
std::string shown(const Resp::Done&) { return "Done"; }
std::string shown(const Resp::Upload& x) {
    return Display("Upload").str("object", x.object).str("put_url", x.put_url).num("expires", x.expires).done();
}
std::string shown(const Resp::Download& x) {
    return Display("Download").str("get_url", x.get_url).num("expires", x.expires).done();
}
std::string shown(const Resp::Relay& x) { return Display("Relay").str("addr", x.addr).str("pin", x.pin).done(); }
std::string shown(const Resp::Err& x) { return Display("Err").str("why", x.why).done(); }

}  // namespace

// Shares the length limit of the display form but passes no quote character, so the reason can
// stand inside a sentence.
std::string Resp::Err::text() const { return velmo_core::text::escape_outside(why, kShownChars); }

// Writes the tag first, then lets the matching fields overload append the rest. An Ack with id a1
// becomes {"t":"Ack","id":"a1"}.
std::string Req::to_json() const {
    std::string out;
    // Only saves reallocations for short requests; longer ones grow the string as usual.
    out.reserve(128);
    out += "{\"t\":\"";
    out += kReqNames[value.index()];
    out += '"';
    std::visit([&](const auto& r) { fields(out, r); }, value);
    out += '}';
    return out;
}

std::string Resp::display() const {
    return std::visit([](const auto& r) { return shown(r); }, value);
}

namespace client {

// Works in two stages: the "t" member selects the kind, then that kind's reader goes over the same
// root object for its fields. The first failure ends the reading and is returned as the error.
Result<Resp> parse_resp(std::string_view plaintext) {
    json::Options opt;
    opt.max_depth = 128;
    auto doc = json::parse(plaintext, opt);
    if (!doc) return std::move(doc).error();
    const json::Value& root = doc->root();
    // Checked before the tag lookup; the place is appended by hand because no Reader exists yet.
    if (!root.is_object())
        return velmo_core::Error::text(json::invalid_type(root, "internally tagged enum Resp").message +
                                       doc->at(root.end));
    auto tag = json::find_tag(root, "t", "internally tagged enum Resp", &*doc);
    if (!tag) return std::move(tag).error();
    // Turns the tag into its position in kRespNames; a tag that is not in the list ends here with
    // an error, before the table lookup below.
    auto index = json::variant_index(*tag->value, kRespNames, false, &*doc);
    if (!index) return std::move(index).error();
    Reader reader(*doc);
    Resp out;
    VELMO_TRY(kReaders[*index](reader, root, out));
    return out;
}

// Decodes byte i from the digits at 2i and 2i+1. For "a1f", i = 0 gives 0xa1, while i = 1 would
// need a fourth digit and gives none. The end of the text, an odd last digit and a character that
// is not hex all give the same empty result.
std::optional<uint8_t> next_hex_byte(std::string_view hex, std::size_t i) {
    if (2 * i + 1 >= hex.size()) return std::nullopt;
    const int hi = velmo_core::text::hex_digit(hex[2 * i]);
    const int lo = velmo_core::text::hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: for "a1" that is 10 << 4 | 1 = 161.
    return static_cast<uint8_t>(hi << 4 | lo);
}

std::string io_error_text(const velmo_platform::socket::IoError& e) { return e.message(); }

}  // namespace client

// Reduces a phone number to its last nine digits, so that forms with different prefixes compare
// equal: "+12 345 678 901" and "0345 678 901" both give 345678901. Numbers that differ only before
// those nine digits therefore share a key. Fewer digits are returned whole, and text without
// digits gives an empty key.
std::string number_key(std::string_view number) {
    std::string digits;
    // Keeps ASCII digits only, so spaces, signs and brackets drop out, whatever the locale.
    for (char c : number)
        if (c >= '0' && c <= '9') digits += c;
    return digits.size() > 9 ? digits.substr(digits.size() - 9) : digits;
}

}  // namespace velmo_plus
