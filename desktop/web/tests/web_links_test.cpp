// The links and open-with routes through the dispatcher, with a fake PATH whose programs
// are recording stand-ins: each writes its arguments, NUL-separated, to a file.
#include "desktop/web/web_links.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "desktop/os.hpp"
#include "desktop/tests/env.hpp"
#include "desktop/web/tests/act_fixture.hpp"
#include "links/openwith.hpp"
#include "platform/tests/linux_only.hpp"

namespace {

using namespace velmo_act_test;
namespace fs = std::filesystem;
namespace ow = velmo_core::openwith;
using web::Method;

// Runs the routes with a PATH of its own: stand_in() writes recording programs into bin_, a route
// starts one, and recorded() reads from rec_ what it was given. A test puts the programs it needs
// in bin_ before it calls a route.
class LinkRoutes : public PhoneRoutes {
protected:
    void SetUp() override {
        PhoneRoutes::SetUp();
        // The guards are made before PATH is pointed at bin_ and are held in saved_ until
        // TearDown, which drops them before the base class is torn down.
        for (const char* v : {"PATH", "ProgramFiles", "ProgramFiles(x86)", "LocalAppData", "ProgramW6432"})
            saved_.push_back(std::make_unique<velmo_test::ScopedEnv>(v, std::nullopt));
        bin_ = home() / "bin";
        rec_ = home() / "rec";
        fs::create_directories(bin_);
        fs::create_directories(rec_);
        velmo_test::set_env("PATH", velmo_platform::files::utf8_text(bin_));
        stand_in("xdg-open");
    }
    void TearDown() override {
        saved_.clear();
        PhoneRoutes::TearDown();
    }

    // A program of that name in the fake PATH that records its arguments in rec/<name>.
    void stand_in(const std::string& name) {
        const fs::path p = bin_ / name;
        // The script renames a finished .tmp file over the final name, because recorded() polls
        // for that name and could otherwise read half a record. A NUL ends each argument, so an
        // empty argument still leaves a byte, and no arguments leave an empty file, read back as
        // an empty list and not as none.
        std::ofstream(p) << "#!/usr/bin/python3\n"
                            "import os, sys\n"
                            "out = os.path.join(" << '"' << rec_.string() << '"' << ", os.path.basename(sys.argv[0]))\n"
                            "with open(out + '.tmp', 'wb') as f:\n"
                            "    f.write(b''.join(os.fsencode(a) + b'\\0' for a in sys.argv[1:]))\n"
                            "os.replace(out + '.tmp', out)\n";
        fs::permissions(p, fs::perms(0755));
    }
    // The arguments a stand-in recorded, once it has run (none when it never does).
    std::optional<std::vector<std::string>> recorded(const std::string& name) {
        const fs::path p = rec_ / name;
        // Programs are started detached, so the route can answer before they run. The wait is at
        // most 400 times 25 ms, ten seconds.
        for (int i = 0; i < 400 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::ifstream in(p, std::ios::binary);
        if (!in) return std::nullopt;
        std::string all((std::istreambuf_iterator<char>(in)), {});
        // Removed once read, so the next call waits for a new run; OpeningLinks starts xdg-open
        // for several rows in turn and would otherwise compare an earlier record.
        fs::remove(p);
        std::vector<std::string> out;
        // For the bytes a, NUL, b, NUL the first pass takes "a" and moves start to 2, the second
        // takes "b" and moves it to 4, the size, which ends the loop.
        for (std::size_t start = 0; start < all.size();) {
            std::size_t nul = all.find('\0', start);
            out.push_back(all.substr(start, nul - start));
            start = nul + 1;
        }
        return out;
    }
    bool ran(const std::string& name) { return fs::exists(rec_ / name); }

    Answer get(std::string path) {
        auto [status, value] = json_of(dispatch(Method::Get, std::move(path)));
        return Answer{status, value};
    }
    // Gives "(none)" for a key with no stored value, so a test can tell it from a choice stored as
    // the empty string; a failed read gives the same.
    std::string setting(const std::string& key) {
        auto v = app().lock_store()->get_setting(key);
        return v.ok() && v->has_value() ? **v : "(none)";
    }
    void set(const std::string& key, const std::string& value) {
        ASSERT_TRUE(app().lock_store()->set_setting(key, value).ok());
    }

    fs::path bin_, rec_;
    std::vector<std::unique_ptr<velmo_test::ScopedEnv>> saved_;
};

Json error(const std::string& text) { return Json{{"error", text}}; }

TEST_F(LinkRoutes, ChoosingPrograms) {
    stand_in("vlc");
    stand_in("chromium");
    struct Case {
        Json body;
        uint16_t status;
        Json reply;
        std::string youtube, web;  // the settings after the call
    };
    // The rows share one store and run in order, so the expected settings carry over: chromium,
    // once chosen, stays through the row of non-string values (5 and null), which changes nothing.
    // Moving or adding a row changes what the later ones expect.
    const Case cases[] = {
        // A media player may open video-site links only, even when installed.
        {{{"web", "vlc"}}, 409, error("vlc is not installed here"), "(none)", "(none)"},
        {{{"youtube", "vlc"}}, 200, {{"ok", true}}, "vlc", "(none)"},
        {{{"youtube", ""}, {"web", ""}}, 200, {{"ok", true}}, "", ""},
        {{{"youtube", "chromium"}, {"web", "chromium"}}, 200, {{"ok", true}}, "chromium", "chromium"},
        {{{"youtube", 5}, {"web", nullptr}}, 200, {{"ok", true}}, "chromium", "chromium"},
        // The good pair is stored, the bad one answers.
        {{{"youtube", "vlc"}, {"web", "firefox"}}, 409, error("firefox is not installed here"), "vlc", "chromium"},
        // Both bad: the second pair's text.
        {{{"youtube", "mpv"}, {"web", "vlc"}}, 409, error("vlc is not installed here"), "vlc", "chromium"},
        {{{"youtube", "system"}}, 409, error("system is not installed here"), "vlc", "chromium"},
        {Json::object(), 200, {{"ok", true}}, "vlc", "chromium"},
    };
    for (const auto& c : cases) {
        auto a = post("/api/openwith", c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.body, c.reply) << c.body;
        EXPECT_EQ(setting("open_youtube"), c.youtube) << c.body;
        EXPECT_EQ(setting("open_web"), c.web) << c.body;
    }
    auto listed = get("/api/openwith");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body["youtube"], "vlc");
    EXPECT_EQ(listed.body["web"], "chromium");
    // The indexes below rely on the order of the target list, which also holds programs that are
    // not installed.
    ASSERT_EQ(listed.body["targets"].size(), 32u);
    EXPECT_EQ(listed.body["targets"][9]["id"], "vlc");
    EXPECT_EQ(listed.body["targets"][9]["installed"], true);
    EXPECT_EQ(listed.body["targets"][11]["installed"], false);
}

TEST_F(LinkRoutes, UnsetChoicesListAsEmpty) {
    auto listed = get("/api/openwith");
    EXPECT_EQ(listed.body["youtube"], "");
    EXPECT_EQ(listed.body["web"], "");
    EXPECT_EQ(get("/api/openwith").body["targets"][0]["installed"], false);
}

TEST_F(LinkRoutes, AFailedWriteIsReported) {
    stand_in("vlc");
    fail_on("no_settings", "INSERT ON settings", "settings are read-only now");
    // The write failure answers, ahead of the refused "web" pair.
    auto a = post("/api/openwith", {{"youtube", "vlc"}, {"web", "vlc"}});
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(a.body["error"].get<std::string>().find("settings are read-only now"), std::string::npos) << a.body;
    EXPECT_EQ(setting("open_youtube"), "(none)");
    // Clearing a choice is itself a write, of the empty string, so it fails too.
    a = post("/api/openwith", {{"web", ""}});
    EXPECT_EQ(a.status, 500);
    // Nothing to write: nothing to fail.
    EXPECT_EQ(post("/api/openwith", {{"web", "vlc"}}).status, 409);
}

TEST_F(LinkRoutes, OpeningLinks) {
    VELMOD_LINUX_ONLY("the programs started are Python stand-ins, the system opener xdg-open");
    stand_in("vlc");
    stand_in("chromium");
    const std::string video = "https://youtu.be/Ab3_-xY9zQ0?t=1m";
    // The short link's t=1m becomes t=60, in seconds, and the video id is kept.
    const std::string canonical = "https://www.youtube.com/watch?v=Ab3_-xY9zQ0&t=60";
    const std::vector<std::string> as_system = {"https://example.com/a"};

    // The last address has U+202E, a right-to-left override, in its host. Its literal is split
    // after \xAE because a hex escape would take in the b that follows.
    for (const Json& bad : {Json{{"url", "ftp://example.com/x"}}, Json{{"url", ""}}, Json::object(),
                            Json{{"url", "https://a\xE2\x80\xAE" "b.example/"}}}) {
        auto a = post("/api/openlink", bad);
        EXPECT_EQ(a.status, 400) << bad;
        EXPECT_EQ(a.body, error("Only web links can be opened.")) << bad;
    }

    struct Case {
        std::string youtube, web, url, with, program;
        std::vector<std::string> args;
    };
    // chromium gets "--", the usual end of options, ahead of the address; vlc and xdg-open get the
    // address alone. The "with" field names the choice that was used, so the system choice answers
    // "system" although the program run is xdg-open.
    const Case cases[] = {
        {"", "", "https://example.com/a", "system", "xdg-open", as_system},
        {"system", "system", video, "system", "xdg-open", {canonical}},
        {"vlc", "firefox", "https://example.com/a", "system", "xdg-open", as_system},  // not installed
        {"vlc", "vlc", "https://example.com/a", "system", "xdg-open", as_system},      // a player for a web link
        {"vlc", "vlc", video, "vlc", "vlc", {canonical}},
        {"chromium", "", video, "chromium", "chromium", {"--", canonical}},
        {"", "chromium", "https://example.com/a", "chromium", "chromium", {"--", "https://example.com/a"}},
        // Characters a URL does not allow reach the program percent-encoded, in one argument.
        {"", "chromium", "https://example.com/?q='x';a&b$(id)\"`|", "chromium", "chromium",
         {"--", "https://example.com/?q='x';a&b$(id)%22%60%7C"}},
        {"", "", "https://b\xC3\xBC" "cher.example/\xE2\x80\x8B", "system", "xdg-open",
         {"https://xn--bcher-kva.example/%E2%80%8B"}},
    };
    // The settings are written straight to the store, since the openwith route would refuse some
    // rows, such as firefox, which is not installed, or vlc for web links.
    for (const auto& c : cases) {
        set("open_youtube", c.youtube);
        set("open_web", c.web);
        auto a = post("/api/openlink", {{"url", c.url}});
        EXPECT_EQ(a.status, 200) << c.url;
        EXPECT_EQ(a.body, (Json{{"ok", true}, {"with", c.with}})) << c.url;
        EXPECT_EQ(recorded(c.program), c.args) << c.url;
    }

    // A program that cannot be started falls back to the system.
    fs::permissions(bin_ / "vlc", fs::perms::owner_read);
    set("open_youtube", "vlc");
    // The setting still says vlc, but the reply names what really took the link, and the system
    // opener gets the same rewritten address.
    auto a = post("/api/openlink", {{"url", video}});
    EXPECT_EQ(a.body, (Json{{"ok", true}, {"with", "system"}}));
    EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{canonical});

    // No system opener either: 500 with its text.
    fs::remove(bin_ / "xdg-open");
    // The table's last row left open_web empty, so this link needs the system opener although
    // chromium is still in the PATH.
    a = post("/api/openlink", {{"url", "https://example.com/"}});
    EXPECT_EQ(a.status, 500);
    EXPECT_FALSE(a.body["error"].get<std::string>().empty());
}

TEST_F(LinkRoutes, Mail) {
    VELMOD_LINUX_ONLY("the system opener is a Python stand-in of xdg-open");
    // The outer space and newline go and the domain is lower-cased, while the part before the @
    // keeps its capitals.
    auto a = post("/api/cleanmail", {{"address", " Jo.Doe@Example.COM\n"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, (Json{{"address", "Jo.Doe@example.com"}}));
    for (const char* path : {"/api/cleanmail", "/api/openmail"}) {
        for (const Json& bad : {Json{{"address", "not an address"}}, Json::object(), Json{{"address", 7}}}) {
            a = post(path, bad);
            EXPECT_EQ(a.status, 400) << path << bad;
            EXPECT_EQ(a.body, error("That is not an email address.")) << path << bad;
        }
    }
    EXPECT_FALSE(ran("xdg-open"));
    // The zero-width space U+200B is dropped, so the address is accepted and passed on without it.
    a = post("/api/openmail", {{"address", "jo\xE2\x80\x8B@example.com"}});
    EXPECT_EQ(a.body, (Json{{"ok", true}}));
    EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{"mailto:jo@example.com"});
}

TEST_F(LinkRoutes, LinkCheck) {
    // Only the link at the start of the text is judged: the second one here adds no warning.
    auto a = post("/api/linkcheck", {{"url", "http://192.0.2.1:8080/ and https://paypa1.example"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, (Json{{"host", "192.0.2.1"},
                            {"warnings", {"Not encrypted (http)", "Goes to a bare IP address", "Unusual port (:8080)"}}}));
    const Json none{{"host", ""}, {"warnings", Json::array()}};
    EXPECT_EQ(post("/api/linkcheck", {{"url", "see https://example.com"}}).body, none);  // not the text's start
    EXPECT_EQ(post("/api/linkcheck", {{"url", ""}}).body, none);
    EXPECT_EQ(post("/api/linkcheck", Json::object()).body, none);
    EXPECT_EQ(post("/api/linkcheck", {{"url", "https://example.com"}}).body,
              (Json{{"host", "example.com"}, {"warnings", Json::array()}}));
}

TEST_F(LinkRoutes, ALaunchKeepsTheUrlOneArgument) {
    VELMOD_LINUX_ONLY("the program started is a Python stand-in");
    stand_in("player");
    const std::string url = "https://example.com/a b \"c\" 'd' $(e) `f`;g";
    // Goes past the routes, which would percent-encode such an address, to test the launch itself.
    // A shell would split the spaces and expand $(e) and the backticks; one recorded argument
    // equal to the input shows that none read it.
    auto cmd = ow::launch_command({ow::Launcher::Kind::Exe, (bin_ / "player").string(), {}}, url);
    ASSERT_TRUE(velmo_desktop::spawn_detached(cmd.program, cmd.args).ok());
    EXPECT_EQ(recorded("player"), std::vector<std::string>{url});
}

TEST(UsableApp, Choice) {
    namespace web = velmo_desktop::web;
    std::vector<web::InstalledApp> apps(3);
    apps[0] = {ow::Launcher{ow::Launcher::Kind::Exe, "/x/vlc", {}}, "vlc", "VLC", ow::OpenWithKind::MediaPlayer};
    apps[1] = {std::nullopt, "firefox", "Firefox", ow::OpenWithKind::Browser};
    apps[2] = {ow::Launcher{ow::Launcher::Kind::Exe, "/x/c", {}}, "chromium", "Chromium", ow::OpenWithKind::Browser};
    // Results are compared as addresses, so usable_app must point into the caller's list. Passing
    // true asks for a web link, which rules out the media player; firefox has no launcher, and
    // "system" and "" match no entry.
    EXPECT_EQ(web::usable_app(apps, "vlc", false), &apps[0]);
    EXPECT_EQ(web::usable_app(apps, "vlc", true), nullptr);
    EXPECT_EQ(web::usable_app(apps, "firefox", false), nullptr);
    EXPECT_EQ(web::usable_app(apps, "chromium", true), &apps[2]);
    EXPECT_EQ(web::usable_app(apps, "system", false), nullptr);
    EXPECT_EQ(web::usable_app(apps, "", false), nullptr);
}

}  // namespace
