// Reads arbitrary bytes as a phone-link message. Whatever reads must write back to a
// text that reads as the same message and writes the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sync/wire.hpp"

using velmo_sync::wire::Msg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t end = 0;
    auto m = Msg::from_json(text, &end);
    if (!m) return 0;
    if (end > size) std::abort();
    std::string out = m->to_json();
    auto again = Msg::from_text(out);
    if (!again || !(*again == *m)) std::abort();
    if (again->to_json() != out) std::abort();
    return 0;
}
