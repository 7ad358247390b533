// data.json and manifest.json: the written form, and the reader's rules and errors.
#include <gtest/gtest.h>

#include "backup/backup2.hpp"
#include "core/json.hpp"

namespace backup2 = velmo_core::backup2;

namespace {

// Checks the JSON text of a backup from both sides: the exact bytes the writers give, and what the
// readers accept, default, skip or refuse. `sample()` is the filled store behind the writing and
// round-trip tests, while the `with_` helpers wrap a fragment in an otherwise valid data.json, so
// that a reported error comes from the fragment. Two ways of reading are held to each other:
// `read_data_json` takes the whole text at once, and `DataReader` loads the smaller lists on
// opening, then hands out messages singly and threads in batches. `MessageCounter` counts messages
// from raw text fed in pieces. The tests share constants but no changing state, so their order
// doesn't matter.
backup2::DataV2 sample() {
    backup2::DataV2 d;
    d.created = 1700000000123;
    d.app = "1.14.0";
    backup2::MsgV2 m;
    m.addresses = {"+15550001", "+15550002"};
    m.sender = "+15550001";
    m.body = "hi \"there\"\n\x01";
    m.ts = 1700000000000;
    m.outbound = true;
    m.read = true;
    m.status = "sent";
    m.channel = "sms";
    m.starred = true;
    // Negative on purpose here and in `sub_id`: both must be written with their sign and come back
    // unchanged.
    m.trashed_ts = -5;
    m.sub_id = -1;
    m.parts = {backup2::PartV2{"image/png", "a.png", 10, 640, 480, "files/1"}};
    d.messages.push_back(m);
    backup2::ThreadV2 t;
    t.addresses = {"+15550001"};
    t.pinned = true;
    t.muted_until = 9;
    t.category = "otp";
    t.nickname = "N";
    t.accent = 3;
    t.pinned_msg = backup2::PinnedRef{1700000000000, true};
    d.threads.push_back(t);
    // The second thread differs from the first in this field alone, so the written text shows both
    // forms of it: `[1700000000000,true]` and `null`.
    t.pinned_msg.reset();
    d.threads.push_back(t);
    d.blocked.push_back({"+15559999", "spam", 42});
    d.rules.push_back({"body", "contains", "win", "trash", false});
    d.templates.push_back({"T", "B"});
    d.settings.push_back({"k", "v"});
    return d;
}

// Turns a reading into one string, "ok" or the error's message, so that accepted and refused texts
// can be compared the same way.
std::string error_of(std::string_view text) {
    auto r = backup2::read_data_json(text);
    return r.ok() ? "ok" : r.error().message;
}

// A data.json around one message (or thread) given as JSON text.
std::string with_message(std::string_view msg) {
    // The fragment goes between the list's brackets as it stands: an empty one gives an empty
    // list, and broken JSON stays broken, which the error cases rely on.
    return R"({"format":"velmomessaging-backup","version":2,"created":1,"app":"x","messages":[)" + std::string(msg) +
           R"(],"threads":[],"blocked":[],"rules":[],"templates":[],"settings":[]})";
}
std::string with_thread(std::string_view thread) {
    return R"({"format":"velmomessaging-backup","version":2,"created":1,"app":"x","messages":[],"threads":[)" +
           std::string(thread) + R"(],"blocked":[],"rules":[],"templates":[],"settings":[]})";
}
// Fills one list of an empty data.json by replacing its `"name":[]`. The name must be a list found
// there, since `replace` throws `std::out_of_range` when `find` has no match. `items` is the
// inside of the list: `0,0,0` for settings gives `"settings":[0,0,0]`.
std::string with_list(std::string_view name, std::string_view items) {
    std::string s = with_message("");
    std::string key = "\"" + std::string(name) + "\":[]";
    s.replace(s.find(key), key.size(), "\"" + std::string(name) + "\":[" + std::string(items) + "]");
    return s;
}

// Left without its closing brace so that a test can add members before ending the object. It holds
// the members that have no default; `starred`, `trashed_ts`, `sub_id` and `parts` are left out.
constexpr std::string_view kMsg =
    R"({"addresses":["a"],"sender":"a","body":"b","ts":5,"outbound":false,"read":true,"status":"received","channel":"sms")";

}  // namespace

TEST(Records, WrittenFormIsCompactInDeclarationOrder) {
    const std::string text = backup2::write_data_json(sample());
    EXPECT_EQ(text,
              R"({"format":"velmomessaging-backup","version":2,"created":1700000000123,"app":"1.14.0","messages":[)"
              R"({"addresses":["+15550001","+15550002"],"sender":"+15550001","body":"hi \"there\"\n\u0001",)"
              R"("ts":1700000000000,"outbound":true,"read":true,"status":"sent","channel":"sms","starred":true,)"
              R"("trashed_ts":-5,"sub_id":-1,"parts":[{"mime":"image/png","name":"a.png","size":10,"w":640,"h":480,)"
              R"("file":"files/1"}]}],"threads":[{"addresses":["+15550001"],"pinned":true,"archived":false,)"
              R"("hidden":false,"muted_until":9,"category":"otp","nickname":"N","accent":3,)"
              R"("pinned_msg":[1700000000000,true]},{"addresses":["+15550001"],"pinned":true,"archived":false,)"
              R"("hidden":false,"muted_until":9,"category":"otp","nickname":"N","accent":3,"pinned_msg":null}],)"
              R"("blocked":[["+15559999","spam",42]],"rules":[["body","contains","win","trash",false]],)"
              R"("templates":[["T","B"]],"settings":[["k","v"]]})");
    // Reading the text and writing it again must give the same bytes, so a field the reader drops
    // or alters shows up as different text without comparing the fields one by one.
    auto back = backup2::read_data_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(backup2::write_data_json(*back), text);
}

TEST(Records, EmptyStoreStillHasEveryMember) {
    backup2::DataV2 d;
    d.created = 1;
    d.app = "1.14.0";
    EXPECT_EQ(backup2::write_data_json(d),
              R"({"format":"velmomessaging-backup","version":2,"created":1,"app":"1.14.0","messages":[],)"
              R"("threads":[],"blocked":[],"rules":[],"templates":[],"settings":[]})");
}

// The manifest's members stand in alphabetical order, unlike those of data.json, which follow the
// declaration. The 3 and the 120 are passed in by the caller and not taken from `d`, whose message
// list is empty here.
TEST(Records, Manifest) {
    backup2::DataV2 d;
    d.created = 1700000000000;
    d.app = "1.14.0";
    EXPECT_EQ(backup2::write_manifest(d, 3, 120),
              R"({"app":"1.14.0","attachments":3,"created":1700000000000,"encrypted":true,)"
              R"("format":"velmomessaging-backup","messages":120,"version":2})");
}

TEST(Records, DefaultsAndForms) {
    // Defaults of a message; members in any order; unknown members of any value skipped.
    auto d = backup2::read_data_json(with_message(
        R"({"x":{"y":[1,{"z":null}]},"channel":"sms","status":"received","read":true,"outbound":false,"ts":5,)"
        R"("body":"b","sender":"a","addresses":["a"],"other":null})"));
    ASSERT_TRUE(d.ok()) << d.error().message;
    ASSERT_EQ(d->messages.size(), 1u);
    const auto& m = d->messages[0];
    EXPECT_FALSE(m.starred);
    EXPECT_EQ(m.trashed_ts, 0);
    EXPECT_EQ(m.sub_id, 0);
    EXPECT_TRUE(m.parts.empty());
    // The array form of a record, members with defaults left off the end.
    auto a = backup2::read_data_json(with_message(R"([["a"],"a","b",5,false,true,"received","sms",true])"));
    // Nine of the twelve elements are given, ending with `starred`; `trashed_ts`, `sub_id` and
    // `parts` are the ones left off. Stopping after five, before the required ones are filled, is
    // an error in the next test.
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_TRUE(a->messages[0].starred);
    // pinned_msg: null, absent, or [ts, outbound].
    const std::string t = R"({"addresses":["a"],"pinned":false,"archived":false,"hidden":false,"muted_until":0,)"
                          R"("category":"personal","nickname":"","accent":0)";
    // `t` has no closing brace, so each case ends the object itself. An absent `pinned_msg` and a
    // null one must both read as an empty optional.
    for (const auto& [thread, expect] :
         std::vector<std::pair<std::string, std::optional<backup2::PinnedRef>>>{
             {t + "}", std::nullopt},
             {t + R"(,"pinned_msg":null})", std::nullopt},
             {t + R"(,"pinned_msg":[7,true]})", backup2::PinnedRef{7, true}}}) {
        auto r = backup2::read_data_json(with_thread(thread));
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->threads[0].pinned_msg, expect) << thread;
    }
    // A negative part size reads; the restore decides.
    auto p = backup2::read_data_json(with_message(
        std::string(kMsg) + R"(,"parts":[{"mime":"a","name":"b","size":-1,"w":0,"h":0,"file":"files/1"}]})"));
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_EQ(p->messages[0].parts[0].size, -1);
}

TEST(Records, ReaderErrors) {
    // Length errors come in two kinds. A list that ends early is reported with the number of
    // elements found, as in "invalid length 5", while one that goes on too long gives "trailing
    // characters", because the closing bracket is expected after the last element. Numbers are
    // judged by form and by range: `1e3` is refused as floating point although its value is whole,
    // 3000000000 is above the i32 maximum of 2147483647, and 4294967296 is one past the u32
    // maximum.
    struct Case {
        std::string text;
        std::string error_starts;  // the error up to its place
    } cases[] = {
        {with_message(R"({"addresses":["a"],"sender":"a","body":"b","outbound":false,"read":true,"status":"s","channel":"c"})"),
         "missing field `ts` at line 1 column "},
        {with_message(std::string(kMsg) + R"(,"ts":6})"), "duplicate field `ts` at line 1 column "},
        {with_message(std::string(kMsg) + R"(,"starred":1})"), "invalid type: integer `1`, expected a boolean at line 1"},
        {with_message(std::string(kMsg) + R"(,"sub_id":3000000000})"),
         "invalid value: integer `3000000000`, expected i32 at line 1"},
        {with_message(std::string(kMsg) + R"(,"trashed_ts":1.5})"),
         "invalid type: floating point `1.5`, expected i64 at line 1"},
        {with_message(std::string(kMsg) + R"(,"trashed_ts":1e3})"), "invalid type: floating point `1000.0`, expected i64"},
        {with_message(std::string(kMsg) + R"(,"trashed_ts":null})"), "invalid type: null, expected i64"},
        {with_message(std::string(kMsg) +
                      R"(,"parts":[{"mime":"a","name":"b","size":1,"w":1.5,"h":0,"file":"files/1"}]})"),
         "invalid type: floating point `1.5`, expected i64"},
        {with_message(std::string(kMsg) + R"(,"parts":[{"mime":"a","name":"b","size":1,"w":1,"h":0}]})"),
         "missing field `file`"},
        {with_message(R"([["a"],"a","b",5,false])"), "invalid length 5, expected struct MsgV2 with 12 elements"},
        {with_message(R"([["a"],"a","b",5,false,true,"s","c",false,0,0,[],"extra"])"), "trailing characters at line 1"},
        {with_message("7"), "invalid type: integer `7`, expected struct MsgV2"},
        {with_thread(R"({"addresses":["a"]})"), "missing field `pinned`"},
        {with_thread(R"([["a"],false,false,false,0,"c","n",0,[1]])"), "invalid length 1, expected a tuple of size 2"},
        {with_list("blocked", R"(["a","b"])"), "invalid length 2, expected a tuple of size 3"},
        {with_list("blocked", R"(["a","b",1,2])"), "trailing characters"},
        {with_list("rules", R"(["a","b","c","d"])"), "invalid length 4, expected a tuple of size 5"},
        {with_list("rules", R"(["a","b","c","d","yes"])"), "invalid type: string \"yes\", expected a boolean"},
        {with_list("templates", R"(["a"])"), "invalid length 1, expected a tuple of size 2"},
        {with_list("settings", R"(["a","b","c"])"), "trailing characters"},
        {with_list("settings", R"({"k":"v"})"), "invalid type: map, expected a tuple of size 2"},
        {R"({"format":"velmomessaging-backup"})", "missing field `version`"},
        {R"({"format":"f","version":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"format":"f","version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"(["velmomessaging-backup",2,1])", "invalid length 3, expected struct DataV2 with 10 elements"},
        {with_message("") + " x", "trailing characters at line 1"},
        {with_message(std::string(kMsg) + R"(,"deep":)" + std::string(130, '[') + std::string(130, ']') + "}"),
         "recursion limit exceeded at line 1"},
        {R"({"format":"f","version":2,"created":1,"app":"x","messages":{}})", "invalid type: map, expected a sequence"},
        {"[", "EOF while parsing a value at line 1"},
        {"{\n\"format\": 5}", "invalid type: integer `5`, expected a string at line 2 column "},
    };
    // Only the start is compared, so most cases can leave out the exact column. `substr` stops at
    // the end of a shorter message, so an unexpected "ok" fails the comparison and doesn't throw.
    for (const auto& c : cases) {
        std::string e = error_of(c.text);
        EXPECT_EQ(e.substr(0, c.error_starts.size()), c.error_starts) << c.text;
    }
    // A deep value within 128 levels is accepted, even inside a skipped member.
    std::string ok = with_message(std::string(kMsg) + R"(,"deep":)" + std::string(120, '[') + std::string(120, ']') + "}");
    // The 120 brackets sit inside the top object, the messages list and the message, which makes
    // 123 levels. The refused case above has 130 brackets, over the limit before those three are
    // added.
    EXPECT_EQ(error_of(ok), "ok");
}

TEST(Records, ReaderStreamsMessages) {
    backup2::DataV2 d = sample();
    // Each copy gets its index as `ts`, so the order can be checked: the sample's own message
    // comes first with 1700000000000, then the copies with 0 to 49.
    for (int i = 0; i < 50; ++i) {
        d.messages.push_back(d.messages[0]);
        d.messages.back().ts = i;
    }
    const std::string text = backup2::write_data_json(d);
    auto r = backup2::DataReader::open(text);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The count is known right after opening, before the first `next()`. Messages stay out of
    // `data()`, while the threads are already loaded there.
    EXPECT_EQ(r->message_count(), 51u);
    EXPECT_TRUE(r->data().messages.empty());
    EXPECT_EQ(r->data().threads.size(), 2u);
    // The second round shows that `rewind()` goes back to the first message even after the end was
    // reached.
    for (int round = 0; round < 2; ++round) {
        std::size_t n = 0;
        for (;;) {
            // Two layers to unwrap: the outer result fails on a reading error, and an empty
            // optional inside a good result marks the end of the list.
            auto m = r->next();
            ASSERT_TRUE(m.ok());
            if (!m->has_value()) break;
            // Message n carries `ts` n - 1, apart from the first. The conditional keeps the
            // unsigned `n - 1` from being evaluated at zero, where it would wrap.
            EXPECT_EQ((*m)->ts, n == 0 ? 1700000000000 : static_cast<int64_t>(n - 1));
            ++n;
        }
        EXPECT_EQ(n, 51u);
        r->rewind();
    }
}

// The first look at data.json counts the messages as the text streams by: the elements of
// the top-level messages list only, in both forms of the record, with the member's name
// escaped or not, whatever strings and other lists hold; the same fed whole or byte by byte.
TEST(Records, MessagesCountedAsTheTextStreamsBy) {
    // Commas count only at the level of the list itself: `[{"a":[1,2]},[3,4],{"b":"],,[{"}]` gives
    // 3, since the others are nested or inside a string. When the top level is an array, position
    // decides and not any name: the messages are its fifth element, so
    // `["messages",[1,2,3],0,"app",[[1]]]` gives 1 and not 3. A `messages` member that holds a
    // string or an object counts as 0.
    struct Case {
        std::string text;
        uint64_t count;
    } cases[] = {
        {R"({"format":"x","messages":[],"threads":[[1,2]]})", 0},
        {R"({"messages":[ ]})", 0},
        {R"({"messages":[{"a":[1,2]},[3,4],{"b":"],,[{"}]})", 3},
        {R"({"threads":[1,2,3],"messages":[1, 2 ,3,
             4]})", 4},
        {R"({"messages":[-1,0.5e3,"x",true,false,null]})", 6},
        {R"(["velmomessaging-backup",2,0,"app",[[1],[2]],[[9],[9],[9]]])", 2},
        {R"(["messages",[1,2,3],0,"app",[[1]]])", 1},
        {R"({"messag\u0065s":[1,2]})", 2},
        {R"({"x":{"messages":[1,2,3]},"messages":[1]})", 1},
        {R"({"note":"\"messages\":[1,2]","messages":[true]})", 1},
        {R"({"messages":["a\\",", "b"]})", 2},
        {R"({"messagesx":[1,2],"message":[1],"Messages":[1]})", 0},
        {R"({"messages":"[1,2,3]"})", 0},
        {R"({"messages":{"a":1,"b":2}})", 0},
    };
    for (const auto& c : cases) {
        backup2::MessageCounter whole, bytes;
        whole.feed(c.text);
        for (char ch : c.text) bytes.feed(std::string_view(&ch, 1));
        EXPECT_EQ(whole.count(), c.count) << c.text;
        EXPECT_EQ(bytes.count(), c.count) << c.text;
    }
    // A written backup: the count of its messages.
    backup2::DataV2 d = sample();
    // Nine copies on top of the sample's own message make the 10 expected below.
    for (int i = 0; i < 9; ++i) d.messages.push_back(d.messages[0]);
    backup2::MessageCounter written;
    written.feed(backup2::write_data_json(d));
    EXPECT_EQ(written.count(), 10u);
}

namespace {

// `item` repeated (comma-separated) until the list holds about `bytes` of text.
std::string repeated(std::string_view item, std::size_t bytes) {
    // The item goes in once whatever `bytes` is, and whole items are added until the size is
    // reached, so the text can run over. For "0" and 100000 that is 50001 zeros in 100001
    // characters.
    std::string out(item);
    while (out.size() < bytes) (out += ',') += item;
    return out;
}

// A complete object, unlike `kMsg`. Inserting at offset 1 puts a new member straight after the
// opening brace, which is how the nested junk gets in below.
constexpr std::string_view kThread =
    R"({"addresses":["+1"],"pinned":false,"archived":false,"hidden":false,"muted_until":0,"category":"c",)"
    R"("nickname":"n","accent":0})";

}  // namespace

TEST(Records, ListsReadElementByElement) {
    // An upper bound on the entries kept of each list. Entries beyond it are dropped from the
    // result but still checked.
    const backup2::ListCounts two{2, 2, 2, 2, 2};
    struct Case {
        std::string name;
        std::string text;
        backup2::ListCounts keep;
        std::string error;     // empty: accepted
        // Zero also means that the place is not checked against an offset, as in the case nested
        // too deep.
        std::size_t at = 0;    // the error's place: the offset of the text's character that ends it
        std::size_t kept = 0;  // entries kept of the list named by `name`
    };
    // The expected place is the first zero, so reading must stop at the first bad element and not
    // go through the thousands after it.
    const std::string zeros = with_list("threads", repeated("0", 100'000));
    // The fourth entry is the bad one, past the two that are kept, and must still be refused. The
    // error falls on its closing bracket, 7 characters into `["d",""]`, where the missing third
    // element is noticed.
    const std::string past = with_list("blocked", R"(["a","",1],["b","",1],["c","",1],["d",""])");
    const std::string not_list = R"({"format":"f","version":2,"created":1,"app":"x","messages":[],"threads":7})";
    const std::string rule = with_list("rules", R"(["a","b","c","d",true],["a","b","c","d",0])");
    const std::string settings = with_list("settings", "0,0,0");
    const std::string junk_thread = std::string(kThread).insert(1, R"("x":)" + std::string(100, '[') + "[1,{\"y\":2}]" +
                                                                  std::string(100, ']') + ",");
    // 127 brackets would fit in 128 levels by themselves; the top object, the threads list and the
    // thread bring them to 130. The junk above nests about 100 deep and is skipped without error.
    const std::string too_deep = std::string(kThread).insert(1, R"("x":)" + std::string(127, '[') + std::string(127, ']') + ",");
    Case cases[] = {
        {"bare zeros", zeros, {}, "invalid type: integer `0`, expected struct ThreadV2", zeros.find("[0") + 1},
        {"bare zeros as settings", settings, {}, "invalid type: integer `0`, expected a tuple of size 2",
         settings.find("[0") + 1},
        {"a list that is not a list", not_list, {}, "invalid type: integer `7`, expected a sequence", not_list.find('7')},
        {"short tuple past the count kept", past, two, "invalid length 2, expected a tuple of size 3",
         past.find(R"(["d",""])") + 7},
        {"wrong type in a rule", rule, two, "invalid type: integer `0`, expected a boolean", rule.find(",0]") + 1},
        {"junk nested in a thread, skipped", with_list("threads", junk_thread + "," + std::string(kThread)), {}, "", 0, 2},
        {"junk nested too deep", with_list("threads", too_deep), {}, "recursion limit exceeded", 0},
        {"over the count: the first kept", with_list("rules", repeated(R"(["body","contains","x","read",true])", 5000)), two,
         "", 0, 2},
        {"honest", backup2::write_data_json(sample()), {}, "", 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = backup2::DataReader::open(c.text, c.keep);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error);
            // The same error and place as the whole text read at once.
            EXPECT_EQ(r.error().message, error_of(c.text));
            // `at` is an offset from zero, while `place` is given the number of characters read up
            // to and including that one, hence the + 1.
            if (c.at) {
                EXPECT_EQ(r.error().message, c.error + velmo_core::json::place(c.text, c.at + 1));
            }
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().message;
        const auto& d = r->data();
        // The list to measure is picked by the case's name: threads for "honest" and the "junk"
        // cases, rules for the rest. A new accepted case about another list needs its own choice
        // here, or it would be measured by its rules.
        EXPECT_EQ(c.name == "honest" || c.name.starts_with("junk") ? d.threads.size() : d.rules.size(), c.kept);
    }
    // What is kept is what the whole reading gives, in order.
    backup2::DataV2 d = sample();
    // With the sample's own rule this makes four. Keeping two must leave the values "win" and "0",
    // the first two in the order of the text.
    for (int i = 0; i < 3; ++i) d.rules.push_back({"sender", "equals", std::to_string(i), "read", true});
    const std::string text = backup2::write_data_json(d);
    auto all = backup2::read_data_json(text);
    // The first count is for threads and the third for rules, so this keeps one thread and two
    // rules.
    auto r = backup2::DataReader::open(text, backup2::ListCounts{1, 1, 2, 1, 1});
    ASSERT_TRUE(all.ok() && r.ok());
    ASSERT_EQ(r->data().rules.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(r->data().rules[i].value, all->rules[i].value);
    EXPECT_EQ(r->data().threads.size(), 1u);
    EXPECT_EQ(r->data().blocked.size(), 1u);
    EXPECT_EQ(r->data().templates, all->templates);
    EXPECT_EQ(r->data().settings, all->settings);
}

TEST(Records, ThreadsReadAgainInBatches) {
    backup2::DataV2 d = sample();
    d.threads.clear();
    // `accent` serves as a serial number, so that a thread lost, repeated or moved between batches
    // can be noticed.
    for (int i = 0; i < 2500; ++i) {
        backup2::ThreadV2 t;
        t.addresses = {"+1" + std::to_string(i)};
        t.accent = i;
        d.threads.push_back(t);
    }
    const std::string text = backup2::write_data_json(d);
    // A count of 0 keeps no threads on opening, yet `thread_batches` below still delivers all
    // 2500: it does not depend on what was kept.
    auto r = backup2::DataReader::open(text, backup2::ListCounts{0});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(r->data().threads.empty());
    std::vector<std::size_t> sizes;
    int64_t next = 0;
    // `next` runs on across the calls, so the numbering must continue from one batch to the
    // following one. The last batch is handed over though it is not full: 2500 threads come as
    // 1000, 1000 and 500.
    ASSERT_TRUE(r->thread_batches(1000, [&](const std::vector<backup2::ThreadV2>& some) -> velmo_core::Status {
        sizes.push_back(some.size());
        for (const auto& t : some) EXPECT_EQ(t.accent, next++);
        return {};
    }).ok());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    // The first error of the taker ends the reading with it.
    int calls = 0;
    // The same reader can go through the threads again. Three batches would be due, so a single
    // call shows that nothing is delivered after the taker's error, which comes back as the
    // result.
    auto stop = r->thread_batches(1000, [&](const std::vector<backup2::ThreadV2>&) -> velmo_core::Status {
        ++calls;
        return velmo_core::Error::text("stop");
    });
    EXPECT_EQ(stop.error().message, "stop");
    EXPECT_EQ(calls, 1);
}
