// The relay connection: Noise IK to the service as initiator, then one JSON request at
// a time with the service's pushes queued, and the desktop's own requests.
#include <array>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "platform/clock.hpp"
#include "plus/client.hpp"
#include "sync/labels.hpp"
#include "sync/shared.hpp"

namespace velmo_plus {

namespace sock = velmo_platform::socket;
namespace noise = velmo_sync::noise;
using velmo_sync::LinkError;

namespace {

// Keepalive probes on the relay socket: after a minute of silence, every 15 s, four tries.
constexpr int kKeepaliveIdleS = 60;
// A silent, dead peer is thus noticed after about 60 + 4 × 15 = 120 seconds.
constexpr int kKeepaliveIntervalS = 15;
constexpr int kKeepaliveCount = 4;

// Only connect wraps its failures this way; later requests hand on the link's own text.
velmo_core::Error unreachable(std::string_view why) {
    return velmo_core::Error::text(fmt::format("Cannot reach the Plus service: {}", why));
}

velmo_core::Error link_error(const LinkError& e) { return velmo_core::Error::text(e.text()); }

std::string unexpected(const Resp& r) { return fmt::format("unexpected answer: {}", r.display()); }

}  // namespace

// Reads past PlusConnection::request: a Deliver push received here goes to the caller and does not
// join pending.
velmo_sync::LinkResult<std::string> recv_decrypted(sock::Handle reader, noise::LinkCipher& cipher) {
    return noise::recv_text(reader, cipher);
}

// The members take their defaults first, so the close() inside the assignment meets invalid
// handles and null pointers, not indeterminate values.
PlusConnection::PlusConnection(PlusConnection&& o) noexcept { *this = std::move(o); }

PlusConnection& PlusConnection::operator=(PlusConnection&& o) noexcept {
    if (this != &o) {
        // Gives back the connection held so far; its handles would otherwise be overwritten and
        // leak.
        close();
        pending = std::move(o.pending);
        // The source is left with invalid handles, so its destructor cannot close the sockets that
        // now belong here.
        reader = std::exchange(o.reader, sock::kInvalid);
        writer = std::exchange(o.writer, sock::kInvalid);
        base = std::exchange(o.base, sock::kInvalid);
        cipher = std::move(o.cipher);
        store = std::move(o.store);
        device = o.device;
        dir_key = o.dir_key;
        // The key pair was copied, not moved, so the source's private key has to be wiped
        // separately.
        velmo_core::crypto::wipe(o.device.private_key);
    }
    return *this;
}

void PlusConnection::close() {
    // The three handles are duplicates of one socket, and each must be closed by itself.
    sock::close(reader);
    sock::close(writer);
    sock::close(base);
    // close() may run twice, by hand and then from the destructor. Resetting the handles keeps the
    // second run from closing a number the system has since given to something else.
    reader = writer = base = sock::kInvalid;
    pending.clear();
    // request dereferences the cipher without a check, so it must not be called after close()
    // unless a connected object is moved in first.
    cipher.reset();
    store.reset();
    velmo_core::crypto::wipe(device.private_key);
}

Result<PlusConnection> PlusConnection::connect(PlusConfig config) {
    auto addr = sock::resolve_first(config.addr);
    if (!addr) return velmo_core::Error::text("The service address is not valid.");
    // Checked before any socket is opened; a null store is refused with the same text.
    if (!config.store || !velmo_core::crypto::equal(config.store->device_public(), config.device.public_key))
        return unreachable("the session store belongs to another device key");

    sock::Handle h = sock::connect_tcp(*addr, config.connect_timeout_ms);
    if (h == sock::kInvalid) return unreachable(client::io_error_text(sock::last_error()));
    PlusConnection conn;
    // From here on conn owns the socket, so each early return below closes it through the
    // destructor.
    conn.writer = h;
    conn.store = std::move(config.store);
    conn.device = config.device;
    velmo_core::crypto::wipe(config.device.private_key);

    // Options that cannot be set leave the system's defaults.
    (void)sock::set_nodelay(h);
    (void)sock::set_recv_timeout(h, config.io_timeout_ms);
    (void)sock::set_send_timeout(h, config.io_timeout_ms);
    (void)sock::set_keepalive(h, kKeepaliveIdleS, kKeepaliveIntervalS, kKeepaliveCount);

    noise::HandshakeSettings settings;
    settings.protocol = noise::kIK;
    settings.role = noise::Role::Initiator;
    settings.local_static = conn.device;
    // In IK the initiator must know the service's static key beforehand; a peer without the
    // matching private key cannot complete the handshake.
    settings.remote_static = config.service_key;
    settings.prologue = std::string(velmo_sync::labels::kLinkPrologue);
    auto hs = noise::Handshake::create(settings);
    // Wiped before the result is looked at, so that the failure path leaves no key in settings
    // either.
    velmo_core::crypto::wipe(settings.local_static.private_key);
    if (!hs) return unreachable(LinkError::from_noise(hs.error()).text());
    if (auto st = noise::write_handshake(*hs, h); !st) return unreachable(st.error().text());
    if (auto st = noise::read_handshake_frame(*hs, h); !st) return unreachable(st.error().text());
    // The transport keys exist only once both IK messages, one written and one read, have passed.
    auto transport = hs->into_transport();
    if (!transport) return unreachable(LinkError::from_noise(transport.error()).text());
    conn.cipher = std::make_shared<noise::LinkCipher>(std::move(*transport));

    // Duplicates share the underlying socket, so the options set on h hold for reader and base
    // too.
    conn.reader = sock::duplicate(h);
    if (conn.reader == sock::kInvalid) return unreachable(client::io_error_text(sock::last_error()));
    conn.base = sock::duplicate(h);
    if (conn.base == sock::kInvalid) return unreachable(client::io_error_text(sock::last_error()));

    // Must come after writer, reader and cipher are set, since request uses all three. Pushes that
    // arrive before the Welcome are already kept in pending.
    auto welcome = conn.request(Req{Req::Hello{1}});
    if (!welcome) return unreachable(welcome.error().message);
    const auto* w = welcome->get<Resp::Welcome>();
    if (!w) return unreachable(unexpected(*welcome));
    conn.dir_key = velmo_sync::parse_key_hex(w->dir_key);
    return conn;
}

// Answers are matched by order alone: the first frame that is not a Deliver is taken as this
// request's. Two requests must therefore never overlap on one connection.
Result<Resp> PlusConnection::request(const Req& req) {
    const std::string json = req.to_json();
    if (auto st = noise::send_text(writer, *cipher, json); !st) return link_error(st.error());
    for (;;) {
        auto text = noise::recv_text(reader, *cipher);
        if (!text) return link_error(text.error());
        auto resp = client::parse_resp(*text);
        // The answer holds its own copies of the texts, so the plaintext can go now, before the
        // check, which covers a failed parse as well.
        velmo_core::crypto::wipe(std::span(reinterpret_cast<uint8_t*>(text->data()), text->size()));
        if (!resp) return std::move(resp).error();
        if (!resp->get<Resp::Deliver>()) return resp;
        // A service that pushes without end never answers: give up rather than grow.
        if (pending.size() >= kMaxPendingPushes) return link_error(LinkError::protocol("too many pushed messages"));
        // The limit also counts pushes left over from earlier requests, so callers need to empty
        // the queue between them.
        pending.push_back(std::move(*resp));
    }
}

Status PlusConnection::enrol_number(std::string_view number, std::string_view token) {
    auto r = request(Req{Req::EnrolAlso{std::string(number), std::string(token)}});
    if (!r) return std::move(r).error();
    if (const auto* err = r->get<Resp::Err>()) return velmo_core::Error::text(err->text());
    if (!r->get<Resp::Enrolled>()) return velmo_core::Error::text(unexpected(*r));
    // The number is already enrolled at this point. An error from here on means only that Hello
    // failed, and an answer other than Welcome keeps the old dir_key and still counts as success.
    auto hello = request(Req{Req::Hello{1}});
    if (!hello) return std::move(hello).error();
    if (const auto* w = hello->get<Resp::Welcome>()) dir_key = velmo_sync::parse_key_hex(w->dir_key);
    return {};
}

Status PlusConnection::set_label(std::string_view label) {
    auto r = request(Req{Req::SetLabel{std::string(label)}});
    if (!r) return std::move(r).error();
    if (r->get<Resp::Done>()) return {};
    if (const auto* err = r->get<Resp::Err>()) return velmo_core::Error::text(err->text());
    return velmo_core::Error::text(unexpected(*r));
}

void PlusConnection::send_control(const session::Key32& peer) {
    // After close() the store is null, and the call quietly does nothing.
    if (!store) return;
    auto sealed = store->seal_control(peer, velmo_platform::clock::wall_ms());
    if (!sealed) return;
    std::array<uint8_t, 8> nonce{};
    if (!velmo_core::crypto::random_bytes(nonce)) return;
    Req::Send send;
    // The random part gives each message its own id: "rekey-" and 16 hex digits, the same form as
    // in the mailbox.
    send.id = "rekey-";
    send.id += velmo_core::text::to_hex(nonce);
    send.to = velmo_sync::device_id(peer);
    send.blob = velmo_core::text::to_hex(*sealed);
    // The answer, and any failure, change nothing: the session state is already saved.
    (void)request(Req{std::move(send)});
}

}  // namespace velmo_plus
