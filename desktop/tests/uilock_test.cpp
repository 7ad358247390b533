// The page lock (PIN file, idle minutes, PIN back-off, unlock nonces, requests pushed
// by phones) and the phone-code check.
#include "desktop/uilock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "desktop/tests/temp_folder.hpp"
#include "sync/noise.hpp"
#include "sync/onetime.hpp"
#include "sync/shared.hpp"

namespace uilock = velmo_desktop::uilock;
namespace lock = velmo_desktop::lock;
using uilock::UiLock;

namespace {

// These are 32 and 64 hex digits, that is 16 and 32 bytes. The digits are lower case because the
// tests compare them with to_hex output as well as using them as file content.
const std::string kSalt = "000102030405060708090a0b0c0d0e0f";
const std::string kHash = "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f";
constexpr velmo_core::crypto::Argon2Params kCheapSeal{1, 8, 1};  // keeps the back-off tables quick

// Turns a result into one string, so a single comparison checks both the outcome and the exact
// message, and a failing test prints the message.
std::string text(const velmo_core::Status& s) { return s.ok() ? "ok" : s.error().message; }

// Each call to load() builds a new lock from the test's folder, so a second call stands for a
// restart: only what reached the files carries over. The cheap cost is set on each of these locks
// because a PIN hashed at one cost can only be matched at the same cost.
class PageLock : public velmo_test::TempFolderTest {
protected:
    std::unique_ptr<UiLock> load() {
        auto l = std::make_unique<UiLock>();
        l->load(dir());
        l->kdf = kCheapSeal;
        return l;
    }
};

}  // namespace

TEST_F(PageLock, PinFileTable) {
    const std::string line = "velmod-pin-1 " + kSalt + " " + kHash;
    // The three fields may be separated by a space, a tab or a run of tabs, and a trailing LF or
    // CRLF is ignored.
    const std::string good[] = {line, line + "\n", "velmod-pin-1\t" + kSalt + "\t\t" + kHash + "\r\n"};
    for (const auto& t : good) {
        put("uilock.pin", t);
        auto l = load();
        EXPECT_TRUE(l->has_pin()) << t;
        EXPECT_EQ(velmo_sync::to_hex(l->pin.salt), kSalt);
        EXPECT_EQ(velmo_sync::to_hex(l->pin.hash), kHash);
    }
    // In order: a fourth word, another tag, a salt of 31 digits, a hash of 63 digits, a salt with
    // two characters that are not hex, and an empty file. Each of them loads as no PIN at all.
    const std::string bad[] = {
        line + " more", "velmod-pin-2 " + kSalt + " " + kHash, "velmod-pin-1 " + kSalt.substr(1) + " " + kHash,
        "velmod-pin-1 " + kSalt + " " + kHash.substr(1), "velmod-pin-1 " + kSalt + "zz " + kHash, "",
    };
    for (const auto& t : bad) {
        put("uilock.pin", t);
        EXPECT_FALSE(load()->has_pin()) << t;
    }
    std::filesystem::remove(dir() / "uilock.pin");
    EXPECT_FALSE(load()->has_pin());
    // Upper-case digits give the same bytes as lower-case ones. One byte more than 16 is refused,
    // not cut off.
    EXPECT_EQ(uilock::parse_hex16("000102030405060708090A0B0C0D0E0F"), uilock::parse_hex16(kSalt));
    EXPECT_FALSE(uilock::parse_hex16(kSalt + "00"));
}

TEST_F(PageLock, IdleMinutesFileTable) {
    // Surrounding blanks and one leading plus are accepted. A number above 1440 becomes 1440, even
    // one too large for 64 bits, while text that is not a plain number gives 0.
    struct Case {
        std::string in;
        uint32_t minutes;
    } cases[] = {{"15", 15}, {" +15 \n", 15}, {"2000", 1440}, {"99999999999999999999", 1440}, {"1440", 1440},
                 {"-5", 0},  {"12a", 0},      {"", 0},       {"+", 0},                      {"1 2", 0}};
    for (const auto& c : cases) {
        put("uilock.cfg", c.in);
        EXPECT_EQ(load()->idle_minutes.load(), c.minutes) << c.in;
    }
    std::filesystem::remove(dir() / "uilock.cfg");
    EXPECT_EQ(load()->idle_minutes.load(), 0u);

    auto l = load();
    ASSERT_TRUE(l->set_idle_minutes(30).ok());
    EXPECT_EQ(get("uilock.cfg"), "30");
    expect_mode("uilock.cfg", 0600u);
    EXPECT_EQ(load()->idle_minutes.load(), 30u);
    // A folder that does not exist makes the write fail. The value in memory must then stay at 30,
    // so that it still agrees with the last one saved.
    l->folder = dir() / "missing";
    EXPECT_FALSE(l->set_idle_minutes(5).ok());
    EXPECT_EQ(l->idle_minutes.load(), 30u);
}

TEST_F(PageLock, SetPin) {
    auto l = load();
    EXPECT_EQ(text(l->set_pin("abc")), "The PIN needs at least 4 characters.");
    EXPECT_FALSE(l->has_pin());
    ASSERT_EQ(text(l->set_pin("\U0001F600\U0001F601\U0001F602\U0001F603")), "ok");  // 4 characters, 16 bytes
    EXPECT_TRUE(l->has_pin());
    std::string file = get("uilock.pin");
    // The 12-character tag, a space, 32 salt digits, a space and 64 hash digits make 110 bytes,
    // with no newline at the end.
    EXPECT_EQ(file.size(), 12u + 1 + 32 + 1 + 64);
    EXPECT_EQ(file.rfind("velmod-pin-1 ", 0), 0u);
    expect_mode("uilock.pin", 0600u);

    auto again = load();
    EXPECT_TRUE(again->has_pin());
    EXPECT_EQ(text(again->check_pin("\U0001F600\U0001F601\U0001F602\U0001F603", 1000)), "ok");

    // A failed write keeps the PIN in force.
    l->folder = dir() / "missing";
    // The new PIN is long enough, so only the write can fail here. The message is compared by its
    // beginning, since the rest comes from the system error.
    auto r = l->set_pin("9999");
    EXPECT_EQ(r.error().message.rfind("The PIN could not be saved: ", 0), 0u);
    EXPECT_EQ(text(l->check_pin("\U0001F600\U0001F601\U0001F602\U0001F603", 1000)), "ok");

    // The folder is put back first, so that remove_pin acts on the file saved earlier. A check
    // made with no PIN set is answered without counting a failure.
    l->folder = dir();
    l->remove_pin();
    EXPECT_FALSE(l->has_pin());
    EXPECT_FALSE(has("uilock.pin"));
    EXPECT_EQ(text(l->check_pin("anything", 1000)), "There is no PIN. Unlock with the phone.");
    EXPECT_EQ(l->tries.failures, 0u);
}

// The PIN hash has the seal's Argon2id parameters: a record made by an independent
// implementation opens with its PIN.
TEST_F(PageLock, PinHashKnownAnswer) {
    put("uilock.pin", "velmod-pin-1 " + kSalt + " 0d1a3c6523c8f06e4e0af9c515aa5b5448cfebd6838f2d52c3d8b6ef8ddc3c2e");
    UiLock l;  // the real cost
    l.load(dir());
    // Set directly, because the check must be seen to open the page as well as accept the PIN.
    l.locked = true;
    EXPECT_EQ(text(l.check_pin("correct horse battery staple", 1000)), "ok");
    EXPECT_FALSE(l.locked);
}

// Wrong PINs in a row on an injected clock.
TEST_F(PageLock, PinBackoffTable) {
    auto l = load();
    ASSERT_TRUE(l->set_pin("2468").ok());
    ASSERT_TRUE(l->lock_now(false));
    int64_t now = 10'000'000;
    EXPECT_EQ(text(l->check_pin("1111", now)), "That PIN is not right.");
    EXPECT_EQ(l->wait_seconds(now), 0);
    EXPECT_EQ(text(l->check_pin("1111", now)), "That PIN is not right.");
    EXPECT_EQ(l->wait_seconds(now), 0);
    EXPECT_EQ(text(l->check_pin("1111", now)), "That PIN is not right.");
    EXPECT_EQ(l->wait_seconds(now), 30);
    // Ten seconds later a try is refused (even the right PIN) and counts nothing.
    EXPECT_EQ(text(l->check_pin("2468", now + 10'000)), "Too many wrong tries. Wait 20 seconds.");
    // 19,999 ms are left, and the wait is rounded up to 20 seconds, so the text never promises too
    // short a wait.
    EXPECT_EQ(text(l->check_pin("2468", now + 10'001)), "Too many wrong tries. Wait 20 seconds.");  // part second
    EXPECT_EQ(l->tries.failures, 3u);
    EXPECT_TRUE(l->locked);
    // The wait ends exactly at 30,000 ms, with that moment included. Success also sets the failure
    // count back to 0, which is why the table below starts again with two free tries.
    EXPECT_EQ(text(l->check_pin("2468", now + 30'000)), "ok");
    EXPECT_FALSE(l->locked);
    EXPECT_EQ(l->tries.failures, 0u);
    EXPECT_EQ(l->wait_seconds(now + 30'000), 0);

    // The wait after each failure in a row: none for the first two, 30 seconds for the third, then
    // double each time. The ninth gives 1920; the tenth would give 3840 but is held at 3600.
    const int64_t waits[] = {0, 0, 30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
    for (int64_t w : waits) {
        EXPECT_EQ(text(l->check_pin("1111", now)), "That PIN is not right.");
        EXPECT_EQ(l->wait_seconds(now), w);
        // Moves the clock to the very moment the wait ends. Any earlier and the next try would be
        // refused uncounted, and the table would stop advancing.
        now += w * 1000;
    }
}

// One PIN check at a time: a check that arrives while another runs is refused with
// the wait text and counts nothing (and costs no 64 MiB derivation).
TEST_F(PageLock, OnePinCheckAtATime) {
    auto l = load();
    ASSERT_TRUE(l->set_pin("2468").ok());
    {
        // Index 0 means the try was admitted. It occupies the only place until it goes out of
        // scope at the end of this block, after which the right PIN is accepted again.
        auto running = lock::begin_try(l->tries, 1000);
        ASSERT_EQ(running.index(), 0u);
        EXPECT_EQ(text(l->check_pin("2468", 1000)), "Too many wrong tries. Wait 1 seconds.");
        EXPECT_EQ(text(l->check_pin("1111", 1000)), "Too many wrong tries. Wait 1 seconds.");
        EXPECT_EQ(l->tries.failures, 0u);
    }
    EXPECT_EQ(text(l->check_pin("2468", 1000)), "ok");
}

TEST_F(PageLock, LockNeedsAWayBackIn) {
    auto l = load();
    // With no PIN set, the argument alone decides whether the page may lock. Once a PIN exists,
    // false is enough.
    EXPECT_FALSE(l->lock_now(false));
    EXPECT_FALSE(l->locked);
    EXPECT_TRUE(l->lock_now(true));
    EXPECT_TRUE(l->locked);
    l->locked = false;
    ASSERT_TRUE(l->set_pin("2468").ok());
    EXPECT_TRUE(l->lock_now(false));
}

TEST_F(PageLock, UnlockNonces) {
    auto l = load();
    const int64_t now = 5'000'000;
    std::string first = l->new_unlock_nonce(now);
    std::string second = l->new_unlock_nonce(now);
    ASSERT_EQ(second.size(), 32u);
    EXPECT_NE(first, second);
    l->locked = true;
    // Refused attempts must not use up the valid nonce: after this one and the malformed one
    // below, the second nonce still opens the page.
    EXPECT_FALSE(l->redeem_unlock_nonce(first, now));  // replaced by the second
    EXPECT_FALSE(l->redeem_unlock_nonce("zz", now));
    EXPECT_TRUE(l->locked);
    EXPECT_TRUE(l->redeem_unlock_nonce(" " + second + "\n", now + 90'000));  // the last moment
    EXPECT_FALSE(l->locked);
    l->locked = true;
    // The time is well inside the 90 seconds, so only the earlier use can be the reason for the
    // refusal.
    EXPECT_FALSE(l->redeem_unlock_nonce(second, now));  // used once only
    EXPECT_TRUE(l->locked);

    std::string late = l->new_unlock_nonce(now);
    // One millisecond past the lifetime: 90,000 ms is still accepted, 90,001 is not.
    EXPECT_FALSE(l->redeem_unlock_nonce(late, now + 90'001));
    EXPECT_TRUE(l->locked);

    // The text carries only the first 16 hex digits of the key, its first 8 bytes, followed by the
    // whole nonce.
    auto key = *velmo_sync::parse_key_hex("65666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384");
    EXPECT_EQ(uilock::unlock_qr_text(key, late), "velmounlock:1:65666768696a6b6c:" + late);
}

// Page-lock requests as a linked phone pushes them; true means the change counter moves.
TEST_F(PageLock, PhoneRequests) {
    auto l = load();
    const int64_t now = 1'000'000;
    l->locked = true;
    ASSERT_TRUE(l->set_pin("2468").ok());
    // Three wrong PINs start the 30 second wait, so the unlock below shows that a phone's nonce is
    // honoured while PIN tries are still held back.
    for (int i = 0; i < 3; ++i) (void)l->check_pin("0000", now);
    ASSERT_GT(l->wait_seconds(now), 0);

    // The right length, but no nonce has been issued yet.
    EXPECT_FALSE(l->apply_phone_request("unlock", std::string(32, '0'), now));
    std::string nonce = l->new_unlock_nonce(now);
    EXPECT_TRUE(l->apply_phone_request("unlock", nonce, now + 1000));
    EXPECT_FALSE(l->locked);
    EXPECT_EQ(l->wait_seconds(now), 0);  // the PIN failures are cleared too
    EXPECT_EQ(l->tries.failures, 0u);

    // The rows run in order on one lock, so idle carries over: 5000 is held at 1440, 10 replaces
    // it, and the negative, fractional and quoted values leave 10 standing. Any text that parses
    // as JSON returns true even if it changes nothing; only unparsable text returns false.
    struct Case {
        std::string arg;
        bool bump;
        uint32_t idle;
        bool locked;
    } cfgs[] = {
        {R"({"idle_min": 5000})", true, 1440, false}, {R"({"idle_min": 10})", true, 10, false},
        {R"({"idle_min": -5})", true, 10, false},     {R"({"idle_min": 2.5})", true, 10, false},
        {R"({"idle_min": "7"})", true, 10, false},    {R"([1, 2])", true, 10, false},
        {R"({"lock": false})", true, 10, false},      {"not json", false, 10, false},
        {R"({"lock": true, "idle_min": 0})", true, 0, true},
    };
    for (const auto& c : cfgs) {
        EXPECT_EQ(l->apply_phone_request("lockcfg", c.arg, now), c.bump) << c.arg;
        EXPECT_EQ(l->idle_minutes.load(), c.idle) << c.arg;
        EXPECT_EQ(l->locked.load(), c.locked) << c.arg;
    }
    // {"lock": false} does not unlock a locked page.
    EXPECT_TRUE(l->apply_phone_request("lockcfg", R"({"lock": false})", now));
    EXPECT_TRUE(l->locked);

    EXPECT_FALSE(l->apply_phone_request("setpin", "12", now));
    EXPECT_TRUE(l->apply_phone_request("setpin", "1357", now));
    // The page is still locked by the last table row, and the PIN that now counts is the one the
    // phone set, not 2468.
    EXPECT_EQ(text(l->check_pin("1357", now)), "ok");
    EXPECT_FALSE(l->apply_phone_request("wipe", "", now));
}

// ---- The phone-code check ----

namespace {

struct Phones {
    lock::KeyPair desktop = *velmo_sync::noise::generate_keypair();
    lock::KeyPair phone = *velmo_sync::noise::generate_keypair();
    // The peer with an unreadable key comes first, so a check succeeds only if it passes over that
    // entry and goes on to the next.
    std::vector<velmo_core::sync::SyncPeer> peers() const {
        velmo_core::sync::SyncPeer broken, good;
        broken.device = "broken";
        broken.public_key = "not a key";
        good.device = "phone";
        good.public_key = velmo_sync::to_hex(phone.public_key);
        return {broken, good};
    }
    // The code the phone shows at a time, worked out on the phone's side.
    std::string code_at(int64_t now_ms) const {
        // The phone combines its private key with the desktop's public key, and the desktop does
        // the reverse. Both arrive at the same secret, so the code itself is never sent between
        // them.
        auto key = velmo_sync::code_key(phone.private_key, desktop.public_key);
        // The counter is the number of whole 30 second steps: 1,700,000,000,000 ms gives step
        // 56,666,666.
        return velmo_sync::one_time_code(*key, static_cast<uint64_t>(now_ms / 1000 / 30));
    }
};

}  // namespace

TEST(PhoneCode, CheckAndBackoff) {
    Phones p;
    lock::TryBackoff tries;
    auto peers = [&] { return p.peers(); };
    auto check = [&](std::string_view code, int64_t now) {
        return text(uilock::check_phone_code(tries, &p.desktop, peers, code, now));
    };
    const std::string kWrong =
        "That code is not right. Use the six digits shown on your phone (Settings, Linked computers); they change "
        "every 30 seconds.";
    int64_t now = 1'700'000'000'000;
    EXPECT_EQ(check(p.code_at(now), now), "ok");

    // Sealed: not counted.
    EXPECT_EQ(text(uilock::check_phone_code(tries, nullptr, peers, "123456", now)), "The key is locked.");
    EXPECT_EQ(tries.failures, 0u);

    // Picks another code in the rare case that the real one is 000000, which would otherwise make
    // the test fail by chance.
    std::string wrong = p.code_at(now) == "000000" ? "111111" : "000000";
    EXPECT_EQ(check(wrong, now), kWrong);
    EXPECT_EQ(check(wrong, now), kWrong);
    EXPECT_EQ(check(wrong, now), kWrong);
    // The third failure brings a wait of 1 second and the fourth 2, much shorter than the PIN's
    // waits.
    EXPECT_EQ(tries.retry_at, now + 1000);
    EXPECT_EQ(check(p.code_at(now), now + 999), "Too many tries. Wait 1 seconds.");
    now += 1000;
    EXPECT_EQ(check(wrong, now), kWrong);
    EXPECT_EQ(tries.retry_at, now + 2000);
    // Doubling on from 2 seconds would pass 4, 8, 16 and 32 and reach 64, so eight more failures
    // are enough to arrive at the limit and stay there.
    for (int i = 0; i < 8; ++i) {
        now = tries.retry_at;
        EXPECT_EQ(check(wrong, now), kWrong);
    }
    EXPECT_EQ(tries.retry_at - now, 60000);  // never more than a minute
    now = tries.retry_at;
    EXPECT_EQ(check(p.code_at(now), now), "ok");
    EXPECT_EQ(tries.failures, 0u);

    // No linked phone: every code is wrong.
    EXPECT_EQ(text(uilock::check_phone_code(tries, &p.desktop, [] { return std::vector<velmo_core::sync::SyncPeer>{}; },
                                            p.code_at(now), now)),
              kWrong);

    // One check at a time.
    auto running = lock::begin_try(tries, now);
    // The one failure just counted brings no wait, so this refusal of a correct code comes from
    // the try still running.
    EXPECT_EQ(check(p.code_at(now), now), "Too many tries. Wait 1 seconds.");
}

TEST_F(PageLock, WriteFileIsWholeAndPrivate) {
    // The call returns an error value that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(uilock::write_file(dir() / "mfa.on", "on\n"));
    EXPECT_EQ(get("mfa.on"), "on\n");
    expect_mode("mfa.on", 0600u);
    for (const auto& e : std::filesystem::directory_iterator(dir()))
        EXPECT_EQ(e.path().filename(), "mfa.on");  // nothing left beside it
}
