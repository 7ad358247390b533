// The relay connection against a stand-in service on loopback (plus/tests/relay_standin.py,
// an independent Noise implementation): the handshake and Hello, pushes, frame limits,
// faults, time-outs, the desktop's requests, and sealed messages carried between devices.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "plus/client.hpp"
#include "plus/tests/plus_test_util.hpp"
#include "sync/shared.hpp"

namespace velmo_plus {
namespace {

using session::Key32;
using session::KeyPair;
using test::hex;

// A stand-in relay with the given fault switches.
struct Relay {
    KeyPair key = test::new_keys();
    std::unique_ptr<test::PythonProcess> process;
    std::string addr;

    explicit Relay(const nlohmann::json& options = nlohmann::json::object()) {
        // The options travel as one JSON argument; an empty object asks for no fault at all.
        process = std::make_unique<test::PythonProcess>(std::vector<std::string>{
            test::source_path("plus/tests/relay_standin.py"), hex(key.private_key), options.dump()});
        // The first line the process prints is appended as the port, so the script must print the
        // bare number before anything else.
        addr = "127.0.0.1:" + process->line();
    }

    // Without a store the config gets a fresh in-memory one made for the same device key, because
    // connect refuses a store that belongs to another key. A test that passes its own store keeps
    // a share of it and can seal and open with the same sessions as the connection.
    PlusConfig config(const KeyPair& device, std::shared_ptr<session::SessionStore> store = nullptr) const {
        PlusConfig c;
        c.addr = addr;
        c.service_key = key.public_key;
        c.device = device;
        c.store = store ? std::move(store) : session::SessionStore::in_memory(device);
        return c;
    }
    Result<PlusConnection> connect(const KeyPair& device) const { return PlusConnection::connect(config(device)); }
};

// A success is turned into text too, so comparing it with an expected error fails with a readable
// message instead of reading an error that is not there.
std::string error_of(const Result<PlusConnection>& r) { return r.ok() ? "(connected)" : r.error().message; }

TEST(RelayConnection, WelcomeWithAGoodBadOrMissingDirectoryKey) {
    VELMOD_LINUX_ONLY("a Python stand-in");
    KeyPair device = test::new_keys();
    {
        Relay relay_c(nlohmann::json{{"welcome", "good"}});
        auto c = relay_c.connect(device);
        ASSERT_TRUE(c.ok()) << error_of(c);
        ASSERT_TRUE(c->dir_key);
        std::string ab;
        for (int i = 0; i < 32; ++i) ab += "ab";
        EXPECT_EQ(hex(*c->dir_key), ab);
    }
    {
        // A directory key that is present but unusable does not stop the connection; it only
        // leaves `dir_key` empty. The missing field further down does make connect fail.
        Relay relay_c(nlohmann::json{{"welcome", "bad"}});
        auto c = relay_c.connect(device);
        ASSERT_TRUE(c.ok()) << error_of(c);
        EXPECT_FALSE(c->dir_key);
    }
    Relay relay_missing(nlohmann::json{{"welcome", "missing"}});
    auto missing = relay_missing.connect(device);
    // `rfind` with position 0 can match only at the start, so this compares a prefix and leaves
    // the rest of the parser's message free.
    EXPECT_EQ(error_of(missing).rfind("Cannot reach the Plus service: missing field `dir_key`", 0), 0u) << error_of(missing);
}

TEST(RelayConnection, SocketOptions) {
    VELMOD_LINUX_ONLY("a Python stand-in");
#ifndef _WIN32
    Relay relay;
    auto c = relay.connect(test::new_keys());
    ASSERT_TRUE(c.ok()) << error_of(c);
    // The result of the call is not looked at: if it fails, `v` stays 0, which differs from each
    // value expected below.
    auto option = [&](int level, int name) {
        int v = 0;
        socklen_t len = sizeof v;
        ::getsockopt(c->base, level, name, &v, &len);
        return v;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    // This option fills a `timeval` and not an int, so it cannot go through the lambda. It is read
    // through `reader` while the others use `base`, which shows that both handles refer to one
    // socket.
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(c->reader, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 20) << "set on the connection, seen through every handle";
#endif
}

TEST(RelayConnection, HelloAnsweredWithErr) {
    VELMOD_LINUX_ONLY("a Python stand-in");
    // Only the answer to Hello changes here, so the handshake itself succeeds and the error
    // carries the whole decoded answer.
    Relay relay_c(nlohmann::json{{"hello", "err"}});
    auto c = relay_c.connect(test::new_keys());
    EXPECT_EQ(error_of(c), "Cannot reach the Plus service: unexpected answer: Err { why: \"not enrolled\" }");
}

TEST(RelayConnection, PushesBeforeTheWelcomeWaitInTheQueue) {
    VELMOD_LINUX_ONLY("a Python stand-in");
    Relay relay_c(nlohmann::json{{"pushes_before_welcome", 3}});
    auto c = relay_c.connect(test::new_keys());
    ASSERT_TRUE(c.ok()) << error_of(c);
    // Connect has to read past the three pushes to find the welcome and must keep them, since
    // nothing will send them again on this connection. The first and last ids show that arrival
    // order is kept.
    ASSERT_EQ(c->pending.size(), 3u);
    EXPECT_EQ(c->pending[0].get<Resp::Deliver>()->id, "p1");
    EXPECT_EQ(c->pending[2].get<Resp::Deliver>()->id, "p3");
}

TEST(RelayConnection, PushesBetweenARequestAndItsAnswerAreQueuedInOrder) {
    VELMOD_LINUX_ONLY("a Python stand-in");
    Relay relay_c(nlohmann::json{{"pushes_before_answer", 2}});
    auto c = relay_c.connect(test::new_keys());
    ASSERT_TRUE(c.ok()) << error_of(c);
    auto r = c->request(Req{Req::Subscribe{}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The request returns the real answer, Pong, and not the first frame that came in; the two
    // pushes read on the way go to `pending`.
    EXPECT_TRUE(r->get<Resp::Pong>());
    ASSERT_EQ(c->pending.size(), 2u);
    EXPECT_EQ(c->pending[0].get<Resp::Deliver>()->id, "p1");
    EXPECT_EQ(c->pending[1].get<Resp::Deliver>()->id, "p2");
}

TEST(RelayConnection, PushesWithoutEndFailTheRequest) {
    VELMOD_LINUX_ONLY("a Python stand-in");
    // The bound lies between these two values: 1024 pushes before an answer are queued, and one
    // more ends the request with an error. Each value gets a new relay and connection, so the
    // queue starts empty.
    for (int pushes : {1024, 1025}) {
        Relay relay_c(nlohmann::json{{"pushes_before_answer", pushes}});
        auto c = relay_c.connect(test::new_keys());
        ASSERT_TRUE(c.ok()) << error_of(c);
        auto r = c->request(Req{Req::Subscribe{}});
        if (pushes == 1024) {
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(c->pending.size(), 1024u);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, "protocol: too many pushed messages");
        }
    }
}

TEST(RelayConnection, TheLargestRequestFitsOneFrame) {
    VELMOD_LINUX_ONLY("a Python stand-in");
    Relay relay_c;
    auto c = relay_c.connect(test::new_keys());
    ASSERT_TRUE(c.ok()) << error_of(c);
    // The size of the JSON around an empty label. An 'x' needs no escaping, so each one adds
    // exactly one byte and the text below comes to 65519 bytes. With the 16-byte authentication
    // tag that is 65535, the largest message Noise allows.
    const std::size_t overhead = Req{Req::SetLabel{""}}.to_json().size();
    auto fits = c->request(Req{Req::SetLabel{std::string(65519 - overhead, 'x')}});
    ASSERT_TRUE(fits.ok()) << fits.error().message;
    EXPECT_TRUE(fits->get<Resp::Done>());
    // One byte more must be refused before it is encrypted. Noise counts messages on both sides,
    // so a count used up for a frame that never left would make the next request unreadable to the
    // service.
    auto over = c->request(Req{Req::SetLabel{std::string(65520 - overhead, 'x')}});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message, "protocol: message too large");
    // Nothing was sent: the connection goes on.
    EXPECT_TRUE(c->request(Req{Req::SetLabel{"x"}}).ok());
}

TEST(RelayConnection, BadAnswerFrames) {
    VELMOD_LINUX_ONLY("a Python stand-in");
    // The `error` column holds prefixes, because the text after "encryption: " is left open.
    const struct {
        const char* mode;
        const char* error;
    } cases[] = {
        {"empty", "protocol: empty frame"},
        {"short", "encryption: "},
        {"close", "closed"},
    };
    for (const auto& k : cases) {
        // Each mode needs its own relay, as the fault is fixed when the process starts. The
        // handshake and Hello still work in each mode; only the answer to the later request is
        // spoiled.
        Relay relay_c(nlohmann::json{{"answer", k.mode}});
        auto c = relay_c.connect(test::new_keys());
        ASSERT_TRUE(c.ok()) << error_of(c);
        auto r = c->request(Req{Req::Subscribe{}});
        ASSERT_FALSE(r.ok()) << k.mode;
        EXPECT_EQ(r.error().message.rfind(k.error, 0), 0u) << k.mode << ": " << r.error().message;
    }
}

TEST(RelayConnection, SilenceEndsAtTheReceiveTimeLimit) {
    VELMOD_LINUX_ONLY("a Python stand-in");
    Relay relay(nlohmann::json{{"answer", "silent"}});
    // The config is built by hand here because `connect` offers no way to shorten the time limit.
    // With 300 ms the test does not wait for the 20 seconds seen in SocketOptions.
    PlusConfig config = relay.config(test::new_keys());
    config.io_timeout_ms = 300;
    auto c = PlusConnection::connect(std::move(config));
    ASSERT_TRUE(c.ok()) << error_of(c);
    auto r = c->request(Req{Req::Subscribe{}});
    ASSERT_FALSE(r.ok());
    // This is the system's text for EAGAIN, which a blocking receive gives when SO_RCVTIMEO runs
    // out.
    EXPECT_EQ(r.error().message, "network: Resource temporarily unavailable");
}

TEST(RelayConnection, BadHandshakeAnswers) {
    VELMOD_LINUX_ONLY("a Python stand-in");
    // The temporary Relay lives until the end of the full expression, so its process is still
    // running while connect talks to it.
    EXPECT_EQ(error_of(Relay(nlohmann::json{{"handshake", "empty"}}).connect(test::new_keys())),
              "Cannot reach the Plus service: protocol: empty frame");
    EXPECT_EQ(error_of(Relay(nlohmann::json{{"handshake", "big"}}).connect(test::new_keys())),
              "Cannot reach the Plus service: protocol: frame too large");
    // The wrong service key: the service cannot read our first message and hangs up.
    Relay relay;
    PlusConfig config = relay.config(test::new_keys());
    config.service_key = test::new_keys().public_key;
    EXPECT_EQ(error_of(PlusConnection::connect(std::move(config))), "Cannot reach the Plus service: closed");
}

TEST(RelayConnection, AddressesAndStoresCheckedBeforeAnyTraffic) {
    KeyPair device = test::new_keys();
    // Each bad address below is paired with a store that is wrong as well. Getting the address
    // error back proves that the address is checked first.
    PlusConfig wrong_store;
    wrong_store.device = device;
    wrong_store.store = session::SessionStore::in_memory(test::new_keys());
    // In order: no port, a port one above 65535, an empty port, a bracketed IPv6 address without a
    // port, an IPv6 address without brackets, and a port that is not a number.
    for (std::string addr : {"127.0.0.1", "127.0.0.1:65536", "127.0.0.1:", "[::1]", "::1:80", "no-such-port:x"}) {
        PlusConfig c = wrong_store;
        c.addr = addr;
        EXPECT_EQ(error_of(PlusConnection::connect(std::move(c))), "The service address is not valid.") << addr;
    }
    // A port nobody listens on: the store is refused before any connection is tried.
    PlusConfig c = wrong_store;
    c.addr = "127.0.0.1:1";
    EXPECT_EQ(error_of(PlusConnection::connect(std::move(c))),
              "Cannot reach the Plus service: the session store belongs to another device key");
    // `c` was moved into connect, so it is filled again before reuse. With a matching store the
    // same address now gets as far as the system's refusal.
    c = wrong_store;
    c.addr = "127.0.0.1:1";
    c.store = session::SessionStore::in_memory(device);
    EXPECT_EQ(error_of(PlusConnection::connect(std::move(c))), "Cannot reach the Plus service: Connection refused");
    c.addr = "localhost:1";  // a name, resolved by the system
    c.store = session::SessionStore::in_memory(device);
    // Only the prefix is fixed, since what follows depends on how the system resolves the name and
    // what it reports.
    EXPECT_EQ(error_of(PlusConnection::connect(std::move(c))).rfind("Cannot reach the Plus service: ", 0), 0u);
}

TEST(RelayConnection, EnrolmentAndLabel) {
    VELMOD_LINUX_ONLY("a Python stand-in");
    KeyPair device = test::new_keys();
    {
        Relay relay_c(nlohmann::json{{"hello_after_enrol", "err"}, {"welcome", "good"}});
        auto c = relay_c.connect(device);
        ASSERT_TRUE(c.ok()) << error_of(c);
        // The good welcome makes sure a key is held at this point, so the comparison after
        // enrolment is not between two empty values.
        const auto before = c->dir_key;
        EXPECT_TRUE(c->enrol_number("+15550100", "tok").ok());
        EXPECT_EQ(c->dir_key, before) << "a refused second Hello leaves the directory key";
        EXPECT_TRUE(c->set_label("Computer (desk)").ok());
    }
    {
        Relay relay_c(nlohmann::json{{"welcome", "bad"}});
        auto c = relay_c.connect(device);
        ASSERT_TRUE(c.ok());
        auto st = c->enrol_number("+15550100", "tok");
        EXPECT_TRUE(st.ok());
    }
    {
        // The two failures differ: a refused enrolment gives a plain sentence, while an answer of
        // the wrong kind is named as unexpected. The connection also stays usable after the
        // refusal, since `set_label` still gets its answer.
        Relay relay_c(nlohmann::json{{"enrol", "err"}, {"setlabel", "pong"}});
        auto c = relay_c.connect(device);
        ASSERT_TRUE(c.ok());
        auto st = c->enrol_number("+15550100", "tok");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, "That number is enrolled elsewhere.");
        auto label = c->set_label("x");
        ASSERT_FALSE(label.ok());
        EXPECT_EQ(label.error().message, "unexpected answer: Pong");
    }
}

TEST(RelayConnection, SealedMessagesAndControlRepliesBetweenTwoDevices) {
    VELMOD_LINUX_ONLY("a Python stand-in");
    Relay relay;
    KeyPair desk = test::new_keys(), phone = test::new_keys();
    // The stores are held outside the configs so that the test can seal and open with the very
    // sessions the connections use, such as the one `send_control` writes from.
    auto desk_store = session::SessionStore::in_memory(desk);
    auto phone_store = session::SessionStore::in_memory(phone);
    auto d = PlusConnection::connect(relay.config(desk, desk_store));
    auto p = PlusConnection::connect(relay.config(phone, phone_store));
    ASSERT_TRUE(d.ok() && p.ok());
    ASSERT_TRUE(d->request(Req{Req::Subscribe{}}).ok());
    ASSERT_TRUE(p->request(Req{Req::Subscribe{}}).ok());

    // Returns the next pushed message, which must be a Deliver. Queued pushes go first because
    // they arrived during an earlier request and so are older than what is still on the wire.
    auto read_push = [](PlusConnection& c) -> Resp::Deliver {
        if (!c.pending.empty()) {
            Resp r = std::move(c.pending.front());
            c.pending.pop_front();
            return *r.get<Resp::Deliver>();
        }
        // Reading goes through the connection's own cipher, which keeps its count of received
        // messages in step with the service for later reads.
        auto text = recv_decrypted(c.reader, *c.cipher);
        EXPECT_TRUE(text.ok());
        auto r = client::parse_resp(*text);
        EXPECT_TRUE(r.ok() && r->get<Resp::Deliver>());
        return *r->get<Resp::Deliver>();
    };
    // `i` counts bytes, not digits: a blob of 156 digits gives 78 bytes.
    auto unhex_blob = [](const std::string& blob) {
        session::Bytes out;
        for (std::size_t i = 0; i < blob.size() / 2; ++i) out.push_back(*client::next_hex_byte(blob, i));
        return out;
    };

    // The desk sends a chat message to the phone.
    auto sealed = desk_store->seal_chat(phone.public_key, "", "velmo-plus-link:v2:hello");
    ASSERT_TRUE(sealed);
    // The recipient is named by the device id derived from its key, while the delivered message
    // names its sender by the full public key in hex, which is what opening needs.
    auto queued = d->request(Req{Req::Send{"m1", velmo_sync::device_id(phone.public_key), hex(*sealed)}});
    ASSERT_TRUE(queued.ok());
    EXPECT_EQ(queued->get<Resp::Queued>()->id, "m1");
    const auto got = read_push(*p);
    EXPECT_EQ(got.from, hex(desk.public_key));
    auto opened = phone_store->open_message(desk.public_key, unhex_blob(got.blob), velmo_sync::now_ms());
    ASSERT_EQ(opened.kind, session::OpenOutcome::Kind::Opened);

    // The phone sends a control reply back through the relay.
    p->send_control(desk.public_key);
    const auto control = read_push(*d);
    // 22 characters are the 6 of "rekey-" and 16 hex digits; the search below starts at index 6 to
    // check just those digits.
    EXPECT_EQ(control.id.size(), 22u);
    EXPECT_EQ(control.id.rfind("rekey-", 0), 0u);
    EXPECT_EQ(control.id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
    EXPECT_EQ(control.blob.size(), 156u) << "78 bytes in hex";
    auto c = desk_store->open_message(phone.public_key, unhex_blob(control.blob), velmo_sync::now_ms());
    EXPECT_EQ(c.kind, session::OpenOutcome::Kind::Opened);
    // A control message opens like any other but yields no plaintext, which is how the receiver
    // tells it from a chat message with empty text.
    EXPECT_FALSE(c.plaintext);
}

}  // namespace
}  // namespace velmo_plus
