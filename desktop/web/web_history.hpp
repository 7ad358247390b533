// The history view of one conversation: its messages and the phone's matching calls in one
// list, newest first; and its export as a Markdown document, oldest first, one section per
// day in the time zone of the page that asked. The caller holds the store lock; nothing
// here fails: a failed read shows as that item's neutral value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/web/web_views.hpp"
#include "store/store.hpp"

namespace velmo_desktop::web {

// {addrs, calls_allowed, calls_known, items, more, title, total}: at most `limit` items.
// The calls come from the conversation's own linked phones (conversation_phones: none when the
// phones that copied it are not linked); for one no phone copied, from the phone the
// request's X-Phone value (current_phone) resolves to.
json history_json(velmo_core::Store& store, int64_t thread_id, uint64_t limit,
                  std::optional<std::string_view> current_phone);

// GET /api/history once its id is read: limit absent gives 200, 0 becomes 1, at most 20000.
json history_view(velmo_core::Store& store, int64_t thread_id, std::optional<uint64_t> limit,
                  std::optional<std::string_view> current_phone);

struct HistoryExport {
    std::string file_name;
    std::string text;  // UTF-8, lines ended by "\n"
};

// The whole history as Markdown. tz is the page's offset in minutes, UTC minus local; now_ms
// gives today's date for the count line and the file name.
HistoryExport export_history(velmo_core::Store& store, std::string_view computer_name, int64_t thread_id, int64_t tz,
                             std::optional<std::string_view> current_phone, int64_t now_ms);

// The last n characters of the text (all of it when shorter).
std::string tail_chars(std::string_view text, std::size_t n);

}  // namespace velmo_desktop::web
