// The contacts view: records and their flags, orders R1 and R2, filters and paging, the
// search weighed by conversations, the cache, the action counts, and GET /api/contacts and
// /api/contact/thread against golden files.
#include "desktop/web/web_contacts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "store/find.hpp"
#include "store/store_search.hpp"

#include "desktop/web/tests/view_fixture.hpp"

namespace {

namespace web = velmo_desktop::web;
using velmo_core::sync::ActStatus;
using velmo_view_test::kContactsTs;
using velmo_view_test::kNow;
using velmo_view_test::SeededViews;
using web::json;

// Every load gets a time of its own, so the process-wide cache never answers for another test.
int64_t fresh_ts() {
    static std::atomic<int64_t> t{1};
    return t++;
}

web::ContactList load(const json& snapshot) { return web::load_contacts("test-device", fresh_ts(), snapshot.dump()); }

std::vector<std::string> contact_names(const json& page) {
    std::vector<std::string> out;
    for (const auto& c : page) out.push_back(c.is_object() && c.contains("name") ? c["name"].get<std::string>() : c.dump());
    return out;
}

TEST(ContactRecords, OrderR1AndFlags) {
    auto list = load(json::array({
        {{"name", "Bob"}},
        {{"name", "alice"}},
        {{"phones", {"+1 555"}}},
        json::object(),
        {{"name", "   "}, {"company", "Acme"}},
        {{"phones", {" ", "+1 999"}}},
        {{"emails", {"", "x@y.z"}}},
        {{"name", "\u00c9mile"}},
    }));
    std::vector<std::string> keys;
    for (const auto& r : *list) keys.push_back(r.sort_key);
    // The number card, then by lower-cased key as bytes (so "Émile" after the ASCII names),
    // then the cards without a key in snapshot order.
    EXPECT_EQ(keys, (std::vector<std::string>{"+1 555", "acme", "alice", "bob", "\u00e9mile", "", "", ""}));
    const auto& acme = (*list)[1];
    EXPECT_TRUE(acme.noname);
    EXPECT_TRUE(acme.nonumber);
    EXPECT_FALSE(acme.empty);
    // A blank first number and a blank first address give no display text.
    EXPECT_EQ((*list)[6].phones, (std::vector<std::string>{" ", "+1 999"}));
    EXPECT_FALSE((*list)[6].has_sort_key);
    EXPECT_EQ((*list)[7].emails_text, " x@y.z");
}

TEST(ContactRecords, EmptyCardsAndCleanOk) {
    struct Case {
        json card;
        bool empty;
        bool clean_ok;
    };
    const Case cases[] = {
        {{{"rows", 0}}, true, true},
        {{{"rows", 2}}, false, true},
        {json::object(), true, false},
        {{{"rows", "0"}}, true, false},
        {{{"rows", 0.0}}, true, false},
        {{{"rows", -3}}, true, false},
        {"text", true, false},
        {{{"name", " "}, {"rows", 0}}, true, true},
    };
    for (const auto& c : cases) {
        auto list = load(json::array({c.card}));
        EXPECT_EQ((*list)[0].empty, c.empty) << c.card.dump();
        auto e = web::count_empty_contacts(*list);
        EXPECT_EQ(e.count, c.empty ? 1u : 0u) << c.card.dump();
        EXPECT_EQ(e.clean_ok, c.clean_ok) << c.card.dump();
    }
    auto none = web::count_empty_contacts(*load(json::array()));
    EXPECT_EQ(none.count, 0u);
    EXPECT_TRUE(none.clean_ok);
}

TEST(ContactRecords, SnapshotThatIsNoArrayGivesNoRecords) {
    for (const char* text : {"", "{}", "[1,", "\"x\"", "null"}) {
        auto list = web::load_contacts("test-device", fresh_ts(), text);
        EXPECT_TRUE(list->empty()) << text;
        EXPECT_EQ(web::query_contacts(*list, "", 10, 0).total, 0u);
    }
}

TEST(ContactRecords, CacheKeyIsDeviceAndTime) {
    const int64_t ts = fresh_ts();
    auto a = web::load_contacts("dev-1", ts, R"([{"name":"A"}])");
    auto b = web::load_contacts("dev-1", ts, R"([{"name":"B"}])");
    EXPECT_EQ(a.get(), b.get());  // same device and time: the first list
    EXPECT_EQ((*b)[0].name, "A");
    auto c = web::load_contacts("dev-2", ts, R"([{"name":"C"}])");
    EXPECT_EQ((*c)[0].name, "C");
    EXPECT_EQ((*a)[0].name, "A");  // an older holder keeps its list
}

TEST(ContactRecords, FilterAndPaging) {
    auto list = load(json::array({{{"name", "a"}, {"phones", {"1"}}}, {{"name", "b"}}, {{"phones", {"2"}}}, json::object()}));
    struct Case {
        const char* filter;
        uint64_t limit, offset, total;
        std::vector<std::string> page;
    };
    const Case cases[] = {
        {"", 10, 0, 4, {R"({"phones":["2"]})", "a", "b", "{}"}},
        {"empty", 10, 0, 1, {"{}"}},
        {"nonumber", 10, 0, 2, {"b", "{}"}},
        {"noname", 10, 0, 2, {R"({"phones":["2"]})", "{}"}},
        {"Empty", 10, 0, 4, {R"({"phones":["2"]})", "a", "b", "{}"}},
        {"", 2, 1, 4, {"a", "b"}},
        {"", 2, 4, 4, {}},
        {"", 2, 99, 4, {}},
    };
    for (const auto& c : cases) {
        auto page = web::query_contacts(*list, c.filter, c.limit, c.offset);
        EXPECT_EQ(page.total, c.total) << c.filter << " " << c.offset;
        EXPECT_EQ(contact_names(page.contacts), c.page) << c.filter << " " << c.offset;
    }
}

TEST(ContactActs, PendingAndRefused) {
    const std::vector<ActStatus> acts = {
        {"1", "contact.add", "waiting", std::nullopt},  {"2", "contact.", "waiting", std::nullopt},
        {"3", "call.place", "rejected", "busy"},         {"4", "contact.edit", "rejected", "no"},
        {"5", "contactx.y", "rejected", std::nullopt},   {"6", "contact.del", "rejected", std::nullopt},
        {"7", "contact.add", "accepted", std::nullopt},  {"8", "contact.merge", "rejected", "a"},
        {"9", "contact.star", "rejected", "b"},
    };
    EXPECT_EQ(web::count_pending_contact_acts(acts), 1u);
    EXPECT_EQ(web::rejected_contact_acts(acts, 3).dump(),
              R"([{"id":"4","kind":"contact.edit","reason":"no"},{"id":"6","kind":"contact.del","reason":null},)"
              R"({"id":"8","kind":"contact.merge","reason":"a"}])");
}

class ContactsView : public SeededViews {};

TEST_F(ContactsView, MatchesGoldenFiles) {
    velmo_view_test::expect_golden_json(
        "contacts_all.json", web::contacts_view(s(), std::nullopt, "", std::nullopt, std::nullopt, "", kNow));
    velmo_view_test::expect_golden_json(
        "contacts_search.json", web::contacts_view(s(), std::nullopt, "dinner", std::nullopt, std::nullopt, "", kNow));
    velmo_view_test::expect_golden_json(
        "contacts_filter_page.json", web::contacts_view(s(), std::nullopt, " ", 2, 1, "noname", kNow));
    velmo_view_test::expect_golden_json("contact_thread.json",
                                        web::contact_thread_view(s(), " ,+1 555 010 2030,,"));
}

TEST_F(ContactsView, SearchOrderR2) {
    // "dinner" is in the chat with +1 555 010 2030: both cards with that number score the
    // same; the one without a sort key comes first.
    json v = web::contacts_view(s(), std::nullopt, "dinner", std::nullopt, std::nullopt, "", kNow);
    ASSERT_EQ(v["total"], 2);
    EXPECT_EQ(v["contacts"][0], (json{{"phones", {"  ", velmo_view_test::kChatMember}}}));
    EXPECT_EQ(v["contacts"][1]["name"], "alice");
    // A word on the card itself scores higher than one found in a conversation.
    json acme = web::contacts_view(s(), std::nullopt, "acme", std::nullopt, std::nullopt, "", kNow);
    EXPECT_EQ(acme["total"], 1);
    // A filter applies before the search.
    EXPECT_EQ(web::contacts_view(s(), std::nullopt, "dinner", std::nullopt, std::nullopt, "noname", kNow)["total"], 1);
    // Punctuation only: no words, the plain list.
    EXPECT_EQ(web::contacts_view(s(), std::nullopt, "?!", std::nullopt, std::nullopt, "", kNow)["total"], 8);
}

// The contact search with its per-list words and numbers and the store's conversations by
// key gives exactly the plain search's page and total, on 400 cards of every shape, for
// names typed part way, numbers, companies, addresses, words of their messages and two
// words, with each filter and a few pages; and again after new messages and a new
// conversation move the conversations' times and sets.
TEST_F(ContactsView, FastSearchEqualsThePlainOne) {
    const char* const first[] = {"John", "Joanna", "Jo", "Mary", "Chloé", "Zoë", "Ann-Marie", "O'Neil", "Ṡam", ""};
    const char* const last[] = {"Smith", "Smithers", "Jones", "Müller", "Dinerman", "von Trapp", "", "李"};
    const char* const companies[] = {"Acme", "Acme Ltd", "Globex", "", "   ", "Smith & Sons"};
    std::mt19937_64 rng(5111);
    auto msg = [&](std::string addr, std::string body, int64_t ts, bool out) {
        ASSERT_TRUE(s().insert_message(velmo_test::test_message({std::move(addr)}, std::move(body), ts, out)).ok());
    };
    json cards = json::array();
    for (int i = 0; i < 400; ++i) {
        json c = json::object();
        if (i % 11 != 3) c["name"] = fmt::format("{} {}", first[rng() % std::size(first)], last[rng() % std::size(last)]);
        if (i % 4 == 0) c["company"] = companies[rng() % std::size(companies)];
        json phones = json::array();
        if (i % 9 != 4) phones.push_back(fmt::format("+1 555 {:03d} {:04d}", i % 7, i));
        if (i % 6 == 0) phones.push_back(fmt::format("(555) 010-{:04d}", i));
        if (i % 13 == 0) phones.push_back(12345);  // not a string: skipped
        c["phones"] = phones;
        if (i % 3 == 0) c["emails"] = json::array({fmt::format("p{}@acme.example", i), "second@x.org"});
        if (i % 17 == 0) c = json::object({{"rows", 0}});
        cards.push_back(c);
        // A conversation, with a few messages, for most first numbers.
        if (i % 5 != 2 && i % 9 != 4)
            for (int m = 0; m < 3; ++m)
                msg(fmt::format("+1 555 {:03d} {:04d}", i % 7, i),
                    m == 0 && i % 4 == 1 ? "dinner at Joe's" : (m == 1 ? "smithy stuff" : "see you"),
                    velmo_view_test::T0 - static_cast<int64_t>(rng() % 90) * 86'400'000 + m, m == 2);
    }
    const web::ContactList list = load(cards);
    const char* const queries[] = {"j", "jo", "joh", "smi", "smith", "smyth", "jo smith", "acme", "acme ltd",
                                   "555", "555 01", "0100", "p12", "example", "dinner", "dinner jo", "smithy",
                                   "chloe", "zoe", "ann marie", "o neil", "sam", "muller", "李", "zzqx", "?!", "see"};
    auto compare_all = [&](const char* when) {
        for (const char* q : queries) {
            const auto sets = web::search_thread_sets(velmo_core::find::tokenize(q), s());
            // The word sets are those of the full message search.
            std::vector<std::unordered_set<int64_t>> plain_sets;
            for (const auto& w : velmo_core::find::tokenize(q)) {
                plain_sets.emplace_back();
                auto rows = s().search_messages(w, velmo_core::SearchFilter{}, 3000);
                ASSERT_TRUE(rows.ok()) << w;
                for (const auto& r : *rows) plain_sets.back().insert(r.thread_id);
            }
            ASSERT_EQ(sets, plain_sets) << when << ": " << q;
            for (const char* filter : {"", "noname", "nonumber", "empty"})
                for (auto [limit, offset] : {std::pair<uint64_t, uint64_t>{300, 0}, {7, 0}, {7, 5}, {1, 400}}) {
                    auto fast = web::search_contacts(list, q, filter, limit, offset, kNow, sets, s());
                    auto plain = web::query_contacts_by_recency(*list, q, filter, limit, offset, kNow, sets, s());
                    ASSERT_EQ(fast.total, plain.total) << when << ": " << q << " " << filter;
                    ASSERT_EQ(fast.contacts, plain.contacts) << when << ": " << q << " " << filter << " " << offset;
                }
        }
    };
    compare_all("first");
    compare_all("again");  // from what the first kept
    msg("+1 555 003 0010", "dinner again", kNow - 1000, false);
    msg("+1 555 000 0007", "first words with smith", kNow - 500, false);  // a conversation of its own now
    compare_all("after new messages");
    // The records' conversations after each kind of write to the conversations: those under
    // the keys written resolved again, or all of them.
    auto key = [&](const char* number) { return velmo_core::store::conversation_key({number}, s().cc, false); };
    auto exec = [&](const std::string& sql) { ASSERT_TRUE(s().db.exec(sql).ok()) << sql; };
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"a conversation moved to another card's number", [&] {
             exec(fmt::format("UPDATE threads SET key='{}' WHERE key='{}'", key("+1 555 002 0002"), key("+1 555 001 0001")));
         }},
        {"a conversation gone", [&] {
             exec(fmt::format("DELETE FROM messages WHERE thread_id=(SELECT id FROM threads WHERE key='{}')", key("+1 555 006 0006")));
             exec(fmt::format("DELETE FROM threads WHERE key='{}'", key("+1 555 006 0006")));
         }},
        {"a new message there again", [&] { msg("+1 555 006 0006", "smith is back", kNow - 100, false); }},
        {"two conversations' keys swapped", [&] {
             exec("BEGIN");
             exec(fmt::format("UPDATE threads SET key='swapping' WHERE key='{}'", key("+1 555 003 0003")));
             exec(fmt::format("UPDATE threads SET key='{}' WHERE key='{}'", key("+1 555 003 0003"), key("+1 555 001 0008")));
             exec(fmt::format("UPDATE threads SET key='{}' WHERE key='swapping'", key("+1 555 001 0008")));
             exec("COMMIT");
         }},
        // More changes, each read as it comes, than the table notes for a search made before:
        // many conversations, then one again and again.
        {"many conversations' times one by one", [&] {
             for (int i = 0; i < 400; ++i) {
                 exec(fmt::format("UPDATE threads SET last_ts={} WHERE id=(SELECT id FROM threads ORDER BY id LIMIT 1 OFFSET {})",
                                  kNow - i, i < 100 ? i : 0));
                 ASSERT_TRUE(velmo_core::store::thread_keys(s()).ok());
             }
         }},
        {"every conversation's time", [&] { exec("UPDATE threads SET last_ts=last_ts+1"); }},
        {"a conversation's time and nothing else", [&] {
             exec(fmt::format("UPDATE threads SET last_ts={} WHERE key='{}'", kNow, key("+1 555 000 0000")));
         }},
    };
    for (const auto& [what, write] : writes) {
        write();
        compare_all(what);
    }
}

TEST_F(ContactsView, LimitsAndUnknownPhones) {
    EXPECT_EQ(web::contacts_view(s(), std::nullopt, "", 0, std::nullopt, "", kNow)["contacts"].size(), 1u);
    EXPECT_EQ(web::contacts_view(s(), std::nullopt, "", 10'000, std::nullopt, "", kNow)["contacts"].size(), 8u);
    EXPECT_EQ(web::contacts_view(s(), std::nullopt, "", std::nullopt, 8, "", kNow)["contacts"], json::array());
    const json unknown = {{"contacts", json::array()}, {"known", false}};
    // Phone B pushed no contacts.
    EXPECT_EQ(web::contacts_view(s(), velmo_view_test::kPhoneB, "", std::nullopt, std::nullopt, "", kNow), unknown);
    exec("DELETE FROM sync_peers");
    EXPECT_EQ(web::contacts_view(s(), std::nullopt, "", std::nullopt, std::nullopt, "", kNow), unknown);
}

TEST_F(ContactsView, ContactThreadReadsAtMostTenNumbers) {
    EXPECT_EQ(web::contact_thread_view(s(), "")["thread_id"], nullptr);
    EXPECT_EQ(web::contact_thread_view(s(), " , ,")["thread_id"], nullptr);
    std::string numbers;
    for (int i = 0; i < 10; ++i) numbers += "+1 555 000 000" + std::to_string(i) + ",";
    EXPECT_EQ(web::contact_thread_view(s(), numbers + velmo_view_test::kChatMember)["thread_id"], nullptr);
    EXPECT_EQ(web::contact_thread_view(s(), "+1 555 0000 000, " + std::string(velmo_view_test::kExportMember))["thread_id"],
              exported);
}

}  // namespace
