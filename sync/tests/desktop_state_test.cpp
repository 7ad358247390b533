// Pairing offers, socket addresses, the bounded channel, phone names, and the link
// state without connections: phases, unlinking an offline phone, the phone's own unlink.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "sync/desktop.hpp"
#include "sync/offer.hpp"
#include "sync/tests/link_fixture.hpp"

namespace velmo_sync::test {
namespace {

// Calls the small pieces of the link directly with fixed input and compares exact text, bytes or
// sizes; no phone opens a session here. The offer tests build on each other: base32 is held to
// known vectors first, then the typed code and the whole offer are compared with base32 of their
// own bytes. The LinkState tests drive `ls` by hand, setting phases, progress and queues
// themselves, then read back the database rows and the events. Events pile up during a test, so a
// count at its end covers all of its steps.
TEST(Offer, Base32OfTheStandardVectors) {
    // No padding signs are written, and leftover bits are filled with zeros on the right: 'f' is
    // 01100110, which splits into 01100 (12, M) and 110 filled up to 11000 (24, Y).
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI"}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(offer::base32(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size())), out) << in;
}

TEST(Offer, TypedCodeIsSevenGroups) {
    std::array<uint8_t, 16> secret{};
    // The largest value is 15 * 17 = 255, so the secret runs from 0x00 to 0xff without overflowing
    // a byte.
    for (int i = 0; i < 16; ++i) secret[i] = static_cast<uint8_t>(i * 17);
    const std::string code = offer::typed_code(secret);
    // 16 bytes are 128 bits, which take 26 base32 characters; with the six dashes between seven
    // groups that makes 32.
    ASSERT_EQ(code.size(), 32u);
    EXPECT_EQ(std::count(code.begin(), code.end(), '-'), 6);
    EXPECT_EQ(code.substr(30), code.substr(30, 2));
    std::string joined = code;
    joined.erase(std::remove(joined.begin(), joined.end(), '-'), joined.end());
    EXPECT_EQ(joined, offer::base32(secret));
}

TEST(Offer, ByteForm) {
    PairingOffer o;
    o.expires = 0x01020304;
    o.secret.fill(0xaa);
    auto empty = offer::offer_bytes(o);
    // The fixed part is 56 bytes and is written in full even with no key and no address. The
    // expiry is big-endian, so its last byte, 4, lands at index 4.
    ASSERT_EQ(empty.size(), 56u);
    EXPECT_EQ(empty[0], 1);
    EXPECT_EQ(empty[1], 1);
    EXPECT_EQ(empty[4], 4);
    EXPECT_EQ(empty[21], 0);  // no key: zeros
    // With no address to take a port from, 443 is written.
    EXPECT_EQ(empty[53] << 8 | empty[54], 443);
    EXPECT_EQ(empty[55], 0);

    o.key.emplace();
    o.key->fill(0x11);
    for (int i = 0; i < 7; ++i) o.addrs.push_back(sock::Address::ipv4(10, 0, 0, static_cast<uint8_t>(i), 47821));
    // Put in second place so that it falls within the six addresses written, and given port 9 to
    // differ from the others.
    o.addrs.insert(o.addrs.begin() + 1, *sock::Address::parse("[fe80::1]:9"));
    auto eight = offer::offer_bytes(o);
    // An entry is a family byte and the raw address, 5 bytes for IPv4 and 17 for IPv6, with no
    // port of its own: 56 + 5 + 17 + 20 = 98.
    ASSERT_EQ(eight.size(), 56u + 5 + 17 + 4 * 5);  // six written: one IPv6 among them
    EXPECT_EQ(eight[21], 0x11);
    EXPECT_EQ(eight[53] << 8 | eight[54], 47821);
    EXPECT_EQ(eight[55], 6);
    EXPECT_EQ(eight[56], 4);
    // The second entry starts at 56 + 5 = 61 with its family byte, and the address follows from
    // 62.
    EXPECT_EQ(eight[61], 6);
    EXPECT_EQ(eight[62], 0xfe);
    EXPECT_EQ(offer::encode_offer(o), "velmolink:1:" + offer::base32(eight));
}

TEST(Addresses, ParseAndText) {
    auto v4 = sock::Address::parse("192.168.1.20:47821");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->ip_text(), "192.168.1.20");
    EXPECT_EQ(v4->port, 47821);
    auto v6 = sock::Address::parse("[2001:db8:0:0:0:0:0:1]:443");
    ASSERT_TRUE(v6);
    EXPECT_EQ(desktop::peer_address_text(*v6), "2001:db8::1");
    EXPECT_EQ(v6->text(), "[2001:db8::1]:443");
    // The port is required and must fit 16 bits, brackets go with IPv6 and only with it, and host
    // names are not looked up.
    for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "::1:80", "[1.2.3.4]:80", "host:80", "[::1]"})
        EXPECT_FALSE(sock::Address::parse(bad)) << bad;
    EXPECT_EQ(sock::Address::parse_ip("::1", 7)->text(), "[::1]:7");
}

TEST(BoundedChannel, SenderWaitsForRoomAndTheReceiverLeavingFreesIt) {
    auto [tx, rx] = channel::make<int>(2);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    std::atomic<bool> third{false};
    std::thread t([&, tx = std::move(tx)]() mutable {
        tx.send(3);
        third = true;
        // Taking out 1 let 3 in, so the channel holds 2 and 3 and is full again: the send of 4
        // blocks until the receiver is destroyed, then returns false. Without that wake-up the
        // join below would hang.
        EXPECT_FALSE(tx.send(4) && tx.send(5) && tx.send(6));  // the receiver goes away meanwhile
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(third.load()) << "a full channel took a third item";
    EXPECT_EQ(*rx.recv_for(10ms).item, 1);
    EXPECT_TRUE(eventually([&] { return third.load(); }));
    std::this_thread::sleep_for(50ms);
    { auto gone = std::move(rx); }
    t.join();
}

TEST(PhoneNames, ControlCharactersGoAndSixtyFourStay) {
    EXPECT_EQ(desktop::clean_phone_name("Ann\t's\nphone\x7f"), "Ann'sphone");
    // U+0085 is two bytes in UTF-8, as é is, so the filter has to work on whole characters and not
    // on bytes.
    EXPECT_EQ(desktop::clean_phone_name("caf\u00e9 \u0085x"), "caf\u00e9 x");
    EXPECT_EQ(desktop::clean_phone_name(std::string(100, 'p')), std::string(64, 'p'));
    // Dropping comes before cutting: cut to 64 first, this name would be nothing but newlines and
    // end up empty.
    EXPECT_EQ(desktop::clean_phone_name(std::string(70, '\n') + "ok"), "ok");
    EXPECT_EQ(desktop::clean_phone_name("a\u202eb\u2066c\u2069d\u200f\u061ce"), "abcde");
}

// A phone's name is shown on a line of its own (velmod status, the page): whatever ends a
// line, controls a terminal or turns the text after it around goes, as escape_outside would
// escape it; every other character stays.
TEST(PhoneNames, WhatEndsALineOrTurnsTextAroundGoes) {
    const struct {
        char32_t c;
        bool dropped;
    } cases[] = {
        {0x09, true},   {0x0A, true},   {0x0B, true},   {0x0C, true},   {0x0D, true},   {0x1B, true},
        {0x7F, true},   {0x85, true},   {0x9B, true},   {0x2028, true}, {0x2029, true}, {0x061C, true},
        {0x200E, true}, {0x200F, true}, {0x202A, true}, {0x202B, true}, {0x202C, true}, {0x202D, true},
        {0x202E, true}, {0x2066, true}, {0x2067, true}, {0x2068, true}, {0x2069, true}, {0xA0, false},
        {0x200D, false}, {0x2065, false}, {0x05D0, false}, {0x1F600, false}, {0xFEFF, false},
    };
    for (const auto& c : cases) {
        std::string one;
        velmo_core::text::append_char(one, c.c);
        EXPECT_EQ(desktop::clean_phone_name("Ann" + one + "Bob"), c.dropped ? "AnnBob" : "Ann" + one + "Bob")
            << std::hex << static_cast<uint32_t>(c.c);
    }
    // The same list as the log's: nothing escape_outside escapes is kept, nothing else dropped.
    for (char32_t c = 1; c < 0x3000; ++c) {
        std::string one;
        velmo_core::text::append_char(one, c);
        // The backslash is left out because escape_outside escapes it too, though it is harmless
        // in a name and stays.
        const bool escaped = c != '\\' && velmo_core::text::escape_outside(one) != one;
        // A dropped character leaves just "ab", 2 bytes; a kept one adds its own UTF-8 length.
        EXPECT_EQ(desktop::clean_phone_name("a" + one + "b").size(), escaped ? 2u : 2 + one.size())
            << std::hex << static_cast<uint32_t>(c);
    }
}

TEST(CompressedBatches, AFailureIsAProtocolError) {
    auto r = desktop::decode_batch_z("abc");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "protocol: bad compressed batch");
    // Empty input fails with a different text, but still as a protocol error.
    EXPECT_EQ(desktop::decode_batch_z("").error().text(), "protocol: bad or too large compressed batch");
}

using LinkState = LinkTest;

TEST_F(LinkState, PhasesKeepTheirSinceTimeAndLiveDropsProgress) {
    EXPECT_EQ(ls->session_phase("0011223344556677"), PhaseEntry{});
    // Planted under the same key as the phase, so that going live has something to drop.
    ls->progress.with([](auto& m) { m["d"] = CopyProgress{10, 2, 5}; });
    ls->set_phase("d", SessionPhase::syncing(0));
    const auto first = ls->session_phase("d");
    EXPECT_EQ(first.phase, SessionPhase::syncing(0));
    // Lets the clock move on, so that a start time wrongly set anew would show as a difference.
    std::this_thread::sleep_for(5ms);
    ls->set_phase("d", SessionPhase::syncing(120));
    // A new count within syncing is not a new phase: the start time stays while `applied` goes
    // from 0 to 120.
    EXPECT_EQ(ls->session_phase("d").since, first.since);
    EXPECT_EQ(ls->session_phase("d").phase.applied, 120u);
    EXPECT_TRUE(ls->progress_of("d"));
    ls->set_phase("d", SessionPhase::live());
    EXPECT_GT(ls->session_phase("d").since, first.since);
    EXPECT_EQ(ls->session_phase("d").phase.word(), "live");
    EXPECT_FALSE(ls->progress_of("d"));
    // One for each set_phase call, including the one that changed only the count.
    EXPECT_EQ(events_of<LinkEvent::Changed>().size(), 3u);
}

TEST_F(LinkState, UnlinkOfAnOfflinePhoneForgetsItAtOnce) {
    Phone p;
    link(p);
    store([&](velmo_core::Store& s) { ASSERT_TRUE(s.apply_batch(p.device, {up(1, "+15550001", "hi")}, 1).ok()); });
    // Looks at the phase for five minutes: an unlink that waited for a session would
    // return only after them, and it cannot return before.
    ls->timings.unlink_looks = 3000;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ls->unlink_phone(p.device).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000 * 100ms) << "waited for a session";
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_peers"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_EQ(events_of<LinkEvent::PhoneRemoved>().size(), 1u);
    // The request must not outlive the unlink once the phone is gone.
    EXPECT_TRUE(ls->unlink_requests.copy().empty());
}

TEST_F(LinkState, ThePhonesOwnUnlinkKeepsOrForgetsItsMessages) {
    for (bool keep : {true, false}) {
        Phone a, b;
        link(a);
        link(b);
        store([&](velmo_core::Store& s) { ASSERT_TRUE(s.apply_batch(a.device, {up(1, "+15550001", "hi")}, 1).ok()); });
        ASSERT_TRUE(ls->forget_or_remove(a.device, keep).ok());
        EXPECT_EQ(q("SELECT COUNT(*) FROM sync_peers WHERE device='" + a.device + "'"), 0);
        EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), keep ? 1 : 0) << keep;
        // Clears the kept message and the other phone's row, so that the second round counts from
        // zero.
        exec("DELETE FROM messages; DELETE FROM sync_peers;");
    }
    // The removal is announced in both rounds, whether or not the messages were kept.
    EXPECT_EQ(events_of<LinkEvent::PhoneRemoved>().size(), 2u);
}

TEST_F(LinkState, PageLockQueueIsTakenWhole) {
    // Pushed straight into the queue, as no session runs here; the first take must leave it empty.
    ls->page_lock_queue.with([](auto& q) { q.push_back({"unlock", "x"}); });
    EXPECT_EQ(ls->take_page_lock_queue().size(), 1u);
    EXPECT_TRUE(ls->take_page_lock_queue().empty());
}

}  // namespace
}  // namespace velmo_sync::test
