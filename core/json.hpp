// Strict JSON reading, and the few writing helpers that go with it.
//
// Reading is in two steps. `parse` turns one JSON text into an immutable tree of
// `Value`s that remembers where each value ends in the text; syntax errors carry
// " at line L column C". Typed readers then take fields out of the tree with fixed
// error texts ("invalid type: ...", "missing field `x`", ...), which carry no place;
// a caller that wants one appends `Document::at(offset)` itself.
//
//   auto doc = json::parse(text);                 // whole text, nothing after it
//   if (!doc) return doc.error();
//   static constexpr json::Field kFields[] = {{"id", json::Rule::Required}, ...};
//   VELMO_TRY(json::read_record(doc->root(), kFields, "struct Thing",
//       [&](size_t i, const json::Value& v) -> Status { ... json::get_i64(v) ... }));
//
// Records may be written as objects (members matched by name, unknown members
// skipped, a known member twice refused) or as arrays (fields by position, in
// declared order). Integers are kept as their source text and range-checked when
// read, so a fraction, an exponent or a value out of range is refused for every
// integer field. Nesting is limited (127 levels by default) everywhere, skipped
// members included. Strings must be valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.hpp"

namespace velmo_core::json {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;       // Bool: the value
    bool integer = false;       // Number: written without fraction or exponent
    uint32_t end = 0;           // offset just past the value in the text
    uint32_t key_end = 0;       // object member: offset just past its name
    uint32_t count = 0;         // Array, Object: number of elements or members
    uint32_t first = 0;         // (parser's bookkeeping)
    const Value* items = nullptr;  // Array, Object: elements or members in text order
    std::string_view key;       // object member: its name, unescaped
    std::string_view text;      // String: contents, unescaped; Number: source text

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    std::span<const Value> elements() const { return {items, count}; }
    // First member named `name`, or nullptr.
    const Value* find(std::string_view name) const;
};

// A parsed text. It views the text it was parsed from: keep that alive and unchanged.
class ElementReader;
class Document {
public:
    Document() = default;
    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    const Value& root() const { return nodes_.back(); }
    std::string_view text() const { return text_; }
    // Offset just past the root value (trailing whitespace not included).
    size_t end() const { return root().end; }
    // " at line L column C" for the character that ends at `offset` (the last
    // character of a value ending there), lines and columns counted from 1.
    std::string at(size_t offset) const;

private:
    friend class Parser;
    friend class ElementReader;
    std::string_view text_;
    std::vector<Value> nodes_;
    std::unique_ptr<char[]> unescaped_;  // strings that held escapes
};

struct Options {
    int max_depth = 127;           // deepest accepted nesting, the outermost value being level 1
    bool allow_trailing = false;   // stop after the value instead of refusing what follows
};

// Parses one JSON value. Whitespace may surround it; anything else after it is
// refused ("trailing characters") unless `allow_trailing`.
Result<Document> parse(std::string_view text, const Options& options = {});

// " at line L column C" for `offset` in `text` (see Document::at).
std::string place(std::string_view text, size_t offset);

// ---- Reading a large array element by element ------------------------------

// What a reader will look at of a value, so that the parser keeps only that. What is left
// out is still checked (syntax, depth, UTF-8) but takes no memory.
struct Shape {
    struct Member {
        std::string_view name;
        const Shape* shape;
    };
    std::span<const Member> members;           // an object's members kept, by name
    std::span<const Shape* const> positions;   // an array's elements kept, by position
    const Shape* each = nullptr;               // or every element of an array, with this shape
};
// A value read as a scalar: a container found there keeps only its kind and end (no
// elements). An array whose elements are kept by position keeps its whole count, so the
// length errors of records and tuples are right; only the positions kept may be read.
inline constexpr Shape kLeaf{};

// Parses one JSON value keeping only what `shape` keeps (the rest is checked all the
// same: syntax, nesting, UTF-8), so that a reader can leave a large member in the text.
Result<Document> parse(std::string_view text, const Shape& shape, const Options& options = {});

// Reads a text holding one array, one element at a time, so that the memory is that of
// the largest element's tree (of what its shape keeps) rather than the whole text's.
// open() checks the whole text first, without keeping anything: its syntax errors, and
// a text that is not an array ("invalid type: ..., expected a sequence" with the place),
// come before anything an element's reader finds, as when the text is parsed whole.
class ElementReader {
public:
    static Result<ElementReader> open(std::string_view text, const Shape& element_shape, const Options& options = {});
    ElementReader(ElementReader&&) noexcept = default;
    ElementReader& operator=(ElementReader&&) noexcept = default;

    // Number of elements.
    size_t size() const { return count_; }
    // The next element, parsed alone into a document (its root) whose places are those of
    // the whole text; valid until the next call. Null after the last element.
    const Document* next();

private:
    ElementReader() = default;
    std::string_view text_;
    const Shape* shape_ = nullptr;
    Options options_;
    size_t count_ = 0;
    size_t index_ = 0;
    size_t pos_ = 0;              // where the next element starts
    Document doc_;                // the current element; its buffer serves each in turn
    std::vector<Value> stack_;    // the parser's stack, kept for the next element
    std::unique_ptr<char[]> area_;  // unescaped strings of one element
};

// ---- Error texts -----------------------------------------------------------

// How a value is named in errors: "integer `5`", "string \"a\"", "boolean `true`",
// "floating point `1.5`", "null", "sequence", "map". The text of a string or an integer came
// from outside: it is escaped and cut (text::quote_outside), here and in unknown_variant.
std::string unexpected(const Value& v);
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);
Error invalid_length(size_t length, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
// "unknown variant `x`, expected `A` or `B`" / "expected one of `A`, `B`, `C`".
Error unknown_variant(std::string_view variant, std::span<const std::string_view> names);

// ---- Typed values ----------------------------------------------------------

Result<bool> get_bool(const Value& v);                 // expected "a boolean"
Result<std::string> get_string(const Value& v);        // expected "a string"
Result<int32_t> get_i32(const Value& v);               // "i32"
Result<uint32_t> get_u32(const Value& v);              // "u32"
Result<int64_t> get_i64(const Value& v);               // "i64"
Result<uint64_t> get_u64(const Value& v);              // "u64"
// null gives none.
Result<std::optional<std::string>> get_opt_string(const Value& v);
Result<std::optional<int64_t>> get_opt_i64(const Value& v);

// The integer a Number holds, when it is written as one and fits; nullopt otherwise.
std::optional<int64_t> int_value(const Value& v);
std::optional<uint64_t> uint_value(const Value& v);

// ---- Records, lists, tuples, tags ------------------------------------------

// Whether a field may be left out: Required fields never; Optional fields in the
// object form only; Default fields also at the end of the array form. (Whether
// null is accepted is the field type's business.)
enum class Rule : uint8_t { Required, Optional, Default };

struct Field {
    std::string_view name;
    Rule rule = Rule::Required;
};

namespace detail {
using TakeFn = Status (*)(void* ctx, size_t index, const Value& v);
Status read_record(const Value& v, std::span<const Field> fields, std::string_view expecting,
                   size_t skip, TakeFn take, void* ctx);
Status read_list(const Value& v, TakeFn take, void* ctx);
Status read_tuple(const Value& v, size_t size, TakeFn take, void* ctx);

template <class Take>
Status trampoline(void* ctx, size_t i, const Value& v) {
    return (*static_cast<std::remove_reference_t<Take>*>(ctx))(i, v);
}
template <class Take>
void* context(Take& take) {
    return const_cast<void*>(static_cast<const void*>(&take));
}
}  // namespace detail

// Reads a record from an object or from an array (elements from `skip` on, by
// position). `take(i, value)` converts field i and is called in text order. A value
// of another type gives invalid_type(v, expecting); a known member given twice,
// "duplicate field"; a Required member missing, "missing field"; in the array
// form a missing field that may not be left out gives "invalid length i, expected
// {expecting} with N elements" and elements beyond the fields "invalid length n,
// expected N elements in sequence".
template <class Take>
Status read_record(const Value& v, std::span<const Field> fields, std::string_view expecting,
                   Take&& take, size_t skip = 0) {
    return detail::read_record(v, fields, expecting, skip, detail::trampoline<Take>, detail::context(take));
}

// Calls `take(i, element)` for each element of an array ("a sequence").
template <class Take>
Status read_list(const Value& v, Take&& take) {
    return detail::read_list(v, detail::trampoline<Take>, detail::context(take));
}

// An array of exactly `size` elements ("a tuple of size N").
template <class Take>
Status read_tuple(const Value& v, size_t size, Take&& take) {
    return detail::read_tuple(v, size, detail::trampoline<Take>, detail::context(take));
}

// The tag of an internally tagged value: the member `name` of an object, or the
// first element of an array. `skip` is where the other fields start in the array
// form (1), 0 for an object. When `doc` is given, errors carry their place.
struct Tag {
    const Value* value = nullptr;
    size_t skip = 0;
};
Result<Tag> find_tag(const Value& v, std::string_view name, std::string_view expecting,
                     const Document* doc = nullptr);

// Index of the tag among `names` (exact comparison). With `allow_index`, a
// non-negative integer below names.size() is taken as the index itself.
Result<size_t> variant_index(const Value& tag, std::span<const std::string_view> names,
                             bool allow_index, const Document* doc = nullptr);

// ---- Writing ---------------------------------------------------------------

// Appends `s` as a JSON string: `"` and `\` escaped, \b \t \n \f \r, other
// characters below 32 as \u00xx, everything else as its UTF-8 bytes (bytes that
// are not valid UTF-8 become U+FFFD).
void write_string(std::string& out, std::string_view s);
void write_int(std::string& out, int64_t v);
void write_uint(std::string& out, uint64_t v);
inline void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

}  // namespace velmo_core::json
