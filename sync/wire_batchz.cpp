// Compressed batches: Base64, then a zlib stream inflated under a hard cap, then a
// JSON array of events read by the same rules as a plain batch (text tags only).
#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "sync/desktop_base64.hpp"
#include "sync/wire.hpp"
#include "sync/wire_fields.hpp"

namespace velmo_sync::wire {

namespace json = velmo_core::json;

std::optional<std::vector<char>> inflate_capped(std::span<const uint8_t> in, size_t cap) {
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

    // reserve() allocates exactly what is asked, so no buffer is ever above the cap.
    std::vector<char> out;
    size_t size = in.size() > cap / 2 ? cap : in.size() * 2;
    out.reserve(size);
    out.resize(size);
    size_t produced = 0;
    while (true) {
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(out.size() - produced);
        int rc = inflate(&zs, Z_NO_FLUSH);
        produced = out.size() - zs.avail_out;
        if (rc == Z_STREAM_END) {
            out.resize(produced);
            return out;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;  // bad header, corrupt data
        if (zs.avail_out != 0) return std::nullopt;                // input used up: truncated
        if (out.size() == cap) {
            // Full at the cap: accept only if the stream ends without another byte.
            unsigned char probe;
            zs.next_out = &probe;
            zs.avail_out = 1;
            rc = inflate(&zs, Z_NO_FLUSH);
            if (rc == Z_STREAM_END && zs.avail_out == 1) return out;
            return std::nullopt;
        }
        size_t grown = std::min(out.size() * 2, cap);
        std::vector<char> bigger;
        bigger.reserve(grown);
        bigger.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
        out = std::vector<char>();  // let the old buffer go before the new one is filled
        bigger.resize(grown);
        out.swap(bigger);
    }
}

Result<std::vector<SyncEv>> decode_batch_z(std::string_view z) {
    std::optional<std::vector<char>> text;
    {
        auto bytes = desktop::base64_decode(z);
        if (!bytes) return velmo_core::Error::text("bad compressed batch");
        text = inflate_capped(*bytes, kBatchZMax);
    }
    if (!text) return velmo_core::Error::text("bad or too large compressed batch");
    auto fail = [](const velmo_core::Error& e) { return velmo_core::Error::text("bad batch: " + e.message); };
    // Element by element, each keeping only what its reader looks at: the memory is the
    // text, the events and one event's tree, however the text is made.
    auto reader = json::ElementReader::open(std::string_view(text->data(), text->size()), fields::event_shape());
    if (!reader) return fail(reader.error());
    std::vector<SyncEv> out;
    // A valid event takes at least 9 characters and a comma: a count above that is refused
    // further on, and reserves nothing.
    out.reserve(std::min(reader->size(), text->size() / 10 + 1));
    while (const json::Document* doc = reader->next()) {
        auto ev = read_event(doc->root(), false, doc);
        if (!ev) return fail(ev.error());
        out.push_back(std::move(*ev));
    }
    return out;
}

}  // namespace velmo_sync::wire
