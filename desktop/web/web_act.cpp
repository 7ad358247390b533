// Message and conversation actions, unblocking and scheduled messages. A local change and
// the phone action it queues are one unit in the store: a 500 answer means neither was
// kept, so the page may simply try again without queueing the action twice.
#include "desktop/web/web_act.hpp"

#include <limits>

#include "core/text.hpp"
#include "desktop/web/web_phone.hpp"
#include "desktop/web/web_views.hpp"
#include "platform/clock.hpp"

namespace velmo_desktop::web {

namespace text = velmo_core::text;
using velmo_core::Error;
using velmo_core::Status;
using velmo_core::Store;
using velmo_core::sqlite::Savepoint;

namespace {

constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();
constexpr std::size_t kMaxEditChars = 12000;
constexpr std::size_t kMaxEmojiChars = 8;

ApiReply store_failed(const Error& e) { return ApiReply::error(500, e.message); }
ApiReply unknown_action() { return ApiReply::error(400, "unknown action"); }

constexpr std::string_view kConversationPhoneGone = "The phone this conversation came from is not linked.";
constexpr std::string_view kMessagePhoneGone = "The phone this message came from is not linked.";

// A conversation word, the phone action it queues (none for `delete`) and its `on`. A
// word for the phone alone (`phone`: nothing changes here, or `delete_phone`, which differs
// from `delete` only by the phone) is refused when the conversation's phone is not linked;
// the others then make their change here and queue nothing.
struct ThreadWord {
    std::string_view word;
    std::string_view kind;
    bool on;
    bool phone = false;
};
constexpr ThreadWord kThreadWords[] = {
    {"pin", "thread.pin", true},
    {"unpin", "thread.pin", false},
    {"vip", "thread.vip", true, true},
    {"unvip", "thread.vip", false, true},
    {"mute", "thread.mute", true},
    {"unmute", "thread.mute", false},
    {"archive", "thread.archive", true},
    {"unarchive", "thread.archive", false},
    {"nickname", "thread.nickname", true},
    {"unread", "thread.unread", true},
    {"delete", "", true},
    {"delete_phone", "thread.delete", true, true},
    {"block", "thread.block", true},
    {"spam", "thread.block", true},
};

const ThreadWord* thread_word(std::string_view w) {
    for (const auto& t : kThreadWords)
        if (t.word == w) return &t;
    return nullptr;
}

Status as_status(auto r) {
    if (!r) return std::move(r).error();
    return {};
}

// The answer of a route that may have queued a phone action: whether it did, and the
// action's id then, by which the page follows the phone's answer.
ApiReply queued_answer(const std::optional<std::string>& act) {
    Json out{{"ok", true}, {"queued", act.has_value()}};
    if (act) out["act"] = *act;
    return ApiReply::ok(std::move(out));
}

// The id of an action stored, none for one that was not.
std::optional<std::string> stored_id(velmo_core::Result<std::string> queued) {
    if (!queued) return std::nullopt;
    return std::move(*queued);
}

// The change a conversation word makes here.
Status thread_change(Store& store, std::string_view w, int64_t thread, const std::vector<std::string>& members,
                     std::optional<int64_t> ms, const std::string& name, int64_t now) {
    if (w == "pin" || w == "unpin") return store.set_thread_pinned(thread, w == "pin");
    if (w == "vip" || w == "unvip") return {};
    if (w == "mute") return store.set_thread_muted_until(thread, mute_until(now, ms));
    if (w == "unmute") return store.set_thread_muted_until(thread, 0);
    if (w == "archive" || w == "unarchive") return store.set_thread_archived(thread, w == "archive");
    if (w == "nickname") return store.set_thread_nickname(thread, name);
    if (w == "unread") return store.mark_thread_unread(thread);
    if (w == "delete" || w == "delete_phone") return as_status(store.delete_thread(thread));
    return block_members(members, store, w == "spam" ? "spam" : "blocked");
}

// The args of a phone action that only the phone carries out; a refusal's text otherwise.
struct PhoneOnly {
    std::string_view kind;
    Json args;
    std::string_view refusal;
};

PhoneOnly phone_only_args(std::string_view w, int64_t r, const Json& body) {
    Json args{{"r", r}};
    if (w == "edit") {
        auto t = body_text(body, "text");
        if (!t || text::trim(*t).empty() || text::char_count(*t) > kMaxEditChars) return {"", nullptr, "text needed"};
        args["text"] = std::move(*t);
        return {"msg.edit", std::move(args), ""};
    }
    if (w == "react" || w == "unreact") {
        std::string emoji = body_text(body, "emoji").value_or("");
        if (emoji.empty() || text::char_count(emoji) > kMaxEmojiChars) return {"", nullptr, "emoji needed"};
        args["emoji"] = std::move(emoji);
        args["on"] = w == "react";
        return {"msg.react", std::move(args), ""};
    }
    return {w == "retry" ? "msg.retry" : "msg.delete_own", std::move(args), ""};
}

}  // namespace

velmo_core::Result<std::string> queue_phone_act(Store& store, std::string_view device, std::string_view kind,
                                                const Json& args, int64_t now_ms) {
    return store.queue_act(device, kind, dump(args), now_ms);
}

Status block_members(const std::vector<std::string>& addresses, Store& store, std::string_view reason) {
    for (const auto& a : addresses) VELMO_TRY(store.block_address(a, reason, velmo_platform::clock::wall_ms()));
    return {};
}

int64_t mute_until(int64_t now_ms, std::optional<int64_t> ms) {
    if (!ms || *ms < 1) return kNoEnd;
    if (now_ms > 0 && *ms > kNoEnd - now_ms) return kNoEnd;
    return now_ms + *ms;
}

std::optional<std::string_view> schedule_refusal(const std::vector<std::string>& members, std::string_view body,
                                                 int64_t when, int64_t now_ms) {
    if (members.empty()) return "Pick a conversation first.";
    if (text::trim(body).empty()) return "Write something first.";
    if (when < now_ms + kScheduleLeadMs) return "Choose a time in the future.";
    return std::nullopt;
}

ApiReply route_msg_act(const ApiCall& call) {
    const Json& body = call.req.body;
    auto id = body_int(body, "id");
    if (!id) return ApiReply::error(400, "id needed");
    auto act = body_text(body, "act");
    if (!act) return ApiReply::error(400, "act needed");
    const std::string& w = *act;
    const bool local = w == "star" || w == "unstar" || w == "trash";
    const bool phone_only = w == "edit" || w == "react" || w == "unreact" || w == "retry" || w == "delete_own";
    if (!local && !phone_only) return unknown_action();

    std::optional<std::string> queued;
    {
        auto store = call.app.lock_store();
        auto found = store->message_provider(*id);
        const auto provider = found ? std::move(*found) : std::nullopt;
        // The action waits for the message's own phone only while that phone is linked.
        bool linked = false;
        if (provider) {
            auto is = is_linked(*store, provider->first);
            if (!is) return store_failed(is.error());
            linked = *is;
        }
        const int64_t now = velmo_platform::clock::wall_ms();
        if (local) {
            auto sp = Savepoint::begin(store->db, "msg_act");
            if (!sp) return store_failed(sp.error());
            Status changed = w == "trash" ? as_status(store->trash_message(*id, now))
                                          : store->set_message_starred(*id, w == "star");
            if (!changed) return store_failed(changed.error());
            if (linked) {
                const Json args{{"r", provider->second}, {"on", w != "unstar"}};
                const std::string_view kind = w == "trash" ? "msg.trash" : "msg.star";
                queued = stored_id(queue_phone_act(*store, provider->first, kind, args, now));
            }
            if (auto kept = sp->release(); !kept) return store_failed(kept.error());
        } else {
            if (!provider) return ApiReply::error(400, "that message is not from a phone");
            if (!linked) return ApiReply::error(409, kMessagePhoneGone);
            PhoneOnly p = phone_only_args(w, provider->second, body);
            if (!p.refusal.empty()) return ApiReply::error(400, p.refusal);
            queued = stored_id(queue_phone_act(*store, provider->first, p.kind, p.args, now));
        }
    }
    call.app.changes->bump();
    return queued_answer(queued);
}

ApiReply route_thread_act(const ApiCall& call) {
    const Json& body = call.req.body;
    auto thread = body_int(body, "thread_id");
    if (!thread) return ApiReply::error(400, "thread_id needed");
    auto act = body_text(body, "act");
    if (!act) return ApiReply::error(400, "act needed");
    const ThreadWord* word = thread_word(*act);
    if (!word) return unknown_action();
    const std::optional<int64_t> ms = body_int(body, "ms");
    const std::string name = body_text(body, "name").value_or("");

    std::optional<std::string> queued;
    {
        auto store = call.app.lock_store();
        // The conversation's own phones, whichever phone the page has chosen: each linked
        // phone that holds it gets the action.
        std::vector<std::string> phones;
        if (!word->kind.empty()) {
            auto own = conversation_phones(*store, *thread);
            if (!own) return store_failed(own.error());
            if (own->gone && word->phone) return ApiReply::error(409, kConversationPhoneGone);
            phones = std::move(own->devices);
        }
        const auto members = ok_or_empty(store->thread_member_addresses(*thread));
        const int64_t now = velmo_platform::clock::wall_ms();
        auto sp = Savepoint::begin(store->db, "thread_act");
        if (!sp) return store_failed(sp.error());
        if (auto changed = thread_change(*store, word->word, *thread, members, ms, name, now); !changed)
            return store_failed(changed.error());
        if (!phones.empty()) {
            const Json args{
                {"addrs", strings_json(members)},
                {"kind", word->word == "spam" ? "spam" : "blocked"},
                {"ms", word->word == "mute" ? ms.value_or(0) : 0},
                {"name", name},
                {"on", word->on},
            };
            // The answer names the action of the phone a reply goes through (the first), whose
            // answer the page waits for.
            for (const auto& phone : phones) {
                auto id = stored_id(queue_phone_act(*store, phone, word->kind, args, now));
                if (!queued) queued = std::move(id);
            }
        }
        if (auto kept = sp->release(); !kept) return store_failed(kept.error());
    }
    call.app.changes->bump();
    return queued_answer(queued);
}

ApiReply route_blocked_unblock(const ApiCall& call) {
    auto address = body_text(call.req.body, "address");
    if (!address) return ApiReply::error(400, "address needed");
    std::string id;
    {
        auto store = call.app.lock_store();
        // The number comes from the Blocked list, which is the chosen phone's.
        auto phone = resolve_phone(*store, std::nullopt);
        if (!phone) return ApiReply::error(400, "no phone is linked");
        auto sp = Savepoint::begin(store->db, "unblock");
        if (!sp) return store_failed(sp.error());
        if (auto r = store->set_blocked(*address, false); !r) return store_failed(r.error());
        auto queued = queue_phone_act(*store, *phone, "thread.unblock", Json{{"addrs", Json::array({*address})}},
                                      velmo_platform::clock::wall_ms());
        if (!queued) return store_failed(queued.error());
        if (auto kept = sp->release(); !kept) return store_failed(kept.error());
        id = std::move(*queued);
    }
    call.app.changes->bump();
    return ApiReply::ok(Json{{"ok", true}, {"act", std::move(id)}});
}

ApiReply route_scheduled_add(const ApiCall& call) {
    const Json& req = call.req.body;
    velmo_core::Result<std::string> queued = Error::text("");
    {
        auto store = call.app.lock_store();
        // A new message, chosen as a send chooses its phone (send_phone).
        const auto thread = body_int(req, "thread_id");
        auto phone = send_phone(*store, std::nullopt, thread);
        if (!phone) return ApiReply::error(400, "no phone is linked");
        std::vector<std::string> members;
        if (thread) members = ok_or_empty(store->thread_member_addresses(*thread));
        const std::string body = body_text(req, "body").value_or("");
        const int64_t when = body_int(req, "when").value_or(0);
        const int64_t now = velmo_platform::clock::wall_ms();
        if (auto refusal = schedule_refusal(members, body, when, now)) return ApiReply::error(400, *refusal);
        const Json args{{"addrs", strings_json(members)}, {"body", text::trim_end(body)}, {"when", when}};
        queued = queue_phone_act(*store, *phone, "sched.add", args, now);
    }
    call.app.changes->bump();
    if (!queued) return store_failed(queued.error());
    return ApiReply::ok(Json{{"ok", true}, {"act", std::move(*queued)}});
}

ApiReply route_scheduled_cancel(const ApiCall& call) {
    auto id = body_int(call.req.body, "id");
    if (!id) return ApiReply::error(400, "id needed");
    velmo_core::Result<std::string> queued = Error::text("");
    {
        auto store = call.app.lock_store();
        // The id is the chosen phone's own, from its list of scheduled messages.
        auto phone = resolve_phone(*store, std::nullopt);
        if (!phone) return ApiReply::error(400, "no phone is linked");
        queued = queue_phone_act(*store, *phone, "sched.cancel", Json{{"id", *id}}, velmo_platform::clock::wall_ms());
    }
    call.app.changes->bump();
    if (!queued) return store_failed(queued.error());
    return ApiReply::ok(Json{{"ok", true}, {"act", std::move(*queued)}});
}

}  // namespace velmo_desktop::web
