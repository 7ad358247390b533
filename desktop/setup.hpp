// How this computer stands for phones, as the setup page asks: the phone port in use
// and the one configured, and whether each phone address takes a TCP connection;
// and the change of the configured phone port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "desktop/config.hpp"
#include "platform/socket.hpp"

namespace velmo_desktop::setup {

using velmo_platform::socket::Address;

inline constexpr uint16_t kFallbackPort = 47821;
inline constexpr int kReachTimeoutMs = 800;

// What the setup state is built from.
struct SetupFacts {
    std::string name;                      // the computer's name shown to phones
    uint16_t port = 0;                     // the phone port in use
    uint16_t standard_port = 0;            // the phone port of the configuration as stored now
    std::vector<Address> addresses;         // the phone addresses, in order
    bool can_ask_password = false;         // pkexec is on PATH
    std::string bind = "0.0.0.0";          // the phone listeners' local address
    bool menu = false;                     // the applications menu holds this program
    bool autostart = false;                // the user service starts it at sign-in
};

// True when a TCP connection to addr is made within timeout_ms; it is closed at once.
bool reachable(const Address& addr, int timeout_ms = kReachTimeoutMs);

// The address is this computer's own loopback address (127.0.0.0/8 or ::1).
bool is_loopback(const Address& addr);

// Why a phone cannot reach this computer when the cause is a loopback address: the
// phone listeners bound to one, or only loopback addresses (or none) given to phones.
// None when the addresses hold one a phone can use. Shared by the setup's reach test
// and doctor, so both name the same cause.
std::optional<std::string> loopback_problem(const std::vector<Address>& addresses, const std::string& bind);

// The setup object (keys in byte order): name, os, port, standard_port, on_standard,
// fallback_port, reach (one {addr, ok} per address, tested one after another), open,
// firewall, needs_allow, can_ask_password, menu, autostart, loopback (loopback_problem's
// text, or null; with a text, open is false: reaching ourselves proves nothing for a
// phone).
nlohmann::json state_json(const SetupFacts& facts);

// The setup object of the running daemon: its configuration, the configuration loaded
// afresh (the standard port), its phone addresses, pkexec looked for on PATH, and the
// menu entry and sign-in start looked for as they are now.
nlohmann::json state_json(const Config& running);

}  // namespace velmo_desktop::setup

namespace velmo_desktop {

// Checks a new phone port (1 to 65535; 443 or 1024 up; not the page port) and
// rewrites the data folder's `config`: every `port` line dropped, "port=N" appended
// unless N is 443 (the default), the other lines kept as they are. Deletes
// `port.allowed`. The refusal texts are the user's to read. The running daemon keeps
// its port until it restarts.
velmo_core::Status set_phone_port(const std::filesystem::path& home, uint16_t web_port, uint16_t port);
// The same for the running configuration (its data folder and page port).
velmo_core::Status set_phone_port(const Config& running, uint16_t port);

// What the standard phone port needs from the system here: nothing, as
// {"ok": true, "nothing_needed": true}.
nlohmann::json allow_standard_port();

}  // namespace velmo_desktop
