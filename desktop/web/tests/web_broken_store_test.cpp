// A broken store: with any one table the views read dropped, every view still answers,
// showing what it could read and neutral values for the rest.
#include <gtest/gtest.h>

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
        exec("PRAGMA foreign_keys=OFF");
        exec(std::string("DROP TABLE ") + table);
    }
    bool dropped(std::string_view t) const { return t == GetParam(); }
    bool all_of(const json& list, const char* key, const json& want) {
        for (const auto& m : list)
            if (m[key] != want) return false;
        return true;
    }
};

TEST_P(BrokenStore, ViewsAnswerWithNeutralValues) {
    drop(GetParam());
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

    auto stats = web::stats_view(s(), dir_, std::nullopt, kNow);
    if (stats.status == 200) {
        if (dropped("sync_pushed") || no_phone) {
            EXPECT_TRUE(stats.body["missed_30d"].is_null());
        }
    } else {
        // The counts themselves could not be made.
        EXPECT_EQ(stats.status, 500);
        EXPECT_EQ(stats.body, (json{{"error", "could not count"}}));
    }

    EXPECT_EQ(web::resolve_phone(s(), std::nullopt, std::nullopt).has_value(), !no_phone);
    auto media = web::media_view(s(), dir_, pics, std::nullopt, false, kNow);
    EXPECT_TRUE(media.body.is_object());
}

INSTANTIATE_TEST_SUITE_P(EachTable, BrokenStore,
                         ::testing::Values("messages", "threads", "thread_members", "reactions", "sync_commands",
                                           "sync_pushed", "sync_peers", "sync_names", "sync_acts", "sync_media",
                                           "group_links", "parts"));

}  // namespace
