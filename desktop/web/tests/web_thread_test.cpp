// The conversation view: pages at limit 0, 5 and 6 against golden files, the title rules,
// waiting send requests, quotes, reaction groups and the Plus marks.
#include "desktop/web/web_thread.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "desktop/web/tests/view_fixture.hpp"

namespace {

namespace web = velmo_desktop::web;
using velmo_view_test::SeededViews;
using web::json;

class ThreadView : public SeededViews {
protected:
    json message(const json& view, int64_t id) {
        for (const auto& m : view["messages"])
            if (m["id"] == id) return m;
        ADD_FAILURE() << "message " << id << " not in the view";
        return {};
    }
};

TEST_F(ThreadView, PagesMatchGoldenFiles) {
    velmo_view_test::expect_golden_json("thread_limit0.json", web::thread_view(s(), chat, 0));
    velmo_view_test::expect_golden_json("thread_limit5.json", web::thread_view(s(), chat, 5));
    velmo_view_test::expect_golden_json("thread_limit6.json", web::thread_view(s(), chat, 6));
}

TEST_F(ThreadView, LimitsAndMore) {
    // Six live messages: 0 gives the newest one; 5 leaves the oldest out; 6 gives all.
    struct Case {
        std::optional<uint64_t> limit;
        std::size_t count;
        bool more;
        int64_t first;
    };
    for (const Case& c : {Case{0, 1, true, queued}, Case{1, 1, true, queued}, Case{5, 5, true, long_note},
                          Case{6, 6, false, hello}, Case{std::nullopt, 6, false, hello},
                          Case{99'999'999'999ull, 6, false, hello}}) {
        json v = web::thread_view(s(), chat, c.limit);
        ASSERT_EQ(v["messages"].size(), c.count) << c.limit.value_or(-1);
        EXPECT_EQ(v["more"], c.more) << c.limit.value_or(-1);
        EXPECT_EQ(v["messages"][0]["id"], c.first) << c.limit.value_or(-1);
    }
    // Oldest first; the trashed message never shows.
    json all = web::thread_view(s(), chat, 50);
    std::vector<int64_t> ids;
    for (const auto& m : all["messages"]) ids.push_back(m["id"]);
    EXPECT_EQ(ids, (std::vector<int64_t>{hello, long_note, reply, reply_long, pics, queued}));
}

TEST_F(ThreadView, UnknownConversationIsEmpty) {
    EXPECT_EQ(web::thread_view(s(), 9999, std::nullopt).dump(),
              R"({"addrs":[],"id":9999,"messages":[],"more":false,"title":""})");
}

TEST_F(ThreadView, TitleRules) {
    // An empty nickname falls through to the names; a member with an empty pushed name
    // gives an empty piece, one without a name its raw address.
    auto t = web::thread_title(s(), named, "fallback");
    EXPECT_EQ(t.title, "Ann, , +1 555 777 0003");
    EXPECT_EQ(t.members, (std::vector<std::string>{"+1 555 777 0001", "+1 555 777 0002", "+1 555 777 0003"}));
    EXPECT_EQ(web::thread_title(s(), exported, "x").title, "Mum/Dad: home");
    EXPECT_EQ(web::thread_title(s(), chat, "x").title, "Alice");
    // No nickname and no members: the fallback.
    exec("DELETE FROM thread_members WHERE thread_id=" + std::to_string(group));
    t = web::thread_title(s(), group, "the key");
    EXPECT_EQ(t.title, "the key");
    EXPECT_TRUE(t.members.empty());
}

TEST_F(ThreadView, WaitingRequestOnlyForOutgoingQueuedWithWaitingRow) {
    json v = web::thread_view(s(), chat, 50);
    EXPECT_EQ(message(v, queued)["waiting"], "c-0001");
    EXPECT_TRUE(message(v, long_note)["waiting"].is_null());

    // Once the phone took the request there is nothing waiting.
    exec("UPDATE sync_commands SET state='accepted'");
    EXPECT_TRUE(message(web::thread_view(s(), chat, 50), queued)["waiting"].is_null());
    // An incoming message in status "queued" is never looked up; "Queued" is another word.
    exec("UPDATE sync_commands SET state='waiting'");
    exec("UPDATE messages SET status='Queued' WHERE id=" + std::to_string(queued));
    EXPECT_TRUE(message(web::thread_view(s(), chat, 50), queued)["waiting"].is_null());
    exec("UPDATE messages SET status='queued', direction=0 WHERE id=" + std::to_string(queued));
    EXPECT_TRUE(message(web::thread_view(s(), chat, 50), queued)["waiting"].is_null());
}

TEST_F(ThreadView, QuotesMarksAndReactions) {
    json v = web::thread_view(s(), chat, 50);
    // A reply quotes the stored message; 140 characters of a 300-character one.
    EXPECT_EQ(message(v, reply)["reply"], (json{{"out", false}, {"text", "Hello there"}}));
    const std::string quoted = message(v, reply_long)["reply"]["text"];
    EXPECT_EQ(quoted, std::string(velmo_core::text::first_chars(s().message(long_note).value()->body, 140)));
    EXPECT_EQ(message(v, reply_long)["reply"]["out"], true);
    // A Plus id no message carries gives no quote.
    EXPECT_TRUE(message(v, pics)["reply"].is_null());

    EXPECT_EQ(message(v, reply)["fwd"], true);
    EXPECT_EQ(message(v, reply)["edited"], true);
    EXPECT_EQ(message(v, pics)["edited"], false);  // edited_ts below 0
    EXPECT_EQ(message(v, reply_long)["gone"], true);
    EXPECT_EQ(message(v, pics)["att"], 2);
    EXPECT_EQ(message(v, long_note)["reason"], "No signal");
    EXPECT_EQ(message(v, long_note)["star"], true);

    // Two senders of one emoji make one group; groups in the order of their first reaction.
    EXPECT_EQ(message(v, hello)["react"],
              json::parse(R"([{"e":"❤️","mine":true,"n":1},{"e":"👍","mine":true,"n":2}])"));
    EXPECT_EQ(message(v, reply)["react"], json::array());

    // A quoted message in another conversation, and in the trash, is still quoted.
    ASSERT_TRUE(s().trash_message(hello, velmo_view_test::kNow).ok());
    exec("UPDATE messages SET thread_id=" + std::to_string(group) + " WHERE id=" + std::to_string(hello));
    EXPECT_EQ(message(web::thread_view(s(), chat, 50), reply)["reply"]["text"], "Hello there");
}

TEST_F(ThreadView, OwnReactionsHaveNoMemberSender) {
    // The member written another way is still the member; no sender, or anyone else, is the user.
    ASSERT_TRUE(s().upsert_reaction(reply, "+1 (555) 010-2030", "\U0001F44D", 1).ok());
    ASSERT_TRUE(s().upsert_reaction(reply, "", "\U0001F602", 2).ok());
    ASSERT_TRUE(s().upsert_reaction(reply, "+15550102030", "\U0001F389", 3).ok());
    ASSERT_TRUE(s().upsert_reaction(reply, "+15550100000", "\U0001F389", 4).ok());
    EXPECT_EQ(message(web::thread_view(s(), chat, 50), reply)["react"],
              json::parse(R"([{"e":"👍","mine":false,"n":1},{"e":"😂","mine":true,"n":1},)"
                          R"({"e":"🎉","mine":true,"n":2}])"));
}

TEST_F(ThreadView, ColumnOfTheWrongTypeGivesNoMarks) {
    exec("UPDATE messages SET forwarded='yes' WHERE id=" + std::to_string(reply));
    json m = message(web::thread_view(s(), chat, 50), reply);
    EXPECT_EQ(m["fwd"], false);
    EXPECT_EQ(m["edited"], false);
    EXPECT_TRUE(m["reply"].is_null());
}

// The view as it was first built, one query per message for its Plus columns and one for
// its reactions: the page reads must answer byte for byte the same.
json plain_thread_view(velmo_core::Store& store, int64_t thread_id, std::optional<uint64_t> limit) {
    using velmo_core::store::normalize_address;
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(limit.value_or(50), 1), 20000));
    auto title = web::thread_title(store, thread_id, "");
    auto counts = web::ok_or_empty(store.multipart_messages(thread_id, n));
    auto rows = web::ok_or_empty(store.thread_messages(thread_id, n + 1));
    const bool more = rows.size() > n;
    if (more) rows.erase(rows.begin());
    std::set<std::string> norms;
    for (const auto& a : title.members) norms.insert(normalize_address(a, store.cc));
    json messages = json::array();
    for (auto& m : rows) {
        bool fwd = false, edited = false, gone = false;
        json reply = nullptr;
        if (auto p = store.plus_fields(m.id); p && p->has_value()) {
            fwd = (*p)->forwarded;
            edited = (*p)->edited_ts > 0;
            gone = (*p)->deleted_remote;
            if ((*p)->reply_to) {
                auto id = store.message_id_by_plus_id(*(*p)->reply_to);
                if (id && id->has_value()) {
                    if (auto q = store.message(**id); q && q->has_value())
                        reply = json{{"out", (*q)->outgoing},
                                     {"text", std::string(velmo_core::text::first_chars((*q)->body, 140))}};
                }
            }
        }
        json waiting = nullptr;
        if (m.outgoing && m.status == "queued") {
            if (auto w = store.waiting_command(m.id); w && w->has_value()) waiting = **w;
        }
        json groups = json::array();
        if (auto rs = store.reactions(m.id)) {
            for (const auto& r : *rs) {
                const bool mine = r.from.empty() || !norms.contains(normalize_address(r.from, store.cc));
                bool known = false;
                for (auto& g : groups) {
                    if (g["e"] == r.emoji) {
                        g["n"] = g["n"].get<int64_t>() + 1;
                        if (mine) g["mine"] = true;
                        known = true;
                        break;
                    }
                }
                if (!known) groups.push_back(json{{"e", r.emoji}, {"n", 1}, {"mine", mine}});
            }
        }
        auto att = counts.find(m.id);
        messages.push_back(json{{"id", m.id}, {"out", m.outgoing}, {"ts", m.ts}, {"status", m.status},
                                {"reason", m.fail_reason ? json(*m.fail_reason) : json(nullptr)}, {"read", m.read},
                                {"star", m.starred}, {"att", att == counts.end() ? 0u : att->second},
                                {"waiting", waiting}, {"reply", reply}, {"fwd", fwd}, {"edited", edited},
                                {"gone", gone}, {"react", groups}, {"body", m.body}});
    }
    return json{{"id", thread_id}, {"title", title.title}, {"addrs", web::strings_json(title.members)},
                {"messages", messages}, {"more", more}};
}

TEST_F(ThreadView, PageReadsAnswerAsOneQueryPerMessage) {
    auto same_for_every_query = [&](const char* state) {
        for (int64_t thread : {chat, group, short_code, named, exported, int64_t{9999}}) {
            for (std::optional<uint64_t> limit : {std::optional<uint64_t>{}, std::optional<uint64_t>{0}, std::optional<uint64_t>{1},
                                                  std::optional<uint64_t>{3}, std::optional<uint64_t>{5},
                                                  std::optional<uint64_t>{6}, std::optional<uint64_t>{50},
                                                  std::optional<uint64_t>{20000}}) {
                EXPECT_EQ(web::thread_view(s(), thread, limit).dump(), plain_thread_view(s(), thread, limit).dump())
                    << state << ": thread " << thread << " limit " << limit.value_or(-1);
            }
        }
    };
    same_for_every_query("as seeded");
    // More reactions, on several messages, with ties in time and senders in and out of the
    // conversation; a column of the wrong type; a message in the group linked to the chat.
    ASSERT_TRUE(s().upsert_reaction(reply, "+1 (555) 010-2030", "\U0001F44D", 7).ok());
    ASSERT_TRUE(s().upsert_reaction(reply, "", "\U0001F602", 7).ok());
    ASSERT_TRUE(s().upsert_reaction(pics, "+15550100000", "\U0001F389", 1).ok());
    ASSERT_TRUE(s().upsert_reaction(pics, "+15550102030", "\U0001F389", 1).ok());
    ASSERT_TRUE(s().upsert_reaction(queued, "+15550102030", "\u2764\uFE0F", 3).ok());
    same_for_every_query("more reactions");
    exec("UPDATE messages SET forwarded='yes' WHERE id=" + std::to_string(reply));
    exec("UPDATE messages SET reply_to=7 WHERE id=" + std::to_string(pics));
    same_for_every_query("columns of the wrong type");
    exec("INSERT INTO group_links(group_thread,message_id) VALUES(" + std::to_string(chat) + "," +
         std::to_string(long_note) + ")");
    exec("UPDATE messages SET thread_id=" + std::to_string(group) + " WHERE id=" + std::to_string(long_note));
    same_for_every_query("a group-linked message");
}

}  // namespace
