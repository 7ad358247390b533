// The setup, update and version-log routes: the setup page's view of how phones reach
// this computer and its phone-port change, the update check and install, and the
// release history.
#include "desktop/os.hpp"
#include "desktop/setup.hpp"
#include "desktop/update/update.hpp"
#include "desktop/web/web.hpp"
#include "desktop/web/web_whatsnew.hpp"

namespace velmo_desktop::web {

namespace {

// The body member is the JSON value true; anything else (and a body that is no object) is false.
bool body_true(const Json& body, std::string_view key) {
    if (!body.is_object()) return false;
    auto it = body.find(key);
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

Json ok_body() { return Json{{"ok", true}}; }
Json refused(std::string_view text) { return Json{{"ok", false}, {"error", text}}; }

}  // namespace

ApiReply route_setup_state(const ApiCall& call) { return ApiReply::ok(setup::state_json(call.app.config)); }

ApiReply route_whatsnew(const ApiCall&) { return ApiReply::ok(whatsnew_json()); }

ApiReply route_setup_port(const ApiCall& call) {
    const Json& body = call.req.body;
    const Json* port = nullptr;
    if (body.is_object()) {
        auto it = body.find("port");
        if (it != body.end()) port = &*it;
    }
    // An integer written without fraction or exponent, 1 to 65535.
    int64_t n = 0;
    if (port && port->is_number_unsigned()) {
        n = port->get<uint64_t>() > 65535 ? 0 : static_cast<int64_t>(port->get<uint64_t>());
    } else if (port && port->is_number_integer()) {
        n = port->get<int64_t>();
    }
    if (n < 1 || n > 65535) return ApiReply::ok(refused("Choose a port between 1 and 65535."));
    auto changed = set_phone_port(call.app.config, static_cast<uint16_t>(n));
    if (!changed) return ApiReply::ok(refused(changed.error().message));
    restart(call.app.config.home);
    return ApiReply::ok(ok_body());
}

ApiReply route_setup_menu(const ApiCall&) { return ApiReply::ok(ok_body()); }

ApiReply route_setup_allow(const ApiCall& call) {
    Json answer = allow_standard_port();
    restart(call.app.config.home);
    return ApiReply::ok(std::move(answer));
}

ApiReply route_setup_uninstall(const ApiCall& call) {
    auto done = uninstall(call.app.config.home, body_true(call.req.body, "purge"));
    return ApiReply::ok(done ? ok_body() : refused(done.error().message));
}

ApiReply route_update(const ApiCall& call) {
    auto installed = update::install(call.app.config.home);
    if (!installed) return ApiReply::error(500, installed.error().message);
    return ApiReply::ok(ok_body());
}

ApiReply route_update_check(const ApiCall& call) {
    const bool forced = body_true(call.req.body, "force");
    call.app.update.request(forced ? "button" : "page opened", forced);
    return ApiReply::ok(ok_body());
}

}  // namespace velmo_desktop::web
