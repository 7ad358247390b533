// Programs that can open links: the fixed catalogue of browsers, video apps and media
// players the page offers, and the ways of starting one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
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
};

inline constexpr std::size_t kCatalogueSize = 32;

// The 32 rows, in the order of every list built from them.
const std::array<OpenWithApp, kCatalogueSize>& catalogue();

}  // namespace velmo_core::openwith
