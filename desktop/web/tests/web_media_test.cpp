// Statistics and attachments: missed calls of 30 days, the data folder's size without
// links, picking a part out of a list, the device folder name, the media routes' states,
// and attachment files handed out only from below the media folder.
#include "desktop/web/web_media.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/tests/file_helpers.hpp"
#include "desktop/web/tests/view_fixture.hpp"

namespace {

namespace web = velmo_desktop::web;
namespace fs = std::filesystem;
using velmo_core::sync::CallEntry;
using velmo_view_test::kNow;
using velmo_view_test::kPhoneA;
using velmo_view_test::SeededViews;
using web::json;

void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(MediaHelpers, CountSince) {
    std::vector<CallEntry> calls(3);
    calls[0].date = 100;
    calls[1].date = 99;
    calls[2].date = 101;
    EXPECT_EQ(web::count_since(100, calls), 2u);  // the cut-off itself counts
    EXPECT_EQ(web::count_since(0, {}), 0u);
}

TEST(MediaHelpers, FindMediaPart) {
    json parts = json::parse(R"([{"n":1,"a":1},"x",{"n":"2"},{"n":2,"a":2},{"n":2,"a":3},{"n":2.0}])");
    ASSERT_NE(web::find_media_part(parts, 2), nullptr);
    EXPECT_EQ((*web::find_media_part(parts, 2))["a"], 2);  // the first of two
    EXPECT_EQ((*web::find_media_part(parts, 1))["a"], 1);
    EXPECT_EQ(web::find_media_part(parts, 3), nullptr);
    EXPECT_EQ(web::find_media_part(json::object(), 1), nullptr);
}

TEST(MediaHelpers, KeepAlnumAndMediaPath) {
    EXPECT_EQ(web::keep_alnum("a1-b2/../c3", 64), "a1b2c3");
    EXPECT_EQ(web::keep_alnum(std::string(70, 'a') + "zz", 64), std::string(64, 'a'));
    EXPECT_EQ(web::keep_alnum("é1é2", 3), "1");
    EXPECT_EQ(web::media_file_path("/d", "a1/../b2", 17, 3), fs::path("/d/media/a1b2/17-3.bin"));
}

TEST(MediaHelpers, PathHasPrefix) {
    EXPECT_TRUE(web::path_has_prefix("/a/b/c", "/a/b"));
    EXPECT_TRUE(web::path_has_prefix("/a/b", "/a/b"));
    EXPECT_FALSE(web::path_has_prefix("/a/bc", "/a/b"));
    EXPECT_FALSE(web::path_has_prefix("/a", "/a/b"));
    EXPECT_TRUE(web::path_has_prefix("/a/b/../../etc", "/a/b"));  // by components only: callers resolve
}

TEST(MediaHelpers, FolderSizeIgnoresLinks) {
    VELMOD_NEEDS_LINKS();
    const fs::path dir = fs::temp_directory_path() / ("velmo-size-" + std::to_string(velmo_platform::process::own_id()));
    fs::remove_all(dir);
    write_file(dir / "a", std::string(10, 'x'));
    write_file(dir / "sub" / "b", std::string(20, 'x'));
    write_file(dir / "sub" / "deeper" / "c", std::string(5, 'x'));
    write_file(dir.string() + "-big", std::string(1000, 'x'));
    velmo_test::make_link(dir.string() + "-big", dir / "link-to-file");
    velmo_test::make_folder_link(dir / "sub", dir / "link-to-folder");
    velmo_test::make_link(dir / "missing", dir / "dangling");
    EXPECT_EQ(web::folder_size(dir), 35u);
    EXPECT_EQ(web::folder_size(dir / "none"), 0u);
    fs::remove_all(dir);
    fs::remove(dir.string() + "-big");
}

class Media : public SeededViews {
protected:
    fs::path data() { return dir_; }
    fs::path part_file(int64_t r, int64_t n) { return web::media_file_path(dir_, kPhoneA, r, n); }
    web::MediaReply get(int64_t id, std::optional<int64_t> n, bool want_file = false, bool poll = false) {
        return web::media_view(s(), dir_, id, n, want_file, kNow, poll);
    }
    // The list asked for, and the phone's answer.
    void list_done() {
        get(pics, std::nullopt);
        ASSERT_TRUE(s().set_media_info(kPhoneA, 103, R"([{"n":0,"mime":"IMAGE/PNG","name":"a.png"},{"n":1}])").ok());
    }
};

TEST_F(Media, ListThenPartThenFile) {
    // The first ask queues the list.
    auto first = get(pics, std::nullopt);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, (json{{"state", "waiting"}, {"reason", nullptr}, {"parts", json::array()}}));
    EXPECT_EQ(qt("SELECT state||','||path FROM sync_media WHERE r=103 AND n=-1"), "waiting,");
    // A part before the list is done.
    auto early = get(pics, 0, true);
    EXPECT_EQ(early.status, 409);
    EXPECT_EQ(early.body, (json{{"error", "list the attachments first"}}));

    list_done();
    EXPECT_EQ(get(pics, -1).body["parts"].size(), 2u);
    auto missing = get(pics, 7);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, (json{{"error", "no such attachment"}}));

    auto part = get(pics, 0, true);
    EXPECT_FALSE(part.file);
    EXPECT_EQ(part.body, (json{{"got", 0}, {"mime", "image/png"}, {"name", "a.png"}, {"reason", nullptr},
                               {"state", "waiting"}, {"total", 0}}));
    EXPECT_EQ(qt("SELECT path FROM sync_media WHERE r=103 AND n=0"), part_file(103, 0).string());
    EXPECT_EQ(get(pics, 1).body["mime"], "application/octet-stream");

    // The phone sent it.
    write_file(part_file(103, 0), "\x89PNG");
    ASSERT_TRUE(s().set_media_progress(kPhoneA, 103, 0, 4, 4).ok());
    ASSERT_TRUE(s().set_media_state(kPhoneA, 103, 0, "done", std::nullopt).ok());
    EXPECT_EQ(get(pics, 0).body["state"], "done");  // state: JSON
    auto file = get(pics, 0, true);                  // get: the file
    ASSERT_TRUE(file.file);
    EXPECT_EQ(*file.file, fs::canonical(part_file(103, 0)));
    EXPECT_EQ(file.mime, "image/png");
    EXPECT_EQ(file.name, "a.png");

    // Deleted from disk: asked again, reported waiting with nothing received.
    fs::remove(part_file(103, 0));
    auto again = get(pics, 0, true);
    EXPECT_FALSE(again.file);
    EXPECT_EQ(again.body["state"], "waiting");
    EXPECT_EQ(again.body["got"], 0);
    EXPECT_EQ(qt("SELECT state FROM sync_media WHERE r=103 AND n=0"), "waiting");
}

// A failed fetch, read by the page's poll, stays failed with its reason (the page tells it,
// and the phone is not asked again to be refused again); the page's next ask queues it anew.
TEST_F(Media, APollTellsAFailureAndOnlyANewAskQueuesItAgain) {
    get(pics, std::nullopt);
    ASSERT_TRUE(s().set_media_state(kPhoneA, 103, -1, "failed", "the phone has no such message").ok());
    for (int i = 0; i < 3; ++i) {
        auto polled = get(pics, std::nullopt, false, true);
        EXPECT_EQ(polled.body, (json{{"state", "failed"}, {"reason", "the phone has no such message"},
                                     {"parts", json::array()}}));
    }
    EXPECT_EQ(qt("SELECT state FROM sync_media WHERE r=103 AND n=-1"), "failed");
    EXPECT_EQ(get(pics, std::nullopt).body["state"], "waiting");

    list_done();
    ASSERT_EQ(get(pics, 0).body["state"], "waiting");
    ASSERT_TRUE(s().set_media_progress(kPhoneA, 103, 0, 24000, 30000).ok());
    ASSERT_TRUE(s().set_media_state(kPhoneA, 103, 0, "failed", "the pieces did not follow each other").ok());
    for (bool want_file : {false, true}) {
        auto polled = get(pics, 0, want_file, true);
        EXPECT_FALSE(polled.file);
        EXPECT_EQ(polled.body, (json{{"got", 24000}, {"mime", "image/png"}, {"name", "a.png"},
                                     {"reason", "the pieces did not follow each other"}, {"state", "failed"},
                                     {"total", 30000}}));
    }
    EXPECT_EQ(qt("SELECT state FROM sync_media WHERE r=103 AND n=0"), "failed");
    auto anew = get(pics, 0);
    EXPECT_EQ(anew.body["state"], "waiting");
    EXPECT_EQ(anew.body["reason"], nullptr);
    EXPECT_EQ(anew.body["got"], 0);
    // A poll of a part not asked for before asks for it.
    EXPECT_EQ(get(pics, 1, false, true).body["state"], "waiting");
}

// A message of a phone that is no longer linked: nothing is asked of that phone. What it sent
// before is still served; the rest fails at once with the reason, rather than waiting for a
// phone that does not come.
TEST_F(Media, APhoneNotLinkedIsAskedNothing) {
    list_done();
    ASSERT_EQ(get(pics, 0).body["state"], "waiting");
    write_file(part_file(103, 0), "\x89PNG");
    ASSERT_TRUE(s().set_media_progress(kPhoneA, 103, 0, 4, 4).ok());
    ASSERT_TRUE(s().set_media_state(kPhoneA, 103, 0, "done", std::nullopt).ok());
    exec(std::string("DELETE FROM sync_peers WHERE device='") + kPhoneA + "'");
    const std::string gone = "The phone this message came from is not linked.";
    const std::string media =
        "SELECT group_concat(r||','||n||','||state||','||got, ';') FROM (SELECT * FROM sync_media ORDER BY r,n)";
    const std::string before = qt(media);

    EXPECT_EQ(get(pics, std::nullopt).body["parts"].size(), 2u);
    auto file = get(pics, 0, true);
    ASSERT_TRUE(file.file);
    for (bool poll : {false, true}) {
        for (bool want_file : {false, true}) {
            auto part = get(pics, 1, want_file, poll);
            EXPECT_FALSE(part.file);
            EXPECT_EQ(part.body, (json{{"got", 0}, {"mime", "application/octet-stream"}, {"name", ""},
                                       {"reason", gone}, {"state", "failed"}, {"total", 0}}));
        }
        // A message whose attachments it never listed, and a part of it.
        EXPECT_EQ(get(hello, std::nullopt, false, poll).body,
                  (json{{"state", "failed"}, {"reason", gone}, {"parts", json::array()}}));
        EXPECT_EQ(get(hello, 0, true, poll).body["reason"], gone);
    }
    // The file it sent gone from disk: not asked for again.
    fs::remove(part_file(103, 0));
    auto again = get(pics, 0, true);
    EXPECT_FALSE(again.file);
    EXPECT_EQ(again.body["state"], "failed");
    EXPECT_EQ(again.body["reason"], gone);
    EXPECT_EQ(qt(media), before);
}

TEST_F(Media, MessagesNotFromAPhone) {
    for (int64_t id : {long_note, int64_t{9999}}) {
        auto r = get(id, std::nullopt);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, (json{{"error", "this message did not come from the phone"}}));
    }
}

TEST_F(Media, FileOnlyFromBelowTheMediaFolder) {
    VELMOD_NEEDS_LINKS();
    list_done();
    ASSERT_EQ(get(pics, 0).status, 200);
    write_file(data() / "identity.key", "secret");
    write_file(data() / "media" / "x", "");
    velmo_test::make_link(data() / "identity.key", data() / "media" / "link.bin");
    const std::string stored[] = {
        (data() / "media" / ".." / "identity.key").string(),  // ".." out of the media folder
        (data() / "media" / "link.bin").string(),             // a link out of it
        (data() / "identity.key").string(),
        (data() / "media").string(),
    };
    for (const auto& path : stored) {
        exec("UPDATE sync_media SET state='done', path='" + path + "' WHERE r=103 AND n=0");
        auto r = get(pics, 0, true);
        EXPECT_FALSE(r.file) << path;
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body["state"], "done") << path;
        EXPECT_FALSE(web::media_file_to_serve(data(), path)) << path;
    }
}

// On Windows the data folder and a stored path may be spelt with "\\?\": the file is
// served all the same.
TEST_F(Media, FileByWindowsSpellings) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows spellings (\\\\?\\)";
#else
    write_file(data() / "media" / "p.bin", "picture");
    const std::wstring plain = fs::absolute(data()).native(), literal = L"\\\\?\\" + plain;
    for (const auto& folder : {plain, literal})
        for (const auto& stored : {plain, literal}) {
            const auto file = web::media_file_to_serve(folder, fs::path(stored + L"\\media\\p.bin").string());
            EXPECT_TRUE(file && fs::file_size(*file) == 7) << fs::path(folder).string() << " " << fs::path(stored).string();
        }
#endif
}

TEST_F(Media, Stats) {
    write_file(data() / "media" / "f", std::string(100, 'x'));
    auto r = web::stats_view(s(), data(), std::nullopt, kNow);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["missed_30d"], 3);  // one 30 days old counts, one 31 days old does not
    EXPECT_GE(r.body["data_bytes"].get<uint64_t>(), 100u);
    EXPECT_EQ(r.body["conversations"], 5);
    EXPECT_EQ(r.body["groups"], 2);
    EXPECT_EQ(r.body.size(), 22u);
    EXPECT_EQ(r.body["fetched"], 0);
    // Fetched attachments are counted apart: only whole files, not the lists or waiting ones.
    exec("INSERT INTO sync_media(device,r,n,state,info,path,total,got,ts) VALUES"
         "('dev',1,-1,'done','[]','',0,0,1),('dev',1,0,'done','','/m/1-0.bin',1234,1234,1),"
         "('dev',1,1,'waiting','','/m/1-1.bin',99,0,1),('dev',2,0,'failed','','/m/2-0.bin',5,0,1)");
    r = web::stats_view(s(), data(), std::nullopt, kNow);
    EXPECT_EQ(r.body["fetched"], 1);
    EXPECT_EQ(r.body["fetched_bytes"], 1234);
    EXPECT_EQ(r.body["pictures"], 0);
    // Phone B has no call log; with no phone at all the count is null too.
    EXPECT_TRUE(web::stats_view(s(), data(), velmo_view_test::kPhoneB, kNow).body["missed_30d"].is_null());
    exec("DELETE FROM sync_peers");
    EXPECT_TRUE(web::stats_view(s(), data(), std::nullopt, kNow).body["missed_30d"].is_null());
}

}  // namespace
