// The command table: words, usage, version and exit codes.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "desktop/cli/cli.hpp"
#include "desktop/tests/app_fixture.hpp"

namespace {

namespace cli = velmo_desktop::cli;

// Runs the command line in process, without starting a program. gtest builds a new fixture for
// each test, so folder_ and the streams are not shared between tests, but every run() inside one
// test works on the same folder.
class CommandLine : public ::testing::Test {
protected:
    int run(std::vector<std::string> args) {
        // Setting the text anew drops what the previous run printed, so the assertions after a
        // run() see its output alone.
        out.str("");
        err.str("");
        // Answers for one variable and reports the rest as unset, so a port, name or home set on
        // the machine running the tests cannot change the results.
        auto env = [this](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "VELMOD_HOME") return folder_.path().string();
            return std::nullopt;
        };
        return cli::main(args, out, err, env);
    }
    // The expected text comes from usage_text itself with the same folder as run(), so Table
    // checks when the usage is printed and UsageText checks its wording.
    std::string usage() const {
        velmo_desktop::Config c;
        c.home = folder_.path();
        return cli::usage_text(c);
    }
    velmo_test::TempFolder folder_;
    std::ostringstream out, err;
};

TEST_F(CommandLine, UsageText) {
    std::string u = usage();
    // 37 is the length of this first line with its newline; a new wording needs a new count.
    EXPECT_EQ(u.substr(0, 37), "velmod - Velmo Plus on this computer\n");
    EXPECT_NE(u.find("\n  velmod version\n\nData folder: " + folder_.path().string() + "\n"), std::string::npos);
    EXPECT_EQ(u.back(), '\n');
}

TEST_F(CommandLine, Table) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;  // "<usage>" for the usage text
        std::string err;  // standard error
    };
    // The rows run in order on one folder: "status" expects that velmod has never run there, so no
    // earlier row may leave traces of a run.
    const Case cases[] = {
        {{}, 0, "<usage>", ""},
        {{"help"}, 0, "<usage>", ""},
        {{"--help"}, 0, "<usage>", ""},
        {{"-h", "x"}, 0, "<usage>", ""},
        // A word not in the table is named, then the usage follows.
        {{"Help"}, 64, "<usage>", "velmod: unknown command \"Help\"\n"},
        {{"--remove"}, 64, "<usage>", "velmod: unknown command \"--remove\"\n"},
        {{"frobnicate"}, 64, "<usage>", "velmod: unknown command \"frobnicate\"\n"},
        {{"backup"}, 64, "<usage>", "velmod: unknown command \"backup\"\n"},
        {{"restore", "x.velmobak"}, 64, "<usage>", "velmod: unknown command \"restore\"\n"},
        {{""}, 64, "<usage>", "velmod: unknown command \"\"\n"},
        {{"version"}, 0, "velmod 1.14.0\n", ""},
        {{"--version"}, 0, "velmod 1.14.0\n", ""},
        {{"-V"}, 0, "velmod 1.14.0\n", ""},
        {{"status"}, 3, "not running (velmod has never run here)\n", ""},
        {{"stop"}, 0, "velmod is not running.\n", ""},
        {{"menu", "--list"}, 0, "Velmo Plus is in the applications menu.\n", ""},
        {{"plus", "code"}, 64, "", "<some>"},
        {{"plus", "status"}, 1, "", "<some>"},
        {{"check"}, 1, "", "<some>"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(run(c.args), c.code);
        EXPECT_EQ(out.str(), c.out == "<usage>" ? usage() : c.out);
        if (c.err == "<some>") {
            EXPECT_FALSE(err.str().empty());
        } else {
            EXPECT_EQ(err.str(), c.err);
        }
    }
}

TEST_F(CommandLine, EveryWordOnce) {
    std::set<std::string_view> words;
    for (const auto& row : cli::commands()) {
        // insert().second is false for a word already seen, whether in the same row or another
        // one.
        for (auto w : row.words) EXPECT_TRUE(words.insert(w).second) << w;
    }
    // Checks one direction only: a word missing from the table fails, an extra one in the table
    // does not.
    for (auto w : {"run", "daemon", "start", "stop", "status", "pair", "open", "setup", "menu", "unlink", "plus", "doctor",
                   "check", "update", "help", "version"}) {
        EXPECT_TRUE(words.count(w)) << w;
    }
}

}  // namespace
