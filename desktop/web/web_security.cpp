// The page-security routes: the identity key's seal (unlock, set, remove), the
// phone-code check (on or off, verify), login codes, the page lock (state, unlock QR,
// lock, unlock, settings) and the dead-man days.
#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"
#include "desktop/lock.hpp"
#include "desktop/qr.hpp"
#include "desktop/uilock.hpp"
#include "desktop/web/web.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace velmo_desktop::web {

namespace files = velmo_platform::files;
using velmo_platform::clock::wall_ms;

namespace {

constexpr std::string_view kMfaFile = "mfa.on";

// A linked phone exists: the phone a request without a device would act on.
bool any_linked_phone(AppState& app) {
    auto store = app.lock_store();
    auto peers = store->list_peers();
    return peers.ok() && !peers->empty();
}

ApiReply ok() { return ApiReply::ok(Json{{"ok", true}}); }

ApiReply with_session(AppState& app) {
    return ApiReply{ApiReply::JsonWithSession{200, Json{{"ok", true}}, issue_session(app)}};
}

// A seal on disk is changed only by someone who can open it: the passphrase or the
// recovery code in the body member `member`, under the unlock's own back-off. Nothing
// sealed: nothing to ask. Called with the seal's files held.
std::optional<ApiReply> refused_without_the_secret(AppState& app, const Json& body, std::string_view member) {
    const fs::path& home = app.config.home;
    if (!files::exists(home / lock::kLockFile)) return std::nullopt;
    std::string typed = body_text(body, member).value_or("");
    auto opened = lock::open_lock_file(app.unlock_tries, home, typed, app.unlock_tries.clock());
    if (!opened) return ApiReply::error(403, opened.error().message);
    velmo_core::crypto::wipe(opened->private_key);
    return std::nullopt;
}

}  // namespace

// ---- The identity key ----

ApiReply route_unlock(const ApiCall& call) {
    std::string secret = body_text(call.req.body, "secret").value_or("");
    auto r = lock::unlock(call.app.shared_from_this(), secret);
    if (!r) return ApiReply::error(403, r.error().message);
    return ok();
}

// Sealing again replaces the seal and its recovery code, so over an existing seal it asks
// for the current passphrase or recovery code in "old".
ApiReply route_lock_set(const ApiCall& call) {
    AppState& app = call.app;
    std::string secret = body_text(call.req.body, "secret").value_or("");
    if (velmo_core::text::char_count(secret) < lock::kMinPassphrase) {
        return ApiReply::error(
            400, fmt::format("Use at least {} characters (a longer passphrase is much stronger than a PIN).",
                             lock::kMinPassphrase));
    }
    std::lock_guard<std::mutex> one_at_a_time(app.seal_files);
    if (auto refused = refused_without_the_secret(app, call.req.body, "old")) return std::move(*refused);
    auto recovery = lock::seal_files(app.config.home, call.link->identity, secret);
    if (!recovery) return ApiReply::error(500, recovery.error().message);
    app.changes->bump();
    return ApiReply::ok(Json{{"ok", true}, {"recovery", *recovery}});
}

// Storing the key in the clear again undoes the seal for every later start, so it asks
// for the passphrase or the recovery code in "secret". Without a seal on disk there is
// nothing to undo: the running key is just written out.
ApiReply route_lock_remove(const ApiCall& call) {
    AppState& app = call.app;
    const fs::path& home = app.config.home;
    std::lock_guard<std::mutex> one_at_a_time(app.seal_files);
    if (auto refused = refused_without_the_secret(app, call.req.body, "secret")) return std::move(*refused);
    if (auto ec = lock::write_key_file(home, call.link->identity)) return ApiReply::error(500, ec.message());
    (void)files::remove(home / lock::kLockFile);
    app.changes->bump();
    return ok();
}

// ---- The phone-code check ----

ApiReply route_mfa_set(const ApiCall& call) {
    AppState& app = call.app;
    const fs::path marker = app.config.home / kMfaFile;
    const auto on = call.req.body.is_object() ? call.req.body.find("on") : call.req.body.end();
    if (call.req.body.is_object() && on != call.req.body.end() && *on == true) {
        if (!any_linked_phone(app)) return ApiReply::error(400, "Link a phone first: the code comes from your phone.");
        if (auto ec = uilock::write_file(marker, "on\n")) return ApiReply::error(500, ec.message());
        app.changes->bump();
        return with_session(app);  // the page that turned it on stays verified
    }
    (void)files::remove(marker);
    app.sessions.clear();
    app.changes->bump();
    return ok();
}

ApiReply route_mfa_verify(const ApiCall& call) {
    AppState& app = call.app;
    std::string code = body_text(call.req.body, "code").value_or("");
    auto peers = [&app] {
        auto store = app.lock_store();
        auto list = store->list_peers();
        return list.ok() ? std::move(*list) : std::vector<velmo_core::sync::SyncPeer>{};
    };
    auto r = uilock::check_phone_code(app.code_tries, call.link ? &call.link->identity : nullptr, peers, code,
                                      app.code_tries.clock());
    if (!r) return ApiReply::error(403, r.error().message);
    return with_session(app);
}

ApiReply route_login_code(const ApiCall& call) { return ApiReply::ok(Json{{"code", issue_login_code(call.app)}}); }

// ---- The page lock ----

ApiReply route_uilock_state(const ApiCall& call) {
    AppState& app = call.app;
    auto& page = app.page_lock;
    return ApiReply::ok(Json{{"locked", page.locked.load()},
                             {"has_pin", page.has_pin()},
                             {"idle_min", page.idle_minutes.load()},
                             {"wait", page.wait_seconds(wall_ms())},
                             {"phone", any_linked_phone(app)}});
}

ApiReply route_uilock_qr(const ApiCall& call) {
    std::string nonce = call.app.page_lock.new_unlock_nonce(wall_ms());
    return ApiReply{ApiReply::Svg{qr::svg(uilock::unlock_qr_text(call.link->identity.public_key, nonce))}};
}

ApiReply route_uilock_lock(const ApiCall& call) {
    AppState& app = call.app;
    if (!app.page_lock.lock_now(any_linked_phone(app)))
        return ApiReply::error(409, "Set a PIN first (or link a phone), so there is a way back in.");
    app.changes->bump();
    return ok();
}

ApiReply route_uilock_unlock(const ApiCall& call) {
    AppState& app = call.app;
    std::string pin = body_text(call.req.body, "pin").value_or("");
    const int64_t now = wall_ms();
    auto r = app.page_lock.check_pin(pin, now);
    if (!r) return ApiReply::json(403, Json{{"error", r.error().message}, {"wait", app.page_lock.wait_seconds(now)}});
    app.changes->bump();
    return ok();
}

ApiReply route_uilock_config(const ApiCall& call) {
    auto& page = call.app.page_lock;
    const Json& body = call.req.body;
    if (auto minutes = body_int(body, "idle_min")) {
        auto clamped = static_cast<uint32_t>(std::clamp<int64_t>(*minutes, 0, uilock::kMaxIdleMinutes));
        if (auto r = page.set_idle_minutes(clamped); !r) return ApiReply::error(500, r.error().message);
    }
    if (auto pin = body_text(body, "pin")) {
        if (auto r = page.set_pin(*pin); !r) return ApiReply::error(400, r.error().message);
    }
    if (body.is_object()) {
        auto clear = body.find("clear_pin");
        if (clear != body.end() && *clear == true) page.remove_pin();
    }
    return ApiReply::ok(Json{{"ok", true}, {"has_pin", page.has_pin()}, {"idle_min", page.idle_minutes.load()}});
}

// ---- The dead-man days ----

ApiReply route_deadman_get(const ApiCall& call) { return ApiReply::ok(Json{{"days", call.app.deadman.days.load()}}); }

ApiReply route_deadman_set(const ApiCall& call) {
    auto& deadman = call.app.deadman;
    if (auto days = body_int(call.req.body, "days")) {
        auto clamped = static_cast<uint32_t>(std::clamp<int64_t>(*days, 0, tick::kMaxDeadmanDays));
        if (auto ec = deadman.set_days(clamped)) return ApiReply::error(500, ec.message());
    }
    return ApiReply::ok(Json{{"days", deadman.days.load()}});
}

}  // namespace velmo_desktop::web
