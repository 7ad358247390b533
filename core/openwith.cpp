// The catalogue of link-opening programs.
#include "core/openwith.hpp"

namespace velmo_core::openwith {

namespace {

// The three constants name the kinds for the rows below, so each row gives its third field as a
// single letter. They have internal linkage, so such short names cannot clash with those of other
// source files.
constexpr auto B = OpenWithKind::Browser;
// Stands in the rows whose program is a video app rather than a browser: the first seven,
// "newpipe" to "freetube".
constexpr auto Y = OpenWithKind::VideoApp;
// Stands in four rows, "celluloid", "mpv", "vlc" and "smplayer", between the video apps and the
// browsers.
constexpr auto V = OpenWithKind::MediaPlayer;

}  // namespace

// The table is a function-local static: the first call builds it, other threads waiting meanwhile,
// and later calls return the same object. Each row fills the fields of OpenWithApp by position, so
// a field moved in the struct must move in the rows too. An empty {} means no name of that sort:
// the "freetube" row has no phone package, three commands, one Flatpak id, one Windows file and
// one application name. With fewer than 32 rows the code would still compile and leave entries
// with an empty id at the end.
const std::array<OpenWithApp, kCatalogueSize>& catalogue() {
    // id, label, kind, phone package names, search-path commands, Flatpak ids, Windows
    // program files, application names of the other desktop system.
    static const std::array<OpenWithApp, kCatalogueSize> rows = {{
        {"newpipe", "NewPipe", Y, {"org.schabi.newpipe", "org.schabi.newpipe.debug"}, {}, {}, {}, {}},
        {"tubular", "Tubular", Y, {"org.polymorphicshots.tubular"}, {}, {}, {}, {}},
        {"libretube", "LibreTube", Y, {"com.github.libretube"}, {}, {}, {}, {}},
        {"grayjay", "Grayjay", Y, {"com.futo.platformplayer"}, {}, {}, {}, {}},
        {"skytube", "SkyTube", Y, {"free.rm.skytube.oss", "free.rm.skytube.extra"}, {}, {}, {}, {}},
        {"youtube", "YouTube app", Y, {"com.google.android.youtube"}, {}, {}, {}, {}},
        {"freetube", "FreeTube", Y, {}, {"freetube", "FreeTube", "freetube-bin"}, {"io.freetubeapp.FreeTube"},
         {"FreeTube.exe"}, {"FreeTube"}},
        {"celluloid", "Celluloid", V, {}, {"celluloid"}, {"io.github.celluloid_player.Celluloid"}, {}, {}},
        {"mpv", "mpv", V, {"is.xyz.mpv"}, {"mpv"}, {"io.mpv.Mpv"}, {"mpv.exe"}, {"mpv"}},
        {"vlc", "VLC", V, {"org.videolan.vlc"}, {"vlc"}, {"org.videolan.VLC"}, {"vlc.exe"}, {"VLC"}},
        {"smplayer", "SMPlayer", V, {}, {"smplayer"}, {"info.smplayer.SMPlayer"}, {"smplayer.exe"}, {}},
        {"firefox", "Firefox", B, {"org.mozilla.firefox", "org.mozilla.firefox_beta", "org.mozilla.fenix"},
         {"firefox", "firefox-esr"}, {"org.mozilla.firefox"}, {"firefox.exe"}, {"Firefox"}},
        {"librewolf", "LibreWolf", B, {}, {"librewolf"}, {"io.gitlab.librewolf-community"}, {"librewolf.exe"},
         {"LibreWolf"}},
        {"mullvad", "Mullvad Browser", B, {}, {"mullvad-browser"}, {"net.mullvad.MullvadBrowser"},
         {"mullvadbrowser.exe"}, {"Mullvad Browser"}},
        {"tor", "Tor Browser", B, {"org.torproject.torbrowser"}, {"torbrowser-launcher", "tor-browser"},
         {"org.torproject.torbrowser-launcher"}, {}, {"Tor Browser"}},
        {"fennec", "Fennec F-Droid", B, {"org.mozilla.fennec_fdroid"}, {}, {}, {}, {}},
        {"mull", "Mull", B, {"us.spotco.fennec_dfpi"}, {}, {}, {}, {}},
        {"iceraven", "Iceraven", B, {"io.github.forkmaintainers.iceraven"}, {}, {}, {}, {}},
        {"floorp", "Floorp", B, {"one.ablaze.floorp"}, {"floorp"}, {"one.ablaze.floorp"}, {"floorp.exe"}, {"Floorp"}},
        {"zen", "Zen", B, {}, {"zen-browser", "zen"}, {"app.zen_browser.zen"}, {"zen.exe"}, {"Zen"}},
        {"waterfox", "Waterfox", B, {}, {"waterfox"}, {"net.waterfox.waterfox"}, {"waterfox.exe"}, {"Waterfox"}},
        {"chromium", "Chromium", B, {"org.chromium.chrome"}, {"chromium", "chromium-browser"},
         {"org.chromium.Chromium"}, {}, {"Chromium"}},
        {"chrome", "Google Chrome", B, {"com.android.chrome", "com.chrome.beta"},
         {"google-chrome", "google-chrome-stable"}, {"com.google.Chrome"}, {"chrome.exe"}, {"Google Chrome"}},
        {"brave", "Brave", B, {"com.brave.browser", "com.brave.browser_beta"}, {"brave", "brave-browser"},
         {"com.brave.Browser"}, {"brave.exe"}, {"Brave Browser"}},
        {"vivaldi", "Vivaldi", B, {"com.vivaldi.browser"}, {"vivaldi", "vivaldi-stable"}, {"com.vivaldi.Vivaldi"},
         {"vivaldi.exe"}, {"Vivaldi"}},
        {"opera", "Opera", B, {"com.opera.browser", "com.opera.mini.native"}, {"opera"}, {"com.opera.Opera"},
         {"opera.exe", "launcher.exe"}, {"Opera"}},
        {"edge", "Microsoft Edge", B, {"com.microsoft.emmx"}, {"microsoft-edge", "microsoft-edge-stable"},
         {"com.microsoft.Edge"}, {"msedge.exe"}, {"Microsoft Edge"}},
        {"duckduckgo", "DuckDuckGo", B, {"com.duckduckgo.mobile.android"}, {}, {}, {}, {"DuckDuckGo"}},
        {"bromite", "Bromite", B, {"org.bromite.bromite"}, {}, {}, {}, {}},
        {"falkon", "Falkon", B, {}, {"falkon"}, {"org.kde.falkon"}, {}, {}},
        {"epiphany", "GNOME Web", B, {}, {"epiphany"}, {"org.gnome.Epiphany"}, {}, {}},
        {"safari", "Safari", B, {}, {}, {}, {}, {"Safari"}},
    }};
    // The reference stays valid until the static is destroyed at program exit, so callers need no
    // copy. The text views in the rows point at string literals, which live as long as the
    // program.
    return rows;
}

}  // namespace velmo_core::openwith
