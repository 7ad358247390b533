// Message and conversation actions through the dispatcher on a real store: every action
// word's phone action (kind, device, args text) and local change, the refusals, and that a
// failed change leaves neither the change nor the action behind.
#include "desktop/web/web_act.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <sstream>

#include "desktop/web/tests/act_fixture.hpp"
#include "desktop/web/web_history.hpp"
#include "platform/clock.hpp"

namespace {

using namespace velmo_act_test;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kFar = 4102444800000;  // 2100-01-01
const std::string kMembers = R"(["+1 555 010 0001","+1 555 010 0002"])";

std::string conv_args(const std::string& kind, int64_t ms, const std::string& name, bool on) {
    return R"({"addrs":)" + kMembers + R"(,"kind":")" + kind + R"(","ms":)" + std::to_string(ms) + R"(,"name":")" +
           name + R"(","on":)" + (on ? "true" : "false") + "}";
}

// The two phones; a conversation of two members; a message in it copied from phone B as
// its message 101, and one of this computer's own.
class ActRoutes : public PhoneRoutes {
protected:
    void SetUp() override {
        PhoneRoutes::SetUp();
        link_both();
        from_b = message({"+1 555 010 0001", "+1 555 010 0002"}, "hello", T0, kPhoneB, 101);
        own = message({"+1 555 010 0001", "+1 555 010 0002"}, "mine", T0 + 1, nullptr, 0, true);
        thread = thread_of(from_b);
    }
    Answer msg_act(int64_t id, const std::string& act, Json extra = Json::object()) {
        extra["id"] = id;
        extra["act"] = act;
        return post("/api/msg/act", extra);
    }
    Answer thread_act(const std::string& act, Json extra = Json::object()) {
        extra["thread_id"] = thread;
        extra["act"] = act;
        return post("/api/thread/act", extra);
    }
    // device|kind|args|state| of each action, by kind.
    std::string acts() { return dump("SELECT device,kind,args,state FROM sync_acts ORDER BY kind,device"); }
    std::string act_row(const char* device, const std::string& kind, const std::string& args) {
        return std::string(device) + "|" + kind + "|" + args + "|waiting|\n";
    }
    // The ids of the actions stored, one a line.
    std::string act_ids() { return dump("SELECT id FROM sync_acts ORDER BY id"); }
    // The answer of a route that queued one phone action since the ids were `before`: it
    // names the new action, by which the page follows the phone's answer.
    Json queued_since(const std::string& before) {
        std::string added;
        std::istringstream now(act_ids());
        for (std::string line; std::getline(now, line);)
            if (before.find(line + "\n") == std::string::npos) added += line.substr(0, line.size() - 1) + " ";
        if (!added.empty()) added.pop_back();
        return Json{{"ok", true}, {"queued", true}, {"act", added}};
    }
    std::string t(const std::string& sql_tail) { return sql_tail + std::to_string(thread); }
    std::string m(const std::string& sql_tail, int64_t id) { return sql_tail + std::to_string(id); }

    int64_t from_b = 0, own = 0, thread = 0;
};

// ---- every action word ----

struct Word {
    const char* route;  // msg, thread, unblock, sched.add, sched.cancel
    const char* act;
    Json extra;
    const char* kind;
    std::string args;
    const char* prep;   // SQL run first ({m}: the message, {t}: the conversation)
    const char* check;  // SQL whose rows show the local change
    std::string want;
};

std::string fill(std::string sql, int64_t m, int64_t t) {
    for (auto [key, v] : {std::pair{"{m}", m}, std::pair{"{t}", t}})
        for (auto at = sql.find(key); at != std::string::npos; at = sql.find(key)) sql.replace(at, 3, std::to_string(v));
    return sql;
}

const char* const kMessageSeen = "SELECT body,starred,deleted_ts>0 FROM messages WHERE id={m}";
const char* const kThreadSeen = "SELECT pinned,archived,muted_until,nickname FROM threads WHERE id={t}";

const Word kWords[] = {
    {"msg", "star", {}, "msg.star", R"({"on":true,"r":101})", "", "SELECT starred FROM messages WHERE id={m}", "1|\n"},
    {"msg", "unstar", {}, "msg.star", R"({"on":false,"r":101})", "UPDATE messages SET starred=1 WHERE id={m}",
     "SELECT starred FROM messages WHERE id={m}", "0|\n"},
    {"msg", "trash", {}, "msg.trash", R"({"on":true,"r":101})", "", "SELECT deleted_ts>0 FROM messages WHERE id={m}", "1|\n"},
    {"msg", "edit", {{"text", " new words "}}, "msg.edit", R"({"r":101,"text":" new words "})", "", kMessageSeen, "hello|0|0|\n"},
    {"msg", "react", {{"emoji", "\u2764\ufe0f"}}, "msg.react", "{\"emoji\":\"\u2764\ufe0f\",\"on\":true,\"r\":101}", "", kMessageSeen,
     "hello|0|0|\n"},
    {"msg", "unreact", {{"emoji", "x"}}, "msg.react", R"({"emoji":"x","on":false,"r":101})", "", kMessageSeen, "hello|0|0|\n"},
    {"msg", "retry", {}, "msg.retry", R"({"r":101})", "", kMessageSeen, "hello|0|0|\n"},
    {"msg", "delete_own", {}, "msg.delete_own", R"({"r":101})", "", kMessageSeen, "hello|0|0|\n"},
    {"thread", "pin", {}, "thread.pin", conv_args("blocked", 0, "", true), "", kThreadSeen, "1|0|0||\n"},
    {"thread", "unpin", {}, "thread.pin", conv_args("blocked", 0, "", false), "UPDATE threads SET pinned=1", kThreadSeen,
     "0|0|0||\n"},
    {"thread", "vip", {}, "thread.vip", conv_args("blocked", 0, "", true), "", kThreadSeen, "0|0|0||\n"},
    {"thread", "unvip", {}, "thread.vip", conv_args("blocked", 0, "", false), "", kThreadSeen, "0|0|0||\n"},
    {"thread", "mute", {}, "thread.mute", conv_args("blocked", 0, "", true), "", kThreadSeen, "0|0|9223372036854775807||\n"},
    {"thread", "unmute", {{"ms", 5000}}, "thread.mute", conv_args("blocked", 0, "", false),
     "UPDATE threads SET muted_until=77", kThreadSeen, "0|0|0||\n"},
    {"thread", "archive", {}, "thread.archive", conv_args("blocked", 0, "", true), "", kThreadSeen, "0|1|0||\n"},
    {"thread", "unarchive", {}, "thread.archive", conv_args("blocked", 0, "", false), "UPDATE threads SET archived=1",
     kThreadSeen, "0|0|0||\n"},
    {"thread", "nickname", {{"name", "Team"}}, "thread.nickname", conv_args("blocked", 0, "Team", true), "", kThreadSeen,
     "0|0|0|Team|\n"},
    {"thread", "unread", {}, "thread.unread", conv_args("blocked", 0, "", true), "UPDATE messages SET read=1",
     "SELECT id,read FROM messages WHERE read=0", "{m}|0|\n"},
    {"thread", "delete_phone", {}, "thread.delete", conv_args("blocked", 0, "", true), "",
     "SELECT COUNT(*) FROM messages", "0|\n"},
    {"thread", "block", {{"name", "x"}}, "thread.block", conv_args("blocked", 0, "x", true), "",
     "SELECT address_norm,reason FROM blocked ORDER BY 1", "+15550100001|blocked|\n+15550100002|blocked|\n"},
    {"thread", "spam", {}, "thread.block", conv_args("spam", 0, "", true), "",
     "SELECT address_norm,reason FROM blocked ORDER BY 1", "+15550100001|spam|\n+15550100002|spam|\n"},
    {"unblock", "", {{"address", "+1 (555) 010-0001"}}, "thread.unblock", R"({"addrs":["+1 (555) 010-0001"]})",
     "INSERT INTO blocked(address_norm) VALUES('+15550100001'),('+15550100009')", "SELECT address_norm FROM blocked",
     "+15550100009|\n"},
    {"sched.add", "", {{"body", " See you \n"}, {"when", kFar}}, "sched.add",
     R"({"addrs":)" + kMembers + R"(,"body":" See you","when":4102444800000})", "", "SELECT COUNT(*) FROM messages",
     "2|\n"},
    {"sched.cancel", "", {{"id", 42}}, "sched.cancel", R"({"id":42})", "", "SELECT COUNT(*) FROM messages", "2|\n"},
};

class EveryWord : public ActRoutes, public ::testing::WithParamInterface<Word> {};

TEST_P(EveryWord, QueuesItsActionAfterItsLocalChange) {
    const Word& w = GetParam();
    if (*w.prep) exec(fill(w.prep, from_b, thread));
    Json body = w.extra.is_null() ? Json::object() : w.extra;
    const std::string route = w.route;
    Answer a;
    if (route == "msg") a = msg_act(from_b, w.act, body);
    if (route == "thread") a = thread_act(w.act, body);
    if (route == "unblock") a = post("/api/blocked/unblock", body);
    if (route == "sched.add") {
        body["thread_id"] = thread;
        a = post("/api/scheduled/add", body);
    }
    if (route == "sched.cancel") a = post("/api/scheduled/cancel", body);
    ASSERT_EQ(a.status, 200) << a.body;

    // Actions on the message or the conversation go to the phone they came from (B) though
    // the oldest (A) is the one chosen; unblocking and cancelling go to the chosen phone.
    const char* device = route == "unblock" || route == "sched.cancel" ? kPhoneA : kPhoneB;
    EXPECT_EQ(acts(), act_row(device, w.kind, w.args));
    if (route == "msg" || route == "thread") {
        EXPECT_EQ(a.body, queued_since(""));
    } else {
        EXPECT_EQ(a.body.size(), 2u);
        EXPECT_EQ(a.body["ok"], true);
        EXPECT_EQ(dump("SELECT id FROM sync_acts"), a.body.value("act", std::string("-")) + "|\n");
    }
    EXPECT_EQ(dump(fill(w.check, from_b, thread)), fill(w.want, from_b, thread));
}

INSTANTIATE_TEST_SUITE_P(Words, EveryWord, ::testing::ValuesIn(kWords), [](const auto& info) {
    std::string name = std::string(info.param.route) + "_" + info.param.act;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// ---- messages ----

TEST_F(ActRoutes, MessageRefusals) {
    struct Case {
        Json body;
        std::string error;
    };
    const std::string long_text(12001, 'x');
    const Case cases[] = {
        {{{"act", "star"}}, "id needed"},
        {{{"id", "1"}, {"act", "star"}}, "id needed"},
        {{{"id", from_b}}, "act needed"},
        {{{"id", from_b}, {"act", "Star"}}, "unknown action"},
        {{{"id", own}, {"act", "pin"}}, "unknown action"},
        {{{"id", own}, {"act", "retry"}}, "that message is not from a phone"},
        {{{"id", own}, {"act", "edit"}, {"text", "x"}}, "that message is not from a phone"},
        {{{"id", from_b}, {"act", "edit"}}, "text needed"},
        {{{"id", from_b}, {"act", "edit"}, {"text", " \t\u3000"}}, "text needed"},
        {{{"id", from_b}, {"act", "edit"}, {"text", long_text}}, "text needed"},
        {{{"id", from_b}, {"act", "react"}, {"emoji", "123456789"}}, "emoji needed"},
        {{{"id", from_b}, {"act", "react"}, {"emoji", ""}}, "emoji needed"},
        {{{"id", from_b}, {"act", "unreact"}}, "emoji needed"},
    };
    const uint64_t before = counter();
    for (const auto& c : cases) {
        Answer a = post("/api/msg/act", c.body);
        EXPECT_EQ(a.status, 400) << c.body;
        EXPECT_EQ(a.body, (Json{{"error", c.error}})) << c.body;
    }
    EXPECT_EQ(acts(), "");
    EXPECT_EQ(counter(), before);
}

TEST_F(ActRoutes, LongestEditAndEmoji) {
    const std::string text = " " + std::string(11998, 'x') + " ";  // 12000 characters, sent untrimmed
    const Answer edited = msg_act(from_b, "edit", {{"text", text}});
    EXPECT_EQ(edited.body, queued_since(""));
    const std::string emoji = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // 7 characters
    EXPECT_EQ(msg_act(from_b, "react", {{"emoji", emoji + "!"}}).status, 200);
    EXPECT_EQ(acts(), act_row(kPhoneB, "msg.edit", R"({"r":101,"text":")" + text + R"("})") +
                          act_row(kPhoneB, "msg.react", R"({"emoji":")" + emoji + R"(!","on":true,"r":101})"));
}

TEST_F(ActRoutes, StarWithoutPhoneIsLocalOnly) {
    const uint64_t before = counter();
    EXPECT_EQ(msg_act(own, "star").body, (Json{{"ok", true}, {"queued", false}}));
    EXPECT_EQ(q(m("SELECT starred FROM messages WHERE id=", own)), 1);
    EXPECT_EQ(acts(), "");
    EXPECT_EQ(counter(), before + 1);
}

TEST_F(ActRoutes, TrashGoesToTheMessagesPhone) {
    web::current_phone() = kPhoneA;
    const Answer trashed = msg_act(from_b, "trash");
    EXPECT_EQ(trashed.body, queued_since(""));
    EXPECT_GT(q(m("SELECT deleted_ts FROM messages WHERE id=", from_b)), 0);
    EXPECT_EQ(acts(), act_row(kPhoneB, "msg.trash", R"({"on":true,"r":101})"));
}

// A message of a phone that is not linked: no phone is told, and no other phone in its
// place. Its change here is still made; what only its phone can do is refused.
TEST_F(ActRoutes, MessageOfAPhoneNotLinked) {
    web::current_phone() = kPhoneA;
    const int64_t gone = message({"+15550100003"}, "old", T0, kGone, 5);
    EXPECT_EQ(msg_act(gone, "star").body, (Json{{"ok", true}, {"queued", false}}));
    EXPECT_EQ(msg_act(gone, "trash").body, (Json{{"ok", true}, {"queued", false}}));
    EXPECT_EQ(dump(fill(kMessageSeen, gone, 0)), "old|1|1|\n");
    const uint64_t before = counter();
    for (const auto& [act, extra] : std::vector<std::pair<std::string, Json>>{
             {"edit", {{"text", "x"}}}, {"react", {{"emoji", "x"}}}, {"unreact", {{"emoji", "x"}}},
             {"retry", Json::object()}, {"delete_own", Json::object()}}) {
        Answer a = msg_act(gone, act, extra);
        EXPECT_EQ(a.status, 409) << act;
        EXPECT_EQ(a.body, (Json{{"error", "The phone this message came from is not linked."}})) << act;
    }
    EXPECT_EQ(counter(), before);
    EXPECT_EQ(acts(), "");
}

// ---- conversations ----

TEST_F(ActRoutes, ConversationRefusals) {
    struct Case {
        Json body;
        std::string error;
    };
    const Case cases[] = {
        {{{"act", "pin"}}, "thread_id needed"},
        {{{"thread_id", 1.5}, {"act", "pin"}}, "thread_id needed"},
        {{{"thread_id", thread}}, "act needed"},
        {{{"thread_id", thread}, {"act", "Pin"}}, "unknown action"},
        {{{"thread_id", thread}, {"act", "star"}}, "unknown action"},
    };
    for (const auto& c : cases) {
        Answer a = post("/api/thread/act", c.body);
        EXPECT_EQ(a.status, 400) << c.body;
        EXPECT_EQ(a.body, (Json{{"error", c.error}})) << c.body;
    }
    EXPECT_EQ(acts(), "");
    EXPECT_EQ(dump(fill(kThreadSeen, from_b, thread)), "0|0|0||\n");
}

TEST_F(ActRoutes, MuteLengths) {
    struct Case {
        Json extra;
        int64_t sent_ms;
    };
    // No end: no ms, 0, a negative one, or not an integer.
    for (const Case& c : {Case{Json::object(), 0}, Case{{{"ms", 0}}, 0}, Case{{{"ms", -5}}, -5}, Case{{{"ms", "60"}}, 0},
                          Case{{{"ms", 2.5}}, 0}}) {
        exec("DELETE FROM sync_acts");
        ASSERT_EQ(thread_act("mute", c.extra).status, 200) << c.extra;
        EXPECT_EQ(q(t("SELECT muted_until FROM threads WHERE id=")), kMax) << c.extra;
        EXPECT_EQ(acts(), act_row(kPhoneB, "thread.mute", conv_args("blocked", c.sent_ms, "", true))) << c.extra;
    }

    // An hour from now.
    exec("DELETE FROM sync_acts");
    const int64_t before = velmo_platform::clock::wall_ms();
    ASSERT_EQ(thread_act("mute", {{"ms", 3600000}}).status, 200);
    const int64_t after = velmo_platform::clock::wall_ms();
    const int64_t until = q(t("SELECT muted_until FROM threads WHERE id="));
    EXPECT_GE(until, before + 3600000);
    EXPECT_LE(until, after + 3600000);
    EXPECT_EQ(acts(), act_row(kPhoneB, "thread.mute", conv_args("blocked", 3600000, "", true)));

    // A length past the largest time holds at it; the phone gets the length as asked.
    exec("DELETE FROM sync_acts");
    ASSERT_EQ(thread_act("mute", {{"ms", kMax - 5}}).status, 200);
    EXPECT_EQ(q(t("SELECT muted_until FROM threads WHERE id=")), kMax);
    EXPECT_EQ(acts(), act_row(kPhoneB, "thread.mute", conv_args("blocked", kMax - 5, "", true)));

    EXPECT_EQ(web::mute_until(1000, 1), 1001);
    EXPECT_EQ(web::mute_until(1000, kMax - 1000), kMax);
    EXPECT_EQ(web::mute_until(1000, kMax - 999), kMax);
    EXPECT_EQ(web::mute_until(1000, kMax), kMax);
    EXPECT_EQ(web::mute_until(1000, std::nullopt), kMax);
    EXPECT_EQ(web::mute_until(1000, 0), kMax);
}

TEST_F(ActRoutes, DeleteHereOnly) {
    EXPECT_EQ(thread_act("delete").body, (Json{{"ok", true}, {"queued", false}}));
    EXPECT_EQ(q(t("SELECT COUNT(*) FROM threads WHERE id=")), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(acts(), "");
}

TEST_F(ActRoutes, QueuedForTheConversationsPhone) {
    // Whichever phone is chosen: the conversation's.
    for (const char* chosen : {kPhoneA, kPhoneB, kGone}) {
        web::current_phone() = chosen;
        const std::string before = act_ids();
        const Answer a = thread_act("vip");
        EXPECT_EQ(a.body, queued_since(before)) << chosen;
    }
    EXPECT_EQ(dump("SELECT DISTINCT device FROM sync_acts"), std::string(kPhoneB) + "|\n");

    // One no phone copied goes to the chosen phone, else the oldest.
    exec("DELETE FROM sync_acts");
    const int64_t mine = thread_of(message({"+15550100007"}, "restored", T0));
    web::current_phone() = kPhoneB;
    const Answer pinned = post("/api/thread/act", {{"thread_id", mine}, {"act", "pin"}});
    EXPECT_EQ(pinned.body, queued_since(""));
    web::current_phone() = kGone;
    const std::string before = act_ids();
    const Answer vip = post("/api/thread/act", {{"thread_id", mine}, {"act", "vip"}});
    EXPECT_EQ(vip.body, queued_since(before));
    EXPECT_EQ(dump("SELECT device,kind FROM sync_acts ORDER BY kind"),
              std::string(kPhoneB) + "|thread.pin|\n" + kPhoneA + "|thread.vip|\n");
}

// A conversation begun here whose first send its phone has not reported back is that
// phone's, whichever phone is chosen; a conversation that is not there reaches no phone.
TEST_F(ActRoutes, BegunHereGoesToItsSendsPhone) {
    web::current_phone() = kPhoneB;
    Answer sent = post("/api/send", {{"to", "+15550100008"}, {"body", "first"}, {"device", kPhoneA}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    const int64_t begun = q("SELECT thread_id FROM messages WHERE body='first'");
    // Waiting, or already answered by the phone but not yet copied back: still its phone's.
    for (const char* state : {"waiting", "accepted", "rejected"}) {
        exec(std::string("UPDATE sync_commands SET state='") + state + "'");
        exec("DELETE FROM sync_acts");
        for (const char* act : {"pin", "block"})
            EXPECT_EQ(post("/api/thread/act", {{"thread_id", begun}, {"act", act}}).status, 200) << act;
        EXPECT_EQ(dump("SELECT device,kind FROM sync_acts ORDER BY kind"),
                  std::string(kPhoneA) + "|thread.block|\n" + kPhoneA + "|thread.pin|\n")
            << state;
    }
    // A's copy erased to be copied again (the send answered, not yet among it): still A's.
    ASSERT_TRUE(app().lock_store()->forget_phone(kPhoneA, false).ok());
    exec("DELETE FROM sync_acts");
    EXPECT_EQ(post("/api/thread/act", {{"thread_id", begun}, {"act", "pin"}}).status, 200);
    EXPECT_EQ(dump("SELECT device,kind FROM sync_acts"), std::string(kPhoneA) + "|thread.pin|\n");

    exec("DELETE FROM sync_acts");
    EXPECT_EQ(post("/api/thread/act", {{"thread_id", begun}, {"act", "delete_phone"}}).status, 200);
    EXPECT_EQ(dump("SELECT device,kind FROM sync_acts"), std::string(kPhoneA) + "|thread.delete|\n");

    exec("DELETE FROM sync_acts");
    const int64_t absent = q("SELECT MAX(id) FROM threads") + 1000;
    EXPECT_EQ(post("/api/thread/act", {{"thread_id", absent}, {"act", "pin"}}).body,
              (Json{{"ok", true}, {"queued", false}}));
    EXPECT_EQ(post("/api/thread/act", {{"thread_id", absent}, {"act", "delete_phone"}}).status, 409);
    EXPECT_EQ(acts(), "");
}

// A conversation begun here through A, whose send A answered, after A is unlinked: no other
// phone stands in for A (what only A could do is refused; the rest is done here only).
TEST_F(ActRoutes, BegunHereThroughAnUnlinkedPhoneReachesNoOther) {
    web::current_phone() = kPhoneB;
    ASSERT_EQ(post("/api/send", {{"to", "+15550100008"}, {"body", "first"}, {"device", kPhoneA}}).status, 200);
    const int64_t begun = q("SELECT thread_id FROM messages WHERE body='first'");
    exec("UPDATE sync_commands SET state='accepted'");
    ASSERT_TRUE(app().lock_store()->forget_phone(kPhoneA, true).ok());
    exec("DELETE FROM sync_acts");
    EXPECT_EQ(post("/api/thread/act", {{"thread_id", begun}, {"act", "pin"}}).body,
              (Json{{"ok", true}, {"queued", false}}));
    EXPECT_EQ(post("/api/thread/act", {{"thread_id", begun}, {"act", "vip"}}).status, 409);
    EXPECT_EQ(acts(), "");
}

// A conversation deleted here while its send waited takes the send with it. The next message
// stored may be given the deleted one's id: nothing of the first send's phone follows it
// (neither the conversation's actions nor the text in that phone's outbox).
TEST_F(ActRoutes, ADeletedConversationsSendLeavesNothingToItsIdsNextMessage) {
    web::current_phone() = kPhoneB;
    ASSERT_EQ(post("/api/send", {{"to", "+15550100008"}, {"body", "first"}, {"device", kPhoneA}}).status, 200);
    const int64_t first = q("SELECT id FROM messages WHERE body='first'");
    const int64_t gone = q("SELECT thread_id FROM messages WHERE body='first'");
    ASSERT_EQ(post("/api/thread/act", {{"thread_id", gone}, {"act", "delete"}}).status, 200);
    EXPECT_EQ(dump("SELECT state,message_id IS NULL FROM sync_commands"), "cancelled|1|\n");

    ASSERT_EQ(post("/api/send", {{"to", "+15550100009"}, {"body", "second"}, {"device", kPhoneB}}).status, 200);
    ASSERT_EQ(q("SELECT id FROM messages WHERE body='second'"), first);  // the id was given again
    exec("DELETE FROM sync_acts");
    const int64_t next = q("SELECT thread_id FROM messages WHERE body='second'");
    EXPECT_EQ(post("/api/thread/act", {{"thread_id", next}, {"act", "pin"}}).status, 200);
    EXPECT_EQ(dump("SELECT device,kind FROM sync_acts"), std::string(kPhoneB) + "|thread.pin|\n");
    auto store = app().lock_store();
    auto outbox = store->outbox(kPhoneA);
    ASSERT_TRUE(outbox);
    EXPECT_TRUE(outbox->empty());
    EXPECT_EQ(store->outbox(kPhoneB)->size(), 1u);
}

// A conversation of a phone that is not linked, another one being linked: no phone is
// told. Its change here is still made; what only its phone can do is refused, and changes
// nothing. A message scheduled in it goes out through another phone, as a send does.
TEST_F(ActRoutes, ConversationOfAPhoneNotLinked) {
    exec(std::string("DELETE FROM sync_peers WHERE device='") + kPhoneB + "'");
    web::current_phone() = kPhoneA;
    for (const char* act : {"pin", "mute", "archive", "nickname", "unread", "block", "spam"})
        EXPECT_EQ(thread_act(act, {{"name", "N"}}).body, (Json{{"ok", true}, {"queued", false}})) << act;
    EXPECT_EQ(dump(fill(kThreadSeen, from_b, thread)), "1|1|9223372036854775807|N|\n");
    EXPECT_EQ(acts(), "");
    const uint64_t before = counter();
    for (const char* act : {"vip", "unvip", "delete_phone"}) {
        Answer a = thread_act(act);
        EXPECT_EQ(a.status, 409) << act;
        EXPECT_EQ(a.body, (Json{{"error", "The phone this conversation came from is not linked."}})) << act;
    }
    EXPECT_EQ(counter(), before);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 2);
    EXPECT_EQ(acts(), "");

    Answer a = post("/api/scheduled/add", {{"thread_id", thread}, {"body", "later"}, {"when", kFar}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(dump("SELECT device,kind FROM sync_acts"), std::string(kPhoneA) + "|sched.add|\n");
    // Deleting it here only needs no phone.
    EXPECT_EQ(thread_act("delete").body, (Json{{"ok", true}, {"queued", false}}));
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(ActRoutes, WithoutPhoneTheChangeIsStillMade) {
    exec("DELETE FROM sync_peers");
    EXPECT_EQ(thread_act("archive").body, (Json{{"ok", true}, {"queued", false}}));
    EXPECT_EQ(q(t("SELECT archived FROM threads WHERE id=")), 1);
    exec("INSERT INTO blocked(address_norm) VALUES('+15550100001')");
    struct Case {
        const char* path;
        Json body;
    };
    // No phone is checked before anything else.
    for (const Case& c : {Case{"/api/blocked/unblock", {{"address", "+15550100001"}}},
                          Case{"/api/scheduled/add", Json::object()}, Case{"/api/scheduled/cancel", {{"id", 1}}}}) {
        Answer a = post(c.path, c.body);
        EXPECT_EQ(a.status, 400) << c.path;
        EXPECT_EQ(a.body, (Json{{"error", "no phone is linked"}})) << c.path;
    }
    EXPECT_EQ(q("SELECT COUNT(*) FROM blocked"), 1);
    EXPECT_EQ(acts(), "");
}

// ---- unblock and scheduled messages ----

TEST_F(ActRoutes, UnblockAndScheduleRefusals) {
    struct Case {
        const char* path;
        Json body;
        std::string error;
    };
    const int64_t soon = velmo_platform::clock::wall_ms();
    const Case cases[] = {
        {"/api/blocked/unblock", Json::object(), "address needed"},
        {"/api/scheduled/cancel", {{"id", "42"}}, "id needed"},
        {"/api/scheduled/add", {{"body", "x"}, {"when", kFar}}, "Pick a conversation first."},
        {"/api/scheduled/add", {{"thread_id", 999999}, {"body", "x"}, {"when", kFar}}, "Pick a conversation first."},
        {"/api/scheduled/add", {{"thread_id", thread}, {"body", " \n"}, {"when", kFar}}, "Write something first."},
        {"/api/scheduled/add", {{"thread_id", thread}, {"body", "x"}, {"when", soon}}, "Choose a time in the future."},
        {"/api/scheduled/add", {{"thread_id", thread}, {"body", "x"}}, "Choose a time in the future."},
    };
    for (const auto& c : cases) {
        Answer a = post(c.path, c.body);
        EXPECT_EQ(a.status, 400) << c.path << " " << c.body;
        EXPECT_EQ(a.body, (Json{{"error", c.error}})) << c.path << " " << c.body;
    }
    EXPECT_EQ(acts(), "");

    // Ten seconds ahead is the nearest time.
    const std::vector<std::string> members = {"+15550100001"};
    EXPECT_EQ(web::schedule_refusal(members, "x", 1'010'000, 1'000'000), std::nullopt);
    EXPECT_EQ(web::schedule_refusal(members, "x", 1'009'999, 1'000'000), "Choose a time in the future.");
    EXPECT_EQ(web::schedule_refusal({}, " ", 0, 1'000'000), "Pick a conversation first.");
    EXPECT_EQ(web::schedule_refusal(members, "\u3000", 0, 1'000'000), "Write something first.");
}

// ---- a failed change leaves nothing behind ----

TEST_F(ActRoutes, FailedChangeQueuesNothing) {
    struct Case {
        const char* trigger;  // the statement that fails
        const char* when;
        const char* path;
        Json body;
        const char* state;    // what must stay as it was
    };
    exec("INSERT INTO blocked(address_norm,reason) VALUES('+15550100001','blocked')");
    const Case cases[] = {
        {"UPDATE OF starred ON messages", "", "/api/msg/act", {{"id", from_b}, {"act", "star"}},
         "SELECT starred FROM messages ORDER BY id"},
        {"UPDATE OF deleted_ts ON messages", "", "/api/msg/act", {{"id", from_b}, {"act", "trash"}},
         "SELECT deleted_ts FROM messages ORDER BY id"},
        {"UPDATE OF pinned ON threads", "", "/api/thread/act", {{"thread_id", thread}, {"act", "pin"}},
         "SELECT pinned FROM threads"},
        // The second member fails: the first stays unblocked too.
        {"INSERT ON blocked", "NEW.address_norm='+15550100002'", "/api/thread/act",
         {{"thread_id", thread}, {"act", "spam"}}, "SELECT address_norm,reason FROM blocked ORDER BY 1"},
        {"DELETE ON messages", "", "/api/thread/act", {{"thread_id", thread}, {"act", "delete_phone"}},
         "SELECT id FROM messages ORDER BY id"},
        {"DELETE ON blocked", "", "/api/blocked/unblock", {{"address", "+15550100001"}}, "SELECT address_norm FROM blocked"},
        // The unblock's action cannot be stored: the unblock is undone as well.
        {"INSERT ON sync_acts", "", "/api/blocked/unblock", {{"address", "+15550100001"}},
         "SELECT address_norm FROM blocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body.dump());
        const std::string kept = dump(c.state);
        fail_on("fails", c.trigger, "cannot write", c.when);
        Answer a = post(c.path, c.body);
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.body, (Json{{"error", "cannot write"}}));
        EXPECT_EQ(dump(c.state), kept);
        EXPECT_EQ(acts(), "");
        exec("DROP TRIGGER fails");
        // Asked again once the store works: the action is queued once.
        EXPECT_EQ(post(c.path, c.body).status, 200);
        EXPECT_EQ(q("SELECT COUNT(*) FROM sync_acts"), 1);
        exec("DELETE FROM sync_acts");
        if (std::string(c.path) == "/api/blocked/unblock") exec("INSERT INTO blocked(address_norm) VALUES('+15550100001')");
    }
}

TEST_F(ActRoutes, FailedQueueingKeepsTheChange) {
    fail_on("fails", "INSERT ON sync_acts", "cannot write");
    EXPECT_EQ(msg_act(from_b, "star").body, (Json{{"ok", true}, {"queued", false}}));
    EXPECT_EQ(q(m("SELECT starred FROM messages WHERE id=", from_b)), 1);
    EXPECT_EQ(thread_act("archive").body, (Json{{"ok", true}, {"queued", false}}));
    EXPECT_EQ(q(t("SELECT archived FROM threads WHERE id=")), 1);
    EXPECT_EQ(msg_act(from_b, "retry").body, (Json{{"ok", true}, {"queued", false}}));
    for (const char* path : {"/api/scheduled/cancel", "/api/scheduled/add"}) {
        Answer a = post(path, {{"id", 3}, {"thread_id", thread}, {"body", "x"}, {"when", kFar}});
        EXPECT_EQ(a.status, 500) << path;
        EXPECT_EQ(a.body, (Json{{"error", "cannot write"}})) << path;
    }
}

// ---- every linked phone that holds the conversation ----

// Who holds a conversation (its messages as phones copied them, trashed ones too), the page
// having chosen phone B: the phones its actions reach, the one a new message goes through,
// and the calls its history shows (A allows its call log, B does not).
struct Copy {
    const char* device;  // none: this computer's own
    bool trashed;
};
struct Holding {
    const char* what;
    std::vector<Copy> copies;  // oldest first, all incoming
    std::vector<const char*> phones;  // what a conversation word reaches, in device order
    bool gone;                        // the phones that hold it are none of them linked
    const char* sends;                // the phone a new message goes through
    Json calls_allowed;
};

const Holding kHoldings[] = {
    {"A's", {{kPhoneA, false}}, {kPhoneA}, false, kPhoneA, true},
    {"A's and B's, B's newest", {{kPhoneA, false}, {kPhoneB, false}}, {kPhoneA, kPhoneB}, false, kPhoneB, false},
    {"A's, its messages all trashed here", {{kPhoneA, true}}, {kPhoneA}, false, kPhoneA, true},
    {"A's and an unlinked phone's, that one newest", {{kPhoneA, false}, {kGone, false}}, {kPhoneA}, false, kPhoneA,
     true},
    {"A's trashed and an unlinked phone's", {{kPhoneA, true}, {kGone, false}}, {kPhoneA}, false, kPhoneA, true},
    {"an unlinked phone's", {{kGone, false}}, {}, true, kPhoneB, nullptr},
    {"an unlinked phone's, trashed here", {{kGone, true}}, {}, true, kPhoneB, nullptr},
    {"no phone's", {{nullptr, false}}, {kPhoneB}, false, kPhoneB, false},
};

class HeldBy : public PhoneRoutes, public ::testing::WithParamInterface<Holding> {};

TEST_P(HeldBy, EachLinkedPhoneThatHoldsItGetsItsActions) {
    const Holding& h = GetParam();
    link_both();
    web::current_phone() = kPhoneB;
    const std::string number = "+15550300001";
    int64_t thread = 0, r = 10;
    for (const Copy& c : h.copies) {
        const int64_t id = message({number}, "hi", T0 + r * 1000, c.device, r);
        if (c.trashed) exec("UPDATE messages SET deleted_ts=5 WHERE id=" + std::to_string(id));
        thread = thread_of(id);
        ++r;
    }
    ASSERT_GT(thread, 0);
    std::string reached;
    for (const char* p : h.phones) reached += std::string(p) + "|\n";

    // The history's calls: each holding phone's (one call with the number in each log), or
    // the chosen phone's for a conversation no phone copied; none when its phones are gone.
    const std::string log = R"([{"n":"+1 555 030 0001","t":1,"d":)" + std::to_string(T0) + R"(,"s":5}])";
    {
        auto store = app().lock_store();
        for (const char* p : {kPhoneA, kPhoneB, kGone}) ASSERT_TRUE(store->put_pushed(p, "calls", log, T0).ok());
        ASSERT_TRUE(store->put_pushed(kPhoneA, "calls_allowed", "1", T0).ok());
        ASSERT_TRUE(store->put_pushed(kPhoneB, "calls_allowed", "0", T0).ok());
        const Json history = web::history_json(*store, thread, 200, kPhoneB);
        std::size_t calls = 0;
        for (const auto& it : history["items"]) calls += it["kind"] == "call";
        EXPECT_EQ(calls, h.phones.size());
        EXPECT_EQ(history["calls_known"], !h.phones.empty());
        EXPECT_EQ(history["calls_allowed"], h.calls_allowed);
    }

    // A new message: sent, or scheduled, as a send chooses.
    Answer sent = post("/api/send", {{"thread_id", thread}, {"body", "x"}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(dump("SELECT device FROM sync_commands"), std::string(h.sends) + "|\n");
    Answer later = post("/api/scheduled/add", {{"thread_id", thread}, {"body", "later"}, {"when", kFar}});
    ASSERT_EQ(later.status, 200) << later.body;
    EXPECT_EQ(dump("SELECT device,kind FROM sync_acts"), std::string(h.sends) + "|sched.add|\n");
    exec("DELETE FROM sync_acts");

    // Every conversation word, "delete on the phone" last.
    for (const char* act : {"pin", "unpin", "vip", "unvip", "mute", "unmute", "archive", "unarchive", "nickname",
                            "unread", "block", "spam", "delete_phone"}) {
        SCOPED_TRACE(act);
        Answer a = post("/api/thread/act", {{"thread_id", thread}, {"act", act}});
        const std::string w = act;
        if (h.gone && (w == "vip" || w == "unvip" || w == "delete_phone")) {
            EXPECT_EQ(a.status, 409);
            EXPECT_EQ(a.body, (Json{{"error", "The phone this conversation came from is not linked."}}));
        } else {
            Json expected{{"ok", true}, {"queued", !h.phones.empty()}};
            // The action named is that of the phone a reply goes through, whose answer the page
            // waits for.
            if (!h.phones.empty()) {
                std::string id = dump("SELECT id FROM sync_acts WHERE device='" + std::string(h.sends) + "'");
                ASSERT_TRUE(id.ends_with("|\n")) << id;
                expected["act"] = id.substr(0, id.size() - 2);
            }
            EXPECT_EQ(a.body, expected);
        }
        EXPECT_EQ(dump("SELECT device FROM sync_acts ORDER BY device"), h.gone ? "" : reached);
        if (!h.phones.empty()) {
            EXPECT_EQ(q("SELECT COUNT(DISTINCT args) FROM sync_acts WHERE args LIKE '%\"+15550300001\"%'"), 1);
        }
        exec("DELETE FROM sync_acts");
    }
}

INSTANTIATE_TEST_SUITE_P(Holdings, HeldBy, ::testing::ValuesIn(kHoldings), [](const auto& info) {
    std::string name = info.param.what;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// Read marks of a conversation two phones hold: each phone gets the marks of its own
// messages; a copy of a phone no longer linked gets none, and is still read here.
class MergedReads : public PhoneRoutes {};

TEST_F(MergedReads, EachPhoneGetsTheMarksOfItsOwnMessages) {
    link_both();
    web::current_phone() = kPhoneB;
    const std::string number = "+15550300002";
    const int64_t thread = thread_of(message({number}, "a1", T0, kPhoneA, 1));
    message({number}, "b1", T0 + 1, kPhoneB, 2);
    message({number}, "a2", T0 + 2, kPhoneA, 3);
    message({number}, "g1", T0 + 3, kGone, 4);
    message({number}, "mine", T0 + 4);
    EXPECT_EQ(post("/api/read", {{"thread_id", thread}}).body, (Json{{"ok", true}, {"n", 3}}));
    EXPECT_EQ(dump("SELECT device,ref FROM sync_readq ORDER BY device,ref"),
              std::string(kPhoneA) + "|1|\n" + kPhoneA + "|3|\n" + kPhoneB + "|2|\n");
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE read=0"), 0);

    // Read all: the same, for every conversation with something unread.
    exec("DELETE FROM sync_readq");
    exec("UPDATE messages SET read=0");
    exec("UPDATE threads SET unread=5");
    EXPECT_EQ(post("/api/readall", nullptr).body, (Json{{"ok", true}, {"conversations", 1}}));
    EXPECT_EQ(dump("SELECT device,ref FROM sync_readq ORDER BY device,ref"),
              std::string(kPhoneA) + "|1|\n" + kPhoneA + "|3|\n" + kPhoneB + "|2|\n");
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE read=0"), 0);
}

}  // namespace
