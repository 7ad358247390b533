// The conversation list, the message view, the badge, suggestions and the lookups.
#include <fmt/format.h>

#include <functional>

#include "store/tests/store_fixture.hpp"

namespace {

using velmo_core::ThreadSummary;
using velmo_test::StoreTest;
using velmo_test::T0;

// Checks what the store gives back to its readers: the conversation list and its filters, message
// views, unread totals, cached facts, recipient suggestions and lookups by address. Each test
// builds conversations by passing incoming and outgoing messages to put, changes them through
// store calls or plain SQL, then compares the results of the read calls with the ids put returned.
// Timestamps are offsets from T0, and the expected orders depend on them. Steps within a test
// build on one another, so moving one changes what later expectations see.
class Views : public StoreTest {
protected:
    // Returns the listed ids in the store's own order. A failed query records a test failure and
    // yields an empty vector, so a test that expects an empty list still fails on an error.
    std::vector<int64_t> ids(bool archived, std::optional<std::string_view> filter, int64_t limit = 100) {
        auto r = s().list_threads(archived, filter, limit);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        std::vector<int64_t> out;
        if (r.ok())
            for (const auto& t : *r) out.push_back(t.id);
        return out;
    }
    using V = std::vector<int64_t>;
};

TEST_F(Views, ListOrderPinnedThenUnreadThenNewest) {
    // The flag is set before the message is stored, so the conversation starts with nothing
    // unread.
    auto read_msg = [&](const char* who, int64_t ts) {
        auto m = incoming({who}, "hi", ts);
        m.read = 1;
        return put(m).thread_id;
    };
    int64_t old_read = read_msg("+15550000001", T0);
    int64_t new_read = read_msg("+15550000002", T0 + 3000);
    // Two seconds older than new_read, so its place ahead of that one in the list can only come
    // from being unread.
    int64_t old_unread = put(incoming({"+15550000003"}, "hi", T0 + 1000)).thread_id;
    // The oldest of the four and already read, so nothing but the pin can bring it to the front.
    int64_t pinned_read = read_msg("+15550000004", T0 - 5000);
    ASSERT_TRUE(s().set_thread_pinned(pinned_read, true).ok());

    EXPECT_EQ(ids(false, std::nullopt), (V{pinned_read, old_unread, new_read, old_read}));
    // The limit cuts the list after it is ordered: the two kept are the pinned and the unread
    // conversation, not the two newest.
    EXPECT_EQ(ids(false, std::nullopt, 2), (V{pinned_read, old_unread}));
    EXPECT_EQ(ids(false, "unread"), (V{old_unread}));
    // The match is case-sensitive: with a capital the word is no longer the unread filter, and no
    // conversation has such a category.
    EXPECT_EQ(ids(false, "Unread"), V{});  // a category word
    EXPECT_EQ(ids(false, "personal").size(), 4u);
    EXPECT_EQ(ids(false, ""), V{});

    ASSERT_TRUE(s().set_thread_archived(old_read, true).ok());
    EXPECT_EQ(ids(true, std::nullopt), (V{old_read}));
    // The two lists do not overlap: of four conversations one is now archived and three stay here.
    EXPECT_EQ(ids(false, std::nullopt).size(), 3u);
}

TEST_F(Views, ListLeavesOutHiddenEmptyAndFullyBlockedConversations) {
    int64_t hidden = put(incoming({"+15550000001"}, "a", T0)).thread_id;
    // Sets the flag directly in the table, so the test covers how the list reads it and not how it
    // comes to be set.
    exec(fmt::format("UPDATE threads SET hidden=1 WHERE id={}", hidden));
    auto e = put(incoming({"+15550000002"}, "b", T0));
    ASSERT_TRUE(s().delete_message(e.message_id).ok());  // no preview left
    int64_t blocked = put(incoming({"+15550000003"}, "c", T0)).thread_id;
    // Blocking works by address, so it touches every conversation with this member, also one made
    // later such as half_blocked below.
    ASSERT_TRUE(s().set_blocked("+15550000003", true).ok());
    // One of its two members is not blocked, which is enough to keep the conversation in the list.
    int64_t half_blocked = put(incoming({"+15550000004", "+15550000003"}, "d", T0)).thread_id;
    int64_t no_members = put(incoming({}, "e", T0)).thread_id;
    (void)no_members;

    EXPECT_EQ(ids(false, std::nullopt), (V{half_blocked}));
    // The badge: hidden and fully blocked conversations do not count; a muted one does.
    ASSERT_TRUE(s().set_thread_muted_until(half_blocked, INT64_MAX).ok());
    // The 1 is half_blocked's message. The hidden, the blocked and the memberless conversation
    // each received one too, and none of them adds to the total.
    EXPECT_EQ(*s().total_unread(), 1);
    // The blocked conversation's messages still show in its own view.
    EXPECT_EQ(s().thread_messages(blocked, 10)->size(), 1u);
}

TEST_F(Views, TotalUnreadCountsConversationsWithoutPreviewAndIgnoresArchived) {
    EXPECT_EQ(*s().total_unread(), 0);
    auto a = put(incoming({"+15550000001"}, "a", T0));
    put(incoming({"+15550000001"}, "b", T0 + 1000));
    // Without a preview the conversation would drop out of the list, yet its unread messages must
    // still count toward the badge.
    exec(fmt::format("UPDATE threads SET last_snippet='' WHERE id={}", a.thread_id));
    int64_t arch = put(incoming({"+15550000002"}, "c", T0)).thread_id;
    ASSERT_TRUE(s().set_thread_archived(arch, true).ok());
    // The total adds up messages, not conversations: two from the first conversation, while the
    // archived one's single message is left out, so 2 and not 3.
    EXPECT_EQ(*s().total_unread(), 2);
}

// The state document's facts are read again after every kind of write, through the
// store's own calls, plain SQL and another connection, and kept while nothing is written.
TEST_F(Views, StateFactsFollowEveryWrite) {
    // Hands back the store's pointer to the facts, or null after recording a failure. Comparing
    // two results therefore compares addresses, not contents.
    auto facts = [&] {
        auto f = velmo_core::store::state_facts(s());
        EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().message);
        return f.ok() ? *f : nullptr;
    };
    auto first = facts();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->phones.empty());
    EXPECT_EQ(first->unread, 0);
    // Equal pointers prove that the kept object itself was returned and not a rebuilt one with the
    // same contents.
    EXPECT_EQ(facts(), first);  // nothing written: the same facts

    // One write and the facts expected after it. The expectations are cumulative, since all cases
    // run in order on the same store.
    struct Case {
        const char* what;
        std::function<void()> write;
        std::size_t phones;
        std::string persona;
        int64_t unread;
    };
    // Filled in by the case that receives a message and captured by reference, so the plain SQL
    // case after it sees the real id when it runs. Swapping those two would update id 0.
    int64_t thread = 0;
    const Case cases[] = {
        {"a phone linked", [&] { ASSERT_TRUE(s().save_peer("d1", "Phone", std::string(64, 'a'), T0).ok()); }, 1, "", 0},
        {"its persona pushed", [&] { ASSERT_TRUE(s().put_pushed("d1", "persona", R"({"name":"Ann"})", T0).ok()); }, 1,
         R"({"name":"Ann"})", 0},
        {"a large snapshot pushed", [&] { ASSERT_TRUE(s().put_pushed("d1", "contacts", std::string(200000, 'c'), T0).ok()); },
         1, R"({"name":"Ann"})", 0},
        {"a message in", [&] { thread = put(incoming({"+15550000001"}, "hi", T0)).thread_id; }, 1, R"({"name":"Ann"})", 1},
        {"plain SQL", [&] { exec(fmt::format("UPDATE threads SET unread=3 WHERE id={}", thread)); }, 1,
         R"({"name":"Ann"})", 3},
        {"its sender blocked", [&] { ASSERT_TRUE(s().set_blocked("+15550000001", true).ok()); }, 1, R"({"name":"Ann"})", 0},
        {"another connection", [&] {
             // A second handle on the same database, closed again when the lambda ends. Its write
             // does not pass through the first store object, which must notice it all the same.
             // The sender is still blocked, so unread stays 0.
             auto other = velmo_core::Store::open(dir_ / "replica.db");
             ASSERT_TRUE(other.ok()) << other.error().message;
             ASSERT_TRUE(other->store.put_pushed("d1", "persona", R"({"name":"Bo"})", T0 + 1).ok());
         }, 1, R"({"name":"Bo"})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed ASSERT inside the lambda leaves only the lambda. The loop goes on, and the
        // trace above names the case in every later failure.
        c.write();
        auto f = facts();
        ASSERT_TRUE(f);
        // Fatal on a mismatch, because front() on an empty list below would be undefined
        // behaviour.
        ASSERT_EQ(f->phones.size(), c.phones);
        EXPECT_EQ(f->phones.front().persona, c.persona);
        EXPECT_EQ(f->unread, c.unread);
        // A second read with no write in between must return the same object, so each change
        // causes one rebuild and not one per call.
        EXPECT_EQ(facts(), f);
    }
}

TEST_F(Views, FilterWords) {
    int64_t person = put(incoming({"+15550000001"}, "hello", T0)).thread_id;
    int64_t shortcode = put(incoming({"72345"}, "hello", T0)).thread_id;
    int64_t bank = put(incoming({"ACME"}, "Your balance is low", T0)).thread_id;
    int64_t otp = put(incoming({"ACME2"}, "Your code is 123456", T0)).thread_id;
    int64_t group = put(incoming({"+15550000001", "+15550000002"}, "hi all", T0)).thread_id;
    int64_t promo_person = put(incoming({"+15550000009"}, "x", T0)).thread_id;
    // Overwrites the category given on arrival. The sender has a full phone number, so its place
    // under "business" below comes from the category alone.
    exec(fmt::format("UPDATE threads SET category='promo' WHERE id={}", promo_person));

    // Only membership matters in this test, so both sides are sorted. The vector is taken by value
    // and the caller's copy stays as it was.
    auto sorted = [](V v) { std::sort(v.begin(), v.end()); return v; };
    EXPECT_EQ(sorted(ids(false, "messages")), sorted(V{person, group}));
    // The conversation with the code is missing here although its sender is a name like the
    // bank's: one-time codes are kept apart from business.
    EXPECT_EQ(sorted(ids(false, "business")), sorted(V{shortcode, bank, promo_person}));
    EXPECT_EQ(sorted(ids(false, "groups")), V{group});
    EXPECT_EQ(sorted(ids(false, "otp")), V{otp});
    // Filter words may overlap: the bank is found under "transaction" and under "business", just
    // as the group is under "groups" and "messages".
    EXPECT_EQ(sorted(ids(false, "transaction")), V{bank});
    // The word is bound, never part of the statement.
    EXPECT_EQ(ids(false, "x' OR '1'='1"), V{});
}

TEST_F(Views, SummaryRowCarriesDraftAndLastDirection) {
    auto in = put(incoming({"+15550000001"}, "theirs", T0));
    auto out = put(outgoing({"+15550000001"}, "mine", T0 + 1000));
    exec(fmt::format("INSERT INTO drafts(thread_id,body,updated) VALUES({},'half written',1)", in.thread_id));
    auto rows = *s().list_threads(false, std::nullopt, 10);
    ASSERT_EQ(rows.size(), 1u);
    const ThreadSummary& t = rows[0];
    EXPECT_EQ(t.key, "+15550000001");
    EXPECT_EQ(t.title, "+15550000001");
    EXPECT_EQ(t.last_snippet, "mine");
    EXPECT_EQ(t.last_ts, T0 + 1000);
    // Two messages are in the conversation, but only the incoming one counts as unread.
    EXPECT_EQ(t.unread, 1);
    EXPECT_EQ(t.draft, "half written");
    EXPECT_EQ(t.category, "personal");
    EXPECT_TRUE(t.last_outgoing);

    // The newest message in the trash: the one before it speaks.
    ASSERT_TRUE(s().trash_message(out.message_id, 5).ok());
    // The direction is worked out from the newest message outside the trash, which is now the
    // incoming one.
    EXPECT_FALSE((*s().list_threads(false, std::nullopt, 10))[0].last_outgoing);
    EXPECT_EQ((*s().list_threads(false, std::nullopt, 10))[0].draft, "half written");
}

TEST_F(Views, ThreadMessagesOldestFirstWithLinkedRepliesInterleaved) {
    const std::string A = "+15550000001", B = "+15550000002";
    auto g1 = put(outgoing({A, B}, "g1", T0));
    // Sent by A alone a minute after the group message, so it lands in A's one-to-one conversation
    // and is linked to the group.
    auto reply = put(incoming({A}, "reply", T0 + 60000));
    // The members are given in the other order than for g1 and still lead to the same
    // conversation.
    auto g2 = put(incoming({B, A}, "g2", T0 + 120000));
    auto gone = put(incoming({B, A}, "gone", T0 + 130000));
    ASSERT_TRUE(s().trash_message(gone.message_id, 9).ok());
    // Only the lone reply makes a link; messages that arrived in the group itself need none.
    ASSERT_EQ(q("SELECT COUNT(*) FROM group_links"), 1);

    auto all = *s().thread_messages(g1.thread_id, 10);
    // Two of the group's own messages and the linked reply. The trashed one is left out.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, g1.message_id);
    EXPECT_EQ(all[1].id, reply.message_id);
    EXPECT_EQ(all[2].id, g2.message_id);
    // The limit picks the newest two, which are then returned oldest first, so g1 is the one
    // dropped. The trashed message, though newer, takes up no place.
    auto newest2 = *s().thread_messages(g1.thread_id, 2);  // the linked reply counts toward the limit
    ASSERT_EQ(newest2.size(), 2u);
    EXPECT_EQ(newest2[0].id, reply.message_id);
    EXPECT_EQ(newest2[1].id, g2.message_id);
    // The one-to-one conversation shows its own message.
    EXPECT_EQ(s().thread_messages(reply.thread_id, 10)->size(), 1u);
}

TEST_F(Views, MessageRowFields) {
    auto m = incoming({"+1 555 000 0001"}, "body", T0);
    m.sub_id = 2;
    m.provider_id = 77;
    auto o = put(m);
    // Giving a failure reason also turns the status into "failed", as checked below, even for an
    // incoming message.
    ASSERT_TRUE(s().set_message_status(o.message_id, "no signal").ok());
    ASSERT_TRUE(s().set_message_starred(o.message_id, true).ok());
    auto row = *s().message(o.message_id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->thread_id, o.thread_id);
    EXPECT_FALSE(row->outgoing);
    EXPECT_EQ(row->status, "failed");
    EXPECT_EQ(row->address_norm, "+15550000001");
    EXPECT_EQ(row->body, "body");
    EXPECT_EQ(row->ts, T0);
    EXPECT_FALSE(row->read);
    EXPECT_EQ(row->sub_id, 2);
    EXPECT_EQ(row->provider_id, std::optional<int64_t>(77));
    EXPECT_EQ(row->channel, "sms");
    EXPECT_EQ(row->fail_reason, std::optional<std::string>("no signal"));
    EXPECT_TRUE(row->starred);
    EXPECT_EQ(row->deleted_ts, 0);
    // An unknown id is a success holding an empty optional, so callers must check both layers: the
    // result first, then the value.
    EXPECT_FALSE(s().message(o.message_id + 1)->has_value());

    // A flag outside 32 bits is a conversion error, not a silent truncation.
    exec(fmt::format("UPDATE messages SET read=4294967296 WHERE id={}", o.message_id));
    auto bad = s().message(o.message_id);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().sqlite_code, SQLITE_MISMATCH);
}

TEST_F(Views, StarredNewestFirstWithoutTrash) {
    std::vector<int64_t> ids_in;
    for (int i = 0; i < 3; ++i) {
        auto o = put(incoming({"+15550000001"}, fmt::format("m{}", i), T0 + i * 1000));
        ASSERT_TRUE(s().set_message_starred(o.message_id, true).ok());
        ids_in.push_back(o.message_id);
    }
    // Trashes the middle one, so the order of the two that remain still shows newest first.
    ASSERT_TRUE(s().trash_message(ids_in[1], 7).ok());
    auto rows = *s().starred_messages();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, ids_in[2]);
    EXPECT_EQ(rows[1].id, ids_in[0]);
}

TEST_F(Views, SuggestRecipients) {
    put(incoming({"+1 555 000 0001"}, "a", T0));
    put(incoming({"+1 555 000 0002"}, "b", T0 + 1000));
    put(incoming({"Émile Bank"}, "c", T0 + 2000));
    // The name is stored under the normalized address and must be found for a sender written with
    // spaces.
    exec("INSERT INTO sync_names(address_norm,name) VALUES('+15550000001','Zoë Zed')");

    auto all = *s().suggest_recipients("");
    ASSERT_EQ(all.size(), 3u);
    // This is the oldest of the three conversations, so only its name can place it first. The
    // address comes back as it was written, not normalized.
    EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"+1 555 000 0001", "Zoë Zed"}));  // named first
    EXPECT_EQ(all[1].first, "Émile Bank");                                                   // then newest
    EXPECT_EQ(all[2].first, "+1 555 000 0002");
    EXPECT_EQ(*s().suggest_recipients(" % "), all);  // a lone percent sign is nothing typed

    EXPECT_EQ(s().suggest_recipients("ZOË")->size(), 1u);
    EXPECT_EQ(s().suggest_recipients("émile")->size(), 1u);  // case folding beyond ASCII
    EXPECT_EQ(s().suggest_recipients("ÉMILE")->size(), 1u);
    EXPECT_EQ(s().suggest_recipients("5550000002")->size(), 1u);
    // Reduced to digits this is 555000000, which is contained in both 15550000001 and 15550000002.
    EXPECT_EQ(s().suggest_recipients("555-000-000")->size(), 2u);  // by digits, spaces and signs ignored
    EXPECT_EQ(s().suggest_recipients("2")->size(), 1u);            // one digit: only as text ("…0002")
    EXPECT_EQ(s().suggest_recipients("9")->size(), 0u);
    // A lone underscore brings back all three, though no address or name here contains one.
    EXPECT_EQ(s().suggest_recipients("_")->size(), 3u);

    for (int i = 0; i < 12; ++i) put(incoming({fmt::format("+1666000{:04d}", i)}, "x", T0));
    // There are 15 different addresses by now, and the result stops at 8.
    EXPECT_EQ(s().suggest_recipients("")->size(), 8u);
}

TEST_F(Views, SuggestionsTakeTheAddressOfTheMostRecentConversation) {
    put(incoming({"+1 555 000 0001"}, "a", T0));
    // The same number as above in another spelling, in a newer group conversation. Both normalize
    // alike, so one row is expected, with this later spelling.
    put(incoming({"+15550000002", "+1-555-000-0001"}, "b", T0 + 5000));
    auto rows = *s().suggest_recipients("0001");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, "+1-555-000-0001");
}

TEST_F(Views, PhoneOfAConversationAndOfAMessage) {
    // Newer than the incoming message below, so when that one is preferred later, direction and
    // not time has decided.
    auto out = put(outgoing({"+15550000001"}, "o", T0 + 5000));
    auto in = put(incoming({"+15550000001"}, "i", T0));
    ASSERT_TRUE(s().set_message_provider(out.message_id, "phone:bbbb", 1).ok());
    EXPECT_EQ(*s().thread_phone(in.thread_id), std::optional<std::string>("bbbb"));
    ASSERT_TRUE(s().set_message_provider(in.message_id, "phone:aaaa", 2).ok());
    EXPECT_EQ(*s().thread_phone(in.thread_id), std::optional<std::string>("aaaa"));  // inbound first
    ASSERT_TRUE(s().set_message_provider(in.message_id, "PHONE:cccc", 2).ok());      // LIKE matches, prefix does not
    // The row is chosen first and its prefix checked afterwards, so the result is empty and does
    // not fall back to the outgoing message's "bbbb".
    EXPECT_EQ(*s().thread_phone(in.thread_id), std::nullopt);
    EXPECT_EQ(*s().thread_phone(424242), std::nullopt);
    // Every phone with a message in it, a trashed one too.
    ASSERT_TRUE(s().set_message_provider(in.message_id, "phone:aaaa", 2).ok());
    // There is no WHERE clause: both messages go to the trash, which ends thread_phone's answer
    // but not thread_phones'.
    ASSERT_TRUE(s().db.exec("UPDATE messages SET deleted_ts=5").ok());
    EXPECT_EQ(*s().thread_phone(in.thread_id), std::nullopt);
    EXPECT_EQ(*s().thread_phones(in.thread_id), (std::vector<std::string>{"aaaa", "bbbb"}));
    ASSERT_TRUE(s().set_message_provider(in.message_id, "PHONE:cccc", 2).ok());
    // Unlike thread_phone, this one skips the value with the wrong prefix and still reports the
    // other phone.
    EXPECT_EQ(*s().thread_phones(in.thread_id), (std::vector<std::string>{"bbbb"}));
    EXPECT_TRUE(s().thread_phones(424242)->empty());

    // The device part without its prefix, and the provider's id. The message is in the trash by
    // now and is found all the same.
    EXPECT_EQ(*s().message_provider(out.message_id), (std::optional<std::pair<std::string, int64_t>>({"bbbb", 1})));
    EXPECT_EQ(*s().message_provider(in.message_id), std::nullopt);
    EXPECT_EQ(*s().message_provider(424242), std::nullopt);
    ASSERT_TRUE(s().set_message_provider(out.message_id, "phone:", 3).ok());
    EXPECT_EQ(*s().message_provider(out.message_id), (std::optional<std::pair<std::string, int64_t>>({"", 3})));
}

TEST_F(Views, MultipartAndAttachments) {
    auto m = incoming({"+15550000001"}, "a", T0);
    m.parts = 3;
    auto a = put(m);
    m.ts += 1000;
    m.body = "b";
    m.parts = 1;
    auto b = put(m);
    auto mp = *s().multipart_messages(a.thread_id, 10);
    // Stored as 3 parts and reported as 2, one less than the stored number. The second message,
    // with 1, gets no entry.
    EXPECT_EQ(mp, (std::map<int64_t, uint32_t>{{a.message_id, 2}}));

    // A phone's copy counts its attachments in the message row, with no part rows here.
    EXPECT_EQ(*s().threads_with_attachments(), (std::set<int64_t>{a.thread_id}));
    ASSERT_TRUE(s().trash_message(a.message_id, 2).ok());
    EXPECT_TRUE(s().threads_with_attachments()->empty());
    // The second message is in the same conversation and has no count of its own, so this part row
    // alone brings the conversation back into the set.
    ASSERT_TRUE(s().add_part(b.message_id, 0, "image/png", "p", 1, "/p", 0, 0).ok());
    EXPECT_EQ(*s().threads_with_attachments(), (std::set<int64_t>{b.thread_id}));
    ASSERT_TRUE(s().trash_message(b.message_id, 3).ok());
    EXPECT_TRUE(s().threads_with_attachments()->empty());
}

TEST_F(Views, ConversationLookupsByAddresses) {
    int64_t one = put(incoming({"+15550000001"}, "a", T0)).thread_id;
    // The extra "#" makes this a different conversation from the one above, and the two lookups
    // below treat that member differently.
    int64_t with_empty = put(incoming({"#", "+15550000001"}, "b", T0)).thread_id;
    int64_t empty_only = put(incoming({"#", "*"}, "c", T0)).thread_id;

    EXPECT_EQ(*s().thread_id_for_addresses({"+1 555 000 0001"}), std::optional<int64_t>(one));
    // The "#" is ignored here, so the plain conversation is found and not the one that was made
    // with it.
    EXPECT_EQ(*s().thread_id_for_addresses({"#", "+1 555 000 0001"}), std::optional<int64_t>(one));
    EXPECT_EQ(*s().thread_id_for_addresses({"#"}), std::nullopt);
    EXPECT_EQ(*s().thread_id_for_addresses({}), std::nullopt);
    // The backup lookup keeps the "#" as a member, and so finds the other conversation.
    EXPECT_EQ(*s().thread_id_for_backup_addresses({"+15550000001", "#"}), std::optional<int64_t>(with_empty));
    // Three such addresses find the conversation made with two: however many there are, they count
    // as one.
    EXPECT_EQ(*s().thread_id_for_backup_addresses({"#", "*", "-"}), std::optional<int64_t>(empty_only));
    EXPECT_EQ(*s().thread_id_for_backup_addresses({}), std::optional<int64_t>(empty_only));
    EXPECT_EQ(*s().thread_id_for_backup_addresses({"+19999999999"}), std::nullopt);
}

TEST_F(Views, LatestThreadForNumbers) {
    int64_t a = put(incoming({"+15550000001"}, "a", T0)).thread_id;
    int64_t b = put(incoming({"+15550000002"}, "b", T0)).thread_id;
    // Both conversations have their newest message at T0, so the number named first decides; the
    // next line turns the order round and gets the other one.
    EXPECT_EQ(*s().latest_thread_for_numbers({"+15550000002", "+15550000001"}), std::optional<int64_t>(b));
    EXPECT_EQ(*s().latest_thread_for_numbers({"+15550000001", "+15550000002"}), std::optional<int64_t>(a));
    put(incoming({"+15550000001"}, "newer", T0 + 1));
    // A message one millisecond newer outweighs the order of the numbers.
    EXPECT_EQ(*s().latest_thread_for_numbers({"+15550000002", "+15550000001"}), std::optional<int64_t>(a));
    EXPECT_EQ(*s().latest_thread_for_numbers({"+19999999999", ""}), std::nullopt);
}

TEST_F(Views, MembersAndPrefs) {
    int64_t g = put(incoming({"+1 555 000 0002", "ACME", "+15550000001"}, "x", T0)).thread_id;
    // Sorted by normalized address but returned as written. Sorted by the raw text, the spelling
    // with spaces would come first.
    EXPECT_EQ(*s().thread_member_addresses(g), (std::vector<std::string>{"+15550000001", "+1 555 000 0002", "ACME"}));
    EXPECT_TRUE(s().thread_member_addresses(g + 1)->empty());

    ASSERT_TRUE(s().set_thread_nickname(g, "  Team  ").ok());
    ASSERT_TRUE(s().set_pinned_message(g, 5).ok());
    ASSERT_TRUE(s().set_thread_accent(g, 3).ok());
    auto prefs = *s().list_thread_prefs();
    ASSERT_EQ(prefs.size(), 1u);
    EXPECT_EQ(prefs[0].id, g);
    EXPECT_EQ(prefs[0].nickname, "Team");
    EXPECT_EQ(prefs[0].accent, 3);
    // Never set in this test: the default reads as -1, not as an empty optional.
    EXPECT_EQ(prefs[0].sim_pref, std::optional<int64_t>(-1));
    EXPECT_EQ(prefs[0].pinned_msg, std::optional<int64_t>(5));
}

TEST_F(Views, WalkFollowsTheListOrderAndStopsWhenAsked) {
    // Pinned, unread, read, equal times (the id decides), a hidden one, a blocked one, an
    // archived one, and conversations whose newest message is outgoing or in the trash.
    std::vector<int64_t> made;
    // Times repeat every four rounds, so three conversations share each one. Rounds 0, 3, 6 and 9
    // are read, and rounds 1, 5 and 9 end with an outgoing message.
    for (int i = 0; i < 12; ++i) {
        const std::string who = fmt::format("+1555000{:04}", i);
        auto m = incoming({who}, "hi", T0 + (i % 4) * 1000);
        m.read = i % 3 == 0 ? 1 : 0;
        made.push_back(put(m).thread_id);
        if (i % 4 == 1) put(outgoing({who}, "mine", T0 + 5000 + i));
    }
    ASSERT_TRUE(s().set_thread_pinned(made[7], true).ok());
    ASSERT_TRUE(s().set_thread_pinned(made[2], true).ok());
    ASSERT_TRUE(s().set_thread_archived(made[3], true).ok());
    ASSERT_TRUE(s().set_thread_archived(made[9], true).ok());
    exec(fmt::format("UPDATE threads SET hidden=1 WHERE id={}", made[4]));
    ASSERT_TRUE(s().set_blocked("+15550000006", true).ok());
    // Goes to the conversation of round 8. With this message in the trash, its direction must come
    // from the incoming one before it.
    const int64_t trashed = put(outgoing({"+15550000008"}, "gone", T0 + 9000)).message_id;
    ASSERT_TRUE(s().trash_message(trashed, 1).ok());

    for (bool archived : {false, true}) {
        auto list = s().list_threads(archived, std::nullopt, 1000000);
        ASSERT_TRUE(list.ok());
        std::vector<int64_t> walked;
        // The walk must give the same rows in the same order as list_threads, one at a time
        // through a callback.
        ASSERT_TRUE(velmo_core::store::walk_thread_list(s(), archived, [&](const velmo_core::store::ListRow& r) {
                        walked.push_back(r.id);
                        // Looked up by id, so the fields are compared even when the order is
                        // wrong; the order is checked on its own after the walk.
                        auto it = std::find_if(list->begin(), list->end(), [&](const auto& t) { return t.id == r.id; });
                        EXPECT_NE(it, list->end());
                        if (it != list->end()) {
                            EXPECT_EQ(r.key, it->key);
                            EXPECT_EQ(r.unread, it->unread);
                            EXPECT_EQ(r.category, it->category);
                            EXPECT_EQ(r.last_ts, it->last_ts);
                            // The walked row is not asked for the direction; a separate query
                            // finds it, run while the walk is still going on.
                            EXPECT_EQ(*velmo_core::store::last_message_outgoing(s(), r.id), it->last_outgoing) << r.id;
                        }
                        return true;
                    }).ok());
        std::vector<int64_t> listed;
        for (const auto& t : *list) listed.push_back(t.id);
        EXPECT_EQ(walked, listed);
        // Of 12 conversations, 3 and 9 are archived, 4 is hidden and 6 is blocked, which leaves 8
        // in the main list.
        EXPECT_EQ(walked.size(), archived ? 2u : 8u);
    }

    int calls = 0;
    // The callback returns true on calls 1 and 2 and false on call 3, which ends the walk there.
    // Stopping early still counts as success.
    ASSERT_TRUE(velmo_core::store::walk_thread_list(s(), false, [&](const auto&) { return ++calls < 3; }).ok());
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(*velmo_core::store::last_message_outgoing(s(), 999999));
}

}  // namespace
