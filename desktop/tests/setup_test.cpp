// The setup state with its reach test, and the phone-port change of the configuration.
#include "desktop/setup.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/tests/desktop_fixture.hpp"
#include "platform/tests/linux_only.hpp"

namespace fs = std::filesystem;
namespace setup = velmo_desktop::setup;
using velmo_platform::socket::Address;
using velmo_platform::socket::Ipv4;

namespace {

// A TCP socket on 127.0.0.1 with a port of the system's choice; listening or not.
struct LoopbackPort {
    // Owned by this object: opened in the constructor, closed in the destructor, so the port stays
    // taken for as long as the object lives.
    velmo_platform::socket::Handle fd = velmo_platform::socket::kInvalid;
    // In host byte order, known only once the socket is bound.
    uint16_t port = 0;
    explicit LoopbackPort(bool listening) {
#ifdef _WIN32
        WSADATA started{};
        (void)::WSAStartup(MAKEWORD(2, 2), &started);  // counted: the platform layer's own start stays
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        using Length = int;
#else
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        using Length = socklen_t;
#endif
        // Zeroed, so sin_port stays 0, which asks bind for any free port; tests running side by
        // side then don't collide on a fixed number.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Read and written by getsockname: it must hold the buffer's size before the call.
        Length len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // Without this step the chosen port would stay unknown, since bind leaves the 0 in the
        // structure as it was.
        port = ntohs(a.sin_port);
        if (listening) ::listen(fd, 4);  // bound but not listening: connections are refused
    }
    ~LoopbackPort() { velmo_platform::socket::close(fd); }
    Address address() const { return Address::ipv4(127, 0, 0, 1, port); }
};

TEST(SetupState, ReportsPortsAndReach) {
    LoopbackPort up(true), down(false);
    setup::SetupFacts facts{"Desk", 47821, 443, {up.address(), down.address()}, true};
    auto state = setup::state_json(facts);
    // The whole text is compared, so a key added, dropped or renamed shows up here. The two ports
    // are spliced in because they differ on every run; the listening one gives ok true, the bound
    // one ok false.
    EXPECT_EQ(state.dump(),
              R"({"autostart":false,"can_ask_password":true,"fallback_port":47821,"firewall":"none","loopback":"the address given to )"
              R"(phones (127.0.0.1:)" + std::to_string(up.port) + ", 127.0.0.1:" + std::to_string(down.port) +
                  R"() is this computer's own loopback address, so a phone cannot reach it. Set advertise=<ip> in the )"
                  R"(config file.","menu":false,"name":"Desk",)"
              R"("needs_allow":false,"on_standard":false,"open":false,"os":"windows","port":47821,"reach":[)"
              R"({"addr":"127.0.0.1:)" + std::to_string(up.port) + R"(","ok":true},{"addr":"127.0.0.1:)" +
                  std::to_string(down.port) + R"(","ok":false}],"standard_port":443})");

    // Reached, but only on loopback: not open for a phone.
    facts.addresses = {up.address()};
    // Now equal to the port in use, 47821, so on_standard turns true; with 443 above it was false.
    facts.standard_port = 47821;
    state = setup::state_json(facts);
    EXPECT_FALSE(state["open"]);
    EXPECT_EQ(state["reach"][0]["ok"], true);
    EXPECT_TRUE(state["on_standard"]);

    facts.addresses.clear();
    EXPECT_FALSE(setup::state_json(facts)["open"]);  // no address is not open
}

// Silence is the slow case: a refusal comes back at once, while an unanswered request ends only
// when reachable gives up by itself.
TEST(SetupState, UnansweredAddressTimesOut) {
    VELMOD_LINUX_ONLY("Linux leaves connection requests to a full listen queue unanswered; Windows refuses them");
    // A listener whose queue is full drops new connection requests unanswered.
    LoopbackPort full(false);
    ::listen(full.fd, 0);
    // Connections that got through are held open, and nothing accepts them, so the queue stays
    // full while reachable is timed.
    std::vector<velmo_platform::socket::Handle> queued;
    for (int i = 0; i < 4; ++i) {
        auto h = velmo_platform::socket::connect_tcp(velmo_platform::socket::Address::ipv4(127, 0, 0, 1, full.port), 200);
        if (h != velmo_platform::socket::kInvalid) queued.push_back(h);
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(setup::reachable(full.address()));
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound proves the request really went unanswered; a refusal on loopback would
    // return far sooner and also give false.
    EXPECT_GE(took, std::chrono::milliseconds(700));
    EXPECT_LT(took, std::chrono::seconds(30));  // the system's own connect time-out is minutes
    for (auto h : queued) velmo_platform::socket::close(h);
}

TEST(SetupPort, RewritesTheConfiguration) {
    struct Case {
        std::optional<std::string> before;  // none: no file
        uint16_t port;
        std::string after;
    };
    const std::string three = "port=47821\n# phones use 443\nweb_port=48000\n";
    // Setting a port drops each "port" line, spaces around the name or not, and appends the new
    // one at the end; 443 appends none. In the sixth row port=1, port=2 and "port = 3" all go, the
    // \r is dropped, and name=a is followed by port=47900. Names such as "ports" and "#port" don't
    // match, and a last line without a newline gains one.
    const Case cases[] = {
        {three, 443, "# phones use 443\nweb_port=48000\n"},
        {three, 8443, "# phones use 443\nweb_port=48000\nport=8443\n"},
        {" port = 1234\nports=5\nname=Desk", 1024, "ports=5\nname=Desk\nport=1024\n"},
        {std::nullopt, 5000, "port=5000\n"},
        {"", 443, "\n"},
        {"port=1\nname=a\r\nport=2\nport = 3\n", 47900, "name=a\nport=47900\n"},
        {"no equals\n\n#port=9\n", 443, "no equals\n\n#port=9\n"},
    };
    for (const auto& c : cases) {
        velmo_desktop::test::TempDir home;
        if (c.before) home.write("config", *c.before);
        // A successful change must remove this marker, even when no config file existed before.
        home.write("port.allowed", "");
        auto r = velmo_desktop::set_phone_port(home.path(), 47822, c.port);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(home.read("config"), c.after) << c.port;
        EXPECT_FALSE(fs::exists(home.path() / "port.allowed"));
    }
}

TEST(SetupPort, RefusalsChangeNothing) {
    struct Case {
        uint16_t port;
        const char* text;
    };
    // The order of the checks shows in the first row: 0 is below 1024 too, yet gets its own
    // message. 1023 is the last refused number, as 1024 is accepted in the table above.
    const Case cases[] = {
        {0, "Choose a port between 1 and 65535."},
        {80, "Choose 443 or a number from 1024 up."},
        {1023, "Choose 443 or a number from 1024 up."},
        {47822, "47822 is used by this program's own page. Choose another."},
    };
    for (const auto& c : cases) {
        velmo_desktop::test::TempDir home;
        // Both files exist beforehand, so a refusal that came after a write or after the marker's
        // removal would be caught.
        home.write("config", "port=5000\n");
        home.write("port.allowed", "");
        auto r = velmo_desktop::set_phone_port(home.path(), 47822, c.port);
        ASSERT_FALSE(r.ok()) << c.port;
        EXPECT_EQ(r.error().message, c.text);
        EXPECT_EQ(home.read("config"), "port=5000\n");
        EXPECT_TRUE(fs::exists(home.path() / "port.allowed"));
    }
}

TEST(SetupPort, WriteFailureIsTheSystemsText) {
    velmo_desktop::test::TempDir home;
    // The inner folder keeps "config" from being empty, so it can't be quietly replaced by a file.
    fs::create_directories(home.path() / "config" / "inside");  // a folder where the file should be
    auto r = velmo_desktop::set_phone_port(home.path(), 47822, 5000);
    ASSERT_FALSE(r.ok());
#ifdef _WIN32
    const auto refused = std::errc::permission_denied;  // Windows' answer to replacing a folder
#else
    const auto refused = std::errc::is_a_directory;
#endif
    EXPECT_EQ(r.error().message, std::make_error_code(refused).message());
    EXPECT_TRUE(fs::is_directory(home.path() / "config" / "inside"));
}

// A write that fails part-way (a full disk, here a file-size limit) keeps the old file whole.
TEST(SetupPort, FailedWriteKeepsTheConfiguration) {
    VELMOD_LINUX_ONLY("the full disk is a file-size limit (setrlimit)");
    velmo_desktop::test::TempDir home;
    std::string old;
    // Twenty lines make 630 bytes, and the new text keeps them all, so writing it must run past
    // the 64-byte limit below.
    for (int i = 0; i < 20; ++i) old += "# the user's own notes, line " + std::to_string(i) + "\n";
    home.write("config", old);
    // Set only after the old file is written, or that write would fail as well.
    velmo_desktop::test::FileSizeLimit limit(64);
    auto r = velmo_desktop::set_phone_port(home.path(), 47822, 5000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, std::make_error_code(std::errc::file_too_large).message());
    EXPECT_EQ(home.read("config"), old);
}

TEST(SetupPort, KeepsTheFilesPermissions) {
    VELMOD_LINUX_ONLY("Unix permission bits");
    velmo_desktop::test::TempDir home;
    home.write("config", "name=Desk\n");
    // Owner only. A rewrite that puts a new file in place of the old one would lose these bits
    // unless it carries them over.
    fs::permissions(home.path() / "config", fs::perms(0600));
    ASSERT_TRUE(velmo_desktop::set_phone_port(home.path(), 47822, 5000).ok());
    EXPECT_EQ(fs::status(home.path() / "config").permissions() & fs::perms::mask, fs::perms(0600));
}

}  // namespace
