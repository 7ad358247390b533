/*
 * One thread does all the work: run opens the socket, announces, then alternates between due
 * timers and one receive per pass. handle_datagram splits what arrives by the response bit:
 * queries go through read_questions to mdns_response and may yield a reply, responses go through
 * read_phone_answer to the sightings map. The writers append big-endian fields to a growing byte
 * vector, while the readers work with offsets into the whole datagram, because compression
 * pointers count from its start. Names are matched in lower case but sent as configured. The map
 * is shared with other threads: record_sighting takes its lock, whereas find_lan_sighting relies
 * on the caller holding it.
 */
#include "desktop/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

#include "core/text.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "sync/desktop_net.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::discovery {

namespace sock = velmo_platform::socket;
using velmo_core::text::ascii_lower;

namespace {

constexpr uint16_t kClassIn = 1;
// In multicast DNS the top bit of a record's class tells receivers to replace what they cached for
// that name and type. With class IN it is written as 0x8001.
constexpr uint16_t kCacheFlush = 0x8000;
constexpr uint16_t kFlagsResponse = 0x8400;  // response, authoritative
constexpr std::size_t kHeader = 12;

// The loop compares these periods with the monotonic clock between receives, so a timer can run
// late by about one receive timeout.
constexpr int64_t kRefreshMs = 10'000;
constexpr int64_t kAnnounceMs = 300'000;
constexpr int64_t kBrowseMs = 30'000;
constexpr int kRecvTimeoutMs = 500;
constexpr auto kErrorPause = std::chrono::milliseconds(200);

void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v));
}

// There is no bounds check here: the caller must already know that at + 1 lies inside the packet.
// Bytes 0x14 0xE9 give 0x14E9, which is 5353.
uint16_t get16(ByteView p, std::size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }

// The message id stays 0, and so does the fourth field, the authority count, since no authority
// records are written.
void put_header(Bytes& out, uint16_t flags, uint16_t questions, uint16_t answers, uint16_t additional) {
    put16(out, 0);
    put16(out, flags);
    put16(out, questions);
    put16(out, answers);
    put16(out, 0);
    put16(out, additional);
}

std::string instance_name(const DiscoverySettings& s) { return s.instance + "." + std::string(kServiceName); }
std::string host_name(const DiscoverySettings& s) { return s.host + ".local"; }

bool is_hex_id(std::string_view id) {
    return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

// ---- Names and records ----

Bytes encode_name(std::string_view name) {
    // "_yxphone._tcp.local" becomes 8 "_yxphone" 4 "_tcp" 5 "local" 0, 21 bytes in all.
    Bytes out;
    while (!name.empty()) {
        std::size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
        // An empty label would be written as a zero length byte, which readers take as the end of
        // the name.
        if (label.empty()) continue;
        // From 64 up, the length byte would use its top two bits, which mark pointers and reserved
        // forms.
        label = label.substr(0, 63);
        out.push_back(static_cast<uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    return out;
}

std::optional<Name> read_name(ByteView packet, std::size_t offset) {
    std::string raw;
    // Set once, at the first pointer or at the closing zero byte: the enclosing record goes on
    // after the name as it stands here, not after the place a pointer led to.
    std::optional<std::size_t> end;
    int pointers = 0;
    std::size_t pos = offset;
    for (;;) {
        if (pos >= packet.size()) return std::nullopt;
        const uint8_t b = packet[pos];
        if (b == 0) {
            if (!end) end = pos + 1;
            break;
        }
        if ((b & 0xC0) == 0xC0) {
            // Counting the jumps is what ends a loop. A pointer C0 0C at offset 12 leads to
            // itself, and the ninth visit fails.
            if (pos + 1 >= packet.size() || ++pointers > kMaxPointers) return std::nullopt;
            if (!end) end = pos + 2;
            pos = static_cast<std::size_t>((b & 0x3F) << 8 | packet[pos + 1]);
            continue;
        }
        if (b >= 64) return std::nullopt;
        // A label may end exactly at the packet's end. The next pass then finds no closing zero
        // byte and gives up.
        if (pos + 1 + b > packet.size()) return std::nullopt;
        if (!raw.empty()) raw += '.';
        raw.append(reinterpret_cast<const char*>(packet.data() + pos + 1), b);
        pos += 1 + b;
    }
    return Name{velmo_core::text::repair_utf8(raw), *end};
}

void add_record(Bytes& out, std::string_view owner, uint16_t type, bool cache_flush, ByteView data) {
    Bytes name = encode_name(owner);
    out.insert(out.end(), name.begin(), name.end());
    put16(out, type);
    put16(out, cache_flush ? (kClassIn | kCacheFlush) : kClassIn);
    put32(out, kTtl);
    put16(out, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

Bytes srv_data(uint16_t port, std::string_view host_name) {
    Bytes out;
    put16(out, 0);  // priority
    put16(out, 0);  // weight
    put16(out, port);
    Bytes name = encode_name(host_name);
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

// ---- Questions and responses ----

bool match_question(std::span<const Question> questions, std::string_view name,
                    std::initializer_list<uint16_t> types) {
    // The comparison is exact, so both sides must be lower-case: read_questions lowers the
    // questions, and callers pass lowered names or the already lower-case service name.
    return std::any_of(questions.begin(), questions.end(), [&](const Question& q) {
        return q.name == name && (q.type == kAny || std::find(types.begin(), types.end(), q.type) != types.end());
    });
}

// Each kind of record asked for fills the answer section, and what a phone would ask for next goes
// in the additional one. With two addresses, a PTR question gives 1 answer and 4 additional
// records: SRV, TXT and two A.
std::optional<Bytes> mdns_response(const DiscoverySettings& settings, std::span<const Question> questions) {
    const std::string instance = instance_name(settings);
    const std::string host = host_name(settings);
    const std::string instance_key = ascii_lower(instance);
    const std::string host_key = ascii_lower(host);
    const bool ptr = match_question(questions, kServiceName, {kPtr});
    const bool srv = match_question(questions, instance_key, {kSrv});
    const bool txt = match_question(questions, instance_key, {kTxt});
    const bool a = match_question(questions, host_key, {kA});
    if (!ptr && !srv && !txt && !a) return std::nullopt;

    Bytes answers, additional;
    uint16_t n_answers = 0, n_additional = 0;
    // These helpers take a section together with its counter, so that the counts in the header
    // match the records written.
    auto put_srv = [&](Bytes& out, uint16_t& n) {
        add_record(out, instance, kSrv, true, srv_data(settings.port, host));
        ++n;
    };
    auto put_txt = [&](Bytes& out, uint16_t& n) {
        // TXT data is a length byte followed by the text, hence the cut at 255. An id of 16
        // characters gives length 19.
        const std::string entry = "id=" + settings.id;
        const std::size_t len = std::min<std::size_t>(entry.size(), 255);
        Bytes data{static_cast<uint8_t>(len)};
        data.insert(data.end(), entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(len));
        add_record(out, instance, kTxt, true, data);
        ++n;
    };
    auto put_a = [&](Bytes& out, uint16_t& n) {
        for (const Ipv4& addr : settings.addrs) {
            add_record(out, host, kA, true, addr);
            ++n;
        }
    };

    if (ptr) {
        // No cache-flush bit here: several computers may offer this service under the same name,
        // and flushing would drop the others' entries from a phone's cache.
        add_record(answers, kServiceName, kPtr, false, encode_name(instance));
        ++n_answers;
        put_srv(additional, n_additional);
        put_txt(additional, n_additional);
        put_a(additional, n_additional);
    }
    if (srv) {
        put_srv(answers, n_answers);
        put_a(additional, n_additional);
    }
    if (txt) put_txt(answers, n_answers);
    if (a) put_a(answers, n_answers);

    Bytes out;
    out.reserve(kHeader + answers.size() + additional.size());
    put_header(out, kFlagsResponse, 0, n_answers, n_additional);
    out.insert(out.end(), answers.begin(), answers.end());
    out.insert(out.end(), additional.begin(), additional.end());
    return out;
}

Bytes browse_query() {
    Bytes out;
    put_header(out, 0, 1, 0, 0);
    Bytes name = encode_name(kPhoneService);
    out.insert(out.end(), name.begin(), name.end());
    put16(out, kPtr);
    put16(out, kClassIn);
    return out;
}

std::vector<Question> read_questions(ByteView packet) {
    std::vector<Question> out;
    if (packet.size() < kHeader) return out;
    // The count is only the sender's claim. The cap and the bounds check in the loop keep it from
    // driving the reads.
    const std::size_t count = std::min<std::size_t>(get16(packet, 4), kMaxQuestions);
    std::size_t pos = kHeader;
    for (std::size_t i = 0; i < count; ++i) {
        auto name = read_name(packet, pos);
        if (!name || name->end + 4 > packet.size()) break;
        out.push_back({ascii_lower(name->text), get16(packet, name->end)});
        pos = name->end + 4;
    }
    return out;
}

// Questions are stepped over, then the three record sections are walked as one run, since phones
// may put SRV and TXT in any of them. Unlike in read_questions, one unreadable entry rejects the
// whole datagram.
std::optional<std::string> read_phone_answer(ByteView packet) {
    if (packet.size() < kHeader) return std::nullopt;
    std::size_t pos = kHeader;
    for (uint16_t i = 0, n = get16(packet, 4); i < n; ++i) {
        auto name = read_name(packet, pos);
        if (!name || name->end + 4 > packet.size()) return std::nullopt;
        pos = name->end + 4;
    }

    std::optional<std::string> ptr_instance, srv_instance, id;
    bool srv_seen = false;
    // Added as size_t, so the sum cannot wrap at 16 bits. A huge count still ends early, because a
    // record takes at least 11 bytes of the packet.
    const std::size_t records = std::size_t{get16(packet, 6)} + get16(packet, 8) + get16(packet, 10);
    for (std::size_t i = 0; i < records; ++i) {
        auto owner = read_name(packet, pos);
        if (!owner || owner->end + 10 > packet.size()) return std::nullopt;
        const std::size_t at = owner->end;
        const uint16_t type = get16(packet, at);
        const std::size_t len = get16(packet, at + 8);
        const std::size_t data = at + 10;
        if (data + len > packet.size()) return std::nullopt;
        // The next record is placed by the declared length, whatever the cases below read from the
        // data.
        pos = data + len;
        switch (type) {
        case kPtr: {
            // Read against the whole packet, because the target may be compressed and point back
            // to an earlier name.
            auto target = read_name(packet, data);
            if (!target) return std::nullopt;
            ptr_instance = std::move(target->text);
            break;
        }
        case kSrv:
            if (len < 6) return std::nullopt;
            srv_seen = true;
            // The SRV owner stands in for the instance name when no PTR has been seen. A PTR that
            // comes later still takes precedence below.
            if (!ptr_instance) srv_instance = std::move(owner->text);
            break;
        case kTxt: {
            // Without a length byte, len - 1 below would wrap around. The text after that byte is
            // taken as one string.
            if (len == 0) return std::nullopt;
            std::string txt = velmo_core::text::repair_utf8(
                std::string_view(reinterpret_cast<const char*>(packet.data() + data + 1), len - 1));
            if (txt.starts_with("id=")) id = txt.substr(3);
            break;
        }
        default:  // A records and every other type are read past
            break;
        }
    }

    const std::optional<std::string>& instance = ptr_instance ? ptr_instance : srv_instance;
    if (!instance || !srv_seen || !id) return std::nullopt;
    // Other services answer on the same group, and this computer's own announcements loop back
    // with SRV and "id=" too. The service name keeps them out of the sightings.
    if (ascii_lower(*instance).find("_yxphone._tcp") == std::string::npos) return std::nullopt;
    if (!is_hex_id(*id)) return std::nullopt;
    // Stored lower-cased: the lookup derives lower-case ids, so a phone writing its id
    // in upper case must still be found.
    return ascii_lower(*id);
}

// ---- Sightings ----

void record_sighting(LanSightings& lan, std::string phone_id, LanSighting seen) {
    std::lock_guard<std::mutex> guard(lan.lock);
    // The test runs before the insert, so the map can reach 65 entries; the next sighting, even of
    // a known phone, empties it. Phones come back as they answer later queries.
    if (lan.map.size() > kMaxSightings) lan.map.clear();
    lan.map.insert_or_assign(std::move(phone_id), std::move(seen));
}

std::optional<LanSighting> find_lan_sighting(const SightingMap& seen, std::string_view device_id, int64_t day) {
    auto it = seen.find(velmo_sync::desktop::lan_id(device_id, day));
    if (it == seen.end()) return std::nullopt;
    return it->second;
}

std::optional<Bytes> handle_datagram(const DiscoverySettings& settings, LanSightings& lan, ByteView packet,
                                     std::string_view from, int64_t now_ms) {
    if (packet.size() < kHeader) return std::nullopt;
    // The top bit of the third byte marks a response: 0x84 in our own replies has it, a query's
    // 0x00 does not.
    if ((packet[2] & 0x80) == 0) {
        auto questions = read_questions(packet);
        return mdns_response(settings, questions);
    }
    if (auto id = read_phone_answer(packet)) record_sighting(lan, std::move(*id), LanSighting{now_ms, std::string(from)});
    return std::nullopt;
}

// ---- The thread ----

void announce(sock::Handle h, const DiscoverySettings& settings) {
    // Posing the question to ourselves makes an announcement carry the same records as a reply to
    // a browsing phone.
    const Question ptr{std::string(kServiceName), kPtr};
    if (auto packet = mdns_response(settings, std::span(&ptr, 1))) (void)sock::send_to(h, *packet, kGroup, kPort);
}

namespace {

// One success is enough to set `joined`, and failures leave it as it was, so the caller can gather
// the result over several calls.
void join_all(sock::Handle h, const std::vector<Ipv4>& addrs, bool& joined) {
    for (const Ipv4& addr : addrs)
        if (!sock::join_multicast(h, kGroup, addr)) joined = true;
}

// The bound and joined socket, or the text of what failed.
std::variant<sock::Handle, std::string> open_socket(const std::vector<Ipv4>& addrs) {
    sock::Handle h = sock::udp_open();
    if (h == sock::kInvalid) return sock::last_error().message();
    auto fail = [&](const sock::IoError& e) {
        sock::close(h);
        return std::variant<sock::Handle, std::string>(e.message());
    };
    // This must come before the bind: the system's own multicast DNS responder often holds port
    // 5353 already.
    if (auto e = sock::set_reuse_address(h)) return fail(*e);
    if (auto e = sock::bind_ipv4(h, Ipv4{0, 0, 0, 0}, kPort)) return fail(*e);
    bool joined = false;
    join_all(h, addrs, joined);
    // The zero address lets the system pick the interface, which also covers an empty address
    // list.
    join_all(h, {Ipv4{0, 0, 0, 0}}, joined);
    if (!joined) {
        sock::close(h);
        return std::string("could not join the multicast group");
    }
    (void)sock::set_multicast_loop(h, true);
    // Multicast DNS datagrams carry a hop limit of 255 (receivers may check it).
    (void)sock::set_multicast_ttl(h, 255);
    // Without a timeout, a quiet network would hold the thread in the receive, and neither the
    // stop flag nor the timers would be looked at.
    if (auto e = sock::set_recv_timeout(h, kRecvTimeoutMs)) return fail(*e);
    return h;
}

}  // namespace

// `settings` is this thread's own copy, so its addresses can be replaced in the loop without a
// lock.
void run(DiscoverySettings settings, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<LanSightings> lan,
         AddressSource addresses) {
    auto opened = open_socket(settings.addrs);
    if (const auto* error = std::get_if<std::string>(&opened)) {
        velmo_platform::log::line(fmt::format(
            "local discovery is off ({}); phones use the address from the pairing code", *error));
        return;
    }
    const sock::Handle h = std::get<sock::Handle>(opened);
    const Bytes query = browse_query();
    announce(h, settings);
    int64_t now = velmo_platform::clock::monotonic_ms();
    // Set 60 s back, past the 30 s period, so that the first pass asks for phones at once. The
    // announcement has just been sent, so its timer starts from now.
    int64_t refreshed = now, announced = now, browsed = now - 60'000;

    uint8_t buf[kMaxDatagram];
    while (!stop->load()) {
        now = velmo_platform::clock::monotonic_ms();
        if (now - refreshed > kRefreshMs) {
            refreshed = now;
            std::vector<Ipv4> fresh = addresses ? addresses() : std::vector<Ipv4>{};
            // An empty list keeps the old addresses, so a moment without a network does not wipe
            // the A records. The comparison includes order, so a reordered list also counts as a
            // change.
            if (!fresh.empty() && fresh != settings.addrs) {
                bool ignored = false;
                // The outcome does not matter here: the socket already joined somewhere, and its
                // earlier memberships stay.
                join_all(h, fresh, ignored);
                // Replaced before announcing, so that the packet carries the new addresses.
                settings.addrs = std::move(fresh);
                announce(h, settings);
                announced = now;
            }
        }
        if (now - announced > kAnnounceMs) {
            announce(h, settings);
            announced = now;
        }
        if (now - browsed > kBrowseMs) {
            (void)sock::send_to(h, query, kGroup, kPort);
            browsed = now;
        }

        sock::Datagram got;
        if (auto e = sock::recv_from(h, buf, got)) {
            // A timeout is just a quiet half second. Other errors can return at once, and the
            // pause keeps them from spinning the loop.
            if (!e->is_timeout()) std::this_thread::sleep_for(kErrorPause);
            continue;
        }
        // Sightings are stamped with Unix time, whereas the timers above use the monotonic clock,
        // which a change of the system time does not disturb.
        auto reply = handle_datagram(settings, *lan, ByteView(buf, got.size), sock::ipv4_text(got.from),
                                     velmo_sync::now_ms());
        if (reply) (void)sock::send_to(h, *reply, kGroup, kPort);
    }
    sock::close(h);
}

}  // namespace velmo_desktop::discovery
