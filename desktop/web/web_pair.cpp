// Pairing routes: start an offer, cancel it, show it as a QR code, pass the user's
// answer on the six-digit code, and unlink a phone. The page and the command line follow
// the pairing in GET /api/state.
#include "desktop/qr.hpp"
#include "desktop/web/web.hpp"

namespace velmo_desktop::web {

ApiReply route_pair_start(const ApiCall& call) {
    auto status = call.link->start_pairing(phone_addresses(call.app.config));
    call.app.changes->bump();
    return ApiReply::ok(pairing_json(status));
}

ApiReply route_pair_cancel(const ApiCall& call) {
    call.link->cancel_pairing();
    call.app.changes->bump();
    return ApiReply::ok(Json{{"ok", true}});
}

ApiReply route_pair_confirm(const ApiCall& call) {
    const Json& body = call.req.body;
    auto it = body.is_object() ? body.find("ok") : body.end();
    const bool yes = body.is_object() && it != body.end() && it->is_boolean() && it->get<bool>();
    const bool taken = call.link->answer_pairing(yes);
    // A yes that finds the comparison over linked nothing: the page must not wait for it.
    // A no wanted nothing linked, which holds either way.
    if (yes && !taken) return ApiReply::error(409, "The comparison had already ended, so nothing was linked.");
    call.app.changes->bump();
    return ApiReply::ok(Json{{"ok", true}});
}

ApiReply route_unlink(const ApiCall& call) {
    auto device = body_text(call.req.body, "device");
    if (!device) return ApiReply::error(400, "device needed");
    // Waits (up to about 2 s) for a live session to say goodbye, then forgets the phone.
    auto done = call.link->unlink_phone(*device);
    if (!done) return ApiReply::error(500, done.error().text());
    call.app.changes->bump();
    return ApiReply::ok(Json{{"ok", true}});
}

namespace {

// The offer text while one is showing (an expired offer is not).
std::optional<std::string> offer_text(const ApiCall& call) {
    auto status = call.link->pairing_status();
    if (const auto* w = status.get<velmo_sync::PairingStatus::Waiting>()) return w->text;
    return std::nullopt;
}

}  // namespace

ApiReply route_pair_qr_svg(const ApiCall& call) {
    auto text = offer_text(call);
    if (!text) return ApiReply::error(404, "no code is showing");
    return {ApiReply::Svg{qr::svg(*text)}};
}

ApiReply route_pair_qr_txt(const ApiCall& call) {
    auto text = offer_text(call);
    if (!text) return ApiReply::error(404, "no code is showing");
    return ApiReply::ok(Json{{"terminal", qr::terminal_text(*text)}, {"text", *text}});
}

}  // namespace velmo_desktop::web
