// One-time codes: RFC 6238's SHA-256 values, the key derivation and the window rules.
#include "sync/onetime.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "sync/noise.hpp"

using velmo_sync::check_code;
using velmo_sync::one_time_code;
using Key = std::array<uint8_t, 32>;

namespace {
// The RFC's SHA-256 key is these 32 ASCII characters. The length leaves out the literal's
// terminating zero.
Key rfc_key() {
    Key k;
    std::memcpy(k.data(), "12345678901234567890123456789012", 32);
    return k;
}
}  // namespace

// RFC 6238 appendix B, SHA-256 column: our six digits are the last six of its eight.
TEST(OneTimeCode, Rfc6238Sha256) {
    struct Case { uint64_t time; const char* code; };
    // 1111111109 and 1111111111 are two seconds apart but fall in steps 37037036 and 37037037, so
    // their codes differ.
    const Case cases[] = {{59, "119246"},         {1111111109, "084774"}, {1111111111, "062674"},
                          {1234567890, "819424"}, {2000000000, "698825"}, {20000000000ULL, "737706"}};
    for (const auto& c : cases) {
        // one_time_code takes a step number, while check_code takes seconds and does the division
        // by 30 itself.
        EXPECT_EQ(one_time_code(rfc_key(), c.time / 30), c.code) << c.time;
        EXPECT_TRUE(check_code(rfc_key(), c.time, c.code)) << c.time;
    }
}

TEST(OneTimeCode, WindowIsOneStepEitherSide) {
    const Key k = rfc_key();
    const uint64_t now = 1234567890;  // step 41152263
    const uint64_t t = now / 30;
    EXPECT_TRUE(check_code(k, now, one_time_code(k, t)));
    EXPECT_TRUE(check_code(k, now, one_time_code(k, t - 1)));
    EXPECT_TRUE(check_code(k, now, one_time_code(k, t + 1)));
    // Key and time are fixed, so these codes are too, and a chance match can't make the refusals
    // vary between runs.
    EXPECT_FALSE(check_code(k, now, one_time_code(k, t - 2)));
    EXPECT_FALSE(check_code(k, now, one_time_code(k, t + 2)));
}

TEST(OneTimeCode, StepZeroAcceptsStepsZeroAndOne) {
    const Key k = rfc_key();
    // Step 0 has no step before it, and an unsigned 0 - 1 would wrap to a huge number, so the
    // window here is just 0 and 1. Second 29 still belongs to step 0.
    EXPECT_TRUE(check_code(k, 0, one_time_code(k, 0)));
    EXPECT_TRUE(check_code(k, 29, one_time_code(k, 1)));
    EXPECT_FALSE(check_code(k, 0, one_time_code(k, 2)));
}

TEST(OneTimeCode, OnlyAsciiDigitsCountAndExactlySix) {
    const Key k = rfc_key();
    const uint64_t now = 1111111109;  // "084774"
    // Everything but ASCII digits is dropped before the count: " 08-47-74\n" leaves 084774.
    EXPECT_TRUE(check_code(k, now, "084 774"));
    EXPECT_TRUE(check_code(k, now, " 08-47-74\n"));
    EXPECT_TRUE(check_code(k, now, "code: 084774."));
    EXPECT_FALSE(check_code(k, now, "84774"));    // the leading zero matters
    EXPECT_FALSE(check_code(k, now, "0847740"));  // seven digits
    EXPECT_FALSE(check_code(k, now, "08477"));
    EXPECT_FALSE(check_code(k, now, ""));
    // Arabic-Indic digits are not ASCII digits: "٠٨٤٧٧٤" alone gives no digits at all.
    EXPECT_FALSE(check_code(k, now, "\u0660\u0668\u0664\u0667\u0667\u0664"));
    EXPECT_TRUE(check_code(k, now, "\u0660084774"));
}

TEST(OneTimeCode, CodesBelow100000KeepTheirZeros) {
    const Key k = rfc_key();
    // Looks for a step whose code starts with 0. About one code in ten does, so the search is
    // short.
    uint64_t step = 0;
    while (one_time_code(k, step)[0] != '0') ++step;
    std::string code = one_time_code(k, step);
    ASSERT_EQ(code.size(), 6u);
    EXPECT_TRUE(check_code(k, step * 30, code));
    // Without its leading zero the code has five digits and must not be padded back.
    EXPECT_FALSE(check_code(k, step * 30, code.substr(1)));
}

TEST(OneTimeCode, BothSidesDeriveTheSameKey) {
    auto computer = *velmo_sync::noise::generate_keypair();
    auto phone = *velmo_sync::noise::generate_keypair();
    auto ours = velmo_sync::code_key(computer.private_key, phone.public_key);
    auto theirs = velmo_sync::code_key(phone.private_key, computer.public_key);
    // Checked first, because two empty optionals would also compare equal.
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours, theirs);
    auto other = velmo_sync::code_key(computer.private_key, velmo_sync::noise::generate_keypair()->public_key);
    EXPECT_NE(ours, other);
}

TEST(OneTimeCode, SmallOrderPhoneKeyGivesNoKey) {
    auto computer = *velmo_sync::noise::generate_keypair();
    // An all-zero public key yields no usable X25519 secret, so the result is an empty optional.
    EXPECT_FALSE(velmo_sync::code_key(computer.private_key, Key{}).has_value());
}
