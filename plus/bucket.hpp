// The mailbox: objects in a cloud object store, each holding one sealed message, under
// names that only the two key holders can compute. Every operation presigns a link with
// the service's Worker first, then makes one plain HTTPS request on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "plus/session.hpp"
#include "plus/worker.hpp"

namespace velmo_plus::bucket {

using velmo_core::Result;
using velmo_core::Status;
using velmo_core::crypto::Bytes;
using velmo_core::crypto::ByteView;
using velmo_core::crypto::Key32;

// Largest object read by fetch_object.
inline constexpr std::size_t kMaxObject = 262'144;
// How long a presigned list link is reused.
inline constexpr int64_t kListLinkMaxAgeMs = 2'999'999;

// The object store. Errors are texts that begin with the operation's word ("upload",
// "download", "delete", "check") or are the presign's own.
class Bucket {
public:
    virtual ~Bucket() = default;
    virtual Status put(std::string_view name, ByteView body) = 0;
    // The whole body, or none when there is no such object.
    virtual Result<std::optional<Bytes>> get_if_present(std::string_view name) = 0;
    // A reader over the body; a missing object is an error.
    virtual Result<worker::BodyReader> get(std::string_view name) = 0;
    // A missing object counts as removed.
    virtual Status remove(std::string_view name) = 0;
    // The keys under the prefix, oldest LastModified first (one listing answer only).
    virtual Result<std::vector<std::string>> list(std::string_view prefix) = 0;
    // The object's size, or none when there is no such object.
    virtual Result<std::optional<uint64_t>> head(std::string_view name) = 0;
};

// The access token the service issued, replaceable while buckets use it.
struct AccessToken {
    std::mutex mu;
    std::string token;

    std::string copy() {
        std::lock_guard<std::mutex> lock(mu);
        return token;
    }
};

// The Bucket of the service's Worker.
class WorkerBucket final : public Bucket {
public:
    // base: the Worker's address without a trailing "/"; signing_seed: the Ed25519 key
    // of presign requests. Without an agent, the process-wide one.
    WorkerBucket(std::string base, std::shared_ptr<AccessToken> token, const Key32& signing_seed,
                 std::shared_ptr<worker::HttpAgent> agent = nullptr);
    ~WorkerBucket() override;

    Status put(std::string_view name, ByteView body) override;
    Result<std::optional<Bytes>> get_if_present(std::string_view name) override;
    Result<worker::BodyReader> get(std::string_view name) override;
    Status remove(std::string_view name) override;
    Result<std::vector<std::string>> list(std::string_view prefix) override;
    Result<std::optional<uint64_t>> head(std::string_view name) override;

    // A presigned link for one operation; its error texts are handed on unchanged.
    Result<std::string> presign(const worker::PresignArgs& args);

    // The clock of the list-link cache (the wall clock unless a test sets one).
    std::function<int64_t()> clock;

private:
    struct CachedLink {
        std::string link;
        int64_t made_ms = 0;
    };

    std::string base_;
    std::shared_ptr<AccessToken> token_;
    Key32 signing_seed_{};
    std::shared_ptr<worker::HttpAgent> agent_;
    std::mutex cache_mu_;
    std::unordered_map<std::string, CachedLink> list_links_;
};

// What the away worker sends with: the bucket, its session store and this computer's
// identity key pair.
struct MailboxChannel {
    std::shared_ptr<Bucket> bucket;
    std::shared_ptr<session::SessionStore> store;
    session::KeyPair identity;
    int64_t built_ms = 0;
};

// "m/" + the first 32 hex digits of SHA-256("velmo-mailbox-v1" || key) + "/".
std::string mailbox_prefix(const Key32& key);
// The prefix of the recipient, the sender's key in hex, ".", and the name itself (1 to
// 80 of [0-9A-Za-z._-]) or "h" + the first 16 hex digits of its SHA-256.
std::string object_name(const MailboxChannel& channel, const Key32& recipient, std::string_view name);
// The object when it holds at most kMaxObject bytes; a larger one is deleted and absent.
Result<std::optional<Bytes>> fetch_object(Bucket& bucket, std::string_view name);
// Seals a control message for the peer and puts it in the peer's mailbox; reports nothing.
void put_control(const MailboxChannel& channel, const Key32& peer);

// The keys of a listing answer, sorted by LastModified (stable).
std::vector<std::string> listing_keys(std::string_view answer);

}  // namespace velmo_plus::bucket
