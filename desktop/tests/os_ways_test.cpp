// The ways of the system the program runs on, as the Windows and Linux builds choose them:
// the search path's form, the link opener and file: addresses.
#include <gtest/gtest.h>

#include "desktop/os.hpp"
#include "platform/files.hpp"

namespace {

namespace os = velmo_desktop;
using velmo_platform::files::utf8_path;

TEST(SearchPath, SplitAsEachSystemWritesIt) {
    struct Case {
        const char* value;
        bool windows;
        std::vector<std::string> folders;
    };
    const Case cases[] = {
        {"/usr/bin:/bin", false, {"/usr/bin", "/bin"}},
        {"/usr/bin::/bin:", false, {"/usr/bin", "", "/bin", ""}},
        {"", false, {""}},
        // Windows: ";" between folders; a quoted folder loses its quotes and keeps its ";".
        {R"(C:\Windows;C:\Windows\System32)", true, {R"(C:\Windows)", R"(C:\Windows\System32)"}},
        {R"("C:\Program Files\Tool";D:\x)", true, {R"(C:\Program Files\Tool)", R"(D:\x)"}},
        {R"("C:\odd;name";C:\y)", true, {R"(C:\odd;name)", R"(C:\y)"}},
        {R"(C:\a:b;C:\c)", true, {R"(C:\a:b)", R"(C:\c)"}},
        {"/usr/bin;/bin", false, {"/usr/bin;/bin"}},
    };
    for (const auto& c : cases) EXPECT_EQ(os::split_path_list(c.value, c.windows), c.folders) << c.value;
}

TEST(LinkOpener, TheSystemsHandlerGetsTheLinkAsOneArgument) {
    const std::string mail = "mailto:ann@example.com?subject=Hi%20there&body=a%26b";
#ifdef _WIN32
    EXPECT_EQ(os::link_opener(mail), (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", mail}));
#else
    EXPECT_EQ(os::link_opener(mail), (std::vector<std::string>{"xdg-open", mail}));
#endif
}

TEST(PathUrl, EscapesAllButThePlainCharacters) {
#ifdef _WIN32
    // A "\\?\" path as its plain form; a share's server as the address's host.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Users\\Zo\xC3\xAB\\a b&c\\login.html", "file:///C:/Users/Zo%C3%AB/a%20b%26c/login.html"},
        {"\\\\?\\C:\\Users\\A\\login.html", "file:///C:/Users/A/login.html"},
        {"\\\\srv\\share\\Zo\xC3\xAB\\login.html", "file://srv/share/Zo%C3%AB/login.html"},
        {"\\\\?\\UNC\\srv\\share\\x\\login.html", "file://srv/share/x/login.html"},
        {"//srv/share/login.html", "file://srv/share/login.html"},
    };
    for (const auto& [path, url] : cases) EXPECT_EQ(os::path_url(utf8_path(path)), url) << path;
#else
    EXPECT_EQ(os::path_url(utf8_path("/home/zo\xC3\xAB/a b&c/login.html")), "file:///home/zo%C3%AB/a%20b%26c/login.html");
#endif
}

}  // namespace
