// Address texts, UDP datagrams and TCP connections over loopback, and who owns the other
// end of a loopback connection.
#include "platform/socket.hpp"
#include "platform/tests/wine.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

// peer_owners_named's check: a failure (another program holding every port this process could
// take for its test connection) is asked again after the wait, not at every call and not never;
// a success is kept for good. The clock is the test's.
TEST(Tcp, AFailedCheckIsAskedAgainAndASuccessKept) {
    using namespace std::chrono_literals;
    sock::KeptSuccess::Clock::time_point now{};
    std::vector<bool> answers = {false, false, true};
    int runs = 0;
    sock::KeptSuccess check([&] { return answers[static_cast<std::size_t>(std::min(runs++, 2))]; }, 5000ms,
                            [&] { return now; });
    struct Step {
        std::chrono::milliseconds later;
        bool named;
        int runs;  // the check's runs so far
    };
    const Step steps[] = {
        {0ms, false, 1},     // the first call runs it
        {0ms, false, 1},     // at once again: the failure, not run
        {4999ms, false, 1},  // not yet
        {1ms, false, 2},     // its wait over: run again, still failing
        {5000ms, true, 3},   // and again: it names them now
        {0ms, true, 3},      // kept
        {3600000ms, true, 3},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        now += steps[i].later;
        EXPECT_EQ(check(), steps[i].named) << "step " << i;
        EXPECT_EQ(runs, steps[i].runs) << "step " << i;
    }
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

// Another account's connections and listeners are made by forked children that change their
// ids, and sockets are bound to a device: Linux only.
#ifndef _WIN32

// How a client makes its connection to a listener on 127.0.0.1 (in a child process of its
// own), and what it does with it then.
struct HowMade {
    const char* what;
    bool dual_stack;     // an IPv6 socket, to ::ffff:127.0.0.1
    const char* device;  // bound to this device first (any account may bind to one)
    bool other_source;   // from 127.0.0.2
    enum After { kHeld, kHalfClosed, kHandedOver, kClosed } after;
};

// The owner each look-up names for the other end of a connection, as the page server and
// the command line ask (peer_owner_quick, peer_owner); an error text where the connection
// could not be made.
struct OwnersNamed {
    std::optional<std::string> quick, full;
    std::string error;
};

// The connection made as `how` says, by a child of `account` (this process's own where
// none), accepted from `listener`, and the owners named for its other end. The child holds
// its end (or has closed it) until the answers are in.
OwnersNamed owners_of_client(sock::Handle listener, const HowMade& how, std::optional<uid_t> account) {
    // Everything the child needs is made before the fork: it makes no allocation.
    const uint16_t port = sock::local_address(listener)->port;
    sockaddr_in to4{}, from4{};
    to4.sin_family = from4.sin_family = AF_INET;
    to4.sin_port = htons(port);
    to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from4.sin_addr.s_addr = htonl(0x7f000002);
    sockaddr_in6 to6{}, from6{};
    to6.sin6_family = from6.sin6_family = AF_INET6;
    to6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to6.sin6_addr);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.2", &from6.sin6_addr);
    int done[2];
    if (::pipe(done) != 0) return {{}, {}, "no pipe"};
    const pid_t child = ::fork();
    if (child < 0) return {{}, {}, "no child"};
    if (child == 0) {
        // The child: says how far it came (0 when all went well), then waits to be killed.
        ::setpgid(0, 0);
        ::close(done[0]);
        auto report = [&](char step) {
            const int e[2] = {step, errno};
            (void)!::write(done[1], e, sizeof e);
            for (;;) ::pause();
        };
        if (account && (::setresgid(*account, *account, *account) != 0 ||
                        ::setresuid(*account, *account, *account) != 0))
            report(1);
        const int s = ::socket(how.dual_stack ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (s < 0) report(2);
        const auto device_len = static_cast<socklen_t>(how.device ? std::strlen(how.device) : 0);
        if (how.device && ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, how.device, device_len) != 0) report(3);
        if (how.other_source && (how.dual_stack ? ::bind(s, reinterpret_cast<sockaddr*>(&from6), sizeof from6)
                                                : ::bind(s, reinterpret_cast<sockaddr*>(&from4), sizeof from4)) != 0)
            report(4);
        if ((how.dual_stack ? ::connect(s, reinterpret_cast<sockaddr*>(&to6), sizeof to6)
                            : ::connect(s, reinterpret_cast<sockaddr*>(&to4), sizeof to4)) != 0)
            report(5);
        if (how.after == HowMade::kHalfClosed) ::shutdown(s, SHUT_WR);
        if (how.after == HowMade::kHandedOver) {
            // A child of its own holds it from now on, and the maker lets go of it.
            const pid_t holder = ::fork();
            if (holder < 0) report(6);
            if (holder == 0) {
                for (;;) ::pause();
            }
        }
        if (how.after == HowMade::kHandedOver || how.after == HowMade::kClosed) ::close(s);
        errno = 0;
        report(0);
    }
    ::close(done[1]);
    int got[2] = {-1, 0};
    const bool told = ::read(done[0], got, sizeof got) == static_cast<ssize_t>(sizeof got);
    ::close(done[0]);
    OwnersNamed out;
    if (!told || got[0] != 0) {
        out.error = "the client stopped at step " + std::to_string(got[0]) + ": " + std::strerror(got[1]);
    } else if (auto a = sock::accept(listener); a.handle == sock::kInvalid) {
        out.error = "not accepted";
    } else {
        out.quick = sock::peer_owner_quick(a.handle);
        out.full = sock::peer_owner(a.handle);
        sock::close(a.handle);
    }
    ::kill(-child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return out;
}

// The page server's look-up: the owner of the other end of an accepted connection, however
// the client made its socket: bound to the loopback device (which needs no privilege), a
// dual-stack socket, from another loopback address, half-closed, held by a child of the
// program that made it. On an IPv4 listener and on a dual-stack one (which sees IPv4 ends
// as ::ffff:a.b.c.d). This account's and another's are named so, always at once; one its
// program has closed is named as nobody's.
TEST(Tcp, OwnerOfAClientHoweverItsSocketIsMade) {
    EXPECT_TRUE(sock::peer_owners_named());
    const HowMade cases[] = {
        {"plain", false, nullptr, false, HowMade::kHeld},
        {"bound to lo", false, "lo", false, HowMade::kHeld},
        {"dual-stack", true, nullptr, false, HowMade::kHeld},
        {"dual-stack, bound to lo", true, "lo", false, HowMade::kHeld},
        {"from 127.0.0.2", false, nullptr, true, HowMade::kHeld},
        {"from 127.0.0.2, bound to lo", false, "lo", true, HowMade::kHeld},
        {"dual-stack from ::ffff:127.0.0.2, bound to lo", true, "lo", true, HowMade::kHeld},
        {"half-closed", false, nullptr, false, HowMade::kHalfClosed},
        {"half-closed, bound to lo", false, "lo", false, HowMade::kHalfClosed},
        {"handed to a child", false, nullptr, false, HowMade::kHandedOver},
        {"handed to a child, bound to lo", false, "lo", false, HowMade::kHandedOver},
        {"closed", false, nullptr, false, HowMade::kClosed},
        {"closed, bound to lo", false, "lo", false, HowMade::kClosed},
    };
    std::vector<std::optional<uid_t>> accounts = {std::nullopt};
    if (::geteuid() == 0) accounts.push_back(65534);  // another account's needs root to make
    for (const char* listening : {"127.0.0.1:0", "[::]:0"}) {
        sock::Handle listener = sock::listen_tcp(*sock::Address::parse(listening), 4);
        if (listener == sock::kInvalid) continue;  // no IPv6 here
        for (const auto& account : accounts) {
            const std::string owner = std::to_string(account.value_or(::geteuid()));
            for (const HowMade& how : cases) {
                const std::string what = std::string(how.what) + " on " + listening + " as " + owner;
                const OwnersNamed got = owners_of_client(listener, how, account);
                if (!got.error.empty()) {
                    ADD_FAILURE() << what << ": " << got.error;
                    continue;
                }
                if (how.after == HowMade::kClosed) {
                    EXPECT_EQ(got.quick, std::nullopt) << what;
                    EXPECT_EQ(got.full, std::nullopt) << what;
                } else {
                    EXPECT_EQ(got.quick, owner) << what;
                    EXPECT_EQ(got.full, owner) << what;
                }
            }
        }
        sock::close(listener);
    }
}

// The command line's look-up of the other end of its connection, once the program there has
// accepted it and closed it at once (a daemon that quits, a full page server): nobody's, not
// root's (the closing socket's row in the tables shows user 0 and no inode). A connection still
// waiting in its listener's queue, which has no inode either, is the listener's; one whose
// other end only ended its sending is held still.
TEST(Tcp, AConnectionClosedAtTheOtherEndHasNoOwner) {
    const std::string me = std::to_string(::geteuid());
    sock::Handle listener = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0), 4);
    ASSERT_NE(listener, sock::kInvalid);
    const sock::Address at = *sock::local_address(listener);
    for (const bool half : {false, true}) {
        const std::string what = half ? "half-closed" : "closed";
        sock::Handle client = sock::connect_tcp(at, 2000);
        ASSERT_NE(client, sock::kInvalid);
        EXPECT_EQ(sock::peer_owner(client), me) << what << ", waiting to be accepted";
        const sock::Handle server = sock::accept(listener).handle;
        ASSERT_NE(server, sock::kInvalid);
        if (half) {
            sock::shutdown_send(server);
        } else {
            sock::close(server);
        }
        ASSERT_TRUE(sock::wait_ready(client, false, 10000)) << what;
        EXPECT_TRUE(sock::peer_gone(client)) << what;
        const std::optional<std::string> owner = half ? std::optional<std::string>(me) : std::nullopt;
        EXPECT_EQ(sock::peer_owner_quick(client), owner) << what;
        EXPECT_EQ(sock::peer_owner(client), owner) << what;
        if (half) sock::close(server);
        sock::close(client);
    }
    sock::close(listener);
}

TEST(Tcp, OwnerOfAnotherAccountsListener) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a listener of another account needs root";
    constexpr uid_t kNobody = 65534;
    // The command line's look-up of the other end: a listener of another account's, bound
    // to no device and to the loopback device, before and after it accepts the connection.
    for (const char* device : {static_cast<const char*>(nullptr), "lo"}) {
        const std::string what = device ? "bound to lo" : "unbound";
        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Another account's listener: its port goes up the pipe (0 when it could not be
            // made), and it accepts one connection when told; it waits to be killed.
            ::close(ready[0]);
            ::close(go[1]);
            uint16_t port = 0;
            if (::setresgid(kNobody, kNobody, kNobody) == 0 && ::setresuid(kNobody, kNobody, kNobody) == 0) {
                const int h = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in at{};
                at.sin_family = AF_INET;
                at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t len = sizeof at;
                const auto device_len = static_cast<socklen_t>(device ? std::strlen(device) : 0);
                if (h >= 0 && (!device || ::setsockopt(h, SOL_SOCKET, SO_BINDTODEVICE, device, device_len) == 0) &&
                    ::bind(h, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(h, 4) == 0 &&
                    ::getsockname(h, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
                    port = ntohs(at.sin_port);
                }
                if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
                char c;
                if (port != 0 && ::read(go[0], &c, 1) == 1 && ::accept(h, nullptr, nullptr) >= 0)
                    (void)!::write(ready[1], &c, 1);
            } else {
                (void)!::write(ready[1], &port, sizeof port);
            }
            for (;;) ::pause();
        }
        ::close(ready[1]);
        ::close(go[0]);
        uint16_t port = 0;
        ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
        EXPECT_NE(port, 0) << what;
        if (port != 0) {
            EXPECT_EQ(sock::listener_owner(port), std::to_string(kNobody)) << what;
            // A connection to it, before the listener accepts it, and after.
            sock::Handle client = sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port), 2000);
            EXPECT_NE(client, sock::kInvalid) << what;
            if (client != sock::kInvalid) {
                EXPECT_EQ(sock::peer_owner(client), std::to_string(kNobody)) << what;
                char c = 1;
                EXPECT_EQ(::write(go[1], &c, 1), 1);
                EXPECT_EQ(::read(ready[0], &c, 1), 1) << what << ": not accepted";
                EXPECT_EQ(sock::peer_owner_quick(client), std::to_string(kNobody)) << what;
                EXPECT_EQ(sock::peer_owner(client), std::to_string(kNobody)) << what;
            }
            sock::close(client);
        }
        ::close(ready[0]);
        ::close(go[1]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}
#endif  // _WIN32
