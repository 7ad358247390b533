// Group-reply links: a one-to-one reply from a member of a group the user just wrote in is
// tied to that group, so the group's view shows it.
#include "store/store.hpp"
#include "store/store_hot.hpp"

namespace velmo_core {

using store::Hot;

namespace {

constexpr int64_t kReplyWindowMs = 900000;

}  // namespace

Result<bool> store::group_replies_linked(Store& s) {
    auto st = hot(s, Hot::kLinkSetting);
    if (!st) return std::move(st).error();
    auto row = st->step();
    if (!row) return std::move(row).error();
    return !(*row && st->text(0) == "0");
}

Status Store::link_group_reply(int64_t message_id, int64_t thread_id, std::string_view sender_norm, int64_t ts) {
    auto on = store::group_replies_linked(*this);
    if (!on) return std::move(on).error();
    if (!*on) return {};
    return store::link_group_reply_now(*this, message_id, thread_id, sender_norm, ts);
}

Status store::link_group_reply_now(Store& s, int64_t message_id, int64_t thread_id, std::string_view sender_norm,
                                   int64_t ts) {
    // For a reply in a one-to-one conversation: the groups the sender is in where the user's
    // newest live message lies within the window before this one (never after it).
    int matches = 0;
    int64_t group = 0, group_ts = 0;
    {
        auto st = store::hot(s, Hot::kGroupCandidates);
        if (!st) return std::move(st).error();
        st->bind(1, sender_norm).bind(2, thread_id);
        for (;;) {
            auto row = st->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            if (st->is_null(1)) continue;
            int64_t g = st->int64(1);
            // ts - g computed without overflow: both are compared in 128-bit arithmetic.
            __int128 gap = static_cast<__int128>(ts) - g;
            if (gap < 0 || gap > kReplyWindowMs) continue;
            ++matches;
            group = st->int64(0);
            group_ts = g;
        }
    }
    if (matches != 1) return {};

    {
        auto st = store::hot(s, Hot::kOneToOneLastOut);
        if (!st) return std::move(st).error();
        st->bind(1, thread_id).bind(2, message_id);
        auto row = st->step();
        if (!row) return std::move(row).error();
        // The user spoke in the one-to-one conversation at or after the group message.
        if (*row && !st->is_null(0) && st->int64(0) >= group_ts) return {};
    }
    auto st = store::hot(s, Hot::kGroupLinkInsert);
    if (!st) return std::move(st).error();
    st->bind(1, message_id).bind(2, group);
    return st->run();
}

}  // namespace velmo_core
