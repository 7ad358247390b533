// Link targets, video-site links, start times, the catalogue and launch commands.
#include "links/openwith.hpp"

#include <gtest/gtest.h>

namespace {

namespace ow = velmo_core::openwith;
using ow::LinkTarget;

const std::string kId = "Ab3_-xY9zQ0";  // 11 characters
const std::string kList = "PL" + std::string(32, 'q');  // 34 characters

// Puts a target on one line, with id, list and start just when they are set. The optional is
// tested, not its number, so a start of 0 would still show as t=0. A refused link is "none".
std::string show_target(const std::optional<LinkTarget>& t) {
    if (!t) return "none";
    std::string out = t->url + (t->not_video ? " web" : " video") + (t->music ? " music" : "");
    if (t->video_id) out += " id=" + *t->video_id;
    if (t->list_id) out += " list=" + *t->list_id;
    if (t->start) out += " t=" + std::to_string(*t->start);
    return out;
}

// A video link with a good id is rebuilt as watch?v= with list and t after it, in that order;
// login, port and fragment go. Without a good id it keeps its own form and still counts as video.
// Host case does not matter, but /Watch and V= find no id. Of repeated keys the first decides:
// t=1h&t=5 gives 3600, and list=short hides the good list behind it. A start that does not parse,
// such as abc, is dropped and the link is kept.
TEST(ResolveLink, Table) {
    // The music host keeps its name in the result; the other video hosts all end in this address.
    const std::string watch = "https://www.youtube.com/watch?v=" + kId;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"www.youtube.com/watch?v=" + kId, "none"},
        {"mailto:someone@example.com", "none"},
        {"file:///etc/passwd", "none"},
        {"ftp://example.com/x", "none"},
        {"", "none"},
        {"https://example.com/a b", "none"},
        {"https://example.com/a\tb", "none"},
        {"https://example.com/\xC2\x80x", "none"},  // a C1 control
        {"  https://www.example.com/x \n", "https://www.example.com/x web"},
        {"HTTP://m.example.com/", "HTTP://m.example.com/ web"},
        {"https://youtu.be/" + kId + "?t=42", watch + "&t=42 video id=" + kId + " t=42"},
        {"https://m.youtube.com/watch?v=" + kId + "&list=" + kList + "&t=1m30s",
         watch + "&list=" + kList + "&t=90 video id=" + kId + " list=" + kList + " t=90"},
        {"https://music.youtube.com/watch?v=" + kId,
         "https://music.youtube.com/watch?v=" + kId + " video music id=" + kId},
        {"https://www.youtube.com/shorts/" + kId, watch + " video id=" + kId},
        {"https://www.youtube.com/shorts", "https://www.youtube.com/shorts video"},
        {"https://www.youtube.com/playlist?list=" + kList,
         "https://www.youtube.com/playlist?list=" + kList + " video list=" + kList},
        {"https://www.youtube.com/playlist?list=PLabcdefg", "https://www.youtube.com/playlist?list=PLabcdefg video"},
        {"https://www.youtube.com/playlist?list=PLabc!defgh",
         "https://www.youtube.com/playlist?list=PLabc!defgh video"},
        {"https://www.youtube.com/watch?v=abcdefghij", "https://www.youtube.com/watch?v=abcdefghij video"},
        {"https://www.youtube.com/watch?v=abcdefghijkl", "https://www.youtube.com/watch?v=abcdefghijkl video"},
        {"https://www.youtube.com/watch?v=abcde.ghijk", "https://www.youtube.com/watch?v=abcde.ghijk video"},
        {"https://WWW.YouTube.COM/Watch?v=" + kId, "https://WWW.YouTube.COM/Watch?v=" + kId + " video"},
        {"https://www.youtube.com/watch?V=" + kId, "https://www.youtube.com/watch?V=" + kId + " video"},
        {"https://gaming.youtube.com/watch/extra?v=" + kId + "&start=90s", watch + "&t=90 video id=" + kId + " t=90"},
        {"https://www.youtube-nocookie.com/embed/" + kId + "?t=abc#x", watch + " video id=" + kId},
        {"https://youtube.com/live/" + kId + "?t=1h&t=5", watch + "&t=3600 video id=" + kId + " t=3600"},
        {"https://www.m.youtube.com/v/" + kId, watch + " video id=" + kId},
        {"https://user@youtu.be:443/" + kId, watch + " video id=" + kId},
        {"https://youtu.be/watch?v=" + kId, "https://youtu.be/watch?v=" + kId + " video"},
        {"https://www.youtube.com/watch?v=" + kId + "&list=short&list=" + kList, watch + " video id=" + kId},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(show_target(ow::resolve_link(in)), want) << in;
}

// An escape is kept when two hex digits follow the "%": %20 stays, since encoding it again would
// change the link, while %zz and the cut-off %4 become %25zz and %254. The host goes through IDNA
// instead, and the brackets of an IPv6 address stay. The /shorts/ case shows that a video link
// without a good id is encoded too.
TEST(ResolveLink, OnlyUrlCharactersReachAProgram) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Shell and quoting characters that URLs allow stay; the others are encoded.
        {"https://example.com/a'b;c&d$(id)\"e`f|g<h>i\\j^k{l}m",
         "https://example.com/a'b;c&d$(id)%22e%60f%7Cg%3Ch%3Ei%5Cj%5Ek%7Bl%7Dm"},
        // Bidirectional and zero-width marks, and other non-ASCII text, as UTF-8 bytes.
        {"https://example.com/\xE2\x80\xAEgnp.exe?q=\xE2\x80\x8B\xC3\xA9",
         "https://example.com/%E2%80%AEgnp.exe?q=%E2%80%8B%C3%A9"},
        // An existing escape is kept; a lone "%" is encoded.
        {"https://example.com/a%20b%zz%4", "https://example.com/a%20b%25zz%254"},
        {"https://user\"x@example.com:8080/#frag`", "https://user%22x@example.com:8080/#frag%60"},
        // A non-ASCII host in its ASCII form.
        {"https://b\xC3\xBC" "cher.example/x", "https://xn--bcher-kva.example/x"},
        {"https://[::1]:8080/", "https://[::1]:8080/"},
        {"https://www.youtube.com/shorts/\"x", "https://www.youtube.com/shorts/%22x"},
    };
    for (const auto& [in, want] : cases) {
        auto t = ow::resolve_link(in);
        ASSERT_TRUE(t) << in;
        EXPECT_EQ(t->url, want) << in;
    }
    // Hosts that do not convert: a bidirectional override, a joiner out of place.
    EXPECT_EQ(ow::resolve_link("https://a\xE2\x80\xAE" "b.example/"), std::nullopt);
    // In a path such marks are percent-encoded, but a host has no such way out, so the whole link
    // is refused.
    EXPECT_EQ(ow::resolve_link("https://a\xE2\x80\x8D" "b.example/"), std::nullopt);
}

TEST(ResolveLink, QueryParts) {
    // The empty piece between the two "&" gives no pair, so six pieces make five pairs.
    auto pairs = ow::query_pairs("a=1&&b&c=2=3&v=&v=x");
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[0], (std::pair<std::string_view, std::string_view>{"a", "1"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string_view, std::string_view>{"b", ""}));
    EXPECT_EQ(pairs[2], (std::pair<std::string_view, std::string_view>{"c", "2=3"}));
    // The first v decides even when it is empty: v=x is not tried, and the empty value differs
    // from the nullopt of a query without v.
    EXPECT_EQ(ow::find_v_param(pairs), "");
    EXPECT_EQ(ow::find_v_param(ow::query_pairs("V=1&vv=2")), std::nullopt);
    EXPECT_TRUE(ow::query_pairs("").empty());
    EXPECT_TRUE(ow::is_video_id(kId));
    // Ten characters, twelve, and eleven with a dot: each breaks one part of the rule.
    EXPECT_FALSE(ow::is_video_id("abcdefghij"));
    EXPECT_FALSE(ow::is_video_id("abcdefghijkl"));
    EXPECT_FALSE(ow::is_video_id("abcde.ghijk"));
}

TEST(ResolveLink, StartTimes) {
    // Either bare digits or groups that each have a unit: 1h30 fails because its last group has
    // none. The plus sign goes with bare digits, so +1h fails. 4294967295 is the largest 32-bit
    // value, and the limit holds for the total: 1193047h is 1193047 x 3600 = 4294969200, just over
    // it, though the digits alone would fit.
    const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
        {"90", 90},           {"90s", 90},          {"1h2m3s", 3723},     {"1H", 3600},      {"+5", 5},
        {"0", 0},             {"4294967295", 4294967295u}, {"2m", 120},   {"1h30", std::nullopt},
        {"abc", std::nullopt}, {"4294967296", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"-", std::nullopt},  {"-5", std::nullopt}, {"1x", std::nullopt}, {"h", std::nullopt},
        {"1193047h", std::nullopt}, {"+1h", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(ow::parse_start_time(in), want) << in;
}

TEST(LaunchCommand, Forms) {
    using K = ow::Launcher::Kind;
    // The space and quotes would split the link if a shell read the command. The url must arrive
    // as one unchanged argument; launch_command encodes nothing, as resolve_link does that
    // earlier.
    const std::string url = "https://example.com/a b\"c'd";
    EXPECT_EQ(ow::launch_command({K::Flatpak, "org.videolan.VLC", {}}, url),
              (ow::LaunchCommand{"flatpak", {"run", "org.videolan.VLC", url}}));
    EXPECT_EQ(ow::launch_command({K::Argv, "", {"sh", "-c", "x"}}, url), (ow::LaunchCommand{"sh", {"-c", "x", url}}));
    // An empty argv still yields a command, with the url but an empty program name, so a caller
    // has to expect that.
    EXPECT_EQ(ow::launch_command({K::Argv, "", {}}, url), (ow::LaunchCommand{"", {url}}));
    EXPECT_EQ(ow::launch_command({K::Exe, "/usr/bin/vlc", {}}, url), (ow::LaunchCommand{"/usr/bin/vlc", {url}}));
    EXPECT_EQ(ow::launch_command({K::MacApp, "VLC", {}}, url), (ow::LaunchCommand{"open", {"-a", "VLC", url}}));
    // The end of options, for programs whose parser honours it.
    EXPECT_EQ(ow::launch_command({K::Exe, "/usr/bin/chromium", {}}, url, true),
              (ow::LaunchCommand{"/usr/bin/chromium", {"--", url}}));
    // The "--" follows the application id, so it reaches the application and is not read by
    // flatpak run itself.
    EXPECT_EQ(ow::launch_command({K::Flatpak, "org.chromium.Chromium", {}}, url, true),
              (ow::LaunchCommand{"flatpak", {"run", "org.chromium.Chromium", "--", url}}));
    EXPECT_EQ(ow::launch_command({K::MacApp, "Chromium", {}}, url, true),
              (ow::LaunchCommand{"open", {"-a", "Chromium", url}}));
}

TEST(Catalogue, RowsInOrder) {
    // A row added or moved in the catalogue needs the same change here, and a new row also in the
    // count below.
    const char* ids[] = {"newpipe",  "tubular", "libretube", "grayjay",  "skytube", "youtube",   "freetube",
                         "celluloid", "mpv",    "vlc",       "smplayer", "firefox", "librewolf", "mullvad",
                         "tor",      "fennec",  "mull",      "iceraven", "floorp",  "zen",       "waterfox",
                         "chromium", "chrome",  "brave",     "vivaldi",  "opera",   "edge",      "duckduckgo",
                         "bromite",  "falkon",  "epiphany",  "safari"};
    const auto& rows = ow::catalogue();
    // Ends the test on a wrong count, because the loop indexes ids by the number of rows and a
    // longer catalogue would read past its end.
    ASSERT_EQ(rows.size(), 32u);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, ids[i]) << i;
    const ow::OpenWithApp* vlc = ow::find_app("vlc");
    ASSERT_NE(vlc, nullptr);
    EXPECT_EQ(vlc->flatpak_ids, std::vector<std::string_view>{"org.videolan.VLC"});
    EXPECT_EQ(vlc->kind, ow::OpenWithKind::MediaPlayer);
    // find_app gives null for an unknown id and the result is used at once, so the ids named here
    // must stay in the catalogue.
    EXPECT_TRUE(ow::find_app("chromium")->ends_options);
    EXPECT_TRUE(ow::find_app("mpv")->ends_options);
    EXPECT_FALSE(ow::find_app("firefox")->ends_options);
    EXPECT_EQ(ow::find_app("nothing"), nullptr);
    // Phone-only rows have nothing a computer could find.
    for (const char* id : {"newpipe", "tubular", "libretube", "grayjay", "skytube", "youtube", "fennec", "mull",
                           "iceraven", "bromite"}) {
        EXPECT_TRUE(ow::find_app(id)->commands.empty()) << id;
        EXPECT_TRUE(ow::find_app(id)->windows_programs.empty()) << id;
    }
}

}  // namespace
