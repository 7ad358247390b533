// The key files the daemon reads or makes at start: identity.key and web.token.
//
// The data folder's lock keeps a second daemon out before these steps. A new file is
// still written aside and linked into place without replacing, so that nothing ever
// sees it half-written and a file made meanwhile by something else is read, not lost.
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "desktop/daemon.hpp"
#include "desktop/lock.hpp"
#include "platform/files.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::daemon {

namespace files = velmo_platform::files;
namespace text = velmo_core::text;
using velmo_sync::noise::KeyPair;

namespace {

bool is_text(std::string_view s) { return text::repair_utf8(s) == s; }

velmo_core::Error damaged(const fs::path& path) {
    return velmo_core::Error::text(files::utf8_text(path) +
                                   " is damaged; move it aside to start fresh (this unlinks your phones)");
}

velmo_core::Result<std::optional<KeyPair>> read_identity(const fs::path& path) {
    auto content = files::read_file(path);
    if (!content || !is_text(*content)) return damaged(path);
    auto pair = lock::parse_key_file(*content);
    if (!pair) return damaged(path);
    return std::optional<KeyPair>(*pair);
}

}  // namespace

velmo_core::Result<std::optional<KeyPair>> identity_key_step(const fs::path& home) {
    const fs::path key_file = home / "identity.key";
    const bool has_key = files::exists(key_file);
    if (!has_key && files::exists(home / "identity.lock")) return std::optional<KeyPair>();  // sealed
    if (has_key) return read_identity(key_file);

    auto pair = velmo_sync::noise::generate_keypair();
    if (!pair) return velmo_core::Error::text(pair.error().message);
    auto ec = files::create_new(key_file, lock::key_line(*pair), fs::perms(0600));
    if (ec == std::errc::file_exists) return read_identity(key_file);  // another start made it first
    if (ec) return velmo_core::Error::text(ec.message());
    return std::optional<KeyPair>(*pair);
}

velmo_core::Status writable_data_folder(const fs::path& home) {
    auto refused = [&](const std::error_code& ec) {
        return velmo_core::Error::text("cannot write to the data folder " + files::utf8_text(home) + ": " +
                                       ec.message());
    };
    if (auto ec = files::create_dirs(home, fs::perms(0700))) return refused(ec);
    // A name of this call's own: starts at the same moment each make and remove theirs (with
    // one shared name, one start's clean-up let another's exclusive make fail as unwritable).
    uint8_t salt[8];
    if (!velmo_core::crypto::random_bytes(salt)) return velmo_core::Error::text("the system has no random numbers");
    const fs::path probe = home / (".write-test-" + velmo_core::text::to_hex(salt));
    if (auto ec = files::create_new(probe, "", fs::perms(0600))) return refused(ec);
    (void)files::remove(probe);
    return {};
}

bool usable_page_key(std::string_view key) {
    if (key.size() != 64) return false;
    for (char c : key) {
        // Visible ASCII only, and nothing that ends a cookie value: the key becomes one.
        if (c < 0x21 || c > 0x7e || c == ';' || c == ',') return false;
    }
    return true;
}

velmo_core::Result<std::string> page_key_step(const fs::path& home) {
    const fs::path path = home / "web.token";
    auto stored = [&]() -> std::optional<std::string> {
        auto content = files::read_file(path);
        if (!content || !is_text(*content)) return std::nullopt;
        std::string_view key = text::trim(*content);
        if (!usable_page_key(key)) return std::nullopt;
        return std::string(key);
    };
    if (auto key = stored()) return *key;

    std::string key;
    {
        uint8_t bytes[32];
        if (!velmo_core::crypto::random_bytes(bytes)) return velmo_core::Error::text("the system has no random numbers");
        key = velmo_sync::to_hex(bytes);
    }
    const std::string line = key + "\n";
    auto ec = files::create_new(path, line, fs::perms(0600));
    if (!ec) return key;
    if (ec != std::errc::file_exists) return velmo_core::Error::text(ec.message());
    // Something is there: another start's new key, which is used, or an unusable one.
    if (auto theirs = stored()) return *theirs;
    if (auto e = files::atomic_write(path, line, fs::perms(0600))) return velmo_core::Error::text(e.message());
    return key;
}

}  // namespace velmo_desktop::daemon
