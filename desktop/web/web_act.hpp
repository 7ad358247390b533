// Message and conversation actions: a local change the page shows at once, and a phone
// action (a sync_acts row) that the phone's session carries on its next tick.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/web/web.hpp"
#include "store/store.hpp"

namespace velmo_desktop::web {

// Queues a phone action whose args are the JSON object written compactly (keys in byte
// order); the new action's id.
velmo_core::Result<std::string> queue_phone_act(velmo_core::Store& store, std::string_view device,
                                                std::string_view kind, const Json& args, int64_t now_ms);

// Blocks each address in order with the reason at the current time; stops at the first failure.
velmo_core::Status block_members(const std::vector<std::string>& addresses, velmo_core::Store& store,
                                 std::string_view reason);

// The end of a mute: now + ms for an ms of at least 1, held at the largest time instead of
// running over; the largest time (no end) for no ms, 0 or less.
int64_t mute_until(int64_t now_ms, std::optional<int64_t> ms);

// Why a scheduled message is refused, in the order the checks run; none when it is not.
inline constexpr int64_t kScheduleLeadMs = 10000;
std::optional<std::string_view> schedule_refusal(const std::vector<std::string>& members, std::string_view body,
                                                 int64_t when, int64_t now_ms);

// POST /api/msg/act, /api/thread/act, /api/blocked/unblock, /api/scheduled/add, /api/scheduled/cancel.
ApiReply route_msg_act(const ApiCall& call);
ApiReply route_thread_act(const ApiCall& call);
ApiReply route_blocked_unblock(const ApiCall& call);
ApiReply route_scheduled_add(const ApiCall& call);
ApiReply route_scheduled_cancel(const ApiCall& call);

}  // namespace velmo_desktop::web
