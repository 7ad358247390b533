// A fresh store in a temporary folder for the phone-mirror tests, with helpers to build
// phone messages and read single values.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/store.hpp"

namespace velmo_sync_test {

using velmo_core::Store;
namespace sync = velmo_core::sync;

class SyncStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() / ("velmo-h7-" + std::to_string(::getpid()) + "-" +
                                                         info->test_suite_name() + "-" + info->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        reopen();
    }
    void TearDown() override {
        store_.reset();
        std::filesystem::remove_all(dir_);
    }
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

    // An incoming unread phone message with its required fields.
    static sync::SyncMsg msg(int64_t r, std::vector<std::string> addrs, std::string body, int64_t ts) {
        sync::SyncMsg m;
        m.r = r;
        m.addrs = std::move(addrs);
        m.body = std::move(body);
        m.ts = ts;
        m.st = "received";
        m.sub = 1;
        m.ch = "sms";
        return m;
    }
    static sync::SyncEv up(sync::SyncMsg m) { return sync::SyncEv(std::move(m)); }
    static sync::SyncEv del(int64_t r) { return sync::SyncEv(sync::SyncDel{r}); }

    std::vector<sync::EventOutcome> apply(std::string_view device, const std::vector<sync::SyncEv>& evs,
                                          int64_t now = 1'700'000'000'000) {
        auto r = s().apply_batch(device, evs, now);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? *r : std::vector<sync::EventOutcome>{};
    }

    std::filesystem::path dir_;
    std::optional<Store> store_;
};

inline constexpr const char* kPhoneA = "a1a1a1a1a1a1a1a1";
inline constexpr const char* kPhoneB = "b2b2b2b2b2b2b2b2";

}  // namespace velmo_sync_test
