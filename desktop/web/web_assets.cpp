// The front end's static files: which file is served where, as what, and how cached.
// Their bytes are compiled in from desktop/assets (web_assets_embedded.cpp, generated
// by the build from whichever of these files exist).
#include <array>

#include "desktop/web/web.hpp"

namespace velmo_desktop::web {

namespace {

constexpr std::string_view kJs = "text/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";

constexpr std::array<Asset, 10> kAssets = {{
    {"index.html", "", kHtmlType, false},           // "/" with the key cookie
    {"setup.html", "", kHtmlType, false},           // "/setup" with the key cookie
    {"need-token.html", "", kHtmlType, false},      // either page without it
    {"app.js", "/app.js", kJs, true},
    {"look.css", "/look.css", kCss, true},  // the look both pages share
    {"app.css", "/app.css", kCss, true},
    {"setup.js", "/setup.js", kJs, true},
    {"setup.css", "/setup.css", kCss, true},
    {"manifest.webmanifest", "/manifest.webmanifest", "application/manifest+json", false},
    {"icon.svg", "/icon.svg", "image/svg+xml", false},
}};

}  // namespace

std::span<const Asset> assets() { return kAssets; }

}  // namespace velmo_desktop::web
