// The page driving the phone itself: placing, answering and ending calls, find my phone,
// asking the phone to update its apps, and posting in a team channel. Each route only
// stores one phone action for the phone the request works with; the phone answers it
// through the link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/web/web.hpp"

namespace velmo_desktop::web {

// The characters of the text that are ASCII digits or "+", in order.
std::string keep_dial_chars(std::string_view text);

// How long a find-my-phone action lasts, from the body's `secs`: a JSON integer of 0 or
// more held between 5 and 120; 30 for anything else or nothing.
int64_t find_secs(const Json& body);

// POST /api/call, /api/callact, /api/phone/find, /api/phone/update, /api/team/post.
ApiReply route_call(const ApiCall& call);
ApiReply route_callact(const ApiCall& call);
ApiReply route_phone_find(const ApiCall& call);
ApiReply route_phone_update(const ApiCall& call);
ApiReply route_team_post(const ApiCall& call);

}  // namespace velmo_desktop::web
