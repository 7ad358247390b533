// The computer's identity key on disk and its passphrase seal.
//
// The X25519 identity pair lives in the data folder either in the clear in
// `identity.key` ("velmod-key-1 <secret> <public>") or sealed in `identity.lock`
// ("velmod-lock-1 <public> <salt nonce sealed> <salt nonce sealed>"): the secret key
// encrypted once under a passphrase and once under a recovery code the program made.
// Each seal is Argon2id (64 MiB, 3 passes, 1 lane) of the secret text and a fresh
// salt, then ChaCha20-Poly1305 of the secret key with the public key as associated
// data, so a seal only opens together with the public key it was made for.
//
// Also here: the try counter that slows down guessing (`TryBackoff`), shared by the
// passphrase, the page PIN and the phone code. One try per counter runs at a time; a
// try that arrives while another runs is refused like a try inside the wait, so
// parallel requests buy neither extra guesses nor extra 64 MiB derivations.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/crypto.hpp"
#include "core/result.hpp"
#include "platform/clock.hpp"

namespace velmo_desktop::app {
struct AppState;
}

namespace velmo_desktop::lock {

namespace fs = std::filesystem;
using velmo_core::Result;
using velmo_core::Status;
using velmo_core::crypto::Argon2Params;
using velmo_core::crypto::Bytes;
using velmo_core::crypto::Key32;
using KeyPair = velmo_core::crypto::X25519KeyPair;

inline constexpr std::string_view kKeyFile = "identity.key";
inline constexpr std::string_view kLockFile = "identity.lock";
inline constexpr std::string_view kKeyLabel = "velmod-key-1";
inline constexpr std::string_view kLockLabel = "velmod-lock-1";
inline constexpr std::size_t kMinPassphrase = 6;  // characters

// The key derivation of both seals (and of the page PIN's hash).
inline constexpr Argon2Params kSealKdf{3, 65536, 1};

// Texts the page shows.
inline constexpr std::string_view kNotRight = "That is not right. Try your passphrase, or the recovery code.";
inline constexpr std::string_view kUnreadable = "The key file could not be read.";
inline constexpr std::string_view kCouldNotSeal = "could not seal the key";

// ---- Small helpers shared by the key files and the PIN file ----

// Bytes of a hexadecimal text (either case); none when the length is odd or any
// character is not a hex digit. Every character is tested before a byte is made.
std::optional<Bytes> decode_hex(std::string_view text);
// Turns the first two characters of text (already tested hex digits) into one byte
// and drops them from text.
uint8_t next_hex_byte(std::string_view& text);
// Fills out from the system's generator; a generator that fails ends the program
// ("the system has no random numbers"): no key, salt or nonce is made without it.
void random_or_fatal(std::span<uint8_t> out);

// ---- Seals ----

// The typed recovery code reduced to its ASCII letters (lower-cased) and digits.
std::string normalize_recovery_code(std::string_view typed);

// One seal of secret under text: "salt nonce sealed" in lower-case hex. None only when
// the key derivation refuses its input.
std::optional<std::string> seal(const Key32& secret, const Key32& public_key, std::string_view text);

// Opens one seal with text; the opened secret with the given public key, or none
// (whichever step failed).
std::optional<KeyPair> open_sealed(std::string_view salt, std::string_view nonce, std::string_view sealed,
                                   const Key32& public_key, std::string_view text);

// A new recovery code and both seals of pair, as the whole `identity.lock` line (with
// its "\n"). None for a passphrase of fewer than 6 characters or a failed seal. Writes
// nothing.
struct SealedKey {
    std::string line;
    std::string recovery;  // 24 hex digits in six groups of four joined by "-"
};
std::optional<SealedKey> set_passphrase(const KeyPair& pair, std::string_view passphrase);

// ---- The files ----

// The `identity.key` line of a pair, with its "\n".
std::string key_line(const KeyPair& pair);
// A well-formed `identity.key` text: exactly three fields, the label, then 64 hex
// digits of secret and of public key.
std::optional<KeyPair> parse_key_file(std::string_view text);

// `identity.lock`, split into its fields; none unless there are exactly 8 fields, the
// label and a 32-byte public key. The seals are checked only when opened.
struct LockRecord {
    Key32 public_key{};
    std::array<std::string, 3> passphrase_seal;  // salt, nonce, sealed
    std::array<std::string, 3> recovery_seal;
};
std::optional<LockRecord> parse_lock_file(std::string_view text);

// Writes `identity.key` for pair (whole, durable, 0600).
std::error_code write_key_file(const fs::path& folder, const KeyPair& pair);

// Seals pair in folder under passphrase: `identity.lock` is written whole and durable
// before `identity.key` is removed, and removed again when that fails, so a power cut
// or a failure leaves one usable file. The recovery code; errors: "could not seal the
// key", the write error's text, or "could not remove the unprotected key: {}".
Result<std::string> seal_files(const fs::path& folder, const KeyPair& pair, std::string_view passphrase);

// ---- Try counters ----

// When a counter makes the next try wait: none for the first two failures in a row,
// then first_ms doubled per further failure (at most max_doublings times), capped.
struct BackoffRule {
    int64_t first_ms;
    uint32_t max_doublings;
    int64_t cap_ms;
    // The wait after the given number of failures in a row (0 for none).
    int64_t wait_after(uint32_t failures) const;
};
inline constexpr BackoffRule kUnlockBackoff{1000, 6, 60000};      // passphrase and phone code
inline constexpr BackoffRule kPinBackoff{30000, 7, 3600000};      // page PIN

// Failed tries in a row, the time (Unix ms) before which no try is taken, and whether a
// try is running now.
struct TryBackoff {
    std::mutex mu;
    uint32_t failures = 0;
    int64_t retry_at = 0;
    bool busy = false;
    // The wall clock (Unix ms) the routes time their tries by; tests set their own.
    std::function<int64_t()> clock = velmo_platform::clock::wall_ms;
};

// The right to make one try of a counter. Record the outcome with passed() or
// failed(); a ticket dropped without either (a try that did not count) leaves the
// counter as it was. Either way the counter is free again.
class TryTicket {
public:
    TryTicket(TryBackoff& counter, int64_t now) : counter_(&counter), now_(now) {}
    TryTicket(TryTicket&& other) noexcept : counter_(other.counter_), now_(other.now_) { other.counter_ = nullptr; }
    TryTicket& operator=(TryTicket&&) = delete;
    TryTicket(const TryTicket&) = delete;
    ~TryTicket();

    // Success: failures and wait back to 0.
    void passed();
    // Failure: one more failure, and the wait the rule gives from the time the try began.
    void failed(const BackoffRule& rule);

private:
    TryBackoff* counter_;
    int64_t now_;
};

// Claims the counter at now (Unix ms): a ticket, or the milliseconds to wait (at least
// 1) when now is inside the wait or another try is running.
std::variant<TryTicket, int64_t> begin_try(TryBackoff& counter, int64_t now);

// "Too many tries. Wait {} seconds." with the whole seconds left, at least 1.
std::string wait_text(int64_t wait_ms);

// ---- Unlock ----

// Checks a typed passphrase or recovery code against `identity.lock` in folder under
// the counter's back-off: the passphrase as typed first, then the normalised recovery
// code. The opened pair, or the text to show: the wait text, "The key file could not
// be read." (not counted) or "That is not right. ..." (counted, also for a damaged file).
Result<KeyPair> open_lock_file(TryBackoff& tries, const fs::path& folder, std::string_view typed, int64_t now);

// POST /api/unlock: ok at once when the key is already open; else the typed text
// against `identity.lock` under the app's passphrase counter, and on success the
// workers start (once, however many unlocks succeed together). Error: the text to show.
Status unlock(const std::shared_ptr<app::AppState>& app, std::string_view typed);

}  // namespace velmo_desktop::lock
