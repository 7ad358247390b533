// The store's small edits: blocking, names, unread marking, deletion, templates, rules, parts.
#include <fmt/format.h>

#include "store/tests/store_fixture.hpp"

namespace {

using velmo_test::StoreTest;
using velmo_test::T0;

// The fixture gives each test a new, empty store, so the tests below can count whole tables
// without a filter.
class Edits : public StoreTest {};

TEST_F(Edits, Blocking) {
    // An address with nothing left after normalising is accepted without an error and stores no
    // row. The raw INSERT below therefore has to plant the empty row that the unblocking removes.
    ASSERT_TRUE(s().set_blocked("#*", true).ok());
    EXPECT_EQ(q("SELECT COUNT(*) FROM blocked"), 0);
    exec("INSERT INTO blocked(address_norm) VALUES('')");
    ASSERT_TRUE(s().set_blocked("#*", false).ok());  // unblocking the empty form deletes its row
    EXPECT_EQ(q("SELECT COUNT(*) FROM blocked"), 0);

    // Both spellings come down to +15550000001, so the second call meets the row of the first. A
    // block made through set_blocked carries the reason "blocked" and the time 0.
    ASSERT_TRUE(s().set_blocked("+1 555 000 0001", true).ok());
    ASSERT_TRUE(s().set_blocked("+15550000001", true).ok());
    EXPECT_EQ(qt("SELECT address_norm||'/'||reason||'/'||added_ts FROM blocked"), "+15550000001/blocked/0");

    ASSERT_TRUE(s().block_address("ACME", "rule", 0).ok());
    ASSERT_TRUE(s().set_blocked("acme", true).ok());  // a rule's block keeps its reason and time
    ASSERT_TRUE(s().block_address("ACME", "spam", 99).ok());  // a new reason, the first time
    EXPECT_EQ(qt("SELECT reason||'/'||added_ts FROM blocked WHERE address_norm='acme'"), "spam/0");
    // "()" is another address that normalises to nothing, so the count stays at 2: the phone
    // number and acme.
    ASSERT_TRUE(s().block_address("()", "spam", 99).ok());
    EXPECT_EQ(q("SELECT COUNT(*) FROM blocked"), 2);

    // A third spelling of the number still finds its row, because unblocking normalises as
    // blocking does. Only acme is left.
    ASSERT_TRUE(s().set_blocked("+1 (555) 000-0001", false).ok());
    EXPECT_EQ(q("SELECT COUNT(*) FROM blocked"), 1);
}

TEST_F(Edits, NicknamesAndPrefs) {
    int64_t t = put(incoming({"+15550000001"}, "x", T0)).thread_id;
    // Trimming takes the tab and the spaces, and also the no-break space, whose UTF-8 bytes are C2
    // A0.
    ASSERT_TRUE(s().set_thread_nickname(t, "\t Mum \xC2\xA0").ok());
    EXPECT_EQ(qt(fmt::format("SELECT nickname FROM threads WHERE id={}", t)), "Mum");

    velmo_core::ThreadPrefs p;
    p.pinned = true;
    p.hidden = true;
    p.muted_until = 42;
    p.category = "promo";
    p.accent = 7;
    // One space and 250 two-byte letters make 251 characters in 501 bytes, so a limit counted in
    // bytes would give a different result from one counted in characters.
    p.nickname = " ";
    for (int i = 0; i < 250; ++i) p.nickname += "é";
    ASSERT_TRUE(s().set_thread_prefs(t, p).ok());
    // archived was left at its default, which gives the middle 0 in "101".
    EXPECT_EQ(qt(fmt::format("SELECT pinned||archived||hidden||'/'||muted_until||'/'||category||'/'||accent FROM "
                             "threads WHERE id={}", t)),
              "101/42/promo/7");
    std::string nick = qt(fmt::format("SELECT nickname FROM threads WHERE id={}", t));
    // The cut keeps the space and 199 letters, 1 + 199 * 2 = 399 bytes, and splits no letter.
    // Unlike set_thread_nickname, set_thread_prefs keeps the leading space.
    EXPECT_EQ(nick, p.nickname.substr(0, 1 + 199 * 2));  // untrimmed, 200 characters
}

TEST_F(Edits, MarkUnreadWithOnlyOutboundMessagesUsesTheManualMark) {
    auto o = put(outgoing({"+15550000001"}, "mine", T0));
    // This message is inbound and newer, but still downloading, so it does not count as one that
    // can be marked unread and the conversation has to carry the mark itself.
    auto dl = incoming({"+15550000001"}, "", T0 + 1000);
    dl.status = "downloading";
    dl.read = 1;
    put(dl);
    ASSERT_TRUE(s().mark_thread_unread(o.thread_id).ok());
    EXPECT_EQ(qt(fmt::format("SELECT manual_unread||'/'||unread FROM threads WHERE id={}", o.thread_id)), "1/1");
    // Marking twice changes nothing: the manual mark is a flag that counts as one unread, not a
    // number that grows.
    ASSERT_TRUE(s().mark_thread_unread(o.thread_id).ok());
    EXPECT_EQ(qt(fmt::format("SELECT manual_unread||'/'||unread FROM threads WHERE id={}", o.thread_id)), "1/1");

    // Reading the conversation clears the manual mark, so it stops counting.
    ASSERT_TRUE(s().clear_manual_unread(o.thread_id).ok());
    // The stored unread count is compared only after a refresh, since clearing the mark and
    // recounting are separate calls.
    ASSERT_TRUE(s().refresh_thread(o.thread_id).ok());
    EXPECT_EQ(qt(fmt::format("SELECT manual_unread||'/'||unread FROM threads WHERE id={}", o.thread_id)), "0/0");
}

TEST_F(Edits, MarkUnreadMarksTheNewestInboundMessage) {
    auto a = incoming({"+15550000001"}, "old", T0);
    // All the messages here start out read, so any read=0 found at the end comes from
    // mark_thread_unread.
    a.read = 1;
    put(a);
    auto b = a;
    b.body = "new";
    b.ts = T0 + 1000;
    auto nb = put(b);
    auto trashed = b;
    trashed.body = "trashed";
    trashed.ts = T0 + 2000;
    // The trashed message is the newest inbound one, yet it must be passed over in favour of the
    // newest one outside the trash.
    ASSERT_TRUE(s().trash_message(put(trashed).message_id, 5).ok());
    ASSERT_TRUE(s().mark_thread_unread(nb.thread_id).ok());
    EXPECT_EQ(q(fmt::format("SELECT read FROM messages WHERE id={}", nb.message_id)), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE read=0"), 1);
    // With a real message to mark, manual_unread stays 0 and the count of 1 comes from that
    // message.
    EXPECT_EQ(qt(fmt::format("SELECT manual_unread||'/'||unread FROM threads WHERE id={}", nb.thread_id)), "0/1");
}

TEST_F(Edits, DeleteThreadCollectsReferencesAndPaths) {
    auto m1 = put(incoming({"+15550000001"}, "one", T0));
    auto m2 = put(incoming({"+15550000001"}, "two", T0 + 1000));
    auto m3 = put(incoming({"+15550000001"}, "three", T0 + 2000));
    ASSERT_TRUE(s().set_message_provider(m1.message_id, "phone:abcd", 42).ok());
    exec(fmt::format("UPDATE messages SET provider_ids=' 42,43,x,,-7' WHERE id={}", m1.message_id));
    // The unique index refuses a second (kind, 42): the second message names 42 only in its list.
    exec(fmt::format("UPDATE messages SET provider_kind='phone:abcd', provider_id=NULL, provider_ids='+43,-,+-5,"
                     "99999999999999999999,8' WHERE id={}", m2.message_id));
    // A message in the trash still belongs to its conversation, so its file must be reported with
    // the others.
    ASSERT_TRUE(s().trash_message(m3.message_id, 9).ok());
    ASSERT_TRUE(s().add_part(m1.message_id, 1, "image/png", "a", 1, "/files/a", 0, 0).ok());
    ASSERT_TRUE(s().add_part(m1.message_id, 0, "text/plain", "t", 1, "", 0, 0).ok());
    ASSERT_TRUE(s().add_part(m3.message_id, 0, "video/mp4", "v", 1, "/files/v", 0, 0).ok());
    ASSERT_TRUE(s().upsert_reaction(m1.message_id, "x", "👍", 1).ok());
    exec(fmt::format("INSERT INTO drafts(thread_id,body,updated) VALUES({},'d',1)", m1.thread_id));
    // A second conversation shows that the deletion stays within its thread; it accounts for the
    // single thread, message and member counted below.
    int64_t other = put(incoming({"+15550000009"}, "keep me", T0)).thread_id;

    auto d = s().delete_thread(m1.thread_id);
    ASSERT_TRUE(d.ok()) << d.error().message;
    using Ref = std::pair<std::string, int64_t>;
    // The provider id comes under its own kind and listed ids under "sms", so 42 appears twice.
    // From the first list, x and the empty item are dropped and -7 is kept. From the second, "-",
    // "+-5" and the number too large for 64 bits are dropped, 43 is not repeated and 8 is added.
    // The comparison also fixes the order.
    EXPECT_EQ(d->provider_refs, (std::vector<Ref>{{"phone:abcd", 42}, {"sms", 42}, {"sms", 43}, {"sms", -7}, {"sms", 8}}));
    // The text part has an empty path and so names no file to remove.
    EXPECT_EQ(d->part_paths, (std::vector<std::string>{"/files/a", "/files/v"}));
    EXPECT_EQ(q("SELECT COUNT(*) FROM threads"), 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM parts"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM reactions"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM drafts"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM thread_members"), 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts_messages WHERE fts_messages MATCH 'one OR two OR three'"), 0);
    EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM threads WHERE id={}", other)), 1);

    // An unknown thread is a success with nothing to clean up, not an error.
    auto none = s().delete_thread(424242);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->provider_refs.empty());
    EXPECT_TRUE(none->part_paths.empty());
}

TEST_F(Edits, FailedDeleteThreadLeavesTheConversationWhole) {
    auto m1 = put(incoming({"+15550000001"}, "one", T0));
    put(incoming({"+15550000001"}, "two", T0 + 1000));
    ASSERT_TRUE(s().add_part(m1.message_id, 0, "image/png", "a", 1, "/files/a", 0, 0).ok());
    // The second message's cascade fails after the first one's went.
    exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON messages WHEN old.body='two' "
         "BEGIN SELECT RAISE(ABORT,'refused for the test'); END");
    // The deletion is all or nothing: after the failure the first message must be back with its
    // part, its member row and its full-text entry.
    auto d = s().delete_thread(m1.thread_id);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(q("SELECT COUNT(*) FROM threads"), 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 2);
    EXPECT_EQ(q("SELECT COUNT(*) FROM parts"), 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM thread_members"), 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts_messages WHERE fts_messages MATCH 'one'"), 1);
}

TEST_F(Edits, MessageFieldsTemplatesRulesAndParts) {
    auto o = put(outgoing({"+15550000001"}, "x", T0));
    // No status at all is stored as "failed", with no reason. The query needs coalesce because
    // joining text with NULL in SQLite gives NULL.
    ASSERT_TRUE(s().set_message_status(o.message_id, std::nullopt).ok());
    EXPECT_EQ(qt(fmt::format("SELECT status||'/'||coalesce(fail_reason,'null') FROM messages WHERE id={}", o.message_id)),
              "failed/null");
    ASSERT_TRUE(s().set_message_channel(o.message_id, "desktop").ok());
    EXPECT_EQ(qt(fmt::format("SELECT channel FROM messages WHERE id={}", o.message_id)), "desktop");
    ASSERT_TRUE(s().set_message_starred(o.message_id, true).ok());
    ASSERT_TRUE(s().set_message_starred(o.message_id, false).ok());
    EXPECT_EQ(q("SELECT starred FROM messages"), 0);
    EXPECT_TRUE(s().set_thread_pinned(424242, true).ok());  // no row: no error

    // The last argument is the direction. The message was sent, so the same thread and time asked
    // for as received find nothing, which is an empty optional and not an error.
    EXPECT_EQ(*s().message_id_at(o.thread_id, T0, true), std::optional<int64_t>(o.message_id));
    EXPECT_EQ(*s().message_id_at(o.thread_id, T0, false), std::nullopt);

    auto t1 = s().add_template("Hi", "Hello there");
    auto t2 = s().add_template("Bye", "See you");
    ASSERT_TRUE(t1.ok() && t2.ok());
    auto ts = *s().list_templates();
    ASSERT_EQ(ts.size(), 2u);
    // Templates come back in the order they were added; by title, "Bye" would be first.
    EXPECT_EQ(ts[0].id, *t1);
    EXPECT_EQ(ts[1].title, "Bye");
    EXPECT_EQ(ts[1].body, "See you");

    auto r1 = s().add_rule("sender", "equals", "x", "block");
    auto r2 = s().add_rule("body", "contains", "y", "read");
    ASSERT_TRUE(r1.ok() && r2.ok());
    // Called with the id alone, this turns the rule off. The second rule, left untouched, shows
    // that new rules start enabled.
    ASSERT_TRUE(s().set_rule_enabled(*r1).ok());
    auto rules = *s().list_rules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].field, "sender");
    EXPECT_FALSE(rules[0].enabled);
    EXPECT_TRUE(rules[1].enabled);
    EXPECT_EQ(rules[1].action, "read");

    auto p = s().add_part(o.message_id, 2, "image/gif", "g.gif", 10, "/g", 3, 4);
    ASSERT_TRUE(p.ok());
    auto st = s().db.prepare("SELECT id,message_id,seq,mime,name,size,path,w,h FROM parts WHERE message_id=?1 ORDER BY seq");
    st->bind(1, o.message_id);
    // The reader steps the statement itself, so the test must not step it first. Its result has
    // two layers: ok() tells whether the step worked, has_value() whether there was a row. After
    // the only part, the next call gives an empty optional.
    auto row = velmo_core::store::next_part_row(*st);
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->id, *p);
    EXPECT_EQ((*row)->mime, "image/gif");
    EXPECT_EQ((*row)->h, 4);
    EXPECT_FALSE(velmo_core::store::next_part_row(*st)->has_value());

    ASSERT_TRUE(s().block_address("+15550000002", "spam", 5).ok());
    ASSERT_TRUE(s().set_blocked("+15550000003", true).ok());
    // The spam block has time 5 and the one from set_blocked time 0, so the descending order puts
    // +15550000002 first.
    auto bs = s().db.prepare("SELECT address_norm,reason,added_ts FROM blocked ORDER BY added_ts DESC, address_norm");
    auto b1 = velmo_core::store::next_blocked_row(*bs);
    ASSERT_TRUE(b1.ok() && b1->has_value());
    EXPECT_EQ((*b1)->address_norm, "+15550000002");
    EXPECT_EQ((*b1)->reason, "spam");
    EXPECT_EQ((*b1)->added_ts, 5);
}

}  // namespace
