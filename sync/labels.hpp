// Fixed texts that the phone link mixes into key derivations, tags and MACs.
// Phone and computer must use exactly these bytes; changing one breaks every link.
#pragma once

#include <string_view>

namespace velmo_sync::labels {

// Prologue of every Noise handshake of the phone link.
inline constexpr std::string_view kLinkPrologue = "velmosync1";

// Pairing key: BLAKE2s(label || offer secret).
inline constexpr std::string_view kPairingKey = "velmo-pair-key-1";
// Reconnect tag: BLAKE2s(label || session key || nonce), first 8 bytes.
inline constexpr std::string_view kReconnectTag = "velmo-reconnect-v1";
// Session key: BLAKE2s(label || offer secret || handshake hash).
inline constexpr std::string_view kSessionKey = "velmo-link-session-key-1";
// One-time-code key: HMAC-SHA256(key = label, X25519 shared secret).
inline constexpr std::string_view kOneTimeCode = "velmo-one-time-code";
// Day-rotating LAN id: BLAKE2s(label || device id || ":" || day number), first 8 bytes.
inline constexpr std::string_view kLanId = "velmo-lanid-1";

static_assert(kPairingKey.size() == 16);
static_assert(kReconnectTag.size() == 18);
static_assert(kSessionKey.size() == 24);
static_assert(kOneTimeCode.size() == 19);
static_assert(kLanId.size() == 13);

}  // namespace velmo_sync::labels
