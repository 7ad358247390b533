// Every answer of the page server and its security headers.
#include <array>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/text.hpp"
#include "desktop/web/web.hpp"
#include "desktop/web/web_files.hpp"

namespace velmo_desktop::web {

namespace text = velmo_core::text;

namespace {

// The content types a file is shown inline with; anything else is a download.
constexpr std::array<std::string_view, 13> kInlineTypes = {
    "image/jpeg", "image/png",  "image/gif", "image/webp", "image/bmp", "video/mp4",      "video/webm",
    "audio/mpeg", "audio/mp4", "audio/ogg", "audio/aac",  "audio/amr", "application/pdf",
};

}  // namespace

Header header(std::string name, std::string value) { return {std::move(name), std::move(value)}; }

// Bytes that are not valid UTF-8 are replaced in the output; with the library's default handler
// they would throw while the answer is being built.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Puts the security headers on the answer. `extra` can replace two of the defaults, Cache-Control
// and Content-Security-Policy; its other headers are added after the fixed six.
HttpAnswer respond(uint16_t status, std::string_view content_type, std::string body, Headers extra) {
    std::string cache = "no-store";
    std::string policy(kPagePolicy);
    // The flags make the first header of each name win when `extra` holds it twice.
    bool have_cache = false, have_policy = false;
    for (const auto& h : extra) {
        if (!have_cache && same_header_name(h.first, "Cache-Control")) cache = h.second, have_cache = true;
        if (!have_policy && same_header_name(h.first, "Content-Security-Policy")) policy = h.second, have_policy = true;
    }
    HttpAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.headers.reserve(6 + extra.size());
    a.headers.emplace_back("Content-Type", std::string(content_type));
    a.headers.emplace_back("Cache-Control", std::move(cache));
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("X-Frame-Options", "DENY");
    a.headers.emplace_back("Referrer-Policy", "no-referrer");
    a.headers.emplace_back("Content-Security-Policy", std::move(policy));
    for (auto& h : extra) {
        // These two values are already in the answer, and a second copy would send the header
        // twice.
        if (same_header_name(h.first, "Cache-Control") || same_header_name(h.first, "Content-Security-Policy")) continue;
        a.headers.push_back(std::move(h));
    }
    return a;
}

HttpAnswer error_reply(uint16_t status, std::string_view text) {
    return json_reply(status, Json{{"error", std::string(text)}});
}

HttpAnswer json_reply(uint16_t status, const Json& value) { return respond(status, kJsonType, dump(value)); }

uint32_t asset_hash(std::string_view bytes) {
    uint32_t h = 0;
    // The sum wraps at 32 bits: "ab" gives 97 * 31 + 98 = 3105. Reading bytes as unsigned keeps
    // those above 127 from counting as negative. This only tells asset contents apart and is no
    // cryptographic hash.
    for (unsigned char b : bytes) h = h * 31 + b;
    return h;
}

std::string entity_tag(std::string_view bytes) {
    // The double quotes are part of the tag. The version is in it, so a new version changes the
    // tag of an asset whose bytes stayed the same.
    return fmt::format("\"{}-{}-{}\"", app::kVersion, bytes.size(), asset_hash(bytes));
}

HttpAnswer asset_reply(const HttpRequest& req, std::string_view content_type, std::string_view bytes) {
    std::string tag = entity_tag(bytes);
    // The browser may list several tags separated by commas. Each is trimmed and compared whole,
    // quotes included; one match is enough to answer without the bytes.
    if (const std::string* inm = req.header("If-None-Match")) {
        std::string_view rest = *inm;
        while (true) {
            std::size_t comma = rest.find(',');
            std::string_view piece = rest.substr(0, comma);
            while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
            while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
            if (piece == tag) {
                // Built by hand, not through `respond`, because a 304 has no body and the browser
                // goes on using its stored copy.
                HttpAnswer a;
                a.status = 304;
                a.headers = {{"ETag", tag}, {"Cache-Control", "no-cache"}};
                return a;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // "no-cache" lets the browser keep the asset but makes it ask again before each use. The
    // default "no-store" would leave it no copy to ask about, and the tag would serve nothing.
    return respond(200, content_type, std::string(bytes), {{"ETag", tag}, {"Cache-Control", "no-cache"}});
}

std::string clean_download_name(std::string_view text, std::size_t limit) {
    std::string out;
    for (char c : text) {
        if (out.size() == limit) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
            c == '.' || c == '_') {
            out += c;
        }
    }
    return out;
}

// The header carries the name twice: a plain ASCII form in `filename`, and the full one in
// `filename*` for browsers that read it.
std::string download_disposition(std::string_view kind, std::string_view name) {
    // Every character of the name is looked at; it is cut by bytes once it is clean, its
    // extension kept (cut_file_name).
    constexpr std::size_t kLimit = std::numeric_limits<std::size_t>::max();
    // A name that would start with "." (a hidden file, or the extension alone once the rest
    // is gone) is given one.
    auto named = [](std::string s) {
        if (s.empty()) return std::string("attachment");
        return s.front() == '.' ? "attachment" + s : s;
    };
    std::string ascii(text::trim(clean_download_name(name, kLimit)));
    // For "фото.jpg" the filter leaves ".jpg", which becomes "attachment.jpg" here, while `whole`
    // below keeps the original letters.
    ascii = named(cut_file_name(ascii, kAsciiDownloadNameBytes));

    // The whole name, without what must not reach a file name or a header: controls, the
    // line and paragraph separators, the direction controls (they make a name read other
    // than it is) and path separators.
    std::string whole;
    // The loop has no step of its own: `next_char` moves `i` past the character it reads, which
    // may take several bytes.
    for (std::size_t i = 0; i < name.size();) {
        const char32_t c = text::next_char(name, i);
        if (text::is_line_control(c) || c == '/' || c == '\\') continue;
        text::append_char(whole, c);
    }
    whole = std::string(text::trim(whole));
    // A name such as "/" has nothing left, so the ASCII form, which is never empty, stands in.
    whole = whole.empty() ? ascii : named(cut_file_name(whole, kDownloadNameBytes));
    // Percent-encoded UTF-8: only letters, digits and "-._~" stand as they are.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : whole) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            // The byte is written as its high and low four bits: "é" is C3 A9 in UTF-8 and becomes
            // "%C3%A9". `c` is unsigned, so the shift gives an index from 0 to 15.
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    // The ASCII name needs no escaping between its quotes, since the filter dropped quotes and
    // backslashes.
    return fmt::format("{}; filename=\"{}\"; filename*=UTF-8''{}", kind, ascii, encoded);
}

// The file is opened and measured before any headers are built, so a failure there is still
// answered as a 500 with the system's message.
HttpAnswer disk_file_reply(std::string_view content_type, std::string_view name, const fs::path& path) {
    auto failed = [](const std::error_code& ec) { return error_reply(500, ec.message()); };
    std::error_code ec;
    auto body = std::make_shared<FileBody>();
    body->file = velmo_platform::files::open(path, velmo_platform::files::Open::read, ec);
    if (!body->file.is_open()) return failed(ec);
    auto size = body->file.size(ec);
    if (!size) return failed(ec);
    body->size = *size;
    if (body->size > kFilePiece) {
        // A larger file is not read here. The headers come from `file_reply` with an empty body,
        // and the open file travels with the answer in `a.file`.
        HttpAnswer a = file_reply(content_type, name, std::string());
        a.file = std::move(body);
        return a;
    }
    // One piece at most: its bytes are the body.
    std::string bytes(body->size, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One read may return fewer bytes than asked for, so each pass continues at `done` until
        // the buffer is full or the file ends.
        const std::size_t n = body->file.read_at(
            {reinterpret_cast<uint8_t*>(bytes.data()) + done, bytes.size() - done}, done, ec);
        if (ec) return failed(ec);
        if (n == 0) break;  // shorter than when it was opened
        done += n;
    }
    // Drops the zero bytes the reads did not fill, so a file that shrank is sent at its real
    // length.
    bytes.resize(done);
    return file_reply(content_type, name, std::move(bytes));
}

HttpAnswer file_reply(std::string_view content_type, std::string_view name, std::string bytes) {
    bool show = false;
    // The match is exact, so "image/svg+xml" or a type with parameters after it is sent as a plain
    // binary download.
    for (auto t : kInlineTypes) show = show || t == content_type;
    // A file from a phone or the disk is never allowed to run script in the page's origin.
    return respond(200, show ? content_type : "application/octet-stream", std::move(bytes),
                   {{"Content-Disposition", download_disposition(show ? "inline" : "attachment", name)},
                    {"Cache-Control", "private, max-age=86400"},
                    {"Content-Security-Policy", "sandbox; " + std::string(kPagePolicy)}});
}

ApiReply ApiReply::error(uint16_t status, std::string_view text) {
    return json(status, Json{{"error", std::string(text)}});
}

// Whatever the reply held before is discarded, its kind and status included.
void error_body(ApiReply& reply, std::string_view text) { reply = ApiReply::error(400, text); }

// The visitor moves texts and bytes out of its own copy of the reply. It needs one overload for
// each kind the reply can hold, or the visit does not compile.
HttpAnswer answer_of(ApiReply reply) {
    struct Visit {
        HttpAnswer operator()(ApiReply::JsonBody& r) const { return json_reply(r.status, r.value); }
        HttpAnswer operator()(ApiReply::Svg& r) const { return respond(200, "image/svg+xml", std::move(r.text)); }
        // This text is already JSON; passing it through `dump` would turn it into a quoted string.
        HttpAnswer operator()(ApiReply::JsonText& r) const { return respond(200, kJsonType, std::move(r.text)); }
        HttpAnswer operator()(ApiReply::JsonWithSession& r) const {
            return respond(r.status, kJsonType, dump(r.value),
                           {{"Set-Cookie", "velmod_s=" + r.session + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" +
                                               std::to_string(kKeyCookieMaxAge)}});
        }
        HttpAnswer operator()(ApiReply::File& r) const { return file_reply(r.content_type, r.name, std::move(r.bytes)); }
        // The disk is first touched here, so this kind can still end as a 500.
        HttpAnswer operator()(ApiReply::DiskFile& r) const { return disk_file_reply(r.content_type, r.name, r.path); }
    };
    return std::visit(Visit{}, reply.value);
}

}  // namespace velmo_desktop::web
