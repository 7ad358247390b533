// Uploads for sending: name and content-type cleaning, the kept file with its
// `sync_uploads` row, and the outbox clean-up that spares files still queued.
#include "desktop/web/web_upload.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "desktop/tests/file_helpers.hpp"
#include "store/tests/store_fixture.hpp"

namespace web = velmo_desktop::web;

// Each row pairs an input with the name expected from upload_name. The separators "/", ":" and "\"
// and control characters, U+0085 and U+009F among them, are removed rather than replaced, so
// "a/b:c.txt" becomes "abc.txt". Spaces around other text stay, but a name left empty or all white
// space becomes "file". The cap is 120 characters: 119 "x" and two "é" keep one "é", which makes
// 121 bytes in UTF-8.
TEST(Upload, NameTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a/b:c.txt", "abc.txt"},
        {"   ", "file"},
        {"", "file"},
        {"/:\\", "file"},
        {" note .txt ", " note .txt "},
        {"tab\there\x7f\n.txt", "tabhere.txt"},
        {"r\u00e9sum\u00e9\u0085\u009f.pdf", "r\u00e9sum\u00e9.pdf"},
        {std::string(130, 'x'), std::string(120, 'x')},
        {std::string(119, 'x') + "\u00e9\u00e9", std::string(119, 'x') + "\u00e9"},  // characters, not bytes
        {"\u00a0\u2003", "file"},                                                      // only white space
    };
    for (const auto& c : cases) EXPECT_EQ(web::upload_name(c.in), c.out) << c.in;
    // clean_file_name takes the character limit from its caller; with 1 only the first letter is
    // left.
    EXPECT_EQ(web::clean_file_name("a/b", 1), "a");
}

// Characters outside the accepted set, such as ";", "=" and "ä", are dropped and letter case is
// kept. The result is cut to 100 characters: "a/" leaves room for 98 of the 150 "b". The slash is
// looked for after the cut, so 100 "b" followed by "/x" lose theirs and fall back to
// application/octet-stream, as does a type that had none.
TEST(Upload, MimeTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"image/png;charset=x", "image/pngcharsetx"},
        {"text", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"Image/PNG", "Image/PNG"},
        {"application/vnd.ms-excel+xml", "application/vnd.ms-excel+xml"},
        {"text/pl\u00e4in", "text/plin"},
        {"a/" + std::string(150, 'b'), "a/" + std::string(98, 'b')},
        {std::string(100, 'b') + "/x", "application/octet-stream"},  // the "/" is past the limit
    };
    for (const auto& c : cases) EXPECT_EQ(web::upload_mime(c.in), c.out) << c.in;
    EXPECT_TRUE(web::has_slash("a/b"));
    EXPECT_FALSE(web::has_slash("ab"));
}

// An id is "u" and 20 lower-case hex digits. The search starts at index 1 because the leading "u"
// is not a hex digit itself.
TEST(Upload, Ids) {
    std::string a = web::new_upload_id(), b = web::new_upload_id();
    ASSERT_EQ(a.size(), 21u);
    EXPECT_EQ(a[0], 'u');
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 1), std::string::npos);
    EXPECT_NE(a, b);
}

namespace {

// Milliseconds, the unit of now_ and of the file ages; 72 hours are 259'200'000.
constexpr int64_t kUploadHour = 3'600'000;

class Outbox : public velmo_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        outbox_ = dir_ / "outbox";
        std::filesystem::create_directories(outbox_);
    }
    // A file in the outbox last written `age` ms before now.
    void file(const std::string& name, int64_t age) {
        auto path = outbox_ / name;
        // The temporary stream closes at the end of this statement, so no late flush can replace
        // the write time set below.
        std::ofstream(path) << "x";
        // A negative age puts the write time after now_, as for future.bin.
        int64_t at = now_ - age;
        velmo_test::set_write_time(path, at);
    }
    bool kept(const std::string& name) { return std::filesystem::exists(outbox_ / name); }
    // A message queued through a phone with the given staged files; its command id.
    std::string queue(const std::vector<std::string>& ids) {
        auto r = s().send_via_phone("phone1", {"+15551234567"}, "hello", ids, now_);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->first : "";
    }

    // keep_upload over this test's store, which is then opened again from its file.
    velmo_core::Result<web::StagedFile> keep(std::string_view name, std::string_view mime, std::string_view body) {
        // The store is moved into the SharedStore, so s() must not be used until reopen() has run.
        // The lambda ends the SharedStore's life first and carries only the result out.
        auto out = [&] {
            velmo_core::SharedStore shared(std::move(s()));
            return web::keep_upload(shared, dir_, name, mime, body, now_);
        }();
        reopen();
        return out;
    }

    std::filesystem::path outbox_;
    int64_t now_ = 1'700'000'000'000;
};

}  // namespace

TEST_F(Outbox, CleanUpByAge) {
    file("old.bin", 73 * kUploadHour);
    file("young.bin", 71 * kUploadHour);
    file("edge.bin", 72 * kUploadHour);  // exactly 72 hours stays
    file("over.bin", 72 * kUploadHour + 1);
    file("future.bin", -kUploadHour);
    std::filesystem::create_directories(outbox_ / "sub");
    // The empty set spares no upload, so age alone decides here. The limit is strict: a file of
    // exactly 72 hours stays and one a millisecond older goes.
    web::clean_outbox(outbox_, now_, {});
    EXPECT_FALSE(kept("old.bin"));
    EXPECT_TRUE(kept("young.bin"));
    EXPECT_TRUE(kept("edge.bin"));
    EXPECT_FALSE(kept("over.bin"));
    EXPECT_TRUE(kept("future.bin"));
    EXPECT_TRUE(kept("sub"));
    web::clean_outbox(dir_ / "no-such-folder", now_, {});  // nothing to do, no failure
}

// A message waiting for a phone that is away for more than three days keeps its files;
// once its command is no longer waiting they go like any other.
TEST_F(Outbox, CleanUpSparesFilesOfQueuedMessages) {
    const std::string queued_id = "u00000000000000000001", sent_id = "u00000000000000000002",
                      cancelled_id = "u00000000000000000003";
    for (const auto& id : {queued_id, sent_id, cancelled_id}) {
        // Each upload gets both its row and a file named after its id. At 73 hours all three files
        // are past the limit, so only a waiting command can save one.
        ASSERT_TRUE(s().stage_upload(id, "f.txt", "text/plain", (outbox_ / (id + ".bin")).string(), 1, now_).ok());
        file(id + ".bin", 73 * kUploadHour);
    }
    queue({queued_id});
    // This message names two uploads, the first of which was never staged. Finishing its command
    // has to release both, which the exact set compared below proves.
    std::string sent = queue({"u00000000000000000009", sent_id});
    ASSERT_TRUE(s().finish_command(sent, true, std::nullopt).ok());
    std::string cancelled = queue({cancelled_id});
    ASSERT_TRUE(*s().cancel_command(cancelled));

    auto ids = s().queued_upload_ids();
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, (std::set<std::string>{queued_id}));

    // Nothing here calls clean_outbox: keep_upload does the clean-up itself while it stores the
    // new file.
    auto staged = keep("new.txt", "text/plain", "fresh");
    ASSERT_TRUE(staged.ok()) << staged.error().message;
    EXPECT_TRUE(kept(queued_id + ".bin"));
    EXPECT_FALSE(kept(sent_id + ".bin"));
    EXPECT_FALSE(kept(cancelled_id + ".bin"));
    EXPECT_TRUE(kept(staged->id + ".bin"));
}

TEST_F(Outbox, KeepWritesFileAndRow) {
    std::filesystem::remove_all(outbox_);  // made on first use
    auto staged = keep("note.txt", "text/plain", "hello");
    ASSERT_TRUE(staged.ok()) << staged.error().message;
    EXPECT_EQ(staged->name, "note.txt");
    EXPECT_EQ(staged->mime, "text/plain");
    EXPECT_EQ(staged->size, 5);
    ASSERT_EQ(staged->id.size(), 21u);
    // On disk the file is named by its id; the name the user gave is found in the row.
    const auto path = outbox_ / (staged->id + ".bin");
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");

    EXPECT_EQ(qt("SELECT name||'|'||mime||'|'||path||'|'||size||'|'||ts FROM sync_uploads WHERE id='" + staged->id +
                  "'"),
              "note.txt|text/plain|" + path.string() + "|5|" + std::to_string(now_));
    // keep() has reopened the store from its file by now, so the row read here was really saved.
    auto back = s().upload(staged->id);
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ((*back)->path, path.string());
}

TEST_F(Outbox, KeepFailsWhenTheOutboxCannotBeMade) {
    std::filesystem::remove_all(outbox_);
    // A plain file holding the folder's name makes creating the folder fail.
    std::ofstream(outbox_) << "a file where the folder should be";
    auto staged = keep("note.txt", "text/plain", "hello");
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error().message, "could not keep the file");
    // A failed keep leaves no row behind that would point to a file that does not exist.
    EXPECT_EQ(q("SELECT count(*) FROM sync_uploads"), 0);
}
