// Finding web links in a text and the warnings each one gets.
#include "links/links.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/text.hpp"
#include "links/outside_hosts.hpp"

namespace velmo_links {

namespace text = velmo_core::text;

namespace {

// Words that, glued to a brand name, make a host look like the brand's own service.
constexpr std::array<std::string_view, 28> kScamWords = {
    "secure", "login",   "signin",  "verify", "verification", "support", "account", "accounts", "help",   "billing",
    "update", "service", "services", "alert", "alerts",       "pay",     "payment", "wallet",   "refund", "claim",
    "confirm", "auth",   "online",  "mobile", "care",         "customer", "portal", "id",
};

// Brand names, tried in this order; the first that fires is the only brand warning.
constexpr std::array<std::string_view, 29> kBrands = {
    "paypal",  "apple",  "google",   "microsoft", "amazon",   "netflix", "facebook",   "instagram",
    "whatsapp", "telstra", "optus",  "vodafone",  "commbank", "westpac", "anz",        "nab",
    "auspost", "mygov",  "ato",      "dhl",       "fedex",    "ups",     "usps",       "royalmail",
    "hsbc",    "barclays", "chase",  "wellsfargo", "bankofamerica",
};

// File endings of programs and scripts that run on a computer or phone.
constexpr std::array<std::string_view, 39> kProgramEndings = {
    "exe", "msi", "scr", "bat", "cmd", "ps1", "vbs", "vbe",  "js",  "jse", "wsf",  "hta",  "lnk",
    "dll", "jar", "reg", "msix", "appx", "cpl", "pif", "com", "dmg", "pkg", "app", "sh",   "run",
    "bin", "deb", "rpm", "appimage", "docm", "xlsm", "pptm", "apk", "xapk", "apks", "iso", "img", "vhd",
};
constexpr std::array<std::string_view, 3> kAndroidEndings = {"apk", "xapk", "apks"};
constexpr std::array<std::string_view, 7> kArchiveEndings = {"zip", "rar", "7z", "tar", "gz", "tgz", "cab"};
constexpr std::array<std::string_view, 11> kDocumentEndings = {"docx", "xlsx", "jpeg", "pdf", "doc", "xls",
                                                               "jpg",  "png",  "txt",  "mp3", "mp4"};

// Last labels common in scams.
constexpr std::array<std::string_view, 16> kRiskyLabels = {"gq",  "tk",   "ml",   "cf",    "ga",      "zip",
                                                           "mov", "top",  "xyz",  "icu",   "work",    "rest",
                                                           "click", "country", "support", "monster"};
// Last labels that let a link without scheme or "www." count as a link.
constexpr std::array<std::string_view, 18> kCommonLabels = {"au",  "uk",  "io",  "co",   "me",   "ly",
                                                            "com", "net", "org", "app",  "dev",  "xyz",
                                                            "top", "biz", "info", "link", "click", "support"};

constexpr std::string_view kNotEncrypted = "Not encrypted (http)";
constexpr std::string_view kUnusualCharacters = "Looks deceptive: unusual characters in the address";
constexpr std::string_view kBareIp = "Goes to a bare IP address";
constexpr std::string_view kHiddenLogin = "Contains a hidden login part before the real address";
constexpr std::string_view kInternational = "Uses look-alike (international) characters";
constexpr std::string_view kShortened = "Shortened link: the real destination is hidden";
constexpr std::string_view kAndroidApp = "Downloads an Android app file: installing it bypasses the app store";
constexpr std::string_view kDoubleEnding = "File name has two endings: a program dressed as a document or picture";
constexpr std::string_view kRedirect = "Passes on to another web address";
constexpr std::string_view kHyphens = "Many hyphens in the address";
constexpr std::string_view kLongAddress = "Unusually long address";

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view s) {
    return std::find(table.begin(), table.end(), s) != table.end();
}

bool is_opener(char32_t c) { return c == '(' || c == '[' || c == '<' || c == '"' || c == '\''; }

// The scan's character steps, with ASCII kept off the general paths.
inline char32_t decode(std::string_view t, std::size_t& i) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    return text::next_char(t, i);
}
// True when the bytes [from, to) decoded to c were a malformed sequence read as U+FFFD.
inline bool is_malformed(std::string_view t, std::size_t from, std::size_t to, char32_t c) {
    return c == 0xFFFD && t.substr(from, to - from) != "\xEF\xBF\xBD";
}
inline bool is_space(char32_t c) { return c < 0x80 ? c == ' ' || (c >= 0x09 && c <= 0x0D) : text::is_white_space(c); }

bool ends_candidate(char32_t c) { return c == '"' || c == '\'' || c == '<' || c == '>' || is_space(c); }

bool is_trailing_punctuation(char c) {
    return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')' || c == ']' || c == '}';
}

// True when s begins with the lower-case ASCII prefix, ASCII letters of s in any case.
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The first position from `from` on holding one of the few characters of `set`, or npos
// (a plain loop: the library's form calls memchr once per character).
std::size_t find_any(std::string_view s, std::string_view set, std::size_t from = 0) {
    for (std::size_t i = from; i < s.size(); ++i)
        for (char c : set)
            if (s[i] == c) return i;
    return std::string_view::npos;
}

// UTF-16 code units of valid UTF-8: one per character, two for one above U+FFFF.
uint64_t utf16_length(std::string_view s) {
    uint64_t n = 0;
    for (char ch : s) {
        auto b = static_cast<unsigned char>(ch);
        n += (b & 0xC0) != 0x80;
        n += b >= 0xF0;
    }
    return n;
}

std::size_t count_of(std::string_view s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); }

// The part after the last ".", the whole text when it has none.
std::string_view last_label(std::string_view host) {
    auto dot = host.rfind('.');
    return dot == std::string_view::npos ? host : host.substr(dot + 1);
}

bool is_ascii_letters(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// True when the text holds "http://", "https://", "http%3a" or "https%3a", ASCII letters
// in any case.
bool holds_nested_link(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != 'h' && s[i] != 'H') continue;
        const std::string_view at = s.substr(i);
        if (starts_with_ascii_ci(at, "http://") || starts_with_ascii_ci(at, "https://") ||
            starts_with_ascii_ci(at, "http%3a") || starts_with_ascii_ci(at, "https%3a"))
            return true;
    }
    return false;
}

// A text without scheme or "www." is a link only when it looks like a host name of a
// common or shortener domain.
bool is_plain_link(std::string_view c) {
    const std::size_t at = c.find('@');
    if (at != std::string_view::npos && count_of(c, '@') == 1 && !contains(c, "/") && !contains(c, ":") && at != 0 &&
        at + 1 != c.size())
        return false;  // an e-mail address
    if (!contains(c, ".")) return false;
    const std::string host = host_of(c);
    const std::string_view label = last_label(host);
    if (!contains(host, ".") || label.size() < 2 || !is_ascii_letters(label) || host.front() == '.' ||
        host.back() == '.')
        return false;
    if (!in(velmo_core::outside_hosts::kLinkShorteners, site_of(host)) && !in(kCommonLabels, label)) return false;
    if (contains(c, "..")) return false;
    return c.size() > 4;
}

// S differs from the brand word B by one typing trick: a digit for a letter, two letters
// swapped, a doubled letter, or (for long words) a letter left out. Characters compare as
// code points; the brand words are ASCII.
// The site name's characters, decoded once for all brand words.
struct SiteName {
    std::string_view bytes;
    std::array<char32_t, 16> chars{};
    std::size_t count = 0;  // 0 when the name is too long to resemble any brand word
};

SiteName decode_site_name(std::string_view name) {
    SiteName n{name, {}, 0};
    if (name.size() >= n.chars.size()) return n;
    for (std::size_t i = 0; i < name.size();) n.chars[n.count++] = text::next_char(name, i);
    return n;
}

bool looks_like(const SiteName& name, std::string_view brand) {
    const std::size_t sb = name.bytes.size(), nb = brand.size();
    if (sb < 5 || name.count == 0) return false;
    if ((sb > nb ? sb - nb : nb - sb) > 1) return false;
    const auto& s = name.chars;
    const std::size_t ns = name.count;
    auto b = [&brand](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(brand[k])); };
    if (ns == nb) {
        std::size_t diffs = 0, first = 0;
        for (std::size_t i = 0; i < ns; ++i)
            if (s[i] != b(i) && diffs++ == 0) first = i;
        if (diffs == 1) return s[first] >= '0' && s[first] <= '9';
        if (diffs == 2) {
            const std::size_t i = first;
            return i + 1 < ns && s[i + 1] != b(i + 1) && s[i] == b(i + 1) && s[i + 1] == b(i) && nb > 5;
        }
        return false;
    }
    // True when `longer` without its character k equals `shorter`.
    auto equal_without = [](auto longer, std::size_t n_long, auto shorter, std::size_t k) {
        for (std::size_t i = 0; i + 1 < n_long; ++i)
            if (longer(i < k ? i : i + 1) != shorter(i)) return false;
        return true;
    };
    auto sc = [&s](std::size_t k) { return s[k]; };
    if (ns == nb + 1) {
        for (std::size_t k = 0; k < ns; ++k) {
            const bool doubled = (k > 0 && s[k - 1] == s[k]) || (k + 1 < ns && s[k + 1] == s[k]);
            if (doubled && equal_without(sc, ns, b, k)) return true;
        }
        return false;
    }
    if (ns + 1 == nb && nb >= 7) {
        for (std::size_t k = 0; k < nb; ++k)
            if (equal_without(b, nb, sc, k)) return true;
    }
    return false;
}

// Calls f on each piece of s between the separators (empty pieces included).
template <class F>
void for_each_piece(std::string_view s, std::string_view separators, F f) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t cut = find_any(s, separators, start);
        f(s.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
        if (cut == std::string_view::npos) return;
        start = cut + 1;
    }
}

int brand_index(std::string_view word) {
    static const std::unordered_map<std::string_view, int> index = [] {
        std::unordered_map<std::string_view, int> m;
        for (std::size_t i = 0; i < kBrands.size(); ++i) m.emplace(kBrands[i], static_cast<int>(i));
        return m;
    }();
    if (word.size() < 3 || word.size() > 13) return -1;  // no brand word is shorter or longer
    auto it = index.find(word);
    return it == index.end() ? -1 : it->second;
}

// The brand warning of a host, when it has one.
std::optional<std::string> brand_warning(std::string_view host) {
    const std::string_view site = site_of(host);
    const std::string_view name = site.substr(0, site.find('.'));
    std::string_view sub;
    if (host.size() > site.size()) {
        sub = host.substr(0, host.size() - site.size());
        while (!sub.empty() && sub.back() == '.') sub.remove_suffix(1);
    }
    // Which brand words stand as whole parts of the subdomain or the site name.
    std::array<bool, kBrands.size()> whole{};
    auto mark = [&whole](std::string_view part) {
        if (int i = brand_index(part); i >= 0) whole[static_cast<std::size_t>(i)] = true;
    };
    for_each_piece(sub, "-.", mark);
    for_each_piece(name, "-", mark);
    const SiteName decoded = decode_site_name(name);

    for (std::size_t i = 0; i < kBrands.size(); ++i) {
        const std::string_view b = kBrands[i];
        if (name == b) continue;
        auto mentions = [&] { return fmt::format("Mentions \"{}\" but belongs to {}", b, site); };
        if (whole[i]) return mentions();
        if (b.size() < 5) continue;
        if (name.size() > b.size()) {
            if (name.substr(0, b.size()) == b && in(kScamWords, name.substr(b.size()))) return mentions();
            if (name.substr(name.size() - b.size()) == b && in(kScamWords, name.substr(0, name.size() - b.size())))
                return mentions();
        }
        if (looks_like(decoded, b)) return fmt::format("Looks like \"{}\" but is {}", b, site);
    }
    return std::nullopt;
}

// The warnings of one link (the trimmed candidate as typed) and its host.
std::vector<std::string> warnings_of(std::string_view c, const std::string& host) {
    std::vector<std::string> out;
    const std::string_view authority = authority_of(c);
    const std::string_view site = site_of(host);

    if (starts_with_ascii_ci(c, "http://")) out.emplace_back(kNotEncrypted);

    for (std::size_t i = 0; i < authority.size();) {
        const char32_t ch = text::next_char(authority, i);
        if (ch < 0x20 || ch == '%' || ch == '\\' || (ch >= 0x7F && ch <= 0x9F)) {
            out.emplace_back(kUnusualCharacters);
            break;
        }
    }

    if (count_of(host, '.') == 3 &&
        std::all_of(host.begin(), host.end(), [](char ch) { return ch == '.' || (ch >= '0' && ch <= '9'); }))
        out.emplace_back(kBareIp);

    if (contains(authority, "@")) out.emplace_back(kHiddenLogin);

    if (host.starts_with("xn--") || contains(host, ".xn--") ||
        std::any_of(host.begin(), host.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }))
        out.emplace_back(kInternational);

    if (in(velmo_core::outside_hosts::kLinkShorteners, site)) out.emplace_back(kShortened);

    if (const std::string_view label = last_label(host); in(kRiskyLabels, label))
        out.push_back(fmt::format("Unusual ending (.{}) common in scams", label));

    if (auto brand = brand_warning(host)) out.push_back(std::move(*brand));

    // The file the link's path names.
    const std::string_view rest = trim_link(c);
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        std::string_view path = rest.substr(slash + 1);
        path = path.substr(0, find_any(path, "?#"));
        const std::string name = text::lower(path.substr(path.rfind('/') + 1));
        const std::size_t last_dot = name.rfind('.');
        if (last_dot != std::string::npos) {
            const std::string_view file(name);
            const std::string_view ending = file.substr(last_dot + 1);
            if (in(kAndroidEndings, ending))
                out.emplace_back(kAndroidApp);
            else if (in(kProgramEndings, ending))
                out.push_back(fmt::format("Downloads a program or script (.{}) that can run on a computer or phone",
                                          ending));
            else if (in(kArchiveEndings, ending))
                out.push_back(fmt::format("Downloads a compressed file (.{}) that can hide a program", ending));
            const std::size_t before = last_dot == 0 ? std::string_view::npos : file.rfind('.', last_dot - 1);
            if (before != std::string_view::npos && in(kProgramEndings, ending) &&
                in(kDocumentEndings, file.substr(before + 1, last_dot - before - 1)))
                out.emplace_back(kDoubleEnding);
        }
    }

    if (holds_nested_link(rest.substr(authority.size()))) out.emplace_back(kRedirect);

    const std::size_t at = authority.rfind('@');
    const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (const std::size_t colon = host_port.find(':'); colon != std::string_view::npos) {
        std::string_view port = host_port.substr(colon + 1);
        port = port.substr(0, port.find(':'));
        if (!port.empty() && port != "80" && port != "443") out.push_back(fmt::format("Unusual port (:{})", port));
    }

    if (count_of(host, '-') >= 3) out.emplace_back(kHyphens);
    if (count_of(host, '.') >= 4) out.emplace_back(kLongAddress);
    return out;
}

// One candidate (as cut from the text, untrimmed) starting at UTF-16 offset `start`.
void examine(std::string_view candidate, uint64_t start, std::vector<LinkReport>& out) {
    const bool scheme = starts_with_ascii_ci(candidate, "http://") || starts_with_ascii_ci(candidate, "https://");
    const bool www = starts_with_ascii_ci(candidate, "www.");
    std::string_view c = candidate;
    while (!c.empty() && is_trailing_punctuation(c.back())) c.remove_suffix(1);
    if (!scheme && !www && !is_plain_link(c)) return;
    std::string host = host_of(c);
    if (host.empty()) return;
    LinkReport r;
    r.url = scheme ? std::string(c) : "https://" + std::string(c);
    r.warnings = warnings_of(c, host);
    r.host = std::move(host);
    r.start = start;
    r.end = start + utf16_length(c);
    out.push_back(std::move(r));
}

}  // namespace

std::string_view trim_link(std::string_view link) {
    if (starts_with_ascii_ci(link, "https://")) return link.substr(8);
    if (starts_with_ascii_ci(link, "http://")) return link.substr(7);
    return link;
}

std::string_view authority_of(std::string_view link) {
    const std::string_view rest = trim_link(link);
    return rest.substr(0, find_any(rest, "/?#"));
}

std::string host_of(std::string_view link) {
    std::string_view h = authority_of(link);
    h = h.substr(0, h.find('\\'));
    if (const std::size_t at = h.rfind('@'); at != std::string_view::npos) h = h.substr(at + 1);
    h = h.substr(0, h.find(':'));
    return text::lower(h);
}

std::string_view site_of(std::string_view host) {
    const std::size_t last = host.rfind('.');
    if (last == std::string_view::npos || last == 0) return host;
    const std::size_t second = host.rfind('.', last - 1);
    if (second == std::string_view::npos) return host;  // two parts
    const std::string_view tld = host.substr(last + 1);
    const std::string_view before = host.substr(second + 1, last - second - 1);
    const bool three = text::char_count(tld) == 2 &&
                       (before == "co" || before == "ac" || before == "com" || before == "org" || before == "net" ||
                        before == "gov" || before == "edu");
    if (!three) return host.substr(second + 1);
    if (second == 0) return host;
    const std::size_t third = host.rfind('.', second - 1);
    return third == std::string_view::npos ? host : host.substr(third + 1);
}

std::vector<LinkReport> check_links(std::string_view t) {
    std::vector<LinkReport> out;
    uint64_t pos16 = 0;  // UTF-16 offset of byte i
    char32_t prev = 0;
    bool first = true;
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t at = i;
        const bool may_begin = first || is_space(prev) || is_opener(prev);
        const char32_t c = decode(t, i);
        first = false;
        if (may_begin && !is_opener(c) && !ends_candidate(c)) {
            // The candidate runs to the first white space, quote or angle bracket.
            uint64_t len16 = 0;
            char32_t last = c;
            std::size_t end = i;
            len16 += c >= 0x10000 ? 2 : 1;
            bool malformed = is_malformed(t, at, i, c);
            while (end < t.size()) {
                std::size_t next = end;
                const char32_t d = decode(t, next);
                if (ends_candidate(d)) break;
                malformed = malformed || is_malformed(t, end, next, d);
                last = d;
                len16 += d >= 0x10000 ? 2 : 1;
                end = next;
            }
            // A candidate is whole characters, so repairing it alone matches repairing the text.
            if (malformed)
                examine(text::repair_utf8(t.substr(at, end - at)), pos16, out);
            else
                examine(t.substr(at, end - at), pos16, out);
            pos16 += len16;
            prev = last;
            i = end;
            continue;
        }
        pos16 += c >= 0x10000 ? 2 : 1;
        prev = c;
    }
    return out;
}

}  // namespace velmo_links
