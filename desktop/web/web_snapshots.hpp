// What a linked phone last told the computer about itself, for the page: its team
// channels, the last find-my-phone answer, its recent actions, the call log, its blocked
// numbers, quick-reply templates, scheduled messages and the call in progress. The
// snapshots are the phone's own JSON and go to the page as the phone wrote it; past the
// gates no route answers an error: a missing phone, snapshot or read gives the empty form.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/web/web.hpp"
#include "store/store.hpp"

namespace velmo_desktop::web {

// Call-state snapshots this old or older (ms) show as idle.
inline constexpr int64_t kCallStateStaleMs = 21600000;

// The text of the phone's snapshot of the given kind parsed as JSON; null when it is not
// JSON or nests deeper than velmo_core::outside::kMaxDepth (which logs a line).
Json parse_snapshot(std::string_view text, std::string_view kind);
// Up to the given actions as {id, kind, state, reason}, reason null when absent.
Json acts_json(const std::vector<velmo_core::sync::ActStatus>& acts);
// Calls as {number, name, what, ts, secs}, name null when the number has none.
Json calls_json(const std::vector<velmo_core::sync::CallEntry>& calls);
// One {address, name, reason, ts} per element of the blocked snapshot's array; no
// elements when the text is not a JSON array.
Json blocked_json(velmo_core::Store& store, std::string_view text);
// Of the actions, those of a "sched." kind still waiting.
int64_t count_pending_scheduled(const std::vector<velmo_core::sync::ActStatus>& acts);
// "incoming", "outgoing" or "missed" as given; none (every call) for anything else.
std::optional<std::string_view> call_filter(const std::optional<std::string>& what);
// The call state to show: idle for no snapshot, a stale one or one that is not JSON; an
// object gains `now` and `ts`; any other JSON value unchanged.
Json callstate_json(const std::optional<std::pair<std::string, int64_t>>& snapshot, int64_t now_ms);

// GET /api/team, /api/find, /api/acts, /api/recents, /api/blocked, /api/templates,
// /api/scheduled, /api/callstate. GET /api/acts?ids=a,b,... answers the actions of those ids
// instead of the chosen phone's recent ones (the first 100 ids; unknown ones are left out).
ApiReply route_team(const ApiCall& call);
ApiReply route_find(const ApiCall& call);
ApiReply route_acts(const ApiCall& call);
ApiReply route_recents(const ApiCall& call);
ApiReply route_blocked(const ApiCall& call);
ApiReply route_templates(const ApiCall& call);
ApiReply route_scheduled(const ApiCall& call);
ApiReply route_callstate(const ApiCall& call);

}  // namespace velmo_desktop::web
