// The app with its key open over a real store, for the routes that queue work for a phone:
// POST requests through the dispatcher, messages copied from a phone, and small readers of
// the store's rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/tests/app_fixture.hpp"
#include "desktop/web/web.hpp"
#include "store/tests/store_fixture.hpp"

namespace velmo_act_test {

namespace web = velmo_desktop::web;
using web::Json;

inline constexpr const char* kPhoneA = "a1a1a1a1a1a1a1a1";  // linked first
inline constexpr const char* kPhoneB = "b2b2b2b2b2b2b2b2";
inline constexpr const char* kGone = "c3c3c3c3c3c3c3c3";    // never linked
inline constexpr int64_t T0 = 1772787600000;

struct Answer {
    uint16_t status = 0;
    Json body;
};

class PhoneRoutes : public velmo_test::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        open_key();
    }
    void TearDown() override {
        web::current_phone().reset();
        AppTest::TearDown();
    }

    void link_both() {
        add_phone(kPhoneA, "Pixel", 1000, 1000);
        add_phone(kPhoneB, "Tablet", 2000, 2000);
    }

    Answer post(std::string path, Json body) {
        auto [status, value] = json_of(dispatch(web::Method::Post, std::move(path), {}, std::move(body)));
        return Answer{status, value};
    }
    uint64_t counter() { return app().changes->current(); }

    // A message as a phone copies it; no device for one of this computer's own.
    int64_t message(std::vector<std::string> addrs, std::string body, int64_t ts, const char* device = nullptr,
                    int64_t r = 0, bool out = false) {
        velmo_core::NewMessage m = velmo_test::test_message(std::move(addrs), std::move(body), ts, out);
        auto store = app().lock_store();
        auto put = store->insert_message(m);
        EXPECT_TRUE(put.ok()) << (put.ok() ? "" : put.error().message);
        if (!put.ok()) return 0;
        if (device) {
            EXPECT_TRUE(store->set_message_provider(put->message_id, std::string("phone:") + device, r).ok());
        }
        return put->message_id;
    }
    int64_t thread_of(int64_t message_id) { return q("SELECT thread_id FROM messages WHERE id=" + std::to_string(message_id)); }

    void exec(const std::string& sql) {
        auto r = app().lock_store()->db.exec(sql);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
    }
    int64_t q(const std::string& sql) {
        auto v = app().lock_store()->db.query_int(sql);
        EXPECT_TRUE(v.ok()) << sql;
        return v.ok() && v->has_value() ? **v : -999999;
    }
    // Every row of a query as one text: columns end with "|", rows with a line feed.
    std::string dump(const std::string& sql) {
        auto store = app().lock_store();
        auto st = store->db.prepare(sql);
        EXPECT_TRUE(st.ok()) << sql;
        if (!st.ok()) return {};
        std::string out;
        for (;;) {
            auto row = st->step();
            EXPECT_TRUE(row.ok()) << sql;
            if (!row.ok() || !*row) break;
            for (int c = 0; c < st->column_count(); ++c) out += (st->is_null(c) ? std::string("NULL") : st->text(c)) + "|";
            out += '\n';
        }
        return out;
    }
    // Makes the statements that match `on` (a trigger's event, e.g. "UPDATE OF starred ON
    // messages") fail with the text `why`.
    void fail_on(const std::string& name, const std::string& on, const std::string& why, const std::string& when = "") {
        exec("CREATE TRIGGER " + name + " BEFORE " + on + (when.empty() ? "" : " WHEN " + when) +
             " BEGIN SELECT RAISE(ABORT,'" + why + "'); END");
    }
};

}  // namespace velmo_act_test
