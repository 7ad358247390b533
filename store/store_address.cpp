// Address normal forms and conversation keys: one correspondent, however the number is
// written, always gets the same address_norm and so the same conversation.
#include <algorithm>

#include "core/text.hpp"
#include "store/store.hpp"

namespace velmo_core::store {

namespace {


std::string remove_all(std::string_view s, std::string_view what) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, what.size(), what) == 0) {
            i += what.size();
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

// "+" followed by the given pieces. (Built by appending: GCC 12 at -O3 warns falsely on
// operator+ of a literal and a string.)
std::string plus(std::string_view a, std::string_view b = {}) {
    std::string out;
    out.reserve(1 + a.size() + b.size());
    out.push_back('+');
    out.append(a);
    out.append(b);
    return out;
}

// International numbers in these countries are often written with the national trunk "0"
// kept after the country code; it is dropped.
constexpr std::string_view kTrunkZeroCodes[] = {"61", "64", "44", "49", "33", "31"};

std::string international(std::string_view digits) {
    for (auto code : kTrunkZeroCodes) {
        if (digits.size() >= 10 && digits.starts_with(code) && digits.size() > code.size() &&
            digits[code.size()] == '0') {
            return plus(code, digits.substr(code.size() + 1));
        }
    }
    return plus(digits);
}

}  // namespace

std::string normalize_address(std::string_view raw, std::string_view cc) {
    std::string_view t = text::trim(raw);
    if (text::has_letter(t)) return text::lower(t);

    std::string rest = remove_all(remove_all(t, "(0)"), "( 0 )");
    std::string digits;
    for (char c : rest)
        if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.empty()) return {};

    if (!rest.empty() && rest.front() == '+') return international(digits);

    // International exit prefixes of the default country; the number after one must have
    // at least 7 digits.
    std::vector<std::string_view> exits;
    if (cc == "1") exits = {"011", "00"};
    else if (cc == "61") exits = {"0011", "00"};
    else exits = {"00"};
    for (auto p : exits)
        if (digits.starts_with(p) && digits.size() >= p.size() + 7) return plus(std::string_view(digits).substr(p.size()));

    if (cc.empty() || digits.size() < 7) return digits;
    if (cc == "1") {
        if (digits.size() == 10) return plus("1", digits);
        if (digits.size() == 11 && digits.front() == '1') return plus(digits);
        return digits;
    }
    if (digits.front() == '0') return plus(cc, std::string_view(digits).substr(1));
    if (digits.starts_with(cc) && digits.size() >= cc.size() + 8) return plus(digits);
    return digits;
}

std::string conversation_key(const std::vector<std::string>& addresses, std::string_view cc, bool keep_empty) {
    std::vector<std::string> norms;
    norms.reserve(addresses.size());
    for (const auto& a : addresses) {
        std::string n = normalize_address(a, cc);
        if (n.empty() && !keep_empty) continue;
        norms.push_back(std::move(n));
    }
    std::sort(norms.begin(), norms.end());
    norms.erase(std::unique(norms.begin(), norms.end()), norms.end());
    std::string key;
    for (std::size_t i = 0; i < norms.size(); ++i) {
        if (i) key.push_back(',');
        key += norms[i];
    }
    return key;
}

}  // namespace velmo_core::store
