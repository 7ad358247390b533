// Session handshakes: mode 'Q' (reconnect with a tag proving the session key, then
// Noise_IKpsk2) and mode 'S' (Noise_IK for phones without a session key), then the
// registration of the live connection and the session.
#include <algorithm>
#include <thread>

#include "core/crypto.hpp"
#include "sync/desktop.hpp"
#include "sync/desktop_internal.hpp"
#include "sync/labels.hpp"
#include "sync/shared.hpp"

namespace velmo_sync {

namespace sock = velmo_platform::socket;
namespace crypto = velmo_core::crypto;

namespace noise {

bool known_peer(velmo_core::SharedStore& store, const Key32& public_key) {
    auto peer = desktop::with_store(store, [&](velmo_core::Store& s) { return s.peer_by_key(to_hex(public_key)); });
    return peer && peer->has_value() && !(*peer)->paused;
}

}  // namespace noise

namespace {

struct TaggedKey {
    std::string device;
    noise::Key32 psk{};
};

// The first stored session key (by device) whose tag over the nonce is the phone's.
// Every row is looked at and every tag compared in full, whichever matched.
LinkResult<std::optional<TaggedKey>> find_tagged_key(velmo_core::SharedStore& shared,
                                                     const std::array<uint8_t, 16>& header) {
    std::array<uint8_t, 8> nonce{}, tag{};
    std::copy_n(header.begin(), 8, nonce.begin());
    std::copy_n(header.begin() + 8, 8, tag.begin());
    return desktop::with_store(shared, [&](velmo_core::Store& s) -> LinkResult<std::optional<TaggedKey>> {
        auto st = s.db.prepare("SELECT device,psk FROM sync_peers WHERE psk<>''");
        if (!st) return LinkError::from_sql(st.error());
        std::optional<TaggedKey> found;
        for (;;) {
            auto row = st->step();
            if (!row) return LinkError::from_sql(row.error());
            if (!*row) break;
            auto psk = parse_key_hex(st->text(1));
            if (!psk) continue;
            const bool match = crypto::equal(noise::reconnect_tag(*psk, nonce), tag);
            if (match && !found) found = TaggedKey{st->text(0), *psk};
            crypto::wipe(*psk);
        }
        return found;
    });
}

// Mode 'S': a phone that holds a session key must use mode 'Q'. A failed lookup refuses
// the connection as well: it cannot tell that the phone has no key.
LinkStatus check_no_session_key(velmo_core::SharedStore& shared, const noise::Key32& public_key) {
    return desktop::with_store(shared, [&](velmo_core::Store& s) -> LinkStatus {
        auto peer = s.peer_by_key(to_hex(public_key));
        if (!peer) return LinkError::from_sql(peer.error());
        if (!peer->has_value()) return {};
        auto psk = s.peer_psk((*peer)->device);
        if (!psk) return LinkError::from_sql(psk.error());
        if (psk->has_value()) return LinkError::not_trusted("unknown device");
        return {};
    });
}

struct HandleCloser {
    sock::Handle h = sock::kInvalid;
    ~HandleCloser() { sock::close(h); }
};

}  // namespace

LinkStatus LinkServer::session_responder(sock::Handle s, std::shared_ptr<std::atomic<bool>> done, bool reconnect,
                                         const Reached& reached) {
    HandleCloser connection{s};
    const auto reach = [&](PendingStage stage) {
        if (reached) reached(stage);
    };

    std::optional<TaggedKey> tagged;
    ReconnectHeader header{};
    if (reconnect) {
        if (auto e = sock::read_exact(s, header)) return LinkError::from_io(*e);
        auto found = find_tagged_key(*store, header);
        if (!found) return std::move(found).error();
        if (!found->has_value()) return LinkError::not_trusted("unknown device");
        tagged = std::move(**found);
        // The phone chooses a random nonce for each opening: one of its recent sessions'
        // openings again is a copy that someone on the network sends.
        const bool seen = openings.with([&](auto& m) {
            auto it = m.find(tagged->device);
            return it != m.end() && std::find(it->second.begin(), it->second.end(), header) != it->second.end();
        });
        if (seen) {
            crypto::wipe(tagged->psk);
            return LinkError::not_trusted("an opening seen before");
        }
        reach(PendingStage::opening);
    }

    noise::HandshakeSettings settings;
    settings.protocol = reconnect ? noise::kIKpsk2 : noise::kIK;
    settings.role = noise::Role::Responder;
    settings.local_static = identity;
    if (tagged) settings.psk = tagged->psk;
    settings.prologue = std::string(labels::kLinkPrologue);
    auto hs = noise::Handshake::create(settings);
    if (tagged) crypto::wipe(tagged->psk);
    if (settings.psk) crypto::wipe(*settings.psk);
    if (!hs) return LinkError::from_noise(hs.error());

    VELMO_TRY(noise::read_handshake_frame(*hs, s));
    auto remote = noise::remote_key(*hs);
    if (!remote) return std::move(remote).error();
    if (!noise::known_peer(*store, *remote)) return LinkError::not_trusted("unknown device");
    const std::string device = velmo_sync::device_id(*remote);
    // The session key must be this phone's own: another phone's key proves nothing
    // about the one connecting.
    if (tagged && tagged->device != device) return LinkError::not_trusted("unknown device");
    if (!reconnect) VELMO_TRY(check_no_session_key(*store, *remote));
    reach(PendingStage::opening);
    VELMO_TRY(noise::write_handshake(*hs, s));
    reach(PendingStage::handshake);
    auto transport = hs->into_transport();
    if (!transport) return LinkError::from_noise(transport.error());

    // A copy of a phone's opening, recorded on the network and sent again, gets this far too:
    // until the phone has shown that it holds the session's keys (take_over below), the
    // connection stays under the handshake's watchdog, keeps its slot and changes nothing of
    // the phone's.
    if (auto e = sock::set_recv_timeout(s, 0)) return LinkError::from_io(*e);
    HandleCloser kept{sock::duplicate(s)};
    if (kept.h == sock::kInvalid) return LinkError::from_io(sock::last_error());
    sock::Handle reader = sock::duplicate(s);
    if (reader == sock::kInvalid) return LinkError::from_io(sock::last_error());

    auto cipher = std::make_shared<noise::LinkCipher>(std::move(*transport));
    auto [tx, rx] = channel::make<LinkResult<wire::Msg>>(desktop::kReceiveQueue);
    std::thread(noise::receive_loop, std::move(tx), reader, cipher).detach();

    auto peer = sock::peer_address(s);
    const std::string addr = peer ? desktop::peer_address_text(*peer) : std::string();
    uint64_t gen = 0;  // the connection's generation once it has taken the phone's place
    // The phone's first message decrypted: this connection is the phone's newest. It ends an
    // older one, and the phone's phase and last address are its own from now on.
    auto take_over = [&] {
        done->store(true);
        gen = generation.fetch_add(1) + 1;
        if (sock::Handle reg = sock::duplicate(s); reg != sock::kInvalid) {
            live.with([&](auto& m) {
                auto it = m.find(device);
                if (it != m.end()) {
                    // An older connection of the same phone: end it.
                    sock::shutdown_both(it->second.handle);
                    sock::close(it->second.handle);
                }
                m[device] = LiveConnection{gen, reg};
            });
        }
        set_phase(device, SessionPhase::syncing(0));
        last_session.with([&](auto& m) { m[device] = LastSession{now_ms(), addr}; });
        if (tagged) {
            openings.with([&](auto& m) {
                auto& recent = m[device];
                recent.push_back(header);
                if (recent.size() > desktop::kOpeningsKept) recent.pop_front();
            });
        }
    };

    LinkStatus result = run_session(device, s, cipher, rx, take_over);

    if (gen != 0) last_session.with([&](auto& m) { m[device] = LastSession{now_ms(), addr}; });
    sock::shutdown_both(kept.h);
    if (gen == 0) return result;  // never the phone's: nothing of it to put back
    const bool newest = live.with([&](auto& m) {
        auto it = m.find(device);
        if (it == m.end() || it->second.generation != gen) return false;
        sock::close(it->second.handle);
        m.erase(it);
        return true;
    });
    if (newest) set_phase(device, SessionPhase::offline());
    return result;
}

}  // namespace velmo_sync
