// The read views' routes through the dispatcher: query values and their refusals, the
// phone the request names, the file replies with their safe headers, the gates, and a
// broken store answered with neutral values.
#include "desktop/web/web_view_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/tests/app_fixture.hpp"
#include "desktop/web/tests/view_fixture.hpp"
#include "desktop/web/web_media.hpp"
#include "desktop/web/web_phone.hpp"
#include "desktop/web/web_thread.hpp"

namespace {

namespace web = velmo_desktop::web;
namespace fs = std::filesystem;
using velmo_view_test::kPhoneA;
using velmo_view_test::kPhoneB;
using web::ApiReply;
using web::Json;
using web::Method;

// The status and parsed body of a JSON answer. Tests of downloads use reply() instead, since a
// file has no JSON to parse.
struct ViewAnswer {
    uint16_t status = 0;
    Json body;
};

// Joins the app fixture with the seeded conversations. SetUp also opens the identity key, because
// the view routes stay closed without it.
class ViewRoutes : public velmo_test::AppTest, public velmo_view_test::ViewSeed {
protected:
    void SetUp() override {
        AppTest::SetUp();
        seed(*app().lock_store());
        open_key();
    }
    void TearDown() override {
        // The chosen phone lives outside the fixture, so a choice left standing would carry over
        // into the next test.
        web::current_phone().reset();
        AppTest::TearDown();
    }

    ApiReply reply(std::string path, std::string query = {}) { return dispatch(Method::Get, std::move(path), std::move(query)); }
    ViewAnswer get(std::string path, std::string query = {}) {
        auto [status, body] = json_of(reply(std::move(path), std::move(query)));
        return ViewAnswer{status, body};
    }
    // The store is locked for this one call. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    void exec(const std::string& sql) { ASSERT_TRUE(app().lock_store()->db.exec(sql).ok()) << sql; }
    std::string id(int64_t v) { return "id=" + std::to_string(v); }
};

TEST_F(ViewRoutes, IdNeeded) {
    const Json refused = {{"error", "id needed"}};
    for (const char* path : {"/api/thread", "/api/history", "/api/history/export", "/api/media/list",
                             "/api/media/state", "/api/media/get"}) {
        // "%201" decodes to a space and a 1, and the twenty nines do not fit in 64 bits. Neither
        // is trimmed or clamped into a usable id: the routes refuse them just like a missing one.
        for (const char* query : {"", "id=", "id=abc", "id=1.5", "id=%201", "id=99999999999999999999"}) {
            auto a = get(path, query);
            EXPECT_EQ(a.status, 400) << path << "?" << query;
            EXPECT_EQ(a.body, refused) << path << "?" << query;
        }
    }
}

TEST_F(ViewRoutes, ThreadLimitIsA32BitNumber) {
    // A conversation of 60 messages tells the default of 50 from the cap of 20000.
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(app().lock_store()->insert_message([&] {
            velmo_core::NewMessage m;
            m.addresses = {"+1 555 999 0000"};
            m.body = "m" + std::to_string(i);
            m.status = "received";
            m.ts = velmo_view_test::T0 + i;
            return m;
        }()).ok());
    // The first value() unwraps the store's result, the second the optional thread id; the
    // messages inserted above have created the thread.
    const int64_t t = app().lock_store()->thread_id_for_addresses({"+1 555 999 0000"}).value().value();
    struct Case {
        std::string limit;
        std::size_t count;
    };
    // A limit of 0 is raised to 1. "%2B7" decodes to "+7" and counts as 7, but a bare "+" in a
    // query stands for a space, so "+7" is unreadable and gives the default of 50. 4294967295 is
    // the largest unsigned 32-bit number: it is accepted, capped at 20000 and shows all 60
    // messages. One more overflows and gives 50 again, as do negative numbers and text.
    for (const Case& c : {Case{"", 50}, Case{"&limit=0", 1}, Case{"&limit=%2B7", 7}, Case{"&limit=+7", 50}, Case{"&limit=-1", 50},
                          Case{"&limit=x", 50}, Case{"&limit=4294967295", 60}, Case{"&limit=4294967296", 50},
                          Case{"&limit=99999999999", 50}}) {
        auto a = get("/api/thread", id(t) + c.limit);
        ASSERT_EQ(a.status, 200);
        EXPECT_EQ(a.body["messages"].size(), c.count) << c.limit;
    }
    // History: unsigned 64-bit, 200 by default, capped at 20000.
    EXPECT_EQ(get("/api/history", id(t)).body["items"].size(), 60u);
    // The number that /api/thread turns down fits in 64 bits, so it is a valid limit here and
    // merely capped.
    EXPECT_EQ(get("/api/history", id(t) + "&limit=4294967296").body["items"].size(), 60u);
    EXPECT_EQ(get("/api/history", id(t) + "&limit=0").body["items"].size(), 1u);
}

TEST_F(ViewRoutes, AnswersAreTheViews) {
    // The route's answer is fetched before the next line locks the store for the direct call, so
    // the two never need the lock at once.
    const Json page = get("/api/thread", id(chat) + "&limit=6").body;
    EXPECT_EQ(page, web::thread_view(*app().lock_store(), chat, 6));
    // An unknown id gives an empty view that repeats the id, not an error body.
    EXPECT_EQ(get("/api/thread", "id=9999").body.dump(), R"({"addrs":[],"id":9999,"messages":[],"more":false,"title":""})");
    EXPECT_EQ(get("/api/history", id(chat)).body["total"], 10);
    EXPECT_EQ(get("/api/contacts", "q=dinner").body["total"], 2);
    // A q that decodes to blanks filters nothing. The total counts the matches before paging: 5,
    // although at most two contacts are returned.
    EXPECT_EQ(get("/api/contacts", "limit=2&offset=1&filter=noname&q=%20").body["total"], 5);
    EXPECT_EQ(get("/api/contacts", "limit=10000").body["contacts"].size(), 8u);
    // The list is split at commas and its blank pieces are skipped, which leaves "+1 555 010
    // 2030", the number of the seeded chat. Without any number the thread id is null.
    EXPECT_EQ(get("/api/contact/thread", "numbers=%20,%2B1%20555%20010%202030,,").body, (Json{{"thread_id", chat}}));
    EXPECT_EQ(get("/api/contact/thread").body, (Json{{"thread_id", nullptr}}));
}

TEST_F(ViewRoutes, XPhoneChoosesThePhone) {
    // Set directly, in place of a request that names its phone.
    web::current_phone() = kPhoneB;
    // A conversation no phone copied shows the chosen phone's calls; phone A's chat, A's.
    EXPECT_EQ(get("/api/history", id(short_code)).body["calls_known"], false);
    EXPECT_EQ(get("/api/history", id(chat)).body["calls_known"], true);
    EXPECT_EQ(get("/api/contacts").body, (Json{{"contacts", Json::array()}, {"known", false}}));
    // Null means that this phone's calls are not known; a 0 would claim that none was missed. The
    // contacts above make the same distinction with "known": false beside an empty list.
    EXPECT_TRUE(get("/api/stats").body["missed_30d"].is_null());
    web::current_phone() = "ffffffffffffffff";  // not linked: the oldest phone
    EXPECT_EQ(get("/api/history", id(short_code)).body["calls_known"], true);
    EXPECT_EQ(web::resolve_phone(*app().lock_store(), std::nullopt), std::optional<std::string>(kPhoneA));
    // resolve_phone is given a store the caller has locked, resolve_phone_locked the shared store
    // while the test holds no lock. With no phone passed in, the request's choice applies.
    web::current_phone() = kPhoneB;
    EXPECT_EQ(web::resolve_phone_locked(*app().store, std::nullopt), std::optional<std::string>(kPhoneB));
    EXPECT_EQ(web::resolve_phone_locked(*app().store, kPhoneB), std::optional<std::string>(kPhoneB));
}

TEST_F(ViewRoutes, ExportIsADownload) {
    // tz is in minutes and is subtracted from UTC, so places east of Greenwich are negative: 23:30
    // UTC with -120 reads 01:30 on the next day. With the unreadable tz further down, the same
    // message stays at 23:30.
    auto r = reply("/api/history/export", id(exported) + "&tz=-120");
    auto* file = std::get_if<ApiReply::File>(&r.value);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->content_type, "text/markdown");
    EXPECT_TRUE(file->name.starts_with("History - Mum_Dad_ home - ")) << file->name;
    // Each line of a message body gets its own quote mark, so a line break in it does not end the
    // quote.
    EXPECT_NE(file->bytes.find("- 01:30 **Received**\n  > a\n  > b\n"), std::string::npos) << file->bytes;
    EXPECT_NE(file->bytes.find("exported from Velmo Plus on Test box on"), std::string::npos);
    // The reply is moved from here, and "file" points into it, so it must not be used after this
    // line.
    auto http = web::answer_of(std::move(r));
    ASSERT_NE(http.header("Content-Disposition"), nullptr);
    EXPECT_TRUE(http.header("Content-Disposition")->starts_with("attachment;"));
    // An unreadable tz counts as 0.
    auto plain = reply("/api/history/export", id(exported) + "&tz=east");
    EXPECT_NE(std::get<ApiReply::File>(plain.value).bytes.find("- 23:30 **Received**"), std::string::npos);
}

TEST_F(ViewRoutes, AttachmentServedWithSafeHeaders) {
    const std::string q = id(pics);
    EXPECT_EQ(get("/api/media/list", q).body["state"], "waiting");
    {
        // The braces matter: they give the store lock back before the next request needs it.
        auto store = app().lock_store();
        ASSERT_TRUE(store->set_media_info(kPhoneA, 103,
                                          R"([{"n":0,"mime":"image/png","name":"a.png"},{"n":1,"mime":"image/svg+xml","name":"x.svg"}])")
                        .ok());
    }
    EXPECT_EQ(get("/api/media/state", q).body["parts"].size(), 2u);
    // A part number that the stored list does not contain is not found, even though the message
    // itself exists.
    EXPECT_EQ(get("/api/media/get", q + "&n=7").status, 404);
    EXPECT_EQ(get("/api/media/get", id(long_note) + "&n=0").status, 404);

    struct Part {
        int n;
        std::string bytes, type, disposition;
    };
    // A PNG may be shown in the page under its own type. An SVG can carry script, as the onload
    // here does, so it goes out as application/octet-stream and as an attachment, which makes the
    // browser save it instead of rendering it.
    for (const Part& p : {Part{0, "\x89PNG", "image/png", "inline; filename=\"a.png\"; filename*=UTF-8''a.png"},
                          Part{1, "<svg onload=alert(1)/>", "application/octet-stream",
                               "attachment; filename=\"x.svg\"; filename*=UTF-8''x.svg"}}) {
        const std::string query = q + "&n=" + std::to_string(p.n);
        EXPECT_EQ(get("/api/media/state", query).body["state"], "waiting");
        // The file has to lie where media_file_path puts it for this phone, message and part. It
        // is written before the state becomes "done", since from then on the route may read it.
        const fs::path file = web::media_file_path(home(), kPhoneA, 103, p.n);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << p.bytes;
        {
            auto store = app().lock_store();
            ASSERT_TRUE(store->set_media_state(kPhoneA, 103, p.n, "done", std::nullopt).ok());
        }
        EXPECT_EQ(get("/api/media/state", query).body["state"], "done");
        auto http = web::answer_of(reply("/api/media/get", query));
        EXPECT_EQ(http.status, 200);
        EXPECT_EQ(http.body, p.bytes);
        ASSERT_NE(http.header("Content-Type"), nullptr);
        EXPECT_EQ(*http.header("Content-Type"), p.type);
        EXPECT_EQ(*http.header("Content-Disposition"), p.disposition);
        // Both parts get the sandbox policy and nosniff, the inline image too: the browser must
        // neither guess another type from the bytes nor run anything in them.
        ASSERT_NE(http.header("Content-Security-Policy"), nullptr);
        EXPECT_TRUE(http.header("Content-Security-Policy")->starts_with("sandbox")) << *http.header("Content-Security-Policy");
        EXPECT_EQ(*http.header("X-Content-Type-Options"), "nosniff");
    }
    // A stored path that leads out of the media folder is never read.
    exec("UPDATE sync_media SET path='" + (home() / "media" / ".." / "replica.db").string() + "' WHERE r=103 AND n=0");
    // The text of the path still begins with the media folder, but its ".." leads to the database
    // next to that folder. Comparing the start of the string would not be enough; the path must be
    // resolved first. The answer is JSON, not a file.
    auto out = reply("/api/media/get", q + "&n=0");
    ASSERT_NE(std::get_if<ApiReply::JsonBody>(&out.value), nullptr);
}

// A file larger than one piece is not read into the answer: it is handed to the server
// open, to be sent piece by piece.
TEST_F(ViewRoutes, ALargeAttachmentStaysOnDisk) {
    const std::string q = id(pics);
    EXPECT_EQ(get("/api/media/list", q).body["state"], "waiting");
    {
        auto store = app().lock_store();
        ASSERT_TRUE(store->set_media_info(kPhoneA, 103, R"([{"n":0,"mime":"image/png","name":"a.png"}])").ok());
    }
    EXPECT_EQ(get("/api/media/state", q + "&n=0").body["state"], "waiting");
    const fs::path file = web::media_file_path(home(), kPhoneA, 103, 0);
    fs::create_directories(file.parent_path());
    // One byte over kFilePiece is the smallest size that is no longer read into memory.
    std::ofstream(file, std::ios::binary) << std::string(web::kFilePiece + 1, 'x');
    {
        auto store = app().lock_store();
        ASSERT_TRUE(store->set_media_state(kPhoneA, 103, 0, "done", std::nullopt).ok());
    }
    auto http = web::answer_of(reply("/api/media/get", q + "&n=0"));
    EXPECT_EQ(http.status, 200);
    // The body stays empty and the open file carries the size instead. The type still comes from
    // the stored part list: the content is just "x" repeated, yet it is served as image/png.
    EXPECT_TRUE(http.body.empty());
    ASSERT_NE(http.file, nullptr);
    EXPECT_EQ(http.file->size, web::kFilePiece + 1);
    EXPECT_EQ(*http.header("Content-Type"), "image/png");
}

TEST_F(ViewRoutes, StatsAndFolders) {
    auto stats = get("/api/stats");
    EXPECT_EQ(stats.status, 200);
    // A number shows that the calls are known, where a phone without a copied call log gives null.
    EXPECT_TRUE(stats.body["missed_30d"].is_number());  // the seeded calls are older than 30 days
    EXPECT_GT(stats.body["data_bytes"].get<uint64_t>(), 0u);
    // A system folder: on Windows one on C:, which is not among the drives offered (D: to Z:).
#ifdef _WIN32
    auto outside = get("/api/fs/list", "path=C%3A%5CWindows");
#else
    auto outside = get("/api/fs/list", "path=%2Fetc");
#endif
    EXPECT_EQ(outside.status, 403);
    EXPECT_EQ(outside.body, (Json{{"error", "choose a folder in your home folder or on a drive"}}));
    // The folder must exist to be listed, and it lies in the test's home folder, which is one of
    // the permitted places.
    fs::create_directories(home() / "backups");
    auto backups = get("/api/fs/list", "path=" + (home() / "backups").string());
    EXPECT_EQ(backups.status, 200) << backups.body.dump();
}

TEST_F(ViewRoutes, BrokenStoreStillAnswers) {
    // Foreign keys go off first because SQLite deletes a table's rows when dropping it, which
    // could fail while other rows still refer to them.
    exec("PRAGMA foreign_keys=OFF; DROP TABLE reactions; DROP TABLE sync_pushed; DROP TABLE sync_commands");
    for (const char* path : {"/api/thread", "/api/history", "/api/contacts", "/api/contact/thread"}) {
        // All four routes get the same query; those that do not use an id ignore it.
        auto a = get(path, id(chat));
        EXPECT_EQ(a.status, 200) << path;
    }
    auto thread = get("/api/thread", id(chat));
    // The messages table is still there, so all six messages are shown. Only what came from the
    // dropped tables turns neutral: an empty list of reactions and a null "waiting".
    EXPECT_EQ(thread.body["messages"].size(), 6u);
    for (const auto& m : thread.body["messages"]) {
        EXPECT_EQ(m["react"], Json::array());
        EXPECT_TRUE(m["waiting"].is_null());
    }
    // A table that cannot be read counts as "not known", the same answer as for a phone that has
    // copied nothing.
    EXPECT_EQ(get("/api/history", id(chat)).body["calls_known"], false);
    EXPECT_EQ(get("/api/contacts").body, (Json{{"contacts", Json::array()}, {"known", false}}));
    auto stats = get("/api/stats");
    EXPECT_EQ(stats.status, 200);
    EXPECT_TRUE(stats.body["missed_30d"].is_null());
    EXPECT_TRUE(std::holds_alternative<ApiReply::File>(reply("/api/history/export", id(chat)).value));
}

// Reads only the route table, so it needs no app, store or key.
TEST(ViewRoutesGates, SealedKeyAndPageLock) {
    // Without the identity key none of the views answers; they are in the route table.
    std::set<std::string> paths;
    for (const auto& r : web::routes()) paths.insert(std::string(r.path));
    for (const char* p : {"/api/thread", "/api/history", "/api/history/export", "/api/contacts", "/api/contact/thread",
                          "/api/media/list", "/api/media/state", "/api/media/get", "/api/fs/list", "/api/stats"}) {
        // Guards the loop below, which would check nothing and pass if the path were missing from
        // the table.
        EXPECT_TRUE(paths.count(p)) << p;
        for (const auto& r : web::routes()) {
            if (r.path != p) continue;
            // All three flags must be off: the route stays closed while the second sign-in step is
            // pending, while the key is sealed and while the page is locked. Each entry with this
            // path is checked, not just the first.
            EXPECT_FALSE(r.opens.mfa_pending || r.opens.sealed || r.opens.page_locked) << p;
            EXPECT_EQ(r.method, Method::Get) << p;
        }
    }
}

}  // namespace
