// Our responder against an independent Noise implementation (python3-dissononce,
// sync/tests/noise_peer.py) over loopback TCP in two-byte frames, followed by
// encrypted JSON messages both ways.
// Every test here runs the Python peer: Linux only.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "sync/noise_link.hpp"
#include "sync/shared.hpp"
#include "sync/tests/test_util.hpp"

namespace noise = velmo_sync::noise;
namespace sock = velmo_platform::socket;
using velmo_sync::to_hex;

namespace {

// The same count goes to the peer on its command line, bounds our reply loop and gives the nonces
// expected at the end, so both sides run equally many rounds.
constexpr int kRounds = 4;  // the last ping carries about 60 KB

struct PeerRun {
    // Stays empty when the peer prints nothing.
    std::string hash_hex;  // what the peer printed
    int exit_code = -1;
};

// Starts the Python initiator, accepts its connection and runs our responder.
// `responder_psk` may differ from the peer's to provoke a failure.
PeerRun run_peer(std::string_view proto, const noise::KeyPair& ours, const noise::KeyPair& peer,
                 std::optional<noise::Key32> peer_psk, std::optional<noise::Key32> responder_psk,
                 noise::Transport* out_transport, velmo_sync::LinkStatus* out_status, noise::Key32* out_remote) {
    // The listener comes first because its port is an argument of the peer's command line.
    velmo_sync::test::Listener listener;
    // An IK initiator must know the responder's public key beforehand; XX sends it during the
    // handshake, so the peer gets "-" there.
    const bool ik = proto != noise::kXXpsk3;
    std::string cmd = "/usr/bin/python3 " VELMOD_SOURCE_DIR "/sync/tests/noise_peer.py " + std::string(proto) + " " +
                      std::to_string(listener.port) + " " + to_hex(peer.private_key) + " " +
                      (ik ? to_hex(ours.public_key) : "-") + " " + (peer_psk ? to_hex(*peer_psk) : "-") +
                      " velmosync1 " + std::to_string(kRounds);
    // A peer that is meant to fail keeps its traceback to itself.
    if (peer_psk != responder_psk) cmd += " 2>/dev/null";
    FILE* out = ::popen(cmd.c_str(), "r");
    EXPECT_NE(out, nullptr);
    PeerRun run;
    if (!out) return run;

    // Polling first bounds the wait to 20 seconds; a plain accept could block for good if the peer
    // ended before connecting.
    pollfd pfd{listener.fd, POLLIN, 0};
    if (::poll(&pfd, 1, 20000) == 1) {
        int fd = listener.accept();
        (void)sock::set_recv_timeout(fd, 10000);
        (void)sock::set_send_timeout(fd, 10000);
        // The responder names no remote key, since both IK and XX bring the initiator's key inside
        // the handshake.
        auto hs = noise::Handshake::create(
            {proto, noise::Role::Responder, ours, std::nullopt, responder_psk, "velmosync1", std::nullopt});
        // A default status counts as success. A failed create is stored in it before the loop,
        // whose st.ok() test then keeps the empty hs from being used.
        velmo_sync::LinkStatus st;
        if (!hs) st = velmo_sync::LinkError::from_noise(hs.error());
        while (st.ok() && !hs->is_finished())
            st = hs->is_our_turn() ? noise::write_handshake(*hs, fd) : noise::read_handshake_frame(*hs, fd);
        if (st.ok()) {
            *out_remote = *noise::remote_key(*hs);
            auto cipher = noise::LinkCipher(*hs->into_transport());
            // Each round receives one message and sends one, so each direction's nonce grows by
            // one per round.
            for (int n = 0; st.ok() && n < kRounds; ++n) {
                auto text = noise::recv_text(fd, cipher);
                if (!text) {
                    st = std::move(text).error();
                    break;
                }
                auto j = nlohmann::json::parse(*text);
                EXPECT_EQ(j["t"], "Ping");
                EXPECT_EQ(j["n"], n);
                // ordered_json keeps the order t, n, len; the plain json type would sort the keys.
                nlohmann::ordered_json reply = {{"t", "Pong"}, {"n", n}, {"len", text->size()}};
                st = noise::send_text(fd, cipher, reply.dump());
            }
            *out_transport = std::move(cipher.transport);
        }
        *out_status = st;
        // Closed before the output is read and the process waited for, so that a peer still
        // reading from the connection sees its end and can exit.
        sock::close(fd);
    } else {
        ADD_FAILURE() << "the peer did not connect";
    }
    char line[256] = {};
    // Takes the first line without its newline.
    if (std::fgets(line, sizeof line, out)) run.hash_hex = std::string(line, strcspn(line, "\n"));
    int status = ::pclose(out);
    // The exit status has meaning only for a normal exit; a peer ended by a signal gives -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace

class NoiseInterop : public ::testing::TestWithParam<std::string_view> {};

TEST_P(NoiseInterop, PythonInitiatorAgainstOurResponder) {
    const std::string_view proto = GetParam();
    auto ours = *noise::generate_keypair();
    auto peer = *noise::generate_keypair();
    std::optional<noise::Key32> psk;
    // A pre-shared key can be any 32 bytes, so a new public key serves as a random one. Plain IK
    // takes none.
    if (proto != noise::kIK) psk = *velmo_sync::parse_key_hex(to_hex(noise::generate_keypair()->public_key));

    noise::Transport t;
    velmo_sync::LinkStatus st;
    noise::Key32 remote{};
    PeerRun run = run_peer(proto, ours, peer, psk, psk, &t, &st, &remote);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(run.exit_code, 0);
    // The handshake hash covers the handshake's messages, so equal hashes mean that both
    // implementations saw the same exchange.
    EXPECT_EQ(run.hash_hex, to_hex(t.handshake_hash));
    EXPECT_EQ(remote, peer.public_key);
    // Nonces start at 0 after the handshake: four rounds leave both counters at 4.
    EXPECT_EQ(t.recv.nonce(), static_cast<uint64_t>(kRounds));
    EXPECT_EQ(t.send.nonce(), static_cast<uint64_t>(kRounds));
}

INSTANTIATE_TEST_SUITE_P(Patterns, NoiseInterop, ::testing::Values(noise::kIK, noise::kIKpsk2, noise::kXXpsk3),
                         [](const auto& info) {
                             std::string n(info.param);
                             // Cuts the pattern out of the protocol name, as test names may not
                             // hold every character: in "Noise_IKpsk2_..." the next underscore is
                             // at 12, so 12 - 6 = 6 characters from position 6 give "IKpsk2".
                             return n.substr(6, n.find('_', 6) - 6);
                         });

TEST(NoiseInteropFailure, WrongPskIsRefusedByOurResponder) {
    auto ours = *noise::generate_keypair();
    auto peer = *noise::generate_keypair();
    noise::Key32 a{}, b{};
    // The two keys differ in a single bit of the last byte.
    b[31] = 1;
    for (auto proto : {noise::kXXpsk3, noise::kIKpsk2}) {
        SCOPED_TRACE(std::string(proto));
        noise::Transport t;
        velmo_sync::LinkStatus st;
        noise::Key32 remote{};
        PeerRun run = run_peer(proto, ours, peer, a, b, &t, &st, &remote);
        ASSERT_FALSE(st.ok());
        // XXpsk3: we refuse the third message. IKpsk2: the peer refuses our answer and
        // hangs up before any transport message.
        if (proto == noise::kXXpsk3)
            EXPECT_EQ(st.error().kind, velmo_sync::LinkError::Kind::Encryption);
        else
            EXPECT_EQ(st.error().kind, velmo_sync::LinkError::Kind::Closed);
        // The peer must fail as well, whichever side noticed the mismatch first.
        EXPECT_NE(run.exit_code, 0);
    }
}

#endif  // _WIN32
