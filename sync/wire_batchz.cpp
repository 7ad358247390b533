// Compressed batches: Base64, then a zlib stream inflated under a hard cap, then a
// JSON array of events read by the same rules as a plain batch (text tags only).
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/memory.hpp"
#include "platform/per_thread.hpp"
#include "sync/desktop_base64.hpp"
#include "sync/wire.hpp"
#include "sync/wire_fields.hpp"

namespace velmo_sync::wire {

namespace json = velmo_core::json;

namespace {

// The inflated text of a batch, its storage kept for the thread's next one: a batch then
// costs no allocation and no fresh pages once one as large was read on the thread. The
// storage is taken at the cap's size once, its pages backed only as far as text is written,
// so that the buffer grows in place: nothing is copied, no page is backed twice. At most
// kBatchZMax bytes a thread, freed when the thread ends.
struct TextStorage {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
    size_t backed = 0;  // the leading bytes whose pages are backed
};


// Inflates one zlib stream into st by the rules of inflate_capped. The buffer is a window
// of st's storage that starts at its first size and doubles up to the cap; the window's
// pages are backed in one step as it grows rather than faulted one by one.
std::optional<std::string_view> inflate_into(std::span<const uint8_t> in, size_t cap, TextStorage& st) {
    if (in.empty() || cap == 0) return std::nullopt;
    // zlib counts in 32 bits; a stream that long is bad anyway.
    if (in.size() > UINT32_MAX || cap > UINT32_MAX) return std::nullopt;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return std::nullopt;
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&zs};
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());

    if (st.capacity < cap) {
        st.bytes.reset();  // before the new storage is taken, so that its memory can serve
        st.bytes = std::make_unique_for_overwrite<char[]>(cap);
        st.capacity = cap;
        st.backed = 0;
    }
    size_t size = in.size() > cap / 2 ? cap : in.size() * 2;  // the buffer's size by the rules
    size_t produced = 0;
    while (true) {
        if (st.backed < size) {
            velmo_platform::memory::populate(st.bytes.get() + st.backed, size - st.backed);
            st.backed = size;
        }
        zs.next_out = reinterpret_cast<Bytef*>(st.bytes.get() + produced);
        zs.avail_out = static_cast<uInt>(size - produced);
        int rc = inflate(&zs, Z_NO_FLUSH);
        produced = size - zs.avail_out;
        if (rc == Z_STREAM_END) return std::string_view(st.bytes.get(), produced);
        if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;  // bad header, corrupt data
        if (zs.avail_out != 0) return std::nullopt;                // input used up: truncated
        if (size == cap) {
            // Full at the cap: accept only if the stream ends without another byte.
            unsigned char probe;
            zs.next_out = &probe;
            zs.avail_out = 1;
            rc = inflate(&zs, Z_NO_FLUSH);
            if (rc == Z_STREAM_END && zs.avail_out == 1) return std::string_view(st.bytes.get(), produced);
            return std::nullopt;
        }
        size = std::min(size * 2, cap);
    }
}

// Heap bytes a record takes beyond its own place: what malloc hands out for it, about.
constexpr size_t kChunkHead = 16;
size_t heap_bytes(const std::string& s) {
    return s.capacity() > std::string().capacity() ? s.capacity() + 1 + kChunkHead : 0;
}
size_t heap_bytes(const std::optional<std::string>& s) { return s ? heap_bytes(*s) : 0; }
template <class T>
size_t list_bytes(const std::vector<T>& v) {
    return v.capacity() ? v.capacity() * sizeof(T) + kChunkHead : 0;
}
size_t heap_bytes(const SyncEv& ev) {
    const auto* up = std::get_if<SyncEv::Up>(&ev.value);
    if (!up) return 0;
    const SyncMsg& m = *up->msg;
    size_t n = sizeof(SyncMsg) + kChunkHead + heap_bytes(m.body) + heap_bytes(m.st) + heap_bytes(m.ch) +
               heap_bytes(m.why) + heap_bytes(m.cmd) + list_bytes(m.addrs) + list_bytes(m.names);
    for (const auto& a : m.addrs) n += heap_bytes(a);
    for (const auto& c : m.names) n += heap_bytes(c.address) + heap_bytes(c.name);
    if (m.plus) {
        n += heap_bytes(m.plus->pid) + heap_bytes(m.plus->rt) + list_bytes(m.plus->rx);
        for (const auto& r : m.plus->rx) n += heap_bytes(r.address) + heap_bytes(r.emoji);
    }
    return n;
}

// The events of an inflated text.
Result<std::vector<SyncEv>> read_events(std::string_view text) {
    auto fail = [](const velmo_core::Error& e) { return velmo_core::Error::text("bad batch: " + e.message); };
    // Element by element, each keeping only what its reader looks at: the memory is the
    // text, the events and one event's tree, however the text is made.
    auto reader = json::ElementReader::open(text, fields::event_shape());
    if (!reader) return fail(reader.error());
    std::vector<SyncEv> out;
    // A valid event takes at least 9 characters and a comma: a count above that is refused
    // further on, and reserves nothing.
    out.reserve(std::min(reader->size(), text.size() / 10 + 1));
    // Once the first events were read, the list's pages are backed in one step, and the heap
    // that the rest of the events will take, judged by the bytes of text the first ones took:
    // rather than page by page as the records come. A batch of deletions takes no heap; one
    // refused early has backed nothing.
    constexpr size_t kSample = 64;
    size_t sampled = 0;
    while (const json::Document* doc = reader->next()) {
        auto ev = read_event(doc->root(), false, doc);
        if (!ev) return fail(ev.error());
        out.push_back(std::move(*ev));
        if (out.size() > kSample) continue;
        sampled += heap_bytes(out.back());
        if (out.size() == kSample) {
            velmo_platform::memory::populate(out.data() + kSample, (out.capacity() - kSample) * sizeof(SyncEv));
            const size_t end = doc->root().end;
            const double rest = static_cast<double>(text.size() - end) / static_cast<double>(end);
            if (sampled > 0)
                velmo_platform::memory::reserve_heap(static_cast<size_t>(static_cast<double>(sampled) * rest));
        }
    }
    return out;
}

}  // namespace

std::optional<std::vector<char>> inflate_capped(std::span<const uint8_t> in, size_t cap) {
    TextStorage st;
    auto text = inflate_into(in, cap, st);
    if (!text) return std::nullopt;
    return std::vector<char>(text->begin(), text->end());
}

Result<std::vector<SyncEv>> decode_batch_z(std::string_view z) {
    // Before the first buffer is taken, so that the text's buffers are heap kept too.
    velmo_platform::memory::keep_freed_heap();
    std::optional<std::string_view> text;
    {
        auto bytes = desktop::base64_decode(z);
        if (!bytes) return velmo_core::Error::text("bad compressed batch");
        text = inflate_into(*bytes, kBatchZMax, velmo_platform::per_thread<TextStorage>([] { return TextStorage{}; }));
    }
    if (!text) return velmo_core::Error::text("bad or too large compressed batch");
    return read_events(*text);
}

}  // namespace velmo_sync::wire
