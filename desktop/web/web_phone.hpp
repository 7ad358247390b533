// Which linked phone a page request acts on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace velmo_desktop::web {

// The caller holds the store lock. With a device id: that id when it names a linked phone,
// else none (no fallback). Without one: the phone named by the request's X-Phone value
// (current_phone) when it is linked, else the oldest linked phone. None when no phone is
// linked or the list of phones cannot be read.
std::optional<std::string> resolve_phone(velmo_core::Store& store, std::optional<std::string_view> device,
                                         std::optional<std::string_view> current_phone);

// The same for the request the calling page worker handles (its X-Phone value).
std::optional<std::string> resolve_phone(velmo_core::Store& store, std::optional<std::string_view> device);

// The same, taking the store lock for the one read.
std::optional<std::string> resolve_phone_locked(velmo_core::SharedStore& shared, std::optional<std::string_view> device);

// The calling page worker's X-Phone value, as the views take it.
std::optional<std::string_view> request_phone();

// True when the device id names a linked phone. The caller holds the store lock.
velmo_core::Result<bool> is_linked(velmo_core::Store& store, std::string_view device);

// The phones a conversation's actions concern. The caller holds the store lock.
struct ConversationPhones {
    std::vector<std::string> devices;  // the phones to act on, the one a reply goes through first
    bool gone = false;                 // phones copied it, and none of them is linked now
};
// A phone holds a conversation when any message it copied is in it, trashed and deleted ones
// too (a conversation whose messages were all trashed here is still on the phone). The
// answer is every linked phone that holds it: first the one its newest message came from,
// inbound first (the phone a reply goes through), then the others, oldest linked first.
// When the phones that hold it are none of them linked, no other phone stands in: another
// phone's conversation with the same numbers is not this one (`gone`, no device). A
// conversation no phone copied that holds sends not yet reported back is the linked phones'
// those sends wait for (`gone` when none is linked); one with neither (restored) goes to the
// request's phone (current_phone), else the oldest, as resolve_phone chooses. A conversation
// that is not there is `gone`.
velmo_core::Result<ConversationPhones> conversation_phones(velmo_core::Store& store, int64_t thread_id,
                                                            std::optional<std::string_view> current_phone);
// The same for the request the calling page worker handles.
velmo_core::Result<ConversationPhones> conversation_phones(velmo_core::Store& store, int64_t thread_id);

// The phone a new message goes through (a send, a scheduled message), the store lock held:
// the given device when it is linked; else, for a conversation, the first of its phones
// (conversation_phones); else, and when those are gone, the request's phone, else the
// oldest. None only when no phone is linked.
std::optional<std::string> send_phone(velmo_core::Store& store, std::optional<std::string_view> device,
                                      std::optional<int64_t> thread_id);

}  // namespace velmo_desktop::web
