// Hex, keys, device ids, the wall clock and the link's strict Base64.
#include "sync/shared.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "sync/desktop_base64.hpp"
#include "sync/tests/test_util.hpp"

namespace desktop = velmo_sync::desktop;
using velmo_sync::parse_key_hex;
using velmo_sync::to_hex;

TEST(Hex, ToHex) {
    // 0x0F checks that the leading zero of a small byte is kept, so each byte gives two lowercase
    // digits.
    const uint8_t b[] = {0x00, 0xAB, 0x0F};
    EXPECT_EQ(to_hex(b), "00ab0f");
    EXPECT_EQ(to_hex({}), "");
}

TEST(Hex, ParseKeyHex) {
    const std::string lower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    auto k = parse_key_hex(lower);
    ASSERT_TRUE(k.has_value());
    // Characters 20 and 21, "0a", make byte 10, which pins the order of the bytes apart from the
    // round trip below.
    EXPECT_EQ((*k)[10], 10);
    EXPECT_EQ(to_hex(*k), lower);
    std::string upper = lower;
    // std::toupper is undefined for negative values, hence the step through unsigned char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(parse_key_hex(upper), k);

    // The first three fail on length alone: 63, 65 and 0 characters. The others are 64 long and
    // end in a pair that isn't two hex digits; " 0" and "+1" are ones a lenient number parser such
    // as strtol would take.
    for (std::string bad : {lower.substr(0, 63), lower + "0", std::string(), lower.substr(0, 62) + "0g",
                            lower.substr(0, 62) + " 0", lower.substr(0, 62) + "+1"}) {
        EXPECT_FALSE(parse_key_hex(bad).has_value()) << bad;
    }
    // 64 bytes, but not 64 ASCII characters.
    EXPECT_FALSE(parse_key_hex(lower.substr(0, 62) + "\xc3\xa9").has_value());
}

TEST(Hex, DeviceIdIsTheFirstEightBytes) {
    auto k = velmo_sync::test::unhex32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // Eight bytes make 16 lowercase hex digits, the start of the key's own hex form.
    EXPECT_EQ(velmo_sync::device_id(k), "8520f0098930a754");
}

TEST(Clock, NowMsIsTheWallClock) {
    // std::time may read a coarser clock that lags a few milliseconds behind.
    auto wall_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The two readings bracket the call. All three are whole milliseconds, so equality must pass;
    // a clock set back in between would fail the test.
    int64_t before = wall_ms();
    int64_t now = velmo_sync::now_ms();
    int64_t after = wall_ms();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(Base64, EncodeRfc4648) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {{"", ""},        {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        std::string in = c.in;
        EXPECT_EQ(desktop::base64_encode(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size())), c.out);
        auto back = desktop::base64_decode(c.out);
        ASSERT_TRUE(back.has_value()) << c.out;
        EXPECT_EQ(std::string(back->begin(), back->end()), in);
    }
    // The bits regroup as 62, 63, 62, 63, so this input needs just the two symbols in which the
    // standard and the URL-safe alphabets differ.
    const uint8_t high[] = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(desktop::base64_encode(high), "+/+/");
}

TEST(Base64, DecodeIsStrict) {
    // Refused here are lengths that aren't a multiple of four, padding anywhere but at the very
    // end, the URL-safe "-" and "_", whitespace and a non-ASCII byte.
    for (const char* bad : {"Zm9", "Zm9vY", "Z=9v", "Zg=a", "Z===", "====", "Zg==Zm8=", "Zm8=Zm9v", "Zm-v",
                            "Zm_v", "Zm9v\n", " Zm9v", "Zm 9v", "Zm9\x80"}) {
        EXPECT_FALSE(desktop::base64_decode(bad).has_value()) << bad;
    }
    // Left-over bits of a padded last group are not checked.
    auto one = desktop::base64_decode("Zh==");
    // "h" is 33, binary 100001: its top two bits finish 'f' and the remaining 0001 is dropped. The
    // encoder would write "Zg==".
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, std::vector<uint8_t>{'f'});
    auto two = desktop::base64_decode("Zm9=");
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(*two, (std::vector<uint8_t>{'f', 'o'}));
    // Empty text is valid and gives an empty vector, not a failure.
    EXPECT_EQ(desktop::base64_decode("")->size(), 0u);
}

TEST(Base64, AllByteValuesRoundTrip) {
    // 769 bytes leave a remainder of 1 when divided by 3; the shorter lengths below, 768 and 767,
    // leave 0 and 2, so each kind of last group is met.
    std::vector<uint8_t> all(256 * 3 + 1);
    // 7 is odd, so any 256 consecutive elements hold every byte value once. As 256 leaves 1 when
    // divided by 3, three rounds also put each value at each place of a three-byte group.
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7);
    for (size_t n : {all.size(), all.size() - 1, all.size() - 2}) {
        std::span<const uint8_t> part(all.data(), n);
        auto back = desktop::base64_decode(desktop::base64_encode(part));
        ASSERT_TRUE(back.has_value());
        // The form with four iterators compares the lengths too, so a short or long result fails.
        EXPECT_TRUE(std::equal(back->begin(), back->end(), part.begin(), part.end()));
    }
}
