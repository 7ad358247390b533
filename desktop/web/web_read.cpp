// The request readers of our own: query text, cookies, headers, secrets and bodies.
#include <limits>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "desktop/web/web.hpp"
#include "platform/files.hpp"
#include "platform/per_thread.hpp"

namespace velmo_desktop::web {

namespace {

// The first header of that name wins. The pointer leads into `headers`, so it holds only while
// that list is alive and unchanged; null means the header is absent.
const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (same_header_name(n, name)) return &v;
    }
    return nullptr;
}

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Only A to Z are folded, whatever the locale, so "X-PHONE" equals "x-phone" and other bytes
    // must match exactly. The size check above lets one index serve both names.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

const std::string* HttpRequest::header(std::string_view name) const { return find_header(headers, name); }
const std::string* HttpAnswer::header(std::string_view name) const { return find_header(headers, name); }

std::string percent_decode(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < t.size() && velmo_core::text::hex_digit(t[i + 1]) >= 0 && velmo_core::text::hex_digit(t[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. A "%" without two hex digits after it, as
            // in "5%" or "%zz", falls to the branch below and stays as it is.
            out += static_cast<char>(velmo_core::text::hex_digit(t[i + 1]) * 16 + velmo_core::text::hex_digit(t[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // The repair waits until every escape is decoded, because one character may arrive as several
    // escapes whose single bytes are not valid UTF-8.
    return velmo_core::text::repair_utf8(out);
}

QueryPairs split_query(std::string_view query) {
    QueryPairs out;
    std::size_t start = 0;
    // The last piece sets `start` to size + 1, which ends the loop. An empty query, or one ending
    // in "&", makes a pass with an empty piece, which is skipped.
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view piece = query.substr(start, amp - start);
        if (!piece.empty()) {
            std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(percent_decode(piece), std::string());
            } else {
                // The split is at the first "=" and comes before decoding: "a=b=c" gives "a" and
                // "b=c", and an escaped "%26" or "%3D" stays inside its value.
                out.emplace_back(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
            }
        }
        start = amp + 1;
    }
    return out;
}

// With a repeated key the first pair wins. A key given without a value returns empty text, which
// differs from none.
std::optional<std::string> query_value(const QueryPairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs) {
        if (k == key) return v;
    }
    return std::nullopt;
}

std::optional<int64_t> parse_query_i64(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The negative range reaches one further than the positive one, so 9223372036854775808 is
    // allowed only after a minus sign.
    auto v = velmo_core::text::parse_digits(t, negative ? kMax + 1 : kMax);
    if (!v) return std::nullopt;
    // That one magnitude does not fit in int64_t before it is negated, so it is answered directly
    // with the minimum.
    if (negative) return *v == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*v);
    return static_cast<int64_t>(*v);
}

std::optional<uint64_t> parse_query_u64(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    return velmo_core::text::parse_digits(t, std::numeric_limits<uint64_t>::max());
}

std::optional<std::string> cookie_value(const HttpRequest& req, std::string_view name) {
    const std::string* cookies = req.header("Cookie");
    if (!cookies) return std::nullopt;
    std::string_view rest = *cookies;
    while (true) {
        std::size_t semi = rest.find(';');
        std::string_view piece = velmo_core::text::trim(rest.substr(0, semi));
        // The "=" must follow the name at once, so looking for "velmod_s" passes over
        // "velmod_s2=x". The value is returned as sent, without percent decoding, and may be
        // empty.
        if (piece.size() > name.size() && piece.substr(0, name.size()) == name && piece[name.size()] == '=') {
            return std::string(piece.substr(name.size() + 1));
        }
        if (semi == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semi + 1);
    }
}

bool same_secret(std::string_view a, std::string_view b) {
    return velmo_core::crypto::equal(velmo_core::crypto::as_bytes(a), velmo_core::crypto::as_bytes(b));
}

// Only the header's presence counts; its value is not read.
bool has_x_velmod(const HttpRequest& req) { return req.header("X-Velmod") != nullptr; }

std::optional<std::string> clean_phone_header(std::string_view value) {
    std::string out;
    for (char c : value) {
        // The limit counts kept characters, not those read: "ab-12" becomes "ab12" and uses four
        // of the 64.
        if (out.size() == 64) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// The reference lets the caller assign the value for its own thread. It stays there until assigned
// again, so a thread that serves several requests must set or clear it for each.
std::optional<std::string>& current_phone() {
    return velmo_platform::per_thread<std::optional<std::string>>([] { return std::optional<std::string>(); });
}

bool mfa_enabled(const fs::path& home) { return velmo_platform::files::exists(home / "mfa.on"); }

std::optional<std::string> body_text(const Json& body, std::string_view key) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<int64_t> body_int(const Json& body, std::string_view key) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    // The JSON library counts unsigned numbers as integers too, so the second test leaves only
    // signed ones here. A fraction, even 5.0, matches neither branch and gives none.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<uint64_t>();
        // A larger value would turn negative in the cast, so it counts as no number.
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    }
    return std::nullopt;
}

// Empty text gives false, so a caller that needs digits must check the length as well.
bool has_non_hex(std::string_view t) {
    for (char c : t) {
        if (velmo_core::text::hex_digit(c) < 0) return true;
    }
    return false;
}

}  // namespace velmo_desktop::web
