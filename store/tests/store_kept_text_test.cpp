// Every erase, whichever way it goes, drops what the store keeps of its text in memory: the
// caches of the store's connection, the reading connections (idle ones at once, those in use
// when they are given back), and whatever the hooks of on_erase keep.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "store/store_find.hpp"
#include "store/store_search.hpp"
#include "store/tests/sync_fixture.hpp"

namespace velmo_sync_test {
namespace {

class KeptTextTest : public SyncStoreTest {
protected:
    void fill(const char* device, int64_t r0) {
        ASSERT_TRUE(s().save_peer(device, "Phone", std::string(64, device[0]), 1).ok());
        std::vector<sync::SyncEv> batch;
        for (int i = 0; i < 6; ++i)
            batch.push_back(up(msg(r0 + i, {"+1555000" + std::to_string(1000 + r0 + i % 2)},
                                   "Quillfather lunch " + std::to_string(i), 1000 + r0 + i)));
        apply(device, batch);
    }
    // Reads that fill every cache of a connection.
    static void warm(Store& s) {
        ASSERT_TRUE(velmo_core::store::find_threads_cached(s, "quill", 30, 1'700'000'900'000).ok());
        ASSERT_TRUE(s.search_messages("quilfather", velmo_core::SearchFilter{}, 50).ok());  // spelling
        ASSERT_TRUE(velmo_core::store::thread_keys(s).ok());
        ASSERT_TRUE(velmo_core::store::state_facts(s).ok());
    }
    static bool any_kept(const Store& s) {
        return s.finder_cache || s.spelling_cache || s.thread_keys || s.state_facts;
    }
};

TEST_F(KeptTextTest, EveryEraseDropsWhatIsKeptOfTheText) {
    using Erase = std::function<velmo_core::Result<sync::EraseReport>(Store&)>;
    struct Case {
        const char* what;
        bool second_phone;
        Erase erase;
    };
    const Case cases[] = {
        {"the copy wiped", false, [](Store& s) { return s.wipe_mirror(); }},
        {"the only phone unlinked", false, [](Store& s) { return s.forget_phone(kPhoneA, true); }},
        {"the only phone started over", false, [](Store& s) { return s.forget_phone(kPhoneA, false); }},
        {"one of two phones unlinked", true, [](Store& s) { return s.forget_phone(kPhoneA, true); }},
        {"one of two phones started over", true, [](Store& s) { return s.forget_phone(kPhoneA, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store_.reset();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        reopen();
        fill(kPhoneA, 1);
        if (c.second_phone) fill(kPhoneB, 100);
        int hooks = 0;
        s().on_erase.push_back([&hooks] { ++hooks; });
        velmo_core::SharedStore shared(std::move(s()));
        store_.reset();
        warm(*shared.lock());
        // Two reading connections, warmed: one idle in the pool during the erase, one in use
        // and given back after it.
        std::optional<velmo_core::SharedStore::Reader> in_use;
        {
            auto idle = shared.reader();
            auto used = shared.reader();
            ASSERT_TRUE(idle.ok() && used.ok());
            warm(**idle);
            warm(**used);
            in_use.emplace(std::move(*used));
        }
        ASSERT_TRUE(any_kept(*shared.lock()));

        auto erased = c.erase(*shared.lock());
        ASSERT_TRUE(erased.ok()) << erased.error().message;
        EXPECT_EQ(hooks, 1);
        EXPECT_FALSE(any_kept(*shared.lock()));
        in_use.reset();
        auto a = shared.reader();
        auto b = shared.reader();
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_FALSE(any_kept(**a));
        EXPECT_FALSE(any_kept(**b));
    }
}

}  // namespace
}  // namespace velmo_sync_test
