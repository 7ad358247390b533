// LAN discovery by multicast DNS: the computer announces its phone-link service
// "_velmosync._tcp.local", answers questions about it, and asks every 30 s for phones
// announcing "_yxphone._tcp.local"; a phone's answer that carries a well-formed
// day-rotating id becomes a LAN sighting. The packets are written and read here
// (DNS message encoding, no name compression written, at most 8 pointers followed).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/socket.hpp"

namespace velmo_desktop::discovery {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using velmo_platform::socket::Ipv4;

inline constexpr std::string_view kServiceName = "_velmosync._tcp.local";
inline constexpr std::string_view kPhoneService = "_yxphone._tcp.local";
inline constexpr Ipv4 kGroup = {224, 0, 0, 251};
inline constexpr uint16_t kPort = 5353;
inline constexpr uint32_t kTtl = 120;
inline constexpr std::size_t kMaxDatagram = 1500;
inline constexpr int kMaxPointers = 8;
inline constexpr std::size_t kMaxQuestions = 16;
inline constexpr std::size_t kMaxSightings = 64;  // a larger map is emptied at the next insert

enum RecordType : uint16_t { kA = 1, kPtr = 12, kTxt = 16, kSrv = 33, kAny = 255 };

// What the daemon gives the discovery thread.
struct DiscoverySettings {
    std::string instance;     // service instance label, "VelmoMessaging-" + 8 digits
    std::string host;         // host label; the host name is host + ".local"
    std::string id;           // this computer's device id
    std::vector<Ipv4> addrs;  // A records, and the interfaces the group is joined on
    uint16_t port = 0;        // the phone listener's TCP port
};

// Where and when a phone was last heard.
struct LanSighting {
    int64_t at = 0;    // Unix ms
    std::string from;  // the sender's IP address, without port
    bool operator==(const LanSighting&) const = default;
};

// Phone id (the day-rotating id, lower-cased) to its latest sighting.
using SightingMap = std::unordered_map<std::string, LanSighting>;

// The daemon's one map of sightings: written by the discovery thread, read by the
// page's state through find_lan_sighting, each under `lock` for one operation.
struct LanSightings {
    std::mutex lock;
    SightingMap map;
};

// The computer's current IPv4 addresses, asked for at most every 10 s on the
// discovery thread.
using AddressSource = std::function<std::vector<Ipv4>()>;

// Thread body: sets up the multicast socket (on failure it writes "velmod: local
// discovery is off (...)" and returns), announces, then answers questions, browses
// for phones and records their answers until *stop is found set (checked about every
// 500 ms).
void run(DiscoverySettings settings, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<LanSightings> lan,
         AddressSource addresses);

// The sighting recorded under the phone's id for that day, or none. The caller holds
// the LanSightings lock.
std::optional<LanSighting> find_lan_sighting(const SightingMap& seen, std::string_view device_id, int64_t day);

// ---- Packets (the parts of run, for tests and the fuzzer) --------------------------

// One question of a query: its name ASCII-lower-cased, and its type.
struct Question {
    std::string name;
    uint16_t type = 0;
};

// Labels between "." (empty ones skipped), each cut to 63 bytes, then a zero byte.
Bytes encode_name(std::string_view name);

struct Name {
    std::string text;  // labels joined with ".", invalid UTF-8 replaced
    std::size_t end = 0;  // offset after the name in the datagram
};
// The name at `offset`, following at most kMaxPointers compression pointers. None
// when it runs past the end, meets a reserved length byte or needs a ninth pointer.
std::optional<Name> read_name(ByteView packet, std::size_t offset);

// Appends one record: owner name, type, class IN (with the cache-flush bit when
// asked), TTL 120 s, the data's length and the data.
void add_record(Bytes& out, std::string_view owner, uint16_t type, bool cache_flush, ByteView data);

// SRV data: priority 0, weight 0, the port and the encoded host name.
Bytes srv_data(uint16_t port, std::string_view host_name);

// True when some question has this name and type 255 or one of `types`.
bool match_question(std::span<const Question> questions, std::string_view name,
                    std::initializer_list<uint16_t> types);

// The response to these questions, or none when none of them asks for our records.
std::optional<Bytes> mdns_response(const DiscoverySettings& settings, std::span<const Question> questions);

// Multicasts the response to a PTR question for the service name to the group; a
// send failure is ignored.
void announce(velmo_platform::socket::Handle h, const DiscoverySettings& settings);

// The question for phones: "_yxphone._tcp.local", PTR, class IN.
Bytes browse_query();

// The questions of a query: at most 16, up to the first that does not read.
std::vector<Question> read_questions(ByteView packet);

// The phone id (lower-cased) of a response that names a phone instance and carries
// SRV and TXT "id=" with 16 hex digits; none otherwise, and for a malformed datagram.
std::optional<std::string> read_phone_answer(ByteView packet);

// Stores a sighting; a map of more than 64 entries is emptied first.
void record_sighting(LanSightings& lan, std::string phone_id, LanSighting seen);

// One received datagram: a query gives the response to multicast (if any); a phone's
// answer is recorded with `now_ms` and `from`. Anything malformed is dropped.
std::optional<Bytes> handle_datagram(const DiscoverySettings& settings, LanSightings& lan, ByteView packet,
                                     std::string_view from, int64_t now_ms);

}  // namespace velmo_desktop::discovery
