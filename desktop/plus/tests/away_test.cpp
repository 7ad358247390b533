// The away messages, and the away worker with an injected clock against the mailbox
// stand-in (HTTPS on loopback, a CA made here by openssl) and away phones played by the
// independent ratchet peer (plus/tests/ratchet_peer.py) through the stand-in's own door.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "desktop/plus/away.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "plus/labels.hpp"
#include "platform/tests/linux_only.hpp"
#include "plus/tests/plus_test_util.hpp"

namespace velmo_desktop::away {
namespace {

namespace crypto = velmo_core::crypto;
using velmo_plus::test::hex;
using Json = nlohmann::json;
using velmo_core::crypto::Key32;

// ---- messages ----

TEST(AwayMessages, StrictReading) {
    const std::string p = "velmo-link-away:v1:";
    // Sixty-four characters is the longest id the table expects to pass; the row that adds an "x"
    // makes 65 and must fail.
    const std::string id64(64, 'i');
    // The rows come mostly in pairs on either side of a rule. "phone.find." passes and
    // "phone.find" does not, so the dot is part of what is matched. Data of 16,000 characters
    // passes and 16,001 fails. An args of 7 is let through, but ok must be a real boolean: "true"
    // in quotes and 1 are both refused. Spaces around the object and unknown fields do no harm.
    struct Case {
        std::string text;
        bool good;
    } cases[] = {
        {p, false},
        {p + "[]", false},
        {p + "\"act\"", false},
        {p + R"({"t":"act","id":"1","kind":"phone.find."})", true},
        {p + R"({"t":"act","id":"1","kind":"phone.find"})", false},
        {p + R"({"t":"act","id":")" + id64 + R"(","kind":"phone.find.ring"})", true},
        {p + R"({"t":"act","id":")" + id64 + R"(x","kind":"phone.find.ring"})", false},
        {p + R"({"t":"act","id":"","kind":"phone.find.ring"})", false},
        {p + R"({"t":"act","id":"1","kind":"phone.find.ring","args":7})", true},
        {p + R"({"t":"act","id":"1","kind":"phone.find.ring","args":")" + std::string(2001, 'a') + "\"}", false},
        {p + R"({"t":"ack","id":"1","ok":"true"})", false},
        {p + R"({"t":"ack","id":"1","ok":1})", false},
        {p + R"( {"t":"ack","id":"1","ok":true,"v":2,"ts":3} )", true},
        {p + R"({"t":"push","kind":"find","data":")" + std::string(16000, 'd') + "\"}", true},
        {p + R"({"t":"push","kind":"find","data":")" + std::string(16001, 'd') + "\"}", false},
        {p + R"({"t":"push","kind":"calls","data":""})", false},
        {p + R"({"t":"nope"})", false},
        {R"({"t":"ack","id":"1","ok":true})", false},
    };
    // The failure message shows the first 90 bytes only, since some rows are thousands of
    // characters long.
    for (const auto& c : cases) EXPECT_EQ(parse_message(c.text).has_value(), c.good) << c.text.substr(0, 90);

    std::string reason;
    // Each "é" is two bytes, so 301 of them make 602. The expected 600 bytes are 300 whole
    // letters, and the cut splits none.
    for (int i = 0; i < 301; ++i) reason += "\xc3\xa9";
    auto ack = parse_message(p + R"({"t":"ack","id":"1","ok":false,"reason":")" + reason + "\"}");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->reason, reason.substr(0, 600));

    // The expected text has its keys in alphabetical order, so this also pins the exact bytes that
    // are sent.
    const std::string act = act_text("id-1", "phone.find.ring", "");
    EXPECT_EQ(act, p + R"({"args":"","id":"id-1","kind":"phone.find.ring","t":"act"})");
    // Quotes in the id and in args must be escaped on the way out and come back unchanged.
    auto back = parse_message(act_text("x\"y", "phone.find.locate", "{\"secs\":30}"));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::tie(back->id, back->act_kind, back->args),
              std::tie("x\"y", "phone.find.locate", "{\"secs\":30}"));
}

// ---- the worker ----

using velmo_plus::test::TestCa;

// An away phone: the independent ratchet peer, putting its objects straight into the
// stand-in's store.
struct AwayPhone {
    // Each phone runs a peer process of its own, so two phones in one test have separate keys and
    // ratchet states.
    velmo_plus::test::PythonProcess peer{{velmo_plus::test::source_path("plus/tests/ratchet_peer.py")}};
    std::string public_hex;
    std::string device;
    AwayPhone() {
        public_hex = peer.ask({{"op", "key"}})["public"];
        // The device id is the first 16 hex digits of the public key; add() stores the peer under
        // it, and the store and phase calls use the same id.
        device = public_hex.substr(0, 16);
    }
};

class AwayWorker : public velmo_test::AppTest {
protected:
    std::unique_ptr<TestCa> ca;  // made by openssl once the test runs
    std::string token = "tok-away";
    std::unique_ptr<velmo_plus::test::PythonProcess> standin;
    std::unique_ptr<Worker> worker;
    int64_t now = 1'000'000;
    std::string own_hex;

    void SetUp() override {
        VELMOD_LINUX_ONLY("a Python stand-in and the openssl command");
        // A CA that is already there is kept: AwayThread makes one earlier and has named its file
        // in the environment, so a second one here would not match.
        if (!ca) ca = std::make_unique<TestCa>();
        AppTest::SetUp();
        open_key();
        const auto& id = app_->link_server()->identity;
        own_hex = hex(id.public_key);
        auto seed = crypto::hmac_sha256(id.private_key, crypto::as_bytes(velmo_plus::labels::kSigningKey));
        Key32 s{};
        std::copy(seed.begin(), seed.end(), s.begin());
        standin = std::make_unique<velmo_plus::test::PythonProcess>(std::vector<std::string>{
            velmo_plus::test::source_path("plus/tests/mailbox_standin.py"), ca->cert, ca->key,
            hex(*crypto::ed25519_public(s)), token});
        app_->config.mailbox = "https://127.0.0.1:" + standin->line() + "/";
        app_->config.mailbox_token = token;
        worker = std::make_unique<Worker>(app_);
        // The worker reads this fixture's now in place of a real clock, so adding 90'000 to it is
        // 90 seconds to the worker.
        worker->mono = [this] { return now; };
        velmo_plus::worker::AgentOptions o;
        o.test_ca_file = ca->ca;
        worker->agent = std::make_shared<velmo_plus::worker::HttpAgent>(o);
    }
    // The worker goes first because its clock captures this fixture.
    void TearDown() override { worker.reset(); }

    void add(const AwayPhone& p) {
        auto store = app_->lock_store();
        // A failed ASSERT leaves only this helper, not the test that called it; the test would go
        // on without the peer.
        ASSERT_TRUE(store->save_peer(p.device, "Phone " + p.device, p.public_hex, 1).ok());
    }
    // Returns an empty id after a failed queueing, which EXPECT has then already reported.
    std::string queue(const AwayPhone& p, const std::string& kind) {
        auto store = app_->lock_store();
        auto id = store->queue_act(p.device, kind, "{\"secs\":30}", now);
        EXPECT_TRUE(id.ok());
        return id.ok() ? *id : std::string();
    }
    // An empty string means that the action is not among the first 100 listed, which no expected
    // state matches.
    std::string state_of(const AwayPhone& p, const std::string& id) {
        auto store = app_->lock_store();
        auto acts = store->list_acts(p.device, 100);
        for (const auto& a : *acts)
            if (a.id == id) return a.state;
        return "";
    }
    std::string prefix_of(const std::string& key_hex) {
        return velmo_plus::bucket::mailbox_prefix(velmo_plus::test::unhex32(key_hex));
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        const Json stats = standin->ask({{"op", "stats"}});
        for (const auto& [k, v] : stats["objects"].items()) out.push_back(k);
        return out;
    }
    // The objects the computer put for the phone (acts), in name order.
    std::vector<std::string> acts_for(const AwayPhone& p) {
        std::vector<std::string> out;
        // An object's name is the recipient's mailbox prefix, the sender's public key in hex and a
        // short name. Acts begin with ".a", which keeps ".bell" out of the result.
        const std::string head = prefix_of(p.public_hex) + own_hex + ".a";
        for (const auto& n : names())
            if (n.starts_with(head)) out.push_back(n);
        return out;
    }
    // The away text the phone reads from an object.
    std::string open_at_phone(AwayPhone& p, const std::string& name) {
        const std::string data = standin->ask({{"op", "get"}, {"name", name}})["data"];
        auto out = p.peer.ask({{"op", "open"}, {"peer", own_hex}, {"msg", data}, {"now", now}});
        // Gives an empty text when the peer could not open the message; parse_message refuses
        // that, so the test fails at its own check.
        if (out["kind"] != "opened" || out["plain"].is_null()) return "";
        auto bytes = velmo_plus::test::unhex(out["plain"].get<std::string>());
        auto env = Json::parse(std::string(bytes.begin(), bytes.end()));
        return env["text"];
    }
    // The phone puts a sealed away text and its bell into the computer's mailbox.
    void phone_puts(AwayPhone& p, const std::string& text, const std::string& short_name) {
        auto out = p.peer.ask({{"op", "envelope"}, {"peer", own_hex}, {"text", text}, {"from_number", ""}, {"ts", now},
                               {"now", now}});
        // The bell has the same name every time, so two calls leave two messages and one bell.
        const std::string base = prefix_of(own_hex) + p.public_hex + ".";
        standin->ask({{"op", "put"}, {"name", base + short_name}, {"data", out["msg"]}});
        standin->ask({{"op", "put"}, {"name", base + "bell"}, {"data", "31"}});
    }
};

// Follows one action all the way: queued, sealed into the phone's mailbox, sent again for want of
// an answer, then settled by the ack.
TEST_F(AwayWorker, FindActionRoundTripAndResend) {
    AwayPhone phone;
    add(phone);
    const std::string id = queue(phone, "phone.find.ring");
    queue(phone, "phone.find");  // never sent
    queue(phone, "call.place");  // never sent
    worker->cycle();
    auto acts = acts_for(phone);
    // Three actions were queued, but only the kind that begins with "phone.find." leaves the
    // computer.
    ASSERT_EQ(acts.size(), 1u);
    const auto bell = prefix_of(phone.public_hex) + own_hex + ".bell";
    EXPECT_TRUE(std::ranges::count(names(), bell) == 1);
    auto act = parse_message(open_at_phone(phone, acts[0]));
    ASSERT_TRUE(act);
    EXPECT_EQ(std::tie(act->id, act->act_kind, act->args), std::tie(id, "phone.find.ring", "{\"secs\":30}"));

    // Unanswered: sent again 90 s later under a new name.
    now += 3000;
    worker->cycle();
    EXPECT_EQ(acts_for(phone).size(), 1u);
    // With the 3 seconds before, 93 seconds have passed since the first sending, which is over the
    // 90.
    now += 90'000;
    worker->cycle();
    auto again = acts_for(phone);
    // The first object is still there because this phone reads without deleting, so the resend
    // shows up as a second name.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_NE(again[0], again[1]);

    // The phone's ack and find push come back.
    phone_puts(phone, std::string(kAwayPrefix) + R"({"t":"ack","id":")" + id + R"(","ok":true})", "r1");
    phone_puts(phone, std::string(kAwayPrefix) + R"({"t":"push","kind":"find","data":"{\"lat\":1}"})", "r2");
    const uint64_t before = app_->changes->current();
    now += 3000;
    worker->cycle();
    EXPECT_EQ(state_of(phone, id), "accepted");
    auto pushed = app_->lock_store()->get_pushed(phone.device, "find");
    ASSERT_TRUE(pushed.ok() && pushed->has_value());
    EXPECT_EQ((*pushed)->first, "{\"lat\":1}");
    EXPECT_GT(app_->changes->current(), before);
    // Messages and bell are gone from the computer's mailbox once handled. Only that prefix is
    // checked, since the acts for the phone still lie in the store.
    for (const auto& n : names()) EXPECT_FALSE(n.starts_with(prefix_of(own_hex))) << n;
}

// Action ids alone must not settle anything: the ack also has to come from the phone the action
// was queued for.
TEST_F(AwayWorker, AnAckSettlesOnlyTheSendersOwnAction) {
    AwayPhone a, b;
    add(a);
    add(b);
    const std::string id = queue(a, "phone.find.ring");
    worker->cycle();
    ASSERT_EQ(acts_for(a).size(), 1u);
    // The other phone answers the first phone's action: nothing is settled.
    phone_puts(b, std::string(kAwayPrefix) + R"({"t":"ack","id":")" + id + R"(","ok":false})", "r1");
    now += 3000;
    worker->cycle();
    EXPECT_EQ(state_of(a, id), "waiting");
    phone_puts(a, std::string(kAwayPrefix) + R"({"t":"ack","id":")" + id + R"(","ok":false,"reason":"busy"})", "r2");
    now += 3000;
    worker->cycle();
    EXPECT_EQ(state_of(a, id), "rejected");
}

// While the phone's session is live, the worker neither sends to it nor takes in its objects; both
// start again once it is offline.
TEST_F(AwayWorker, APhoneOnTheLocalNetworkIsNotServed) {
    AwayPhone phone;
    add(phone);
    queue(phone, "phone.find.ring");
    app_->link_server()->set_phase(phone.device, velmo_sync::SessionPhase::live());
    phone_puts(phone, std::string(kAwayPrefix) + R"({"t":"push","kind":"find","data":"x"})", "r1");
    worker->cycle();
    EXPECT_TRUE(acts_for(phone).empty());
    // The two are the push and its bell; a sent act would have raised the number.
    EXPECT_EQ(names().size(), 2u) << "its objects wait";
    app_->link_server()->set_phase(phone.device, velmo_sync::SessionPhase::offline());
    now += 3000;
    worker->cycle();
    EXPECT_EQ(acts_for(phone).size(), 1u);
}

TEST_F(AwayWorker, ForeignObjectsGoAndOnePollHandlesAtMost500) {
    AwayPhone phone;
    add(phone);
    const std::string stranger = hex(velmo_plus::test::new_keys().public_key);
    // Numbering from 1000 gives all 600 names the same length, so their order by name is also
    // their order by number.
    for (int i = 0; i < 600; ++i)
        standin->ask({{"op", "put"}, {"name", prefix_of(own_hex) + stranger + ".x" + std::to_string(1000 + i)},
                      {"size", 1}, {"modified", "2024-01-01T00:00:00.000Z"}});
    standin->ask({{"op", "put"}, {"name", prefix_of(own_hex) + phone.public_hex + ".bell"}, {"data", "31"}});
    worker->cycle();
    // 600 foreign objects and one bell make 601; with 101 left, a single cycle removed 500.
    EXPECT_EQ(names().size(), 101u);
}

// A failed sending must stay visible and lose nothing: each cycle logs it, the action keeps
// waiting, and it goes out as soon as the store answers.
TEST_F(AwayWorker, AFailingPutIsLoggedEveryCycle) {
    AwayPhone phone;
    add(phone);
    const std::string id = queue(phone, "phone.find.ring");
    standin->ask({{"op", "set"}, {"key", "presign_answer"}, {"value", {{"status", 500}, {"body", "down"}}}});
    for (int i = 0; i < 2; ++i) {
        testing::internal::CaptureStderr();
        worker->cycle();
        const std::string err = testing::internal::GetCapturedStderr();
        // rfind with position 0 can match only at the start, so the log has to begin with this
        // text. The next check keeps the upload address out of the log.
        EXPECT_EQ(err.rfind("velmod: away send: ", 0), 0u) << err;
        EXPECT_EQ(err.find("https://"), std::string::npos) << err;
        now += 2000;
    }
    EXPECT_EQ(state_of(phone, id), "waiting");
    standin->ask({{"op", "set"}, {"key", "presign_answer"}, {"value", nullptr}});
    worker->cycle();
    EXPECT_EQ(acts_for(phone).size(), 1u);
}

TEST_F(AwayWorker, ATricklingStoreFailsOneDownloadAndTheWorkerGoesOn) {
    velmo_plus::worker::AgentOptions o;
    o.test_ca_file = ca->ca;
    // A limit of 2 seconds per request keeps the test short, as the trickling download is meant to
    // run into it.
    o.test_deadline_ms = 2'000;
    worker->agent = std::make_shared<velmo_plus::worker::HttpAgent>(o);
    AwayPhone phone;
    add(phone);
    const std::string id = queue(phone, "phone.find.ring");
    worker->cycle();
    ASSERT_EQ(acts_for(phone).size(), 1u);
    phone_puts(phone, std::string(kAwayPrefix) + R"({"t":"ack","id":")" + id + R"(","ok":true})", "r1");
    phone_puts(phone, std::string(kAwayPrefix) + R"({"t":"push","kind":"find","data":"{\"lat\":1}"})", "r2");
    // Only the ack's object is slowed down, while the push beside it is served normally. That
    // shows one stuck download does not stop the rest of the poll.
    const std::string slow = prefix_of(own_hex) + phone.public_hex + ".r1";
    standin->ask({{"op", "set"}, {"key", "trickle"}, {"value", slow}});
    now += 3000;
    worker->cycle();
    // The answer's download timed out and its object waits; the next object was served.
    EXPECT_EQ(state_of(phone, id), "waiting");
    EXPECT_EQ(std::ranges::count(names(), slow), 1);
    auto pushed = app_->lock_store()->get_pushed(phone.device, "find");
    ASSERT_TRUE(pushed.ok() && pushed->has_value());
    EXPECT_EQ((*pushed)->first, "{\"lat\":1}");
    // Once the store answers again, the phone's next bell brings the answer in.
    standin->ask({{"op", "set"}, {"key", "trickle"}, {"value", nullptr}});
    // Only the bell is put again; the ack is still the object that was left waiting.
    standin->ask({{"op", "put"}, {"name", prefix_of(own_hex) + phone.public_hex + ".bell"}, {"data", "31"}});
    now += 3000;
    worker->cycle();
    EXPECT_EQ(state_of(phone, id), "accepted");
}

// The daemon's own away thread with the process's agent and no test hook: the test CA is
// named only by SSL_CERT_FILE, set before the thread starts.
class AwayThread : public AwayWorker {
protected:
    void SetUp() override {
        VELMOD_LINUX_ONLY("a Python stand-in and the openssl command");
        // Made before the base SetUp, which then keeps it, and named in the environment before the
        // application and its thread start there.
        ca = std::make_unique<TestCa>();
        velmo_plus::test::set_env("SSL_CERT_FILE", ca->ca.c_str());
        AwayWorker::SetUp();
    }
};

TEST_F(AwayThread, ReachesAMailboxWhoseCaIsNamedBySslCertFile) {
    AwayPhone phone;
    add(phone);
    queue(phone, "phone.find.ring");
    const Json put = standin->ask({{"op", "wait"}, {"prefix", prefix_of(phone.public_hex) + own_hex + ".a"}});
    EXPECT_EQ(put["found"], true);
    EXPECT_EQ(acts_for(phone).size(), 1u);
}

}  // namespace
}  // namespace velmo_desktop::away
