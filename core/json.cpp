/*
 * Parses JSON into a flat array of nodes, reads typed values, records and tagged variants out of
 * those nodes, and writes strings and integers. The parser walks the text once by recursive
 * descent: children gather on one shared stack and move into the node array when their container
 * closes, and at the end indexes become pointers. A Shape limits what is kept, but skipped parts
 * are still checked for syntax. ElementReader checks a whole array first, then parses one element
 * at a time into a document it reuses. Node texts view the source or an unescape area, so both
 * must outlive the nodes.
 */
#include "core/json.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace velmo_core::json {

namespace {

// The four whitespace characters of JSON; any other space character in the text is a syntax error.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none there.
size_t utf8_len(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n = s.size() - i;
    if (c < 0x80) return 1;
    // C0 and C1 are left out as lead bytes: they could only spell an ASCII character in two bytes,
    // which UTF-8 forbids.
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3) return 0;
        // The second byte has narrower limits after two lead bytes: from A0 after E0, to refuse
        // characters that fit in two bytes, and up to 9F after ED, to refuse the surrogates U+D800
        // to U+DFFF.
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (b(i + 1) < lo || b(i + 1) > hi || (b(i + 2) & 0xC0) != 0x80) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4) return 0;
        // After F0 the second byte starts at 90, to refuse characters that fit in three bytes;
        // after F4 it ends at 8F, which caps the range at U+10FFFF.
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (b(i + 1) < lo || b(i + 1) > hi || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
        return 4;
    }
    return 0;
}

// Number of bytes of the longest prefix of a valid sequence at s[i] (at least 1):
// what one U+FFFD stands for when the sequence is broken.
size_t broken_len(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
    if (want == 1) return 1;
    size_t k = 1;
    // Counts continuation bytes while they could still belong to a valid sequence. E2 82 followed
    // by "A" gives 2, so one mark stands for both bytes; E0 80 gives 1, because 80 is below the A0
    // needed after E0, and the 80 is then judged by itself.
    while (k < want && i + k < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        unsigned char lo = 0x80, hi = 0xBF;
        if (k == 1) {
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (d < lo || d > hi) break;
        ++k;
    }
    return k;
}

// Writes one to four bytes and moves out past them, with no check for room: the caller must have
// four bytes free. U+00E9 becomes C3 A9 (0xC0 | 3, then 0x80 | 0x29).
void append_utf8(char*& out, uint32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Shortest text that reads back as `d`, in plain decimal between 1e-5 and 1e16 and
// with an exponent outside ("1.0", "0.001", "1e16", "1.5e-7").
std::string float_text(double d) {
    // Zero is handled apart because it has no leading significant digit to place; its sign is
    // kept.
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as d. The code below
    // takes only the digits and the exponent from it and sets the decimal point itself.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view es = sci.substr(e + 1);
    // from_chars does not accept a leading plus sign, and the scientific form writes one for
    // exponents of zero and up.
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;        // position of the decimal point within the digits
    const int k = kk - length;
    // Whole numbers: 1500 has digits "15" and exponent 3, so kk is 4 and k is 2, which gives "15",
    // "00" and ".0".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 12.5 has digits "125" and kk 2, which gives "12.5".
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small fractions: 0.001 has digits "1" and kk -2, so two zeros come before the digit. The
        // smallest exponent written this way is -5 (kk -4).
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        // Exponent form, with the point after the first digit and left out when there is just one:
        // 1e16 gives "1e16", 1.5e-7 gives "1.5e-7".
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

// ---- Places ----------------------------------------------------------------

std::string place(std::string_view text, size_t offset) {
    // An offset past the end is taken as the end, so the loop stays inside the text.
    offset = std::min(offset, text.size());
    size_t line_start = 0;
    size_t line = 1;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    // The column is the number of bytes, not characters, between the last line break and the
    // offset. An offset at the very start of a line therefore gives column 0.
    return fmt::format(" at line {} column {}", line, offset - line_start);
}

std::string Document::at(size_t offset) const { return place(text_, offset); }

// Looks through the members in order, so the first of two equal names wins. Null means either that
// there is no such member or that this is not an object.
const Value* Value::find(std::string_view name) const {
    if (kind != Kind::Object) return nullptr;
    for (const Value& m : elements())
        if (m.key == name) return &m;
    return nullptr;
}

// ---- Parser ----------------------------------------------------------------

namespace {
// The shape of what a reader never looks at: checked, never kept.
constexpr Shape kSkip{};
// The shape of the root in a first look at a text: its elements are only counted and measured.
constexpr Shape kOutline{{}, {}, &kSkip};
}  // namespace

// One parser serves one text: i_ is the reading position that the methods share and move forward.
// A method that fails sets err_ and returns false, and its callers pass the false straight up, so
// the first fault is the one reported. kSkip and kOutline are recognised by address, not by
// content; an empty shape elsewhere is a leaf, whose string value is still kept.
class Parser {
public:
    Parser(std::string_view s, const Options& o) : s_(s), opt_(o) {}

    Result<Document> run(const Shape* shape = nullptr) {
        // Ends, indexes and counts are stored in 32 bits, and the largest such number is reserved
        // for kNoItems.
        if (s_.size() >= std::numeric_limits<uint32_t>::max())
            return Error::text("input too large");
        skip_ws();
        Value root;
        if (!value(root, 0, shape)) return std::move(err_);
        // With trailing text allowed, parsing stops right after the first value, and the root's
        // end tells where.
        if (!opt_.allow_trailing) {
            skip_ws();
            if (i_ < s_.size()) {
                fail_peek("trailing characters");
                return std::move(err_);
            }
        }
        // The pointers set here aim into the node buffer. Moving the document hands that buffer
        // over as it is, so they stay valid in the result.
        finish(root);
        return std::move(doc_);
    }

    // A first look at a whole text: every fault parse() would find, and the root's kind and
    // end; for an array also its number of elements and the length of the longest one.
    // Nothing is kept.
    struct Outline {
        Value root;
        std::size_t widest = 0;
    };
    // finish() is not called here, so the root's items pointer is not set up and only its own
    // fields can be read. A root string with escapes views an area the parser owns, so the parser
    // must outlive the use of its text. Trailing characters are refused whatever the options say.
    Result<Outline> outline() {
        if (s_.size() >= std::numeric_limits<uint32_t>::max())
            return Error::text("input too large");
        skip_ws();
        Outline out;
        if (!value(out.root, 0, &kOutline)) return std::move(err_);
        skip_ws();
        if (i_ < s_.size()) {
            fail_peek("trailing characters");
            return std::move(err_);
        }
        out.widest = widest_;
        return out;
    }

    // Parses the one value at `start` (an element of the root array, so one level deep),
    // keeping what `shape` keeps, into doc (its nodes replaced); strings with escapes are
    // unescaped into `area`, which must hold the value's length.
    bool element(std::size_t start, const Shape* shape, Document& doc, char* area) {
        i_ = start;
        skip_ws();
        // Each element starts again at the front of the area, so the strings of the element parsed
        // before into it are overwritten.
        area_ = esc_ = area;
        out_ = &doc;
        doc.nodes_.clear();  // its buffer serves again
        Value v;
        // Depth 1 counts the root array around the element, so the nesting limit falls where it
        // fell when the whole text was checked.
        if (!value(v, 1, shape)) return false;
        finish(v);
        return true;
    }
    std::size_t pos() const { return i_; }
    // Lends the parser a stack whose buffer serves again (swap it back after).
    void swap_stack(std::vector<Value>& other) { stack_.swap(other); }
    Error error() const { return err_; }
    // Moves past whitespace and one "," (between two elements of an array already checked).
    void next_element() {
        // After the last element there is no comma, and the position comes to rest on the closing
        // bracket.
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ',') ++i_;
        skip_ws();
    }

private:
    // Adds the root as the last node and only then turns each container's first index into a
    // pointer: an earlier pointer would dangle as soon as the growing node buffer moved.
    // Containers marked kNoItems get no pointer.
    void finish(const Value& root) {
        out_->text_ = s_;
        out_->nodes_.push_back(root);
        for (Value& n : out_->nodes_)
            if ((n.kind == Kind::Array || n.kind == Kind::Object) && n.first != kNoItems)
                n.items = out_->nodes_.data() + n.first;
    }
    // Value::first of a container whose elements were left out.
    static constexpr uint32_t kNoItems = std::numeric_limits<uint32_t>::max();

    std::string_view s_;
    Options opt_;
    size_t i_ = 0;
    Document doc_;
    // Aims at this parser's own document until element() redirects it, so a moved parser would
    // still write to the old one.
    Document* out_ = &doc_;  // where the nodes go
    // Shared by all containers that are open at the moment; each remembers the height at which its
    // own children begin.
    std::vector<Value> stack_;
    char* esc_ = nullptr;   // next free byte of the unescaped-strings area
    char* area_ = nullptr;  // the caller's area for it, when it gave one
    Error err_;
    std::size_t widest_ = 0;  // outline: the longest element of the root array

    // An error at the character s_[i_] (not yet taken).
    bool fail_peek(std::string_view what) {
        // The column counts characters taken, so the faulty one is included by adding 1; at the
        // end of the text there is none to add.
        err_ = Error::text(std::string(what) + place(s_, std::min(i_ + 1, s_.size())));
        return false;
    }
    // An error after the characters taken so far.
    bool fail_here(std::string_view what) {
        err_ = Error::text(std::string(what) + place(s_, i_));
        return false;
    }

    // Stops at the end of the text too, so callers must test i_ again before they read a
    // character.
    void skip_ws() {
        while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    }

    // One value. `shape` says what to keep of it: everything when null; nothing (but its
    // kind and end) when it is kSkip or a leaf.
    bool value(Value& v, int depth, const Shape* shape) {
        if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
        char c = s_[i_];
        switch (c) {
        case '{':
        case '[':
            // Limits the recursion, and with it the use of the call stack. The outermost container
            // has depth 1: with a limit of 2, "[[" passes and the third bracket fails.
            if (depth + 1 > opt_.max_depth) return fail_peek("recursion limit exceeded");
            // Returns directly because close() has already set the end of a container.
            return c == '{' ? object(v, depth + 1, shape) : array(v, depth + 1, shape);
        case '"':
            v.kind = Kind::String;
            if (!string(v.text, shape != &kSkip)) return false;
            break;
        case 't':
            v.kind = Kind::Bool;
            v.boolean = true;
            if (!literal("true")) return false;
            break;
        case 'f':
            v.kind = Kind::Bool;
            if (!literal("false")) return false;
            break;
        case 'n':
            v.kind = Kind::Null;
            if (!literal("null")) return false;
            break;
        default:
            if (c == '-' || is_digit(c)) {
                if (!number(v)) return false;
                break;
            }
            return fail_peek("expected value");
        }
        v.end = static_cast<uint32_t>(i_);
        return true;
    }

    // Compares one character at a time so that the error lands on the first wrong one: "trux"
    // fails at column 4. What follows the word is left to the caller, which accepts only a
    // separator, a closing bracket or the end there.
    bool literal(std::string_view word) {
        for (char w : word) {
            if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
            if (s_[i_] != w) return fail_peek("expected ident");
            ++i_;
        }
        return true;
    }

    // Checks the number grammar by hand, since from_chars accepts a different set of texts. The
    // value is kept as text and not converted, so an integer of any length passes here, and its
    // range is tested when a typed value is asked for.
    bool number(Value& v) {
        size_t start = i_;
        bool integer = true;
        if (s_[i_] == '-') ++i_;
        if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
        if (s_[i_] == '0') {
            ++i_;
            // A zero may not be followed by another digit: "0" and "0.5" pass, "01" does not.
            if (i_ < s_.size() && is_digit(s_[i_])) return fail_peek("invalid number");
        } else if (is_digit(s_[i_])) {
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        } else {
            return fail_peek("invalid number");
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            integer = false;
            ++i_;
            if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
            // The point needs a digit on both sides, so "1." and ".5" are both refused.
            if (!is_digit(s_[i_])) return fail_peek("invalid number");
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            integer = false;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
            if (!is_digit(s_[i_])) return fail_peek("invalid number");
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        v.kind = Kind::Number;
        v.integer = integer;
        v.text = s_.substr(start, i_ - start);
        // from_chars reports the same error for a number too large and one too small for a double.
        // Only the large one is refused: 1e400 fails, while 1e-400 passes.
        if (!integer) {
            double d;
            auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
            if (r.ec == std::errc::result_out_of_range && !underflows(v.text))
                return fail_here("number out of range");
        }
        return true;
    }

    // Whether a decimal text too far from 1 for a double is too small (rather than too large).
    static bool underflows(std::string_view t) {
        // Adds the exponent to the place of the first significant digit: a sum above zero means
        // the number is not below 1, so it must be too large. It is meant for texts that
        // from_chars has already found out of range.
        if (!t.empty() && t.front() == '-') t.remove_prefix(1);
        size_t epos = t.find_first_of("eE");
        std::string_view mant = t.substr(0, epos);
        long long exp = 0;
        if (epos != std::string_view::npos) {
            std::string_view es = t.substr(epos + 1);
            bool neg = !es.empty() && es.front() == '-';
            if (!es.empty() && (es.front() == '-' || es.front() == '+')) es.remove_prefix(1);
            // The cap keeps a long run of exponent digits from overflowing; a billion is far
            // beyond the range of a double.
            for (char c : es) exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000LL);
            if (neg) exp = -exp;
        }
        // Position of the first significant digit relative to the decimal point.
        size_t dot = mant.find('.');
        std::string_view ip = mant.substr(0, dot);
        long long mag;
        size_t nz = ip.find_first_not_of('0');
        // Digits before the point count up, zeros after it count down: "123.4" gives 3, and
        // "0.001" gives -2.
        if (nz != std::string_view::npos) {
            mag = static_cast<long long>(ip.size() - nz);
        } else {
            std::string_view fp = dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
            size_t fnz = fp.find_first_not_of('0');
            if (fnz == std::string_view::npos) return true;  // zero
            mag = -static_cast<long long>(fnz);
        }
        // For 1e400 the sum is 1 + 400, which is too large; for 0.001e-400 it is -2 - 400, which
        // is too small.
        return mag + exp <= 0;
    }

    // Takes exactly four hex digits in either case the digit helper accepts, the first being the
    // highest: "00e9" gives 0xE9. On failure cp holds a partial number that must not be used.
    bool hex4(uint32_t& cp) {
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
            int h = text::hex_digit(s_[i_]);
            if (h < 0) return fail_peek("invalid escape");
            cp = cp * 16 + static_cast<uint32_t>(h);
            ++i_;
        }
        return true;
    }

    // Reads a string starting at its opening quote. Without escapes the result views
    // the text; with escapes it is unescaped into the document's own area.
    // A string that is not kept is checked but not unescaped.
    bool string(std::string_view& out, bool keep) {
        ++i_;  // opening quote
        size_t start = i_;
        char* w = nullptr;  // write position once an escape was seen
        char* wstart = nullptr;
        while (true) {
            // Plain run.
            size_t run = i_;
            // A plain run ends at a quote, a backslash or a control character. Multi-byte
            // characters are checked on the way, so a string that passes is valid UTF-8.
            while (i_ < s_.size()) {
                unsigned char c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                if (c < 0x80) {
                    ++i_;
                    continue;
                }
                size_t n = utf8_len(s_, i_);
                if (n == 0) return fail_peek("invalid unicode code point");
                i_ += n;
            }
            // Copying starts only after a first kept escape. Until then the string is a plain
            // slice of the text and costs nothing.
            if (w) {
                std::memcpy(w, s_.data() + run, i_ - run);
                w += i_ - run;
            }
            if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
            char c = s_[i_];
            if (c == '"') {
                ++i_;
                // A string that is not kept has no write position even when it has escapes, so its
                // view is the raw text with the backslashes still in it.
                out = w ? std::string_view(wstart, static_cast<size_t>(w - wstart))
                        : s_.substr(start, i_ - 1 - start);
                // The next string with escapes starts right behind this one. The strings lie end
                // to end without terminators, so only the length of a view marks its end.
                if (w) esc_ = w;
                return true;
            }
            if (c != '\\') return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
            // At the first escape the text before it is copied over, and from then on the string
            // is built in the area.
            if (keep && !w) {
                // The area is made once and never grows, because growing would move it and break
                // the views already given out.
                if (!out_->unescaped_ && !area_) {
                    // Unescaped strings are never longer than their source, so one area of
                    // the text's size holds them all.
                    out_->unescaped_ = std::make_unique_for_overwrite<char[]>(s_.size() + 1);
                    esc_ = out_->unescaped_.get();
                }
                wstart = w = esc_;
                std::memcpy(w, s_.data() + start, i_ - start);
                w += i_ - start;
            }
            // Four bytes are the most one escape can give: a surrogate pair, twelve characters
            // long in the text, becomes one four-byte character.
            char one[4];  // one escape, decoded
            char* e = one;
            if (!escape(e)) return false;
            if (keep) {
                std::memcpy(w, one, static_cast<size_t>(e - one));
                w += e - one;
            }
        }
    }

    // Decodes the escape at s_[i_] (its backslash) into out, advancing both.
    bool escape(char*& out) {
        ++i_;
        if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
        char e = s_[i_++];
        switch (e) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '/': *out++ = '/'; break;
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'u': {
            uint32_t cp;
            if (!hex4(cp)) return false;
            // A low surrogate has meaning only as the second half of a pair, so it may not come
            // first.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                    return fail_here("lone leading surrogate in hex escape");
                i_ += 2;
                uint32_t lo;
                if (!hex4(lo)) return false;
                if (lo < 0xDC00 || lo > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
                // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // U+1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
        }
        default:
            // Steps back so that the error points at the letter after the backslash.
            --i_;
            return fail_peek("invalid escape");
        }
        return true;
    }

    // Moves the children gathered on the stack from `base` into the document.
    void close(Value& v, size_t base) {
        // An inner container closes before its parent, so its children are already moved and each
        // family lies in one unbroken run. For [1,[2,3]] the nodes become 2, 3, 1, the inner array
        // and then the root; the root's first is 2 and its count 2.
        v.first = static_cast<uint32_t>(out_->nodes_.size());
        v.count = static_cast<uint32_t>(stack_.size() - base);
        out_->nodes_.insert(out_->nodes_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end());
        // Drops just this container's children; those of the containers still open lie below base.
        stack_.resize(base);
        v.end = static_cast<uint32_t>(i_);
    }

    // A container whose shape keeps none of its contents: only its kind and end.
    static bool keeps_nothing(const Shape* shape) {
        // A null shape means keep everything, so it gives false here.
        return shape && shape->members.empty() && shape->positions.empty() && !shape->each;
    }

    // The shape of element i of an array of this shape (kSkip: not kept).
    static const Shape* element_shape(const Shape* shape, size_t i) {
        // A shape for each element goes before shapes by position. Elements past the listed
        // positions are skipped, so those kept form a run from the start, and items[i] is still
        // element i.
        if (!shape) return nullptr;
        if (shape->each) return shape->each;
        return i < shape->positions.size() ? shape->positions[i] : &kSkip;
    }

    bool array(Value& v, int depth, const Shape* shape) {
        v.kind = Kind::Array;
        ++i_;
        size_t base = stack_.size();
        size_t count = 0;
        const bool none = keeps_nothing(shape);
        // Takes the bracket before close(), so that the end recorded lies just past it.
        auto done = [&] {
            ++i_;
            close(v, base);
            // Elements left out still count (for the length errors of records and tuples);
            // a container that keeps nothing has no elements at all.
            if (none) {
                v.count = 0;
                v.first = kNoItems;
            } else if (shape) {
                // The count can be larger than the number of nodes kept, so items may be read only
                // at the positions the shape keeps.
                v.count = static_cast<uint32_t>(count);
            }
            return true;
        };
        skip_ws();
        // An empty array is settled here, so a closing bracket met further down after a comma must
        // be a trailing comma.
        if (i_ < s_.size() && s_[i_] == ']') return done();
        while (true) {
            const Shape* es = none ? &kSkip : element_shape(shape, count);
            Value item;
            size_t start = i_;
            if (!value(item, depth, es)) return false;
            // Only the root array is read with kOutline, so this measures its direct elements.
            // Their greatest length later gives the size of the unescape area.
            if (shape == &kOutline) widest_ = std::max(widest_, i_ - start);
            // A skipped element was checked by value() but gets no node; it is still counted.
            if (es != &kSkip) stack_.push_back(item);
            ++count;
            skip_ws();
            if (i_ >= s_.size()) return fail_here("EOF while parsing a list");
            if (s_[i_] == ']') return done();
            if (s_[i_] != ',') return fail_peek("expected `,` or `]`");
            ++i_;
            skip_ws();
            if (i_ < s_.size() && s_[i_] == ']') return fail_peek("trailing comma");
        }
    }

    // The shape of the member `key` of an object of this shape (kSkip: not kept).
    static const Shape* member_shape(const Shape* shape, std::string_view key) {
        // A name the shape does not list is skipped. If a name is listed twice, the first entry
        // counts.
        if (!shape) return nullptr;
        for (const auto& m : shape->members)
            if (m.name == key) return m.shape;
        return &kSkip;
    }

    bool object(Value& v, int depth, const Shape* shape) {
        v.kind = Kind::Object;
        ++i_;
        size_t base = stack_.size();
        const bool none = keeps_nothing(shape);
        auto done = [&] {
            ++i_;
            close(v, base);
            // Unlike an array, an object counts only the members it kept.
            if (none) v.first = kNoItems;
            return true;
        };
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') return done();
        while (true) {
            if (i_ >= s_.size()) return fail_here("EOF while parsing an object");
            // The empty object was settled above, so a closing brace at this place can only follow
            // a comma.
            if (s_[i_] != '"') return fail_peek(s_[i_] == '}' ? "trailing comma" : "key must be a string");
            std::string_view key;
            // A key is read whole where members are chosen by it.
            if (!string(key, !none && shape != &kSkip)) return false;
            // Kept so that a repeated key can be reported at the key and not at its value.
            uint32_t key_end = static_cast<uint32_t>(i_);
            skip_ws();
            if (i_ >= s_.size()) return fail_here("EOF while parsing an object");
            if (s_[i_] != ':') return fail_peek("expected `:`");
            ++i_;
            skip_ws();
            // The shape is chosen before the value is read, so a value nobody wants is neither
            // unescaped nor pushed.
            const Shape* ms = none ? &kSkip : member_shape(shape, key);
            Value item;
            if (!value(item, depth, ms)) return false;
            if (ms != &kSkip) {
                // Repeated keys are not refused here: both members are kept, and it is for the
                // readers to refuse or choose.
                item.key = key;
                item.key_end = key_end;
                stack_.push_back(item);
            }
            skip_ws();
            if (i_ >= s_.size()) return fail_here("EOF while parsing an object");
            if (s_[i_] == '}') return done();
            if (s_[i_] != ',') return fail_peek("expected `,` or `}`");
            ++i_;
            skip_ws();
        }
    }
};

Result<Document> parse(std::string_view text, const Options& options) { return Parser(text, options).run(); }

// The shape is used only during the call; the document keeps no pointer to it.
Result<Document> parse(std::string_view text, const Shape& shape, const Options& options) {
    return Parser(text, options).run(&shape);
}

// Checks the whole text before handing out the first element, so a syntax error anywhere shows up
// here and not halfway through the reading. Only the sizes found on the way are kept, not the
// nodes.
Result<ElementReader> ElementReader::open(std::string_view text, const Shape& element_shape, const Options& options) {
    Parser parser(text, options);  // lives while the root's texts are looked at
    auto outline = parser.outline();
    if (!outline) return std::move(outline).error();
    const Value& root = outline->root;
    if (root.kind != Kind::Array) {
        // The text of a root string may lie in the parser's own area, so the message is built
        // while the parser still lives.
        Error e = invalid_type(root, "a sequence");
        e.message += place(text, root.end);
        return e;
    }
    ElementReader r;
    r.text_ = text;
    // Only the address is stored, so the shape must outlive the reader.
    r.shape_ = &element_shape;
    r.options_ = options;
    r.count_ = root.count;
    // The first element: past the whitespace before the array and its bracket.
    r.pos_ = text.find('[') + 1;
    // Strings with escapes are unescaped into an area that holds the longest element.
    if (text.find('\\') != std::string_view::npos)
        r.area_ = std::make_unique_for_overwrite<char[]>(outline->widest + 1);
    return r;
}

// Gives the next element, or null after the last. The result points at the one document of this
// reader, which the next call overwrites, so anything still needed must be copied out first.
const Document* ElementReader::next() {
    if (index_ >= count_) return nullptr;
    // The text was checked whole: the element parses.
    Parser p(text_, options_);
    // The stack is lent to this short-lived parser and taken back below, so its buffer grows once
    // and serves all elements.
    p.swap_stack(stack_);
    const bool ok = p.element(pos_, shape_, doc_, area_.get());
    // Leaves the position at the start of the following element, where the next call begins.
    p.next_element();
    pos_ = p.pos();
    p.swap_stack(stack_);
    ++index_;
    return ok ? &doc_ : nullptr;
}

// ---- Error texts -----------------------------------------------------------

std::string unexpected(const Value& v) {
    // Names the value that was found, for the first half of an error message.
    switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
        if (v.integer) {
            return "integer " + text::quote_outside(v.text, '`');
        } else {
            // from_chars leaves d unchanged when the number is too small for a double, so 1e-400
            // is shown as `0.0`.
            double d = 0;
            std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
            return fmt::format("floating point `{}`", float_text(d));
        }
    case Kind::String: return "string " + text::quote_outside(v.text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    }
    return "value";
}

// For a value of the wrong kind: `true` where text is wanted gives "invalid type: boolean `true`,
// expected a string".
Error invalid_type(const Value& v, std::string_view expected) {
    return Error::text(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

// For a value of the right kind that is out of range or not among the choices.
Error invalid_value(const Value& v, std::string_view expected) {
    return Error::text(fmt::format("invalid value: {}, expected {}", unexpected(v), expected));
}

Error invalid_length(size_t length, std::string_view expected) {
    return Error::text(fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(std::string_view name) { return Error::text(fmt::format("missing field `{}`", name)); }

Error duplicate_field(std::string_view name) { return Error::text(fmt::format("duplicate field `{}`", name)); }

// The wording follows the number of names: two give "`a` or `b`", three or more give "one of `a`,
// `b`, `c`".
Error unknown_variant(std::string_view variant, std::span<const std::string_view> names) {
    std::string expected;
    if (names.empty()) {
        expected = "there are no variants";
    } else if (names.size() == 1) {
        expected = fmt::format("`{}`", names[0]);
    } else if (names.size() == 2) {
        expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        expected = "one of ";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i) expected += ", ";
            expected += fmt::format("`{}`", names[i]);
        }
    }
    return Error::text(fmt::format("unknown variant {}, expected {}", text::quote_outside(variant, '`'), expected));
}

// ---- Typed values ----------------------------------------------------------

std::optional<uint64_t> uint_value(const Value& v) {
    if (v.kind != Kind::Number || !v.integer) return std::nullopt;
    std::string_view t = v.text;
    // Minus zero is the one text with a sign that still fits an unsigned number.
    if (t == "-0") return 0;
    if (t.front() == '-') return std::nullopt;
    uint64_t x;
    auto r = std::from_chars(t.data(), t.data() + t.size(), x);
    // None when the number does not fit: 18446744073709551615 passes, one more does not.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return x;
}

// from_chars reads the minus sign itself. None for fractions, for exponent forms such as 1e3, and
// for numbers beyond 64 bits.
std::optional<int64_t> int_value(const Value& v) {
    if (v.kind != Kind::Number || !v.integer) return std::nullopt;
    std::string_view t = v.text;
    int64_t x;
    auto r = std::from_chars(t.data(), t.data() + t.size(), x);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return x;
}

namespace {

// Keeps two faults apart: for u32, 1.5 is an invalid type, while -1 and 4294967296 are invalid
// values. The limits of the narrower types are tested on the 64-bit number before the cast, which
// would otherwise cut it short unnoticed.
template <class T>
Result<T> get_int(const Value& v, std::string_view name) {
    if (v.kind != Kind::Number || !v.integer) return invalid_type(v, name);
    if constexpr (std::is_signed_v<T>) {
        auto x = int_value(v);
        if (!x || *x < std::numeric_limits<T>::min() || *x > std::numeric_limits<T>::max())
            return invalid_value(v, name);
        return static_cast<T>(*x);
    } else {
        auto x = uint_value(v);
        if (!x || *x > std::numeric_limits<T>::max()) return invalid_value(v, name);
        return static_cast<T>(*x);
    }
}

}  // namespace

Result<bool> get_bool(const Value& v) {
    if (v.kind != Kind::Bool) return invalid_type(v, "a boolean");
    return v.boolean;
}

// Copies the text, so the result may outlive the document. Nothing is converted: a number is not
// accepted as a string.
Result<std::string> get_string(const Value& v) {
    if (v.kind != Kind::String) return invalid_type(v, "a string");
    return std::string(v.text);
}

Result<int32_t> get_i32(const Value& v) { return get_int<int32_t>(v, "i32"); }
Result<uint32_t> get_u32(const Value& v) { return get_int<uint32_t>(v, "u32"); }
Result<int64_t> get_i64(const Value& v) { return get_int<int64_t>(v, "i64"); }
Result<uint64_t> get_u64(const Value& v) { return get_int<uint64_t>(v, "u64"); }

// Null is a success that holds an empty optional; a value of another kind is an error.
Result<std::optional<std::string>> get_opt_string(const Value& v) {
    if (v.is_null()) return std::optional<std::string>();
    if (v.kind != Kind::String) return invalid_type(v, "a string");
    return std::optional<std::string>(std::string(v.text));
}

// Range and kind errors come from get_i64 unchanged, so they name "i64" and do not mention that
// null is allowed.
Result<std::optional<int64_t>> get_opt_i64(const Value& v) {
    if (v.is_null()) return std::optional<int64_t>();
    auto x = get_i64(v);
    if (!x) return std::move(x).error();
    return std::optional<int64_t>(*x);
}

// ---- Records, lists, tuples, tags ------------------------------------------

namespace detail {

namespace {
std::string elements_in_sequence(size_t n) {
    return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}
}  // namespace

// Reads a record from an object, by name, or from an array, by position. take gets ctx, the index
// of the field and its value, and stores it. Fields already taken stay stored when a later one
// fails, so the target must not be used after an error.
Status read_record(const Value& v, std::span<const Field> fields, std::string_view expecting, size_t skip,
                   TakeFn take, void* ctx) {
    const size_t nf = fields.size();
    if (v.kind == Kind::Object) {
        // Fields are few; one bit each records that a field was seen.
        std::vector<bool> seen_big;
        uint64_t seen = 0;
        // A 64-bit word has a bit for 64 fields at most, and shifting further is undefined, so
        // longer records use the vector.
        if (nf > 64) seen_big.assign(nf, false);
        for (const Value& m : v.elements()) {
            size_t idx = nf;
            for (size_t f = 0; f < nf; ++f) {
                if (fields[f].name == m.key) {
                    idx = f;
                    break;
                }
            }
            if (idx == nf) continue;  // not a field: skipped whatever it holds
            bool was = nf > 64 ? bool(seen_big[idx]) : (seen >> idx) & 1;
            // Tested before take, so the second value never replaces the first. Names that are not
            // fields may repeat freely.
            if (was) return duplicate_field(fields[idx].name);
            if (nf > 64) seen_big[idx] = true; else seen |= uint64_t(1) << idx;
            VELMO_TRY(take(ctx, idx, m));
        }
        for (size_t f = 0; f < nf; ++f) {
            bool was = nf > 64 ? bool(seen_big[f]) : (seen >> f) & 1;
            // Absent fields are looked for after all members were taken, so a fault inside a
            // member is reported first. The first absent one in field order is named.
            if (!was && fields[f].rule == Rule::Required) return missing_field(fields[f].name);
        }
        return {};
    }
    if (v.kind == Kind::Array) {
        // The first skip elements belong to the caller, such as a tag already read. With 4
        // elements and skip 1, n is 3 and field 0 comes from items[1].
        size_t n = v.count > skip ? v.count - skip : 0;
        for (size_t f = 0; f < nf; ++f) {
            if (f < n) {
                VELMO_TRY(take(ctx, f, v.items[skip + f]));
            } else if (fields[f].rule != Rule::Default) {
                // The array form is stricter than the object form: here any field without the
                // Default rule must have its element. The length reported is the number of fields
                // found before it.
                return invalid_length(f, fmt::format("{} with {} element{}", expecting, nf, nf == 1 ? "" : "s"));
            }
        }
        if (n > nf) return invalid_length(n, elements_in_sequence(nf));
        return {};
    }
    return invalid_type(v, expecting);
}

// Passes each element with its index, in order. An empty array succeeds without a call to take.
Status read_list(const Value& v, TakeFn take, void* ctx) {
    if (v.kind != Kind::Array) return invalid_type(v, "a sequence");
    for (size_t i = 0; i < v.count; ++i) VELMO_TRY(take(ctx, i, v.items[i]));
    return {};
}

Status read_tuple(const Value& v, size_t size, TakeFn take, void* ctx) {
    std::string expecting = fmt::format("a tuple of size {}", size);
    if (v.kind != Kind::Array) return invalid_type(v, expecting);
    for (size_t i = 0; i < size; ++i) {
        // Tested element by element, so the ones present are taken before a short array is
        // refused.
        if (i >= v.count) return invalid_length(i, expecting);
        VELMO_TRY(take(ctx, i, v.items[i]));
    }
    // The count includes elements that the shape left out, so a tuple that is too long is noticed
    // although its extra elements have no nodes.
    if (v.count > size) return invalid_length(v.count, elements_in_sequence(size));
    return {};
}

}  // namespace detail

namespace {
Error placed(Error e, const Document* doc, size_t offset) {
    // Without a document the message goes out without a place.
    if (doc) e.message += doc->at(offset);
    return e;
}
}  // namespace

// Finds what tells the variants of a value apart: the member called name in an object, or the
// first element of an array whatever it holds. The number in the result is how many leading
// elements a following read_record has to skip. The pointer aims into the nodes of v and lives as
// long as they do.
Result<Tag> find_tag(const Value& v, std::string_view name, std::string_view expecting, const Document* doc) {
    if (v.kind == Kind::Object) {
        const Value* tag = nullptr;
        for (const Value& m : v.elements()) {
            if (m.key != name) continue;
            // The search goes on after the first match in order to notice a second one, which is
            // reported at its key.
            if (tag) return placed(duplicate_field(name), doc, m.key_end);
            tag = &m;
        }
        if (!tag) return placed(missing_field(name), doc, v.end);
        return Tag{tag, 0};
    }
    if (v.kind == Kind::Array) {
        if (v.count == 0) return placed(missing_field(name), doc, v.end);
        return Tag{&v.items[0], 1};
    }
    return placed(invalid_type(v, expecting), doc, v.end);
}

// Turns a tag into its index in names: a string by exact match, or, where allowed, a whole number
// that is the index itself.
Result<size_t> variant_index(const Value& tag, std::span<const std::string_view> names, bool allow_index,
                             const Document* doc) {
    if (tag.kind == Kind::String) {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == tag.text) return i;
        return placed(unknown_variant(tag.text, names), doc, tag.end);
    }
    // A number with a minus sign falls through to the type error below. One that is too large is
    // an invalid value: with three names, 3 fails with "variant index 0 <= i < 3".
    if (allow_index && tag.kind == Kind::Number && tag.integer && tag.text.front() != '-') {
        auto x = uint_value(tag);
        if (x && *x < names.size()) return static_cast<size_t>(*x);
        return placed(invalid_value(tag, fmt::format("variant index 0 <= i < {}", names.size())), doc, tag.end);
    }
    return placed(invalid_type(tag, "variant identifier"), doc, tag.end);
}

// ---- Writing ---------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        // Characters that need no change are appended as one run, up to the next one that is
        // escaped or not ASCII.
        size_t run = i;
        while (i < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++i;
        }
        out.append(s.data() + run, i - run);
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // Valid sequences are copied as they are. A broken one becomes a single U+FFFD and its
            // bytes are passed over, so the output is valid UTF-8 whatever the input holds.
            size_t n = utf8_len(s, i);
            if (n) {
                out.append(s.data() + i, n);
                i += n;
            } else {
                out += "\xEF\xBF\xBD";
                i += broken_len(s, i);
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            // Only control characters below 0x20 without a short form get here, so two hex digits
            // after the zeros are enough.
            out += "\\u00";
            out += text::to_hex(std::span(&c, 1));
        }
        ++i;
    }
    out += '"';
}

void write_int(std::string& out, int64_t v) {
    // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
    // out of room. to_chars writes no terminator, so the length comes from the pointer it returns.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void write_uint(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace velmo_core::json
