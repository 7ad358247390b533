// The page-security routes through the dispatcher (the seal, the phone-code check,
// login codes, the page lock, the dead-man days), the worker start of an unlock, and
// uploads through the front door.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "desktop/lock.hpp"
#include "desktop/qr.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/file_helpers.hpp"
#include "desktop/web/web.hpp"
#include "desktop/web/web_upload.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "sync/onetime.hpp"
#include "sync/shared.hpp"

namespace {

namespace web = velmo_desktop::web;
namespace lock = velmo_desktop::lock;
namespace files = velmo_platform::files;
using web::ApiReply;
using web::Json;
using web::Method;

struct SecurityAnswer {
    uint16_t status = 0;
    Json body;
    std::string session;  // a JsonWithSession reply's new session
    std::string svg;
};

class Security : public velmo_test::AppTest {
protected:
    void TearDown() override {
        files::set_remove_hook(nullptr);
        AppTest::TearDown();
    }

    SecurityAnswer call(Method m, std::string path, Json body = nullptr, bool mfa_pending = false) {
        auto reply = dispatch(m, std::move(path), {}, std::move(body), mfa_pending);
        SecurityAnswer a;
        if (auto* j = std::get_if<ApiReply::JsonBody>(&reply.value)) {
            a = {j->status, j->value, "", ""};
        } else if (auto* s = std::get_if<ApiReply::JsonWithSession>(&reply.value)) {
            a = {s->status, s->value, s->session, ""};
        } else if (auto* v = std::get_if<ApiReply::Svg>(&reply.value)) {
            a = {200, nullptr, "", v->text};
        }
        return a;
    }
    SecurityAnswer post(std::string path, Json body = Json::object()) { return call(Method::Post, std::move(path), std::move(body)); }
    SecurityAnswer get(std::string path) { return call(Method::Get, std::move(path)); }

    bool has(const std::string& name) { return files::exists(home() / name); }
    std::string read(const std::string& name) { return files::read_file(home() / name).value_or("<none>"); }

    // A phone linked to this computer; its key pair, for its codes.
    lock::KeyPair link_phone() {
        auto phone = *velmo_sync::noise::generate_keypair();
        auto store = app_->lock_store();
        EXPECT_TRUE(store->save_peer("phone1", "Phone", velmo_sync::to_hex(phone.public_key), 1).ok());
        return phone;
    }
    std::string code_of(const lock::KeyPair& phone) {
        auto key = velmo_sync::code_key(phone.private_key, app_->link_server()->identity.public_key);
        return velmo_sync::one_time_code(*key, static_cast<uint64_t>(velmo_platform::clock::wall_ms() / 1000 / 30));
    }
    Json error(std::string text) { return Json{{"error", std::move(text)}}; }
};

const std::string kNotRight = "That is not right. Try your passphrase, or the recovery code.";
constexpr int64_t kSomeTime = 1'700'000'000'000;  // Unix ms

// ---- The seal ----

TEST_F(Security, SealThenUnlockWithTheRecoveryCode) {
    open_key();
    const auto identity = app_->link_server()->identity;
    ASSERT_TRUE(lock::write_key_file(home(), identity) == std::error_code());

    EXPECT_EQ(post("/api/lock/set", {{"secret", "\u00e9\u00e9\u00e9\u00e9\u00e9"}}).body,
              error("Use at least 6 characters (a longer passphrase is much stronger than a PIN)."));
    EXPECT_FALSE(has("identity.lock"));

    const uint64_t v = app_->changes->current();
    auto set = post("/api/lock/set", {{"secret", "horse staple"}});
    ASSERT_EQ(set.status, 200) << set.body;
    const std::string recovery = set.body["recovery"];
    EXPECT_EQ(recovery.size(), 29u);
    EXPECT_EQ(app_->changes->current(), v + 1);
    EXPECT_FALSE(has("identity.key"));
    EXPECT_TRUE(velmo_desktop::app::identity_sealed(home()));
    EXPECT_TRUE(app_->link_server());  // still open in memory

    // The next run starts sealed; the recovery code, upper-cased with spaces, opens it.
    SetUp();  // a new app state over the same data folder
    ASSERT_FALSE(app_->link_server());
    EXPECT_EQ(get("/api/deadman").body, error("locked"));
    EXPECT_EQ(post("/api/unlock", {{"secret", "Horse staple"}}).body, error(kNotRight));
    std::string typed;
    for (char c : recovery) typed += c == '-' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto unlocked = post("/api/unlock", {{"secret", typed}});
    EXPECT_EQ(unlocked.body, (Json{{"ok", true}}));
    ASSERT_TRUE(app_->link_server());
    EXPECT_EQ(app_->link_server()->identity.public_key, identity.public_key);
    EXPECT_EQ(app_->link_server()->identity.private_key, identity.private_key);
    EXPECT_EQ(app_->unlock_tries.failures, 0u);
    // Open now: any text unlocks without reading the file.
    std::filesystem::remove(home() / "identity.lock");
    EXPECT_EQ(post("/api/unlock", {{"secret", "x"}}).body, (Json{{"ok", true}}));
}

TEST_F(Security, SealedAnswers) {
    app_->unlock_tries.clock = [] { return kSomeTime; };
    std::ofstream(home() / "identity.lock") << "velmod-lock-1 damaged\n";
    EXPECT_EQ(post("/api/unlock", {{"secret", "x"}}).status, 403);
    EXPECT_EQ(post("/api/unlock", {{"secret", "x"}}).body, error(kNotRight));
    EXPECT_EQ(post("/api/unlock", {{"secret", "x"}}).body, error(kNotRight));
    EXPECT_EQ(post("/api/unlock", {{"secret", "x"}}).body, error("Too many tries. Wait 1 seconds."));
    std::filesystem::remove(home() / "identity.lock");
    app_->unlock_tries.retry_at = 0;
    EXPECT_EQ(post("/api/unlock", {{"secret", "x"}}).body, error("The key file could not be read."));
    EXPECT_EQ(app_->unlock_tries.failures, 3u);
    EXPECT_EQ(post("/api/login-code").status, 200);  // passes the sealed gate
    EXPECT_EQ(post("/api/lock/set", {{"secret", "horse staple"}}).body, error("locked"));
    EXPECT_EQ(post("/api/mfa/verify", {{"code", "123456"}}).body, error("locked"));
}

// Two successful unlocks at once must start the workers once: a second LinkServer would
// replace the first, which alone got the listeners.
TEST_F(Security, WorkersStartOnce) {
    auto first = *velmo_sync::noise::generate_keypair();
    auto second = *velmo_sync::noise::generate_keypair();
    const uint64_t v = app_->changes->current();
    velmo_desktop::app::start_workers(app_, first);
    auto link = app_->link_server();
    ASSERT_TRUE(link);
    velmo_desktop::app::start_workers(app_, second);
    EXPECT_EQ(app_->link_server(), link);
    EXPECT_EQ(app_->changes->current(), v + 1);

    // The same through two unlocks with the right passphrase at the same moment.
    SetUp();  // a new app state over the same data folder
    ASSERT_TRUE(lock::seal_files(home(), first, "horse staple").ok());
    std::vector<std::string> answers(2);
    std::vector<std::thread> threads;
    for (auto& a : answers)
        threads.emplace_back([&] {
            auto r = lock::unlock(app_, "horse staple");
            a = r.ok() ? "ok" : r.error().message;
        });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(app_->link_server());
    for (const auto& a : answers) EXPECT_TRUE(a == "ok" || a == "Too many tries. Wait 1 seconds.") << a;
    EXPECT_EQ(app_->link_server()->identity.private_key, first.private_key);
}

TEST_F(Security, SealWhenTheClearKeyCannotBeRemoved) {
    open_key();
    ASSERT_FALSE(lock::write_key_file(home(), app_->link_server()->identity));
    files::set_remove_hook([](const std::filesystem::path& p) {
        if (p.filename() == "identity.key") return std::make_error_code(std::errc::permission_denied);
        std::filesystem::remove(p);
        return std::error_code();
    });
    auto a = post("/api/lock/set", {{"secret", "horse staple"}});
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, error("could not remove the unprotected key: " +
                            std::make_error_code(std::errc::permission_denied).message()));
    EXPECT_TRUE(has("identity.key"));
    EXPECT_FALSE(has("identity.lock"));
}

// Storing the key in the clear again asks for the passphrase or the recovery code.
TEST_F(Security, RemoveTheSealNeedsTheSecret) {
    open_key();
    int64_t now = kSomeTime;
    app_->unlock_tries.clock = [&now] { return now; };  // the tries take no time, however long they run
    const auto identity = app_->link_server()->identity;
    auto set = post("/api/lock/set", {{"secret", "horse staple"}});
    ASSERT_EQ(set.status, 200);
    const std::string lock_line = read("identity.lock");

    EXPECT_EQ(post("/api/lock/remove").body, error(kNotRight));
    EXPECT_EQ(post("/api/lock/remove", {{"secret", "wrong one"}}).body, error(kNotRight));
    auto third = post("/api/lock/remove", {{"secret", "wrong one"}});
    EXPECT_EQ(third.status, 403);
    EXPECT_EQ(third.body, error(kNotRight));
    EXPECT_EQ(post("/api/lock/remove", {{"secret", "horse staple"}}).body,
              error("Too many tries. Wait 1 seconds."));  // the unlock's own back-off
    EXPECT_EQ(read("identity.lock"), lock_line);
    EXPECT_FALSE(has("identity.key"));

    now += 1000;  // the wait is over
    EXPECT_EQ(post("/api/lock/remove", {{"secret", std::string(set.body["recovery"])}}).body, (Json{{"ok", true}}));
    EXPECT_FALSE(has("identity.lock"));
    EXPECT_EQ(read("identity.key"), lock::key_line(identity));
    EXPECT_EQ(app_->unlock_tries.failures, 0u);

    // Nothing sealed: the running key is written out without a question.
    std::filesystem::remove(home() / "identity.key");
    EXPECT_EQ(post("/api/lock/remove").body, (Json{{"ok", true}}));
    EXPECT_EQ(read("identity.key"), lock::key_line(identity));
}

// A new seal over an existing one would hand out a new recovery code and let the seal be
// removed with a passphrase of the caller's choosing: it asks for the current passphrase
// or recovery code in "old", under the same back-off.
TEST_F(Security, ResealNeedsTheOldSecret) {
    open_key();
    const auto identity = app_->link_server()->identity;
    auto first = post("/api/lock/set", {{"secret", "horse staple"}});
    ASSERT_EQ(first.status, 200);
    const std::string lock_line = read("identity.lock");

    EXPECT_EQ(post("/api/lock/set", {{"secret", "battery acid"}}).body, error(kNotRight));
    auto wrong = post("/api/lock/set", {{"secret", "battery acid"}, {"old", "Horse staple"}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.body, error(kNotRight));
    // A passphrase too short is refused before any try is spent.
    EXPECT_EQ(post("/api/lock/set", {{"secret", "short"}, {"old", "horse staple"}}).status, 400);
    EXPECT_EQ(app_->unlock_tries.failures, 2u);  // the unlock's own counter
    EXPECT_EQ(read("identity.lock"), lock_line);
    EXPECT_FALSE(has("identity.key"));

    // The recovery code as "old" replaces the seal, with a new recovery code.
    auto second = post("/api/lock/set", {{"secret", "battery acid"}, {"old", std::string(first.body["recovery"])}});
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_NE(second.body["recovery"], first.body["recovery"]);
    EXPECT_NE(read("identity.lock"), lock_line);
    EXPECT_EQ(app_->unlock_tries.failures, 0u);
    EXPECT_EQ(post("/api/lock/remove", {{"secret", "horse staple"}}).body, error(kNotRight));
    EXPECT_EQ(post("/api/lock/remove", {{"secret", "battery acid"}}).body, (Json{{"ok", true}}));
    EXPECT_EQ(read("identity.key"), lock::key_line(identity));

    // Unsealed: nothing to ask.
    EXPECT_EQ(post("/api/lock/set", {{"secret", "third time"}}).status, 200);
}

// The unlock, the seal and its removal read and change the key files one at a time:
// each holds the app state's seal lock while it does (looked at from another thread
// when a try is timed and when a key file is removed).
TEST_F(Security, KeyFilesChangeOneAtATime) {
    std::vector<std::string> seen, unheld;
    auto note = [&](std::string what) {
        const bool held = std::async(std::launch::async, [this] {
                              if (!app_->seal_files.try_lock()) return true;
                              app_->seal_files.unlock();
                              return false;
                          }).get();
        if (!held) unheld.push_back(what);
        seen.push_back(std::move(what));
    };
    auto noting_clock = [&](std::string what) {
        return [&note, what] {
            note(what);
            return velmo_platform::clock::wall_ms();
        };
    };
    files::set_remove_hook([&](const std::filesystem::path& p) {
        if (p.filename().string().starts_with("identity.")) note("remove " + p.filename().string());
        std::error_code ec;
        std::filesystem::remove(p, ec);
        return ec;
    });

    open_key();
    ASSERT_EQ(post("/api/lock/set", {{"secret", "horse staple"}}).status, 200);
    app_->unlock_tries.clock = noting_clock("set over a seal");
    ASSERT_EQ(post("/api/lock/set", {{"secret", "horse staple"}, {"old", "horse staple"}}).status, 200);
    app_->unlock_tries.clock = noting_clock("remove the seal");
    ASSERT_EQ(post("/api/lock/remove", {{"secret", "horse staple"}}).status, 200);
    ASSERT_EQ(post("/api/lock/set", {{"secret", "horse staple"}}).status, 200);

    SetUp();  // a new app state over the same data folder: sealed
    app_->unlock_tries.clock = noting_clock("unlock");
    ASSERT_EQ(post("/api/unlock", {{"secret", "horse staple"}}).status, 200);
    EXPECT_EQ(seen, (std::vector<std::string>{"remove identity.key", "set over a seal", "remove identity.key",
                                              "remove the seal", "remove identity.lock", "remove identity.key",
                                              "unlock"}));
    EXPECT_EQ(unheld, std::vector<std::string>{});
}

// ---- The phone-code check ----

TEST_F(Security, PhoneCodeCheck) {
    open_key();
    EXPECT_EQ(post("/api/mfa/set", {{"on", true}}).body, error("Link a phone first: the code comes from your phone."));
    EXPECT_FALSE(has("mfa.on"));
    auto phone = link_phone();

    auto on = post("/api/mfa/set", {{"on", true}});
    EXPECT_EQ(on.body, (Json{{"ok", true}}));
    EXPECT_EQ(on.session.size(), 48u);
    EXPECT_TRUE(app_->sessions.contains(on.session));
    EXPECT_EQ(read("mfa.on"), "on\n");
    velmo_test::expect_mode(home() / "mfa.on", 0600u);

    // Pending: only the listed paths pass.
    EXPECT_EQ(call(Method::Get, "/api/deadman", nullptr, true).body, error("mfa"));
    const std::string kWrong =
        "That code is not right. Use the six digits shown on your phone (Settings, Linked computers); they change "
        "every 30 seconds.";
    const std::string right = code_of(phone), wrong = right == "000000" ? "111111" : "000000";
    auto bad = call(Method::Post, "/api/mfa/verify", {{"code", wrong}}, true);
    EXPECT_EQ(bad.status, 403);
    EXPECT_EQ(bad.body, error(kWrong));
    auto good = call(Method::Post, "/api/mfa/verify", {{"code", right}}, true);
    EXPECT_EQ(good.body, (Json{{"ok", true}}));
    EXPECT_TRUE(app_->sessions.contains(good.session));
    EXPECT_EQ(app_->code_tries.failures, 0u);

    // {"on": "yes"} is off.
    EXPECT_EQ(post("/api/mfa/set", {{"on", "yes"}}).body, (Json{{"ok", true}}));
    EXPECT_FALSE(has("mfa.on"));
    EXPECT_FALSE(app_->sessions.contains(good.session));
}

// ---- The page lock ----

TEST_F(Security, PageLockRoutes) {
    open_key();
    app_->page_lock.kdf = {1, 8, 1};
    EXPECT_EQ(post("/api/uilock/lock").status, 409);
    EXPECT_EQ(post("/api/uilock/lock").body, error("Set a PIN first (or link a phone), so there is a way back in."));
    EXPECT_FALSE(app_->page_lock.locked);

    struct Case {
        Json body;
        uint32_t idle;
    } cases[] = {{{{"idle_min", 99999}}, 1440}, {{{"idle_min", -3}}, 0}, {{{"idle_min", 12}}, 12}, {{{"idle_min", "10"}}, 12}};
    for (const auto& c : cases) {
        auto a = post("/api/uilock/config", c.body);
        EXPECT_EQ(a.body, (Json{{"ok", true}, {"has_pin", false}, {"idle_min", c.idle}})) << c.body;
    }
    EXPECT_EQ(read("uilock.cfg"), "12");
    auto short_pin = post("/api/uilock/config", {{"pin", "12"}, {"idle_min", 5}});
    EXPECT_EQ(short_pin.status, 400);
    EXPECT_EQ(short_pin.body, error("The PIN needs at least 4 characters."));
    EXPECT_EQ(app_->page_lock.idle_minutes, 5u);  // saved before the PIN was refused
    EXPECT_EQ(post("/api/uilock/config", {{"pin", "2468"}}).body["has_pin"], true);

    const uint64_t v = app_->changes->current();
    EXPECT_EQ(post("/api/uilock/lock").body, (Json{{"ok", true}}));
    EXPECT_EQ(app_->changes->current(), v + 1);
    // Locked: the gate rows.
    EXPECT_EQ(get("/api/deadman").body, error("uilocked"));
    EXPECT_EQ(post("/api/uilock/config", {{"clear_pin", true}}).body, error("uilocked"));
    EXPECT_EQ(post("/api/unlock", {{"secret", "x"}}).body, error("uilocked"));
    EXPECT_EQ(get("/api/uilock/state").body,
              (Json{{"locked", true}, {"has_pin", true}, {"idle_min", 5}, {"wait", 0}, {"phone", false}}));
    auto wrong = post("/api/uilock/unlock", {{"pin", "1111"}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.body, (Json{{"error", "That PIN is not right."}, {"wait", 0}}));
    post("/api/uilock/unlock", {{"pin", "1111"}});
    EXPECT_EQ(post("/api/uilock/unlock", {{"pin", "1111"}}).body,
              (Json{{"error", "That PIN is not right."}, {"wait", 30}}));
    EXPECT_EQ(post("/api/uilock/unlock", {{"pin", "2468"}}).body["wait"], 30);
    app_->page_lock.tries.retry_at = 0;
    EXPECT_EQ(post("/api/uilock/unlock", {{"pin", "2468"}}).body, (Json{{"ok", true}}));
    EXPECT_FALSE(app_->page_lock.locked);

    EXPECT_EQ(post("/api/uilock/config", {{"pin", "1357"}, {"clear_pin", true}}).body,
              (Json{{"ok", true}, {"has_pin", false}, {"idle_min", 5}}));
    EXPECT_FALSE(has("uilock.pin"));
}

// The phone's pushed "unlock": only the nonce of the latest QR code, once, while fresh.
TEST_F(Security, UnlockQrCodes) {
    open_key();
    auto link = app_->link_server();
    auto waiting = [&] { return velmo_sync::to_hex(app_->page_lock.unlock_nonce->nonce); };
    get("/api/uilock/qr.svg");
    const std::string first_nonce = waiting();
    auto second = get("/api/uilock/qr.svg").svg;
    ASSERT_EQ(second.rfind("<svg xmlns=", 0), 0u);
    const std::string nonce = waiting();
    EXPECT_NE(nonce, first_nonce);
    EXPECT_EQ(second, velmo_desktop::qr::svg("velmounlock:1:" + link->device_id + ":" + nonce));

    link_phone();
    ASSERT_EQ(post("/api/uilock/lock").status, 200);  // a linked phone is a way back in
    auto push = [&](std::string data) {
        link->page_lock_queue.with([&](auto& q) { q.push_back({"unlock", std::move(data)}); });
    };
    const uint64_t v = app_->changes->current();
    push(first_nonce);
    EXPECT_EQ(get("/api/deadman").body, error("uilocked"));
    EXPECT_EQ(app_->changes->current(), v);
    push(nonce);
    EXPECT_EQ(get("/api/deadman").body, (Json{{"days", 0}}));  // unlocked before the gates
    EXPECT_EQ(app_->changes->current(), v + 1);
    EXPECT_FALSE(app_->page_lock.locked);
}

TEST_F(Security, DeadmanDays) {
    open_key();
    EXPECT_EQ(get("/api/deadman").body, (Json{{"days", 0}}));
    EXPECT_EQ(post("/api/deadman", {{"days", 5000}}).body, (Json{{"days", 3650}}));
    EXPECT_EQ(read("deadman.cfg"), "3650");
    EXPECT_EQ(post("/api/deadman", {{"days", -1}}).body, (Json{{"days", 0}}));
    EXPECT_EQ(post("/api/deadman", {{"days", "9"}}).body, (Json{{"days", 0}}));
}

// ---- Uploads through the front door ----

class Uploads : public velmo_test::AppTest {
protected:
    web::HttpAnswer upload(std::string query, std::string body, velmo_desktop::web::Headers extra = {}) {
        web::Headers h{{"Host", host()}, {"X-Velmod", "1"}};
        if (extra.empty()) h.push_back({"X-Token", std::string(kToken)});
        for (auto& e : extra) h.push_back(e);
        return web::handle_request(app(), request("POST", "/api/upload?" + query, h, std::move(body)));
    }
};

TEST_F(Uploads, SizesOrderAndRow) {
    const std::string limit(web::kMaxUploadBytes, 'x');
    // Sealed: 423 before the size is looked at.
    auto sealed = upload("name=a.bin", limit + "x");
    EXPECT_EQ(sealed.status, 423);
    EXPECT_EQ(sealed.body, R"({"error":"unlock first"})");

    // The phone code owed (the browser's cookie, no X-Token, a phone linked): 401 before 423.
    add_phone("0123456789abcdef", "Phone", 1, 1);
    std::ofstream(home() / "mfa.on") << "on\n";
    auto pending = upload("name=a.bin", "x", {{"Cookie", "velmod=" + std::string(kToken)}});
    EXPECT_EQ(pending.status, 401);
    EXPECT_EQ(pending.body, R"({"error":"enter the phone code first"})");
    EXPECT_EQ(upload("name=a.bin", "x").status, 423);  // X-Token passes the phone-code check
    std::filesystem::remove(home() / "mfa.on");

    open_key();
    // The page locked: 423 as for every other call, before the size is looked at.
    app_->page_lock.locked = true;
    auto locked = upload("name=a.bin", limit + "x");
    EXPECT_EQ(locked.status, 423);
    EXPECT_EQ(locked.body, R"({"error":"uilocked"})");
    EXPECT_FALSE(files::exists(home() / "outbox"));
    app_->page_lock.locked = false;

    auto big = upload("name=a.bin", limit + "x");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, R"j({"error":"that file is too large to send (25 MB)"})j");
    EXPECT_EQ(upload("name=e.txt&mime=text%2Fplain", "").body, R"({"error":"that file is empty"})");
    auto exact = upload("name=a.bin", limit);
    EXPECT_EQ(exact.status, 200) << exact.body;

    const uint64_t v = app_->changes->current();
    auto note = upload("name=note.txt&mime=text%2Fplain", "hello");
    ASSERT_EQ(note.status, 200);
    Json j = Json::parse(note.body);
    EXPECT_EQ(note.body, R"({"id":")" + std::string(j["id"]) + R"(","mime":"text/plain","name":"note.txt","size":5})");
    EXPECT_EQ(std::string(j["id"]).size(), 21u);
    EXPECT_EQ(app_->changes->current(), v);  // nothing shows until a message names it
    auto store = app_->lock_store();
    auto row = store->upload(std::string(j["id"]));
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->name, "note.txt");
    EXPECT_EQ((*row)->size, 5);
    EXPECT_EQ(*files::read_file((*row)->path), "hello");
    EXPECT_EQ((*row)->path, (home() / "outbox" / (std::string(j["id"]) + ".bin")).string());
}

}  // namespace
