// The conversation list and search routes: the search text's operators, the plain list
// with its limit and chips, word and operator searches, the message search, starred
// messages, "To" suggestions, a broken store, and the operator search's row-by-row walk.
#include "desktop/web/web_list.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "core/text.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "store/find.hpp"
#include "store/store_search.hpp"
#include "desktop/web/tests/page_server_fixture.hpp"
#include "desktop/web/tests/view_fixture.hpp"
#include "desktop/web/web_thread.hpp"
#include "store/tests/store_fixture.hpp"

namespace {

namespace web = velmo_desktop::web;
using velmo_core::NewMessage;
using velmo_core::Store;
using velmo_view_test::kNow;
using velmo_view_test::T0;
using web::Json;
using web::Method;
using web::ThreadQuery;

// One day in milliseconds, the unit of the timestamps here.
constexpr int64_t kListDay = 86'400'000;

// ---- the search text -------------------------------------------------------------------

struct ParsedQuery {
    std::string text;
    std::optional<int64_t> before, after;
    // The from text is held in lower case, which is why the matching side has to lower-case titles
    // and members before it looks for it.
    std::optional<std::string> from, category;
    bool has_attachment = false, unread = false;
    // Three states in one number: 1 keeps conversations whose last message is outgoing, 0 those
    // whose last is incoming, and 2 applies no test.
    int direction = 2;
};

// Fills the struct by position, so the order here must follow the order of ParsedQuery's fields.
// Two neighbours of one type, such as before and after, could be swapped without a compile error.
ParsedQuery parsed(const ThreadQuery& q) {
    return ParsedQuery{q.text, q.before, q.after, q.from, q.category, q.has_attachment, q.unread, q.direction};
}

// Both sides of a comparison are turned into one line of text, so a failure prints every field at
// once. The brackets make stray spaces in the text visible, and "-" sets an unset value apart from
// an empty one.
std::string show(const ParsedQuery& p) {
    auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
    return fmt::format("text=[{}] before={} after={} from={} cat={} att={} unread={} dir={}", p.text, opt(p.before),
                       opt(p.after), opt(p.from), opt(p.category), p.has_attachment, p.unread, p.direction);
}

TEST(ThreadQueryParse, OperatorsAndWords) {
    const int64_t now = kNow;
    struct Case {
        const char* q;
        ParsedQuery want;
    };
    // The expected result when a token is no operator: it stays in the text as typed, and the
    // other fields keep their defaults.
    auto words = [](const char* t) {
        ParsedQuery p;
        p.text = t;
        return p;
    };
    ParsedQuery sam_photo;
    sam_photo.from = "sam";
    sam_photo.has_attachment = true;
    ParsedQuery phrase_codes = words("dinner plans");
    phrase_codes.category = "otp";
    ParsedQuery unread;
    unread.unread = true;
    ParsedQuery sent, received;
    sent.direction = 1;
    received.direction = 0;
    // The "last" operator counts back from the clock passed in and sets the same field as "after":
    // 30 days is now minus 30 times 86,400,000 ms. As they share a field, whichever of the two is
    // written later in the query replaces the other.
    ParsedQuery last30, last7;
    last30.after = now - 30 * kListDay;
    last7.after = now - 7 * kListDay;
    // A date means midnight UTC at the start of that day: 2026-01-31 is day 20484, and 20484 times
    // 86,400,000 is 1769817600000. As "before" is exclusive, messages of the 31st itself do not
    // pass before:2026-01-31.
    ParsedQuery after_jan, before_jan, before_feb31, date_wins, last_wins;
    after_jan.after = 1767225600000;
    before_jan.before = 1769817600000;
    before_feb31.before = 1772496000000;  // 2026-03-03
    date_wins.after = 1767225600000;
    last_wins.after = now - 30 * kListDay;
    ParsedQuery cats[4];
    cats[0].category = "promo";
    cats[1].category = "personal";
    cats[2].category = "transaction";
    cats[3].category = "otp";
    ParsedQuery accented;
    accented.from = "\u00e9lodie \u03bf\u03b4\u03bf\u03c2";  // full lower-casing (a final sigma), inside quotes
    // A repeated operator overwrites the earlier one, so from:a is lost and b remains, while the
    // word between them is still searched for.
    ParsedQuery later_from = words("x");
    later_from.from = "b";
    ParsedQuery spaced = words("a b c d e f g");
    // Inside quotes the ideographic space U+3000 is kept as part of the phrase; outside them such
    // characters split tokens, which are then joined again by one plain space.
    ParsedQuery quoted_space = words("a\u3000b c");

    // Operator names match in any letter case, but their values do not: IS:unread is an operator,
    // is:UNREAD a word. The day count of "last" must be from 1 to 36500 with a closing small d. A
    // token that fails its check is not dropped but searched for as a word, and quotes around a
    // whole operator make it one as well.
    const Case cases[] = {
        {"from:Sam has:photo", sam_photo},
        {"  from:SAM\thas:photo  ", sam_photo},
        {"\"dinner plans\" in:codes", phrase_codes},
        {"IS:unread", unread},
        {"Is:unread", unread},
        {"is:UNREAD", words("is:UNREAD")},
        {"is:sent", sent},
        {"is:received", received},
        {"is:maybe", words("is:maybe")},
        {"last:30d", last30},
        {"last:+7d", last7},
        {"last:0d", words("last:0d")},
        {"last:30", words("last:30")},
        {"last:30D", words("last:30D")},
        {"last:-3d", words("last:-3d")},
        {"last:36501d", words("last:36501d")},
        {"last:d", words("last:d")},
        {"after:2026-01-01", after_jan},
        {"after:+2026-+1-1", after_jan},
        {"before:2026-01-31", before_jan},
        {"before:2026-02-31", before_feb31},
        {"after:26-01-01", words("after:26-01-01")},
        {"after:2026-01-01-01", words("after:2026-01-01-01")},
        {"after:2026-13-01", words("after:2026-13-01")},
        {"before:99999999999999999999-01-01", words("before:99999999999999999999-01-01")},
        {"last:30d after:2026-01-01", date_wins},
        {"after:2026-01-01 last:30d", last_wins},
        {"in:promos", cats[0]},
        {"in:people", cats[1]},
        {"in:transactions", cats[2]},
        {"in:otp", cats[3]},
        {"in:Codes", words("in:Codes")},
        {"from:\"\u00c9lodie \u039f\u0394\u039f\u03a3\"", accented},
        {"from:a x from:b", later_from},
        {"from:", words("from:")},
        {"from:\"\"", words("from:")},
        {":x", words(":x")},
        {"x:y", words("x:y")},
        {"\"in:codes\"", words("in:codes")},
        {"\"\"", words("")},
        // Every White_Space character separates: U+0085, U+00A0, U+1680, U+2000, U+200A,
        // U+2028, U+3000 ...; U+200B (not White_Space) does not.
        {"a\u0085b\u00a0c\u1680d\u2000e\u2028f\u3000g", spaced},
        {"a\u200bb", words("a\u200bb")},
        {"\"a\u3000b\" c", quoted_space},
        {"", words("")},
    };
    for (const Case& c : cases) {
        const ThreadQuery q = web::parse_thread_query(c.q, now);
        EXPECT_EQ(show(parsed(q)), show(c.want)) << c.q;
        const ParsedQuery& w = c.want;
        // Worked out from the expected fields and not from the parsed ones. Words alone must not
        // count as operators, because that answer decides between the finder and the operator
        // search.
        const bool ops = w.before || w.after || w.from || w.category || w.has_attachment || w.unread || w.direction != 2;
        EXPECT_EQ(q.has_operators(), ops) << c.q;
    }
}

TEST(ThreadQueryParse, Dates) {
    struct Case {
        const char* text;
        std::optional<int64_t> days;  // from 1970-01-01
    };
    // Years run from 1970 to 2200, and a day up to 31 is accepted in any month and rolls over:
    // 2026-02-01 is day 20485, so February 31 is 30 days later, 20515, which is March 3. As 2100
    // is no leap year, its February 29 and March 1 are the same day. The last row's year is 2 to
    // the 64th power, which would wrap to 0 in unchecked 64-bit arithmetic.
    const Case cases[] = {
        {"1970-01-01", 0},      {"2026-01-01", 20454},  {"2026-01-31", 20484},   {"2026-02-31", 20515},
        {"2024-02-29", 19782},  {"2100-02-29", 47541},  {"2100-03-01", 47541},   {"2200-12-31", 84370},
        {"2026-1-1", 20454},    {"+2026-+01-+01", 20454}, {"1969-12-31", {}},    {"2201-01-01", {}},
        {"26-01-01", {}},       {"2026-01", {}},        {"2026-01-01-01", {}},   {"2026-00-10", {}},
        {"2026-01-00", {}},     {"2026-01-32", {}},     {" 2026-01-01", {}},     {"2026-01-01 ", {}},
        {"-2026-01-01", {}},    {"2026--01", {}},       {"2026-+-1", {}},        {"", {}},
        {"2026-01-1x", {}},     {"18446744073709551616-01-01", {}},
    };
    for (const Case& c : cases) {
        auto want = c.days ? std::optional<int64_t>(*c.days * kListDay) : std::nullopt;
        EXPECT_EQ(web::parse_date(c.text), want) << c.text;
    }
}

TEST(ThreadQueryParse, ListCategory) {
    for (const char* cat : {"otp", "promo", "unread", "groups", "archived", "personal", "messages", "business",
                            "transaction"})
        EXPECT_EQ(web::list_category(std::string(cat)), std::optional<std::string>(cat));
    // Names must match exactly, with letter case and spaces. An unknown name gives no category at
    // all, and the list route then shows the unfiltered list, as CategoryChips checks.
    for (const char* cat : {"", "Otp", "all", "archived ", "codes"})
        EXPECT_EQ(web::list_category(std::string(cat)), std::nullopt) << cat;
    EXPECT_EQ(web::list_category(std::nullopt), std::nullopt);

}

// ---- the routes on the seeded store -----------------------------------------------------

struct ListAnswer {
    uint16_t status = 0;
    Json body;
};

// Puts the seeded conversations behind the real dispatcher. The routes take the same store lock as
// lock_store(), so a test has to let go of the store before it calls get() or threads(); that is
// why store work sits in single expressions or in blocks of its own.
class ListRoutes : public velmo_test::AppTest, public velmo_view_test::ViewSeed {
protected:
    void SetUp() override {
        AppTest::SetUp();
        seed(*app().lock_store());
        open_key();
    }
    // The query is handed over as it stands in a URL, so callers percent-encode it themselves: %3A
    // for a colon, %20 for a space.
    ListAnswer get(std::string path, std::string query = {}) {
        auto [status, body] = json_of(dispatch(Method::Get, std::move(path), std::move(query)));
        return ListAnswer{status, body};
    }
    Json threads(const std::string& query) {
        auto a = get("/api/threads", query);
        EXPECT_EQ(a.status, 200) << query;
        return a.body;
    }
    std::vector<int64_t> ids(const Json& rows, const char* key = "thread_id") {
        std::vector<int64_t> out;
        for (const auto& r : rows) out.push_back(r[key]);
        return out;
    }
    // Tests compare the whole set of names, so a field added to an answer fails them just as a
    // missing one does.
    static std::set<std::string> keys(const Json& o) {
        std::set<std::string> out;
        for (const auto& [k, v] : o.items()) out.insert(k);
        return out;
    }
    void exec(const std::string& sql) { ASSERT_TRUE(app().lock_store()->db.exec(sql).ok()) << sql; }
    // Gives the new message's id, or 0 when the insert failed. The addresses decide the
    // conversation: a call with the same members as before adds to the same one.
    int64_t add(std::vector<std::string> addrs, std::string body, int64_t ts, bool out = false) {
        NewMessage m = velmo_test::test_message(std::move(addrs), std::move(body), ts, out);
        auto r = app().lock_store()->insert_message(m);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->message_id : 0;
    }
};

// The fields of a plain list row. Rows of the word search and of the operator search have these
// and a few more, which with() adds.
const std::set<std::string> kRowKeys = {"archived", "category", "members", "muted_until", "out", "pinned",
                                        "snippet",  "thread_id", "title",  "ts",          "unread"};

// Takes the set by value, so kRowKeys itself stays unchanged.
std::set<std::string> with(std::set<std::string> s, std::initializer_list<const char*> more) {
    for (const char* k : more) s.insert(k);
    return s;
}

TEST_F(ListRoutes, PlainListLimitAndMore) {
    // Five listed conversations: the chat, the group, the short code, the named one and the export.
    auto all = app().lock_store()->list_threads(false, std::nullopt, 100).value();
    ASSERT_EQ(all.size(), 5u);
    struct Case {
        std::string query;
        std::size_t rows;
        bool more;
    };
    // A limit below 1 is raised to 1, and one that is no number falls back to the default, which
    // is large enough for the five conversations. %2B4 is "+4" and reads as 4. A search text of
    // blanks alone counts as none, so that row still gets the plain list and its "more" field.
    const Case cases[] = {
        {"limit=2", 2, true},   {"limit=5", 5, false},   {"limit=0", 1, true},  {"limit=-9", 1, true},
        {"limit=x", 5, false},  {"limit=%2B4", 4, true}, {"", 5, false},        {"limit=99999999999", 5, false},
        {"q=%20%20&limit=3", 3, true},
    };
    for (const Case& c : cases) {
        Json body = threads(c.query);
        EXPECT_EQ(keys(body), (std::set<std::string>{"more", "search", "threads"})) << c.query;
        EXPECT_EQ(body["search"], false);
        EXPECT_EQ(body["more"], c.more) << c.query;
        ASSERT_EQ(body["threads"].size(), c.rows) << c.query;
        for (std::size_t i = 0; i < c.rows; ++i) EXPECT_EQ(body["threads"][i]["thread_id"], all[i].id) << c.query;
    }

    // Each row: the list's columns with the title and member count of thread_title.
    Json rows = threads("")["threads"];
    // The rows were fetched before this loop takes the store. Building the expected row with the
    // route's own helpers checks that title and member count come from thread_title, not from the
    // stored summary alone.
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto store = app().lock_store();
        EXPECT_EQ(rows[i], web::list_rows_json(all[i], web::thread_title(*store, all[i].id, all[i].key)));
        EXPECT_EQ(keys(rows[i]), kRowKeys);
    }
    const auto group_row = std::find_if(rows.begin(), rows.end(), [&](const Json& r) { return r["thread_id"] == group; });
    EXPECT_EQ((*group_row)["members"], 2);
    EXPECT_EQ((*group_row)["title"], "Alice, +1 555 010 4040");

    // Two conversations left in the list.
    for (int64_t t : {group, short_code, named}) ASSERT_TRUE(app().lock_store()->set_thread_archived(t, true).ok());
    // Exactly two conversations are left and two are asked for, so a full answer must not by
    // itself set "more": it tells that a further row exists.
    Json two = threads("limit=2");
    EXPECT_EQ(two["threads"].size(), 2u);
    EXPECT_EQ(two["more"], false);
}

TEST_F(ListRoutes, CategoryChips) {
    ASSERT_TRUE(app().lock_store()->set_thread_archived(named, true).ok());
    // Leaves two listed conversations unread, the chat and the short code, so the unread chip has
    // something to leave out.
    exec(fmt::format("UPDATE threads SET unread=0 WHERE id IN ({},{})", group, exported));
    // This test is about which conversations a chip shows, so both sides are sorted and the order
    // plays no part.
    auto sorted = [](std::vector<int64_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    using V = std::vector<int64_t>;
    struct Case {
        std::string cat;
        V want;
    };
    // An unknown chip name filters nothing: "weird" gives the four conversations that are not
    // archived. "Archived" with a capital is unknown too and does not open the archive.
    const Case cases[] = {
        {"archived", {named}},
        {"unread", {chat, short_code}},
        {"groups", {group}},
        {"otp", {short_code}},
        {"weird", {chat, group, short_code, exported}},
        {"Archived", {chat, group, short_code, exported}},
    };
    for (const Case& c : cases) {
        Json body = threads("cat=" + c.cat);
        EXPECT_EQ(sorted(ids(body["threads"])), sorted(c.want)) << c.cat;
        EXPECT_EQ(body["search"], false);
    }
    // Archived rows say so.
    EXPECT_EQ(threads("cat=archived")["threads"][0]["archived"], true);
}

TEST_F(ListRoutes, WordSearchRowsComeFromTheFinder) {
    Json body = threads("q=dinner");
    // A search answer has no "more" field, unlike the plain list.
    EXPECT_EQ(keys(body), (std::set<std::string>{"search", "threads"}));
    EXPECT_EQ(body["search"], true);
    ASSERT_FALSE(body["threads"].empty());
    // 200 is the number of conversations the route asks the finder for; the rows must come back in
    // the finder's order.
    auto found = app().lock_store()->find_threads("dinner", 200).value();
    ASSERT_EQ(body["threads"].size(), found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(body["threads"][i], web::threads_json(found[i]));
        EXPECT_EQ(keys(body["threads"][i]), with(kRowKeys, {"by_name", "hit_ts", "hits", "score"}));
    }
    const Json& hit = body["threads"][0];
    EXPECT_EQ(hit["thread_id"], chat);
    EXPECT_EQ(hit["snippet"], "Dinner at 8?\nsee you");  // the hit, not the last message
    EXPECT_GT(hit["score"].get<int64_t>(), 0);
    EXPECT_GE(hit["hits"].get<int64_t>(), 1);
    EXPECT_EQ(hit["by_name"], false);
    // The time of the matching message, two minutes after T0, so the page can show when the hit
    // was and not when the conversation last moved.
    EXPECT_EQ(hit["hit_ts"], T0 + 2 * velmo_view_test::kMinute);

    // Tokens that look like operators but are not stay words: still the finder.
    Json words = threads("q=is%3AUNREAD");
    EXPECT_EQ(words["search"], true);
    // The "ops" field is set on rows of the operator search, so its absence shows that the finder
    // answered.
    for (const auto& r : words["threads"]) EXPECT_FALSE(r.contains("ops"));
}

TEST_F(ListRoutes, OperatorRows) {
    {
        auto store = app().lock_store();
        ASSERT_TRUE(store->add_part(pics, 0, "image/png", "a.png", 10, "", 1, 1).ok());
        // The picture goes on the newest message of the exported conversation, found by asking for
        // one message. The chat's picture is on one of its own messages, so has:photo has two
        // conversations to tell apart by date below.
        const int64_t last = store->thread_messages(exported, 1).value().at(0).id;
        ASSERT_TRUE(store->add_part(last, 0, "image/jpeg", "b.jpg", 10, "", 1, 1).ok());
    }
    // Alice is in the chat and in the group; only the chat's newest message is outgoing.
    Json body = threads("q=from%3AALICE");
    EXPECT_EQ(keys(body), (std::set<std::string>{"search", "threads"}));
    EXPECT_EQ(body["search"], true);
    EXPECT_EQ(ids(body["threads"]), (std::vector<int64_t>{chat, group}));
    for (const Json& r : body["threads"]) {
        EXPECT_EQ(keys(r), with(kRowKeys, {"by_name", "hit_ts", "hits", "ops", "score"}));
        // Nothing is scored in an operator search: score and hits stay 0, and hit_ts repeats the
        // time of the last message because no single message was the hit.
        EXPECT_EQ(r["ops"], true);
        EXPECT_EQ(r["score"], 0);
        EXPECT_EQ(r["hits"], 0);
        EXPECT_EQ(r["by_name"], false);
        EXPECT_EQ(r["hit_ts"], r["ts"]);
    }
    // A group keeps its member count, so the page's Groups chip keeps it.
    EXPECT_EQ(body["threads"][0]["members"], 1);
    EXPECT_EQ(body["threads"][1]["members"], 2);
    EXPECT_EQ(body["threads"][1]["title"], "Alice, +1 555 010 4040");

    struct Case {
        std::string q;
        std::vector<int64_t> want;
    };
    // Conditions are joined by "and", words included: "dinner is:sent" needs both a hit on dinner
    // and an outgoing last message. Dates are compared with the conversation's last message, not
    // with the one that has the photo, so before and after the same day split the two photo
    // conversations between them.
    const Case cases[] = {
        {"from%3Aalice is%3Asent", {chat}},
        {"from%3Aalice is%3Areceived", {group}},
        {"from%3A4040", {group}},                  // a member address
        {"in%3Acodes", {short_code}},
        {"has%3Aphoto", {chat, exported}},
        {"has%3Aphoto before%3A2026-03-07", {chat}},
        {"has%3Aphoto after%3A2026-03-07", {exported}},
        {"dinner is%3Asent", {chat}},
        {"nothingmatches is%3Asent", {}},
        {"last%3A36500d", {chat, group, short_code, named, exported}},
    };
    for (const Case& c : cases) {
        Json rows = threads("q=" + c.q)["threads"];
        // The rows are compared as sets of conversations; the order was checked above.
        std::vector<int64_t> got = ids(rows);
        std::vector<int64_t> want = c.want;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.q;
    }
}

TEST_F(ListRoutes, MessageSearch) {
    // Operators alone: nothing to search for.
    for (const char* q : {"q=is%3Aunread", "q=from%3Aalice%20has%3Aphoto", "", "q=%20"})
        EXPECT_EQ(get("/api/msearch", q).body, (Json{{"threads", Json::array()}})) << q;

    // Found by the title alone: the last message stands for the conversation.
    Json by_title = get("/api/msearch", "q=mum").body;
    ASSERT_EQ(by_title["threads"].size(), 1u);
    const Json& t = by_title["threads"][0];
    EXPECT_EQ(t["thread_id"], exported);
    EXPECT_EQ(t["title"], "Mum/Dad: home");
    auto summary = velmo_core::store::thread_summary(*app().lock_store(), exported).value().value();
    // The id 0 marks an entry that is no search hit: the text matched the title, and the time,
    // direction and body are taken from the conversation's summary.
    EXPECT_EQ(t["msgs"], (Json::array({{{"id", 0}, {"ts", summary.last_ts}, {"out", summary.last_outgoing},
                                        {"body", summary.last_snippet}}})));

    // Six matching messages: four of them, newest first, each once although two words find it.
    std::vector<int64_t> pasta;
    // One second apart and alternating between incoming and outgoing, so the time alone gives a
    // message's number and direction for the checks below.
    for (int i = 0; i < 6; ++i)
        pasta.push_back(add({"+1 555 303 0000"}, fmt::format("pasta sauce number {}", i), T0 + i * 1000, i % 2 == 1));
    // The conversation's id is looked up through its first message, as add() returns message ids.
    const int64_t pasta_thread = app().lock_store()->message(pasta[0]).value().value().thread_id;
    Json found = get("/api/msearch", "q=pasta%20sauce%20is%3Aunread").body;
    auto it = std::find_if(found["threads"].begin(), found["threads"].end(),
                           [&](const Json& t) { return t["thread_id"] == pasta_thread; });
    ASSERT_NE(it, found["threads"].end());
    const Json& f = *it;
    EXPECT_EQ(keys(f), (std::set<std::string>{"msgs", "score", "thread_id", "title"}));
    EXPECT_GT(f["score"].get<int64_t>(), 0);
    // Six messages match, but a conversation shows at most four.
    ASSERT_EQ(f["msgs"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const Json& m = f["msgs"][i];
        EXPECT_EQ(keys(m), (std::set<std::string>{"body", "id", "out", "ts"}));
        EXPECT_NE(std::find(pasta.begin(), pasta.end(), m["id"].get<int64_t>()), pasta.end());
        if (i) {
            // Strictly newer, not newer or equal: a message listed twice for its two matching
            // words would have the same time as its neighbour and fail here.
            EXPECT_GT(f["msgs"][i - 1]["ts"].get<int64_t>(), m["ts"].get<int64_t>());
        }
        // Undoes the numbering used when adding: a time of T0 + 3000 gives 3, which is odd, so
        // that message must be outgoing.
        EXPECT_EQ(m["out"], (m["ts"].get<int64_t>() - T0) / 1000 % 2 == 1);
    }
}

// The message search of a word found in many conversations searches the index once per
// word, not once per conversation (each such search walked all the word's matches: seconds
// at 100,000 messages), and each conversation still shows what its own search finds.
// The messages' searches run on a reading connection of their own, not on the store's (whose
// lock the other requests wait for), and give each conversation its own search's rows.
TEST_F(ListRoutes, MessageSearchReadsOffTheStoresConnection) {
    // Conversation c gets 3 + c % 4 messages, so from three to six: some have fewer than the four
    // that are shown and some have more. The conversations are ten seconds apart and their
    // messages one second, so the times of two conversations do not mix.
    for (int c = 0; c < 40; ++c)
        for (int i = 0; i < 3 + c % 4; ++i)
            add({fmt::format("+1 555 404 {:04}", c)}, fmt::format("harbour walk {} {}", c, i), T0 + c * 10000 + i * 1000);
    std::vector<std::string> statements;
    // The trace belongs to the store's own connection, so statements of a separate reading
    // connection do not appear in it. The expanded text is allocated by SQLite and has to be
    // released with sqlite3_free. The vector must outlive the trace, which is taken off at the end
    // of the test.
    sqlite3_trace_v2(app().lock_store()->db.raw(), SQLITE_TRACE_STMT, [](unsigned, void* into, void* p, void*) {
        if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p))) {
            static_cast<std::vector<std::string>*>(into)->emplace_back(sql);
            sqlite3_free(sql);
        }
        return 0;
    }, &statements);
    for (const char* q : {"harbour", "harbour walk"}) {
        statements.clear();
        std::string query = "q=";
        // Encodes spaces alone, which is enough for the two texts used here.
        for (const char* c = q; *c; ++c) query += *c == ' ' ? std::string("%20") : std::string(1, *c);
        const Json found = get("/api/msearch", query).body;
        ASSERT_EQ(found["threads"].size(), 40u) << q;
        // Recognises the message search by pieces of its SQL, so the count depends on how those
        // statements are worded: a change to their text needs the same change here.
        const auto on_the_store = std::count_if(statements.begin(), statements.end(), [](const std::string& s) {
            const bool query = s.find("CROSS JOIN messages") != std::string::npos &&
                               (s.find("json_each") != std::string::npos || s.find("+m.thread_id=") != std::string::npos);
            return query || s.find("m.deleted_ts=0 AND m.ts<=") != std::string::npos;
        });
        EXPECT_EQ(on_the_store, 0) << q;
        // Runs after the count, as these searches do use the store's connection and are traced;
        // the clear() at the top of the loop drops them before the next text. "harbour" serves as
        // the reference for both texts, because each message added holds both words.
        for (const Json& t : found["threads"]) {
            velmo_core::SearchFilter one;
            one.thread_id = t["thread_id"].get<int64_t>();
            auto own = app().lock_store()->search_messages("harbour", one, 4).value();
            ASSERT_EQ(t["msgs"].size(), own.size()) << q;
            for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(t["msgs"][i]["id"], own[i].id) << q;
        }
    }
    sqlite3_trace_v2(app().lock_store()->db.raw(), 0, nullptr, nullptr);
}

// While an erase stops the store's reading connections (its checkpoints wait for no read),
// the message search answers whole, from the store under its lock. A word repeated to the
// box's 200 characters finds what the word alone finds.
TEST_F(ListRoutes, MessageSearchWhileTheReadersAreStoppedAndWithAWordRepeated) {
    for (int c = 0; c < 12; ++c)
        for (int i = 0; i < 5; ++i)
            add({fmt::format("+1 555 505 {:04}", c)}, fmt::format("lantern {} {}", c, i), T0 + c * 10000 + i * 1000);
    // Taken while the reading connections still work, as the answer to compare with.
    const Json normal = get("/api/msearch", "q=lantern").body;
    ASSERT_EQ(normal["threads"].size(), 12u);
    // The stop covers just the one request and is lifted before the comparison, so the rest of the
    // test runs with the readers again.
    app().lock_store()->read_stop->stop();
    const Json stopped = get("/api/msearch", "q=lantern").body;
    app().lock_store()->read_stop->resume();
    EXPECT_EQ(stopped, normal);

    std::string repeated = "q=lantern";
    // Twenty-five times seven letters is 175, and the 24 spaces between them make 199.
    for (int i = 1; i < 25; ++i) repeated += "%20lantern";  // 199 characters
    const Json again = get("/api/msearch", repeated).body;
    ASSERT_EQ(again["threads"].size(), normal["threads"].size());
    // Messages are looked up by conversation id, so the order and the scores of the repeated
    // search are left out of the comparison.
    std::map<int64_t, Json> msgs;
    for (const Json& t : normal["threads"]) msgs[t["thread_id"].get<int64_t>()] = t["msgs"];
    for (const Json& t : again["threads"]) EXPECT_EQ(t["msgs"], msgs[t["thread_id"].get<int64_t>()]);
}

TEST_F(ListRoutes, StarredAndPeople) {
    // Sent with the group's two addresses, so it joins the existing group. It is one millisecond
    // after T0 and the chat's starred note a minute after, which puts the note first in the list.
    const int64_t in_group = add({velmo_view_test::kChatMember, "+1 555 010 4040"}, "starred in the group", T0 + 1);
    {
        auto store = app().lock_store();
        ASSERT_TRUE(store->set_message_starred(in_group, true).ok());
        ASSERT_TRUE(store->set_message_starred(trashed, true).ok());  // in the trash: not listed
    }
    // The starred list must carry the whole text of a long message, so the expected body is read
    // from the store and not written out here.
    auto long_body = app().lock_store()->message(long_note).value().value().body;
    Json starred = get("/api/starred").body;
    EXPECT_EQ(starred, (Json{{"items",
                              {{{"id", long_note}, {"thread_id", chat}, {"title", "Alice"}, {"body", long_body},
                                {"ts", T0 + velmo_view_test::kMinute}, {"out", true}},
                               {{"id", in_group}, {"thread_id", group}, {"title", "Alice, +1 555 010 4040"},
                                {"body", "starred in the group"}, {"ts", T0 + 1}, {"out", false}}}}}));

    EXPECT_EQ(get("/api/people", "q=ann").body,
              (Json{{"people", {{{"number", "+1 555 777 0001"}, {"name", "Ann"}}}}}));
    auto all = app().lock_store()->suggest_recipients("").value();
    // Leaving out q altogether asks for the same suggestions as an empty text.
    Json people = get("/api/people").body["people"];
    ASSERT_EQ(people.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(people[i], web::people_json(all[i]));
    EXPECT_EQ(get("/api/people", "q=nobody-by-that-name").body, (Json{{"people", Json::array()}}));
}

TEST_F(ListRoutes, GatesRefuseEveryListRoute) {
    for (const char* path : {"/api/threads", "/api/msearch", "/api/starred", "/api/people"}) {
        // Counts the entries for the path: a second one, or none, fails below, so the checks
        // inside the loop cannot pass by not having run.
        int rows = 0;
        for (const auto& r : web::routes()) {
            if (r.path != path) continue;
            ++rows;
            EXPECT_EQ(r.method, Method::Get) << path;
            EXPECT_FALSE(r.opens.mfa_pending || r.opens.sealed || r.opens.page_locked) << path;
        }
        EXPECT_EQ(rows, 1) << path;
        // The last argument marks the session as still waiting for its second factor, which must
        // be refused with 401 before any list is read.
        auto [status, body] = json_of(dispatch(Method::Get, path, "", nullptr, true));
        EXPECT_EQ(status, 401) << path;
        EXPECT_EQ(body, (Json{{"error", "mfa"}}));
        // The flag is set by hand and put back right after the request, ahead of the checks, so a
        // failure does not leave the page locked for the next path.
        app().page_lock.locked = true;
        std::tie(status, body) = json_of(dispatch(Method::Get, path));
        app().page_lock.locked = false;
        EXPECT_EQ(status, 423) << path;
        EXPECT_EQ(body, (Json{{"error", "uilocked"}}));
        // A known path asked with another method is answered as not found, 404.
        EXPECT_EQ(json_of(dispatch(Method::Post, path)).first, 404) << path;
    }
}

// ---- a broken store ---------------------------------------------------------------------

class BrokenListStore : public ListRoutes, public ::testing::WithParamInterface<const char*> {};

TEST_P(BrokenListStore, EveryRouteAnswersWithEmptyLists) {
    // With foreign keys on, SQLite deletes a table's rows before dropping it, which can fail or
    // remove rows in other tables. Turned off, just the one table goes.
    exec("PRAGMA foreign_keys=OFF");
    exec(std::string("DROP TABLE ") + GetParam());
    const std::string table = GetParam();
    struct Call {
        const char* path;
        const char* query;
        const char* list;
    };
    // Between them these calls reach the plain list, the archive, the word search, both forms of
    // the operator search, the message search, the starred list and the suggestions.
    const Call calls[] = {
        {"/api/threads", "", "threads"},          {"/api/threads", "cat=archived", "threads"},
        {"/api/threads", "q=alice", "threads"},   {"/api/threads", "q=from%3Aalice", "threads"},
        {"/api/threads", "q=dinner%20has%3Aphoto", "threads"}, {"/api/msearch", "q=dinner", "threads"},
        {"/api/starred", "", "items"},            {"/api/people", "q=a", "people"},
    };
    for (const Call& c : calls) {
        ListAnswer a = get(c.path, c.query);
        EXPECT_EQ(a.status, 200) << c.path << "?" << c.query;
        EXPECT_TRUE(a.body[c.list].is_array()) << c.path << "?" << c.query;
        // Only the plain list carries "more", and it must stay a boolean even when the list could
        // not be read.
        if (std::string(c.path) == "/api/threads" && a.body["search"] == false) {
            EXPECT_TRUE(a.body["more"].is_boolean());
        }
    }
    // What the dropped table takes away.
    const bool no_list = table == "threads" || table == "messages" || table == "thread_members" ||
                         table == "drafts" || table == "blocked";
    // Without these tables the list itself cannot be read. The answers keep their usual shape,
    // with "more" false, so the page needs no separate case for a broken store.
    if (no_list) {
        EXPECT_EQ(get("/api/threads").body, (Json{{"threads", Json::array()}, {"search", false}, {"more", false}}));
        EXPECT_EQ(get("/api/threads", "q=from%3Aalice").body, (Json{{"threads", Json::array()}, {"search", true}}));
    }
    // Losing the attachments costs the photo filter its matches, but a search that does not ask
    // for them still finds Alice's two conversations.
    if (table == "parts") {
        EXPECT_EQ(get("/api/threads", "q=has%3Aphoto").body["threads"], Json::array());
        EXPECT_EQ(get("/api/threads", "q=from%3Aalice").body["threads"].size(), 2u);
    }
    if (table == "messages") {
        EXPECT_EQ(get("/api/starred").body, (Json{{"items", Json::array()}}));
    }
    if (table == "thread_members" || table == "sync_names") {
        EXPECT_EQ(get("/api/people", "q=a").body, (Json{{"people", Json::array()}}));
    }
}

// Each table gets a run of its own on a freshly seeded store, so one loss does not hide another.
INSTANTIATE_TEST_SUITE_P(EachTable, BrokenListStore,
                         ::testing::Values("threads", "messages", "thread_members", "drafts", "parts", "sync_names",
                                           "blocked", "fts_messages"));

// ---- the operator search's walk ---------------------------------------------------------

// The operator search as a plain reading of its rule: both whole lists, every test in
// order on each row, the first 300 rows kept.
Json reference_search(Store& s, const ThreadQuery& q) {
    auto open = s.list_threads(false, std::nullopt, 1000000);
    auto archived = s.list_threads(true, std::nullopt, 1000000);
    EXPECT_TRUE(open.ok() && archived.ok());
    // A null JSON value is not equal to an array, so a failed read cannot pass as an empty result
    // in the comparison.
    if (!open.ok() || !archived.ok()) return nullptr;
    // The listed conversations come first and the archived ones after them. This order is part of
    // the rule, since it decides which rows are kept when more than 300 match.
    std::vector<velmo_core::ThreadSummary> rows = *open;
    rows.insert(rows.end(), archived->begin(), archived->end());
    std::set<int64_t> files;
    if (q.has_attachment) files = s.threads_with_attachments().value();
    const std::string words(velmo_core::text::trim(q.text));
    // The words are looked up once, and each row is then checked against the ids found; at most
    // 400 conversations can match by words.
    std::unordered_set<int64_t> by_words;
    if (!words.empty()) by_words = web::hit_id_set(s.find_threads(words, 400).value());
    Json out = Json::array();
    for (const auto& r : rows) {
        if (!words.empty() && !by_words.count(r.id)) continue;
        if (q.unread && r.unread == 0) continue;
        // Direction 2 fails neither of these tests, so rows of both kinds go on.
        if (q.direction == 1 && !r.last_outgoing) continue;
        if (q.direction == 0 && r.last_outgoing) continue;
        if (q.category && r.category != *q.category) continue;
        if (q.has_attachment && !files.count(r.id)) continue;
        // "before" leaves out its own moment and "after" includes it, so a last message at
        // midnight of a date passes after: and not before: for that date.
        if (q.before && !(r.last_ts < *q.before)) continue;
        if (q.after && !(r.last_ts >= *q.after)) continue;
        const web::ThreadTitle title = web::thread_title(s, r.id, r.key);
        if (q.from) {
            // A conversation passes when the text is found anywhere in its title or in one of its
            // members. With q.from already in lower case, "sam" finds both "Team SAM 5" and
            // "Samira".
            bool hit = velmo_core::text::lower(title.title).find(*q.from) != std::string::npos;
            for (const auto& m : title.members)
                hit = hit || velmo_core::text::lower(m).find(*q.from) != std::string::npos;
            if (!hit) continue;
        }
        out.push_back(web::filter_threads_json(r, title));
        if (out.size() == 300) break;
    }
    return out;
}

class OperatorWalk : public velmo_test::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        open_key();
    }
    // n conversations, varied by their number; in one transaction.
    void seed(int n, const std::function<void(Store&, int, const velmo_core::InsertOutcome&)>& vary = {}) {
        auto store = app().lock_store();
        Store& s = *store;
        // One transaction around all inserts saves a disk commit for each message; the vary
        // callback runs inside it as well.
        ASSERT_TRUE(s.db.exec("BEGIN").ok());
        // The named numbers belong to conversations 11, 22 and 33: number 11 is formatted as
        // +1555100 and 0011. Two of the names hold "sam", and the third begins with an accented
        // capital, to test the lower-casing.
        ASSERT_TRUE(s.db.exec("INSERT INTO sync_names(address_norm,name) VALUES('+15551000011','Sam Smith'),"
                              "('+15551000022','Samira'),('+15551000033','\u00c9lodie')")
                        .ok());
        for (int i = 0; i < n; ++i) {
            const std::string who = fmt::format("+1555100{:04}", i);
            std::vector<std::string> members = {who};
            if (i % 9 == 4) members.push_back(fmt::format("+1555200{:04}", i));  // a group
            NewMessage m;
            m.addresses = members;
            m.body = i % 10 == 3 ? "hello about the rent" : fmt::format("note {}", i);
            m.status = "received";
            // Conversations are seven hours apart, so 420 of them reach back about 122 days and
            // the date filters have rows on both sides. The added i % 4 seconds vary the order
            // against the reply that vary_all() puts at 2000 ms.
            m.ts = T0 - int64_t(i) * 3'600'000 * 7 + (i % 4) * 1000;
            auto first = s.insert_message(m);
            ASSERT_TRUE(first.ok()) << first.error().message;
            if (vary) vary(s, i, *first);
        }
        ASSERT_TRUE(s.db.exec("COMMIT").ok());
    }
    // Each property depends on a different remainder of i, so that the combinations overlap and
    // the filters meet rows that pass some tests and fail others. It is the same data in each run.
    static void vary_all(Store& s, int i, const velmo_core::InsertOutcome& first) {
        const int64_t thread = first.thread_id;
        NewMessage reply;
        // Addressed to the first member alone, so for a group, such as i = 4, the reply goes to a
        // one-to-one conversation and not to the group; the later steps still use the first
        // message's conversation.
        reply.addresses = {fmt::format("+1555100{:04}", i)};
        reply.body = "my answer";
        reply.status = "sent";
        reply.outgoing = true;
        reply.read = 2;
        reply.ts = T0 - int64_t(i) * 3'600'000 * 7 + 2000;
        // For i = 16 the first message is at +0 and the reply at +2000, so the conversation ends
        // with an outgoing message. For i = 7 the reply is trashed at once, and the summary has to
        // go back to the incoming one.
        if (i % 3 == 1) {
            auto r = s.insert_message(reply);
            ASSERT_TRUE(r.ok());
            if (i % 6 == 1) {  // the one before it speaks
                ASSERT_TRUE(s.trash_message(r->message_id, T0).ok());
            }
        }
        if (i % 4 == 0) {
            ASSERT_TRUE(s.add_part(first.message_id, 0, "image/png", "a.png", 10, "", 1, 1).ok());
        }
        // Pinned conversations come ahead of newer ones, so the walk cannot rely on time order
        // alone.
        if (i % 13 == 0) {
            ASSERT_TRUE(s.set_thread_pinned(thread, true).ok());
        }
        if (i % 5 == 0) {
            ASSERT_TRUE(s.set_thread_archived(thread, true).ok());
        }
        if (i % 7 == 2) {
            ASSERT_TRUE(s.db.exec(fmt::format("UPDATE threads SET unread=0 WHERE id={}", thread)).ok());
        }
        const char* cats[] = {"personal", "otp", "promo", "transaction"};
        // Remainders 1, 2 and 3 pick otp, promo and transaction; the others keep the category the
        // insert gave them.
        if (i % 11 < 4 && i % 11 > 0) {
            ASSERT_TRUE(s.db.exec(fmt::format("UPDATE threads SET category='{}' WHERE id={}", cats[i % 11], thread)).ok());
        }
        // The nickname becomes the title, so from:sam must find these through the title, whatever
        // the number, and in any letter case.
        if (i % 17 == 5) {
            ASSERT_TRUE(s.set_thread_nickname(thread, fmt::format("Team SAM {}", i)).ok());
        }
    }
};

TEST_F(OperatorWalk, SameRowsAsReadingBothWholeLists) {
    // More than the 300 rows a search keeps, so queries that match nearly everything run into the
    // cap.
    seed(420, vary_all);
    const int64_t now = T0 + kListDay;
    const char* queries[] = {
        "is:unread",        "is:sent",          "is:received",        "in:otp",         "in:promo",
        "in:personal",      "has:photo",        "from:sam",           "from:\u00e9lodie", "from:1000",
        "from:5552",        "last:10d",         "after:2026-02-20",   "before:2026-02-01", "last:36500d",
        "rent is:received", "rent has:photo",   "zzzqqq is:unread",   "note is:sent",   "has:photo is:received in:personal",
        "from:sam is:unread last:60d", "in:transaction before:2026-03-01 after:2025-12-01",
    };
    // These record whether the queries really met a full result and an archived row. Without them
    // the comparison could go on passing after a change to the data had removed both cases.
    bool capped = false, with_archived = false;
    for (const char* text : queries) {
        const ThreadQuery q = web::parse_thread_query(text, now);
        ASSERT_TRUE(q.has_operators()) << text;
        auto store = app().lock_store();
        const Json want = reference_search(*store, q);
        const web::OperatorSearch got = web::operator_search(*store, q);
        EXPECT_EQ(got.rows, want) << text;
        capped = capped || want.size() == 300;
        for (const auto& r : want) with_archived = with_archived || r["archived"] == true;
    }
    // The table reaches both the cap and the archived list.
    EXPECT_TRUE(capped);
    EXPECT_TRUE(with_archived);

    // The route gives the same rows (its clock is the wall clock: a query that does not read it).
    auto reply = json_of(dispatch(Method::Get, "/api/threads", "q=from%3Asam%20is%3Areceived"));
    // The route must give the rows of the plain reading too, now through the parsing of the
    // request and its own hold on the store.
    EXPECT_EQ(reply.second["threads"],
              reference_search(*app().lock_store(), web::parse_thread_query("from:sam is:received", now)));
}

TEST_F(OperatorWalk, ReadsOnlyTheRowsItNeeds) {
    // 20,000 one-to-one conversations of one incoming message each, written straight into
    // the tables: the five pinned ones at the top are codes, every other one matches.
    constexpr int kThreads = 20000;
    {
        auto store = app().lock_store();
        // Remainder 7 of 4000 picks i = 7, 4007, 8007, 12007 and 16007: these five are pinned and
        // in category otp, so they head the list and fail the query. The times fall by one minute
        // for each conversation, which fixes the order of the rest.
        ASSERT_TRUE(store->db.exec(fmt::format(
                        "BEGIN;"
                        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<{0}-1) "
                        "INSERT INTO threads(id,key,title,last_ts,last_snippet,unread,pinned,category) "
                        "SELECT i+1,printf('+1555%07d',i),printf('+1555%07d',i),{1}-i*60000,printf('note %d',i),1,"
                        "i%4000=7,CASE WHEN i%4000=7 THEN 'otp' ELSE 'personal' END FROM n;"
                        "INSERT INTO thread_members(thread_id,address_norm,address_raw) SELECT id,key,key FROM threads;"
                        "INSERT INTO messages(thread_id,direction,status,address_norm,body,ts,dedupe_hash) "
                        "SELECT id,0,'received',key,last_snippet,last_ts,id FROM threads;"
                        "COMMIT",
                        kThreads, T0))
                        .ok());
    }
    const ThreadQuery q = web::parse_thread_query("in:personal is:received", T0);
    {
        auto store = app().lock_store();
        const web::OperatorSearch got = web::operator_search(*store, q);
        EXPECT_EQ(got.rows.size(), 300u);
        EXPECT_EQ(got.rows, reference_search(*store, q));
        // The walk has to pass the five pinned codes and then 300 matching rows, 305 in all. The
        // upper bound leaves room for five more, far below the 20,000 that reading the whole list
        // would take.
        EXPECT_GE(got.rows_read, 305);
        EXPECT_LE(got.rows_read, 310);
    }

    // The route gives the same answer; the few rows read above are what keep its hold on the
    // store short (a time taken here would judge the machine's load, not the walk).
    auto [status, body] = json_of(dispatch(Method::Get, "/api/threads", "q=in%3Apersonal%20is%3Areceived"));
    EXPECT_EQ(body["threads"].size(), 300u);
}

// ---- searches the page has moved past --------------------------------------------------

// The page calls off a search it has moved past (a newer text typed, the view left): the
// connection closes. Such a search is not run by a server that sees the connection closed
// while the search waits for the store: it answers that it was called off, and no statement
// of it runs on the store. A search whose page still waits runs as before.
class SearchCallOff : public velmo_test::PageServerTest {
protected:
    // Counts the statements the store's connection begins while it is watched.
    struct Statements {
        int64_t begun = 0;
        // Static, because SQLite takes a plain function here; the object is handed back through
        // the context pointer. The count is read after the trace has been taken off under the
        // store's lock.
        static int traced(unsigned, void* self, void*, void*) {
            ++static_cast<Statements*>(self)->begun;
            return 0;
        }
    };
    // Sends the request and returns without reading, so the test can act while the server holds
    // it. The caller owns the connection, and answer() closes it.
    velmo_platform::socket::Handle send(const std::string& target) {
        const std::string request =
            "GET " + target + " HTTP/1.1\r\n" + host_line() + "X-Token: " + key() + "\r\n\r\n";
        velmo_platform::socket::Handle h = velmo_platform::socket::connect_tcp(velmo_platform::socket::Address::ipv4(127, 0, 0, 1, port_));
        // write_all gives back an error, so false means that the whole request went out.
        EXPECT_FALSE(velmo_platform::socket::write_all(h, {reinterpret_cast<const uint8_t*>(request.data()), request.size()}));
        return h;
    }
    // Reads until the server closes its side, for at most two minutes without data, so a request
    // that is never answered fails the test and does not hang it.
    static velmo_test::RawAnswer answer(velmo_platform::socket::Handle h) {
        (void)velmo_platform::socket::set_recv_timeout(h, 120000);
        std::string raw;
        (void)velmo_platform::socket::read_to_end(h, raw);
        velmo_platform::socket::close(h);
        return velmo_test::parse_answer(std::move(raw));
    }
};

TEST_F(SearchCallOff, ASearchWhoseConnectionClosedWhileItWaitedIsNotRun) {
    open_key();
    {
        auto store = app().lock_store();
        for (int i = 0; i < 30; ++i)
            ASSERT_TRUE(store->insert_message(velmo_test::test_message({fmt::format("+1555{:07d}", i % 6)},
                                                                       fmt::format("東京 plain note {}", i), T0 - i))
                            .ok());
    }
    const std::string q = "%E6%9D%B1%E4%BA%AC%20plain";  // 東京 plain
    // All three search routes must give up in the same way, each on a connection of its own.
    for (const std::string& target : {"/api/threads?q=" + q, "/api/msearch?q=" + q, "/api/contacts?q=" + q}) {
        SCOPED_TRACE(target);
        Statements run;
        velmo_platform::socket::Handle h;
        {
            // Holding the store makes the request wait in the server. The loop goes on once
            // waiting() shows it has got that far; closing the connection earlier would test a
            // request that had not yet reached the store.
            auto store = app().lock_store();
            h = send(target);
            while (app().store->waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The page moves past it: its side of the connection closes.
            velmo_platform::socket::shutdown_send(h);
            // Set while the store is still held, so the waiting request cannot have started a
            // statement before the count begins. The end of this block lets the request go on.
            ASSERT_EQ(sqlite3_trace_v2(store->db.raw(), SQLITE_TRACE_STMT, &Statements::traced, &run), SQLITE_OK);
        }
        // Only the sending half was closed, so the server sees the page gone while the test can
        // still read what it answers.
        const velmo_test::RawAnswer a = answer(h);
        {
            // Taking the lock again makes sure no request is using the connection when the trace
            // comes off, and run must not be written to after this pass of the loop.
            auto store = app().lock_store();
            ASSERT_EQ(sqlite3_trace_v2(store->db.raw(), 0, nullptr, nullptr), SQLITE_OK);
        }
        EXPECT_EQ(a.status, 400) << a.raw;
        EXPECT_NE(a.body.find("called off"), std::string::npos) << a.body;
        EXPECT_EQ(run.begun, 0) << "statements of the search ran";

        // Asked by a page that waits for it, the same search is answered.
        const velmo_test::RawAnswer kept = answer(send(target));
        // Shows that the refusal came from the closed connection and not from the search text or
        // the route.
        EXPECT_EQ(kept.status, 200) << kept.raw;
    }
}

}  // namespace
