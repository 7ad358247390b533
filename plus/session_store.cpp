// The session store: each peer's Chat sealed at rest in a file of its own (or kept in
// memory), loaded, stepped and saved under the store lock and the peer's file lock.
#include <algorithm>

#include "core/text.hpp"
#include "platform/files.hpp"
#include "plus/labels.hpp"
#include "plus/session.hpp"

namespace velmo_plus::session {

namespace crypto = velmo_core::crypto;
namespace files = velmo_platform::files;
namespace fs = std::filesystem;

namespace {

// Big-endian, whatever the machine's byte order: 32 is appended as 00 00 00 20.
void append_u32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Wipes a buffer's whole allocation, not only its current length.
template <class Buffer>
void wipe_all(Buffer& b) {
    // Resizing up to the capacity stays in the same allocation, so bytes left past the current
    // length are overwritten too.
    b.resize(b.capacity());
    crypto::wipe(std::span(reinterpret_cast<uint8_t*>(b.data()), b.size()));
    b.clear();
}

// Copies the 32 bytes into a fixed-size key and wipes the library's buffer, so the returned key is
// the one copy left for the caller to wipe.
std::optional<Key32> hkdf32(ByteView salt, ByteView ikm, ByteView info) {
    auto okm = crypto::hkdf_sha256(salt, ikm, info, 32);
    if (!okm) return std::nullopt;
    Key32 out{};
    std::copy_n(okm->begin(), 32, out.begin());
    crypto::wipe(*okm);
    return out;
}

}  // namespace

// ---- Keys, names and sealing at rest ----

Key32 derive_subkey(const Key32& parent, std::string_view label, const Key32& id) {
    // The info is the label's length, the label, the number 32 and then the id. A 9-byte label
    // gives 4 + 9 + 4 + 32 = 49 bytes. With the length in front, no two pairs of label and id can
    // run together into the same info.
    Bytes info;
    info.reserve(4 + label.size() + 4 + id.size());
    append_u32(info, static_cast<uint32_t>(label.size()));
    info.insert(info.end(), label.begin(), label.end());
    append_u32(info, 32);
    info.insert(info.end(), id.begin(), id.end());
    auto key = hkdf32(crypto::as_bytes(labels::kSubkeySalt), parent, info);
    // Fixed sizes within HKDF's limits: a failure is a broken library, and a zero key
    // would then seal nothing that opens anywhere else.
    return key ? *key : Key32{};
}

// The file name is a keyed hash of the peer, cut to 16 bytes and written as 32 hex digits. The
// same store key and peer give the same name, so the file is found again, while the folder listing
// does not show the peer's key.
std::string chat_stem(const Key32& store_key, const Key32& peer) {
    auto mac = crypto::hmac_sha256(store_key, {crypto::as_bytes(labels::kStem), peer});
    std::string stem = velmo_core::text::to_hex(std::span(mac).first(16));
    crypto::wipe(mac);
    return stem;
}

// The label, our public key and the peer's key, in that order. The two keys take 64 of the 89
// bytes, so the label must fill exactly 25; the copies do not check for room. Because this is
// authenticated with the file, a chat file renamed to another peer's name does not open.
std::array<uint8_t, 89> chat_file_ad(const Key32& own_public, const Key32& peer) {
    std::array<uint8_t, 89> ad{};
    auto it = std::copy(labels::kFileAd.begin(), labels::kFileAd.end(), ad.begin());
    it = std::copy(own_public.begin(), own_public.end(), it);
    std::copy(peer.begin(), peer.end(), it);
    return ad;
}

std::optional<Bytes> seal_at_rest(const Key32& file_key, ByteView ad, ByteView plaintext) {
    // A new nonce for every save: the file key for a peer stays the same, and one key must not
    // meet the same nonce twice. Without random bytes nothing is sealed.
    crypto::Nonce24 nonce{};
    if (!crypto::random_bytes(nonce)) return std::nullopt;
    auto sealed = crypto::xaead_seal(file_key, nonce, ad, plaintext);
    if (!sealed) return std::nullopt;
    Bytes out;
    out.reserve(1 + nonce.size() + sealed->size());
    // The layout open_at_rest expects: the version at byte 0, the nonce at bytes 1 to 24, the
    // sealed data from byte 25.
    out.push_back(kFileVersion);
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

std::optional<Bytes> open_at_rest(const Key32& file_key, ByteView ad, ByteView sealed) {
    // The length is tested first, so that reading the version and copying the nonce stay inside
    // the input.
    if (sealed.size() < kFileOverhead || sealed[0] != kFileVersion) return std::nullopt;
    crypto::Nonce24 nonce{};
    std::copy_n(sealed.begin() + 1, nonce.size(), nonce.begin());
    return crypto::xaead_open(file_key, nonce, ad, sealed.subspan(1 + nonce.size()));
}

// Turns the error code into a Status. The file is replaced as a whole, so a failed write leaves
// the earlier state for the next load.
Status write_atomic(const fs::path& path, ByteView bytes) {
    if (!path.has_filename()) return velmo_core::Error::text("the path has no file name");
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto ec = files::atomic_write(path, data, fs::perms(0600))) return velmo_core::Error::text(ec.message());
    return {};
}

// ---- The store ----

std::size_t PeerKeyHash::operator()(const Key32& k) const {
    // Starts from the store's seed, so bucket positions differ between stores with different
    // seeds. The 32-byte key is mixed in as four 8-byte words; the loop relies on the key's size
    // being a multiple of 8.
    uint64_t h = seed;
    for (std::size_t i = 0; i < k.size(); i += 8) {
        uint64_t w = 0;
        for (std::size_t j = 0; j < 8; ++j) w = w << 8 | k[i + j];
        h ^= w + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= h >> 31;
        h *= 0xbf58476d1ce4e5b9ULL;
    }
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// The store key is derived from the device's private key and is not written anywhere: opening the
// folder with the same device keys gives the same file names and file keys, and with other keys
// the old files are not found.
Result<std::shared_ptr<SessionStore>> SessionStore::open(const fs::path& folder, const KeyPair& device) {
    if (auto ec = files::create_dirs(folder, fs::perms(0700))) return velmo_core::Error::text(ec.message());
    auto root = hkdf32(crypto::as_bytes(labels::kStoreRootSalt), device.private_key,
                       crypto::as_bytes(labels::kStoreRootInfo));
    if (!root) return velmo_core::Error::text("the session store's key could not be made");
    std::shared_ptr<SessionStore> store(new SessionStore());
    store->device_ = device;
    store->folder_ = folder;
    store->store_key_ = derive_subkey(*root, labels::kStoreKey, device.public_key);
    wipe_key(*root);
    return store;
}

// Sets neither a folder nor a store key; with_chat takes the in-memory branch before it would need
// them.
std::shared_ptr<SessionStore> SessionStore::in_memory(const KeyPair& device) {
    std::shared_ptr<SessionStore> store(new SessionStore());
    store->device_ = device;
    uint64_t seed = 0;
    // If no random seed can be had, a fixed one is used: lookups still give the right chat, and
    // only the bucket order becomes predictable.
    if (!crypto::random_bytes(std::span(reinterpret_cast<uint8_t*>(&seed), sizeof seed))) seed = 0x5eed;
    store->chats_ = decltype(store->chats_)(16, PeerKeyHash{seed});
    return store;
}

SessionStore::~SessionStore() {
    wipe_key(device_.private_key);
    wipe_key(store_key_);
    chats_.clear();  // every Chat wipes its sessions and kept keys
}

// Runs the step once on the peer's chat and tells whether the result was kept. The step runs with
// mu_ held, which is not recursive, so it must not call back into the same store. Callers must
// check the result before they let go of anything the step made.
bool SessionStore::with_chat(const Key32& peer, int64_t now, const Step& step) {
    std::lock_guard<std::mutex> lock(mu_);
    if (is_in_memory()) {
        // An unknown peer gets an empty chat here, just as a missing file does below.
        Chat& chat = chats_[peer];
        chat.prune(now);
        step(chat, device_, peer);
        return true;
    }

    const std::string stem = chat_stem(store_key_, peer);
    const fs::path chat_path = folder_ / (stem + ".chat");
    // The peer's file lock: waits for any other holder, in this process or another.
    // Without it (the file cannot be made or locked) the operation still runs.
    std::error_code lock_ec;
    // Taken before the read and kept in a local past the write, so that two holders cannot load
    // the same state and overwrite each other's step.
    files::File peer_lock = files::lock_exclusive_wait(folder_ / (stem + ".lock"), lock_ec, fs::perms(0600));

    Key32 file_key = derive_subkey(store_key_, labels::kFileKey, peer);
    const auto ad = chat_file_ad(device_.public_key, peer);

    Chat chat;
    // A file that is missing, does not open or does not parse leaves chat empty, and the step runs
    // on that. The save below then replaces the unreadable file.
    if (auto sealed = files::read_file(chat_path, kMaxChatFile)) {
        if (auto plain = open_at_rest(file_key, ad, crypto::as_bytes(*sealed))) {
            auto loaded = Chat::from_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
            if (loaded) chat = std::move(*loaded);
            wipe_all(*plain);
        }
    }
    chat.prune(now);
    step(chat, device_, peer);

    bool saved = false;
    // The chat is saved after every step, even one that refused its message, so pruning is kept as
    // well.
    std::string text = chat.to_json();
    if (auto sealed = seal_at_rest(file_key, ad, crypto::as_bytes(text))) saved = write_atomic(chat_path, *sealed).ok();
    // The JSON text holds the chat's secret state in the clear, so it is wiped as the loaded
    // plaintext was.
    wipe_all(text);
    wipe_key(file_key);
    return saved;
}

}  // namespace velmo_plus::session
