// Address texts, UDP datagrams and TCP connections over loopback, and who owns the other
// end of a loopback connection.
#include "platform/socket.hpp"
#include "platform/tests/wine.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <optional>
#include <string>

namespace sock = velmo_platform::socket;

TEST(Address, Ipv4Text) {
    EXPECT_EQ(sock::parse_ipv4("192.168.1.20"), (sock::Ipv4{192, 168, 1, 20}));
    EXPECT_EQ(sock::parse_ipv4("0.0.0.0"), (sock::Ipv4{0, 0, 0, 0}));
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", " 1.2.3.4", "1.2.3.4 ", "1.2.3.4/8",
                            "1.2.3.-4", "a.b.c.d", "1.2.3.4:80", "::1"})
        EXPECT_FALSE(sock::parse_ipv4(bad).has_value()) << bad;
    EXPECT_EQ(sock::ipv4_text({10, 0, 0, 5}), "10.0.0.5");
}

TEST(Address, Ipv6Text) {
    auto one = sock::parse_ipv6("fd00::1");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ((*one)[0], 0xfd);
    EXPECT_EQ((*one)[15], 1);
    EXPECT_EQ(sock::ipv6_text(*one), "fd00::1");
    EXPECT_TRUE(sock::parse_ipv6("::").has_value());
    EXPECT_TRUE(sock::parse_ipv6("::ffff:1.2.3.4").has_value());
    for (const char* bad : {"", "fd00::1::2", "[fd00::1]", "fe80::1%eth0", "1.2.3.4", "fd00::1 ", "g::1"})
        EXPECT_FALSE(sock::parse_ipv6(bad).has_value()) << bad;
}

TEST(Address, SocketAddressParseAndText) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: refused
    };
    const Case cases[] = {
        {"10.0.0.5:47821", "10.0.0.5:47821"},
        {"[fd00::1]:5000", "[fd00::1]:5000"},
        {"[FD00:0::1]:80", "[fd00::1]:80"},
        {"10.0.0.5:0", "10.0.0.5:0"},
        {"10.0.0.5:65535", "10.0.0.5:65535"},
        {"10.0.0.5:65536", nullptr},
        {"10.0.0.5:123456", nullptr},
        {"10.0.0.5:+80", nullptr},
        {"10.0.0.5:", nullptr},
        {"10.0.0.5", nullptr},
        {"fd00::1:80", nullptr},
        {"[fd00::1]", nullptr},
        {"[fd00::1]:80x", nullptr},
        {"host:80", nullptr},
    };
    for (const auto& c : cases) {
        auto a = sock::Address::parse(c.text);
        if (!c.canonical) {
            EXPECT_FALSE(a.has_value()) << c.text;
        } else {
            ASSERT_TRUE(a.has_value()) << c.text;
            EXPECT_EQ(a->text(), c.canonical);
        }
    }
    EXPECT_FALSE(sock::Address::parse("1.2.3.4:5")->v6);
    EXPECT_TRUE(sock::Address::parse("[::1]:5")->v6);
    EXPECT_FALSE(sock::Address::parse("[1.2.3.4]:80").has_value());
}

TEST(Udp, DatagramOverLoopbackAndReceiveTimeout) {
    const sock::Ipv4 lo{127, 0, 0, 1};
    sock::Handle a = sock::udp_open(), b = sock::udp_open();
    ASSERT_NE(a, sock::kInvalid);
    ASSERT_NE(b, sock::kInvalid);
    ASSERT_FALSE(sock::set_reuse_address(b));
    ASSERT_FALSE(sock::bind_ipv4(b, lo, 0));
    ASSERT_FALSE(sock::bind_ipv4(a, lo, 0));
    auto bound = sock::local_address(b);
    ASSERT_TRUE(bound);
    const uint16_t port = bound->port;

    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_FALSE(sock::send_to(a, hello, lo, port));
    ASSERT_FALSE(sock::set_recv_timeout(b, 2000));
    uint8_t buf[3];
    sock::Datagram got;
    ASSERT_FALSE(sock::recv_from(b, buf, got));
    EXPECT_EQ(got.size, 3u);  // cut to the buffer
    EXPECT_EQ(got.from, lo);
    EXPECT_NE(got.from_port, 0);

    ASSERT_FALSE(sock::set_recv_timeout(b, 50));
    auto e = sock::recv_from(b, buf, got);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->is_timeout()) << e->message();
    sock::close(a);
    sock::close(b);
}

TEST(Tcp, ConnectWithTimeoutAndReadToTheEnd) {
    sock::Handle server = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0), 4);
    ASSERT_NE(server, sock::kInvalid);
    const uint16_t port = sock::local_address(server)->port;

    sock::Handle client = sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port), 2000);
    ASSERT_NE(client, sock::kInvalid);
#ifndef _WIN32
    // Blocking once connected (Windows has no way to ask a socket).
    EXPECT_EQ(::fcntl(client, F_GETFL) & O_NONBLOCK, 0);
#endif
    sock::Handle peer = sock::accept(server).handle;
    ASSERT_NE(peer, sock::kInvalid);
    const std::string sent(100000, 'z');
    ASSERT_FALSE(sock::write_all(peer, {reinterpret_cast<const uint8_t*>(sent.data()), sent.size()}));
    sock::close(peer);
    std::string got = "pre";
    EXPECT_FALSE(sock::read_to_end(client, got));
    EXPECT_EQ(got, "pre" + sent);
    sock::close(client);

    // Nobody listening: refused at once.
    sock::close(server);
    EXPECT_EQ(sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port), 2000), sock::kInvalid);
#ifdef _WIN32
    EXPECT_EQ(sock::last_error().code, WSAECONNREFUSED);
#else
    EXPECT_EQ(sock::last_error().code, ECONNREFUSED);
#endif
}

TEST(Tcp, ReadTimeout) {
    sock::Handle server = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0), 4);
    ASSERT_NE(server, sock::kInvalid);
    sock::Handle client = sock::connect_tcp(*sock::local_address(server), 2000);
    ASSERT_NE(client, sock::kInvalid);
    ASSERT_FALSE(sock::set_recv_timeout(client, 50));
    std::string got;
    auto e = sock::read_to_end(client, got);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->is_timeout());
    sock::close(client);
    sock::close(server);
}

TEST(Tcp, OwnerOfAListener) {
    if (velmo_test::under_wine()) GTEST_SKIP() << "wine's connection tables give no owning process";
    // On 127.0.0.1, and a dual-stack IPv6 listener (shown in the IPv6 table), which takes
    // the connections to 127.0.0.1 too.
    const auto me = sock::own_account();
    ASSERT_TRUE(me);
#ifndef _WIN32
    EXPECT_EQ(*me, std::to_string(::geteuid()));
#endif
    sock::Handle v4 = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0), 4);
    ASSERT_NE(v4, sock::kInvalid);
    const uint16_t port4 = sock::local_address(v4)->port;
    EXPECT_EQ(sock::listener_owner(port4), me);
    sock::close(v4);

    sock::Handle any6 = sock::listen_tcp(*sock::Address::parse("[::]:0"), 4);
    if (any6 != sock::kInvalid) {
        EXPECT_EQ(sock::listener_owner(sock::local_address(any6)->port), me);
        sock::close(any6);
    }

    // A port nothing listens on (and a connected socket is no listener).
    sock::Handle server = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0), 4);
    sock::Handle client = sock::connect_tcp(*sock::local_address(server), 2000);
    ASSERT_NE(client, sock::kInvalid);
    const uint16_t client_port = sock::local_address(client)->port;
    EXPECT_EQ(sock::listener_owner(client_port), std::nullopt);
    sock::close(client);
    sock::close(server);
}

TEST(Tcp, OwnerOfTheOtherEnd) {
    if (velmo_test::under_wine()) GTEST_SKIP() << "wine's connection tables give no owning process";
    // A connection not yet accepted, to an IPv4 listener and to a dual-stack IPv6 one (its
    // IPv4 connections shown in the IPv6 table); a socket without another end has none.
    const auto me = sock::own_account();
    ASSERT_TRUE(me);
    auto owner_of = [](const sock::Address& listening) {
        sock::Handle client = sock::connect_tcp(listening, 2000);
        if (client == sock::kInvalid) return std::optional<std::string>("not connected");
        auto owner = sock::peer_owner(client);
#ifndef _WIN32
        // The kernel's answer for the one socket, where it names one (a connection not yet
        // accepted has no socket file of its own), says the same as the tables.
        if (auto quick = sock::peer_owner_quick(client); quick && quick != owner) owner = "quick: " + *quick;
#endif
        sock::close(client);
        return owner;
    };
    sock::Handle v4 = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0), 4);
    ASSERT_NE(v4, sock::kInvalid);
    EXPECT_EQ(owner_of(*sock::local_address(v4)), me);
    EXPECT_EQ(sock::peer_owner(v4), std::nullopt);
    sock::close(v4);
    sock::Handle any6 = sock::listen_tcp(*sock::Address::parse("[::]:0"), 4);
    if (any6 != sock::kInvalid) {
        EXPECT_EQ(owner_of(sock::Address::ipv4(127, 0, 0, 1, sock::local_address(any6)->port)), me);
        sock::close(any6);
    }
}

// Another account's listener is made by a forked child that changes its ids: Linux only.
#ifndef _WIN32
TEST(Tcp, OwnerOfAnotherAccountsListener) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a listener of another account needs root";
    constexpr uid_t kNobody = 65534;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another account's listener: its port goes up the pipe; it waits to be killed.
        ::close(ready[0]);
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(1);
        sock::Handle h = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0), 4);
        uint16_t port = h == sock::kInvalid ? 0 : sock::local_address(h)->port;
        if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    uint16_t port = 0;
    ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(ready[0]);
    ASSERT_NE(port, 0);
    EXPECT_EQ(sock::listener_owner(port), std::to_string(kNobody));
    // A connection to it, before the listener accepts it.
    sock::Handle client = sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port), 2000);
    EXPECT_NE(client, sock::kInvalid);
    if (client != sock::kInvalid) {
        EXPECT_EQ(sock::peer_owner(client), std::to_string(kNobody));
    }
    sock::close(client);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}
#endif  // _WIN32
