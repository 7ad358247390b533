// The app state's shared objects: change counter, try counters, login codes and page
// sessions, the change callback, and the worker start.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/web/web_contacts.hpp"
#include "desktop/web/web_typing.hpp"
#include "platform/clock.hpp"

namespace {

using namespace std::chrono_literals;
namespace app = velmo_desktop::app;
using velmo_sync::LinkEvent;

// ---- ChangeCounter ----

TEST(ChangeCounter, StartsAtOneAndGrowsByOne) {
    app::ChangeCounter c;
    EXPECT_EQ(c.current(), 1u);
    c.bump();
    c.bump();
    EXPECT_EQ(c.current(), 3u);
}

TEST(ChangeCounter, AnyOtherValueAnswersAtOnce) {
    app::ChangeCounter c;
    for (uint64_t seen : {0ull, 2ull, 99ull}) EXPECT_EQ(c.wait_change(seen, 10s), 1u);
}

TEST(ChangeCounter, TimesOutWithTheSameValue) {
    app::ChangeCounter c;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.wait_change(1, 150ms), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// Woken by the bump, not by their time-out: each waiter returns before its wait could
// have run out (which it cannot do earlier), with the new value.
TEST(ChangeCounter, BumpWakesEveryWaiterAtOnce) {
    constexpr auto kLong = std::chrono::milliseconds(3min);
    app::ChangeCounter c;
    auto waiter = [&] {
        const auto start = std::chrono::steady_clock::now();
        const uint64_t v = c.wait_change(1, kLong);
        return std::pair(v, std::chrono::steady_clock::now() - start < kLong);
    };
    auto a = std::async(std::launch::async, waiter);
    auto b = std::async(std::launch::async, waiter);
    while (c.waiting() < 2) std::this_thread::sleep_for(1ms);
    c.bump();
    EXPECT_EQ(a.get(), std::pair(uint64_t{2}, true));
    EXPECT_EQ(b.get(), std::pair(uint64_t{2}, true));
}

// Six page tabs must not take all six page workers: four polls wait; a fifth that would
// have to wait is told at once that there is no place (none), one with a stale value
// still gets the value.
TEST(ChangeCounter, AtMostFourPollsWait) {
    app::ChangeCounter c;
    std::vector<std::future<std::optional<uint64_t>>> waiting;
    for (int i = 0; i < 4; ++i) waiting.push_back(std::async(std::launch::async, [&] {
        return c.wait_change_limited(1, 4, 20s);
    }));
    while (c.waiting() < 4) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(c.wait_change_limited(1, 4, 20s), std::nullopt);
    EXPECT_EQ(c.wait_change_limited(0, 4, 20s), 1u);
    c.bump();
    for (auto& f : waiting) EXPECT_EQ(f.get(), 2u);
    EXPECT_EQ(c.waiting(), 0);
}

// A waiter that is no longer wanted (its page has gone) gives its place up.
TEST(ChangeCounter, AnUnwantedWaiterGivesItsPlaceUp) {
    app::ChangeCounter c;
    std::atomic<bool> wanted{true};
    auto gone = std::async(std::launch::async, [&] {
        return c.wait_change_limited(1, 1, std::chrono::hours(1), [&] { return wanted.load(); });
    });
    while (c.waiting() < 1) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(c.wait_change_limited(1, 1, 20s), std::nullopt);  // the one place is taken
    wanted = false;
    EXPECT_EQ(gone.get(), 1u);
    EXPECT_EQ(c.waiting(), 0);
}

// ---- TryBackoff ----

TEST(TryBackoff, RefusalTexts) {
    app::TryBackoff t;
    const int64_t now = 1'000'000;
    struct Case {
        int64_t ahead;
        std::optional<std::string> text;
    };
    for (auto [ahead, text] : {Case{1999, "Too many tries. Wait 1 seconds."}, Case{2500, "Too many tries. Wait 2 seconds."},
                               Case{60000, "Too many tries. Wait 60 seconds."}, Case{1, "Too many tries. Wait 1 seconds."},
                               Case{0, std::nullopt}}) {
        t.retry_at = now + ahead;
        auto claim = velmo_desktop::lock::begin_try(t, now);
        if (text) {
            ASSERT_EQ(claim.index(), 1u) << ahead;
            EXPECT_EQ(velmo_desktop::lock::wait_text(std::get<int64_t>(claim)), *text) << ahead;
        } else {
            EXPECT_EQ(claim.index(), 0u) << ahead;  // the try goes ahead
        }
    }
}

// ---- Login codes and sessions ----

TEST(LoginCodes, UsedOnce) {
    app::LoginCodes codes;
    std::string code = codes.issue(1000);
    EXPECT_EQ(code.size(), 32u);
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(codes.redeem(code, 1001));
    EXPECT_FALSE(codes.redeem(code, 1002));
}

TEST(LoginCodes, DeadAtSixtySeconds) {
    app::LoginCodes codes;
    const int64_t t0 = 5'000'000;
    std::string a = codes.issue(t0), b = codes.issue(t0);
    EXPECT_TRUE(codes.redeem(a, t0 + 59999));
    EXPECT_FALSE(codes.redeem(b, t0 + 60000));
}

TEST(LoginCodes, TheTwentyFirstDropsTheFirst) {
    app::LoginCodes codes;
    std::vector<std::string> issued;
    for (int i = 0; i < 21; ++i) issued.push_back(codes.issue(1000 + i));
    EXPECT_FALSE(codes.redeem(issued[0], 2000));
    for (int i = 1; i < 21; ++i) EXPECT_TRUE(codes.redeem(issued[i], 2000)) << i;
}

TEST(LoginCodes, OnlyTheExactCode) {
    app::LoginCodes codes;
    std::string code = codes.issue(1000);
    std::string upper = code;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != code) {
        EXPECT_FALSE(codes.redeem(upper, 1001));
    }
    EXPECT_FALSE(codes.redeem("", 1001));
    EXPECT_FALSE(codes.redeem(code.substr(1), 1001));
    EXPECT_TRUE(codes.redeem(code, 1001));
}

TEST(MfaSessions, IdsStayValidTogether) {
    app::MfaSessions s;
    std::string a = s.issue(), b = s.issue();
    EXPECT_EQ(a.size(), 48u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(s.contains(a));
    EXPECT_TRUE(s.contains(b));
    EXPECT_FALSE(s.contains(""));
    s.clear();
    EXPECT_FALSE(s.contains(a));
}

// ---- Worker start ----

TEST(HostLabel, Table) {
    EXPECT_EQ(app::host_label("Büro PC 2"), "b-ro-pc-2");
    EXPECT_EQ(app::host_label("!!! ???"), "computer");
    EXPECT_EQ(app::host_label(""), "computer");
    EXPECT_EQ(app::host_label(std::string(60, 'x')), std::string(40, 'x'));
    EXPECT_EQ(app::host_label("--My_Box--"), "my-box");
}

class Workers : public velmo_test::AppTest {};

TEST_F(Workers, StartMakesTheLinkServerAndBumps) {
    uint64_t before = app().changes->current();
    app().config.name = "Den";
    open_key();
    auto link = app().link_server();
    EXPECT_EQ(link->computer_name, "Den");
    EXPECT_EQ(link->store, app().store);
    EXPECT_FALSE(*link->stop);
    EXPECT_EQ(app().changes->current(), before + 1);
}

TEST_F(Workers, ListenerSocketsLeaveTheAppStateOnce) {
    namespace sock = velmo_platform::socket;
    sock::Handle h = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0));
    ASSERT_NE(h, sock::kInvalid);
    app().listener.with([&](auto& s) { s = h; });
    open_key();
    EXPECT_FALSE(app().listener.copy().has_value());
    // The listener thread accepts: a connection to it is taken.
    auto port = sock::local_address(h)->port;
    sock::Handle c = sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port));
    EXPECT_NE(c, sock::kInvalid);
    sock::close(c);
    *app().link_server()->stop = true;
}

TEST(LanAddresses, LoopbackLeftOut) {
    velmo_desktop::Config c;
    c.port = 5;
    c.advertise = {"127.0.0.1", "10.1.2.3", "[fd00::1]:9", "10.1.2.4:7"};
    auto v4 = app::lan_ipv4_addresses(c);
    ASSERT_EQ(v4.size(), 2u);
    EXPECT_EQ(v4[0], (velmo_platform::socket::Ipv4{10, 1, 2, 3}));
    EXPECT_EQ(v4[1], (velmo_platform::socket::Ipv4{10, 1, 2, 4}));
}

// ---- The change callback ----

class ChangeCallback : public velmo_test::AppTest {
protected:
    app::ChangeNotifier notifier() {
        auto n = app::make_change_notifier(app());
        n.on_notice = [this](const app::Notice& notice) { notices.push_back(notice); };
        return n;
    }
    int64_t incoming(const std::string& from, const std::string& body) {
        auto store = app().lock_store();
        velmo_core::NewMessage m;
        m.addresses = {from};
        m.body = body;
        m.status = "received";
        m.ts = 1000;
        auto r = store->insert_message(m);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->message_id : 0;
    }
    std::vector<app::Notice> notices;
};

// The debounce's clock is the monotonic one: a test moves its last bump into the past to
// stand for a gap that passed, and makes the gap long enough that no stall of a loaded
// machine can pass it by itself.
void gap_passed(app::ChangeDebounce& d) {
    std::lock_guard<std::mutex> lock(d.mu);
    d.last_bump_mono_ms -= 2 * d.gap.count();
}

TEST_F(ChangeCallback, ChangesWithinTheGapGiveTwoBumps) {
    auto n = notifier();
    n.debounce->gap = 10min;
    n.debounce->delay = 2s;
    gap_passed(*n.debounce);
    const uint64_t start = app().changes->current();
    for (int i = 0; i < 10; ++i) n(LinkEvent{LinkEvent::Changed{}});
    EXPECT_EQ(app().changes->current(), start + 1);  // the first bumped at once
    // The other nine wait for one delayed bump, not for the gap.
    EXPECT_EQ(app().changes->wait_change(start + 1, 5min), start + 2);
    EXPECT_FALSE(n.debounce->pending);
    n(LinkEvent{LinkEvent::Changed{}});  // within the gap after the delayed bump: delayed again
    EXPECT_EQ(app().changes->current(), start + 2);
    EXPECT_TRUE(n.debounce->pending);
}

TEST_F(ChangeCallback, AChangeAfterTheGapBumpsAtOnceEvenWithADelayedBumpOnItsWay) {
    auto n = notifier();
    n.debounce->gap = 10min;
    n.debounce->delay = 10min;  // still on its way when the test ends
    gap_passed(*n.debounce);
    const uint64_t start = app().changes->current();
    n(LinkEvent{LinkEvent::Changed{}});
    n(LinkEvent{LinkEvent::Changed{}});  // starts the delayed bump
    EXPECT_EQ(app().changes->current(), start + 1);
    gap_passed(*n.debounce);
    n(LinkEvent{LinkEvent::Changed{}});
    EXPECT_EQ(app().changes->current(), start + 2);
}

TEST_F(ChangeCallback, NoticeTextsByTheNotifySetting) {
    {
        auto store = app().lock_store();
        ASSERT_TRUE(store->db.exec("INSERT INTO sync_names(address_norm,name) VALUES('+15550001111','Ann Example')").ok());
    }
    int64_t known = incoming("+15550001111", std::string(250, 'x'));
    int64_t unknown = incoming("+15550002222", "hello");

    app().config.notify = "sender";
    auto n = notifier();
    n(LinkEvent{LinkEvent::FreshMessage{0, known}});
    n(LinkEvent{LinkEvent::FreshMessage{0, unknown}});
    app().config.notify = "full";
    auto full = notifier();
    full(LinkEvent{LinkEvent::FreshMessage{0, known}});
    app().config.notify = "off";
    auto off = notifier();
    off(LinkEvent{LinkEvent::FreshMessage{0, known}});

    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].title, "Ann Example");
    EXPECT_EQ(notices[0].body, "New message");
    EXPECT_EQ(notices[1].title, "+15550002222");
    EXPECT_EQ(notices[2].body, std::string(200, 'x'));
}

// ---- What the app keeps of the store's text ----

// Every erase of the store drops the app's own copies: the typing model learnt from the sent
// messages and the contacts last shown.
class ErasedCopies : public velmo_test::AppTest {};

TEST_F(ErasedCopies, EveryEraseDropsTheTypingModelAndTheContacts) {
    const char* device = "a1a1a1a1a1a1a1a1";
    using Erase = std::function<velmo_core::Result<velmo_core::sync::EraseReport>(velmo_core::Store&)>;
    const std::pair<const char*, Erase> erases[] = {
        {"the copy wiped", [](velmo_core::Store& s) { return s.wipe_mirror(); }},
        {"the phone unlinked", [device](velmo_core::Store& s) { return s.forget_phone(device, true); }},
        {"the phone started over", [device](velmo_core::Store& s) { return s.forget_phone(device, false); }},
    };
    for (const auto& [what, erase] : erases) {
        SCOPED_TRACE(what);
        add_phone(device, "Phone", 1000, 1000);
        (void)velmo_desktop::web::fresh_typing_model(app());
        velmo_desktop::web::load_contacts(device, 5, R"([{"id":"c1","name":"Ann","phones":["+15550001111"]}])");
        ASSERT_TRUE(app().predictor.slot.has_value());
        ASSERT_NE(velmo_desktop::web::cached_contacts(device, 5), nullptr);
        auto erased = erase(*app().lock_store());
        ASSERT_TRUE(erased.ok()) << erased.error().message;
        EXPECT_FALSE(app().predictor.slot.has_value());
        EXPECT_EQ(velmo_desktop::web::cached_contacts(device, 5), nullptr);
    }
}

}  // namespace
