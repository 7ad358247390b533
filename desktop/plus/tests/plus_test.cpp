// The shared Plus state against its real files, the relay stand-in (an independent Noise
// implementation) and a second device on it playing the phone: the files and their
// checks, the status document, the connection thread's back-off and endings, linking
// with the phone and unlinking from either side.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/text.hpp"
#include "desktop/tests/file_helpers.hpp"
#include "desktop/app.hpp"
#include "desktop/plus/plus_state.hpp"
#include "platform/tests/linux_only.hpp"
#include "plus/tests/plus_test_util.hpp"
#include "sync/onetime.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::plus {
namespace {

namespace fs = std::filesystem;
using velmo_plus::PlusConnection;
using velmo_plus::Req;
using velmo_plus::Resp;
using velmo_plus::test::hex;
using velmo_plus::test::TempDir;

// Polls every 20 ms and counts only its own sleeps, so 15000 means 750 tries plus the time the
// predicate itself takes. The last call looks once more after the final sleep. Many predicates
// here lock the state's mutex, so the caller must not hold it.
bool eventually(const std::function<bool()>& pred, int limit_ms = 15000) {
    for (int waited = 0; waited < limit_ms; waited += 20) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// Reads in binary so that line ends compare byte for byte. A file that cannot be opened reads as
// an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One relay process per test, with its own fresh service key. The process gets the private half in
// hex as an argument; the tests hand the public half to the devices that connect.
struct Relay {
    KeyPair key = velmo_plus::test::new_keys();
    std::unique_ptr<velmo_plus::test::PythonProcess> process;
    std::string addr;
    explicit Relay(const nlohmann::json& options = nlohmann::json::object()) {
        process = std::make_unique<velmo_plus::test::PythonProcess>(std::vector<std::string>{
            velmo_plus::test::source_path("plus/tests/relay_standin.py"), hex(key.private_key), options.dump()});
        // The line read from the process is its port, so the address is complete once the
        // constructor returns.
        addr = "127.0.0.1:" + process->line();
    }
};

// A computer's Plus state over a temporary data folder.
struct Computer {
    // Declared before the state, so the folder is destroyed after this object has let go of the
    // state.
    TempDir dir;
    std::shared_ptr<PlusShared> s;
    explicit Computer(std::string name = "Test PC") {
        Config c;
        c.home = dir.path;
        c.name = std::move(name);
        // The change counter and the quit flag belong to this computer alone, so stopping it does
        // not end another one in the same test.
        s = PlusShared::load(c, std::make_shared<app::ChangeCounter>(), std::make_shared<std::atomic<bool>>(false));
        s->connect_timeout_ms = 3000;
        s->io_timeout_ms = 3000;
    }
    ~Computer() { stop(); }
    // The quit flag goes up first, so a thread woken by the socket shutdown already finds it set.
    // The shutdown is what ends a blocked read. The wait for the threads comes after the lock is
    // released, since a thread that still needs the mutex could not finish otherwise.
    void stop() {
        s->quit->store(true);
        {
            std::lock_guard<std::mutex> lock(s->mu);
            s->f.generation += 1;
            if (s->f.socket) velmo_platform::socket::shutdown_both(*s->f.socket);
        }
        eventually([&] { return s->live_threads.load() == 0; });
    }
    // Runs the function on the fields under the mutex and returns its result by value, so nothing
    // read this way refers to the fields after the unlock. The mutex is not recursive: the
    // function must not call anything that locks it again.
    template <class F>
    auto with(F&& fn) {
        std::lock_guard<std::mutex> lock(s->mu);
        return fn(s->f);
    }
    LinkState link() { return with([](PlusFields& f) { return f.link; }); }
    bool subscribed() { return with([](PlusFields& f) { return f.socket.has_value(); }); }
    // Needs a readable or creatable key file, as the result is dereferenced without a check.
    KeyPair device() { return *s->load_key(); }
};

// Another device on the relay, playing the user's phone.
struct Phone {
    // The keys come before the store because members are initialised in declaration order and the
    // store is built from them. The connection uses the same pair, so the relay and the sealed
    // messages agree on who the phone is.
    KeyPair keys = velmo_plus::test::new_keys();
    std::shared_ptr<velmo_plus::session::SessionStore> store = velmo_plus::session::SessionStore::in_memory(keys);
    PlusConnection conn;

    // Connects and subscribes at once, so deliveries can be pushed to the phone from the moment it
    // exists.
    explicit Phone(const Relay& relay) {
        velmo_plus::PlusConfig c;
        c.addr = relay.addr;
        c.service_key = relay.key.public_key;
        c.device = keys;
        c.store = store;
        auto opened = PlusConnection::connect(c);
        EXPECT_TRUE(opened.ok()) << opened.error().message;
        conn = std::move(*opened);
        auto sub = conn.request(Req{Req::Subscribe{}});
        EXPECT_TRUE(sub.ok() && sub->get<Resp::Pong>());
    }
    // Seals the text for the recipient's whole key, while the relay is given only the device id
    // derived from it. Queued means that the relay has taken the message, not that the computer
    // has handled it, so callers wait for the effect with eventually. A failed assertion here
    // leaves this function only, not the calling test.
    void send(const Key32& to, const std::string& text) {
        auto sealed = store->seal_chat(to, "+15550001234", text);
        ASSERT_TRUE(sealed);
        auto r = conn.request(Req{Req::Send{"m-" + std::to_string(velmo_sync::now_ms()), velmo_sync::device_id(to),
                                            velmo_core::text::to_hex(*sealed)}});
        ASSERT_TRUE(r.ok() && r->get<Resp::Queued>());
    }
    // The text of the next chat message pushed to the phone, or none.
    std::optional<std::string> next_text() {
        // Blocks until a readable chat message comes. Other responses, messages that do not open
        // and envelopes that do not parse are passed over; a failed read or an unparsable response
        // ends the loop with none.
        for (;;) {
            auto frame = velmo_plus::recv_decrypted(conn.reader, *conn.cipher);
            if (!frame) return std::nullopt;
            auto resp = velmo_plus::client::parse_resp(*frame);
            if (!resp) return std::nullopt;
            const auto* d = resp->get<Resp::Deliver>();
            if (!d) continue;
            auto from = velmo_sync::parse_key_hex(d->from);
            auto blob = velmo_plus::test::unhex(d->blob);
            auto out = store->open_message(*from, blob, velmo_sync::now_ms());
            if (!out.plaintext) continue;
            auto env = velmo_plus::session::Envelope::from_json(
                std::string_view(reinterpret_cast<const char*>(out.plaintext->data()), out.plaintext->size()));
            if (env) return env->text;
        }
    }
};

// ---- files ----

TEST(PlusFiles, ConfReadingRules) {
    // The cases fix these rules: only 1 means signed in, so true does not; blanks and a carriage
    // return around names and values are dropped; the first equals sign splits the line; a line
    // without one is skipped; the later of two addr lines wins; unknown names are ignored; and the
    // last line needs no line end.
    struct Case {
        std::string text;
        ConfFile want;
    } cases[] = {
        {"addr=a:1\nkey=K\nnumber=+1 555\nsigned_in=1\n", {"a:1", "K", "+1 555", true}},
        {"signed_in=true\n", {"", "", "", false}},
        {" signed_in =  1 \r\n", {"", "", "", true}},
        {"addr = x=y:2 \nno equals here\naddr=later:3\n", {"later:3", "", "", false}},
        {"other=1\nkey=abc", {"", "abc", "", false}},
    };
    for (const auto& c : cases) {
        ConfFile got = parse_conf(c.text);
        EXPECT_EQ(std::tie(got.addr, got.key, got.number, got.signed_in),
                  std::tie(c.want.addr, c.want.key, c.want.number, c.want.signed_in))
            << c.text;
    }
    EXPECT_EQ(conf_text({"h:1", "k", "n", true}), "addr=h:1\nkey=k\nnumber=n\nsigned_in=1\n");
}

TEST(PlusFiles, LinkAndKeyFileForms) {
    // Both letter cases of hex are accepted in these files.
    const std::string k(64, 'a'), K(64, 'B');
    // The third field of a link file may be any word, and blanks or tabs may separate the fields,
    // but a fourth field, a changed case in the tag or a key of 63 digits is refused.
    EXPECT_TRUE(parse_link_file("velmod-plus-link-1 " + k + " anything\n"));
    EXPECT_TRUE(parse_link_file("velmod-plus-link-1\t" + K + "   12"));
    EXPECT_FALSE(parse_link_file("velmod-plus-link-1 " + k + " 1 extra"));
    EXPECT_FALSE(parse_link_file("VELMOD-PLUS-LINK-1 " + k + " 1"));
    EXPECT_FALSE(parse_link_file("velmod-plus-link-1 " + k.substr(1) + " 1"));
    // Unlike a link file, a key file may carry a further field after its two keys. Both keys must
    // be there.
    EXPECT_TRUE(parse_key_file("velmod-plus-key-1 " + k + " " + K + " fourth"));
    EXPECT_FALSE(parse_key_file("velmod-plus-key-1 " + k));
}

TEST(PlusFiles, LoadedAtStartAndSecretsWrittenPrivately) {
    VELMOD_LINUX_ONLY("the relay stand-in is Python");
    Computer pc;
    KeyPair pair = pc.device();  // makes plus.key
    velmo_test::expect_mode(pc.dir.path / "plus.key", 0600u);
    // What was returned and what was stored must be the same pair, or the computer would have
    // another identity after a restart.
    EXPECT_EQ(read(pc.dir.path / "plus.key"), key_file_text(pair));
    Relay relay;
    ASSERT_TRUE(pc.s->set_service(relay.addr, hex(relay.key.public_key)).ok());
    velmo_test::expect_mode(pc.dir.path / "plus.conf", 0600u);

    // A second start reads the same settings and key; a valid plus.link means linked.
    const Key32 phone = velmo_plus::test::new_keys().public_key;
    // The writer returns an error value, so false means that the file was written.
    ASSERT_FALSE(write_secret_file(pc.dir.path / "plus.link", link_file_text(phone, 5)));
    velmo_test::expect_mode(pc.dir.path / "plus.link", 0600u);
    // Loads from the same folder with a counter and quit flag of its own, so whatever it knows
    // came from the files.
    auto again = PlusShared::load(pc.s->config, std::make_shared<app::ChangeCounter>(),
                                  std::make_shared<std::atomic<bool>>(false));
    EXPECT_EQ(again->f.addr, relay.addr);
    EXPECT_EQ(again->f.link, LinkState::Confirmed);
    EXPECT_TRUE(again->f.phone_key && *again->f.phone_key == phone);
    EXPECT_EQ(again->load_key()->public_key, pair.public_key);

    // A damaged key file is named and left alone.
    std::ofstream(pc.dir.path / "bad" / "plus.key") << "";
    fs::create_directories(pc.dir.path / "bad");
    std::ofstream(pc.dir.path / "bad" / "plus.key") << "velmod-plus-key-1 zz";
    Config c2 = pc.s->config;
    c2.home = pc.dir.path / "bad";
    auto damaged = PlusShared::load(c2, std::make_shared<app::ChangeCounter>(), std::make_shared<std::atomic<bool>>(false));
    // The error must come back in place of a new pair, because writing one would overwrite the
    // damaged file.
    EXPECT_EQ(damaged->load_key().error().message,
              (pc.dir.path / "bad" / "plus.key").string() + " is damaged; move it aside to start fresh");
}

TEST(PlusFiles, ControlCharactersNeverReachPlusConf) {
    VELMOD_LINUX_ONLY("the relay stand-in is Python");
    Relay relay(nlohmann::json{{"check_order", true}});
    Computer pc;
    ASSERT_TRUE(pc.s->set_service(relay.addr, hex(relay.key.public_key)).ok());
    // The content that every refused attempt below must leave unchanged.
    const std::string before = read(pc.dir.path / "plus.conf");
    // A line break inside a value would start a second addr line in the file, and the later line
    // wins on reading, so the next start would use another address.
    EXPECT_EQ(pc.s->set_service(relay.addr + "\naddr=10.0.0.1:1", hex(relay.key.public_key)).error().message,
              "The address should look like host:port.");
    EXPECT_EQ(pc.s->enrol(pc.s, "+1 555 0100\naddr=10.0.0.1:1").error().message, "Enter your phone number.");
    EXPECT_EQ(read(pc.dir.path / "plus.conf"), before);
    // The writer refuses such a value whichever way it got into the fields.
    for (auto field : {&PlusFields::addr, &PlusFields::key, &PlusFields::number}) {
        const auto status = pc.with([&](PlusFields& f) {
            const std::string kept = f.*field;
            f.*field += "\naddr=10.0.0.1:1";
            // Called with the mutex held, as write_conf expects no lock of its own. The old value
            // goes back before the unlock, so no other thread sees the spoiled one.
            auto st = pc.s->write_conf();
            f.*field = kept;
            return st;
        });
        EXPECT_FALSE(status.ok());
        EXPECT_EQ(read(pc.dir.path / "plus.conf"), before);
    }
    // Refused are DEL and U+0085, a control character of two bytes in UTF-8. The accented letter
    // below is also two bytes and passes, so the rule goes by characters and not by high bytes.
    EXPECT_FALSE(conf_value_ok("a\x7f"));
    EXPECT_FALSE(conf_value_ok("a\xc2\x85"));
    EXPECT_TRUE(conf_value_ok("+1 (555) é"));
}

// ---- labels and the status document ----

TEST(PlusLabels, DeviceLabel) {
    // An empty name falls back to the word Computer. Brackets and colons are taken out of a name
    // before it is put in brackets itself.
    EXPECT_EQ(device_label(""), "Computer (Computer)");
    EXPECT_EQ(device_label("Anna's (work): PC"), "Computer (Anna's work PC)");
    // Uncut, the label would have 10 + 60 + 1 = 71 characters; the limit is 40. A label with
    // nothing printable left becomes Computer.
    EXPECT_EQ(clean_label(device_label(std::string(60, 'x'))).size(), 40u);
    EXPECT_EQ(clean_label(" \x01 "), "Computer");
}

TEST(PlusStatus, DocumentAndLockCountdown) {
    Computer pc;
    int64_t now = 1'000'000;
    // The clock returns a local variable, so the countdown is exact and does not depend on the
    // speed of the test.
    pc.s->clock = [&] { return now; };
    auto doc = pc.s->status_json();
    // The JSON library sorts object keys by name, which makes a comparison of the whole text
    // stable. The notified value is null until an unlink has tried to tell a phone.
    EXPECT_EQ(doc.dump(),
              R"({"address":"","configured":false,"connected":false,"device":"","error":"","link":"none",)"
              R"("locked_s":0,"notified":null,"number":"","qr":false,"signed_in":false})");
    pc.with([&](PlusFields& f) { f.locked_until_ms = now + 60'000; });
    // One more than the wait sentence would say at the same moment; kept as it is.
    EXPECT_EQ(pc.s->status_json()["locked_s"], 61);
    // Both results fit whole seconds left plus one: 60000 ms gives 60 + 1 = 61, and 1 ms gives 0 +
    // 1 = 1, so a lock about to end does not yet show as 0.
    pc.with([&](PlusFields& f) { f.locked_until_ms = now + 1; });
    EXPECT_EQ(pc.s->status_json()["locked_s"], 1);
}

// ---- link messages ----

TEST(PlusLinkMessages, Forms) {
    const std::string key(64, 'a'), code(32, 'b');
    // The bye form has to match exactly; one trailing blank is enough to refuse it.
    EXPECT_TRUE(parse_link_message("velmo-plus-link:v2:bye"));
    EXPECT_FALSE(parse_link_message("velmo-plus-link:v2:bye "));
    auto ok = parse_link_message("velmo-plus-link:v2:ok:" + key + ":" + code);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->kind, LinkMessage::Kind::Ok);
    // The code must be in lower case, although the files above take hex in either case.
    EXPECT_FALSE(parse_link_message("velmo-plus-link:v2:ok:" + key + ":" + std::string(32, 'B')));
    // The label is the rest of the message after the code, its own colons included.
    auto scan = parse_link_message("velmo-plus-link:v2:scan:" + key + ":" + code + ":Computer (a:b)");
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->label, "Computer (a:b)");
}

// ---- the connection thread ----

TEST(PlusThread, BackOffWithoutSettings) {
    Computer pc;
    std::mutex mu;
    std::vector<uint64_t> marks;  // the change counter at each pause step
    // Stands in for the real sleep, so minutes of back-off pass at once. A pause is made of 200 ms
    // steps, five to the second, and the lambda notes the change counter at each.
    pc.s->sleep = [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d.count(), 200);
        std::lock_guard<std::mutex> lock(mu);
        marks.push_back(pc.s->changes->current());
        // The expected pauses add up to 182 seconds, or 910 steps; the thread is told to quit at
        // the last one.
        if (marks.size() >= (2 + 4 + 8 + 16 + 32 + 60 + 60) * 5) pc.s->quit->store(true);
    };
    // Signed in but without an address or key, so each attempt fails before any network is used.
    pc.with([](PlusFields& f) { f.signed_in = true; });
    start_connection_thread(pc.s);
    // The thread must be gone before the marks are locked and read, as its sleep takes the same
    // mutex.
    ASSERT_TRUE(eventually([&] { return pc.s->live_threads.load() == 0; }));
    std::vector<std::size_t> pauses;
    std::lock_guard<std::mutex> lock(mu);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        // The counter stays put within a pause and moves between two of them, so a new value opens
        // a new group. Ten equal marks make a pause of 10 / 5 = 2 seconds.
        if (i == 0 || marks[i] != marks[i - 1]) pauses.push_back(0);
        pauses.back() += 1;
    }
    for (auto& p : pauses) p /= 5;
    // The pause doubles from 2 seconds and stops at 60, where doubling would give 64.
    EXPECT_EQ(pauses, (std::vector<std::size_t>{2, 4, 8, 16, 32, 60, 60}));
    EXPECT_EQ(pc.s->status_json()["error"], "Plus is not set up: give the service address and key first.");
    EXPECT_FALSE(pc.with([](PlusFields& f) { return f.running; }));
}

// Settings, enrolment and a running subscribed thread.
void enrol(Computer& pc, const Relay& relay) {
    ASSERT_TRUE(pc.s->set_service(relay.addr, hex(relay.key.public_key)).ok());
    auto st = pc.s->enrol(pc.s, " +1 555 0100 ");
    ASSERT_TRUE(st.ok()) << st.error().message;
    ASSERT_TRUE(eventually([&] { return pc.subscribed(); }));
}

TEST(PlusThread, EnrolInOrderAndANewServiceKeyEndsTheWaitingThread) {
    VELMOD_LINUX_ONLY("the relay stand-in is Python");
    Relay relay(nlohmann::json{{"check_order", true}});
    Computer pc;
    enrol(pc, relay);
    EXPECT_EQ(read(pc.dir.path / "plus.conf"),
              "addr=" + relay.addr + "\nkey=" + hex(relay.key.public_key) + "\nnumber=+1 555 0100\nsigned_in=1\n");
    EXPECT_EQ(pc.s->live_threads.load(), 1);
    // Same address, other key: the enrolment belonged to the old key, so the computer is signed
    // out. An ending of this kind leaves no error text, unlike a lost connection.
    ASSERT_TRUE(pc.s->set_service(relay.addr, std::string(64, 'c')).ok());
    // The waiting read fails at once (the idle probe is two minutes away).
    EXPECT_TRUE(eventually([&] { return pc.s->live_threads.load() == 0; }, 5000));
    EXPECT_EQ(pc.s->status_json()["error"], "");
    EXPECT_EQ(pc.s->status_json()["signed_in"], false);
}

TEST(PlusThread, ASilentlyDroppedPathReconnects) {
    VELMOD_LINUX_ONLY("the relay stand-in is Python");
    Relay relay(nlohmann::json{{"silent_after_subscribe", true}});
    Computer pc;
    // A probe after 300 ms and a 500 ms limit on its answer let the silence be noticed in about a
    // second. Both are set before enrol starts the thread.
    pc.s->idle_probe_ms = 300;
    pc.s->io_timeout_ms = 500;
    std::atomic<int> paused{0};
    // The first pause holds until the end, so the status it left stays in view.
    pc.s->sleep = [&](std::chrono::milliseconds) {
        paused += 1;
        while (!pc.s->quit->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    enrol(pc, relay);
    EXPECT_TRUE(eventually([&] { return paused.load() > 0; }));
    EXPECT_EQ(pc.s->status_json()["error"], "Plus connection lost; reconnecting.");
}

// ---- linking ----

std::string code_now(Computer& pc, const Phone& phone) {
    // Derives the code from the computer's private key and the phone's public one; key agreement
    // gives the phone the same secret from the opposite halves.
    auto key = velmo_sync::code_key(pc.device().private_key, phone.keys.public_key);
    // The counter is the number of whole 30-second steps since the epoch: 95000 ms gives 95 s and
    // step 3.
    return velmo_sync::one_time_code(*key, static_cast<uint64_t>(velmo_sync::now_ms() / 1000 / 30));
}

std::string pending_code(Computer& pc) {
    return pc.with([](PlusFields& f) { return f.pending_code.value_or(""); });
}

TEST(PlusLinking, ApproveConfirmAndLockOut) {
    VELMOD_LINUX_ONLY("the relay stand-in is Python");
    Relay relay;
    Computer pc;
    enrol(pc, relay);
    Phone phone(relay);
    ASSERT_TRUE(pc.s->start_link().ok());
    auto qr = pc.s->link_qr_payload();
    ASSERT_TRUE(qr);
    const std::string code = pending_code(pc);
    // The text carries all the phone needs to answer: the computer's public key, the one-time link
    // code and a label to show.
    EXPECT_EQ(*qr, "velmo-plus-link:v2:scan:" + hex(pc.device().public_key) + ":" + code + ":Computer (Test PC)");
    EXPECT_EQ(pc.s->confirm_code("123456").error().message, "The phone has not scanned the code yet.");

    // The phone proves that it saw the code by sending it back with its own key. That makes the
    // link Approved; only the six digits make it Confirmed.
    phone.send(pc.device().public_key, "velmo-plus-link:v2:ok:" + hex(phone.keys.public_key) + ":" + code);
    ASSERT_TRUE(eventually([&] { return pc.link() == LinkState::Approved; }));
    EXPECT_FALSE(pc.s->link_qr_payload());

    const std::string right = code_now(pc, phone);
    // Picks a value that is sure to differ from the right code, which could itself be all zeros.
    const std::string wrong = right == "000000" ? "111111" : "000000";
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(pc.s->confirm_code(wrong).error().message,
                  "That code is not right. Use the six digits shown on your phone; they change every 30 seconds.");
    EXPECT_GT(pc.s->status_json()["locked_s"].get<int>(), 0);
    // While locked even the right code is refused. Only the start of the sentence is compared,
    // because the seconds in it vary.
    EXPECT_EQ(pc.s->confirm_code(right).error().message.rfind("Too many tries. Wait ", 0), 0u);
    // Lifts the lock by hand to spare the test the wait.
    pc.with([](PlusFields& f) { f.locked_until_ms = 0; });

    // Computed afresh, since a 30-second step may have passed since the first one.
    ASSERT_TRUE(pc.s->confirm_code(code_now(pc, phone)).ok());
    EXPECT_EQ(pc.link(), LinkState::Confirmed);
    EXPECT_TRUE(parse_link_file(read(pc.dir.path / "plus.link")) == phone.keys.public_key);
    velmo_test::expect_mode(pc.dir.path / "plus.link", 0600u);

    // Bye from the phone ends the link until the user acknowledges it.
    phone.send(pc.device().public_key, "velmo-plus-link:v2:bye");
    ASSERT_TRUE(eventually([&] { return pc.link() == LinkState::UnlinkedByPhone; }));
    // With the file gone, a restart does not bring the link back.
    EXPECT_FALSE(fs::exists(pc.dir.path / "plus.link"));
    pc.s->clear_unlinked();
    EXPECT_EQ(pc.link(), LinkState::None);
}

TEST(PlusLinking, ThePeerIsCheckedByItsWholeKey) {
    VELMOD_LINUX_ONLY("the relay stand-in is Python");
    Relay relay;
    Computer pc;
    enrol(pc, relay);
    Phone phone(relay);
    Key32 lookalike = velmo_plus::test::new_keys().public_key;
    // The first 8 bytes agree and the rest is random, so a comparison of a short prefix would take
    // one key for the other.
    std::copy_n(phone.keys.public_key.begin(), 8, lookalike.begin());
    // An ok naming a key that shares only its first 8 bytes with the sender is refused;
    // the phone's own ok after it (messages arrive in order) is taken.
    ASSERT_TRUE(pc.s->start_link().ok());
    const std::string code = pending_code(pc);
    phone.send(pc.device().public_key, "velmo-plus-link:v2:ok:" + hex(lookalike) + ":" + code);
    phone.send(pc.device().public_key, "velmo-plus-link:v2:ok:" + hex(phone.keys.public_key) + ":" + code);
    ASSERT_TRUE(eventually([&] { return pc.link() == LinkState::Approved; }));
    // By now both messages have been handled in order, so the stored key shows which of them was
    // accepted.
    EXPECT_TRUE(pc.with([&](PlusFields& f) { return f.phone_key == phone.keys.public_key; }));

    // A bye is taken only from the whole linked key.
    LinkMessage bye;
    // The lookalike becomes the linked phone, so the real phone is now the sender that matches in
    // part only.
    pc.with([&](PlusFields& f) { f.phone_key = lookalike; });
    EXPECT_FALSE(handle_link_message(*pc.s, bye, phone.keys.public_key));
    EXPECT_EQ(pc.link(), LinkState::Approved);
    EXPECT_TRUE(handle_link_message(*pc.s, bye, lookalike));
    EXPECT_EQ(pc.link(), LinkState::UnlinkedByPhone);
}

TEST(PlusLinking, UnlinkTellsThePhoneOrSaysItCouldNot) {
    VELMOD_LINUX_ONLY("the relay stand-in is Python");
    Relay relay;
    Computer pc;
    enrol(pc, relay);
    Phone phone(relay);
    // Sets the link directly to skip the scan and the code. The state and the key go together, as
    // the key says whom to tell.
    pc.with([&](PlusFields& f) {
        f.link = LinkState::Confirmed;
        f.phone_key = phone.keys.public_key;
    });
    pc.s->unlink();
    // Read straight after unlink returns, so the outcome of the send must be known by then.
    EXPECT_EQ(pc.s->status_json()["notified"], true);
    EXPECT_EQ(phone.next_text(), "velmo-plus-link:v2:bye");

    // While waiting nothing is sent and notified stays none.
    ASSERT_TRUE(pc.s->start_link().ok());
    pc.s->unlink();
    EXPECT_TRUE(pc.s->status_json()["notified"].is_null());
    EXPECT_EQ(pc.link(), LinkState::None);
}

TEST(PlusLinking, UnlinkWithTheRelayDown) {
    VELMOD_LINUX_ONLY("the relay stand-in is Python");
    Relay relay(nlohmann::json{{"answer", "silent"}});
    Computer pc;
    ASSERT_TRUE(pc.s->set_service(relay.addr, hex(relay.key.public_key)).ok());
    // Raised only after set_service, which still ran with the constructor's 3 seconds.
    pc.s->io_timeout_ms = 30'000;
    pc.with([&](PlusFields& f) {
        f.link = LinkState::Approved;
        f.phone_key = velmo_plus::test::new_keys().public_key;
    });
    pc.s->unlink();
    // False records that a phone was known but could not be told. The link ends on this side all
    // the same.
    EXPECT_EQ(pc.s->status_json()["notified"], false);
    EXPECT_EQ(pc.link(), LinkState::None);
}

}  // namespace
}  // namespace velmo_desktop::plus
