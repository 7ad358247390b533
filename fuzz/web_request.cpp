// Reads arbitrary bytes as a request head, the way the front door reads one: the first
// line is "METHOD TARGET", each further line "Name: value". The query, cookie and header
// readers and the checks before the body must never fail, and what they give back must
// hold to their rules.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "desktop/web/web.hpp"

namespace web = velmo_desktop::web;

namespace {

velmo_desktop::app::AppState& app() {
    static auto* a = [] {
        auto* s = new velmo_desktop::app::AppState();
        s->config.web_port = 47822;
        s->web_token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
        return s;
    }();
    return *a;
}

void check(bool ok) {
    if (!ok) std::abort();
}

bool valid_utf8(std::string_view s) { return velmo_core::text::repair_utf8(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    web::HttpRequest req;
    std::size_t eol = in.find('\n');
    std::string_view first = in.substr(0, eol);
    std::size_t sp = first.find(' ');
    req.method = std::string(first.substr(0, sp));
    req.target = sp == std::string_view::npos ? "" : std::string(first.substr(sp + 1));
    std::string_view rest = eol == std::string_view::npos ? std::string_view{} : in.substr(eol + 1);
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }

    std::string_view target = req.target;
    std::size_t q = target.find('?');
    auto pairs = web::split_query(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
    for (const auto& [k, v] : pairs) {
        check(valid_utf8(k) && valid_utf8(v));
        (void)web::parse_query_i64(v);
        if (auto u = web::parse_query_u64(v)) check(!v.empty());
    }
    (void)web::query_value(pairs, "l");
    check(valid_utf8(web::percent_decode(in)));

    for (const char* name : {"velmod", "velmod_s"}) {
        if (auto c = web::cookie_value(req, name)) check(c->find(';') == std::string::npos);
    }
    for (const auto& [name, value] : req.headers) {
        if (auto phone = web::clean_phone_header(value)) {
            check(!phone->empty() && phone->size() <= 64);
            for (char c : *phone) check(std::isalnum(static_cast<unsigned char>(c)) != 0);
        }
    }

    // Whether the request carries the page key (as the front door reads it).
    const std::string* token = req.header("X-Token");
    auto cookie = web::cookie_value(req, "velmod");
    const bool keyed = (token && *token == app().web_token) || (cookie && *cookie == app().web_token);

    auto verdict = web::front_door(app(), req);
    if (auto* answer = std::get_if<web::HttpAnswer>(&verdict)) {
        check(answer->status >= 200 && answer->status < 500);
        if (answer->status != 304) check(answer->header("X-Content-Type-Options") != nullptr);
        // Without the key, the only API answer that is not a refusal is the daemon's proof to
        // its pages, and it tells nothing else.
        if (!keyed && answer->status < 300 && target.substr(0, q).starts_with("/api/")) {
            check(answer->body.size() == 76 && answer->body.starts_with("{\"proof\":\"") && answer->body.ends_with("\"}"));
            check(answer->header("Set-Cookie") == nullptr);
        }
    } else {
        check(std::get<web::Admitted>(verdict).path.starts_with("/api/"));
        check(keyed);
    }
    return 0;
}
