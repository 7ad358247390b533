// The phone-mirror tables outside batch apply: pushed snapshots and conversation
// preferences, recent calls and names, linked phones, the outbox, actions, media fetch
// rows and read marks.
#include <algorithm>

#include "store/tests/sync_fixture.hpp"

namespace velmo_sync_test {
namespace {

using velmo_core::NewMessage;
using TablesTest = SyncStoreTest;

// ---- pushed snapshots ----

TEST_F(TablesTest, PushedSnapshotsAreKeptPerPhoneAndKind) {
    auto none = s().get_pushed(kPhoneA, "contacts");
    ASSERT_TRUE(none.ok());
    // Two levels of answer: the outer one says whether the query worked, the inner one whether
    // this phone has ever pushed this kind.
    EXPECT_FALSE(none->has_value());
    ASSERT_TRUE(s().put_pushed(kPhoneA, "contacts", "[1]", 10).ok());
    ASSERT_TRUE(s().put_pushed(kPhoneB, "contacts", "[2]", 20).ok());
    // A second push of the same kind by the same phone replaces both the text and its time, while
    // the other phone's row stays as it is.
    ASSERT_TRUE(s().put_pushed(kPhoneA, "contacts", "[3]", 30).ok());
    auto a = s().get_pushed(kPhoneA, "contacts");
    ASSERT_TRUE(a.ok() && a->has_value());
    EXPECT_EQ(**a, std::make_pair(std::string("[3]"), int64_t{30}));
    EXPECT_EQ((*s().get_pushed(kPhoneB, "contacts"))->first, "[2]");
    // An empty text counts as pushed and comes back as a value, unlike a kind that was never
    // pushed.
    ASSERT_TRUE(s().put_pushed(kPhoneA, "empty", "", 1).ok());
    EXPECT_EQ((*s().get_pushed(kPhoneA, "empty"))->first, "");
}

class ThreadPrefsTest : public SyncStoreTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, because thread_of already inserts through the store.
        SyncStoreTest::SetUp();
        t1 = thread_of({"+15550000001"});
        t2 = thread_of({"+15550000002", "+15550000003"});
        t3 = thread_of({"+15550000004"});
    }
    // A conversation comes into being with its first message, so one is stored for the wanted
    // members. EXPECT is used because ASSERT cannot leave a function that returns a value; after a
    // failure the id is 0.
    int64_t thread_of(std::vector<std::string> addrs) {
        NewMessage m;
        m.addresses = std::move(addrs);
        m.body = "x";
        m.status = "received";
        m.ts = 1000;
        auto r = s().insert_message(m);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->thread_id : 0;
    }
    // One line in the order pinned, archived, muted_until, nickname, accent. A conversation
    // without any preferences reads 0|0|0||0|.
    std::string prefs(int64_t t) {
        return dump("SELECT pinned,archived,muted_until,nickname,accent FROM threads WHERE id=" + std::to_string(t));
    }
    // Each column gets a value other than its default, so a column that a snapshot forgets to
    // clear shows up.
    void set_all(int64_t t) {
        exec("UPDATE threads SET pinned=1,archived=1,muted_until=99,nickname='n',accent=5 WHERE id=" +
             std::to_string(t));
    }
    int64_t t1 = 0, t2 = 0, t3 = 0;
};

TEST_F(ThreadPrefsTest, SnapshotIsAuthoritative) {
    // t3 is not named in the snapshot below, and for that reason alone it has to lose its
    // preferences.
    set_all(t3);
    // The first entry writes the number with spaces, pads the nickname and carries an unknown key;
    // the second lists the group's members in another order. Both still find their conversation.
    // The unknown number and the empty address list match nothing and are passed over.
    auto n = s().apply_thread_prefs(
        R"([{"addrs":["+1 555 000 0001"],"pinned":true,"muted_until":123,"nickname":"  Mum  ","accent":7,"x":[1,{}]},)"
        R"({"addrs":["+15550000003","+15550000002"],"archived":true},)"
        R"({"addrs":["+15559999999"],"pinned":true},{"addrs":[]}])");
    ASSERT_TRUE(n.ok()) << n.error().message;
    // Counts the entries that found a conversation, 2 of the 4, and not the conversations changed:
    // t3 was cleared as well.
    EXPECT_EQ(*n, 2);
    EXPECT_EQ(prefs(t1), "1|0|123|Mum|7|\n");
    EXPECT_EQ(prefs(t2), "0|1|0||0|\n");
    EXPECT_EQ(prefs(t3), "0|0|0||0|\n");
}

TEST_F(ThreadPrefsTest, EntryWithOnlyAddressesClearsItsConversation) {
    set_all(t1);
    // A preference left out of an entry means its default, not "leave as it is". The entry still
    // counts as matched.
    ASSERT_EQ(*s().apply_thread_prefs(R"([{"addrs":["+15550000001"]}])"), 1);
    EXPECT_EQ(prefs(t1), "0|0|0||0|\n");
}

TEST_F(ThreadPrefsTest, EmptyArrayClearsEveryConversation) {
    set_all(t1);
    set_all(t2);
    // An empty list is a valid snapshot, with or without spaces around it. The 0 returned here
    // goes with a full clearing, while an unreadable text also returns 0 and clears nothing, so
    // the number alone does not tell the two apart.
    ASSERT_EQ(*s().apply_thread_prefs(" [ ] "), 0);
    EXPECT_EQ(prefs(t1), "0|0|0||0|\n");
    EXPECT_EQ(prefs(t2), "0|0|0||0|\n");
}

TEST_F(ThreadPrefsTest, UnreadableSnapshotChangesNothing) {
    set_all(t1);
    set_all(t2);
    const std::string before = prefs(t1) + prefs(t2);
    // One bad entry refuses the whole text, so everything has to be checked before the first
    // conversation is cleared. The cases include a fraction, a quoted number, 9223372036854775808
    // (one more than INT64_MAX), a number or null where a boolean belongs, a key given twice in
    // one entry, and text after the closing bracket.
    for (const char* text : {
             "", "not json", "{}", R"({"addrs":[]})", "[1]", "[null]",
             R"([{"addrs":["+15550000001"],"muted_until":1.5}])",
             R"([{"addrs":["+15550000001"],"muted_until":"5"}])",
             R"([{"addrs":["+15550000001"],"muted_until":9223372036854775808}])",
             R"([{"addrs":["+15550000001"],"pinned":1}])",
             R"([{"addrs":["+15550000001"],"pinned":null}])",
             R"([{"addrs":[5]}])",
             R"([{"addrs":["+15550000001"],"pinned":true,"pinned":false}])",
             R"([{"addrs":["+15550000001"]}] x)",
         }) {
        auto n = s().apply_thread_prefs(text);
        // An unreadable snapshot is not a failure of the store: the call succeeds and reports 0
        // entries.
        ASSERT_TRUE(n.ok()) << text;
        EXPECT_EQ(*n, 0) << text;
        EXPECT_EQ(prefs(t1) + prefs(t2), before) << text;
    }
}

TEST_F(ThreadPrefsTest, RepeatedKeysDeeperThanAnEntryAreNoFault) {
    // The key a is repeated inside an unknown value, which is skipped. Only keys of the entry
    // itself must be unique, so the rest of the entry is still used.
    ASSERT_EQ(*s().apply_thread_prefs(R"([{"addrs":["+15550000001"],"extra":{"a":1,"a":2},"pinned":true}])"), 1);
    EXPECT_EQ(prefs(t1), "1|0|0||0|\n");
}

// ---- recent calls and names ----

class CallsTest : public SyncStoreTest {
protected:
    // Unwraps the result and its optional for the tests that have pushed a list. If either is
    // empty it records the failure and returns an empty list, so a test can go on.
    std::vector<sync::CallEntry> calls(std::optional<std::string_view> kind = std::nullopt, int64_t limit = 100) {
        auto r = s().recent_calls(kPhoneA, kind, limit);
        EXPECT_TRUE(r.ok());
        EXPECT_TRUE(r.ok() && r->has_value());
        return r.ok() && r->has_value() ? **r : std::vector<sync::CallEntry>{};
    }
};

TEST_F(CallsTest, NeverPushedGivesNothing) {
    auto r = s().recent_calls(kPhoneA, std::nullopt, 10);
    ASSERT_TRUE(r.ok());
    // No value means the phone has never pushed its calls; after the push of [] there is a value,
    // an empty list. A caller can tell "not known" from "no calls".
    EXPECT_FALSE(r->has_value());
    ASSERT_TRUE(s().put_pushed(kPhoneA, "calls", "[]", 1).ok());
    EXPECT_TRUE(calls().empty());
    // A pushed text that is an object and not a list gives an empty list and no error.
    ASSERT_TRUE(s().put_pushed(kPhoneA, "calls", "{\"n\":\"1\"}", 1).ok());
    EXPECT_TRUE(calls().empty());
}

TEST_F(CallsTest, KindWords) {
    struct Case {
        const char* t;
        const char* kind;
    };
    // Only the whole numbers 1 to 6 have words of their own. Anything else gives "call": numbers
    // outside the range, the quoted "3", 3.0 although it equals 3, and null.
    const Case cases[] = {{"1", "incoming"}, {"2", "outgoing"}, {"3", "missed"},  {"4", "voicemail"},
                          {"5", "rejected"}, {"6", "blocked"},  {"7", "call"},    {"0", "call"},
                          {"\"3\"", "call"}, {"3.0", "call"},   {"-1", "call"}, {"null", "call"}};
    for (const auto& c : cases) {
        // The value is pasted in without quotes, so the case with inner quotes becomes a JSON
        // string and the others stay numbers or null.
        std::string data = std::string(R"([{"n":"555","t":)") + c.t + R"(,"d":1}])";
        // Each push replaces the one before, so the list holds just the entry of the current case.
        ASSERT_TRUE(s().put_pushed(kPhoneA, "calls", data, 1).ok());
        auto got = calls();
        ASSERT_EQ(got.size(), 1u) << c.t;
        EXPECT_EQ(got[0].kind, c.kind) << c.t;
    }
    // A key that is left out is treated like an unknown value.
    ASSERT_TRUE(s().put_pushed(kPhoneA, "calls", R"([{"n":"555"}])", 1).ok());
    EXPECT_EQ(calls().at(0).kind, "call");
}

TEST_F(CallsTest, EntriesOrderAndNumbers) {
    // Entries that must be dropped have large d values of 50 and 60, so any that got through would
    // stand at the top: a number of only spaces, items that are not objects, no number at all, and
    // a number that is not text.
    ASSERT_TRUE(s().put_pushed(kPhoneA, "calls",
                               R"([{"n":"   ","t":1,"d":50},)"
                               R"({"n":" 555 1 ","t":1,"d":10,"s":3},)"
                               R"(7,"x",{"t":1,"d":60},{"n":12,"d":60},)"
                               R"({"n":"big","d":9223372036854775808,"s":1.5},)"
                               R"({"n":"frac","d":20.5},)"
                               R"({"n":"neg","d":-5,"s":-2},)"
                               R"({"n":"tie1","d":30},{"n":"tie2","d":30,"extra":[1]}])",
                               1)
                    .ok());
    auto got = calls();
    std::vector<std::string> numbers;
    for (auto& c : got) numbers.push_back(c.number);
    // Newest first. The two with 30 keep the order in which they were pushed, and so do big and
    // frac, whose dates both count as 0. The negative date comes last. The number keeps its spaces
    // as sent.
    EXPECT_EQ(numbers, (std::vector<std::string>{"tie1", "tie2", " 555 1 ", "big", "frac", "neg"}));
    EXPECT_EQ(got[2].duration, 3);
    // 9223372036854775808 does not fit into 64 bits and 20.5 is no whole number. Each becomes 0
    // and the entry is kept; negative values pass unchanged.
    EXPECT_EQ(got[3].date, 0);
    EXPECT_EQ(got[3].duration, 0);
    EXPECT_EQ(got[4].date, 0);
    EXPECT_EQ(got[5].date, -5);
    EXPECT_EQ(got[5].duration, -2);
}

TEST_F(CallsTest, KindFilterLimitAndNames) {
    exec("INSERT INTO sync_names(address_norm,name) VALUES('+15550001111','Ann')");
    ASSERT_TRUE(s().put_pushed(kPhoneA, "calls",
                               R"([{"n":"+1 555-000-1111","t":3,"d":100},{"n":"2","t":3,"d":300},)"
                               R"({"n":"3","t":1,"d":400},{"n":"4","t":3,"d":200}])",
                               1)
                    .ok());
    // The filter works before the limit: the incoming call at 400 is the newest but takes none of
    // the two places, which go to 300 and 200.
    auto got = calls("missed", 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].number, "2");
    EXPECT_EQ(got[1].number, "4");
    EXPECT_FALSE(got[0].name);
    auto all = calls("missed", 10);
    ASSERT_EQ(all.size(), 3u);
    // The pushed number is written with a space and dashes, so the name is found only through its
    // normal form.
    EXPECT_EQ(all[2].name.value_or(""), "Ann");
    // A limit of 0 gives an empty list, not an unlimited one.
    EXPECT_TRUE(calls(std::nullopt, 0).empty());
}

TEST_F(CallsTest, ContactNameOfAnEmptyNormalForm) {
    // An empty address is looked up like any other key: nothing is found until a row with an empty
    // address_norm exists.
    auto none = s().contact_name("");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    exec("INSERT INTO sync_names(address_norm,name) VALUES('','Blank')");
    EXPECT_EQ(s().contact_name("")->value_or(""), "Blank");
}

// ---- linked phones ----

TEST_F(TablesTest, PeersListInPairingOrder) {
    EXPECT_TRUE(s().list_peers()->empty());
    // Saved with the times 100, 50 and 75, so the order in which the rows were written is not the
    // order expected.
    ASSERT_TRUE(s().save_peer("c", "C", "kc", 100).ok());
    ASSERT_TRUE(s().save_peer("a", "A", "ka", 50).ok());
    ASSERT_TRUE(s().save_peer("b", "B", "kb", 75).ok());
    auto peers = s().list_peers();
    ASSERT_TRUE(peers.ok());
    std::vector<std::string> order;
    for (auto& p : *peers) order.push_back(p.device);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    const auto& a = (*peers)[0];
    EXPECT_EQ(a.name, "A");
    EXPECT_EQ(a.added_ts, 50);
    // A phone that has only just been linked counts as seen at the moment it was added.
    EXPECT_EQ(a.last_seen, 50);
    EXPECT_EQ(a.acked, 0);
    EXPECT_FALSE(a.paused);
    EXPECT_TRUE(a.can_send);
}

TEST_F(TablesTest, SavingAgainKeepsTimesAndSessionKey) {
    ASSERT_TRUE(s().save_peer(kPhoneA, "Old", "0a", 10).ok());
    // Saving a phone does not give it a session key; that takes a call of its own.
    EXPECT_FALSE(s().peer_psk(kPhoneA)->has_value());
    ASSERT_TRUE(s().set_peer_psk(kPhoneA, "77").ok());
    ASSERT_TRUE(s().touch_peer(kPhoneA, 20).ok());
    // Linking the same device again takes the new name and public key only. The time it was added,
    // the later time it was seen and the session key stay, and the 30 passed here is not used.
    ASSERT_TRUE(s().save_peer(kPhoneA, "New", "0b", 30).ok());
    EXPECT_EQ(dump("SELECT device,name,public_key,added_ts,last_seen,psk FROM sync_peers"),
              "a1a1a1a1a1a1a1a1|New|0b|10|20|77|\n");
    EXPECT_EQ(s().peer_psk(kPhoneA)->value_or(""), "77");
    EXPECT_FALSE(s().peer_psk("unknown")->has_value());
    EXPECT_TRUE(s().peer_by_key("0b")->has_value());
    // Keys are compared as exact text, so the same hex digits in capitals do not match.
    EXPECT_FALSE(s().peer_by_key("0B")->has_value());
    // Updates for a device that is not linked change no row and are no error.
    ASSERT_TRUE(s().touch_peer("unknown", 5).ok());
    ASSERT_TRUE(s().set_peer_psk("unknown", "1").ok());
}

TEST_F(TablesTest, RemovePeerKeepsCopiedDataAndWaitingCommands) {
    ASSERT_TRUE(s().save_peer(kPhoneA, "A", "ka", 1).ok());
    ASSERT_TRUE(s().save_peer(kPhoneB, "B", "kb", 2).ok());
    // Finished commands whose message is gone go; a finished send whose message is still
    // here ("here") stays: its conversation, begun here, is the phone's until copied back.
    exec(std::string("INSERT INTO sync_commands(id,device,message_id,state,ts) VALUES('waiting','") + kPhoneA +
         "',1,'waiting',1)");
    for (const char* st : {"accepted", "rejected", "cancelled"})
        exec(std::string("INSERT INTO sync_commands(id,device,message_id,state,ts) VALUES('") + st + "','" +
             kPhoneA + "',NULL,'" + st + "',1)");
    exec(std::string("INSERT INTO sync_commands(id,device,message_id,state,ts) VALUES('here','") + kPhoneA +
         "',1,'accepted',1)");
    exec(std::string("INSERT INTO sync_commands(id,device,message_id,state,ts) VALUES('b','") + kPhoneB +
         "',1,'accepted',1)");
    for (const char* name : {"snap", "log", "epoch"}) {
        ASSERT_TRUE(s().set_peer_setting(kPhoneA, name, "1").ok());
        // The second phone gets the same rows, so a removal that forgets to filter by device would
        // be noticed.
        ASSERT_TRUE(s().set_peer_setting(kPhoneB, name, "1").ok());
    }
    ASSERT_TRUE(s().set_setting("sync_epoch", "old").ok());
    // The first message stored in an empty table gets the id 1, the one the commands above name.
    // At the removal "here" and "waiting" therefore point to a message that exists.
    apply(kPhoneA, {up(msg(1, {"+15550000001"}, "kept", 1000))});
    exec(std::string("INSERT INTO sync_readq(device,ref) VALUES('") + kPhoneA + "',1)");

    ASSERT_TRUE(s().remove_peer(kPhoneA).ok());
    EXPECT_EQ(dump("SELECT device FROM sync_peers"), "b2b2b2b2b2b2b2b2|\n");
    // Gone are the finished commands without a message. The other phone's command stays whatever
    // its state.
    EXPECT_EQ(dump("SELECT id FROM sync_commands ORDER BY id"), "b|\nhere|\nwaiting|\n");
    EXPECT_EQ(q("SELECT COUNT(*) FROM settings WHERE k LIKE 'sync_%:a1a1a1a1a1a1a1a1'"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM settings WHERE k LIKE 'sync_%:b2b2b2b2b2b2b2b2'"), 3);
    EXPECT_EQ(qt("SELECT v FROM settings WHERE k='sync_epoch'"), "old");  // another phone is linked
    // Removing the link does not remove what was copied: the message stays, and so does the read
    // mark that was still to be reported.
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_readq"), 1);

    // With the last phone gone the settings shared by all phones go too: the epoch without a
    // device in its key, and the log.
    ASSERT_TRUE(s().remove_peer(kPhoneB).ok());
    EXPECT_EQ(q("SELECT COUNT(*) FROM settings WHERE k='sync_epoch'"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_log"), 0);
    ASSERT_TRUE(s().remove_peer("unknown").ok());
}

// ---- outbox ----

TEST_F(TablesTest, SendStoresQueuedMessageAndWaitingCommand) {
    auto sent = s().send_via_phone(kPhoneA, {"+15550000002", "+15550000001"}, " hi ", {}, 777);
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    // Command ids have a fixed form: 24 lower-case hex digits.
    EXPECT_EQ(sent->first.size(), 24u);
    EXPECT_EQ(sent->first.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The message shows as queued at once, outgoing and already read, on the channel desktop. The
    // body keeps its spaces, because there is text to send. The last column is still sms: no phone
    // has reported the message yet.
    EXPECT_EQ(dump("SELECT id,direction,status,channel,read,sub_id,body,provider_kind FROM messages"),
              std::to_string(sent->second) + "|1|queued|desktop|1|-1| hi |sms|\n");
    // The command points to the message by id and starts without a reason. Its time is the one
    // passed in.
    EXPECT_EQ(dump("SELECT id,device,message_id,state,reason,ts,files FROM sync_commands"),
              sent->first + "|a1a1a1a1a1a1a1a1|" + std::to_string(sent->second) + "|waiting|NULL|777||\n");
}

TEST_F(TablesTest, SendBodies) {
    // The names shown in a body come from the staged rows, so the uploads have to be staged before
    // the send.
    ASSERT_TRUE(s().stage_upload("u1", "a.jpg", "image/jpeg", "/tmp/a", 1, 1).ok());
    ASSERT_TRUE(s().stage_upload("u2", "b.pdf", "application/pdf", "/tmp/b", 2, 1).ok());
    struct Case {
        std::string body;
        std::vector<std::string> files;
        std::string stored;
    };
    // A body of nothing but blanks, the wide space U+3000 among them, is replaced by a paperclip
    // and the file names when files are attached. Ids that were never staged are left out of the
    // names, even if that leaves the paperclip alone. A body with text stays as typed, and without
    // files an empty body stays empty.
    const Case cases[] = {
        {" \t ", {"u1", "u2"}, "\U0001F4CE a.jpg, b.pdf"},
        {"", {"u1", "gone", "u2"}, "\U0001F4CE a.jpg, b.pdf"},
        {"", {"gone"}, "\U0001F4CE "},
        {"hi", {"u1"}, "hi"},
        {"", {}, ""},
        {"\u3000", {"u2"}, "\U0001F4CE b.pdf"},
    };
    for (const auto& c : cases) {
        auto sent = s().send_via_phone(kPhoneA, {"+15550000001"}, c.body, c.files, 1);
        ASSERT_TRUE(sent.ok());
        EXPECT_EQ(qt("SELECT body FROM messages WHERE id=" + std::to_string(sent->second)), c.stored) << c.body;
    }
}

TEST_F(TablesTest, CommandFiles) {
    auto sent = s().send_via_phone(kPhoneA, {"+15550000001"}, "x", {"u1", "u2"}, 1);
    ASSERT_TRUE(sent.ok());
    // The list is kept as one text with commas. The ids are stored as given: neither of them was
    // staged here.
    EXPECT_EQ(qt("SELECT files FROM sync_commands"), "u1,u2");
    EXPECT_EQ(*s().command_files(sent->first), (std::vector<std::string>{"u1", "u2"}));
    // Empty pieces between commas are skipped when the list is read, but a space belongs to the id
    // and is kept.
    exec("UPDATE sync_commands SET files=',u1,,u2,'");
    EXPECT_EQ(*s().command_files(sent->first), (std::vector<std::string>{"u1", "u2"}));
    exec("UPDATE sync_commands SET files=' u1'");
    EXPECT_EQ(*s().command_files(sent->first), (std::vector<std::string>{" u1"}));
    EXPECT_TRUE(s().command_files("unknown")->empty());
}

TEST_F(TablesTest, TwoEqualSendsGiveTwoMessages) {
    // The same text to the same number at the same time is still two wishes to send. Deriving the
    // id from these values would merge them, so each call makes a new one.
    auto a = s().send_via_phone(kPhoneA, {"+15550000001"}, "same", {}, 1000);
    auto b = s().send_via_phone(kPhoneA, {"+15550000001"}, "same", {}, 1000);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->first, b->first);
    EXPECT_NE(a->second, b->second);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 2);
}

TEST_F(TablesTest, SendIsAllOrNothing) {
    // Refuses the command after the message, and with it a new conversation, could already have
    // been written. Neither may remain, or the message would stay queued with nothing to send it.
    exec("CREATE TRIGGER no_cmd BEFORE INSERT ON sync_commands BEGIN SELECT RAISE(ABORT, 'no room'); END");
    auto sent = s().send_via_phone(kPhoneA, {"+15550000001"}, "lost?", {}, 1000);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM threads"), 0);
    EXPECT_FALSE(s().db.in_transaction());
    exec("DROP TRIGGER no_cmd");
    // This trigger strikes later, when the file list is written to a command row that already
    // exists. The row and the message have to go with it.
    exec("CREATE TRIGGER no_files BEFORE UPDATE OF files ON sync_commands BEGIN SELECT RAISE(ABORT, 'no'); END");
    ASSERT_FALSE(s().send_via_phone(kPhoneA, {"+15550000001"}, "lost?", {"u1"}, 1000).ok());
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_commands"), 0);
}

TEST_F(TablesTest, OutboxListsWaitingCommandsOfThePhone) {
    // The times run against the order of the calls, so the list has to be sorted by the command's
    // time: early (100) comes before late (300).
    auto late = s().send_via_phone(kPhoneA, {"+15550000002", "+15550000001"}, "late", {}, 300);
    auto early = s().send_via_phone(kPhoneA, {"+15550000001"}, "early", {}, 100);
    auto gone = s().send_via_phone(kPhoneA, {"+15550000001"}, "gone", {}, 200);
    auto other = s().send_via_phone(kPhoneB, {"+15550000001"}, "other", {}, 50);
    auto done = s().send_via_phone(kPhoneA, {"+15550000001"}, "done", {}, 60);
    ASSERT_TRUE(late.ok() && early.ok() && gone.ok() && other.ok() && done.ok());
    ASSERT_TRUE(s().finish_command(done->first, true, std::nullopt).ok());
    // The message is deleted by a plain statement and not through a method of the store, so the
    // command has to be cancelled by the database itself.
    exec("DELETE FROM messages WHERE id=" + std::to_string(gone->second));
    auto box = s().outbox(kPhoneA);
    ASSERT_TRUE(box.ok()) << box.error().message;
    // The list leaves out the other phone's command, the finished one and the one whose message
    // was deleted.
    ASSERT_EQ(box->size(), 2u);
    EXPECT_EQ((*box)[0].id, early->first);
    EXPECT_EQ((*box)[0].body, "early");
    EXPECT_EQ((*box)[0].sub_id, -1);
    EXPECT_EQ((*box)[0].addresses, (std::vector<std::string>{"+15550000001"}));
    EXPECT_EQ((*box)[1].id, late->first);
    // The members come back in sorted order, not in the order in which they were given to the
    // send.
    EXPECT_EQ((*box)[1].addresses, (std::vector<std::string>{"+15550000001", "+15550000002"}));
    // The deleted message's send went with it: cancelled, naming no message (its id may be
    // given to the next message stored).
    EXPECT_EQ(qt("SELECT state||'|'||ifnull(message_id,'-') FROM sync_commands WHERE id='" + gone->first + "'"),
              "cancelled|-");
}

// A waiting command without a message cannot be sent. It makes the whole list fail and is not
// silently skipped.
TEST_F(TablesTest, OutboxFailsOnACommandWithoutMessage) {
    exec(std::string("INSERT INTO sync_commands(id,device,message_id,state,ts) VALUES('x','") + kPhoneA +
         "',NULL,'waiting',1)");
    EXPECT_FALSE(s().outbox(kPhoneA).ok());
}

TEST_F(TablesTest, FinishCommandIsGuarded) {
    auto a = s().send_via_phone(kPhoneA, {"+15550000001"}, "a", {}, 1);
    auto b = s().send_via_phone(kPhoneA, {"+15550000001"}, "b", {}, 2);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(s().finish_command(a->first, false, std::nullopt).ok());
    auto row = [&](int64_t id) { return dump("SELECT status,fail_reason FROM messages WHERE id=" + std::to_string(id)); };
    // Without a reason from the phone the message gets the standard text "phone refused", while
    // the command keeps NULL, so it can still be seen that the phone gave none.
    EXPECT_EQ(row(a->second), "failed|phone refused|\n");
    EXPECT_EQ(dump("SELECT state,reason FROM sync_commands WHERE id='" + a->first + "'"), "rejected|NULL|\n");
    // The first answer stands. A repeated or contrary one succeeds but changes nothing, so a phone
    // may send its answer twice.
    ASSERT_TRUE(s().finish_command(a->first, false, std::string_view("later")).ok());
    ASSERT_TRUE(s().finish_command(a->first, true, std::nullopt).ok());
    EXPECT_EQ(row(a->second), "failed|phone refused|\n");
    EXPECT_EQ(dump("SELECT state,reason FROM sync_commands WHERE id='" + a->first + "'"), "rejected|NULL|\n");

    ASSERT_TRUE(s().finish_command(b->first, true, std::nullopt).ok());
    ASSERT_TRUE(s().finish_command(b->first, false, std::string_view("no")).ok());
    // Accepted means only that the phone took the command. The message stays queued until a report
    // from the phone changes its status.
    EXPECT_EQ(row(b->second), "queued|NULL|\n");
    EXPECT_EQ(qt("SELECT state FROM sync_commands WHERE id='" + b->first + "'"), "accepted");
    ASSERT_TRUE(s().finish_command("unknown", false, std::nullopt).ok());
}

TEST_F(TablesTest, CancelCommandIsGuarded) {
    auto a = s().send_via_phone(kPhoneA, {"+15550000001"}, "a", {}, 1);
    auto b = s().send_via_phone(kPhoneA, {"+15550000001"}, "b", {}, 2);
    ASSERT_TRUE(a.ok() && b.ok());
    // True says that this call did the cancelling. A second call, a finished command and an
    // unknown id all give false without an error.
    EXPECT_TRUE(*s().cancel_command(a->first));
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE id=" + std::to_string(a->second)), 0);
    EXPECT_EQ(qt("SELECT state FROM sync_commands WHERE id='" + a->first + "'"), "cancelled");
    EXPECT_FALSE(*s().cancel_command(a->first));
    ASSERT_TRUE(s().finish_command(b->first, true, std::nullopt).ok());
    EXPECT_FALSE(*s().cancel_command(b->first));
    // The phone has already taken this one, so its message must not disappear here.
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE id=" + std::to_string(b->second)), 1);
    EXPECT_FALSE(*s().cancel_command("unknown"));
    // Both sends share one conversation, which lives on with the remaining message as its summary.
    EXPECT_EQ(qt("SELECT last_snippet FROM threads"), "b");
}

// A failure between marking the command cancelled and deleting its message undoes both,
// so the send can still go out or be cancelled again.
TEST_F(TablesTest, CancelIsAllOrNothing) {
    auto a = s().send_via_phone(kPhoneA, {"+15550000001"}, "a", {}, 1);
    ASSERT_TRUE(a.ok());
    // ABORT takes back only the refused delete, not the change of state made before it, so
    // cancel_command has to roll back its own transaction.
    exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT,'refused for the test'); END");
    EXPECT_FALSE(s().cancel_command(a->first).ok());
    EXPECT_FALSE(s().db.in_transaction());
    EXPECT_EQ(qt("SELECT state FROM sync_commands WHERE id='" + a->first + "'"), "waiting");
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE id=" + std::to_string(a->second)), 1);
    // Still waiting in the table is not enough: the phone's list has to offer the command again.
    ASSERT_EQ(s().outbox(kPhoneA)->size(), 1u);
    // Once the cause is gone, the same call works, which shows that the failed attempt left
    // nothing in the way.
    exec("DROP TRIGGER temp.refuse");
    EXPECT_TRUE(*s().cancel_command(a->first));
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 0);
}

// A refusal whose message cannot be failed leaves the command waiting, so that the
// message never stays queued behind a rejected command.
TEST_F(TablesTest, RefusalIsAllOrNothing) {
    auto a = s().send_via_phone(kPhoneA, {"+15550000001"}, "a", {}, 1);
    ASSERT_TRUE(a.ok());
    // Only updates of status are refused, so the command row could still be changed. The two
    // tables would then disagree if they were not written in one transaction.
    exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF status ON messages BEGIN SELECT RAISE(ABORT,'refused for the test'); END");
    EXPECT_FALSE(s().finish_command(a->first, false, std::string_view("no signal")).ok());
    EXPECT_FALSE(s().db.in_transaction());
    EXPECT_EQ(dump("SELECT state,reason FROM sync_commands WHERE id='" + a->first + "'"), "waiting|NULL|\n");
    EXPECT_EQ(dump("SELECT status,fail_reason FROM messages WHERE id=" + std::to_string(a->second)), "queued|NULL|\n");
    exec("DROP TRIGGER temp.refuse");
    // With the trigger gone the same refusal goes through and its reason reaches both rows.
    ASSERT_TRUE(s().finish_command(a->first, false, std::string_view("no signal")).ok());
    EXPECT_EQ(dump("SELECT state,reason FROM sync_commands WHERE id='" + a->first + "'"), "rejected|no signal|\n");
    EXPECT_EQ(dump("SELECT status,fail_reason FROM messages WHERE id=" + std::to_string(a->second)), "failed|no signal|\n");
}

TEST_F(TablesTest, StagedUploads) {
    EXPECT_FALSE(s().upload("u")->has_value());
    ASSERT_TRUE(s().stage_upload("u", "a.jpg", "image/jpeg", "/p/a", 10, 1).ok());
    // Staging under an id already in use replaces the name, type, path and size together, so no
    // mix of the two files can remain.
    ASSERT_TRUE(s().stage_upload("u", "b.png", "image/png", "/p/b", 20, 2).ok());
    auto u = s().upload("u");
    ASSERT_TRUE(u.ok() && u->has_value());
    EXPECT_EQ((*u)->name, "b.png");
    EXPECT_EQ((*u)->mime, "image/png");
    EXPECT_EQ((*u)->path, "/p/b");
    EXPECT_EQ((*u)->size, 20);
}

// ---- phone actions ----

TEST_F(TablesTest, ActionIds) {
    struct Case {
        int64_t ts;
        int64_t count;
        const char* id;
    };
    // An id is the letter a, the time in hex, and eight hex digits for the count times 0x9e3779b1
    // modulo 2^32. For 1000 and 3: 1000 is 3e8, and the product 1daa66d13 loses its leading 1,
    // which gives a3e8daa66d13.
    const Case cases[] = {
        {16, 0, "a1000000000"},
        {1000, 3, "a3e8daa66d13"},
        {0, 1, "a09e3779b1"},
        {1700000000000, 1, "a18bcfe568009e3779b1"},
        {5, int64_t{1} << 32, "a500000000"},  // the count is taken modulo 2^32
    };
    for (const auto& c : cases) EXPECT_EQ(sync::act_id(c.ts, c.count), c.id) << c.ts << " " << c.count;

    // The count is the number of rows already in sync_acts, here 0, so the id is that of the first
    // case above.
    auto first = s().queue_act(kPhoneA, "call.place", "{}", 16);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, "a1000000000");
    auto second = s().queue_act(kPhoneA, "msg.edit", "{\"x\":1}", 16);
    ASSERT_TRUE(second.ok());
    // Same phone and same time, so only the count, now 1, keeps the two ids apart.
    EXPECT_NE(*second, *first);
    EXPECT_EQ(*second, "a109e3779b1");
    // The count takes in rows of all phones: with this one there are three, which gives the id for
    // 1000 and 3.
    exec("INSERT INTO sync_acts(id,device,kind,args,state,ts) VALUES('z','x','k','{}','waiting',0)");
    EXPECT_EQ(*s().queue_act(kPhoneA, "k", "{}", 1000), "a3e8daa66d13");
    EXPECT_EQ(dump("SELECT device,kind,args,state,reason,ts FROM sync_acts WHERE id='a109e3779b1'"),
              "a1a1a1a1a1a1a1a1|msg.edit|{\"x\":1}|waiting|NULL|16|\n");
}

TEST_F(TablesTest, TakenActionIdMovesToTheNextCount) {
    // Forgetting a phone deletes its actions, so the count falls back onto an id in use.
    ASSERT_EQ(*s().queue_act(kPhoneA, "a.first", "{}", 16), sync::act_id(16, 0));
    ASSERT_EQ(*s().queue_act(kPhoneB, "b.kept", "{}", 16), sync::act_id(16, 1));
    ASSERT_TRUE(s().forget_phone(kPhoneA, true).ok());
    // One row is left, so the count starts at 1. That id belongs to the kept action, and the next
    // count, 2, is free.
    auto id = s().queue_act(kPhoneB, "b.new", "{}", 16);
    ASSERT_TRUE(id.ok()) << id.error().message;
    EXPECT_EQ(*id, sync::act_id(16, 2));
    EXPECT_EQ(dump("SELECT id,kind FROM sync_acts ORDER BY kind"),
              sync::act_id(16, 1) + "|b.kept|\n" + sync::act_id(16, 2) + "|b.new|\n");

    // Several taken in a row: the first free one.
    exec("INSERT INTO sync_acts(id,device,kind,args,state,ts) VALUES('" + sync::act_id(16, 3) + "','x','k','{}','accepted',1)");
    exec("INSERT INTO sync_acts(id,device,kind,args,state,ts) VALUES('" + sync::act_id(16, 4) + "','x','k','{}','accepted',1)");
    exec("DELETE FROM sync_acts WHERE kind='b.kept'");  // three rows: ids of counts 2, 3 and 4
    // The three remaining rows make the search start at 3. Counts 3 and 4 are taken, so 5 is used;
    // count 1 is free again but is not tried.
    EXPECT_EQ(*s().queue_act(kPhoneB, "b.last", "{}", 16), sync::act_id(16, 5));
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_acts"), 4);
}

TEST_F(TablesTest, ListAndWaitingActions) {
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(s().queue_act(kPhoneA, "k" + std::to_string(i), "{}", 100 + i).ok());
    auto list = s().list_acts(kPhoneA, 10);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 10u);
    // list_acts gives the newest first and cuts off the oldest: of k0 to k11 the limit of 10
    // leaves out k0 and k1.
    EXPECT_EQ(list->front().kind, "k11");
    EXPECT_EQ(list->back().kind, "k2");

    // Newest first again, so the last index, 11, is the oldest action, k0.
    auto ids = *s().list_acts(kPhoneA, 100);
    ASSERT_TRUE(s().resolve_act(ids[11].id, true, std::nullopt).ok());   // k0
    ASSERT_TRUE(s().resolve_act(ids[10].id, false, std::nullopt).ok());  // k1
    ASSERT_TRUE(s().queue_act(kPhoneB, "other", "{}", 1).ok());
    auto waiting = s().waiting_acts(kPhoneA);
    ASSERT_TRUE(waiting.ok());
    ASSERT_EQ(waiting->size(), 10u);
    // Waiting actions come oldest first, the reverse of list_acts, so the phone can carry them out
    // in the order they were asked for. The finished ones and the other phone's are left out.
    EXPECT_EQ(waiting->front().kind, "k2");
    EXPECT_EQ(waiting->back().kind, "k11");
    EXPECT_EQ(dump("SELECT state,reason FROM sync_acts WHERE kind IN ('k0','k1') ORDER BY kind"),
              "accepted|NULL|\nrejected|NULL|\n");
    // A finished action keeps its first answer and takes no later reason either.
    ASSERT_TRUE(s().resolve_act(ids[10].id, true, std::string_view("late")).ok());
    EXPECT_EQ(dump("SELECT state,reason FROM sync_acts WHERE kind='k1'"), "rejected|NULL|\n");
    ASSERT_TRUE(s().resolve_act("unknown", true, std::nullopt).ok());

    // Now 10 + 250 = 260 actions wait. The list stops at 200 and keeps the oldest, so new ones
    // cannot push k2 out of its turn.
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(s().queue_act(kPhoneA, "bulk", "{}", 1000 + i).ok());
    auto many = s().waiting_acts(kPhoneA);
    ASSERT_EQ(many->size(), 200u);
    EXPECT_EQ(many->front().kind, "k2");

    // By id, whichever phone and however many were queued since, in the order asked.
    const std::string other = s().list_acts(kPhoneB, 1)->front().id;
    auto named = s().acts_by_id({ids[10].id, "unknown", other, ids[11].id});
    ASSERT_TRUE(named.ok());
    // The unknown id is left out without an error, so the answer may be shorter than the question;
    // match by id, not by position.
    ASSERT_EQ(named->size(), 3u);
    EXPECT_EQ((*named)[0].kind, "k1");
    EXPECT_EQ((*named)[0].state, "rejected");
    EXPECT_EQ((*named)[1].kind, "other");
    EXPECT_EQ((*named)[1].state, "waiting");
    EXPECT_EQ((*named)[2].kind, "k0");
    EXPECT_EQ((*named)[2].state, "accepted");
    EXPECT_TRUE(s().acts_by_id({})->empty());
}

// ---- media fetch rows ----

TEST_F(TablesTest, MediaRowStates) {
    // One line in the order state, info, path, total, got, reason. Total comes before got,
    // although set_media_progress takes them the other way round.
    auto row = [&](int64_t n) {
        auto r = s().media_row(kPhoneA, 5, n);
        EXPECT_TRUE(r.ok() && r->has_value());
        const auto& m = **r;
        return m.state + "|" + m.info + "|" + m.path + "|" + std::to_string(m.total) + "|" + std::to_string(m.got) +
               "|" + m.reason.value_or("NULL");
    };
    auto fresh = s().request_media(kPhoneA, 5, 0, "desc", "/p/0", 10);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->state, "waiting");
    EXPECT_EQ(row(0), "waiting|desc|/p/0|0|0|NULL");

    struct Step {
        const char* what;
        std::function<void()> act;
        const char* expect;
    };
    // The steps share one row, so each expected line builds on the one before and the order
    // matters. Asking again changes nothing while the row is asked or done. After a failure it
    // makes the row wait again with got and the reason cleared, but keeps the first info, path and
    // total. Only the retry brings back a finished row, and it clears the total too.
    const Step steps[] = {
        {"asked", [&] { ASSERT_TRUE(s().set_media_state(kPhoneA, 5, 0, "asked", std::nullopt).ok()); },
         "asked|desc|/p/0|0|0|NULL"},
        {"again while asked", [&] { ASSERT_TRUE(s().request_media(kPhoneA, 5, 0, "new", "/new", 11).ok()); },
         "asked|desc|/p/0|0|0|NULL"},
        {"progress", [&] { ASSERT_TRUE(s().set_media_progress(kPhoneA, 5, 0, 40, 100).ok()); },
         "asked|desc|/p/0|100|40|NULL"},
        {"failed", [&] { ASSERT_TRUE(s().set_media_state(kPhoneA, 5, 0, "failed", std::string_view("cut")).ok()); },
         "failed|desc|/p/0|100|40|cut"},
        {"again after failure", [&] { ASSERT_TRUE(s().request_media(kPhoneA, 5, 0, "new", "/new", 12).ok()); },
         "waiting|desc|/p/0|100|0|NULL"},
        {"done", [&] { ASSERT_TRUE(s().set_media_state(kPhoneA, 5, 0, "done", std::nullopt).ok()); },
         "done|desc|/p/0|100|0|NULL"},
        {"again when done", [&] { ASSERT_TRUE(s().request_media(kPhoneA, 5, 0, "new", "/new", 13).ok()); },
         "done|desc|/p/0|100|0|NULL"},
        {"retry", [&] { ASSERT_TRUE(s().retry_media(kPhoneA, 5, 0, 14).ok()); }, "waiting|desc|/p/0|0|0|NULL"},
    };
    // An ASSERT inside a step leaves only that step, so the row is still compared and the step
    // named.
    for (const auto& st : steps) {
        st.act();
        EXPECT_EQ(row(0), st.expect) << st.what;
    }
    // The retry at 14 set the time, which places the row anew among those waiting.
    EXPECT_EQ(q("SELECT ts FROM sync_media WHERE n=0"), 14);

    // The row with n = -1 holds the list of a message's attachments and not one file. Setting the
    // info stores the list there and finishes the row in one go.
    ASSERT_TRUE(s().request_media(kPhoneA, 5, -1, "", "", 20).ok());
    ASSERT_TRUE(s().set_media_state(kPhoneA, 5, -1, "asked", std::nullopt).ok());
    ASSERT_TRUE(s().set_media_info(kPhoneA, 5, R"([{"n":0,"mime":"image/png","name":"a","size":1,"w":0,"h":0}])").ok());
    EXPECT_EQ(row(-1), R"(done|[{"n":0,"mime":"image/png","name":"a","size":1,"w":0,"h":0}]||0|0|NULL)");
    EXPECT_FALSE(s().media_row(kPhoneB, 5, -1)->has_value());
}

TEST_F(TablesTest, WaitingMediaOldestTwenty) {
    // The times fall as i rises, so the oldest row is the one with i = 24.
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(s().request_media(kPhoneA, i, 0, "", "", 1000 - i).ok());
    ASSERT_TRUE(s().set_media_state(kPhoneA, 24, 0, "asked", std::nullopt).ok());
    // With the time 0 this row would come first if the list did not filter by phone.
    ASSERT_TRUE(s().request_media(kPhoneB, 99, 0, "", "", 0).ok());
    auto w = s().waiting_media(kPhoneA);
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(w->size(), 20u);
    // The oldest, 24, has been asked for already, so the twenty run from 23 down to 4.
    EXPECT_EQ(w->front().r, 23);
    EXPECT_EQ(w->back().r, 4);
}

// ---- read marks ----

TEST_F(TablesTest, MarkThreadReadQueuesThisPhonesRefs) {
    // The numbers all come from one sender, so the messages of both phones fall into one
    // conversation. Number 8 arrives already read and must not be reported back.
    apply(kPhoneA, {up(msg(7, {"+15550000001"}, "a7", 1000)), up(msg(9, {"+15550000001"}, "a9", 2000)),
                    up([] {
                        auto m = msg(8, {"+15550000001"}, "a8 read", 1500);
                        m.read = true;
                        return m;
                    }())});
    apply(kPhoneB, {up(msg(3, {"+15550000001"}, "b3", 3000))});
    int64_t thread = q("SELECT id FROM threads");
    ASSERT_EQ(q("SELECT unread FROM threads"), 3);
    auto n = s().mark_thread_read(kPhoneA, thread);
    ASSERT_TRUE(n.ok()) << n.error().message;
    // The result counts the references queued for this phone, 7 and 9, and not the messages
    // marked: the other phone's message becomes read here as well, without a mark for that phone.
    EXPECT_EQ(*n, 2);
    EXPECT_EQ(*s().read_marks(kPhoneA), (std::vector<int64_t>{7, 9}));
    EXPECT_TRUE(s().read_marks(kPhoneB)->empty());
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE read=0"), 0);
    EXPECT_EQ(q("SELECT unread FROM threads"), 0);
    // Nothing is unread any more, so a second call queues nothing and leaves the waiting marks
    // alone.
    EXPECT_EQ(*s().mark_thread_read(kPhoneA, thread), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_readq"), 2);

    // Several phones: each gets the refs of its own messages; none: read here only.
    exec("DELETE FROM sync_readq");
    exec("UPDATE messages SET read=0");
    // Number 8 is unread again after the update, so this time there are three references for the
    // first phone and one for the second.
    EXPECT_EQ(*s().mark_thread_read(std::vector<std::string>{kPhoneA, kPhoneB}, thread), 4);
    EXPECT_EQ(*s().read_marks(kPhoneA), (std::vector<int64_t>{7, 8, 9}));
    EXPECT_EQ(*s().read_marks(kPhoneB), (std::vector<int64_t>{3}));
    exec("DELETE FROM sync_readq");
    exec("UPDATE messages SET read=0");
    // The type is written out because there is also a form that takes a single phone. With no
    // phone the messages still become read, and nothing is queued.
    EXPECT_EQ(*s().mark_thread_read(std::vector<std::string>{}, thread), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE read=0"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_readq"), 0);
}

TEST_F(TablesTest, ReadMarksSmallestFiveHundred) {
    // Inserted from the largest, 1800, down to 3, so a list in the order of insertion would start
    // at the wrong end.
    for (int i = 600; i >= 1; --i)
        exec(std::string("INSERT INTO sync_readq(device,ref) VALUES('") + kPhoneA + "'," + std::to_string(i * 3) + ")");
    auto refs = s().read_marks(kPhoneA);
    ASSERT_TRUE(refs.ok());
    ASSERT_EQ(refs->size(), 500u);
    EXPECT_EQ(refs->front(), 3);
    // The 500 smallest of the multiples of 3: 500 * 3 = 1500.
    EXPECT_EQ(refs->back(), 1500);
    EXPECT_TRUE(std::is_sorted(refs->begin(), refs->end()));
    // Only 3 and 6 exist among these, so two marks go and 598 remain. The 9 cleared for the other
    // phone must leave this phone's 9 alone, and an empty list clears nothing, not everything.
    ASSERT_TRUE(s().clear_read_mark(kPhoneA, {3, 6, 4, 5}).ok());
    ASSERT_TRUE(s().clear_read_mark(kPhoneB, {9}).ok());
    ASSERT_TRUE(s().clear_read_mark(kPhoneA, {}).ok());
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_readq"), 598);
}

// ---- a deleted conversation's references at the phones ----

TEST_F(TablesTest, DeleteThreadProviderReferences) {
    auto out = apply(kPhoneA, {up(msg(42, {"+15550000001"}, "one", 1000))});
    // The list is read leniently: the space before 42 is ignored, x and the empty piece are
    // skipped, and the negative number is kept.
    exec("UPDATE messages SET provider_ids=' 42,43,x,,-7'");
    NewMessage m;
    m.addresses = {"+15550000001"};
    m.body = "two";
    m.status = "received";
    m.ts = 2000;
    auto second = s().insert_message(m);
    ASSERT_TRUE(second.ok());
    // This message has a phone as its kind but no number there, so it adds no reference of that
    // phone. Its list only repeats numbers the first message already gave.
    exec("UPDATE messages SET provider_kind='phone:a1a1a1a1a1a1a1a1', provider_id=NULL, provider_ids='42,+43' "
         "WHERE id=" + std::to_string(second->message_id));
    auto deleted = s().delete_thread(out.at(0).thread_id);
    ASSERT_TRUE(deleted.ok());
    using Ref = std::pair<std::string, int64_t>;
    // The pair of provider_kind and provider_id is one reference; the numbers in provider_ids
    // belong to sms. The number 42 occurs under both kinds and is kept twice, while equal pairs
    // from the two messages appear once.
    EXPECT_EQ(deleted->provider_refs, (std::vector<Ref>{{"phone:a1a1a1a1a1a1a1a1", 42}, {"sms", 42}, {"sms", 43},
                                                        {"sms", -7}}));
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 0);
    // An unknown conversation is no error; it just has no references to pass on.
    auto none = s().delete_thread(12345);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->provider_refs.empty());
}

}  // namespace
}  // namespace velmo_sync_test
