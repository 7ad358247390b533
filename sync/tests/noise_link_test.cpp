// Frames, handshakes over frames, encrypted messages, receive threads, the watchdog
// and the link's error texts, over real loopback TCP connections.
#include "sync/noise_link.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <cerrno>
#include <optional>
#include <thread>

#include "sync/desktop_watchdog.hpp"
#include "sync/tests/test_util.hpp"

namespace noise = velmo_sync::noise;
namespace sock = velmo_platform::socket;
namespace channel = velmo_sync::channel;
using velmo_sync::LinkError;
using velmo_sync::LinkResult;
using velmo_sync::test::TcpPair;
using velmo_sync::test::under_wine;
using Kind = LinkError::Kind;

namespace {

// The system's error number for a connection reset by the peer.
#ifdef _WIN32
constexpr int kConnectionReset = 10054;  // WSAECONNRESET
#else
constexpr int kConnectionReset = ECONNRESET;
#endif

// Writes bytes past the frame layer, so that tests can send cut or meaningless frames. write_all
// returns an error or nothing, so no value means success.
void raw_write(sock::Handle fd, const std::vector<uint8_t>& bytes) {
    ASSERT_FALSE(sock::write_all(fd, bytes).has_value());
}

// A frame by hand: the length as two bytes, high byte first, then n fill bytes. For n = 1025 the
// header is 4, 1. n must stay at or below 65535, as higher bits are dropped.
std::vector<uint8_t> frame_of(size_t n, uint8_t fill = 'x') {
    std::vector<uint8_t> f{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    f.insert(f.end(), n, fill);
    return f;
}

// Ends the connection with a reset instead of an orderly close.
void reset(sock::Handle& fd) {
    // Lingering switched on with a time of zero makes close drop the connection with a reset.
    linger l{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l), 0);
    sock::close(fd);
    // The caller's handle is cleared too, so that nobody uses or closes the old number again.
    fd = sock::kInvalid;
}

// The ciphers are shared pointers because receive threads hold them together with the test; some
// tests check use_count to see that a thread let go.
struct Ciphers {
    std::shared_ptr<noise::LinkCipher> init, resp;
};

// Two ends of a finished IK handshake, run in memory. With fixed keys every call gives
// the same pair of transports.
Ciphers make_ciphers(bool fixed_keys = false) {
    using velmo_sync::test::unhex32;
    // 64 hex digits make one 32-byte key.
    auto ik = fixed_keys ? *noise::keypair_from_private(unhex32(std::string(64, '1'))) : *noise::generate_keypair();
    auto rk = fixed_keys ? *noise::keypair_from_private(unhex32(std::string(64, '2'))) : *noise::generate_keypair();
    std::optional<noise::Key32> ie, re;
    // Fixed static keys alone are not enough: the ephemeral keys also enter the transport keys, so
    // they must be fixed for two calls to agree.
    if (fixed_keys) {
        ie = unhex32(std::string(64, '3'));
        re = unhex32(std::string(64, '4'));
    }
    noise::HandshakeSettings si{noise::kIK, noise::Role::Initiator, ik, rk.public_key, {}, "velmosync1", ie};
    noise::HandshakeSettings sr{noise::kIK, noise::Role::Responder, rk, {}, {}, "velmosync1", re};
    auto i = noise::Handshake::create(si);
    auto r = noise::Handshake::create(sr);
    // IK has two messages, initiator first. Each write must be read by the other side before the
    // next step, and both sides are finished after the second.
    EXPECT_TRUE(r->read_message(*i->write_message({})).ok());
    EXPECT_TRUE(i->read_message(*r->write_message({})).ok());
    return {std::make_shared<noise::LinkCipher>(*i->into_transport()),
            std::make_shared<noise::LinkCipher>(*r->into_transport())};
}

}  // namespace

TEST(LinkError, DisplayTexts) {
    struct Case { LinkError e; const char* text; };
    const Case cases[] = {
        {LinkError::network(sock::IoError{sock::IoError::Kind::Os, kConnectionReset}), "network: Connection reset by peer"},
        {LinkError::network(sock::IoError{sock::IoError::Kind::WriteZero, 0}), "network: failed to write whole buffer"},
        {LinkError::encryption("decrypt error"), "encryption: decrypt error"},
        {LinkError::protocol("empty frame"), "protocol: empty frame"},
        {LinkError::not_trusted("unknown device"), "not trusted: unknown device"},
        {LinkError::pairing_expired(), "pairing code expired"},
        {LinkError::database("disk I/O error"), "database: disk I/O error"},
        {LinkError::closed(), "closed"},
        {LinkError::from_noise(velmo_core::Error::text("decrypt error")), "encryption: decrypt error"},
        {LinkError::from_sql(velmo_core::Error::sqlite(10, "disk I/O error")), "database: disk I/O error"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text);
    // An end of stream becomes Closed and not Network, so callers can tell a peer that hung up
    // from a failing connection.
    EXPECT_EQ(LinkError::from_io(sock::IoError{sock::IoError::Kind::Eof, 0}), LinkError::closed());
    // The system's error number is kept beside the kind, which lets a caller recognise a receive
    // timeout.
    auto timeout = LinkError::from_io(sock::IoError{sock::IoError::Kind::Os, EAGAIN});
    EXPECT_EQ(timeout.kind, Kind::Network);
    EXPECT_EQ(timeout.os_error, EAGAIN);
}

TEST(Frames, RoundTripAndLimits) {
    TcpPair p;
    ASSERT_TRUE(noise::write_frame(p.a, velmo_core::crypto::as_bytes("hi")).ok());
    auto f = noise::read_frame(p.b, 1024);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(std::string(f->begin(), f->end()), "hi");

    // Exactly the limit is accepted; one byte more is refused.
    raw_write(p.a, frame_of(1024));
    // The limit is inclusive and counts the payload without the two length bytes.
    EXPECT_EQ(noise::read_frame(p.b, noise::kHandshakeFrameLimit)->size(), 1024u);
    raw_write(p.a, frame_of(1025));
    auto big = noise::read_frame(p.b, noise::kHandshakeFrameLimit);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().text(), "protocol: frame too large");
}

TEST(Frames, EmptyFrameIsRefused) {
    TcpPair p;
    // A complete header announcing zero bytes: it is an error of its own, not an empty result.
    raw_write(p.a, {0, 0});
    auto f = noise::read_frame(p.b, noise::kTransportFrameLimit);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().text(), "protocol: empty frame");
}

TEST(Frames, LargestTransportFrameIsRead) {
    TcpPair p;
    // The frame is 65537 bytes with its header and may not fit in the socket buffers. Writing it
    // on this thread could block before the read below ever starts.
    std::thread writer([&] { raw_write(p.a, frame_of(65535, 7)); });
    auto f = noise::read_frame(p.b, noise::kTransportFrameLimit);
    writer.join();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->size(), 65535u);
    // The last byte shows that the payload was read to its end.
    EXPECT_EQ((*f)[65534], 7);
}

// The length is two bytes: a longer payload is refused whole instead of going out with a
// wrapped length, which the peer would read as further frames.
TEST(Frames, PayloadAboveTheLargestLengthIsRefused) {
    TcpPair p;
    // Cut to two bytes, 65540 would become 4: the peer would take four bytes as a frame and then
    // read "xx" as a length of 30840.
    auto w = noise::write_frame(p.a, std::vector<uint8_t>(65536 + 4, 'x'));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text(), "protocol: message too large");
    // Nothing went out: the next frame is the first the peer sees.
    ASSERT_TRUE(noise::write_frame(p.a, velmo_core::crypto::as_bytes("ok")).ok());
    auto f = noise::read_frame(p.b, noise::kTransportFrameLimit);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(std::string(f->begin(), f->end()), "ok");
}

TEST(Frames, PeerThatClosesEarlyIsClosed) {
    {
        TcpPair p;  // after the first length byte
        // Half of the length has arrived when the stream ends.
        raw_write(p.a, {0});
        sock::shutdown_both(p.a);
        EXPECT_EQ(noise::read_frame(p.b, 1024).error(), LinkError::closed());
    }
    {
        TcpPair p;  // in the middle of a payload
        // The header promises ten bytes and three follow. A cut payload is reported as Closed, the
        // same as an end between frames.
        raw_write(p.a, {0, 10, 'a', 'b', 'c'});
        sock::close(p.a);
        p.a = sock::kInvalid;
        EXPECT_EQ(noise::read_frame(p.b, 1024).error(), LinkError::closed());
    }
    {
        TcpPair p;  // before anything
        sock::close(p.a);
        p.a = sock::kInvalid;
        EXPECT_EQ(noise::read_frame(p.b, 1024).error().text(), "closed");
    }
}

TEST(Frames, ResetIsNetworkNotClosed) {
    // Windows closes a socket with a zero linger by a reset; wine closes it in order.
    if (under_wine()) GTEST_SKIP() << "wine closes a socket with a zero linger without a reset";
    TcpPair p;
    // The reset arrives with a frame begun, and must still be told apart from the orderly end in
    // PeerThatClosesEarlyIsClosed.
    raw_write(p.a, {0, 10, 'a'});
    reset(p.a);
    auto f = noise::read_frame(p.b, 1024);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().kind, Kind::Network);
    // The expected text is built from the system's own message, which differs between platforms.
    EXPECT_EQ(f.error().text(), "network: " + (sock::IoError{sock::IoError::Kind::Os, kConnectionReset}.message()));
#ifndef _WIN32
    EXPECT_EQ(f.error().text(), "network: Connection reset by peer");
#endif

    // Writing into the reset connection fails as Network too.
    LinkResult<void> w;
    // A write succeeds as soon as the system takes the bytes, so the failure may show only on a
    // later one; the loop stops at the first error.
    for (int i = 0; i < 3 && w.ok(); ++i) w = noise::write_frame(p.b, std::vector<uint8_t>(100, 1));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind, Kind::Network);
}

TEST(Frames, ReceiveTimeoutIsNetwork) {
    TcpPair p;
    // Nothing is ever sent in this test, so the read can end only by this 50 ms limit.
    ASSERT_FALSE(sock::set_recv_timeout(p.b, 50).has_value());
    auto f = noise::read_frame(p.b, 1024);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().kind, Kind::Network);
    EXPECT_TRUE((sock::IoError{sock::IoError::Kind::Os, f.error().os_error}.is_timeout())) << f.error().os_error;
#ifndef _WIN32
    EXPECT_EQ(f.error().os_error, EAGAIN);
#endif
}

TEST(HandshakeFrames, EachPatternOverTcp) {
    for (auto proto : {noise::kIK, noise::kIKpsk2, noise::kXXpsk3}) {
        SCOPED_TRACE(std::string(proto));
        TcpPair p;
        auto ik = *noise::generate_keypair();
        auto rk = *noise::generate_keypair();
        // The same settings go to all three patterns: plain IK gets a pre-shared key and XX a
        // remote key that it has no use for, and create must accept both.
        noise::Key32 psk{};
        psk[1] = 2;
        auto i = noise::Handshake::create({proto, noise::Role::Initiator, ik, rk.public_key, psk, "velmosync1", {}});
        auto r = noise::Handshake::create({proto, noise::Role::Responder, rk, {}, psk, "velmosync1", {}});
        ASSERT_TRUE(i.ok() && r.ok());
        // Before the first message the responder has no key for its peer, and asking for it is an
        // error, not a zero key.
        EXPECT_EQ(noise::remote_key(*r).error().text(), "encryption: peer sent no key");
        // Each side blocks while it waits for the other's frame, so the initiator needs a thread
        // of its own.
        std::thread init([&] {
            while (!i->is_finished()) {
                auto st = i->is_our_turn() ? noise::write_handshake(*i, p.a) : noise::read_handshake_frame(*i, p.a);
                ASSERT_TRUE(st.ok()) << st.error().text();
            }
        });
        while (!r->is_finished()) {
            auto st = r->is_our_turn() ? noise::write_handshake(*r, p.b) : noise::read_handshake_frame(*r, p.b);
            ASSERT_TRUE(st.ok()) << st.error().text();
        }
        // The join must come before i is read below, as the other thread changes it until then.
        init.join();
        auto key = noise::remote_key(*r);
        ASSERT_TRUE(key.ok());
        // The responder was given no remote key, so this one came through the handshake.
        EXPECT_EQ(*key, ik.public_key);
        EXPECT_EQ(i->handshake_hash(), r->handshake_hash());
    }
}

TEST(HandshakeFrames, GarbageIsEncryptionError) {
    TcpPair p;
    auto rk = *noise::generate_keypair();
    auto r = noise::Handshake::create({noise::kIK, noise::Role::Responder, rk, {}, {}, "velmosync1", {}});
    // 96 bytes is the length of a first IK message with an empty payload: 32 for the ephemeral
    // key, 32 + 16 for the encrypted static key and 16 for the payload's tag. The frame thus fails
    // at decryption, not for its size.
    raw_write(p.a, frame_of(96, 0x55));
    auto st = noise::read_handshake_frame(*r, p.b);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, Kind::Encryption);
}

TEST(Transport, TextRoundTripBothWays) {
    TcpPair p;
    // One pair of ciphers serves both directions; each direction has its own key and counter, so
    // the answer does not depend on how many messages went the other way.
    auto c = make_ciphers();
    ASSERT_TRUE(noise::send_text(p.a, *c.init, R"({"t":"Ping"})").ok());
    EXPECT_EQ(*noise::recv_text(p.b, *c.resp), R"({"t":"Ping"})");
    ASSERT_TRUE(noise::send_text(p.b, *c.resp, R"({"t":"Pong"})").ok());
    EXPECT_EQ(*noise::recv_text(p.a, *c.init), R"({"t":"Pong"})");
}

TEST(Transport, SizeLimitOfJsonText) {
    TcpPair p;
    auto c = make_ciphers();
    std::string at_limit(noise::kMaxJsonText, 'a');
    ASSERT_EQ(at_limit.size(), 65519u);
    // A frame of this size can block its writer until the other end reads, hence the thread.
    std::thread writer([&] { ASSERT_TRUE(noise::send_text(p.a, *c.init, at_limit).ok()); });
    // The frame carries 65519 + 16 = 65535 bytes.
    uint8_t len[2];
    // The frame is read raw, not with recv_text, to see its length on the wire; the body is kept
    // and decrypted further down.
    ASSERT_FALSE(sock::read_exact(p.b, len).has_value());
    EXPECT_EQ(len[0] << 8 | len[1], 65535);
    std::vector<uint8_t> body(65535);
    ASSERT_FALSE(sock::read_exact(p.b, body).has_value());
    writer.join();
    EXPECT_EQ(c.init->transport.send.nonce(), 1u);

    // One byte more: refused, nothing sent, the counter unchanged.
    auto over = noise::send_text(p.a, *c.init, std::string(65520, 'a'));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().text(), "protocol: message too large");
    // The nonce is not sent with a frame: both sides count. Had the refused message used one up,
    // the receiver could not decrypt the next frame.
    EXPECT_EQ(c.init->transport.send.nonce(), 1u);

    // The receiver decrypts the first frame and then the next message in order.
    auto c2 = c.resp;
    // Decrypting by hand moves the receiver's counter from 0 to 1, which is the nonce of the "{}"
    // that follows.
    ASSERT_TRUE(c2->transport.decrypt(body).ok());
    ASSERT_TRUE(noise::send_text(p.a, *c.init, "{}").ok());
    EXPECT_EQ(*noise::recv_text(p.b, *c.resp), "{}");
}

// A connection keeps its frame buffers and cipher contexts from message to message. Its
// frames are byte for byte those of the plain path (a fresh buffer and an allocating
// encryption per message), whether a message is longer or shorter than the one before,
// and the receiver's kept buffer gives back each text, and each message, exactly.
TEST(Transport, KeptBuffersAndContextsGiveThePlainPathsBytes) {
    // The sizes jump up and down and include the empty text and the largest one, so a kept buffer
    // must both grow and hold less than before.
    const std::vector<size_t> sizes = {5, 60 * 1024, 1, noise::kMaxJsonText, 300, 0, 40000, 2};
    // Texts differ from one k to the next, so bytes left from an earlier message would show. Every
    // seventh character is a capital that depends on place and k: at i = 7 it is 'H' for k = 0 and
    // 'I' for k = 1.
    auto text_of = [](size_t k, size_t size) {
        std::string t(size, static_cast<char>('a' + k));
        for (size_t i = 0; i < size; i += 7) t[i] = static_cast<char>('A' + (i + k) % 26);
        return t;
    };
    {
        TcpPair p;
        // Both pairs need the same keys: with equal key, nonce and text the encryption gives equal
        // bytes, which is what makes the comparison possible.
        auto kept = make_ciphers(true);
        auto plain = make_ciphers(true);
        for (size_t k = 0; k < sizes.size(); ++k) {
            const std::string text = text_of(k, sizes[k]);
            std::thread writer([&] { EXPECT_TRUE(noise::send_text(p.a, *kept.init, text).ok()); });
            uint8_t len[2];
            ASSERT_FALSE(sock::read_exact(p.b, len).has_value());
            // The shift binds before the or: a text of 61440 bytes makes a body of 61456, sent as
            // 0xF0, 0x10.
            std::vector<uint8_t> body(size_t{len[0]} << 8 | len[1]);
            ASSERT_FALSE(sock::read_exact(p.b, body).has_value());
            writer.join();
            // The plain pair encrypts each text exactly once as well, which keeps its nonce level
            // with the kept pair's.
            auto want = plain.init->transport.encrypt(velmo_core::crypto::as_bytes(text));
            ASSERT_TRUE(want.ok());
            EXPECT_EQ(body, *want) << k;
            auto back = plain.resp->transport.decrypt(body);
            ASSERT_TRUE(back.ok());
            EXPECT_EQ(std::string(back->begin(), back->end()), text) << k;
        }
    }
    // The second half checks the receiving side, where recv_text uses the connection's buffer
    // again for each text.
    TcpPair p;
    auto c = make_ciphers();
    for (size_t k = 0; k < sizes.size(); ++k) {
        const std::string text = text_of(k, sizes[k]);
        std::thread writer([&] { EXPECT_TRUE(noise::send_text(p.a, *c.init, text).ok()); });
        auto got = noise::recv_text(p.b, *c.resp);
        writer.join();
        ASSERT_TRUE(got.ok()) << k;
        EXPECT_EQ(*got, text) << k;
    }
    // A long message, then a short one, read as messages from the same buffer.
    const std::string long_msg = "{\"t\":\"Ping\"}" + std::string(60000, ' ');
    std::thread writer([&] {
        EXPECT_TRUE(noise::send_text(p.a, *c.init, long_msg).ok());
        EXPECT_TRUE(noise::send_text(p.a, *c.init, "{\"t\":\"Pong\"}").ok());
    });
    auto first = noise::recv_msg(p.b, *c.resp);
    auto second = noise::recv_msg(p.b, *c.resp);
    writer.join();
    ASSERT_TRUE(first.ok() && second.ok());
    // Writing the message out again gives the bare JSON, without the padding it came with.
    EXPECT_EQ(first->to_json(), "{\"t\":\"Ping\"}");
    EXPECT_EQ(second->to_json(), "{\"t\":\"Pong\"}");
}

TEST(Transport, UndecryptableFramesAreEncryptionErrors) {
    TcpPair p;
    auto c = make_ciphers();
    // The tag takes 16 bytes, so a frame of 15 cannot even hold one; it must be refused without
    // reading past its end.
    raw_write(p.a, frame_of(15));  // shorter than a tag
    auto r = noise::recv_text(p.b, *c.resp);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Encryption);

    raw_write(p.a, frame_of(40));  // a wrong tag
    r = noise::recv_text(p.b, *c.resp);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "encryption: decrypt error");
    // Neither failed frame moved the receive counter.
    EXPECT_EQ(c.resp->transport.recv.nonce(), 0u);
}

TEST(ReceiveLoop, DeliversInOrderThenTheError) {
    TcpPair p;
    auto c = make_ciphers();
    auto [tx, rx] = channel::make<LinkResult<std::string>>();
    // The thread reads through a duplicate of the handle, so p.b remains the test's own.
    std::thread t(noise::receive_loop_with<std::string, decltype(&noise::recv_text)>, std::move(tx),
                  sock::duplicate(p.b), c.resp, &noise::recv_text);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(noise::send_text(p.a, *c.init, std::to_string(i)).ok());
    // Closed at once, perhaps before the thread has read anything: the three texts already sent
    // must still arrive ahead of the end.
    sock::close(p.a);
    p.a = sock::kInvalid;
    for (int i = 0; i < 3; ++i) {
        auto got = rx.recv_for(std::chrono::seconds(5));
        ASSERT_EQ(got.got, channel::Got::Item);
        ASSERT_TRUE(got.item->ok());
        EXPECT_EQ(**got.item, std::to_string(i));
    }
    // The error travels through the channel as a last item, so the receiver learns why the loop
    // ended.
    auto last = rx.recv_for(std::chrono::seconds(5));
    ASSERT_EQ(last.got, channel::Got::Item);
    EXPECT_EQ(last.item->error(), LinkError::closed());
    t.join();
    // After the error the thread has dropped its sender, which reads as Gone; Empty would mean
    // that a sender still exists.
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10)).got, channel::Got::Gone);
}

TEST(ReceiveLoop, OneShotReceivesExactlyOne) {
    TcpPair p;
    auto c = make_ciphers();
    auto [tx, rx] = channel::make<LinkResult<std::string>>();
    std::thread t(noise::receive_once_with<std::string, decltype(&noise::recv_text)>, std::move(tx),
                  sock::duplicate(p.b), c.resp, &noise::recv_text);
    ASSERT_TRUE(noise::send_text(p.a, *c.init, "one").ok());
    ASSERT_TRUE(noise::send_text(p.a, *c.init, "two").ok());
    // The thread can end before anyone receives, because the channel stores the item.
    t.join();
    auto got = rx.recv_for(std::chrono::seconds(5));
    ASSERT_EQ(got.got, channel::Got::Item);
    EXPECT_EQ(**got.item, "one");
    // Gone, not Empty: no further item can come, although a second message is waiting on the
    // socket.
    EXPECT_EQ(rx.try_recv().got, channel::Got::Gone);
    // The second message is still on the connection for its own thread.
    EXPECT_EQ(*noise::recv_text(p.b, *c.resp), "two");
}

TEST(ReceiveLoop, StopsWhenTheReceiverIsGone) {
    TcpPair p;
    auto c = make_ciphers();
    auto [tx, rx] = channel::make<LinkResult<std::string>>();
    std::thread t(noise::receive_loop_with<std::string, decltype(&noise::recv_text)>, std::move(tx),
                  sock::duplicate(p.b), c.resp, &noise::recv_text);
    { auto gone = std::move(rx); }
    // The thread is blocked in its read and cannot notice the missing receiver by itself; a
    // message has to wake it.
    ASSERT_TRUE(noise::send_text(p.a, *c.init, "dropped").ok());
    t.join();  // ends after its next message, without waiting for the peer to close
    // Only the test's pointer is left, so the ended thread released its share of the cipher.
    EXPECT_EQ(c.resp.use_count(), 1);
}

TEST(Channel, ItemEmptyGone) {
    auto [tx, rx] = channel::make<int>();
    // Empty means nothing yet while a sender still exists, both for the immediate try and for a
    // wait that runs out.
    EXPECT_EQ(rx.try_recv().got, channel::Got::Empty);
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(20)).got, channel::Got::Empty);
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    { auto gone = std::move(tx); }
    // Items queued before the sender went away are still handed out in order; Gone comes only once
    // the queue is empty.
    EXPECT_EQ(*rx.try_recv().item, 1);
    EXPECT_EQ(*rx.recv_for(std::chrono::milliseconds(20)).item, 2);
    EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)).got, channel::Got::Gone);

    auto [tx2, rx2] = channel::make<int>();
    EXPECT_TRUE(tx2.receiver_alive());
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.receiver_alive());
    // With no receiver the value is not delivered, and send reports it by returning false. This is
    // how a sending loop can learn to stop.
    EXPECT_FALSE(tx2.send(3));
}

TEST(Watchdog, ShutsDownAnUnfinishedHandshake) {
    // Under wine a shutdown leaves a read blocked in another thread waiting.
    if (under_wine()) GTEST_SKIP() << "wine's shutdown does not end a blocked read";
    TcpPair p;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto start = std::chrono::steady_clock::now();
    // The watchdog shares the done flag, which stays false here, and acts on a duplicate handle.
    // Shutting the connection down through it also ends the read on p.b.
    std::thread w(velmo_sync::desktop::socket_watchdog_for, done, sock::duplicate(p.b),
                  std::chrono::milliseconds(300));
    // The connection's own blocked read ends when the watchdog fires.
    auto f = noise::read_frame(p.b, 1024);
    auto waited = std::chrono::steady_clock::now() - start;
    w.join();
    // The shutdown looks like an end of stream to the reader, hence Closed and not a network
    // error.
    EXPECT_EQ(f.error(), LinkError::closed());
    // A shorter wait would mean that something other than the watchdog ended the read.
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, std::chrono::seconds(60));  // without the watchdog the read never ends
    // The watchdog gave up its share of the flag when it ended.
    EXPECT_EQ(done.use_count(), 1);
}

TEST(Watchdog, LeavesAFinishedHandshakeAlone) {
    TcpPair p;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Far longer than any load: the watchdog can end before it only by seeing the handshake done.
    constexpr auto kLimit = std::chrono::minutes(3);
    auto start = std::chrono::steady_clock::now();
    std::thread w(velmo_sync::desktop::socket_watchdog_for, done, sock::duplicate(p.b), kLimit);
    // Set while the watchdog may already be waiting, so it must look at the flag during its wait
    // and not only at the start.
    done->store(true);
    w.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit) << "ended at its limit";
    // The connection still works: closing the watchdog's handle did not end it.
    raw_write(p.a, frame_of(3));
    // The frame goes through p.b itself, which a shutdown by the watchdog would have ended.
    EXPECT_TRUE(noise::read_frame(p.b, 1024).ok());
}

namespace {
namespace msg = velmo_sync::wire::msg;
using velmo_sync::wire::Msg;

// A Hello whose JSON text is exactly `size` bytes.
Msg hello_of_size(size_t size) {
    msg::Hello h;
    h.proto = 1;
    h.device = "0011223344556677";
    // Measures the text with the name still empty. Each 'a' needs no escape and adds exactly one
    // byte, so the difference is the name's length. size must not be below base, as the unsigned
    // subtraction would wrap.
    const size_t base = Msg(h).to_json().size();
    h.name.assign(size - base, 'a');
    return Msg(h);
}
}  // namespace

TEST(Messages, RoundTripAndTheJsonSizeLimit) {
    TcpPair p;
    auto c = make_ciphers();
    ASSERT_TRUE(noise::send_msg(p.a, *c.init, Msg(msg::Ping{})).ok());
    auto got = noise::recv_msg(p.b, *c.resp);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_NE(got->get<msg::Ping>(), nullptr);

    Msg at = hello_of_size(65519);
    ASSERT_EQ(at.to_json().size(), 65519u);
    // Reads on another thread because a message of this size may not fit in the socket buffers
    // while it is being sent.
    std::thread reader([&] {
        auto m = noise::recv_msg(p.b, *c.resp);
        ASSERT_TRUE(m.ok()) << m.error().text();
        // Compares the whole message, so every field must survive the trip at the largest size.
        EXPECT_EQ(*m, at);
    });
    ASSERT_TRUE(noise::send_msg(p.a, *c.init, at).ok());
    reader.join();
    // Remembered to show that the refused message below uses up no nonce.
    const uint64_t n = c.init->transport.send.nonce();

    auto over = noise::send_msg(p.a, *c.init, hello_of_size(65520));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().text(), "protocol: message too large");
    EXPECT_EQ(c.init->transport.send.nonce(), n);
    // The connection goes on working after the refusal: the peer decrypts the next message with
    // the nonce it expects.
    ASSERT_TRUE(noise::send_msg(p.a, *c.init, Msg(msg::Pong{})).ok());
    EXPECT_NE(noise::recv_msg(p.b, *c.resp)->get<msg::Pong>(), nullptr);
}

TEST(Messages, TrailingWhitespaceIsAcceptedOtherTrailingTextIsNot) {
    TcpPair p;
    auto c = make_ciphers();
    // Spaces, tabs and line ends after the object are all that may follow it.
    ASSERT_TRUE(noise::send_text(p.a, *c.init, "{\"t\":\"Ping\"}\n \t\r").ok());
    EXPECT_TRUE(noise::recv_msg(p.b, *c.resp).ok());

    ASSERT_TRUE(noise::send_text(p.a, *c.init, "{\"t\":\"Ping\"}x").ok());
    auto bad = noise::recv_msg(p.b, *c.resp);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, Kind::Protocol);
    // rfind from position 0 finds only a match at the very start, so this tests the prefix and
    // leaves the parser's own words open.
    EXPECT_EQ(bad.error().text().rfind("protocol: bad message: ", 0), 0u) << bad.error().text();

    // Valid JSON with an unknown kind gets the same error as broken JSON. It also arrives after a
    // refused message: that one was decrypted before its parsing failed, so the counters still
    // agree.
    ASSERT_TRUE(noise::send_text(p.a, *c.init, "{\"t\":\"NoSuchKind\"}").ok());
    bad = noise::recv_msg(p.b, *c.resp);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text().rfind("protocol: bad message: ", 0), 0u) << bad.error().text();
}

TEST(Messages, SessionReceiveLoopEndsWithTheError) {
    TcpPair p;
    auto c = make_ciphers();
    auto [tx, rx] = channel::make<LinkResult<Msg>>();
    std::thread t(noise::receive_loop, std::move(tx), sock::duplicate(p.b), c.resp);
    ASSERT_TRUE(noise::send_msg(p.a, *c.init, Msg(msg::Ping{})).ok());
    // This text decrypts correctly and fails only as a message, which makes the error Protocol and
    // not Encryption.
    ASSERT_TRUE(noise::send_text(p.a, *c.init, "not json").ok());
    ASSERT_TRUE(noise::send_msg(p.a, *c.init, Msg(msg::Pong{})).ok());  // never read
    auto first = rx.recv_for(std::chrono::seconds(5));
    ASSERT_EQ(first.got, channel::Got::Item);
    EXPECT_NE((*first.item)->get<msg::Ping>(), nullptr);
    auto second = rx.recv_for(std::chrono::seconds(5));
    ASSERT_EQ(second.got, channel::Got::Item);
    EXPECT_EQ(second.item->error().kind, Kind::Protocol);
    t.join();
    // Gone, not the Pong: the loop ended at the first error and left the later message on the
    // connection.
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10)).got, channel::Got::Gone);
}
