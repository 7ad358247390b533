// The per-peer logic around the ratchet sessions: pruning, choosing or starting the
// sealing session, opening a message in a known or a new session, simultaneous starts
// and control replies.
#include <algorithm>
#include <cstring>

#include "plus/session.hpp"

namespace velmo_plus::session {

namespace {

// Starting side: 7 days and 1000 messages; the other side: 14 days and 2000.
constexpr int64_t kInitiatorAgeMs = 604'800'000;
constexpr int64_t kResponderAgeMs = 1'209'600'000;
constexpr uint32_t kInitiatorCount = 1000;
constexpr uint32_t kResponderCount = 2000;
// How far one unknown message may raise the generation.
constexpr uint32_t kMaxGenStep = 8;

// a - b, stopping at the ends of the range instead of overflowing.
int64_t sub_stop(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return a > b ? INT64_MAX : INT64_MIN;
    return r;
}

uint32_t add_stop(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

// Ids as unsigned big-endian numbers.
bool id_less(const Id16& a, const Id16& b) { return std::memcmp(a.data(), b.data(), a.size()) < 0; }

Session* current_session(Chat& chat) {
    if (!chat.current) return nullptr;
    auto i = chat.find_session(*chat.current);
    return i ? &chat.sessions[*i] : nullptr;
}

bool own_unconfirmed_start(const Session& s) { return s.initiator && !s.confirmed; }

// A message fits no usable session: the next seal starts a new one, and a control reply
// is due unless one was asked for less than a minute ago.
bool ask_for_control(Chat& chat, int64_t now) {
    chat.needs_new = true;
    if (chat.last_control_ms && now >= *chat.last_control_ms &&
        sub_stop(now, *chat.last_control_ms) < kControlIntervalMs)
        return false;
    chat.last_control_ms = now;
    return true;
}

OpenOutcome unknown_session(Chat& chat, const Header& h, int64_t now) {
    chat.max_gen = std::max(chat.max_gen, std::min(h.gen, add_stop(chat.max_gen, kMaxGenStep)));
    if (const Session* c = current_session(chat); c && own_unconfirmed_start(*c)) {
        // Our own start outranks it: the peer will take ours.
        if (h.gen < c->gen || (h.gen == c->gen && id_less(c->id, h.id))) return OpenOutcome::unknown(false);
    }
    return OpenOutcome::unknown(ask_for_control(chat, now));
}

}  // namespace

void Chat::prune(int64_t now) {
    std::vector<Id16> dropped;
    auto drop = [&](std::size_t i) {
        dropped.push_back(sessions[i].id);
        sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(i));  // wipes itself
    };
    for (std::size_t i = 0; i < sessions.size();) {
        const auto& r = sessions[i].retired_ms;
        if (r && sub_stop(now, *r) >= kRetiredKeepMs) drop(i);
        else ++i;
    }
    for (;;) {
        std::size_t retired = 0;
        std::optional<std::size_t> earliest;
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            const auto& r = sessions[i].retired_ms;
            if (!r) continue;
            ++retired;
            if (!earliest || *r < *sessions[*earliest].retired_ms) earliest = i;
        }
        if (retired <= kMaxRetired) break;
        drop(*earliest);
    }
    for (const Id16& id : dropped) dead.push_back(id);
    while (dead.size() > kMaxDead) dead.pop_front();
    if (current && !find_session(*current)) current.reset();
}

std::optional<Bytes> ratchet_encrypt(Chat& chat, const KeyPair& device, const Key32& peer, ByteView plaintext,
                                     bool control, int64_t now) {
    Session* s = current_session(chat);
    if (s) {
        const int64_t age_limit = s->initiator ? kInitiatorAgeMs : kResponderAgeMs;
        const uint32_t count_limit = s->initiator ? kInitiatorCount : kResponderCount;
        const bool usable =
            !chat.needs_new && sub_stop(now, s->created_ms) < age_limit && s->count < count_limit;
        if (!usable) {
            if (!s->retired_ms) s->retired_ms = now;
            chat.current.reset();
            s = nullptr;
        }
    }
    if (!s) {
        const uint32_t gen = add_stop(chat.max_gen, 1);
        std::optional<Key32> prekey = chat.peer_prekey;  // used once, whatever happens next
        chat.peer_prekey.reset();
        auto started = Session::start(device, peer, prekey, gen, now);
        if (!started) return std::nullopt;
        chat.max_gen = gen;
        chat.current = started->id;
        chat.needs_new = false;
        chat.sessions.push_back(std::move(*started));
        s = &chat.sessions.back();
    }
    return s->seal(device.public_key, peer, plaintext, control);
}

OpenOutcome ratchet_decrypt(Chat& chat, const KeyPair& device, const Key32& peer, ByteView message,
                            int64_t now) {
    auto h = Header::parse(message);
    if (!h) return OpenOutcome::malformed();
    const bool control = h->flags & kFlagControl;

    if (auto i = chat.find_session(h->id)) {
        // The session changes only when the message opens.
        Session copy = chat.sessions[*i];
        auto plain = copy.decrypt(*h, message, device.public_key, peer);
        if (!plain) return OpenOutcome::unopenable();
        copy.confirmed = true;
        copy.count = add_stop(copy.count, 1);
        chat.sessions[*i] = std::move(copy);
        if (control) {
            velmo_core::crypto::wipe(*plain);
            plain.reset();
        }
        return {OpenOutcome::Kind::Opened, std::move(plain), false};
    }

    if (chat.is_dead(h->id) || !(h->flags & kFlagStart)) return unknown_session(chat, *h, now);

    // The peer's session start.
    const bool uses_prekey = h->flags & kFlagPrekey;
    if (uses_prekey && !chat.my_prekey) return OpenOutcome::unknown(ask_for_control(chat, now));
    auto n = Session::accept(device, peer, uses_prekey ? &*chat.my_prekey : nullptr, *h, now);
    if (!n) return OpenOutcome::unopenable();
    auto plain = n->decrypt(*h, message, device.public_key, peer);
    if (!plain) return OpenOutcome::unopenable();

    if (uses_prekey) {
        velmo_core::crypto::wipe(chat.my_prekey->private_key);
        chat.my_prekey.reset();
    }
    n->confirmed = true;
    n->count = 1;
    chat.max_gen = std::max(chat.max_gen, h->gen);

    bool reply = false;
    if (Session* c = current_session(chat)) {
        bool wins = false;
        const bool compare_ids =
            h->gen == c->gen && !(own_unconfirmed_start(*c) && c->prekey);
        if (h->gen > c->gen) {
            wins = true;
        } else if (h->gen == c->gen) {
            wins = compare_ids ? id_less(n->id, c->id) : true;
        } else if (!own_unconfirmed_start(*c) && c->confirmed) {
            // An older start while a confirmed session is current: ask for a fresh one.
            reply = ask_for_control(chat, now);
        }
        if (wins) {
            if (!c->retired_ms) c->retired_ms = now;
            chat.current = n->id;
        } else {
            n->retired_ms = now;
        }
    } else {
        chat.current = n->id;
    }
    chat.sessions.push_back(std::move(*n));
    if (control) {
        velmo_core::crypto::wipe(*plain);
        plain.reset();
    }
    return {OpenOutcome::Kind::Opened, std::move(plain), reply};
}

}  // namespace velmo_plus::session
