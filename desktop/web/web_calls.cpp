// Calls, find my phone, the phone's app update and team posts. None of them changes the
// mirror: each stores one phone action and moves the change counter. The order of the
// checks differs between routes on purpose: find checks its word before it looks for a
// phone, a team post looks for a phone before it checks its members.
#include "desktop/web/web_calls.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "desktop/web/web_act.hpp"
#include "desktop/web/web_phone.hpp"
#include "desktop/web/web_send.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::web {

namespace text = velmo_core::text;

namespace {

constexpr std::size_t kMinDialDigits = 3;
constexpr std::size_t kMaxDialChars = 24;
constexpr int64_t kFindSecs = 30;
constexpr int64_t kFindLeast = 5;
constexpr int64_t kFindMost = 120;
constexpr std::size_t kIdHex = 32;
constexpr std::size_t kMaxPostChars = 4000;

ApiReply no_phone() { return ApiReply::error(400, "no phone is linked"); }

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool id_hex(const std::optional<std::string>& id) { return id && id->size() == kIdHex && !has_non_hex(*id); }

// Stores the action for the phone (already chosen, store not held) and answers its id.
ApiReply queue_answering_id(const ApiCall& call, const std::string& phone, std::string_view kind, const Json& args) {
    auto id = [&] {
        auto store = call.app.lock_store();
        return queue_phone_act(*store, phone, kind, args, velmo_sync::now_ms());
    }();
    call.app.changes->bump();
    if (!id) return ApiReply::error(500, id.error().message);
    return ApiReply::ok(Json{{"ok", true}, {"act", *id}});
}

// Stores a call action for the request's phone under one holding of the store lock;
// {"ok", "queued"} with queued false for a failed write.
ApiReply queue_call_act(const ApiCall& call, std::string_view kind, const Json& args) {
    bool queued = false;
    {
        auto store = call.app.lock_store();
        auto phone = resolve_phone(*store, std::nullopt);
        if (!phone) return no_phone();
        queued = queue_phone_act(*store, *phone, kind, args, velmo_sync::now_ms()).ok();
    }
    call.app.changes->bump();
    return ApiReply::ok(Json{{"ok", true}, {"queued", queued}});
}

}  // namespace

std::string keep_dial_chars(std::string_view t) {
    std::string out;
    for (char c : t)
        if ((c >= '0' && c <= '9') || c == '+') out += c;
    return out;
}

int64_t find_secs(const Json& body) {
    if (!body.is_object()) return kFindSecs;
    auto it = body.find("secs");
    if (it == body.end()) return kFindSecs;
    if (it->is_number_unsigned()) {
        const uint64_t n = it->get<uint64_t>();
        return n > static_cast<uint64_t>(kFindMost) ? kFindMost : std::max(kFindLeast, static_cast<int64_t>(n));
    }
    if (it->is_number_integer()) {
        const int64_t n = it->get<int64_t>();
        return n < 0 ? kFindSecs : std::clamp(n, kFindLeast, kFindMost);
    }
    return kFindSecs;
}

ApiReply route_call(const ApiCall& call) {
    auto num = body_text(call.req.body, "num");
    if (!num) return ApiReply::error(400, "number needed");
    std::string kept = keep_dial_chars(*num);
    if (count_digits(kept) < kMinDialDigits || kept.size() > kMaxDialChars)
        return ApiReply::error(400, "that is not a phone number");
    return queue_call_act(call, "call.place", Json{{"num", std::move(kept)}});
}

ApiReply route_callact(const ApiCall& call) {
    auto act = body_text(call.req.body, "act");
    if (!act || !is_one_of(*act, {"answer", "decline", "hangup"}))
        return ApiReply::error(400, "answer, decline or hangup");
    return queue_call_act(call, "call." + *act, Json::object());
}

ApiReply route_phone_find(const ApiCall& call) {
    auto op = body_text(call.req.body, "op");
    if (!op || !is_one_of(*op, {"ring", "stop", "locate", "ping"}))
        return ApiReply::error(400, "op must be ring, stop, locate or ping");
    auto phone = resolve_phone_locked(*call.app.store, std::nullopt);
    if (!phone) return no_phone();
    return queue_answering_id(call, *phone, "phone.find." + *op, Json{{"secs", find_secs(call.req.body)}});
}

ApiReply route_phone_update(const ApiCall& call) {
    auto phone = resolve_phone_locked(*call.app.store, std::nullopt);
    if (!phone) return no_phone();
    return queue_answering_id(call, *phone, "phone.update", Json::object());
}

ApiReply route_team_post(const ApiCall& call) {
    auto phone = resolve_phone_locked(*call.app.store, std::nullopt);
    if (!phone) return no_phone();
    const Json& body = call.req.body;
    auto cid = body_text(body, "cid");
    auto ch = body_text(body, "ch");
    std::string post = body_text(body, "text").value_or("");
    if (!id_hex(cid) || !id_hex(ch) || text::trim(post).empty() || text::char_count(post) > kMaxPostChars)
        return ApiReply::error(400, "write a message of up to 4000 characters in a channel");
    return queue_answering_id(call, *phone, "circle.post", Json{{"cid", *cid}, {"ch", *ch}, {"text", std::move(post)}});
}

}  // namespace velmo_desktop::web
