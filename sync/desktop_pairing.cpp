// Pairing: the offer and its typed code, the Noise_XXpsk3 handshake keyed by the offer's
// secret, the six-digit confirmation on both devices, and saving the phone.
#include <thread>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "platform/log.hpp"
#include "sync/desktop.hpp"
#include "sync/desktop_internal.hpp"
#include "sync/labels.hpp"
#include "sync/shared.hpp"

namespace velmo_sync {

namespace sock = velmo_platform::socket;
namespace crypto = velmo_core::crypto;

namespace {

constexpr std::string_view kExpired = "The code expired. Make a new one.";
constexpr std::string_view kNotConfirmed = "The codes were not confirmed on both devices.";

bool expired(uint32_t expires) { return expires < static_cast<uint32_t>(desktop::now_seconds()); }

// A phone at the comparison that has not been ended: the user may still answer, or has
// said yes and the phone's answer is awaited.
bool comparing(const PairingState& p) { return p.holder != 0 && p.status.get<PairingStatus::Confirm>(); }

// Ends the comparison as not confirmed.
void end_comparison(PairingState& p) {
    p.status.value = PairingStatus::Failed{std::string(kNotConfirmed)};
    p.answer.reset();
    p.holder = 0;
}

bool refused(const PairingState& p, const std::string& source) {
    auto it = p.failures.find(source);
    return it != p.failures.end() && it->second >= desktop::kPairingFailuresPerAddress;
}

// Counts a failed handshake against its address; true when this one reached the bound.
// Once the table is full a new address goes uncounted: its handshakes still fail.
bool count_failure(PairingState& p, const std::string& source) {
    if (!p.failures.contains(source) && p.failures.size() >= desktop::kPairingAddressesCounted) return false;
    return ++p.failures[source] == desktop::kPairingFailuresPerAddress;
}

}  // namespace

PairingStatus LinkServer::start_pairing(std::vector<Address> addrs) {
    PairingOffer offer;
    offer.addrs = std::move(addrs);
    offer.expires = static_cast<uint32_t>(desktop::now_seconds() + 120);
    offer.key = identity.public_key;
    if (!crypto::random_bytes(offer.secret))
        velmo_platform::log::fatal("the system's random generator gave no bytes for a pairing code");
    PairingStatus::Waiting waiting{offer::encode_offer(offer), offer::typed_code(offer.secret), offer.addrs,
                                   offer.expires};
    return pairing.with([&](PairingState& p) -> PairingStatus {
        // A phone already showing the six digits keeps its comparison: the page renews its
        // code on a timer, and a renewal landing just after a phone connected would end a
        // pairing the user has begun. Cancel, the user's no or its end end a comparison.
        if (comparing(p)) return p.status;
        p.offer = std::move(offer);
        p.status.value = waiting;
        p.answer.reset();
        p.holder = 0;
        p.failures.clear();
        return p.status;
    });
}

PairingStatus LinkServer::pairing_status() {
    return pairing.with([](PairingState& p) {
        if (auto* w = p.status.get<PairingStatus::Waiting>(); w && expired(w->expires)) {
            p.status.value = PairingStatus::Failed{std::string(kExpired)};
            p.offer.reset();
        }
        return p.status;
    });
}

bool LinkServer::offer_on_show() {
    return pairing.with([](PairingState& p) { return p.offer && !expired(p.offer->expires); });
}

void LinkServer::cancel_pairing() {
    pairing.with([](PairingState& p) {
        if (p.answer) p.answer->send(false);
        p.answer.reset();
        p.offer.reset();
        p.status.value = PairingStatus::Idle{};
        p.holder = 0;
        p.failures.clear();
    });
}

bool LinkServer::answer_pairing(bool yes) {
    return pairing.with([&](PairingState& p) {
        if (!p.answer) return comparing(p);  // an earlier answer to this comparison stands
        const bool taken = p.answer->send(yes);
        p.answer.reset();
        // A no ends the comparison here and now, so that a new code asked for next never
        // finds it; the connection tells the phone as it ends.
        if (!yes && comparing(p)) {
            end_comparison(p);
            desktop::notify(*this, LinkEvent{LinkEvent::Changed{}});
        }
        return taken;
    });
}

namespace {

// What one pairing connection learned from its handshake and the Hello exchange.
struct Paired {
    std::array<uint8_t, 32> phone_key{};
    noise::Key32 session_key{};
    std::string code;
    std::string name;
    uint32_t caps = 0;
    ~Paired() { crypto::wipe(session_key); }
};

}  // namespace

LinkStatus LinkServer::pair_responder(sock::Handle s, std::shared_ptr<std::atomic<bool>> done, const Reached& reached) {
    const sock::Handle kept = sock::duplicate(s);
    uint64_t token = 0;  // ours once we set Confirm

    // The status belongs to this connection only while it holds the confirmation; a new
    // offer, a cancel or a newer connection took it over otherwise.
    auto fail_if_holder = [&](std::string message) {
        pairing.with([&](PairingState& p) {
            if (token == 0 || p.holder != token) return;
            p.status.value = PairingStatus::Failed{std::move(message)};
            p.answer.reset();
            p.holder = 0;
            desktop::notify(*this, LinkEvent{LinkEvent::Changed{}});
        });
    };

    // Wrong codes are counted by the peer's address, so a stranger's tries hold back only
    // that stranger.
    const auto peer = sock::peer_address(s);
    const std::string source = peer ? desktop::peer_address_text(*peer) : std::string();

    auto run = [&]() -> LinkStatus {
        // 2. A valid offer, for an address that has not used up its tries at it.
        bool refused_here = false;
        auto secret = pairing.with([&](PairingState& p) -> std::optional<std::array<uint8_t, 16>> {
            if (!p.offer || expired(p.offer->expires)) return std::nullopt;
            if (refused(p, source)) {
                refused_here = true;
                return std::nullopt;
            }
            return p.offer->secret;
        });
        if (refused_here) return LinkError::not_trusted("too many wrong codes from this address");
        if (!secret) return LinkError::pairing_expired();

        // 3-4. The handshake, keyed by the secret.
        Paired paired;
        std::optional<noise::Transport> transport;
        bool first_read = false;  // the phone's first handshake message was read
        LinkStatus hs_result = [&]() -> LinkStatus {
            noise::HandshakeSettings settings;
            settings.protocol = noise::kXXpsk3;
            settings.role = noise::Role::Responder;
            settings.local_static = identity;
            settings.psk = noise::pairing_psk(*secret);
            settings.prologue = std::string(labels::kLinkPrologue);
            auto hs = noise::Handshake::create(settings);
            crypto::wipe(*settings.psk);
            if (!hs) return LinkError::from_noise(hs.error());
            VELMO_TRY(noise::read_handshake_frame(*hs, s));
            first_read = true;
            if (reached) reached(PendingStage::opening);
            VELMO_TRY(noise::write_handshake(*hs, s));
            VELMO_TRY(noise::read_handshake_frame(*hs, s));
            auto remote = noise::remote_key(*hs);
            if (!remote) return std::move(remote).error();
            paired.phone_key = *remote;
            paired.code = noise::confirmation_code(hs->handshake_hash());
            paired.session_key = noise::session_psk(*secret, hs->handshake_hash());
            auto t = hs->into_transport();
            if (!t) return LinkError::from_noise(t.error());
            transport = std::move(*t);
            return {};
        }();
        crypto::wipe(*secret);
        if (!hs_result) {
            // 5. A wrong secret shows here. Its address is refused for the rest of this code
            // once it has failed a few times; the code stays usable from every other
            // address. Junk that never got as far as a first handshake message is no try.
            if (!first_read) return hs_result;
            const bool now_refused =
                pairing.with([&](PairingState& p) { return p.offer && count_failure(p, source); });
            if (now_refused)
                velmo_platform::log::line(fmt::format(
                    "pairing: {} is refused until a new code is made: {} handshakes with a wrong code",
                    source.empty() ? "an unknown address" : source, desktop::kPairingFailuresPerAddress));
            return hs_result;
        }

        // 6-8. The phone's Hello, then ours.
        done->store(true);
        if (auto e = sock::set_recv_timeout(s, static_cast<int>(timings.pair_hello.count())))
            return LinkError::from_io(*e);
        sock::Handle reader = sock::duplicate(s);
        if (reader == sock::kInvalid) return LinkError::from_io(sock::last_error());
        auto cipher = std::make_shared<noise::LinkCipher>(std::move(*transport));
        auto hello = noise::recv_msg(s, *cipher);
        if (!hello || !hello->get<wire::Msg::Hello>() || hello->get<wire::Msg::Hello>()->proto != 1) {
            sock::close(reader);
            if (!hello) return std::move(hello).error();
            return LinkError::protocol("expected hello");
        }
        paired.caps = hello->get<wire::Msg::Hello>()->caps;
        paired.name = desktop::clean_phone_name(hello->get<wire::Msg::Hello>()->name);
        wire::Msg::Hello ours{1, device_id, computer_name, "", desktop::kOurCaps};
        if (auto st = noise::send_msg(s, *cipher, ours); !st) {
            sock::close(reader);
            return st;
        }

        // 9. Both devices show the code now; the offer cannot be used again.
        auto answer_channel = channel::make<bool>();
        auto& answer_rx = answer_channel.second;
        pairing.with([&](PairingState& p) {
            p.offer.reset();
            p.status.value = PairingStatus::Confirm{paired.code, paired.name};
            p.answer = std::move(answer_channel.first);
            token = ++p.next_holder;
            p.holder = token;
            // The page shows the comparison: it hears of it through the change counter.
            desktop::notify(*this, LinkEvent{LinkEvent::Changed{}});
        });

        // 10-11. The phone's answer comes through a one-shot receive thread.
        auto [phone_tx, phone_rx] = channel::make<LinkResult<wire::Msg>>();
        std::thread(noise::receive_once, std::move(phone_tx), reader, cipher).detach();
        std::optional<bool> user, phone;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < timings.pair_answer) {
            if (!user) {
                auto r = answer_rx.try_recv();
                if (r.got == channel::Got::Item) user = *r.item;
                if (r.got == channel::Got::Gone) user = false;
            }
            if (!phone) {
                auto r = phone_rx.try_recv();
                if (r.got == channel::Got::Item) {
                    const auto* c = r.item->ok() ? (*r.item)->get<wire::Msg::Confirm>() : nullptr;
                    phone = c && c->ok;
                }
                if (r.got == channel::Got::Gone) phone = false;
            }
            if (user == false || phone == false || (user == true && phone == true)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }

        // The comparison closes here, under the lock the user's answer is given under: an
        // answer given before counts, one given later finds no comparison and is told so.
        const bool confirmed = pairing.with([&](PairingState& p) {
            if (!user) {
                auto r = answer_rx.try_recv();
                if (r.got == channel::Got::Item) user = *r.item;
            }
            const bool both = user == true && phone == true;
            if (p.holder == token) {
                p.answer.reset();
                if (!both) {
                    end_comparison(p);
                    desktop::notify(*this, LinkEvent{LinkEvent::Changed{}});
                }
            }
            return both;
        });

        // 12-13. Not confirmed by both: our answer (yes exactly when the user said yes),
        // and nothing is saved.
        if (!confirmed) {
            VELMO_TRY(noise::send_msg(s, *cipher, wire::Msg::Confirm{user == true}));
            return LinkError::not_trusted("not confirmed");
        }

        // 14. The phone is saved before our yes goes out: it reconnects as soon as it has
        // the yes, and its session key must be known by then.
        const std::string device = velmo_sync::device_id(paired.phone_key);
        LinkStatus saved = pairing.with([&](PairingState&) -> LinkStatus {
            auto written = desktop::with_store(*store, [&](velmo_core::Store& st) -> velmo_core::Status {
                VELMO_TRY(st.save_peer(device, paired.name, to_hex(paired.phone_key), now_ms()));
                // Without the resume capability the phone reconnects in mode 'S', which
                // an older session key would refuse: it goes.
                if (paired.caps & wire::kCapResume) return st.set_peer_psk(device, to_hex(paired.session_key));
                return st.set_peer_psk(device, "");
            });
            if (!written) return LinkError::from_sql(written.error());
            return {};
        });
        VELMO_TRY(noise::send_msg(s, *cipher, wire::Msg::Confirm{saved.ok()}));
        if (!saved) return saved;
        pairing.with([&](PairingState& p) {
            if (p.holder == token) {
                p.status.value = PairingStatus::Done{paired.name};
                p.holder = 0;
            }
            desktop::notify(*this, LinkEvent{LinkEvent::Changed{}});
        });
        return {};
    };

    LinkStatus result = run();
    if (!result && result.error().kind != LinkError::Kind::NotTrusted)
        fail_if_holder("Linking did not finish: " + result.error().text());
    if (!result) sock::shutdown_both(kept);
    sock::close(kept);
    sock::close(s);
    return result;
}

}  // namespace velmo_sync
