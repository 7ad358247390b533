// The away worker and the away messages.
#include "desktop/plus/away.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "desktop/app.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "plus/labels.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::away {

namespace bucket = velmo_plus::bucket;
namespace crypto = velmo_core::crypto;
namespace log = velmo_platform::log;
using velmo_core::crypto::Key32;
using Json = nlohmann::json;

// ---- away messages ----

namespace {

// A missing member and one of another type (null, a number) both give none, so a caller cannot
// tell them apart. The type is tested first because get would throw on a member that is not a
// string.
std::optional<std::string> string_member(const Json& o, const char* name) {
    auto it = o.find(name);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The first n Unicode scalar values of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls only
    // where a character begins. For "aé b" and n = 2, "a" and the first byte of "é" make the count
    // 2, the second byte of "é" is skipped, and the space at index 3 ends the loop: the result is
    // the 3 bytes of "aé".
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (count == n) return s.substr(0, i);
        ++count;
    }
    return s;
}

}  // namespace

std::optional<AwayMessage> parse_message(std::string_view text) {
    if (text.size() < kAwayPrefix.size() || text.substr(0, kAwayPrefix.size()) != kAwayPrefix) return std::nullopt;
    // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
    // line refuses together with arrays and plain values.
    Json o = Json::parse(text.substr(kAwayPrefix.size()), nullptr, false);
    if (o.is_discarded() || !o.is_object()) return std::nullopt;
    auto t = string_member(o, "t");
    if (!t) return std::nullopt;
    AwayMessage m;
    if (*t == "act") {
        auto id = string_member(o, "id");
        auto kind = string_member(o, "kind");
        if (!id || id->empty() || id->size() > 64) return std::nullopt;
        // 11 is the length of kFindKind, so a shorter kind could not hold the prefix. Like the
        // limits on id, args and data, these are counted in bytes.
        if (!kind || kind->size() < 11 || kind->size() > 40 || !kind->starts_with(kFindKind)) return std::nullopt;
        // Missing args, or args that are not a string, are read as empty; only too long ones
        // refuse the message.
        std::string args = string_member(o, "args").value_or("");
        if (args.size() > 2000) return std::nullopt;
        m.kind = AwayMessage::Kind::Act;
        m.id = *id;
        m.act_kind = *kind;
        m.args = std::move(args);
        return m;
    }
    if (*t == "ack") {
        auto id = string_member(o, "id");
        if (!id || id->empty() || id->size() > 64) return std::nullopt;
        // The answer must be a JSON boolean. A missing "ok" refuses the message instead of
        // counting as false, since the value later settles the action.
        auto ok = o.find("ok");
        if (ok == o.end() || !ok->is_boolean()) return std::nullopt;
        m.kind = AwayMessage::Kind::Ack;
        m.id = *id;
        m.ok = ok->get<bool>();
        // A long reason is shortened rather than refused, and by characters rather than bytes, so
        // the stored text never ends inside a character.
        m.reason = first_chars(string_member(o, "reason").value_or(""), 300);
        return m;
    }
    if (*t == "push") {
        auto kind = string_member(o, "kind");
        auto data = string_member(o, "data");
        if (!kind || !data || *kind != "find" || data->size() > 16000) return std::nullopt;
        m.kind = AwayMessage::Kind::Push;
        m.act_kind = *kind;
        m.data = *data;
        return m;
    }
    return std::nullopt;
}

// Checks none of the limits that parse_message applies to an act; the caller passes values that
// keep them.
std::string act_text(std::string_view id, std::string_view kind, std::string_view args) {
    Json o = Json::object();  // members in byte order of their names
    o["args"] = std::string(args);
    o["id"] = std::string(id);
    o["kind"] = std::string(kind);
    o["t"] = "act";
    // Bytes that are not valid UTF-8 become replacement characters; with the default handler dump
    // would throw on them. The indent of -1 keeps the JSON on one line.
    return std::string(kAwayPrefix) + o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- the worker ----

Worker::Worker(std::shared_ptr<app::AppState> a)
    : app(std::move(a)), mono([] { return velmo_platform::clock::monotonic_ms(); }) {
    // No fast window is open at the start. The first poll happens because last_poll is still
    // empty.
    fast_poll_until = mono();
}

Worker::~Worker() { release_channel(); }

void Worker::release_channel() {
    channel.reset();  // the bucket wipes its signing secret when it goes
}

// True means that channel holds a value, which cycle then dereferences. A channel is reused for
// 21,600,000 ms (6 hours) and then built anew.
bool Worker::open_channel(int64_t now) {
    if (channel && now - channel->built_ms <= kChannelLifetimeMs) return true;
    // Only a session store that would not open starts this one-minute wait. Without a link server
    // the next call simply tries again.
    if (last_channel_failure && now - *last_channel_failure < kChannelRetryMs) return false;
    auto link = app->link_server();
    if (!link) return false;
    const auto& identity = link->identity;
    // The signing key is derived from the identity's private key and a fixed label, so the same
    // identity gives the same key each time and no second secret has to be stored.
    auto seed = crypto::hmac_sha256(identity.private_key, crypto::as_bytes(velmo_plus::labels::kSigningKey));
    Key32 signing{};
    std::copy(seed.begin(), seed.end(), signing.begin());
    crypto::wipe(seed);
    std::string base = app->config.mailbox;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto token = std::make_shared<bucket::AccessToken>();
    token->token = app->config.mailbox_token;
    auto b = std::make_shared<bucket::WorkerBucket>(base, token, signing, agent);
    crypto::wipe(signing);
    auto store = velmo_plus::session::SessionStore::open(app->config.home / "away-sessions", identity);
    if (!store) {
        log::line(fmt::format("away channel: {}", store.error().message));
        last_channel_failure = now;
        return false;
    }
    // The channel is put together aside and moved into the member last, so a failure above never
    // leaves a half-built one there.
    bucket::MailboxChannel ch;
    ch.bucket = std::move(b);
    ch.store = std::move(*store);
    ch.identity = identity;
    ch.built_ms = now;
    channel = std::move(ch);
    last_channel_failure.reset();
    return true;
}

namespace {

// Acts of several phones go into one list, so each carries the phone whose key seals it.
struct SendEntry {
    velmo_core::sync::SyncPeer phone;
    velmo_core::sync::WaitingAct act;
};

std::string text_of(const crypto::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Sends first, then reads this computer's own mailbox. Without a phone that is offline on the
// local link, neither happens.
void Worker::cycle() {
    auto link = app->link_server();
    if (!link) return;
    if (app->config.mailbox.empty() || app->config.mailbox_token.empty()) return;

    std::vector<velmo_core::sync::SyncPeer> away;
    {
        // The store is locked only inside these braces, here and below, so no lock is held during
        // the slow network calls.
        auto store = app->lock_store();
        auto peers = store->list_peers();
        if (peers) {
            for (auto& p : *peers)
                if (link->session_phase(p.device).phase.kind == velmo_sync::SessionPhase::Kind::Offline)
                    away.push_back(std::move(p));
        }
    }
    if (away.empty()) return;

    int64_t now = mono();
    // An act that is still waiting after 90 seconds is put again: one put at 10,000 is forgotten
    // here once the clock reaches 100,000. Until then its entry in sent keeps it out of to_send.
    std::erase_if(sent, [&](const auto& e) { return now - e.second >= kResendMs; });

    std::vector<SendEntry> to_send;
    for (const auto& phone : away) {
        std::vector<velmo_core::sync::WaitingAct> acts;
        {
            auto store = app->lock_store();
            auto got = store->waiting_acts(phone.device);
            if (!got) continue;
            acts = std::move(*got);
        }
        for (auto& a : acts)
            if (a.kind.size() >= kFindKind.size() && a.kind.starts_with(kFindKind) && !sent.contains(a.id))
                to_send.push_back({phone, std::move(a)});
    }

    // The mailbox is used when there is something to send, on the first pass, every 5 minutes, or
    // at least 3 seconds apart while the fast window is open. As cycles come about 2 seconds
    // apart, a poll at 0 is followed by one at about 4,000, the cycle at 2,000 being too early.
    const bool use = !to_send.empty() ||
                     (now < fast_poll_until && (!last_poll || now - *last_poll >= kFastPollGapMs)) ||
                     !last_poll || now - *last_poll >= kSlowPollMs;
    if (!use) return;
    if (!open_channel(now)) return;
    // Set before the network work, so a poll that fails also counts and is not repeated at once.
    last_poll = now;
    // This reference dies with release_channel, so each failing path below returns straight after
    // calling it.
    const auto& ch = *channel;

    for (const auto& e : to_send) {
        auto phone_key = velmo_sync::parse_key_hex(e.phone.public_key);
        if (!phone_key || e.phone.public_key.size() != 64) continue;
        std::optional<std::string> failure;
        std::array<uint8_t, 8> r{};
        // A random name keeps messages to the same phone from overwriting each other.
        if (!crypto::random_bytes(r)) {
            failure = "no randomness";
        } else {
            const std::string name = "a" + velmo_core::text::to_hex(r);
            auto sealed = ch.store->seal_chat(*phone_key, "", act_text(e.act.id, e.act.kind, e.act.args));
            if (!sealed) {
                failure = "could not seal the message";
            } else if (auto st = ch.bucket->put(bucket::object_name(ch, *phone_key, name), *sealed); !st) {
                failure = st.error().message;
            }
        }
        if (failure) {
            log::line(fmt::format("away send: {}", *failure));
            // The act is not entered in sent, so a later cycle tries it again.
            continue;
        }
        (void)ch.bucket->put(bucket::object_name(ch, *phone_key, "bell"), crypto::as_bytes("1"));
        // The clock is read again because the calls above may have taken long; the resend wait and
        // the fast window both count from the finished put.
        const int64_t t = mono();
        sent[e.act.id] = t;
        fast_poll_until = t + kFastPollMs;
    }

    // This computer's mailbox.
    std::map<Key32, std::string> senders;  // key -> device id
    // Only these keys count as senders below; objects under another key are removed unread.
    for (const auto& p : away) {
        if (p.public_key.size() != 64) continue;
        if (auto k = velmo_sync::parse_key_hex(p.public_key)) senders.emplace(*k, p.device);
    }
    if (senders.empty()) return;
    const std::string own_prefix = bucket::mailbox_prefix(ch.identity.public_key);
    bool rung = false;
    // One small request per phone decides whether the mailbox is listed at all. An error drops the
    // channel, so the next poll builds a fresh one.
    for (const auto& [key, device] : senders) {
        auto bell = ch.bucket->head(own_prefix + velmo_core::text::to_hex(key) + ".bell");
        if (!bell) {
            log::line(fmt::format("away poll: {}", bell.error().message));
            release_channel();
            return;
        }
        if (*bell) rung = true;
    }
    if (!rung) return;
    auto names = ch.bucket->list(own_prefix);
    if (!names) {
        log::line(fmt::format("away poll: {}", names.error().message));
        release_channel();
        return;
    }
    auto bucket_ref = ch.bucket;
    auto store_ref = ch.store;
    const bucket::MailboxChannel& chan = *channel;
    int counted = 0;
    std::size_t handled = 0;
    for (const auto& name : *names) {
        // Skipped and removed names count too. What lies beyond the first 500 stays in the mailbox
        // for a later poll.
        if (handled++ >= kMaxObjectsPerPoll) break;
        std::string_view rest(name);
        std::optional<Key32> sender;
        if (rest.starts_with(own_prefix)) {
            rest.remove_prefix(own_prefix.size());
            // The name must go on with 64 hex digits, a dot and at least one more character. A
            // bell's name has this shape as well.
            if (rest.size() > 65 && rest[64] == '.') sender = velmo_sync::parse_key_hex(rest.substr(0, 64));
        }
        if (!sender || !senders.contains(*sender)) {
            (void)bucket_ref->remove(name);
            continue;
        }
        auto body = bucket::fetch_object(*bucket_ref, name);
        // An object that could not be fetched is left in place for another poll.
        if (!body || !*body) continue;
        auto outcome = store_ref->open_message(*sender, **body, velmo_sync::now_ms());
        using Kind = velmo_plus::session::OpenOutcome::Kind;
        // A reply can be due even when the message did not open, because the session is unknown
        // here.
        if ((outcome.kind == Kind::Opened || outcome.kind == Kind::UnknownSession) && outcome.reply_due)
            bucket::put_control(chan, *sender);
        std::optional<AwayMessage> m;
        if (outcome.kind == Kind::Opened && outcome.plaintext) {
            auto env = velmo_plus::session::Envelope::from_json(text_of(*outcome.plaintext));
            crypto::wipe(*outcome.plaintext);
            if (env) m = parse_message(env->text);
        }
        // What does not open or does not parse would fail again, so it is removed rather than
        // kept.
        if (!m) {
            (void)bucket_ref->remove(name);
            continue;
        }
        // The device comes from the key that opened the message, not from anything the message
        // says.
        const std::string& device = senders.at(*sender);
        if (m->kind == AwayMessage::Kind::Ack) {
            // Only an action queued for this very phone is settled by its answer.
            auto store = app->lock_store();
            (void)store->resolve_phone_act(device, m->id, m->ok,
                                           m->reason.empty() ? std::nullopt : std::optional<std::string_view>(m->reason));
        } else if (m->kind == AwayMessage::Kind::Push) {
            auto store = app->lock_store();
            (void)store->put_pushed(device, "find", m->data, velmo_sync::now_ms());
        }
        // An act sent by a phone has no effect here but is still counted and removed.
        ++counted;
        (void)bucket_ref->remove(name);
    }
    // One bump covers the whole batch.
    if (counted > 0) app->changes->bump();
}

// The pause comes first, so the first cycle runs about 2 seconds after the start. A quit set
// during the pause is seen only after one more cycle.
void run_worker(std::shared_ptr<app::AppState> app) {
    Worker w(app);
    while (!app->quit->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kCyclePauseMs));
        w.cycle();
    }
}

}  // namespace velmo_desktop::away
