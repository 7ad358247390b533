// Decodes arbitrary text as the z of a compressed batch; also feeds the bytes
// straight to the inflater and, compressed, to the event reader.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sync/desktop_base64.hpp"
#include "sync/wire.hpp"

namespace wire = velmo_sync::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto evs = wire::decode_batch_z(text);
    if (evs) {
        // What decodes must survive being written and read as a plain batch.
        std::string out = wire::Msg(wire::Msg::Batch{*evs, std::nullopt, std::nullopt}).to_json();
        auto back = wire::Msg::from_text(out);
        if (!back || back->get<wire::Msg::Batch>()->evs != *evs) std::abort();
    }

    // Raw bytes into the inflater under a small cap.
    auto inflated = wire::inflate_capped(std::span(data, size), 1 << 16);
    if (inflated && inflated->size() > (1 << 16)) std::abort();

    // The bytes as inflated text: compress them and decode the whole way.
    uLongf n = compressBound(static_cast<uLong>(size));
    std::vector<uint8_t> z(n);
    if (compress2(z.data(), &n, data, static_cast<uLong>(size), 1) == Z_OK) {
        z.resize(n);
        (void)wire::decode_batch_z(velmo_sync::desktop::base64_encode(z));
    }
    return 0;
}
