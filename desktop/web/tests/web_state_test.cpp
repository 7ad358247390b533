// The state document's pieces: phone objects, versions ahead, pairing objects, this
// computer's phone addresses and the link paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "desktop/discovery.hpp"
#include "desktop/plus/plus_state.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/env.hpp"
#include "desktop/web/web.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/tests/linux_only.hpp"
#include "sync/desktop_net.hpp"

namespace {

namespace web = velmo_desktop::web;
namespace sock = velmo_platform::socket;
using velmo_sync::PairingStatus;
using velmo_sync::SessionPhase;
using web::Ipv4Interface;
using web::Json;
using web::LinkPath;

// Milliseconds since 1970, fixed so that ages and day numbers come out the same on every run.
// Integer division by 86,400,000 gives day 19675 at 22:13:20 UTC, so a time two minutes earlier
// still falls on the same day and gets the same LAN id.
constexpr int64_t kNow = 1'700'000'000'000;
// Used both as the peer's id in the store and as the key of the link server's maps, so what a test
// puts in a map lands on the phone that add_phone made.
const std::string kDevice = "0123456789abcdef";

// Builds the phone objects from a real store and link server. Tests change the server's maps
// directly instead of running a session, then read the result through phones().
class PhoneState : public velmo_test::AppTest {
protected:
    // Goes from the peers in the store to their JSON. The inner block gives the store lock back
    // before phone_state_json runs, since that call may need the interface list. The persona is a
    // fixed text here, so a test can see that it is passed through unchanged.
    Json phones(int64_t now = kNow) {
        std::vector<web::PhoneRow> rows;
        {
            auto store = app().lock_store();
            auto peers = store->list_peers();
            for (auto& p : *peers) rows.push_back({p, "persona text"});
        }
        return web::phone_state_json(rows, *app().link_server(), app(), now);
    }
    // Records a sighting under the id the phone has on one day. The id depends on the day number,
    // so day_offset -1 stores it under yesterday's id while the time of the sighting is still
    // given by `at`.
    void sighting(int64_t at, std::string from, int64_t day_offset = 0) {
        auto id = velmo_sync::desktop::lan_id(kDevice, kNow / 86'400'000 + day_offset);
        velmo_desktop::discovery::record_sighting(*app().lan, id, {at, std::move(from)});
    }
};

// Without an entry in the link server's maps each session field falls back to 0, an empty text or
// null. Only added, last_seen and name come from the store, and persona from the row.
TEST_F(PhoneState, NotConnectedSinceTheLinkStarted) {
    open_key();
    add_phone(kDevice, "Pixel", 1000, 2000);
    Json p = phones()[0];
    // The whole text is compared, so a key added, dropped or renamed fails here. The three path
    // fields are null, not "unknown": null means that no session has been recorded.
    EXPECT_EQ(web::dump(p), "{\"added\":1000,\"apps\":\"\",\"away\":false,\"base\":0,\"copy_began\":0,"
                            "\"id\":\"0123456789abcdef\",\"lan_ip\":\"\",\"last_from\":\"\",\"last_seen\":2000,"
                            "\"last_session_ms\":0,\"name\":\"Pixel\",\"on_lan\":false,\"path\":null,"
                            "\"path_iface\":null,\"path_label\":null,\"persona\":\"persona text\",\"since_ms\":0,"
                            "\"state\":\"offline\",\"synced\":0,\"total\":0}");
}

TEST_F(PhoneState, SessionAndProgress) {
    open_key();
    add_phone(kDevice, "Pixel", 1000, 2000);
    auto link = app().link_server();
    // The count inside the phase becomes "synced"; total, base and copy_began come from the
    // separate progress map, so both have to be set for a full picture of a copy.
    link->set_phase(kDevice, SessionPhase::syncing(42));
    link->progress.with([](auto& m) { m[kDevice] = velmo_sync::CopyProgress{900, 100, 5555}; });
    link->last_session.with([](auto& m) { m[kDevice] = velmo_sync::LastSession{7777, "127.0.0.1"}; });
    link->apps.with([](auto& m) { m[kDevice] = "messages=1.14.0+3"; });
    Json p = phones()[0];
    EXPECT_EQ(p["state"], "syncing");
    EXPECT_EQ(p["synced"], 42);
    // The start time of the phase is not chosen by the test, so it can only be checked to be
    // there.
    EXPECT_GT(p["since_ms"].get<int64_t>(), 0);
    EXPECT_EQ(p["total"], 900);
    EXPECT_EQ(p["base"], 100);
    EXPECT_EQ(p["copy_began"], 5555);
    EXPECT_EQ(p["last_session_ms"], 7777);
    EXPECT_EQ(p["last_from"], "127.0.0.1");
    EXPECT_EQ(p["path"], "local");
    EXPECT_EQ(p["path_label"], "a cable (adb) or this computer itself");
    EXPECT_EQ(p["path_iface"], "lo");
    EXPECT_EQ(p["apps"], "messages=1.14.0+3");

    // The test does not touch the progress map here, so the phase change alone has to bring both
    // synced and total back to 0.
    link->set_phase(kDevice, SessionPhase::live());
    p = phones()[0];
    EXPECT_EQ(p["state"], "live");
    EXPECT_EQ(p["synced"], 0);
    EXPECT_EQ(p["total"], 0);  // going live drops the progress

    // An IPv6 address matches none of the IPv4 interfaces. The phone then has a path of "unknown"
    // with an empty interface name, which differs from the nulls of a phone with no session.
    link->last_session.with([](auto& m) { m[kDevice] = velmo_sync::LastSession{7777, "fe80::1"}; });
    p = phones()[0];
    EXPECT_EQ(p["path"], "unknown");
    EXPECT_EQ(p["path_label"], "an unknown path");
    EXPECT_EQ(p["path_iface"], "");
}

// The limit is exclusive: an age of 119,999 ms is fresh and one of 120,000 ms is not. Once the
// sighting is stale the address is emptied together with on_lan, so the page never shows an old
// address.
TEST_F(PhoneState, LanSightingIsFreshFor120Seconds) {
    open_key();
    add_phone(kDevice, "Pixel", 1000, 2000);
    sighting(kNow - 119'999, "192.168.1.7");
    EXPECT_EQ(phones()[0]["on_lan"], true);
    EXPECT_EQ(phones()[0]["lan_ip"], "192.168.1.7");
    // This sighting is one millisecond older than the one before it, yet it takes its place under
    // the same id. If the newest time were kept instead, the phone would still count as present.
    sighting(kNow - 120'000, "192.168.1.7");
    EXPECT_EQ(phones()[0]["on_lan"], false);
    EXPECT_EQ(phones()[0]["lan_ip"], "");
    // Yesterday's id still counts while fresh (a sighting just before midnight).
    sighting(kNow - 5'000, "192.168.1.8", -1);
    // Today's id still holds the stale sighting from above, so the lookup has to go on to
    // yesterday's id and must not stop at the first entry it finds.
    EXPECT_EQ(phones()[0]["lan_ip"], "192.168.1.8");
}

// The interface list of a phone's link path comes from the outside `ip` command, which
// must never run while the store is locked: every other request would wait for it.
TEST_F(PhoneState, InterfaceListingRunsOutsideTheStoreLock) {
    VELMOD_LINUX_ONLY("the interface list comes from the ip command, here a sh stand-in");
    using namespace std::chrono_literals;
    velmo_test::TempFolder bin;
    // Once `slow` exists, the stand-in `ip` says it runs and then waits until the test lets it
    // go, or until the test's folder is gone (a late run by another thread would wait for ever).
    const auto flag = bin.path() / "slow", running = bin.path() / "running", release = bin.path() / "release";
    // The script blocks only while `slow` exists and `release` does not. It creates `running`
    // before it waits, which tells the test that the listing has really begun. In the end it
    // prints one line in the format of `ip`, with an interface name no other test uses.
    std::ofstream(bin.path() / "ip") << "#!/bin/sh\nif [ -e '" << flag.string() << "' ]; then touch '"
                                     << running.string() << "'; while [ -e '" << flag.string() << "' ] && [ ! -e '"
                                     << release.string() << "' ]; do sleep 0.01; done; fi\n"
                                     << "echo '2: eth7    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth7'\n";
    std::filesystem::permissions(bin.path() / "ip", std::filesystem::perms(0755));
    const std::string old_path = velmo_platform::process::env("PATH").value_or("");
    velmo_test::set_env("PATH", bin.path().string() + velmo_test::kPathSeparator + old_path);

    open_key();
    add_phone(kDevice, "Pixel", 1000, 2000);
    app().link_server()->last_session.with([](auto& m) { m[kDevice] = velmo_sync::LastSession{7777, "192.168.1.5"}; });
    // The process's list is dropped, so the page's caller runs `ip` itself and waits for it.
    web::forget_interfaces();
    // Created last, so that a listing started by the setup above would not block.
    std::ofstream(flag) << "";

    web::Json state;
    // Builds the document on a thread of its own, as it will hang in `ip` until the release file
    // exists. `state` is written by that thread and read only after the join.
    std::thread page([&] { state = web::state_json(app(), app().link_server(), false, false); });
    // Waits at most 3000 times 10 ms, about 30 seconds, for the script to report that it runs.
    // Trying the lock before that would prove nothing, as the listing might not have started.
    for (int i = 0; i < 3000 && !std::filesystem::exists(running); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(running));
    // While `ip` is held, the store lock is free: another thread takes it. The bound only
    // keeps a fault from hanging the test; `ip` goes on only after the answer.
    std::promise<void> taken;
    // The inner block takes the lock and gives it back before the promise is set, so a ready
    // future means the lock was really obtained. A separate thread is used so that the wait can
    // have a time limit.
    std::thread other([&] {
        { auto store = app().lock_store(); }
        taken.set_value();
    });
    // The answer is kept in a variable and checked only after the threads are joined and PATH is
    // restored, so that a failure still leaves the process in order for the next tests.
    const bool free = taken.get_future().wait_for(60s) == std::future_status::ready;
    // Must come before the joins: the page thread waits for the script, and if the store lock is
    // held the other thread waits for the page thread.
    std::ofstream(release) << "";
    other.join();
    page.join();
    velmo_test::set_env("PATH", old_path);
    web::forget_interfaces();  // the stand-in's list is not left to the suite's next tests
    EXPECT_TRUE(free) << "the store lock was held while the interface list ran";
    EXPECT_EQ(state["phones"][0]["path_iface"], "eth7");
    EXPECT_EQ(state["phones"][0]["path"], "wired");
}

// The table fixes how the "name=version+build" pieces of the apps text are read and which piece
// makes a phone count as ahead.
TEST(PhoneAhead, Table) {
    // Stands in for the comparison with this computer's version: only the exact text "1.15.0" is
    // newer. A stray space or a leftover suffix would make it answer false.
    auto newer = [](std::string_view v) { return v == "1.15.0"; };
    auto phone = [](Json apps) { return Json::array({Json{{"apps", apps}}}); };
    // Build 516 is ahead and 515 is not, although the version text is the same, so the build
    // number after the plus sign is compared first.
    EXPECT_TRUE(web::phone_is_ahead(phone("messages=1.14.0+516"), newer));
    EXPECT_FALSE(web::phone_is_ahead(phone("messages=1.14.0+515"), newer));
    EXPECT_FALSE(web::phone_is_ahead(phone("messages=9.0+12"), newer));  // the build decides alone
    EXPECT_TRUE(web::phone_is_ahead(phone("calls=1.0, messages = 1.15.0 "), newer));
    // "beta" is not a number, so the version part decides. The callback must be given "1.15.0"
    // without the suffix, or it would say no.
    EXPECT_TRUE(web::phone_is_ahead(phone("messages=1.15.0+beta"), newer));
    // A piece without a name and an equals sign is skipped even though its text would be newer,
    // and an empty version counts as not ahead.
    EXPECT_FALSE(web::phone_is_ahead(phone("1.15.0,messages="), newer));
    EXPECT_FALSE(web::phone_is_ahead(phone(5), newer));
    EXPECT_FALSE(web::phone_is_ahead(Json::array({Json::object()}), newer));
    EXPECT_FALSE(web::phone_is_ahead(Json::array(), newer));
    // One phone ahead is enough, wherever it is in the list: the first has nothing newer, the
    // second has build 999.
    EXPECT_TRUE(web::phone_is_ahead(Json::array({Json{{"apps", "a=1.0"}}, Json{{"apps", "b=1.0+999"}}}), newer));
    // The version that decides, as the phone wrote it (trimmed).
    EXPECT_EQ(web::phone_ahead_version(phone("calls=1.0, messages = 1.15.0 "), newer), "1.15.0");
    // The first piece that is ahead wins. "1.0+520" is ahead by its build and stands before
    // "1.15.0", and it is returned with its build suffix.
    EXPECT_EQ(web::phone_ahead_version(phone("calls=1.0+520,messages=1.15.0"), newer), "1.0+520");
    EXPECT_EQ(web::phone_ahead_version(phone("messages=1.14.0+515"), newer), std::nullopt);
}

// Building the state document has a side effect: a phone that is ahead raises a request for an
// update check. The page reads the state again and again, so the request has to be tied to the
// version and not to the read.
TEST_F(PhoneState, APhoneAheadAsksOncePerVersion) {
    open_key();
    add_phone(kDevice, "Pixel", 1000, 2000);
    auto link = app().link_server();
    link->apps.with([](auto& m) { m[kDevice] = "messages=1.14.0+516"; });
    (void)web::state_json(app(), link, false, false);
    EXPECT_TRUE(app().update.pending);
    EXPECT_EQ(app().update.why(), "a phone is ahead");

    app().update.pending = false;  // the update thread took the request and checked
    // The apps text is unchanged, so these three reads find a version that has already been asked
    // about and must leave the flag down.
    for (int i = 0; i < 3; ++i) (void)web::state_json(app(), link, false, false);
    EXPECT_FALSE(app().update.pending);  // the page's next reads ask nothing more

    link->apps.with([](auto& m) { m[kDevice] = "messages=1.14.0+517"; });
    (void)web::state_json(app(), link, false, false);
    EXPECT_TRUE(app().update.pending);  // a version not seen before asks again
}

// The state text is kept while nothing it is made of changes: after every kind of change
// that shows in it, the text is the document built afresh (with the same time).
TEST_F(PhoneState, KeptTextIsTheFreshDocumentAfterEveryChange) {
    // Each case goes through the same two checks: the kept text equals a fresh document, and the
    // change is visible in it. The second is what gives the first its worth, as a change that does
    // not show would pass with an outdated text too.
    open_key();
    auto link = app().link_server();
    // Both lambdas below capture this by reference, so the case that sets it changes what the next
    // check() passes on.
    bool mfa_on = false;
    // Compares the kept text with a newly built document and returns the kept one. The time moves
    // between the two calls, so "now" is copied over before the texts are compared; it must be an
    // integer for that to mean anything.
    auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        const std::string text = web::state_text(app(), link, false, mfa_on);
        Json fresh = web::state_json(app(), link, false, mfa_on);
        Json kept = Json::parse(text);
        EXPECT_TRUE(kept["now"].is_number_integer());
        fresh["now"] = kept["now"];
        EXPECT_EQ(text, web::dump(fresh));
        return kept;
    };
    auto store_exec = [&](const std::string& sql) { ASSERT_TRUE(app().lock_store()->db.exec(sql).ok()) << sql; };
    // Fills the kept text before the first change, so that even the first case has an outdated
    // text to replace.
    const std::string first = web::dump(check("nothing yet"));

    struct Case {
        const char* what;
        std::function<void()> change;
    };
    // The cases build on each other and run in this order. The blocked sender needs the
    // conversation inserted before it, and the session, sighting and persona cases need the phone
    // linked in the first one.
    const Case cases[] = {
        {"a phone linked", [&] { add_phone(kDevice, "Pixel", 1000, 2000); }},
        {"its persona pushed", [&] { ASSERT_TRUE(app().lock_store()->put_pushed(kDevice, "persona", "{}", kNow).ok()); }},
        {"a conversation with unread messages", [&] {
             // Written as plain SQL, so the change reaches the tables without going through the
             // store's own methods.
             store_exec("INSERT INTO threads(id,key,title,last_ts,last_snippet,unread) VALUES(7,'+15550001','',1,'hi',2)");
             store_exec("INSERT INTO thread_members(thread_id,address_norm,address_raw) VALUES(7,'+15550001','+15550001')");
         }},
        {"its sender blocked", [&] { ASSERT_TRUE(app().lock_store()->set_blocked("+15550001", true).ok()); }},
        {"another connection's write", [&] {
             // A second connection to the same database file. The app's own connection has not
             // made this write, so noticing only its own changes would leave the old text in
             // place.
             auto other = velmo_core::Store::open(home() / "replica.db");
             ASSERT_TRUE(other.ok()) << other.error().message;
             ASSERT_TRUE(other->store.put_pushed(kDevice, "persona", R"({"name":"Bo"})", kNow).ok());
         }},
        {"the session", [&] { link->set_phase(kDevice, SessionPhase::syncing(42)); }},
        {"the copy's progress", [&] { link->progress.with([](auto& m) { m[kDevice] = velmo_sync::CopyProgress{900, 100, 5}; }); }},
        {"the last session", [&] { link->last_session.with([](auto& m) { m[kDevice] = velmo_sync::LastSession{7777, "127.0.0.1"}; }); }},
        {"the phone's apps", [&] { link->apps.with([](auto& m) { m[kDevice] = "messages=1.0"; }); }},
        {"a LAN sighting", [&] {
             // Uses the real clock, not kNow: state_text takes no time argument, and a sighting
             // from kNow would be far too old to show.
             const int64_t at = velmo_platform::clock::wall_ms();
             velmo_desktop::discovery::record_sighting(
                 *app().lan, velmo_sync::desktop::lan_id(kDevice, at / 86'400'000), {at, "192.168.1.9"});
         }},
        {"Plus set up and linked", [&] {
             auto& plus = *app().plus;
             plus.config.mailbox = "https://mailbox.invalid";
             plus.config.mailbox_token = "token";
             // The lock ends with this lambda, so plus.mu is free again when check() builds the
             // document.
             std::lock_guard<std::mutex> lock(plus.mu);
             plus.f.link = velmo_desktop::plus::LinkState::Confirmed;
         }},
        {"the change counter", [&] { app().changes->bump(); }},
        {"a pairing offer", [&] { ASSERT_EQ(json_of(dispatch(web::Method::Post, "/api/pair/start")).first, 200); }},
        {"the update's status", [&] { app().update.set_outcome("current"); }},
        {"a newer version", [&] { app().newer_version.with([](auto& v) { v = "9.9.9"; }); }},
        {"trouble with the store", [&] { app().store_trouble.with([](auto& v) { v = "damaged"; }); }},
        {"the phone code set", [&] { mfa_on = true; }},
        {"the key sealed on disk", [&] { std::ofstream(home() / "identity.lock") << "x"; }},
    };
    // Moves along with the loop, so each change is compared with the state just before it and not
    // with the empty start.
    std::string before = first;
    for (const auto& c : cases) {
        c.change();
        Json now = check(c.what);
        Json was = Json::parse(before);
        // The time differs between any two reads. Without evening it out, the comparison below
        // would find a difference even when the change itself does not show.
        was["now"] = now["now"];
        EXPECT_NE(web::dump(now), web::dump(was)) << c.what << ": the change does not show";
        before = web::dump(now);
    }
}

TEST(Pairing, Objects) {
    EXPECT_EQ(web::dump(web::pairing_json({PairingStatus::Idle{}})), R"({"kind":"idle"})");
    // The first field, the link text, does not appear in the expected JSON; the page gets only the
    // typed code, the addresses and the expiry.
    PairingStatus::Waiting w{"velmolink:1:XYZ", "abcd-efgh", {sock::Address::ipv4(10, 0, 0, 5, 443)}, 1234};
    EXPECT_EQ(web::dump(web::pairing_json({w})),
              R"({"addrs":["10.0.0.5:443"],"expires_s":1234,"kind":"waiting","typed":"abcd-efgh"})");
    EXPECT_EQ(web::dump(web::pairing_json({PairingStatus::Confirm{"123456", "Pixel"}})),
              R"({"kind":"confirm","phone":"Pixel","sas":"123456"})");
    EXPECT_EQ(web::dump(web::pairing_json({PairingStatus::Done{"Pixel"}})), R"({"kind":"done","phone":"Pixel"})");
    EXPECT_EQ(web::dump(web::pairing_json({PairingStatus::Failed{"The code expired. Make a new one."}})),
              R"({"kind":"failed","message":"The code expired. Make a new one."})");
    // An IPv6 address keeps its brackets, as its own colons could not be told from the one before
    // the port otherwise.
    EXPECT_EQ(web::addresses_text({*sock::Address::parse("[fd00::1]:5000")}), std::vector<std::string>{"[fd00::1]:5000"});
}

// ---- phone addresses ----

struct FakeNet {
    // An empty value stands for a computer on which no route was found.
    std::optional<sock::Address> route;
    std::vector<Ipv4Interface> interfaces;
    // Counting the calls lets a test prove that a probe was not used, which the resulting
    // addresses alone cannot show.
    int route_calls = 0, listing_calls = 0;
    // Both callbacks hold `this`, so the FakeNet has to outlive the probe made from it. The route
    // comes first and the interface list second.
    web::NetworkProbe probe() {
        return {[this] {
                    ++route_calls;
                    return route;
                },
                [this] {
                    ++listing_calls;
                    return interfaces;
                }};
    }
};

Ipv4Interface iface(std::string name, sock::Ipv4 ip, uint8_t prefix = 24) { return {std::move(name), ip, prefix}; }

std::vector<std::string> texts(const std::vector<sock::Address>& a) { return web::addresses_text(a); }

// Readable advertised addresses are taken as they are: the configured port is added only where
// none is given, and order and duplicates stay. The network is not asked at all, though both
// probes have an answer ready.
TEST(PhoneAddresses, AdvertisedOnly) {
    velmo_desktop::Config c;
    c.port = 443;
    c.advertise = {"10.1.2.3", "[fd00::1]:5000", "10.1.2.3"};
    FakeNet net{sock::Address::ipv4(192, 168, 1, 20, 0), {iface("eth0", {10, 0, 0, 5})}};
    EXPECT_EQ(texts(web::phone_addresses(c, net.probe())),
              (std::vector<std::string>{"10.1.2.3:443", "[fd00::1]:5000", "10.1.2.3:443"}));
    EXPECT_EQ(net.route_calls + net.listing_calls, 0);
}

TEST(PhoneAddresses, UnreadableAdvertiseTriesTheRouteOnly) {
    velmo_desktop::Config c;
    c.port = 443;
    c.advertise = {"my-host.local"};
    FakeNet net{std::nullopt, {iface("eth0", {10, 0, 0, 5})}};
    EXPECT_EQ(texts(web::phone_addresses(c, net.probe())), std::vector<std::string>{"127.0.0.1:443"});
    EXPECT_EQ(net.listing_calls, 0);
}

TEST(PhoneAddresses, RouteThenInterfaces) {
    velmo_desktop::Config c;
    c.port = 47821;
    // The route's address leads, with its port 53000 replaced by the configured one. wlp2s0 has
    // the same address and is not repeated. WG0 has a private address just like enp0s31f6, so it
    // is its name that rules it out, in capitals too.
    FakeNet net{sock::Address::ipv4(192, 168, 1, 20, 53000),
                {iface("lo", {127, 0, 0, 1}, 8), iface("wlp2s0", {192, 168, 1, 20}), iface("docker0", {172, 17, 0, 1}),
                 iface("enp0s31f6", {10, 0, 0, 5}), iface("Tailscale0", {100, 64, 0, 1}), iface("WG0", {10, 9, 0, 1}),
                 iface("eth9", {169, 254, 3, 3})}};
    EXPECT_EQ(texts(web::phone_addresses(c, net.probe())),
              (std::vector<std::string>{"192.168.1.20:47821", "10.0.0.5:47821"}));
}

TEST(PhoneAddresses, AtMostFourAndAFallback) {
    velmo_desktop::Config c;
    c.port = 1;
    FakeNet six{std::nullopt, {}};
    // Six usable interfaces against a limit of four addresses.
    for (uint8_t i = 1; i <= 6; ++i) six.interfaces.push_back(iface("eth" + std::to_string(i), {10, 0, 0, i}));
    EXPECT_EQ(web::phone_addresses(c, six.probe()).size(), 4u);
    // A loopback route with no interfaces still leaves one entry, and it carries the configured
    // port 1, not the route's 5.
    FakeNet none{sock::Address::ipv4(127, 0, 0, 1, 5), {}};
    EXPECT_EQ(texts(web::phone_addresses(c, none.probe())), std::vector<std::string>{"127.0.0.1:1"});
}

// ---- link paths ----

TEST(LinkPaths, Table) {
    // The networks overlap on purpose: eth0's /8 contains wlan0's /24, and "a" and "b" share one
    // /24. This makes the table show which interface wins.
    const std::vector<Ipv4Interface> ifs = {
        iface("lo", {127, 0, 0, 1}, 8),        iface("enp3s0", {192, 168, 43, 5}), iface("eth0", {10, 0, 0, 1}, 8),
        iface("wlan0", {10, 0, 0, 2}, 24),     iface("rndis0", {10, 42, 0, 1}),   iface("bnep0", {10, 43, 0, 1}),
        iface("ppp0", {10, 44, 0, 1}),         iface("a", {172, 16, 5, 1}),       iface("b", {172, 16, 5, 2}),
        iface("Wireless-x", {172, 20, 0, 1}),
    };
    struct Case {
        const char* addr;
        LinkPath path;
    };
    const Case cases[] = {
        {"127.0.0.1", {"local", "a cable (adb) or this computer itself", "lo"}},
        {" [127.0.0.9]:5 ", {"local", "a cable (adb) or this computer itself", "lo"}},
        {"fe80::1", {"unknown", "an unknown path", ""}},
        {"phone.local", {"unknown", "an unknown path", ""}},
        {"192.168.43.20", {"wifi", "Wi-Fi", "enp3s0"}},
        {"10.0.0.7", {"wifi", "Wi-Fi", "wlan0"}},
        {"10.0.1.7", {"wired", "a wired network", "eth0"}},
        {"10.42.0.9", {"usb", "USB tethering", "rndis0"}},
        {"10.43.0.9", {"bluetooth", "Bluetooth tethering", "bnep0"}},
        {"10.44.0.9", {"network", "the network", "ppp0"}},
        {"172.16.5.9", {"network", "the network", "b"}},
        {"172.20.0.9", {"wifi", "Wi-Fi", "Wireless-x"}},
        {"192.168.44.9", {"bluetooth", "Bluetooth tethering", ""}},
        {"192.168.1.9", {"network", "the network", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(web::link_path_with(c.addr, ifs), c.path) << c.addr;
    // With no interfaces at all, the 192.168.42 network is still enough to name USB tethering;
    // only the interface name stays empty.
    EXPECT_EQ(web::link_path_with("192.168.42.3", {}), (LinkPath{"usb", "USB tethering", ""}));
}

}  // namespace
