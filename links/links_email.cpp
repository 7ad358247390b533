// Cleaning one e-mail address as typed or copied.
#include <algorithm>

#include "core/text.hpp"
#include "links/links.hpp"

namespace velmo_links {

namespace text = velmo_core::text;

namespace {

// Characters that never belong in an address but slip in when one is copied: controls,
// white space and invisible format marks.
bool is_stray(char32_t c) {
    if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
        c == 0x202F || c == 0x205F || c == 0x3000)
        return true;
    // Soft hyphen, joiners, zero-width and direction marks, and the byte order mark show nothing
    // on screen, so a copied address can hold one unseen.
    return c == 0xAD || c == 0x34F || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool good_local_part(std::string_view local) {
    // The empty test must come first, because front() and back() on an empty view are undefined.
    if (local.empty() || local.size() > 64) return false;
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
    return std::all_of(local.begin(), local.end(), [](char c) {
        return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
    });
}

// Walks the domain label by label and keeps the last one for the final test. At least two labels
// are needed, so "localhost" fails.
bool good_domain(std::string_view domain) {
    if (domain.size() > 253) return false;
    std::size_t labels = 0;
    std::string_view last;
    for (std::size_t start = 0;;) {
        const std::size_t dot = domain.find('.', start);
        const std::string_view label =
            domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty label covers several cases at once: an empty domain, a leading or trailing dot,
        // and two dots in a row.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(),
                         [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-'; }))
            return false;
        ++labels;
        last = label;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return labels >= 2 && last.size() >= 2 && std::all_of(last.begin(), last.end(), is_ascii_letter);
}

}  // namespace

std::optional<std::string> clean_email(std::string_view input) {
    std::string kept;
    kept.reserve(input.size());
    for (std::size_t i = 0; i < input.size();) {
        const char32_t c = text::next_char(input, i);
        // Strays are dropped before the ASCII test. In the other order a single U+00A0 or U+200B
        // would reject the whole address instead of vanishing from it.
        if (is_stray(c)) continue;
        if (c >= 0x80) return std::nullopt;  // ASCII only
        kept.push_back(static_cast<char>(c));
    }
    const std::size_t at = kept.find('@');
    // Exactly one "@" is accepted; with none or two there is no clear split.
    if (at == std::string::npos || kept.find('@', at + 1) != std::string::npos) return std::nullopt;
    const std::string_view local = std::string_view(kept).substr(0, at);
    const std::string domain = text::ascii_lower(std::string_view(kept).substr(at + 1));
    if (!good_local_part(local) || !good_domain(domain)) return std::nullopt;
    return std::string(local) + "@" + domain;
}

}  // namespace velmo_links
