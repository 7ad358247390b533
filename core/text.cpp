// Message classification and the Unicode helpers behind the store's text matching.
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

namespace velmo_core::text {

namespace {

// Matched as plain substrings of the lower-cased body, so entries must be lower case and can hit
// inside other words: "pin" is found in "shopping". That does little harm because classify also
// wants has_one_time_code to agree.
constexpr std::string_view kCodeCues[] = {
    "code", "otp", "passcode", "verification", "verify", "pin", "one-time",
    "one time", "security code", "authenticat", "login", "log in", "sign in", "confirm",
};
// The blank that ends "free " and "win " keeps them from matching "freedom" or "window".
constexpr std::string_view kPromoWords[] = {
    "% off", "sale", "offer", "discount", "promo", "deal", "free ",
    "win ", "reply stop", "opt out", "unsubscribe", "exclusive", "voucher", "limited time",
};
// Looked at after the promo words, so a text that holds both kinds, such as "Flash sale on
// parcels", ends as promo.
constexpr std::string_view kTransactionWords[] = {
    "balance", "debit", "credit", "payment", "transaction", "statement", "invoice",
    "receipt", "your order", "delivery", "delivered", "parcel", "tracking", "booking",
    "appointment", "reminder", "bill", "due on", "purchase",
};

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
    for (auto w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// One element per character lets has_one_time_code look at the neighbours of a digit by index.
// Each character takes at least one byte, so s.size() is room enough.
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(next_char(s, i));
    return out;
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

// ---- Unicode helpers -------------------------------------------------------

char32_t next_char(std::string_view s, std::size_t& i) {
    // The caller must ensure i < s.size(); every loop here tests that before the call.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int32_t pos = 0;
    UChar32 cp = 0;
    // At most 4 bytes make one character; look at no more than that.
    std::size_t avail = s.size() - i < 4 ? s.size() - i : 4;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + i);
    // U8_NEXT counts pos from p, not from the start of s, and makes cp negative for a malformed
    // sequence. It moves past at least one byte, so loops over next_char always end. For E2 82
    // followed by "x" it stops after two bytes, and "x" is read as the next character.
    U8_NEXT(p, pos, static_cast<int32_t>(avail), cp);
    i += static_cast<std::size_t>(pos);
    return cp < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(cp);
}

// The value of c picks the length, one to four bytes. U+00E9 takes two: C0 | 3 gives C3, and 80 |
// 29 gives A9. There is no range check, so c has to be a valid code point, as next_char returns.
void append_char(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string repair_utf8(std::string_view s) {
    if (is_ascii(s)) return std::string(s);
    std::string out;
    // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) append_char(out, next_char(s, i));
    return out;
}

bool is_line_control(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
    // The marks, embeddings, overrides and isolates that set the direction of the text around them.
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

namespace {

// Appends the escaped form of s (escape_outside) to out, with `quote` escaped too unless it
// is 0; true when s was cut.
bool escape_into(std::string& out, std::string_view s, char quote, std::size_t max_chars) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t i = 0, taken = 0;
    // The limit counts characters read, not bytes written, and a malformed sequence counts as one
    // even when it prints several \x{..} groups.
    for (; i < s.size() && taken < max_chars; ++taken) {
        const std::size_t at = i;
        const char32_t c = next_char(s, i);
        // next_char gives U+FFFD both for broken bytes and for a real U+FFFD in the text.
        // Comparing the source bytes tells them apart, so the real one is kept as it is.
        if (c == 0xFFFD && s.substr(at, i - at) != "\xEF\xBF\xBD") {
            // Not UTF-8: each byte of the malformed sequence as it came.
            for (std::size_t k = at; k < i; ++k) {
                const auto b = static_cast<unsigned char>(s[k]);
                out += "\\x{";
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
                out += '}';
            }
        } else if (c == '\\' || (quote && c == static_cast<unsigned char>(quote))) {
            // Escaping the backslash itself keeps the output unambiguous: a backslash and an "n"
            // in the input do not look like an escaped line end. The test that quote is not 0
            // matters, as a NUL character would otherwise match it here and be written raw.
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == 0) {
            out += "\\0";
        } else if (is_line_control(c)) {
            char digits[8];
            std::size_t n = 0;
            // The lowest hex digit comes out first, so the loop below writes them backwards:
            // U+202E is stored as e, 2, 0, 2 and shown as 202e.
            for (char32_t v = c; v || n == 0; v >>= 4) digits[n++] = kHex[v & 0xF];
            out += "\\u{";
            while (n) out += digits[--n];
            out += '}';
        } else {
            out.append(s.substr(at, i - at));
        }
    }
    // Bytes are left only when the limit stopped the loop, so a text of exactly max_chars
    // characters is not reported as cut.
    return i < s.size();
}

}  // namespace

std::string escape_outside(std::string_view s, std::size_t max_chars) {
    std::string out;
    if (escape_into(out, s, 0, max_chars)) out += "...";
    return out;
}

std::string quote_outside(std::string_view s, char quote, std::size_t max_chars) {
    std::string out(1, quote);
    const bool cut = escape_into(out, s, quote, max_chars);
    out += quote;
    // The dots stand outside the quotes, so they cannot be taken for part of the quoted text.
    if (cut) out += "...";
    return out;
}

// The bytes of a multi-byte character are all 0x80 or above, so none is mistaken for a letter and
// the length stays the same.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

namespace {

// UTF-8 -> UTF-16, a full case mapping (with its context rules, such as the final sigma)
// in the root locale, then back; the text unchanged when ICU fails.
using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view s, CaseMap map) {
    // UTF-16 never needs more units than the UTF-8 text has bytes; the extra one leaves room for
    // the terminator.
    std::u16string wide(s.size() + 1, u'\0');
    int32_t wide_len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, s.data(),
                         static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return std::string(s);
    // Mapping can lengthen the text, as "İ" becomes two characters. The spare units cover small
    // growth, and the second attempt covers the rest.
    std::u16string mapped(static_cast<std::size_t>(wide_len) + 8, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU functions return at once when handed a failure code, so the overflow of the first
        // attempt has to be cleared.
        err = U_ZERO_ERROR;
        // The empty locale name means the root rules; a null pointer would take the machine's
        // default locale, and results could then differ between machines.
        int32_t n = map(mapped.data(), static_cast<int32_t>(mapped.size()), wide.data(), wide_len, "", &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow n is the length needed, so the second attempt gets a buffer that fits.
            mapped.assign(static_cast<std::size_t>(n) + 1, u'\0');
            continue;
        }
        if (U_FAILURE(err)) return std::string(s);
        // A UTF-16 unit becomes at most three bytes, and a surrogate pair four for its two units,
        // so this buffer is large enough.
        std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
        int32_t out_len = 0;
        err = U_ZERO_ERROR;
        u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, mapped.data(), n, &err);
        if (U_FAILURE(err)) return std::string(s);
        out.resize(static_cast<std::size_t>(out_len));
        return out;
    }
    return std::string(s);
}

}  // namespace

std::string lower(std::string_view s) {
    // ASCII needs no context rules in the root locale, so the byte loop gives the same result as
    // ICU without the conversions.
    if (is_ascii(s)) return ascii_lower(s);
    return map_case(s, u_strToLower);
}

std::string upper(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (auto& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return out;
    }
    return map_case(s, u_strToUpper);
}

// The first character is mapped alone and may become longer, as "ß" gives "SS". If it is malformed
// it becomes U+FFFD, while broken bytes further on stay as they are.
std::string capitalise_first(std::string_view s) {
    if (s.empty()) return {};
    std::size_t i = 0;
    next_char(s, i);
    std::string out = upper(s.substr(0, i));
    out.append(s.substr(i));
    return out;
}

bool is_upper_letter(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_isupper(static_cast<UChar32>(c));
}

bool is_lower_letter(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return u_islower(static_cast<UChar32>(c));
}

// Wider than is_lower_letter: U+00AA has this property although its general category is not Ll.
bool is_lowercase(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Below U+00AA nothing else is alphabetic.
    return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return is_letter(c) || is_ascii_digit(c);
    if (is_letter(c)) return true;
    if (c < 0xB2) return false;
    // The mask takes in decimal digits, letter numbers and other numerics, so "²" and "٣" count as
    // well as "5".
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t i = start;
        // i has already moved past the character, but start has not, so the break leaves start on
        // the first character to keep.
        if (!is_white_space(next_char(s, i))) break;
        start = i;
    }
    // From the end: find the last character that is not white space by walking forward.
    std::size_t end = start, i = start;
    while (i < s.size()) {
        char32_t c = next_char(s, i);
        // end moves only past characters that are kept, so inner blanks stay and trailing ones
        // drop: for "x y" and a tab it goes to 1, then 3, and stays there. With nothing but white
        // space it never moves, and the result is empty.
        if (!is_white_space(c)) end = i;
    }
    return s.substr(start, end - start);
}

// Like trim, this returns a view into s, valid only as long as the text behind it.
std::string_view trim_end(std::string_view s) {
    std::size_t end = 0, i = 0;
    while (i < s.size()) {
        char32_t c = next_char(s, i);
        if (!is_white_space(c)) end = i;
    }
    return s.substr(0, end);
}

bool has_letter(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (is_letter(next_char(s, i))) return true;
    return false;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) next_char(s, i);
    return n;
}

std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The cut falls between characters, never inside a multi-byte one.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < n && i < s.size(); ++taken) next_char(s, i);
    return s.substr(0, i);
}

// ---- classification --------------------------------------------------------

bool has_one_time_code(std::string_view text) {
    const std::vector<char32_t> t = decode(text);
    const std::size_t n = t.size();
    std::size_t i = 0;
    while (i < n) {
        // A run may start only at a digit with no letter or digit before it. In "A1234" every
        // digit fails this, so no part of it is tried.
        if (!is_ascii_digit(t[i]) || (i > 0 && is_alphanumeric(t[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t j = i, digits = 0;
        // Only digits are counted; a separator is stepped over when 3 or 4 digits came before it
        // and a digit follows. "123-4-56" is thus one run of 6, while "12-34" ends at its hyphen
        // with 2, and "123--456" falls into two runs of 3.
        while (j < n) {
            if (is_ascii_digit(t[j])) {
                ++digits;
                ++j;
            } else if ((t[j] == ' ' || t[j] == '-') && (digits == 3 || digits == 4) && j + 1 < n &&
                       is_ascii_digit(t[j + 1])) {
                ++j;
            } else {
                break;
            }
        }
        // Punctuation after the run counts only when a digit follows it: "1234.5" is refused, but
        // "1234." at the end of a sentence passes.
        bool touches = false;
        if (j < n) {
            char32_t e = t[j];
            touches = is_alphanumeric(e) ||
                      ((e == ',' || e == '.' || e == '/' || e == ':') && j + 1 < n && is_ascii_digit(t[j + 1]));
        }
        // These signs before the run mark an amount, a decimal, a path, a time or a phone number,
        // as in "$1234" or "+1234". A letter or digit there was already ruled out where the run
        // began.
        bool clean_start = true;
        if (i > 0) {
            char32_t p = t[i - 1];
            clean_start = p != '$' && p != '.' && p != '/' && p != ':' && p != '+';
        }
        if (digits >= 4 && digits <= 8 && !touches && clean_start) return true;
        // Going on after the whole run keeps the tail of a long number from being tried as a code.
        // In "123456789012 and 4321" the 12 digits fail together, and the scan then finds 4321.
        i = j > i + 1 ? j : i + 1;
    }
    return false;
}

// The order of the tests decides: a code wins whoever sent it, then a personal number ends the
// search, and only then do the word lists count, promo first.
int classify(std::string_view sender_norm, std::string_view body) {
    const std::string low = lower(body);
    // Both are needed: "Login at 10:30" has a cue but no code. "Confirm booking 4521" is a code
    // here although "booking" is a transaction word.
    if (contains_any(low, kCodeCues) && has_one_time_code(body)) return kOtp;

    if (!has_letter(sender_norm)) {
        std::string_view rest = sender_norm;
        while (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
        // A number of 7 or more characters is a person: the word lists are not looked at.
        std::size_t chars = 0;
        // Counting stops at 7, since more makes no difference. "+123456" leaves 6 and goes on to
        // the word lists, "+1234567" leaves 7 and is personal, and an empty sender leaves 0 and
        // goes on too.
        for (std::size_t i = 0; i < rest.size() && chars < 7; ++chars) next_char(rest, i);
        if (chars >= 7) return kPersonal;
    }
    if (contains_any(low, kPromoWords)) return kPromo;
    if (contains_any(low, kTransactionWords)) return kTransaction;
    return kPersonal;
}

std::vector<std::string_view> words(std::string_view s, std::size_t max) {
    std::vector<std::string_view> out;
    // npos means that no word is open; otherwise this is the byte where the open word began.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size() && out.size() < max;) {
        std::size_t at = i;
        bool space = is_white_space(next_char(s, i));
        if (space && start != std::string_view::npos) {
            out.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    // No white space closes a word that runs to the end of the text, so it is added here: in "ab
    // c" the loop yields "ab" and this line "c".
    if (start != std::string_view::npos && out.size() < max) out.push_back(s.substr(start));
    return out;
}

std::optional<uint64_t> parse_digits(std::string_view digits, uint64_t max) {
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, which could otherwise wrap round. With max 255 and v
        // 25, a next digit 5 gives 250 / 10 = 25 and passes, while 6 gives 249 / 10 = 24 and is
        // refused.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace velmo_core::text
