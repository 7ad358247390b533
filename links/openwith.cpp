// The catalogue of link-opening programs, the checked and canonical form of a link, and
// the command that starts a program on it.
#include "links/openwith.hpp"

#include <unicode/uidna.h>

#include <algorithm>

#include "core/text.hpp"
#include "links/outside_hosts.hpp"

namespace velmo_core::openwith {

namespace {

constexpr auto B = OpenWithKind::Browser;
constexpr auto Y = OpenWithKind::VideoApp;
constexpr auto V = OpenWithKind::MediaPlayer;
// Whether the program's documented parser ends its options at "--": Chromium's switch
// parser, GLib's and Qt's option parsers, and mpv's.
constexpr bool DD = true;
constexpr bool NO = false;

}  // namespace

// The table is built on the first call and lives until the program ends, so references and
// pointers into it stay valid. Rows are filled by position: an empty list means the program has no
// name of that sort, and it must stay in place or the later columns shift.
const std::array<OpenWithApp, kCatalogueSize>& catalogue() {
    // id, label, kind, phone package names, search-path commands, Flatpak ids, Windows
    // program files, application names of the other desktop system, "--" ends options.
    static const std::array<OpenWithApp, kCatalogueSize> rows = {{
        {"newpipe", "NewPipe", Y, {"org.schabi.newpipe", "org.schabi.newpipe.debug"}, {}, {}, {}, {}, NO},
        {"tubular", "Tubular", Y, {"org.polymorphicshots.tubular"}, {}, {}, {}, {}, NO},
        {"libretube", "LibreTube", Y, {"com.github.libretube"}, {}, {}, {}, {}, NO},
        {"grayjay", "Grayjay", Y, {"com.futo.platformplayer"}, {}, {}, {}, {}, NO},
        {"skytube", "SkyTube", Y, {"free.rm.skytube.oss", "free.rm.skytube.extra"}, {}, {}, {}, {}, NO},
        {"youtube", "YouTube app", Y, {"com.google.android.youtube"}, {}, {}, {}, {}, NO},
        {"freetube", "FreeTube", Y, {}, {"freetube", "FreeTube", "freetube-bin"}, {"io.freetubeapp.FreeTube"},
         {"FreeTube.exe"}, {"FreeTube"}, NO},
        {"celluloid", "Celluloid", V, {}, {"celluloid"}, {"io.github.celluloid_player.Celluloid"}, {}, {}, DD},
        {"mpv", "mpv", V, {"is.xyz.mpv"}, {"mpv"}, {"io.mpv.Mpv"}, {"mpv.exe"}, {"mpv"}, DD},
        {"vlc", "VLC", V, {"org.videolan.vlc"}, {"vlc"}, {"org.videolan.VLC"}, {"vlc.exe"}, {"VLC"}, NO},
        {"smplayer", "SMPlayer", V, {}, {"smplayer"}, {"info.smplayer.SMPlayer"}, {"smplayer.exe"}, {}, NO},
        {"firefox", "Firefox", B, {"org.mozilla.firefox", "org.mozilla.firefox_beta", "org.mozilla.fenix"},
         {"firefox", "firefox-esr"}, {"org.mozilla.firefox"}, {"firefox.exe"}, {"Firefox"}, NO},
        {"librewolf", "LibreWolf", B, {}, {"librewolf"}, {"io.gitlab.librewolf-community"}, {"librewolf.exe"},
         {"LibreWolf"}, NO},
        {"mullvad", "Mullvad Browser", B, {}, {"mullvad-browser"}, {"net.mullvad.MullvadBrowser"},
         {"mullvadbrowser.exe"}, {"Mullvad Browser"}, NO},
        {"tor", "Tor Browser", B, {"org.torproject.torbrowser"}, {"torbrowser-launcher", "tor-browser"},
         {"org.torproject.torbrowser-launcher"}, {}, {"Tor Browser"}, NO},
        {"fennec", "Fennec F-Droid", B, {"org.mozilla.fennec_fdroid"}, {}, {}, {}, {}, NO},
        {"mull", "Mull", B, {"us.spotco.fennec_dfpi"}, {}, {}, {}, {}, NO},
        {"iceraven", "Iceraven", B, {"io.github.forkmaintainers.iceraven"}, {}, {}, {}, {}, NO},
        {"floorp", "Floorp", B, {"one.ablaze.floorp"}, {"floorp"}, {"one.ablaze.floorp"}, {"floorp.exe"}, {"Floorp"},
         NO},
        {"zen", "Zen", B, {}, {"zen-browser", "zen"}, {"app.zen_browser.zen"}, {"zen.exe"}, {"Zen"}, NO},
        {"waterfox", "Waterfox", B, {}, {"waterfox"}, {"net.waterfox.waterfox"}, {"waterfox.exe"}, {"Waterfox"}, NO},
        {"chromium", "Chromium", B, {"org.chromium.chrome"}, {"chromium", "chromium-browser"},
         {"org.chromium.Chromium"}, {}, {"Chromium"}, DD},
        {"chrome", "Google Chrome", B, {"com.android.chrome", "com.chrome.beta"},
         {"google-chrome", "google-chrome-stable"}, {"com.google.Chrome"}, {"chrome.exe"}, {"Google Chrome"}, DD},
        {"brave", "Brave", B, {"com.brave.browser", "com.brave.browser_beta"}, {"brave", "brave-browser"},
         {"com.brave.Browser"}, {"brave.exe"}, {"Brave Browser"}, DD},
        {"vivaldi", "Vivaldi", B, {"com.vivaldi.browser"}, {"vivaldi", "vivaldi-stable"}, {"com.vivaldi.Vivaldi"},
         {"vivaldi.exe"}, {"Vivaldi"}, DD},
        {"opera", "Opera", B, {"com.opera.browser", "com.opera.mini.native"}, {"opera"}, {"com.opera.Opera"},
         {"opera.exe", "launcher.exe"}, {"Opera"}, DD},
        {"edge", "Microsoft Edge", B, {"com.microsoft.emmx"}, {"microsoft-edge", "microsoft-edge-stable"},
         {"com.microsoft.Edge"}, {"msedge.exe"}, {"Microsoft Edge"}, DD},
        {"duckduckgo", "DuckDuckGo", B, {"com.duckduckgo.mobile.android"}, {}, {}, {}, {"DuckDuckGo"}, NO},
        {"bromite", "Bromite", B, {"org.bromite.bromite"}, {}, {}, {}, {}, NO},
        {"falkon", "Falkon", B, {}, {"falkon"}, {"org.kde.falkon"}, {}, {}, DD},
        {"epiphany", "GNOME Web", B, {}, {"epiphany"}, {"org.gnome.Epiphany"}, {}, {}, DD},
        {"safari", "Safari", B, {}, {}, {}, {}, {"Safari"}, NO},
    }};
    return rows;
}

// Exact, case-sensitive search through the rows in order. The result points into the static table,
// so the caller must not free it; an unknown id gives null.
const OpenWithApp* find_app(std::string_view id) {
    for (const auto& app : catalogue())
        if (app.id == id) return &app;
    return nullptr;
}

namespace {

namespace hosts = outside_hosts;
namespace text = velmo_core::text;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return text::hex_digit(c) >= 0; }

// The alphabet of video and list ids. None of these characters needs escaping in a query, which is
// what lets resolve_link paste checked ids straight into a url.
bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_' || c == '-';
}

// RFC 3986's characters: unreserved, general and sub-delimiters ("%" is handled apart).
bool is_url_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':
        case ':': case '/': case '?': case '#': case '[': case ']': case '@':
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            // Bytes from 0x80 up end here too, so a character outside ASCII is escaped byte by
            // byte.
            return false;
    }
}

// Appends s with every byte that may not stand in a url written as "%" and two hex digits: "a b"
// becomes "a%20b". Escapes already present are kept, so encoding a result again changes nothing.
void append_encoded(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // A "%" survives only with two hex digits after it inside s. "%41" stays as it is, while
        // "50%" becomes "50%25" and "%4" becomes "%254". The bound on i + 2 comes first so that
        // neither digit is read past the end.
        const bool escape_kept = c == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2]);
        if (is_url_char(c) || escape_kept) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
}

// The IDNA ASCII form of a host name (UTS #46, non-transitional, with the bidi and joiner
// checks), or none when it does not convert.
std::optional<std::string> ascii_host(std::string_view host) {
    // Opened once, on the first call, and kept for the rest of the process. If opening fails, the
    // null pointer is kept as well, and every later call returns none.
    static UIDNA* const idna = [] {
        UErrorCode err = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                       UIDNA_NONTRANSITIONAL_TO_ASCII,
                                   &err);
        return U_FAILURE(err) ? nullptr : p;
    }();
    // The length limit also keeps the cast of host.size() to int32_t below in range.
    if (!idna || host.size() > 1024) return std::nullopt;
    std::string out(256, '\0');
    // The first try uses the 256-byte buffer. When that is too small, ICU reports the length it
    // needs, and the second try runs with that much room plus one byte for the terminator.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                                 static_cast<int32_t>(out.size()), &info, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        // Both checks are needed: ICU reports faults in the name itself, such as a forbidden
        // character, through info.errors while err still says success.
        if (U_FAILURE(err) || info.errors != 0 || n <= 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::nullopt;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Length of "http://" or "https://" at the start (letters in any case), else 0.
std::size_t scheme_length(std::string_view s) {
    // Eight characters are enough to hold the longer scheme, so a long link is not lower-cased as
    // a whole. A shorter text is simply taken whole.
    const std::string head = text::ascii_lower(s.substr(0, 8));
    if (head.starts_with("https://")) return 8;
    if (head.starts_with("http://")) return 7;
    return 0;
}

// With a repeated key the first pair wins. A key present without a value gives an empty view,
// which differs from none, and callers rely on that difference.
std::optional<std::string_view> first_value(const QueryPairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return std::nullopt;
}

bool is_list_id(std::string_view v) {
    return v.size() >= 10 && v.size() <= 64 && std::all_of(v.begin(), v.end(), is_id_char);
}

}  // namespace

std::optional<std::string> web_url(std::string_view link) {
    const std::size_t scheme = scheme_length(link);
    if (scheme == 0) return std::nullopt;
    const std::string_view rest = link.substr(scheme);
    // Without a path, query or fragment the search gives npos, which min turns into the length of
    // rest.
    const std::size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, auth_end);
    const std::size_t at = authority.rfind('@');
    const std::size_t host_start = at == std::string_view::npos ? 0 : at + 1;
    const std::string_view host_port = authority.substr(host_start);
    std::size_t host_len = host_port.find(':');
    if (!host_port.empty() && host_port.front() == '[') {  // an IPv6 literal keeps its colons
        // For "[::1]:8080" the bracket closes at 4, so host_len is 5 and ":8080" is left as the
        // port. With no closing bracket everything counts as host.
        const std::size_t close = host_port.find(']');
        host_len = close == std::string_view::npos ? host_port.size() : close + 1;
    }
    // Without a port, find gave npos; the clamp makes the substr(host_len) below yield an empty
    // port instead of throwing.
    host_len = std::min(host_len, host_port.size());
    std::string host(host_port.substr(0, host_len));
    // An ASCII host skips the conversion, so it keeps its letter case and is not held to the IDNA
    // rules.
    if (!is_ascii(host)) {
        auto converted = ascii_host(host);
        if (!converted) return std::nullopt;
        host = std::move(*converted);
    }
    std::string out(link.substr(0, scheme));
    append_encoded(out, authority.substr(0, host_start));
    append_encoded(out, host);
    append_encoded(out, host_port.substr(host_len));
    append_encoded(out, rest.substr(auth_end));
    return out;
}

// Splits a query at "&" without decoding anything: "a=1&&b" gives ("a", "1") and ("b", ""). The
// pairs are views into the query, so its text must outlive them.
QueryPairs query_pairs(std::string_view query) {
    QueryPairs out;
    for (std::size_t start = 0; start <= query.size();) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view piece = query.substr(start, amp - start);
        if (!piece.empty()) {
            // Only the first "=" separates, so "a=b=c" has the value "b=c".
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(piece, std::string_view{});
            else
                out.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
        }
        start = amp + 1;
    }
    return out;
}

std::optional<std::string_view> find_v_param(const QueryPairs& pairs) { return first_value(pairs, "v"); }

bool is_video_id(std::string_view t) { return t.size() == 11 && std::all_of(t.begin(), t.end(), is_id_char); }

// Reads a start time in seconds, either plain digits with an optional "+" or numbers with units:
// "1h2m3s" is 3600 + 120 + 3 = 3723. Units may come in any order and repeat, as in "5s1m" for 65.
// An empty text, a number without its unit among others, or a total above UINT32_MAX gives none.
std::optional<uint32_t> parse_start_time(std::string_view t) {
    if (t.empty()) return std::nullopt;
    const std::string_view digits = t.front() == '+' ? t.substr(1) : t;
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
        auto n = text::parse_digits(digits, UINT32_MAX);
        // When the number is not accepted, control falls through to the loop, which also returns
        // none because no unit follows the digits.
        if (n) return static_cast<uint32_t>(*n);
    }
    // The sum is 64 bits wide and checked after each part, so a large count of hours is caught by
    // the limit instead of wrapping round.
    uint64_t total = 0;
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t from = i;
        while (i < t.size() && is_ascii_digit(t[i])) ++i;
        if (i == from || i == t.size()) return std::nullopt;  // no digits, or no unit
        const auto n = text::parse_digits(t.substr(from, i - from), UINT32_MAX);
        if (!n) return std::nullopt;
        uint64_t unit = 0;
        switch (t[i]) {
            case 'h': case 'H': unit = 3600; break;
            case 'm': case 'M': unit = 60; break;
            case 's': case 'S': unit = 1; break;
            default: return std::nullopt;
        }
        ++i;
        total += *n * unit;
        if (total > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(total);
}

// Turns typed text into a link to open. On a host outside the video list, only web_url's encoding
// is applied. On a video host the url is rebuilt from the video id, list id and start time found
// in it, which drops all other parameters; when neither id is found, it falls back to web_url.
// None means no http or https scheme, a forbidden character or a host that does not convert.
std::optional<LinkTarget> resolve_link(std::string_view input) {
    const std::string_view link = text::trim(input);
    const std::size_t scheme = scheme_length(link);
    if (scheme == 0) return std::nullopt;
    for (std::size_t i = 0; i < link.size();) {
        const char32_t c = text::next_char(link, i);
        // The ends are already trimmed, so this refuses a space or control character inside the
        // link. Without it, web_url would encode the space and accept the text after it as part of
        // the address.
        if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    }
    const std::string_view rest = link.substr(scheme);
    const std::size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view host_view = rest.substr(0, auth_end);
    // Text before the last "@" is a login, not the host, so a video host's name placed there must
    // not select the video branch.
    if (const std::size_t at = host_view.rfind('@'); at != std::string_view::npos) host_view = host_view.substr(at + 1);
    host_view = host_view.substr(0, host_view.find(':'));
    const std::string lowered = text::ascii_lower(host_view);
    std::string_view host = lowered;
    while (host.starts_with("www.")) host.remove_prefix(4);
    while (host.starts_with("m.")) host.remove_prefix(2);

    LinkTarget target;
    target.url = std::string(link);
    if (std::find(hosts::kVideoHosts.begin(), hosts::kVideoHosts.end(), host) == hosts::kVideoHosts.end()) {
        auto url = web_url(target.url);
        if (!url) return std::nullopt;
        target.url = std::move(*url);
        return target;
    }
    target.not_video = false;
    target.music = host == hosts::kVideoMusicHost;

    std::string_view after = rest.substr(auth_end);
    // The fragment goes first, so that a "?" inside it is not taken for the start of the query.
    after = after.substr(0, after.find('#'));
    const std::size_t q = after.find('?');
    const std::string_view path = after.substr(0, q);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the whole path would then be
    // read as a query.
    const std::string_view query = q == std::string_view::npos ? std::string_view{} : after.substr(q + 1);
    const QueryPairs pairs = query_pairs(query);
    std::vector<std::string_view> segments;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        // Empty segments are skipped, so "/watch", "//watch" and "/watch/" all give the single
        // segment "watch".
        if (slash > start) segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }

    std::optional<std::string_view> id;
    // The short host carries the id as its first path segment. The other hosts carry it in the "v"
    // parameter of "watch" or in the segment after "embed", "shorts", "live" or "v".
    if (host == hosts::kVideoShortHost) {
        if (!segments.empty()) id = segments[0];
    } else if (!segments.empty()) {
        const std::string_view first = segments[0];
        if (first == "watch")
            id = find_v_param(pairs);
        else if ((first == "embed" || first == "shorts" || first == "live" || first == "v") && segments.size() > 1)
            id = segments[1];
    }
    // An id of the wrong shape is ignored rather than treated as a failure; the link can still
    // resolve through its list id or the fallback.
    if (id && is_video_id(*id)) target.video_id = std::string(*id);

    if (auto list = first_value(pairs, "list"); list && is_list_id(*list)) target.list_id = std::string(*list);

    auto time = first_value(pairs, "t");
    // "start" is read only when "t" is absent. An empty "t=" counts as present and hides it.
    if (!time) time = first_value(pairs, "start");
    if (time) {
        // Trailing "s" letters are removed for the first try, so "90s" is read as plain 90. That
        // breaks "1m5s", whose rest "1m5" ends without a unit, so the second try reads the value
        // as typed and gets 65.
        std::string_view bare = *time;
        while (!bare.empty() && bare.back() == 's') bare.remove_suffix(1);
        target.start = parse_start_time(bare);
        if (!target.start) target.start = parse_start_time(*time);
    }

    const std::string out_host = target.music ? std::string(hosts::kVideoMusicHost)
                                              : "www." + std::string(hosts::kVideoMainHost);
    // A video id takes precedence over a list id, which is then added as a parameter. The start
    // time reaches the url only along with a video id.
    if (target.video_id) {
        target.url = "https://" + out_host + "/watch?v=" + *target.video_id;
        if (target.list_id) target.url += "&list=" + *target.list_id;
        if (target.start) target.url += "&t=" + std::to_string(*target.start);
    } else if (target.list_id) {
        target.url = "https://" + out_host + "/playlist?list=" + *target.list_id;
    } else {
        // Other pages of a video host, such as a search or a channel, keep their path and query
        // and are only encoded.
        auto url = web_url(target.url);
        if (!url) return std::nullopt;
        target.url = std::move(*url);
    }
    return target;
}

// Builds the program name and its argument list separately, with the url as one last argument, so
// nothing here needs shell quoting. end_options asks for a "--" before the url.
LaunchCommand launch_command(const Launcher& launcher, std::string_view url, bool end_options) {
    LaunchCommand c;
    switch (launcher.kind) {
        case Launcher::Kind::Exe:
            c.program = launcher.program;
            break;
        case Launcher::Kind::Flatpak:
            c.program = "flatpak";
            // Flatpak passes whatever follows the application id on to the application, so the
            // "--" and url added below reach the program itself.
            c.args = {"run", launcher.program};
            break;
        case Launcher::Kind::MacApp:
            c.program = "open";
            c.args = {"-a", launcher.program};
            end_options = false;  // "open" reads the url, not the program
            break;
        case Launcher::Kind::Argv:
            // The first entry is the program and the rest are its own arguments, placed before the
            // url. With an empty list, program stays empty though the url is still added.
            if (!launcher.argv.empty()) {
                c.program = launcher.argv.front();
                c.args.assign(launcher.argv.begin() + 1, launcher.argv.end());
            }
            break;
    }
    // The marker must come directly before the url: anything after it is no longer read as an
    // option, so the launcher's own arguments have to come earlier.
    if (end_options) c.args.emplace_back("--");
    c.args.emplace_back(url);
    return c;
}

}  // namespace velmo_core::openwith
