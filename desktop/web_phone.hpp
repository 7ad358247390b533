// Which linked phone a page request acts on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/store.hpp"

namespace velmo_desktop::web {

// The caller holds the store lock. With a device id: that id when it names a linked phone,
// else none (no fallback). Without one: the phone named by the request's X-Phone value
// (current_phone) when it is linked, else the oldest linked phone. None when no phone is
// linked or the list of phones cannot be read.
std::optional<std::string> resolve_phone(velmo_core::Store& store, std::optional<std::string_view> device,
                                         std::optional<std::string_view> current_phone);

}  // namespace velmo_desktop::web
