// The command table: words, usage, version and exit codes.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "desktop/cli.hpp"
#include "desktop/tests/app_fixture.hpp"

namespace {

namespace cli = velmo_desktop::cli;

// GoogleTest builds a new fixture for each test, so no test sees another's folder or captured
// output.
class CommandLine : public ::testing::Test {
protected:
    // Both streams are emptied first, so afterwards they hold the output of this call alone. The
    // reader answers only VELMOD_HOME and reports other names as unset, so variables of the
    // machine running the tests do not come in through it.
    int run(std::vector<std::string> args) {
        out.str("");
        err.str("");
        auto env = [this](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "VELMOD_HOME") return folder_.path().string();
            return std::nullopt;
        };
        return cli::main(args, out, err, env);
    }
    // The text names the data folder, so it is built with the same folder that run() passes as
    // VELMOD_HOME; otherwise the comparisons in Table would fail.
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
    // 37 is the length of the first line with its newline.
    EXPECT_EQ(u.substr(0, 37), "velmod - Velmo Plus on this computer\n");
    EXPECT_NE(u.find("\n  velmod version\n\nData folder: " + folder_.path().string() + "\n"), std::string::npos);
    EXPECT_EQ(u.back(), '\n');
}

TEST_F(CommandLine, Table) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;  // "<usage>" for the usage text
        bool err;         // something on standard error
    };
    // Words are case-sensitive: "Help" is unknown and gives 64, with the usage on standard output
    // and nothing on standard error. The last three rows are known commands that end with 1 in
    // this empty folder and explain themselves only on standard error.
    const Case cases[] = {
        {{}, 0, "<usage>", false},
        {{"help"}, 0, "<usage>", false},
        {{"--help"}, 0, "<usage>", false},
        {{"-h", "x"}, 0, "<usage>", false},
        {{"Help"}, 64, "<usage>", false},
        {{"--remove"}, 64, "<usage>", false},
        {{"frobnicate"}, 64, "<usage>", false},
        {{"version"}, 0, "velmod 1.14.0\n", false},
        {{"--version"}, 0, "velmod 1.14.0\n", false},
        {{"-V"}, 0, "velmod 1.14.0\n", false},
        {{"status"}, 1, "", true},
        {{"plus", "status"}, 1, "", true},
        {{"check"}, 1, "", true},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(run(c.args), c.code);
        EXPECT_EQ(out.str(), c.out == "<usage>" ? usage() : c.out);
        EXPECT_EQ(!err.str().empty(), c.err);
    }
}

TEST_F(CommandLine, EveryWordOnce) {
    // One set spans all rows, so insert() also reports a word that two different commands share.
    std::set<std::string_view> words;
    for (const auto& row : cli::commands()) {
        for (auto w : row.words) EXPECT_TRUE(words.insert(w).second) << w;
    }
    // This checks one direction only: a word dropped from the table fails here, a new one does
    // not.
    for (auto w : {"run", "daemon", "start", "stop", "status", "pair", "open", "setup", "menu", "unlink", "plus", "doctor",
                   "check", "update", "help", "version"}) {
        EXPECT_TRUE(words.count(w)) << w;
    }
}

}  // namespace
