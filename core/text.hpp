// Text classification of incoming messages, and the small Unicode helpers the store's
// matching shares (lower-casing, white space, letters and digits).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_core::text {

// Conversation categories, by number; the word is what threads.category stores.
enum Category : int { kPersonal = 0, kOtp = 1, kTransaction = 2, kPromo = 3 };
inline constexpr std::array<std::string_view, 4> kCategoryWords = {"personal", "otp", "transaction", "promo"};

// The category of a message from its sender's normal form and its text. Pure.
int classify(std::string_view sender_norm, std::string_view body);

// True when the text holds a one-time code: a run of 4 to 8 digits (a space or hyphen
// may split it after 3 or 4 digits) that touches no letter, digit or number-like neighbour.
bool has_one_time_code(std::string_view text);

// ---- Unicode helpers ----

// The character at s[i], advancing i past it; a malformed sequence gives U+FFFD.
char32_t next_char(std::string_view s, std::size_t& i);
// Appends c in UTF-8.
void append_char(std::string& out, char32_t c);
// The text with each malformed UTF-8 sequence (its longest valid prefix) replaced by
// U+FFFD; valid text comes back unchanged.
std::string repair_utf8(std::string_view s);
// The text through the full Unicode lower-case mapping (malformed UTF-8 becomes U+FFFD).
std::string lower(std::string_view s);
// The text with only A to Z lower-cased; every other byte as it stands.
std::string ascii_lower(std::string_view s);
// The text through the full Unicode upper-case mapping (ß gives SS).
std::string upper(std::string_view s);
// The text with its first character upper-cased (full mapping), the rest unchanged.
std::string capitalise_first(std::string_view s);
// A to Z, or a character of general category Lu.
bool is_upper_letter(char32_t c);
// a to z, or a character of general category Ll.
bool is_lower_letter(char32_t c);
// The Unicode Lowercase property.
bool is_lowercase(char32_t c);
// Unicode White_Space.
bool is_white_space(char32_t c);
// An ASCII letter or a character classed alphabetic.
bool is_letter(char32_t c);
// A letter, an ASCII digit, or a character classed numeric.
bool is_alphanumeric(char32_t c);
// The text without leading and trailing White_Space.
std::string_view trim(std::string_view s);
// The text without trailing White_Space; what leads it is kept.
std::string_view trim_end(std::string_view s);
// True when the text holds a letter.
bool has_letter(std::string_view s);
// The first n characters of s (all of it when shorter).
std::string_view first_chars(std::string_view s, std::size_t n);
// The number of characters of s (a malformed sequence counts as one).
std::size_t char_count(std::string_view s);
// The pieces of s between runs of White_Space, in order, at most `max` of them (the rest
// of the text after the last one taken is dropped).
std::vector<std::string_view> words(std::string_view s, std::size_t max = SIZE_MAX);

// ---- outside text in log lines and error texts ----

// How many characters of an outside text a log line or an error text quotes.
inline constexpr std::size_t kQuotedChars = 64;
// True for a character that must not stand as it is in outside text put on a line: the
// control characters (below U+0020, U+007F, U+0080 to U+009F, the line end U+0085 among
// them), the line and paragraph separators (U+2028, U+2029) and the direction controls
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069). Each of them ends a line,
// reaches a terminal as a control or turns the text after it around. escape_outside
// escapes them; names from outside drop them.
bool is_line_control(char32_t c);
// Text from outside (a phone, a service) as a log line or an error text may hold it: "\"
// escaped, each is_line_control character as \n, \r, \t, \0 or \u{..}, a byte that is not
// UTF-8 as \x{..}; only its first `max_chars` characters, "..." telling that the rest was
// cut. Nothing in it ends a line, reaches a terminal as a control or turns the text after it
// around.
std::string escape_outside(std::string_view s, std::size_t max_chars = kQuotedChars);
// The same between two `quote` characters, that character escaped too, and "..." after the
// closing one when the rest was cut.
std::string quote_outside(std::string_view s, char quote = '"', std::size_t max_chars = kQuotedChars);

// ---- numbers ----

// A decimal number written with ASCII digits only (at least one), at most `max`; none
// for anything else (signs and blanks included) and on overflow.
std::optional<uint64_t> parse_digits(std::string_view digits, uint64_t max = UINT64_MAX);

// ---- hex ----

// Lower-case hex, two digits a byte, no separator; empty input gives "".
std::string to_hex(std::span<const uint8_t> bytes);
// The value of one hex digit (either case), -1 for any other character.
int hex_digit(char c);

// ---- accent folding for search and the lexicon (text_fold.cpp) ----
// An accented lower-case Latin letter to its base ASCII letter; any other character unchanged.
char32_t fold_char(char32_t c);
// Appends the characters of text with accented Latin letters replaced by their base letter.
void fold_accents(std::string_view text, std::string& out);
// The text lower-cased (full Unicode mapping), then every character through fold_char.
std::string fold_text(std::string_view text);

}  // namespace velmo_core::text
