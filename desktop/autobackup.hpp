// The weekly automatic backup: what the page already needs of it, the computer's own key.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace velmo_desktop::autobackup {

// The computer's own backup passphrase: 64 lower-case hex digits of HMAC-SHA256 over a fixed
// label, keyed with the identity key pair's private half. Computed on each call, never kept.
std::string own_key(const std::array<uint8_t, 32>& identity_private_key);

}  // namespace velmo_desktop::autobackup
