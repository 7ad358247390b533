// Mailbox names, the Worker's bucket operations, the listing scanner, reading an
// object with a size limit, and control messages through the mailbox.
#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/clock.hpp"
#include "plus/bucket.hpp"
#include "plus/labels.hpp"

namespace velmo_plus::bucket {

namespace crypto = velmo_core::crypto;
using velmo_core::text::to_hex;

// ---- Names ----

std::string mailbox_prefix(const Key32& key) {
    // Only 16 of the digest's 32 bytes go into the name, so a prefix is 2 + 32 + 1 = 35 characters
    // long whatever the key. The closing "/" ends the mailbox part that list is given as its
    // prefix.
    const auto digest = crypto::sha256({crypto::as_bytes(labels::kMailbox), key});
    std::string prefix = "m/";
    prefix += to_hex(std::span(digest).first(16));
    prefix += '/';
    return prefix;
}

namespace {

// Bytes are compared with ASCII ranges, so the locale plays no part and UTF-8 letters are refused.
// "/" is refused too, so a name adds no further level below the mailbox prefix.
bool plain_name(std::string_view n) {
    if (n.empty() || n.size() > 80) return false;
    return std::all_of(n.begin(), n.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
               c == '.' || c == '_';
    });
}

}  // namespace

// The same sender, recipient and name give the same object name. A caller that wants a new object
// each time must vary the name, as put_control does with random digits.
std::string object_name(const MailboxChannel& channel, const Key32& recipient, std::string_view name) {
    std::string out = mailbox_prefix(recipient);
    out += to_hex(channel.identity.public_key);
    out += '.';
    if (plain_name(name)) {
        out += name;
    } else {
        // A name such as "a/b" comes here for its "/" and is replaced by 17 characters, from which
        // it cannot be read back.
        const auto digest = crypto::sha256(crypto::as_bytes(name));
        out += 'h';
        out += to_hex(std::span(digest).first(8));
    }
    return out;
}

// ---- The Worker's bucket ----

WorkerBucket::WorkerBucket(std::string base, std::shared_ptr<AccessToken> token, const Key32& signing_seed,
                           std::shared_ptr<worker::HttpAgent> agent)
    : clock(&velmo_platform::clock::wall_ms),
      base_(std::move(base)),
      token_(std::move(token)),
      signing_seed_(signing_seed),
      agent_(agent ? std::move(agent) : worker::http_agent()) {}

// Wipes the bucket's own copy of the seed; the caller's copy stays the caller's to wipe.
WorkerBucket::~WorkerBucket() { crypto::wipe(signing_seed_); }

namespace {

constexpr std::size_t kIgnoredAnswer = 64 * 1024;

// One request on a presigned link whose answer body is not wanted.
Result<long, worker::HttpFailure> exchange(worker::HttpAgent& agent, std::string_view method, std::string_view link,
                                           ByteView body = {}) {
    // Fails only when the transfer cannot start. A status of 400 or more is handed back like any
    // other, because put and remove judge it differently: remove accepts 404.
    worker::Transfer::Request req;
    req.method = method;
    req.url = link;
    req.body = body;
    req.answer_limit = kIgnoredAnswer;
    auto t = worker::Transfer::start(agent, req);
    if (!t) return std::move(t).error();
    // Read what little answer there is, so that the connection can serve the next request.
    Bytes ignored;
    (void)(*t)->read_all(ignored, kIgnoredAnswer);
    return (*t)->status();
}

// Content-Length as an unsigned decimal number (a leading "+" allowed); 0 otherwise.
uint64_t length_value(const std::optional<std::string>& text) {
    if (!text) return 0;
    std::string_view v = *text;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    // 20 digits is the length of UINT64_MAX, 18446744073709551615. Longer texts are refused even
    // if they only have leading zeros.
    if (v.empty() || v.size() > 20) return 0;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 0;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since the product itself could wrap around. With n =
        // 1844674407370955161, the digit 5 still fits (it gives UINT64_MAX) and 6 makes the result
        // 0.
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

Status WorkerBucket::put(std::string_view name, ByteView body) {
    // The body's size is part of the presign request; no other operation here passes one.
    auto link = presign({"put", name, std::nullopt, body.size()});
    if (!link) return std::move(link).error();
    auto status = exchange(*agent_, "PUT", *link, body);
    if (!status) return velmo_core::Error::text(worker::store_error("upload", status.error()));
    // exchange has dropped the answer's body, so the error is built from the status alone.
    if (*status >= 400) return velmo_core::Error::text(worker::store_error("upload", {*status, {}}));
    return {};
}

Result<std::optional<Bytes>> WorkerBucket::get_if_present(std::string_view name) {
    auto link = presign({"get", name, std::nullopt, std::nullopt});
    if (!link) return std::move(link).error();
    // The limit here is that of a listing, not kMaxObject; the mailbox limit is kept by
    // fetch_object, which goes through get.
    auto body = worker::fetch(*agent_, *link, worker::kMaxListing);
    if (!body) {
        // Absent only on the store's own 404, whatever other texts say.
        if (body.error().status == 404) return std::optional<Bytes>();
        return velmo_core::Error::text(worker::store_error("download", body.error()));
    }
    return std::optional<Bytes>(std::move(*body));
}

Result<worker::BodyReader> WorkerBucket::get(std::string_view name) {
    auto link = presign({"get", name, std::nullopt, std::nullopt});
    if (!link) return std::move(link).error();
    worker::Transfer::Request req;
    req.method = "GET";
    req.url = *link;
    req.answer_limit = kMaxObject + 1;  // what fetch_object reads of it at most
    auto t = worker::Transfer::start(*agent_, req);
    if (!t) return velmo_core::Error::text(worker::store_error("download", t.error()));
    if ((*t)->status() >= 400)
        return velmo_core::Error::text(worker::store_error("download", {(*t)->status(), {}}));
    // The returned reader keeps the transfer alive through this shared pointer. The transfer ends
    // when the last copy of the reader is gone, not when get returns.
    std::shared_ptr<worker::Transfer> transfer = std::move(*t);
    return worker::BodyReader([transfer](std::span<uint8_t> out) { return transfer->read(out); });
}

Status WorkerBucket::remove(std::string_view name) {
    auto link = presign({"delete", name, std::nullopt, std::nullopt});
    if (!link) return std::move(link).error();
    auto status = exchange(*agent_, "DELETE", *link);
    if (!status) return velmo_core::Error::text(worker::store_error("delete", status.error()));
    // Accepting 404 lets a delete be repeated after its answer was lost.
    if (*status >= 400 && *status != 404)
        return velmo_core::Error::text(worker::store_error("delete", {*status, {}}));
    return {};
}

Result<std::optional<uint64_t>> WorkerBucket::head(std::string_view name) {
    auto link = presign({"head", name, std::nullopt, std::nullopt});
    if (!link) return std::move(link).error();
    worker::Transfer::Request req;
    req.method = "HEAD";
    req.url = *link;
    auto t = worker::Transfer::start(*agent_, req);
    if (!t) return velmo_core::Error::text(worker::store_error("check", t.error()));
    const long status = (*t)->status();
    if (status == 404) return std::optional<uint64_t>();
    if (status >= 400) return velmo_core::Error::text(worker::store_error("check", {status, {}}));
    // A missing or unreadable length gives 0, so 0 does not prove an empty object. None is given
    // for a 404 alone.
    return std::optional<uint64_t>(length_value((*t)->content_length()));
}

Result<std::vector<std::string>> WorkerBucket::list(std::string_view prefix) {
    // Read once, before the presign, so a new link's age counts from before it was made and is
    // never understated.
    const int64_t now = clock();
    const std::string key(prefix);
    std::optional<std::string> cached;
    {
        // The lock covers the map only, not the network calls, so one slow listing does not hold
        // up others. The link is copied out because another thread may erase the entry meanwhile.
        std::lock_guard<std::mutex> lock(cache_mu_);
        auto it = list_links_.find(key);
        if (it != list_links_.end() && now - it->second.made_ms <= kListLinkMaxAgeMs) cached = it->second.link;
    }
    Bytes body;
    bool got = false;
    if (cached) {
        got = worker::download(*agent_, *cached, body, worker::kMaxListing).ok();
        // Any failure of the cached link counts, not just an expired one: the partial body is
        // cleared, the entry dropped, and the listing tried once more with a new link.
        if (!got) {
            body.clear();
            std::lock_guard<std::mutex> lock(cache_mu_);
            list_links_.erase(key);
        }
    }
    if (!got) {
        auto link = presign({"list", std::nullopt, prefix, std::nullopt});
        if (!link) return std::move(link).error();
        {
            std::lock_guard<std::mutex> lock(cache_mu_);
            // Stored before its first use. If the download below fails, the entry stays until a
            // later call for this prefix finds it failing or too old.
            list_links_[key] = CachedLink{*link, now};
        }
        VELMO_TRY(worker::download(*agent_, *link, body, worker::kMaxListing));
    }
    return listing_keys(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// ---- Listing answers ----

std::vector<std::string> listing_keys(std::string_view answer) {
    // The views taken below point into this repaired copy, so it must live until the keys have
    // been copied into items.
    const std::string text = velmo_core::text::repair_utf8(answer);
    struct Item {
        std::string key;
        std::string modified;
    };
    std::vector<Item> items;
    constexpr std::string_view kOpen = "<Contents>";
    constexpr std::string_view kClose = "</Contents>";
    std::size_t at = text.find(kOpen);
    while (at != std::string::npos) {
        const std::size_t from = at + kOpen.size();
        const std::size_t next = text.find(kOpen, from);
        // An item ends at its closing tag, else at the next opening tag, else at the end of the
        // text. So an item that lacks its closing tag does not swallow the one after it.
        std::string_view part = std::string_view(text).substr(from, next == std::string::npos ? std::string::npos : next - from);
        if (auto end = part.find(kClose); end != std::string_view::npos) part = part.substr(0, end);
        auto key = worker::element_text(part, "Key");
        if (key && !key->empty()) {
            auto modified = worker::element_text(part, "LastModified");
            // An item without LastModified gets an empty time and therefore sorts before the dated
            // ones.
            items.push_back({std::string(*key), std::string(modified ? *modified : std::string_view())});
        }
        at = next;
    }
    // Times are compared as text, which is time order as long as they share one fixed-width form,
    // as ISO 8601 times in UTC do.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.modified < b.modified; });
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (Item& i : items) keys.push_back(std::move(i.key));
    return keys;
}

// ---- Objects and control messages ----

Result<std::optional<Bytes>> fetch_object(Bucket& bucket, std::string_view name) {
    auto reader = bucket.get(name);
    if (!reader) return std::move(reader).error();
    // Never more than one byte past the limit in memory.
    Bytes body;
    std::size_t step = 8 * 1024;
    while (body.size() <= kMaxObject) {
        // Reads grow from 8 to 64 KiB, and the last is cut to end one byte past the limit. With
        // full reads, 8 + 16 + 32 + 64 + 64 + 64 KiB make 253,952 bytes, and the next asks for at
        // most 262,145 - 253,952 = 8,193.
        const std::size_t want = std::min(step, kMaxObject + 1 - body.size());
        const std::size_t old = body.size();
        body.resize(old + want);
        auto n = (*reader)(std::span(body).subspan(old, want));
        if (!n) return std::move(n).error();
        // A read may give less than was asked: the unfilled tail is cut off, so that the next read
        // continues right after the last real byte.
        body.resize(old + *n);
        if (*n == 0) break;
        step = std::min<std::size_t>(step * 2, 64 * 1024);
    }
    *reader = nullptr;  // ends the transfer before anything else is asked
    // The extra byte tells an object of exactly kMaxObject bytes, which is kept, from a larger
    // one. The delete is a best effort and its result changes nothing. None comes only from here,
    // as a missing object is already an error from get.
    if (body.size() > kMaxObject) {
        (void)bucket.remove(name);
        return std::optional<Bytes>();
    }
    return std::optional<Bytes>(std::move(body));
}

// The peer's key chooses the mailbox, and this computer's identity key goes into the object's name
// as the sender.
void put_control(const MailboxChannel& channel, const Key32& peer) {
    auto sealed = channel.store->seal_control(peer, velmo_platform::clock::wall_ms());
    if (!sealed) return;
    // Random digits give each message an object of its own, so it does not overwrite one the peer
    // has yet to read. "rekey-" and 16 digits are 22 plain characters, so object_name keeps them
    // unhashed.
    std::array<uint8_t, 8> nonce{};
    if (!crypto::random_bytes(nonce)) return;
    std::string short_name = "rekey-";
    short_name += to_hex(nonce);
    const std::string name = object_name(channel, peer, short_name);
    // The peer asks again after its own minute if this is lost.
    (void)channel.bucket->put(name, *sealed);
}

}  // namespace velmo_plus::bucket
