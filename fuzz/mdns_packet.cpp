// Reads arbitrary bytes as a received multicast DNS datagram, as the discovery thread
// does. A reply must be a well-formed response; a recorded sighting must carry a
// lower-case 16-digit id; every name read must end inside the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "desktop/discovery.hpp"

namespace discovery = velmo_desktop::discovery;

namespace {

const discovery::DiscoverySettings& settings() {
    static const discovery::DiscoverySettings s{"VelmoMessaging-0123abcd", "fuzz-pc", "0123abcd45678901",
                                                {{10, 0, 0, 5}, {192, 168, 1, 20}}, 47821};
    return s;
}

bool lower_hex_id(const std::string& id) {
    if (id.size() != 16) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> packet(data, size);
    discovery::LanSightings lan;
    auto reply = discovery::handle_datagram(settings(), lan, packet, "10.0.0.9", 1);
    if (reply) {
        if (reply->size() < 12 || (*reply)[2] != 0x84 || (*reply)[3] != 0x00) std::abort();
        if ((*reply)[6] == 0 && (*reply)[7] == 0) std::abort();  // a reply always answers something
    }
    for (const auto& [id, seen] : lan.map)
        if (!lower_hex_id(id) || seen.at != 1 || seen.from != "10.0.0.9") std::abort();

    for (size_t at = 0; at < size && at < 64; ++at) {
        auto name = discovery::read_name(packet, at);
        if (name && (name->end <= at || name->end > size)) std::abort();
    }
    return 0;
}
