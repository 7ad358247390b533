// Sending through a phone and read marks: the page's messages become queued messages with
// a waiting command for the phone, and read conversations queue read marks for it. The
// routes write store rows only; each phone's session carries them on its next tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/web/web.hpp"
#include "store/store.hpp"

namespace velmo_desktop::web {

// The string elements of a JSON array, in order; nothing for anything but an array.
std::vector<std::string> files_list(const Json& files);

// The text cut at every "," and ";", each piece trimmed of white space, empty pieces dropped.
std::vector<std::string> split_recipients(std::string_view text);

// The number of ASCII digits in the text.
std::size_t count_digits(std::string_view text);

// True when a staged file id has no upload row, or the lookup fails.
bool missing_upload(const std::vector<std::string>& file_ids, velmo_core::Store& store);

// The ids of the conversations with something unread, in row order.
std::vector<int64_t> unread_thread_ids(const std::vector<velmo_core::ThreadSummary>& rows);

// POST /api/send, /api/cancel, /api/resync, /api/read, /api/readall.
ApiReply route_send(const ApiCall& call);
ApiReply route_cancel(const ApiCall& call);
ApiReply route_resync(const ApiCall& call);
ApiReply route_read(const ApiCall& call);
ApiReply route_readall(const ApiCall& call);

}  // namespace velmo_desktop::web
