// Compressed batches: Base64, then a zlib stream inflated under a hard cap, then a
// JSON array of events read by the same rules as a plain batch (text tags only).
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/memory.hpp"
#include "sync/desktop_base64.hpp"
#include "sync/wire.hpp"
#include "sync/wire_fields.hpp"

namespace velmo_sync::wire {

namespace json = velmo_core::json;

namespace {

// The inflated text of the last batch a thread read, its storage kept for the next one:
// a batch then costs no allocation and no fresh pages once one as large was read on the
// thread. At most kBatchZMax bytes a thread, freed when the thread ends.
struct TextStorage {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
};
thread_local TextStorage t_text;

// Inflates one zlib stream into st by the rules of inflate_capped. The buffer only
// grows past what the storage already holds, without zero-filling, and its pages are
// backed a window at a time rather than faulted one by one.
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

    size_t size = in.size() > cap / 2 ? cap : in.size() * 2;  // the buffer's size by the rules
    size_t produced = 0;
    while (true) {
        if (st.capacity < size) {
            auto bigger = std::make_unique_for_overwrite<char[]>(size);
            velmo_platform::memory::populate(bigger.get(), produced);
            if (produced) std::memcpy(bigger.get(), st.bytes.get(), produced);
            st.bytes = std::move(bigger);  // the old buffer goes once its bytes are copied
            st.capacity = size;
        }
        velmo_platform::memory::populate(st.bytes.get() + produced, size - produced);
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

// The events of an inflated text.
Result<std::vector<SyncEv>> read_events(std::string_view text) {
    auto fail = [](const velmo_core::Error& e) { return velmo_core::Error::text("bad batch: " + e.message); };
    // Element by element, each keeping only what its reader looks at: the memory is the
    // text, the events and one event's tree, however the text is made.
    auto reader = json::ElementReader::open(text, fields::event_shape());
    if (!reader) return fail(reader.error());
    // The events' records and texts take about twice the text: backed in one step.
    velmo_platform::memory::reserve_heap(2 * text.size());
    std::vector<SyncEv> out;
    // A valid event takes at least 9 characters and a comma: a count above that is refused
    // further on, and reserves nothing.
    out.reserve(std::min(reader->size(), text.size() / 10 + 1));
    while (const json::Document* doc = reader->next()) {
        auto ev = read_event(doc->root(), false, doc);
        if (!ev) return fail(ev.error());
        out.push_back(std::move(*ev));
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
        text = inflate_into(*bytes, kBatchZMax, t_text);
    }
    if (!text) return velmo_core::Error::text("bad or too large compressed batch");
    return read_events(*text);
}

}  // namespace velmo_sync::wire
