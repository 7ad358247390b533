// Address normal forms and conversation keys.
#include <gtest/gtest.h>

#include "store/store.hpp"

namespace store = velmo_core::store;

namespace {

// Checks how raw addresses become normal forms and how several addresses become one conversation
// key. The first part runs one parameterized test over a table of raw text, country code and
// expected result. The second calls the key function directly, and its expectations rest on the
// same normal forms.
struct NormCase {
    const char* raw;
    const char* cc;
    const char* norm;
};

class Normalize : public ::testing::TestWithParam<NormCase> {};

TEST_P(Normalize, GivesTheNormalForm) {
    const auto& c = GetParam();
    // The brackets in the failure text make leading and trailing spaces in the raw address
    // visible.
    EXPECT_EQ(store::normalize_address(c.raw, c.cc), c.norm) << "[" << c.raw << "] cc " << c.cc;
}

// Rows often work in pairs that fix a boundary. After a written "+", "+4903012345" loses its trunk
// zero but the one digit shorter "+490301234" keeps it, and "0044 020..." keeps it too. "0011
// 44..." without a country code loses only "00", giving "+1144...", while with "61" the whole
// "0011" is the prefix.
INSTANTIATE_TEST_SUITE_P(Table, Normalize, ::testing::Values(
    NormCase{"  +44 (0)20 7946 0958 ", "", "+442079460958"},
    NormCase{"+44 020 7946 0958", "", "+442079460958"},
    NormCase{"+61 0412 345 678", "", "+61412345678"},
    NormCase{"+61 412 345 678", "", "+61412345678"},
    NormCase{"+33 06 12 34 56 78", "", "+33612345678"},
    NormCase{"+49 (0) 30 1234567", "", "+49301234567"},
    NormCase{"+4903012345", "", "+493012345"},
    NormCase{"+490301234", "", "+490301234"},
    NormCase{"0044 20 7946 0958", "", "+442079460958"},
    NormCase{"0044 020 7946 0958", "", "+4402079460958"},
    NormCase{"00 1 555 123 4567", "", "+15551234567"},
    NormCase{"0011 44 20 7946 0958", "", "+11442079460958"},
    NormCase{"(555) 123-4567", "", "5551234567"},
    NormCase{"72345", "", "72345"},
    NormCase{"ACME Bank", "", "acme bank"},
    NormCase{"Call 555", "", "call 555"},
    NormCase{"+", "", ""},
    NormCase{"#*", "", ""},
    NormCase{"+5", "", "+5"},
    NormCase{"555 123 4567", "1", "+15551234567"},
    NormCase{"1 555 123 4567", "1", "+15551234567"},
    NormCase{"011 44 20 7946 0958", "1", "+442079460958"},
    NormCase{"123-4567", "1", "1234567"},
    NormCase{"0412 345 678", "61", "+61412345678"},
    NormCase{"61 412 345 678", "61", "+61412345678"},
    NormCase{"0011 44 20 7946 0958", "61", "+442079460958"},
    NormCase{"12345", "61", "12345"},
    // Beyond the table.
    NormCase{"", "", ""},
    NormCase{"\xE3\x80\x80" " ÉCOLE Bank\xC2\xA0", "", "école bank"},  // Unicode white space and case
    NormCase{"ª", "", "ª"},                                             // U+00AA is a letter
    NormCase{"00 12 345", "", "0012345"},                               // too short after "00"
    NormCase{"(0)+44 20 7946 0958", "", "+442079460958"},               // "+" first once "(0)" is gone
    NormCase{"+44 ( 0 ) 20 7946 0958", "", "+442079460958"},
    NormCase{"12 3456 7890", "1", "+11234567890"},                      // any 10 digits with cc 1
    NormCase{"2 555 123 4567", "1", "25551234567"},                     // 11 digits not led by 1
    NormCase{"020 7946 0958", "44", "+442079460958"},                   // trunk zero with a cc
    NormCase{"44 20 7946 0958", "44", "+442079460958"}));

// Members are compared after normalization, so input order and spelling don't change the key.
TEST(ConversationKey, SortsDropsRepeatsAndJoins) {
    // Three inputs give two members: the repeated 0002 number collapses, and the spaced 0001
    // number normalizes and sorts first.
    EXPECT_EQ(store::conversation_key({"+15551230002", "+1 555 123 0001", "+15551230002"}, "", true),
              "+15551230001,+15551230002");
    EXPECT_EQ(store::conversation_key({"acme", "+15551230002", "+15551230001"}, "", true),
              "+15551230001,+15551230002,acme");
    // Empty normal forms: an empty member when kept, else left out.
    EXPECT_EQ(store::conversation_key({"#", "+15551230001"}, "", true), ",+15551230001");
    // The last argument decides this: false drops the empty member and with it the leading comma.
    EXPECT_EQ(store::conversation_key({"#", "+15551230001"}, "", false), "+15551230001");
    // Both normalize to empty text and collapse into one empty member, so no comma appears and the
    // key equals that of an empty list.
    EXPECT_EQ(store::conversation_key({"#", "*"}, "", true), "");
    EXPECT_EQ(store::conversation_key({}, "", true), "");
    // Bytewise order: a shorter text first, bytes above 0x7F after ASCII.
    EXPECT_EQ(store::conversation_key({"ab", "a", "é", "z"}, "", true), "a,ab,z,é");
}

}  // namespace
