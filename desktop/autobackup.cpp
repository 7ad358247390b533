#include "desktop/autobackup.hpp"

#include <string_view>

#include "core/crypto.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::autobackup {

namespace {

// Names the key's purpose; the same in every installation, never shown.
constexpr std::string_view kOwnKeyLabel = "velmo-autobackup-v1";
static_assert(kOwnKeyLabel.size() == 19);

}  // namespace

std::string own_key(const std::array<uint8_t, 32>& identity_private_key) {
    namespace crypto = velmo_core::crypto;
    auto mac = crypto::hmac_sha256(crypto::ByteView(identity_private_key.data(), identity_private_key.size()),
                                   crypto::as_bytes(kOwnKeyLabel));
    std::string hex = velmo_sync::to_hex(mac);
    crypto::wipe(mac);
    return hex;
}

}  // namespace velmo_desktop::autobackup
