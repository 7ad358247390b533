// Replies: the security headers, JSON answers, assets with entity tags, file answers.
#include <gtest/gtest.h>

#include "desktop/web/web.hpp"

namespace {

namespace web = velmo_desktop::web;
using web::Headers;

const std::string kPolicy(web::kPagePolicy);

TEST(Respond, HeadersInOrder) {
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
    EXPECT_EQ(*e.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(*e.header("Cache-Control"), "no-store");
    // Keys in byte order, compact, invalid UTF-8 replaced.
    auto j = web::json_reply(200, web::Json{{"b", 1}, {"a", "x\xff"}, {"B", nullptr}});
    EXPECT_EQ(j.body, "{\"B\":null,\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
}

TEST(Assets, EntityTag) {
    EXPECT_EQ(web::asset_hash("abc"), 96354u);
    EXPECT_EQ(web::entity_tag("abc"), "\"1.14.0-3-96354\"");
    EXPECT_EQ(web::entity_tag(""), "\"1.14.0-0-0\"");
}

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
            int caches = 0;
            for (const auto& h : a.headers) caches += h.first == "Cache-Control";
            EXPECT_EQ(caches, 1);
        }
    }
}

TEST(Files, InlineOrDownload) {
    struct Case {
        const char* type;
        const char* sent_type;
        const char* disposition;
    };
    const Case cases[] = {
        {"image/png", "image/png", "inline; filename=\"f.bin\""},
        {"application/pdf", "application/pdf", "inline; filename=\"f.bin\""},
        {"image/PNG", "application/octet-stream", "attachment; filename=\"f.bin\""},
        {"text/plain", "application/octet-stream", "attachment; filename=\"f.bin\""},
        {"image/jpeg; charset=x", "application/octet-stream", "attachment; filename=\"f.bin\""},
        // Never shown inline in the page's origin, whatever the stated type.
        {"image/svg+xml", "application/octet-stream", "attachment; filename=\"f.bin\""},
        {"text/html", "application/octet-stream", "attachment; filename=\"f.bin\""},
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
    for (const char* type : {"image/png", "text/html", "image/svg+xml"}) {
        auto a = web::file_reply(type, "x", "<script>alert(1)</script>");
        const std::string& csp = *a.header("Content-Security-Policy");
        EXPECT_EQ(csp.rfind("sandbox;", 0), 0u) << csp;
        int policies = 0;
        for (const auto& h : a.headers) policies += h.first == "Content-Security-Policy";
        EXPECT_EQ(policies, 1);
    }
}

TEST(Files, DownloadNames) {
    EXPECT_EQ(web::clean_download_name("r\xC3\xA9sum\xC3\xA9 5/6.pdf", 80), "rsum 56.pdf");
    EXPECT_EQ(*web::file_reply("text/plain", "\xC3\xA9/\\:", "x").header("Content-Disposition"),
              "attachment; filename=\"attachment\"");
    EXPECT_EQ(web::clean_download_name(std::string(200, 'a'), 80), std::string(80, 'a'));
    EXPECT_EQ(web::clean_download_name("a\"b\r\nc", 80), "abc");
}

TEST(ApiReplies, ToHttp) {
    auto svg = web::answer_of({web::ApiReply::Svg{"<svg/>"}});
    EXPECT_EQ(*svg.header("Content-Type"), "image/svg+xml");
    auto session = web::answer_of({web::ApiReply::JsonWithSession{200, web::Json{{"ok", true}}, "abc"}});
    EXPECT_EQ(*session.header("Set-Cookie"), "velmod_s=abc; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000");
    EXPECT_EQ(session.body, R"({"ok":true})");
    auto err = web::ApiReply::ok({});
    web::error_body(err, "bad");
    EXPECT_EQ(web::answer_of(err).body, R"({"error":"bad"})");
    EXPECT_EQ(web::answer_of(err).status, 400);
}

}  // namespace
