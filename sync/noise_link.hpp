// The phone link's transport under the Noise layer: two-byte big-endian length
// frames, handshake messages in frames, encrypted JSON messages through a shared
// LinkCipher, and the receive threads that turn a connection into a channel.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/socket.hpp"
#include "sync/channel.hpp"
#include "sync/link_error.hpp"
#include "sync/noise.hpp"
#include "sync/wire.hpp"

namespace velmo_sync::noise {

using Socket = velmo_platform::socket::Handle;

// Largest payload accepted while handshaking, and afterwards (the largest length).
inline constexpr std::size_t kHandshakeFrameLimit = 1024;
inline constexpr std::size_t kTransportFrameLimit = 65535;
// Longest JSON text of one message: text plus tag must fit one frame.
inline constexpr std::size_t kMaxJsonText = kTransportFrameLimit - kTagLen;  // 65519

// Reads one frame of at most `limit` payload bytes. An empty frame is Protocol
// "empty frame", a longer one Protocol "frame too large"; a stream that ends early
// is Closed.
LinkResult<Bytes> read_frame(Socket s, std::size_t limit);

// Writes one frame (length and payload in one buffer). A payload above 65535 bytes is
// Protocol "message too large", and nothing is sent.
LinkStatus write_frame(Socket s, ByteView payload);

// Reads one handshake frame and feeds it to the handshake; its payload is dropped.
LinkStatus read_handshake_frame(Handshake& hs, Socket s);
// Writes the handshake's next message, with an empty payload, as one frame.
LinkStatus write_handshake(Handshake& hs, Socket s);

// The peer's static key, or Encryption "peer sent no key".
LinkResult<Key32> remote_key(const Handshake& hs);

// A connection's transport state behind one lock, shared (by reference count) by the
// thread that sends and the receive thread. The lock covers one encryption or one
// decryption, never socket input or output.
struct LinkCipher {
    explicit LinkCipher(Transport t) : transport(std::move(t)) {}
    std::mutex mu;
    Transport transport;
};

// Encrypts one JSON text and sends it as one frame. A text of 65520 bytes or more is
// Protocol "message too large", and the send counter does not move.
LinkStatus send_text(Socket s, LinkCipher& cipher, std::string_view json);

// Receives one frame (at most 65535 bytes) and decrypts it into the sender's text.
LinkResult<std::string> recv_text(Socket s, LinkCipher& cipher);

// Sends one Msg as compact JSON through send_text.
LinkStatus send_msg(Socket s, LinkCipher& cipher, const wire::Msg& msg);

// Receives one Msg. A text that is not one valid Msg (whitespace may follow it) is
// Protocol "bad message: {}" with the JSON reader's description.
LinkResult<wire::Msg> recv_msg(Socket s, LinkCipher& cipher);

// Receive-thread bodies, for any message type T read by `recv(socket, cipher)`:
// the loop passes each result on and stops after passing an error, or once the
// receiving side is gone; the one-shot form passes one result. Both then close their
// own socket handle and release the cipher and the channel.
template <class T, class Recv>
void receive_loop_with(channel::Sender<LinkResult<T>> tx, Socket own, std::shared_ptr<LinkCipher> cipher,
                       Recv recv) {
    for (;;) {
        LinkResult<T> r = recv(own, *cipher);
        const bool failed = !r.ok();
        if (!tx.send(std::move(r)) || failed) break;
    }
    velmo_platform::socket::close(own);
}

template <class T, class Recv>
void receive_once_with(channel::Sender<LinkResult<T>> tx, Socket own, std::shared_ptr<LinkCipher> cipher,
                       Recv recv) {
    tx.send(recv(own, *cipher));
    velmo_platform::socket::close(own);
}

// The session's receive thread and the pairing's one-shot receive thread.
void receive_loop(channel::Sender<LinkResult<wire::Msg>> tx, Socket own, std::shared_ptr<LinkCipher> cipher);
void receive_once(channel::Sender<LinkResult<wire::Msg>> tx, Socket own, std::shared_ptr<LinkCipher> cipher);

}  // namespace velmo_sync::noise
