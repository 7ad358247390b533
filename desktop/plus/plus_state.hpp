// Plus on this computer: the one shared record of the relay service settings, the
// enrolment, the link with the user's phone and the connection thread's bookkeeping
// (`PlusShared`), its three files in the data folder (plus.conf, plus.key, plus.link),
// the status document of the page, the connection thread that stays subscribed to the
// relay, and linking with the phone (enrol, link code and QR text, six-digit code,
// unlink from either side).
//
// Locks: the Plus lock `mu` guards `f`; the key-cache and store-cache locks guard their
// caches. The only nesting is the Plus lock, then the key-cache lock. `changes` is
// bumped after the Plus lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/result.hpp"
#include "desktop/config.hpp"
#include "platform/socket.hpp"
#include "plus/client.hpp"
#include "plus/session.hpp"

namespace velmo_desktop::app {
class ChangeCounter;
}

namespace velmo_desktop::plus {

namespace fs = std::filesystem;
using velmo_core::Result;
using velmo_core::Status;
using velmo_core::crypto::Key32;
using velmo_plus::PlusConfig;
using velmo_plus::session::KeyPair;

// The first bytes of every link message and of the link QR text.
inline constexpr std::string_view kLinkPrefix = "velmo-plus-link:v2:";
inline constexpr std::string_view kKeyLabel = "velmod-plus-key-1";
inline constexpr std::string_view kLinkLabel = "velmod-plus-link-1";
inline constexpr int64_t kCodeLifetimeMs = 300'000;
inline constexpr int64_t kLockoutMs = 60'000;
inline constexpr uint32_t kMaxWrongCodes = 4;  // the next wrong one locks code entry
inline constexpr int kMaxPauseS = 60;
inline constexpr int64_t kPauseStepMs = 200;
inline constexpr std::chrono::milliseconds kByeWait{4000};
// A subscribed connection that has been quiet this long is asked for a Pong; no answer
// within the connection's own time-out ends it, so a silently dropped path reconnects.
inline constexpr int kIdleProbeMs = 120'000;

enum class LinkState { None, Waiting, Approved, Confirmed, Declined, UnlinkedByPhone };
// "none", "waiting", "approved", "confirmed", "declined", "unlinked_by_phone".
std::string_view link_state_name(LinkState s);

// The fields under the Plus lock.
struct PlusFields {
    std::string addr;
    std::string key;
    std::string number;
    bool signed_in = false;
    std::string status_text;
    LinkState link = LinkState::None;
    std::optional<Key32> phone_key;
    std::optional<std::string> pending_code;
    int64_t code_expires_ms = 0;
    uint32_t wrong_codes = 0;
    int64_t locked_until_ms = 0;
    uint64_t generation = 0;
    bool running = false;
    std::optional<velmo_platform::socket::Handle> socket;  // a duplicate of the thread's socket
    std::optional<bool> notified;
};

// What plus.conf holds.
struct ConfFile {
    std::string addr, key, number;
    bool signed_in = false;
};

struct PlusShared {
    // A record of defaults with its own change counter and quit flag (no files read).
    PlusShared();
    // Reads plus.conf and plus.link of the configuration's data folder; never fails.
    static std::shared_ptr<PlusShared> load(const Config& config, std::shared_ptr<app::ChangeCounter> changes,
                                            std::shared_ptr<std::atomic<bool>> quit);
    ~PlusShared();
    PlusShared(const PlusShared&) = delete;
    PlusShared& operator=(const PlusShared&) = delete;

    // Set once, read without a lock.
    Config config;
    std::shared_ptr<app::ChangeCounter> changes;
    std::shared_ptr<std::atomic<bool>> quit;

    // Test seams: the wall clock (ms since 1970), the connection thread's sleep of one
    // pause step, the relay connection's time limits and the idle probe.
    std::function<int64_t()> clock;
    std::function<void(std::chrono::milliseconds)> sleep;
    int connect_timeout_ms = 10'000;
    int io_timeout_ms = 20'000;
    int idle_probe_ms = kIdleProbeMs;
    std::atomic<int> live_threads{0};  // connection threads alive now

    std::mutex mu;  // the Plus lock
    PlusFields f;

    fs::path home() const { return config.home; }
    int64_t now() const { return clock(); }
    void bump();

    // The device key pair (made and written to plus.key when there is none).
    Result<KeyPair> load_key();
    // The settings of a relay connection, or the sentence that says why there are none.
    Result<PlusConfig> load_config();
    void set_status(std::string text);
    // Writes plus.conf from the fields; call with the Plus lock held.
    Status write_conf();
    nlohmann::json status_json();

    // ---- the service and the connection thread ----
    Status set_service(std::string_view addr, std::string_view key);

    // ---- linking ----
    Status enrol(const std::shared_ptr<PlusShared>& self, std::string_view number);
    Status start_link();
    std::optional<std::string> link_qr_payload();
    Status confirm_code(std::string_view typed);
    void unlink();
    void clear_unlinked();

    // Whether the away worker has a mailbox route to the linked phone.
    bool away() const;

private:
    std::mutex key_mu_;
    std::optional<KeyPair> key_cache_;
    std::mutex store_mu_;
    std::shared_ptr<velmo_plus::session::SessionStore> store_cache_;

    // The QR text; call with the Plus lock held.
    std::optional<std::string> qr_locked(int64_t now);
};

// ---- files ----

// plus.conf: "addr={}\nkey={}\nnumber={}\nsigned_in={}\n".
std::string conf_text(const ConfFile& c);
// Lines split at the first "=", names and values trimmed, later lines win.
ConfFile parse_conf(std::string_view text);
// True when a value may be written into plus.conf: no control characters, so that it
// cannot add lines of its own.
bool conf_value_ok(std::string_view value);
// The phone key of a plus.link text, when it is valid.
std::optional<Key32> parse_link_file(std::string_view text);
std::string link_file_text(const Key32& phone, int64_t now_ms);
// The pair of a plus.key text (secret, then public).
std::optional<KeyPair> parse_key_file(std::string_view text);
std::string key_file_text(const KeyPair& pair);
// Every key and link file is written whole through the atomic-write helper, 0600.
std::error_code write_secret_file(const fs::path& path, std::string_view text);

// Ends any link state (deletes plus.link); call with the Plus lock held.
void forget_link(const fs::path& home, PlusFields& f);

// ---- labels and small checks ----
std::string clean_label(std::string_view text);
std::string device_label(std::string_view computer_name);
// Exactly 32 characters of 0-9 and a-f.
bool is_code_hex(std::string_view text);
// Constant-time equality of two 32-byte keys.
bool same_key(const Key32& a, const Key32& b);
// "Too many tries. Wait {} seconds." count, and the status document's locked_s.
int64_t locked_seconds(int64_t locked_until_ms, int64_t now);

// ---- link messages ----
struct LinkMessage {
    enum class Kind { Bye, Ok, Scan };
    Kind kind = Kind::Bye;
    Key32 key{};
    std::string code;
    std::string label;
};
// The rest of a text after the link prefix (the prefix is checked here too).
std::optional<LinkMessage> parse_link_message(std::string_view text);
// Handles a link message from `sender`; true when something changed (then `changes` is bumped).
bool handle_link_message(PlusShared& shared, const LinkMessage& m, const Key32& sender);

// ---- the connection thread ----
void start_connection_thread(const std::shared_ptr<PlusShared>& shared);
void connection_thread(std::shared_ptr<PlusShared> shared, uint64_t generation);

// The link-bye thread's body: true when the service queued the bye.
bool send_bye(const Result<PlusConfig>& config, const Key32& phone, const std::string& number);

}  // namespace velmo_desktop::plus
