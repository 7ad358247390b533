// Which linked phone a page request acts on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace velmo_desktop::web
