// A broken store: with any one table the views read dropped, every view still answers,
// showing what it could read and neutral values for the rest.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string_view>

#include "desktop/web/tests/view_fixture.hpp"
#include "desktop/web/web_contacts.hpp"
#include "desktop/web/web_history.hpp"
#include "desktop/web/web_media.hpp"
#include "desktop/web/web_phone.hpp"
#include "desktop/web/web_thread.hpp"

namespace {

namespace web = velmo_desktop::web;
using velmo_view_test::kNow;
using velmo_view_test::SeededViews;
using web::json;

class BrokenStore : public SeededViews, public ::testing::WithParamInterface<const char*> {
protected:
    void drop(const char* table) {
        // With foreign keys on, SQLite deletes a table's rows before dropping it, which could fail
        // or empty other tables by cascade. Then more than one table would be broken.
        exec("PRAGMA foreign_keys=OFF");
        exec(std::string("DROP TABLE ") + table);
    }
    bool dropped(std::string_view t) const { return t == GetParam(); }
    // An empty list passes too, so the checks made with it mean something only together with the
    // count of six messages below.
    bool all_of(const json& list, const char* key, const json& want) {
        for (const auto& m : list)
            if (m[key] != want) return false;
        return true;
    }
};

// The statistics that read each table; with it gone they are 0 and the others stay.
const std::map<std::string_view, std::set<std::string>> kCountsOfTable = {
    {"messages",
     {"messages", "sms", "mms", "received", "sent", "unread", "starred", "failed", "pictures", "videos", "audio",
      "files", "attachment_bytes", "oldest_ts", "newest_ts"}},
    {"threads", {"conversations", "groups"}},
    {"thread_members", {"groups", "contacts"}},
    {"parts", {"pictures", "videos", "audio", "files", "attachment_bytes"}},
    {"sync_media", {"fetched", "fetched_bytes"}},
};

TEST_P(BrokenStore, ViewsAnswerWithNeutralValues) {
    // One finished download gives "fetched" and "fetched_bytes" a value that dropping sync_media
    // can bring down to 0.
    exec("INSERT INTO sync_media(device,r,n,state,info,path,total,got,ts) VALUES"
         "('dev',1,0,'done','','/m/1-0.bin',1234,1234,1)");
    // Taken while the store is still whole, as the measure for the statistics after the drop.
    const json whole = web::stats_view(s(), dir_, std::nullopt, kNow).body;
    drop(GetParam());
    // No phone can be found without sync_peers, so what the phone sent is as unknown as with
    // sync_pushed gone.
    const bool no_phone = dropped("sync_peers");

    json thread = web::thread_view(s(), chat, 50);
    EXPECT_EQ(thread["id"], chat);
    const bool no_messages = dropped("messages") || dropped("group_links");  // the message read needs both
    if (no_messages) {
        EXPECT_EQ(thread["messages"], json::array());
    }
    if (dropped("thread_members")) {
        EXPECT_EQ(thread["addrs"], json::array());
        EXPECT_EQ(thread["title"], "");
    }
    // Without names the title falls back to the member's number, whereas without members it is
    // empty.
    if (dropped("sync_names")) {
        EXPECT_EQ(thread["title"], velmo_view_test::kChatMember);
    }
    if (dropped("reactions")) {
        EXPECT_TRUE(all_of(thread["messages"], "react", json::array()));
    }
    if (dropped("sync_commands")) {
        EXPECT_TRUE(all_of(thread["messages"], "waiting", nullptr));
    }
    if (!no_messages) {
        EXPECT_EQ(thread["messages"].size(), 6u);
    }

    json history = web::history_view(s(), chat, std::nullopt, std::nullopt);
    EXPECT_TRUE(history["items"].is_array());
    if (dropped("sync_pushed") || no_phone) {
        EXPECT_EQ(history["calls_known"], false);
        EXPECT_TRUE(history["calls_allowed"].is_null());
    }
    // The four calls come from another table than the messages, so they still make up the history.
    if (dropped("messages")) {  // the calls alone
        EXPECT_EQ(history["total"], 4);
    }

    auto exported = web::export_history(s(), "PC", velmo_view_test::SeededViews::exported, 0, std::nullopt, kNow);
    EXPECT_NE(exported.text.find("exported from Velmo Plus on PC"), std::string::npos);

    json contacts = web::contacts_view(s(), std::nullopt, "dinner", std::nullopt, std::nullopt, "", kNow);
    if (dropped("sync_pushed") || no_phone) {
        EXPECT_EQ(contacts, (json{{"contacts", json::array()}, {"known", false}}));
    } else {
        EXPECT_EQ(contacts["known"], true);
        if (dropped("sync_acts")) {
            EXPECT_EQ(contacts["pending"], 0);
            EXPECT_EQ(contacts["failed"], json::array());
        }
        // The search for "dinner" finds its contacts through the messages and their threads, so it
        // finds none without them. The empty search below still lists all 8.
        if (dropped("messages") || dropped("threads")) {
            EXPECT_EQ(contacts["total"], 0);
        }
    }
    json plain = web::contacts_view(s(), std::nullopt, "", std::nullopt, std::nullopt, "", kNow);
    if (!dropped("sync_pushed") && !no_phone) {
        EXPECT_EQ(plain["total"], 8);
    }

    json link = web::contact_thread_view(s(), velmo_view_test::kChatMember);
    if (dropped("threads")) {
        EXPECT_TRUE(link["thread_id"].is_null());
    }

    // Each count the store cannot make is 0; the rest are as before.
    auto stats = web::stats_view(s(), dir_, std::nullopt, kNow);
    EXPECT_EQ(stats.status, 200);
    if (dropped("sync_pushed") || no_phone) {
        EXPECT_TRUE(stats.body["missed_30d"].is_null());
    }
    // A table that is not in the map, such as reactions, must leave the compared statistics as
    // they were.
    auto zeroed = kCountsOfTable.find(GetParam());
    for (const auto& [key, value] : whole.items()) {
        // data_bytes is left out of the comparison, and missed_30d turns null instead of 0, which
        // is checked above.
        if (key == "data_bytes" || key == "missed_30d") continue;
        // With sync_media dropped, "fetched" is expected to be 0, while "messages" must equal its
        // value in the snapshot.
        const bool gone = zeroed != kCountsOfTable.end() && zeroed->second.count(key);
        EXPECT_EQ(stats.body[key], gone ? json(0) : value) << key;
    }
    // If these were 0 from the start, the comparison above would pass without showing anything.
    EXPECT_NE(whole["fetched"], 0);
    EXPECT_NE(whole["messages"], 0);
    EXPECT_NE(whole["contacts"], 0);

    EXPECT_EQ(web::resolve_phone(s(), std::nullopt, std::nullopt).has_value(), !no_phone);
    auto media = web::media_view(s(), dir_, pics, std::nullopt, false, kNow);
    EXPECT_TRUE(media.body.is_object());
}

// Each name runs the whole test on its own store with that one table gone. A further table that
// the views come to read needs its name here, and an entry in kCountsOfTable if a statistic
// depends on it.
INSTANTIATE_TEST_SUITE_P(EachTable, BrokenStore,
                         ::testing::Values("messages", "threads", "thread_members", "reactions", "sync_commands",
                                           "sync_pushed", "sync_peers", "sync_names", "sync_acts", "sync_media",
                                           "group_links", "parts"));

}  // namespace
