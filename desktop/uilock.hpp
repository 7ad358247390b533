// The page lock: a cover over the browser page while the user is away, lifted by the
// page PIN or by a linked phone scanning the page's unlock QR code; and the check of a
// linked phone's six-digit code that a new page session may have to pass.
//
// Files in the data folder: `uilock.pin` ("velmod-pin-1 <salt> <hash>", the PIN's
// Argon2id hash) and `uilock.cfg` (the idle minutes in decimal). Both are written
// whole through uilock::write_file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/crypto.hpp"
#include "core/result.hpp"
#include "desktop/lock.hpp"
#include "store/sync.hpp"

namespace velmo_desktop::uilock {

namespace fs = std::filesystem;
using velmo_core::Status;
using velmo_desktop::lock::KeyPair;
using velmo_desktop::lock::TryBackoff;

inline constexpr std::string_view kPinFile = "uilock.pin";
inline constexpr std::string_view kCfgFile = "uilock.cfg";
inline constexpr std::string_view kPinLabel = "velmod-pin-1";
inline constexpr std::string_view kUnlockQrPrefix = "velmounlock:1:";
inline constexpr uint32_t kMaxIdleMinutes = 1440;
inline constexpr std::size_t kMinPin = 4;  // characters
inline constexpr int64_t kNonceLifeMs = 90'000;

using Salt16 = std::array<uint8_t, 16>;
using Hash32 = std::array<uint8_t, 32>;

// The page PIN's salt and hash.
struct PinRecord {
    bool has_pin = false;
    Salt16 salt{};
    Hash32 hash{};
};

// 16 bytes from exactly 32 hex digits (either case).
std::optional<Salt16> parse_hex16(std::string_view text);
// A valid `uilock.pin` text: exactly the label, 32 and 64 hex digits, separated by any
// white space. None for anything else.
std::optional<PinRecord> parse_pin_file(std::string_view text);
// The idle minutes of a `uilock.cfg` text: a decimal number (white space around it and
// a leading "+" allowed), at most 1440; 0 for anything else.
uint32_t parse_idle_minutes(std::string_view text);
// Writes a file of the page lock or of the phone-code check whole and durable, 0600.
std::error_code write_file(const fs::path& path, std::string_view data);

// The text of the page's unlock QR code: "velmounlock:1:" + this computer's device id
// + ":" + the nonce.
std::string unlock_qr_text(const lock::Key32& public_key, std::string_view nonce_hex);

// One waiting unlock nonce and when it expires (Unix ms).
struct UnlockNonce {
    Salt16 nonce{};
    int64_t expires = 0;
};

struct UiLock {
    fs::path folder;
    TryBackoff tries;  // wrong PINs in a row; one PIN check runs at a time
    std::mutex nonce_mu;
    std::optional<UnlockNonce> unlock_nonce;
    std::atomic<uint32_t> idle_minutes{0};
    std::atomic<bool> locked{false};
    std::mutex pin_mu;
    PinRecord pin;
    // The cost of the PIN hash. Tests make it cheap; files written then are theirs only.
    velmo_core::crypto::Argon2Params kdf = lock::kSealKdf;

    // Reads the two files of folder (kept as `folder`); a missing or damaged file reads
    // as no PIN or 0 minutes. Never fails.
    void load(const fs::path& data_folder);

    bool has_pin();
    // Whole seconds until the next PIN try is allowed, a part second counting as one.
    int64_t wait_seconds(int64_t now);
    // Locks when a PIN is set or a phone is linked (there must be a way back in).
    bool lock_now(bool phone_linked);
    // A right PIN clears the failures and unlocks the page.
    Status check_pin(std::string_view typed, int64_t now);
    Status set_pin(std::string_view text);
    // The write error's text on failure; the value in force stays.
    Status set_idle_minutes(uint32_t minutes);
    void remove_pin();
    // A new nonce for the unlock QR code (32 hex digits), replacing any earlier one.
    std::string new_unlock_nonce(int64_t now);
    // True when the hex text is the waiting nonce and it has not expired: the nonce is
    // used up, the page unlocked and the PIN failures cleared.
    bool redeem_unlock_nonce(std::string_view nonce_hex, int64_t now);
    // Applies one page-lock request a linked phone pushed ("unlock", "setpin",
    // "lockcfg"); true when the change counter should move.
    bool apply_phone_request(std::string_view kind, std::string_view arg, int64_t now);

private:
    std::optional<Hash32> hash_pin(std::string_view pin, const Salt16& salt) const;
};

// The phone-code check: the typed code against the current six-digit code of every
// linked phone, under the code counter's back-off. identity is null while the key is
// sealed ("The key is locked.", not counted). peers is called with no lock of ours
// held; a store error should give no phones.
Status check_phone_code(TryBackoff& code_tries, const KeyPair* identity,
                        const std::function<std::vector<velmo_core::sync::SyncPeer>()>& peers, std::string_view typed,
                        int64_t now);

}  // namespace velmo_desktop::uilock
