#include "desktop/web/web_phone.hpp"

#include "desktop/web/web.hpp"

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
    if (current_phone)
        if (auto p = linked(*current_phone)) return p;
    if (peers->empty()) return std::nullopt;
    return peers->front().device;
}

std::optional<std::string_view> request_phone() {
    const auto& cell = current_phone();
    return cell ? std::optional<std::string_view>(*cell) : std::nullopt;
}

std::optional<std::string> resolve_phone(velmo_core::Store& store, std::optional<std::string_view> device) {
    return resolve_phone(store, device, request_phone());
}

std::optional<std::string> resolve_phone_locked(velmo_core::SharedStore& shared, std::optional<std::string_view> device) {
    return resolve_phone(*shared.lock(), device);
}

}  // namespace velmo_desktop::web
