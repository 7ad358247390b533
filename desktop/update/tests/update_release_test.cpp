// The published version and the verified install against a stand-in download server
// on loopback (Python), with release lists signed by the test key in Python.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/text.hpp"
#include "desktop/tests/desktop_fixture.hpp"
#include "desktop/update/update.hpp"
#include "platform/tests/linux_only.hpp"

namespace update = velmo_desktop::update;
namespace test = velmo_desktop::test;
namespace fs = std::filesystem;

namespace {

const std::string kScript = "param([string]$BaseUrl)\nWrite-Host \"installing from $BaseUrl\"\n";

// A data folder whose install.conf points at a server folder served on loopback.
struct Release : ::testing::Test {
    test::TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path site = tmp.path() / "site";
    // No powershell here unless a test puts one on the path.
    velmo_test::ScopedEnv path{"PATH", "/usr/bin:/bin"};

    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(site);
    }

    void publish(const std::string& name, const std::string& data) { tmp.write(fs::path("site") / name, data); }
    // The list names install.ps1, `latest` and `latest.build` as published, and the further
    // files given; a bare one names only the script and the files given.
    void sign_release(bool other_key = false, const std::vector<std::string>& names = {}, bool bare = false) {
        std::vector<std::string> args = {"release", site.string(), test::kTestKey.string()};
        if (other_key) args.push_back("--other-key");
        if (bare) args.push_back("--bare");
        args.insert(args.end(), names.begin(), names.end());
        test::release_tool(args);
    }
    // A release of this version: `latest`, `latest.build` (none for an empty build) and the
    // script, signed.
    void publish_release(const std::string& version, const std::string& build, bool bare = false,
                         const std::vector<std::string>& names = {}) {
        publish("latest", version + "\n");
        fs::remove(site / "latest.build");
        if (!build.empty()) publish("latest.build", build + "\n");
        publish("install.ps1", kScript);
        sign_release(false, names, bare);
    }
    void point_at(const test::ReleaseServer& server) { tmp.write("home/install.conf", "base_url=" + server.base() + "\n"); }
};

TEST_F(Release, PublishedVersionAndBuildNumber) {
    VELMOD_LINUX_ONLY("the stand-in download server is Python");
    test::ReleaseServer server(site);
    ASSERT_NE(server.port, 0);
    point_at(server);

    publish("install.ps1", kScript);

    struct Case {
        std::string latest;
        std::optional<std::string> build;  // none: not published
        bool newer;
    };
    const Case cases[] = {
        {"1.15.0\n", "516\n", true},
        {"1.15.0\n", "515", false},  // a build number not above this one's is not newer
        {"1.13.0", "+600", false},    // nor an older version with a higher build number
        {"1.14.0", "999", true},      // this version again, a later build of it
        {"1.14.0", "515", false},
        {"1.15.0", std::nullopt, true},
        {"1.14.0", std::nullopt, false},
        {"1.15.0", "soon", true},  // not a number: the texts decide
        {" v1.14.0 \r\n", "nope", false},
    };
    for (const auto& c : cases) {
        publish("latest", c.latest);
        fs::remove(site / "latest.build");
        if (c.build) publish("latest.build", *c.build);
        sign_release();  // the list names what was published
        auto r = update::check_published(home);
        ASSERT_TRUE(r.ok()) << c.latest << ": " << r.error().message;
        std::string trimmed(velmo_core::text::trim(c.latest));
        EXPECT_EQ(r->version, trimmed);
        EXPECT_EQ(r->newer.has_value(), c.newer) << c.latest;
        if (c.newer) {
            EXPECT_EQ(*r->newer, trimmed);
        }
    }

    for (const std::string& bad : {std::string(41, '1'), std::string("1.15 beta"), std::string(""), std::string(" \n"),
                                  std::string("1.15.0+2")}) {
        publish("latest", bad);
        auto r = update::check_published(home);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message, "the published version number is not valid");
    }
    publish("latest", std::string(40, '1'));
    EXPECT_TRUE(update::check_published(home).ok());

    fs::remove(site / "latest");
    auto r = update::check_published(home);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "could not reach " + update::file_url(server.base(), "latest"));
}

TEST_F(Release, VerifiedScriptIsSavedAndItsStartFailureReported) {
    VELMOD_LINUX_ONLY("the stand-in download server is Python");
    test::ReleaseServer server(site);
    point_at(server);
    publish("install.ps1", kScript);
    publish("velmod-setup.exe", "binary");
    publish("latest", "1.15.0\n");
    sign_release();

    auto r = update::install(home, test::test_public_key());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "No such file or directory");  // no powershell on this system
    EXPECT_EQ(tmp.read("home/update/install.ps1"), kScript);
}

TEST_F(Release, InstallerStartsWithTheScriptAndBaseAddress) {
    VELMOD_LINUX_ONLY("the stand-in download server is Python; the powershell stand-in is a sh script");
    test::ReleaseServer server(site);
    point_at(server);
    publish_release("1.15.0", "516");

    // A powershell of our own that writes down how it was started.
    const fs::path bin = tmp.path() / "bin";
    const fs::path record = tmp.path() / "started.txt";
    tmp.write("bin/powershell", "#!/bin/sh\n{ printf '%s\\n' \"$@\"; printf 'env=%s\\n' \"$VELMOD_BASE_URL\"; } > " +
                                    (record.string() + ".tmp") + " && mv " + record.string() + ".tmp " +
                                    record.string() + "\n");
    fs::permissions(bin / "powershell", fs::perms(0755));
    velmo_test::set_env("PATH", bin.string() + ":/usr/bin:/bin");

    auto r = update::install(home, test::test_public_key());
    ASSERT_TRUE(r.ok()) << r.error().message;
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const fs::path saved = home / "update" / "install.ps1";
    EXPECT_EQ(tmp.read("started.txt"), "-NoProfile\n-ExecutionPolicy\nBypass\n-File\n" + saved.string() +
                                           "\n-BaseUrl\n" + server.base() + "\nenv=" + server.base() + "\n");
}

TEST_F(Release, RefusalsLeaveNoScript) {
    VELMOD_LINUX_ONLY("the stand-in download server is Python");
    test::ReleaseServer server(site);
    point_at(server);
    publish_release("1.15.0", "516");
    const std::string key = test::test_public_key();

    // A script changed after signing.
    publish("install.ps1", kScript + "Remove-Item -Recurse C:\\\n");
    auto r = update::install(home, key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "install.ps1 is not the one the release was signed with; nothing was changed");
    EXPECT_FALSE(fs::exists(home / "update" / "install.ps1"));

    // A list signed by another key; an earlier script stays as it was.
    tmp.write("home/update/install.ps1", "earlier");
    sign_release(true);
    r = update::install(home, key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "the release list is not signed by the release key; nothing was changed");
    EXPECT_EQ(tmp.read("home/update/install.ps1"), "earlier");

    // No release key built in: nothing is fetched.
    for (const std::string& none : {std::string(), std::string("c2hvcnQ="), key.substr(0, 40)}) {
        r = update::install(home, none);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message,
                  "this copy of the program carries no release key, so it cannot check an update; install the newest "
                  "version from the download page instead");
    }

    // A missing signature is a download error.
    fs::remove(site / "SHA256SUMS.sig");
    r = update::install(home, key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "could not reach " + update::file_url(server.base(), "SHA256SUMS.sig"));
    EXPECT_EQ(tmp.read("home/update/install.ps1"), "earlier");
}

// The version is that of the signed release: its list must name `latest` (and `latest.build`
// when one is published), and a release older than this program, or this version again with
// a build number not above this one's, is neither offered nor installed.
TEST_F(Release, OnlyANewerVersionAsTheListNamesIt) {
    VELMOD_LINUX_ONLY("the stand-in download server is Python");
    test::ReleaseServer server(site);
    point_at(server);
    const std::string key = test::test_public_key();
    const fs::path saved = home / "update" / "install.ps1";
    auto offered = [&](std::string_view with_key) -> std::string {
        auto r = update::check_published(home, with_key);
        if (!r) return (r.error().refused ? "refused: " : "error: ") + r.error().message;
        return r->version + (r->newer ? " newer" : " current");
    };
    auto installed = [&]() -> std::string {
        fs::remove(saved);
        auto r = update::install(home, key);
        const std::string kept = fs::exists(saved) ? " (saved)" : "";
        return (r.ok() ? std::string("ok") : r.error().message) + kept;
    };
    const std::string start_failed = "No such file or directory (saved)";  // no powershell here

    struct Case {
        const char* what;
        std::string version, build;  // an empty build: none published
        bool bare;                   // the list names neither `latest` nor `latest.build`
        std::vector<std::string> listed;  // named by a bare list
        std::optional<std::string> latest_served, build_served;  // served instead of what was signed
        std::string check, install;
    };
    const std::string refused = "; nothing was changed";
    const std::string no_version = "the release list does not name its version" + refused;
    const Case cases[] = {
        {"a newer release", "1.15.0", "516", false, {}, {}, {}, "1.15.0 newer", start_failed},
        {"a newer release without a build number", "1.15.0", "", false, {}, {}, {}, "1.15.0 newer", start_failed},
        {"this version again, a later build", "1.14.0", "999", false, {}, {}, {}, "1.14.0 newer", start_failed},
        {"a newer release of a list that names no version", "1.15.0", "516", true, {}, {}, {},
         "refused: " + no_version, no_version},
        {"a newer release without a build number of a list that names no version", "9.9.9", "", true, {}, {}, {},
         "refused: " + no_version, no_version},
        {"a build number the list does not name", "1.15.0", "516", true, {"latest"}, {}, {},
         "refused: the release list does not name its build number" + refused,
         "the release list does not name its build number" + refused},
        {"an older release with a higher build", "1.13.0", "999", false, {}, {}, {}, "1.13.0 current",
         "the published version 1.13.0 is not newer than this one (1.14.0)" + refused},
        {"this version again", "1.14.0", "515", false, {}, {}, {}, "1.14.0 current",
         "the published version 1.14.0 is not newer than this one (1.14.0)" + refused},
        {"an older release of a list that names no version", "1.13.0", "999", true, {}, {}, {}, "1.13.0 current",
         "the published version 1.13.0 is not newer than this one (1.14.0)" + refused},
        {"an older signed release served as newer", "1.13.0", "999", false, {}, "1.15.0\n", {},
         "refused: latest is not the one the release was signed with" + refused,
         "latest is not the one the release was signed with" + refused},
        {"only the build number changed", "1.15.0", "515", false, {}, {}, "516\n",
         "refused: latest.build is not the one the release was signed with" + refused,
         "latest.build is not the one the release was signed with" + refused},
        {"a bound build number taken away", "1.15.0", "516", false, {}, {}, "",
         "refused: latest.build is not the one the release was signed with" + refused,
         "latest.build is not the one the release was signed with" + refused},
    };
    for (const auto& c : cases) {
        publish_release(c.version, c.build, c.bare, c.listed);
        if (c.latest_served) publish("latest", *c.latest_served);
        if (c.build_served) {
            if (c.build_served->empty())
                fs::remove(site / "latest.build");
            else
                publish("latest.build", *c.build_served);
        }
        EXPECT_EQ(offered(key), c.check) << c.what;
        EXPECT_EQ(installed(), c.install) << c.what;
    }

    // A newer version beside a list that is not signed by the key is refused; without a key
    // the texts alone say, and the install refuses anyway. A list that could not be fetched
    // is no refusal.
    publish_release("1.15.0", "516");
    sign_release(true);
    EXPECT_EQ(offered(key), "refused: the release list is not signed by the release key" + refused);
    EXPECT_EQ(offered(""), "1.15.0 newer");
    EXPECT_EQ(installed(), "the release list is not signed by the release key" + refused);
    fs::remove(site / "SHA256SUMS");
    EXPECT_EQ(offered(key), "error: could not reach " + update::file_url(server.base(), "SHA256SUMS"));
    publish("latest", "1.15 beta\n");
    EXPECT_EQ(offered(key), "refused: the published version number is not valid");
}

// The install's downloads end by its deadline: past it nothing is saved or started, and a
// program still running is ended at it.
TEST_F(Release, DownloadsWithinTheInstallsTime) {
    VELMOD_LINUX_ONLY("the stand-in download server is Python; the slow program is sleep");
    test::ReleaseServer server(site);
    point_at(server);
    publish_release("1.15.0", "516");
    const std::string key = test::test_public_key();
    using clock = std::chrono::steady_clock;

    // Each download a little slow: five of them take 2 s, past a deadline 1 s away.
    const update::Runner slow = [](const std::vector<std::string>& argv) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return update::system_runner()(argv);
    };
    auto r = update::install(home, key, slow, clock::now() + std::chrono::seconds(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "the update server took too long to send the release; nothing was changed");
    EXPECT_FALSE(fs::exists(home / "update" / "install.ps1"));
    // The same within a deadline it keeps.
    r = update::install(home, key, slow, clock::now() + std::chrono::seconds(120));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "No such file or directory");  // no powershell here: saved, not started
    EXPECT_TRUE(fs::exists(home / "update" / "install.ps1"));

    // A program is ended at the deadline; none starts after it.
    const auto began = clock::now();
    auto cut = update::system_runner(began + std::chrono::seconds(1))({"sleep", "30"});
    ASSERT_TRUE(cut.has_value());
    EXPECT_TRUE(cut->timed_out);
    EXPECT_LT(clock::now() - began, std::chrono::seconds(20));
    auto after = update::system_runner(began - std::chrono::seconds(1))({"sh", "-c", "echo ran"});
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->timed_out);
    EXPECT_EQ(after->out, "");
}

TEST_F(Release, FailedSaveKeepsTheEarlierScript) {
    VELMOD_LINUX_ONLY("the stand-in download server is Python; the full disk is a file-size limit (setrlimit)");
    test::ReleaseServer server(site);
    point_at(server);
    publish("latest", "1.15.0\n");
    publish("install.ps1", kScript + std::string(4096, '#') + "\n");
    sign_release();
    tmp.write("home/update/install.ps1", "earlier");
    {
        test::FileSizeLimit limit(1024);
        auto r = update::install(home, test::test_public_key());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, std::make_error_code(std::errc::file_too_large).message());
    }
    EXPECT_EQ(tmp.read("home/update/install.ps1"), "earlier");
}

TEST_F(Release, InstallNeedsARecordedHttpsAddress) {
    const std::string key = test::test_public_key();
    auto r = update::install(home, key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "nothing recorded about where this was installed from");

    tmp.write("home/install.conf", "base_url=http://10.1.2.3/{file}\n");
    r = update::install(home, key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "the recorded update address is not https");
    EXPECT_FALSE(fs::exists(home / "update"));
}

TEST_F(Release, ABuildWithoutUpdateAddressSaysSo) {
    if (!update::default_base_url().empty()) GTEST_SKIP() << "this build has an update address";
    for (const char* conf : {"", "base_url=\n", "other=1\n"}) {
        tmp.write("home/install.conf", conf);
        auto checked = update::check_published(home);
        ASSERT_FALSE(checked.ok()) << conf;
        EXPECT_EQ(checked.error().message, "this build has no update address") << conf;
        auto installed = update::install(home, test::test_public_key());
        ASSERT_FALSE(installed.ok()) << conf;
        EXPECT_EQ(installed.error().message, "this build has no update address") << conf;
    }
    EXPECT_FALSE(fs::exists(home / "update"));
}

// Signatures made by Python over texts of ours.
TEST_F(Release, SignatureOverTheListExactlyAsFetched) {
    VELMOD_LINUX_ONLY("the signatures are made by Python");
    const std::string sums = "89c3583004cba2b24d7cb592e170c1715932733028990ceb83242d08eff9253a  install.ps1\n";
    tmp.write("sums", sums);
    tmp.write("sums-lf", sums + "\n");
    std::string sig = test::release_tool({"sign", test::kTestKey.string(), (tmp.path() / "sums").string()});
    std::string sig_lf = test::release_tool({"sign", test::kTestKey.string(), (tmp.path() / "sums-lf").string()});
    while (!sig.empty() && sig.back() == '\n') sig.pop_back();
    ASSERT_EQ(sig.size(), 88u);

    auto key_bytes = update::decode_base64(test::test_public_key());
    ASSERT_TRUE(key_bytes && key_bytes->size() == 32);
    velmo_core::crypto::Key32 key;
    std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
    velmo_core::crypto::Key32 other = key;
    other[0] ^= 1;

    std::string split;  // 20 characters a line, Windows line ends
    for (std::size_t i = 0; i < sig.size(); i += 20) split += sig.substr(i, 20) + "\r\n";
    std::string url_safe = sig;
    url_safe[10] = '-';
    std::string underscore = sig;
    underscore[10] = '_';

    struct Case {
        std::string sums, sig;
        bool valid;
    };
    const Case cases[] = {
        {sums, sig, true},
        {sums, sig + "\n", true},
        {sums, "  " + split, true},
        {sums, sig.substr(0, 86), true},  // the closing "==" is not needed
        {sums, url_safe, false},
        {sums, underscore, false},
        {sums + "\n", sig, false},  // a line feed added to the list
        {sums + "\n", sig_lf, true},
        {sums, sig_lf, false},
        {sums, sig.substr(0, 84), false},  // 63 bytes
        {sums, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(update::verify_release_list(key, c.sums, c.sig), c.valid) << c.sig;
    EXPECT_FALSE(update::verify_release_list(other, sums, sig));
}

}  // namespace
