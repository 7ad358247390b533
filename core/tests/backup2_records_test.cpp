// data.json and manifest.json: the written form, and the reader's rules and errors.
#include <gtest/gtest.h>

#include "core/backup2.hpp"

namespace backup2 = velmo_core::backup2;

namespace {

// Builds the fixed store that the written-form and streaming tests share: one message, two
// threads, and one entry in each of the other lists. Its values are spelled out in the expected
// text below, and the streaming test also relies on the single message's ts and on the count of
// two threads, so a change here must be carried into both.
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
    // The first thread was copied into the list with its pin, so clearing it here changes just the
    // second copy. One fixture thus shows both written forms of pinned_msg, the pair
    // [1700000000000,true] and null.
    t.pinned_msg.reset();
    d.threads.push_back(t);
    d.blocked.push_back({"+15559999", "spam", 42});
    d.rules.push_back({"body", "contains", "win", "trash", false});
    d.templates.push_back({"T", "B"});
    d.settings.push_back({"k", "v"});
    return d;
}

// Folds the outcome into one string, so that a text which is accepted by mistake shows up as "ok"
// in a failed comparison instead of needing a separate check.
std::string error_of(std::string_view text) {
    auto r = backup2::read_data_json(text);
    return r.ok() ? "ok" : r.error().message;
}

// A data.json around one message (or thread) given as JSON text.
std::string with_message(std::string_view msg) {
    // The text is pasted in as it stands, so it must bring its own braces or brackets. An empty
    // text leaves "messages":[], which gives a complete document with nothing in it; with_list and
    // the trailing-characters case build on that.
    return R"({"format":"velmomessaging-backup","version":2,"created":1,"app":"x","messages":[)" + std::string(msg) +
           R"(],"threads":[],"blocked":[],"rules":[],"templates":[],"settings":[]})";
}
std::string with_thread(std::string_view thread) {
    return R"({"format":"velmomessaging-backup","version":2,"created":1,"app":"x","messages":[],"threads":[)" +
           std::string(thread) + R"(],"blocked":[],"rules":[],"templates":[],"settings":[]})";
}
// Fills one of the empty lists of a document by replacing its "name":[] text. With "blocked" and
// ["a","b"] the result holds "blocked":[["a","b"]], so the items are whole records with their own
// brackets. The name must be a list that is empty in with_message(""); for another name find gives
// npos and replace throws.
std::string with_list(std::string_view name, std::string_view items) {
    std::string s = with_message("");
    std::string key = "\"" + std::string(name) + "\":[]";
    s.replace(s.find(key), key.size(), "\"" + std::string(name) + "\":[" + std::string(items) + "]");
    return s;
}

// An object left open on purpose: it has the eight members a message must have, and each use
// appends further members and the closing brace. Since ts is already in it, appending "ts":6 makes
// a duplicate.
constexpr std::string_view kMsg =
    R"({"addresses":["a"],"sender":"a","body":"b","ts":5,"outbound":false,"read":true,"status":"received","channel":"sms")";

}  // namespace

// Pins the exact bytes: no spaces, members in a fixed order, and members at their default, such as
// "archived":false, written out too. Messages and threads are objects, while blocked, rules,
// templates and settings hold plain arrays whose meaning rests on position.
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
    auto back = backup2::read_data_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    // Writing what was read must give the same text again. Comparing texts covers each written
    // member at once, without needing equality on the records themselves.
    EXPECT_EQ(backup2::write_data_json(*back), text);
}

// Lists without entries are written as [] and not left out. The reader depends on such members
// being there, as the missing-field cases further down show for others.
TEST(Records, EmptyStoreStillHasEveryMember) {
    backup2::DataV2 d;
    d.created = 1;
    d.app = "1.14.0";
    EXPECT_EQ(backup2::write_data_json(d),
              R"({"format":"velmomessaging-backup","version":2,"created":1,"app":"1.14.0","messages":[],)"
              R"("threads":[],"blocked":[],"rules":[],"templates":[],"settings":[]})");
}

TEST(Records, Manifest) {
    backup2::DataV2 d;
    d.created = 1700000000000;
    d.app = "1.14.0";
    // The two counts come from the arguments, attachments first and then messages: d has no
    // messages, yet 120 is written. Unlike data.json, the members here stand in alphabetical
    // order.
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
    // The input left out starred, trashed_ts, sub_id and parts, so these four must come back as
    // false, 0, 0 and empty rather than as a missing-field error.
    const auto& m = d->messages[0];
    EXPECT_FALSE(m.starred);
    EXPECT_EQ(m.trashed_ts, 0);
    EXPECT_EQ(m.sub_id, 0);
    EXPECT_TRUE(m.parts.empty());
    // The array form of a record, members with defaults left off the end.
    auto a = backup2::read_data_json(with_message(R"([["a"],"a","b",5,false,true,"received","sms",true])"));
    // The array gives nine of the twelve values, by position: addresses, sender, body, ts,
    // outbound, read, status, channel, starred. The last three, trashed_ts, sub_id and parts, fall
    // back to their defaults. Reordering the record's members would therefore change what such an
    // array means.
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_TRUE(a->messages[0].starred);
    // pinned_msg: null, absent, or [ts, outbound].
    const std::string t = R"({"addresses":["a"],"pinned":false,"archived":false,"hidden":false,"muted_until":0,)"
                          R"("category":"personal","nickname":"","accent":0)";
    // The prefix t has no closing brace, so each case ends the object itself, with or without a
    // pinned_msg member. Absent and null must read alike, as no pin.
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

// Each case pairs a broken document with the start of its message. Numbers are held to their type:
// 3000000000 is past the i32 maximum of 2147483647, 4294967296 is one past u32, and 1e3 is refused
// as floating point although it is whole. An array that is too short reports its length, one that
// is too long reports trailing characters.
TEST(Records, ReaderErrors) {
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
    for (const auto& c : cases) {
        std::string e = error_of(c.text);
        // Compares just the expected prefix, which leaves the column free to differ. A message
        // shorter than the prefix is no problem for substr; it simply compares unequal.
        EXPECT_EQ(e.substr(0, c.error_starts.size()), c.error_starts) << c.text;
    }
    // A deep value within 128 levels is accepted, even inside a skipped member.
    std::string ok = with_message(std::string(kMsg) + R"(,"deep":)" + std::string(120, '[') + std::string(120, ']') + "}");
    // The value sits inside the root object, the messages array and the message object, three
    // levels already. So 120 brackets reach 123 and pass, while the 130 in the case above reach
    // 133 and exceed the limit of 128.
    EXPECT_EQ(error_of(ok), "ok");
}

TEST(Records, ReaderStreamsMessages) {
    backup2::DataV2 d = sample();
    for (int i = 0; i < 50; ++i) {
        d.messages.push_back(d.messages[0]);
        // Numbers the copies 0 to 49, so a lost, repeated or swapped message can be told from its
        // ts.
        d.messages.back().ts = i;
    }
    const std::string text = backup2::write_data_json(d);
    auto r = backup2::DataReader::open(text);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->message_count(), 51u);
    // Straight after open the count is known and the threads are loaded, although they follow the
    // messages in the text. The messages themselves are left out of data() and are handed out one
    // at a time by next().
    EXPECT_TRUE(r->data().messages.empty());
    EXPECT_EQ(r->data().threads.size(), 2u);
    for (int round = 0; round < 2; ++round) {
        std::size_t n = 0;
        for (;;) {
            // There are three outcomes: an error, a message, or an empty optional at the end of
            // the list. The error has to be ruled out before the optional is looked at.
            auto m = r->next();
            ASSERT_TRUE(m.ok());
            if (!m->has_value()) break;
            // The original message comes first with its own ts, then the copies: n = 1 expects 0
            // and n = 50 expects 49.
            EXPECT_EQ((*m)->ts, n == 0 ? 1700000000000 : static_cast<int64_t>(n - 1));
            ++n;
        }
        EXPECT_EQ(n, 51u);
        // Without the rewind the second round would start at the end of the list; with it, the
        // same 51 messages must come again in the same order.
        r->rewind();
    }
}
