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

velmo_core::Result<bool> is_linked(velmo_core::Store& store, std::string_view device) {
    auto peers = store.list_peers();
    if (!peers) return std::move(peers).error();
    for (const auto& p : *peers)
        if (p.device == device) return true;
    return false;
}

velmo_core::Result<ConversationPhone> conversation_phone(velmo_core::Store& store, int64_t thread_id,
                                                          std::optional<std::string_view> current_phone) {
    auto own = store.thread_phone(thread_id);
    if (!own) return std::move(own).error();
    if (!*own) return ConversationPhone{resolve_phone(store, std::nullopt, current_phone), false};
    auto linked = is_linked(store, **own);
    if (!linked) return std::move(linked).error();
    if (!*linked) return ConversationPhone{std::nullopt, true};
    return ConversationPhone{std::move(*own), false};
}

velmo_core::Result<ConversationPhone> conversation_phone(velmo_core::Store& store, int64_t thread_id) {
    return conversation_phone(store, thread_id, request_phone());
}

std::optional<std::string> resolve_phone_locked(velmo_core::SharedStore& shared, std::optional<std::string_view> device) {
    return resolve_phone(*shared.lock(), device);
}

}  // namespace velmo_desktop::web
