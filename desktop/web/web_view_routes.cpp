// The routes of the read views: a conversation's page, its history and Markdown export,
// contacts and the conversation of a contact's numbers; attachments, the folder browser
// and the statistics. Each checks its query values, holds the store lock for its reads,
// and answers a failed read with the view's neutral values.
#include <limits>

#include "desktop/web/web.hpp"
#include "desktop/web/web_contacts.hpp"
#include "desktop/web/web_files.hpp"
#include "desktop/web/web_history.hpp"
#include "desktop/web/web_list.hpp"
#include "desktop/web/web_media.hpp"
#include "desktop/web/web_phone.hpp"
#include "desktop/web/web_thread.hpp"
#include "desktop/web/web_view_routes.hpp"
#include "platform/clock.hpp"

namespace velmo_desktop::web {

namespace {

constexpr std::string_view kIdNeeded = "id needed";

std::optional<int64_t> query_i64(const ApiRequest& req, std::string_view key) {
    auto v = query_param(req.query, key);
    return v ? parse_query_i64(*v) : std::nullopt;
}

std::optional<uint64_t> query_u64(const ApiRequest& req, std::string_view key) {
    auto v = query_param(req.query, key);
    return v ? parse_query_u64(*v) : std::nullopt;
}

// 400 {"error": "id needed"}.
ApiReply id_needed() { return ApiReply::error(400, kIdNeeded); }

ApiReply media(const ApiCall& call, bool want_file) {
    auto id = query_i64(call.req, "id");
    if (!id) return id_needed();
    MediaReply m;
    {
        auto store = call.app.lock_store();
        m = media_view(*store, call.app.config.home, *id, query_i64(call.req, "n"), want_file,
                       velmo_platform::clock::wall_ms(), query_param(call.req.query, "poll") == "1");
    }
    if (!m.file) return ApiReply::json(static_cast<uint16_t>(m.status), std::move(m.body));
    // Read from disk piece by piece as it is sent, after the store lock was given back.
    return {ApiReply::DiskFile{std::move(m.mime), std::move(m.name), std::move(*m.file)}};
}

}  // namespace

ApiReply route_thread(const ApiCall& call) {
    auto id = query_i64(call.req, "id");
    if (!id) return id_needed();
    // The page size is a 32-bit number; anything that is not one counts as absent.
    std::optional<uint64_t> limit = query_u64(call.req, "limit");
    if (limit && *limit > std::numeric_limits<uint32_t>::max()) limit.reset();
    auto store = call.app.lock_store();
    return ApiReply::ok(thread_view(*store, *id, limit));
}

ApiReply route_history(const ApiCall& call) {
    auto id = query_i64(call.req, "id");
    if (!id) return id_needed();
    auto store = call.app.lock_store();
    return ApiReply::ok(history_view(*store, *id, query_u64(call.req, "limit"), request_phone()));
}

ApiReply route_history_export(const ApiCall& call) {
    auto id = query_i64(call.req, "id");
    if (!id) return id_needed();
    const int64_t tz = query_i64(call.req, "tz").value_or(0);
    HistoryExport e;
    {
        auto store = call.app.lock_store();
        e = export_history(*store, call.app.config.name, *id, tz, request_phone(), velmo_platform::clock::wall_ms());
    }
    return {ApiReply::File{"text/markdown", std::move(e.file_name), std::move(e.text)}};
}

ApiReply route_contacts(const ApiCall& call) {
    const auto& q = call.req.query;
    const std::string text = query_param(q, "q").value_or("");
    // A search of the box, called off as the list's search is (web_list.hpp).
    velmo_core::store::CallOff off(client_gone);
    scan_beside(call, contact_scan_words(velmo_core::find::tokenize(text)), kContactWordRows, off);
    auto store = call.app.lock_store();
    if (off.off_now()) return called_off_reply();
    velmo_core::store::CallOffScope scope(*store, off);
    json view = contacts_view(*store, request_phone(), text, query_u64(call.req, "limit"), query_u64(call.req, "offset"),
                              query_param(q, "filter").value_or(""), velmo_platform::clock::wall_ms());
    if (off.off()) return called_off_reply();
    return ApiReply::ok(std::move(view));
}

ApiReply route_contact_thread(const ApiCall& call) {
    const std::string numbers = query_param(call.req.query, "numbers").value_or("");
    auto store = call.app.lock_store();
    return ApiReply::ok(contact_thread_view(*store, numbers));
}

ApiReply route_media_list(const ApiCall& call) { return media(call, false); }
ApiReply route_media_get(const ApiCall& call) { return media(call, true); }

ApiReply route_fs_list(const ApiCall& call) {
    auto r = fs_list_view(query_path(call.req.query), query_hidden(call.req.query), call.app.config.home);
    return ApiReply::json(static_cast<uint16_t>(r.status), std::move(r.body));
}

ApiReply route_stats(const ApiCall& call) {
    auto store = call.app.lock_store();
    auto r = stats_view(*store, call.app.config.home, request_phone(), velmo_platform::clock::wall_ms());
    return ApiReply::json(static_cast<uint16_t>(r.status), std::move(r.body));
}

}  // namespace velmo_desktop::web
