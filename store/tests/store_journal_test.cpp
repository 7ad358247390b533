// Writes undone: after a rollback of a transaction or to a savepoint, every cache the store
// keeps (the conversation keys, the finder, the message search, the state document's facts)
// answers as a store freshly opened on the same file does, also when the cache was read
// inside the transaction while the undone writes were in it. A rollback that undid nothing
// leaves the caches as they were.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "store/store_find.hpp"
#include "store/store_journal.hpp"
#include "store/store_search.hpp"
#include "store/tests/store_fixture.hpp"

namespace {

using velmo_core::Store;
using velmo_core::sqlite::Savepoint;
using velmo_test::test_message;

// Later than every message stored here, the latest being kT0 + 60000. One fixed time goes into
// each finder call, so differing answers come from the caches and not from the clock.
constexpr int64_t kNow = 1'700'000'900'000;
constexpr int64_t kT0 = 1'700'000'000'000;

// Every cache's answer as one text: each part read through the store's caches.
std::string answers(Store& s) {
    std::string out;
    auto keys = velmo_core::store::thread_keys(s);
    // A failure becomes part of the text, so a store that fails where the fresh one answers
    // compares as different.
    if (!keys.ok()) return "keys error: " + keys.error().message;
    // Copied into an ordered map so that the text doesn't depend on the order in which by_key is
    // walked.
    std::map<std::string, std::pair<int64_t, int64_t>> sorted;
    for (const auto& [k, t] : (*keys)->by_key) sorted[k] = {t.id, t.last_ts};
    for (const auto& [k, t] : sorted) out += fmt::format("key {} {} {}\n", k, t.first, t.second);

    // The words reach different data: "hel" begins "hello", "ann" is in the synced name, "4567"
    // ends the number made for i = 7, and "dinner" is in the body of each hello message.
    for (const char* q : {"hel", "hello", "zebra", "ann", "4567", "dinner"}) {
        auto found = velmo_core::store::find_threads_cached(s, q, 30, kNow);
        if (!found.ok()) {
            out += fmt::format("find {} error: {}\n", q, found.error().message);
            continue;
        }
        // Matches are printed in the order returned, so a changed ranking shows as well as a
        // changed match.
        for (const auto& m : *found)
            out += fmt::format("find {} {} {} {} {} {} {} {} {}\n", q, m.summary.id, m.label, m.score, m.hits, m.hit_ts,
                               m.hit_snippet.value_or("-"), m.summary.unread, m.summary.last_ts);
    }
    for (const char* w : {"he", "zebra"}) {
        auto ids = velmo_core::store::search_thread_ids(s, w, 2000);
        if (!ids.ok()) {
            out += fmt::format("hits {} error: {}\n", w, ids.error().message);
            continue;
        }
        // Only which conversations were hit is compared: the set removes order and repeats.
        const std::set<int64_t> sorted_ids(ids->begin(), ids->end());
        out += fmt::format("hits {} {}\n", w, fmt::join(sorted_ids, ","));
    }
    // write_everything stores "helo" and "zebras" as real words, so the words available to the
    // spelling search differ before and after the undo.
    for (const char* w : {"hello", "zebrs", "helo"}) {  // the last two through spelling alternatives
        auto rows = s.search_messages(w, velmo_core::SearchFilter{}, 50);
        if (!rows.ok()) {
            out += fmt::format("search {} error: {}\n", w, rows.error().message);
            continue;
        }
        out += fmt::format("search {}", w);
        for (const auto& r : *rows) out += fmt::format(" {}", r.id);
        out += "\n";
    }
    auto facts = velmo_core::store::state_facts(s);
    if (!facts.ok()) return out + "facts error: " + facts.error().message;
    for (const auto& p : (*facts)->phones) out += fmt::format("phone {} {} {}\n", p.peer.device, p.peer.name, p.persona);
    out += fmt::format("unread {}\n", (*facts)->unread);
    return out;
}

class Rollbacks : public velmo_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        exec("BEGIN");
        // Numbers run from +15550004560 to +15550004571. Each gets a hello message and, one tick
        // later, a zebra message, which is outgoing for i = 0, 3, 6 and 9.
        for (int i = 0; i < 12; ++i) {
            const std::string who = fmt::format("+1555000{:04d}", 4560 + i);
            add({who}, fmt::format("hello number {} about dinner", i), kT0 + i * 1000);
            add({who}, "zebra crossing", kT0 + i * 1000 + 1, i % 3 == 0);
        }
        exec("INSERT INTO sync_names(address_norm,name) VALUES('+15550004561','Ann Smith')");
        exec("COMMIT");
        ASSERT_TRUE(s().save_peer("00000000000000aa", "First phone", "key-a", kT0).ok());
        ASSERT_TRUE(s().put_pushed("00000000000000aa", "persona", "{\"name\":\"First\"}", kT0).ok());
    }

    int64_t add(std::vector<std::string> who, const std::string& body, int64_t ts, bool out = false) {
        // EXPECT and not ASSERT, because ASSERT returns without a value and this helper must
        // return one; a failed insert gives 0.
        auto r = s().insert_message(test_message(std::move(who), body, ts, out));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? r->message_id : 0;
    }

    // Writes that reach every cache: new messages (one in a new conversation, one unread
    // with the searched words), a conversation and its messages deleted, one read, a phone.
    void write_everything() {
        add({"+15550009999"}, "hello zebras from a stranger", kT0 + 50000);
        add({"+15550004565"}, "helo again", kT0 + 50001);
        // Both deletes find the conversation through its thread_members row, so that row must
        // outlast the first of them.
        exec("DELETE FROM messages WHERE thread_id=(SELECT thread_id FROM thread_members WHERE address_norm='+15550004562')");
        exec("DELETE FROM threads WHERE id=(SELECT thread_id FROM thread_members WHERE address_norm='+15550004562')");
        exec("UPDATE messages SET read=1 WHERE thread_id=(SELECT thread_id FROM thread_members "
             "WHERE address_norm='+15550004567')");
        // The UPDATE above is plain SQL on messages, so the conversation is refreshed explicitly.
        // A failed ASSERT here leaves only write_everything, and the calling case goes on.
        ASSERT_TRUE(s().refresh_thread(q("SELECT thread_id FROM thread_members WHERE address_norm='+15550004567'")).ok());
        ASSERT_TRUE(s().save_peer("00000000000000bb", "Second phone", "key-b", kT0).ok());
    }

    // What a store opened afresh on the same file answers.
    std::string fresh_answers() {
        // A second connection sees only what is committed, so a case must have ended its
        // transaction before this is called.
        auto other = Store::open(dir_ / "replica.db");
        EXPECT_TRUE(other.ok());
        return other.ok() ? answers(other->store) : "cannot open";
    }

    // The caches the store holds now, to tell whether they were kept.
    std::vector<const void*> held() {
        // Addresses and not contents: a cache dropped and rebuilt with equal contents must not
        // pass for one that was kept.
        return {s().thread_keys.get(), s().finder_cache.get(), s().spelling_cache.get(), s().state_facts.get()};
    }
};

TEST_F(Rollbacks, CachesAnswerAsAFreshStore) {
    struct Case {
        const char* what;
        std::function<void()> run;
        bool undoes;  // writes are undone: else the caches must stay the ones held
    };
    // The text is thrown away; the call is made to fill the caches from whatever the connection
    // sees at that moment.
    auto read = [&] { (void)answers(s()); };
    // The guard is moved out to the caller, so it lives to the end of the caller's scope and there
    // undoes the savepoint unless it was released.
    auto savepoint = [&](const char* name) {
        auto sp = Savepoint::begin(s().db, name);
        EXPECT_TRUE(sp.ok());
        return std::move(*sp);
    };
    const std::vector<Case> cases = {
        {"a transaction rolled back", [&] {
             exec("BEGIN");
             write_everything();
             // Reading between the writes and the rollback fills the caches with rows that are
             // about to vanish.
             read();
             exec("ROLLBACK");
         }, true},
        {"a savepoint rolled back", [&] {
             auto sp = savepoint("outer");
             write_everything();
             read();
             sp.rollback();
         }, true},
        {"a savepoint undone at its guard's end", [&] {
             auto sp = savepoint("outer");
             write_everything();
             read();
         }, true},
        {"an inner savepoint rolled back, the outer released", [&] {
             auto outer = savepoint("outer");
             auto inner = savepoint("inner");
             write_everything();
             read();
             inner.rollback();
             EXPECT_TRUE(outer.release().ok());
         }, true},
        {"an inner savepoint rolled back, the outer's own write kept", [&] {
             auto outer = savepoint("outer");
             add({"+15550004568"}, "hello kept dinner", kT0 + 60000);
             // Three reads: with the outer write alone, with the inner writes added, and after the
             // inner rollback while the outer is still open. The message kept must be in the final
             // answers.
             read();
             auto inner = savepoint("inner");
             write_everything();
             read();
             inner.rollback();
             read();
             EXPECT_TRUE(outer.release().ok());
         }, true},
        {"a savepoint inside a transaction rolled back, the transaction committed", [&] {
             exec("BEGIN");
             {
                 // The block ends the guard's life before COMMIT closes the transaction around it.
                 auto sp = savepoint("inner");
                 write_everything();
                 read();
                 sp.rollback();
             }
             exec("COMMIT");
         }, true},
        {"a savepoint released into a transaction rolled back", [&] {
             exec("BEGIN");
             {
                 auto sp = savepoint("inner");
                 write_everything();
                 // Releasing inside a transaction only merges the writes into it, so the later
                 // ROLLBACK still undoes them.
                 EXPECT_TRUE(sp.release().ok());
             }
             read();
             exec("ROLLBACK");
         }, true},
        {"read inside a savepoint before its write, then rolled back", [&] {
             auto sp = savepoint("outer");
             // Here the caches hold the state from before the writes, and nothing reads again
             // until after the rollback.
             read();
             write_everything();
             sp.rollback();
         }, true},
        {"the index's mark gone and come back around a read view", [&] {
             // This and the INSERT below run outside the savepoint and stay. The case is marked
             // true, so the held pointers aren't compared, only the answers.
             exec("DELETE FROM settings WHERE k='fts_synced_v2'");
             {
                 auto sp = savepoint("read_view");
                 read();  // the search uses the index as it is
                 sp.rollback();
             }
             exec("INSERT INTO settings(k,v) VALUES('fts_synced_v2','1')");
         }, true},
        {"a savepoint that wrote nothing rolled back", [&] {
             auto sp = savepoint("read_view");
             read();
             sp.rollback();
         }, false},
    };
    for (const auto& c : cases) {
        // SetUp runs once for the whole table, while each case starts from a reopened store whose
        // caches are then filled by read().
        reopen();
        read();
        const auto before = held();
        c.run();
        // Checked before the call to answers below, which could itself refill a dropped cache.
        if (!c.undoes) {
            EXPECT_EQ(held(), before) << c.what;
        }
        EXPECT_EQ(answers(s()), fresh_answers()) << c.what;
    }
}

}  // namespace
