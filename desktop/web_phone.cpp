/*
 * Answers from a single read of the peer list, so a returned id is one that list holds.
 */
#include "desktop/web_phone.hpp"

namespace velmo_desktop::web {

std::optional<std::string> resolve_phone(velmo_core::Store& store, std::optional<std::string_view> device,
                                         std::optional<std::string_view> current_phone) {
    auto peers = store.list_peers();  // oldest first
    if (!peers) return std::nullopt;
    auto linked = [&](std::string_view id) -> std::optional<std::string> {
        for (const auto& p : *peers)
            if (p.device == id) return p.device;
        return std::nullopt;
    };
    if (device) return linked(*device);
    // An unlinked current phone falls through to the oldest one, whereas an unlinked device id has
    // already ended in none.
    if (current_phone)
        if (auto p = linked(*current_phone)) return p;
    if (peers->empty()) return std::nullopt;
    return peers->front().device;
}

}  // namespace velmo_desktop::web
