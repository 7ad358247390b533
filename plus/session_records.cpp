// The stored form of Chat, Session and Skipped, and their small operations.
#include <algorithm>

#include "core/json.hpp"
#include "plus/session.hpp"

namespace velmo_plus::session {

namespace crypto = velmo_core::crypto;
namespace json = velmo_core::json;

// ---- Writing ----

namespace {

// Bytes are stored as decimal numbers, so {1, 0, 255} becomes [1,0,255]. read_bytes expects
// exactly N of them back.
template <std::size_t N>
void write_bytes(std::string& out, const std::array<uint8_t, N>& b) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ',';
        json::write_uint(out, b[i]);
    }
    out += ']';
}

// An empty value is written as null and its name stays in the record; read_opt_bytes turns null
// back into an empty optional.
template <std::size_t N>
void write_opt_bytes(std::string& out, const std::optional<std::array<uint8_t, N>>& b) {
    if (b) write_bytes(out, *b);
    else out += "null";
}

void write_opt_int(std::string& out, const std::optional<int64_t>& v) {
    if (v) json::write_int(out, *v);
    else out += "null";
}

void write_skipped(std::string& out, const Skipped& k) {
    out += "{\"dh\":";
    write_bytes(out, k.dh);
    out += ",\"n\":";
    json::write_uint(out, k.n);
    out += ",\"mk\":";
    write_bytes(out, k.mk);
    out += '}';
}

// The names must match the table in read_session, and a new field needs an entry in both. Numbers
// and flags are written as they stand, so a reloaded session continues at the same ns, nr and pn
// instead of using a message key twice.
void write_session(std::string& out, const Session& s) {
    out += "{\"id\":";
    write_bytes(out, s.id);
    out += ",\"gen\":";
    json::write_uint(out, s.gen);
    out += ",\"initiator\":";
    json::write_bool(out, s.initiator);
    out += ",\"created_ms\":";
    json::write_int(out, s.created_ms);
    out += ",\"retired_ms\":";
    write_opt_int(out, s.retired_ms);
    out += ",\"confirmed\":";
    json::write_bool(out, s.confirmed);
    out += ",\"count\":";
    json::write_uint(out, s.count);
    out += ",\"rk\":";
    write_bytes(out, s.rk);
    out += ",\"dhs\":";
    write_bytes(out, s.dhs);
    out += ",\"dhs_pub\":";
    write_bytes(out, s.dhs_pub);
    out += ",\"dhr\":";
    write_bytes(out, s.dhr);
    out += ",\"cks\":";
    write_opt_bytes(out, s.cks);
    out += ",\"ckr\":";
    write_opt_bytes(out, s.ckr);
    out += ",\"ns\":";
    json::write_uint(out, s.ns);
    out += ",\"nr\":";
    json::write_uint(out, s.nr);
    out += ",\"pn\":";
    json::write_uint(out, s.pn);
    out += ",\"skipped\":[";
    for (std::size_t i = 0; i < s.skipped.size(); ++i) {
        if (i) out += ',';
        write_skipped(out, s.skipped[i]);
    }
    out += "],\"prekey\":";
    json::write_bool(out, s.prekey);
    out += '}';
}

}  // namespace

std::string Chat::to_json() const {
    std::string out;
    // About 4 characters a byte: size the text once.
    std::size_t guess = 256 + dead.size() * 64;
    // A 32-byte key takes at most 32 * 3 digits, 31 commas and 2 brackets, 129 characters. A
    // session holds up to six of them, about 774, plus its id, numbers and names; a kept key holds
    // two, about 258, plus its number and names. This is an estimate, not a limit: the string
    // still grows if it is exceeded.
    for (const Session& s : sessions) guess += 1200 + s.skipped.size() * 300;
    out.reserve(guess);
    // The text carries root keys, chain keys and private keys as plain numbers, so it is as secret
    // as the Chat itself.
    out += "{\"current\":";
    write_opt_bytes(out, current);
    out += ",\"sessions\":[";
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (i) out += ',';
        write_session(out, sessions[i]);
    }
    out += "],\"dead\":[";
    for (std::size_t i = 0; i < dead.size(); ++i) {
        if (i) out += ',';
        write_bytes(out, dead[i]);
    }
    out += "],\"max_gen\":";
    json::write_uint(out, max_gen);
    out += ",\"needs_new\":";
    json::write_bool(out, needs_new);
    out += ",\"last_control_ms\":";
    write_opt_int(out, last_control_ms);
    out += ",\"my_prekey\":";
    // A pair without names: private key first, then public key. from_json tells the two apart by
    // position alone.
    if (my_prekey) {
        out += '[';
        write_bytes(out, my_prekey->private_key);
        out += ',';
        write_bytes(out, my_prekey->public_key);
        out += ']';
    } else {
        out += "null";
    }
    out += ",\"peer_prekey\":";
    write_opt_bytes(out, peer_prekey);
    out += '}';
    return out;
}

// ---- Reading ----

namespace {

// Only success or failure of a read reaches anyone, so the texts are short.
velmo_core::Error invalid(std::string_view what) { return velmo_core::Error::text(std::string(what)); }

template <std::size_t N>
Status read_bytes(const json::Value& v, std::array<uint8_t, N>& out) {
    // The count is checked before the loop, because items is indexed up to N with no other bound.
    // A shorter or longer list is refused, not padded or cut.
    if (!v.is_array() || v.count != N) return invalid("a byte string of the wrong form");
    for (std::size_t i = 0; i < N; ++i) {
        auto b = json::uint_value(v.items[i]);
        // Without this test the cast would fold 256 to 0 and accept a damaged key.
        if (!b || *b > 255) return invalid("a byte out of range");
        out[i] = static_cast<uint8_t>(*b);
    }
    return {};
}

template <std::size_t N>
Status read_opt_bytes(const json::Value& v, std::optional<std::array<uint8_t, N>>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    // The optional is filled before the bytes are read, so after a failure it holds a partly
    // written array. That does no harm as long as the caller drops the whole record, as from_json
    // does.
    out.emplace();
    return read_bytes(v, *out);
}

// This and the next three readers write out only when the value was read, so a failed read leaves
// the field as it was.
Status read_u32(const json::Value& v, uint32_t& out) {
    auto x = json::get_u32(v);
    if (!x) return std::move(x).error();
    out = *x;
    return {};
}

Status read_i64(const json::Value& v, int64_t& out) {
    auto x = json::get_i64(v);
    if (!x) return std::move(x).error();
    out = *x;
    return {};
}

Status read_opt_i64(const json::Value& v, std::optional<int64_t>& out) {
    auto x = json::get_opt_i64(v);
    if (!x) return std::move(x).error();
    out = *x;
    return {};
}

Status read_bool(const json::Value& v, bool& out) {
    auto x = json::get_bool(v);
    if (!x) return std::move(x).error();
    out = *x;
    return {};
}

// Records are objects only.
template <class Take>
Status read_object(const json::Value& v, std::span<const json::Field> fields, std::string_view name,
                   Take&& take) {
    // The form is tested first, so a value of another kind is reported as a wrong type under the
    // record's name. After that take receives each field's index in fields together with its
    // value.
    if (!v.is_object()) return json::invalid_type(v, name);
    return json::read_record(v, fields, name, std::forward<Take>(take));
}

Status read_skipped(const json::Value& v, Skipped& k) {
    static constexpr json::Field kFields[] = {{"dh"}, {"n"}, {"mk"}};
    return read_object(v, kFields, "struct Skipped", [&](std::size_t i, const json::Value& x) -> Status {
        // The case numbers are positions in kFields, and default stands for the last one, mk.
        switch (i) {
        case 0: return read_bytes(x, k.dh);
        case 1: return read_u32(x, k.n);
        default: return read_bytes(x, k.mk);
        }
    });
}

Status read_session(const json::Value& v, Session& s) {
    using json::Rule;
    // The switch below goes by position in this table: id is 0, skipped is 16, and prekey, at 17,
    // is the default. A field inserted in the middle shifts every later case; one added at the end
    // needs prekey to get its own case 17. The names must stay those of write_session.
    static constexpr json::Field kFields[] = {
        {"id"}, {"gen"}, {"initiator"}, {"created_ms"}, {"retired_ms", Rule::Optional}, {"confirmed"},
        {"count"}, {"rk"}, {"dhs"}, {"dhs_pub"}, {"dhr"}, {"cks", Rule::Optional}, {"ckr", Rule::Optional},
        {"ns"}, {"nr"}, {"pn"}, {"skipped"}, {"prekey", Rule::Optional}};
    return read_object(v, kFields, "struct Session", [&](std::size_t i, const json::Value& x) -> Status {
        switch (i) {
        case 0: return read_bytes(x, s.id);
        case 1: return read_u32(x, s.gen);
        case 2: return read_bool(x, s.initiator);
        case 3: return read_i64(x, s.created_ms);
        case 4: return read_opt_i64(x, s.retired_ms);
        case 5: return read_bool(x, s.confirmed);
        case 6: return read_u32(x, s.count);
        case 7: return read_bytes(x, s.rk);
        case 8: return read_bytes(x, s.dhs);
        case 9: return read_bytes(x, s.dhs_pub);
        case 10: return read_bytes(x, s.dhr);
        case 11: return read_opt_bytes(x, s.cks);
        case 12: return read_opt_bytes(x, s.ckr);
        case 13: return read_u32(x, s.ns);
        case 14: return read_u32(x, s.nr);
        case 15: return read_u32(x, s.pn);
        case 16:
            return json::read_list(x, [&](std::size_t, const json::Value& e) -> Status {
                // The element is added first and filled in place, which avoids a second copy of
                // its key. The order of the list is kept, and it matters: skip_to drops from the
                // front as the oldest.
                s.skipped.emplace_back();
                return read_skipped(e, s.skipped.back());
            });
        default: return read_bool(x, s.prekey);
        }
    });
}

}  // namespace

// Rebuilds what to_json wrote, all or nothing. Only the form is checked, not how the parts fit
// together: current may name an id that is not in sessions. The session code then acts as if there
// were no current session, and prune clears the id.
Result<Chat> Chat::from_json(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::move(doc).error();
    using json::Rule;
    static constexpr json::Field kFields[] = {{"current", Rule::Optional}, {"sessions"},
                                              {"dead"},                    {"max_gen"},
                                              {"needs_new"},               {"last_control_ms", Rule::Optional},
                                              {"my_prekey", Rule::Optional}, {"peer_prekey", Rule::Optional}};
    Chat c;
    auto st = read_object(doc->root(), kFields, "struct Chat", [&](std::size_t i, const json::Value& x) -> Status {
        switch (i) {
        case 0: return read_opt_bytes(x, c.current);
        case 1:
            return json::read_list(x, [&](std::size_t, const json::Value& e) -> Status {
                // Each session is read straight into its place in the list, so its keys are not
                // copied from a temporary.
                c.sessions.emplace_back();
                return read_session(e, c.sessions.back());
            });
        case 2:
            return json::read_list(x, [&](std::size_t, const json::Value& e) -> Status {
                c.dead.emplace_back();
                return read_bytes(e, c.dead.back());
            });
        case 3: return read_u32(x, c.max_gen);
        case 4: return read_bool(x, c.needs_new);
        case 5: return read_opt_i64(x, c.last_control_ms);
        case 6:
            // Null leaves my_prekey empty. The test comes before emplace(), since an engaged but
            // blank pair would make ratchet_decrypt accept starts that use a prekey.
            if (x.is_null()) return {};
            c.my_prekey.emplace();
            return json::read_tuple(x, 2, [&](std::size_t j, const json::Value& e) -> Status {
                // Position 0 is the private key and 1 the public key, as to_json writes them.
                return read_bytes(e, j == 0 ? c.my_prekey->private_key : c.my_prekey->public_key);
            });
        default: return read_opt_bytes(x, c.peer_prekey);
        }
    });
    // On an error the partly filled c is destroyed here, and its destructor wipes a private prekey
    // that was already read.
    if (!st) return std::move(st).error();
    return c;
}

// ---- Small operations ----

Chat::~Chat() {
    // Only our own prekey needs this here. The sessions look after their keys themselves, and the
    // ids and the peer's prekey are public.
    if (my_prekey) crypto::wipe(my_prekey->private_key);
}

bool Chat::operator==(const Chat& o) const {
    // The two has_value() results are compared first, so o.my_prekey is read only when both sides
    // hold a pair. Two empty ones count as equal.
    const bool prekeys_equal =
        my_prekey.has_value() == o.my_prekey.has_value() &&
        (!my_prekey || (my_prekey->private_key == o.my_prekey->private_key &&
                        my_prekey->public_key == o.my_prekey->public_key));
    return current == o.current && sessions == o.sessions && dead == o.dead && max_gen == o.max_gen &&
           needs_new == o.needs_new && last_control_ms == o.last_control_ms && prekeys_equal &&
           peer_prekey == o.peer_prekey;
}

// Gives an index, not a pointer, and it holds only until sessions changes: an erase in prune
// shifts the later entries. An unknown id or an empty list gives nothing.
std::optional<std::size_t> Chat::find_session(const Id16& id) const {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        // Every id is compared in full; the first match wins.
        if (crypto::equal(sessions[i].id, id) && !found) found = i;
    }
    return found;
}

// Tells whether prune has dropped a session with this id. ratchet_decrypt asks before accepting a
// start, so a late or repeated start message cannot bring a dropped session back. Only the newest
// kMaxDead ids are remembered after a prune.
bool Chat::is_dead(const Id16& id) const {
    bool found = false;
    // |= evaluates the comparison even after a match, so the whole list is walked each time, as in
    // find_session.
    for (const Id16& d : dead) found |= crypto::equal(d, id);
    return found;
}

}  // namespace velmo_plus::session
