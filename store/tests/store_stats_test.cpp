// The statistics counts.
#include <fmt/format.h>

#include <cstring>

#include "store/store_backup.hpp"
#include "store/tests/store_fixture.hpp"

namespace {

using velmo_test::StoreTest;
using velmo_test::T0;

class Stats : public StoreTest {};

TEST_F(Stats, EmptyStoreGivesZeros) {
    auto st = s().stats();
    ASSERT_TRUE(st.ok());
    // The two structs are compared byte for byte, so a count added to StoreStats later is covered
    // here without a change. Padding bytes would be compared as well, so the check relies on a
    // layout without gaps.
    velmo_core::StoreStats zero;
    EXPECT_EQ(std::memcmp(&*st, &zero, sizeof zero), 0);
}

TEST_F(Stats, CountsFollowTheirQueries) {
    auto a = put(incoming({"+15550000001"}, "a", T0));
    auto b = put(outgoing({"+15550000001", "+15550000002"}, "b", T0 + 1000));
    auto c = put(incoming({"ACME"}, "c", T0 + 2000));
    auto gone = put(incoming({"+15550000003"}, "gone", T0 - 5000));
    ASSERT_TRUE(s().trash_message(gone.message_id, 1).ok());  // its conversation loses its preview
    ASSERT_TRUE(s().set_message_starred(a.message_id, true).ok());
    // With the status "x" b counts as failed and still counts as sent, so these figures overlap
    // and must not be added up.
    ASSERT_TRUE(s().set_message_status(b.message_id, "x").ok());
    ASSERT_TRUE(s().set_message_channel(c.message_id, "rcs").ok());
    ASSERT_TRUE(s().set_thread_archived(c.thread_id, true).ok());
    exec(fmt::format("UPDATE threads SET hidden=1 WHERE id={}", b.thread_id));
    // The sizes are chosen so that the sum shows which parts were taken: 100 + 1000 + 10 + 1 =
    // 1111. The text and SMIL parts (5000, 7000) and the picture of the trashed message (9000)
    // stay out. The type in capitals still has to count as an image.
    ASSERT_TRUE(s().add_part(a.message_id, 0, "IMAGE/JPEG", "", 100, "/a", 0, 0).ok());
    ASSERT_TRUE(s().add_part(a.message_id, 1, "video/mp4", "", 1000, "/v", 0, 0).ok());
    ASSERT_TRUE(s().add_part(a.message_id, 2, "audio/amr", "", 10, "/s", 0, 0).ok());
    ASSERT_TRUE(s().add_part(a.message_id, 3, "application/pdf", "", 1, "/p", 0, 0).ok());
    ASSERT_TRUE(s().add_part(a.message_id, 4, "text/plain", "", 5000, "/t", 0, 0).ok());
    ASSERT_TRUE(s().add_part(a.message_id, 5, "application/smil", "", 7000, "/m", 0, 0).ok());
    ASSERT_TRUE(s().add_part(gone.message_id, 0, "image/png", "", 9000, "/g", 0, 0).ok());
    ASSERT_TRUE(s().set_blocked("+15550000009", true).ok());

    auto st = s().stats();
    ASSERT_TRUE(st.ok()) << st.error().message;
    // Three of the four conversations: the archived and the hidden one are included, the one whose
    // only message is trashed is not.
    EXPECT_EQ(st->threads, 3);
    EXPECT_EQ(st->group_threads, 1);
    EXPECT_EQ(st->archived_threads, 1);
    EXPECT_EQ(st->hidden_threads, 1);
    EXPECT_EQ(st->messages, 3);
    EXPECT_EQ(st->sms_messages, 2);
    EXPECT_EQ(st->other_messages, 1);
    EXPECT_EQ(st->received, 2);
    EXPECT_EQ(st->sent, 1);
    EXPECT_EQ(st->unread, 2);
    EXPECT_EQ(st->starred, 1);
    EXPECT_EQ(st->failed, 1);
    EXPECT_EQ(st->trashed, 1);
    EXPECT_EQ(st->images, 1);
    EXPECT_EQ(st->videos, 1);
    EXPECT_EQ(st->audio, 1);
    EXPECT_EQ(st->other_files, 1);
    EXPECT_EQ(st->attachment_bytes, 1111);
    // The trashed message is 5000 older, but it does not set the oldest time.
    EXPECT_EQ(st->oldest_ts, T0);
    EXPECT_EQ(st->newest_ts, T0 + 2000);
    EXPECT_EQ(st->blocked, 1);
    EXPECT_EQ(st->contacts, 4);  // the preview-less conversation's member included
}

// Part sizes come from outside; a sum past the largest count stops there instead of
// failing the whole view.
TEST_F(Stats, AttachmentBytesSaturate) {
    auto m = put(incoming({"+15550000001"}, "pics", T0));
    // Each size is 2^62. Two of them already make 2^63, one more than INT64_MAX, so an ordinary
    // integer sum cannot hold the three.
    for (int i = 0; i < 3; ++i)
        exec("INSERT INTO parts(message_id,seq,mime,name,size,path) VALUES(" + std::to_string(m.message_id) + "," +
             std::to_string(i) + ",'image/png','p',4611686018427387904,'')");
    auto st = s().stats();
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(st->attachment_bytes, INT64_MAX);
    EXPECT_EQ(st->images, 3);
    // The same on the negative side: two sizes give exactly INT64_MIN, which still fits, and the
    // third goes below it.
    exec("UPDATE parts SET size=-4611686018427387904");
    st = s().stats();
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(st->attachment_bytes, INT64_MIN);
}

// Who shows as a number: only the members of listed conversations without a nickname whose
// name no phone has sent; a sender's own letters are a name.
TEST_F(Stats, UnnamedPeople) {
    put(incoming({"+15550000001"}, "named by the phone", T0));
    exec("INSERT INTO sync_names(address_norm,name) VALUES('+15550000001','Ann')");
    // Both members lack a name, yet neither counts, because the conversation shows its nickname
    // instead.
    auto nick = put(incoming({"+15550000002", "+15550000003"}, "a group with a nickname", T0 + 1));
    ASSERT_TRUE(s().set_thread_nickname(nick.thread_id, "Club").ok());
    put(incoming({"ACME Bank"}, "a sender with a name of its own", T0 + 2));
    auto gone = put(incoming({"+15550000004"}, "trashed, so the conversation is not listed", T0 + 3));
    ASSERT_TRUE(s().trash_message(gone.message_id, 1).ok());
    put(incoming({"+15550000005", "+15550000001"}, "a group of a named and an unnamed one", T0 + 4));
    // The same number is now in two listed conversations; people are counted, not memberships, so
    // the result stays 1.
    put(incoming({"+15550000005"}, "the unnamed one again", T0 + 5));
    auto n = velmo_core::store::unnamed_people(s());
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(*n, 1);  // +15550000005, once
}

TEST_F(Stats, AFailingQueryFailsTheWholeOrGivesItsZero) {
    put(incoming({"+15550000001"}, "a", T0));
    ASSERT_TRUE(s().set_blocked("+15550000009", true).ok());
    // SQLite looks up an unqualified name among the temporary objects first, so each view hides
    // the real table and makes the queries that read it fail. One number was blocked beforehand,
    // so a 0 for blocked below comes from the failure and not from an empty table.
    exec("CREATE TEMP VIEW blocked AS SELECT RAISE(ABORT,'refused for the test') AS address_norm");
    exec("CREATE TEMP VIEW parts AS SELECT RAISE(ABORT,'refused for the test') AS size");
    auto st = s().stats();
    EXPECT_FALSE(st.ok());
    // For a view: the counts that fail are 0, every other one is made.
    auto shown = s().stats_or_zero();
    EXPECT_EQ(shown.blocked, 0);
    EXPECT_EQ(shown.images, 0);
    EXPECT_EQ(shown.attachment_bytes, 0);
    EXPECT_EQ(shown.messages, 1);
    EXPECT_EQ(shown.newest_ts, T0);
    EXPECT_EQ(shown.contacts, 1);
}

}  // namespace
