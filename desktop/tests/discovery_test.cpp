// Multicast DNS packets: names, the answers to questions read back as packets, phone
// answers becoming sightings, and malformed datagrams dropped.
#include "desktop/discovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/desktop_net.hpp"

namespace discovery = velmo_desktop::discovery;
using discovery::Bytes;
using discovery::ByteView;
using discovery::Question;

namespace {

// Checks the multicast DNS code from both sides, as responder for this desktop and as listener for
// phones. Packets are put together here byte by byte or with the encoders of discovery, go through
// handle_datagram, and replies are taken apart by a separate reader, parse. A reply is the
// returned value, while a phone's answer shows only in the sightings map. Many cases depend on
// exact offsets, counted from the start of the packet, where the 12 byte header puts the first
// name at offset 12.
constexpr uint16_t kAaaa = 28;

// The two names and the mixed case matter: kInstance and kHost below repeat them in full, so they
// change together. Two addresses are given, which is why an address question brings two A records.
discovery::DiscoverySettings settings() {
    return {"VelmoMessaging-0123abcd", "My-PC", "0123abcd45678901", {{10, 0, 0, 5}, {192, 168, 1, 20}}, 47821};
}
const std::string kInstance = "VelmoMessaging-0123abcd._velmosync._tcp.local";
const std::string kHost = "My-PC.local";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// High byte first, the order DNS uses: 47821 is written as 0xBA, 0xCD.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Writes the 12 bytes with an id of zero. The counts are only what the caller claims, so tests
// later patch single bytes: index 5 is the low byte of the question count, index 7 that of the
// answer count.
Bytes header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    Bytes b;
    for (uint16_t v : {uint16_t{0}, flags, qd, an, ns, ar}) put16(b, v);
    return b;
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

Bytes query(const std::vector<Question>& questions) {
    Bytes b = header(0, static_cast<uint16_t>(questions.size()), 0);
    for (const auto& q : questions) {
        append(b, discovery::encode_name(q.name));
        put16(b, q.type);
        put16(b, 0x8001);  // a unicast-response bit in the class is read past
    }
    return b;
}

// ---- Reading packets back --------------------------------------------------------------

struct Record {
    std::string name;
    uint16_t type = 0, klass = 0;
    uint32_t ttl = 0;
    Bytes data;
    std::size_t data_at = 0;
};

struct Parsed {
    uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
    std::vector<Record> answers, additional;
};

// Does no bounds check of its own; parse makes sure that the bytes are there before it calls this.
uint16_t get16(ByteView p, std::size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }

// Reads replies of this desktop only: it starts on records right after the header and passes over
// no questions or authority records, so a packet with either would be misread. Problems are
// reported with ADD_FAILURE because the ASSERT macros cannot be used in a function that returns a
// value.
Parsed parse(ByteView p) {
    Parsed out;
    if (p.size() < 12) {
        ADD_FAILURE() << "short packet";
        return out;
    }
    out.id = get16(p, 0), out.flags = get16(p, 2), out.qd = get16(p, 4);
    out.an = get16(p, 6), out.ns = get16(p, 8), out.ar = get16(p, 10);
    std::size_t pos = 12;
    // Both sections lie in one run, so the index alone tells them apart: with one answer and four
    // additional records, index 0 is the answer and 1 to 4 are additional.
    for (int i = 0; i < out.an + out.ar; ++i) {
        auto name = discovery::read_name(p, pos);
        // Ten fixed bytes follow the owner name: type 2, class 2, time to live 4 and data length
        // 2.
        if (!name || name->end + 10 > p.size()) {
            ADD_FAILURE() << "record " << i << " does not read";
            return out;
        }
        Record r;
        r.name = name->text;
        r.type = get16(p, name->end);
        r.klass = get16(p, name->end + 2);
        r.ttl = static_cast<uint32_t>(get16(p, name->end + 4)) << 16 | get16(p, name->end + 6);
        const std::size_t len = get16(p, name->end + 8);
        r.data_at = name->end + 10;
        if (r.data_at + len > p.size()) {
            ADD_FAILURE() << "record data past the end";
            return out;
        }
        r.data.assign(p.begin() + static_cast<std::ptrdiff_t>(r.data_at),
                      p.begin() + static_cast<std::ptrdiff_t>(r.data_at + len));
        (i < out.an ? out.answers : out.additional).push_back(std::move(r));
        pos = r.data_at + len;
    }
    // Left-over bytes would mean that the header counts fewer records than were written.
    EXPECT_EQ(pos, p.size()) << "bytes after the last record";
    return out;
}

std::vector<uint16_t> types(const std::vector<Record>& records) {
    std::vector<uint16_t> out;
    for (const auto& r : records) out.push_back(r.type);
    return out;
}

// ---- Phone answers -----------------------------------------------------------------------

Bytes txt(std::string_view entry) {
    // One length byte comes before the text, so an entry may have at most 255 bytes. The usual
    // "id=" plus 16 digits gives 19, and 20 bytes in all.
    Bytes b{static_cast<uint8_t>(entry.size())};
    append(b, bytes(entry));
    return b;
}

// Describes a phone's answer that is recorded as it stands; a test changes one field to see what
// that does. The default id is the one that the phone 0123456789abcdef has on day 19800, so the
// lookups that use this day depend on it.
struct PhoneAnswer {
    std::string instance = "Pixel 7._yxphone._tcp.local";
    std::string id = "58233d441dddec81";
    bool ptr = true, srv = true, txt = true, a = true;
    Bytes srv_data = discovery::srv_data(40404, "pixel.local");
    uint16_t questions = 0;

    Bytes build() const {
        // The switches add up as 0 or 1, so the header's count stays right when a record is left
        // out.
        uint16_t n = static_cast<uint16_t>(ptr + srv + txt + a);
        Bytes b = header(0x8400, questions, n);
        for (uint16_t i = 0; i < questions; ++i) {
            append(b, discovery::encode_name("_yxphone._tcp.local"));
            put16(b, discovery::kPtr);
            put16(b, 1);
        }
        if (ptr) discovery::add_record(b, "_yxphone._tcp.local", discovery::kPtr, false, discovery::encode_name(instance));
        if (srv) discovery::add_record(b, instance, discovery::kSrv, true, srv_data);
        // The member txt hides the function of that name here, hence the leading colons.
        if (txt) discovery::add_record(b, instance, discovery::kTxt, true, ::txt("id=" + id));
        if (a) discovery::add_record(b, "pixel.local", discovery::kA, true, Bytes{10, 0, 0, 9});
        return b;
    }
};

// The two top bits mark a pointer and the other 14 hold the offset, so offset 12 becomes 0xC0,
// 0x0C.
Bytes pointer(std::size_t to) { return {static_cast<uint8_t>(0xC0 | to >> 8), static_cast<uint8_t>(to)}; }

// A good phone answer and one more record whose owner name reaches a name (the one at
// offset 12) only after `pointers` compression pointers.
Bytes with_pointer_chain(int pointers) {
    Bytes p = PhoneAnswer{}.build();
    p[7] += 1;
    // Where the further pointers begin: after the record's 2 byte owner and its 10 fixed bytes.
    const std::size_t chain = p.size() + 2 + 10;
    append(p, pointer(pointers > 1 ? chain : 12));
    // The data length is zero, so the record ends here and the pointers appended next lie behind
    // the last record, reached only through the owner name.
    append(p, Bytes{0, 99, 0, 1, 0, 0, 0, 120, 0, 0});
    // With three pointers, the owner leads to chain, that one to chain + 2, and the last to offset
    // 12.
    for (int i = 1; i < pointers; ++i) append(p, pointer(i + 1 < pointers ? chain + 2 * static_cast<std::size_t>(i) : 12));
    return p;
}

// The map lives as long as one test, so datagrams fed earlier in the test still count unless it is
// cleared.
struct Sightings : ::testing::Test {
    discovery::LanSightings lan;
    const discovery::DiscoverySettings s = settings();

    // Feeds one datagram; returns whether it was answered.
    bool feed(const Bytes& packet, std::string_view from = "10.0.0.9", int64_t now = 1'710'000'000'000) {
        // False means only that no reply was made. A recorded phone answer and a dropped datagram
        // both give it, so tests look at lan.map to tell them apart.
        return discovery::handle_datagram(s, lan, packet, from, now).has_value();
    }
};

}  // namespace

// ---- Names ---------------------------------------------------------------------------------

TEST(Name, EncodeSkipsEmptyLabelsAndCutsLongOnes) {
    // An empty label would be written as a zero byte, which ends a name, so it has to be left out.
    EXPECT_EQ(discovery::encode_name("a..bc."), (Bytes{1, 'a', 2, 'b', 'c', 0}));
    EXPECT_EQ(discovery::encode_name(""), Bytes{0});
    Bytes long_label = discovery::encode_name(std::string(70, 'x') + ".local");
    // 70 characters are cut to 63, the most a length byte can state, since its two top bits are
    // reserved for pointers. The total is 71 bytes, with the length of "local" at index 64.
    ASSERT_EQ(long_label.size(), 1u + 63 + 1 + 5 + 1);
    EXPECT_EQ(long_label[0], 63);
    EXPECT_EQ(long_label[64], 5);
}

TEST(Name, ReadFollowsPointersAndEndsAfterTheFirst) {
    Bytes p = header(0, 0, 0);
    append(p, discovery::encode_name("_tcp.local"));                // at 12
    append(p, Bytes{6, '_', 'p', 'h', 'o', 'n', 'e', 0xC0, 12});   // at 24: "_phone" + pointer to 12
    append(p, Bytes{3, 'a', 'b', 'c', 0xC0, 24});                   // at 33: "abc" + pointer to 24
    auto plain = discovery::read_name(p, 12);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->text, "_tcp.local");
    EXPECT_EQ(plain->end, 24u);
    // The text is gathered over two jumps, 33 to 24 to 12, but the end stays at 33 + 4 + 2 = 39,
    // where the fields after the name would follow.
    auto twice = discovery::read_name(p, 33);
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice->text, "abc._phone._tcp.local");
    EXPECT_EQ(twice->end, 39u);  // after the first pointer
}

TEST(Name, EightPointersAreFollowedTheNinthFails) {
    Bytes p = header(0, 0, 0);
    // Pointers at 12, 14, ..., 28, each to the next; the name "x" at 30.
    for (std::size_t at = 12; at <= 28; at += 2) append(p, Bytes{0xC0, static_cast<uint8_t>(at + 2)});
    append(p, Bytes{1, 'x', 0});
    // Starting at 14 leaves the pointers at 14 to 28, which are eight; starting at 12 adds the
    // ninth.
    auto eight = discovery::read_name(p, 14);
    ASSERT_TRUE(eight.has_value());
    EXPECT_EQ(eight->text, "x");
    EXPECT_EQ(eight->end, 16u);
    EXPECT_FALSE(discovery::read_name(p, 12).has_value());  // nine pointers
}

TEST(Name, MalformedNamesFail) {
    // These bytes are placed at offset 12, which the pointers to 12 and 14 rely on. The ring must
    // end in a failure and not in an endless loop.
    const Bytes cases[] = {
        {0xC0, 12},                // points at itself
        {0xC0, 14, 0xC0, 12},      // two pointers in a ring
        {0xC0},                    // a pointer cut in half
        {5, 'a', 'b'},             // a label past the end
        {1, 'a'},                  // no end
        {0x40, 'a', 0},            // reserved length bytes
        {0x80, 'a', 0},
        {0xC0, 0xFF},              // a pointer past the end
        {},
    };
    for (const auto& tail : cases) {
        Bytes p = header(0, 0, 0);
        append(p, tail);
        EXPECT_FALSE(discovery::read_name(p, 12).has_value()) << ::testing::PrintToString(tail);
    }
}

TEST(Name, InvalidUtf8IsReplaced) {
    Bytes p = header(0, 0, 0);
    append(p, Bytes{2, 'a', 0xFF, 1, 'b', 0});
    auto n = discovery::read_name(p, 12);
    ASSERT_TRUE(n.has_value());
    // The byte 0xFF becomes the three bytes of U+FFFD, so the text can be longer than the label it
    // was read from.
    EXPECT_EQ(n->text, "a\xEF\xBF\xBD.b");
}

// ---- Answers to questions ------------------------------------------------------------------

TEST(Response, RecordKindsForEachQuestion) {
    using T = std::vector<uint16_t>;
    const uint16_t A = discovery::kA, PTR = discovery::kPtr, SRV = discovery::kSrv, TXT = discovery::kTxt;
    struct Case {
        std::vector<Question> questions;
        T answers, additional;
    };
    // Additional records are gathered per question and not merged: in the third row the PTR brings
    // SRV, TXT, A, A and the SRV question two more A, although SRV is already an answer. Names
    // match in any case, and type 255 brings all the kinds that a name has here.
    const Case cases[] = {
        {{{"_velmosync._tcp.local", PTR}}, {PTR}, {SRV, TXT, A, A}},
        {{{"_VELMOSYNC._tcp.local", 255}}, {PTR}, {SRV, TXT, A, A}},
        {{{"_velmosync._tcp.local", PTR}, {kInstance, SRV}}, {PTR, SRV}, {SRV, TXT, A, A, A, A}},
        {{{"VELMOMESSAGING-0123ABCD._velmosync._TCP.local", SRV}}, {SRV}, {A, A}},
        {{{kInstance, TXT}}, {TXT}, {}},
        {{{kInstance, 255}}, {SRV, TXT}, {A, A}},
        {{{"my-pc.LOCAL", A}}, {A, A}, {}},
        {{{kHost, 255}}, {A, A}, {}},
        {{{kHost, TXT}, {"other.local", A}, {kInstance, kAaaa}}, {}, {}},
    };
    discovery::LanSightings lan;
    for (const auto& c : cases) {
        auto reply = discovery::handle_datagram(settings(), lan, query(c.questions), "10.0.0.9", 1);
        // With nothing to answer, no packet may be sent at all, not even one with zero records.
        const bool expected = !c.answers.empty();
        ASSERT_EQ(reply.has_value(), expected) << c.questions.front().name;
        if (!reply) continue;
        Parsed r = parse(*reply);
        EXPECT_EQ(types(r.answers), c.answers) << c.questions.front().name;
        EXPECT_EQ(types(r.additional), c.additional) << c.questions.front().name;
    }
}

TEST(Response, RecordContents) {
    auto s = settings();
    auto reply = discovery::mdns_response(s, std::vector<Question>{{"_velmosync._tcp.local", discovery::kPtr}});
    ASSERT_TRUE(reply.has_value());
    Parsed r = parse(*reply);
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.flags, 0x8400);
    EXPECT_EQ(r.qd, 0);
    EXPECT_EQ(r.ns, 0);
    ASSERT_EQ(r.answers.size(), 1u);
    ASSERT_EQ(r.additional.size(), 4u);

    const Record& ptr = r.answers[0];
    EXPECT_EQ(ptr.name, "_velmosync._tcp.local");
    EXPECT_EQ(ptr.klass, 1);  // shared record: no cache-flush
    EXPECT_EQ(ptr.ttl, 120u);
    EXPECT_EQ(ptr.data, discovery::encode_name(kInstance));

    const Record& srv = r.additional[0];
    EXPECT_EQ(srv.name, kInstance);
    EXPECT_EQ(srv.klass, 0x8001);
    EXPECT_EQ(srv.ttl, 120u);
    // Four zero bytes for priority and weight come before the port, then the host as an encoded
    // name.
    Bytes srv_expected{0, 0, 0, 0, 47821 >> 8, 47821 & 0xFF};
    append(srv_expected, discovery::encode_name(kHost));
    EXPECT_EQ(srv.data, srv_expected);

    const Record& txt = r.additional[1];
    EXPECT_EQ(txt.name, kInstance);
    EXPECT_EQ(txt.klass, 0x8001);
    EXPECT_EQ(txt.data, ::txt("id=0123abcd45678901"));

    for (int i = 0; i < 2; ++i) {
        const Record& a = r.additional[2 + i];
        EXPECT_EQ(a.name, kHost);
        EXPECT_EQ(a.klass, 0x8001);
        // Addresses keep the order of the settings.
        EXPECT_EQ(a.data, Bytes(s.addrs[i].begin(), s.addrs[i].end()));
    }
}

TEST(Response, TxtIsCutAt255Bytes) {
    auto s = settings();
    // With "id=" the entry would be 303 bytes, and its length byte would wrap to 47. Cut to 255
    // bytes it fits, which makes 256 with the length byte.
    s.id = std::string(300, 'a');
    const std::string instance = "velmomessaging-0123abcd._velmosync._tcp.local";
    auto reply = discovery::mdns_response(s, std::vector<Question>{{instance, discovery::kTxt}});
    ASSERT_TRUE(reply.has_value());
    Parsed r = parse(*reply);
    ASSERT_EQ(r.answers.size(), 1u);
    ASSERT_EQ(r.answers[0].data.size(), 256u);
    EXPECT_EQ(r.answers[0].data[0], 255);
    EXPECT_EQ(std::string(r.answers[0].data.begin() + 1, r.answers[0].data.begin() + 4), "id=");
}

TEST(Response, OnlyTheFirstSixteenQuestionsAreRead) {
    // The one question that deserves an answer is the 17th. Erasing one of those before it makes
    // it the 16th, and the reply appears.
    std::vector<Question> qs(16, Question{"someone-else.local", discovery::kA});
    qs.push_back({"_velmosync._tcp.local", discovery::kPtr});
    discovery::LanSightings lan;
    EXPECT_FALSE(discovery::handle_datagram(settings(), lan, query(qs), "10.0.0.9", 1).has_value());
    qs.erase(qs.begin());
    EXPECT_TRUE(discovery::handle_datagram(settings(), lan, query(qs), "10.0.0.9", 1).has_value());
}

TEST(Response, QuestionsUpToTheFirstThatDoesNotRead) {
    Bytes q = query({{"_velmosync._tcp.local", discovery::kPtr}, {"my-pc.local", discovery::kA}});
    q[5] = 9;  // the count claims more questions than there are
    auto questions = discovery::read_questions(q);
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[1].name, "my-pc.local");
    EXPECT_EQ(questions[1].type, discovery::kA);
    // Cut inside the second question's type and class: only the first remains.
    Bytes cut(q.begin(), q.end() - 2);
    EXPECT_EQ(discovery::read_questions(cut).size(), 1u);
}

TEST(Response, BrowseQueryAsksForPhones) {
    Bytes expected = header(0, 1, 0);
    append(expected, discovery::encode_name("_yxphone._tcp.local"));
    // Type 12 is PTR and the class is plain 1, without the unicast-response bit that query sets.
    append(expected, Bytes{0, 12, 0, 1});
    EXPECT_EQ(discovery::browse_query(), expected);
    auto qs = discovery::read_questions(expected);
    ASSERT_EQ(qs.size(), 1u);
    EXPECT_EQ(qs[0].name, "_yxphone._tcp.local");
}

// ---- Phone answers and sightings ------------------------------------------------------------

TEST_F(Sightings, PhoneAnswerIsRecordedWithSenderAndTime) {
    PhoneAnswer answer;
    answer.questions = 2;  // questions of a response are skipped
    EXPECT_FALSE(feed(answer.build(), "192.168.1.44", 1234));
    // The packet holds only an id that changes by day, so the lookup needs the phone's own id and
    // the day. The next day or another phone finds nothing, and the time of the sighting plays no
    // part in the match.
    auto seen = discovery::find_lan_sighting(lan.map, "0123456789abcdef", 19800);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, (discovery::LanSighting{1234, "192.168.1.44"}));
    EXPECT_FALSE(discovery::find_lan_sighting(lan.map, "0123456789abcdef", 19801).has_value());
    EXPECT_FALSE(discovery::find_lan_sighting(lan.map, "fedcba9876543210", 19800).has_value());
}

TEST_F(Sightings, UpperCaseIdIsFoundByTheLowerCaseLookup) {
    PhoneAnswer answer;
    answer.id = "58233D441DDDEC81";
    feed(answer.build());
    EXPECT_EQ(lan.map.count("58233d441dddec81"), 1u);
    EXPECT_TRUE(discovery::find_lan_sighting(lan.map, "0123456789abcdef", 19800).has_value());
}

TEST_F(Sightings, YesterdaysIdIsFoundWithThePreviousDay) {
    PhoneAnswer answer;
    answer.id = velmo_sync::desktop::lan_id("0123456789abcdef", 20000);
    feed(answer.build());
    // Just the day asked for is tried, so a caller who wants to accept yesterday's id has to look
    // up the previous day as well.
    EXPECT_TRUE(discovery::find_lan_sighting(lan.map, "0123456789abcdef", 20000).has_value());
    EXPECT_FALSE(discovery::find_lan_sighting(lan.map, "0123456789abcdef", 20001).has_value());
}

TEST_F(Sightings, AnswersThatRecordNothing) {
    auto variant = [](auto change) {
        PhoneAnswer a;
        change(a);
        return a.build();
    };
    // The first four rows give ids of 15 and 17 digits, one with a letter that is not hex, and an
    // empty one. Then come a wrong service, a missing SRV or TXT, an SRV owner in the desktop's
    // own service, and SRV data shorter than its six fixed bytes.
    const Bytes cases[] = {
        variant([](PhoneAnswer& a) { a.id = "58233d441dddec8"; }),
        variant([](PhoneAnswer& a) { a.id = "58233d441dddec810"; }),
        variant([](PhoneAnswer& a) { a.id = "58233d441dddec8g"; }),
        variant([](PhoneAnswer& a) { a.id = ""; }),
        variant([](PhoneAnswer& a) { a.instance = "Pixel._other._tcp.local"; }),
        variant([](PhoneAnswer& a) { a.srv = false; }),
        variant([](PhoneAnswer& a) { a.txt = false; }),
        variant([](PhoneAnswer& a) { a.ptr = false, a.instance = "Pixel._velmosync._tcp.local"; }),
        variant([](PhoneAnswer& a) { a.srv_data = Bytes{0, 0, 0, 0, 1}; }),  // short SRV drops it all
    };
    for (const auto& c : cases) feed(c);
    EXPECT_TRUE(lan.map.empty());

    // An empty TXT drops the datagram even after a good one.
    Bytes p = PhoneAnswer{}.build();
    p[7] += 1;
    // The data has no bytes at all, not even the length byte, which differs from the empty id
    // above, where the entry is still "id=".
    discovery::add_record(p, "Pixel 7._yxphone._tcp.local", discovery::kTxt, true, Bytes{});
    feed(p);
    EXPECT_TRUE(lan.map.empty());
}

TEST_F(Sightings, SrvOwnerNamesTheInstanceWithoutPtr) {
    PhoneAnswer a;
    a.ptr = false;
    a.instance = "Pixel._YXPHONE._tcp.local";
    feed(a.build());
    EXPECT_EQ(lan.map.size(), 1u);
}

TEST_F(Sightings, CompressedPhoneAnswerIsRead) {
    // Names written with pointers, as other multicast DNS stacks do.
    Bytes p = header(0x8400, 0, 3);
    append(p, discovery::encode_name("_yxphone._tcp.local"));  // at 12: owner of the PTR
    // The data length 8 is that of the instance name below: 1 + 5 for "Phone" and 2 for the
    // pointer.
    append(p, Bytes{0, 12, 0, 1, 0, 0, 0, 120, 0, 8});
    const std::size_t instance_at = p.size();
    append(p, Bytes{5, 'P', 'h', 'o', 'n', 'e', 0xC0, 12});     // "Phone" + pointer to the service
    append(p, Bytes{0xC0, static_cast<uint8_t>(instance_at)});  // SRV owner
    // Also 8 bytes of data: four zeros, port 0x9DD4, which is 40404, and a pointer as the target
    // name.
    append(p, Bytes{0, 33, 0x80, 1, 0, 0, 0, 120, 0, 8, 0, 0, 0, 0, 0x9d, 0xd4, 0xC0, 12});
    append(p, Bytes{0xC0, static_cast<uint8_t>(instance_at)});  // TXT owner
    append(p, Bytes{0, 16, 0x80, 1, 0, 0, 0, 120, 0, 20});
    append(p, txt("id=58233d441dddec81"));
    feed(p);
    EXPECT_TRUE(discovery::find_lan_sighting(lan.map, "0123456789abcdef", 19800).has_value());
}

TEST_F(Sightings, MalformedDatagramsAreDroppedWithoutHarm) {
    // A compression loop in the last record drops a datagram that was good until then.
    Bytes loop = PhoneAnswer{}.build();
    loop[7] += 1;
    // The extra record starts here and its owner points at itself. The offset must fit in one
    // byte, so the answer built by default has to stay below 256 bytes.
    const auto at = static_cast<uint8_t>(loop.size());
    append(loop, Bytes{0xC0, at});
    append(loop, Bytes{0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 1, 2, 3, 4});
    EXPECT_FALSE(feed(loop));

    // A record whose owner takes nine pointers drops the datagram; eight are followed.
    EXPECT_FALSE(feed(with_pointer_chain(9)));
    EXPECT_TRUE(lan.map.empty());
    EXPECT_FALSE(feed(with_pointer_chain(8)));
    EXPECT_EQ(lan.map.size(), 1u);

    // Every cut of a good answer is dropped; the whole one is recorded.
    lan.map.clear();
    const Bytes whole = PhoneAnswer{}.build();
    // A cut may fall after the records that would make a sighting, so nothing can be recorded
    // until the whole datagram has been read. The map is checked after the loop, as feed returns
    // false in either case.
    for (std::size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(feed(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n))));
    EXPECT_TRUE(lan.map.empty());
    feed(whole);
    EXPECT_EQ(lan.map.size(), 1u);

    // Queries that do not read get no answer; short datagrams are ignored.
    Bytes q = query({{"_velmosync._tcp.local", discovery::kPtr}});
    for (std::size_t n = 0; n < q.size(); ++n) EXPECT_FALSE(feed(Bytes(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n))));
    EXPECT_TRUE(feed(q));
}

TEST_F(Sightings, AResponseIsNeverAnswered) {
    Bytes p = query({{"_velmosync._tcp.local", discovery::kPtr}});
    // The high byte of the flags now has the response bit; without it this same packet would get
    // an answer.
    p[2] = 0x84;
    EXPECT_FALSE(feed(p));
}

TEST_F(Sightings, The66thDistinctIdEmptiesTheMapFirst) {
    auto id = [](int i) {
        // 1000 + i has four digits for the values used, so the ids are 12 times 'a' and four
        // digits: 16 characters, all different.
        std::string s = std::to_string(1000 + i);
        return std::string(16 - s.size(), 'a') + s;
    };
    for (int i = 0; i < 65; ++i) discovery::record_sighting(lan, id(i), {i, "10.0.0.9"});
    EXPECT_EQ(lan.map.size(), 65u);
    // Room is made before looking whether the id is known, so even a repeated id empties a map of
    // 65 and leaves one entry.
    discovery::record_sighting(lan, id(0), {100, "10.0.0.8"});  // also an insert into a full map
    EXPECT_EQ(lan.map.size(), 1u);
    // 64 further ids on top of the one left bring the map back to 65 without emptying it.
    for (int i = 1; i < 65; ++i) discovery::record_sighting(lan, id(i), {i, "10.0.0.9"});
    EXPECT_EQ(lan.map.size(), 65u);
    discovery::record_sighting(lan, id(65), {65, "10.0.0.9"});
    ASSERT_EQ(lan.map.size(), 1u);
    EXPECT_EQ(lan.map.begin()->first, id(65));
}
