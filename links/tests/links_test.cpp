// The link checks and the e-mail cleaner against tables of cases.
#include "links/links.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "links/outside_hosts.hpp"

namespace {

using velmo_links::check_links;
using velmo_links::clean_email;
using velmo_links::LinkReport;
using W = std::vector<std::string>;

// The warning texts are spelled out here and compared whole, so a new wording in the link checks
// needs the same change here. Texts that quote a part of the link are built by the functions
// below.
const std::string kHttp = "Not encrypted (http)";
const std::string kOddChars = "Looks deceptive: unusual characters in the address";
const std::string kBareIp = "Goes to a bare IP address";
const std::string kLogin = "Contains a hidden login part before the real address";
const std::string kIntl = "Uses look-alike (international) characters";
const std::string kShort = "Shortened link: the real destination is hidden";
const std::string kAndroid = "Downloads an Android app file: installing it bypasses the app store";
const std::string kDouble = "File name has two endings: a program dressed as a document or picture";
const std::string kRedirect = "Passes on to another web address";
const std::string kHyphens = "Many hyphens in the address";
const std::string kLong = "Unusually long address";

std::string ending(const std::string& e) { return "Unusual ending (." + e + ") common in scams"; }
std::string program(const std::string& e) {
    return "Downloads a program or script (." + e + ") that can run on a computer or phone";
}
std::string archive(const std::string& e) { return "Downloads a compressed file (." + e + ") that can hide a program"; }
// Takes the port as text, because the warning quotes it as written: example.com:web, which has no
// number, gives (:web).
std::string port(const std::string& p) { return "Unusual port (:" + p + ")"; }
std::string mentions(const std::string& b, const std::string& s) {
    return "Mentions \"" + b + "\" but belongs to " + s;
}
std::string looks(const std::string& b, const std::string& s) { return "Looks like \"" + b + "\" but is " + s; }

// Flattens the reports to one line each, so that lists compare as text and a failure prints both.
// The order of links and of warnings counts too; no reports give an empty string.
std::string show(const std::vector<LinkReport>& reports) {
    std::string out;
    for (const auto& r : reports) {
        out += r.url + " | " + r.host + " | " + std::to_string(r.start) + ".." + std::to_string(r.end) + " |";
        for (const auto& w : r.warnings) out += " [" + w + "]";
        out += "\n";
    }
    return out;
}

// Each wanted report is filled by position: url, host, warnings, start, end. An empty list means
// that the text holds no link.
struct One {
    std::string text;
    std::vector<LinkReport> want;
};

TEST(CheckLinks, Table) {
    // Near cases mark the limits. Port 80 draws no warning even under https. A short brand must
    // stand apart, so nab-login is flagged and nabsecure is not, while paypalsecure is. The
    // long-address warning goes by labels, not characters: a.b.c.d.example.com has 19 characters
    // and is flagged, paypalsecure.example has 20 and is not. Three hyphens warn; the two of an
    // xn-- host do not.
    const std::vector<One> cases = {
        {"", {}},
        {"nothing to see here", {}},
        {"see www.example.com.", {{"https://www.example.com", "www.example.com", {}, 4, 19}}},
        {"HTTP://Example.com/x", {{"HTTP://Example.com/x", "example.com", {kHttp}, 0, 20}}},
        {"(https://example.com)", {{"https://example.com", "example.com", {}, 1, 20}}},
        {"user@example.com", {}},
        {"https://user@example.com", {{"https://user@example.com", "example.com", {kLogin}, 0, 24}}},
        {"example.xyz", {{"https://example.xyz", "example.xyz", {ending("xyz")}, 0, 11}}},
        {"example.museum", {}},
        {"www.example.museum", {{"https://www.example.museum", "www.example.museum", {}, 0, 18}}},
        {"http://192.0.2.1:8080/", {{"http://192.0.2.1:8080/", "192.0.2.1", {kHttp, kBareIp, port("8080")}, 0, 22}}},
        {"https://192.0.2.1:80/", {{"https://192.0.2.1:80/", "192.0.2.1", {kBareIp}, 0, 21}}},
        {"https://example.com:443/", {{"https://example.com:443/", "example.com", {}, 0, 24}}},
        {"https://example.com:web/", {{"https://example.com:web/", "example.com", {port("web")}, 0, 24}}},
        {"https://paypal.example.net",
         {{"https://paypal.example.net", "paypal.example.net", {mentions("paypal", "example.net")}, 0, 26}}},
        {"https://www.paypal.example", {{"https://www.paypal.example", "www.paypal.example", {}, 0, 26}}},
        {"https://paypa1.example",
         {{"https://paypa1.example", "paypa1.example", {looks("paypal", "paypa1.example")}, 0, 22}}},
        {"https://paypalsecure.example",
         {{"https://paypalsecure.example", "paypalsecure.example", {mentions("paypal", "paypalsecure.example")}, 0,
           28}}},
        {"https://nabsecure.example", {{"https://nabsecure.example", "nabsecure.example", {}, 0, 25}}},
        {"https://nab-login.example",
         {{"https://nab-login.example", "nab-login.example", {mentions("nab", "nab-login.example")}, 0, 25}}},
        {"https://example.com/invoice.pdf.exe",
         {{"https://example.com/invoice.pdf.exe", "example.com", {program("exe"), kDouble}, 0, 35}}},
        {"https://example.com/app.apk", {{"https://example.com/app.apk", "example.com", {kAndroid}, 0, 27}}},
        {"https://example.com/?next=https%3A%2F%2Fother.example",
         {{"https://example.com/?next=https%3A%2F%2Fother.example", "example.com", {kRedirect}, 0, 53}}},
        {"https://a.b.c.d.example.com", {{"https://a.b.c.d.example.com", "a.b.c.d.example.com", {kLong}, 0, 27}}},
        {"https://a-b-c-d.example", {{"https://a-b-c-d.example", "a-b-c-d.example", {kHyphens}, 0, 23}}},
        {"\xF0\x9F\x98\x80 https://example.com", {{"https://example.com", "example.com", {}, 3, 22}}},
        {"https://", {}},
        // Two brands: only the one earlier in the table speaks.
        {"https://apple.paypal-login.example",
         {{"https://apple.paypal-login.example", "apple.paypal-login.example",
           {mentions("paypal", "paypal-login.example")}, 0, 34}}},
        // The other texts.
        {"bit.ly/abc", {{"https://bit.ly/abc", "bit.ly", {kShort}, 0, 10}}},
        {"https://exa%6Dple.com", {{"https://exa%6Dple.com", "exa%6dple.com", {kOddChars}, 0, 21}}},
        {"https://xn--e1afmkfd.example", {{"https://xn--e1afmkfd.example", "xn--e1afmkfd.example", {kIntl}, 0, 28}}},
        {"https://b\xC3\xBC" "cher.example", {{"https://b\xC3\xBC" "cher.example", "b\xC3\xBC" "cher.example", {kIntl}, 0, 22}}},
        {"https://example.com/files/photos.tar.gz",
         {{"https://example.com/files/photos.tar.gz", "example.com", {archive("gz")}, 0, 39}}},
        {"https://win.example.tk/", {{"https://win.example.tk/", "win.example.tk", {ending("tk")}, 0, 23}}},
        {"https://aple.example", {{"https://aple.example", "aple.example", {}, 0, 20}}},  // too short to compare
        {"https://microsft.example",
         {{"https://microsft.example", "microsft.example", {looks("microsoft", "microsft.example")}, 0, 24}}},
        {"https://gooogle.example",
         {{"https://gooogle.example", "gooogle.example", {looks("google", "gooogle.example")}, 0, 23}}},
        {"https://amzaon.example",
         {{"https://amzaon.example", "amzaon.example", {looks("amazon", "amzaon.example")}, 0, 22}}},
        {"https://appel.example", {{"https://appel.example", "appel.example", {}, 0, 21}}},  // swap needs 6+ letters
    };
    for (const auto& c : cases) EXPECT_EQ(show(check_links(c.text)), show(c.want)) << c.text;
}

// Brackets and quotes stay outside the offsets: "Go to <" is 7 characters and the first link has
// 21, hence 7..28. The e-mail address and x.co at the end give nothing, though xy.co is taken.
TEST(CheckLinks, FindsEveryLinkInOrder) {
    auto r = check_links("Go to <https://example.com/a>, 'www.example.org' or \"xy.co\" now. name@example.com x.co");
    EXPECT_EQ(show(r),
              "https://example.com/a | example.com | 7..28 |\n"
              "https://www.example.org | www.example.org | 32..47 |\n"
              "https://xy.co | xy.co | 53..58 |\n");
    // Links glued to a word are not taken; an opener run leads to the link after it.
    EXPECT_EQ(show(check_links("word:https://example.com")), "");
    EXPECT_EQ(show(check_links("(((https://example.com)))")), "https://example.com | example.com | 3..22 |\n");
    // a..co has an empty label and b.c a one-letter ending, so both are passed over and the link
    // starts at 10.
    EXPECT_EQ(show(check_links("a..co b.c a.b.co")), "https://a.b.co | a.b.co | 10..16 |\n");
}

// Offsets belong to the text as it reads once each malformed part has become U+FFFD, which counts
// one however many bytes it replaced.
TEST(CheckLinks, MalformedBytesReadAsReplacement) {
    auto r = check_links("\xFF https://example.com");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].start, 2u);
    // Inside a link: the reported texts are valid UTF-8, and the offsets count one each.
    r = check_links("\xE2\x82 https://ex\xFF\xFE" "ample.com/\xEF\xBF\xBD x");
    ASSERT_EQ(r.size(), 1u);
    // The bytes FF and FE become one mark each; the U+FFFD already in the path passes unchanged.
    // The literals are split before "ample" because a hex escape would otherwise take the letter a
    // as another digit.
    EXPECT_EQ(r[0].url, "https://ex\xEF\xBF\xBD\xEF\xBF\xBD" "ample.com/\xEF\xBF\xBD");
    EXPECT_EQ(r[0].host, "ex\xEF\xBF\xBD\xEF\xBF\xBD" "ample.com");
    EXPECT_EQ(r[0].warnings, W{kIntl});
    EXPECT_EQ(r[0].start, 2u);
    EXPECT_EQ(r[0].end, 2u + 23u);
}

TEST(LinkParts, TrimAuthorityHostSite) {
    using namespace velmo_links;
    EXPECT_EQ(trim_link("HtTpS://a.b/c"), "a.b/c");
    EXPECT_EQ(trim_link("http://a"), "a");
    EXPECT_EQ(trim_link("ftp://a"), "ftp://a");
    EXPECT_EQ(authority_of("https://a.b?x/y"), "a.b");
    EXPECT_EQ(authority_of("/x"), "");
    EXPECT_EQ(host_of("https://u:p@Ex.COM:8080/"), "ex.com");
    // The literal holds one backslash. It ends the authority as a slash does, so the "@" behind it
    // cannot make good.example the host. Browsers read http links the same way.
    EXPECT_EQ(host_of("https://evil.example\\@good.example/"), "evil.example");
    EXPECT_EQ(host_of("https://\xC3\x9C" "BER.example"), "\xC3\xBC" "ber.example");
    EXPECT_EQ(site_of("example.com"), "example.com");
    EXPECT_EQ(site_of("a.b.example.com"), "example.com");
    // The site is normally the last two labels; co, ac or gov before a country ending takes one
    // label more.
    EXPECT_EQ(site_of("www.example.co.uk"), "example.co.uk");
    EXPECT_EQ(site_of("www.example.ac.nz"), "example.ac.nz");
    EXPECT_EQ(site_of("a.example.gov.au"), "example.gov.au");
    // Here gov adds no label, because com is not a country ending.
    EXPECT_EQ(site_of("a.example.gov.com"), "gov.com");
    EXPECT_EQ(site_of("co.uk"), "co.uk");
    EXPECT_EQ(site_of("x.co.uk"), "x.co.uk");
    // An empty label still counts as one: the last two labels here are empty and "b", joined by
    // the dot.
    EXPECT_EQ(site_of("a..b"), ".b");
}

TEST(OutsideHosts, ShortenersAndVideoHosts) {
    namespace h = velmo_core::outside_hosts;
    EXPECT_EQ(h::kLinkShorteners.size(), 12u);
    for (auto d : h::kLinkShorteners) {
        EXPECT_GE(d.size(), 4u) << d;
        EXPECT_LE(d.size(), 11u) << d;
        // The list is compared with registrable domains, so an entry that site_of shortens could
        // not match: go.bit.ly would be looked up as bit.ly.
        EXPECT_EQ(velmo_links::site_of(d), d) << "compared as a whole registrable domain";
    }
    EXPECT_EQ(h::kVideoHosts.size(), 5u);
    EXPECT_EQ(h::kVideoMusicHost, "music." + std::string(h::kVideoMainHost));
    EXPECT_EQ(h::kVideoGamingHost, "gaming." + std::string(h::kVideoMainHost));
}

TEST(CleanEmail, Table) {
    // The longest local part that is accepted; one more "a" gives nothing.
    const std::string a64(64, 'a');
    const std::string l63(63, 'b');
    // Invisible marks and line breaks are taken out first, inside the address too, and what is
    // left is judged. The domain goes to lower case, the local part keeps its case. The last label
    // needs two or more letters, so example.c and example.c0m fail. In the last case each label
    // keeps to 63, so the total alone rejects it: 4 x 63 + 3 dots + 4 = 259.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"no at sign", std::nullopt},
        {"John.Smith@Example.COM", "John.Smith@example.com"},
        {" jo\xE2\x80\x8Bhn@exam\xC2\xADple.com\n", "john@example.com"},
        {"first.last\r\n@example.org", "first.last@example.org"},
        {"\xE2\x80\x8F" "a+b_c%d-e@example.com\xEF\xBB\xBF", "a+b_c%d-e@example.com"},
        {a64 + "@example.com", a64 + "@example.com"},
        {a64 + "a@example.com", std::nullopt},
        {"@example.com", std::nullopt},
        {".a@example.com", std::nullopt},
        {"a.@example.com", std::nullopt},
        {"a..b@example.com", std::nullopt},
        {"a!b@example.com", std::nullopt},
        {"a#b@example.com", std::nullopt},
        {"a@localhost", std::nullopt},
        {"a@example.c", std::nullopt},
        {"a@example.c0m", std::nullopt},
        {"a@-example.com", std::nullopt},
        {"a@example-.com", std::nullopt},
        {"a@example..com", std::nullopt},
        {"a@" + l63 + ".com", "a@" + l63 + ".com"},
        {"a@" + l63 + "b.com", std::nullopt},
        {"a@b@example.com", std::nullopt},
        {"a@example.com@x", std::nullopt},
        {"jos\xC3\xA9@example.com", std::nullopt},
        {"a@ex\xC3\xA4mple.com", std::nullopt},
        {"a@" + l63 + "." + l63 + "." + l63 + "." + l63 + ".com", std::nullopt},  // over 253 bytes
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(clean_email(in), want) << in;
}

}  // namespace
