// The Plus layer's readers of outside input: relay answers, hex blobs, stored session
// records (and the ratchet steps on what they hold), envelopes, mailbox listings, and
// sealed messages opened on an empty session state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plus/bucket.hpp"
#include "plus/client.hpp"
#include "plus/session.hpp"
#include "plus/worker.hpp"

namespace session = velmo_plus::session;

namespace {

// Keys made once per process.
const session::KeyPair& me() {
    static const session::KeyPair k = *velmo_core::crypto::x25519_generate();
    return k;
}
const session::KeyPair& peer() {
    static const session::KeyPair k = *velmo_core::crypto::x25519_generate();
    return k;
}

// A message with these flags and an id that no session has.
session::Bytes message(uint8_t flags) {
    session::Bytes m(session::kMinMessage, 0x5a);
    m[0] = session::kMagic;
    m[1] = flags;
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto r = velmo_plus::client::parse_resp(text)) (void)r->display();
    if (size % 2 == 0)
        for (std::size_t i = 0; i < size / 2; ++i) (void)velmo_plus::client::next_hex_byte(text, i);

    // What reads as a Chat must come back the same through its written form, and every
    // step must take whatever state it holds.
    if (auto chat = session::Chat::from_json(text)) {
        auto back = session::Chat::from_json(chat->to_json());
        if (!back || !(*back == *chat)) std::abort();
        for (int64_t now : {int64_t{0}, int64_t{1'700'000'000'000}, INT64_MIN, INT64_MAX}) {
            session::Chat c = *chat;
            c.prune(now);
            (void)session::ratchet_decrypt(c, me(), peer().public_key, message(0), now);
        }
        // The steps that make keys, once (they cost a few X25519 operations each).
        const int64_t now = 1'700'000'000'000;
        session::Chat c = *chat;
        (void)session::ratchet_decrypt(c, me(), peer().public_key, message(session::kFlagStart | session::kFlagPrekey), now);
        (void)session::ratchet_encrypt(c, me(), peer().public_key, {}, true, now);
    }

    (void)session::Envelope::from_json(text);
    (void)velmo_plus::bucket::listing_keys(text);
    (void)velmo_plus::worker::element_text(text, "Key");

    // A sealed message from a stranger: anything but an opened one.
    session::Chat empty;
    auto out = session::ratchet_decrypt(empty, me(), peer().public_key, std::span(data, size), 0);
    if (out.kind == session::OpenOutcome::Kind::Opened) std::abort();
    return 0;
}
