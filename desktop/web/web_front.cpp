// The front door: every request of the page server passes here, in a fixed order of
// checks, before the pages, the static files or the API see it.
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "desktop/web/web.hpp"
#include "platform/clock.hpp"

namespace velmo_desktop::web {

namespace {

constexpr std::string_view kCrossSite = "cross-site request refused";

bool right_host(const AppState& app, const HttpRequest& req) {
    const std::string* host = req.header("Host");
    if (!host) return false;
    std::string h = velmo_core::text::ascii_lower(*host);
    std::string port = std::to_string(app.config.web_port);
    return h == "127.0.0.1:" + port || h == "localhost:" + port;
}

bool right_origin(const AppState& app, std::string_view origin) {
    std::string port = std::to_string(app.config.web_port);
    return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

std::string key_cookie(const AppState& app) {
    return "velmod=" + app.web_token + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" +
           std::to_string(kKeyCookieMaxAge);
}

// The page key as a cookie, and back to the page without the key in its address.
HttpAnswer key_redirect(const AppState& app, std::string_view path) {
    return respond(302, "text/plain", "", {{"Location", std::string(path)}, {"Set-Cookie", key_cookie(app)}});
}

// The same for a navigation that came from another site, such as the login page that
// `velmod open` leaves in a file: that navigation and its redirects go without the
// SameSite=Strict cookie, so the page is reached through one step of this site's own (a
// refresh), which has it.
HttpAnswer key_hop(const AppState& app, std::string_view path) {
    return respond(200, kHtmlType,
                   "<!doctype html>\n<meta http-equiv=\"refresh\" content=\"0;url=" + std::string(path) +
                       "\">\n<link rel=\"icon\" href=\"/icon.svg\" type=\"image/svg+xml\">\n",
                   {{"Set-Cookie", key_cookie(app)}});
}

bool from_another_site(const HttpRequest& req) {
    const std::string* site = req.header("Sec-Fetch-Site");
    return site && *site == "cross-site";
}

// A browser's request from another site, or from another page of this computer (they share
// the key cookie's site).
bool not_from_our_page(const HttpRequest& req) {
    const std::string* site = req.header("Sec-Fetch-Site");
    return site && (*site == "cross-site" || *site == "same-site");
}

HttpAnswer page_file(std::string_view file) {
    auto bytes = asset_bytes(file);
    if (!bytes) return error_reply(404, "not found");  // not part of this build
    return respond(200, kHtmlType, std::string(*bytes));
}

HttpAnswer page(AppState& app, const HttpRequest& req, std::string_view path, const QueryPairs& query) {
    if (auto code = query_value(query, "l"); code && app.login_codes.redeem(*code, velmo_platform::clock::wall_ms())) {
        return from_another_site(req) ? key_hop(app, path) : key_redirect(app, path);
    }
    if (auto t = query_value(query, "t"); t && same_secret(*t, app.web_token)) return key_redirect(app, path);
    if (auto c = cookie_value(req, "velmod"); c && same_secret(*c, app.web_token)) {
        return page_file(path == "/" ? "index.html" : "setup.html");
    }
    return page_file("need-token.html");
}

std::optional<HttpAnswer> static_file(const HttpRequest& req, std::string_view path) {
    for (const auto& a : assets()) {
        if (a.path.empty() || a.path != path) continue;
        auto bytes = asset_bytes(a.file);
        if (!bytes) return error_reply(404, "not found");
        if (a.revalidate) return asset_reply(req, a.content_type, *bytes);
        return respond(200, a.content_type, std::string(*bytes));
    }
    return std::nullopt;
}

bool key_matches(const AppState& app, const HttpRequest& req) {
    if (const std::string* t = req.header("X-Token"); t && same_secret(*t, app.web_token)) return true;
    auto c = cookie_value(req, "velmod");
    return c && same_secret(*c, app.web_token);
}

bool only_white_space(std::string_view s) { return velmo_core::text::trim(s).empty(); }

velmo_core::crypto::Hash32 proof_key_bytes(std::string_view page_key) {
    return velmo_core::crypto::hmac_sha256(velmo_core::crypto::as_bytes(page_key),
                                           velmo_core::crypto::as_bytes("velmod page proof"));
}

bool hello_nonce(std::string_view n) {
    if (n.size() != kHelloNonceSize) return false;
    for (char c : n) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The phone code comes from a linked phone: with none linked there is no code to type,
// and the check must not shut the page out of its own settings and of linking a phone.
// The setting stays for the next phone. A list that cannot be read counts as a phone.
bool code_phone_linked(AppState& app) {
    auto peers = app.lock_store()->list_peers();
    return !peers.ok() || !peers->empty();
}

}  // namespace

std::string page_proof_key(std::string_view page_key) { return velmo_core::text::to_hex(proof_key_bytes(page_key)); }

std::string hello_proof(std::string_view page_key, std::string_view nonce, uint16_t port) {
    const auto key = proof_key_bytes(page_key);
    const std::string said = std::string(nonce) + ":" + std::to_string(port);
    return velmo_core::text::to_hex(velmo_core::crypto::hmac_sha256(key, velmo_core::crypto::as_bytes(said)));
}

HttpAnswer hello_reply(const AppState& app, const QueryPairs& query) {
    auto n = query_value(query, "n");
    if (!n || !hello_nonce(*n)) return error_reply(400, "bad nonce");
    return json_reply(200, Json{{"proof", hello_proof(app.web_token, *n, app.config.web_port)}});
}

std::variant<HttpAnswer, Admitted> front_door(AppState& app, const HttpRequest& req) {
    if (!right_host(app, req)) return error_reply(421, "wrong host");

    std::string_view target = req.target;
    std::size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    QueryPairs query = split_query(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));

    if (req.method == "GET") {
        if (path == "/" || path == "/setup") return page(app, req, path, query);
        if (auto file = static_file(req, path)) return std::move(*file);
    }
    if (!path.starts_with("/api/")) return error_reply(404, "not found");

    // Outside the key check on purpose: a page that has lost its daemon asks this without
    // cookies before it sends the key again (see hello_reply). It answers from the page key
    // and the port alone: a fixed-size nonce, one HMAC, nothing kept, nothing else told.
    // Another site's GET is refused as every GET of the API is.
    if (req.method == "GET" && path == "/api/hello") {
        return not_from_our_page(req) ? error_reply(403, kCrossSite) : hello_reply(app, query);
    }

    if (!key_matches(app, req)) return error_reply(401, "missing or wrong key");

    const std::string* phone = req.header("X-Phone");
    current_phone() = phone ? clean_phone_header(*phone) : std::nullopt;

    if (req.method == "GET") {
        // Other pages of this computer share the key cookie's site, and some GET routes
        // change state: a browser's GET from another site is refused like a POST.
        if (not_from_our_page(req)) return error_reply(403, kCrossSite);
        return Admitted{std::string(path), std::move(query), false};
    }
    if (req.method != "POST") return error_reply(405, "method not allowed");
    if (const std::string* origin = req.header("Origin"); origin && !right_origin(app, *origin)) {
        return error_reply(403, kCrossSite);
    }
    if (!has_x_velmod(req)) return error_reply(403, kCrossSite);
    return Admitted{std::string(path), std::move(query), true};
}

HttpAnswer serve_admitted(AppState& app, const HttpRequest& req, const Admitted& admitted) {
    const bool upload = admitted.post && admitted.path == "/api/upload";
    Json body = nullptr;
    if (admitted.post && !upload) {
        auto bytes = req.read_body ? req.read_body(kBodyLimit) : std::optional<std::string>(std::string());
        if (!bytes || velmo_core::text::repair_utf8(*bytes) != *bytes) return error_reply(400, "unreadable body");
        if (!only_white_space(*bytes)) {
            body = Json::parse(*bytes, nullptr, false);
            if (body.is_discarded()) return error_reply(400, "bad json");
        }
    }

    bool mfa_pending = false;
    const bool mfa_on = mfa_enabled(app.config.home);
    if (mfa_on) {
        auto session = cookie_value(req, "velmod_s");
        const std::string* token = req.header("X-Token");
        mfa_pending = !(session && app.sessions.contains(*session)) &&
                      !(token && same_secret(*token, app.web_token)) && code_phone_linked(app);
    }

    if (upload) return handle_upload(app, req, admitted.query, mfa_pending);

    ApiRequest api{admitted.post ? Method::Post : Method::Get, admitted.path, admitted.query, std::move(body),
                   mfa_pending, mfa_on};
    return answer_of(dispatch_api(app, api));
}

HttpAnswer handle_request(AppState& app, const HttpRequest& req) {
    auto first = front_door(app, req);
    if (auto* answer = std::get_if<HttpAnswer>(&first)) return std::move(*answer);
    return serve_admitted(app, req, std::get<Admitted>(first));
}

}  // namespace velmo_desktop::web
