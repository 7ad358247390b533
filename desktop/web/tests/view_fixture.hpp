// A store seeded for the read views: two linked phones; a conversation whose messages carry
// reactions, replies, a failure, attachments and a queued send; a group, a short-code
// sender, a conversation titled by pushed names and one for the export; and phone A's pushed
// call log, calls switch, contacts and actions. Golden files hold the views' answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/web/web_views.hpp"
#include "store/tests/store_fixture.hpp"

namespace velmo_view_test {

using velmo_core::NewMessage;
using velmo_core::PlusFields;
using velmo_desktop::web::json;

inline constexpr const char* kPhoneA = "a1a1a1a1a1a1a1a1";
inline constexpr const char* kPhoneB = "b2b2b2b2b2b2b2b2";
inline constexpr int64_t T0 = 1772787600000;      // 2026-03-06 09:00 UTC
// The call log below measures ages back from this time: calls lie 30 and 31 days before it.
inline constexpr int64_t kNow = 1772884800000;    // 2026-03-07 12:00 UTC
inline constexpr int64_t kMinute = 60'000;
inline constexpr int64_t kContactsTs = 1772880000000;
// Written with spaces on purpose: messages carry this form, while sync_names and the reactions use
// the normalized +15550102030, so a view has to match the two.
inline constexpr const char* kChatMember = "+1 555 010 2030";
inline constexpr const char* kExportMember = "+44 20 7946 0001";

// The answer of a view compared with a file under desktop/web/tests/golden; with
// VELMOD_UPDATE_GOLDEN set the file is written instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
    // The source directory is fixed at build time, so the path does not depend on where the test
    // is run from.
    const auto path = std::filesystem::path(VELMOD_SOURCE_DIR) / "desktop" / "web" / "tests" / "golden" / name;
    // Any value counts, even an empty one. Nothing is compared in this mode, so a test passes
    // whatever the view answered.
    if (std::getenv("VELMOD_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    // Binary here and in the write above, so line ends are compared byte for byte on every
    // platform.
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(actual, want.str()) << "differs from " << path;
}

// Invalid UTF-8 in a value becomes U+FFFD in the text; with the default handler dump would throw
// instead. The line feed ends the file as a text file ends.
inline void expect_golden_json(const std::string& name, const json& value) {
    expect_golden(name, value.dump(1, ' ', false, json::error_handler_t::replace) + "\n");
}

// The seeded rows' ids; seed() fills a store (a fresh one: the ids are the rows' own).
class ViewSeed {
public:
    // The order of the inserts matters: rows get their ids from it, and answers that hold ids are
    // compared with golden files. Add new rows after the existing ones, or the golden files
    // change.
    void seed(velmo_core::Store& store) {
        st_ = &store;
        ASSERT_TRUE(st_->save_peer(kPhoneA, "Pixel", std::string(64, 'a'), 1000).ok());
        ASSERT_TRUE(st_->save_peer(kPhoneB, "Tablet", std::string(64, 'b'), 2000).ok());
        // Three cases for a member's name: +15557770001 has one, +15557770002 has an empty one,
        // and +15557770003, used further down, has no row.
        exec("INSERT INTO sync_names(address_norm,name) VALUES('+15550102030','Alice'),('+15557770001','Ann'),"
             "('+15557770002','')");

        // The chat: six live messages and one in the trash.
        hello = msg({kChatMember}, "Hello there", T0, false);
        from_phone(hello, kPhoneA, 101);
        plus(hello, PlusFields{"p-hello", 1, {}, false, 0, false, {}});
        ASSERT_TRUE(st_->upsert_reaction(hello, "+15550102030", "\U0001F44D", T0 + 10).ok());
        ASSERT_TRUE(st_->upsert_reaction(hello, "+15550109999", "\u2764\uFE0F", T0 + 5).ok());
        // A second reaction from the same address, later and with the emoji the other address
        // used. This address is not a member of the conversation and has no row in sync_names.
        ASSERT_TRUE(st_->upsert_reaction(hello, "+15550109999", "\U0001F44D", T0 + 20).ok());

        // Thirty seconds after hello and before long_note, so it would show up in the middle of
        // the conversation if a view let trashed messages through.
        trashed = msg({kChatMember}, "deleted", T0 + kMinute / 2, false);
        ASSERT_TRUE(st_->trash_message(trashed, T0 + kMinute).ok());

        // Each round adds 16 bytes but 15 characters, as the accented letter takes two bytes in
        // UTF-8. The loop stops after 19 rounds, at 304 bytes or 285 characters, so cutting by
        // bytes and by characters give different results.
        std::string long_body;
        while (long_body.size() < 300) long_body += "A long note \u00e9. ";
        long_note = msg({kChatMember}, long_body, T0 + kMinute, true);
        plus(long_note, PlusFields{"p-long", 2, {}, false, 0, false, T0 + kMinute});
        ASSERT_TRUE(st_->set_message_status(long_note, "No signal").ok());
        ASSERT_TRUE(st_->set_message_starred(long_note, true).ok());

        reply = msg({kChatMember}, "Dinner at 8?\nsee you", T0 + 2 * kMinute, false);
        from_phone(reply, kPhoneA, 102);
        // Answers hello by its "p-hello"; reply_long below answers the long message in the same
        // way.
        plus(reply, PlusFields{"p-reply", 3, "p-hello", true, T0 + 3 * kMinute, false, {}});

        reply_long = msg({kChatMember}, "About that", T0 + 4 * kMinute, false);
        plus(reply_long, PlusFields{{}, {}, "p-long", false, 0, true, {}});

        // No text, three parts, and a reply to "p-missing", which no seeded message carries.
        pics = msg({kChatMember}, "", T0 + 5 * kMinute, false, 3);
        from_phone(pics, kPhoneA, 103);
        plus(pics, PlusFields{{}, {}, "p-missing", false, -5, false, {}});

        auto sent = st_->send_via_phone(kPhoneA, {kChatMember}, "On my way", {}, T0 + 6 * kMinute);
        ASSERT_TRUE(sent.ok());
        queued = sent->second;
        // Replaces the id the store gave the command with a fixed one, so an answer that includes
        // it can be compared with a golden file.
        exec("UPDATE sync_commands SET id='c-0001' WHERE id='" + sent->first + "'");
        chat = q("SELECT thread_id FROM messages WHERE id=" + std::to_string(hello));

        // Other conversations.
        group = put(message({kChatMember, "+1 555 010 4040"}, "group hello", T0)).thread_id;
        short_code = put(message({"12345"}, "Your code is 1234", T0)).thread_id;
        named = put(message({"+1 555 777 0003", "+1 555 777 0001", "+1 555 777 0002"}, "names", T0)).thread_id;
        // With a blank nickname the title has to come from the members' names.
        exec("UPDATE threads SET nickname='' WHERE id=" + std::to_string(named));

        // The export's conversation: late evening, small hours and noon, with calls.
        exported = put(message({kExportMember}, "a\r\nb\n", 1772839800000)).thread_id;       // 03-06 23:30
        msg({kExportMember}, "Late reply\n\nwith a gap", 1772852400000, true);                 // 03-07 03:00
        msg({kExportMember}, "", 1772884800000, false, 2);                                     // 03-07 12:00
        // The slash and the colon test a title that cannot be used unchanged as a file name.
        exec("UPDATE threads SET nickname='Mum/Dad: home' WHERE id=" + std::to_string(exported));

        // Phone A's snapshots.
        const json calls = json::array({
            {{"n", "(555) 010-2030"}, {"t", 1}, {"d", T0 - 60 * kMinute}, {"s", 30}},
            {{"n", "+44 5550102030"}, {"t", 3}, {"d", T0 - 120 * kMinute}, {"s", 0}},
            {{"n", "0102030"}, {"t", 2}, {"d", T0 - 130 * kMinute}, {"s", 5}},
            {{"n", 15550102030LL}, {"t", 2}, {"d", T0}, {"s", 5}},
            "not a call",
            {{"n", "020 7946 0001"}, {"t", 2}, {"d", 1772852400000}, {"s", 125}},
            {{"n", "+442079460001"}, {"t", 3}, {"d", T0}, {"s", 0}},
            {{"n", "+44 20 7946 0001"}, {"t", 7}, {"d", 1772884800000 + kMinute}, {"s", 59}},
            {{"n", "+44 20 7946 0001"}, {"t", "3"}, {"d", 1772884800000 + 2 * kMinute}},
            {{"n", "+1 555 010 2030"}, {"t", 3}, {"d", kNow - 31LL * 86'400'000}, {"s", 0}},
            {{"n", "+1 555 010 2030"}, {"t", 3}, {"d", kNow - 30LL * 86'400'000}, {"s", 0}},
        });
        // The log mixes number forms: +44 5550102030 shares its last ten digits with the chat
        // member but not the country code, and 0102030 is only the last seven. It also holds a
        // numeric number, a type given as text, a missing "s" and an entry that is no object. The
        // day counts are LL because 30 * 86'400'000 is already 2,592,000,000, past a 32-bit int.
        ASSERT_TRUE(st_->put_pushed(kPhoneA, "calls", calls.dump(), T0).ok());
        ASSERT_TRUE(st_->put_pushed(kPhoneA, "calls_allowed", "1", T0).ok());
        // Neither "1" nor "0", and phone B has no call log here.
        ASSERT_TRUE(st_->put_pushed(kPhoneB, "calls_allowed", "yes", T0).ok());

        // Cards with a missing or blank name, a phone that is a number, a row count given as text,
        // and one entry that is no card. "Bob" and "alice" sort differently by bytes than without
        // regard to case.
        const json contacts = json::array({
            {{"name", "Bob"}, {"phones", {"+1 555 777 0001"}}, {"rows", 3}},
            {{"name", "alice"}, {"emails", {"alice@example.org"}}, {"phones", {kChatMember, 7}}, {"rows", 4}},
            {{"phones", {"+1 555"}}, {"rows", 1}},
            {{"rows", 0}},
            {{"name", "   "}, {"company", "Acme"}, {"phones", json::array()}},
            {{"phones", {"  ", kChatMember}}},
            "not a card",
            {{"name", "Zo\u00eb"}, {"phones", {kExportMember}}, {"rows", "2"}},
        });
        ASSERT_TRUE(st_->put_pushed(kPhoneA, "contacts", contacts.dump(), kContactsTs).ok());

        // Phone A's actions, oldest first.
        struct Act {
            const char* kind;
            bool refused;
            const char* reason;
        };
        // Five are refused, one of them without a reason; the other three stay as queued.
        // call.place is not a contact action, and "contact." has nothing after its prefix.
        const Act acts[] = {
            {"contact.merge", true, "old"},  {"contact.add", false, nullptr}, {"contact.edit", true, "no permission"},
            {"call.place", true, "busy"},    {"contact.delete", true, nullptr}, {"contact.add", true, "full"},
            {"contact.", false, nullptr},    {"contact.star", false, nullptr},
        };
        int64_t ts = T0;
        for (const auto& a : acts) {
            // The time moves on before each use, from T0 + 1 minute to T0 + 8 minutes, so no two
            // actions tie when sorted by time.
            auto id = st_->queue_act(kPhoneA, a.kind, "{}", ts += kMinute);
            ASSERT_TRUE(id.ok());
            if (a.refused) {
                // A null reason must become nullopt, since a string_view cannot be built from a
                // null pointer.
                auto reason = a.reason ? std::optional<std::string_view>(a.reason) : std::nullopt;
                ASSERT_TRUE(st_->resolve_act(*id, false, reason).ok());
            }
        }
    }

    // Message ids here, conversation ids on the next line; all are 0 until seed() has run.
    int64_t hello = 0, trashed = 0, long_note = 0, reply = 0, reply_long = 0, pics = 0, queued = 0;
    int64_t chat = 0, group = 0, short_code = 0, named = 0, exported = 0;

private:
    static NewMessage message(std::vector<std::string> addrs, std::string body, int64_t ts, bool out = false) {
        return velmo_test::test_message(std::move(addrs), std::move(body), ts, out);
    }
    // A failed insert is recorded and an empty outcome returned, because ASSERT works only in
    // functions that return void. Seeding goes on after it.
    velmo_core::InsertOutcome put(const NewMessage& m) {
        auto r = st_->insert_message(m);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? *r : velmo_core::InsertOutcome{};
    }
    int64_t msg(std::vector<std::string> addrs, std::string body, int64_t ts, bool out, int parts = 1) {
        NewMessage m = message(std::move(addrs), std::move(body), ts, out);
        m.parts = parts;
        return put(m).message_id;
    }
    // A failure leaves only this helper, not seed(), which carries on with its next step.
    void exec(const std::string& sql) { ASSERT_TRUE(st_->db.exec(sql).ok()) << sql; }
    // Gives -1 for a failed query, no row or NULL, without failing the test itself.
    int64_t q(const std::string& sql) {
        auto v = st_->db.query_int(sql);
        return v.ok() && v->has_value() ? **v : -1;
    }
    void from_phone(int64_t id, const char* device, int64_t r) {
        ASSERT_TRUE(st_->set_message_provider(id, std::string("phone:") + device, r).ok());
    }
    void plus(int64_t id, const PlusFields& f) { ASSERT_TRUE(st_->set_plus_fields(id, f).ok()); }

    // Not owned. Set by seed(), and the helpers that reach the store use it unchecked, so they
    // work only after that.
    velmo_core::Store* st_ = nullptr;
};

// Both bases have exec and q, so a bare call in a test would be ambiguous; the using lines below
// pick StoreTest's.
class SeededViews : public velmo_test::StoreTest, public ViewSeed {
protected:
    // The base set-up comes first because seed() needs the store it provides. After a fatal
    // failure in here googletest does not run the test body.
    void SetUp() override {
        StoreTest::SetUp();
        seed(s());
    }
    using StoreTest::exec;
    using StoreTest::q;
};

}  // namespace velmo_view_test
