// The Plus routes: each calls one operation of the shared Plus state and answers with
// its status document, read after the call.
#include "desktop/web/web_plus.hpp"

#include "desktop/plus/plus_state.hpp"
#include "desktop/qr.hpp"

namespace velmo_desktop::web {

namespace {

// A member that is missing or not a string becomes empty text, so the Plus operation itself
// decides whether to refuse it.
std::string text_of(const ApiCall& call, std::string_view key) { return body_text(call.req.body, key).value_or(""); }

// The operation has already run when this is entered, so the document read here shows its effect.
// A failure sends the operation's own message with the status the caller chose.
ApiReply status_or(const ApiCall& call, const velmo_core::Status& st, uint16_t refusal) {
    if (!st) return ApiReply::error(refusal, st.error().message);
    return ApiReply::ok(call.app.plus->status_json());
}

}  // namespace

ApiReply route_plus_status(const ApiCall& call) { return ApiReply::ok(call.app.plus->status_json()); }

ApiReply route_plus_config(const ApiCall& call) {
    return status_or(call, call.app.plus->set_service(text_of(call, "addr"), text_of(call, "key")), 400);
}

ApiReply route_plus_enrol(const ApiCall& call) {
    return status_or(call, call.app.plus->enrol(call.app.plus, text_of(call, "number")), 400);
}

ApiReply route_plus_link(const ApiCall& call) { return status_or(call, call.app.plus->start_link(), 400); }

ApiReply route_plus_code(const ApiCall& call) {
    // A refused code answers 403, where the other refusals of these routes answer 400.
    return status_or(call, call.app.plus->confirm_code(text_of(call, "code")), 403);
}

ApiReply route_plus_unlink(const ApiCall& call) {
    // No outcome is taken from this call: the reply is the status document either way.
    call.app.plus->unlink();
    return ApiReply::ok(call.app.plus->status_json());
}

ApiReply route_plus_ack(const ApiCall& call) {
    call.app.plus->clear_unlinked();
    return ApiReply::ok(call.app.plus->status_json());
}

ApiReply route_plus_qr_svg(const ApiCall& call) {
    auto text = call.app.plus->link_qr_payload();
    if (!text) return ApiReply::error(404, "no code is showing");
    return {ApiReply::Svg{qr::svg(*text)}};
}

ApiReply route_plus_qr_txt(const ApiCall& call) {
    // The payload is fetched once, so the terminal drawing and the plain text in the reply
    // describe the same code.
    auto text = call.app.plus->link_qr_payload();
    if (!text) return ApiReply::error(404, "no code is showing");
    return ApiReply::ok(Json{{"terminal", qr::terminal_text(*text)}, {"text", *text}});
}

}  // namespace velmo_desktop::web
