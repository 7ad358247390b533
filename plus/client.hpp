// The relay client: the messages of the relay protocol (`Req` written by the desktop,
// `Resp` read from the service), one Noise IK connection to the relay service carrying
// them in length-prefixed encrypted frames, and the desktop's own requests on it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "platform/socket.hpp"
#include "plus/session.hpp"
#include "sync/link_error.hpp"
#include "sync/noise_link.hpp"

namespace velmo_plus {

using velmo_core::Result;
using velmo_core::Status;

// ---- Requests ----

struct Req {
    struct Hello { uint32_t proto = 1; };
    struct Enrol { std::string number, token; };
    struct Lookup { std::string prefix; };
    struct Send { std::string id, to, blob; };
    struct Subscribe {};
    struct SimSms { std::string from, token; };
    struct Ack { std::string id; };
    struct Ping {};
    struct EnrolAlso { std::string number, token; };
    struct Devices {};
    struct SetLabel { std::string label; };
    struct Revoke { std::string id; };
    struct PresignUpload {
        uint64_t size = 0;
        std::string route;
        std::optional<std::string> to;
    };
    struct PresignDownload { std::string object; };
    struct BlobDone { std::string object; };
    struct RelayInfo {};

    using Variant = std::variant<Hello, Enrol, Lookup, Send, Subscribe, SimSms, Ack, Ping, EnrolAlso, Devices,
                                 SetLabel, Revoke, PresignUpload, PresignDownload, BlobDone, RelayInfo>;
    Variant value;

    // Compact JSON: "t" with the variant's name first, then its fields in order.
    std::string to_json() const;
};

// ---- Answers and pushes ----

struct Entry {
    std::string tag, device;
    bool operator==(const Entry&) const = default;
};
struct DeviceInfo {
    std::string id, label;
    int64_t added_ts = 0;
    bool operator==(const DeviceInfo&) const = default;
};

struct Resp {
    struct Welcome { std::string dir_key; };
    struct Enrolled { std::string tag; };
    struct Entries { std::vector<Entry> items; };
    struct Queued { std::string id; };
    struct Deliver {
        std::string id, from, blob;
        int64_t ts = 0;
        int64_t age_ms = 0;
    };
    struct Pong {};
    struct Devices { std::vector<DeviceInfo> items; };
    struct Done {};
    struct Upload {
        std::string object, put_url;
        int64_t expires = 0;
    };
    struct Download {
        std::string get_url;
        int64_t expires = 0;
    };
    struct Relay { std::string addr, pin; };
    struct Err {
        std::string why;
        // The refusal as an error text: its why escaped and cut, as any text from outside.
        std::string text() const;
    };

    using Variant = std::variant<Welcome, Enrolled, Entries, Queued, Deliver, Pong, Devices, Done, Upload,
                                 Download, Relay, Err>;
    Variant value;

    template <class T>
    const T* get() const { return std::get_if<T>(&value); }
    // The form shown in "unexpected answer: {}": Pong; Err { why: "no" } (texts escaped and
    // cut, as any text from outside).
    std::string display() const;
};

namespace client {

// One Resp from a decrypted frame: one JSON object tagged by "t", white space after
// it only. Errors are the JSON reader's texts, with the place where it is known.
Result<Resp> parse_resp(std::string_view plaintext);

// The next byte of a hex blob at byte index i (characters 2i and 2i+1, either case);
// none when the pair is not two hex digits. The caller has checked ASCII and even length.
std::optional<uint8_t> next_hex_byte(std::string_view hex, std::size_t i);

// The display text of a socket error.
std::string io_error_text(const velmo_platform::socket::IoError& e);

}  // namespace client

// ---- The connection ----

struct PlusConfig {
    std::string addr;       // "host:port"
    session::Key32 service_key{};
    session::KeyPair device;  // this computer's relay identity
    std::shared_ptr<session::SessionStore> store;
    // Time limits; tests shorten them.
    int connect_timeout_ms = 10'000;
    int io_timeout_ms = 20'000;
};

// Most pushes kept while a request waits for its answer; one more is a protocol failure.
inline constexpr std::size_t kMaxPendingPushes = 1024;

// One open relay connection. Used by one thread at a time; close() gives everything back
// (the destructor closes too).
struct PlusConnection {
    std::deque<Resp> pending;  // Deliver pushes read while a request waited, oldest first
    velmo_platform::socket::Handle reader = velmo_platform::socket::kInvalid;
    velmo_platform::socket::Handle writer = velmo_platform::socket::kInvalid;
    // For socket options and for handles given to other threads (shutting one down ends
    // a receive that waits on this connection).
    velmo_platform::socket::Handle base = velmo_platform::socket::kInvalid;
    std::shared_ptr<velmo_sync::noise::LinkCipher> cipher;  // one object for reader and writer
    std::shared_ptr<session::SessionStore> store;
    session::KeyPair device;
    std::optional<session::Key32> dir_key;  // from the service's Welcome

    PlusConnection() = default;
    PlusConnection(PlusConnection&& o) noexcept;
    PlusConnection& operator=(PlusConnection&& o) noexcept;
    PlusConnection(const PlusConnection&) = delete;
    PlusConnection& operator=(const PlusConnection&) = delete;
    ~PlusConnection() { close(); }

    // Resolves, connects, runs the handshake and says Hello. Errors: "The service
    // address is not valid." or "Cannot reach the Plus service: {}".
    static Result<PlusConnection> connect(PlusConfig config);
    // Sends one request and gives the first answer that is not a Deliver push (pushes
    // read meanwhile join `pending`). Errors are LinkError or JSON reader texts.
    Result<Resp> request(const Req& req);
    void close();

    // EnrolAlso, then Hello again for the directory key.
    Status enrol_number(std::string_view number, std::string_view token);
    Status set_label(std::string_view label);
    // Seals a control message for the peer and sends it; reports nothing.
    void send_control(const session::Key32& peer);
};

// One transport frame from the reader socket, decrypted.
velmo_sync::LinkResult<std::string> recv_decrypted(velmo_platform::socket::Handle reader,
                                                   velmo_sync::noise::LinkCipher& cipher);

// The last nine ASCII digits of a phone number (all of them when fewer).
std::string number_key(std::string_view number);

}  // namespace velmo_plus
