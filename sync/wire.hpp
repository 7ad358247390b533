// The phone link's JSON messages: `Msg` (tagged by "t"), the batch events `SyncEv`
// (tagged by "k") with their `SyncMsg` and `SyncPlus` records, the attachment
// descriptions `MediaPart`, and the decoder of compressed batches.
//
// The writer is compact and canonical: "t" (or "k") first, then the fields in
// declared order, optional members left out rather than written as null. The
// reader is strict about types, ranges and repeated fields, takes the tag wherever
// it stands, skips unknown members, and also takes records written as arrays of
// their fields in declared order. Error texts are one line; the caller adds its
// own prefix ("bad message: ").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/sync_events.hpp"

namespace velmo_sync::wire {

using velmo_core::Result;
using velmo_core::Status;

// ---- Attachment descriptions ------------------------------------------------

struct MediaPart {
    int64_t n = 0;        // attachment number within the message
    std::string mime;
    std::string name;
    int64_t size = 0;     // bytes
    int64_t w = 0;        // pixels, 0 when not known
    int64_t h = 0;

    // Appends the list as a JSON array of objects.
    static void list_to_json(const std::vector<MediaPart>& parts, std::string& out);
    // Reads one part from an object (or an array of the six fields).
    static Result<MediaPart> from_json(const velmo_core::json::Value& v);

    bool operator==(const MediaPart&) const = default;
};

// ---- Batch events -----------------------------------------------------------

// The records are the store's (store/sync_events.hpp): the reader fills exactly what
// batch apply takes.
using velmo_core::sync::ContactName;
using velmo_core::sync::Reaction;
using velmo_core::sync::SyncEv;
using velmo_core::sync::SyncMsg;
using velmo_core::sync::SyncPlus;

// The names of SyncEv's kinds, by index (0 Up, 1 Del).
inline constexpr std::array<std::string_view, 2> kEventNames = {"Up", "Del"};

// Appends the event's JSON object (SyncEv::to_json).
void to_json(const SyncEv& ev, std::string& out);
// Appends the Plus block's JSON object; an empty block is "{}".
void to_json(const SyncPlus& plus, std::string& out);

// The kind of an event (0 Up, 1 Del) and where its fields start in the array form.
struct EventTag {
    size_t index = 0;
    size_t skip = 0;
};
// Reads "k" (or the first element of the array form) (SyncEv::read_tag). `integer_tags`
// also takes 0 and 1 for the names; with `doc`, errors carry their place in its text.
Result<EventTag> read_event_tag(const velmo_core::json::Value& ev, bool integer_tags,
                                const velmo_core::json::Document* doc = nullptr);
// Reads the members of a Del (SyncEv::read_del).
Result<SyncEv::Del> read_del(const velmo_core::json::Value& ev, size_t skip);
// Read the members of an object (unknown members, "k" included, are skipped), or the
// fields of an array from element `skip` on (SyncMsg::read_fields, SyncPlus::read_fields).
Status read_msg_fields(const velmo_core::json::Value& v, size_t skip, SyncMsg& out);
Status read_plus_fields(const velmo_core::json::Value& v, size_t skip, SyncPlus& out);

// Reads one event (see read_event_tag for the two options). Errors of its fields carry
// the place of the event's end when `doc` is given.
Result<SyncEv> read_event(const velmo_core::json::Value& ev, bool integer_tags,
                          const velmo_core::json::Document* doc = nullptr);
// Reads the evs of a Batch (SyncEv::from_json): an array of events, integer tags
// allowed, errors without place. The first error ends the read.
Result<std::vector<SyncEv>> events_from_json(const velmo_core::json::Value& evs);

// ---- Messages ---------------------------------------------------------------

// Capability bits of Hello's caps.
inline constexpr uint32_t kCapActions = 1;
inline constexpr uint32_t kCapMedia = 2;
inline constexpr uint32_t kCapFiles = 4;
inline constexpr uint32_t kCapAnnounced = 8;
inline constexpr uint32_t kCapResume = 16;

// The kinds of Msg, with their fields in wire order (also named Msg::Hello, ...).
namespace msg {

struct Hello {
    uint32_t proto = 0;
    std::string device;
    std::string name;
    std::string apps;              // omitted when empty
    uint32_t caps = 0;             // omitted when 0
    bool operator==(const Hello&) const = default;
};
struct Confirm {
    bool ok = false;
    bool operator==(const Confirm&) const = default;
};
struct Have {
    std::string epoch;
    std::string snap;
    int64_t log = 0;
    bool operator==(const Have&) const = default;
};
struct Plan {
    std::string epoch;
    bool reset = false;
    std::string snap;
    int64_t log = 0;
    uint64_t total = 0;
    uint64_t todo = 0;
    bool operator==(const Plan&) const = default;
};
struct Batch {
    std::vector<SyncEv> evs;
    std::optional<std::string> snap;
    std::optional<int64_t> log;
    bool operator==(const Batch&) const = default;
};
struct BatchZ {
    std::string z;                 // compressed events, see decode_batch_z
    std::optional<std::string> snap;
    std::optional<int64_t> log;
    bool operator==(const BatchZ&) const = default;
};
struct Caught {
    bool operator==(const Caught&) const = default;
};
struct Ack {
    int64_t log = 0;
    bool operator==(const Ack&) const = default;
};
struct Cmd {
    std::string id;
    std::vector<std::string> addrs;
    std::string body;
    int32_t sub = 0;
    std::vector<std::string> files;  // omitted when empty
    bool operator==(const Cmd&) const = default;
};
struct Put {
    std::string id;
    std::string name;
    std::string mime;
    uint64_t off = 0;
    uint64_t total = 0;
    std::string data;              // Base64
    bool operator==(const Put&) const = default;
};
struct Act {
    std::string id;
    std::string kind;
    std::string args;
    bool operator==(const Act&) const = default;
};
struct ActAck {
    std::string id;
    bool ok = false;
    std::optional<std::string> reason;
    bool operator==(const ActAck&) const = default;
};
struct Push {
    std::string kind;
    std::string data;
    bool operator==(const Push&) const = default;
};
struct MediaList {
    int64_t r = 0;
    bool operator==(const MediaList&) const = default;
};
struct MediaInfo {
    int64_t r = 0;
    std::vector<MediaPart> parts;
    std::optional<std::string> err;
    bool operator==(const MediaInfo&) const = default;
};
struct MediaGet {
    int64_t r = 0;
    int64_t n = 0;
    uint64_t off = 0;
    bool operator==(const MediaGet&) const = default;
};
struct MediaData {
    int64_t r = 0;
    int64_t n = 0;
    uint64_t off = 0;
    uint64_t total = 0;
    std::string data;              // Base64
    std::optional<std::string> err;
    bool operator==(const MediaData&) const = default;
};
struct CmdAck {
    std::string id;
    bool ok = false;
    std::optional<std::string> reason;
    bool operator==(const CmdAck&) const = default;
};
struct Read {
    std::vector<int64_t> refs;
    bool operator==(const Read&) const = default;
};
struct ReadAck {
    std::vector<int64_t> refs;
    bool operator==(const ReadAck&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
struct Unlink {
    bool keep = false;
    bool operator==(const Unlink&) const = default;
};

}  // namespace msg

struct Msg {
    using Hello = msg::Hello;
    using Confirm = msg::Confirm;
    using Have = msg::Have;
    using Plan = msg::Plan;
    using Batch = msg::Batch;
    using BatchZ = msg::BatchZ;
    using Caught = msg::Caught;
    using Ack = msg::Ack;
    using Cmd = msg::Cmd;
    using Put = msg::Put;
    using Act = msg::Act;
    using ActAck = msg::ActAck;
    using Push = msg::Push;
    using MediaList = msg::MediaList;
    using MediaInfo = msg::MediaInfo;
    using MediaGet = msg::MediaGet;
    using MediaData = msg::MediaData;
    using CmdAck = msg::CmdAck;
    using Read = msg::Read;
    using ReadAck = msg::ReadAck;
    using Ping = msg::Ping;
    using Pong = msg::Pong;
    using Unlink = msg::Unlink;

    // In index order; the index only names the kind, the wire carries the name.
    using Variant = std::variant<Hello, Confirm, Have, Plan, Batch, BatchZ, Caught, Ack, Cmd, Put, Act, ActAck,
                                 Push, MediaList, MediaInfo, MediaGet, MediaData, CmdAck, Read, ReadAck, Ping,
                                 Pong, Unlink>;
    static constexpr std::array<std::string_view, 23> kNames = {
        "Hello", "Confirm", "Have",      "Plan",     "Batch",     "BatchZ", "Caught", "Ack",
        "Cmd",   "Put",     "Act",       "ActAck",   "Push",      "MediaList", "MediaInfo", "MediaGet",
        "MediaData", "CmdAck", "Read",   "ReadAck",  "Ping",      "Pong",   "Unlink"};

    Variant value;

    Msg() = default;
    template <class K>
        requires std::is_constructible_v<Variant, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, Msg>)
    Msg(K&& kind) : value(std::forward<K>(kind)) {}

    std::string_view name() const { return kNames[value.index()]; }
    template <class K>
    const K* get() const { return std::get_if<K>(&value); }

    // Appends the compact JSON text. Cannot fail.
    void to_json(std::string& out) const;
    std::string to_json() const;

    // Reads one JSON value from the start of `bytes` and does not look past it; when
    // `end` is given it receives the offset just past the value.
    static Result<Msg> from_json(std::string_view bytes, size_t* end = nullptr);
    // Reads a whole text: after the value only whitespace may follow.
    static Result<Msg> from_text(std::string_view text);
    // Index of a kind's name (exact, case-sensitive), or the unknown-variant error.
    static Result<size_t> read_variant(std::string_view tag);

    bool operator==(const Msg&) const = default;
};

// ---- Compressed batches -----------------------------------------------------

// Largest inflated text of a compressed batch.
inline constexpr size_t kBatchZMax = 4 * 1024 * 1024;

// Turns the z text of a BatchZ (Base64 of a zlib stream of a JSON array of events)
// into its events. Errors: "bad compressed batch" (not strict Base64), "bad or too
// large compressed batch" (not a whole zlib stream, or more than kBatchZMax bytes
// inflated), "bad batch: {}" (not one array of valid events). The caller reports
// them as protocol errors.
Result<std::vector<SyncEv>> decode_batch_z(std::string_view z);

// Inflates one zlib stream into at most `cap` bytes (bytes after the stream are
// ignored). The buffer starts at min(2 x input, cap) and doubles, never past `cap`.
// None when the stream is bad, truncated or longer than `cap`.
std::optional<std::vector<char>> inflate_capped(std::span<const uint8_t> in, size_t cap);

}  // namespace velmo_sync::wire
