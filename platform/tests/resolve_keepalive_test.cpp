// Resolving "host:port" texts to their first address, and TCP keepalive on a socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/socket.hpp"

namespace sock = velmo_platform::socket;

TEST(Resolve, LiteralsAndNames) {
    EXPECT_EQ(sock::resolve_first("127.0.0.1:8443"), sock::Address::ipv4(127, 0, 0, 1, 8443));
    auto v6 = sock::resolve_first("[::1]:80");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->v6 && v6->is_loopback());
    auto name = sock::resolve_first("localhost:9");
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->is_loopback());
    EXPECT_EQ(name->port, 9);
    for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:123456", "localhost:x",
                            ":80", "[::1]", "::1:80", "[::1:80"})
        EXPECT_FALSE(sock::resolve_first(bad)) << bad;
}

TEST(Keepalive, SetOnASocket) {
    sock::Handle h = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_FALSE(sock::set_keepalive(h, 30, 5, 3));
    auto get = [&](int level, int name) {
        int v = 0;
        socklen_t len = sizeof v;
        ::getsockopt(h, level, name, &v, &len);
        return v;
    };
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
    sock::close(h);
}
