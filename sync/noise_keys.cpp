// Keys and codes derived around the phone link's handshakes.
#include "sync/labels.hpp"
#include "sync/noise.hpp"

#include <algorithm>
#include <cstdio>

namespace velmo_sync::noise {

namespace crypto = velmo_core::crypto;

// The label is hashed ahead of the secret, so the result depends on the use as well as on the
// secret.
Key32 pairing_psk(const std::array<uint8_t, 16>& secret) {
    return crypto::blake2s({crypto::as_bytes(labels::kPairingKey), secret});
}

// The handshake hash ties the key to one handshake: the same secret with another hash gives
// another key.
Key32 session_psk(const std::array<uint8_t, 16>& secret, const Hash32& handshake_hash) {
    return crypto::blake2s({crypto::as_bytes(labels::kSessionKey), secret, handshake_hash});
}

std::string confirmation_code(const Hash32& handshake_hash) {
    uint32_t v = (uint32_t{handshake_hash[0]} << 24) | (uint32_t{handshake_hash[1]} << 16) |
                 (uint32_t{handshake_hash[2]} << 8) | uint32_t{handshake_hash[3]};
    char buf[8];
    // A hash starting 00 0F 42 47 gives v = 1000007 and so "000007"; the padding keeps the code
    // six digits long.
    std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(v % 1000000u));
    return buf;
}

std::array<uint8_t, 8> reconnect_tag(const Key32& session_key, const std::array<uint8_t, 8>& nonce) {
    Hash32 h = crypto::blake2s({crypto::as_bytes(labels::kReconnectTag), session_key, nonce});
    std::array<uint8_t, 8> tag{};
    // The tag is the first 8 bytes of the hash.
    std::copy_n(h.begin(), tag.size(), tag.begin());
    return tag;
}

}  // namespace velmo_sync::noise
