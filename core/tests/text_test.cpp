// Message classification, the one-time-code scanner and the Unicode helpers.
#include <gtest/gtest.h>

#include "core/text.hpp"

namespace text = velmo_core::text;

namespace {

struct ClassifyCase {
    const char* body;
    const char* sender;
    const char* category;
};

class Classify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, GivesTheCategory) {
    const auto& c = GetParam();
    int n = text::classify(c.sender, c.body);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 3);
    EXPECT_EQ(text::kCategoryWords[static_cast<std::size_t>(n)], c.category) << c.body << " from " << c.sender;
}

INSTANTIATE_TEST_SUITE_P(Table, Classify, ::testing::Values(
    ClassifyCase{"Your code is 123456", "+15551234567", "otp"},
    ClassifyCase{"Use 123-456 to sign in", "+15551234567", "otp"},
    ClassifyCase{"PIN: 1234.", "+15551234567", "otp"},
    ClassifyCase{"Your verification code is $1234", "+15551234567", "personal"},
    ClassifyCase{"Login at 10:30", "+15551234567", "personal"},
    ClassifyCase{"Order 12345678901 code", "+15551234567", "personal"},
    ClassifyCase{"Code A1234", "+15551234567", "personal"},
    ClassifyCase{"Code 1234A", "+15551234567", "personal"},
    ClassifyCase{"Confirm booking 4521", "acme", "otp"},
    ClassifyCase{"50% off everything, reply STOP", "+15551234567", "personal"},
    ClassifyCase{"50% off everything, reply STOP", "acme", "promo"},
    ClassifyCase{"50% off everything, reply STOP", "72345", "promo"},
    ClassifyCase{"Your parcel is out for delivery", "acme", "transaction"},
    ClassifyCase{"Flash sale on parcels", "acme", "promo"},
    ClassifyCase{"", "acme", "personal"},
    ClassifyCase{"", "+15551234567", "personal"},
    ClassifyCase{"", "", "personal"},
    ClassifyCase{"Weekly shopping list", "acme", "personal"},
    ClassifyCase{"Hi", "+12345", "personal"},
    // Beyond the table: senders and scanner corners.
    ClassifyCase{"Your bill is due", "+123456", "transaction"},       // 6 digits: a short code
    ClassifyCase{"Your bill is due", "+1234567", "personal"},         // 7 digits: a person
    ClassifyCase{"Your bill is due", "++1234567", "personal"},        // every leading + goes
    ClassifyCase{"Your bill is due", "", "transaction"},              // no sender: the words count
    ClassifyCase{"YOUR CODE IS 4821", "+15551234567", "otp"},         // cues ignore case
    ClassifyCase{"code 12-34", "+15551234567", "personal"},           // a hyphen after two digits ends the run
    ClassifyCase{"code 1234 5678", "+15551234567", "otp"},
    ClassifyCase{"code 1234,5", "+15551234567", "personal"},          // a comma before a digit touches
    ClassifyCase{"code 1234, ok", "+15551234567", "otp"},
    ClassifyCase{"code 1234/", "+15551234567", "otp"},                // "/" at the end touches nothing
    ClassifyCase{"code +1234", "+15551234567", "personal"},
    ClassifyCase{"code é1234", "+15551234567", "personal"},           // a non-ASCII letter before
    ClassifyCase{"code ²1234", "+15551234567", "personal"},           // a numeric character before
    ClassifyCase{"code 1234¹", "+15551234567", "personal"},           // and after
    ClassifyCase{"Ваш код 5678", "+15551234567", "personal"},         // no cue in another script
    ClassifyCase{"CODE 5678 ΣΑΣ", "+15551234567", "otp"}));

TEST(OneTimeCode, ScansPastRunsThatAreNoCode) {
    // The first run (12 digits) fails; the scan goes on after it and finds the second.
    EXPECT_TRUE(text::has_one_time_code("123456789012 and 4321"));
    EXPECT_FALSE(text::has_one_time_code("123"));
    EXPECT_TRUE(text::has_one_time_code("1234"));
    EXPECT_TRUE(text::has_one_time_code("12345678"));
    EXPECT_FALSE(text::has_one_time_code("123456789"));
    // Separators after 3 and after 4 digits.
    EXPECT_TRUE(text::has_one_time_code("123-4-56"));
    EXPECT_FALSE(text::has_one_time_code("123--456"));
    EXPECT_FALSE(text::has_one_time_code(".1234"));
    EXPECT_FALSE(text::has_one_time_code("1234.5"));
    EXPECT_TRUE(text::has_one_time_code("1234."));
    // Malformed UTF-8 counts as a character that is not a letter.
    EXPECT_TRUE(text::has_one_time_code("\xff" "1234"));
}

TEST(Unicode, LowerUsesTheFullMapping) {
    EXPECT_EQ(text::lower("ACME Bank"), "acme bank");
    EXPECT_EQ(text::lower("ÉCOLE"), "école");
    EXPECT_EQ(text::lower("İ"), "i\xCC\x87");    // one character becomes two
    EXPECT_EQ(text::lower("ΣΑΣ"), "σας");        // final sigma
    EXPECT_EQ(text::lower("\xff" "A"), "\xEF\xBF\xBD" "a");
    EXPECT_EQ(text::ascii_lower("ÉCOLE \xff" "Z"), "École \xff" "z");  // only A to Z
}

TEST(Unicode, RepairReplacesEachBrokenSequenceOnce) {
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(text::repair_utf8("plain"), "plain");
    EXPECT_EQ(text::repair_utf8("h\xC3\xA9 \xF0\x9F\x98\x80"), "h\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(text::repair_utf8("a\xFF" "b"), "a" + fffd + "b");
    // A cut three-byte sequence is one replacement; a surrogate's bytes are three.
    EXPECT_EQ(text::repair_utf8("\xE2\x82" "x"), fffd + "x");
    EXPECT_EQ(text::repair_utf8("\xED\xA0\x80"), fffd + fffd + fffd);
    EXPECT_EQ(text::repair_utf8("\xC3"), fffd);
    EXPECT_EQ(text::repair_utf8(std::string_view("\0a", 2)), std::string("\0a", 2));
}

TEST(Unicode, TrimTakesEveryWhiteSpace) {
    EXPECT_EQ(text::trim("\xC2\xA0\xE3\x80\x80 x y\t\xE2\x80\xA8"), "x y");
    EXPECT_EQ(text::trim(" \t "), "");
    EXPECT_EQ(text::trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");   // U+200B is not white space
    EXPECT_EQ(text::trim_end("\xC2\xA0 x y\t\xE3\x80\x80\n"), "\xC2\xA0 x y");
    EXPECT_EQ(text::trim_end(" \t "), "");
    EXPECT_EQ(text::trim_end("x\xE2\x80\x8B"), "x\xE2\x80\x8B");
}

TEST(Unicode, CharacterClasses) {
    EXPECT_TRUE(text::is_letter(U'a'));
    EXPECT_TRUE(text::is_letter(0xAA));
    EXPECT_FALSE(text::is_letter(0xA9));
    EXPECT_TRUE(text::is_letter(U'ж'));
    EXPECT_FALSE(text::is_letter(U'5'));
    EXPECT_TRUE(text::is_alphanumeric(U'5'));
    EXPECT_TRUE(text::is_alphanumeric(0xB2));
    EXPECT_TRUE(text::is_alphanumeric(0x0663));   // Arabic-Indic digit three
    EXPECT_FALSE(text::is_alphanumeric(U'$'));
    EXPECT_EQ(text::first_chars("héllo", 2), "hé");
    EXPECT_EQ(text::first_chars("hé", 9), "hé");
}

struct OutsideCase {
    std::string text;
    char quote;
    std::string shown;
};

// What a phone or a service sends, as a log line or an error text shows it: nothing in it
// ends the line or reaches the terminal as a control, and it is cut.
TEST(OutsideText, IsEscapedAndCut) {
    const std::string a70(70, 'a'), a64(64, 'a');
    std::string e70, e64;
    for (int i = 0; i < 70; ++i) e70 += "\xC3\xA9";
    for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9";
    const OutsideCase cases[] = {
        {"Ack", '`', "`Ack`"},
        {"x\nvelmod: FORGED pairing confirmed for phone 00000000", '"',
         "\"x\\nvelmod: FORGED pairing confirmed for phone 00000000\""},
        {"\x1b[2J\x07 \r\t", '"', "\"\\u{1b}[2J\\u{7} \\r\\t\""},
        {std::string("a\0b", 3), '"', "\"a\\0b\""},
        {"\x7f \xC2\x85 \xC2\x9B" "31m", '"', "\"\\u{7f} \\u{85} \\u{9b}31m\""},  // DEL, NEL, CSI
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9", '"', "\"a\\u{2028}b\\u{2029}\""},
        {"a`b\\c\"d", '`', "`a\\`b\\\\c\"d`"},
        {"a`b\\c\"d", '"', "\"a`b\\\\c\\\"d\""},
        {"a\xFF" "b", '"', "\"a\\x{ff}b\""},
        {"\xE2\x82" "x", '"', "\"\\x{e2}\\x{82}x\""},                  // a cut sequence
        {"\xEF\xBF\xBD \xC3\xA9 \xE6\x9D\xB1", '"', "\"\xEF\xBF\xBD \xC3\xA9 \xE6\x9D\xB1\""},
        {a64, '"', "\"" + a64 + "\""},
        {a70, '"', "\"" + a64 + "\"..."},
        {e70, '`', "`" + e64 + "`..."},                                 // characters, not bytes
        {"", '"', "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::quote_outside(c.text, c.quote), c.shown) << c.text;
    EXPECT_EQ(text::escape_outside("no plan"), "no plan");
    EXPECT_EQ(text::escape_outside("a\nvelmod: b\x1b"), "a\\nvelmod: b\\u{1b}");
    EXPECT_EQ(text::escape_outside(a70), a64 + "...");
    EXPECT_EQ(text::quote_outside("abcdef", '"', 3), "\"abc\"...");
}

// The marks, embeddings, overrides and isolates that set the direction of the text around
// them: raw, one of them turns the rest of a log line around in a terminal or a log viewer.
// Their neighbours, and the joiners that emoji need, stay as they are.
TEST(OutsideText, DirectionControlsAreEscaped) {
    const struct {
        const char* utf8;
        const char* shown;  // between "a" and "b", escaped
    } cases[] = {
        {"\xE2\x80\x8E", "\\u{200e}"},  // LEFT-TO-RIGHT MARK
        {"\xE2\x80\x8F", "\\u{200f}"},  // RIGHT-TO-LEFT MARK
        {"\xE2\x80\xAA", "\\u{202a}"},  // LEFT-TO-RIGHT EMBEDDING
        {"\xE2\x80\xAB", "\\u{202b}"},  // RIGHT-TO-LEFT EMBEDDING
        {"\xE2\x80\xAC", "\\u{202c}"},  // POP DIRECTIONAL FORMATTING
        {"\xE2\x80\xAD", "\\u{202d}"},  // LEFT-TO-RIGHT OVERRIDE
        {"\xE2\x80\xAE", "\\u{202e}"},  // RIGHT-TO-LEFT OVERRIDE
        {"\xE2\x81\xA6", "\\u{2066}"},  // LEFT-TO-RIGHT ISOLATE
        {"\xE2\x81\xA7", "\\u{2067}"},  // RIGHT-TO-LEFT ISOLATE
        {"\xE2\x81\xA8", "\\u{2068}"},  // FIRST STRONG ISOLATE
        {"\xE2\x81\xA9", "\\u{2069}"},  // POP DIRECTIONAL ISOLATE
        {"\xD8\x9C", "\\u{61c}"},       // ARABIC LETTER MARK
        {"\xE2\x80\x8D", "\xE2\x80\x8D"},  // ZERO WIDTH JOINER
        {"\xE2\x80\x8C", "\xE2\x80\x8C"},  // ZERO WIDTH NON-JOINER
        {"\xE2\x80\xAF", "\xE2\x80\xAF"},  // NARROW NO-BREAK SPACE
        {"\xE2\x81\xA5", "\xE2\x81\xA5"},  // U+2065, unassigned
        {"\xE2\x81\xAA", "\xE2\x81\xAA"},  // INHIBIT SYMMETRIC SWAPPING (deprecated, not directional)
        {"\xD8\x9B", "\xD8\x9B"},          // ARABIC SEMICOLON
        {"\xD7\x90", "\xD7\x90"},          // HEBREW LETTER ALEF: right-to-left text itself stays
    };
    for (const auto& c : cases) {
        const std::string text = std::string("a") + c.utf8 + "b";
        EXPECT_EQ(text::escape_outside(text), std::string("a") + c.shown + "b") << c.shown;
        EXPECT_EQ(text::quote_outside(text), std::string("\"a") + c.shown + "b\"") << c.shown;
    }
    // What a phone sent as a message type, as the refusal of it quotes it.
    EXPECT_EQ(text::quote_outside("Ack\xE2\x80\xAE" "gnp.exe", '`'), "`Ack\\u{202e}gnp.exe`");
}

// One list of what must not stand as it is in outside text on a line: the controls (C0, DEL,
// C1 with NEL), the line and paragraph separators and the direction controls. Every name
// cleaner and escape_outside go by it; escape_outside escapes exactly these (and "\").
TEST(OutsideText, LineControlsAreOneList) {
    auto listed = [](char32_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E ||
               c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    };
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        ASSERT_EQ(text::is_line_control(c), listed(c)) << std::hex << static_cast<uint32_t>(c);
    }
    for (char32_t c = 1; c < 0x2100; ++c) {
        if (c == '\\') continue;
        std::string one;
        text::append_char(one, c);
        EXPECT_EQ(text::escape_outside(one) != one, listed(c)) << std::hex << static_cast<uint32_t>(c);
    }
    EXPECT_EQ(text::escape_outside("a\xC2\x85" "b"), "a\\u{85}b");  // NEXT LINE
}

TEST(OutsideText, NoControlByteAndABoundedLengthWhateverComes) {
    std::string junk;
    while (junk.size() < 60000)
        for (int b = 0; b < 256; ++b) junk += static_cast<char>(b);
    for (const std::string& shown : {text::quote_outside(junk), text::escape_outside(junk)}) {
        EXPECT_LE(shown.size(), 2 + 3 + text::kQuotedChars * 24);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const auto c = static_cast<unsigned char>(shown[i]);
            EXPECT_TRUE(c >= 0x20 && c != 0x7F) << "byte " << int(c) << " at " << i;
        }
        EXPECT_EQ(text::repair_utf8(shown), shown) << "not UTF-8";
        EXPECT_EQ(shown.find("\xC2\x9B"), std::string::npos);
    }
}

}  // namespace
