// Accepting connections and the session handshakes of modes 'S' and 'Q', through the
// accept loop on loopback or a responder run by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "sync/tests/link_fixture.hpp"

namespace velmo_sync::test {
namespace {

using Kind = LinkError::Kind;

class Accepting : public LinkTest {};

TEST_F(Accepting, TheNinthConnectionIsClosedAndALaterOneServed) {
    ls->timings.handshake = 3000ms;
    listen();
    std::vector<std::unique_ptr<Phone>> quiet;
    for (int i = 0; i < 8; ++i) {
        quiet.push_back(std::make_unique<Phone>());
        ASSERT_TRUE(quiet.back()->connect(port));
    }
    ASSERT_TRUE(eventually([&] { return ls->connections.load() == 8; }));
    Phone ninth;
    ASSERT_TRUE(ninth.connect(port));
    EXPECT_TRUE(ninth.closed_by_server());

    quiet.front()->close();  // that handler sees Closed at its mode byte
    ASSERT_TRUE(eventually([&] { return ls->connections.load() == 7; }));
    Phone tenth;
    link(tenth);
    ASSERT_TRUE(tenth.session(port, server_key.public_key).ok());
    EXPECT_TRUE(tenth.open());
}

// Eight silent connections hold every slot, yet a phone gets in at its first try: it
// takes the slot of a silent one. Its finished handshake holds no slot.
TEST_F(Accepting, SilentConnectionsDoNotKeepAPhoneOut) {
    ls->timings.handshake = ls->timings.mode_byte = 60000ms;  // the silent ones stay for the whole test
    listen();
    auto slots = [&] { return ls->pending.with([](PendingSlots& p) { return p.entries.size(); }); };
    std::vector<std::unique_ptr<Phone>> quiet;
    for (int i = 0; i < 8; ++i) {
        quiet.push_back(std::make_unique<Phone>());
        ASSERT_TRUE(quiet.back()->connect(port));
    }
    ASSERT_TRUE(eventually([&] { return slots() == 8; }));
    Phone phone;
    link(phone);
    ASSERT_TRUE(phone.session(port, server_key.public_key).ok());
    ASSERT_TRUE(phone.open());
    std::size_t closed = 0;
    for (auto& q : quiet) closed += q->closed_by_server(200ms) ? 1 : 0;
    EXPECT_EQ(closed, 1u) << "one silent connection made room";
    Phone late;
    ASSERT_TRUE(late.connect(port));
    EXPECT_TRUE(eventually([&] { return slots() == 8; }));
    for (auto& q : quiet) q->close();
    late.close();

    // A connection that stays silent gives its slot back after the mode-byte time.
    ls->timings.mode_byte = 300ms;
    Phone silent;
    ASSERT_TRUE(silent.connect(port));
    EXPECT_TRUE(silent.closed_by_server());
}

// A flood of openings cut short takes its slots from each other, never the slot of a phone
// whose handshake is done while its first message is on the way: a newcomer takes the slot
// of the connection that has come least far (nothing, its mode byte, part of its opening),
// the oldest of those.
TEST_F(Accepting, AFloodOfOpeningsTakesAPhonesSlotLast) {
    ls->timings.handshake = ls->timings.mode_byte = ls->timings.opening = 60000ms;  // nothing ends by time
    listen();
    Phone phone;
    noise::Key32 psk{};
    psk.fill(8);
    link(phone, psk);
    // The slots as (id, stage), oldest first.
    auto slots = [&] {
        return ls->pending.with([](PendingSlots& p) {
            std::vector<std::pair<uint64_t, PendingStage>> out;
            for (const auto& e : p.entries) out.emplace_back(e.id, e.stage);
            return out;
        });
    };
    auto held = [&](uint64_t id) {
        auto all = slots();
        return std::any_of(all.begin(), all.end(), [&](const auto& e) { return e.first == id; });
    };
    auto newest = [&] { return slots().back().first; };

    // The phone's handshake is done; its first message has not come yet.
    ASSERT_TRUE(phone.session(port, server_key.public_key, psk).ok());
    ASSERT_TRUE(eventually([&] { return slots().size() == 1 && slots()[0].second == PendingStage::handshake; }));
    const uint64_t phones = newest();

    // Connections that go so far and no further; the tag of a stored session key is a
    // copy of a phone's (its nonce a new one: not an opening seen before).
    struct Flooder {
        std::unique_ptr<Phone> conn = std::make_unique<Phone>();
        uint64_t id = 0;
    };
    auto send_up_to = [&](Phone& c, PendingStage stage) {
        if (stage >= PendingStage::mode) c.mode('Q');
        if (stage >= PendingStage::opening) {
            std::array<uint8_t, 8> nonce{};
            ASSERT_TRUE(velmo_core::crypto::random_bytes(nonce));
            c.raw(nonce);
            c.raw(noise::reconnect_tag(psk, nonce));
        }
    };
    std::map<std::string, Flooder> flood;
    for (const auto& [name, went] : std::vector<std::pair<std::string, PendingStage>>{
             {"silent 1", PendingStage::silent},
             {"tag 1", PendingStage::opening},
             {"mode 1", PendingStage::mode},
             {"silent 2", PendingStage::silent},
             {"mode 2", PendingStage::mode},
             {"tag 2", PendingStage::opening},
             {"mode 3", PendingStage::mode}}) {
        SCOPED_TRACE(name);
        const PendingStage stage = went;  // a lambda below takes it: not a structured binding
        Flooder f;
        const std::size_t before = slots().size();
        ASSERT_TRUE(f.conn->connect(port));
        send_up_to(*f.conn, stage);
        ASSERT_TRUE(eventually([&] { return slots().size() == before + 1 && slots().back().second == stage; }));
        f.id = newest();
        flood[name] = std::move(f);
    }
    ASSERT_EQ(slots().size(), 8u);

    // Newcomers naming a session, one at a time, each once it holds its slot.
    const std::vector<std::string> taken_in_order = {"silent 1", "silent 2", "mode 1",    "mode 2",
                                                     "mode 3",   "new 1",    "new 2",     "new 3"};
    for (std::size_t i = 0; i < taken_in_order.size(); ++i) {
        const std::string name = "new " + std::to_string(i + 1);
        SCOPED_TRACE(name);
        Flooder f;
        const uint64_t before = newest();
        ASSERT_TRUE(f.conn->connect(port));
        f.conn->mode('Q');
        ASSERT_TRUE(eventually([&] { return newest() > before; })) << "the newcomer got no slot";
        f.id = newest();
        flood[name] = std::move(f);
        ASSERT_EQ(slots().size(), 8u);
        Flooder& gone = flood.at(taken_in_order[i]);
        EXPECT_FALSE(held(gone.id)) << taken_in_order[i] << " should have made room";
        EXPECT_TRUE(gone.conn->closed_by_server()) << taken_in_order[i];
        ASSERT_TRUE(held(phones)) << "the phone's connection made room";
        EXPECT_TRUE(held(flood.at("tag 1").id) && held(flood.at("tag 2").id));
    }

    // The phone goes on, and once it has shown its keys its connection holds no slot.
    ASSERT_TRUE(phone.open());
    EXPECT_TRUE(eventually([&] { return !held(phones); }));
}

TEST_F(Accepting, UnknownModeQuietPhoneAndDebugLines) {
    ls->timings.handshake = 600ms;
    listen();
#ifdef _WIN32
    ::_putenv_s("VELMOD_DEBUG", "1");  // an empty value would remove it there
#else
    ::setenv("VELMOD_DEBUG", "", 1);
#endif
    testing::internal::CaptureStderr();
    Phone lower;
    ASSERT_TRUE(lower.connect(port));
    lower.mode('p');
    EXPECT_TRUE(lower.closed_by_server());
    // The watchdog or the receive timeout ends a connection that sends nothing.
    Phone silent;
    ASSERT_TRUE(silent.connect(port));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closed_by_server());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    // A connection that closes before its mode byte: taken in, then closed, its end awaited.
    ASSERT_TRUE(eventually([&] { return ls->connections.load() == 0; }));
    ls->timings.handshake = ls->timings.mode_byte = 60000ms;  // so its end is the close, never a time-out
    Phone gone;
    ASSERT_TRUE(gone.connect(port));
    ASSERT_TRUE(eventually([&] { return ls->connections.load() == 1; }));
    gone.close();
    ASSERT_TRUE(eventually([&] { return ls->connections.load() == 0; }));
    const std::string err = testing::internal::GetCapturedStderr();
#ifdef _WIN32
    ::_putenv_s("VELMOD_DEBUG", "");
#else
    ::unsetenv("VELMOD_DEBUG");
#endif
    EXPECT_NE(err.find("connection ended: protocol: unknown connection mode\n"), std::string::npos) << err;
    EXPECT_NE(err.find("connection ended: closed\n"), std::string::npos) << err;
}

TEST_F(Accepting, TheStopFlagEndsTheLoopAndClosesItsSocket) {
    listen();
    ls->stop->store(true);
    acceptor.join();  // ended by the flag alone: no connection comes to wake it
    Phone late;
    EXPECT_FALSE(late.connect(port));
}

TEST_F(Accepting, ModesSAndQ) {
    listen();
    Phone s, q;
    link(s);
    noise::Key32 psk{};
    psk.fill(7);
    link(q, psk);
    ASSERT_TRUE(s.session(port, server_key.public_key).ok());
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(q.session(port, server_key.public_key, psk).ok());
    ASSERT_TRUE(q.open());
    EXPECT_TRUE(eventually([&] { return ls->session_phase(q.device).phase.kind == SessionPhase::Kind::Syncing; }));
    EXPECT_EQ(ls->last_session_of(s.device)->addr, "127.0.0.1");
    EXPECT_EQ(ls->apps_of(s.device), "msgs=1.0");
}

// Refusals of the session responder, each with its error.
struct Refusal {
    const char* name;
    std::function<void(LinkTest&, Phone&, noise::Key32&)> prepare;  // may change the psk the phone uses
    bool use_q;
    Kind kind;
    std::string text;
};

class Refusals : public LinkTest {
public:
    void check(const Refusal& r) {
        SCOPED_TRACE(r.name);
        TestListener tl;
        Phone p;
        noise::Key32 psk{};
        psk.fill(9);
        r.prepare(*this, p, psk);
        ASSERT_TRUE(p.connect(tl.port));
        auto served = serve_one(tl.fd);
        (void)p.start_session(server_key.public_key, r.use_q ? std::optional(psk) : std::nullopt);
        auto result = served.result.get();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, r.kind);
        EXPECT_EQ(result.error().text(), r.text);
        EXPECT_EQ(ls->session_phase(p.device), PhaseEntry{});
    }
};

TEST_F(Refusals, UnknownPausedOrWrongKeys) {
    const Refusal cases[] = {
        {"unknown phone, mode S", [](LinkTest&, Phone&, noise::Key32&) {}, false, Kind::NotTrusted,
         "not trusted: unknown device"},
        {"unknown tag, mode Q", [](LinkTest&, Phone&, noise::Key32&) {}, true, Kind::NotTrusted,
         "not trusted: unknown device"},
        {"paused, mode S",
         [](LinkTest& t, Phone& p, noise::Key32&) {
             t.link(p);
             t.exec("UPDATE sync_peers SET paused=1");
         },
         false, Kind::NotTrusted, "not trusted: unknown device"},
        {"paused, mode Q",
         [](LinkTest& t, Phone& p, noise::Key32& psk) {
             t.link(p, psk);
             t.exec("UPDATE sync_peers SET paused=1");
         },
         true, Kind::NotTrusted, "not trusted: unknown device"},
        {"a session key but mode S",
         [](LinkTest& t, Phone& p, noise::Key32& psk) { t.link(p, psk); }, false,
         Kind::NotTrusted, "not trusted: unknown device"},
        {"a stored key that does not decode",
         [](LinkTest& t, Phone& p, noise::Key32&) {
             t.link(p);
             t.exec("UPDATE sync_peers SET psk='" + std::string(63, 'a') + "'");
         },
         true, Kind::NotTrusted, "not trusted: unknown device"},
    };
    for (const auto& c : cases) {
        check(c);
        exec("DELETE FROM sync_peers");
    }
}

// A linked phone that knows another phone's session key must not get in with it.
TEST_F(Refusals, AnotherPhonesSessionKeyIsRefused) {
    Phone other;
    noise::Key32 others_psk{};
    others_psk.fill(3);
    link(other, others_psk);
    check({"another phone's key",
           [&](LinkTest& t, Phone& p, noise::Key32& psk) {
               noise::Key32 own{};
               own.fill(4);
               t.link(p, own);
               psk = others_psk;
           },
           true, Kind::NotTrusted, "not trusted: unknown device"});
}

// Mode S must not let a phone through when its session key cannot be looked up.
TEST_F(Refusals, AStoreErrorInModeSRefuses) {
    check({"psk column gone",
           [](LinkTest& t, Phone& p, noise::Key32&) {
               t.link(p);
               t.exec("ALTER TABLE sync_peers DROP COLUMN psk");
           },
           false, Kind::Database, "database: no such column: psk"});
}

TEST_F(Refusals, TheLowerDeviceWinsWhenTwoKeysGiveTheTag) {
    Phone a, b;
    noise::Key32 psk{};
    psk.fill(5);
    link(a, psk);
    link(b, psk);
    Phone& higher = a.device > b.device ? a : b;
    TestListener tl;
    ASSERT_TRUE(higher.connect(tl.port));
    auto served = serve_one(tl.fd);
    (void)higher.start_session(server_key.public_key, psk);
    auto r = served.result.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "not trusted: unknown device");
}

TEST_F(Accepting, ANewerConnectionReplacesTheOlder) {
    listen();
    Phone p;
    link(p);
    ASSERT_TRUE(p.session(port, server_key.public_key).ok());
    ASSERT_TRUE(p.open());
    ASSERT_TRUE(p.send(Msg::Caught{}));
    ASSERT_TRUE(eventually([&] { return ls->session_phase(p.device).phase == SessionPhase::live(); }));

    Phone again;
    again.key = p.key;
    again.device = p.device;
    ASSERT_TRUE(again.session(port, server_key.public_key).ok());
    ASSERT_TRUE(again.open());
    EXPECT_TRUE(p.closed_by_server());
    // The older session's end leaves the newer one's phase alone.
    ASSERT_TRUE(eventually([&] { return ls->connections.load() == 1; })) << "the older session did not end";
    EXPECT_EQ(ls->session_phase(p.device).phase, SessionPhase::syncing(0));
    EXPECT_EQ(ls->live.with([](auto& m) { return m.size(); }), 1u);
    again.close();
    EXPECT_TRUE(eventually([&] { return ls->session_phase(p.device).phase == SessionPhase::offline(); }));
    EXPECT_TRUE(ls->live.with([](auto& m) { return m.empty(); }));
}

// A copy of a phone's opening, recorded on the network and sent again, gets through the
// handshake, but no further: the copier has none of the session's keys. Until the phone's
// first message decrypts, the connection takes nothing over: the live session goes on, and
// the phone's phase, last session and registry entry stay; nothing is said in its name, and
// the watchdog ends a connection that never shows the keys. A copy of the live session's own
// opening is refused at once.
TEST_F(Accepting, ACopyOfAnOpeningTakesNothingOver) {
    ls->timings.handshake = 2000ms;
    listen();
    // A live phone of each mode: 'Q' (with a session key) and 'S'.
    Phone q, s;
    noise::Key32 psk{};
    psk.fill(6);
    link(q, psk);
    link(s);
    struct Live {
        Phone& phone;
        std::optional<noise::Key32> psk;
        PhaseEntry phase{};
        LastSession last{};
        uint64_t generation = 0;
    };
    Live lives[] = {{q, psk}, {s, std::nullopt}};
    auto registered = [&](const Phone& p) {
        return ls->live.with([&](auto& m) { return m.contains(p.device) ? m.at(p.device).generation : 0; });
    };
    for (auto& l : lives) {
        ASSERT_TRUE(l.phone.session(port, server_key.public_key, l.psk).ok());
        ASSERT_TRUE(l.phone.open());
        ASSERT_TRUE(l.phone.send(Msg::Caught{}));
        ASSERT_TRUE(eventually([&] { return ls->session_phase(l.phone.device).phase == SessionPhase::live(); }));
        l.phase = ls->session_phase(l.phone.device);
        l.last = *ls->last_session_of(l.phone.device);
        l.generation = registered(l.phone);
    }
    // Both live sessions go on as they were.
    auto unchanged = [&] {
        for (auto& l : lives) {
            SCOPED_TRACE(l.phone.device);
            ASSERT_TRUE(l.phone.send(Msg::Ping{}));
            EXPECT_TRUE(l.phone.recv_kind<Msg::Pong>()) << "the live session was cut";
            EXPECT_EQ(ls->session_phase(l.phone.device), l.phase);
            EXPECT_EQ(ls->last_session_of(l.phone.device), l.last);
            EXPECT_EQ(registered(l.phone), l.generation);
        }
        EXPECT_TRUE(ls->refusals_said.with([](auto& m) { return m.empty(); })) << "said in a phone's name";
    };

    struct Case {
        const char* name;
        std::function<void(Phone&)> after_handshake;
    };
    const Case cases[] = {
        {"silent", [](Phone&) {}},  // the watchdog ends it
        {"a frame that does not decrypt",
         [](Phone& c) {
             std::vector<uint8_t> frame(34, 0x55);
             frame[0] = 0;
             frame[1] = 32;
             c.raw(frame);
         }},
        {"an empty frame", [](Phone& c) { c.raw(std::vector<uint8_t>{0, 0}); }},  // refused before decrypting
    };
    for (auto& l : lives) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (l.psk ? ", mode Q" : ", mode S"));
            // As far as the handshake goes, a copy and the phone are alike: the phone's key
            // (its first message holds it), a nonce of the phone's and the session key's tag.
            Phone copy;
            copy.key = l.phone.key;
            copy.device = l.phone.device;
            ASSERT_TRUE(copy.session(port, server_key.public_key, l.psk).ok());
            c.after_handshake(copy);
            EXPECT_TRUE(copy.closed_by_server());
            ASSERT_TRUE(eventually([&] { return ls->connections.load() == 2; }));
            unchanged();
        }
    }

    // The live session's own opening again: refused before any handshake.
    Phone copy;
    copy.key = q.key;
    copy.device = q.device;
    copy.nonce = q.last_nonce;
    EXPECT_FALSE(copy.session(port, server_key.public_key, psk).ok());
    ASSERT_TRUE(eventually([&] { return ls->connections.load() == 2; }));
    unchanged();

    // The phone itself, showing its keys, takes its own place.
    Phone again;
    again.key = q.key;
    again.device = q.device;
    ASSERT_TRUE(again.session(port, server_key.public_key, psk).ok());
    ASSERT_TRUE(again.open());
    EXPECT_TRUE(q.closed_by_server());
    EXPECT_GT(registered(q), lives[0].generation);
    EXPECT_EQ(ls->session_phase(q.device).phase, SessionPhase::syncing(0));
}

// The slot table: two per source address, eight in all, loopback bound only by the
// total; a newcomer that spoke takes a silent one's slot, of its own source when that is full.
TEST(PendingTable, BoundsAndWhoMakesRoom) {
    PendingSlots t;
    auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
    auto sources = [&] {
        std::vector<std::string> out;
        for (const auto& p : t.entries) out.push_back(p.source + (p.stage > PendingStage::silent ? "!" : ""));
        return out;
    };
    EXPECT_NE(desktop::take_pending_slot(t, "10.0.0.5", sock::kInvalid, flag()), 0u);
    const uint64_t second = desktop::take_pending_slot(t, "10.0.0.5", sock::kInvalid, flag());
    EXPECT_NE(second, 0u);
    EXPECT_EQ(desktop::take_pending_slot(t, "10.0.0.5", sock::kInvalid, flag()), 0u);
    auto finished = flag();
    EXPECT_NE(desktop::take_pending_slot(t, "10.0.0.6", sock::kInvalid, finished), 0u);
    for (int i = 0; i < 5; ++i) EXPECT_NE(desktop::take_pending_slot(t, "", sock::kInvalid, flag()), 0u);
    EXPECT_EQ(desktop::take_pending_slot(t, "", sock::kInvalid, flag()), 0u) << "eight in all";
    finished->store(true);  // a finished handshake gives its slot back
    EXPECT_NE(desktop::take_pending_slot(t, "", sock::kInvalid, flag()), 0u);
    EXPECT_EQ(t.entries.size(), 8u);

    // Its own source is full: the newcomer replaces that source's oldest silent one.
    desktop::pending_reached(t, t.entries[0].id, PendingStage::mode);
    EXPECT_NE(desktop::take_slot_from_silent(t, "10.0.0.5", sock::kInvalid, flag()), 0u);
    EXPECT_EQ(sources(), (std::vector<std::string>{"10.0.0.5!", "", "", "", "", "", "", "10.0.0.5!"}));
    // Then a spoken one of that source, the oldest, when none is silent.
    EXPECT_NE(desktop::take_slot_from_silent(t, "10.0.0.5", sock::kInvalid, flag()), 0u);
    EXPECT_EQ(sources(), (std::vector<std::string>{"", "", "", "", "", "", "10.0.0.5!", "10.0.0.5!"}));
    // Another source, all slots taken: the oldest silent one of any source.
    EXPECT_NE(desktop::take_slot_from_silent(t, "10.0.0.7", sock::kInvalid, flag()), 0u);
    EXPECT_EQ(t.entries.size(), 8u);
    EXPECT_EQ(sources().back(), "10.0.0.7!");
    desktop::release_pending_slot(t, second);  // already gone: nothing happens
    desktop::release_pending_slot(t, t.entries.front().id);
    EXPECT_EQ(t.entries.size(), 7u);
    EXPECT_EQ(desktop::pending_source(sock::Address::parse("127.0.0.2:5")), "");
    EXPECT_EQ(desktop::pending_source(sock::Address::parse("[::ffff:127.0.0.1]:5")), "");
    EXPECT_EQ(desktop::pending_source(sock::Address::parse("[::1]:5")), "");
    EXPECT_EQ(desktop::pending_source(sock::Address::parse("192.0.2.1:5")), "192.0.2.1");
}

}  // namespace
}  // namespace velmo_sync::test
