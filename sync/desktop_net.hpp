// How phones reach this computer: the configured advertise entries, the IPv4
// interfaces as `ip` lists them, the day-rotating id a phone shows on the LAN, and
// the words for the kind of path a phone uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.hpp"

namespace velmo_sync::desktop {

using velmo_platform::socket::Ipv4;
using velmo_platform::socket::Address;

// One step over the configured `advertise` entries from entries[pos]: an entry that
// reads as a socket address is taken as it is, a bare IPv4 or IPv6 address gets
// `phone_port`, anything else is skipped. Leaves pos after the entry taken; none when
// the entries are used up.
std::optional<Address> next_advertise_address(std::span<const std::string> entries, std::size_t& pos,
                                              uint16_t phone_port);

struct Ipv4Interface {
    std::string name;
    Ipv4 addr{};
    uint8_t prefix = 0;

    bool operator==(const Ipv4Interface&) const = default;
};

// One line of `ip -o -4 addr show`: index, name (a trailing ":" and an "@peer" suffix
// dropped), "inet", address "/" prefix (0 to 255), further fields ignored. None when
// the line is not of that form.
std::optional<Ipv4Interface> parse_ip_line(std::string_view line);

// Every line of the program's output that parse_ip_line accepts, in order (invalid
// UTF-8 replaced, "\r\n" taken as a line end).
std::vector<Ipv4Interface> parse_ip_output(std::string_view output);

// Runs `ip -o -4 addr show`; empty when it cannot be run. Its exit status is not looked at.
std::vector<Ipv4Interface> list_ipv4_interfaces();

// The id a phone with this device id publishes on the LAN on day `day` (Unix ms /
// 86,400,000): the hex of the first 8 bytes of BLAKE2s-256 over the LAN-id label,
// the device id, ":" and the day in decimal. 16 lower-case hex digits.
std::string lan_id(std::string_view device_id, int64_t day);

// The words the page shows for a path kind ("usb", "wifi", "wired", "local",
// "network", "bluetooth"); "an unknown path" for anything else.
std::string_view path_label(std::string_view kind);

}  // namespace velmo_sync::desktop
