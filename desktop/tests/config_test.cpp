// The configuration: the data folder, the config file and the environment.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "desktop/config.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "platform/files.hpp"

namespace {

using velmo_desktop::Config;
namespace config = velmo_desktop::config;

// The lambda keeps its own copy of the map, so the reader stays usable after the caller's
// temporary is gone. An absent name gives nullopt but a variable set to "" gives an empty string,
// a difference the empty VELMOD_ADVERTISE case depends on.
config::EnvReader env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(DataDir, FromTheEnvironment) {
    // The program's own variable wins on every system.
    EXPECT_EQ(config::data_dir(env_of({{"VELMOD_HOME", "rel/x"}, {"HOME", "/h"}, {"LOCALAPPDATA", "/y"}})), "rel/x");
#ifdef _WIN32
    // The user's local application data; a UTF-8 name stays the same name (not read in the
    // narrow code page).
    const std::string local = "C:\\Users\\Zo\xC3\xAB\\AppData\\Local";
    EXPECT_EQ(velmo_platform::files::utf8_text(config::data_dir(env_of({{"LOCALAPPDATA", local}, {"HOME", "/h"}}))),
              local + "\\VelmoMessaging\\Desktop");
    // HOME plays no part on Windows: without LOCALAPPDATA the result is a relative path.
    EXPECT_EQ(config::data_dir(env_of({{"HOME", "/h"}})), std::filesystem::path("VelmoMessaging") / "Desktop");
#else
    // XDG_DATA_HOME comes before HOME, and the two lines after this show that LOCALAPPDATA is
    // ignored here and that an empty XDG_DATA_HOME counts as unset.
    EXPECT_EQ(config::data_dir(env_of({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}})), "/d/VelmoMessaging/Desktop");
    EXPECT_EQ(config::data_dir(env_of({{"HOME", "/h"}, {"LOCALAPPDATA", "/y"}})), "/h/.local/share/VelmoMessaging/Desktop");
    EXPECT_EQ(config::data_dir(env_of({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}})), "/h/.local/share/VelmoMessaging/Desktop");
    // Never a folder with a backslash in its name.
    EXPECT_EQ(config::data_dir(env_of({})).string().find('\\'), std::string::npos);
#endif
}

// One row of a load test. Tests that look at the returned Config themselves pass nullptr as check;
// such a row must not go through the loop in Table, because calling an empty std::function throws.
struct LoadCase {
    const char* name;
    // An empty string is not the same as none: it writes an empty config file.
    std::optional<std::string> file;  // content of config; none: no file
    std::map<std::string, std::string> env;
    std::function<void(const Config&)> check;
};

class ConfigLoad : public ::testing::Test {
protected:
    // Writes the row's file, then loads it with the row's variables. VELMOD_HOME is set last, so a
    // row cannot point the load at another folder. The hostname path lies in the temporary folder
    // too, so the real machine's name stays out unless a test writes that file.
    Config load(const LoadCase& c) {
        // Rows of a table share one folder, so the file of the row before must go, or a row with
        // no file would read it.
        std::filesystem::remove(folder_.path() / "config");
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before load() reads it. Binary mode keeps the bytes and line ends exactly as the row
        // gives them.
        if (c.file) std::ofstream(folder_.path() / "config", std::ios::binary) << *c.file;
        auto env = c.env;
        env["VELMOD_HOME"] = folder_.path().string();
        return config::load(env_of(env), folder_.path() / "hostname");
    }
    velmo_test::TempFolder folder_;
};

TEST_F(ConfigLoad, Table) {
    // A value that is refused leaves the earlier one in place: port=1000, port=2000, port=x ends
    // at 2000, and port=70000 alone leaves the default 443. The order of sources differs by key:
    // VELMOD_PORT beats the file, while a name in the file beats VELMOD_NAME, which is followed by
    // COMPUTERNAME, HOSTNAME and at last "Desktop".
    const LoadCase cases[] = {
        {"defaults", std::nullopt, {{"COMPUTERNAME", "Box"}},
         [](const Config& c) {
             EXPECT_EQ(c.port, 443);
             EXPECT_EQ(c.web_port, 47822);
             EXPECT_EQ(c.bind, "0.0.0.0");
             EXPECT_EQ(c.notify, "sender");
             EXPECT_TRUE(c.mdns && c.update_check && c.update_auto);
             EXPECT_TRUE(c.advertise.empty());
             EXPECT_EQ(c.name, "Box");
         }},
        {"four lines", "port=47821\n# a comment\nadvertise=192.168.1.20, 10.0.0.5\nmdns=off\n", {},
         [](const Config& c) {
             EXPECT_EQ(c.port, 47821);
             // The list is split at commas and the blank after the comma is trimmed away.
             EXPECT_EQ(c.advertise, (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));
             EXPECT_FALSE(c.mdns);
         }},
        {"blanks around =", "port = 5000\n", {}, [](const Config& c) { EXPECT_EQ(c.port, 5000); }},
        {"too large", "port=70000\n", {}, [](const Config& c) { EXPECT_EQ(c.port, 443); }},
        {"negative", "port=-1\n", {}, [](const Config& c) { EXPECT_EQ(c.port, 443); }},
        {"letters", "port=abc\n", {}, [](const Config& c) { EXPECT_EQ(c.port, 443); }},
        {"plus sign", "web_port=+8080\n", {}, [](const Config& c) { EXPECT_EQ(c.web_port, 8080); }},
        {"later line wins", "port=1000\nport=2000\nport=x\n", {}, [](const Config& c) { EXPECT_EQ(c.port, 2000); }},
        {"Off is not off", "mdns=Off\nupdate_check=\nupdate_auto=off\n", {},
         [](const Config& c) {
             // Only the exact value "off" switches a flag off; "Off" and an empty value leave it
             // on.
             EXPECT_TRUE(c.mdns);
             EXPECT_TRUE(c.update_check);
             EXPECT_FALSE(c.update_auto);
         }},
        {"unknown notify", "notify=none\n", {}, [](const Config& c) { EXPECT_EQ(c.notify, "sender"); }},
        {"notify full", "notify=full\n", {}, [](const Config& c) { EXPECT_EQ(c.notify, "full"); }},
        {"bind as is", "bind=not an address\n", {}, [](const Config& c) { EXPECT_EQ(c.bind, "not an address"); }},
        {"VELMOD_PORT wins", "port=443\n", {{"VELMOD_PORT", "47821"}}, [](const Config& c) { EXPECT_EQ(c.port, 47821); }},
        {"VELMOD_PORT with a blank", "port=443\n", {{"VELMOD_PORT", " 47821"}},
         [](const Config& c) { EXPECT_EQ(c.port, 443); }},
        {"VELMOD_WEB_PORT", "", {{"VELMOD_WEB_PORT", "+9000"}}, [](const Config& c) { EXPECT_EQ(c.web_port, 9000); }},
        {"empty VELMOD_ADVERTISE", "advertise=10.0.0.1\n", {{"VELMOD_ADVERTISE", ""}},
         [](const Config& c) { EXPECT_TRUE(c.advertise.empty()); }},
        {"advertise pieces", "advertise= a ,, b ,\n", {}, [](const Config& c) {
             // " a ,, b ," splits into blank-padded and empty pieces; the padding is trimmed and
             // the empty pieces are dropped, leaving two.
             EXPECT_EQ(c.advertise, (std::vector<std::string>{"a", "b"}));
         }},
        {"file name wins", "name=Study\n", {{"VELMOD_NAME", "Other"}}, [](const Config& c) { EXPECT_EQ(c.name, "Study"); }},
        {"empty name lets VELMOD_NAME apply", "name=\n", {{"VELMOD_NAME", " Other "}},
         [](const Config& c) { EXPECT_EQ(c.name, "Other"); }},
        {"blank VELMOD_NAME falls through", "", {{"VELMOD_NAME", "   "}, {"COMPUTERNAME", "Win"}, {"HOSTNAME", "h"}},
         [](const Config& c) { EXPECT_EQ(c.name, "Win"); }},
        {"HOSTNAME", "", {{"HOSTNAME", "h1"}}, [](const Config& c) { EXPECT_EQ(c.name, "h1"); }},
        {"no name anywhere", "", {}, [](const Config& c) { EXPECT_EQ(c.name, "Desktop"); }},
        // Our name goes out to phones: controls and bidirectional overrides dropped, 64 characters kept.
        {"name cleaned", "name=Ann\u202e\tgpj.exe\u2066\n", {}, [](const Config& c) { EXPECT_EQ(c.name, "Anngpj.exe"); }},
        {"VELMOD_NAME cut", "", {{"VELMOD_NAME", std::string(100, 'x') + "\x1b[31m"}},
         [](const Config& c) { EXPECT_EQ(c.name, std::string(64, 'x')); }},
        {"nothing left after cleaning", "name=\u202e\u202c\x7f\n", {},
         [](const Config& c) { EXPECT_EQ(c.name, "Desktop"); }},
        {"byte-order mark spoils the first key", "\xEF\xBB\xBFport=1234\nweb_port=1235\n", {},
         [](const Config& c) {
             // The three mark bytes become part of the key, which then is not "port", so the
             // default stays; the second line is read as usual.
             EXPECT_EQ(c.port, 443);
             EXPECT_EQ(c.web_port, 1235);
         }},
        {"comment with =", "#port=1\n", {}, [](const Config& c) { EXPECT_EQ(c.port, 443); }},
        {"trailing comment is part of the value", "port=5000 # phone\n", {}, [](const Config& c) { EXPECT_EQ(c.port, 443); }},
        {"line without =", "mdns\nport=7\n", {}, [](const Config& c) {
             // A bare key is not a switch: the line is skipped and the next one still counts.
             EXPECT_TRUE(c.mdns);
             EXPECT_EQ(c.port, 7);
         }},
        {"keys are exact", "Port=7\n", {}, [](const Config& c) { EXPECT_EQ(c.port, 443); }},
        // A line that is not UTF-8 is ignored, and only it (a warning names it: below).
        {"a line not UTF-8", std::string("port=7\n\xff\n"), {}, [](const Config& c) { EXPECT_EQ(c.port, 7); }},
        {"a comment in Latin-1", std::string("# caf\xe9\nbind=127.0.0.1\nmdns=off\nname=Zo\xebs PC\nport=7\n"), {},
         [](const Config& c) {
             // The lines around the two Latin-1 ones still take effect, so one bad byte does not
             // cost the whole file.
             EXPECT_EQ(c.bind, "127.0.0.1");
             EXPECT_FALSE(c.mdns);
             EXPECT_EQ(c.port, 7);
             EXPECT_EQ(c.name, "Desktop");  // the name line is ignored too, and none is set elsewhere
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg = load(c);
        // Shows that the row was read from the temporary folder, before its own check runs.
        EXPECT_EQ(cfg.home, folder_.path());
        c.check(cfg);
    }
}

TEST_F(ConfigLoad, DoubtfulLinesAreNamed) {
    // The values stay as before; each such line gives one warning naming it.
    Config c = load({"", "# ok\nport=abc\nprot=47821\n\nport=0\nnotify=none\nmdns=no\nmdns=on\njust words\nname=A\n",
                     {}, nullptr});
    EXPECT_EQ(c.port, 0);
    // Comparing the whole vector fixes wording, order and number of warnings. Lines count from 1
    // with comments and blank ones included: the blank line is 4, so port=0 is 5. Valid lines such
    // as mdns=on and name=A add nothing.
    EXPECT_EQ(c.warnings,
              (std::vector<std::string>{
                  "config line 2 ignored: port=abc (not a port number from 1 to 65535)",
                  "config line 3 ignored: prot=47821 (unknown key; the keys are port, web_port, name, bind, notify, "
                  "advertise, mdns, update_check, update_auto, mailbox, mailbox_token)",
                  "config line 5: port=0 (0 is no fixed port: the system picks a free one at each start)",
                  "config line 6 ignored: notify=none (notify is sender, full or off)",
                  "config line 7: mdns=no (only \"off\" switches it off, so it is on)",
                  "config line 9 ignored: just words (no key=value)",
              }));
    EXPECT_TRUE(load({"", "port=47821\nmdns=off\n", {}, nullptr}).warnings.empty());
    // Never ignored without a word: each line that is not UTF-8, a comment too, is named.
    EXPECT_EQ(load({"", "# caf\xe9\nbind=127.0.0.1\nname=Zo\xebs\xff PC\n", {}, nullptr}).warnings,
              (std::vector<std::string>{"config line 1 ignored: # caf\\x{e9} (not UTF-8 text)",
                                        "config line 3 ignored: name=Zo\\x{eb}s\\x{ff} PC (not UTF-8 text)"}));
    // A warning is a log line: the file's line in it ends nothing, controls nothing and turns
    // nothing around.
    EXPECT_EQ(load({"", "mdns=x\x1b[2J\rvelmod: FORGED\xE2\x80\xAE" "ffo\n", {}, nullptr}).warnings,
              (std::vector<std::string>{"config line 1: mdns=x\\u{1b}[2J\\rvelmod: FORGED\\u{202e}ffo (only \"off\" "
                                        "switches it off, so it is on)"}));
}

TEST_F(ConfigLoad, HostnameFileIsTheLastName) {
    // No name is set in the file or the environment, so the hostname file decides, with the blanks
    // around its text trimmed.
    std::ofstream(folder_.path() / "hostname") << "  bench-box \n";
    EXPECT_EQ(load({"", std::nullopt, {}, nullptr}).name, "bench-box");
}

TEST(ConfigParse, Ports) {
    // Zero parses as a port; the warning about it comes from loading the config, not from a
    // refusal here.
    EXPECT_EQ(config::parse_port("0"), 0);
    EXPECT_EQ(config::parse_port("65535"), 65535);
    EXPECT_EQ(config::parse_port("65536"), std::nullopt);
    // One leading plus is allowed, as in +8080, but at least one digit must follow it.
    EXPECT_EQ(config::parse_port("+"), std::nullopt);
    EXPECT_EQ(config::parse_port(""), std::nullopt);
    EXPECT_EQ(config::parse_port("++1"), std::nullopt);
    // This number does not fit even in 64 bits, so it must be refused as too large and not wrap
    // round into the valid range.
    EXPECT_EQ(config::parse_port("99999999999999999999"), std::nullopt);
}

}  // namespace
