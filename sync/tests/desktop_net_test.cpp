// Advertise entries, the `ip` interface list, the LAN id and path labels.
#include "sync/desktop_net.hpp"

#include <gtest/gtest.h>

#include "platform/tests/linux_only.hpp"

#include <string>
#include <vector>

namespace desktop = velmo_sync::desktop;
using desktop::Ipv4Interface;

namespace {

// Collects the text of each address the entries yield. The loop ends at the first empty result, so
// a skipped entry must be passed over inside next_advertise_address and not reported as the end.
std::vector<std::string> all_addresses(const std::vector<std::string>& entries, uint16_t port) {
    std::vector<std::string> out;
    // Each call moves pos forward, so it has to live outside the loop; reset per call, the first
    // address would come back forever.
    std::size_t pos = 0;
    while (auto a = desktop::next_advertise_address(entries, pos, port)) out.push_back(a->text());
    EXPECT_EQ(pos, entries.size());
    return out;
}

}  // namespace

TEST(AdvertiseAddress, EachEntryInTurn) {
    struct Case {
        std::vector<std::string> entries;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"10.1.2.3", "[fd00::1]:5000"}, {"10.1.2.3:443", "[fd00::1]:5000"}},
        {{"192.168.1.20:47821"}, {"192.168.1.20:47821"}},
        {{"fd00::1"}, {"[fd00::1]:443"}},
        {{"::ffff:10.0.0.1"}, {"[::ffff:10.0.0.1]:443"}},
        // Host names and addresses with text around them are skipped.
        {{"my-pc.local", "10.0.0.5"}, {"10.0.0.5:443"}},
        {{" 10.0.0.5", "10.0.0.5 ", "x10.0.0.5", "10.0.0.5/24", "10.0.0.6"}, {"10.0.0.6:443"}},
        // Ports outside 0..65535, IPv6 without brackets before a port, leading zeros.
        {{"10.0.0.5:65536", "10.0.0.5:", "fd00::1:5000:x", "[fd00::1]", "010.0.0.5", "[10.0.0.5]:80"}, {}},
        {{"10.0.0.5:0", "10.0.0.5:080"}, {"10.0.0.5:0", "10.0.0.5:80"}},
        {{"10.0.0.5", "10.0.0.5"}, {"10.0.0.5:443", "10.0.0.5:443"}},  // duplicates stay
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(all_addresses(c.entries, 443), c.expected) << ::testing::PrintToString(c.entries);
}

TEST(AdvertiseAddress, StopsAfterEachAddress) {
    const std::vector<std::string> entries = {"nope", "10.0.0.1", "also-nope", "nope-again"};
    std::size_t pos = 0;
    auto first = desktop::next_advertise_address(entries, pos, 47821);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text(), "10.0.0.1:47821");
    EXPECT_EQ(pos, 2u);
    EXPECT_FALSE(desktop::next_advertise_address(entries, pos, 47821).has_value());
    EXPECT_EQ(pos, 4u);
}

TEST(IpLine, Table) {
    struct Case {
        std::string line;
        std::optional<Ipv4Interface> expected;
    };
    // The name loses one trailing colon and everything from '@'. For "eth0::@peer::" the colon
    // goes first, giving "eth0::"; cutting at '@' first would leave "eth0:". The prefix is bounded
    // by a byte and not by 32, so 255 is accepted and 256 is not; code using it can't assume a
    // valid IPv4 prefix length.
    const Case cases[] = {
        {"1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever",
         Ipv4Interface{"lo", {127, 0, 0, 1}, 8}},
        {"2: wlp3s0    inet 192.168.1.20/24 brd 192.168.1.255 scope global dynamic wlp3s0",
         Ipv4Interface{"wlp3s0", {192, 168, 1, 20}, 24}},
        {"7: veth0@if6    inet 10.0.3.1/30 scope global veth0", Ipv4Interface{"veth0", {10, 0, 3, 1}, 30}},
        {"3: eth0:    inet 10.1.2.3/16", Ipv4Interface{"eth0", {10, 1, 2, 3}, 16}},
        {"3: eth0::@peer:: inet 10.1.2.3/16", Ipv4Interface{"eth0::", {10, 1, 2, 3}, 16}},
        {"4:\tusb0\tinet\t192.168.42.129/24", Ipv4Interface{"usb0", {192, 168, 42, 129}, 24}},
        {"5: odd inet 10.0.0.1/255", Ipv4Interface{"odd", {10, 0, 0, 1}, 255}},
        {"5: odd inet 10.0.0.1/0", Ipv4Interface{"odd", {10, 0, 0, 1}, 0}},
        // Rejected.
        {"5: odd inet 10.0.0.1/256", std::nullopt},
        {"5: odd inet 10.0.0.1", std::nullopt},
        {"5: odd inet 10.0.0.1/", std::nullopt},
        {"5: odd inet 10.0.0.1/+8", std::nullopt},
        {"5: odd inet 10.0.0.1/8x", std::nullopt},
        {"5: odd inet 10.0.0/8", std::nullopt},
        {"5: odd inet6 fe80::1/64 scope link", std::nullopt},
        {"5: odd link 10.0.0.1/8", std::nullopt},
        {"5: odd inet", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::parse_ip_line(c.line), c.expected) << c.line;
}

TEST(IpLine, OutputLinesInOrderWithCarriageReturnsAndBrokenText) {
    // The last line has no newline and must still be parsed.
    const std::string out =
        "1: lo    inet 127.0.0.1/8 scope host lo\r\n"
        "junk\n"
        "2: caf\xff    inet 10.0.0.2/24 brd 10.0.0.255\n"
        "3: eth1    inet 10.0.1.2/24";
    auto list = desktop::parse_ip_output(out);
    // Fatal, because the checks below index the list.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (Ipv4Interface{"lo", {127, 0, 0, 1}, 8}));
    // The byte 0xff is never valid UTF-8; it becomes U+FFFD, three bytes, and the interface is
    // kept.
    EXPECT_EQ(list[1].name, "caf\xEF\xBF\xBD");
    EXPECT_EQ(list[2], (Ipv4Interface{"eth1", {10, 0, 1, 2}, 24}));
    EXPECT_TRUE(desktop::parse_ip_output("").empty());
}

TEST(IpLine, ListsThisMachinesLoopback) {
    VELMOD_LINUX_ONLY("the ip command");
    // Reads the interface list only; nothing is sent.
    auto list = desktop::list_ipv4_interfaces();
    bool lo = false;
    // Only loopback is checked, as the other interfaces differ from machine to machine.
    for (const auto& i : list) lo = lo || (i.name == "lo" && i.addr == velmo_sync::desktop::Ipv4{127, 0, 0, 1});
    EXPECT_TRUE(lo) << "ip -o -4 addr show listed " << list.size() << " interfaces";
}

TEST(LanId, DayRotatingIdOfADevice) {
    // Values computed independently with Python's hashlib.blake2s.
    EXPECT_EQ(desktop::lan_id("0123456789abcdef", 19800), "58233d441dddec81");
    // The next day number alone gives a different id for the same device.
    EXPECT_EQ(desktop::lan_id("0123456789abcdef", 19801), "4ad4f1fa4fa83f30");
    EXPECT_EQ(desktop::lan_id("fedcba9876543210", 0), "b15f64c0c3a504e0");
}

TEST(PathLabel, Table) {
    // Kinds match exactly, so another case or a trailing space falls back to the unknown label.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"usb", "USB tethering"},
        {"wifi", "Wi-Fi"},
        {"wired", "a wired network"},
        {"local", "a cable (adb) or this computer itself"},
        {"network", "the network"},
        {"bluetooth", "Bluetooth tethering"},
        {"unknown", "an unknown path"},
        {"", "an unknown path"},
        {"USB", "an unknown path"},
        {"wifi ", "an unknown path"},
    };
    for (auto [kind, label] : cases) EXPECT_EQ(desktop::path_label(kind), label) << kind;
}
