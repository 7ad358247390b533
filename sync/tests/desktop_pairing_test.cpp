// Pairing: offers and their status, the handshake keyed by the typed code, the
// confirmation on both devices, and saving the phone with or without a session key.
#include <gtest/gtest.h>

#include <atomic>

#include "sync/tests/link_fixture.hpp"

namespace velmo_sync::test {
namespace {

using Kind = LinkError::Kind;

// Decodes a typed code back into its secret, as a phone does.
std::array<uint8_t, 16> secret_of(std::string code) {
    code.erase(std::remove(code.begin(), code.end(), '-'), code.end());
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::array<uint8_t, 16> out{};
    uint32_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    for (char c : code) {
        acc = (acc << 5) | static_cast<uint32_t>(alphabet.find(c));
        bits += 5;
        if (bits >= 8 && n < out.size()) {
            bits -= 8;
            out[n++] = static_cast<uint8_t>(acc >> bits);
        }
    }
    return out;
}

// The offer a new code gives (a failure when it gives another status).
PairingStatus::Waiting offer_of(const PairingStatus& status) {
    const auto* w = status.get<PairingStatus::Waiting>();
    EXPECT_TRUE(w) << status.word();
    return w ? *w : PairingStatus::Waiting{};
}

class Pairing : public LinkTest {
public:
    Phone phone;
    void TearDown() override {
        phone.close();
        LinkTest::TearDown();
    }

    // The phone's side: handshake with the code's secret, then the Hello exchange.
    LinkStatus begin(const std::string& code, uint32_t caps = 31, std::string name = "Ann's phone") {
        if (listener == sock::kInvalid) listen();
        if (!phone.connect(port)) return LinkError::closed();
        phone.mode('P');
        VELMO_TRY(phone.handshake(noise::kXXpsk3, std::nullopt, noise::pairing_psk(secret_of(code))));
        VELMO_TRY(phone.send(Msg::Hello{1, phone.device, name, "", caps}));
        auto hello = phone.recv();
        if (!hello) return std::move(hello).error();
        if (!hello->get<Msg::Hello>() || hello->get<Msg::Hello>()->device != ls->device_id)
            return LinkError::protocol("bad hello");
        return {};
    }
    bool status_is(std::string_view word) {
        return eventually([&] { return ls->pairing_status().word() == word; });
    }
    // Pairs with both sides saying yes; the desktop's Confirm.
    std::optional<bool> pair(uint32_t caps) {
        auto w = offer_of(ls->start_pairing({loopback(port)}));
        if (!begin(w.code, caps).ok() || !status_is("confirm")) return std::nullopt;
        if (!phone.send(Msg::Confirm{true})) return std::nullopt;
        ls->answer_pairing(true);
        auto c = phone.recv_kind<Msg::Confirm>();
        if (!c) return std::nullopt;
        status_is("done");
        return c->ok;
    }
    std::string stored_psk() { return qt("SELECT psk FROM sync_peers WHERE device='" + phone.device + "'"); }
};

TEST_F(Pairing, BothDevicesConfirmTheSameCodeAndThePhoneIsSaved) {
    listen();
    auto w = offer_of(ls->start_pairing({loopback(port)}));
    EXPECT_EQ(w.text.rfind("velmolink:1:", 0), 0u);
    EXPECT_EQ(w.code.size(), 32u);
    EXPECT_EQ(ls->pairing_status().word(), "waiting");
    ASSERT_TRUE(begin(w.code, 31, "Ann\n's phone").ok());
    ASSERT_TRUE(status_is("confirm"));
    const auto status = ls->pairing_status();
    auto confirm = status.get<PairingStatus::Confirm>();
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->code, noise::confirmation_code(phone.hash));
    EXPECT_EQ(confirm->name, "Ann's phone");
    ASSERT_TRUE(phone.send(Msg::Confirm{true}));
    ls->answer_pairing(true);
    auto c = phone.recv_kind<Msg::Confirm>();
    ASSERT_TRUE(c && c->ok);
    ASSERT_TRUE(status_is("done"));
    EXPECT_EQ(ls->pairing_status().get<PairingStatus::Done>()->name, "Ann's phone");
    EXPECT_EQ(qt("SELECT name FROM sync_peers"), "Ann's phone");
    EXPECT_EQ(qt("SELECT public_key FROM sync_peers"), to_hex(phone.key.public_key));
    EXPECT_EQ(stored_psk(), to_hex(noise::session_psk(secret_of(w.code), phone.hash)));
    EXPECT_EQ(events_of<LinkEvent::Changed>().size(), 2u);  // the comparison, then the saved phone
    // The code is used up.
    Phone second;
    ASSERT_TRUE(second.connect(port));
    second.mode('P');
    EXPECT_FALSE(second.handshake(noise::kXXpsk3, std::nullopt, noise::pairing_psk(secret_of(w.code))).ok());

    // The saved phone reconnects with its session key.
    Phone again;
    again.key = phone.key;
    again.device = phone.device;
    ASSERT_TRUE(again.session(port, server_key.public_key, noise::session_psk(secret_of(w.code), phone.hash)).ok());
    EXPECT_TRUE(again.open());
}

TEST_F(Pairing, ThePhoneIsSavedBeforeItHearsTheYesAndCanReconnectAtOnce) {
    listen();
    auto w = offer_of(ls->start_pairing({loopback(port)}));
    ASSERT_TRUE(begin(w.code).ok());
    ASSERT_TRUE(status_is("confirm"));
    ASSERT_TRUE(phone.send(Msg::Confirm{true}));
    // The store is held while the two yeses meet, so a yes sent ahead of the save would
    // reach the phone while the store is still held.
    std::atomic<bool> held{true};
    std::atomic<bool> heard_while_held{false};
    auto heard = std::async(std::launch::async, [&] {
        auto c = phone.recv_kind<Msg::Confirm>();
        heard_while_held = held.load();
        return c;
    });
    {
        auto access = shared->lock();
        ls->answer_pairing(true);
        (void)heard.wait_for(1s);
        held = false;
    }
    auto c = heard.get();
    ASSERT_TRUE(c && c->ok);
    EXPECT_FALSE(heard_while_held) << "the yes went out before the phone was saved";
    // The phone reconnects the moment it has the yes, its pairing connection still open.
    Phone again;
    again.key = phone.key;
    again.device = phone.device;
    ASSERT_TRUE(again.session(port, server_key.public_key, noise::session_psk(secret_of(w.code), phone.hash)).ok());
    EXPECT_TRUE(again.open());
    EXPECT_TRUE(status_is("done"));
}

TEST_F(Pairing, WithoutResumeNoSessionKeyAndAnOlderOneGoes) {
    listen();
    ASSERT_EQ(pair(31), true);
    ASSERT_EQ(stored_psk().size(), 64u);
    phone.close();
    ASSERT_EQ(pair(15), true);
    EXPECT_EQ(stored_psk(), "") << "an old session key would refuse the phone's mode S";
    Phone again;
    again.key = phone.key;
    again.device = phone.device;
    ASSERT_TRUE(again.session(port, server_key.public_key).ok());
    EXPECT_TRUE(again.open());
}

// Three wrong codes from one address: that address is refused, even with the right code,
// until a new code is made; the code stays on show for every other address.
TEST_F(Pairing, ThreeWrongCodesRefuseThatAddressUntilANewCode) {
    listen();
    auto w = offer_of(ls->start_pairing({}));
    std::string wrong = w.code;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(begin(wrong).ok());
        phone.close();
    }
    ASSERT_TRUE(eventually([&] { return ls->connections.load() == 0; }));
    EXPECT_EQ(ls->pairing_status().word(), "waiting");
    EXPECT_EQ(ls->pairing.with([](PairingState& p) { return p.failures; }),
              (std::map<std::string, uint32_t>{{"127.0.0.1", 3}}));
    // Refused before any handshake work: the computer answers nothing.
    ASSERT_TRUE(phone.connect(port));
    phone.mode('P');
    EXPECT_FALSE(phone.handshake(noise::kXXpsk3, std::nullopt, noise::pairing_psk(secret_of(w.code))).ok());
    phone.close();
    EXPECT_EQ(ls->pairing_status().word(), "waiting");
    auto fresh = offer_of(ls->start_pairing({}));
    ASSERT_TRUE(begin(fresh.code).ok());
    EXPECT_TRUE(status_is("confirm"));
}

// Connections that never bring a first handshake message are no attempt at the code:
// any number of them leave the offer on show.
TEST_F(Pairing, JunkIsNoWrongAttempt) {
    listen();
    auto w = offer_of(ls->start_pairing({}));
    const std::string http = "GET / HTTP/1.1\r\n\r\n";
    const std::vector<uint8_t> short_frame = {0, 3, 1, 2, 3};
    for (int i = 0; i < 2; ++i) {
        Phone junk;
        ASSERT_TRUE(junk.connect(port));
        junk.mode('P');
        junk.close();  // closed before any frame
        ASSERT_TRUE(junk.connect(port));
        junk.mode('P');
        junk.raw(std::span(reinterpret_cast<const uint8_t*>(http.data()), http.size()));
        EXPECT_TRUE(junk.closed_by_server());
        ASSERT_TRUE(junk.connect(port));
        junk.mode('P');
        junk.raw(short_frame);  // too short to be a handshake message
        EXPECT_TRUE(junk.closed_by_server());
    }
    ASSERT_TRUE(eventually([&] { return ls->connections.load() == 0; }));
    EXPECT_TRUE(ls->pairing.with([](PairingState& p) { return p.failures.empty(); }));
    EXPECT_EQ(ls->pairing_status().word(), "waiting");
    ASSERT_TRUE(begin(w.code).ok());
    EXPECT_TRUE(status_is("confirm"));
}

TEST_F(Pairing, AnExpiredOfferIsRefused) {
    TestListener tl;
    auto w = offer_of(ls->start_pairing({}));
    ls->pairing.with([](PairingState& p) { p.offer->expires -= 121; });
    ASSERT_TRUE(phone.connect(tl.port));
    auto served = serve_one(tl.fd);
    phone.mode('P');
    auto r = served.result.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::PairingExpired);
    EXPECT_EQ(r.error().text(), "pairing code expired");
    ls->pairing.with([](PairingState& p) { std::get<PairingStatus::Waiting>(p.status.value).expires -= 121; });
    EXPECT_EQ(ls->pairing_status().get<PairingStatus::Failed>()->message, "The code expired. Make a new one.");
}

TEST_F(Pairing, NotConfirmedOnBothDevices) {
    struct Case {
        const char* name;
        bool user;
        bool phone_says;
    };
    listen();
    for (const Case c : {Case{"user says no", false, true}, Case{"phone says no", true, false}}) {
        auto w = offer_of(ls->start_pairing({}));
        ASSERT_TRUE(begin(w.code).ok()) << c.name;
        ASSERT_TRUE(status_is("confirm"));
        ASSERT_TRUE(phone.send(Msg::Confirm{c.phone_says}));
        ls->answer_pairing(c.user);
        auto confirm = phone.recv_kind<Msg::Confirm>();
        ASSERT_TRUE(confirm) << c.name;
        EXPECT_EQ(confirm->ok, c.user) << c.name;
        ASSERT_TRUE(status_is("failed")) << c.name;
        EXPECT_EQ(ls->pairing_status().get<PairingStatus::Failed>()->message,
                  "The codes were not confirmed on both devices.");
        EXPECT_EQ(q("SELECT COUNT(*) FROM sync_peers"), 0) << c.name;
        phone.close();
    }
}

// The comparison and a failure are changes the page hears of, as the saved phone is.
TEST_F(Pairing, TheComparisonAndAFailureAreChanges) {
    listen();
    auto w = offer_of(ls->start_pairing({}));
    take_events();
    ASSERT_TRUE(begin(w.code).ok());
    ASSERT_TRUE(status_is("confirm"));
    EXPECT_TRUE(eventually([&] { return !events_of<LinkEvent::Changed>().empty(); }));
    take_events();
    ASSERT_TRUE(phone.send(Msg::Confirm{false}));
    ls->answer_pairing(true);
    ASSERT_TRUE(status_is("failed"));
    EXPECT_TRUE(eventually([&] { return !events_of<LinkEvent::Changed>().empty(); }));
}

// A new code asked for while a phone is at the comparison (the page renews its code on
// a timer) leaves the comparison as it is: the answer is the comparison, and the pairing
// goes on to the end. After it, a new code is made as before.
TEST_F(Pairing, ANewCodeAskedForDuringTheComparisonKeepsIt) {
    listen();
    auto w = offer_of(ls->start_pairing({}));
    ASSERT_TRUE(begin(w.code).ok());
    ASSERT_TRUE(status_is("confirm"));
    const PairingStatus shown = ls->pairing_status();
    const PairingStatus again = ls->start_pairing({});
    EXPECT_EQ(again.word(), "confirm");
    EXPECT_TRUE(again == shown);
    EXPECT_TRUE(ls->pairing_status() == shown);
    ASSERT_TRUE(phone.send(Msg::Confirm{true}));
    ls->answer_pairing(true);
    auto c = phone.recv_kind<Msg::Confirm>();
    ASSERT_TRUE(c && c->ok);
    ASSERT_TRUE(status_is("done"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_peers"), 1);
    EXPECT_EQ(ls->start_pairing({}).word(), "waiting");
}

// A comparison ended by the user's no or by a cancel, and at once a new code asked for
// (the wizard does so straight after its No): a new code comes, never the comparison
// that was ended, and the old connection's end leaves the new code on show.
TEST_F(Pairing, ANewCodeAfterAnEndedComparisonIsANewCode) {
    struct Case {
        const char* name;
        void (*end)(LinkServer&);
    };
    listen();
    for (const Case c : {Case{"the user's no", [](LinkServer& l) { l.answer_pairing(false); }},
                         Case{"cancel", [](LinkServer& l) { l.cancel_pairing(); }}}) {
        auto w = offer_of(ls->start_pairing({}));
        ASSERT_TRUE(begin(w.code).ok()) << c.name;
        ASSERT_TRUE(status_is("confirm")) << c.name;
        c.end(*ls);
        const PairingStatus next = ls->start_pairing({});
        ASSERT_EQ(next.word(), "waiting") << c.name;
        auto confirm = phone.recv_kind<Msg::Confirm>();
        ASSERT_TRUE(confirm) << c.name;
        EXPECT_FALSE(confirm->ok) << c.name;
        EXPECT_TRUE(phone.closed_by_server()) << c.name;
        phone.close();
        ASSERT_TRUE(eventually([&] { return ls->connections.load() == 0; })) << c.name;
        EXPECT_TRUE(ls->pairing_status() == next) << c.name;
        EXPECT_EQ(q("SELECT COUNT(*) FROM sync_peers"), 0) << c.name;
    }
}

// A yes that comes after the comparison ended is not taken, and says so; while the
// comparison goes on the first answer is taken and a later one stands by it.
TEST_F(Pairing, AYesAfterTheComparisonEndedIsNotTaken) {
    struct Case {
        const char* name;
        void (*end)(Pairing&);
    };
    listen();
    for (const Case c : {Case{"the phone's no",
                              [](Pairing& t) {
                                  ASSERT_TRUE(t.phone.send(Msg::Confirm{false}));
                                  ASSERT_TRUE(t.status_is("failed"));
                              }},
                         Case{"the user's no", [](Pairing& t) { EXPECT_TRUE(t.ls->answer_pairing(false)); }},
                         Case{"cancel", [](Pairing& t) { t.ls->cancel_pairing(); }}}) {
        auto w = offer_of(ls->start_pairing({}));
        ASSERT_TRUE(begin(w.code).ok()) << c.name;
        ASSERT_TRUE(status_is("confirm")) << c.name;
        c.end(*this);
        EXPECT_FALSE(ls->answer_pairing(true)) << c.name;
        EXPECT_NE(ls->pairing_status().word(), "confirm") << c.name;
        phone.close();
        ASSERT_TRUE(eventually([&] { return ls->connections.load() == 0; })) << c.name;
        EXPECT_EQ(q("SELECT COUNT(*) FROM sync_peers"), 0) << c.name;
    }
    auto w = offer_of(ls->start_pairing({}));
    ASSERT_TRUE(begin(w.code).ok());
    ASSERT_TRUE(status_is("confirm"));
    EXPECT_TRUE(ls->answer_pairing(true));
    EXPECT_TRUE(ls->answer_pairing(false)) << "the first answer stands";
    EXPECT_EQ(ls->start_pairing({}).word(), "confirm");
    ASSERT_TRUE(phone.send(Msg::Confirm{true}));
    auto confirm = phone.recv_kind<Msg::Confirm>();
    ASSERT_TRUE(confirm && confirm->ok);
    EXPECT_TRUE(status_is("done"));
}

TEST_F(Pairing, CancelAnswersNo) {
    listen();
    auto w = offer_of(ls->start_pairing({}));
    ASSERT_TRUE(begin(w.code).ok());
    ASSERT_TRUE(status_is("confirm"));
    ls->cancel_pairing();
    auto c = phone.recv_kind<Msg::Confirm>();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->ok);
    EXPECT_EQ(ls->pairing_status().word(), "idle");
}

}  // namespace
}  // namespace velmo_sync::test
