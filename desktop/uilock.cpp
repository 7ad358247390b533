/*
 * Hashes and checks the page PIN, hands out and redeems one-time unlock nonces, and compares a
 * typed code with those of the linked phones. UiLock::load must run before a PIN or idle time is
 * set, because it stores the folder they are written to; both reach memory only after the disk
 * write succeeded. The PIN record, the nonce and the try counter each have their own mutex, while
 * the locked flag and idle minutes are atomics. A right PIN and a redeemed nonce both end by
 * lifting the cover, whereas the phone-code check keeps its own counter and leaves UiLock alone.
 */
#include "desktop/uilock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "platform/files.hpp"
#include "sync/onetime.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::uilock {

namespace crypto = velmo_core::crypto;
namespace files = velmo_platform::files;
using velmo_core::Error;
using velmo_sync::to_hex;

namespace {

constexpr std::string_view kCodeNotRight =
    "That code is not right. Use the six digits shown on your phone (Settings, Linked computers); they change every "
    "30 seconds.";

// Whole seconds of a wait, a part second counting as one.
int64_t seconds_up(int64_t ms) { return ms <= 0 ? 0 : (ms + 999) / 1000; }

void clear_tries(TryBackoff& tries) {
    std::lock_guard<std::mutex> guard(tries.mu);
    tries.failures = 0;
    tries.retry_at = 0;
}

}  // namespace

// ---- Files ----

std::optional<Salt16> parse_hex16(std::string_view text) {
    // The exact length keeps the copy below inside the 16-byte array: 32 digits decode to 16
    // bytes.
    if (text.size() != 32) return std::nullopt;
    auto bytes = lock::decode_hex(text);
    if (!bytes) return std::nullopt;
    Salt16 out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

std::optional<PinRecord> parse_pin_file(std::string_view text) {
    auto fields = velmo_core::text::words(text);
    if (fields.size() != 3 || fields[0] != kPinLabel) return std::nullopt;
    auto salt = parse_hex16(fields[1]);
    auto hash = velmo_sync::parse_key_hex(fields[2]);
    if (!salt || !hash) return std::nullopt;
    return PinRecord{true, *salt, *hash};
}

uint32_t parse_idle_minutes(std::string_view text) {
    text = velmo_core::text::trim(text);
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        // Capping at 1441 in each round keeps a long run of digits from overflowing, yet the loop
        // goes on so that a later non-digit still gives 0. "1500" ends as 1441 here and is
        // returned as 1440; "1500x" gives 0.
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), kMaxIdleMinutes + 1);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(value, kMaxIdleMinutes));
}

std::error_code write_file(const fs::path& path, std::string_view data) {
    return files::atomic_write(path, data, fs::perms(0600));
}

std::string unlock_qr_text(const lock::Key32& public_key, std::string_view nonce_hex) {
    return fmt::format("{}{}:{}", kUnlockQrPrefix, velmo_sync::device_id(public_key), nonce_hex);
}

// ---- The page lock ----

void UiLock::load(const fs::path& data_folder) {
    folder = data_folder;
    // Starts as no PIN and is stored even if the file cannot be read, so loading again also drops
    // a PIN held from before.
    PinRecord record;
    if (auto text = files::read_file(folder / kPinFile))
        if (auto parsed = parse_pin_file(*text)) record = *parsed;
    {
        std::lock_guard<std::mutex> guard(pin_mu);
        pin = record;
    }
    auto cfg = files::read_file(folder / kCfgFile);
    idle_minutes = cfg ? parse_idle_minutes(*cfg) : 0;
}

bool UiLock::has_pin() {
    std::lock_guard<std::mutex> guard(pin_mu);
    return pin.has_pin;
}

int64_t UiLock::wait_seconds(int64_t now) {
    std::lock_guard<std::mutex> guard(tries.mu);
    // A retry time already past gives a negative difference, which reads as 0; 1,500 ms left reads
    // as 2.
    return seconds_up(tries.retry_at - now);
}

bool UiLock::lock_now(bool phone_linked) {
    if (!has_pin() && !phone_linked) return false;
    locked = true;
    return true;
}

// The cost in kdf is not written to the PIN file, so a saved PIN only matches while kdf is the
// same as when it was set.
std::optional<Hash32> UiLock::hash_pin(std::string_view text, const Salt16& salt) const {
    auto hash = crypto::argon2id(crypto::as_bytes(text), salt, kdf, 32);
    if (!hash) return std::nullopt;
    Hash32 out{};
    std::copy(hash->begin(), hash->end(), out.begin());
    return out;
}

Status UiLock::check_pin(std::string_view typed, int64_t now) {
    // The try is claimed before the slow hash, and the ticket stays in `claim` until the method
    // returns.
    auto claim = lock::begin_try(tries, now);
    if (auto* wait = std::get_if<int64_t>(&claim))
        return Error::text(fmt::format("Too many wrong tries. Wait {} seconds.", seconds_up(*wait)));
    auto& ticket = std::get<lock::TryTicket>(claim);

    PinRecord record;
    {
        // Copied out so that pin_mu is not held during the Argon2id hash, which would make has_pin
        // wait.
        std::lock_guard<std::mutex> guard(pin_mu);
        record = pin;
    }
    if (!record.has_pin) return Error::text("There is no PIN. Unlock with the phone.");  // not counted
    Hash32 computed = hash_pin(typed, record.salt).value_or(Hash32{});
    if (!crypto::equal(computed, record.hash)) {
        ticket.failed(lock::kPinBackoff);
        return Error::text("That PIN is not right.");
    }
    ticket.passed();
    locked = false;
    return {};
}

Status UiLock::set_pin(std::string_view text) {
    if (velmo_core::text::char_count(text) < kMinPin)
        return Error::text(fmt::format("The PIN needs at least {} characters.", kMinPin));
    PinRecord record{true, {}, {}};
    // A new salt for each PIN, so setting the same PIN again gives a different hash.
    lock::random_or_fatal(record.salt);
    auto hash = hash_pin(text, record.salt);
    if (!hash) return Error::text("The PIN could not be made safe.");
    record.hash = *hash;
    std::string line = fmt::format("{} {} {}", kPinLabel, to_hex(record.salt), to_hex(record.hash));
    // Saved before it is put in force: after a failed write, check_pin goes on with the earlier
    // PIN.
    if (auto ec = write_file(folder / kPinFile, line))
        return Error::text(fmt::format("The PIN could not be saved: {}", ec.message()));
    {
        std::lock_guard<std::mutex> guard(pin_mu);
        pin = record;
    }
    // A wait earned by wrong guesses at the old PIN does not hold up the new one. The locked flag
    // is untouched, so setting a PIN does not open the page.
    clear_tries(tries);
    return {};
}

Status UiLock::set_idle_minutes(uint32_t minutes) {
    // Capped before writing, so the file and memory hold the same number.
    minutes = std::min(minutes, kMaxIdleMinutes);
    if (auto ec = write_file(folder / kCfgFile, std::to_string(minutes))) return Error::text(ec.message());
    idle_minutes = minutes;
    return {};
}

void UiLock::remove_pin() {
    (void)files::remove(folder / kPinFile);
    std::lock_guard<std::mutex> guard(pin_mu);
    // Clearing the flag is enough to stop PIN unlocking, as check_pin tests it before using the
    // salt or hash.
    pin.has_pin = false;
}

std::string UiLock::new_unlock_nonce(int64_t now) {
    UnlockNonce fresh;
    lock::random_or_fatal(fresh.nonce);
    fresh.expires = now + kNonceLifeMs;
    std::lock_guard<std::mutex> guard(nonce_mu);
    unlock_nonce = fresh;
    return to_hex(fresh.nonce);
}

bool UiLock::redeem_unlock_nonce(std::string_view nonce_hex, int64_t now) {
    auto given = parse_hex16(velmo_core::text::trim(nonce_hex));
    if (!given) return false;
    {
        std::lock_guard<std::mutex> guard(nonce_mu);
        // Compared and used up under one lock, so two requests with the same nonce cannot both
        // succeed. A wrong guess leaves the waiting nonce in place, and one arriving exactly at
        // `expires` still counts.
        if (!unlock_nonce || unlock_nonce->expires < now || !crypto::equal(unlock_nonce->nonce, *given)) return false;
        unlock_nonce.reset();  // a nonce opens the page once
    }
    locked = false;
    clear_tries(tries);
    return true;
}

bool UiLock::apply_phone_request(std::string_view kind, std::string_view arg, int64_t now) {
    if (kind == "unlock") return redeem_unlock_nonce(arg, now);
    if (kind == "setpin") return set_pin(arg).ok();
    if (kind != "lockcfg") return false;
    // With exceptions turned off, bad JSON comes back as a discarded value instead of throwing.
    auto cfg = nlohmann::json::parse(arg, nullptr, false);
    if (cfg.is_discarded()) return false;
    if (cfg.is_object()) {
        auto idle = cfg.find("idle_min");
        // Negative, fractional and text values are ignored. The cap is applied in 64 bits before
        // the cast; otherwise 4294967297 would be cut down to 1 instead of becoming 1440.
        if (idle != cfg.end() && idle->is_number_unsigned())
            (void)set_idle_minutes(static_cast<uint32_t>(std::min<uint64_t>(idle->get<uint64_t>(), kMaxIdleMinutes)));
        auto lock_it = cfg.find("lock");
        // Only true has an effect: false does not unlock, which takes a nonce or the PIN.
        if (lock_it != cfg.end() && lock_it->is_boolean() && lock_it->get<bool>()) locked = true;
    }
    return true;
}

// ---- The phone-code check ----

Status check_phone_code(TryBackoff& code_tries, const KeyPair* identity,
                        const std::function<std::vector<velmo_core::sync::SyncPeer>()>& peers, std::string_view typed,
                        int64_t now) {
    auto claim = lock::begin_try(code_tries, now);
    if (auto* wait = std::get_if<int64_t>(&claim)) return Error::text(lock::wait_text(*wait));
    auto& ticket = std::get<lock::TryTicket>(claim);
    if (!identity) return Error::text("The key is locked.");  // not counted

    bool passed = false;
    const auto seconds = static_cast<uint64_t>(now / 1000);
    for (const auto& peer : peers()) {
        auto phone_key = velmo_sync::parse_key_hex(peer.public_key);
        // A peer whose key cannot be read is passed over, so the other phones can still match.
        if (!phone_key) continue;
        auto key = velmo_sync::code_key(identity->private_key, *phone_key);
        if (key && velmo_sync::check_code(*key, seconds, typed)) {
            passed = true;
            break;
        }
    }
    if (!passed) {
        // One wrong code counts as one failure however many phones were compared, and also when
        // there are none.
        ticket.failed(lock::kUnlockBackoff);
        return Error::text(std::string(kCodeNotRight));
    }
    ticket.passed();
    return {};
}

}  // namespace velmo_desktop::uilock
