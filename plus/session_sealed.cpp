// Sealed messages: the Envelope and its padding, and the three store operations that
// seal and open them.
#include "core/json.hpp"
#include "platform/clock.hpp"
#include "plus/session.hpp"

namespace velmo_plus::session {

namespace crypto = velmo_core::crypto;
namespace json = velmo_core::json;

// Writes the keys by hand in a fixed order, text, ts, from_number, and leaves all string escaping
// to write_string. The result is unpadded; seal_chat adds the padding afterwards.
std::string Envelope::to_json() const {
    std::string out;
    // Keys, punctuation and the two pairs of quotes take 34 bytes, which leaves 14 for the
    // timestamp; a 13-digit millisecond time fits. Escapes in either string can still make the
    // buffer grow.
    out.reserve(48 + text.size() + from_number.size());
    out += "{\"text\":";
    json::write_string(out, text);
    out += ",\"ts\":";
    json::write_int(out, ts);
    out += ",\"from_number\":";
    json::write_string(out, from_number);
    out += '}';
    return out;
}

Result<Envelope> Envelope::from_json(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::move(doc).error();
    // The order matters: the callback below gets a position in this table, so 0 is text, 1 is ts
    // and 2 is from_number.
    static constexpr json::Field kFields[] = {{"text"}, {"ts"}, {"from_number"}};
    Envelope e;
    auto st = json::read_record(doc->root(), kFields, "struct Envelope",
                                [&](std::size_t i, const json::Value& v) -> Status {
                                    if (i == 1) {
                                        auto ts = json::get_i64(v);
                                        if (!ts) return std::move(ts).error();
                                        e.ts = *ts;
                                        return {};
                                    }
                                    auto s = json::get_string(v);
                                    if (!s) return std::move(s).error();
                                    (i == 0 ? e.text : e.from_number) = std::move(*s);
                                    return {};
                                });
    if (!st) return std::move(st).error();
    return e;
}

// Doubles from 256 until the JSON fits, so the sealed size shows a step and not the exact length:
// 0 to 256 give 256, 257 gives 512, 600 gives 1024.
std::size_t padded_length(std::size_t json_length) {
    std::size_t n = 256;
    while (n < json_length) n *= 2;
    return n;
}

// The step fills sealed while the chat is locked, but the bytes are handed out after with_chat
// reports the save. If they left without it, the next call would load the old state and seal from
// the same ratchet position again.
std::optional<Bytes> SessionStore::seal_with(const Key32& peer, ByteView plaintext, bool control, int64_t now) {
    std::optional<Bytes> sealed;
    const bool saved = with_chat(peer, now, [&](Chat& chat, const KeyPair& device, const Key32& p) {
        sealed = ratchet_encrypt(chat, device, p, plaintext, control, now);
    });
    // A message whose ratchet state is not on disk never leaves.
    if (!saved) return std::nullopt;
    return sealed;
}

std::optional<Bytes> SessionStore::seal_chat(const Key32& peer, std::string_view from_number, std::string_view text) {
    Envelope env{std::string(text), velmo_platform::clock::wall_ms(), std::string(from_number)};
    std::string padded = env.to_json();
    // Spaces after the closing brace are JSON white space, so the opened text still parses without
    // the padding being cut off first.
    padded.resize(padded_length(padded.size()), ' ');
    auto sealed = seal_with(peer, crypto::as_bytes(padded), false, velmo_platform::clock::wall_ms());
    // Growing to the capacity does not reallocate, and it brings the spare bytes into the span
    // that is wiped next.
    padded.resize(padded.capacity());
    crypto::wipe(std::span(reinterpret_cast<uint8_t*>(padded.data()), padded.size()));
    crypto::wipe(std::span(reinterpret_cast<uint8_t*>(env.text.data()), env.text.size()));
    return sealed;
}

// A control message has no text: it is an empty plaintext sealed with the control mark, and it
// steps and saves the ratchet as a chat message does.
std::optional<Bytes> SessionStore::seal_control(const Key32& peer, int64_t now) {
    return seal_with(peer, {}, true, now);
}

OpenOutcome SessionStore::open_message(const Key32& peer, ByteView message, int64_t now) {
    // Refused before any lock or file is touched.
    if (is_malformed(message)) return OpenOutcome::malformed();
    OpenOutcome out;
    const bool saved = with_chat(peer, now, [&](Chat& chat, const KeyPair& device, const Key32& p) {
        out = ratchet_decrypt(chat, device, p, message, now);
    });
    // An outcome other than Opened is returned even when the save failed, since it gives away no
    // plaintext.
    if (!saved && out.kind == OpenOutcome::Kind::Opened) {
        // The old state is still on disk and would open the same message again: refuse
        // it now rather than hand out a replayable plaintext.
        if (out.plaintext) crypto::wipe(*out.plaintext);
        return OpenOutcome::unopenable();
    }
    return out;
}

}  // namespace velmo_plus::session
