// Link safety checks and e-mail address cleaning: the web links in a text, each with the
// plain-English warnings the page shows before it is opened, and the clean form of one
// typed or copied e-mail address. Pure functions: no state, no input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_links {

// One link found in a text.
struct LinkReport {
    std::string url;                    // as typed with a scheme, else "https://" + the link
    std::string host;                   // lower-cased; never empty
    std::vector<std::string> warnings;  // in the order of the checks
    uint64_t start = 0;                 // UTF-16 offset of the link's first character
    uint64_t end = 0;                   // UTF-16 offset just after its last (trimmed) character
    bool operator==(const LinkReport&) const = default;
};

// The links of the text in text order, each with its warnings; empty when there is none.
// Malformed UTF-8 is read as U+FFFD.
std::vector<LinkReport> check_links(std::string_view text);

// The link without a leading "https://" or "http://" (ASCII letters in any case).
std::string_view trim_link(std::string_view link);

// trim_link, then the part before the first "/", "?" or "#".
std::string_view authority_of(std::string_view link);

// authority_of, then before the first backslash, after the last "@", before the first
// ":", lower-cased (full Unicode mapping).
std::string host_of(std::string_view link);

// The registrable domain of a host: the host itself when it has fewer than three
// "."-separated parts, else its last two parts, or its last three under a two-letter last
// part after co, ac, com, org, net, gov or edu.
std::string_view site_of(std::string_view host);

// The address with stray white space, control characters and invisible marks removed and
// its domain lower-cased, when it is an acceptable e-mail address; else none.
std::optional<std::string> clean_email(std::string_view text);

}  // namespace velmo_links
