// Applying a phone's batches: matching, the state copy, the search index, the unit of a
// batch, names, Plus data, and the per-phone sync positions.
#include <sqlite3.h>

#include <iterator>
#include <random>

#include "bench/minimal_apply.hpp"
#include "store/tests/sync_fixture.hpp"

namespace velmo_sync_test {
namespace {

using ApplyTest = SyncStoreTest;

// Far above the small message times used in most tests, so a deleted_ts equal to it can only have
// come from the clock passed to the batch.
constexpr int64_t kApplyNow = 1'700'000'000'000;

TEST_F(ApplyTest, EmptyBatchAppliesNothing) {
    EXPECT_TRUE(apply(kPhoneA, {}).empty());
    // A transaction left open by the early way out would swallow the next write, so the empty
    // batch has to end as cleanly as a full one.
    EXPECT_FALSE(s().db.in_transaction());
}

TEST_F(ApplyTest, NewMessageGetsPhoneReferenceAndState) {
    auto m = msg(41, {"+15550000001"}, "hello there", 1000);
    m.ch = "rcs";
    m.why = "no signal";
    m.star = true;
    // The parts column counts the text as one, so two attachments give the 3 expected below.
    m.att = 2;
    auto out = apply(kPhoneA, {up(m)});
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].message_id);
    EXPECT_TRUE(out[0].applied);
    EXPECT_TRUE(out[0].is_new);
    int64_t id = *out[0].message_id;
    EXPECT_EQ(out[0].thread_id, q("SELECT thread_id FROM messages WHERE id=" + std::to_string(id)));
    // The reference is made of two columns: provider_kind carries the phone's device id and
    // provider_id the phone's own message number. A deleted_ts of 0 means the message is not in
    // the trash.
    EXPECT_EQ(dump("SELECT provider_kind,provider_id,status,fail_reason,read,starred,deleted_ts,channel,body,parts "
                   "FROM messages"),
              "phone:a1a1a1a1a1a1a1a1|41|received|no signal|0|1|0|rcs|hello there|3|\n");
    EXPECT_EQ(q("SELECT unread FROM threads"), 1);
    EXPECT_EQ(qt("SELECT last_snippet FROM threads"), "hello there");
}

TEST_F(ApplyTest, SecondUpOfSameMessageInOneBatchUpdatesTheFirst) {
    auto first = msg(7, {"+15550000001"}, "draft", 1000);
    auto second = first;
    second.body = "final";
    second.read = true;
    // The second event has to find the row the first one inserted moments earlier in the same
    // transaction. Looking up known ids once before the batch would miss it and store the message
    // twice.
    auto out = apply(kPhoneA, {up(first), up(second)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].is_new);
    EXPECT_FALSE(out[1].is_new);
    EXPECT_EQ(out[0].message_id, out[1].message_id);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(qt("SELECT body FROM messages"), "final");
    // The first event made the conversation unread by one; the second reports the message as read,
    // so the count has to come back to 0 within the batch.
    EXPECT_EQ(q("SELECT unread FROM threads"), 0);
}

TEST_F(ApplyTest, RepeatedBatchChangesNothing) {
    auto a = msg(1, {"+15550000001"}, "one", 1000);
    auto b = msg(2, {"+15550000002", "+15550000003"}, "two", 2000);
    b.out = true;
    b.st = "sent";
    b.read = true;
    b.names = {{"+15550000002", "Ann"}};
    b.plus = sync::SyncPlus{};
    b.plus->pid = "p-2";
    b.plus->rx = {{"+15550000003", "👍", 2500}};
    // The batch mixes a received message, a sent group message with a name and a reaction, and a
    // deletion of an id that was never stored, so a resend goes through each of these paths.
    std::vector<sync::SyncEv> batch = {up(a), up(b), del(99)};
    apply(kPhoneA, batch);
    // Whole rows are compared, so a changed time, counter or summary shows up as well as an extra
    // row. The search index is asked separately, since its entries are not part of the messages
    // table.
    auto snapshot = [&] {
        return dump("SELECT * FROM messages ORDER BY id") + dump("SELECT * FROM threads ORDER BY id") +
               dump("SELECT * FROM thread_members ORDER BY 1,2") + dump("SELECT * FROM reactions ORDER BY 1,2,3") +
               dump("SELECT * FROM sync_names ORDER BY 1") +
               dump("SELECT rowid FROM fts_messages WHERE fts_messages MATCH 'one OR two' ORDER BY 1");
    };
    std::string before = snapshot();
    auto again = apply(kPhoneA, batch);
    EXPECT_EQ(snapshot(), before);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_FALSE(again[0].is_new);
    EXPECT_FALSE(again[1].is_new);
    // The deletion finds no message in either run. That is reported as not applied and does not
    // fail the batch.
    EXPECT_FALSE(again[2].applied);
}

TEST_F(ApplyTest, StateCopyReadStarAndTrash) {
    auto m = msg(5, {"+15550000001"}, "x", 1000);
    m.read = true;
    apply(kPhoneA, {up(m)});
    // read false never turns a read message unread; star follows the phone.
    m.read = false;
    m.star = true;
    apply(kPhoneA, {up(m)});
    // The phone's read flag only works in one direction: 1 stays 1 although the report says false.
    // The star is copied as it stands.
    EXPECT_EQ(dump("SELECT read,starred,deleted_ts FROM messages"), "1|1|0|\n");
    m.trash = true;
    // The trash time is the clock given to the batch, not the message's own time of 1000.
    apply(kPhoneA, {up(m)}, kApplyNow);
    EXPECT_EQ(q("SELECT deleted_ts FROM messages"), kApplyNow);
    m.trash = false;
    apply(kPhoneA, {up(m)});
    EXPECT_EQ(q("SELECT deleted_ts FROM messages"), 0);
}

TEST_F(ApplyTest, PhoneTrashAtAnEarlyClockStaysApartFromTheRuleMark) {
    auto m = msg(5, {"+15550000001"}, "x", 1000);
    m.trash = true;
    apply(kPhoneA, {up(m)}, 0);
    // 0 means not in the trash and 1 is the mark a rule leaves, so a trash time taken from a clock
    // of 0 has to be raised to at least 2. Stored as it is, it would make the message look live.
    EXPECT_GE(q("SELECT deleted_ts FROM messages"), 2);
    m.trash = false;
    apply(kPhoneA, {up(m)});
    EXPECT_EQ(q("SELECT deleted_ts FROM messages"), 0);
}

TEST_F(ApplyTest, RuleTrashSurvivesThePhoneState) {
    // The rule's text is in capitals and the message has "win", so the match has to ignore case.
    ASSERT_TRUE(s().add_rule("body", "contains", "WIN", "trash").ok());
    auto m = msg(8, {"+15550000001"}, "You win a prize!", 1000);
    auto out = apply(kPhoneA, {up(m)});
    ASSERT_EQ(out.size(), 1u);
    // 1 marks trash put there by a rule. The report itself says the message is not in the trash,
    // and that must not undo the mark.
    EXPECT_EQ(q("SELECT deleted_ts FROM messages"), 1);
    EXPECT_EQ(q("SELECT unread FROM threads"), 0);
    // A later report of the same message (read on the phone) keeps the rule's trash.
    m.read = true;
    apply(kPhoneA, {up(m)});
    EXPECT_EQ(q("SELECT deleted_ts FROM messages"), 1);
    // The phone's own trash and restore still take effect.
    m.trash = true;
    // The phone's trash replaces the mark 1 with a real time, so the restore that follows has
    // something of the phone's own to clear. The rule is not run again on these later reports,
    // although the body still matches; otherwise the last value would be 1 again.
    apply(kPhoneA, {up(m)}, kApplyNow);
    EXPECT_EQ(q("SELECT deleted_ts FROM messages"), kApplyNow);
    m.trash = false;
    apply(kPhoneA, {up(m)});
    EXPECT_EQ(q("SELECT deleted_ts FROM messages"), 0);
}

TEST_F(ApplyTest, UpMatchedByCommandTakesOverTheQueuedMessage) {
    // The result is a pair: first is the command id, second the id of the queued message stored
    // with it.
    auto sent = s().send_via_phone(kPhoneA, {"+15550000009"}, "on my way", {}, 5000);
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    auto m = msg(300, {"+15550000009"}, "on my way", 5100);
    m.out = true;
    m.st = "sent";
    m.read = true;
    // The command id is the only link between the two: the queued message has no phone number of
    // its own yet, so a lookup by 300 finds nothing. Without the link the sent text would appear
    // twice.
    m.cmd = sent->first;
    auto out = apply(kPhoneA, {up(m)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].message_id, sent->second);
    EXPECT_FALSE(out[0].is_new);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 1);
    // The queued row is rewritten in place: the phone's reference, status and channel replace
    // those of the send, while the message keeps its id.
    EXPECT_EQ(dump("SELECT provider_kind,provider_id,status,channel FROM messages"),
              "phone:a1a1a1a1a1a1a1a1|300|sent|sms|\n");
    // The report alone settles the command: finish_command was not called here, yet the command no
    // longer waits to be sent.
    EXPECT_EQ(qt("SELECT state FROM sync_commands"), "accepted");
}

TEST_F(ApplyTest, FinishedCommandStillLinksAndKeepsItsState) {
    auto sent = s().send_via_phone(kPhoneA, {"+15550000009"}, "hi", {}, 5000);
    ASSERT_TRUE(sent.ok());
    // The refusal comes before the report, so the command is no longer waiting when the batch
    // arrives.
    ASSERT_TRUE(s().finish_command(sent->first, false, std::string_view("busy")).ok());
    auto m = msg(301, {"+15550000009"}, "hi", 5100);
    m.out = true;
    m.cmd = sent->first;
    auto out = apply(kPhoneA, {up(m)});
    EXPECT_EQ(out.at(0).message_id, sent->second);
    // The report attaches to the message, but a finished state is final and is not turned into
    // accepted.
    EXPECT_EQ(qt("SELECT state FROM sync_commands"), "rejected");
}

TEST_F(ApplyTest, CommandOfAnotherPhoneIsNotMatched) {
    auto sent = s().send_via_phone(kPhoneB, {"+15550000009"}, "hi", {}, 5000);
    ASSERT_TRUE(sent.ok());
    auto m = msg(302, {"+15550000009"}, "hi", 5100);
    m.out = true;
    // The command exists but belongs to the other phone. A match by id alone would let one phone
    // take over a message queued for another.
    m.cmd = sent->first;
    auto out = apply(kPhoneA, {up(m)});
    EXPECT_TRUE(out.at(0).is_new);
    EXPECT_NE(out.at(0).message_id, sent->second);
    // The queued message for the other phone and the newly reported one stand side by side, and
    // the first can still be sent.
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 2);
    EXPECT_EQ(qt("SELECT state FROM sync_commands"), "waiting");
}

TEST_F(ApplyTest, CommandWhoseMessageWasCancelledStoresANewMessage) {
    auto sent = s().send_via_phone(kPhoneA, {"+15550000009"}, "never mind", {}, 5000);
    ASSERT_TRUE(sent.ok());
    // Cancelling deletes the message but keeps the command's row, so the report below names a
    // command that leads to no message.
    auto cancelled = s().cancel_command(sent->first);
    ASSERT_TRUE(cancelled.ok() && *cancelled);
    auto m = msg(303, {"+15550000009"}, "never mind", 5100);
    m.out = true;
    m.st = "sent";
    m.cmd = sent->first;
    // The phone had already sent the text when it was cancelled here. The batch must store it as a
    // new message and not fail on the empty link.
    auto r = s().apply_batch(kPhoneA, {up(m)}, kApplyNow);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_TRUE((*r)[0].is_new);
    EXPECT_EQ(dump("SELECT provider_id,body,status FROM messages"), "303|never mind|sent|\n");
    // The report does not bring the cancelled command back to life.
    EXPECT_EQ(qt("SELECT state FROM sync_commands"), "cancelled");
    // The phone's resend of the same batch finds its row now.
    auto again = apply(kPhoneA, {up(m)});
    EXPECT_EQ(again.at(0).message_id, (*r)[0].message_id);
    EXPECT_FALSE(again.at(0).is_new);
}

TEST_F(ApplyTest, BodyChangeMovesTheSearchIndex) {
    apply(kPhoneA, {up(msg(9, {"+15550000001"}, "apple pie", 1000))});
    int64_t id = q("SELECT id FROM messages");
    EXPECT_EQ(q("SELECT rowid FROM fts_messages WHERE fts_messages MATCH 'apple'"), id);
    apply(kPhoneA, {up(msg(9, {"+15550000001"}, "banana split", 1000))});
    // The old words have to leave the index along with the old body; otherwise a search for apple
    // would still lead to a message that no longer has the word.
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts_messages WHERE fts_messages MATCH 'apple'"), 0);
    EXPECT_EQ(q("SELECT rowid FROM fts_messages WHERE fts_messages MATCH 'banana'"), id);
    // This insert stores no row: it is a command to SQLite to check the index, and it gives an
    // error when the index is damaged.
    exec("INSERT INTO fts_messages(fts_messages) VALUES('integrity-check')");
}

TEST_F(ApplyTest, BodyChangeMovesTheInsideIndexWhenInUse) {
    // The index keeps no copy of the text, as content='messages' says. Old entries can therefore
    // be taken out only with the old body at hand, before or while the row is changed.
    exec("CREATE VIRTUAL TABLE fts_inside USING fts5(body, content='messages', content_rowid='id', "
         "tokenize='trigram')");
    ASSERT_TRUE(s().set_setting("inside_search", "1").ok());
    apply(kPhoneA, {up(msg(9, {"+15550000001"}, "apple pie", 1000))});
    // The rebuild fills the index from the messages table, so the next batch starts with apple pie
    // indexed for certain and has something to take out.
    exec("INSERT INTO fts_inside(fts_inside) VALUES('rebuild')");
    apply(kPhoneA, {up(msg(9, {"+15550000001"}, "banana split", 1000))});
    // The trigram tokenizer finds any three letters in a row, so ppl stands for the inside of
    // apple and nan for the inside of banana.
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts_inside WHERE fts_inside MATCH 'ppl'"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts_inside WHERE fts_inside MATCH 'nan'"), 1);
    exec("INSERT INTO fts_inside(fts_inside) VALUES('integrity-check')");
}

TEST_F(ApplyTest, DelRemovesTheRowForGood) {
    auto out = apply(kPhoneA, {up(msg(1, {"+15550000001"}, "a", 1000)), up(msg(2, {"+15550000001"}, "b", 2000))});
    // One deletion of a stored message and one of an unknown id: both get a result, in the order
    // of the events.
    auto del_out = apply(kPhoneA, {del(2), del(77)});
    ASSERT_EQ(del_out.size(), 2u);
    // The result still names the message and its conversation after the row is gone, so a caller
    // can tell which view has changed.
    EXPECT_EQ(del_out[0].message_id, out[1].message_id);
    EXPECT_TRUE(del_out[0].applied);
    EXPECT_EQ(del_out[0].thread_id, out[1].thread_id);
    EXPECT_FALSE(del_out[1].message_id);
    EXPECT_FALSE(del_out[1].applied);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 1);
    // The deleted message was the newest, so the summary has to fall back to the one before it.
    EXPECT_EQ(qt("SELECT last_snippet FROM threads"), "a");
}

TEST_F(ApplyTest, NamesAreStoredByNormalForm) {
    auto m = msg(1, {"+15550000001"}, "a", 1000);
    // The first two spellings have the same normal form, +15550000001, so they share one row and
    // the later name wins. The empty address is kept under an empty key and is not dropped.
    m.names = {{"+1 555 000 0001", "Old"}, {"+1 (555) 000-0001", "New"}, {"", "Nobody"}};
    apply(kPhoneA, {up(m)});
    EXPECT_EQ(dump("SELECT address_norm,name FROM sync_names ORDER BY 1"), "|Nobody|\n+15550000001|New|\n");
    auto name = s().contact_name("+15550000001");
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name->value_or(""), "New");
}

TEST_F(ApplyTest, ReactionsAreThoseOfTheLatestUp) {
    auto m = msg(1, {"+15550000001"}, "a", 1000);
    m.plus = sync::SyncPlus{};
    m.plus->pid = "P1";
    m.plus->rt = "P0";
    m.plus->fw = true;
    m.plus->ed = 1500;
    m.plus->sent = 999;
    m.plus->rx = {{"+15550000002", "👍", 10}, {"+15550000003", "❤", 11}};
    apply(kPhoneA, {up(m)});
    // The columns come from the block of the report; a time it leaves out, such as
    // deleted_ts_remote, is 0.
    EXPECT_EQ(dump("SELECT plus_id,reply_to,forwarded,edited_ts,deleted_ts_remote,sent_ts FROM messages"),
              "P1|P0|1|1500|0|999|\n");
    EXPECT_EQ(q("SELECT COUNT(*) FROM reactions"), 2);
    // The new list replaces the old one as a whole: the first person's reaction goes, and the
    // second person's changes its emoji and time. Adding to the stored rows would leave withdrawn
    // reactions behind.
    m.plus->rx = {{"+15550000003", "😂", 12}};
    apply(kPhoneA, {up(m)});
    EXPECT_EQ(dump("SELECT from_addr,emoji,ts FROM reactions"), "+15550000003|😂|12|\n");
    // A report without the block clears the reactions but leaves the other Plus columns as they
    // were.
    m.plus.reset();
    apply(kPhoneA, {up(m)});
    EXPECT_EQ(q("SELECT COUNT(*) FROM reactions"), 0);
    EXPECT_EQ(qt("SELECT plus_id FROM messages"), "P1");  // only a present block rewrites Plus data
}

TEST_F(ApplyTest, PlusIdHeldByAnotherMessageDoesNotFailTheBatch) {
    auto a = msg(1, {"+15550000001"}, "a", 1000);
    a.plus = sync::SyncPlus{};
    a.plus->pid = "same";
    auto b = msg(2, {"+15550000001"}, "b", 2000);
    // Both messages now carry the same Plus id. What has to hold is that the second event still
    // goes through with its reaction; which message keeps the id is left open here.
    b.plus = a.plus;
    b.plus->rx = {{"+15550000002", "👍", 10}};
    auto out = apply(kPhoneA, {up(a), up(b)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM reactions"), 1);
}

TEST_F(ApplyTest, AttachmentCountSetsParts) {
    auto m = msg(1, {"+15550000001"}, "", 1000);
    apply(kPhoneA, {up(m)});
    EXPECT_EQ(q("SELECT parts FROM messages"), 1);
    m.att = 2;
    apply(kPhoneA, {up(m)});
    EXPECT_EQ(q("SELECT parts FROM messages"), 3);
    // A later report with no attachments does not lower the count: it stays at 1 + 2 = 3.
    m.att = 0;
    apply(kPhoneA, {up(m)});
    EXPECT_EQ(q("SELECT parts FROM messages"), 3);
}

TEST_F(ApplyTest, SamePhoneIdFromTwoPhonesGivesTwoMessages) {
    auto m = msg(1, {"+15550000001"}, "same", 1000);
    apply(kPhoneA, {up(m)});
    // Message numbers are unique only within one phone, so the lookup has to use the device
    // together with the number.
    auto out = apply(kPhoneB, {up(m)});
    EXPECT_TRUE(out.at(0).is_new);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 2);
}

TEST_F(ApplyTest, FailureAtTheTenthEventLeavesNothing) {
    // RAISE(ABORT) undoes just the statement that hit it and leaves the transaction open. The nine
    // messages before it disappear only if the batch rolls back the whole transaction itself.
    exec("CREATE TRIGGER fail_boom BEFORE INSERT ON messages WHEN new.body='boom' "
         "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
    std::vector<sync::SyncEv> batch;
    for (int i = 1; i <= 9; ++i) {
        auto m = msg(i, {"+1555000000" + std::to_string(i)}, "fine " + std::to_string(i), 1000 * i);
        // A name for each message gives sync_names rows to undo too, not only messages and
        // conversations.
        m.names = {{m.addrs[0], "Name " + std::to_string(i)}};
        batch.push_back(up(m));
    }
    batch.push_back(up(msg(10, {"+15550000010"}, "boom", 10000)));
    auto r = s().apply_batch(kPhoneA, batch, kApplyNow);
    ASSERT_FALSE(r.ok());
    // The database's own text has to reach the caller, so the cause of the failure is not lost.
    EXPECT_NE(r.error().message.find("boom refused"), std::string::npos);
    EXPECT_FALSE(s().db.in_transaction());
    for (const char* table : {"messages", "threads", "thread_members", "sync_names"})
        EXPECT_EQ(q(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    // The index is written in the same transaction, so it must not keep words of messages that
    // were rolled back.
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts_messages WHERE fts_messages MATCH 'fine'"), 0);
}

// Called by SQLite just before each commit, with the counter given at registration. A return of 0
// lets the commit go on; any other value would turn it into a rollback.
int count_commits(void* n) {
    ++*static_cast<int*>(n);
    return 0;
}

TEST_F(ApplyTest, TenThousandEventsInOneCommit) {
    std::vector<sync::SyncEv> batch;
    batch.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
        // i % 50 spreads the messages over 50 senders, which gives the 50 conversations expected
        // below. The phone's numbers start at 0, so 0 has to work as a message number.
        auto m = msg(i, {"+1555" + std::to_string(1000000 + i % 50)}, "message number " + std::to_string(i),
                     1'600'000'000'000 + i * 1000);
        // Numbers divisible by 3 are read: 3334 of the 10000, which leaves 6666 unread to be
        // summed over the conversations.
        m.read = i % 3 == 0;
        batch.push_back(up(std::move(m)));
    }
    int commits = 0;
    sqlite3_commit_hook(s().db.raw(), count_commits, &commits);
    auto out = apply(kPhoneA, batch);
    // The hook holds the address of a local variable, so it is taken off before that variable goes
    // out of scope.
    sqlite3_commit_hook(s().db.raw(), nullptr, nullptr);
    EXPECT_EQ(commits, 1);
    ASSERT_EQ(out.size(), 10000u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 10000);
    EXPECT_EQ(q("SELECT COUNT(*) FROM threads"), 50);
    // The counters kept during the batch are compared with a count made from the messages
    // themselves.
    EXPECT_EQ(q("SELECT SUM(unread) FROM threads"), q("SELECT COUNT(*) FROM messages WHERE read=0"));
    for (const auto& o : out) ASSERT_TRUE(o.is_new);
}

// Conversation summaries as the plain recount leaves them: after every random batch (new,
// repeated and deleted messages, both directions, read and unread, the phone's trash, a
// blocked sender, rules that trash and read, an empty body with a photo, a conversation
// marked unread by hand), refreshing every conversation from its messages changes nothing.
TEST_F(ApplyTest, SummariesEqualThePlainRecountOnRandomBatches) {
    // Each rule is met by one of the bodies below: "spam offer" goes to the trash and "auto reply"
    // is stored as read. The fourth sender is blocked.
    ASSERT_TRUE(s().add_rule("body", "contains", "spam", "trash").ok());
    ASSERT_TRUE(s().add_rule("body", "contains", "auto", "read").ok());
    ASSERT_TRUE(s().set_blocked("+15550000007", true).ok());
    const std::vector<std::vector<std::string>> members = {
        {"+15550000001"}, {"+15550000002"}, {"+15550000003"}, {"+15550000007"}, {"+15550000004", "+15550000005"}};
    // Messages stored here, without a phone, are mixed in, so the batches also meet conversations
    // that already have a summary.
    put(incoming(members[0], "stored here", 500));
    auto pic = put(incoming(members[1], "", 900));
    ASSERT_TRUE(s().add_part(pic.message_id, 0, "image/jpeg", "a.jpg", 10, "", 0, 0).ok());
    auto mine = put(outgoing(members[2], "sent here", 700));
    ASSERT_TRUE(s().mark_thread_unread(mine.thread_id).ok());

    auto summaries = [&] { return dump("SELECT id,unread,last_ts,last_snippet FROM threads ORDER BY id"); };
    // The ids are gathered first, so that no query is still walking through threads while
    // refresh_thread changes its rows. The ASSERT macros leave only this lambda, not the test.
    auto recount_all = [&] {
        auto st = s().db.prepare("SELECT id FROM threads");
        ASSERT_TRUE(st.ok());
        std::vector<int64_t> ids;
        while (*st->step()) ids.push_back(st->int64(0));
        for (int64_t id : ids) ASSERT_TRUE(s().refresh_thread(id).ok());
    };
    // The starting state is brought to what the refresh leaves, so a difference in the first round
    // can only come from the batch.
    recount_all();

    // The seed is fixed, so a failing round can be met again by running the test once more.
    RandomBatches random{.members = members,
                         .bodies = {"hello", "spam offer", "auto reply", "", "see you", "later then"},
                         .rng = std::mt19937_64(1919)};
    for (int round = 0; round < 40; ++round) {
        const auto batch = random.next();
        apply(kPhoneA, batch, kApplyNow + round);
        // Taken before the recount, which would otherwise overwrite what the batch left. As the
        // recount also repairs a wrong summary, the round that first differs is the one to look
        // at.
        const std::string applied = summaries();
        recount_all();
        ASSERT_EQ(summaries(), applied) << "round " << round;
    }
    // Guards against an empty success: with no unread message at the end, the comparison of the
    // counters would say little.
    EXPECT_GT(q("SELECT SUM(unread) FROM threads"), 0);
}

// A conversation without a live message (its one message in the phone's trash) that gains an
// older message: the batch leaves the summary the refresh makes, the new message's time and text.
TEST_F(ApplyTest, OlderMessageIntoAConversationWithoutALiveOneSetsItsSummary) {
    auto gone = msg(1, {"+15550000001"}, "trashed", 50000);
    gone.trash = true;
    apply(kPhoneA, {up(gone)});
    // With no live message the conversation keeps the time of the trashed one but shows no text.
    EXPECT_EQ(dump("SELECT last_ts,last_snippet FROM threads"), "50000||\n");
    // The time has to go back from 50000 to 20000. A shortcut that updates the summary only for a
    // newer message would leave the old time and an empty text.
    apply(kPhoneA, {up(msg(2, {"+15550000001"}, "older one", 20000))});
    EXPECT_EQ(dump("SELECT last_ts,last_snippet,unread FROM threads"), "20000|older one|1|\n");
}

// The benchmark's independent minimal apply, written from the schema alone, and batch apply
// leave the same rows from the same random batches (new, repeated and deleted messages, both
// directions, read and unread, the phone's trash, stars, attachments, names, a group).
TEST_F(ApplyTest, SameRowsAsTheMinimalApplyOfTheBenchmark) {
    auto opened = Store::open(dir_ / "minimal.db");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    // Declared before minimal, which works on it, so it is also destroyed after it.
    Store other = std::move(opened->store);
    velmo_bench::MinimalApply minimal(other, kPhoneA);
    // Gives a store's contents as one text. NULL is written out as a word, so a column that is
    // NULL in one store and empty in the other counts as a difference.
    auto rows = [](Store& st) {
        std::string out;
        for (const char* sql : {"SELECT * FROM messages ORDER BY id", "SELECT * FROM threads ORDER BY id",
                                "SELECT * FROM thread_members ORDER BY thread_id,address_norm",
                                "SELECT * FROM sync_names ORDER BY address_norm"}) {
            auto q = st.db.prepare(sql);
            EXPECT_TRUE(q.ok());
            while (q.ok() && *q->step())
                for (int c = 0; c < q->column_count(); ++c) out += (q->is_null(c) ? "NULL" : q->text(c)) + "|";
            out += "\n";
        }
        // The index: the rows each word of the bodies finds.
        for (const char* word : {"hello", "your", "code", "123456", "see", "you", "later", "then"}) {
            // The index is compared by what it finds and not by how it is stored, since two ways
            // of filling it may lay out the same entries differently.
            auto q = st.db.prepare("SELECT rowid FROM fts_messages WHERE fts_messages MATCH ?1 ORDER BY rowid");
            EXPECT_TRUE(q.ok());
            q->bind(1, word);
            while (q.ok() && *q->step()) out += q->text(0) + ",";
            out += "\n";
        }
        return out;
    };
    const std::vector<std::vector<std::string>> members = {
        {"+15550000001"}, {"+15550000002"}, {"+15550000003"}, {"+15550000004", "+15550000005"}};
    RandomBatches random{.members = members,
                         .bodies = {"hello", "your code is 123456", "", "see you", "later then"},
                         .rng = std::mt19937_64(4242),
                         .names = true};
    for (int round = 0; round < 30; ++round) {
        const auto batch = random.next();
        apply(kPhoneA, batch, kApplyNow + round);
        // Both get the same batch and the same clock. Row ids are part of the comparison, so both
        // must also insert in the same order.
        minimal.apply(batch, kApplyNow + round);
        ASSERT_EQ(rows(s()), rows(other)) << "round " << round;
    }
    // Makes sure the rounds have left a fair number of messages to compare and have not deleted
    // nearly all of them.
    EXPECT_GT(q("SELECT COUNT(*) FROM messages"), 20);
}

TEST_F(ApplyTest, PeerSettings) {
    for (const char* name : {"epoch", "snap", "log"}) {
        // A position that was never set reads as empty text, not as an error, so a new phone needs
        // no row prepared for it.
        auto v = s().peer_setting(kPhoneA, name);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(*v, "");
    }
    ASSERT_TRUE(s().set_peer_setting(kPhoneA, "log", "42").ok());
    // The name and the device together form the key, which keeps the phones apart in the one
    // settings table.
    EXPECT_EQ(qt("SELECT v FROM settings WHERE k='sync_log:a1a1a1a1a1a1a1a1'"), "42");
    EXPECT_EQ(*s().peer_setting(kPhoneA, "log"), "42");
    EXPECT_EQ(*s().peer_setting(kPhoneB, "log"), "");
}

TEST_F(ApplyTest, LegacyReset) {
    EXPECT_FALSE(*s().legacy_epoch_present());
    // What counts is that the row exists: even an empty value makes the old epoch present.
    ASSERT_TRUE(s().set_setting("sync_epoch", "").ok());
    EXPECT_TRUE(*s().legacy_epoch_present());
    exec("CREATE TRIGGER sync_msg_ai AFTER INSERT ON messages BEGIN INSERT INTO sync_log(msg_id) VALUES(new.id); END");
    exec("CREATE TRIGGER sync_react_ad AFTER DELETE ON reactions BEGIN SELECT 1; END");
    exec("INSERT INTO sync_log(msg_id) VALUES(1)");
    // One call has to remove the triggers, the logged rows and the epoch, so that nothing is taken
    // for old sync data afterwards.
    ASSERT_TRUE(s().reset_legacy_sync().ok());
    EXPECT_EQ(q("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'sync_%'"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_log"), 0);
    EXPECT_FALSE(*s().legacy_epoch_present());
}

}  // namespace
}  // namespace velmo_sync_test
