// Fixed texts that the Plus sessions mix into key derivations, associated data and MACs.
// The phone apps use exactly these bytes: changing one breaks every session and makes
// every stored session file unreadable.
#pragma once

#include <string_view>

namespace velmo_plus::labels {

// ---- The ratchet (one session) ----

// Associated data of every sealed message: label || sender key || receiver key || header.
inline constexpr std::string_view kMessageAd = "velmo-plus-ad-1";
// HKDF info of a message's key and nonce, from its chain material.
inline constexpr std::string_view kMessageKey = "velmo-plus-msgkey1";
// HKDF info of a root-chain step: new root key and chain key from a DH output.
inline constexpr std::string_view kRootChain = "velmo-plus-rchain1";
// HKDF info prefix of a session's first root key (the identity and ratchet keys follow).
inline constexpr std::string_view kRootKey = "velmo-plus-rootkey-1";

// ---- Session files at rest ----

// HKDF salt and info of a store's root key from the device secret.
inline constexpr std::string_view kStoreRootSalt = "velmo-session-salt-1";
inline constexpr std::string_view kStoreRootInfo = "root";
// Sub-key labels: the store key (id: device public key), a peer's file key (id: peer key).
inline constexpr std::string_view kStoreKey = "velmo-store-1";
inline constexpr std::string_view kFileKey = "velmo-chat-file-1";
// HKDF salt of every sub key.
inline constexpr std::string_view kSubkeySalt = "velmo-at-rest-subkey-v01";
// Associated data of a sealed file: label || device public key || peer key.
inline constexpr std::string_view kFileAd = "velmo-session-file-sealed";
// File stem: HMAC-SHA256(store key, label || peer key).
inline constexpr std::string_view kStem = "stem";

// ---- Mailbox ----

// Mailbox prefix of a recipient key: "m/" + the first 32 hex digits of SHA-256(label || key).
inline constexpr std::string_view kMailbox = "velmo-mailbox-v1";

// Seed of the Ed25519 key that signs presign requests: HMAC-SHA256(identity secret, label).
inline constexpr std::string_view kSigningKey = "velmo-mailbox-signing-key";

static_assert(kMessageAd.size() == 15);
static_assert(kMessageKey.size() == 18);
static_assert(kRootChain.size() == 18);
static_assert(kRootKey.size() == 20);
static_assert(kStoreRootSalt.size() == 20);
static_assert(kStoreRootInfo.size() == 4);
static_assert(kStoreKey.size() == 13);
static_assert(kFileKey.size() == 17);
static_assert(kSubkeySalt.size() == 24);
static_assert(kFileAd.size() == 25);
static_assert(kStem.size() == 4);
static_assert(kMailbox.size() == 16);
static_assert(kSigningKey.size() == 25);

}  // namespace velmo_plus::labels
