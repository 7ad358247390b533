// The session loop against a phone made with our Noise code: the opening, batches and
// their notices, the page's queued work, pushes, and the session's ends.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "core/json.hpp"
#include "sync/desktop_base64.hpp"
#include "sync/tests/link_fixture.hpp"
#include "sync/tests/test_util.hpp"

namespace velmo_sync::test {
namespace {

using Kind = LinkError::Kind;

std::string batch_z(const std::vector<wire::SyncEv>& evs) {
    std::string json = "[";
    for (std::size_t i = 0; i < evs.size(); ++i) {
        if (i) json += ',';
        wire::to_json(evs[i], json);
    }
    json += ']';
    uLongf len = compressBound(json.size());
    std::vector<uint8_t> z(len);
    EXPECT_EQ(compress2(z.data(), &len, reinterpret_cast<const Bytef*>(json.data()), json.size(), 6), Z_OK);
    z.resize(len);
    return desktop::base64_encode(z);
}

class Session : public LinkTest {
public:
    Phone phone;
    void SetUp() override {
        LinkTest::SetUp();
        link(phone);
    }
    void TearDown() override {
        phone.close();
        LinkTest::TearDown();
    }
    // A phone in a session through the accept loop.
    void start(uint32_t caps = 31, Msg::Plan plan = {"e1", false, "done", 0, 0, 0}) {
        if (listener == sock::kInvalid) listen();
        ASSERT_TRUE(phone.session(port, server_key.public_key).ok());
        ASSERT_TRUE(phone.open(caps, plan));
    }
    bool phase_is(SessionPhase p) {
        return eventually([&] { return ls->session_phase(phone.device).phase == p; });
    }
    int64_t messages() { return q("SELECT COUNT(*) FROM messages"); }
};

TEST_F(Session, BatchesLandAreAcknowledgedAndAnnounced) {
    start(31, {"e1", false, "s0", 4, 10, 4});
    ASSERT_TRUE(eventually([&] { return ls->progress_of(phone.device).has_value(); }));
    auto progress = ls->progress_of(phone.device);
    EXPECT_EQ(progress->total, 10u);
    EXPECT_EQ(progress->done, 6u);

    ASSERT_TRUE(phone.send(Msg::Batch{{up(1, "+15550001", "one"), up(2, "+15550002", "two", true)}, "s1", 7}));
    auto ack = phone.recv_kind<Msg::Ack>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->log, 7);
    ASSERT_TRUE(phone.send(Msg::BatchZ{batch_z({up(3, "+15550003", "three")}), std::nullopt, std::nullopt}));
    ASSERT_TRUE(phase_is(SessionPhase::syncing(3)));
    EXPECT_EQ(messages(), 3);
    EXPECT_EQ(qt("SELECT v FROM settings WHERE k='sync_snap:" + phone.device + "'"), "s1");
    EXPECT_EQ(qt("SELECT v FROM settings WHERE k='sync_log:" + phone.device + "'"), "7");
    EXPECT_TRUE(events_of<LinkEvent::FreshMessage>().empty()) << "no notices while syncing";

    ASSERT_TRUE(phone.send(Msg::Caught{}));
    ASSERT_TRUE(phase_is(SessionPhase::live()));
    EXPECT_FALSE(ls->progress_of(phone.device));
    take_events();
    store([](velmo_core::Store& s) { ASSERT_TRUE(s.set_blocked("+15550009", true).ok()); });
    ASSERT_TRUE(phone.send(Msg::Batch{{up(4, "+15550004", "four"), up(5, "+15550009", "blocked"),
                                       up(6, "+15550006", "six"), up(7, "+15550007", "read", false, true)},
                                      std::nullopt,
                                      8}));
    ASSERT_TRUE(phone.recv_kind<Msg::Ack>());
    // A batch's notices follow its Applied event, and the next message's come after them:
    // once Caught's Applied is in, every notice of the batch is.
    ASSERT_TRUE(phone.send(Msg::Caught{}));
    ASSERT_TRUE(eventually([&] { return events_of<LinkEvent::Applied>().size() >= 2; }));
    auto fresh = events_of<LinkEvent::FreshMessage>();
    ASSERT_EQ(fresh.size(), 2u) << "a blocked sender or a read message raises no notice";
    EXPECT_EQ(qt("SELECT body FROM messages WHERE id=" + std::to_string(fresh[0].message)), "four");
    EXPECT_EQ(qt("SELECT body FROM messages WHERE id=" + std::to_string(fresh[1].message)), "six");
    auto all = take_events();
    auto applied = std::find_if(all.begin(), all.end(),
                                [](const LinkEvent& e) { return std::holds_alternative<LinkEvent::Applied>(e.value); });
    ASSERT_NE(applied, all.end());
    EXPECT_TRUE(std::get<LinkEvent::Applied>(applied->value).changed);

    // The next session starts from the stored position.
    phone.close();
    ASSERT_TRUE(phase_is(SessionPhase::offline()));
    ASSERT_TRUE(phone.session(port, server_key.public_key).ok());
    auto have = phone.open();
    ASSERT_TRUE(have);
    EXPECT_EQ(*have, (Msg::Have{"e1", "s1", 8}));
}

TEST_F(Session, APlanWithResetForgetsThePhonesCopy) {
    store([&](velmo_core::Store& s) { ASSERT_TRUE(s.apply_batch(phone.device, {up(1, "+15550001", "old")}, 1).ok()); });
    start(31, {"e2", true, "s0", 0, 50, 50});
    ASSERT_TRUE(phone.send(Msg::Ping{}));
    ASSERT_TRUE(phone.recv_kind<Msg::Pong>());
    EXPECT_EQ(messages(), 0);
    EXPECT_EQ(ls->progress_of(phone.device)->done, 0u);
    EXPECT_EQ(qt("SELECT v FROM settings WHERE k='sync_epoch:" + phone.device + "'"), "e2");
}

// What the phone's word changes and the position it moves to are committed together:
// when the position cannot be stored, neither is the batch (and no Ack goes out), nor
// any part of a new plan's position.
TEST_F(Session, ChangesAndThePositionAreOneUnit) {
    store([&](velmo_core::Store& s) { ASSERT_TRUE(s.apply_batch(phone.device, {up(1, "+15550001", "old")}, 1).ok()); });
    const std::string when = " ON settings WHEN NEW.k LIKE 'sync_log:%' BEGIN SELECT RAISE(ABORT,'refused for the test'); END";
    exec("CREATE TEMP TRIGGER log_insert BEFORE INSERT" + when);
    exec("CREATE TEMP TRIGGER log_update BEFORE UPDATE" + when);
    start(31, {"e2", false, "s0", 4, 50, 46});
    EXPECT_TRUE(phone.closed_by_server());
    for (const char* name : {"epoch", "snap", "log"})
        EXPECT_EQ(qt(std::string("SELECT v FROM settings WHERE k='sync_") + name + ":" + phone.device + "'"), "<none>")
            << name;

    exec("DROP TRIGGER temp.log_insert");
    exec("DROP TRIGGER temp.log_update");
    start();
    ASSERT_TRUE(phone.send(Msg::Ping{}));  // the opening's writes are done once the Pong comes
    ASSERT_TRUE(phone.recv_kind<Msg::Pong>());
    exec("CREATE TEMP TRIGGER log_insert BEFORE INSERT" + when);
    exec("CREATE TEMP TRIGGER log_update BEFORE UPDATE" + when);
    ASSERT_TRUE(phone.send(Msg::Batch{{up(2, "+15550002", "new"), up(3, "+15550003", "newer")}, "s1", 7}));
    EXPECT_TRUE(phone.closed_by_server()) << "no Ack";
    EXPECT_EQ(messages(), 1) << "the batch went in without its position";
    EXPECT_EQ(qt("SELECT v FROM settings WHERE k='sync_snap:" + phone.device + "'"), "done");
    exec("DROP TRIGGER temp.log_insert");
    exec("DROP TRIGGER temp.log_update");
}

TEST_F(Session, QueuedWorkReachesThePhone) {
    // A message with a 50,000-byte file, a read mark and an action.
    const auto file = dir / "up1";
    {
        std::ofstream f(file, std::ios::binary);
        f << std::string(50000, 'z');
    }
    std::string cmd_id;
    store([&](velmo_core::Store& s) {
        ASSERT_TRUE(s.stage_upload("f1", "pic.jpg", "image/jpeg", file.string(), 50000, 1).ok());
        ASSERT_TRUE(s.stage_upload("f2", "gone.jpg", "image/jpeg", (dir / "missing").string(), 1, 1).ok());
        auto sent = s.send_via_phone(phone.device, {"+15550001"}, "hello", {"f1", "f2"}, 1700000000000);
        ASSERT_TRUE(sent.ok());
        cmd_id = sent->first;
        ASSERT_TRUE(s.apply_batch(phone.device, {up(11, "+15550002", "unread")}, 1).ok());
        auto t = s.thread_id_for_addresses({"+15550002"});
        ASSERT_TRUE(s.mark_thread_read(phone.device, **t).ok());
        ASSERT_TRUE(s.queue_act(phone.device, "call.place", "{\"n\":\"1\"}", 5).ok());
    });
    start();

    std::vector<Msg::Put> puts;
    std::optional<Msg::Cmd> cmd;
    std::optional<Msg::Read> read;
    std::optional<Msg::Act> act;
    while (!cmd || !read || !act) {
        auto m = phone.recv();
        ASSERT_TRUE(m.ok()) << m.error().text();
        if (auto* p = m->get<Msg::Put>()) puts.push_back(*p);
        if (auto* c = m->get<Msg::Cmd>()) cmd = *c;
        if (auto* r = m->get<Msg::Read>()) read = *r;
        if (auto* a = m->get<Msg::Act>()) act = *a;
    }
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(puts[0].off, 0u);
    EXPECT_EQ(puts[0].name, "pic.jpg");
    EXPECT_EQ(puts[1].off, 24000u);
    EXPECT_EQ(puts[1].name, "");
    EXPECT_EQ(puts[2].off, 48000u);
    EXPECT_EQ(puts[2].total, 50000u);
    EXPECT_EQ(desktop::base64_decode(puts[2].data)->size(), 2000u);
    EXPECT_EQ(cmd->id, cmd_id);
    EXPECT_EQ(cmd->files, (std::vector<std::string>{"f1", "f2"}));
    EXPECT_EQ(cmd->addrs, std::vector<std::string>{"+15550001"});
    EXPECT_EQ(read->refs, std::vector<int64_t>{11});
    EXPECT_EQ(act->kind, "call.place");

    ASSERT_TRUE(phone.send(Msg::CmdAck{cmd_id, true, std::nullopt}));
    ASSERT_TRUE(phone.send(Msg::ReadAck{{11}}));
    ASSERT_TRUE(phone.send(Msg::ActAck{act->id, false, "busy"}));
    ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM sync_acts WHERE state='rejected'") == 1; }));
    EXPECT_EQ(qt("SELECT state FROM sync_commands"), "accepted");
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_readq"), 0);
    EXPECT_EQ(qt("SELECT reason FROM sync_acts"), "busy");
}

TEST_F(Session, APhoneWithoutFileSupportGetsNoFiles) {
    store([&](velmo_core::Store& s) {
        ASSERT_TRUE(s.stage_upload("f1", "a.jpg", "image/jpeg", "/nowhere", 1, 1).ok());
        ASSERT_TRUE(s.send_via_phone(phone.device, {"+15550001"}, "pic", {"f1"}, 1).ok());
    });
    start(3);
    ASSERT_TRUE(eventually([&] { return qt("SELECT state FROM sync_commands") == "rejected"; }));
    EXPECT_EQ(qt("SELECT status FROM messages"), "failed");
    EXPECT_EQ(qt("SELECT reason FROM sync_commands"),
              "Your phone needs updating before the computer can send pictures: in Velmo Setup on the phone, tap "
              "Update everything.");
}

// Action ids can be guessed: a phone settles only its own.
TEST_F(Session, APhoneCannotSettleAnotherPhonesAction) {
    Phone other;
    link(other);
    std::string id;
    store([&](velmo_core::Store& s) { id = *s.queue_act(other.device, "phone.find.ring", "", 5); });
    start();
    ASSERT_TRUE(phone.send(Msg::ActAck{id, true, std::nullopt}));
    ASSERT_TRUE(phone.send(Msg::Ping{}));
    ASSERT_TRUE(phone.recv_kind<Msg::Pong>());
    EXPECT_EQ(qt("SELECT state FROM sync_acts"), "waiting");
}

TEST_F(Session, PushesAreAssembledAndStored) {
    start();
    for (const char* kind : {"contacts#1/3", "contacts#2/3", "contacts#3/3", "calls#2/2", "weird", "unlock"})
        ASSERT_TRUE(phone.send(Msg::Push{kind, std::string("[") + kind[0] + "]"}));
    ASSERT_TRUE(phone.send(Msg::Push{"threads", "[]"}));
    ASSERT_TRUE(phone.send(Msg::Ping{}));
    ASSERT_TRUE(phone.recv_kind<Msg::Pong>());
    EXPECT_EQ(qt("SELECT data FROM sync_pushed WHERE kind='contacts'"), "[c][c][c]");
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_pushed WHERE kind IN ('calls','weird','unlock')"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_pushed WHERE kind='threads'"), 1);
    auto queue = ls->take_page_lock_queue();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0], (PageLockPush{"unlock", "[u]"}));

    take_events();
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(phone.send(Msg::Push{"setpin", "x"}));
    ASSERT_TRUE(phone.send(Msg::Ping{}));
    ASSERT_TRUE(phone.recv_kind<Msg::Pong>());
    EXPECT_EQ(ls->take_page_lock_queue().size(), 16u);
    EXPECT_EQ(events_of<LinkEvent::Applied>().size(), 17u) << "a dropped page-lock push still notifies";
}

TEST_F(Session, ThePhonesUnlinkKeepsItsMessagesWhenAsked) {
    start();
    ASSERT_TRUE(phone.send(Msg::Batch{{up(1, "+15550001", "one")}, std::nullopt, 1}));
    ASSERT_TRUE(phone.recv_kind<Msg::Ack>());
    ASSERT_TRUE(phone.send(Msg::Unlink{true}));
    EXPECT_TRUE(phone.closed_by_server());
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_peers"), 0);
    EXPECT_EQ(messages(), 1);
    EXPECT_EQ(events_of<LinkEvent::PhoneRemoved>().size(), 1u);
}

TEST_F(Session, ThePagesUnlinkReachesALivePhone) {
    start();
    ASSERT_TRUE(phone.send(Msg::Batch{{up(1, "+15550001", "one")}, std::nullopt, 1}));
    ASSERT_TRUE(phone.recv_kind<Msg::Ack>());
    std::thread reader([&] {
        auto u = phone.recv_kind<Msg::Unlink>();
        EXPECT_TRUE(u && !u->keep);
    });
    ASSERT_TRUE(ls->unlink_phone(phone.device).ok());
    reader.join();
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_peers"), 0);
    EXPECT_EQ(messages(), 0);
    EXPECT_EQ(ls->session_phase(phone.device).phase, SessionPhase::offline());
}

// Run by the test itself, so that the session's result can be looked at.
class SessionEnds : public Session {
public:
    LinkStatus run(std::function<void(Phone&, sock::Handle server_fd)> script, uint32_t caps = 31) {
        TestListener tl;
        if (!phone.connect(tl.port)) {
            ADD_FAILURE() << "no connection to the test's own listener";
            return LinkError::closed();
        }
        auto served = serve_one(tl.fd);
        EXPECT_TRUE(phone.start_session(server_key.public_key).ok());
        script(phone, served.server_fd);
        (void)caps;
        return served.result.get();
    }
};

TEST_F(SessionEnds, OpeningFaults) {
    ls->timings.opening = 600ms;
    struct Case {
        const char* name;
        std::function<void(Phone&, int)> script;
        std::string text;
    };
    const Case cases[] = {
        {"no hello", [](Phone&, int) {}, "protocol: no hello"},
        {"wrong first message", [](Phone& p, int) { (void)p.send(Msg::Ping{}); }, "protocol: expected hello"},
        {"upper-case device",
         [](Phone& p, int) {
             std::string d = p.device;
             for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             (void)p.send(Msg::Hello{1, d, "x", "", 31});
         },
         "not trusted: device id does not match its key"},
        {"protocol 2", [](Phone& p, int) { (void)p.send(Msg::Hello{2, p.device, "x", "", 31}); },
         "not trusted: device id does not match its key"},
        {"caught before plan",
         [](Phone& p, int) {
             (void)p.send(Msg::Hello{1, p.device, "x", "", 31});
             (void)p.send(Msg::Caught{});
         },
         "protocol: expected plan"},
        {"no plan", [](Phone& p, int) { (void)p.send(Msg::Hello{1, p.device, "x", "", 31}); }, "protocol: no plan"},
    };
    for (const auto& c : cases) {
        auto r = run(c.script);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
}

TEST_F(SessionEnds, AFaultyCompressedBatchEndsWithAProtocolError) {
    auto r = run([](Phone& p, int) {
        ASSERT_TRUE(p.open());
        ASSERT_TRUE(p.send(Msg::BatchZ{"AAA", std::nullopt, 1}));
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Protocol);
    EXPECT_EQ(r.error().text(), "protocol: bad compressed batch");
    EXPECT_EQ(messages(), 0);
}

TEST_F(SessionEnds, AQuietPhoneIsPingedThenCut) {
    ls->timings.ping = 300ms;
    ls->timings.quiet = 1600ms;
    auto r = run([](Phone& p, int) {
        ASSERT_TRUE(p.open());
        EXPECT_TRUE(p.recv_kind<Msg::Ping>());
        EXPECT_TRUE(p.recv_kind<Msg::Ping>());
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Network);
    EXPECT_EQ(r.error().text(), "network: the phone went quiet");
}

TEST_F(SessionEnds, AnUnexpectedMessageEndsIt) {
    auto r = run([](Phone& p, int) {
        ASSERT_TRUE(p.open());
        ASSERT_TRUE(p.send(Msg::Ack{1}));
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "protocol: unexpected message");
}

// A phone that sends a refused message ends its session with a line in the log, which
// shows what it sent escaped and cut; coming back with the same again and again, it gets
// that line once per refusal_repeat, and a refusal of another kind still has its own.
TEST_F(SessionEnds, ARefusalIsSaidEscapedAndNotOverAndOver) {
    const std::string forged = "Ack\nvelmod: FORGED pairing confirmed for phone 00000000\x1b[2J\x07";
    const std::string huge(60000, 'Z');
    auto refused = [&](const std::string& tag) {
        std::string json = "{\"t\":";
        velmo_core::json::write_string(json, tag);
        json += "}";
        auto r = run([&](Phone& p, int) {
            ASSERT_TRUE(p.open());
            ASSERT_TRUE(noise::send_text(p.fd, *p.cipher, json));
        });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, Kind::Protocol);
    };
    ls->timings.refusal_repeat = std::chrono::hours(1);
    testing::internal::CaptureStderr();
    // Within the minute the same refusal is said once, and three in all, whether the phone
    // sends the same or something new each time.
    ls->timings.refusal_lines = 3;
    for (int i = 0; i < 3; ++i) refused(huge);
    for (int i = 0; i < 3; ++i) refused(forged);
    for (std::string tag : {"Pingg", "Pinggg", "Pingggg"}) refused(tag);
    ls->timings.refusal_repeat = 0ms;  // the time has passed: said again
    refused(forged);
    const std::string log = testing::internal::GetCapturedStderr();

    // Lines end in CR LF on Windows (where the capture may read them back as LF alone).
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a line without its end";
        lines.push_back(log.substr(at, end - at));
        if (lines.back().ends_with('\r')) lines.back().pop_back();
        at = end + 1;
    }
    const std::string said = "velmod: the session of phone " + phone.device +
                             " ended: what it sent was refused (protocol: bad message: unknown variant `";
    const std::string first = said + std::string(64, 'Z') + "`..., ";
    const std::string second = said + "Ack\\nvelmod: FORGED pairing confirmed for phone 00000000\\u{1b}[2J\\u{7}`, ";
    const std::string third = said + "Pingg`, ";
    ASSERT_EQ(lines.size(), 4u) << log;
    EXPECT_EQ(lines[0].substr(0, first.size()), first);
    EXPECT_EQ(lines[1].substr(0, second.size()), second);
    EXPECT_EQ(lines[2].substr(0, third.size()), third);
    EXPECT_EQ(lines[3].substr(0, second.size()), second);
    EXPECT_TRUE(lines[3].ends_with("); 2 more of its sessions ended so since the last said")) << lines[3];
    for (const auto& line : lines) {
        EXPECT_LT(line.size(), 1000u);
        for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
    }
}

// A session that still holds a batch when its phone is forgotten must not write it back.
TEST_F(SessionEnds, NothingIsWrittenForAPhoneNoLongerLinked) {
    auto r = run([&](Phone& p, int) {
        ASSERT_TRUE(p.open());
        // Forgotten once its opening is done (before, the plan is refused: the next test).
        ASSERT_TRUE(p.send(Msg::Ping{}));
        ASSERT_TRUE(p.recv_kind<Msg::Pong>());
        store([&](velmo_core::Store& s) { ASSERT_TRUE(s.forget_phone(p.device, true).ok()); });
        ASSERT_TRUE(p.send(Msg::Batch{{up(1, "+15550001", "late")}, std::nullopt, 1}));
        ASSERT_TRUE(p.send(Msg::Push{"contacts", "[]"}));
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "not trusted: unknown device");
    EXPECT_EQ(messages(), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_pushed"), 0);
}

// Nor its position, when it is unlinked while it opens its session: paired again later, it
// would be asked to go on from there.
TEST_F(SessionEnds, NoPositionIsStoredForAPhoneUnlinkedWhileItOpens) {
    auto r = run([&](Phone& p, int) {
        ASSERT_TRUE(p.send(Msg::Hello{1, p.device, "Test phone", "", 31}));
        ASSERT_TRUE(p.recv_kind<Msg::Have>());
        store([&](velmo_core::Store& s) { ASSERT_TRUE(s.forget_phone(p.device, true).ok()); });
        ASSERT_TRUE(p.send(Msg::Plan{"e9", false, "s9", 9, 0, 0}));
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "not trusted: unknown device");
    for (const char* name : {"epoch", "snap", "log"})
        EXPECT_EQ(qt(std::string("SELECT v FROM settings WHERE k='sync_") + name + ":" + phone.device + "'"), "<none>")
            << name;
}

// While the session waits for the store, the receive thread stops reading: what the
// phone sends meanwhile stays in the socket instead of in memory.
TEST_F(SessionEnds, TheReceiveQueueIsBounded) {
    auto r = run([&](Phone& p, sock::Handle server_fd) {
        ASSERT_TRUE(p.open());
        ASSERT_TRUE(p.send(Msg::Ping{}));
        ASSERT_TRUE(p.recv_kind<Msg::Pong>());
        {
            auto hold = shared->lock();
            ASSERT_TRUE(p.send(Msg::Batch{{up(1, "+15550001", "one")}, std::nullopt, 1}));
            for (int i = 0; i < 3000; ++i) ASSERT_TRUE(p.send(Msg::Ping{}));
            std::this_thread::sleep_for(500ms);
            const long unread = unread_bytes(server_fd);
            EXPECT_GT(unread, 1000) << "the receive thread read everything into memory";
        }
        ASSERT_TRUE(p.recv_kind<Msg::Ack>());
        p.close();
    });
    EXPECT_EQ(messages(), 1);
    (void)r;
}

// A phone that stops reading: the session is stuck sending 200 large actions. The phone
// takes the first, so the session is in the midst of sending them; the rest cannot fit in
// the sockets, and the session looks at nothing else until all are sent. Its sends wait
// for longer than any test.
class StuckPhone : public Session {
public:
    void SetUp() override {
        Session::SetUp();
        store([&](velmo_core::Store& s) {
            for (int i = 0; i < 200; ++i) ASSERT_TRUE(s.queue_act(phone.device, "msg.edit", std::string(60000, 'a'), i).ok());
        });
        ls->timings.send = 10min;
        start();
        set_recv_buffer(phone.fd, 4096);
        (void)sock::set_recv_timeout(phone.fd, 120000);
        ASSERT_TRUE(phone.recv_kind<Msg::Act>());
    }
};

TEST_F(StuckPhone, DoesNotHoldTheStore) {
    std::atomic<bool> got{false};
    std::thread page([&] {
        auto access = shared->lock();
        got = true;
    });
    EXPECT_TRUE(eventually([&] { return got.load(); })) << "a session stuck on a slow phone holds the store lock";
    phone.close();  // ends the stuck send either way
    page.join();
}

// The unlink cuts the stuck session off; the session then ends, where without the cut
// it would stay stuck for longer than the unlink waits after it.
TEST_F(StuckPhone, IsCutOffByTheUnlink) {
    // The cut-off shuts the socket down under a blocked send, which wine leaves blocked.
    if (under_wine()) GTEST_SKIP() << "wine's shutdown does not end a blocked send";
    ASSERT_NE(ls->session_phase(phone.device).phase, SessionPhase::offline());
    ls->timings.unlink_looks = 1;      // it cannot end by itself
    ls->timings.cut_off_looks = 3000;  // five minutes
    ASSERT_TRUE(ls->unlink_phone(phone.device).ok());
    EXPECT_EQ(ls->session_phase(phone.device).phase, SessionPhase::offline());
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_peers"), 0);
}

}  // namespace
}  // namespace velmo_sync::test
