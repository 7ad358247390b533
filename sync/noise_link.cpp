/*
 * Moves handshake messages and encrypted JSON over a socket as length-prefixed frames. A message
 * going out passes from send_msg through send_text, which encrypts it and writes the frame; one
 * coming in passes through read_frame, decryption in recv_text and parsing in recv_msg. Both
 * directions share one LinkCipher, locked only around the cipher call. A failing step returns at
 * once with a LinkError.
 */
#include "sync/noise_link.hpp"

#include <vector>

namespace velmo_sync::noise {

namespace sock = velmo_platform::socket;

LinkResult<Bytes> read_frame(Socket s, std::size_t limit) {
    uint8_t len_bytes[2];
    if (auto e = sock::read_exact(s, len_bytes)) return LinkError::from_io(*e);
    // The high byte comes first: 01 04 means 260 payload bytes.
    const std::size_t n = std::size_t{len_bytes[0]} << 8 | len_bytes[1];
    if (n == 0) return LinkError::protocol("empty frame");
    // Checked before the buffer is allocated, so the peer's length cannot make it larger than the
    // limit. The payload stays unread, so the stream is no longer at a frame boundary after this
    // error.
    if (n > limit) return LinkError::protocol("frame too large");
    Bytes payload(n);
    if (auto e = sock::read_exact(s, payload)) return LinkError::from_io(*e);
    return payload;
}

LinkStatus write_frame(Socket s, ByteView payload) {
    // The length has two bytes: a longer payload would go out with a wrapped length.
    if (payload.size() > kTransportFrameLimit) return LinkError::protocol("message too large");
    Bytes buf;
    buf.reserve(payload.size() + 2);
    buf.push_back(static_cast<uint8_t>(payload.size() >> 8));
    buf.push_back(static_cast<uint8_t>(payload.size()));
    buf.insert(buf.end(), payload.begin(), payload.end());
    if (auto e = sock::write_all(s, buf)) return LinkError::from_io(*e);
    return {};
}

LinkStatus read_handshake_frame(Handshake& hs, Socket s) {
    auto frame = read_frame(s, kHandshakeFrameLimit);
    if (!frame) return std::move(frame).error();
    auto payload = hs.read_message(*frame);
    if (!payload) return LinkError::from_noise(payload.error());
    return {};
}

LinkStatus write_handshake(Handshake& hs, Socket s) {
    auto msg = hs.write_message({});
    if (!msg) return LinkError::from_noise(msg.error());
    // The same limit that read_handshake_frame sets for incoming frames.
    if (msg->size() > kHandshakeFrameLimit) return LinkError::encryption("handshake message too large");
    return write_frame(s, *msg);
}

LinkResult<Key32> remote_key(const Handshake& hs) {
    if (!hs.remote_static()) return LinkError::encryption("peer sent no key");
    return *hs.remote_static();
}

LinkStatus send_text(Socket s, LinkCipher& cipher, std::string_view json) {
    // Keeps n at 65535 or less, so the two length bytes below cannot wrap.
    if (json.size() > kMaxJsonText) return LinkError::protocol("message too large");
    const std::size_t n = json.size() + kTagLen;
    // Length, ciphertext and tag in one buffer, written at once.
    Bytes frame(2 + n);
    frame[0] = static_cast<uint8_t>(n >> 8);
    frame[1] = static_cast<uint8_t>(n);
    {
        // The lock is released before write_all, so a slow send does not hold up decryption.
        // Sending must therefore stay with one thread at a time: two senders could write their
        // frames in a different order from the one they were encrypted in.
        std::lock_guard<std::mutex> lock(cipher.mu);
        auto st = cipher.transport.encrypt_into(velmo_core::crypto::as_bytes(json), std::span(frame).subspan(2));
        if (!st) return LinkError::from_noise(st.error());
    }
    if (auto e = sock::write_all(s, frame)) return LinkError::from_io(*e);
    return {};
}

LinkResult<std::string> recv_text(Socket s, LinkCipher& cipher) {
    auto frame = read_frame(s, kTransportFrameLimit);
    if (!frame) return std::move(frame).error();
    // The lambda limits the lock to the decryption; the blocking read above runs without it, so a
    // waiting receiver does not stop the sender.
    auto plain = [&] {
        std::lock_guard<std::mutex> lock(cipher.mu);
        return cipher.transport.decrypt(*frame);
    }();
    if (!plain) return LinkError::from_noise(plain.error());
    return std::string(plain->begin(), plain->end());
}

LinkStatus send_msg(Socket s, LinkCipher& cipher, const wire::Msg& msg) {
    return send_text(s, cipher, msg.to_json());
}

LinkResult<wire::Msg> recv_msg(Socket s, LinkCipher& cipher) {
    auto text = recv_text(s, cipher);
    if (!text) return std::move(text).error();
    auto msg = wire::Msg::from_text(*text);
    // Under receive_loop this error ends the loop too, just like a failed read.
    if (!msg) return LinkError::protocol("bad message: " + msg.error().message);
    return std::move(*msg);
}

void receive_loop(channel::Sender<LinkResult<wire::Msg>> tx, Socket own, std::shared_ptr<LinkCipher> cipher) {
    receive_loop_with<wire::Msg>(std::move(tx), own, std::move(cipher), &recv_msg);
}

void receive_once(channel::Sender<LinkResult<wire::Msg>> tx, Socket own, std::shared_ptr<LinkCipher> cipher) {
    receive_once_with<wire::Msg>(std::move(tx), own, std::move(cipher), &recv_msg);
}

}  // namespace velmo_sync::noise
