/*
 * Decides which linked phone a request, a conversation or a send is about, judged against the
 * store's list of peers at the time of the call. The overloads without a current phone take it
 * from request_phone; send_phone tries the named phone or the conversation's phones first and then
 * falls back on resolve_phone. resolve_phone turns a store failure into no phone, while is_linked
 * and conversation_phones pass the error on.
 */
#include "desktop/web/web_phone.hpp"

#include <algorithm>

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
    // A named device is final: if it is not linked the answer is none, not another phone. The
    // current phone is only a preference, and when it is not linked the oldest peer is taken.
    if (device) return linked(*device);
    if (current_phone)
        if (auto p = linked(*current_phone)) return p;
    if (peers->empty()) return std::nullopt;
    return peers->front().device;
}

// Gives a view, not a copy; a caller that wants to keep the id must make its own string.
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

velmo_core::Result<ConversationPhones> conversation_phones(velmo_core::Store& store, int64_t thread_id,
                                                            std::optional<std::string_view> current_phone) {
    auto holders = store.thread_phones(thread_id);
    if (!holders) return std::move(holders).error();
    auto peers = store.list_peers();  // oldest first
    if (!peers) return std::move(peers).error();
    if (holders->empty()) {
        ConversationPhones out;
        auto sending = store.thread_send_phones(thread_id);
        if (!sending) return std::move(sending).error();
        // No value means the conversation does not exist; an empty list means it exists but has no
        // sending phone, which is handled further down.
        if (!*sending) {
            out.gone = true;  // no such conversation: no phone stands in
            return out;
        }
        if (!(*sending)->empty()) {
            // Begun here, its sends not yet reported back: it is the phones' they went through.
            for (const auto& p : *peers)
                if (std::find((*sending)->begin(), (*sending)->end(), p.device) != (*sending)->end())
                    out.devices.push_back(p.device);
            out.gone = out.devices.empty();
            return out;
        }
        // With neither holders nor sends to go by, the request's own choice of phone stands in;
        // when no phone is linked the list stays empty and gone is not set.
        if (auto phone = resolve_phone(store, std::nullopt, current_phone)) out.devices.push_back(std::move(*phone));
        return out;
    }
    auto first = store.thread_phone(thread_id);
    if (!first) return std::move(first).error();
    auto holds = [&](std::string_view device) {
        return std::find(holders->begin(), holders->end(), device) != holders->end();
    };
    ConversationPhones out;
    // Walking the peers drops holders that are no longer linked and keeps the oldest first, except
    // that the phone from thread_phone goes to the front: peers A, B, C all holding, with C from
    // thread_phone, give C, A, B.
    for (const auto& p : *peers) {
        if (!holds(p.device)) continue;
        if (*first && p.device == **first)
            out.devices.insert(out.devices.begin(), p.device);
        else
            out.devices.push_back(p.device);
    }
    out.gone = out.devices.empty();
    return out;
}

velmo_core::Result<ConversationPhones> conversation_phones(velmo_core::Store& store, int64_t thread_id) {
    return conversation_phones(store, thread_id, request_phone());
}

// A named device rules out the conversation: if it is not linked, the last line picks the current
// or oldest phone without looking at thread_id.
std::optional<std::string> send_phone(velmo_core::Store& store, std::optional<std::string_view> device,
                                      std::optional<int64_t> thread_id) {
    if (device) {
        if (auto p = resolve_phone(store, *device)) return p;
    } else if (thread_id) {
        // A store failure counts as no conversation phone.
        if (auto own = conversation_phones(store, *thread_id); own && !own->devices.empty())
            return std::move(own->devices.front());
    }
    return resolve_phone(store, std::nullopt);
}

std::optional<std::string> resolve_phone_locked(velmo_core::SharedStore& shared, std::optional<std::string_view> device) {
    // What lock() returns lives until the whole expression is done, so it spans the lookup; the
    // result is a string of its own and can be used afterwards.
    return resolve_phone(*shared.lock(), device);
}

}  // namespace velmo_desktop::web
