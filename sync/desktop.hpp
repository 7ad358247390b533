// The phone link's desktop side: the one shared LinkServer (phases, pairing, unlink
// requests, live connections and the tables the page reads), the accept loop and the
// connection threads, the session handshakes, pairing, and the per-phone session loop
// with its file and media transfers.
//
// Locks: every table of the LinkServer has a lock of its own, taken for one short
// operation; the pairing lock may be held while the store lock is taken (a paired phone
// is saved under it), no other two are held together. The change callback is never
// called with the store lock held.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/socket.hpp"
#include "store/store.hpp"
#include "sync/channel.hpp"
#include "sync/link_error.hpp"
#include "sync/noise.hpp"
#include "sync/noise_link.hpp"
#include "sync/offer.hpp"
#include "sync/wire.hpp"

namespace velmo_sync {

using Address = velmo_platform::socket::Address;

// A phone's state as the page shows it.
struct SessionPhase {
    enum class Kind { Offline, Syncing, Live };
    Kind kind = Kind::Offline;
    uint64_t applied = 0;  // Syncing: batch events applied in this session so far

    static SessionPhase offline() { return {}; }
    static SessionPhase syncing(uint64_t applied) { return {Kind::Syncing, applied}; }
    static SessionPhase live() { return {Kind::Live, 0}; }
    // "offline", "syncing" or "live".
    std::string_view word() const;
    bool operator==(const SessionPhase&) const = default;
};

// A phase with the time (ms) at which the phone entered it; Offline with since 0 for a
// phone not seen since the LinkServer was made.
struct PhaseEntry {
    SessionPhase phase;
    int64_t since = 0;
    bool operator==(const PhaseEntry&) const = default;
};

// What the phone link tells the daemon's change callback. Every event is a reason to
// refresh the page.
struct LinkEvent {
    struct Applied {         // the store changed on a phone's word
        bool changed = false;  // some event of a batch changed a message
        int64_t thread = 0;    // the conversation of the last such event, else 0
        bool operator==(const Applied&) const = default;
    };
    struct FreshMessage {    // a fresh unread incoming message, while the phone is Live
        int64_t thread = 0;
        int64_t message = 0;
        bool operator==(const FreshMessage&) const = default;
    };
    struct Changed {         // a plain notice: a phase change, a finished pairing
        bool operator==(const Changed&) const = default;
    };
    struct PhoneRemoved {    // a phone was unlinked or forgotten
        std::string device;
        bool operator==(const PhoneRemoved&) const = default;
    };
    std::variant<Applied, FreshMessage, Changed, PhoneRemoved> value;
    bool operator==(const LinkEvent&) const = default;
};

// Must return at once. Called from connection threads, never with the store lock held.
using ChangeCallback = std::function<void(const LinkEvent&)>;

// The pairing state the page polls.
struct PairingStatus {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Waiting {
        std::string text;             // the offer text (QR content)
        std::string code;             // the typed code
        std::vector<Address> addrs;   // the offered addresses
        uint32_t expires = 0;         // Unix seconds
        bool operator==(const Waiting&) const = default;
    };
    struct Confirm {
        std::string code;             // six digits, shown on both devices
        std::string name;             // the phone's cleaned name
        bool operator==(const Confirm&) const = default;
    };
    struct Done {
        std::string name;
        bool operator==(const Done&) const = default;
    };
    struct Failed {
        std::string message;          // a sentence for the user
        bool operator==(const Failed&) const = default;
    };
    std::variant<Idle, Waiting, Confirm, Done, Failed> value;

    // "idle", "waiting", "confirm", "done" or "failed".
    std::string_view word() const;
    template <class K>
    const K* get() const { return std::get_if<K>(&value); }
    bool operator==(const PairingStatus&) const = default;
};

// A phone's announced first copy, from its plan until it is Live.
struct CopyProgress {
    uint64_t total = 0;   // items the plan announced
    uint64_t done = 0;    // items taken over before this session (0 after a reset)
    int64_t began = 0;    // ms at which this copy began (kept across sessions)
    bool operator==(const CopyProgress&) const = default;
};

// When the phone's latest session started or ended, and from which address.
struct LastSession {
    int64_t ts = 0;       // ms
    std::string addr;     // the peer's IP address as text, without port; "" when unknown
    bool operator==(const LastSession&) const = default;
};

// A page-lock setting pushed by a phone ("unlock", "setpin" or "lockcfg").
struct PageLockPush {
    std::string kind;
    std::string data;
    bool operator==(const PageLockPush&) const = default;
};

// What follows the mode byte 'Q': the phone's nonce and its reconnect tag.
using ReconnectHeader = std::array<uint8_t, 16>;

// The newest connection of a phone: its generation and a socket handle of its own.
struct LiveConnection {
    uint64_t generation = 0;
    velmo_platform::socket::Handle handle = velmo_platform::socket::kInvalid;
};

// One value behind a lock of its own.
template <class T>
class Guarded {
public:
    template <class F>
    auto with(F&& f) {
        std::lock_guard<std::mutex> lock(mu_);
        return f(value_);
    }
    template <class F>
    auto with(F&& f) const {
        std::lock_guard<std::mutex> lock(mu_);
        return f(value_);
    }
    T copy() const {
        std::lock_guard<std::mutex> lock(mu_);
        return value_;
    }

private:
    mutable std::mutex mu_;
    T value_{};
};

// The session's receive channel: messages or the error that ended the receive thread.
using MsgSender = channel::Sender<LinkResult<wire::Msg>>;
using MsgReceiver = channel::Receiver<LinkResult<wire::Msg>>;

// Time limits of the phone link. Tests shorten them.
struct LinkTimings {
    std::chrono::milliseconds handshake{10000};     // mode byte and Noise handshake (watchdog)
    std::chrono::milliseconds mode_byte{2000};      // a connection's first byte
    std::chrono::milliseconds overflow_look{500};   // the first byte of one that found no free slot
    std::chrono::milliseconds opening{15000};       // wait for the phone's Hello, then its Plan
    std::chrono::milliseconds pass{250};            // longest receive wait of one pass
    std::chrono::milliseconds ping{15000};          // ping a phone that sent nothing this long
    std::chrono::milliseconds quiet{45000};         // end a session silent for longer
    std::chrono::milliseconds pair_answer{120000};  // wait for both pairing answers
    std::chrono::milliseconds pair_hello{150000};   // receive timeout while pairing after the handshake
    std::chrono::milliseconds send{30000};          // a blocked send to the phone
    std::chrono::milliseconds refusal_repeat{60000};  // a phone's same refusal said again at most this often
    int refusal_lines = 5;                            // and so many of its refusals in all in that time
    int unlink_looks = 20;                          // unlink_phone: looks 100 ms apart at the phase
    int cut_off_looks = 20;                         // the same after cutting off a session that stayed
};

// The pairing members, behind the pairing lock.
struct PairingState {
    std::optional<PairingOffer> offer;
    PairingStatus status;
    // Failed pairing handshakes since the offer, by the peer's IP address: an address at
    // the bound is refused until the next code, and no other address is held back by it.
    std::map<std::string, uint32_t> failures;
    std::optional<channel::Sender<bool>> answer;  // to the connection waiting for the user
    uint64_t holder = 0;                          // the connection that set Confirm (0: none)
    uint64_t next_holder = 0;
};

// How far a connection that holds a slot has come. A newcomer that finds every slot taken
// takes the one of a connection that has come least far: a phone waiting for its first
// message to be read is taken last.
enum class PendingStage : uint8_t {
    silent,     // nothing came yet
    mode,       // its mode byte came
    opening,    // part of its opening came and held: a tag of a stored session key, a linked
                // phone's first handshake message, a pairing's first handshake message
    handshake,  // its handshake finished; it has not yet shown the session's keys
};

// A connection that has not finished its handshake. It holds one of the slots such
// connections share, and a handle of its own by which a newcomer may end it.
struct PendingConnection {
    uint64_t id = 0;                                // in accept order
    std::string source;                             // the peer's IP address; "" for loopback
    PendingStage stage = PendingStage::silent;      // how far it has come
    std::shared_ptr<std::atomic<bool>> done;        // its handshake finished: the slot is free
    velmo_platform::socket::Handle handle = velmo_platform::socket::kInvalid;
};

// The slots of connections that have not finished their handshake (live sessions and
// pairings waiting for the user hold none).
struct PendingSlots {
    std::vector<PendingConnection> entries;         // oldest first
    uint64_t next_id = 0;
    uint32_t overflow = 0;                          // newcomers being looked at without a slot
};

// The desktop's one shared phone-link state. Built once the identity key is open and
// held by reference count by the daemon, the listener and connection threads and the web API.
struct LinkServer {
    LinkServer(std::string computer_name, std::shared_ptr<velmo_core::SharedStore> store, ChangeCallback on_change,
               std::shared_ptr<std::atomic<bool>> stop, noise::KeyPair identity);
    ~LinkServer();
    LinkServer(const LinkServer&) = delete;
    LinkServer& operator=(const LinkServer&) = delete;

    static std::shared_ptr<LinkServer> create(std::string computer_name, std::shared_ptr<velmo_core::SharedStore> store,
                                              ChangeCallback on_change, std::shared_ptr<std::atomic<bool>> stop,
                                              noise::KeyPair identity);

    // ---- fixed at construction ----
    const std::string computer_name;                       // shown to phones in our Hello
    const std::shared_ptr<velmo_core::SharedStore> store;
    const ChangeCallback on_change;
    const std::shared_ptr<std::atomic<bool>> stop;         // set only by the daemon at exit
    const noise::KeyPair identity;                         // our static key for every handshake
    const std::string device_id;                           // ours: hex of the public key's first 8 bytes
    LinkTimings timings;                                   // set before the first connection

    // ---- tables, each under its own lock ----
    Guarded<PairingState> pairing;
    Guarded<std::map<std::string, PhaseEntry>> phases;
    Guarded<std::set<std::string>> unlink_requests;
    Guarded<std::map<std::string, CopyProgress>> progress;
    Guarded<std::map<std::string, std::string>> apps;            // first 300 characters of the Hello's apps
    Guarded<std::map<std::string, LastSession>> last_session;
    Guarded<std::vector<PageLockPush>> page_lock_queue;          // at most 16 entries
    Guarded<std::map<std::string, LiveConnection>> live;         // the registry of newest connections
    Guarded<PendingSlots> pending;                               // connections before their handshake
    // The reconnect headers of each phone's latest sessions (at most desktop::kOpeningsKept,
    // oldest first), taken once the phone had shown it holds the session's keys.
    Guarded<std::map<std::string, std::deque<ReconnectHeader>>> openings;
    // When each refusal of a phone's words was last said in the log, by whose (refusal_to_say's
    // `who`) and text, and how many were not said since the last line.
    struct RefusalsSaid {
        std::map<std::string, std::chrono::steady_clock::time_point> texts;
        uint64_t unsaid = 0;
    };
    Guarded<std::map<std::string, RefusalsSaid>> refusals_said;
    std::atomic<uint64_t> connections{0};                        // being handled now, in any stage
    std::atomic<uint64_t> generation{0};                         // last session generation handed out

    // ---- what the page and the daemon read ----
    std::optional<CopyProgress> progress_of(const std::string& device) const;
    std::optional<std::string> apps_of(const std::string& device) const;
    std::optional<LastSession> last_session_of(const std::string& device) const;
    // Takes the whole page-lock queue, leaving it empty (the web API, at each request).
    std::vector<PageLockPush> take_page_lock_queue();

    // ---- link state ----
    // Sets a phone's phase (the since time stays while the variant does) and calls the
    // change callback with Changed; Live drops the phone's progress entry.
    void set_phase(const std::string& device, SessionPhase phase);
    PhaseEntry session_phase(const std::string& device) const;
    // The page's unlink: asks a running session to send Unlink and end (waiting about
    // 2 s), ends it by shutting its connection down when it has not, then forgets the
    // phone and its copied data. Database on a store failure.
    LinkStatus unlink_phone(const std::string& device);
    // The phone's own unlink: keep true unlinks and keeps its messages, false forgets them.
    LinkStatus forget_or_remove(const std::string& device, bool keep);
    // Whether a refusal of what the phone sent, with this text, is to be said in the log: the
    // same refusal of a phone at most once per timings.refusal_repeat, however often it comes
    // back with it, and timings.refusal_lines of its refusals in all in that time, whatever it
    // sends; when it is, how many were not said since the last line. `who` is the phone's
    // device id, followed by a word for refusals counted apart (its attachments').
    std::optional<uint64_t> refusal_to_say(const std::string& who, const std::string& text);

    // ---- pairing ----
    // A new offer for these addresses (120 s), replacing any earlier one: the Waiting
    // status. While a phone is at a comparison the user has not refused, that Confirm
    // status instead, unchanged.
    PairingStatus start_pairing(std::vector<Address> addrs);
    // A copy of the status; a Waiting offer past its expiry becomes Failed.
    PairingStatus pairing_status();
    void cancel_pairing();
    // The user's yes or no on the shown confirmation code; only the first answer counts,
    // and a no ends the comparison at once. False when no comparison was going on to
    // take it (it had ended: the phone said no, a cancel, the wait ran out).
    bool answer_pairing(bool yes);

    // ---- connections ----
    // Accepts on one listening socket until the stop flag is set (then closes it and
    // returns success); an error only when the socket cannot be made non-blocking.
    static LinkStatus accept_loop(std::shared_ptr<LinkServer> self, velmo_platform::socket::Handle listener);
    // One connection's thread: socket settings, watchdog, mode byte (unless `mode` already
    // holds it), responder. The connection holds the pending slot `slot`, whose `done`
    // flag is the one its handshake sets.
    static void handle_connection(velmo_platform::socket::Handle sock, std::shared_ptr<LinkServer> self,
                                  uint64_t slot, std::shared_ptr<std::atomic<bool>> done,
                                  std::optional<uint8_t> mode = std::nullopt);
    // A connection that found no free slot: it gets a short look for its mode byte, and a
    // session or a pairing for the offer on show then takes the slot of a silent one.
    static void handle_overflow(velmo_platform::socket::Handle sock, std::shared_ptr<LinkServer> self,
                                std::string source);
    // True while a pairing offer is shown and not expired.
    bool offer_on_show();
    // Told how far a connection has come, for its pending slot.
    using Reached = std::function<void(PendingStage)>;
    // Mode 'P'.
    LinkStatus pair_responder(velmo_platform::socket::Handle sock, std::shared_ptr<std::atomic<bool>> done,
                              const Reached& reached = {});
    // Modes 'Q' (reconnect true) and 'S'. Runs the session when the handshake succeeds; the
    // connection takes the phone's place (ends an older one, sets its phase and last address)
    // only once the phone's first message decrypts, proving it holds the session's keys. An
    // opening of one of the phone's latest sessions is refused: only a copy of it can come again.
    LinkStatus session_responder(velmo_platform::socket::Handle sock, std::shared_ptr<std::atomic<bool>> done,
                                 bool reconnect, const Reached& reached = {});
    // The session loop of a phone that passed its handshake. `proven` is called once, when the
    // phone's first message has decrypted (and before it is handled); nothing of the phone's
    // is changed or said before.
    LinkStatus run_session(const std::string& device, velmo_platform::socket::Handle sock,
                           std::shared_ptr<noise::LinkCipher> cipher, MsgReceiver& rx,
                           std::function<void()> proven = {});
};

namespace noise {
// True when the key is a linked phone's that is not paused; false on none or any error.
bool known_peer(velmo_core::SharedStore& store, const Key32& public_key);
}  // namespace noise

namespace desktop {

// Capabilities we announce in our Hello.
inline constexpr uint32_t kOurCaps = 31;
// Connections before their handshake, over all listeners, and from one address.
inline constexpr uint64_t kMaxConnections = 8;
inline constexpr uint64_t kMaxPerSource = 2;
// Failed pairing handshakes from one address before that address is refused until the
// next code, and how many addresses are counted at once (the secret has 128 bits, so no
// number of guesses spread over addresses comes near it; the count only stops a flood).
inline constexpr uint32_t kPairingFailuresPerAddress = 3;
inline constexpr std::size_t kPairingAddressesCounted = 1024;

// The key a connection's source counts under: its IP address, or "" for loopback, where
// every local program and a phone on a cable share one address and only the total counts.
std::string pending_source(const std::optional<Address>& peer);
// A slot for a new connection when the bounds allow (entries whose handshake finished are
// dropped first, their handles closed): its id, or 0 when there is none.
uint64_t take_pending_slot(PendingSlots& slots, const std::string& source, velmo_platform::socket::Handle handle,
                           std::shared_ptr<std::atomic<bool>> done);
// A slot for a newcomer that sent its mode byte, taken from another connection when none is
// free: one of its own source when that source is at its bound, else any; the one that has
// come least far (PendingStage), the oldest of those. The evicted connection is shut
// down. The new slot's id, or 0 when no slot could be made.
uint64_t take_slot_from_silent(PendingSlots& slots, const std::string& source, velmo_platform::socket::Handle handle,
                               std::shared_ptr<std::atomic<bool>> done);
// Marks the slot's connection as having come as far as `stage` (never back).
void pending_reached(PendingSlots& slots, uint64_t id, PendingStage stage);
// Gives a slot back and closes its handle; an id no longer there is ignored.
void release_pending_slot(PendingSlots& slots, uint64_t id);
// Reconnect headers kept per phone, to refuse copies of its latest openings.
inline constexpr std::size_t kOpeningsKept = 32;
// Received messages waiting for the session loop; the receive thread stops reading
// from the socket while this many wait.
inline constexpr std::size_t kReceiveQueue = 32;

// The IP address alone as text (dotted IPv4, compressed IPv6), without the port.
std::string peer_address_text(const Address& addr);

// Drops the characters that end a line, control a terminal or turn the text around them
// (velmo_core::text::is_line_control), and keeps the first 64 remaining characters. Used for
// phone names and for our own name sent to phones.
std::string clean_phone_name(std::string_view name);

// Waits up to `wait` for the next received message: a message, nothing (none), or the
// receive thread's error (Closed when it is gone).
LinkResult<std::optional<wire::Msg>> recv_tick(MsgReceiver& rx,
                                               std::chrono::milliseconds wait = std::chrono::milliseconds(250));

// The events of a BatchZ's z, or Protocol with the decoder's text.
LinkResult<std::vector<wire::SyncEv>> decode_batch_z(std::string_view z);

// A file staged for a command.
struct StagedFile {
    std::string id;
    std::string name;
    std::string mime;
    std::string path;
};
// The staged files of a command's ids, in order; ids without a row (or whose lookup
// fails) are left out. The caller holds the store lock.
std::vector<StagedFile> upload_rows(velmo_core::Store& store, const std::vector<std::string>& ids);
// Sends each file as Put pieces of 24000 bytes; an unreadable file is skipped.
LinkStatus send_files(velmo_platform::socket::Handle sock, noise::LinkCipher& cipher,
                      const std::vector<StagedFile>& files);
// The JSON array of a MediaInfo's parts; "[]" when writing fails.
std::string media_parts_json(const std::vector<wire::MediaPart>& parts);

// True when VELMOD_DEBUG is in the environment (any value).
bool debug_enabled();

}  // namespace desktop
}  // namespace velmo_sync
