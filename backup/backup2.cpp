// Backup container: the clear header, the Argon2id key, and the chunked XChaCha20-Poly1305
// stream (a 32-bit big-endian counter and a last-chunk flag in every nonce, the header as
// every chunk's associated data). Reading one chunk ahead lets both sides mark and find the
// last chunk without a length field.
#include "backup/backup2.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/random.hpp"

namespace velmo_core::backup2 {

namespace files = velmo_platform::files;
using files::File;

namespace {

// The highest counter a chunk may carry. Both loops let the last chunk use it but refuse a further
// chunk after it, since one more step would wrap to 0 and use a nonce twice under one key.
constexpr uint32_t kLastCounter = std::numeric_limits<uint32_t>::max();

// Shifts out one byte at a time, so the file layout doesn't depend on the machine's byte order:
// 65536 is stored as 00 00 01 00.
void put_u32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32le(const uint8_t* p) {
    uint32_t v = 0;
    // The cast comes before the shift because a bare uint8_t is promoted to a signed int, where a
    // top byte of 0x80 or more would be shifted into the sign bit.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

// Writes all of data; the system's text on failure.
Status write_all(File& f, ByteView data) {
    if (auto ec = f.write_all(data)) return Error::text(ec.message());
    return {};
}

// A writer that gathers small writes into 8 KiB; large ones go straight through.
class BufferedWriter {
public:
    explicit BufferedWriter(File& f) : fd_(f) {}
    Status write(ByteView data) {
        // With 8000 bytes held, 100 more are just copied in; 300 more don't fit, so the buffer is
        // flushed and they start a new one.
        if (used_ + data.size() <= sizeof buf_) {
            std::memcpy(buf_ + used_, data.data(), data.size());
            used_ += data.size();
            return {};
        }
        // What is held must reach the file before a large piece bypasses the buffer, or the bytes
        // would land out of order.
        VELMO_TRY(flush());
        if (data.size() < sizeof buf_) return write(data);
        return write_all(fd_, data);
    }
    // The class has no destructor that flushes, so a writer's owner must call this at the end or
    // lose up to 8 KiB. The buffer counts as empty afterwards even when the write failed, so a
    // failed flush is not retried.
    Status flush() {
        if (!used_) return {};
        auto r = write_all(fd_, ByteView(buf_, used_));
        used_ = 0;
        return r;
    }

private:
    File& fd_;
    uint8_t buf_[8192];
    std::size_t used_ = 0;
};

// One sealing or opening: the key, the counter and the nonce prefix. The key is wiped
// when the state goes, whatever the outcome.
struct StreamState {
    crypto::Key32 key{};
    uint32_t counter = 0;
    std::array<uint8_t, kNoncePrefixSize> prefix{};

    StreamState() = default;
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;
    ~StreamState() { wipe_key(); }

    void wipe_key() { crypto::wipe(key); }
    // Nonce layout: 19 prefix bytes, 4 counter bytes, 1 flag byte, 24 in all. Counter 258 on a
    // chunk that isn't the last ends in 00 00 01 02 00. Because the position and the flag are in
    // the nonce, a chunk that was moved, or that became the last through a cut, no longer opens.
    crypto::Nonce24 nonce(bool last) const {
        crypto::Nonce24 n{};
        std::memcpy(n.data(), prefix.data(), prefix.size());
        n[19] = static_cast<uint8_t>(counter >> 24);
        n[20] = static_cast<uint8_t>(counter >> 16);
        n[21] = static_cast<uint8_t>(counter >> 8);
        n[22] = static_cast<uint8_t>(counter);
        n[23] = last ? 1 : 0;
        return n;
    }
};

// One chunk of a group: its input and output buffers, length, nonce and flag.
struct Slot {
    std::vector<uint8_t> in, out;
    std::size_t len = 0;
    crypto::Nonce24 nonce{};
    bool last = false;
};

// Chunks sealed or opened side by side: up to four at a time (memory stays a few MiB).
std::size_t worker_count() {
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into one
    // worker, so a group always has room for a chunk.
    return std::clamp<std::size_t>(hw, 1, 4);
}

// Runs fn(0) .. fn(n-1) at once (fn(0) on the caller's thread); the first failure in order.
template <class F>
Status in_parallel(std::size_t n, F&& fn) {
    std::vector<Status> results(n);
    std::vector<std::thread> threads;
    threads.reserve(n);
    // Each thread writes just its own element of results, which was sized beforehand, so no lock
    // is needed. The index is captured by value because the loop changes it.
    for (std::size_t i = 1; i < n; ++i) threads.emplace_back([&, i] { results[i] = fn(i); });
    if (n) results[0] = fn(0);
    // All threads are joined before a result is looked at, even when one failed: they still use
    // the caller's slots and key.
    for (auto& t : threads) t.join();
    for (auto& r : results)
        if (!r) return r;
    return {};
}

}  // namespace

// Offsets: magic 0-4, version 5, memory cost 6-9, passes 10-13, lanes 14-17, salt 18-33, nonce
// prefix 34-52. parse and seal_stream rely on the same numbers.
std::array<uint8_t, kHeaderSize> BackupHeader::bytes() const {
    std::array<uint8_t, kHeaderSize> out{};
    std::memcpy(out.data(), kMagic.data(), kMagic.size());
    out[5] = format_version;
    put_u32le(&out[6], costs.m_cost);
    put_u32le(&out[10], costs.t_cost);
    put_u32le(&out[14], costs.p_cost);
    std::memcpy(&out[18], salt.data(), salt.size());
    std::memcpy(&out[34], nonce_prefix.data(), nonce_prefix.size());
    return out;
}

std::optional<BackupHeader> BackupHeader::parse(std::span<const uint8_t, kHeaderSize> b) {
    if (std::memcmp(b.data(), kMagic.data(), kMagic.size()) != 0) return std::nullopt;
    BackupHeader h;
    h.format_version = b[5];
    h.costs = KdfCosts{get_u32le(&b[6]), get_u32le(&b[10]), get_u32le(&b[14])};
    std::memcpy(h.salt.data(), &b[18], h.salt.size());
    std::memcpy(h.nonce_prefix.data(), &b[34], h.nonce_prefix.size());
    return h;
}

Result<File> open_regular(const fs::path& path, bool follow_links) {
    std::error_code ec;
    File f = files::open_named_for_reading(path, follow_links, ec);
    if (!f.is_open()) return Error::text(ec.message());
    // Asking the open file rather than the path means the answer holds for what will be read, even
    // if the name is replaced in between.
    const bool regular = f.is_regular(ec);
    if (ec) return Error::text(ec.message());
    if (!regular) return Error::text("not a regular file");
    return f;
}

bool is_encrypted_backup(const fs::path& path) {
    auto opened = open_regular(path);
    if (!opened) return false;
    uint8_t head[5];
    auto n = read_full(*opened, head);  // a folder fails to read
    return n && *n == sizeof head && std::memcmp(head, kMagic.data(), sizeof head) == 0;
}

Result<std::size_t> read_full(File& in, std::span<uint8_t> buf) {
    std::error_code ec;
    const std::size_t got = in.read_full(buf, ec);
    if (ec) return Error::text(ec.message());
    return got;
}

std::string wrong_passphrase() { return "wrong passphrase, or the backup is damaged"; }

Result<crypto::Key32> derive_key(ByteView passphrase, std::span<const uint8_t, kSaltSize> salt, const KdfCosts& costs) {
    // Computed in 64 bits: 536870912 lanes times 8 would wrap to 0 in 32 bits and pass the test.
    // With 4 lanes the least memory is 32 KiB.
    if (static_cast<uint64_t>(costs.m_cost) < 8ull * costs.p_cost) return Error::text("memory cost is too small");
    crypto::Argon2Params p;
    p.m_cost_kib = costs.m_cost;
    p.t_cost = costs.t_cost;
    p.lanes = costs.p_cost;
    auto out = crypto::argon2id(passphrase, ByteView(salt.data(), salt.size()), p, 32);
    if (!out) return std::move(out).error();
    crypto::Key32 key{};
    std::memcpy(key.data(), out->data(), key.size());
    // The derived bytes now exist twice; the source copy is wiped here, and the returned key is
    // the caller's to wipe.
    crypto::wipe(*out);
    return key;
}

// Moving a std::array of bytes copies it, so the source would keep the key unless it were wiped
// explicitly.
SealKey::SealKey(SealKey&& o) noexcept : header(o.header), key(o.key) { crypto::wipe(o.key); }
SealKey& SealKey::operator=(SealKey&& o) noexcept {
    header = o.header;
    key = o.key;
    crypto::wipe(o.key);
    return *this;
}
SealKey::~SealKey() { crypto::wipe(key); }

Result<SealKey> seal_key(ByteView passphrase, const KdfCosts& costs) {
    if (passphrase.empty()) return Error::text("an empty passphrase protects nothing");
    BackupHeader header;
    header.costs = costs;
    // Straight from the system's generator; its status code when it fails.
    auto failed = velmo_platform::random::fill(header.salt);
    if (!failed) failed = velmo_platform::random::fill(header.nonce_prefix);
    if (failed) return Error::text(fmt::format("OS Error: {}", *failed & 0x7fffffffu));
    SealKey out;
    // These exact bytes both open the file and serve as associated data, so they are fixed once
    // here and never rebuilt.
    out.header = header.bytes();
    auto key = derive_key(passphrase, header.salt, costs);
    if (!key) return std::move(key).error();
    out.key = *key;
    crypto::wipe(*key);
    return out;
}

Status seal_stream(File& in, File& out_file, ByteView passphrase, const KdfCosts& costs) {
    auto key = seal_key(passphrase, costs);
    if (!key) return std::move(key).error();
    return seal_stream(in, out_file, std::move(*key));
}

Status seal_stream(File& in, File& out_file, SealKey sk) {
    const auto& head = sk.header;
    StreamState st;
    st.key = sk.key;
    // The key now lives in st alone, whose destructor wipes it on early returns. The header in sk
    // stays valid, as head and ad point into it until the function ends.
    crypto::wipe(sk.key);
    std::memcpy(st.prefix.data(), head.data() + 34, st.prefix.size());
    const ByteView ad(head.data(), head.size());

    BufferedWriter out(out_file);
    VELMO_TRY(out.write(ad));
    const std::size_t workers = worker_count();
    std::vector<Slot> slots(workers);
    for (auto& s : slots) {
        s.in.resize(kChunk);
        s.out.resize(kSealedChunk);
    }
    std::vector<uint8_t> ahead(kChunk);
    auto got = read_full(in, ahead);
    if (!got) return std::move(got).error();
    std::size_t ahead_len = *got;
    for (;;) {
        // A group of chunks in order, each knowing whether it is the last (one read ahead).
        std::size_t n = 0;
        bool done = false;
        while (n < workers && !done) {
            Slot& slot = slots[n];
            // Swapping hands over the buffer without copying 1 MiB. The slot's old buffer, already
            // sealed and written in an earlier group, takes the next read.
            std::swap(slot.in, ahead);
            slot.len = ahead_len;
            ahead_len = 0;
            // read_full comes up short only at the end of the input, so a short chunk needs no
            // further read and ahead_len stays 0.
            if (slot.len == kChunk) {
                auto more = read_full(in, ahead);
                if (!more) return std::move(more).error();
                ahead_len = *more;
            }
            // Empty input still gives one chunk, of length 0 and flagged last. Exactly 1 MiB gives
            // one full last chunk; one byte more gives a full chunk and a last one of 1 byte.
            slot.last = done = ahead_len == 0;
            if (!slot.last && st.counter == kLastCounter) return Error::text("the backup is too large for one stream");
            // Taken before the counter moves on, and stored in the slot, so the threads don't
            // depend on the counter's later value.
            slot.nonce = st.nonce(slot.last);
            ++n;
            if (!slot.last) ++st.counter;
        }
        // The chunks of a group are sealed side by side: each has its own nonce.
        VELMO_TRY(in_parallel(n, [&](std::size_t i) {
            Slot& slot = slots[i];
            return crypto::xaead_seal_into(st.key, slot.nonce, ad, ByteView(slot.in.data(), slot.len),
                                           std::span<uint8_t>(slot.out.data(), slot.len + crypto::kAeadTag));
        }));
        // Sealing may finish in any order, but writing goes by index, which keeps the file in
        // counter order.
        for (std::size_t i = 0; i < n; ++i) VELMO_TRY(out.write(ByteView(slots[i].out.data(), slots[i].len + crypto::kAeadTag)));
        if (done) {
            st.wipe_key();
            return out.flush();
        }
    }
}

Status encrypt_file(const fs::path& plain, const fs::path& target, ByteView passphrase, const KdfCosts& costs) {
    // Checked before the target is opened, because opening it truncates a file already there.
    if (passphrase.empty()) return Error::text("an empty passphrase protects nothing");
    std::error_code ec;
    File in = files::open(plain, files::Open::read, ec);
    if (!in.is_open()) return Error::text(ec.message());
    File out = files::open(target, files::Open::write_truncate, ec, fs::perms(0600));
    if (!out.is_open()) return Error::text(ec.message());
    return seal_stream(in, out, passphrase, costs);
}

Status decrypt_file(const fs::path& backup, ByteView passphrase, const fs::path& plain) {
    auto opened = open_regular(backup);
    if (!opened) return std::move(opened).error();
    File in = std::move(*opened);
    std::array<uint8_t, kHeaderSize> head{};
    auto n = read_full(in, head);
    if (!n || *n != kHeaderSize) return Error::text("not a valid encrypted backup");
    auto header = BackupHeader::parse(head);
    if (!header || header->format_version != kFormatVersion) return Error::text("not a valid encrypted backup");
    const KdfCosts& c = header->costs;
    // The costs come from the file and nothing has vouched for them yet, so they are bounded
    // before derive_key spends memory and time on them.
    if (c.m_cost < 1 || c.m_cost > kMaxMemoryCost || c.t_cost < 1 || c.t_cost > kMaxTimeCost || c.p_cost < 1 ||
        c.p_cost > kMaxLanes)
        return Error::text("this backup asks for key-derivation settings that are not accepted");

    StreamState st;
    {
        auto key = derive_key(passphrase, header->salt, c);
        if (!key) return std::move(key).error();
        st.key = *key;
        crypto::wipe(*key);
    }
    st.prefix = header->nonce_prefix;
    // The header as read, not rebuilt from the parsed fields, so a change to one of its bytes
    // makes the chunks fail to open.
    const ByteView ad(head.data(), head.size());

    std::error_code ec;
    // Plaintext is written group by group, so an error further on can leave a partial file here;
    // the content is whole only when the function returns success.
    File out = files::open(plain, files::Open::write_truncate, ec, fs::perms(0600));
    if (!out.is_open()) return Error::text(ec.message());
    BufferedWriter writer(out);

    const std::size_t workers = worker_count();
    std::vector<Slot> slots(workers);
    for (auto& s : slots) {
        s.in.resize(kSealedChunk);
        s.out.resize(kChunk);
    }
    std::vector<uint8_t> ahead(kSealedChunk);
    auto got = read_full(in, ahead);
    if (!got) return std::move(got).error();
    std::size_t ahead_len = *got;
    // Even an empty backup holds one tag. This and the same test on later chunks keep slot.len -
    // kAeadTag from wrapping below zero.
    if (ahead_len < crypto::kAeadTag) return Error::text(wrong_passphrase());
    for (;;) {
        // A group of chunks in order. A full chunk followed by more is not the last; a shorter
        // one, or a full one at the end of the file, is. Every chunk but the last is full.
        std::size_t n = 0;
        bool done = false;
        while (n < workers && !done) {
            Slot& slot = slots[n];
            std::swap(slot.in, ahead);
            slot.len = ahead_len;
            ahead_len = 0;
            if (slot.len == kSealedChunk) {
                auto more = read_full(in, ahead);
                if (!more) return std::move(more).error();
                ahead_len = *more;
            }
            // A file cut exactly between two chunks makes a middle chunk look last here; its nonce
            // then gets flag 1 where it was sealed with 0, and it fails to open.
            slot.last = done = ahead_len == 0;
            if (!slot.last && (st.counter == kLastCounter || ahead_len < crypto::kAeadTag))
                return Error::text(wrong_passphrase());
            slot.nonce = st.nonce(slot.last);
            ++n;
            if (!slot.last) ++st.counter;
        }
        Status opened = in_parallel(n, [&](std::size_t i) -> Status {
            Slot& slot = slots[i];
            if (!crypto::xaead_open_into(st.key, slot.nonce, ad, ByteView(slot.in.data(), slot.len),
                                         std::span<uint8_t>(slot.out.data(), slot.len - crypto::kAeadTag)))
                return Error::text(wrong_passphrase());
            return {};
        });
        // The status is kept rather than returned at once so that the key goes as soon as the last
        // group is through, opened or not.
        if (done) st.wipe_key();
        // Nothing of a group is written unless all its chunks opened.
        VELMO_TRY(opened);
        for (std::size_t i = 0; i < n; ++i)
            VELMO_TRY(writer.write(ByteView(slots[i].out.data(), slots[i].len - crypto::kAeadTag)));
        if (done) return writer.flush();
    }
}

}  // namespace velmo_core::backup2
