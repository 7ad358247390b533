// Attachment lists and pieces from the phone: rows, files and their faults.
#include <gtest/gtest.h>

#include <fstream>

#include "sync/desktop_base64.hpp"
#include "sync/desktop_internal.hpp"
#include "sync/tests/link_fixture.hpp"

namespace velmo_sync::test {
namespace {

std::string b64(std::size_t n, char fill = 'm') {
    std::vector<uint8_t> bytes(n, static_cast<uint8_t>(fill));
    return desktop::base64_encode(bytes);
}

class Media : public LinkTest {
public:
    Phone phone;
    std::filesystem::path file;

    void SetUp() override {
        LinkTest::SetUp();
        link(phone);
        file = dir / "media" / "5-0";
        listen();
        ASSERT_TRUE(phone.session(port, server_key.public_key).ok());
        ASSERT_TRUE(phone.open());
    }
    void TearDown() override {
        desktop::set_after_media_write_hook(nullptr);
        phone.close();
        LinkTest::TearDown();
    }
    // Queues the attachment and waits for the session's request.
    std::optional<Msg::MediaGet> ask() {
        store([&](velmo_core::Store& s) { ASSERT_TRUE(s.request_media(phone.device, 5, 0, "", file.string(), 1).ok()); });
        return phone.recv_kind<Msg::MediaGet>();
    }
    void sync_with_session() {
        ASSERT_TRUE(phone.send(Msg::Ping{}));
        ASSERT_TRUE(phone.recv_kind<Msg::Pong>());
    }
    std::string row(const std::string& col) {
        return qt("SELECT " + col + " FROM sync_media WHERE r=5 AND n=0");
    }
};

TEST_F(Media, AListIsAskedForAndStored) {
    store([&](velmo_core::Store& s) {
        ASSERT_TRUE(s.request_media(phone.device, 7, -1, "", "", 1).ok());
        ASSERT_TRUE(s.request_media(phone.device, 8, -1, "", "", 2).ok());
    });
    auto list = phone.recv_kind<Msg::MediaList>();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->r, 7);
    ASSERT_TRUE(phone.send(Msg::MediaInfo{7, {{0, "image/png", "a.png", 10, 2, 3}}, std::nullopt}));
    ASSERT_TRUE(phone.send(Msg::MediaInfo{8, {}, std::string(500, 'e')}));
    sync_with_session();
    EXPECT_EQ(qt("SELECT state FROM sync_media WHERE r=7"), "done");
    EXPECT_EQ(qt("SELECT info FROM sync_media WHERE r=7"),
              R"([{"n":0,"mime":"image/png","name":"a.png","size":10,"w":2,"h":3}])");
    EXPECT_EQ(qt("SELECT state FROM sync_media WHERE r=8"), "failed");
    EXPECT_EQ(qt("SELECT reason FROM sync_media WHERE r=8"), std::string(200, 'e'));
}

TEST_F(Media, PiecesAreWrittenAndTheNextIsAskedFor) {
    auto get = ask();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->off, 0u);
    EXPECT_EQ(row("state"), "asked");
    ASSERT_TRUE(phone.send(Msg::MediaData{5, 0, 0, 30000, b64(20000), std::nullopt}));
    auto next = phone.recv_kind<Msg::MediaGet>();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->off, 20000u);
    ASSERT_TRUE(phone.send(Msg::MediaData{5, 0, 20000, 30000, b64(10000, 'n'), std::nullopt}));
    sync_with_session();
    EXPECT_EQ(row("state"), "done");
    EXPECT_EQ(row("got"), "30000");
    EXPECT_EQ(std::filesystem::file_size(file), 30000u);
}

// The log's lines written while f runs, without their ends.
template <class F>
std::vector<std::string> logged(F f) {
    testing::internal::CaptureStderr();
    f();
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        lines.push_back(log.substr(at, end - at));
        if (lines.back().ends_with('\r')) lines.back().pop_back();
        at = end + 1;
    }
    return lines;
}

// Each refused piece fails its part with the reason the page shows, and is said in the log
// (the phone's own word that it cannot send the part is the reason alone).
TEST_F(Media, FaultyPiecesFailTheRow) {
    struct Case {
        const char* name;
        Msg::MediaData piece;
        std::string reason;
        bool said;
    };
    const Case cases[] = {
        {"out of order", {5, 0, 24000, 30000, b64(10), std::nullopt}, "the pieces did not follow each other", true},
        {"too large", {5, 0, 0, 67108865, b64(10), std::nullopt}, "the pieces did not follow each other", true},
        {"past the total", {5, 0, 0, 30000, b64(30001), std::nullopt}, "the pieces did not follow each other", true},
        {"damaged", {5, 0, 0, 30000, "abc", std::nullopt}, "damaged piece", true},
        {"phone's error", {5, 0, 0, 30000, "", std::string(300, 'x')}, std::string(200, 'x'), false},
        // An empty piece before the announced size: the file is short, not done.
        {"ends early", {5, 0, 0, 30000, "", std::nullopt}, "the pieces did not follow each other", true},
    };
    ls->timings.refusal_repeat = 0ms;  // each said, however close together
    ls->timings.refusal_lines = 100;
    for (const auto& c : cases) {
        ASSERT_TRUE(ask()) << c.name;
        const auto lines = logged([&] {
            ASSERT_TRUE(phone.send(c.piece));
            sync_with_session();
        });
        EXPECT_EQ(row("state"), "failed") << c.name;
        EXPECT_EQ(row("reason"), c.reason) << c.name;
        const std::string line =
            "velmod: the attachment 0 of message 5 from phone " + phone.device + " could not be fetched: " + c.reason;
        EXPECT_EQ(lines, c.said ? std::vector<std::string>{line} : std::vector<std::string>{}) << c.name;
        exec("DELETE FROM sync_media");
    }
    EXPECT_FALSE(std::filesystem::exists(file) && std::filesystem::file_size(file) > 0);
}

// A part asked for again and again and refused each time is said once (per refusal_repeat);
// a refusal of another part, or another one, is said, and tells how many were not.
TEST_F(Media, ARefusedPartIsSaidOnce) {
    ls->timings.refusal_repeat = std::chrono::hours(1);
    const std::string head = "velmod: the attachment 0 of message 5 from phone " + phone.device + " could not be fetched: ";
    const auto lines = logged([&] {
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(ask());
            ASSERT_TRUE(phone.send(Msg::MediaData{5, 0, 24000, 30000, b64(10), std::nullopt}));
            sync_with_session();
            ASSERT_EQ(row("reason"), "the pieces did not follow each other");
        }
        ASSERT_TRUE(ask());
        ASSERT_TRUE(phone.send(Msg::MediaData{5, 0, 0, 30000, "abc", std::nullopt}));
        sync_with_session();
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         head + "the pieces did not follow each other",
                         head + "damaged piece; 3 more of its attachments failed so since the last said"}));
}

// The file never grows past the size the phone announced: a piece reaching past it, a
// piece that changes it, and any piece for a finished row are refused.
TEST_F(Media, TheFileStaysWithinItsTotal) {
    struct Case {
        const char* name;
        Msg::MediaData second;
    };
    const Case cases[] = {
        {"past the total", {5, 0, 20000, 30000, b64(20000), std::nullopt}},
        {"a larger total", {5, 0, 20000, 67108864, b64(20000), std::nullopt}},
        {"a smaller total", {5, 0, 20000, 25000, b64(5000), std::nullopt}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(ask()) << c.name;
        ASSERT_TRUE(phone.send(Msg::MediaData{5, 0, 0, 30000, b64(20000), std::nullopt}));
        ASSERT_TRUE(phone.recv_kind<Msg::MediaGet>()) << c.name;
        ASSERT_TRUE(phone.send(c.second));
        sync_with_session();
        EXPECT_EQ(row("state"), "failed") << c.name;
        EXPECT_EQ(row("reason"), "the pieces did not follow each other") << c.name;
        EXPECT_EQ(row("got"), "20000") << c.name;
        EXPECT_EQ(std::filesystem::file_size(file), 20000u) << c.name;
        exec("DELETE FROM sync_media");
    }

    ASSERT_TRUE(ask());
    ASSERT_TRUE(phone.send(Msg::MediaData{5, 0, 0, 10000, b64(10000), std::nullopt}));
    sync_with_session();
    ASSERT_EQ(row("state"), "done");
    for (const auto& late : {Msg::MediaData{5, 0, 10000, 30000, b64(20000), std::nullopt},
                             Msg::MediaData{5, 0, 0, 30000, b64(30000), std::nullopt}}) {
        ASSERT_TRUE(phone.send(late));
        sync_with_session();
        EXPECT_EQ(row("state"), "done");
        EXPECT_EQ(row("got"), "10000");
        EXPECT_EQ(row("total"), "10000");
        EXPECT_EQ(std::filesystem::file_size(file), 10000u);
    }
}

// An erase between the row check and the write: the file no row names goes.
TEST_F(Media, APieceForARowErasedMeanwhileLeavesNoFile) {
    ASSERT_TRUE(ask());
    desktop::set_after_media_write_hook([&] { exec("DELETE FROM sync_media"); });
    ASSERT_TRUE(phone.send(Msg::MediaData{5, 0, 0, 30000, b64(1000), std::nullopt}));
    sync_with_session();
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace velmo_sync::test
