// The conversation view: one conversation as the JSON the page's chat screen draws (a
// title, the member addresses, and one object per message with everything its bubble
// shows). The caller holds the store lock for the whole request; nothing here fails: a
// failed read shows as that item's neutral value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/web/web_views.hpp"
#include "store/store.hpp"

namespace velmo_desktop::web {

struct ThreadTitle {
    std::string title;
    std::vector<std::string> members;  // raw addresses, in the order of their normal form
};

// The nickname when it is not empty; else the members' pushed names (or raw addresses)
// joined with ", "; else the fallback.
ThreadTitle thread_title(velmo_core::Store& store, int64_t thread_id, std::string_view fallback);

// One message object per row, in row order. counts: message id to its attachment count;
// members: the conversation's raw addresses, which tell the user's reactions from theirs.
json thread_messages_json(std::vector<velmo_core::MessageRow> rows, velmo_core::Store& store,
                          const std::map<int64_t, uint32_t>& counts, const std::vector<std::string>& members);

// GET /api/thread once its id is read: {addrs, id, messages, more, title} with the newest
// `limit` messages oldest first (absent: 50, 0 becomes 1, at most 20000).
json thread_view(velmo_core::Store& store, int64_t thread_id, std::optional<uint64_t> limit);

}  // namespace velmo_desktop::web
