// The conversation finder: folding, words, the bounded edit distance, name and number
// scores, conversation scores, and Store::find_threads over a seeded database, where the
// cached answer must equal the plain one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <unordered_set>

#include "backup/backup2.hpp"
#include "core/text.hpp"
#include "platform/clock.hpp"
#include "store/find.hpp"
#include "store/store_find.hpp"
#include "store/store_journal.hpp"
#include "store/store_search.hpp"
#include "store/sync_events.hpp"
#include "store/tests/seed_db.hpp"

namespace find = velmo_core::find;
using velmo_core::ThreadCandidate;

namespace {

using Words = std::vector<std::string>;
const std::vector<std::string> kNoNumbers;

}  // namespace

TEST(Find, FoldAndWords) {
    EXPECT_EQ(find::fold("ÀÉÎÕÜ Ýÿ çñ"), "aeiou yy cn");
    EXPECT_EQ(find::fold("ÆØÞÐ ß ł"), "æøþð ß ł");  // outside the table: lower-cased only
    EXPECT_EQ(find::split_words("  John--Smith, 42!x²"), (Words{"John", "Smith", "42", "x²"}));
    EXPECT_EQ(find::split_words("...,"), Words{});
    EXPECT_EQ(find::tokenize("José O'Brien"), (Words{"jose", "o", "brien"}));
    EXPECT_EQ(find::tokenize("東京タワー 3F"), (Words{"東京タワー", "3f"}));
    EXPECT_EQ(find::digits_only("+1 (555) 123-4567 ٣"), "15551234567");
}

// has_word answers as a search of tokenize's words, ASCII text being compared in place.
TEST(Find, HasWordIsOneOfTheWords) {
    const char* const texts[] = {"", "Dinner", "see you at DINNER.", "dinners", "dinner2", "2dinner", "x-dinner-y",
                                 "caf\xc3\xa9 dinner", "Caf\xc3\xa9", "din ner", "\xe2\x84\xaaing", "na\xc3\xafve",
                                 "\xc3\x80 la carte", "a_b", "tab\tdinner\n", "DINNER\x7f"};
    const char* const words[] = {"dinner", "din", "cafe", "king", "naive", "a", "b", "la", "2dinner", "dinner2", "ner"};
    for (const char* t : texts)
        for (const char* w : words) {
            bool want = false;
            for (const auto& x : find::tokenize(t)) want = want || x == w;
            EXPECT_EQ(find::has_word(t, w), want) << t << " / " << w;
        }
}

TEST(Find, WithinEditDistance) {
    struct Case {
        std::string a, b;
        std::size_t k;
        bool want;
    };
    const std::vector<Case> cases = {
        {"smyth", "smith", 1, true},   {"smtih", "smith", 1, false}, {"smtih", "smith", 2, true},
        {"abc", "abcde", 1, false},    {"", "ab", 2, true},          {"", "abc", 2, false},
        {"café", "cafe", 1, true},     {"kitten", "sitting", 3, true}, {"kitten", "sitting", 2, false},
        {"same", "same", 0, true},
    };
    for (auto& c : cases) EXPECT_EQ(find::within_edit_distance(c.a, c.b, c.k), c.want) << c.a << " " << c.b;
}

TEST(Find, MatchScore) {
    struct Case {
        std::string query, name;
        std::vector<std::string> numbers;
        std::optional<uint32_t> want;
    };
    const std::vector<Case> cases = {
        {"jo", "John Smith", {}, 85},             // a name word begins with the query
        {"john", "John Smith", {}, 100},          // equal
        {"js", "John Smith", {}, 20},             // scattered letters only
        {"smyth", "John Smith", {}, 50},          // edit distance 1 for a 5-character word
        {"smtih", "John Smith", {}, std::nullopt},// swapped letters are distance 2
        {"mit", "John Smith", {}, 60},            // contained
        {"smitx", "Anna Smithson", {}, 40},       // the name word's first 5 characters within 1
        {"jonathon", "Jonathan", {}, 50},         // 8 characters allow 2
        {"oh", "John", {}, 20},                   // 2 characters: no containment, scattered
        {"4567", "", {"+1 555 123 4567"}, 95},    // number suffix
        {"5551", "", {"+1 555 123 4567"}, 70},    // inside a number
        {"12", "", {"+1 555 123 4567"}, std::nullopt},  // fewer than 3 digits
        {"12", "Room 12", {"+1 555 123 4567"}, 100},
        {"a123", "", {"0123"}, 95},               // 3 digits of 4 characters
        {"abcd123", "", {"0123"}, std::nullopt},  // digits under half
        {"jo sm", "John Smith", {}, 85},          // the average of the words
        {"jo 4567", "John Smith", {"4567"}, 90},
        {"jo zz", "John Smith", {}, std::nullopt},
        {"!!", "John", {}, std::nullopt},
        {"José", "JOSE LUIS", {}, 100},
    };
    for (auto& c : cases) EXPECT_EQ(find::match_score(c.query, c.name, c.numbers), c.want) << c.query << " / " << c.name;
}

TEST(Find, ScoreThread) {
    const int64_t now = 1'700'000'000'000;
    const int64_t day = 86'400'000;
    ThreadCandidate c;
    c.title = "John Smith";
    c.numbers = {"+1 555 123 4567"};
    EXPECT_EQ(find::score_thread("jo", c, now), 85u);  // no last time: no bonus
    c.last_ts = now;
    EXPECT_EQ(find::score_thread("jo", c, now), 135u);
    c.last_ts = now - 21 * day;
    EXPECT_EQ(find::score_thread("jo", c, now), 110u);
    c.last_ts = now - 42 * day;
    EXPECT_EQ(find::score_thread("jo", c, now), 98u);   // 12.5 rounds up
    c.last_ts = now + day;                              // a future time counts as now
    EXPECT_EQ(find::score_thread("jo", c, now), 135u);
    c.last_ts = 0;
    EXPECT_EQ(find::score_thread("4567", c, now), 76u); // 95 x 80 %
    EXPECT_EQ(find::score_thread("js", c, now), std::nullopt);
    EXPECT_EQ(find::score_thread("...", c, now), std::nullopt);

    // The nickname weighs 120 %.
    c.nickname = "Johnny";
    EXPECT_EQ(find::score_thread("johnny", c, now), 120u);
    c.nickname.clear();

    // Message hits: 45, or 57 as a whole word; a word without any match drops the thread.
    c.word_hits = {false, true};
    c.word_whole_hits = {false, false};
    EXPECT_EQ(find::score_thread("jo pizza", c, now), 85u + 45u);
    c.word_whole_hits = {false, true};
    EXPECT_EQ(find::score_thread("jo pizza", c, now), 85u + 57u);
    c.word_hits = {false};
    EXPECT_EQ(find::score_thread("jo pizza", c, now), std::nullopt);
    // A hit never lowers a name match.
    c.word_hits = {true};
    c.word_whole_hits = {true};
    EXPECT_EQ(find::score_thread("john", c, now), 100u);
}

namespace {

class Finder : public velmo_test::SeededStore {
protected:
    int64_t now() const { return velmo_platform::clock::wall_ms(); }
    std::vector<std::string> labels(std::string_view q, std::size_t limit = 10) {
        auto r = store->find_threads(q, limit);
        EXPECT_TRUE(r.ok()) << r.error().message;
        std::vector<std::string> out;
        if (r.ok())
            for (auto& m : *r) out.push_back(m.label);
        return out;
    }
};

}  // namespace

TEST_F(Finder, NamesNumbersAndMessages) {
    const int64_t t0 = now();
    int64_t john = add_thread("+15551234567", "", t0, {{"+15551234567", "+1 555 123 4567"}});
    exec("INSERT INTO sync_names(address_norm,name) VALUES('+15551234567','John Smith')");
    int64_t other = add_thread("+15559990000", "", t0 - 1000, {{"+15559990000", "+1 555 999 0000"}});
    add_message(other, "pizza tonight?", t0 - 1000);
    add_message(other, "pizzas are great", t0 - 2000);

    auto r = store->find_threads("jo", 10);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    const auto& m = (*r)[0];
    EXPECT_EQ(m.summary.id, john);
    EXPECT_EQ(m.label, "John Smith");
    EXPECT_GE(m.score, 134u);  // 85 + a recency bonus of about 50
    EXPECT_LE(m.score, 135u);
    EXPECT_TRUE(m.by_name);
    EXPECT_EQ(m.member_count, 1u);
    EXPECT_EQ(m.hits, 0u);
    EXPECT_EQ(m.hit_ts, 0);
    EXPECT_FALSE(m.hit_snippet.has_value());

    EXPECT_EQ(labels("js"), Words{});                 // scattered letters alone do not count
    EXPECT_EQ(labels("smyth"), Words{"John Smith"});
    EXPECT_EQ(labels("smtih"), Words{});
    EXPECT_EQ(labels("4567"), Words{"John Smith"});

    // A message hit: whole word 57, else 45; the newest hit gives the snippet.
    auto p = store->find_threads("pizza", 10);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ((*p)[0].label, "+1 555 999 0000");  // no name: the raw address
    EXPECT_EQ((*p)[0].hits, 2u);
    EXPECT_EQ((*p)[0].hit_ts, t0 - 1000);
    EXPECT_EQ((*p)[0].hit_snippet, std::optional<std::string>("pizza tonight?"));
    EXPECT_FALSE((*p)[0].by_name);
    EXPECT_GE((*p)[0].score, 57u + 49u);
    EXPECT_LE((*p)[0].score, 57u + 50u);
    auto pz = store->find_threads("pizz", 10);
    ASSERT_TRUE(pz.ok());
    ASSERT_EQ(pz->size(), 1u);
    EXPECT_LE((*pz)[0].score, 45u + 50u);
    EXPECT_GE((*pz)[0].score, 45u + 49u);

    // Two words: each must match by name, number or message.
    EXPECT_EQ(labels("jo 4567"), Words{"John Smith"});
    EXPECT_EQ(labels("jo pizza"), Words{});
}

TEST_F(Finder, EmptyQueriesAndLimits) {
    add_thread("+1", "Alpha", now(), {{"+1", "+1"}});
    EXPECT_EQ(labels(""), Words{});
    EXPECT_EQ(labels(" \t\u3000"), Words{});
    EXPECT_EQ(labels("?!..."), Words{});
    EXPECT_EQ(labels("alpha", 0), Words{});
    exec("INSERT INTO sync_names(address_norm,name) VALUES('+1','Alpha')");
    EXPECT_EQ(labels("  alp  "), Words{"Alpha"});
}

TEST_F(Finder, LabelsAndOrder) {
    const int64_t t0 = now();
    // Equal scores: the newer conversation first; archived ones are found too.
    add_thread("+3", "", t0 - 5000, {{"+3", "+3"}}, false, true);
    add_thread("+2", "", t0 - 9000, {{"+2", "+2"}});
    add_thread("+1", "", t0 - 1000, {{"+1", "+1"}});
    exec("INSERT INTO sync_names(address_norm,name) VALUES('+1','Kim Lee'),('+2','Kim Park'),('+3','Kim Archived')");
    EXPECT_EQ(labels("kim"), (Words{"Kim Lee", "Kim Archived", "Kim Park"}));
    EXPECT_EQ(labels("kim", 2), (Words{"Kim Lee", "Kim Archived"}));

    // A nickname wins over names; names of a group are joined in address order.
    int64_t g = add_thread("+4,+5", "Group title", t0, {{"+5", "+5"}, {"+4", "+4"}});
    exec("INSERT INTO sync_names(address_norm,name) VALUES('+4','Zed')");
    EXPECT_EQ(labels("zed"), Words{"Zed, +5"});
    exec("UPDATE threads SET nickname='Team' WHERE id=" + std::to_string(g));
    EXPECT_EQ(labels("team"), Words{"Team"});
}

TEST_F(Finder, StoreErrorsEndTheCall) {
    add_thread("+1", "Alpha", now(), {{"+1", "+1"}});
    exec("DROP TABLE word_picks");  // the search of a word with no hit then fails
    EXPECT_FALSE(store->find_threads("alx", 10).ok());
    EXPECT_TRUE(store->find_threads("a", 10).ok());  // one character: no search
    exec("DROP TABLE sync_names");
    EXPECT_FALSE(store->find_threads("a", 10).ok());
}

namespace {

// Every field of every match, in order.
std::string described(const velmo_core::Result<std::vector<velmo_core::ThreadMatch>>& r) {
    if (!r.ok()) return "error: " + r.error().message;
    std::string out;
    for (const auto& m : *r) {
        const auto& t = m.summary;
        out += fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}\n", t.id, t.key, t.title,
                           t.last_ts, t.last_snippet, t.unread, t.pinned, t.archived, t.muted_until, t.draft, t.category,
                           t.last_outgoing, m.label, m.hit_snippet ? *m.hit_snippet : "<none>", m.member_count, m.hit_ts,
                           m.score, m.hits, m.by_name, r->size());
    }
    return out;
}

}  // namespace

// The cached finder gives exactly the plain finder's answer on a seeded store of names,
// nicknames, numbers, groups, archived, hidden and blocked conversations, deleted messages,
// many equal times and a negative one, with words whose hits come from the newest messages
// walked, from matches looked up one by one, from spelling alternatives or from the full
// search (a CJK word); and again after writes on this connection and on another.
TEST_F(Finder, CachedAnswerEqualsThePlainOne) {
    const int64_t t0 = 1'700'000'000'000;
    std::mt19937_64 rng(1115);
    const char* const first[] = {"John", "Joanna", "Mary", "Marty", "Sam", "Samuel", "Dina", "Fred"};
    const char* const last[] = {"Smith", "Smithers", "Jones", "Diner", "Hellman"};
    std::vector<int64_t> threads;
    exec("BEGIN");
    for (int t = 0; t < 120; ++t) {
        const std::string norm = fmt::format("+1555{:07d}", t), raw = fmt::format("+1 555 {:03d} {:04d}", t, 4560 + t % 9);
        std::vector<std::pair<std::string, std::string>> members = {{norm, raw}};
        if (t % 13 == 0) members.push_back({norm + "9", raw + "9"});
        threads.push_back(add_thread(t % 13 == 0 ? norm + "," + norm + "9" : norm, t % 7 == 0 ? fmt::format("Title {}", t) : "",
                                     t0 - static_cast<int64_t>(rng() % 40) * 86'400'000, members, t % 23 == 5, t % 9 == 0));
        if (t % 3 != 0)
            exec(fmt::format("INSERT INTO sync_names(address_norm,name) VALUES('{}','{} {}')", norm,
                             first[rng() % std::size(first)], last[rng() % std::size(last)]));
        if (t % 11 == 0) exec(fmt::format("UPDATE threads SET nickname='Nick {}' WHERE id={}", t, threads.back()));
    }
    exec("INSERT INTO blocked(address_norm) VALUES('+15550000004')");
    // Hits at one conversation's newest time: the search's ranking decides whose text is
    // kept (the lesser match, though stored first).
    const int64_t tie = add_thread("+15559999999", "Tie case", t0, {{"+15559999999", "+1 555 999 9999"}});
    add_message(tie, "dinnerware for sale", t0 + 100);
    add_message(tie, "dinner at eight", t0 + 100);
    const char* const words[] = {"hello", "hello", "hello", "helloes", "dinner", "dinnerware", "friday", "fried",
                                 "smith", "東京", "quiet", "hell", "zebra", "yacht", "Dîner", "HÉLLO", "ﬁnest",
                                 "don't", "hel_lo", "hé́llo", "dinner😀friday", "Straße", "İstanbul", "4567x"};
    for (int i = 0; i < 6000; ++i) {
        Msg m;
        m.body = fmt::format("{} {} {}", words[rng() % std::size(words)], i % 3 ? "and" : "AND",
                             words[rng() % std::size(words)]);
        if (i % 4) m.body = "plain text " + std::to_string(i % 50);
        if (i % 5 != 0) m.body = "Hello " + m.body;
        m.ts = t0 - static_cast<int64_t>(rng() % 40) * 1000;  // many equal times
        if (i == 77) m.ts = -5000;
        m.deleted_ts = i % 17 == 0 ? 1 : 0;
        add_message(threads[rng() % threads.size()], m);
    }
    exec("COMMIT");

    const char* const queries[] = {"j", "jo", "joh", "smi", "smith", "4567", "456", "hello", "hel", "he", "dinner",
                                   "din", "friday", "fri", "frid", "quiet", "東京", "sam 4567", "nick", "title 7",
                                   "hello dinner", "zzz", "yacht", "a", "and", "plain", "di", "fr", "st", "is",
                                   "fi", "do", "dî", "héllo", "helo", "dinnr", "fridya", "zebr", "4567x", "don t",
                                   "text 1", "plain text", "hello x"};
    // Beside the finder, what the contact search and the message search keep: the
    // conversations of a word's hits, every conversation by its key, and the spelling
    // step's alternatives, each against the same read afresh.
    auto compare_others = [&](const std::string& when) {
        // Sixteen word and limit pairs: what search_thread_ids keeps of each stays kept (no
        // more than it holds), so that every write meets each one.
        for (const char* w : {"he", "hello", "dinner", "fri", "zebra", "4567x", "dinnr", "helo"})
            for (uint32_t limit : {2000u, 7u}) {
                auto got = velmo_core::store::search_thread_ids(*store, w, limit);
                auto rows = store->search_messages(w, velmo_core::SearchFilter{}, limit);
                ASSERT_TRUE(got.ok() && rows.ok()) << when << ": " << w;
                std::unordered_set<int64_t> want;
                for (const auto& r : *rows) want.insert(r.thread_id);
                ASSERT_EQ(*got, want) << when << ": " << w << " limit " << limit;
            }
        auto keys = velmo_core::store::thread_keys(*store);
        ASSERT_TRUE(keys.ok());
        std::map<std::string, std::pair<int64_t, int64_t>> kept, read;
        for (const auto& [k, t] : (*keys)->by_key) kept[k] = {t.id, t.last_ts};
        auto st = store->db.prepare("SELECT key,id,last_ts FROM threads");
        ASSERT_TRUE(st.ok());
        while (*st->step()) read[st->text(0)] = {st->int64(1), st->int64(2)};
        ASSERT_EQ(kept, read) << when;
        for (const char* w : {"helo", "dinnr", "fridya", "zebr", "jelo", "innr", "helps"}) {
            auto with = store->search_messages(w, velmo_core::SearchFilter{}, 50);
            auto kept_cache = store->spelling_cache;
            store->spelling_cache.reset();
            auto afresh = store->search_messages(w, velmo_core::SearchFilter{}, 50);
            ASSERT_TRUE(with.ok() && afresh.ok());
            std::vector<int64_t> a, b;
            for (const auto& r : *with) a.push_back(r.id);
            for (const auto& r : *afresh) b.push_back(r.id);
            ASSERT_EQ(a, b) << when << ": " << w;
            store->spelling_cache = kept_cache;  // the kept one goes on being tested
        }
        // The kept alternatives, with their document counts, are those read afresh.
        auto listed = [](const std::vector<velmo_core::TermCandidate>& alts) {
            std::string out;
            for (const auto& a : alts) out += fmt::format("{}:{}:{} ", a.term, a.score, a.doc);
            return out;
        };
        for (const char* w : {"helo", "dinnr", "fridya", "zebr", "jelo", "innr", "helps", "hel", "dinner", "plaim"}) {
            auto kept = velmo_core::store::kept_alternatives(*store, w);
            auto afresh = velmo_core::store::spelling_alternatives(*store, w);
            ASSERT_TRUE(kept.ok() && afresh.ok()) << when << ": " << w;
            ASSERT_EQ(listed(*kept), listed(*afresh)) << when << ": " << w;
        }
    };
    // Every query with both limits while nothing changes (the ranking's bound); after a
    // write, those that meet what writes change (the newest messages walked or tested, the
    // index, spelling, names and numbers) with the list's limit.
    const std::unordered_set<std::string> after_writes = {"j", "joh", "smith", "4567", "hello", "hel", "he", "dinner",
                                                          "di", "friday", "東京", "hello dinner", "helo", "nick",
                                                          "zebr", "yacht", "quiet", "plain"};
    bool both_limits = true;
    auto compare_all = [&](const std::string& when) {
        for (const char* q : queries)
            for (std::size_t limit : {std::size_t{30}, std::size_t{3}}) {
                if (!both_limits && (limit == 3 || !after_writes.count(q))) continue;
                auto cached = velmo_core::store::find_threads_cached(*store, q, limit, t0);
                auto plain = velmo_core::store::find_threads_plain(*store, q, limit, t0);
                ASSERT_EQ(described(cached), described(plain)) << when << ": " << q << " limit " << limit;
            }
        compare_others(when);
    };
    compare_all("first");
    compare_all("again");  // the caches in use
    both_limits = false;

    auto newest = [&](int n) {
        std::vector<int64_t> ids;
        auto st = store->db.prepare(fmt::format("SELECT id FROM messages ORDER BY ts DESC, id LIMIT {}", n));
        while (*st->step()) ids.push_back(st->int64(0));
        return ids;
    };
    auto edit = [&](int64_t id, const std::string& body) {
        exec(fmt::format("INSERT INTO fts_messages(fts_messages,rowid,body) SELECT 'delete',id,body FROM messages WHERE id={}", id));
        exec(fmt::format("UPDATE messages SET body='{}' WHERE id={}", body, id));
        exec(fmt::format("INSERT INTO fts_messages(rowid,body) VALUES({},'{}')", id, body));
    };
    auto ingest = [&](int64_t thread_index, const std::string& body, int64_t ts) {
        velmo_core::NewMessage m;
        m.addresses = {fmt::format("+1555{:07d}", thread_index)};
        m.body = body;
        m.status = "received";
        m.ts = ts;
        ASSERT_TRUE(store->insert_message(m).ok());
    };
    // Each write, then the answers again: the caches brought up to date, or made afresh.
    const std::vector<std::pair<std::string, std::function<void()>>> writes = {
        {"a new message, the newest", [&] { ingest(1, "hello hello dinner", t0 + 5); }},
        {"a new message at an old time", [&] { ingest(5, "zebra dinnerware friday", t0 - 30 * 1000); }},
        {"a new message in a new conversation", [&] { ingest(500, "hellos from a stranger", t0 + 9); }},
        // New terms in reach of the misspelt words (by their slice, and by the word list's
        // guesses for them), and more documents for terms they already had.
        {"new messages with words near the misspelt ones", [&] {
             ingest(2, "Helo helps jello dinar winner inner zebras fridge Fridya", t0 + 7);
             ingest(3, "held heel dinner dinnerware zebr", t0 - 2000);
         }},
        {"messages stored as the seed does", [&] {
             for (int i = 0; i < 5; ++i) add_message(threads[static_cast<std::size_t>(i * 7)], "dinner friday yacht", t0 + 20 + i);
         }},
        // New rows the kept hits of a word must not take: deleted, the word inside a token,
        // in a conversation hidden by the same write.
        {"a new message already deleted", [&] {
             Msg m;
             m.body = "hello dinner zebra friday";
             m.ts = t0 + 30;
             m.deleted_ts = 3;
             add_message(threads[9], m);
         }},
        {"a new message with the words inside its tokens", [&] { ingest(4, "ahello xdinner zhe ofriday", t0 + 31); }},
        {"a conversation hidden with a new message in it", [&] {
             exec("BEGIN");
             exec(fmt::format("UPDATE threads SET hidden=1 WHERE id={}", threads[5]));
             ingest(5, "hello dinner in hiding", t0 + 32);
             exec("COMMIT");
         }},
        {"an edit of a new message", [&] { edit(newest(1)[0], "quiet zebra"); }},
        {"an edit at an old time", [&] { edit(newest(300)[299], "hello yacht"); }},
        {"a message deleted", [&] { ASSERT_TRUE(store->delete_message(newest(2)[1]).ok()); }},
        {"a message in the trash", [&] { ASSERT_TRUE(store->trash_message(newest(3)[2], 77).ok()); }},
        {"forty newest deleted", [&] { exec("DELETE FROM messages WHERE id IN (SELECT id FROM messages ORDER BY ts DESC, id LIMIT 40)"); }},
        {"a message's time moved", [&] { exec(fmt::format("UPDATE messages SET ts={} WHERE id={}", t0 + 50, newest(500)[499])); }},
        {"a setting", [&] { ASSERT_TRUE(store->set_setting("bench_touch", "1").ok()); }},
        {"the index's setting written again", [&] { ASSERT_TRUE(store->set_setting("fts_synced_v2", "1").ok()); }},
        {"a hidden conversation", [&] { exec(fmt::format("UPDATE threads SET hidden=1 WHERE id={}", threads[2])); }},
        {"a new message in a hidden conversation", [&] { ingest(2, "hello from hiding", t0 + 11); }},
        {"the conversation shown again", [&] { exec(fmt::format("UPDATE threads SET hidden=0 WHERE id={}", threads[2])); }},
        {"a nickname", [&] { exec(fmt::format("UPDATE threads SET nickname='Helloworld' WHERE id={}", threads[4])); }},
        {"a contact's name", [&] {
             exec("UPDATE sync_names SET name='Sam Dinerman' WHERE address_norm=(SELECT address_norm FROM sync_names LIMIT 1)");
         }},
        {"a new member", [&] {
             exec(fmt::format("INSERT INTO thread_members(thread_id,address_norm,address_raw) VALUES({},'+15550000999','+1 555 000 0999')",
                              threads[7]));
         }},
        {"a blocked number", [&] { exec("INSERT INTO blocked(address_norm) VALUES('+15550000008')"); }},
        {"a conversation left out of the list", [&] { exec(fmt::format("UPDATE threads SET last_snippet='' WHERE id={}", threads[10])); }},
        // A value of another type where the list compares integers: the list's own query.
        {"a text flag", [&] { exec(fmt::format("UPDATE threads SET pinned='yes' WHERE id={}", threads[12])); }},
        {"the flag back", [&] { exec(fmt::format("UPDATE threads SET pinned=1 WHERE id={}", threads[12])); }},
        {"a restore's blocked numbers and settings", [&] {
             ASSERT_TRUE(velmo_core::backup2::restore_blocked(*store, {{"+15550000010", "spam", 5}}).ok());
             ASSERT_TRUE(velmo_core::backup2::restore_settings(*store, {{"theme", "dark"}}).ok());
         }},
        {"a restore's messages", [&] {
             exec("BEGIN");
             for (int i = 0; i < 60; ++i) ingest(20 + i, fmt::format("restored hello {}", i), t0 - 1000 * i);
             exec("COMMIT");
         }},
        {"writes undone", [&] {
             exec("BEGIN");
             ingest(3, "dinner undone", t0 + 99);
             exec(fmt::format("UPDATE threads SET nickname='Undone' WHERE id={}", threads[6]));
             compare_all("inside the transaction");
             exec("ROLLBACK");
         }},
        {"a whole conversation deleted", [&] {
             exec(fmt::format("DELETE FROM messages WHERE thread_id={}", threads[1]));
             exec(fmt::format("DELETE FROM threads WHERE id={}", threads[1]));
         }},
        {"another connection's writes", [&] {
             auto other = velmo_core::Store::open(dir_ / "replica.db");
             ASSERT_TRUE(other.ok());
             ASSERT_TRUE(other->store.db.exec("UPDATE threads SET nickname='Johnny' WHERE id=" + std::to_string(threads[3])).ok());
             ASSERT_TRUE(other->store.db.exec("UPDATE messages SET deleted_ts=9 WHERE body LIKE 'hello%'").ok());
         }},
        {"nothing", [] {}},
    };
    // After these the spelling step's cache is the one it had: what they change is added
    // to it or leaves it.
    const std::unordered_set<std::string> keep_spelling = {
        "a new message, the newest", "a new message at an old time", "a new message in a new conversation",
        "new messages with words near the misspelt ones", "messages stored as the seed does", "a message in the trash",
        "a message's time moved", "a setting", "a hidden conversation", "a new message in a hidden conversation",
        "the conversation shown again", "a nickname", "a restore's messages"};
    for (const auto& [what, write] : writes) {
        const auto spelling = store->spelling_cache;
        write();
        compare_all("after " + what);
        if (keep_spelling.count(what)) {
            EXPECT_EQ(store->spelling_cache, spelling) << what;
        }
    }
}

// After each kind of write, the finder's answer (its cache brought up to date with the
// write, or made again) is the one a store opened afresh on the same file gives. The
// conversations share names and last times, so that ties in score and time leave the order
// to the conversation list's (pinned, unread, then id) and a conversation put back in the
// wrong place shows. Each list of conversations is read up to a bound: the writes run with
// the bound as it is, and with bounds that cut the unarchived list (20) and both lists (3),
// so that a write that moves a conversation into or out of a list at its bound shows.
class FinderWrites : public Finder, public ::testing::WithParamInterface<int64_t> {
protected:
    void SetUp() override {
        Finder::SetUp();
        bound_before_ = velmo_core::store::set_finder_list_bound(GetParam());
    }
    void TearDown() override {
        velmo_core::store::set_finder_list_bound(bound_before_);
        Finder::TearDown();
    }
    int64_t bound_before_ = 0;
};
INSTANTIATE_TEST_SUITE_P(ListBounds, FinderWrites, ::testing::Values(int64_t{1'000'000}, int64_t{20}, int64_t{3}));

TEST_P(FinderWrites, AnswerAfterEachWriteIsThatOfAFreshStore) {
    const int64_t t0 = 1'700'000'000'000;
    const char* const last[] = {"Smith", "Diner", "Lee", "Park", "Hellman"};
    auto addr = [](int i) { return fmt::format("+1555000{:04d}", i); };
    auto message = [&](std::vector<std::string> to, const std::string& body, int64_t ts, bool out = false) {
        auto m = velmo_test::test_message(std::move(to), body, ts, out);
        auto r = store->insert_message(m);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? r->thread_id : int64_t{0};
    };
    ASSERT_TRUE(store->set_setting("fts_synced_v2", "1").ok());
    std::vector<int64_t> threads;
    exec("BEGIN");
    for (int i = 0; i < 40; ++i) {
        const int64_t ts = t0 - (i % 5) * 1000;  // eight conversations at each time
        threads.push_back(message({addr(i)}, i % 3 ? "dinner friday?" : "hello there", ts, i % 4 == 1));
        if (i % 6 == 0) message({addr(i)}, "see you at dinner", ts - 50'000);
        exec(fmt::format("INSERT INTO sync_names(address_norm,name) VALUES('{}','Kim {}')", addr(i), last[i % 5]));
    }
    const int64_t group = message({addr(1), addr(2), addr(90)}, "dinner plans", t0 - 2000);
    exec("COMMIT");
    ASSERT_TRUE(store->set_thread_pinned(threads[7], true).ok());
    ASSERT_TRUE(store->set_thread_archived(threads[9], true).ok());
    ASSERT_TRUE(store->set_thread_archived(threads[14], true).ok());
    ASSERT_TRUE(store->set_thread_nickname(threads[11], "Kim's club").ok());

    const char* const queries[] = {"k", "ki", "kim", "kim lee", "kim din", "din", "dinner", "fri", "hello", "team",
                                   "zed", "0012", "555", "book"};
    auto compare = [&](const std::string& when) {
        std::vector<std::string> kept;
        for (const char* q : queries)
            for (std::size_t limit : {std::size_t{60}, std::size_t{4}})
                kept.push_back(described(velmo_core::store::find_threads_cached(*store, q, limit, t0)));
        auto fresh = velmo_core::Store::open(dir_ / "replica.db");
        ASSERT_TRUE(fresh.ok());
        std::size_t k = 0;
        for (const char* q : queries)
            for (std::size_t limit : {std::size_t{60}, std::size_t{4}})
                ASSERT_EQ(kept[k++], described(velmo_core::store::find_threads_cached(fresh->store, q, limit, t0)))
                    << when << ": " << q << " limit " << limit;
    };
    auto batch = [&](std::vector<velmo_core::sync::SyncMsg> msgs) {
        std::vector<velmo_core::sync::SyncEv> evs;
        for (auto& m : msgs) {
            m.st = "received";
            evs.push_back(velmo_core::sync::SyncEv{velmo_core::sync::SyncEv::Up{std::move(m)}});
        }
        auto r = store->apply_batch("a1a1a1a1a1a1a1a1", evs, t0);
        ASSERT_TRUE(r.ok()) << r.error().message;
    };
    auto phone_message = [&](int64_t r, int i, const std::string& body, int64_t ts) {
        velmo_core::sync::SyncMsg m;
        m.r = r;
        m.addrs = {addr(i)};
        m.body = body;
        m.ts = ts;
        return m;
    };
    auto newest = [&](int64_t thread) {
        return q(fmt::format("SELECT id FROM messages WHERE thread_id={} ORDER BY ts DESC, id DESC LIMIT 1", thread));
    };
    const std::vector<std::pair<std::string, std::function<void()>>> writes = {
        {"nothing", [] {}},
        {"a new message in an existing conversation", [&] { message({addr(3)}, "dinner on friday?", t0 - 4000); }},
        {"a new message, the newest", [&] { message({addr(12)}, "kim, dinner friday", t0 + 10); }},
        {"a reply sent, read", [&] { message({addr(12)}, "yes, friday", t0 + 20, true); }},
        {"a new message at an old time", [&] { message({addr(21)}, "hello again", t0 - 900'000); }},
        {"a phone's batch in three conversations", [&] {
             batch({phone_message(1, 4, "dinner friday", t0 - 3000), phone_message(2, 5, "hello", t0 - 3000),
                    phone_message(3, 7, "dinner at six", t0 - 1000)});
         }},
        {"a contact's name pushed", [&] {
             auto m = phone_message(4, 6, "zed here", t0 - 1000);
             m.names = {{addr(6), "Zed Kim"}};
             batch({std::move(m)});
         }},
        {"a new conversation", [&] { message({addr(50)}, "dinner friday with kim", t0 - 1000); }},
        {"a new group", [&] { message({addr(3), addr(4)}, "team dinner", t0 - 1000); }},
        {"a nickname", [&] { ASSERT_TRUE(store->set_thread_nickname(threads[16], "Team Kim").ok()); }},
        {"a nickname taken away", [&] { ASSERT_TRUE(store->set_thread_nickname(threads[11], "").ok()); }},
        {"a title", [&] { exec(fmt::format("UPDATE threads SET title='Book club' WHERE id={}", group)); }},
        {"a member added", [&] {
             exec(fmt::format("INSERT INTO thread_members(thread_id,address_norm,address_raw) VALUES({},'+15550000091','+1 555 000 0091')",
                              group));
         }},
        {"pinned", [&] { ASSERT_TRUE(store->set_thread_pinned(threads[23], true).ok()); }},
        {"unpinned", [&] { ASSERT_TRUE(store->set_thread_pinned(threads[7], false).ok()); }},
        {"archived", [&] { ASSERT_TRUE(store->set_thread_archived(threads[38], true).ok()); }},
        {"unarchived", [&] { ASSERT_TRUE(store->set_thread_archived(threads[9], false).ok()); }},
        {"a new message in an archived conversation", [&] { message({addr(14)}, "kim dinner", t0 - 2000); }},
        {"marked unread", [&] { ASSERT_TRUE(store->mark_thread_unread(threads[28]).ok()); }},
        {"muted", [&] { ASSERT_TRUE(store->set_thread_muted_until(threads[28], t0 + 1000).ok()); }},
        {"a number blocked", [&] { ASSERT_TRUE(store->set_blocked(addr(18), true).ok()); }},
        {"the number unblocked", [&] { ASSERT_TRUE(store->set_blocked(addr(18), false).ok()); }},
        {"the newest message deleted", [&] { ASSERT_TRUE(store->delete_message(newest(threads[12])).ok()); }},
        {"a message in the trash", [&] { ASSERT_TRUE(store->trash_message(newest(threads[22]), t0).ok()); }},
        {"a conversation deleted", [&] { ASSERT_TRUE(store->delete_thread(threads[17]).ok()); }},
        {"hidden", [&] { exec(fmt::format("UPDATE threads SET hidden=1 WHERE id={}", threads[26])); }},
        {"shown again", [&] { exec(fmt::format("UPDATE threads SET hidden=0 WHERE id={}", threads[26])); }},
        {"left out of the list", [&] { exec(fmt::format("UPDATE threads SET last_snippet='' WHERE id={}", threads[27])); }},
        {"a text flag", [&] { exec(fmt::format("UPDATE threads SET pinned='yes' WHERE id={}", threads[29])); }},
        {"a new message beside the text flag", [&] { message({addr(30)}, "kim dinner", t0 + 30); }},
        {"the flag back", [&] { exec(fmt::format("UPDATE threads SET pinned=1 WHERE id={}", threads[29])); }},
        {"a conversation and another's flag in one transaction", [&] {
             exec("BEGIN");
             message({addr(31)}, "dinner friday", t0 + 40);
             ASSERT_TRUE(store->set_thread_pinned(threads[32], true).ok());
             exec("COMMIT");
         }},
        {"messages in many conversations at once", [&] {
             exec("BEGIN");
             for (int i = 0; i < 40; ++i) message({addr(i)}, "kim friday", t0 + 100 + i % 3);
             exec("COMMIT");
         }},
        {"writes undone", [&] {
             exec("BEGIN");
             message({addr(33)}, "undone dinner", t0 + 500);
             ASSERT_TRUE(store->set_thread_nickname(threads[34], "Undone").ok());
             exec("ROLLBACK");
         }},
        {"writes undone to a savepoint", [&] {
             exec("BEGIN");
             message({addr(36)}, "kept kim", t0 + 550);
             exec("SAVEPOINT undo");
             message({addr(37)}, "undone dinner", t0 + 560);
             message({addr(60)}, "undone kim", t0 + 560);
             ASSERT_TRUE(store->set_thread_archived(threads[36], true).ok());
             exec("ROLLBACK TO undo");
             exec("RELEASE undo");
             exec("COMMIT");
         }},
        {"a contact's name changed", [&] {
             exec(fmt::format("UPDATE sync_names SET name='Kim Zed' WHERE address_norm='{}'", addr(37)));
         }},
        {"a conversation archived beside a new message", [&] {
             exec("BEGIN");
             ASSERT_TRUE(store->set_thread_archived(threads[39], true).ok());
             message({addr(10)}, "kim dinner", t0 + 570);
             exec("COMMIT");
         }},
        {"a new message after them", [&] { message({addr(35)}, "kim dinner friday", t0 + 600); }},
    };
    for (const auto& [what, write] : writes) {
        write();
        compare("after " + what);
    }
}

// A new message the spelling step's kept answers did not see: a spelling alternative of the
// word now matches a row beyond those the word finds itself, and the search shows it, as it
// does with nothing kept.
TEST_F(Finder, KeptSpellingSeesANewMessage) {
    const int64_t t = add_thread("+15550000001", "", 1000, {{"+15550000001", "+1 555 000 0001"}});
    add_message(t, "quixotic quixotix", 1000);
    add_message(t, "quixotic", 2000);
    ASSERT_TRUE(store->set_setting("fts_synced_v2", "1").ok());
    auto ids = [&] {
        auto rows = store->search_messages("quixotic", velmo_core::SearchFilter{}, 50);
        EXPECT_TRUE(rows.ok());
        std::set<int64_t> out;
        for (const auto& r : rows.ok() ? *rows : std::vector<velmo_core::MessageRow>{}) out.insert(r.id);
        return out;
    };
    ASSERT_EQ(ids().size(), 2u);  // the alternative's rows are the word's own: nothing more
    const auto kept = store->spelling_cache;
    const int64_t m = add_message(t, "quixotix", 3000);
    const auto got = ids();
    EXPECT_EQ(store->spelling_cache, kept);
    EXPECT_TRUE(got.count(m));
    store->spelling_cache.reset();
    EXPECT_EQ(ids(), got);
}

// The conversations of a word's message hits, found as the finder finds them, are those of
// the full search's rows. With one message per conversation the sets are the messages
// themselves: the bodies' tokens as the index's tokenizer makes them (accents, ligatures,
// other scripts, marks, emoji and punctuation between words) against the index's prefix
// matches, through the newest messages' bodies for words many of them hold and through the
// index for the others, with the limits of the finder, the contact search and smaller ones.
TEST_F(Finder, MessageHitsAreThoseOfTheSearch) {
    const char* const pieces[] = {"Dinner", "dîner", "DÎNER", "ﬁne", "ﬁnest", "finé", "don't", "dont", "o'clock",
                                  "hel_lo", "he\u0301llo", "HELLO!", "hello-world", "ΣΊΣΥΦΟΣ", "σίσυφος", "Straße",
                                  "strasse", "İstanbul", "istanbul", "ǅemal", "Ⅻ", "x²", "٣٤٥", "4567", "45-67",
                                  "😀dinner", "dinner😀", "東京", "tokyo", "Ærø", "ÆRØ", "naïve", "naive", "ﬀ",
                                  "a\u200bb", "tab\there", "new\nline", "friday", "fridays", "fried", "smith"};
    std::mt19937_64 rng(27);
    exec("BEGIN");
    std::vector<int64_t> threads;
    for (int i = 0; i < 2600; ++i) {
        const std::string key = fmt::format("+1999{:06d}", i);
        const int64_t t = add_thread(key, "", 1000 + i, {{key, key}}, i % 97 == 3);
        Msg m;
        for (int k = 0, n = 1 + static_cast<int>(rng() % 5); k < n; ++k) {
            if (k) m.body += " .,;:"[rng() % 5];
            m.body += pieces[rng() % std::size(pieces)];
        }
        m.ts = 1'700'000'000'000 + static_cast<int64_t>(rng() % 400) * 1000;  // many equal times
        m.deleted_ts = i % 53 == 0 ? 7 : 0;
        add_message(t, m);
    }
    exec("COMMIT");
    ASSERT_TRUE(store->set_setting("fts_synced_v2", "1").ok());
    ASSERT_TRUE(store->ensure_fts().ok());
    const char* const words[] = {"d", "di", "din", "dinner", "he", "hel", "hell", "hello", "fi", "fin", "fine",
                                 "do", "don", "dont", "o", "st", "stra", "is", "ist", "σι", "σίσυφος", "x", "4",
                                 "45", "4567", "67", "to", "tok", "東京", "ae", "aero", "ærø", "na", "nai", "naive",
                                 "fr", "fri", "frid", "smi", "sm", "tab", "new", "a", "b", "zz", "helo", "fridya"};
    for (const char* w : words)
        for (uint32_t limit : {2000u, 3000u, 50u, 4u}) {
            auto got = velmo_core::store::search_thread_ids(*store, w, limit);
            ASSERT_TRUE(got.ok()) << w;
            auto rows = store->search_messages(w, velmo_core::SearchFilter{}, limit);
            ASSERT_TRUE(rows.ok()) << w;
            std::unordered_set<int64_t> want;
            for (const auto& r : *rows) want.insert(r.thread_id);
            EXPECT_EQ(*got, want) << w << " limit " << limit;
        }
}

// What the store's notes say changed since a mark, for each kind of write: the tables and
// the messages and conversations by id; everything for what they cannot account for.
TEST_F(Finder, WritesAreNotedByTable) {
    using velmo_core::store::Table;
    using velmo_core::store::bit;
    const int64_t t = add_thread("+15550000001", "", 1000, {{"+15550000001", "+1 555 000 0001"}});
    const int64_t m = add_message(t, "hello", 1000);
    // A phone's batch of one new message in the conversation: the index's trigger is taken
    // out for the batch and put back as it was.
    auto phone_batch = [&](int64_t r) {
        velmo_core::sync::SyncMsg msg;
        msg.r = r;
        msg.addrs = {"+15550000001"};
        msg.body = "from the phone";
        msg.ts = 5000 + r;
        msg.st = "received";
        std::vector<velmo_core::sync::SyncEv> evs;
        evs.push_back(velmo_core::sync::SyncEv{velmo_core::sync::SyncEv::Up{std::move(msg)}});
        auto out = store->apply_batch("a1a1a1a1a1a1a1a1", evs, 9000);
        ASSERT_TRUE(out.ok()) << out.error().message;
        ASSERT_EQ(out->size(), 1u);
        ASSERT_EQ((*out)[0].thread_id, t);
    };
    struct Case {
        const char* what;
        std::function<void()> write;
        bool everything;
        uint32_t tables;
        std::vector<int64_t> messages, threads;
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}, false, 0, {}, {}},
        {"a setting", [&] { ASSERT_TRUE(store->set_setting("k", "v").ok()); }, false, bit(Table::kSettings), {}, {}},
        {"a message's flag", [&] { exec(fmt::format("UPDATE messages SET starred=1 WHERE id={}", m)); }, false,
         bit(Table::kMessages), {m}, {}},
        {"a conversation", [&] { exec(fmt::format("UPDATE threads SET pinned=1 WHERE id={}", t)); }, false,
         bit(Table::kThreads), {}, {t}},
        {"a new message", [&] { add_message(t, "again", 2000); }, false, bit(Table::kMessages) | bit(Table::kIndex),
         {m + 1}, {}},
        {"a phone's batch", [&] { phone_batch(1); }, false, bit(Table::kMessages) | bit(Table::kThreads) | bit(Table::kIndex),
         {m + 2}, {t}},
        {"a phone's batch and a new table", [&] {
             exec("BEGIN");
             phone_batch(2);
             exec("CREATE TABLE extra_in_batch(x)");
             exec("COMMIT");
         }, true, 0, {}, {}},
        // The batch's moves of the schema undone by a savepoint that wrote no row, and then
        // another change of the schema by as many versions.
        {"a phone's batch undone, then a new table", [&] {
             exec("BEGIN");
             ASSERT_TRUE(store->set_setting("k", "x").ok());
             {
                 auto sp = velmo_core::sqlite::Savepoint::begin(store->db, "outer");
                 ASSERT_TRUE(sp.ok());
                 ASSERT_TRUE(store->apply_batch("a1a1a1a1a1a1a1a1", {}, 9000).ok());
                 sp->rollback();
             }
             exec("CREATE TABLE extra_after_undo(x)");
             exec("CREATE TABLE extra_after_undo2(x)");
             exec("COMMIT");
         }, true, 0, {}, {}},
        {"a name (a table without row ids)", [&] { exec("INSERT INTO sync_names(address_norm,name) VALUES('+1','A')"); },
         false, bit(Table::kNames), {}, {}},
        {"every name (a DELETE without WHERE)", [&] { exec("DELETE FROM sync_names"); }, false, bit(Table::kNames), {}, {}},
        {"a blocked number and a member", [&] {
             exec("INSERT INTO blocked(address_norm) VALUES('+2')");
             exec(fmt::format("INSERT INTO thread_members(thread_id,address_norm,address_raw) VALUES({},'+3','+3')", t));
         }, false, bit(Table::kBlocked) | bit(Table::kMembers), {}, {}},
        {"a rolled-back transaction", [&] {
             exec("BEGIN");
             exec(fmt::format("UPDATE messages SET starred=0 WHERE id={}", m));
             exec("ROLLBACK");
         }, true, 0, {}, {}},
        {"another connection's write", [&] {
             auto other = velmo_core::Store::open(dir_ / "replica.db");
             ASSERT_TRUE(other.ok());
             ASSERT_TRUE(other->store.set_setting("k", "w").ok());
         }, true, 0, {}, {}},
        {"a new schema", [&] { exec("CREATE TABLE extra(x)"); }, true, 0, {}, {}},
    };
    for (const auto& c : cases) {
        auto mark = velmo_core::store::change_mark(*store);
        ASSERT_TRUE(mark.ok());
        c.write();
        auto got = velmo_core::store::changes_since(*store, *mark);
        ASSERT_TRUE(got.ok()) << c.what;
        EXPECT_EQ(got->everything, c.everything) << c.what;
        if (c.everything) continue;
        EXPECT_EQ(got->tables & ~bit(Table::kOther), c.tables) << c.what;
        if (got->tables & bit(Table::kMessages)) {
            EXPECT_TRUE(got->messages_known) << c.what;
            EXPECT_EQ(got->messages, c.messages) << c.what;
        }
        if (got->tables & bit(Table::kThreads)) {
            EXPECT_TRUE(got->threads_known) << c.what;
            EXPECT_EQ(got->threads, c.threads) << c.what;
        }
    }
    // The index's writes: the messages it took in when that is all it did (the spelling
    // step adds them to its vocabulary), else not known.
    struct IndexCase {
        const char* what;
        std::function<std::vector<int64_t>()> write;  // gives the messages taken in
        bool only;
    };
    auto add = [&](const char* body, int64_t ts) { return add_message(t, body, ts); };
    const std::vector<IndexCase> index_cases = {
        {"two new messages", [&] { return std::vector<int64_t>{add("one", 3000), add("two", 3001)}; }, true},
        {"a new message and a flag", [&] {
             const int64_t n = add("three", 3002);
             exec(fmt::format("UPDATE messages SET starred=1 WHERE id={}", n));
             return std::vector<int64_t>{n};
         }, true},
        {"a message deleted", [&] {
             exec(fmt::format("DELETE FROM messages WHERE id={}", m));
             return std::vector<int64_t>{};
         }, false},
        {"a new message, another deleted", [&] {
             const int64_t n = add("four", 3003);
             EXPECT_TRUE(store->delete_message(n - 1).ok());
             return std::vector<int64_t>{n};
         }, false},
        {"a body moved in the index", [&] {
             const int64_t n = add("five", 3004);
             EXPECT_TRUE(store->reindex_message_body(n, "five", "six").ok());
             exec(fmt::format("UPDATE messages SET body='six' WHERE id={}", n));
             return std::vector<int64_t>{n};
         }, false},
        {"the index rebuilt", [&] {
             EXPECT_TRUE(store->ensure_fts().ok());
             return std::vector<int64_t>{};
         }, false},
        {"the index merged", [&] {
             exec("INSERT INTO fts_messages(fts_messages) VALUES('optimize')");
             return std::vector<int64_t>{};
         }, false},
    };
    for (const auto& c : index_cases) {
        auto mark = velmo_core::store::change_mark(*store);
        ASSERT_TRUE(mark.ok());
        const std::vector<int64_t> taken = c.write();
        auto got = velmo_core::store::changes_since(*store, *mark);
        ASSERT_TRUE(got.ok()) << c.what;
        if (got->everything) {  // a merge may count as everything
            EXPECT_FALSE(c.only) << c.what;
            continue;
        }
        EXPECT_TRUE(got->tables & bit(Table::kIndex)) << c.what;
        EXPECT_EQ(got->indexed_only, c.only) << c.what;
        if (c.only) {
            EXPECT_EQ(got->indexed, taken) << c.what;
        }
    }

    // Past their bound the notes no longer name every conversation written: not known, so
    // all of them count.
    auto mark = velmo_core::store::change_mark(*store);
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
         "INSERT INTO threads(key,title,created_ts,last_ts) SELECT 'many'||i,'',0,0 FROM n");
    auto got = velmo_core::store::changes_since(*store, *mark);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->everything);
    EXPECT_FALSE(got->threads_known);
}

namespace {

// Counts the rows the connection's statements step through in full scans of a table (the
// message search's scans of the bodies read every live message so).
struct ScanCounter {
    int64_t rows = 0;
    static int traced(unsigned, void* self, void* stmt, void*) {
        static_cast<ScanCounter*>(self)->rows +=
            sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
        return 0;
    }
    void watch(sqlite3* db) { ASSERT_EQ(sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &ScanCounter::traced, this), SQLITE_OK); }
};

// A read called off (the page has moved past its search) ends at its next step: called off
// before it begins, the scan of the bodies reads none of them and the finder's answer is the
// call-off's error; called off on the way, it stops before the end. The same read with no
// call-off set reads every body.
TEST_F(Finder, AReadCalledOffEndsAtItsNextStep) {
    const int64_t t0 = now();
    exec("BEGIN");
    for (int t = 0; t < 40; ++t) {
        const std::string norm = fmt::format("+1555{:07d}", t);
        const int64_t thread = add_thread(norm, fmt::format("Title {}", t), t0 - t, {{norm, norm}});
        for (int i = 0; i < 50; ++i) add_message(thread, fmt::format("plain words 東京{} {}", i % 3, i), t0 - t * 100 - i);
    }
    exec("COMMIT");
    const int64_t bodies = q("SELECT count(*) FROM messages");
    ScanCounter counter;
    counter.watch(store->db.raw());
    auto scan = [&]() {
        store->scan_cache.reset();
        counter.rows = 0;
        return velmo_core::store::scan_for_words(*store, {"東京1", "東京2"}, 2000);
    };
    {
        velmo_core::store::CallOff off([] { return true; }, 0);
        velmo_core::store::CallOffScope scope(*store, off);
        auto r = scan();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().primary_code(), SQLITE_INTERRUPT);
        EXPECT_EQ(counter.rows, 0);
        auto found = store->find_threads("東京1 plain", 200);
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error().primary_code(), SQLITE_INTERRUPT);
    }
    {
        int asks = 0;
        velmo_core::store::CallOff off([&] { return ++asks > 3; }, 0);
        velmo_core::store::CallOffScope scope(*store, off);
        auto r = scan();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().primary_code(), SQLITE_INTERRUPT);
        EXPECT_LT(counter.rows, bodies / 2) << "rows read before the read ended";
    }
    auto r = scan();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_GE(counter.rows, bodies - 1);
    EXPECT_FALSE((*r)[0].empty());
}

}  // namespace

// A query of the box's whole 200 characters reads the bodies a bounded number of times: a
// word typed again is looked for once, and of the words that only a scan of every body finds
// (Chinese, Japanese and Korean script, which the index does not split) the first eight
// distinct ones, all in one scan. The others find nothing in the messages, and the answer for
// a word repeated holds the conversations of the word alone. What a scan found is kept while
// the store stays the same: the same words again read no body.
TEST_F(Finder, ALongQueryScansTheBodiesABoundedNumberOfTimes) {
    const int64_t t0 = now();
    const char* const cjk[] = {"東京", "会議", "明日", "電話", "今日", "天気", "週末", "友達", "新幹線", "日本語"};
    exec("BEGIN");
    for (int t = 0; t < 40; ++t) {
        const std::string norm = fmt::format("+1555{:07d}", t);
        const int64_t thread = add_thread(norm, fmt::format("Title {}", t), t0 - t, {{norm, norm}});
        for (int i = 0; i < 10; ++i)
            add_message(thread, fmt::format("plain words {} {}", cjk[(t + i) % std::size(cjk)], i), t0 - t * 100 - i);
    }
    exec("COMMIT");
    const int64_t bodies = q("SELECT count(*) FROM messages");
    ASSERT_TRUE(store->find_threads("plain", 200).ok());  // what any first search builds
    ScanCounter counter;
    counter.watch(store->db.raw());

    auto scans = [&](const std::string& query, bool kept) {
        if (!kept) store->scan_cache.reset();
        counter.rows = 0;
        auto found = store->find_threads(query, 200);
        EXPECT_TRUE(found.ok()) << query;
        std::set<int64_t> threads;
        if (found.ok())
            for (const auto& m : *found) threads.insert(m.summary.id);
        return std::pair{static_cast<double>(counter.rows) / static_cast<double>(bodies), threads};
    };
    std::string repeated;
    while (velmo_core::text::char_count(repeated) + 3 <= 200) repeated += repeated.empty() ? "東京" : " 東京";
    // A scan reads each body once.
    const auto [once, alone] = scans("東京", false);
    EXPECT_LE(once, 1.5);
    EXPECT_GE(once, 0.99);  // a scan steps from one row to the next
    EXPECT_FALSE(alone.empty());
    const auto [again, with_repeats] = scans(repeated, false);
    EXPECT_EQ(again, once) << "rows read per body: " << again << " for the word repeated";
    EXPECT_EQ(with_repeats, alone);
    const auto [kept, kept_threads] = scans(repeated, true);
    EXPECT_EQ(kept, 0.0) << "rows read per body for the words kept";
    EXPECT_EQ(kept_threads, alone);

    std::string distinct;
    for (int i = 0; velmo_core::text::char_count(distinct) < 190; ++i)
        distinct += fmt::format("{}{} ", cjk[i % std::size(cjk)], i);
    const auto [many, none] = scans(distinct, false);
    EXPECT_EQ(many, once) << "rows read per body for eight words";
    EXPECT_TRUE(none.empty());  // no conversation holds all the words
}
