// The parts of the sockets module that are the same on every system: addresses, their
// text forms and the resolver.
#include "platform/socket.hpp"

#include "platform/socket_internal.hpp"

#include <algorithm>
#include <cstring>

namespace velmo_platform::socket {

// ---- Checks of what the system can do ----

KeptSuccess::KeptSuccess(std::function<bool()> check, std::chrono::milliseconds retry,
                         std::function<Clock::time_point()> now)
    : check_(std::move(check)), retry_(retry), now_(std::move(now)) {}

// Three stages: a kept success returns without the lock, the lock is then taken or given up on,
// and under it both answers are looked at again before check_ runs. The mutex stays held during
// check_, so two runs never overlap.
bool KeptSuccess::operator()() {
    if (ok_.load(std::memory_order_acquire)) return true;
    // Not locked yet, because ran_ decides whether this call waits for the mutex or only tries it.
    std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
    // The first run is waited for, as its answer is the first there is; a later one is left
    // to the thread running it.
    if (!ran_.load(std::memory_order_acquire)) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return false;
    }
    // Asked again because a thread that waited in lock() may find that the first run has succeeded
    // meanwhile.
    if (ok_.load(std::memory_order_acquire)) return true;
    const Clock::time_point now = now_();
    // Relaxed is enough, as ran_ is only written under mu_. Threads that waited for a failed first
    // run usually leave here too, instead of each repeating the check.
    if (ran_.load(std::memory_order_relaxed) && now - last_ < retry_) return false;
    // Taken before check_ runs, so the pause counts from the start of a run. With a retry of 5000
    // ms and a failed run begun at 0, a call at 4999 ms gets false and one at 5000 ms runs the
    // check again.
    last_ = now;
    const bool ok = check_();
    if (ok) ok_.store(true, std::memory_order_release);
    // Set only once check_ has returned: until then other callers wait for the first answer
    // instead of being told false.
    ran_.store(true, std::memory_order_release);
    return ok;
}

// ---- Addresses ----

std::optional<Ipv4> parse_ipv4(std::string_view text) {
    // inet_pton takes exactly four decimal parts and refuses leading zeros.
    if (text.empty() || text.size() > 15) return std::nullopt;
    // inet_pton needs a terminating zero, which a string_view does not promise, hence the copy.
    std::string z(text);
    Ipv4 out{};
    if (::inet_pton(AF_INET, z.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

std::optional<Ipv6> parse_ipv6(std::string_view text) {
    // INET6_ADDRSTRLEN counts the terminating zero, so the longest text let through is one
    // character shorter.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    std::string z(text);
    Ipv6 out{};
    if (::inet_pton(AF_INET6, z.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

std::string ipv4_text(const Ipv4& ip) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return buf;
}

std::string ipv6_text(const Ipv6& ip) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    return buf;
}


// ---- addresses ----

Address Address::ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    // Bytes 4 to 15 stay zero. The defaulted operator== compares all 16, so leftovers there would
    // make equal IPv4 addresses differ.
    Address out;
    out.ip[0] = a;
    out.ip[1] = b;
    out.ip[2] = c;
    out.ip[3] = d;
    out.port = port;
    return out;
}

namespace {

// A port written with one to five ASCII digits, at most 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
    // The limit of five digits also keeps the sum below at 99999 or less, far from overflowing.
    // Leading zeros pass: "00080" gives 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    // Catches five-digit values such as "70000", which pass the length and digit checks.
    if (port > 65535) return std::nullopt;
    return static_cast<uint16_t>(port);
}

}  // namespace

std::optional<Address> Address::parse_ip(std::string_view text, uint16_t port) {
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    std::string s(text);
    Address out;
    out.port = port;
    if (::inet_pton(AF_INET, s.c_str(), out.ip.data()) == 1) return out;
    // The result is returned only if the IPv6 parse succeeds, and that fills all 16 bytes.
    out.v6 = true;
    if (::inet_pton(AF_INET6, s.c_str(), out.ip.data()) == 1) return out;
    return std::nullopt;
}

std::optional<Address> Address::parse(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // For "[::1]:80" close is 4, so the host is the three characters from 1 and the port
        // starts at 6. With nothing after the colon, parse_port refuses the empty text.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        // Without brackets exactly one colon may appear, so first and last must coincide. In
        // "::1:80" they are at 0 and 4, and the text is refused.
        if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    const auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    // parse_ip picks the family from the host text alone, so it still has to be matched with the
    // brackets. A port was found, so text is not empty and front() is valid.
    auto out = parse_ip(host, *port);
    // "[1.2.3.4]:80" and "::1:80" are not socket addresses.
    if (out && out->v6 != (text.front() == '[')) return std::nullopt;
    return out;
}

bool Address::is_loopback() const {
    if (!v6) return ip[0] == 127;
    static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(kMapped.begin(), kMapped.end(), ip.begin())) return ip[12] == 127;
    return ip == kOne;
}

std::string Address::ip_text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf)) return {};
    return buf;
}

std::string Address::text() const {
    std::string out;
    // The brackets keep the colons of the address apart from the one before the port, which lets
    // parse() read the text back.
    if (v6) out.push_back('[');
    out.append(ip_text());
    if (v6) out.push_back(']');
    out.push_back(':');
    out.append(std::to_string(port));
    return out;
}


namespace internal {

socklen_t to_sockaddr(const Address& a, sockaddr_storage& ss) {
    // Clears the fields not set below, such as the IPv6 scope id and flow label.
    ss = {};
    if (a.v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(a.port);
        // The address bytes are already in network order and are copied as they are; only the port
        // needs htons.
        std::memcpy(&s6->sin6_addr, a.ip.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    std::memcpy(&s4->sin_addr, a.ip.data(), 4);
    return sizeof(sockaddr_in);
}

std::optional<Address> from_sockaddr(const sockaddr_storage& ss) {
    // Address has no place for an IPv6 scope id or flow label, so both are dropped here. Families
    // other than the two below give none.
    Address out;
    if (ss.ss_family == AF_INET) {
        const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
        std::memcpy(out.ip.data(), &s4->sin_addr, 4);
        out.port = ntohs(s4->sin_port);
        return out;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        out.v6 = true;
        std::memcpy(out.ip.data(), &s6->sin6_addr, 16);
        out.port = ntohs(s6->sin6_port);
        return out;
    }
    return std::nullopt;
}


}  // namespace internal

using internal::from_sockaddr;

std::optional<Address> peer_address(Handle h) {
    // sockaddr_storage has room for either family; from_sockaddr tells them apart by ss_family.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(h, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    return from_sockaddr(ss);
}

// After binding to port 0, this is how to learn the port the system chose.
std::optional<Address> local_address(Handle h) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(h, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    return from_sockaddr(ss);
}


std::optional<Address> resolve_first(std::string_view host_port) {
    // Literal addresses are answered here without asking the resolver.
    if (auto literal = Address::parse(host_port)) return literal;
    auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string host(host_port.substr(0, colon));
    const std::string_view port_text = host_port.substr(colon + 1);
    // A bracketed or bare IPv6 text that Address::parse refused is no host name either.
    if (host.find_first_of("[]:") != std::string::npos) return std::nullopt;
    // Checked before the lookup, so a bad port never costs a resolver query.
    const auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    // On Windows getaddrinfo fails until Winsock has been started, so this comes first.
    internal::start_sockets();
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    // Stays empty if the first entry is of neither family; later entries are not tried.
    std::optional<Address> out;
    // Only the first address is ever used.
    const addrinfo* a = found;
    if (a->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        Address addr;
        std::memcpy(addr.ip.data(), &in->sin_addr, 4);
        // No service was passed to getaddrinfo, so the port comes from the text, not from the
        // entry.
        addr.port = *port;
        out = addr;
    } else if (a->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
        Address addr;
        addr.v6 = true;
        std::memcpy(addr.ip.data(), &in6->sin6_addr, 16);
        addr.port = *port;
        out = addr;
    }
    ::freeaddrinfo(found);
    // The address was copied into out, so it outlives the freed list.
    return out;
}

bool wait_ready(Handle h, bool want_write, int ms) {
    PollEntry e{h, want_write, false};
    // Both a timeout (0) and an error (negative) become false. A closed or failed socket counts as
    // ready, so true does not promise that the next read or write succeeds.
    return poll({&e, 1}, ms) > 0;
}

}  // namespace velmo_platform::socket
