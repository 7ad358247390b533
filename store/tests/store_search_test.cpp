// Message search: the plan a query becomes, the SQL, the filters, the ranking, spelling
// alternatives, the one-time index rebuild and the retry; and the search index upkeep.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "core/lexicon.hpp"
#include "core/text.hpp"
#include "store/store_search.hpp"
#include "store/tests/seed_db.hpp"

namespace store = velmo_core::store;
using velmo_core::MessageRow;
using velmo_core::SearchFilter;
using velmo_core::SearchPlan;

namespace {

struct PlanCase {
    std::string query;
    std::string match_expr;
    std::vector<std::string> like_terms;
    std::vector<std::string> words;
    std::vector<std::string> phrases;
};

}  // namespace

TEST(SearchPlan, QueriesBecomeTerms) {
    const std::string a195(195, 'a');
    const std::vector<PlanCase> cases = {
        {"tom \"big bus\" x", "\"tom\"* \"big bus\" \"x\"", {}, {"tom", "x"}, {"\"big bus\""}},
        {"\"big bus", "\"big bus\"", {}, {}, {"\"big bus\""}},
        {"\"\"", "", {}, {}, {}},
        {"\"   \"", "", {}, {}, {}},
        {"a", "\"a\"", {}, {"a"}, {}},
        {"ab", "\"ab\"*", {}, {"ab"}, {}},
        {"he\"llo", "\"hello\"*", {}, {"hello"}, {}},
        {"!!! ...", "", {}, {}, {}},
        {"東京 tower", "\"tower\"*", {"東京"}, {"tower"}, {}},
        {"東京", "", {"東京"}, {}, {}},
        {"\"東京 タワー\" x", "\"x\"", {"東京 タワー"}, {"x"}, {}},
        {"\" !? \" ok", "\"ok\"*", {}, {"ok"}, {}},
        {"red\tbus\nstop", "\"red\"* \"bus\"* \"stop\"*", {}, {"red", "bus", "stop"}, {}},
        {"red\u0085bus\u009fcar\x7f" "van", "\"red\"* \"bus\"* \"car\"* \"van\"*", {}, {"red", "bus", "car", "van"}, {}},
        {"red\u3000bus", "\"red\"* \"bus\"*", {}, {"red", "bus"}, {}},
        {"  Tom   x  ", "\"Tom\"* \"x\"", {}, {"Tom", "x"}, {}},
        {"é", "\"é\"", {}, {"é"}, {}},
        // Nine words give eight terms; CJK words do not count towards the eight.
        {"w1 w2 w3 w4 w5 w6 w7 w8 w9", "\"w1\"* \"w2\"* \"w3\"* \"w4\"* \"w5\"* \"w6\"* \"w7\"* \"w8\"*", {},
         {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8"}, {}},
        {"東 w1 w2 w3 w4 w5 w6 w7 京 w8 w9", "\"w1\"* \"w2\"* \"w3\"* \"w4\"* \"w5\"* \"w6\"* \"w7\"* \"w8\"*", {"東", "京"},
         {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8"}, {}},
    };
    for (const auto& c : cases) {
        SearchPlan p = store::plan_search(c.query);
        EXPECT_EQ(p.match_expr, c.match_expr) << c.query;
        EXPECT_EQ(p.like_terms, c.like_terms) << c.query;
        EXPECT_EQ(p.words, c.words) << c.query;
        EXPECT_EQ(p.phrases, c.phrases) << c.query;
        EXPECT_EQ(p.table, "") << c.query;
    }
    // 250 characters: only the first 200 are looked at; the word that runs over the cut is cut.
    SearchPlan p = store::plan_search(a195 + " bcdefghijklmnopqrstuvwxyz0123456789" + std::string(14, 'z'));
    EXPECT_EQ(p.match_expr, "\"" + a195 + "\"* \"bcde\"*");
    EXPECT_EQ(p.words, (std::vector<std::string>{a195, "bcde"}));
    // Characters are counted, not bytes.
    p = store::plan_search(std::string(199, 'a') + "\u00e9\u00e9\u00e9");
    EXPECT_EQ(p.words, (std::vector<std::string>{std::string(199, 'a') + "\u00e9"}));
}

TEST(SearchPlan, LikePatternsEscapeTheirWildcards) {
    EXPECT_EQ(store::like_pattern("東京"), "%東京%");
    EXPECT_EQ(store::like_pattern("東京_50%"), "%東京\\_50\\%%");
    EXPECT_EQ(store::like_pattern("a\\b"), "%a\\\\b%");
}

TEST(SearchPlan, InsideVariant) {
    SearchPlan p = store::inside_plan(store::plan_search("ab Abc \"Big Bus\" 東京"));
    EXPECT_EQ(p.like_terms, (std::vector<std::string>{"東京", "ab"}));
    EXPECT_EQ(p.match_expr, "\"abc\" AND \"big bus\"");
    EXPECT_EQ(p.table, "fts_inside");
    EXPECT_EQ(p.words, (std::vector<std::string>{"ab", "Abc"}));
    EXPECT_EQ(p.phrases, (std::vector<std::string>{"\"Big Bus\""}));
}

TEST(SearchPlan, SqlText) {
    const std::string cols =
        "m.id,m.thread_id,m.direction,m.status,m.address_norm,m.body,m.ts,m.read,m.sub_id,m.provider_id,"
        "m.channel,m.fail_reason,m.starred,m.deleted_ts";
    SearchFilter all;
    all.thread_id = 7;
    all.unread = true;
    all.starred = true;
    all.has_parts = true;
    all.direction = 1;
    all.since_ts = 10;
    all.until_ts = 20;
    all.members = {"+1 555", "+2"};
    all.category = "otp";
    SearchPlan fts = store::plan_search("tower 東京");
    EXPECT_EQ(store::search_sql(fts, all),
              "SELECT " + cols + " FROM fts_messages CROSS JOIN messages m ON m.id=fts_messages.rowid "
              "WHERE +m.deleted_ts=0 AND m.thread_id NOT IN (" + std::string(store::kHiddenThreads) + ") AND "
              "fts_messages MATCH ? AND m.body LIKE ? ESCAPE '\\' AND +m.thread_id=? AND +m.direction=0 AND "
              "+m.read=0 AND +m.starred=1 AND EXISTS(SELECT 1 FROM parts p WHERE p.message_id=m.id) AND "
              "+m.direction=? AND +m.ts>=? AND +m.ts<=? AND m.thread_id IN (SELECT tm.thread_id FROM "
              "thread_members tm WHERE tm.address_norm IN (?,?)) AND m.thread_id IN (SELECT id FROM threads "
              "WHERE category=?) ORDER BY m.ts DESC LIMIT ?");
    SearchPlan plain = store::plan_search("東京");
    SearchFilter one;
    one.thread_id = 3;
    EXPECT_EQ(store::search_sql(plain, one),
              "SELECT " + cols + " FROM messages m WHERE m.deleted_ts=0 AND m.thread_id NOT IN (" +
                  std::string(store::kHiddenThreads) +
                  ") AND m.body LIKE ? ESCAPE '\\' AND m.thread_id=? ORDER BY m.ts DESC LIMIT ?");
    SearchPlan inside = store::inside_plan(store::plan_search("abc"));
    EXPECT_NE(store::search_sql(inside, SearchFilter{}).find("FROM fts_inside CROSS JOIN messages m ON m.id=fts_inside.rowid"),
              std::string::npos);
}

namespace {

class Search : public velmo_test::SeededStore {
protected:
    // Every statement text the connection runs, with bound values filled in.
    void trace() {
        sqlite3_trace_v2(store->db.raw(), SQLITE_TRACE_STMT, &Search::on_stmt, this);
    }
    static int on_stmt(unsigned, void* self, void* p, void*) {
        auto* me = static_cast<Search*>(self);
        char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
        if (sql) {
            me->statements.emplace_back(sql);
            if (me->fail_next_search && me->statements.back().find("CROSS JOIN messages") != std::string::npos) {
                me->fail_next_search = false;
                me->armed = true;
            }
        }
        sqlite3_free(sql);
        return 0;
    }
    // Makes the next search query fail once with SQLITE_INTERRUPT.
    void fail_one_search() {
        trace();
        fail_next_search = true;
        sqlite3_progress_handler(store->db.raw(), 1, [](void* self) {
            auto* me = static_cast<Search*>(self);
            if (!me->armed) return 0;
            me->armed = false;
            return 1;
        }, this);
    }
    void stop_failing() { sqlite3_progress_handler(store->db.raw(), 0, nullptr, nullptr); }
    static int deny_index_writes(void*, int op, const char* a, const char*, const char*, const char*) {
        return op == SQLITE_INSERT && a && std::string_view(a) == "fts_messages" ? SQLITE_DENY : SQLITE_OK;
    }
    int count_of(std::string_view needle) const {
        return static_cast<int>(std::count_if(statements.begin(), statements.end(),
                                              [&](const std::string& s) { return s.find(needle) != std::string::npos; }));
    }
    // Statements with both texts: the search's queries ("CROSS JOIN messages") and the
    // widening's look at the index for rows beyond those found ("SELECT rowid FROM").
    int count_of(std::string_view a, std::string_view b) const {
        return static_cast<int>(std::count_if(statements.begin(), statements.end(), [&](const std::string& s) {
            return s.find(a) != std::string::npos && s.find(b) != std::string::npos;
        }));
    }
    int queries_with(std::string_view needle) const { return count_of("CROSS JOIN messages", needle); }
    int looks_with(std::string_view needle) const { return count_of("SELECT rowid FROM fts_messages", needle); }
    int rebuilds() const { return count_of("INSERT INTO fts_messages(fts_messages) VALUES('rebuild')"); }
    int inside_rebuilds() const { return count_of("INSERT INTO fts_inside(fts_inside) VALUES('rebuild')"); }

    std::vector<std::string> bodies(std::string_view q, const SearchFilter& f = {}, uint32_t limit = 50) {
        auto r = store->search_messages(q, f, limit);
        EXPECT_TRUE(r.ok()) << r.error().message;
        std::vector<std::string> out;
        if (r.ok())
            for (auto& m : *r) out.push_back(m.body);
        return out;
    }
    static SearchFilter exact() {
        SearchFilter f;
        f.exact = true;
        return f;
    }
    void make_inside_table() {
        exec("CREATE VIRTUAL TABLE fts_inside USING fts5(body, content='messages', content_rowid='id', tokenize='trigram')");
    }

    std::vector<std::string> statements;
    bool fail_next_search = false;
    bool armed = false;
};

using Strings = std::vector<std::string>;

}  // namespace

TEST_F(Search, HiddenAndDeletedAreNeverReturned) {
    int64_t t = add_thread("+1", "A", 1);
    int64_t hidden = add_thread("+2", "B", 1, {}, true);
    add_message(t, "lunch today", 100);
    add_message(hidden, "lunch hidden", 200);
    Msg trashed;
    trashed.body = "lunch trashed";
    trashed.ts = 300;
    trashed.deleted_ts = 5;
    add_message(t, trashed);
    EXPECT_EQ(bodies("lunch"), Strings{"lunch today"});
    EXPECT_EQ(bodies(""), Strings{"lunch today"});
    EXPECT_EQ(bodies("!!! ..."), Strings{"lunch today"});
}

// The hidden conversations are exactly those with hidden=1, whatever their archive flag
// holds, and are found through the index rather than by visiting every conversation.
TEST_F(Search, HiddenConversationsThroughTheIndex) {
    exec("INSERT INTO threads(key,archived,hidden) VALUES ('a',-1,1),('b',0,1),('c',0.5,1),('d',1,1),('e',2,1),"
         "('f','x',1),('g',x'00',1),('h',1.0,1),('i','1',1),('j',-1,0),('k',0,0),('l',1,0),('m','x',0),"
         "('n',0,'1'),('o',1,1.0),('p',7,2)");
    EXPECT_EQ(dump(std::string("SELECT id FROM (") + std::string(store::kHiddenThreads) + ") ORDER BY id"),
              dump("SELECT id FROM threads WHERE hidden=1 ORDER BY id"));
    EXPECT_EQ(dump(std::string("EXPLAIN QUERY PLAN ") + std::string(store::kHiddenThreads)).find("SCAN"),
              std::string::npos);
    int64_t odd = q("SELECT id FROM threads WHERE key='f'");
    add_message(odd, "lunch in an oddly archived hidden conversation", 100);
    add_message(q("SELECT id FROM threads WHERE key='m'"), "lunch visible", 50);
    EXPECT_EQ(bodies("lunch"), Strings{"lunch visible"});
}

TEST_F(Search, NoWordsGivesNewestFirstUpToTheLimit) {
    int64_t t = add_thread("+1", "A", 1);
    for (int i = 0; i < 5; ++i) add_message(t, "m" + std::to_string(i), 100 + i);
    EXPECT_EQ(bodies("", {}, 3), (Strings{"m4", "m3", "m2"}));
}

TEST_F(Search, Filters) {
    const std::string na = store::normalize_address("+1 555 0001", ""), nb = store::normalize_address("+1 555 0002", "");
    int64_t a = add_thread(na, "A", 1, {{na, "+1 555 0001"}}, false, false, "personal");
    int64_t b = add_thread(nb, "B", 1, {{nb, "+1 555 0002"}}, false, false, "otp");
    Msg m;
    m.body = "code one"; m.ts = 100; m.direction = 0; m.read = 0;
    int64_t unread_in = add_message(a, m);
    m.body = "code two"; m.ts = 200; m.direction = 1; m.read = 1; m.starred = 1;
    int64_t starred_out = add_message(a, m);
    m.body = "code three"; m.ts = 300; m.direction = 0; m.read = 1; m.starred = 0;
    int64_t in_b = add_message(b, m);
    exec("INSERT INTO parts(message_id,mime,path) VALUES(" + std::to_string(in_b) + ",'image/png','x')");
    (void)unread_in;
    (void)starred_out;

    auto run = [&](SearchFilter f) {
        f.exact = true;
        return bodies("code", f);
    };
    SearchFilter f;
    EXPECT_EQ(run(f), (Strings{"code three", "code two", "code one"}));
    f = {}; f.thread_id = a;
    EXPECT_EQ(run(f), (Strings{"code two", "code one"}));
    f = {}; f.unread = true;
    EXPECT_EQ(run(f), (Strings{"code one"}));
    f = {}; f.starred = true;
    EXPECT_EQ(run(f), (Strings{"code two"}));
    f = {}; f.has_parts = true;
    EXPECT_EQ(run(f), (Strings{"code three"}));
    f = {}; f.direction = 1;
    EXPECT_EQ(run(f), (Strings{"code two"}));
    f = {}; f.since_ts = 200;
    EXPECT_EQ(run(f), (Strings{"code three", "code two"}));
    f = {}; f.until_ts = 200;
    EXPECT_EQ(run(f), (Strings{"code two", "code one"}));
    f = {}; f.members = {"+1 (555) 000-2", "nobody"};
    EXPECT_EQ(run(f), (Strings{"code three"}));
    f = {}; f.category = "otp";
    EXPECT_EQ(run(f), (Strings{"code three"}));
    // The same filters in plain mode (a CJK-only query).
    add_message(b, "東京 code", 400);
    f = {}; f.category = "otp";
    EXPECT_EQ(run(f), (Strings{"東京 code", "code three"}));
    f.since_ts = 350;
    f.exact = true;
    EXPECT_EQ(bodies("東京", f), (Strings{"東京 code"}));
}

TEST_F(Search, CjkWordsMatchWithLike) {
    int64_t t = add_thread("+1", "A", 1);
    add_message(t, "東京 tower trip", 100);
    add_message(t, "tower only", 200);
    add_message(t, "東京 only", 300);
    add_message(t, "東京_50% off", 400);
    add_message(t, "東京X50Y off", 500);
    EXPECT_EQ(bodies("東京 tower", exact()), Strings{"東京 tower trip"});
    EXPECT_EQ(bodies("東京_50%", exact()), Strings{"東京_50% off"});
}

// Several words that only a scan of the bodies finds, read in one scan: each word's rows are
// exactly those of its own search, in its order, with many equal times, hidden conversations,
// deleted messages, LIKE's special characters, ASCII letters in any case, and a limit that
// some words reach and others do not.
TEST_F(Search, OneScanForManyWordsGivesEachWordsSearch) {
    std::mt19937_64 rng(4242);
    const char* const pieces[] = {"東京", "東京タワー", "会議", "会議室", "東京_50%", "東京X50Y", "明日", "tokyo",
                                  "Tokyo", "日本語", "ありがとう", "plain"};
    std::vector<int64_t> threads;
    for (int t = 0; t < 30; ++t) threads.push_back(add_thread(fmt::format("+{}", t), "T", 1, {}, t % 11 == 3));
    exec("BEGIN");
    for (int i = 0; i < 3000; ++i) {
        Msg m;
        for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k)
            m.body += std::string(k ? " " : "") + pieces[rng() % std::size(pieces)];
        m.ts = 1000 + static_cast<int64_t>(rng() % 200);  // many equal times
        m.deleted_ts = i % 29 == 0 ? 5 : 0;
        add_message(threads[rng() % threads.size()], m);
    }
    // Bodies that are not UTF-8, which SQLite reads character by character as LIKE does: 東
    // written in four bytes, a character running on over a stray continuation byte, a lead
    // byte cut short, text after a NUL (which LIKE does not read), and ASCII in upper case.
    const std::string overlong_east = "\xF0\x86\x9D\xB1";  // U+6771 in four bytes
    for (const std::string& body :
         {overlong_east + "京 a", std::string("東京\x80 b"), std::string("東京\x80 東京 c"), std::string("\xE6\x9D 京 d"),
          std::string("e \xE6\x9D\xB1\xE4\xBA"), std::string("f\0東京", 8), std::string("日本語TOKYO g"),
          std::string("\xC0\xAF 明日 h"), std::string("\xED\xA0\x80 会議室 i")}) {
        Msg m;
        m.body = body;
        m.ts = 1100;
        add_message(threads[0], m);
    }
    exec("COMMIT");
    const std::vector<std::string> words = {"東京", "会議室", "東京_50%", "明日", "日本語tokyo", "ありがとう", "鳥居",
                                            "京X50y", "東京"};
    // Read afresh, and from what the scan before kept.
    for (uint32_t limit : {2000u, 100u, 3u, 0u, 3u, 100u, 2000u}) {
        if (limit == 2000u && store->scan_cache) store->scan_cache.reset();
        auto together = store::scan_for_words(*store, words, limit);
        ASSERT_TRUE(together.ok()) << together.error().message;
        ASSERT_EQ(together->size(), words.size());
        for (std::size_t k = 0; k < words.size(); ++k) {
            auto alone = store->search_messages(words[k], SearchFilter{}, limit);
            ASSERT_TRUE(alone.ok());
            std::vector<int64_t> want, got;
            for (const auto& r : *alone) want.push_back(r.id);
            for (const auto& r : (*together)[k]) got.push_back(r.id);
            EXPECT_EQ(got, want) << words[k] << " limit " << limit;
            if (!got.empty()) {
                EXPECT_EQ((*together)[k].front().body, alone->front().body);
            }
        }
    }
}

// The ranking example: 'red bus' over four bodies, rows of equal score newest first.
TEST_F(Search, RankingByHowWellTheBodyHoldsTheWords) {
    int64_t t = add_thread("+1", "A", 1);
    add_message(t, "red bus here", 100);
    add_message(t, "the red buses", 400);
    add_message(t, "bus red", 200);
    add_message(t, "redbus", 300);
    add_message(t, "red bus again", 50);
    add_message(t, "Bus RED", 500);

    // "redbus" is not matched by the full-text query ("bus" is not a token prefix in it).
    EXPECT_EQ(bodies("red bus", exact()), (Strings{"red bus here", "red bus again", "Bus RED", "bus red", "the red buses"}));

    // The scoring itself, over rows the SQL might give in any order.
    auto row = [](std::string body, int64_t ts) {
        MessageRow r;
        r.body = std::move(body);
        r.ts = ts;
        return r;
    };
    std::vector<MessageRow> rs = {row("redbus", 400), row("the red buses", 300), row("bus red", 200),
                                  row("red bus here", 100), row("bus red", 50)};
    store::rank_rows(rs, {"red", "bus"}, {});
    Strings order;
    for (auto& r : rs) order.push_back(r.body + "@" + std::to_string(r.ts));
    EXPECT_EQ(order, (Strings{"red bus here@100", "bus red@200", "bus red@50", "the red buses@300", "redbus@400"}));

    // Phrases add one each; a single row or no words keeps the SQL order.
    std::vector<MessageRow> ph = {row("a big bus", 2), row("big red bus", 1)};
    store::rank_rows(ph, {}, {"\"Red Bus\""});
    EXPECT_EQ(ph[0].body, "big red bus");
    std::vector<MessageRow> keep = {row("x", 1), row("red", 2)};
    store::rank_rows(keep, {}, {});
    EXPECT_EQ(keep[0].body, "x");
    // A body without tokens: level 1 when it contains the word.
    std::vector<MessageRow> none = {row("!!", 2), row("?", 1)};
    store::rank_rows(none, {"!"}, {});
    EXPECT_EQ(none[0].body, "!!");
}

// The levels of the search over an ASCII body are those of walking its tokens: a table of
// edge cases, then seeded bodies and words from a small alphabet that makes every level common.
TEST(SearchRank, AsciiLevelsAreThoseOfTheTokenWalk) {
    auto both = [](std::string_view body, const std::vector<std::string>& words) {
        std::vector<int> fast, plain;
        store::ascii_word_levels(body, words, fast);
        store::word_levels(body, words, plain);
        EXPECT_EQ(fast, plain) << "body [" << body << "]";
        return fast;
    };
    EXPECT_EQ(both("red bus here", {"red", "bus", "he", "us", "x"}), (std::vector<int>{3, 3, 2, 1, 0}));
    EXPECT_EQ(both("redbus red", {"red"}), std::vector<int>{3});
    EXPECT_EQ(both("ered redo", {"red"}), std::vector<int>{2});
    EXPECT_EQ(both("e-mail mail", {"e-mail", "mail", "-"}), (std::vector<int>{1, 3, 1}));
    EXPECT_EQ(both("!!", {"!"}), std::vector<int>{1});
    EXPECT_EQ(both("", {"a"}), std::vector<int>{0});
    EXPECT_EQ(both("cafe", {"caf\xc3\xa9"}), std::vector<int>{0});
    std::mt19937 rng(7);
    const std::string alphabet = "ab1 -.'";
    auto text = [&](std::size_t max) {
        std::string t(rng() % (max + 1), ' ');
        for (char& c : t) c = alphabet[rng() % alphabet.size()];
        return t;
    };
    for (int i = 0; i < 4000; ++i) {
        std::vector<std::string> words;
        for (std::size_t n = 1 + rng() % 3; n > 0; --n) {
            std::string w = text(3);
            if (!w.empty()) words.push_back(std::move(w));
        }
        both(text(24), words);
    }
}

// A search writes nothing: while the index waits for its one rebuild (the mark absent) it is
// searched as it is, a failing query ends the search with its error, and neither rebuilds.
TEST_F(Search, SearchesNeverRebuildTheIndex) {
    exec("DELETE FROM settings WHERE k='fts_synced_v2'");
    int64_t t = add_thread("+1", "A", 1);
    int64_t id = add_message(t, "apple pie", 100);
    // A body changed behind the index's back: only a rebuild makes it searchable.
    exec("UPDATE messages SET body='banana split' WHERE id=" + std::to_string(id));
    trace();
    EXPECT_TRUE(bodies("banana", exact()).empty());
    EXPECT_EQ(bodies("apple", exact()), Strings{"banana split"});  // the index as it is
    auto per_thread = store->search_messages_per_thread("apple", {t}, 4);
    ASSERT_TRUE(per_thread.ok());
    ASSERT_EQ(per_thread->size(), 1u);
    EXPECT_EQ(per_thread->front().size(), 1u);
    EXPECT_FALSE(store->get_setting("fts_synced_v2")->has_value());

    fail_one_search();
    auto r = store->search_messages("apple", exact(), 10);
    stop_failing();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().primary_code(), SQLITE_INTERRUPT);
    EXPECT_EQ(rebuilds(), 0);

    // The writer's one rebuild: then the bodies are searched as they are.
    auto rebuilt = store->ensure_fts_once();
    ASSERT_TRUE(rebuilt.ok());
    EXPECT_TRUE(*rebuilt);
    EXPECT_EQ(bodies("banana", exact()), Strings{"banana split"});
    EXPECT_EQ(*store->get_setting("fts_synced_v2"), std::optional<std::string>("1"));
    // Any stored value counts as done.
    exec("UPDATE settings SET v='0' WHERE k='fts_synced_v2'");
    rebuilt = store->ensure_fts_once();
    ASSERT_TRUE(rebuilt.ok());
    EXPECT_FALSE(*rebuilt);
    EXPECT_EQ(rebuilds(), 1);
}

// A damaged index: each search that fails on it ends with the index's error, writes nothing,
// and asks for a rebuild; the writer's next ensure_fts_once rebuilds it (the mark is present),
// and the searches find the messages again.
TEST_F(Search, FailingIndexAsksTheWriterForARebuild) {
    using Found = velmo_core::Result<std::size_t>;  // the rows a search found
    int64_t t = add_thread("+1", "A", 1);
    add_message(t, "the harbour lights", 100);
    add_message(t, "harbour at noon", 200);
    struct Case {
        const char* name;
        std::function<Found()> search;
    };
    // The per-conversation search reads the index for a phrase (a word alone it may find by
    // the bodies).
    const std::vector<Case> cases = {
        {"search_messages", [&]() -> Found {
             auto r = store->search_messages("harbour", {}, 10);
             if (!r) return std::move(r).error();
             return r->size();
         }},
        {"per conversation", [&]() -> Found {
             auto r = store->search_messages_per_thread("\"harbour\"", {t}, 4);
             if (!r) return std::move(r).error();
             return r->front().size();
         }},
    };
    ASSERT_TRUE(store->get_setting("fts_synced_v2")->has_value());
    int hooked = 0;
    store->index_repair->on_ask([&] { ++hooked; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooked = 0;
        // The index's term pages overwritten: its queries fail as damaged.
        exec("UPDATE fts_messages_data SET block=X'00' WHERE id>10");
        const int64_t changes = sqlite3_total_changes64(store->db.raw());
        Found failed = c.search();
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().primary_code(), SQLITE_CORRUPT);
        EXPECT_EQ(sqlite3_total_changes64(store->db.raw()), changes);  // nothing written
        EXPECT_EQ(hooked, 1);
        EXPECT_TRUE(store->index_repair->asked());

        // The writer's loop: one rebuild, then none while no search asks.
        auto rebuilt = store->ensure_fts_once();
        ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
        EXPECT_TRUE(*rebuilt);
        EXPECT_FALSE(store->index_repair->asked());
        Found found = c.search();
        ASSERT_TRUE(found.ok()) << found.error().message;
        EXPECT_EQ(*found, 2u);
        rebuilt = store->ensure_fts_once();
        ASSERT_TRUE(rebuilt.ok());
        EXPECT_FALSE(*rebuilt);
        EXPECT_EQ(hooked, 1);
    }
}

// A rebuild asked for that fails stays asked for: the loop's next try rebuilds.
TEST_F(Search, FailedAskedRebuildIsTriedAgain) {
    int64_t t = add_thread("+1", "A", 1);
    add_message(t, "apple pie", 100);
    store->index_repair->ask();
    sqlite3_set_authorizer(store->db.raw(), deny_index_writes, nullptr);
    auto r = store->ensure_fts_once();
    sqlite3_set_authorizer(store->db.raw(), nullptr, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(store->index_repair->asked());
    r = store->ensure_fts_once();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
    EXPECT_FALSE(store->index_repair->asked());
}

TEST_F(Search, FailedFirstRebuildLeavesTheMarkAbsent) {
    exec("DELETE FROM settings WHERE k='fts_synced_v2'");
    int64_t t = add_thread("+1", "A", 1);
    add_message(t, "apple pie", 100);
    sqlite3_set_authorizer(store->db.raw(), deny_index_writes, nullptr);
    auto r = store->ensure_fts_once();
    sqlite3_set_authorizer(store->db.raw(), nullptr, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().primary_code(), SQLITE_AUTH);
    EXPECT_FALSE(store->get_setting("fts_synced_v2")->has_value());
    r = store->ensure_fts_once();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
    EXPECT_TRUE(store->get_setting("fts_synced_v2")->has_value());
}

// Spelling alternatives: tried only when fewer than half the limit were found.
TEST_F(Search, WideningOnlyWhenFewRowsWereFound) {
    int64_t t = add_thread("+1", "A", 1);
    add_message(t, "see you tomorow", 100);
    add_message(t, "tomorrow then", 200);
    add_message(t, "tomorrow at 5", 300);
    add_message(t, "until tomorrows", 400);
    add_message(t, "nothing here", 500);
    trace();
    // One row found, limit 4: alternatives join; the first run's row stays, the total is 4 at most.
    Strings got = bodies("tomorow", {}, 4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(std::count(got.begin(), got.end(), "see you tomorow"), 1);
    // The index holds rows beyond the one found, so the widened query runs.
    EXPECT_EQ(looks_with("MATCH '(\"tomorow\"* OR \"tomorrow\" OR \"tomorrows\")'"), 1);
    EXPECT_EQ(queries_with("MATCH '(\"tomorow\"* OR \"tomorrow\" OR \"tomorrows\")'"), 1);
    EXPECT_EQ(queries_with("MATCH '("), 1);

    // With the exact flag, or two rows found out of 4, nothing is widened.
    EXPECT_EQ(bodies("tomorow", exact(), 4), Strings{"see you tomorow"});
    add_message(t, "tomorow again", 600);
    statements.clear();
    EXPECT_EQ(bodies("tomorow", {}, 4).size(), 2u);
    EXPECT_EQ(count_of("MATCH '("), 0);
    // With limit 3 the threshold is 1 row (3/2 rounded down): two rows found, none added.
    EXPECT_EQ(bodies("tomorow", {}, 3).size(), 2u);
    EXPECT_EQ(count_of("MATCH '("), 0);
    // With limit 1 one row is enough.
    EXPECT_EQ(bodies("tomorow", {}, 1).size(), 1u);
    EXPECT_EQ(count_of("MATCH '("), 0);
}

TEST_F(Search, AlternativesFromWordPicksLexiconAndIndex) {
    int64_t t = add_thread("+1", "A", 1);
    add_message(t, "the dog housed here", 100);
    add_message(t, "velmoz rocks", 200);
    add_message(t, "at the house", 300);
    trace();
    // A lexicon candidate the index holds: "house" (96). "housed" scores too low (78) ...
    EXPECT_EQ(bodies("hause", {}, 10), Strings{"at the house"});
    EXPECT_EQ(queries_with("MATCH '(\"hause\"* OR \"house\")'"), 1);
    // ... until the user picked it for that word (99).
    exec("INSERT INTO word_picks(typed,chosen,n) VALUES('hause','housed',2)");
    EXPECT_EQ(bodies("hause", {}, 10), (Strings{"at the house", "the dog housed here"}));
    EXPECT_EQ(queries_with("MATCH '(\"hause\"* OR \"housed\" OR \"house\")'"), 1);
    // A term only the index knows: velmos -> velmoz (s and z are keyboard neighbours).
    EXPECT_EQ(bodies("velmos", {}, 10), Strings{"velmoz rocks"});
    EXPECT_EQ(queries_with("MATCH '(\"velmos\"* OR \"velmoz\")'"), 1);
    // Words of fewer than three characters, and words after the third, get none.
    statements.clear();
    bodies("hu", {}, 10);
    bodies("a b c hause", {}, 10);
    EXPECT_EQ(count_of("MATCH '("), 0);
    EXPECT_EQ(count_of("word_picks"), 0);
}

TEST_F(Search, WidenedQueryKeepsOtherWordsAndPhrases) {
    int64_t t = add_thread("+1", "A", 1);
    add_message(t, "see you tomorrow at noon", 100);
    trace();
    Strings got = bodies("tomorow x \"at noon\"", {}, 10);
    EXPECT_EQ(looks_with("MATCH '(\"tomorow\"* OR \"tomorrow\") AND \"x\" AND \"at noon\"'"), 1);
    // No row holds "x": the widened query could add nothing and is not run.
    EXPECT_EQ(queries_with("MATCH '("), 0);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(bodies("tomorow \"at noon\"", {}, 10), Strings{"see you tomorrow at noon"});
}

TEST_F(Search, WordPickErrorEndsTheSearch) {
    int64_t t = add_thread("+1", "A", 1);
    add_message(t, "hello", 100);
    exec("DROP TABLE word_picks");
    EXPECT_FALSE(store->search_messages("hallo", {}, 10).ok());
    EXPECT_TRUE(store->search_messages("hallo", exact(), 10).ok());
}

TEST_F(Search, InsideVariantUsesTheInsideTable) {
    make_inside_table();
    int64_t t = add_thread("+1", "A", 1);
    add_message(t, "xxabcxx and zab", 100);
    add_message(t, "abc", 200);
    add_message(t, "nothing", 300);
    SearchFilter in;
    in.inside = true;
    // Off until the setting says "1": the ordinary index finds only the whole word.
    EXPECT_EQ(bodies("abc", in), Strings{"abc"});
    ASSERT_TRUE(store->set_setting("inside_search", "1").ok());
    ASSERT_TRUE(store->ensure_fts().ok());
    EXPECT_EQ(bodies("abc", in), (Strings{"abc", "xxabcxx and zab"}));
    EXPECT_EQ(bodies("za abc", in), Strings{"xxabcxx and zab"});
    // No spelling alternatives in the inside variant.
    trace();
    EXPECT_TRUE(bodies("qqqq", in, 10).empty());
    EXPECT_EQ(count_of("word_picks"), 0);
}

TEST_F(Search, EnsureFtsRebuildsWhatIsInUse) {
    trace();
    ASSERT_TRUE(store->ensure_fts().ok());
    EXPECT_EQ(rebuilds(), 1);
    ASSERT_TRUE(store->set_setting("inside_search", "1").ok());
    ASSERT_TRUE(store->ensure_fts().ok());  // no fts_inside: only fts_messages
    EXPECT_EQ(rebuilds(), 2);
    EXPECT_EQ(inside_rebuilds(), 0);

    make_inside_table();
    statements.clear();
    ASSERT_TRUE(store->ensure_fts().ok());
    EXPECT_EQ(rebuilds(), 1);
    EXPECT_EQ(inside_rebuilds(), 1);
    // fts_messages first.
    auto first = std::find_if(statements.begin(), statements.end(),
                              [](const std::string& s) { return s.find("'rebuild'") != std::string::npos; });
    EXPECT_NE(first->find("fts_messages"), std::string::npos);

    for (const char* v : {"0", ""}) {
        ASSERT_TRUE(store->set_setting("inside_search", v).ok());
        statements.clear();
        ASSERT_TRUE(store->ensure_fts().ok());
        EXPECT_EQ(rebuilds(), 1);
        EXPECT_EQ(inside_rebuilds(), 0);
    }
}

TEST_F(Search, BodyChangeMovesTheIndexEntry) {
    make_inside_table();
    ASSERT_TRUE(store->set_setting("inside_search", "1").ok());
    int64_t t = add_thread("+1", "A", 1);
    int64_t id = add_message(t, "old words", 100);
    ASSERT_TRUE(store->ensure_fts().ok());
    ASSERT_TRUE(store->set_setting("fts_synced_v2", "1").ok());
    exec("UPDATE messages SET body='fresh text' WHERE id=" + std::to_string(id));
    ASSERT_TRUE(store->reindex_message_body(id, "old words", "fresh text").ok());
    EXPECT_EQ(bodies("fresh", exact()), Strings{"fresh text"});
    EXPECT_TRUE(bodies("old", exact()).empty());
    SearchFilter in = exact();
    in.inside = true;
    EXPECT_EQ(bodies("esh", in), Strings{"fresh text"});
    EXPECT_TRUE(bodies("wor", in).empty());
    auto check = store->db.exec("INSERT INTO fts_messages(fts_messages, rank) VALUES('integrity-check', 1)");
    EXPECT_TRUE(check.ok()) << check.error().message;
}

TEST_F(Search, WordPicksAndVocabulary) {
    exec("INSERT INTO word_picks(typed,chosen,n) VALUES('teh','the',3),('teh','ten',1),('x','y',1)");
    auto picks = store->load_word_picks("teh");
    ASSERT_TRUE(picks.ok());
    EXPECT_EQ(picks->size(), 2u);
    EXPECT_EQ(picks->at("the"), 3u);
    EXPECT_TRUE(store->load_word_picks("none")->empty());

    int64_t t = add_thread("+1", "A", 1);
    add_message(t, "Hello World", 100);
    EXPECT_TRUE(store->has_vocab_term("hello"));
    EXPECT_FALSE(store->has_vocab_term("Hello"));
    EXPECT_FALSE(store->has_vocab_term("absent"));
    exec("DROP TABLE fts_vocab");
    EXPECT_FALSE(store->has_vocab_term("hello"));
}

namespace {

// A word's alternatives as the widening states them, one store lookup at a time and
// through the lexicon's plain loop: the reference for store::spelling_alternatives.
std::vector<velmo_core::TermCandidate> reference_alternatives(velmo_core::Store& s, const std::string& f) {
    namespace lexicon = velmo_core::lexicon;
    using velmo_core::TermCandidate;
    auto doc_of = [&s](const std::string& term) -> int64_t {
        auto st = s.db.prepare("SELECT doc FROM fts_vocab WHERE term=?1");
        st->bind(1, term);
        auto row = st->step();
        return row.ok() && *row ? st->int64(0) : 0;
    };
    auto count_chars = [](std::string_view t) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < t.size(); ++n) velmo_core::text::next_char(t, i);
        return n;
    };
    auto cands = lexicon::collect_candidates_plain(f, 40, 60, lexicon::count_hook(*s.load_word_picks(f)),
                                                   [&s](std::string_view w) { return s.has_vocab_term(w); });
    std::map<std::string, TermCandidate> map;
    for (const auto& c : cands) {
        std::string term = velmo_core::text::fold_text(c.word);
        if (term == f || !s.has_vocab_term(term)) continue;
        auto it = map.find(term);
        if (it == map.end()) map[term] = TermCandidate{term, c.score, c.score == 0 ? 0 : doc_of(term)};
        else if (c.score > it->second.score) it->second = TermCandidate{term, c.score, doc_of(term)};
    }
    std::size_t at = 0;
    const char32_t first = velmo_core::text::next_char(f, at);
    std::string lo, hi;
    velmo_core::text::append_char(lo, first);
    velmo_core::text::append_char(hi, first + 1);
    const float L_f = static_cast<float>(count_chars(f));
    const float bound = std::min(std::max(0.34f * L_f, 1.0f), 2.5f);
    auto st = s.db.prepare("SELECT term, doc FROM fts_vocab WHERE term >= ?1 AND term < ?2");
    st->bind(1, lo).bind(2, hi);
    while (*st->step()) {
        std::string term = st->text(0);
        const std::size_t gap = term.size() > f.size() ? term.size() - f.size() : f.size() - term.size();
        if (term == f || gap >= 3 || map.count(term)) continue;
        auto d = lexicon::weighted_distance(f, term, bound);
        if (!d) continue;
        const float L = std::max(L_f, static_cast<float>(count_chars(term)));
        float score = std::clamp(std::round(std::min(1.0f - *d / L + 0.04f, 0.96f) * 100.0f), 0.0f, 255.0f);
        map[term] = TermCandidate{term, static_cast<uint8_t>(score), st->int64(1)};
    }
    std::vector<TermCandidate> out;
    for (auto& [term, tc] : map)
        if (tc.score >= 80) out.push_back(tc);
    std::stable_sort(out.begin(), out.end(), [](const TermCandidate& a, const TermCandidate& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.doc != b.doc) return a.doc > b.doc;
        return a.term < b.term;
    });
    if (out.size() > 6) out.resize(6);
    return out;
}

}  // namespace

// The alternatives of the widening, with its lookups shared and its document counts read
// only for the terms that remain, are exactly the reference's: on a store whose messages
// hold lexicon words, misspelt words and made-up ones, for the examples above and for
// random misspellings, some of them picked by the user before.
TEST_F(Search, SpellingAlternativesAreThoseOfThePlainSteps) {
    const auto& lx = velmo_core::lexicon::instance();
    std::mt19937 rng(7);
    auto random_word = [&] { return std::string(lx.word_list[rng() % 20000]); };
    auto slip = [&](std::string w) {
        if (w.size() < 2) return w;
        std::size_t at = rng() % w.size();
        switch (rng() % 3) {
            case 0: w.erase(at, 1); break;
            case 1: w.insert(at, 1, static_cast<char>('a' + rng() % 26)); break;
            default: w[at] = static_cast<char>('a' + rng() % 26);
        }
        return w;
    };
    int64_t t = add_thread("+1", "A", 1);
    std::vector<std::string> typed = {"hause", "velmos", "tomorow", "quixotic", "teh", "recieve", "sceduel", "Café"};
    ASSERT_TRUE(store->db.exec("BEGIN").ok());
    for (int m = 0; m < 400; ++m) {
        std::string body;
        for (int k = 0; k < 8; ++k) {
            std::string w = random_word();
            if (k == 0 && m % 2 == 0) typed.push_back(slip(w));
            body += (rng() % 4 == 0 ? slip(w) : w) + " ";
        }
        add_message(t, body + "velmoz housed house tomorrow tomorrows", m);
    }
    exec("INSERT INTO word_picks(typed,chosen,n) VALUES('hause','housed',2),('tomorow','tomorrows',1)");
    ASSERT_TRUE(store->db.exec("COMMIT").ok());
    for (int i = 0; i < 60; ++i) {
        std::string w = random_word();
        typed.push_back(slip(w));
        auto pick = store->db.prepare("INSERT OR REPLACE INTO word_picks(typed,chosen,n) VALUES(?1,?2,1)");
        pick->bind_all(velmo_core::text::fold_text(typed.back()), w);
        ASSERT_TRUE(pick->run().ok());
    }
    std::map<std::string, store::VocabSlice> slices;
    const store::VocabSource vocab = [&](const std::string& lo,
                                         const std::string& hi) -> velmo_core::Result<const store::VocabSlice*> {
        if (auto it = slices.find(lo); it != slices.end()) return &it->second;
        auto slice = store::read_vocab_slice(*store, lo, hi);
        if (!slice.ok()) return slice.error();
        return &(slices[lo] = std::move(*slice));
    };
    int widened = 0;
    for (const std::string& w : typed) {
        const std::string f = velmo_core::text::fold_text(w);
        if (velmo_core::text::first_chars(f, 3).size() < 3) continue;
        auto got = store::spelling_alternatives(*store, f);
        ASSERT_TRUE(got.ok()) << w;
        // The same with the vocabulary's slices kept, as the conversation finder keeps them.
        auto kept = store::spelling_alternatives(*store, f, &vocab);
        ASSERT_TRUE(kept.ok()) << w;
        auto want = reference_alternatives(*store, f);
        for (const auto* alts : {&*got, &*kept}) {
            ASSERT_EQ(alts->size(), want.size()) << w;
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ((*alts)[i].term, want[i].term) << w;
                EXPECT_EQ((*alts)[i].score, want[i].score) << w;
                EXPECT_EQ((*alts)[i].doc, want[i].doc) << w;
            }
        }
        widened += !want.empty();
    }
    EXPECT_GT(widened, 50);  // the comparison covered words that do get alternatives
}

TEST(SearchFold, FoldText) {
    EXPECT_EQ(velmo_core::text::fold_text("ÀÉÎÕÜ çñ ß ĄĆĎĘŁŃŘŚŤŮŹŻŽ øæ İ"), "aeiou cn s acdelnrstuzzz oæ i\u0307");
    EXPECT_EQ(velmo_core::text::fold_text("Crème Brûlée"), "creme brulee");
}

// Messages stored through ingest are found, and a member filter takes addresses as typed.
TEST_F(Search, IngestedMessagesAndMemberAddressesAsTyped) {
    auto add = [&](std::vector<std::string> addrs, std::string body, int64_t ts) {
        velmo_core::NewMessage m;
        m.addresses = std::move(addrs);
        m.body = std::move(body);
        m.status = "received";
        m.ts = ts;
        auto r = store->insert_message(m);
        EXPECT_TRUE(r.ok()) << r.error().message;
    };
    add({"+1 (555) 123-4567"}, "Parcel arrives Thursday", 1'700'000'000'000);
    add({"+1 555 765 4321"}, "parcel collected", 1'700'000'001'000);
    EXPECT_EQ(bodies("parcel", exact()), (Strings{"parcel collected", "Parcel arrives Thursday"}));
    SearchFilter f = exact();
    f.members = {"+15551234567"};
    EXPECT_EQ(bodies("parcel", f), Strings{"Parcel arrives Thursday"});
    f.members = {"nobody", "+1-555-765-4321"};
    EXPECT_EQ(bodies("PARCEL", f), Strings{"parcel collected"});
}

namespace {

// The search as its steps state it: the alternatives of each word found the plain way, one
// store lookup at a time, and the widened query run whenever a word got one. The reference
// that the search, with its kept lookups and its look at the index before the widened
// query, is held to.
std::vector<int64_t> reference_search(velmo_core::Store& s, std::string_view query, const SearchFilter& filter,
                                      uint32_t limit) {
    const SearchPlan plan = store::plan_search(query);
    auto first = store::run_search_query(s, plan, filter, limit);
    EXPECT_TRUE(first.ok());
    std::vector<MessageRow> rows = first.ok() ? *first : std::vector<MessageRow>();
    if (!filter.exact && !plan.words.empty() && rows.size() < std::max<uint32_t>(limit / 2, 1)) {
        std::vector<std::string> parts;
        bool widened = false;
        for (std::size_t i = 0; i < plan.words.size(); ++i) {
            const std::string& w = plan.words[i];
            const std::string f = velmo_core::text::fold_text(w);
            std::vector<velmo_core::TermCandidate> alts;
            if (i < 3 && velmo_core::text::char_count(f) >= 3) alts = reference_alternatives(s, f);
            const char* star = velmo_core::text::char_count(w) > 1 ? "*" : "";
            if (alts.empty()) {
                parts.push_back(fmt::format("\"{}\"{}", w, star));
                continue;
            }
            widened = true;
            std::string part = fmt::format("(\"{}\"{}", w, star);
            for (const auto& a : alts) part += fmt::format(" OR \"{}\"", a.term);
            parts.push_back(part + ")");
        }
        if (widened) {
            for (const auto& p : plan.phrases) parts.push_back(p);
            SearchPlan wide;
            wide.match_expr = fmt::format("{}", fmt::join(parts, " AND "));
            wide.like_terms = plan.like_terms;
            auto more = store::run_search_query(s, wide, filter, limit);
            EXPECT_TRUE(more.ok());
            std::set<int64_t> have;
            for (const auto& r : rows) have.insert(r.id);
            if (more.ok())
                for (auto& r : *more)
                    if (!have.count(r.id)) rows.push_back(r);
            if (rows.size() > limit) rows.resize(limit);
        }
    }
    store::rank_rows(rows, plan.words, plan.phrases);
    std::vector<int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
}

}  // namespace

// The search gives exactly the rows, in their order, of its steps run the plain way, for
// two-letter prefixes, words still being typed, two words, rare and very rare words,
// misspellings that the widening must fix, phrases and CJK, with the limits of its callers;
// asked twice (the second time from what the first kept) and again after writes that bring
// new alternatives and a user's word pick.
TEST_F(Search, SameRowsAsThePlainSteps) {
    const auto& lx = velmo_core::lexicon::instance();
    std::mt19937 rng(1120);
    std::vector<std::string> common;
    for (std::size_t i = 0; i < lx.size() && common.size() < 3000; ++i) {
        std::string_view w = lx.word_list[i];
        if (std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) common.emplace_back(w);
    }
    const char* const planted[] = {"dinner friday", "see you soon", "tomorrow", "東京 tower", "Café crème",
                                   "zanzibar",      "dinners",      "fridays",  "tomorrows", "DINNER"};
    std::vector<int64_t> threads;
    for (int t = 0; t < 40; ++t)
        threads.push_back(add_thread(fmt::format("+1{}", t), "T", 1, {}, t % 13 == 5));
    exec("BEGIN");
    for (int m = 0; m < 3000; ++m) {
        Msg msg;
        for (int k = 0, n = 3 + static_cast<int>(rng() % 8); k < n; ++k)
            msg.body += common[static_cast<std::size_t>(std::pow(rng() % 1000 / 1000.0, 2.0) * common.size())] + " ";
        if (rng() % 10 == 0) msg.body += planted[rng() % std::size(planted)];
        if (m == 1234) msg.body += " quixotic";
        msg.ts = 1'000'000 + (m / 3) * 1000;  // groups of equal times
        msg.deleted_ts = m % 31 == 0 ? 5 : 0;
        add_message(threads[rng() % threads.size()], msg);
    }
    exec("COMMIT");
    ASSERT_TRUE(store->set_setting("fts_synced_v2", "1").ok());
    ASSERT_TRUE(store->ensure_fts().ok());

    const char* const queries[] = {"he",      "di",       "fr",       "to",        "dinn",        "frid",
                                   "tomor",   "dinner friday", "see you", "zanzibar", "quixotic", "tomorow",
                                   "dinnr",   "fridya",   "zanzibr",  "\"see you soon\"", "東京", "cafe creme",
                                   "the",     "x",        "helo wrld", "soon \"dinner friday\""};
    SearchFilter one;
    one.thread_id = threads[3];
    struct Use {
        SearchFilter filter;
        uint32_t limit;
    };
    const Use uses[] = {{{}, 2000}, {{}, 3000}, {one, 4}, {{}, 40}};
    auto compare_all = [&](const char* when) {
        for (const char* q : queries)
            for (const Use& u : uses)
                for (int round = 0; round < 2; ++round) {
                    auto got = store->search_messages(q, u.filter, u.limit);
                    ASSERT_TRUE(got.ok()) << q;
                    std::vector<int64_t> ids;
                    for (const auto& r : *got) ids.push_back(r.id);
                    ASSERT_EQ(ids, reference_search(*store, q, u.filter, u.limit))
                        << when << ": " << q << " limit " << u.limit << " round " << round;
                }
    };
    compare_all("first");
    // New terms near the misspellings, a body change and a user's pick change the alternatives.
    add_message(threads[5], "dinnerware and frida and zanzibars", 9'999'999);
    exec("INSERT INTO word_picks(typed,chosen,n) VALUES('dinnr','dinners',3)");
    const int64_t changed = add_message(threads[6], "old words here", 9'999'000);
    exec("UPDATE messages SET body='tomorrowland' WHERE id=" + std::to_string(changed));
    ASSERT_TRUE(store->reindex_message_body(changed, "old words here", "tomorrowland").ok());
    compare_all("after writes");
}

// The search in many conversations at once gives each conversation what its own search
// gives (its newest hits, widened where few, ranked), with one query over the index for
// all of them instead of one per conversation: the message search of the page asks it for
// the 80 conversations found, where one search each cost 80 passes over a common word's
// matches. Hidden conversations, one named twice, one without messages, an unknown id, and
// misspellings whose alternatives are found in some conversations and not others.
TEST_F(Search, PerThreadSearchIsEachConversationsSearch) {
    std::mt19937 rng(2024);
    const char* const words[] = {"see", "you", "at", "the", "station", "thanks", "lol", "call", "me", "later"};
    const char* const planted[] = {"weekend", "dinner friday", "tomorrow", "tomorrows", "東京 tower", "see you soon",
                                   "zanzibar", "dinners"};
    std::vector<int64_t> threads;
    for (int t = 0; t < 30; ++t) threads.push_back(add_thread(fmt::format("+1{}", t), "T", 1, {}, t % 11 == 4));
    const int64_t empty = add_thread("+199", "Empty", 1);
    exec("BEGIN");
    for (int m = 0; m < 2000; ++m) {
        Msg msg;
        for (int k = 0, n = 3 + static_cast<int>(rng() % 6); k < n; ++k) msg.body += std::string(words[rng() % 10]) + " ";
        if (rng() % 2 == 0) msg.body += "weekend ";
        if (rng() % 8 == 0) msg.body += planted[rng() % std::size(planted)];
        if (m % 97 == 0) msg.body += " tomorow";
        msg.ts = 1'000'000 + m * 1000;
        msg.deleted_ts = m % 37 == 0 ? 5 : 0;
        add_message(threads[rng() % (m < 1000 ? threads.size() : 6)], msg);
    }
    exec("COMMIT");
    ASSERT_TRUE(store->set_setting("fts_synced_v2", "1").ok());

    std::vector<int64_t> asked(threads.rbegin(), threads.rend());
    asked.insert(asked.begin() + 3, threads[7]);  // named twice
    asked.push_back(empty);
    asked.push_back(999999);  // no such conversation
    const char* const queries[] = {"weekend", "wee", "dinner friday", "tomorow", "zanzibr", "\"see you soon\"",
                                   "東京", "dinn", "nothing", "", "the weekend"};
    for (const char* q : queries) {
        for (uint32_t limit : {4u, 1u, 0u}) {
            trace();
            statements.clear();
            auto got = store->search_messages_per_thread(q, asked, limit);
            ASSERT_TRUE(got.ok()) << q;
            ASSERT_EQ(got->size(), asked.size());
            // One query over the index for the conversations (and one more where few hits widened).
            EXPECT_LE(count_of("json_each"), 2) << q;
            for (std::size_t i = 0; i < asked.size(); ++i) {
                SearchFilter one;
                one.thread_id = asked[i];
                auto want = store->search_messages(q, one, limit);
                ASSERT_TRUE(want.ok());
                std::vector<int64_t> got_ids, want_ids;
                for (const auto& r : (*got)[i]) got_ids.push_back(r.id);
                for (const auto& r : *want) want_ids.push_back(r.id);
                EXPECT_EQ(got_ids, want_ids) << q << " limit " << limit << " conversation " << asked[i];
            }
        }
    }
}

// The message search's work follows the conversations it shows, not the store: the same
// search of a word in every message costs about the same with 100 or 12,000 of the word's
// messages elsewhere, and gives each conversation's own search's rows (equal times too).
TEST_F(Search, PerThreadWorkFollowsTheConversationsShown) {
    ASSERT_TRUE(store->get_setting("fts_synced_v2")->has_value());
    std::vector<int64_t> shown;
    for (int t = 0; t < 6; ++t) shown.push_back(add_thread(fmt::format("+2{}", t), "S", 1));
    const int64_t other = add_thread("+3", "Other", 1);
    exec("BEGIN");
    for (int t = 0; t < 6; ++t)
        for (int m = 0; m < 60; ++m) {
            Msg msg;
            msg.body = m % 3 == 0 ? "nothing here" : fmt::format("the weekend {}", m);
            // The last conversation's newest messages share one time.
            msg.ts = t == 5 && m >= 50 ? 900'000 : 1'000 + m * 1000;
            msg.deleted_ts = m == 58 ? 7 : 0;
            add_message(shown[t], msg);
        }
    auto add_elsewhere = [&](int n) {
        for (int m = 0; m < n; ++m) add_message(other, Msg{fmt::format("weekend away {}", m), 2'000 + m});
    };
    add_elsewhere(100);
    exec("COMMIT");

    auto vm_steps = [&](uint32_t limit) {
        uint64_t steps = 0;
        sqlite3_progress_handler(store->db.raw(), 1, [](void* n) {
            ++*static_cast<uint64_t*>(n);
            return 0;
        }, &steps);
        auto got = store->search_messages_per_thread("weekend", shown, limit);
        sqlite3_progress_handler(store->db.raw(), 0, nullptr, nullptr);
        EXPECT_TRUE(got.ok());
        if (got.ok())
            for (std::size_t i = 0; i < shown.size(); ++i) {
                SearchFilter one;
                one.thread_id = shown[i];
                auto want = store->search_messages("weekend", one, limit);
                EXPECT_TRUE(want.ok());
                std::vector<int64_t> got_ids, want_ids;
                for (const auto& r : (*got)[i]) got_ids.push_back(r.id);
                for (const auto& r : *want) want_ids.push_back(r.id);
                EXPECT_EQ(got_ids, want_ids) << "limit " << limit << " conversation " << shown[i];
            }
        return steps;
    };
    for (uint32_t limit : {4u, 1u}) {
        const uint64_t few = vm_steps(limit);
        exec("BEGIN");
        add_elsewhere(12'000);
        exec("COMMIT");
        const uint64_t many = vm_steps(limit);
        EXPECT_LT(static_cast<double>(many), 1.5 * static_cast<double>(few) + 2000) << "limit " << limit;
        exec("DELETE FROM messages WHERE thread_id=" + std::to_string(other) + " AND ts>=2100");
    }
}

// The spelling alternatives of a word, kept between searches, stay after a new message that
// holds the word itself and common words (terms the index held already, none of them
// weighed as an alternative), and go after one that holds an alternative (its count of
// messages orders them) or a term new to the index near the word; every time the rows are
// those of the plain steps.
TEST_F(Search, AlternativesStayAfterAMessageHoldingTheWord) {
    int64_t t = add_thread("+1", "A", 1);
    add_message(t, "see you tomorow", 100);
    add_message(t, "tomorrow then", 200);
    add_message(t, "until tomorrows", 300);
    trace();
    auto picks_read = [&] {
        return std::count_if(statements.begin(), statements.end(),
                             [](const std::string& s) { return s.find("FROM word_picks") != std::string::npos; });
    };
    auto search = [&] {
        statements.clear();
        auto got = store->search_messages("tomorow", SearchFilter{}, 6);
        EXPECT_TRUE(got.ok());
        std::vector<int64_t> ids;
        if (got.ok())
            for (const auto& r : *got) ids.push_back(r.id);
        return ids;
    };
    auto ids = search();
    EXPECT_EQ(picks_read(), 1);  // the alternatives made
    EXPECT_EQ(ids, reference_search(*store, "tomorow", SearchFilter{}, 6));
    add_message(t, "tomorow at the station", 400);
    ids = search();  // two rows of six: still widened
    EXPECT_EQ(picks_read(), 0);  // kept
    EXPECT_EQ(ids, reference_search(*store, "tomorow", SearchFilter{}, 6));
    add_message(t, "tomorrow at noon", 500);
    ids = search();
    EXPECT_EQ(picks_read(), 1);  // an alternative gained a message: made again
    EXPECT_EQ(ids, reference_search(*store, "tomorow", SearchFilter{}, 6));
    add_message(t, "tomorrov maybe", 600);
    ids = search();
    EXPECT_EQ(picks_read(), 1);  // a new term near the word: made again
    EXPECT_EQ(ids, reference_search(*store, "tomorow", SearchFilter{}, 6));
}
