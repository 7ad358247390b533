// Message ingest: duplicates, conversations, read flags, blocking, unarchiving, categories,
// rules, group-reply links, and that a failing step leaves nothing behind.
#include <fmt/format.h>

#include "store/tests/store_fixture.hpp"

namespace {

using velmo_core::NewMessage;
using velmo_test::StoreTest;
using velmo_test::T0;

// UTF-8 bytes of U+200B, the zero-width space. An empty body gets this as its snippet, so a
// conversation whose newest message has no text can be told apart from one with no messages left,
// whose snippet is "".
constexpr const char* kZwsp = "\xE2\x80\x8B";

class Ingest : public StoreTest {
protected:
    // The column name goes into the SQL unquoted, so pass only literal column names. Text columns
    // are read here and numeric ones through thread_int.
    std::string thread_col(int64_t thread, const char* col) {
        return qt(fmt::format("SELECT {} FROM threads WHERE id={}", col, thread));
    }
    int64_t thread_int(int64_t thread, const char* col) {
        return q(fmt::format("SELECT {} FROM threads WHERE id={}", col, thread));
    }
};

TEST_F(Ingest, ConversationKeyTitleAndMembersFollowTheAddressList) {
    // Three addresses are given but two are the same number. The key is built from the normalised
    // forms, sorted and without repeats, while the title keeps the raw spellings in the order
    // given, also without repeats. The message itself takes its address_norm from the first
    // address in the list.
    auto o = put(incoming({"+15551230002", "+1 555 123 0001", "+15551230002"}, "hello", T0));
    EXPECT_FALSE(o.duplicate);
    EXPECT_EQ(thread_col(o.thread_id, "key"), "+15551230001,+15551230002");
    EXPECT_EQ(thread_col(o.thread_id, "title"), "+15551230002, +1 555 123 0001");
    EXPECT_EQ(thread_int(o.thread_id, "created_ts"), T0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM thread_members"), 2);
    EXPECT_EQ(qt("SELECT address_raw FROM thread_members WHERE address_norm='+15551230001'"), "+1 555 123 0001");
    EXPECT_EQ(qt(fmt::format("SELECT address_norm FROM messages WHERE id={}", o.message_id)), "+15551230002");

    // The same set written another way, in another order, is the same conversation.
    auto o2 = put(incoming({"+1 (555) 123-0001", "+15551230002"}, "again", T0 + 5000));
    EXPECT_EQ(o2.thread_id, o.thread_id);
    EXPECT_EQ(q("SELECT COUNT(*) FROM threads"), 1);
}

TEST_F(Ingest, EmptyAddressesAndEmptyNormalForms) {
    // An empty address list is accepted: the conversation gets an empty key and no member rows,
    // and the message an empty address_norm.
    auto none = put(incoming({}, "x", T0));
    EXPECT_EQ(thread_col(none.thread_id, "key"), "");
    EXPECT_EQ(q("SELECT COUNT(*) FROM thread_members"), 0);
    EXPECT_EQ(qt(fmt::format("SELECT address_norm FROM messages WHERE id={}", none.message_id)), "");

    // "#" normalises to the empty string, which is kept rather than dropped. It sorts first, hence
    // the key that begins with a comma, and it still counts as one of the two members.
    auto with_empty = put(incoming({"#", "+15551230001"}, "y", T0));
    EXPECT_EQ(thread_col(with_empty.thread_id, "key"), ",+15551230001");
    EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM thread_members WHERE thread_id={}", with_empty.thread_id)), 2);
}

TEST_F(Ingest, DuplicateIsRecognisedAndWritesNothing) {
    // The offsets rely on T0 lying less than 100 ms into a second: +100 and +900 then fall in the
    // same second, and +1000 in the next.
    auto first = put(incoming({"+15551234567"}, "same text", T0 + 100));
    // Same sender written differently, same second, same text: one message.
    auto again = put(incoming({"+1 555 123 4567"}, "same text", T0 + 900));
    EXPECT_TRUE(again.duplicate);
    EXPECT_EQ(again.message_id, first.message_id);
    EXPECT_EQ(again.thread_id, first.thread_id);
    // A duplicate returns the ids of the stored message, but rules do not run for it again.
    EXPECT_FALSE(again.rule_applied);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(thread_int(first.thread_id, "unread"), 1);

    // The next second, the other direction, or another extra text: new messages.
    EXPECT_FALSE(put(incoming({"+15551234567"}, "same text", T0 + 1000)).duplicate);
    EXPECT_FALSE(put(outgoing({"+15551234567"}, "same text", T0 + 100)).duplicate);
    EXPECT_FALSE(put(incoming({"+15551234567"}, "same text", T0 + 100), "dev:1").duplicate);
    EXPECT_TRUE(put(incoming({"+15551234567"}, "same text", T0 + 100), "dev:1").duplicate);
    // Four rows: the first message, the one a second later, the outgoing one and the first
    // "dev:1". The second "dev:1" has the same extra text and so adds none.
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 4);

    // Two identical sends in one second with distinct extra texts are both kept.
    EXPECT_FALSE(put(outgoing({"+15550000000"}, "hi", T0), "cmd-1").duplicate);
    EXPECT_FALSE(put(outgoing({"+15550000000"}, "hi", T0), "cmd-2").duplicate);
}

// The expected hash is computed here independently of the store. Hashes are saved in the rows, so
// a change to the order, the separators or the number format would stop new messages from matching
// those already stored.
TEST_F(Ingest, DuplicateHashIsFnv1aOverTheParts) {
    // sender 0xFF seconds 0xFF body 0xFF direction 0xFF [extra 0xFF]
    auto fnv = [](std::string s) {
        uint64_t h = 0xcbf29ce484222325ull;
        // The loop variable is unsigned char so that bytes such as 0xFF enter the XOR as 255. A
        // signed char would be sign-extended and change the upper bits of the hash.
        for (unsigned char c : s) { h ^= c; h *= 0x100000001b3ull; }
        // SQLite integers are signed 64-bit, so the hash is compared as the same bits read as a
        // signed number.
        return static_cast<int64_t>(h);
    };
    // Seconds are milliseconds divided by 1000 and truncated towards zero: -1999 gives -1, where
    // rounding down would give -2. With no extra text, the hash input ends after the direction's
    // separator.
    auto o = put(incoming({"+15551234567"}, "b", -1999));
    EXPECT_EQ(q(fmt::format("SELECT dedupe_hash FROM messages WHERE id={}", o.message_id)),
              fnv("+15551234567\xff-1\xff" "b\xff" "0\xff"));
    // Empty parts still leave their separators. The sender is empty, 999 ms gives second 0, the
    // body is empty, the direction is 1, and then comes the extra text with a separator of its
    // own.
    auto e = put(outgoing({}, "", 999), "x:1");
    EXPECT_EQ(q(fmt::format("SELECT dedupe_hash FROM messages WHERE id={}", e.message_id)),
              fnv("\xff" "0\xff\xff" "1\xffx:1\xff"));
}

TEST_F(Ingest, ReadFlagsAndUnreadCount) {
    // An outgoing message is stored as read and leaves the unread count at 0.
    auto out = put(outgoing({"+15551234567"}, "mine", T0));
    EXPECT_EQ(q(fmt::format("SELECT read FROM messages WHERE id={}", out.message_id)), 1);
    EXPECT_EQ(thread_int(out.thread_id, "unread"), 0);

    auto in = incoming({"+15551234567"}, "theirs", T0 + 1000);
    // Only the lowest bit of read is used. 2 is binary 10, so the message is unread and the stored
    // value is 0, not 2.
    in.read = 2;
    auto o = put(in);
    EXPECT_EQ(q(fmt::format("SELECT read FROM messages WHERE id={}", o.message_id)), 0);
    EXPECT_EQ(thread_int(o.thread_id, "unread"), 1);

    // Moving the time on by a full second keeps the same text from being taken for a duplicate,
    // which would return the earlier row and test nothing.
    in.ts += 1000;
    in.read = 3;  // lowest bit: read
    o = put(in);
    EXPECT_EQ(q(fmt::format("SELECT read FROM messages WHERE id={}", o.message_id)), 1);
    in.ts += 1000;
    in.read = 4;  // lowest bit: unread
    o = put(in);
    EXPECT_EQ(q(fmt::format("SELECT read FROM messages WHERE id={}", o.message_id)), 0);
    // The messages sent with read 2 and read 4 are the two unread ones; the one with read 3 was
    // stored as read and not counted.
    EXPECT_EQ(thread_int(o.thread_id, "unread"), 2);
}

TEST_F(Ingest, SummaryFollowsTheNewestMessageOnly) {
    auto a = put(incoming({"+15551234567"}, "newest", T0 + 10000));
    // This message is stored second but is ten seconds older, so the snippet and last_ts stay as
    // they were. Storage order does not decide the summary; message time does.
    auto b = put(incoming({"+15551234567"}, "older", T0));
    EXPECT_EQ(b.thread_id, a.thread_id);
    EXPECT_EQ(thread_col(a.thread_id, "last_snippet"), "newest");
    EXPECT_EQ(thread_int(a.thread_id, "last_ts"), T0 + 10000);
    EXPECT_EQ(thread_int(a.thread_id, "unread"), 2);  // the older one still counts

    put(incoming({"+15551234567"}, "", T0 + 20000));
    EXPECT_EQ(thread_col(a.thread_id, "last_snippet"), kZwsp);
    const std::string long_body = "é" + std::string(400, 'x');  // 401 characters, 402 bytes
    put(incoming({"+15551234567"}, long_body, T0 + 30000));
    // The cut is at 400 characters, not bytes: the two-byte "é" plus 399 "x" make 401 bytes. A cut
    // by bytes would keep one "x" fewer.
    EXPECT_EQ(thread_col(a.thread_id, "last_snippet"), "é" + std::string(399, 'x'));
}

TEST_F(Ingest, BlockedSenderIsStoredReadWithoutTouchingTheConversation) {
    // The first message sets up values that the blocked one would change if it were handled
    // normally: category "otp", one unread, and then the archive flag. The "flash" rule would
    // trash "Flash sale!" if rules ran for blocked senders.
    auto first = put(incoming({"+15551234567"}, "Your code is 123456", T0));
    ASSERT_TRUE(s().set_thread_archived(first.thread_id, true).ok());
    ASSERT_TRUE(s().add_rule("body", "contains", "flash", "trash").ok());
    ASSERT_TRUE(s().set_blocked("+1 555 123 4567", true).ok());

    auto o = put(incoming({"+15551234567"}, "Flash sale!", T0 + 60000));
    EXPECT_TRUE(o.blocked);
    EXPECT_FALSE(o.duplicate);
    EXPECT_FALSE(o.rule_applied);
    // The blocked message is still filed in the sender's existing conversation, but the summary,
    // the unread count, the category and the archive flag keep their values.
    EXPECT_EQ(o.thread_id, first.thread_id);
    EXPECT_EQ(q(fmt::format("SELECT read FROM messages WHERE id={}", o.message_id)), 1);
    EXPECT_EQ(q(fmt::format("SELECT deleted_ts FROM messages WHERE id={}", o.message_id)), 0);  // no rule ran
    EXPECT_EQ(thread_col(o.thread_id, "last_snippet"), "Your code is 123456");
    EXPECT_EQ(thread_int(o.thread_id, "last_ts"), T0);
    EXPECT_EQ(thread_int(o.thread_id, "unread"), 1);
    EXPECT_EQ(thread_col(o.thread_id, "category"), "otp");
    EXPECT_EQ(thread_int(o.thread_id, "archived"), 1);

    // A duplicate of a blocked message reports the block too; an outgoing message is never blocked.
    EXPECT_TRUE(put(incoming({"+15551234567"}, "Flash sale!", T0 + 60000)).blocked);
    auto sent = put(outgoing({"+15551234567"}, "stop it", T0 + 70000));
    EXPECT_FALSE(sent.blocked);
    EXPECT_EQ(thread_col(sent.thread_id, "last_snippet"), "stop it");
}

TEST_F(Ingest, ArchivedConversationComesBackOnANewUnreadMessage) {
    auto o = put(incoming({"+15551234567"}, "one", T0));
    ASSERT_TRUE(s().set_thread_archived(o.thread_id, true).ok());

    // A message that arrives already read does not unarchive the conversation, nor does an
    // outgoing one.
    auto read_one = incoming({"+15551234567"}, "read already", T0 + 1000);
    read_one.read = 1;
    put(read_one);
    EXPECT_EQ(thread_int(o.thread_id, "archived"), 1);
    put(outgoing({"+15551234567"}, "mine", T0 + 2000));
    EXPECT_EQ(thread_int(o.thread_id, "archived"), 1);

    // With the setting at "0", even a new unread message leaves the conversation archived.
    ASSERT_TRUE(s().set_setting("auto_unarchive", "0").ok());
    put(incoming({"+15551234567"}, "off", T0 + 3000));
    EXPECT_EQ(thread_int(o.thread_id, "archived"), 1);

    ASSERT_TRUE(s().set_setting("auto_unarchive", "false").ok());  // only "0" is off
    put(incoming({"+15551234567"}, "back", T0 + 4000));
    EXPECT_EQ(thread_int(o.thread_id, "archived"), 0);
}

TEST_F(Ingest, LastIncomingMessageDecidesTheCategory) {
    auto o = put(incoming({"ACME"}, "Your parcel is on its way", T0 + 5000));
    EXPECT_EQ(thread_col(o.thread_id, "category"), "transaction");
    // The category follows storage order, unlike the snippet and last_ts, which follow message
    // time. This message is five seconds older than the first, yet it replaces "transaction" with
    // "promo".
    put(incoming({"ACME"}, "Big sale today", T0));  // older, but stored last
    EXPECT_EQ(thread_col(o.thread_id, "category"), "promo");
    put(outgoing({"ACME"}, "Your code is 123456", T0 + 9000));  // outgoing: no change
    EXPECT_EQ(thread_col(o.thread_id, "category"), "promo");
}

TEST_F(Ingest, AliasSendsAOneToOneCorrespondentElsewhere) {
    // The number gets its own conversation before the alias is added, so the test shows that the
    // alias wins over an existing conversation with the matching key.
    auto own = put(incoming({"+15551234567"}, "own", T0));
    auto other = put(incoming({"+15550000000"}, "other", T0));
    exec(fmt::format("INSERT INTO thread_alias(address_norm,thread_id,address_raw) VALUES('+15551234567',{},'x')",
                     other.thread_id));
    // The alias is looked up by normalised address, so this spaced spelling finds the row stored
    // for +15551234567.
    auto o = put(incoming({"+1 555 123 4567"}, "via alias", T0 + 1000));
    EXPECT_EQ(o.thread_id, other.thread_id);
    EXPECT_NE(o.thread_id, own.thread_id);
    // Not for a group that holds the number.
    auto g = put(incoming({"+15551234567", "+15559999999"}, "group", T0 + 2000));
    EXPECT_NE(g.thread_id, other.thread_id);
}

TEST_F(Ingest, SeveralRulesActOnOneMessageInIdOrder) {
    // The first three rules match and all take effect: a match does not end the run. The "WIN"
    // rule matches "You win!" because case is ignored.
    ASSERT_TRUE(s().add_rule("body", "contains", "WIN", "read").ok());
    ASSERT_TRUE(s().add_rule("sender", "equals", "+1 (555) 123-4567", "archive").ok());
    // A block rule acts on later messages only. This message is already stored when the rule runs,
    // so its result has blocked false, while the sender is added to the blocked table.
    ASSERT_TRUE(s().add_rule("sender", "prefix", "+1", "block").ok());
    ASSERT_TRUE(s().add_rule("body", "contains", "you", "notify").ok());  // matches, does nothing
    ASSERT_TRUE(s().add_rule("body", "contains", "nothing here", "trash").ok());

    auto o = put(incoming({"+1 555 123 4567"}, "You win!", T0));
    EXPECT_TRUE(o.rule_applied);
    EXPECT_FALSE(o.blocked);
    EXPECT_EQ(q(fmt::format("SELECT read FROM messages WHERE id={}", o.message_id)), 1);
    // The read action also takes the message out of the conversation's unread count, which its
    // arrival had raised to 1.
    EXPECT_EQ(thread_int(o.thread_id, "unread"), 0);
    EXPECT_EQ(thread_int(o.thread_id, "archived"), 1);  // the unarchive ran before the rules
    EXPECT_EQ(qt("SELECT reason||'/'||added_ts FROM blocked WHERE address_norm='+15551234567'"), "rule/0");
    EXPECT_EQ(q(fmt::format("SELECT deleted_ts FROM messages WHERE id={}", o.message_id)), 0);

    // The next message from that number is blocked.
    EXPECT_TRUE(put(incoming({"+15551234567"}, "again", T0 + 1000)).blocked);
}

TEST_F(Ingest, TrashRuleRecomputesTheSummary) {
    put(incoming({"+15551234567"}, "hello", T0));
    ASSERT_TRUE(s().add_rule("body", "contains", "WIN", "trash").ok());
    auto o = put(incoming({"+15551234567"}, "You win!", T0 + 1000));
    EXPECT_TRUE(o.rule_applied);
    // A trash rule stores 1 in deleted_ts rather than a time; 0 marks a live message. The summary
    // is then rebuilt from the live messages, so "hello" and its time return and the one unread is
    // that older message.
    EXPECT_EQ(q(fmt::format("SELECT deleted_ts FROM messages WHERE id={}", o.message_id)), 1);
    EXPECT_EQ(thread_col(o.thread_id, "last_snippet"), "hello");
    EXPECT_EQ(thread_int(o.thread_id, "last_ts"), T0);
    EXPECT_EQ(thread_int(o.thread_id, "unread"), 1);
}

TEST_F(Ingest, RuleMatching) {
    struct Case {
        const char* field;
        const char* op;
        const char* value;
        const char* sender;
        const char* body;
        bool acts;
    };
    // An unknown field is tested against the text and an unknown operator acts as "contains", as
    // the "text" and "whatever" case shows. Case is ignored for accented letters too. A sender
    // prefix is normalised first: "+44 (0)" loses its "(0)" and matches as "+44", while "(0)"
    // alone leaves nothing to compare.
    const Case cases[] = {
        {"body", "equals", "Stop", "+15551234567", "stop", true},
        {"body", "equals", "Stop", "+15551234567", " stop ", false},   // the text is not trimmed
        {"body", "equals", " stop ", "+15551234567", "stop", true},    // the value is
        {"body", "contains", "", "+15551234567", "anything", false},   // empty value never matches
        {"text", "whatever", "ÉTÉ", "+15551234567", "un été chaud", true},
        {"sender", "prefix", "+44", "+442079460958", "x", true},
        {"sender", "prefix", "+44 (0)", "+44 20 7946 0958", "x", true},
        {"sender", "prefix", "+44", "+15551234567", "x", false},
        {"sender", "prefix", "ACME", "Acme Bank", "x", true},
        {"sender", "prefix", "(0)", "+15551234567", "x", false},       // nothing to normalise: no match
        {"sender", "equals", "ACME BANK ", "acme bank", "x", true},
        {"Sender", "equals", "acme", "acme", "x", false},              // field is exact: tests the text
        {"sender", "contains", "555", "+15551234567", "x", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Clearing the table leaves one rule in force for each case, so rule_applied can come only
        // from that rule.
        ASSERT_TRUE(s().db.exec("DELETE FROM rules").ok());
        ASSERT_TRUE(s().add_rule(c.field, c.op, c.value, "read").ok());
        // Each case is a second later than the one before. Several cases share sender and text,
        // and within the same second they would be duplicates, for which no rule runs.
        auto o = put(incoming({c.sender}, c.body, T0 + 1000 * n++));
        EXPECT_EQ(o.rule_applied, c.acts) << c.field << " " << c.op << " [" << c.value << "] on " << c.sender << " / ["
                                          << c.body << "]";
    }
}

TEST_F(Ingest, DisabledRulesAndNoRulesDoNothing) {
    auto id = s().add_rule("body", "contains", "x", "trash");
    ASSERT_TRUE(id.ok());
    // Called with the id alone, this leaves the new rule switched off.
    ASSERT_TRUE(s().set_rule_enabled(*id).ok());
    auto o = put(incoming({"+15551234567"}, "x", T0));
    EXPECT_FALSE(o.rule_applied);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE deleted_ts=0"), 1);
    // Calling apply_rules directly reports false as well when no enabled rule exists, without an
    // error.
    auto applied = s().apply_rules(o.message_id, o.thread_id, "+15551234567", "x");
    ASSERT_TRUE(applied.ok());
    EXPECT_FALSE(*applied);
}

// ---- group-reply links -------------------------------------------------------

class GroupLinks : public Ingest {
protected:
    // The user writes in the group {A, B} at T0; A then answers alone at `at`.
    int64_t reply_after_group_message(int64_t at) {
        // Also sets group and one_to_one, so tests may read them only after this call. In a
        // comparison with group, the call must therefore come in an earlier statement or inside
        // the first argument's own evaluation.
        group = put(outgoing({A, B}, "meet at 10?", T0)).thread_id;
        auto r = put(incoming({A}, "yes", at));
        one_to_one = r.thread_id;
        return r.message_id;
    }
    std::optional<int64_t> linked_group(int64_t message_id) {
        int64_t v = q(fmt::format("SELECT group_thread FROM group_links WHERE message_id={}", message_id));
        // A result of -999999 from q is taken as "no row". Conversation ids must never have that
        // value.
        return v == -999999 ? std::nullopt : std::optional<int64_t>(v);
    }
    const std::string A = "+15550000001", B = "+15550000002", C = "+15550000003";
    int64_t group = 0, one_to_one = 0;
};

TEST_F(GroupLinks, LinkedAtExactlyTheWindowsEdge) {
    // The window is 900000 ms, or 15 minutes, and includes its last millisecond.
    int64_t reply = reply_after_group_message(T0 + 900000);
    EXPECT_EQ(linked_group(reply), group);
    // The linked reply belongs to the one-to-one conversation but is also listed in the group's
    // view, after the group message, which makes two entries.
    auto view = s().thread_messages(group, 50);
    ASSERT_TRUE(view.ok());
    ASSERT_EQ(view->size(), 2u);
    EXPECT_EQ(view->back().id, reply);
}

TEST_F(GroupLinks, NotLinkedOneMillisecondPastTheEdge) {
    int64_t reply = reply_after_group_message(T0 + 900001);
    EXPECT_EQ(linked_group(reply), std::nullopt);
}

TEST_F(GroupLinks, NotLinkedWhenTheUserSpokeInTheOneToOneSinceOrAtTheSameTime) {
    // This is stored before the group message but is dated five minutes after it. The link depends
    // on message times, so the later private message wins and the reply is taken to belong to it.
    put(outgoing({A}, "private", T0 + 300000));
    EXPECT_EQ(linked_group(reply_after_group_message(T0 + 600000)), std::nullopt);
}

TEST_F(GroupLinks, EqualTimesDoNotLink) {
    // On equal times there is no link: the user's last private message must be strictly older than
    // the group message.
    put(outgoing({A}, "private", T0));
    EXPECT_EQ(linked_group(reply_after_group_message(T0 + 600000)), std::nullopt);
}

TEST_F(GroupLinks, AnOlderOneToOneMessageDoesNotPreventTheLink) {
    put(outgoing({A}, "private", T0 - 1));
    EXPECT_EQ(linked_group(reply_after_group_message(T0 + 600000)), group);
}

TEST_F(GroupLinks, TwoQualifyingGroupsAreAmbiguous) {
    // Both {A, C} at T0 + 1000 and {A, B} at T0 lie within the window before the reply. With two
    // candidates no link is made; the newer group is not preferred.
    put(outgoing({A, C}, "other group", T0 + 1000));
    EXPECT_EQ(linked_group(reply_after_group_message(T0 + 600000)), std::nullopt);
}

TEST_F(GroupLinks, OnlyLiveOutgoingGroupMessagesCount) {
    auto g = put(outgoing({A, B}, "meet at 10?", T0));
    // The group message is inside the window, but once trashed it no longer makes the group a
    // candidate.
    ASSERT_TRUE(s().trash_message(g.message_id, T0 + 1).ok());
    put(incoming({B}, "from B in the group", T0 + 1000));  // other members' messages do not count
    auto r = put(incoming({A}, "yes", T0 + 60000));
    EXPECT_EQ(linked_group(r.message_id), std::nullopt);
}

TEST_F(GroupLinks, AGroupMessageIsNeverLinked) {
    put(outgoing({A, B}, "meet at 10?", T0));
    put(outgoing({A, C}, "and you?", T0));
    auto r = put(incoming({A, B}, "yes", T0 + 60000));
    EXPECT_EQ(linked_group(r.message_id), std::nullopt);
}

TEST_F(GroupLinks, SettingTurnsLinkingOff) {
    ASSERT_TRUE(s().set_setting("link_group_replies", "0").ok());
    EXPECT_EQ(linked_group(reply_after_group_message(T0 + 60000)), std::nullopt);
    ASSERT_TRUE(s().set_setting("link_group_replies", "off").ok());  // only "0" is off
    // The earlier reply from A at T0 + 60000 does not stand in the way: only the user's own
    // messages in the one-to-one conversation count against a link. The reply is 70 seconds after
    // the group message, well inside the window.
    auto r = put(incoming({A}, "and yes again", T0 + 70000));
    EXPECT_EQ(linked_group(r.message_id), group);
}

TEST_F(GroupLinks, AGroupMessageLaterThanTheReplyDoesNotQualify) {
    // The group message is stored first but dated 1 ms after the reply, so it cannot be what the
    // reply answers.
    EXPECT_EQ(linked_group(reply_after_group_message(T0 - 1)), std::nullopt);
}

TEST_F(GroupLinks, ABlockedReplyIsNotLinked) {
    ASSERT_TRUE(s().set_blocked(A, true).ok());
    EXPECT_EQ(linked_group(reply_after_group_message(T0 + 1000)), std::nullopt);
}

// ---- failures leave nothing behind -------------------------------------------

class IngestFailure : public Ingest {
protected:
    // State to compare before and after a failed call. The defaulted comparison covers every
    // field, so a field added here is checked by each test without further changes.
    struct Snapshot {
        int64_t messages, fts, links, threads, members;
        std::string summary;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() {
        // The index count looks only for "boom", so a message meant to fail needs that word in its
        // body, or a leftover index entry would go unseen. The summary joins each conversation's
        // id, snippet, time, unread count, archive flag and category into one string.
        return Snapshot{
            q("SELECT COUNT(*) FROM messages"), q("SELECT COUNT(*) FROM fts_messages WHERE fts_messages MATCH 'boom'"),
            q("SELECT COUNT(*) FROM group_links"), q("SELECT COUNT(*) FROM threads"),
            q("SELECT COUNT(*) FROM thread_members"),
            qt("SELECT group_concat(id||':'||last_snippet||':'||last_ts||':'||unread||':'||archived||':'||category, ';') "
               "FROM threads")};
    }
    // A temporary trigger that refuses one kind of write.
    void refuse(const std::string& when) {
        // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the transaction
        // open. Undoing the earlier statements is therefore up to insert_message, which is what
        // these tests check. The name is fixed, so one refusal can exist at a time and must be
        // dropped before another is made.
        exec("CREATE TEMP TRIGGER refuse " + when + " BEGIN SELECT RAISE(ABORT,'refused for the test'); END");
    }
};

TEST_F(IngestFailure, FailingSummaryUpdateRollsBackTheMessage) {
    auto first = put(incoming({"+15551234567"}, "hello", T0));
    ASSERT_TRUE(s().set_thread_archived(first.thread_id, true).ok());
    auto before = snapshot();
    // Fires only for updates that set last_snippet, so the message insert itself gets through and
    // has to be rolled back.
    refuse("BEFORE UPDATE OF last_snippet ON threads");

    auto r = s().insert_message(incoming({"+15551234567"}, "boom promo sale", T0 + 1000));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("refused for the test"), std::string::npos);
    EXPECT_EQ(snapshot(), before);  // no row, no index entry, archive flag and category unchanged
    EXPECT_FALSE(s().db.in_transaction());

    exec("DROP TRIGGER temp.refuse");
    // The same message now counts as new, which shows that no row with its hash survived the
    // failure.
    auto ok = put(incoming({"+15551234567"}, "boom promo sale", T0 + 1000));
    EXPECT_FALSE(ok.duplicate);
}

TEST_F(IngestFailure, FailingGroupLinkRollsBackTheMessage) {
    put(outgoing({"+15550000001", "+15550000002"}, "group", T0));
    // Creates the one-to-one conversation beforehand, so a summary changed by the failed reply
    // would show in the snapshot. Being incoming, it does not prevent the link that the trigger is
    // to refuse.
    put(incoming({"+15550000001"}, "earlier", T0 - 100000));
    auto before = snapshot();
    refuse("BEFORE INSERT ON group_links");
    auto r = s().insert_message(incoming({"+15550000001"}, "boom", T0 + 1000));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(snapshot(), before);
}

TEST_F(IngestFailure, FailingMessageInsertInsideAnOuterTransaction) {
    put(incoming({"+15551234567"}, "hello", T0));
    auto before = snapshot();
    // SQLite does not allow a BEGIN inside a transaction, so the ingest must work within the
    // caller's and, on failure, undo only its own writes.
    exec("BEGIN");
    refuse("BEFORE INSERT ON messages WHEN new.body='boom'");
    EXPECT_FALSE(s().insert_message(incoming({"+15551234567"}, "boom", T0 + 1000)).ok());
    // The caller's own transaction is still open and intact.
    EXPECT_TRUE(s().db.in_transaction());
    // The trigger refuses only the body "boom", so this message passes while the trigger is still
    // in place. Its row is the one extra message after the commit.
    auto next = put(incoming({"+15551234567"}, "fine", T0 + 2000));
    EXPECT_FALSE(next.duplicate);
    exec("COMMIT");
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), before.messages + 1);
}

TEST_F(IngestFailure, FailingMemberInsertLeavesNoHalfMadeConversation) {
    auto before = snapshot();
    // Refuses only the second address, so the failure comes while the new conversation is being
    // set up. A conversation left with one member would be found again by its key and stay
    // incomplete.
    refuse("BEFORE INSERT ON thread_members WHEN new.address_norm='+15550000002'");
    auto r = s().insert_message(incoming({"+15550000001", "+15550000002"}, "boom", T0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(snapshot(), before);
    exec("DROP TRIGGER temp.refuse");
    auto ok = put(incoming({"+15550000001", "+15550000002"}, "boom", T0));
    EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM thread_members WHERE thread_id={}", ok.thread_id)), 2);
}

// Rules run after the message has been committed, so an error from ingest does not always mean
// that nothing was stored. Sending the message again gives a duplicate, and the rule is not tried
// a second time, although the trigger would still refuse it.
TEST_F(IngestFailure, RuleErrorIsReturnedAfterTheMessageIsStored) {
    ASSERT_TRUE(s().add_rule("body", "contains", "boom", "block").ok());
    refuse("BEFORE INSERT ON blocked");
    auto r = s().insert_message(incoming({"+15551234567"}, "boom", T0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 1);
    auto again = put(incoming({"+15551234567"}, "boom", T0));
    EXPECT_TRUE(again.duplicate);
}

// ---- the message-level operations --------------------------------------------

TEST_F(Ingest, RefreshThreadAfterDeleteAndTrash) {
    auto a = put(incoming({"+15551234567"}, "a", T0));
    auto b = put(incoming({"+15551234567"}, "", T0 + 1000));
    ASSERT_TRUE(s().add_part(b.message_id, 0, "image/jpeg", "p.jpg", 10, "/x", 1, 1).ok());
    // The snippet was written when the message had neither text nor parts. Recomputing it after
    // the image part is added turns it into "Photo".
    ASSERT_TRUE(s().refresh_thread(b.thread_id).ok());
    EXPECT_EQ(thread_col(b.thread_id, "last_snippet"), "Photo");

    auto gone = s().delete_message(b.message_id);
    ASSERT_TRUE(gone.ok());
    // delete_message returns the id of the conversation it refreshed. It also removes the
    // message's parts and brings back the snippet of the message before it.
    EXPECT_EQ(*gone, std::optional<int64_t>(b.thread_id));
    EXPECT_EQ(q("SELECT COUNT(*) FROM parts"), 0);
    EXPECT_EQ(thread_col(a.thread_id, "last_snippet"), "a");
    EXPECT_EQ(thread_int(a.thread_id, "unread"), 1);

    // A time of 0 would leave the message looking live, so it is stored as 1.
    auto trashed = s().trash_message(a.message_id, 0);
    ASSERT_TRUE(trashed.ok());
    EXPECT_EQ(*trashed, std::optional<int64_t>(a.thread_id));
    EXPECT_EQ(q(fmt::format("SELECT deleted_ts FROM messages WHERE id={}", a.message_id)), 1);
    // With no live message left the snippet is truly empty, not the zero-width space used for a
    // message without text.
    EXPECT_EQ(thread_col(a.thread_id, "last_snippet"), "");
    EXPECT_EQ(thread_int(a.thread_id, "last_ts"), T0);  // kept when nothing is left
    EXPECT_EQ(thread_int(a.thread_id, "unread"), 0);

    // An unknown id is not an error: the call succeeds with an empty optional, for trashing and
    // deleting alike.
    auto missing = s().trash_message(999999, 5);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    auto missing2 = s().delete_message(999999);
    ASSERT_TRUE(missing2.ok());
    EXPECT_FALSE(missing2->has_value());
}

TEST_F(Ingest, RefreshThreadLowersLastTimeAndCountsManualUnread) {
    auto a = put(incoming({"+15551234567"}, "a", T0));
    auto b = put(outgoing({"+15551234567"}, "b", T0 + 5000));
    exec(fmt::format("UPDATE threads SET manual_unread=1 WHERE id={}", a.thread_id));
    ASSERT_TRUE(s().trash_message(b.message_id, T0 + 9000).ok());
    // The refresh can move last_ts back, here from T0 + 5000 to T0. The unread count is the one
    // unread message plus 1 for the manual mark, which makes 2.
    EXPECT_EQ(thread_int(a.thread_id, "last_ts"), T0);
    EXPECT_EQ(thread_int(a.thread_id, "unread"), 2);
}

TEST_F(Ingest, PhoneReferencesPlusFieldsAndReactions) {
    auto o = put(incoming({"+15551234567"}, "x", T0), "0011223344556677:5");
    // The provider is stored with the prefix "phone:", while the lookup takes the bare device id.
    // Both the id and the number must match: 5 finds the message and 6 does not.
    ASSERT_TRUE(s().set_message_provider(o.message_id, "phone:0011223344556677", 5).ok());
    auto found = s().message_id_by_phone_ref("0011223344556677", 5);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, std::optional<int64_t>(o.message_id));
    EXPECT_FALSE(s().message_id_by_phone_ref("0011223344556677", 6)->has_value());
    EXPECT_TRUE(s().set_message_provider(424242, "phone:x", 1).ok());  // a missing row is no error

    // Fields left unset here, plus_seq and sent_ts, are stored as NULL. The deleted_remote flag is
    // stored as 1 in deleted_ts_remote.
    velmo_core::PlusFields f;
    f.plus_id = "p1";
    f.forwarded = true;
    f.edited_ts = 7;
    f.deleted_remote = true;
    ASSERT_TRUE(s().set_plus_fields(o.message_id, f).ok());
    EXPECT_EQ(qt(fmt::format("SELECT plus_id||'/'||forwarded||'/'||edited_ts||'/'||deleted_ts_remote||'/'||"
                             "coalesce(plus_seq,'null')||'/'||coalesce(sent_ts,'null') FROM messages WHERE id={}",
                             o.message_id)),
              "p1/1/7/1/null/null");

    // The same message, address and emoji share one row, so repeated calls update it instead of
    // adding more. After times 10, 5 and 20 the row holds 20.
    ASSERT_TRUE(s().upsert_reaction(o.message_id, "+1 555", "👍", 10).ok());
    ASSERT_TRUE(s().upsert_reaction(o.message_id, "+1 555", "👍", 5).ok());
    ASSERT_TRUE(s().upsert_reaction(o.message_id, "+1 555", "👍", 20).ok());
    EXPECT_EQ(q("SELECT COUNT(*) FROM reactions"), 1);
    EXPECT_EQ(q("SELECT ts FROM reactions"), 20);
}

TEST_F(Ingest, HasDuplicateMessageComparesTheExactTime) {
    // This check compares the exact millisecond, unlike the ingest hash, which uses whole seconds.
    // The address is normalised first, and the text must match in case as well.
    put(incoming({"+15551234567"}, "x", T0 + 123));
    EXPECT_TRUE(*s().has_duplicate_message("+1 555 123 4567", T0 + 123, 0, "x"));
    EXPECT_FALSE(*s().has_duplicate_message("+1 555 123 4567", T0 + 124, 0, "x"));
    EXPECT_FALSE(*s().has_duplicate_message("+1 555 123 4567", T0 + 123, 1, "x"));
    EXPECT_FALSE(*s().has_duplicate_message("+1 555 123 4567", T0 + 123, 0, "X"));
}

TEST_F(Ingest, ThreadIdOfMessage) {
    auto o = put(incoming({"+15551234567"}, "x", T0));
    auto t = velmo_core::store::thread_id_of_message(s().db, o.message_id);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t, o.thread_id);
    // For an unknown message this returns an error, not an empty optional as trash_message and
    // delete_message do.
    EXPECT_FALSE(velmo_core::store::thread_id_of_message(s().db, o.message_id + 1).ok());
}

TEST_F(Ingest, SnippetCountsCharacters) {
    EXPECT_EQ(velmo_core::store::snippet(""), kZwsp);
    EXPECT_EQ(velmo_core::store::snippet(std::string(401, 'a')), std::string(400, 'a'));
    std::string accents;
    for (int i = 0; i < 401; ++i) accents += "é";
    // Each "é" takes two bytes in UTF-8, so 400 characters are the first 800 bytes. A cut at 400
    // bytes would keep only 200 of them.
    EXPECT_EQ(velmo_core::store::snippet(accents), accents.substr(0, 800));
}

}  // namespace
