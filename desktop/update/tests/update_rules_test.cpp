// The updater's rules on their own: versions and build numbers, the Base64 reader,
// the digest lookup, addresses, the download programs and their failures,
// install.conf, and the service's announcement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/tests/desktop_fixture.hpp"
#include "desktop/update/update.hpp"

namespace update = velmo_desktop::update;
using velmo_platform::process::Captured;

namespace {

TEST(UpdateVersion, NewerThanThisProgram) {
    struct Case {
        const char* text;
        bool newer;
    };
    const Case cases[] = {
        {"1.14.0", false}, {"v1.14.0", false}, {"1.14", false},   {"1.140", false},      {"1.14.0-beta", false},
        {"1.14.0.0", false}, {"V1.14.1", false}, {"1.100", false}, {"", false},          {"vv1.13.9", false},
        {"1.14.1", true},  {"1.141", true},   {"1.15", true},     {"2", true},          {"1.14.0.1", true},
        {"1.14.0-2", true}, {"1.099", true},  {" 1.15.0\n", true}, {"vv1.14.1", true},  {"1.14.1rc", true},
    };
    for (const auto& c : cases) EXPECT_EQ(update::is_newer_version(c.text), c.newer) << '"' << c.text << '"';
}

TEST(UpdateVersion, PartsAndBuildNumbers) {
    using V = std::vector<uint64_t>;
    // Two numbers with a second of 100 or more are split by tens: 141 gives 141 / 10 = 14 and 141
    // % 10 = 1.
    EXPECT_EQ(update::parse_version("1.141"), (V{1, 14, 1}));
    // The split goes by value, not by digit count: 099 is 99, below 100, so it stays one part and
    // makes the text newer than 1.14.0.
    EXPECT_EQ(update::parse_version("1.099"), (V{1, 99}));
    EXPECT_EQ(update::parse_version("2.100"), (V{2, 100}));  // only a leading 1 is split
    EXPECT_EQ(update::parse_version("1..2-"), (V{1, 0, 2, 0}));  // empty pieces count, a last one too
    EXPECT_EQ(update::parse_version(""), (V{0}));
    EXPECT_EQ(update::parse_version("99999999999999999999.1"), (V{0, 1}));  // beyond 64 bits
    // The largest 64-bit number still counts, and the letter after it merely ends the number. One
    // digit more, as in the twenty nines above, gives 0.
    EXPECT_EQ(update::next_version_part("18446744073709551615x"), UINT64_MAX);
    EXPECT_EQ(update::next_version_part("x1"), 0u);

    EXPECT_EQ(update::parse_build(" 516\n"), 516u);
    EXPECT_EQ(update::parse_build("+516"), 516u);
    EXPECT_EQ(update::parse_build("18446744073709551615"), UINT64_MAX);
    // Unlike a version piece, a build number must be right as a whole: a trailing letter, an inner
    // space or a value one past 64 bits gives none instead of 0 or a shortened number. That
    // matters because a build of 0 is a known build, which decides against an update.
    for (const char* bad : {"", "+", "++5", "-1", "5 1", "516a", "18446744073709551616", "0x10"}) {
        EXPECT_FALSE(update::parse_build(bad).has_value()) << bad;
    }
}

TEST(UpdateVersion, ReleaseNewerThanThisProgram) {
    struct Case {
        const char* text;
        std::optional<uint64_t> build;
        bool newer;
    };
    // A known build number decides (the version text must not be older); else the texts do.
    const Case cases[] = {
        {"1.15.0", std::nullopt, true}, {"1.15.0", 516, true},         {"1.15.0", 515, false},
        {"1.15.0", 0, false},           {"1.14.0", 516, true},         {"1.14.0", UINT64_MAX, true},
        {"1.14.0", 515, false},         {"1.13.0", 999, false},        {"v1.14", 600, true},
        {"1.13.9.9", 600, false},       {"1.141", 516, true},          {"", 516, false},
        {"1.14.0", std::nullopt, false}, {"1.14.0.0", std::nullopt, false},
    };
    // The message prints 0 both for a missing build and for a known 0, so the two "1.15.0 0" rows
    // differ in their expected value alone.
    for (const auto& c : cases)
        EXPECT_EQ(update::release_is_newer(c.text, c.build), c.newer) << c.text << " " << c.build.value_or(0);
}

TEST(UpdateBase64, LenientStandardReader) {
    // Turns the bytes into a string so that rows compare with plain literals, and passes a refusal
    // on as none. An empty text, which decodes to no bytes, thus stays distinct from a refused
    // one.
    auto text = [](std::string_view b64) -> std::optional<std::string> {
        auto bytes = update::decode_base64(b64);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    };
    EXPECT_EQ(text("aGVsbG8="), "hello");
    EXPECT_EQ(text("aGVs\nbG8=\n"), "hello");           // split over lines
    EXPECT_EQ(text("  aGVs\r\n bG8 "), "hello");        // no "=" needed, blanks skipped
    EXPECT_EQ(text("aGVsbG8=anything after"), "hello");  // the first "=" ends it
    // Six characters carry 36 bits: four whole bytes, "hell", and 4 bits that make no byte.
    EXPECT_EQ(text("aGVsbG"), "hell");                  // leftover bits are dropped
    // Covers the two non-alphanumeric characters: "+", "/" and "8" are 62, 63 and 60, whose 18
    // bits give fb, ff and two bits dropped.
    EXPECT_EQ(text("+/8="), std::string("\xfb\xff", 2));
    EXPECT_EQ(text(""), "");
    // The "-" and "_" of the URL-safe alphabet are refused, and so is a tab inside the text,
    // although line ends and spaces are skipped there.
    for (const char* bad : {"aGVs-bG8", "aGVs_bG8", "aGVs\tbG8", "a!"}) EXPECT_FALSE(text(bad).has_value()) << bad;
}

TEST(UpdateSums, ScriptDigestLookup) {
    const std::string script = "Write-Host 'installing'\n";
    const std::string digest = "6e4b5e0ebd0a2a8a5e9e3e2d83d69e04dea3b3d24f9d2b4df1b6d4c01e6a3a0f";  // not it
    // This is the digest of the exact bytes of `script`, line feed included; changing that text
    // means computing this value again.
    const std::string real = "89c3583004cba2b24d7cb592e170c1715932733028990ceb83242d08eff9253a";  // sha256sum
    std::string upper = real;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string sums;
        bool listed;
    };
    const Case cases[] = {
        {real + "  install.ps1\n", true},
        {real + " *install.ps1\n", true},
        {real + " **install.ps1", true},
        {upper + "  install.ps1\n", true},
        {digest + "  velmod.exe\r\n" + real + "  install.ps1\r\n", true},
        {"\t" + real + "\tinstall.ps1 extra words\n", true},
        {real + "  tools/install.ps1\n", false},
        {real + "  install.ps1.bak\n", false},
        {real + "\n", false},
        {digest + "  install.ps1\n", false},
        {"", false},
    };
    // The digest and the name must stand on the same line, and the name must match whole: a folder
    // before it or ".bak" after it makes it another file. Words after the name are ignored, as are
    // further leading "*"s.
    for (const auto& c : cases) EXPECT_EQ(update::script_listed_in_sums(c.sums, script), c.listed) << c.sums;

    // Any file: not named, named with this text's digest (another line for it beside does
    // not matter), or only with others.
    using L = update::Listed;
    EXPECT_EQ(update::listed_in_sums(real + "  install.ps1\n", "latest", script), L::absent);
    // The wrong digest comes first here, so the lookup must read on past a mismatch before it can
    // answer `other`.
    EXPECT_EQ(update::listed_in_sums(digest + "  latest\n" + upper + " *latest\r\n", "latest", script), L::same);
    EXPECT_EQ(update::listed_in_sums(digest + "  latest\n", "latest", script), L::other);
    // "latest" is a prefix of "latest.build", yet the line counts as naming a different file.
    EXPECT_EQ(update::listed_in_sums(real + "  latest.build\n", "latest", script), L::absent);
}

TEST(UpdateAddress, HttpsOrLoopbackOnly) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.org/desktop/latest", true},
        {"http://localhost:8080/x", true},
        {"http://127.0.0.1/x", true},
        {"http://[::1]:5000/x", true},
        {"http://[::1]", true},
        {"http://localhost?x", true},
        {"http://192.168.1.10/x", false},
        {"http://localhost.example.org/", false},
        {"http://localhost@example.org/", false},
        {"http://127.0.0.1:80@example.org/", false},
        {"ftp://127.0.0.1/x", false},
        {"HTTPS://example.org/", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(update::is_https(c.url), c.allowed) << c.url;
}

TEST(UpdateAddress, FileUrl) {
    EXPECT_EQ(update::file_url("https://h/files/{file}", "latest"), "https://h/files/latest");
    EXPECT_EQ(update::file_url("https://h/{file}/{file}.txt", "a"), "https://h/a/a.txt");
    // All trailing slashes go before the single joining one is added.
    EXPECT_EQ(update::file_url("https://h/desktop//", "latest"), "https://h/desktop/latest");
    EXPECT_EQ(update::file_url("https://h", "SHA256SUMS"), "https://h/SHA256SUMS");
}

// A stand-in for the programs: records each argument vector and answers from a script.
struct FakeRunner {
    std::vector<std::vector<std::string>> calls;
    std::vector<std::optional<Captured>> answers;  // in call order; missing: cannot start

    // The returned function holds a pointer to this object, so the FakeRunner must outlive it. In
    // return, copies of the function still record into the same `calls`.
    update::Runner runner() {
        return [this](const std::vector<std::string>& argv) -> std::optional<Captured> {
            calls.push_back(argv);
            // The call is already recorded here, so the first call sees size 1 and takes
            // answers[0]. An empty `answers` makes every program look missing.
            return calls.size() <= answers.size() ? answers[calls.size() - 1] : std::nullopt;
        };
    }
};

Captured exited(int code, std::string out = "") {
    Captured c;
    c.exit_code = code;
    c.out = std::move(out);
    return c;
}

TEST(UpdateFetch, ProgramsAndTheirArguments) {
    using S = std::vector<std::string>;
    // The apostrophe in the address tells the programs apart: curl and wget get the address as an
    // argument of its own and keep it unchanged.
    auto https = update::download_commands("https://h/it's");
    ASSERT_EQ(https.size(), 3u);
    EXPECT_EQ(https[0], (S{"curl", "-fsSL", "--max-time", "20", "--max-filesize", "65536", "--proto", "=https",
                           "--proto-redir", "=https", "--max-redirs", "5", "https://h/it's"}));
    // wget and PowerShell cannot be kept to https when redirected: they follow no redirect.
    EXPECT_EQ(https[1], (S{"wget", "-q", "-T", "20", "--https-only", "--max-redirect=0", "-O", "-", "https://h/it's"}));
    // PowerShell gets the address inside a single-quoted string in its command text, where an
    // apostrophe would end the string; it is dropped, so "it's" becomes "its".
    EXPECT_EQ(https[2], (S{"powershell", "-NoProfile", "-Command",
                           "(Invoke-WebRequest -UseBasicParsing -TimeoutSec 20 -MaximumRedirection 0 -Uri "
                           "'https://h/its').Content"}));
    // Loopback http: no protocol or redirect limits.
    const auto loopback = update::download_commands("http://127.0.0.1:9/x");
    EXPECT_EQ(loopback[0], (S{"curl", "-fsSL", "--max-time", "20", "--max-filesize", "65536", "http://127.0.0.1:9/x"}));
    EXPECT_EQ(loopback[1], (S{"wget", "-q", "-T", "20", "-O", "-", "http://127.0.0.1:9/x"}));
    EXPECT_EQ(loopback[2], (S{"powershell", "-NoProfile", "-Command",
                              "(Invoke-WebRequest -UseBasicParsing -TimeoutSec 20 -Uri 'http://127.0.0.1:9/x').Content"}));
}

TEST(UpdateFetch, FirstProgramThatSucceedsGivesTheText) {
    FakeRunner none;
    auto r = update::fetch_small("https://h/latest", none.runner());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "no way to download here: install curl or wget");
    EXPECT_EQ(none.calls.size(), 3u);

    FakeRunner failing;  // curl fails, wget cannot start, powershell fails too
    // One program that ran and failed is enough for the "could not reach" message; the install
    // hint needs all three to be unable to start.
    failing.answers = {exited(22), std::nullopt, exited(1)};
    r = update::fetch_small("https://h/latest", failing.runner());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "could not reach https://h/latest");

    FakeRunner later;  // curl missing, wget answers
    later.answers = {std::nullopt, exited(0, "1.15.0\n")};
    r = update::fetch_small("https://h/latest", later.runner());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "1.15.0\n");
    // Two calls, not three: powershell is not tried once wget has answered.
    EXPECT_EQ(later.calls.size(), 2u);

    FakeRunner refused;
    r = update::fetch_small("http://10.0.0.1/latest", refused.runner());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "the update address must start with https://");
    // The address is checked before any program starts, so a refused one leaves no call behind.
    EXPECT_TRUE(refused.calls.empty());
}

TEST(UpdateFetch, AnswerIsRepairedAndCutByCharacters) {
    FakeRunner big;
    // The text stays 70000 bytes long, as two letters give way to one two-byte character. The
    // invalid byte added below lies past the cut and does not show in the result.
    std::string out(70000, 'a');
    out.replace(0, 2, "\xc3\xa9");  // one two-byte character first
    big.answers = {exited(0, out + "\xff")};
    auto r = update::fetch_small("https://h/x", big.runner());
    ASSERT_TRUE(r.ok());
    // A cut by bytes would give 65536; the two-byte character plus 65535 letters make 65537.
    EXPECT_EQ(r->size(), 65536u + 1);  // 65536 characters, the first of two bytes
    EXPECT_EQ(r->substr(0, 2), "\xc3\xa9");

    FakeRunner bad;
    bad.answers = {exited(0, "ok\xff")};
    // The invalid byte becomes U+FFFD, the replacement character, three bytes in UTF-8.
    EXPECT_EQ(*update::fetch_small("https://h/x", bad.runner()), "ok\xef\xbf\xbd");
}

TEST(UpdateConf, InstallConfLines) {
    velmo_desktop::test::TempDir home;
    EXPECT_FALSE(update::read_install_conf(home.path()).has_value());

    // Covers the tolerant side of the reader: blanks around key and value, CRLF line ends, an
    // unknown key and a line without "=" do not spoil the file.
    home.write("install.conf", "# installer record\r\n base_url = https://a/{file} \r\nbase_url=https://b/{file}\r\n"
                               "other=1\nno equals sign\n");
    auto conf = update::read_install_conf(home.path());
    ASSERT_TRUE(conf.has_value());
    EXPECT_EQ(conf->base_url, "https://b/{file}");  // the last line wins

    home.write("install.conf", "base_url = \n");
    conf = update::read_install_conf(home.path());
    ASSERT_TRUE(conf.has_value());
    // Compared with the function, not a literal, because the default is a build-time setting and
    // may be empty.
    EXPECT_EQ(conf->base_url, update::default_base_url());

    // One invalid byte rejects the whole file, so the result is none, not the default address.
    home.write("install.conf", "base_url=https://a/\xff\n");  // not text
    EXPECT_FALSE(update::read_install_conf(home.path()).has_value());
}

TEST(UpdateCheck, ErrorsBeforeAnyDownload) {
    velmo_desktop::test::TempDir home;
    FakeRunner never;
    // With no install.conf there is no address to try, so the check ends before the runner is
    // used.
    auto r = update::check_published(home.path(), never.runner());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "this copy was not installed by the installer, so there is nowhere to look for updates");
    home.write("install.conf", "base_url=http://example.org/{file}\n");
    r = update::check_published(home.path(), never.runner());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "the update address must start with https://");
    // Counts over both checks, as they share this runner.
    EXPECT_TRUE(never.calls.empty());
}

TEST(UpdateService, Announcement) {
    struct Case {
        const char* answer;
        bool announces;
    };
    const Case cases[] = {
        {R"({"suite":"1.20.0"})", true},
        {R"({"suite":"1.20.0","code":100})", false},  // the build number decides
        {R"({"suite":"1.20.0","code":516})", true},
        {R"({"suite":"1.0","code":516})", true},  // asks for a check, which offers nothing older
        {R"({"suite":"","code":516})", true},
        {R"({"suite":"1.20.0","code":-1})", true},      // not a build number: the text decides
        {R"({"suite":"1.20.0","code":520.0})", true},
        {R"({"suite":"1.14.0","code":"900"})", false},
        {R"({"suite":"1.20.0a","code":900})", false},  // a letter: ignored
        {R"({"suite":"1.2.3.4.5.6.7.8.9.10.11","code":900})", false},  // over 20 bytes
        {R"({"code":900})", false},
        {R"(["1.20.0"])", false},
        {"not json", false},
    };
    // A string in `code` is no build number, so "900" leaves the text 1.14.0 to decide, which is
    // not newer. An empty `suite` with build 516 still announces, but a missing one does not.
    // Answers of the wrong shape, or not JSON, give false.
    for (const auto& c : cases) EXPECT_EQ(update::service_announces(c.answer), c.announces) << c.answer;
}

TEST(UpdateStatus, FirstReasonStaysAndForceSticks) {
    update::UpdateStatus s;
    s.request("page opened", false);
    // The second request finds one pending, so its reason is dropped while its force flag still
    // takes effect.
    s.request("button", true);
    EXPECT_EQ(s.why(), "page opened");
    EXPECT_TRUE(s.pending);
    EXPECT_TRUE(s.force);

    // A phone ahead asks once per version it shows.
    update::UpdateStatus p;
    EXPECT_TRUE(p.request_for_phone_version("1.15.0+520"));
    EXPECT_EQ(p.why(), "a phone is ahead");
    // Stands for a check having begun, which clears the flag. The same phone version must still
    // not ask again: it is remembered apart from `pending`.
    p.pending = false;
    EXPECT_FALSE(p.request_for_phone_version("1.15.0+520"));
    EXPECT_FALSE(p.pending);
    EXPECT_TRUE(p.request_for_phone_version("1.16.0+530"));
    EXPECT_TRUE(p.pending);
}

}  // namespace
