// The page's version log: the compiled release history and the cut's rules and limits.
#include "desktop/web/web_whatsnew.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace web = velmo_desktop::web;
using nlohmann::json;

namespace {

// Built for multi-byte text: `s` may be one character of several bytes, so `n` counts characters,
// not bytes. Zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Whatsnew, CompiledChangelogIsTheAssetFile) {
    // Binary mode keeps line endings as they are on disk, since the comparison below is byte for
    // byte.
    std::ifstream in(std::string(VELMOD_SOURCE_DIR) + "/desktop/assets/changelog.md", std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), {});
    // A file that cannot be opened also reads as empty, so the test stops here.
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(web::CHANGELOG, file);

    auto out = web::whatsnew_json();
    std::size_t sections = 0;
    // "### " lines do not match, because their third "#" stands where the space must be. `++at`
    // steps past each match, or find would return it forever. The count can equal the releases
    // only up to the 40 that the Limits test shows are kept.
    for (std::size_t at = 0; (at = file.find("\n## ", at)) != std::string::npos; ++at) ++sections;
    ASSERT_EQ(out["releases"].size(), sections);
    // A literal version, so a new top section in the changelog needs a change here too.
    EXPECT_EQ(out["releases"][0]["version"], "1.14");
    for (const auto& release : out["releases"]) {
        for (const auto& group : release["groups"]) EXPECT_FALSE(group["notes"].empty());
    }
    EXPECT_EQ(out["next"], json::array({"Merge conversations on the computer",
                                        "Word splitting and suggestions that follow the meaning of what you wrote",
                                        "My words on the computer", "Plus messages and groups on the computer",
                                        "Reach your phone away from home (relay)", "Undo send from the computer"}));
    EXPECT_EQ(out.dump().substr(0, 10), R"({"next":[")");  // keys in byte order
}

TEST(Whatsnew, SectionsGroupsAndNotes) {
    const std::string text =
        "# Changelog\n\nIntro with ## inside.\n"
        "## \xe2\x80\x83 2.0 \n"                  // an em space around the version
        "- early note\n"                          // before any heading: group ""
        "### Messages\n"
        "- one\n"
        "-no space: ignored\n"
        "- \n"                                    // an empty note
        "-\n"                                     // one byte: skipped
        "prose is ignored\n"
        "###Contacts (no space: ignored)\n"
        "- two\n"
        "### Calls\n"                             // a heading without notes
        "###    \n"                               // a heading of spaces: group ""
        "- three\n"
        "## 1.9\n"
        "### Plus\n"                              // a release without notes
        "## 1.8";
    // "###Contacts" opens no group, so "two" stays under Messages; "Calls" has no notes and leaves
    // no group, while both releases without notes remain.
    auto out = web::whatsnew_json(text);
    EXPECT_EQ(out["releases"], json::parse(R"([
        {"version": "2.0", "groups": [
            {"app": "", "notes": ["early note"]},
            {"app": "Messages", "notes": ["one", "", "two"]},
            {"app": "", "notes": ["three"]}]},
        {"version": "1.9", "groups": []},
        {"version": "1.8", "groups": []}])"));
}

TEST(Whatsnew, Limits) {
    std::string text = "# Changelog\n";
    // Newest first, 0.50 down to 0.01: keeping 40 ends at 0.11, so the oldest ten drop out.
    for (int r = 50; r > 0; --r) text += "\n## 0." + std::to_string(r) + "\n";
    auto out = web::whatsnew_json(text);
    ASSERT_EQ(out["releases"].size(), 40u);
    EXPECT_EQ(out["releases"][0]["version"], "0.50");
    EXPECT_EQ(out["releases"][39]["version"], "0.11");

    std::string notes = "# Changelog\n## 1.0\n### Messages\n";
    // One note over the limit of 30; the Calls group after it must still appear.
    for (int i = 1; i <= 31; ++i) notes += "- note " + std::to_string(i) + "\n";
    // Two bytes per character: 4000 bytes go in and 3000 must remain, where a cut at 1500 bytes
    // would leave only 750 characters.
    notes += "### Calls\n- " + repeat("\xc3\xa9", 2000) + "\n";
    out = web::whatsnew_json(notes);
    const auto& groups = out["releases"][0]["groups"];
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(groups[0]["notes"].size(), 30u);
    EXPECT_EQ(groups[0]["notes"][29], "note 30");
    EXPECT_EQ(groups[1]["notes"][0].get<std::string>(), repeat("\xc3\xa9", 1500));  // characters, not bytes

    // Text without sections gives an empty array, which is not equal to null in this JSON library.
    EXPECT_EQ(web::whatsnew_json("no sections at all")["releases"], json::array());
}

}  // namespace
