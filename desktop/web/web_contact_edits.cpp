#include "desktop/web/web_contact_edits.hpp"

#include "desktop/web/web_act.hpp"
#include "desktop/web/web_phone.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::web {

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A copy of the member whatever JSON it holds (null included); an empty array when absent.
Json member_or_empty_array(const Json& body, const char* key) {
    if (body.is_object())
        if (auto it = body.find(key); it != body.end()) return *it;
    return Json::array();
}

}  // namespace

ContactEdit contact_edit(std::string_view path, const Json& body) {
    const std::string id = body_text(body, "id").value_or("");
    if (ends_with(path, "delete")) return {"contact.delete", Json{{"id", id}}};
    if (ends_with(path, "star")) {
        // Only the JSON value false unstars; a missing `on` or any other value stars.
        bool on = true;
        if (body.is_object())
            if (auto it = body.find("on"); it != body.end() && it->is_boolean() && !it->get<bool>()) on = false;
        return {"contact.star", Json{{"id", id}, {"on", on}}};
    }
    if (ends_with(path, "merge")) return {"contact.merge", Json{{"ids", member_or_empty_array(body, "ids")}}};
    return {"contact.save", Json{
                                {"company", body_text(body, "company").value_or("")},
                                {"emails", member_or_empty_array(body, "emails")},
                                {"id", id},
                                {"name", body_text(body, "name").value_or("")},
                                {"phones", member_or_empty_array(body, "phones")},
                            }};
}

ApiReply route_contact_edit(const ApiCall& call) {
    // The phone is chosen under one holding of the store lock and the action written under
    // another; the two are never nested.
    auto phone = resolve_phone_locked(*call.app.store, std::nullopt);
    if (!phone) return ApiReply::error(400, "no phone is linked");
    const ContactEdit edit = contact_edit(call.req.path, call.req.body);
    velmo_core::Result<std::string> queued = velmo_core::Error::text("");
    {
        auto store = call.app.lock_store();
        queued = queue_phone_act(*store, *phone, edit.kind, edit.args, velmo_sync::now_ms());
    }
    call.app.changes->bump();
    if (!queued) return ApiReply::error(500, queued.error().message);
    return ApiReply::ok(Json{{"ok", true}, {"act", std::move(*queued)}});
}

}  // namespace velmo_desktop::web
