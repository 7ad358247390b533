// Reads arbitrary text as a backup's data.json: what reads must write out and read back to
// the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/backup2.hpp"

namespace backup2 = velmo_core::backup2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto d = backup2::read_data_json(text);
    if (!d) return 0;
    const std::string out = backup2::write_data_json(*d);
    auto back = backup2::read_data_json(out);
    if (!back || backup2::write_data_json(*back) != out) std::abort();
    return 0;
}
