// Resolving "host:port" texts to their first address, and TCP keepalive on a socket.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "platform/socket.hpp"
#include "platform/tests/wine.hpp"

namespace sock = velmo_platform::socket;

// Checks resolve_first on address literals, a host name and malformed texts, then sets keepalive
// on a loopback listener and reads each option back with getsockopt, so the system's own values
// are compared.
TEST(Resolve, LiteralsAndNames) {
    EXPECT_EQ(sock::resolve_first("127.0.0.1:8443"), sock::Address::ipv4(127, 0, 0, 1, 8443));
    auto v6 = sock::resolve_first("[::1]:80");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->v6 && v6->is_loopback());
    auto name = sock::resolve_first("localhost:9");
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->is_loopback());
    EXPECT_EQ(name->port, 9);
    // 65536 is one past the highest port, and in "::1:80" without brackets the 80 could be part of
    // the address.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:123456", "localhost:x",
                            ":80", "[::1]", "::1:80", "[::1:80"})
        EXPECT_FALSE(sock::resolve_first(bad)) << bad;
}

TEST(Keepalive, SetOnASocket) {
    sock::Handle h = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0));
    ASSERT_NE(h, sock::kInvalid);
    ASSERT_FALSE(sock::set_keepalive(h, 30, 5, 3));
    auto get = [&](int level, int name) {
        // None of the expected values is 0, so a getsockopt that fails and leaves v alone fails
        // the comparison.
        int v = 0;
        socklen_t len = sizeof v;
        ::getsockopt(h, level, name, reinterpret_cast<char*>(&v), &len);
        return v;
    };
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    if (velmo_test::under_wine()) {
        // GTEST_SKIP returns from the test, so the socket is closed first.
        sock::close(h);
        GTEST_SKIP() << "wine reads back no keepalive times or count";
    }
#ifdef _WIN32
    // Windows' numbers for the idle time, interval and count (ws2ipdef.h, Windows 10).
    const int keepidle = 3, keepintvl = 17, keepcnt = 16;
#else
    const int keepidle = TCP_KEEPIDLE, keepintvl = TCP_KEEPINTVL, keepcnt = TCP_KEEPCNT;
#endif
    EXPECT_EQ(get(IPPROTO_TCP, keepidle), 30);
    EXPECT_EQ(get(IPPROTO_TCP, keepintvl), 5);
    EXPECT_EQ(get(IPPROTO_TCP, keepcnt), 3);
    sock::close(h);
}
