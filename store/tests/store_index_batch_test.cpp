// The index rows of a batch written once per batch: the same messages through the batch
// path and through the plain row-by-row trigger give the same rows and the same full-text
// answers, edits and deletions inside a batch included; the trigger keeps its stored text.
#include <fmt/format.h>
#include <sqlite3.h>

#include <random>

#include "store/store_find.hpp"
#include "store/store_index_batch.hpp"
#include "store/store_search.hpp"
#include "store/tests/sync_fixture.hpp"

namespace velmo_sync_test {
namespace {

namespace store = velmo_core::store;
using velmo_core::SearchFilter;

constexpr int64_t kNow = 1'700'000'000'000;

// The insert trigger written another way: same effect, but not the text a batch stands in
// for, so this store indexes every row through the trigger, one statement at a time.
constexpr const char* kPlainTrigger =
    "DROP TRIGGER messages_ai; "
    "CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN "
    "INSERT INTO fts_messages(rowid, body) VALUES (new.id, new.body); END";

const char* const kWords[] = {"see",   "you",    "at",    "the",   "station", "parcel", "code", "moved",
                              "happy", "friday", "spam",  "auto",  "lunch",   "train",  "late", "zebra"};

const char* const kQueries[] = {"see",          "parcel",     "mov*",          "\"see you\"", "happy OR zebra",
                                "the NOT late", "spam",       "auto",          "fri*",        "code AND station",
                                "lunch",        "train late", "nothingatall"};

std::string words(std::mt19937_64& rng) {
    std::string b;
    const int n = static_cast<int>(rng() % 7);  // empty bodies too
    for (int i = 0; i < n; ++i) {
        if (i) b.push_back(' ');
        b += kWords[rng() % std::size(kWords)];
    }
    return b;
}

class IndexBatchTest : public SyncStoreTest {
protected:
    void SetUp() override {
        SyncStoreTest::SetUp();
        auto opened = Store::open(dir_ / "plain.db");
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        plain_.emplace(std::move(opened->store));
        ASSERT_TRUE(plain_->db.exec(kPlainTrigger).ok());
        for (Store* st : {&s(), &*plain_}) {
            // The same user state in both: rules, a block, and no rebuild by the first search.
            ASSERT_TRUE(st->add_rule("body", "contains", "spam", "trash").ok());
            ASSERT_TRUE(st->add_rule("body", "contains", "auto", "read").ok());
            ASSERT_TRUE(st->set_blocked("+15550000007", true).ok());
            ASSERT_TRUE(st->set_setting("fts_synced_v2", "1").ok());
        }
    }
    void TearDown() override {
        plain_.reset();
        SyncStoreTest::TearDown();
    }

    static std::string rows(Store& st, const std::string& sql) {
        auto q = st.db.prepare(sql);
        EXPECT_TRUE(q.ok()) << sql;
        if (!q.ok()) return {};
        std::string out;
        while (*q->step()) {
            for (int c = 0; c < q->column_count(); ++c) out += (q->is_null(c) ? "NULL" : q->text(c)) + "|";
            out += "\n";
        }
        return out;
    }

    // Everything a batch writes, and what the index answers.
    static std::string snapshot(Store& st) {
        std::string out;
        for (const char* table : {"messages", "threads", "thread_members", "reactions", "group_links", "sync_names"})
            out += std::string(table) + "\n" + rows(st, std::string("SELECT * FROM ") + table + " ORDER BY 1,2");
        out += "vocab\n" + rows(st, "SELECT term, doc, cnt FROM fts_vocab ORDER BY term");
        for (const char* query : kQueries) {
            auto match = st.db.prepare(
                "SELECT rowid, printf('%.17g', rank) FROM fts_messages WHERE fts_messages MATCH ?1 ORDER BY rank, rowid");
            match->bind(1, query);
            out += std::string("match ") + query + "\n";
            while (*match->step()) out += match->text(0) + " " + match->text(1) + "\n";
            auto found = st.search_messages(query, SearchFilter{}, 50);
            EXPECT_TRUE(found.ok()) << query;
            out += "search\n";
            if (found.ok())
                for (const auto& m : *found) out += std::to_string(m.id) + " ";
            out += "\n";
        }
        return out;
    }

    std::optional<Store> plain_;
};

// Random batches of new, repeated, edited and deleted phone messages (an edit and a
// deletion of a message stored earlier in the same batch among them, both directions, the
// phone's trash, a group, a blocked sender, rules that trash and read): after every batch
// both stores hold the same rows and the index gives the same answers, and it is whole.
TEST_F(IndexBatchTest, BatchPathEqualsThePlainPath) {
    const std::vector<std::vector<std::string>> members = {{"+15550000001"},
                                                           {"+15550000002"},
                                                           {"+15550000003"},
                                                           {"+15550000007"},
                                                           {"+15550000001", "+15550000002", "+15550000004"}};
    std::mt19937_64 rng(4242);
    std::vector<int64_t> sent;
    int64_t next_r = 1;
    for (int round = 0; round < 30; ++round) {
        std::vector<sync::SyncEv> batch;
        std::vector<int64_t> in_batch;
        const int n = 1 + static_cast<int>(rng() % 40);  // both ways: row by row, and together
        for (int i = 0; i < n; ++i) {
            const auto pick = rng() % 12;
            if (pick < 2 && !sent.empty()) {  // a deletion: of this batch's own message, an older one, or none
                batch.push_back(del(pick == 0 && !in_batch.empty() ? in_batch[rng() % in_batch.size()]
                                    : rng() % 5                   ? sent[rng() % sent.size()]
                                                                  : 99999));
                continue;
            }
            int64_t r = next_r;
            if (pick < 4 && !in_batch.empty()) r = in_batch[rng() % in_batch.size()];  // an edit in the batch
            else if (pick < 6 && !sent.empty()) r = sent[rng() % sent.size()];         // an edit of an older one
            else ++next_r;
            auto m = msg(r, members[rng() % members.size()], words(rng), 1000 + static_cast<int64_t>(rng() % 100000));
            m.out = rng() % 3 == 0;
            m.st = m.out ? "sent" : "received";
            m.read = rng() % 2;
            m.trash = rng() % 7 == 0;
            m.star = rng() % 5 == 0;
            if (rng() % 6 == 0) m.names = {{m.addrs[0], "Name " + std::to_string(r)}};
            sent.push_back(r);
            in_batch.push_back(r);
            batch.push_back(up(std::move(m)));
        }
        auto fast = s().apply_batch(kPhoneA, batch, kNow + round);
        auto slow = plain_->apply_batch(kPhoneA, batch, kNow + round);
        ASSERT_TRUE(fast.ok()) << fast.error().message;
        ASSERT_TRUE(slow.ok()) << slow.error().message;
        ASSERT_EQ(fast->size(), slow->size());
        for (std::size_t i = 0; i < fast->size(); ++i) {
            EXPECT_EQ((*fast)[i].message_id, (*slow)[i].message_id) << "round " << round << " event " << i;
            EXPECT_EQ((*fast)[i].applied, (*slow)[i].applied);
            EXPECT_EQ((*fast)[i].thread_id, (*slow)[i].thread_id);
            EXPECT_EQ((*fast)[i].is_new, (*slow)[i].is_new);
        }
        ASSERT_EQ(snapshot(s()), snapshot(*plain_)) << "round " << round;
        exec("INSERT INTO fts_messages(fts_messages, rank) VALUES('integrity-check', 1)");
    }
    EXPECT_GT(q("SELECT COUNT(*) FROM messages"), 100);
    EXPECT_GT(q("SELECT COUNT(*) FROM group_links"), 0);
    EXPECT_GT(q("SELECT COUNT(*) FROM messages WHERE deleted_ts=1"), 0);  // a rule's trash
    // The stored trigger is the one the schema made, text for text.
    EXPECT_EQ(qt("SELECT sql FROM sqlite_master WHERE name='messages_ai'"), store::kIndexInsertTrigger);
}

// Ingest inside a caller's transaction with an index batch open gives what the trigger gives.
TEST_F(IndexBatchTest, IngestInABatchEqualsThePlainPath) {
    std::mt19937_64 rng(77);
    const char* const senders[] = {"+15550000001", "+15550000002", "+1 555 000 0003", "+15550000007"};
    for (int round = 0; round < 4; ++round) {
        std::vector<velmo_core::NewMessage> batch;
        for (int i = 0; i < 60; ++i) {
            auto m = velmo_test::test_message({senders[rng() % std::size(senders)]}, words(rng),
                                              round * 1'000'000 + i * 1000, rng() % 3 == 0);
            batch.push_back(std::move(m));
        }
        for (Store* st : {&s(), &*plain_}) {
            ASSERT_TRUE(st->db.exec("BEGIN").ok());
            store::IndexBatchScope index(*st);
            ASSERT_TRUE(index.begin().ok());
            for (const auto& m : batch) ASSERT_TRUE(st->insert_message(m).ok());
            ASSERT_TRUE(index.finish().ok());
            ASSERT_TRUE(st->db.exec("COMMIT").ok());
        }
        ASSERT_EQ(snapshot(s()), snapshot(*plain_)) << "round " << round;
    }
    exec("INSERT INTO fts_messages(fts_messages, rank) VALUES('integrity-check', 1)");
}

// Inside the batch the trigger is out and the rows wait; at its end they are in the index
// and the trigger is back as it was. A rolled-back batch leaves the trigger and no rows.
TEST_F(IndexBatchTest, TriggerIsOutOnlyWithinTheBatch) {
    const std::string trigger = qt("SELECT sql FROM sqlite_master WHERE name='messages_ai'");
    ASSERT_EQ(trigger, store::kIndexInsertTrigger);
    // Outside a transaction nothing is deferred.
    ASSERT_TRUE(store::begin_index_batch(s()).ok());
    EXPECT_FALSE(s().index_batch);

    exec("BEGIN");
    ASSERT_TRUE(store::begin_index_batch(s()).ok());
    ASSERT_TRUE(s().index_batch);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sqlite_master WHERE name='messages_ai'"), 0);
    auto a = put(incoming({"+15550000001"}, "walrus one", 1000));
    EXPECT_TRUE(store::index_pending(s(), a.message_id));
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts_messages WHERE fts_messages MATCH 'walrus'"), 0);
    ASSERT_TRUE(store::finish_index_batch(s()).ok());
    exec("COMMIT");
    EXPECT_FALSE(s().index_batch);
    EXPECT_EQ(qt("SELECT sql FROM sqlite_master WHERE name='messages_ai'"), trigger);
    EXPECT_EQ(q("SELECT rowid FROM fts_messages WHERE fts_messages MATCH 'walrus'"), a.message_id);

    exec("BEGIN");
    {
        store::IndexBatchScope index(s());
        ASSERT_TRUE(index.begin().ok());
        put(incoming({"+15550000001"}, "walrus two", 2000));
    }
    exec("ROLLBACK");
    EXPECT_EQ(qt("SELECT sql FROM sqlite_master WHERE name='messages_ai'"), trigger);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 1);
    // Rows stored after the batch go through the trigger again.
    auto b = put(incoming({"+15550000001"}, "walrus three", 3000));
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts_messages WHERE fts_messages MATCH 'walrus'"), 2);
    EXPECT_EQ(q("SELECT MAX(rowid) FROM fts_messages WHERE fts_messages MATCH 'walrus'"), b.message_id);
    exec("INSERT INTO fts_messages(fts_messages, rank) VALUES('integrity-check', 1)");

    // A failing phone batch: the trigger stays, nothing of the batch is indexed.
    exec("CREATE TRIGGER fail_boom BEFORE INSERT ON messages WHEN new.body='boom' "
         "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
    auto r = s().apply_batch(kPhoneA, {up(msg(1, {"+15550000002"}, "walrus four", 4000)),
                                       up(msg(2, {"+15550000002"}, "boom", 5000))}, kNow);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(s().index_batch);
    EXPECT_EQ(qt("SELECT sql FROM sqlite_master WHERE name='messages_ai'"), trigger);
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts_messages WHERE fts_messages MATCH 'walrus'"), 2);
}

// A phone's live message (a batch of a few) leaves the schema as it was, so that the store's
// caches follow it as the write it is: the conversations of a word, kept for the contacts
// search, gain the new message's conversation without the index being searched again, where
// taking the trigger out and back made every cache start afresh. A batch of many new messages
// still indexes them together, and both ways the index is whole.
TEST_F(IndexBatchTest, AFewNewMessagesKeepTheCaches) {
    std::vector<sync::SyncEv> history;
    for (int i = 1; i <= 90; ++i)  // 60 hits: enough for the limit below, no spelling alternatives weighed
        history.push_back(up(msg(i, {fmt::format("+1555000{:04}", i % 9)}, i % 3 ? "zebra crossing" : "lunch", 1000 * i)));
    const int64_t schema = q("PRAGMA schema_version");
    ASSERT_TRUE(s().apply_batch(kPhoneA, history, kNow).ok());
    EXPECT_GT(q("PRAGMA schema_version"), schema);  // many: the trigger was out for the batch
    auto before = store::search_thread_ids(s(), "zebra", 100);
    ASSERT_TRUE(before.ok());

    std::vector<std::string> statements;
    sqlite3_trace_v2(s().db.raw(), SQLITE_TRACE_STMT, [](unsigned, void* into, void* p, void*) {
        if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p))) {
            static_cast<std::vector<std::string>*>(into)->emplace_back(sql);
            sqlite3_free(sql);
        }
        return 0;
    }, &statements);
    for (int n : {1, 3, 16}) {
        const int64_t at = q("PRAGMA schema_version");
        std::vector<sync::SyncEv> live;
        for (int i = 0; i < n; ++i)
            live.push_back(up(msg(100 * n + i, {fmt::format("+1555111{:04}", n)}, "zebra at the station", kNow + n * 100 + i)));
        ASSERT_TRUE(s().apply_batch(kPhoneA, live, kNow).ok());
        EXPECT_EQ(q("PRAGMA schema_version"), at) << n;
        statements.clear();
        auto after = store::search_thread_ids(s(), "zebra", 100);
        ASSERT_TRUE(after.ok());
        const int64_t thread = q(fmt::format("SELECT thread_id FROM messages WHERE provider_id={}", 100 * n));
        EXPECT_TRUE(after->count(thread)) << n;
        EXPECT_EQ(after->size(), before->size() + 1) << n;
        before = after;
        // Only the new messages are read: neither the index searched nor the newest messages
        // walked again.
        for (const std::string& sql : statements)
            EXPECT_TRUE(sql.find("MATCH") == std::string::npos && sql.find("ORDER BY") == std::string::npos) << n << ": " << sql;
    }
    sqlite3_trace_v2(s().db.raw(), 0, nullptr, nullptr);
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts_messages WHERE fts_messages MATCH 'zebra'"), 60 + 1 + 3 + 16);
    exec("INSERT INTO fts_messages(fts_messages, rank) VALUES('integrity-check', 1)");
}

}  // namespace
}  // namespace velmo_sync_test
