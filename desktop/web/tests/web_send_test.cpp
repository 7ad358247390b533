// Sending through a phone, withdrawing a send, copying everything again and read marks,
// through the dispatcher on a real store: what each request leaves in the store for the
// phone's session, which phone it goes to, and what the refusals and failures leave.
#include "desktop/web/web_send.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include "desktop/web/tests/act_fixture.hpp"

namespace {

using namespace velmo_act_test;

// Posts JSON bodies to the send, cancel, read, readall and resync calls and compares both the
// answer and the rows left in SQLite tables such as `messages`, `sync_commands` and `sync_readq`.
// An accepted send leaves a queued message paired with a waiting command that names a phone, and
// cancel and resync act on that pair. Refusal and failure tests take a dump or count beforehand
// and expect it unchanged. The change counter is read just before a call because setup moves it
// too. Phones must be linked before a send is accepted, and triggers set through `fail_on` make a
// chosen write fail.
class SendRoutes : public PhoneRoutes {
protected:
    // What every refusal must leave alone.
    std::string outbox() { return dump("SELECT id,thread_id,body,status FROM messages ORDER BY id") +
                                  dump("SELECT id,device,message_id,state,files FROM sync_commands ORDER BY id"); }

    Answer send(Json body) { return post("/api/send", std::move(body)); }
    // The phone and members of a send that succeeded.
    std::string sent_to(const Answer& a) {
        // EXPECT only records the failure and goes on, so the status is tested again below: an
        // error answer carries no `cmd` or `thread_id` to build the queries from.
        EXPECT_EQ(a.status, 200) << a.body;
        if (a.status != 200) return {};
        // `dump` ends each column with "|" and each row with a newline, so a send through phone A
        // to one number reads as the phone's id, "|\n", the address, "|\n". Members are sorted by
        // normalised address, which keeps the expected text independent of the order they were
        // entered in.
        return dump("SELECT device FROM sync_commands WHERE id='" + a.body["cmd"].get<std::string>() + "'") +
               dump("SELECT address_raw FROM thread_members WHERE thread_id=" + a.body["thread_id"].dump() +
                    " ORDER BY address_norm");
    }
    // The result keeps the "|\n" that `dump` adds, so callers append it to the text they expect.
    std::string stored_body(const Answer& a) {
        return dump("SELECT body FROM messages WHERE id=" + a.body["message_id"].dump());
    }
    // Returns void because ASSERT_TRUE needs it; a failed assertion leaves only this helper, not
    // the test that called it. The size given is 3 and the type is image/png whatever the name's
    // extension, and the helper itself writes no file at the path.
    void stage(const std::string& id, const std::string& name) {
        ASSERT_TRUE(app().lock_store()->stage_upload(id, name, "image/png", (home() / name).string(), 3, T0).ok());
    }
};

TEST_F(SendRoutes, SendQueuesTheMessageAndItsCommand) {
    link_both();
    // Read after linking, so that the difference checked below belongs to the send alone.
    const uint64_t before = counter();
    Answer a = send({{"to", "+1 555 010 0001"}, {"body", " Hi there \u3000\n "}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["ok"], true);
    const std::string cmd = a.body["cmd"];
    EXPECT_EQ(cmd.size(), 24u);
    const int64_t id = a.body["message_id"];
    // The conversation named in the answer must be the one the message row really belongs to.
    EXPECT_EQ(a.body["thread_id"], thread_of(id));
    EXPECT_EQ(counter(), before + 1);
    // The leading space stays, the trailing white space goes.
    EXPECT_EQ(dump("SELECT direction,status,channel,body,read FROM messages WHERE id=" + std::to_string(id)),
              "1|queued|desktop| Hi there|1|\n");
    // Selecting without a WHERE also proves that exactly one command was written, for the first
    // linked phone although two are linked.
    EXPECT_EQ(dump("SELECT id,device,message_id,state FROM sync_commands"),
              cmd + "|" + kPhoneA + "|" + std::to_string(id) + "|waiting|\n");
}

TEST_F(SendRoutes, FilesAloneAndTheirCount) {
    link_both();
    stage("u1", "a.png");
    stage("u2", "b.pdf");
    Answer a = send({{"to", "+15550100001"}, {"files", {"u1", "u2"}}});
    ASSERT_EQ(a.status, 200) << a.body;
    // With no text, the body is built from a paperclip sign and the file names, joined by ", " in
    // the order of the request.
    EXPECT_EQ(stored_body(a), "\U0001F4CE a.png, b.pdf|\n");
    // The command holds the upload ids, not the names, joined by a bare comma.
    EXPECT_EQ(dump("SELECT files FROM sync_commands"), "u1,u2|\n");

    // Twelve elements, three of them numbers: nine files, within the limit.
    Json files = Json::array();
    // A number follows the id at i = 0, 3 and 6, giving 9 + 3 = 12 elements. Were the limit of 10
    // applied before the numbers are dropped, this send would be refused.
    for (int i = 0; i < 9; ++i) {
        stage("f" + std::to_string(i), "f" + std::to_string(i) + ".png");
        files.push_back("f" + std::to_string(i));
        if (i % 3 == 0) files.push_back(i);
    }
    ASSERT_EQ(files.size(), 12u);
    EXPECT_EQ(send({{"to", "+15550100001"}, {"files", files}, {"body", "nine"}}).status, 200);
    // The pattern leaves out the first send's "u1,u2" and shows that the numbers were skipped
    // without disturbing the order of the ids.
    EXPECT_EQ(dump("SELECT files FROM sync_commands WHERE files LIKE 'f%'"), "f0,f1,f2,f3,f4,f5,f6,f7,f8|\n");

    // Files that are not an array count as none.
    EXPECT_EQ(send({{"to", "+15550100001"}, {"files", "u1"}}).body, (Json{{"error", "Write something first."}}));
}

TEST_F(SendRoutes, Refusals) {
    link_both();
    stage("u1", "a.png");
    Json eleven = Json::array();
    // One staged id repeated eleven times: repeats count towards the limit, and since the id
    // exists, only the count can be the reason for the refusal.
    for (int i = 0; i < 11; ++i) eleven.push_back("u1");
    std::string twenty_one;
    // Gives +15550101000 to +15550101020, each well formed, so that their number alone is at
    // fault. The answer is the same as for no recipient.
    for (int i = 0; i < 21; ++i) twenty_one += (i ? "," : "") + std::string("+1555010") + std::to_string(1000 + i);
    const std::string long_ascii(1601, 'x');
    std::string long_wide;
    // Each of these takes two bytes in UTF-8, so the text is 3202 bytes long but is refused for
    // its 1601 characters.
    for (int i = 0; i < 1601; ++i) long_wide += "\u00e9";
    struct Case {
        Json body;
        uint16_t status;
        std::string error;
    };
    // Each row is meant to break one rule. In the last three a good number or a staged file stands
    // beside the bad one, showing that one bad item refuses the whole send rather than being
    // dropped from it.
    const Case cases[] = {
        {{{"to", "+15550100001"}, {"files", eleven}}, 400, "Send up to 10 files at a time."},
        {{{"to", "+15550100001"}, {"body", "   \t\u3000 "}}, 400, "Write something first."},
        {{{"to", "+15550100001"}}, 400, "Write something first."},
        {{{"to", "+15550100001"}, {"body", 5}}, 400, "Write something first."},
        {{{"to", "+15550100001"}, {"body", long_ascii}}, 400, "That text is too long to send (1600 characters)."},
        {{{"to", "+15550100001"}, {"body", long_wide}}, 400, "That text is too long to send (1600 characters)."},
        {{{"body", "x"}}, 400, "Who is it for? Enter a phone number."},
        {{{"to", " ; , "}, {"body", "x"}}, 400, "Who is it for? Enter a phone number."},
        {{{"to", twenty_one}, {"body", "x"}}, 400, "Who is it for? Enter a phone number."},
        {{{"thread_id", 999999}, {"body", "x"}}, 400, "Who is it for? Enter a phone number."},
        {{{"to", " 12 ,+15550100001"}, {"body", "x"}}, 400, "\"12\" is not a phone number."},
        {{{"to", "+15550100001; a1b2"}, {"body", "x"}}, 400, "\"a1b2\" is not a phone number."},
        {{{"to", "+15550100001"}, {"body", "x"}, {"files", {"u1", "gone"}}}, 400, "A file was not kept; add it again."},
    };
    // Taken after staging and before the loop, then compared once at the end: a row left by any of
    // the refusals would show there.
    const std::string kept = outbox();
    const uint64_t before = counter();
    for (const auto& c : cases) {
        Answer a = send(c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.body, (Json{{"error", c.error}})) << c.body;
    }
    EXPECT_EQ(outbox(), kept);
    // A refusal must not announce a change either.
    EXPECT_EQ(counter(), before);
}

TEST_F(SendRoutes, LengthIsCountedInCharacters) {
    link_both();
    std::string wide;
    // Alternates four-byte and two-byte characters: 800 × 4 + 800 × 2 = 4800 bytes, or 2400 UTF-16
    // units, yet exactly 1600 characters. A limit counted in either of those units would refuse
    // it.
    for (int i = 0; i < 1600; ++i) wide += i % 2 ? "\u00e9" : "\U0001F600";
    Answer a = send({{"to", "+15550100001"}, {"body", wide}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(stored_body(a), wide + "|\n");
    // One character more makes 1601, the first length refused.
    EXPECT_EQ(send({{"to", "+15550100001"}, {"body", wide + "x"}}).status, 400);
}

TEST_F(SendRoutes, Recipients) {
    link_both();
    // Pieces between "," and ";", trimmed, empty ones dropped.
    EXPECT_EQ(web::split_recipients("  +15550001111 ;  ; , \u00a0+15550002222\t, "),
              (std::vector<std::string>{"+15550001111", "+15550002222"}));
    // An empty field gives no recipients at all, not one empty recipient.
    EXPECT_EQ(web::split_recipients(""), std::vector<std::string>{});
    // Counts 1, 5, 5, 5. The two Arabic-Indic digits at the end are not counted, so only ASCII
    // digits make up a phone number.
    EXPECT_EQ(web::count_digits("+1 (555) \u0661\u0662"), 4u);

    Answer a = send({{"to", "  +15550001111 ;  ; ,  +15550002222 , "}, {"body", "x"}});
    EXPECT_EQ(sent_to(a), std::string(kPhoneA) + "|\n+15550001111|\n+15550002222|\n");

    // Twenty is the most.
    std::string twenty;
    // Joined with ";" where the refused list of twenty-one used ",", so both separators are tried
    // near the limit.
    for (int i = 0; i < 20; ++i) twenty += (i ? ";" : "") + std::string("+1555010") + std::to_string(1000 + i);
    EXPECT_EQ(send({{"to", twenty}, {"body", "x"}}).status, 200);

    // A conversation's members, whatever `to` says.
    const int64_t group = thread_of(message({"+1 555 020 0001", "+1 555 020 0002"}, "hi", T0));
    // The extra number must not join the group: the members come from the conversation, spelled as
    // they were stored.
    a = send({{"thread_id", group}, {"to", "+15559999999"}, {"body", "x"}});
    EXPECT_EQ(sent_to(a), std::string(kPhoneA) + "|\n+1 555 020 0001|\n+1 555 020 0002|\n");
    EXPECT_EQ(a.body["thread_id"], group);
}

TEST_F(SendRoutes, WhichPhoneSends) {
    const Json note = {{"to", "12"}, {"body", "x"}};  // a bad recipient: the phone is checked first
    // The recipient "12" would be answered with 400, so a 409 here shows that the phone is looked
    // up before the recipients are parsed.
    EXPECT_EQ(send(note).status, 409);
    EXPECT_EQ(send(note).body, (Json{{"error", "No phone is linked yet."}}));

    link_both();
    // The tail shared by the expected dumps below, so that only the phone in front of it varies.
    const std::string to = "|\n+15550100001|\n";
    Json body = {{"to", "+15550100001"}, {"body", "x"}};
    EXPECT_EQ(sent_to(send(body)), kPhoneA + to);  // the oldest
    body["device"] = kPhoneB;
    EXPECT_EQ(sent_to(send(body)), kPhoneB + to);
    body["device"] = kGone;  // not linked: the request's phone, then the oldest
    EXPECT_EQ(sent_to(send(body)), kPhoneA + to);
    // The body still names the unlinked phone, so the choice falls through to the request's own
    // phone before it reaches the oldest.
    web::current_phone() = kPhoneB;
    EXPECT_EQ(sent_to(send(body)), kPhoneB + to);
    // Cleared because a phone left here would still be set for the conversation cases that follow.
    web::current_phone().reset();

    // Into a conversation: the phone that last carried it while it is linked.
    const int64_t by_b = thread_of(message({"+1 555 030 0001"}, "from b", T0, kPhoneB, 7));
    Answer a = send({{"thread_id", by_b}, {"body", "x"}});
    EXPECT_EQ(a.body["thread_id"], by_b);
    EXPECT_EQ(sent_to(a), std::string(kPhoneB) + "|\n+1 555 030 0001|\n");
    const int64_t by_gone = thread_of(message({"+1 555 030 0002"}, "from gone", T0, kGone, 8));
    // The phone that carried this conversation is not linked and the request names no other, so
    // the oldest linked phone sends.
    EXPECT_EQ(sent_to(send({{"thread_id", by_gone}, {"body", "x"}})), std::string(kPhoneA) + "|\n+1 555 030 0002|\n");
}

TEST_F(SendRoutes, FailedCommandWriteLeavesNoQueuedMessage) {
    link_both();
    // Sets a trigger that aborts the command's insert. The message and its new conversation belong
    // to the same send, so neither may outlive the failure: a queued message without a command
    // would never be handed to a phone.
    fail_on("no_commands", "INSERT ON sync_commands", "the disk is full");
    const uint64_t before = counter();
    Answer a = send({{"to", "+15550100001"}, {"body", "lost"}});
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, (Json{{"error", "the disk is full"}}));
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM threads"), 0);
    EXPECT_EQ(counter(), before);
}

TEST_F(SendRoutes, Cancel) {
    link_both();
    // A `cmd` that is not a string is refused before any lookup.
    EXPECT_EQ(post("/api/cancel", {{"cmd", 7}}).body, (Json{{"error", "cmd needed"}}));

    Answer a = send({{"to", "+15550100001"}, {"body", "withdrawn"}});
    Answer b = send({{"to", "+15550100001"}, {"body", "taken"}});
    // Marks the second command as carried out by the phone, after which it can no longer be
    // withdrawn.
    ASSERT_TRUE(app().lock_store()->finish_command(b.body["cmd"].get<std::string>(), true, std::nullopt).ok());

    uint64_t before = counter();
    EXPECT_EQ(post("/api/cancel", {{"cmd", a.body["cmd"]}}).body, (Json{{"ok", true}}));
    EXPECT_EQ(counter(), before + 1);
    // The command's row stays, in the state "cancelled", while the message it would have sent is
    // deleted.
    EXPECT_EQ(dump("SELECT state FROM sync_commands WHERE id='" + a.body["cmd"].get<std::string>() + "'"), "cancelled|\n");
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE id=" + a.body["message_id"].dump()), 0);

    // Already taken by the phone, already cancelled, or never issued: nothing changes.
    const std::string kept = outbox();
    // In order: finished by the phone, cancelled just above, and an id of the right length that no
    // command has.
    for (const Json& cmd : {b.body["cmd"], a.body["cmd"], Json("ffffffffffffffffffffffff")}) {
        before = counter();
        EXPECT_EQ(post("/api/cancel", {{"cmd", cmd}}).body, (Json{{"ok", false}})) << cmd;
        // The counter moves even when the answer is false, although the stored rows stay as they
        // were.
        EXPECT_EQ(counter(), before + 1);
    }
    EXPECT_EQ(outbox(), kept);
}

class ReadRoutes : public SendRoutes {
protected:
    // Counts the message rows themselves rather than trusting the `unread` total kept in
    // `threads`, which is checked separately.
    int64_t unread(int64_t thread) {
        return q("SELECT COUNT(*) FROM messages WHERE read=0 AND thread_id=" + std::to_string(thread));
    }
    // One row for each message a phone is still to be told is read: the phone and its own number
    // for that message. Sorted, so the order of writing does not matter.
    std::string marks() { return dump("SELECT device,ref FROM sync_readq ORDER BY device,ref"); }
};

TEST_F(ReadRoutes, ReadQueuesMarksForTheConversationsPhone) {
    // The id must be a JSON number; the string "1" is refused, not converted.
    EXPECT_EQ(post("/api/read", {{"thread_id", "1"}}).body, (Json{{"error", "thread_id needed"}}));

    // No phone: nothing happens.
    const int64_t chat = thread_of(message({"+15550100001"}, "one", T0, kPhoneB, 7));
    message({"+15550100001"}, "two", T0 + 1, kPhoneB, 9);
    message({"+15550100001"}, "restored", T0 + 2);
    uint64_t before = counter();
    EXPECT_EQ(post("/api/read", {{"thread_id", chat}}).body, (Json{{"ok", true}, {"n", 0}}));
    // With no phone linked the answer is still ok, but the messages stay unread and the counter
    // stands still.
    EXPECT_EQ(unread(chat), 3);
    EXPECT_EQ(counter(), before);

    // The phone that carried it, whatever the request names.
    link_both();
    web::current_phone() = kPhoneA;
    before = counter();
    // `n` counts the marks queued for the phone, not the messages read: three become read, but the
    // restored one has no phone to tell, so n is 2.
    EXPECT_EQ(post("/api/read", {{"thread_id", chat}}).body, (Json{{"ok", true}, {"n", 2}}));
    EXPECT_EQ(counter(), before + 1);
    EXPECT_EQ(unread(chat), 0);
    EXPECT_EQ(marks(), std::string(kPhoneB) + "|7|\n" + kPhoneB + "|9|\n");
    // The stored total must follow the read flags, or the conversation would still be counted as
    // unread.
    EXPECT_EQ(q("SELECT unread FROM threads WHERE id=" + std::to_string(chat)), 0);

    // Unread only from another source: read here, nothing for the phone.
    const int64_t local = thread_of(message({"+15550100002"}, "restored", T0));
    EXPECT_EQ(post("/api/read", {{"thread_id", local}}).body, (Json{{"ok", true}, {"n", 0}}));
    EXPECT_EQ(unread(local), 0);
}

TEST_F(ReadRoutes, ReadFailureAnswers500AndChangesNothing) {
    link_both();
    const int64_t chat = thread_of(message({"+15550100001"}, "one", T0, kPhoneA, 7));
    // Fails after the marks and the read flags were written: at the conversation's recount.
    fail_on("no_recount", "UPDATE ON threads", "cannot write");
    const uint64_t before = counter();
    Answer a = post("/api/read", {{"thread_id", chat}});
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, (Json{{"error", "cannot write"}}));
    // The message is unread again and no mark is left, so the flags, the marks and the recount
    // stand or fall together.
    EXPECT_EQ(unread(chat), 1);
    EXPECT_EQ(marks(), "");
    EXPECT_EQ(counter(), before);

    // With the trigger gone the same request succeeds and still finds one mark to queue: the
    // failed try used nothing up.
    exec("DROP TRIGGER no_recount");
    EXPECT_EQ(post("/api/read", {{"thread_id", chat}}).body, (Json{{"ok", true}, {"n", 1}}));
}

TEST_F(ReadRoutes, ReadAll) {
    link_both();
    uint64_t before = counter();
    // With nothing unread the call still succeeds and moves the counter once.
    EXPECT_EQ(post("/api/readall", nullptr).body, (Json{{"ok", true}, {"conversations", 0}}));
    EXPECT_EQ(counter(), before + 1);

    const int64_t by_a = thread_of(message({"+15550100001"}, "a", T0, kPhoneA, 1));
    const int64_t by_b = thread_of(message({"+15550100002"}, "b", T0, kPhoneB, 2));
    const int64_t local = thread_of(message({"+15550100003"}, "restored", T0));
    const int64_t archived = thread_of(message({"+15550100004"}, "old", T0, kPhoneA, 4));
    exec("UPDATE threads SET archived=1 WHERE id=" + std::to_string(archived));
    before = counter();
    // Three conversations become read but only two are counted, those that queued marks for a
    // phone; the restored one has none. The archived one is passed over and stays unread.
    EXPECT_EQ(post("/api/readall", nullptr).body, (Json{{"ok", true}, {"conversations", 2}}));
    EXPECT_EQ(counter(), before + 1);
    for (int64_t t : {by_a, by_b, local}) EXPECT_EQ(unread(t), 0) << t;
    EXPECT_EQ(unread(archived), 1);
    EXPECT_EQ(marks(), std::string(kPhoneA) + "|1|\n" + kPhoneB + "|2|\n");
}

TEST_F(ReadRoutes, ReadAllTriesEveryConversationThenAnswers500) {
    link_both();
    const int64_t first = thread_of(message({"+15550100001"}, "a", T0 + 10, kPhoneA, 1));
    const int64_t second = thread_of(message({"+15550100002"}, "b", T0, kPhoneA, 2));
    // The last argument limits the trigger to one conversation's row, so the recount of the other
    // still goes through.
    fail_on("no_first", "UPDATE ON threads", "cannot write", "OLD.id=" + std::to_string(first));
    Answer a = post("/api/readall", nullptr);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, (Json{{"error", "cannot write"}}));
    // Each conversation is undone or kept by itself: the failing one stays unread with no mark,
    // the other is read with its mark queued, and the error is still reported.
    EXPECT_EQ(unread(first), 1);
    EXPECT_EQ(unread(second), 0);
    EXPECT_EQ(marks(), std::string(kPhoneA) + "|2|\n");
}

TEST_F(SendRoutes, ResyncErasesOnlyWhatLinkedPhonesCopied) {
    link_both();
    // This conversation mixes a phone's copy with a restored message, so it must outlive the
    // erase; the one below holds only phone B's copy and must go with it.
    const int64_t chat = thread_of(message({"+15550100001"}, "from a", T0, kPhoneA, 1));
    message({"+15550100001"}, "restored from a backup", T0 + 1);
    const int64_t only_b = thread_of(message({"+15550100002"}, "from b", T0, kPhoneB, 2));
    // Unlike its neighbours this holds a message id, not a conversation id.
    const int64_t kept_from_gone = message({"+15550100003"}, "kept from an unlinked phone", T0, kGone, 3);
    Answer queued = send({{"to", "+15550100004"}, {"body", "still to send"}});
    Answer taken = send({{"to", "+15550100004"}, {"body", "sent already"}});
    ASSERT_TRUE(app().lock_store()->finish_command(taken.body["cmd"].get<std::string>(), true, std::nullopt).ok());
    {
        auto store = app().lock_store();
        // Gives both phones stored sync positions, so the check below can tell that they were
        // cleared; a position left behind would have the next copy start partway.
        for (const char* d : {kPhoneA, kPhoneB})
            for (const char* name : {"epoch", "snap", "log"}) ASSERT_TRUE(store->set_peer_setting(d, name, "5").ok());
        ASSERT_TRUE(store->mark_thread_read(kPhoneA, chat).ok());
        ASSERT_TRUE(store->queue_act(kPhoneA, "thread.pin", "{}", T0).ok());
    }
    // The phone reported the sent message in a batch: it is the phone's copy now.
    exec("UPDATE messages SET provider_kind='phone:" + std::string(kPhoneA) + "',provider_id=50 WHERE id=" +
         taken.body["message_id"].dump());

    const uint64_t before = counter();
    EXPECT_EQ(post("/api/resync", nullptr).body, (Json{{"ok", true}}));
    EXPECT_EQ(counter(), before + 1);
    EXPECT_EQ(dump("SELECT body FROM messages ORDER BY id"),
              "restored from a backup|\nkept from an unlinked phone|\nstill to send|\n");
    // The finished command goes along with its message, and the waiting one stays as it was.
    EXPECT_EQ(dump("SELECT id,state FROM sync_commands"), queued.body["cmd"].get<std::string>() + "|waiting|\n");
    EXPECT_EQ(q("SELECT COUNT(*) FROM threads WHERE id=" + std::to_string(only_b)), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM threads WHERE id=" + std::to_string(chat)), 1);
    // In LIKE a plain "_" matches any character, so it is escaped to match only keys that really
    // begin with "sync_".
    EXPECT_EQ(q("SELECT COUNT(*) FROM settings WHERE k LIKE 'sync\\_%:%' ESCAPE '\\'"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_readq"), 0);
    // An action still waiting for the phone is a request of the user, not a copy, so it survives,
    // as do the two links themselves.
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_acts WHERE state='waiting'"), 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_peers"), 2);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE id=" + std::to_string(kept_from_gone)), 1);
}

// A queued send is its message and its waiting command: a resync keeps both, for each
// linked phone and for a phone unlinked since, and each stays sendable and cancellable.
TEST_F(SendRoutes, ResyncKeepsEachQueuedMessageWithItsCommand) {
    link_both();
    add_phone(kGone, "Old phone", 3000, 3000);
    message({"+15550100001"}, "from a", T0, kPhoneA, 1);
    message({"+15550100002"}, "from b", T0, kPhoneB, 2);
    // One into a conversation that holds the phone's copies, one into a new one.
    const Answer via_a = send({{"to", "+15550100001"}, {"body", "queued via a"}, {"device", kPhoneA}});
    const Answer via_b = send({{"to", "+15550100005"}, {"body", "queued via b"}, {"device", kPhoneB}});
    // Accepted because this phone is still linked here; it is unlinked only after its send has
    // been queued.
    const Answer via_gone = send({{"to", "+15550100006"}, {"body", "queued via the old phone"}, {"device", kGone}});
    for (const Answer* a : {&via_a, &via_b, &via_gone}) ASSERT_EQ(a->status, 200) << a->body;
    ASSERT_TRUE(app().lock_store()->forget_phone(kGone, true).ok());  // unlinked, its send still waiting
    // Phone B reported an equal message before it answered the command: the queued message
    // became its copy, and the command still waits.
    exec("UPDATE messages SET provider_kind='phone:" + std::string(kPhoneB) + "', provider_id=77 WHERE id=" +
         via_b.body["message_id"].dump());
    // The inner join leaves out a command whose message is gone, so an unchanged dump proves that
    // both halves of each pair survived.
    const std::string pairs =
        "SELECT c.device,m.body,m.status FROM sync_commands c JOIN messages m ON m.id=c.message_id "
        "WHERE c.state='waiting' ORDER BY m.body";
    const std::string queued = dump(pairs);
    ASSERT_EQ(q("SELECT COUNT(*) FROM sync_commands WHERE state='waiting'"), 3);

    ASSERT_EQ(post("/api/resync", nullptr).body, (Json{{"ok", true}}));
    EXPECT_EQ(dump(pairs), queued);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_commands"), 3);
    // Phone B's queued message stays even though its row is now marked as that phone's copy: the
    // waiting command protects it. The two plain copies are gone.
    EXPECT_EQ(dump("SELECT body FROM messages ORDER BY body"),
              "queued via a|\nqueued via b|\nqueued via the old phone|\n");
    {
        auto store = app().lock_store();
        for (const char* device : {kPhoneA, kPhoneB}) {
            auto out = store->outbox(device);
            ASSERT_TRUE(out.ok());
            EXPECT_EQ(out->size(), 1u) << device;
        }
    }
    // Withdrawing works for the unlinked phone's send as well, and deletes the message in each
    // case.
    for (const Answer* a : {&via_a, &via_b, &via_gone}) {
        EXPECT_EQ(post("/api/cancel", {{"cmd", a->body["cmd"]}}).body, (Json{{"ok", true}}));
        EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE id=" + a->body["message_id"].dump()), 0);
    }
}

// Each phone's copy is erased in turn, and another program's read holds the erased text in
// the files while it lasts. The answer says what is true once every erase is over: when the
// read ended after the first erase, the second one's end took the text of both out of the
// files and the resync is done; while it lasts, the text is there and the answer says so.
TEST_F(SendRoutes, ResyncSaysWhetherTheErasedTextIsStillInTheFilesWhenItAnswers) {
    link_both();
    const std::string unfinished =
        "the erased messages are still in this computer's files while another program is reading the message copy; "
        "they go once it stops";
    struct Case {
        bool read_ends_after_first_erase;
        Answer answer;
        bool text_left;
    };
    const Case cases[] = {
        {false, {500, {{"error", unfinished}}}, true},
        {true, {200, {{"ok", true}}}, false},
    };
    // Searches the raw bytes of the database and its write-ahead log, since deleted text can
    // remain in either after the rows are gone. One word comes from each phone's message, so text
    // left by either erase is noticed; a file that cannot be opened counts as empty.
    auto text_left = [&] {
        bool left = false;
        for (const char* name : {"replica.db", "replica.db-wal"}) {
            std::ifstream f(home() / name, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            for (const char* word : {"Quillfather", "Brontlemay"}) left = left || bytes.find(word) != std::string::npos;
        }
        return left;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read_ends_after_first_erase ? "the read ends after the first erase" : "the read lasts");
        message({"+15550100001"}, "Quillfather at noon", T0, kPhoneA, 1);
        message({"+15550100002"}, "Brontlemay at one", T0, kPhoneB, 2);
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open_v2((home() / "replica.db").string().c_str(), &other, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        // BEGIN alone takes no snapshot in SQLite; the SELECT starts the read. The transaction is
        // left open, so the log cannot be fully cleared while this connection holds it.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM messages;", nullptr, nullptr, nullptr), SQLITE_OK);
        // Closing the connection ends its transaction. The pointer is cleared so that the later
        // checks do not close it twice.
        auto end_read = [&other] {
            sqlite3_close(other);
            other = nullptr;
        };
        // The hook runs inside the resync. It tests the pointer because a second erase follows, by
        // which time the connection is already closed.
        if (c.read_ends_after_first_erase)
            app().lock_store()->on_erase.push_back([&other, end_read] {
                if (other) end_read();
            });
        const Answer a = post("/api/resync", nullptr);
        EXPECT_EQ(a.status, c.answer.status);
        EXPECT_EQ(a.body, c.answer.body);
        // The rows are gone in both cases; only the bytes in the files differ.
        EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 0);
        EXPECT_EQ(text_left(), c.text_left);
        // The store's own record of an unfinished erase must agree with what the files hold.
        EXPECT_EQ(velmo_core::store::erase_pending(*app().lock_store()), c.text_left);
        if (other) end_read();
        // The hook refers to this round's local variables, so it must be removed before they go
        // out of scope.
        if (c.read_ends_after_first_erase) app().lock_store()->on_erase.pop_back();
        // Nothing holds it up now: the erase left unfinished is finished.
        auto finished = velmo_core::store::finish_pending_erase(*app().lock_store());
        ASSERT_TRUE(finished.ok() && *finished);
        EXPECT_FALSE(text_left());
    }
}

}  // namespace
