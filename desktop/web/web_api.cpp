// The API dispatcher's frame: the page-lock requests phones pushed, the three gates,
// the route lookup; and the frame's own routes (poll, state, quit).
#include <unordered_map>

#include "desktop/web/web.hpp"
#include "platform/clock.hpp"

namespace velmo_desktop::web {

namespace {

// The rows of each path, built once from the route table.
const std::unordered_map<std::string_view, std::vector<const Route*>>& rows_by_path() {
    static const auto index = [] {
        std::unordered_map<std::string_view, std::vector<const Route*>> m;
        for (const auto& r : routes()) m[r.path].push_back(&r);
        return m;
    }();
    return index;
}

// Applies the page-lock requests linked phones pushed since the last request, in order.
void apply_page_lock_requests(AppState& app, velmo_sync::LinkServer& link) {
    for (const auto& push : link.take_page_lock_queue()) {
        if (app.page_lock.apply_phone_request(push.kind, push.data, velmo_platform::clock::wall_ms())) app.changes->bump();
    }
}

}  // namespace

ApiReply dispatch_api(AppState& app, const ApiRequest& req) {
    const std::shared_ptr<velmo_sync::LinkServer> link = app.link_server();
    if (link) apply_page_lock_requests(app, *link);

    // The gates look at the path only; a path without any row passes none of them.
    const auto& index = rows_by_path();
    auto rows = index.find(req.path);
    const Opens opens = rows == index.end() ? Opens{} : rows->second.front()->opens;

    if (req.mfa_pending && !opens.mfa_pending) return ApiReply::error(401, "mfa");
    if (!link && !opens.sealed) return ApiReply::error(423, "locked");
    if (app.page_lock.locked) {
        if (req.path == "/api/state") return ApiReply::ok(page_locked_state(app));
        if (!opens.page_locked) return ApiReply::error(423, "uilocked");
    }

    if (rows != index.end()) {
        for (const Route* r : rows->second) {
            if (r->method == req.method) return r->handler(ApiCall{app, req, link});
        }
    }
    return ApiReply::error(404, "no such call");
}

ApiReply route_poll(const ApiCall& call) {
    uint64_t seen = 0;
    if (auto v = query_param(call.req.query, "v")) seen = parse_query_u64(*v).value_or(0);
    // A poll that would wait while every long-poll place is taken is told so, rather than
    // answered at once: the page waits before its next poll instead of asking again. A
    // waiting poll whose page has gone (closed, reloaded) gives its place up.
    auto now = call.app.changes->wait_change_limited(seen, kMaxLongPolls, call.app.changes->poll_wait(), client_connected);
    if (!now) return ApiReply::error(429, "busy");
    return ApiReply::ok(Json{{"v", *now}});
}

ApiReply route_state(const ApiCall& call) {
    return {ApiReply::JsonText{state_text(call.app, call.link, call.req.mfa_pending, call.req.mfa_on)}};
}

ApiReply route_quit(const ApiCall& call) {
    *call.app.quit = true;
    return ApiReply::ok(Json{{"ok", true}});
}

}  // namespace velmo_desktop::web
