// The configuration: the data folder, the file `config` in it (key=value lines, "#"
// comments) and the environment variables that override it. Read once at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_desktop::config {

namespace fs = std::filesystem;

// The page port's default and the phone port's fallback when 443 cannot be had.
inline constexpr uint16_t kDefaultPhonePort = 443;
inline constexpr uint16_t kFallbackPhonePort = 47821;
inline constexpr uint16_t kDefaultWebPort = 47822;

struct Config {
    fs::path home;                         // the data folder
    std::string name;                      // the computer's name shown to phones
    std::string notify = "sender";         // "sender", "full" or "off"
    std::vector<std::string> advertise;    // addresses given to phones instead of the found ones
    std::string bind = "0.0.0.0";          // local address of the phone listeners
    uint16_t port = kDefaultPhonePort;     // the phone port
    uint16_t web_port = kDefaultWebPort;   // the page port, always on 127.0.0.1
    bool update_check = true;
    bool update_auto = true;
    bool mdns = true;
    // The mailbox service of the away worker: its https base address and access token;
    // without both the away worker does nothing.
    std::string mailbox;
    std::string mailbox_token;
    // One line per config line that is ignored or doubtful, naming it (the daemon logs
    // them at start, doctor shows them).
    std::vector<std::string> warnings;

    // A full copy (the record holds only values, so a copy is a clone).
    Config clone() const { return *this; }
};

// Reads one environment variable; none when unset or not valid UTF-8. Tests pass their own.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
EnvReader process_env();

// The data folder: VELMOD_HOME when set (unchanged); else $XDG_DATA_HOME/VelmoMessaging/Desktop;
// else ~/.local/share/VelmoMessaging/Desktop. Creates nothing.
fs::path data_dir(const EnvReader& env = process_env());

// The defaults, then `config` of the data folder, then the environment. Never fails:
// a missing file or an unusable value leaves the default (or the earlier value).
// `hostname_file` is where the last fallback of the name is read.
Config load(const EnvReader& env = process_env(), const fs::path& hostname_file = "/etc/hostname");

// A decimal unsigned 16-bit number with one optional leading "+"; nothing around it.
std::optional<uint16_t> parse_port(std::string_view text);

// A comma-separated list: pieces trimmed of white space, empty ones dropped.
std::vector<std::string> split_list(std::string_view text);

}  // namespace velmo_desktop::config

namespace velmo_desktop {
using config::Config;
}
