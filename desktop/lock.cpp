/*
 * Turns an identity key pair into the text of its two files and back, and checks a typed secret
 * against the sealed one. set_passphrase builds the lock line from two calls of seal, and
 * seal_files puts it on disk in place of the clear key. Opening runs the other way: open_lock_file
 * claims a try, parse_lock_file splits the line, and open_sealed repeats the derivation with the
 * stored salt. Both directions share derive, so other parameters there would leave existing lock
 * files unopenable.
 */
#include "desktop/lock.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::lock {

namespace crypto = velmo_core::crypto;
namespace files = velmo_platform::files;
namespace text = velmo_core::text;
using velmo_core::Error;
using velmo_sync::to_hex;

namespace {

constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kNonceLen = 12;
// 12 random bytes are 96 bits, written as 24 hex digits.
constexpr std::size_t kRecoveryBytes = 12;
constexpr auto kSecretMode = fs::perms(0600);

// Argon2id of text and salt with the seal's parameters.
std::optional<Key32> derive(std::string_view text, crypto::ByteView salt) {
    auto key = crypto::argon2id(crypto::as_bytes(text), salt, kSealKdf, 32);
    if (!key) return std::nullopt;
    Key32 out{};
    std::copy(key->begin(), key->end(), out.begin());
    // The key now lives in out as well; the caller wipes that copy once it has used it.
    crypto::wipe(*key);
    return out;
}

std::string io_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

// ---- Small helpers ----

std::optional<Bytes> decode_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    for (char c : hex)
        if (text::hex_digit(c) < 0) return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    while (!hex.empty()) out.push_back(next_hex_byte(hex));
    return out;
}

uint8_t next_hex_byte(std::string_view& hex) {
    // The first character is the high half: "4f" gives 4 << 4 | 15, which is 79. The text must
    // hold at least two characters, which decode_hex ensures by refusing odd lengths first.
    auto byte = static_cast<uint8_t>(text::hex_digit(hex[0]) << 4 | text::hex_digit(hex[1]));
    hex.remove_prefix(2);
    return byte;
}

void random_or_fatal(std::span<uint8_t> out) {
    if (!crypto::random_bytes(out)) velmo_platform::log::fatal("the system has no random numbers");
}

// ---- Seals ----

std::string normalize_recovery_code(std::string_view typed) {
    std::string out;
    // Plain range tests keep this independent of the locale, and drop dashes, spaces and non-ASCII
    // bytes: "AB12-cd34" becomes "ab12cd34".
    for (char c : typed) {
        if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

std::optional<std::string> seal(const Key32& secret, const Key32& public_key, std::string_view text) {
    std::array<uint8_t, kSaltLen> salt;
    crypto::Nonce12 nonce;
    random_or_fatal(salt);
    random_or_fatal(nonce);
    auto key = derive(text, salt);
    if (!key) return std::nullopt;
    // The public key is authenticated but not stored inside the seal, so open_sealed must be
    // handed the same one.
    auto sealed = crypto::aead_seal(*key, nonce, public_key, secret);
    crypto::wipe(*key);
    if (!sealed) return std::nullopt;
    return to_hex(salt) + " " + to_hex(nonce) + " " + to_hex(*sealed);
}

std::optional<KeyPair> open_sealed(std::string_view salt_hex, std::string_view nonce_hex, std::string_view sealed_hex,
                                   const Key32& public_key, std::string_view text) {
    auto salt = decode_hex(salt_hex);
    // Lengths are checked before the costly derivation, so a malformed record fails early. The
    // nonce check also keeps the copy into the fixed array below within bounds.
    if (!salt || salt->size() != kSaltLen) return std::nullopt;
    auto nonce_bytes = decode_hex(nonce_hex);
    if (!nonce_bytes || nonce_bytes->size() != kNonceLen) return std::nullopt;
    auto sealed = decode_hex(sealed_hex);
    // Anything shorter than the tag cannot be a seal. A whole one is 32 bytes of key plus the tag.
    if (!sealed || sealed->size() < crypto::kAeadTag) return std::nullopt;
    auto key = derive(text, *salt);
    if (!key) return std::nullopt;
    crypto::Nonce12 nonce;
    std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
    auto plain = crypto::aead_open(*key, nonce, public_key, *sealed);
    crypto::wipe(*key);
    if (!plain) return std::nullopt;
    std::optional<KeyPair> out;
    // A matching tag proves who sealed the bytes, not how many there were; another length would
    // not fit private_key. The result stays empty then, and the wipe below still runs.
    if (plain->size() == 32) {
        out.emplace();
        std::copy(plain->begin(), plain->end(), out->private_key.begin());
        out->public_key = public_key;
    }
    crypto::wipe(*plain);
    return out;
}

std::optional<SealedKey> set_passphrase(const KeyPair& pair, std::string_view passphrase) {
    // Counts characters rather than bytes, so a letter that takes several bytes in UTF-8 counts
    // once.
    if (text::char_count(passphrase) < kMinPassphrase) return std::nullopt;
    std::array<uint8_t, kRecoveryBytes> code;
    random_or_fatal(code);
    std::string digits = to_hex(code);
    std::string dashed;
    // 24 digits are cut at 4, 8, 12, 16 and 20, giving five dashes and 29 characters.
    for (std::size_t i = 0; i < digits.size(); i += 4) {
        if (i) dashed += '-';
        dashed += digits.substr(i, 4);
    }
    auto first = seal(pair.private_key, pair.public_key, passphrase);
    if (!first) return std::nullopt;
    // Sealed under the digits without dashes, in lower case: exactly what normalize_recovery_code
    // makes of the dashed form, so the code opens however its groups and case are typed.
    auto second = seal(pair.private_key, pair.public_key, digits);
    if (!second) return std::nullopt;
    // Each seal is three fields, so the line has 1 + 1 + 3 + 3 = 8, the count parse_lock_file
    // insists on.
    std::string line = fmt::format("{} {} {} {}\n", kLockLabel, to_hex(pair.public_key), *first, *second);
    return SealedKey{std::move(line), std::move(dashed)};
}

// ---- Files ----

std::string key_line(const KeyPair& pair) {
    return fmt::format("{} {} {}\n", kKeyLabel, to_hex(pair.private_key), to_hex(pair.public_key));
}

std::optional<KeyPair> parse_key_file(std::string_view content) {
    auto fields = text::words(content);
    if (fields.size() != 3 || fields[0] != kKeyLabel) return std::nullopt;
    auto secret = velmo_sync::parse_key_hex(fields[1]);
    auto pub = velmo_sync::parse_key_hex(fields[2]);
    if (!secret || !pub) return std::nullopt;
    return KeyPair{*secret, *pub};
}

std::optional<LockRecord> parse_lock_file(std::string_view content) {
    auto fields = text::words(content);
    if (fields.size() != 8 || fields[0] != kLockLabel) return std::nullopt;
    auto pub = decode_hex(fields[1]);
    if (!pub || pub->size() != 32) return std::nullopt;
    LockRecord out;
    std::copy(pub->begin(), pub->end(), out.public_key.begin());
    // Fields 2 to 4 are the passphrase seal and 5 to 7 the recovery seal, in the order seal writes
    // them.
    for (std::size_t i = 0; i < 3; ++i) {
        out.passphrase_seal[i] = std::string(fields[2 + i]);
        out.recovery_seal[i] = std::string(fields[5 + i]);
    }
    return out;
}

std::error_code write_key_file(const fs::path& folder, const KeyPair& pair) {
    std::string line = key_line(pair);
    auto ec = files::atomic_write(folder / kKeyFile, line, kSecretMode);
    // The line holds the secret key in hex, so it is wiped whether or not the write succeeded.
    crypto::wipe({reinterpret_cast<uint8_t*>(line.data()), line.size()});
    return ec;
}

Result<std::string> seal_files(const fs::path& folder, const KeyPair& pair, std::string_view passphrase) {
    auto sealed = set_passphrase(pair, passphrase);
    if (!sealed) return Error::text(std::string(kCouldNotSeal));
    const fs::path lock_path = folder / kLockFile;
    // Durable first (written aside, synced, renamed, folder synced): only then may the
    // clear key go, so some usable file survives a power cut at any moment.
    if (auto ec = files::atomic_write(lock_path, sealed->line, kSecretMode)) return Error::text(io_text(ec));
    if (auto ec = files::remove(folder / kKeyFile)) {
        (void)files::remove(lock_path);
        return Error::text("could not remove the unprotected key: " + io_text(ec));
    }
    return std::move(sealed->recovery);
}

// ---- Unlock ----

Result<KeyPair> open_lock_file(TryBackoff& tries, const fs::path& folder, std::string_view typed, int64_t now) {
    // The try is claimed before the file is read or a key derived, so a refused try costs neither.
    auto claim = begin_try(tries, now);
    if (auto* wait = std::get_if<int64_t>(&claim)) return Error::text(wait_text(*wait));
    // The ticket stays inside claim until the function returns; an early return frees the counter
    // through its destructor.
    TryTicket& ticket = std::get<TryTicket>(claim);

    auto text = files::read_file(folder / kLockFile);
    if (!text) return Error::text(std::string(kUnreadable));  // not counted
    std::optional<KeyPair> pair;
    if (auto record = parse_lock_file(*text)) {
        const auto& p = record->passphrase_seal;
        pair = open_sealed(p[0], p[1], p[2], record->public_key, typed);
        // A wrong text costs two derivations, one per seal, but is counted as a single failure
        // below.
        if (!pair) {
            const auto& r = record->recovery_seal;
            pair = open_sealed(r[0], r[1], r[2], record->public_key, normalize_recovery_code(typed));
        }
    }
    if (!pair) {
        ticket.failed(kUnlockBackoff);
        return Error::text(std::string(kNotRight));
    }
    ticket.passed();
    return *pair;
}

}  // namespace velmo_desktop::lock
