// Programs that can open links: the fixed catalogue of browsers, video apps and media
// players the page offers, the ways of starting one, and the checked, canonical form of a
// link before it is handed to one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo_core::openwith {

// What a catalogue program is.
enum class OpenWithKind : uint8_t { Browser = 0, VideoApp = 1, MediaPlayer = 2 };

// How an outside program is started.
struct Launcher {
    enum class Kind : uint8_t { Exe = 0, Flatpak = 1, MacApp = 2, Argv = 3 };
    Kind kind = Kind::Exe;
    std::string program;             // Exe: the program file; Flatpak: the application id; MacApp: its name
    std::vector<std::string> argv;   // Argv: the whole command
    bool operator==(const Launcher&) const = default;
};

// One catalogue row. The lists are in order; any may be empty.
struct OpenWithApp {
    std::string_view id;
    std::string_view label;
    OpenWithKind kind;
    std::vector<std::string_view> android_ids;
    std::vector<std::string_view> commands;          // names on a desktop system's search path
    std::vector<std::string_view> flatpak_ids;
    std::vector<std::string_view> windows_programs;  // file names of installed programs
    std::vector<std::string_view> mac_names;
    bool ends_options;  // the program's own documented parser takes "--" as the end of options
};

inline constexpr std::size_t kCatalogueSize = 32;

// The 32 rows, in the order of every list built from them.
const std::array<OpenWithApp, kCatalogueSize>& catalogue();

// The row of that id, or none.
const OpenWithApp* find_app(std::string_view id);

// A link as it may be handed to a program.
struct LinkTarget {
    std::string url;                      // the canonical video-site link when one was built, else the link
    std::optional<std::string> video_id;  // 11 characters
    std::optional<std::string> list_id;
    std::optional<uint32_t> start;        // seconds
    bool not_video = true;                // not the video site: the web-link choice applies
    bool music = false;                   // the video site's music host
    bool operator==(const LinkTarget&) const = default;
};

// The link to open for a text, when it is an http or https link with no white space or
// control character inside: trimmed, video-site links rewritten to one canonical form,
// and the result in plain URL characters (see web_url). None otherwise.
std::optional<LinkTarget> resolve_link(std::string_view text);

// An http or https link rewritten so that it holds URL characters only: every byte outside
// them percent-encoded (an existing %XX kept), and a non-ASCII host in its IDNA ASCII form.
// None when the host does not convert.
std::optional<std::string> web_url(std::string_view link);

using QueryPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// The key and value pairs of a query, split at "&" (empty pieces skipped) and each at its
// first "="; nothing is percent-decoded.
QueryPairs query_pairs(std::string_view query);

// The value of the first pair whose key is exactly "v".
std::optional<std::string_view> find_v_param(const QueryPairs& pairs);

// Exactly 11 ASCII letters, digits, "_" or "-".
bool is_video_id(std::string_view text);

// Seconds from "90", "+90" or groups such as "1h2m3s" (units in either case); none for
// anything else and for totals beyond 32 bits.
std::optional<uint32_t> parse_start_time(std::string_view text);

// A program and its arguments, started directly (never through a shell).
struct LaunchCommand {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const LaunchCommand&) const = default;
};

// The command that opens the url with a found program; the url is one argument, the last.
// With end_options, "--" stands before it for the program's own parser (not for the
// system's opener of a MacApp).
LaunchCommand launch_command(const Launcher& launcher, std::string_view url, bool end_options = false);

}  // namespace velmo_core::openwith
