// Replies: the security headers, JSON answers, assets with entity tags, file answers.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/text.hpp"
#include "desktop/web/web.hpp"

namespace {

namespace web = velmo_desktop::web;
namespace text = velmo_core::text;
using web::Headers;

// Built from the constant itself, so an edit to the policy text needs no change here: the header
// test checks that the policy is sent whole and in its place, not what it says.
const std::string kPolicy(web::kPagePolicy);

TEST(Respond, HeadersInOrder) {
    // The extras hold the same header twice in different case. The first one, "cache-control",
    // sets the value in the standard Cache-Control slot under the standard spelling, the later "x"
    // is dropped, and X-One, which has no standard slot, goes to the end.
    auto a = web::respond(201, "text/plain", "hi", {{"X-One", "1"}, {"cache-control", "no-cache"}, {"Cache-Control", "x"}});
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.body, "hi");
    EXPECT_EQ(a.headers, (Headers{{"Content-Type", "text/plain"},
                                  {"Cache-Control", "no-cache"},
                                  {"X-Content-Type-Options", "nosniff"},
                                  {"X-Frame-Options", "DENY"},
                                  {"Referrer-Policy", "no-referrer"},
                                  {"Content-Security-Policy", kPolicy},
                                  {"X-One", "1"}}));
}

TEST(Respond, ErrorAndJson) {
    auto e = web::error_reply(404, "not found");
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.body, R"({"error":"not found"})");
    // The lookup ignores case: the lower-case name must find the header that respond writes as
    // "Content-Type".
    EXPECT_EQ(*e.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(*e.header("Cache-Control"), "no-store");
    // Keys in byte order, compact, invalid UTF-8 replaced.
    auto j = web::json_reply(200, web::Json{{"b", 1}, {"a", "x\xff"}, {"B", nullptr}});
    // Upper case sorts first in byte order (B is 0x42, a is 0x61), so the input order b, a, B
    // comes out as B, a, b. The stray byte FF becomes EF BF BD, which is U+FFFD in UTF-8.
    EXPECT_EQ(j.body, "{\"B\":null,\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
}

TEST(Assets, EntityTag) {
    // Worked by hand, multiplying by 31 for each byte: 97*31*31 + 98*31 + 99 = 93217 + 3038 + 99 =
    // 96354.
    EXPECT_EQ(web::asset_hash("abc"), 96354u);
    // The tag is a fixed prefix, the body's length in bytes and its asset_hash, with the double
    // quotes as part of the value. An empty body gives 0 for both numbers.
    EXPECT_EQ(web::entity_tag("abc"), "\"1.14.0-3-96354\"");
    EXPECT_EQ(web::entity_tag(""), "\"1.14.0-0-0\"");
}

// nullopt leaves the header out altogether, which is not the same request as one with an empty
// If-None-Match.
web::HttpRequest with_inm(std::optional<std::string> inm) {
    web::HttpRequest r;
    if (inm) r.headers.emplace_back("If-None-Match", *inm);
    return r;
}

TEST(Assets, NotModifiedOnlyForTheExactTag) {
    const std::string tag = web::entity_tag("body {}");
    struct Case {
        std::optional<std::string> inm;
        int status;
    };
    // A 304 needs the strong tag itself, alone or as one item of a comma-separated list with
    // spaces around it. The weak form W/ and "*" both get the full body. The last case has the
    // right length, 7 for "body {}", but another hash, so length alone must not match.
    for (const auto& [inm, status] : {Case{std::nullopt, 200}, Case{tag, 304}, Case{"\"x\", " + tag + " ,\"y\"", 304},
                                      Case{"W/" + tag, 200}, Case{"*", 200}, Case{"\"1.14.0-7-0\"", 200}}) {
        auto a = web::asset_reply(with_inm(inm), "text/css; charset=utf-8", "body {}");
        EXPECT_EQ(a.status, status) << inm.value_or("(none)");
        if (status == 304) {
            // Bodiless, with exactly these two headers and none of the security headers.
            EXPECT_EQ(a.body, "");
            EXPECT_EQ(a.headers, (Headers{{"ETag", tag}, {"Cache-Control", "no-cache"}}));
        } else {
            EXPECT_EQ(a.body, "body {}");
            EXPECT_EQ(*a.header("ETag"), tag);
            EXPECT_EQ(*a.header("Cache-Control"), "no-cache");
            EXPECT_EQ(*a.header("X-Frame-Options"), "DENY");
            // header() gives back a single value and would hide a duplicate, so the list is
            // counted: the asset's no-cache has to replace the default Cache-Control, not stand
            // beside it.
            int caches = 0;
            for (const auto& h : a.headers) caches += h.first == "Cache-Control";
            EXPECT_EQ(caches, 1);
        }
    }
}

// The stated type is compared exactly, so a different case (image/PNG) or an added parameter
// (image/jpeg; charset=x) is enough to turn an image into a download. A refused type is also sent
// as application/octet-stream, so the stated one does not reach the browser.
TEST(Files, InlineOrDownload) {
    struct Case {
        const char* type;
        const char* sent_type;
        const char* disposition;
    };
    const Case cases[] = {
        {"image/png", "image/png", "inline; filename=\"f.bin\"; filename*=UTF-8''f.bin"},
        {"application/pdf", "application/pdf", "inline; filename=\"f.bin\"; filename*=UTF-8''f.bin"},
        {"image/PNG", "application/octet-stream", "attachment; filename=\"f.bin\"; filename*=UTF-8''f.bin"},
        {"text/plain", "application/octet-stream", "attachment; filename=\"f.bin\"; filename*=UTF-8''f.bin"},
        {"image/jpeg; charset=x", "application/octet-stream", "attachment; filename=\"f.bin\"; filename*=UTF-8''f.bin"},
        // Never shown inline in the page's origin, whatever the stated type.
        {"image/svg+xml", "application/octet-stream", "attachment; filename=\"f.bin\"; filename*=UTF-8''f.bin"},
        {"text/html", "application/octet-stream", "attachment; filename=\"f.bin\"; filename*=UTF-8''f.bin"},
    };
    for (const auto& c : cases) {
        auto a = web::file_reply(c.type, "f.bin", "data");
        EXPECT_EQ(*a.header("Content-Type"), c.sent_type) << c.type;
        EXPECT_EQ(*a.header("Content-Disposition"), c.disposition) << c.type;
        EXPECT_EQ(*a.header("Cache-Control"), "private, max-age=86400");
        EXPECT_EQ(*a.header("X-Content-Type-Options"), "nosniff");
    }
}

// A file reply never runs script in the page's origin: it is sandboxed.
TEST(Files, AlwaysSandboxed) {
    // One type that is shown inline and two that are sent as downloads, so that the sandbox is
    // seen not to depend on that choice.
    for (const char* type : {"image/png", "text/html", "image/svg+xml"}) {
        auto a = web::file_reply(type, "x", "<script>alert(1)</script>");
        const std::string& csp = *a.header("Content-Security-Policy");
        // rfind from position 0 can match at the very start and nowhere else, so sandbox has to be
        // the first directive.
        EXPECT_EQ(csp.rfind("sandbox;", 0), 0u) << csp;
        int policies = 0;
        for (const auto& h : a.headers) policies += h.first == "Content-Security-Policy";
        EXPECT_EQ(policies, 1);
    }
}

// A download's name: in ASCII for old clients, and whole (UTF-8, percent-encoded) beside it,
// header-safe either way, and cut by bytes to what a browser and a file system take, its
// extension kept.
TEST(Files, DownloadNames) {
    // Repeats a whole string, because the std::string fill constructor repeats one char and these
    // characters take several bytes.
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // The limit counts bytes before percent-encoding: 10 + 60*2 + 16 = 146 is under 200, so this
    // name stays whole although its encoded form is far longer than 200 characters.
    const std::string greek_60 = times("\xCE\xA9", 60), greek_60_encoded = times("%CE%A9", 60);
    // 62*4 + 4 = 252 bytes is over 200. The extension takes 4, and the 196 left hold 49 emoji of 4
    // bytes each.
    const std::string emoji_62 = times("\xF0\x9F\x98\x80", 62), emoji_49_encoded = times("%F0%9F%98%80", 49);
    EXPECT_EQ(web::clean_download_name("r\xC3\xA9sum\xC3\xA9 5/6.pdf", 80), "rsum 56.pdf");
    EXPECT_EQ(web::clean_download_name(std::string(200, 'a'), 80), std::string(80, 'a'));
    EXPECT_EQ(web::clean_download_name("a\"b\r\nc", 80), "abc");
    // ascii is the fallback in filename, encoded the whole name in filename*. If nothing is left
    // before the extension, "attachment" stands in for it, in each form separately. A cut keeps
    // the extension but not the end of the stem: "History - ", 70 letters and the date make 96
    // bytes, so the fallback becomes 10 + 67 + 3 = 80 and loses the date. One literal below is
    // split before "FDP" because F is a hex digit and would be read as part of the \xAE escape.
    struct Case {
        std::string name, ascii, encoded;
    } cases[] = {
        {"r\xC3\xA9sum\xC3\xA9 5/6.pdf", "rsum 56.pdf", "r%C3%A9sum%C3%A9%2056.pdf"},
        {"\xC3\xA9/\\:", "attachment", "%C3%A9%3A"},
        // "Ζωή 😀.png"
        {"\xCE\x96\xCF\x89\xCE\xAE \xF0\x9F\x98\x80.png", "attachment.png", "%CE%96%CF%89%CE%AE%20%F0%9F%98%80.png"},
        // "History - Ζωή Zoë 日本 - 2026-12-17.md"
        {"History - \xCE\x96\xCF\x89\xCE\xAE Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC - 2026-12-17.md",
         "History -  Zo  - 2026-12-17.md",
         "History%20-%20%CE%96%CF%89%CE%AE%20Zo%C3%AB%20%E6%97%A5%E6%9C%AC%20-%202026-12-17.md"},
        {"\xE6\x97\xA5\xE6\x9C\xAC.md", "attachment.md", "%E6%97%A5%E6%9C%AC.md"},
        {"a\"b\r\nc;d", "abcd", "a%22bc%3Bd"},
        // Direction controls and separators would make the name read other than it is.
        {"invoice\xE2\x80\xAEgpj.exe\xE2\x80\xA8", "invoicegpj.exe", "invoicegpj.exe"},
        {"\xE2\x81\xA6x\xE2\x80\x8F\xC2\x85y\x7F.txt", "xy.txt", "xy.txt"},
        // The Arabic letter mark too, beside an override and an isolate.
        {"inv\xD8\x9Cice\xE2\x80\xAE" "FDP.exe\xE2\x81\xA6x", "inviceFDP.exex", "inviceFDP.exex"},
        // Cut by bytes (80 in ASCII, 200 of UTF-8 whole), the extension kept.
        {std::string(200, 'a'), std::string(80, 'a'), std::string(200, 'a')},
        {std::string(300, 'a') + ".png", std::string(76, 'a') + ".png", std::string(196, 'a') + ".png"},
        {"History - " + std::string(70, 'a') + " - 2026-12-17.md", "History - " + std::string(67, 'a') + ".md",
         "History%20-%20" + std::string(70, 'a') + "%20-%202026-12-17.md"},
        {"History - " + greek_60 + " - 2026-12-17.md", "History -  - 2026-12-17.md",
         "History%20-%20" + greek_60_encoded + "%20-%202026-12-17.md"},
        {emoji_62 + ".png", "attachment.png", emoji_49_encoded + ".png"},
        {"", "attachment", "attachment"},
        {" .hidden ", "attachment.hidden", "attachment.hidden"},
        {"\xFF.txt", "attachment.txt", "%EF%BF%BD.txt"},
    };
    // 100 characters of 3 bytes with no extension: 200 / 3 leaves 66 whole ones (198 bytes), as a
    // cut must not fall inside a character.
    const std::string cjk = times("\xE6\x97\xA5", 100), cjk_66 = times("%E6%97%A5", 66);
    for (const auto& c : cases)
        EXPECT_EQ(web::download_disposition("attachment", c.name),
                  "attachment; filename=\"" + c.ascii + "\"; filename*=UTF-8''" + c.encoded)
            << c.name;
    EXPECT_EQ(web::download_disposition("inline", cjk), "inline; filename=\"attachment\"; filename*=UTF-8''" + cjk_66);
    // The whole name drops what a log line escapes (one list for both) and the path
    // separators, and keeps every other character.
    for (char32_t c = 1; c < 0x3000; ++c) {
        std::string one;
        text::append_char(one, c);
        // The backslash is left out here because it is dropped as a path separator, whatever
        // escape_outside makes of it.
        const bool escaped = c != '\\' && text::escape_outside(one) != one;
        const std::string sent = web::download_disposition("attachment", "a" + one + "b");
        // filename* comes last, so the ending shows the whole name, not the fallback: exactly "ab"
        // means the character between the two letters was dropped, and a kept one would stand
        // there, plain or percent-encoded.
        EXPECT_EQ(sent.ends_with("filename*=UTF-8''ab"), escaped || c == '/' || c == '\\')
            << std::hex << static_cast<uint32_t>(c) << ": " << sent;
    }
    // What a file reply sends, for every name above: printable ASCII only, and the fallback's
    // two quotes the only ones.
    for (const auto& c : cases) {
        // Copied into a string of its own, since the reply is a temporary that is gone at the end
        // of this statement.
        const std::string sent = *web::file_reply("image/png", c.name, "x").header("Content-Disposition");
        EXPECT_TRUE(sent.starts_with("inline; filename=\"")) << sent;
        // A quote let through from the name would end the filename value early and turn the rest
        // of the name into header parameters.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), '"'), 2) << sent;
        // Both bounds matter: a byte of 0x80 or more fails the first test where char is signed and
        // the second where it is unsigned.
        for (char ch : sent) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << sent;
    }
}

TEST(ApiReplies, ToHttp) {
    auto svg = web::answer_of({web::ApiReply::Svg{"<svg/>"}});
    EXPECT_EQ(*svg.header("Content-Type"), "image/svg+xml");
    auto session = web::answer_of({web::ApiReply::JsonWithSession{200, web::Json{{"ok", true}}, "abc"}});
    // The session travels in the cookie and is absent from the JSON body checked next. Max-Age is
    // 365 days: 365 * 86400 = 31536000.
    EXPECT_EQ(*session.header("Set-Cookie"), "velmod_s=abc; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000");
    EXPECT_EQ(session.body, R"({"ok":true})");
    auto err = web::ApiReply::ok({});
    // error_body rewrites the reply in place, so one that began as ok must come out with both the
    // error text and status 400.
    web::error_body(err, "bad");
    EXPECT_EQ(web::answer_of(err).body, R"({"error":"bad"})");
    EXPECT_EQ(web::answer_of(err).status, 400);
}

}  // namespace
