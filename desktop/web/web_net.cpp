// This computer's phone addresses, and the kind of link a phone arrived over.
#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "desktop/web/web.hpp"
#include "platform/clock.hpp"

namespace velmo_desktop::web {

namespace sock = velmo_platform::socket;
namespace net = velmo_sync::desktop;

namespace {

bool is_loopback_or_any(const Address& a) {
    if (!a.v6) return a.ip[0] == 127 || (a.ip[0] == 0 && a.ip[1] == 0 && a.ip[2] == 0 && a.ip[3] == 0);
    static const std::array<uint8_t, 16> any{}, one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.ip == any || a.ip == one;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

uint32_t as_u32(const sock::Ipv4& ip) {
    return (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3];
}

// The tethering subnets 192.168.42/24, .43/24 and .44/24; "" for any other address.
std::string_view subnet_kind(const sock::Ipv4& ip) {
    if (ip[0] != 192 || ip[1] != 168) return {};
    if (ip[2] == 42) return "usb";
    if (ip[2] == 43) return "wifi";
    if (ip[2] == 44) return "bluetooth";
    return {};
}

LinkPath path_of(std::string_view kind, std::string iface) {
    return LinkPath{std::string(kind), std::string(net::path_label(kind)), std::move(iface)};
}

// The interface list as `ip` last gave it, for the whole process. A list 4 s old is
// still handed out while a background run of `ip` replaces it; a caller waits for `ip`
// only for the first list and after this computer's addresses changed (or, when the
// system cannot tell of changes, once the list is 4 s old).
struct InterfaceCache {
    std::mutex mu;
    bool filled = false;
    bool refreshing = false;  // a background run is under way
    uint64_t generation = 0;  // counts the lists stored
    int64_t refreshed = 0;    // monotonic ms of the run that gave the list
    std::vector<Ipv4Interface> list;
    bool watch_tried = false;
    std::unique_ptr<sock::AddressWatch> watch;
};

constexpr int64_t kInterfacesMaxAgeMs = 4000;

// Never destroyed: a background run may still end after main has returned.
InterfaceCache& interface_cache() {
    static auto* cache = new InterfaceCache;
    return *cache;
}

// Starts a background run of `ip`; false when no thread could be started. Its list is
// dropped when a newer one was stored meanwhile.
bool refresh_in_background(InterfaceCache& cache) {
    const uint64_t generation = cache.generation;
    try {
        std::thread([&cache, generation] {
            const int64_t started = velmo_platform::clock::monotonic_ms();
            auto list = net::list_ipv4_interfaces();
            std::lock_guard<std::mutex> lock(cache.mu);
            cache.refreshing = false;
            if (cache.generation != generation) return;
            cache.list = std::move(list);
            cache.refreshed = started;
            ++cache.generation;
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace

std::vector<Ipv4Interface> current_interfaces() {
    auto& cache = interface_cache();
    // Held while a run of `ip` here refills the list, so concurrent callers wait for one run.
    std::lock_guard<std::mutex> lock(cache.mu);
    if (!cache.watch_tried) {
        cache.watch_tried = true;
        cache.watch = sock::AddressWatch::start();
    }
    const bool watched = cache.watch != nullptr;
    const bool changed = watched && cache.watch->changed();
    const int64_t now = velmo_platform::clock::monotonic_ms();
    // (A clock reading earlier than the refresh counts as fresh.)
    const bool old = now - cache.refreshed >= kInterfacesMaxAgeMs;
    bool here = !cache.filled || changed || (old && !watched);
    if (!here && old && !cache.refreshing) {
        cache.refreshing = refresh_in_background(cache);
        here = !cache.refreshing;
    }
    if (here) {
        cache.list = net::list_ipv4_interfaces();
        cache.refreshed = now;
        cache.filled = true;
        ++cache.generation;
    }
    return cache.list;
}

void forget_interfaces() {
    auto& cache = interface_cache();
    std::lock_guard<std::mutex> lock(cache.mu);
    cache.filled = false;
    cache.list.clear();
    ++cache.generation;  // a background run's list is not stored
}

NetworkProbe system_probe() {
    return NetworkProbe{
        [] { return sock::route_source(Address::ipv4(192, 0, 2, 1, 9)); },
        [] { return current_interfaces(); },
    };
}

std::vector<Address> phone_addresses(const Config& config, const NetworkProbe& probe) {
    std::vector<Address> out;
    std::size_t pos = 0;
    while (auto a = net::next_advertise_address(config.advertise, pos, config.port)) out.push_back(*a);
    if (!out.empty()) return out;

    if (auto src = probe.route_source(); src && !is_loopback_or_any(*src)) {
        Address a = *src;
        a.port = config.port;
        out.push_back(a);
    }
    if (config.advertise.empty()) {
        for (const auto& rec : probe.interfaces()) {
            if (out.size() > 3) break;
            std::string name = velmo_core::text::ascii_lower(rec.name);
            if (name == "lo" ||
                starts_with_any(name, {"docker", "br-", "veth", "virbr", "tun", "tap", "vmnet", "vboxnet", "zt",
                                       "tailscale", "wg"})) {
                continue;
            }
            const auto& ip = rec.addr;
            if (ip[0] == 127 || (ip[0] == 169 && ip[1] == 254) || as_u32(ip) == 0) continue;
            Address a = Address::ipv4(ip[0], ip[1], ip[2], ip[3], config.port);
            if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
        }
    }
    if (out.empty()) out.push_back(Address::ipv4(127, 0, 0, 1, config.port));
    return out;
}

LinkPath link_path_with(std::string_view address_text, const std::vector<Ipv4Interface>& interfaces) {
    std::string_view host = velmo_core::text::trim(address_text);
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    host = host.substr(0, host.find_first_of("]:"));
    auto ip = host.size() <= 15 ? sock::parse_ipv4(host) : std::nullopt;
    if (!ip) return path_of("unknown", "");
    if ((*ip)[0] == 127) return path_of("local", "lo");

    const Ipv4Interface* chosen = nullptr;
    for (const auto& rec : interfaces) {
        if (rec.name == "lo" || rec.prefix < 1 || rec.prefix > 32) continue;
        uint32_t mask = rec.prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> rec.prefix);
        if ((as_u32(*ip) & mask) != (as_u32(rec.addr) & mask)) continue;
        if (!chosen || rec.prefix >= chosen->prefix) chosen = &rec;
    }
    std::string_view subnet = subnet_kind(*ip);
    std::string_view by_subnet = subnet.empty() ? "network" : subnet;
    if (!chosen) return path_of(by_subnet, "");

    std::string name = velmo_core::text::ascii_lower(chosen->name);
    auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
    std::string_view kind;
    if (name == "lo") {
        kind = "local";
    } else if (starts_with_any(name, {"bnep", "pan", "bt-"}) || has("bluetooth")) {
        kind = "bluetooth";
    } else if (starts_with_any(name, {"rndis", "usb", "ncm"}) || has("rndis")) {
        kind = "usb";
    } else if (starts_with_any(name, {"wl", "wifi"}) || has("wi-fi") || has("wireless")) {
        kind = "wifi";
    } else if (starts_with_any(name, {"en", "eth", "em"})) {
        kind = subnet.empty() ? "wired" : subnet;
    } else {
        kind = by_subnet;
    }
    return path_of(kind, chosen->name);
}

LinkPath link_path(std::string_view address_text) { return link_path_with(address_text, current_interfaces()); }

}  // namespace velmo_desktop::web
