/*
 * Works out where phones can reach this computer and how a LAN path is named. Configured entries
 * are read one per call, with the caller holding the position; interfaces come from the output of
 * `ip`, which is split into lines and then fields, and a line that does not fit is dropped without
 * an error. Nothing here keeps state between calls.
 */
#include "sync/desktop_net.hpp"

#include <charconv>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "sync/labels.hpp"
#include "sync/shared.hpp"

namespace velmo_sync::desktop {

namespace sock = velmo_platform::socket;
namespace crypto = velmo_core::crypto;
namespace text = velmo_core::text;

std::optional<Address> next_advertise_address(std::span<const std::string> entries, std::size_t& pos,
                                              uint16_t phone_port) {
    while (pos < entries.size()) {
        // pos moves on before the entry is parsed, so a skipped entry is never tried again and the
        // next call resumes after the one returned.
        std::string_view entry = entries[pos++];
        if (auto full = Address::parse(entry)) return full;
        if (auto bare = Address::parse_ip(entry, phone_port)) return bare;
    }
    return std::nullopt;
}

std::optional<Ipv4Interface> parse_ip_line(std::string_view line) {
    auto f = text::words(line, 4);
    if (f.size() < 4 || f[2] != "inet") return std::nullopt;

    std::string_view name = f[1];
    while (!name.empty() && name.back() == ':') name.remove_suffix(1);
    // With no "@", find gives npos and substr keeps the whole name; "eth0@if5:" ends as "eth0".
    name = name.substr(0, name.find('@'));

    std::string_view cidr = f[3];
    std::size_t slash = cidr.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto addr = sock::parse_ipv4(cidr.substr(0, slash));
    std::string_view bits = cidr.substr(slash + 1);
    uint8_t prefix = 0;
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    // from_chars reports "256" as out of range for uint8_t and stops early on "24x"; both refuse
    // the line.
    if (!addr || bits.empty() || ec != std::errc() || end != bits.data() + bits.size()) return std::nullopt;
    return Ipv4Interface{std::string(name), *addr, prefix};
}

std::vector<Ipv4Interface> parse_ip_output(std::string_view output) {
    // The views below point into this string, so it must outlive the loop.
    const std::string repaired = text::repair_utf8(output);
    std::string_view rest = repaired;
    std::vector<Ipv4Interface> out;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto iface = parse_ip_line(line)) out.push_back(std::move(*iface));
    }
    return out;
}

std::vector<Ipv4Interface> list_ipv4_interfaces() {
    auto run = velmo_platform::process::run_capture({"ip", "-o", "-4", "addr", "show"});
    if (!run) return {};
    return parse_ip_output(run->out);
}

std::string lan_id(std::string_view device_id, int64_t day) {
    const std::string day_text = std::to_string(day);
    // The ":" keeps the fields apart: without it, id "a1" on day 2 and id "a" on day 12 would both
    // hash "a12".
    auto h = crypto::blake2s({crypto::as_bytes(labels::kLanId), crypto::as_bytes(device_id), crypto::as_bytes(":"),
                              crypto::as_bytes(day_text)});
    return to_hex(std::span(h).first(8));
}

std::string_view path_label(std::string_view kind) {
    // Matching is exact, so "USB" falls through to the last line.
    if (kind == "usb") return "USB tethering";
    if (kind == "wifi") return "Wi-Fi";
    if (kind == "wired") return "a wired network";
    if (kind == "local") return "a cable (adb) or this computer itself";
    if (kind == "network") return "the network";
    if (kind == "bluetooth") return "Bluetooth tethering";
    return "an unknown path";
}

}  // namespace velmo_sync::desktop
