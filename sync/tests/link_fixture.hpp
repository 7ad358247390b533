// A LinkServer over a fresh store in a temporary folder, a listener on loopback, and a
// small phone made with our own Noise code for the unit tests (the end-to-end tests use
// an independent implementation).
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "platform/tests/test_folder.hpp"
#include "store/store.hpp"
#include "sync/desktop.hpp"
#include "sync/labels.hpp"
#include "sync/shared.hpp"

namespace velmo_sync::test {

namespace sock = velmo_platform::socket;
using Msg = wire::Msg;

// The system's error number for a connection reset by the peer.
#ifdef _WIN32
inline constexpr int kConnectionReset = 10054;  // WSAECONNRESET
#else
inline constexpr int kConnectionReset = ECONNRESET;
#endif
using namespace std::chrono_literals;

// Bytes received on a socket and not yet read; -1 when the system cannot tell.
inline long unread_bytes(sock::Handle h) {
#ifdef _WIN32
    u_long n = 0;
    return ::ioctlsocket(static_cast<SOCKET>(h), FIONREAD, &n) == 0 ? static_cast<long>(n) : -1;
#else
    int n = 0;
    return ::ioctl(h, FIONREAD, &n) == 0 ? n : -1;
#endif
}

// Sets the socket's receive buffer size (SO_RCVBUF).
inline void set_recv_buffer(sock::Handle h, int bytes) {
    ::setsockopt(h, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

inline sock::Address loopback(uint16_t port = 0) { return sock::Address::ipv4(127, 0, 0, 1, port); }

// Polls cond every 20 ms for at most `limit`: a bound only against a fault that never
// comes true, far beyond any load, since a passing test returns at once.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 60000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// The phone's side of a connection.
struct Phone {
    noise::KeyPair key = *noise::generate_keypair();
    std::string device = device_id(key.public_key);
    sock::Handle fd = sock::kInvalid;
    std::shared_ptr<noise::LinkCipher> cipher;
    noise::Hash32 hash{};
    // The nonce of the next 'Q' opening (a fresh random one when none, as a phone chooses),
    // and that of the last one made.
    std::optional<std::array<uint8_t, 8>> nonce;
    std::array<uint8_t, 8> last_nonce{};

    Phone() = default;
    Phone(const Phone&) = delete;
    ~Phone() { close(); }
    void close() {
        sock::close(fd);
        fd = sock::kInvalid;
    }

    bool connect(uint16_t port) {
        close();
        fd = sock::connect_tcp(loopback(port));
        if (fd != sock::kInvalid) (void)sock::set_recv_timeout(fd, 5000);
        return fd != sock::kInvalid;
    }
    void raw(std::span<const uint8_t> bytes) { (void)sock::write_all(fd, bytes); }
    void mode(char m) {
        uint8_t b = static_cast<uint8_t>(m);
        raw(std::span(&b, 1));
    }

    // The initiator's side of any of the link's handshakes.
    LinkStatus handshake(std::string_view protocol, std::optional<noise::Key32> server, std::optional<noise::Key32> psk) {
        noise::HandshakeSettings s{protocol, noise::Role::Initiator, key, server, psk, std::string(labels::kLinkPrologue), {}};
        auto hs = noise::Handshake::create(s);
        if (!hs) return LinkError::from_noise(hs.error());
        while (!hs->is_finished()) {
            auto st = hs->is_our_turn() ? noise::write_handshake(*hs, fd) : noise::read_handshake_frame(*hs, fd);
            if (!st) return st;
        }
        hash = hs->handshake_hash();
        auto t = hs->into_transport();
        if (!t) return LinkError::from_noise(t.error());
        cipher = std::make_shared<noise::LinkCipher>(std::move(*t));
        return {};
    }

    // Mode 'S' or 'Q' up to a finished handshake.
    LinkStatus session(uint16_t port, const noise::Key32& server, std::optional<noise::Key32> psk = std::nullopt) {
        if (!connect(port)) return LinkError::closed();
        return start_session(server, psk);
    }
    // The same on a connection already made.
    LinkStatus start_session(const noise::Key32& server, std::optional<noise::Key32> psk = std::nullopt) {
        if (psk) {
            mode('Q');
            if (nonce) last_nonce = *nonce;
            else EXPECT_TRUE(velmo_core::crypto::random_bytes(last_nonce));
            auto tag = noise::reconnect_tag(*psk, last_nonce);
            raw(last_nonce);
            raw(tag);
            return handshake(noise::kIKpsk2, server, psk);
        }
        mode('S');
        return handshake(noise::kIK, server, std::nullopt);
    }

    LinkStatus send(const Msg& m) { return noise::send_msg(fd, *cipher, m); }
    LinkResult<Msg> recv() { return noise::recv_msg(fd, *cipher); }
    // The next message of kind K, skipping others (pings included).
    template <class K>
    std::optional<K> recv_kind() {
        for (int i = 0; i < 1000; ++i) {
            auto m = recv();
            if (!m) return std::nullopt;
            if (auto* k = m->get<K>()) return *k;
        }
        return std::nullopt;
    }

    // Hello, Have and Plan; the desktop's Have is returned.
    std::optional<Msg::Have> open(uint32_t caps = 31, Msg::Plan plan = {"e1", false, "done", 0, 0, 0}) {
        if (!send(Msg::Hello{1, device, "Test phone", "msgs=1.0", caps})) return std::nullopt;
        auto hello = recv();
        if (!hello || !hello->get<Msg::Hello>()) return std::nullopt;
        auto have = recv();
        if (!have || !have->get<Msg::Have>()) return std::nullopt;
        if (!send(plan)) return std::nullopt;
        return *have->get<Msg::Have>();
    }

    // True once the server closed the connection (or reset it); false when `limit` passes
    // first (the default is a bound against a fault, not a time the server is given).
    bool closed_by_server(std::chrono::milliseconds limit = 60000ms) {
        (void)sock::set_recv_timeout(fd, static_cast<int>(limit.count()));
        for (;;) {
            uint8_t b = 0;
            auto e = sock::read_exact(fd, std::span(&b, 1));
            if (!e) continue;
            if (e->is_eof()) return true;
            return e->kind == sock::IoError::Kind::Os && e->code == kConnectionReset;
        }
    }
};

inline wire::SyncEv up(int64_t r, std::string from, std::string body, bool out = false, bool read = false) {
    wire::SyncMsg m;
    m.r = r;
    m.addrs = {std::move(from)};
    m.body = std::move(body);
    m.ts = 1700000000000 + r * 1000;
    m.out = out;
    m.st = out ? "sent" : "received";
    m.read = read;
    m.ch = "sms";
    return wire::SyncEv{wire::SyncEv::Up{std::move(m)}};
}

class LinkTest : public ::testing::Test {
public:
    std::filesystem::path dir;
    std::shared_ptr<velmo_core::SharedStore> shared;
    noise::KeyPair server_key = *noise::generate_keypair();
    std::shared_ptr<LinkServer> ls;
    std::mutex events_mu;
    std::vector<LinkEvent> events;
    sock::Handle listener = sock::kInvalid;
    uint16_t port = 0;
    std::thread acceptor;

    void SetUp() override {
        dir = velmo_test::test_folder("velmo-link");
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        auto opened = velmo_core::Store::open(dir / "replica.db");
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        shared = std::make_shared<velmo_core::SharedStore>(std::move(opened->store));
        ls = LinkServer::create(
            "Test computer", shared,
            [this](const LinkEvent& e) {
                std::lock_guard<std::mutex> lock(events_mu);
                events.push_back(e);
            },
            nullptr, server_key);
    }

    void TearDown() override {
        ls->stop->store(true);
        if (acceptor.joinable()) acceptor.join();
        EXPECT_TRUE(eventually([&] { return ls->connections.load() == 0; }, 15000ms)) << "connections left";
        // Receive and watchdog threads end once their sockets are shut down.
        std::this_thread::sleep_for(100ms);
        // The store's files are closed before their folder goes: Windows keeps open files.
        ls.reset();
        shared.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        EXPECT_FALSE(ec) << dir << ": " << ec.message();
    }

    // Starts the accept loop on a loopback port.
    void listen() {
        listener = sock::listen_tcp(loopback());
        ASSERT_NE(listener, sock::kInvalid);
        port = sock::local_address(listener)->port;
        acceptor = std::thread([ls = ls, fd = listener] { (void)LinkServer::accept_loop(ls, fd); });
    }

    template <class F>
    auto store(F&& f) {
        auto access = shared->lock();
        return f(*access);
    }
    int64_t q(const std::string& sql) {
        return store([&](velmo_core::Store& s) {
            auto v = s.db.query_int(sql);
            return v.ok() && v->has_value() ? **v : -999999;
        });
    }
    std::string qt(const std::string& sql) {
        return store([&](velmo_core::Store& s) {
            auto v = s.db.query_text(sql);
            return v.ok() && v->has_value() ? **v : std::string("<none>");
        });
    }
    void exec(const std::string& sql) {
        store([&](velmo_core::Store& s) { EXPECT_TRUE(s.db.exec(sql).ok()) << sql; });
    }

    // Links a phone directly in the store, with a session key when given.
    void link(const Phone& p, std::optional<noise::Key32> psk = std::nullopt) {
        store([&](velmo_core::Store& s) {
            ASSERT_TRUE(s.save_peer(p.device, "Phone " + p.device.substr(0, 4), to_hex(p.key.public_key), now_ms()).ok());
            if (psk) {
                ASSERT_TRUE(s.set_peer_psk(p.device, to_hex(*psk)).ok());
            }
        });
    }

    std::vector<LinkEvent> take_events() {
        std::lock_guard<std::mutex> lock(events_mu);
        return std::exchange(events, {});
    }
    template <class K>
    std::vector<K> events_of() {
        std::lock_guard<std::mutex> lock(events_mu);
        std::vector<K> out;
        for (const auto& e : events)
            if (auto* k = std::get_if<K>(&e.value)) out.push_back(*k);
        return out;
    }

    // A session responder run by the test itself on one accepted connection, so that its
    // result can be looked at. The mode byte is read here.
    struct Served {
        std::future<LinkStatus> result;
        sock::Handle server_fd = sock::kInvalid;
    };
    Served serve_one(sock::Handle test_listener) {
        auto fd_promise = std::make_shared<std::promise<sock::Handle>>();
        auto fd_future = fd_promise->get_future();
        Served s;
        s.result = std::async(std::launch::async, [this, test_listener, fd_promise]() -> LinkStatus {
            auto a = sock::accept(test_listener);
            fd_promise->set_value(a.handle);
            if (a.handle == sock::kInvalid) return LinkError::closed();
            (void)sock::set_recv_timeout(a.handle, 10000);
            (void)sock::set_send_timeout(a.handle, 30000);
            uint8_t m = 0;
            if (auto e = sock::read_exact(a.handle, std::span(&m, 1))) return LinkError::from_io(*e);
            auto done = std::make_shared<std::atomic<bool>>(false);
            if (m == 'P') return ls->pair_responder(a.handle, done);
            return ls->session_responder(a.handle, done, m == 'Q');
        });
        s.server_fd = fd_future.get();
        return s;
    }
};

// A listening socket of the test's own.
struct TestListener {
    sock::Handle fd = sock::listen_tcp(loopback());
    uint16_t port = sock::local_address(fd)->port;
    ~TestListener() { sock::close(fd); }
};

}  // namespace velmo_sync::test
