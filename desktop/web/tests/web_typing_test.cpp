// The typing model cache over a real store: reuse, rebuild and drop on a test clock, and
// a rebuild that reads the database on its own connection, outside the store lock.
#include "desktop/web/web_typing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "desktop/tests/app_fixture.hpp"
#include "desktop/tick.hpp"

namespace {

using namespace velmo_desktop;
using velmo_core::predict::Predictor;

class TypingCache : public velmo_test::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        auto store = app().lock_store();
        ASSERT_TRUE(store->db.exec("INSERT INTO threads(id,key,title,last_ts,last_snippet) VALUES(1,'+15550001','',0,'')").ok());
    }
    void sent(const std::string& body, int64_t ts, int direction = 1, int64_t deleted = 0) {
        auto store = app().lock_store();
        auto st = store->db.prepare(
            "INSERT INTO messages(thread_id,direction,status,address_norm,body,ts,read,starred,deleted_ts,dedupe_hash) "
            "VALUES(1,?1,'sent','+15550001',?2,?3,2,0,?4,?5)");
        ASSERT_TRUE(st.ok());
        st->bind_all(direction, body, ts, deleted, ++hash_);
        auto r = st->run();
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
    int64_t hash_ = 0;
};

TEST_F(TypingCache, ReusedFor600SecondsRebuiltAt601DroppedByTheTick) {
    int64_t now = 1'000'000;
    auto clock = [&] { return now; };
    auto first = web::fresh_typing_model(app(), clock);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->predictor.starter_model);
    EXPECT_EQ(first->predictor.messages_learned, 0u);  // no sent messages: an empty vocabulary
    sent("see you soon", 10);

    now += 600'999;
    EXPECT_EQ(web::fresh_typing_model(app(), clock), first);  // 600.999 s: the same model
    now = 1'000'000 - 5'000;
    EXPECT_EQ(web::fresh_typing_model(app(), clock), first);  // a clock before the build: stays
    now = 1'000'000 + 601'000;
    auto second = web::fresh_typing_model(app(), clock);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->predictor.messages_learned, 1u);  // learned at the rebuild only

    // The tick drops a model built more than 900 s ago; the next request builds anew.
    daemon_tick(app(), 0, now + 900'000);
    EXPECT_TRUE(app().predictor.slot);
    daemon_tick(app(), 0, now + 900'001);
    EXPECT_FALSE(app().predictor.slot);
    now += 900'002;
    auto third = web::fresh_typing_model(app(), clock);
    EXPECT_NE(third, second);
    EXPECT_TRUE(app().predictor.slot);
}

TEST_F(TypingCache, RegionChangeTakesEffectAfterTheDrop) {
    int64_t now = 5'000'000;
    auto clock = [&] { return now; };
    {
        auto store = app().lock_store();
        ASSERT_TRUE(store->set_setting("starter_region", "GB").ok());
    }
    auto gb = web::fresh_typing_model(app(), clock);
    ASSERT_TRUE(gb->predictor.starter_model);
    EXPECT_FALSE(gb->predictor.starter_model->spelling->uk_forms.empty());
    {
        auto store = app().lock_store();
        ASSERT_TRUE(store->set_setting("starter_region", "US").ok());
    }
    EXPECT_EQ(web::fresh_typing_model(app(), clock), gb);
    web::drop_typing_model(app());
    auto us = web::fresh_typing_model(app(), clock);
    EXPECT_TRUE(us->predictor.starter_model->spelling->uk_forms.empty());
}

TEST_F(TypingCache, RebuildReadsOnItsOwnConnectionOutsideTheStoreLock) {
    sent("see you soon", 30);
    sent("Good morning", 10);
    sent("received, not learned", 20, 0);
    sent("deleted, not learned", 25, 1, 99);
    sent("", 26);

    // The model learned the way the store's own connection reads the same rows.
    Predictor want;
    {
        auto store = app().lock_store();
        auto st = store->db.prepare(web::kSentBodiesSql);
        ASSERT_TRUE(st.ok());
        while (*st->step()) want.learn(st->text(0));
    }
    ASSERT_EQ(want.messages_learned, 2u);

    std::shared_ptr<app::TypingModel> got;
    {
        // The store lock is held, with a write under way on the store's connection: the
        // rebuild neither waits for the lock nor sees the unfinished write.
        auto store = app().lock_store();
        ASSERT_TRUE(store->db.exec("BEGIN").ok());
        auto st = store->db.prepare(
            "INSERT INTO messages(thread_id,direction,status,address_norm,body,ts,read,starred,deleted_ts,dedupe_hash) "
            "VALUES(1,1,'sent','+15550001','not yet committed',40,2,0,0,777)");
        ASSERT_TRUE(st.ok() && st->run().ok());
        auto done = std::async(std::launch::async, [&] {
            return web::build_typing_model(home() / "replica.db", velmo_core::typing::SpellingRegion::US);
        });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the rebuild waited";
        got = done.get();
        ASSERT_TRUE(store->db.exec("ROLLBACK").ok());
    }
    const Predictor& p = got->predictor;
    EXPECT_EQ(p.words, want.words);
    EXPECT_EQ(p.word_counts, want.word_counts);
    EXPECT_EQ(p.last_seen, want.last_seen);
    EXPECT_EQ(p.capital_counts, want.capital_counts);
    EXPECT_EQ(p.total_words, want.total_words);
    EXPECT_EQ(p.messages_learned, want.messages_learned);
    EXPECT_EQ(p.letter_starts, want.letter_starts);
    EXPECT_EQ(p.lowercase_starts, want.lowercase_starts);
    EXPECT_EQ(p.successors, want.successors);
    // Oldest first: "good" opened the first message learned.
    EXPECT_EQ(p.last_seen[p.word_ids.at("good")], 1u);
}

TEST_F(TypingCache, ResolveRegionIsTheSettingsReader) {
    auto store = app().lock_store();
    ASSERT_TRUE(store->set_setting("starter_region", " uk ").ok());
    EXPECT_EQ(web::resolve_region(*store), velmo_core::typing::SpellingRegion::GB);
}

}  // namespace
