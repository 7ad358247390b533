// Pairing routes: start an offer, cancel it, and pass the user's answer on the six-digit
// code. The page and the command line follow the pairing in GET /api/state.
#include "desktop/web.hpp"

namespace velmo_desktop::web {

ApiReply route_pair_start(const ApiCall& call) {
    auto status = call.link->start_pairing(phone_addresses(call.app.config));
    call.app.changes->bump();
    return ApiReply::ok(pairing_json({status}));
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
    call.link->answer_pairing(yes);
    call.app.changes->bump();
    return ApiReply::ok(Json{{"ok", true}});
}

}  // namespace velmo_desktop::web
