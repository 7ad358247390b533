// A store in a temporary folder, seeded with plain SQL, for the search and finder tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "store/tests/store_fixture.hpp"

namespace velmo_test {

// Runs each test on the store opened by the base fixture and fills it through raw INSERT
// statements, so a test picks column values directly. SetUp must run before either helper, since
// it sets the store pointer they share. A test adds a thread first, then passes the returned row
// id to add_message.
class SeededStore : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        store = &s();
    }
    void TearDown() override {
        // A zero mask with a null callback removes a trace a test may have left on the connection.
        // This comes before the base teardown, while the store pointer is still used.
        sqlite3_trace_v2(store->db.raw(), 0, nullptr, nullptr);
        StoreTest::TearDown();
    }

    // A conversation with the given members (normal form, raw form).
    int64_t add_thread(const std::string& key, const std::string& title, int64_t last_ts,
                       const std::vector<std::pair<std::string, std::string>>& members = {},
                       bool hidden = false, bool archived = false, const std::string& category = "personal") {
        auto st = store->db.prepare(
            "INSERT INTO threads(key,title,last_ts,last_snippet,hidden,archived,category) VALUES(?1,?2,?3,'hi',?4,?5,?6)");
        EXPECT_TRUE(st.ok());
        st->bind_all(key, title, last_ts, hidden, archived, category);
        EXPECT_TRUE(st->run().ok());
        // Read before the member inserts below, because each of those moves the connection's last
        // row id.
        int64_t id = store->db.last_insert_rowid();
        for (auto& [norm, raw] : members) {
            auto m = store->db.prepare("INSERT INTO thread_members(thread_id,address_norm,address_raw) VALUES(?1,?2,?3)");
            m->bind_all(id, norm, raw);
            EXPECT_TRUE(m->run().ok());
        }
        return id;
    }

    struct Msg {
        std::string body;
        int64_t ts = 0;
        int direction = 0;
        int read = 0;
        int starred = 0;
        int64_t deleted_ts = 0;
    };

    int64_t add_message(int64_t thread, const Msg& m) {
        auto st = store->db.prepare(
            "INSERT INTO messages(thread_id,direction,status,address_norm,body,ts,read,starred,deleted_ts,dedupe_hash) "
            "VALUES(?1,?2,'received','+15550001',?3,?4,?5,?6,?7,?8)");
        EXPECT_TRUE(st.ok());
        // The counter gives 1, 2, 3 and so on, so two messages with the same body and time still
        // get different dedupe_hash values.
        st->bind_all(thread, m.direction, m.body, m.ts, m.read, m.starred, m.deleted_ts, ++hash_);
        auto r = st->run();
        EXPECT_TRUE(r.ok()) << r.error().message;
        return store->db.last_insert_rowid();
    }
    int64_t add_message(int64_t thread, const std::string& body, int64_t ts) {
        Msg m;
        m.body = body;
        m.ts = ts;
        return add_message(thread, m);
    }

    velmo_core::Store* store = nullptr;  // the fixture's store

private:
    int64_t hash_ = 0;
};

}  // namespace velmo_test
