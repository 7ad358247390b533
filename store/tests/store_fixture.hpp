// A fresh store in a temporary folder for each test, and small helpers to build messages
// and read single values.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/test_folder.hpp"
#include "store/store.hpp"

namespace velmo_test {

using velmo_core::InsertOutcome;
using velmo_core::NewMessage;

// The tests' clock starts here (a whole second).
inline constexpr int64_t T0 = 1700000000000;

// A message to store as the tests write them: sent ones read, received ones unread.
inline NewMessage test_message(std::vector<std::string> addrs, std::string body, int64_t ts, bool out = false) {
    NewMessage m;
    m.addresses = std::move(addrs);
    m.body = std::move(body);
    m.status = out ? "sent" : "received";
    m.ts = ts;
    m.outgoing = out;
    m.read = out ? 2 : 0;
    return m;
}

using velmo_core::Store;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = velmo_test::test_folder("velmo-store");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        reopen();
    }
    void TearDown() override {
        store_.reset();
        std::filesystem::remove_all(dir_);
    }
    // Closes the store and opens the same file again.
    void reopen() {
        store_.reset();
        auto opened = Store::open(dir_ / "replica.db");
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        store_.emplace(std::move(opened->store));
    }

    Store& s() { return *store_; }

    // A single integer value of a query (-999999 when there is no row).
    int64_t q(const std::string& sql) {
        auto v = s().db.query_int(sql);
        EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message);
        return v.ok() && v->has_value() ? **v : -999999;
    }
    std::string qt(const std::string& sql) {
        auto v = s().db.query_text(sql);
        EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message);
        return v.ok() && v->has_value() ? **v : "<none>";
    }
    void exec(const std::string& sql) {
        auto r = s().db.exec(sql);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
    }

    // Every row of a query as one text, for comparing whole tables.
    std::string dump(const std::string& sql) {
        auto st = s().db.prepare(sql);
        EXPECT_TRUE(st.ok());
        if (!st.ok()) return {};
        std::string out;
        for (;;) {
            auto row = st->step();
            EXPECT_TRUE(row.ok());
            if (!row.ok() || !*row) break;
            for (int c = 0; c < st->column_count(); ++c) {
                out += st->is_null(c) ? std::string("NULL") : st->text(c);
                out += '|';
            }
            out += '\n';
        }
        return out;
    }

    static NewMessage incoming(std::vector<std::string> addrs, std::string body, int64_t ts) {
        return test_message(std::move(addrs), std::move(body), ts);
    }
    static NewMessage outgoing(std::vector<std::string> addrs, std::string body, int64_t ts) {
        return test_message(std::move(addrs), std::move(body), ts, true);
    }

    InsertOutcome put(const NewMessage& m, std::string_view extra = {}) {
        auto r = s().insert_message(m, extra);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? *r : InsertOutcome{};
    }

    std::filesystem::path dir_;
    std::optional<Store> store_;
};

}  // namespace velmo_test
