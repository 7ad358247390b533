// Compressed batches: Base64, the capped inflater and the event reader behind them.
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "sync/desktop_base64.hpp"
#include "sync/wire.hpp"
#include "sync/wire_fields.hpp"

#include "sync/tests/heap_counter.hpp"

namespace {

using velmo_sync::wire::decode_batch_z;
using velmo_sync::wire::inflate_capped;
using velmo_sync::wire::kBatchZMax;
using velmo_sync::wire::Msg;
using velmo_sync::wire::SyncEv;
using velmo_sync::wire::SyncMsg;

std::vector<uint8_t> deflate(std::string_view text, int level = 6) {
    uLongf n = compressBound(static_cast<uLong>(text.size()));
    std::vector<uint8_t> out(n);
    int rc = compress2(out.data(), &n, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                       level);
    EXPECT_EQ(rc, Z_OK);
    out.resize(n);
    return out;
}

std::string z_of(std::string_view text) { return velmo_sync::desktop::base64_encode(deflate(text)); }

std::string decode(std::string_view z) {
    auto evs = decode_batch_z(z);
    if (!evs) return "error: " + evs.error().message;
    std::string out;
    Msg(Msg::Batch{*evs, std::nullopt, std::nullopt}).to_json(out);
    return out;
}

const std::string kUp =
    R"({"k":"Up","r":1,"addrs":["+1"],"body":"hi","ts":5,"out":false,"st":"received","read":false,"sub":0,"ch":"sms","star":false,"trash":false,"att":0})";

TEST(WireBatchZ, Table) {
    const std::pair<std::string, std::string> cases[] = {
        // Base64 first.
        {"", "error: bad or too large compressed batch"},
        {"eJw", "error: bad compressed batch"},
        {"eJyLjgUAARUAuQ=", "error: bad compressed batch"},
        {"eJyLjgUAARUAuQ==\n", "error: bad compressed batch"},
        {"eJyLjgUA ARUAuQ==", "error: bad compressed batch"},
        {"eJyLjgUA-RUAuQ==", "error: bad compressed batch"},
        {"eJy=jgUAARUAuQ==", "error: bad compressed batch"},
        // Then the stream: not zlib, truncated, corrupt.
        {velmo_sync::desktop::base64_encode(std::vector<uint8_t>{'[', ']'}),
         "error: bad or too large compressed batch"},
        {"eJyLjgUAARUA", "error: bad or too large compressed batch"},
        {"eJyLjgUAARUAug==", "error: bad or too large compressed batch"},
        // Then the events.
        {"eJyLjgUAARUAuQ==", R"({"t":"Batch","evs":[]})"},
        {z_of(" [ ] \n"), R"({"t":"Batch","evs":[]})"},
        {z_of("[" + kUp + R"(,{"k":"Del","r":3}])"), R"({"t":"Batch","evs":[)" + kUp + R"(,{"k":"Del","r":3}]})"},
        {z_of("[] x"), "error: bad batch: trailing characters at line 1 column 4"},
        {z_of("[][]"), "error: bad batch: trailing characters at line 1 column 3"},
        {z_of("{}"), "error: bad batch: invalid type: map, expected a sequence at line 1 column 2"},
        {z_of(""), "error: bad batch: EOF while parsing a value at line 1 column 0"},
        {z_of(R"([{"k":"Up"},)"), "error: bad batch: EOF while parsing a value at line 1 column 12"},
        {z_of(R"([{"k":"Nope","r":1}])"),
         "error: bad batch: unknown variant `Nope`, expected `Up` or `Del` at line 1 column 12"},
        {z_of(R"([{"k":1,"r":1}])"),
         "error: bad batch: invalid type: integer `1`, expected variant identifier at line 1 column 7"},
        {z_of("[{\"k\":\"Del\",\n\"r\":1,\"k\":\"Del\"}]"), "error: bad batch: duplicate field `k` at line 2 column 9"},
        {z_of(R"([{"k":"Del","r":1},{"r":2}])"), "error: bad batch: missing field `k` at line 1 column 26"},
        {z_of(R"([{"k":"Del","r":1},{"k":"Del","r":"2"}])"),
         "error: bad batch: invalid type: string \"2\", expected i64 at line 1 column 38"},
        {z_of(R"([{"k":"Up","r":1,"addrs":[],"body":"","out":false,"st":"","read":false,"sub":0,"ch":""}])"),
         "error: bad batch: missing field `ts` at line 1 column 87"},
        {z_of(R"([7])"), "error: bad batch: invalid type: integer `7`, expected internally tagged enum SyncEv at line 1 column 2"},
        {z_of(R"("3\"3")"), "error: bad batch: invalid type: string \"3\\\"3\", expected a sequence at line 1 column 6"},
        {z_of("[\"\xff\"]"), "error: bad batch: invalid unicode code point at line 1 column 3"},
    };
    for (const auto& [z, want] : cases) EXPECT_EQ(decode(z), want) << z;
}

TEST(WireBatchZ, BytesAfterTheStreamAreIgnored) {
    auto bytes = deflate("[" + kUp + "]");
    bytes.insert(bytes.end(), {'j', 'u', 'n', 'k', 0, 0xff});
    auto evs = decode_batch_z(velmo_sync::desktop::base64_encode(bytes));
    ASSERT_TRUE(evs) << evs.error().message;
    EXPECT_EQ(evs->size(), 1u);
}

TEST(WireBatchZ, SizeLimit) {
    // Exactly 4 MiB of text is accepted, one byte more is not.
    std::string text = "[" + std::string(kBatchZMax - 2, ' ') + "]";
    ASSERT_EQ(text.size(), kBatchZMax);
    auto evs = decode_batch_z(z_of(text));
    ASSERT_TRUE(evs) << evs.error().message;
    EXPECT_TRUE(evs->empty());
    text.insert(1, " ");
    EXPECT_EQ(decode(z_of(text)), "error: bad or too large compressed batch");
}

TEST(WireBatchZ, HundredsOfKilobytesOfEvents) {
    std::vector<SyncEv> evs;
    std::string text = "[";
    for (int i = 0; i < 2000; ++i) {
        SyncMsg m{i, {"+1555000" + std::to_string(i)}, std::string(100, 'a' + i % 26), 1700000000000LL + i, i % 2 == 0,
                  "received", false, 1, "sms", std::nullopt, false, false, 0, std::nullopt, {}, std::nullopt};
        evs.push_back(SyncEv{SyncEv::Up{m}});
        if (i) text += ',';
        velmo_sync::wire::to_json(evs.back(), text);
    }
    text += ']';
    ASSERT_GT(text.size(), 300000u);
    auto back = decode_batch_z(z_of(text));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == evs);
}

TEST(WireBatchZ, InflaterBuffers) {
    // The buffer starts at twice the input and doubles up to the cap.
    std::string text(100000, 'x');
    auto bytes = deflate(text);
    auto out = inflate_capped(bytes, 1 << 20);
    ASSERT_TRUE(out);
    EXPECT_EQ(std::string(out->begin(), out->end()), text);
    EXPECT_FALSE(inflate_capped(bytes, 99999));
    EXPECT_TRUE(inflate_capped(bytes, 100000));
    EXPECT_FALSE(inflate_capped({}, 100));
}

TEST(WireBatchZ, ABombNeverGetsMoreThanTheCap) {
    // 64 MiB of spaces in an array compresses to about 64 KiB.
    std::string text = "[" + std::string(64u << 20, ' ') + "]";
    std::string z = z_of(text);
    text.clear();
    text.shrink_to_fit();
    ASSERT_LT(z.size(), 200000u);

    g_live = g_peak = 0;
    g_largest = 0;
    g_track = true;
    auto r = decode_batch_z(z);
    g_track = false;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "bad or too large compressed batch");
    // No buffer above the cap, and one at most: the text's buffer grows in place, beside
    // the decoded input.
    EXPECT_LE(g_largest, kBatchZMax);
    EXPECT_LE(g_peak, static_cast<long long>(kBatchZMax + z.size()));
}

// The texts that cost the reader most for their size: dense values refused at the first
// element, a member nobody reads, a wrong-typed member, an over-long array form, deep
// nesting. The reader keeps one event's tree, and only what it reads: at most four times
// the text, the text included.
TEST(WireBatchZ, TheReadersWorstTextsCostAtMostFourTimesTheirSize) {
    auto dense = [](std::string head, std::string tail) {
        std::string text = std::move(head);
        while (text.size() + tail.size() + 2 < kBatchZMax) text += "0,";
        text += "0" + tail;
        return text;
    };
    std::string deep = "[{\"k\":\"Del\",\"r\":1,\"x\":";
    for (int i = 0; i < 120; ++i) deep += "[";
    for (int i = 0; i < 120; ++i) deep += "]";
    deep += "}";
    while (deep.size() + 40 < kBatchZMax) deep += ",{\"k\":\"Del\",\"r\":1,\"x\":[[[[[[[[[[]]]]]]]]]]}";
    deep += "]";
    const std::pair<std::string, std::string> cases[] = {
        {dense("[", "]"), "error: bad batch: invalid type: integer `0`, expected internally tagged enum SyncEv at line 1 column 2"},
        {dense("[{\"k\":\"Del\",\"r\":1,\"x\":[", "]}]"), R"({"t":"Batch","evs":[{"k":"Del","r":1}]})"},
        {dense("[{\"k\":\"Del\",\"r\":[", "]}]"), "bad batch: invalid type"},
        {dense("[[\"Del\",1,", "]]"), "bad batch: invalid length"},
        {dense("[{\"k\":\"Up\",\"plus\":{\"rx\":[[\"a\",\"b\",1,", "]]}}]"), "bad batch: invalid length"},
        {deep, "ok"},
    };
    for (const auto& [text, want] : cases) {
        ASSERT_LE(text.size(), kBatchZMax);
        ASSERT_GT(text.size(), kBatchZMax - 64);
        std::string z = z_of(text);
        g_live = g_peak = 0;
        g_track = true;
        auto evs = decode_batch_z(z);
        g_track = false;
        const long long peak = g_peak;
        std::string got = !evs                 ? "error: " + evs.error().message
                          : evs->size() == 1   ? Msg(Msg::Batch{*evs, std::nullopt, std::nullopt}).to_json()
                                               : "ok";
        EXPECT_NE(got.find(want), std::string::npos) << got.substr(0, 200);
        EXPECT_LE(peak, static_cast<long long>(4 * text.size())) << want;
    }
}

// The plain decoding, step by step with nothing kept between calls: the whole stream
// inflated at once into a buffer one byte past the cap, then the events read from it.
velmo_core::Result<std::vector<SyncEv>> plain_decode(std::string_view z) {
    using velmo_core::Error;
    auto bytes = velmo_sync::desktop::base64_decode(z);
    if (!bytes) return Error::text("bad compressed batch");
    std::vector<char> text(kBatchZMax + 1);
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    zs.next_in = bytes->data();
    zs.avail_in = static_cast<uInt>(bytes->size());
    zs.next_out = reinterpret_cast<Bytef*>(text.data());
    zs.avail_out = static_cast<uInt>(text.size());
    const int rc = inflate(&zs, Z_FINISH);
    text.resize(text.size() - zs.avail_out);
    inflateEnd(&zs);
    if (bytes->empty() || rc != Z_STREAM_END || text.size() > kBatchZMax)
        return Error::text("bad or too large compressed batch");
    auto bad = [](const Error& e) { return Error::text("bad batch: " + e.message); };
    auto reader = velmo_core::json::ElementReader::open(std::string_view(text.data(), text.size()),
                                                        velmo_sync::wire::fields::event_shape());
    if (!reader) return bad(reader.error());
    std::vector<SyncEv> out;
    while (const velmo_core::json::Document* doc = reader->next()) {
        auto ev = velmo_sync::wire::read_event(doc->root(), false, doc);
        if (!ev) return bad(ev.error());
        out.push_back(std::move(*ev));
    }
    return out;
}

// An events text of about `bytes`, each event different.
std::string events_of_size(size_t bytes, int seed) {
    std::string text = "[";
    for (int i = 0; text.size() + 300 < bytes; ++i) {
        SyncMsg m{seed * 1000000 + i, {"+1555" + std::to_string(1000000 + i % 700)},
                  "message " + std::to_string(i) + " of batch " + std::to_string(seed) + std::string(i % 90, 'x'),
                  1700000000000LL + i, i % 3 == 0, "received", i % 2 == 0, 1, "sms", std::nullopt, false, false,
                  0, std::nullopt, {}, std::nullopt};
        if (i) text += ',';
        velmo_sync::wire::to_json(i % 40 == 0 ? SyncEv{SyncEv::Del{i}} : SyncEv{SyncEv::Up{m}}, text);
    }
    return text + "]";
}

// The decoder keeps each thread's inflated text for the next batch: whatever came before
// on the thread (larger, smaller, refused at any step), every batch decodes exactly as the
// plain decoding does, on the thread that decoded the others and on a fresh one.
TEST(WireBatchZ, KeptStorageDecodesAsThePlainDecoding) {
    const std::string big = events_of_size(2u << 20, 1);
    auto truncated = deflate(big);
    truncated.resize(truncated.size() / 2);
    auto corrupt = deflate(big);
    corrupt[corrupt.size() / 2] ^= 0x55;
    std::string at_cap = "[" + std::string(kBatchZMax - 2, ' ') + "]";
    const std::vector<std::string> zs = {
        z_of(big),
        z_of("[" + kUp + "]"),
        z_of(events_of_size(200000, 2)),
        velmo_sync::desktop::base64_encode(truncated),
        z_of(big.substr(0, big.size() - 1)),  // the last event cut: refused by the reader
        z_of(at_cap),
        z_of(at_cap.insert(1, " ")),  // one byte past the cap
        velmo_sync::desktop::base64_encode(corrupt),
        z_of(events_of_size(1u << 20, 3)),
        "eJyLjgUAARUAuQ=",
        "",
        z_of("[] x"),
        z_of(R"([{"k":"Nope","r":1}])"),
        z_of(events_of_size(kBatchZMax - 1000, 4)),
        z_of("[]"),
    };
    auto same = [](const std::string& z) {
        auto fast = decode_batch_z(z);
        auto plain = plain_decode(z);
        ASSERT_EQ(fast.ok(), plain.ok()) << (fast ? plain.error().message : fast.error().message);
        if (fast) {
            EXPECT_EQ(fast->size(), plain->size());
            EXPECT_TRUE(*fast == *plain);
        } else {
            EXPECT_EQ(fast.error().message, plain.error().message);
        }
    };
    size_t accepted = 0;
    for (const auto& z : zs) {
        same(z);
        accepted += plain_decode(z).ok();
    }
    EXPECT_EQ(accepted, 7u);
    // The same again on a fresh thread.
    std::thread([&] {
        for (const auto& z : zs) same(z);
    }).join();
}

// A thread keeps the storage of its inflated text: the next batch as large takes no new
// buffer for it, while each of its events is still allocated.
TEST(WireBatchZ, TheNextBatchReusesTheInflatedTextsStorage) {
    std::thread([] {
        const std::string z = z_of(events_of_size(2u << 20, 5));
        ASSERT_TRUE(decode_batch_z(z));
        for (int again = 0; again < 2; ++again) {
            g_live = g_peak = 0;
            g_largest = 0;
            g_track = true;
            auto evs = decode_batch_z(z);
            g_track = false;
            ASSERT_TRUE(evs) << evs.error().message;
            EXPECT_LT(g_largest, 1u << 20);  // the events' vector is the largest block left
        }
    }).join();
}

// The first batch on a thread takes its storage once, sized from the batch: the inflated
// text's buffer grows in place as the stream gives more, and each list of an event is made
// as long as the text counts it. What is left are the events' own parts (the record, its
// body, its list of addresses and each address too long to be kept inline) and a few blocks
// of the decoding's own.
TEST(WireBatchZ, TheFirstBatchOnAThreadAllocatesItsStorageOnce) {
    constexpr size_t kEvents = 2000;
    std::string text = "[";
    for (size_t i = 0; i < kEvents; ++i) {
        SyncMsg m{static_cast<int64_t>(i),
                  {"group-member-a-" + std::to_string(i), "group-member-b-" + std::to_string(i),
                   "group-member-c-" + std::to_string(i)},
                  "message " + std::to_string(i) + " in the group, long enough to need its own block",
                  1700000000000LL, false, "received", false, 1, "sms", std::nullopt, false, false, 0,
                  std::nullopt, {}, std::nullopt};
        if (i) text += ',';
        velmo_sync::wire::to_json(SyncEv{SyncEv::Up{m}}, text);
    }
    text += "]";
    const std::string z = z_of(text);
    ASSERT_LT(z.size() * 8, text.size());  // the text's buffer starts small and must grow
    std::thread([&] {
        g_live = g_peak = 0;
        g_allocations = 0;
        g_track = true;
        auto evs = decode_batch_z(z);
        g_track = false;
        ASSERT_TRUE(evs) << evs.error().message;
        ASSERT_EQ(evs->size(), kEvents);
        constexpr size_t kPartsOfAnEvent = 1 + 1 + 1 + 3;
        EXPECT_LE(g_allocations, kEvents * kPartsOfAnEvent + 16);
    }).join();
}

}  // namespace
