/*
 * Answers the setup page's two needs: a JSON picture of how phones can reach this computer, and a
 * change of the stored phone port. For the picture, the running configuration is turned into
 * SetupFacts, which then pass through the loopback check and a live connection test of each
 * address. The port change only edits the config file and leaves the running configuration alone.
 * Because the picture compares the running port with a freshly loaded one, on_standard turns false
 * after a change to a different port, until a restart.
 */
#include "desktop/setup.hpp"

#include <fmt/format.h>

#include <array>

#include "core/text.hpp"
#include "desktop/os.hpp"
#include "desktop/web/web.hpp"
#include "platform/files.hpp"

namespace velmo_desktop::setup {

namespace sock = velmo_platform::socket;

bool reachable(const Address& addr, int timeout_ms) {
    sock::Handle h = sock::connect_tcp(addr, timeout_ms);
    if (h == sock::kInvalid) return false;
    sock::close(h);
    return true;
}

bool is_loopback(const Address& a) {
    static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.v6 ? a.ip == kLoopback6 : a.ip[0] == 127;
}

std::optional<std::string> loopback_problem(const std::vector<Address>& addresses, const std::string& bind) {
    // Checked before the addresses, since a loopback bind shuts phones out however good the
    // advertised addresses are. Only the IP matters here, so port 0 is a filler; a bind that does
    // not parse falls through to the address check.
    if (auto bound = Address::parse_ip(bind, 0); bound && is_loopback(*bound)) {
        return fmt::format("the phone port listens on {} only, this computer's own loopback address, so a phone "
                           "cannot reach it. Set bind=0.0.0.0 in the config file.",
                           bind);
    }
    std::string joined;
    for (const auto& a : addresses) {
        if (!is_loopback(a)) return std::nullopt;  // loopback beside a real address is no problem
        if (!joined.empty()) joined += ", ";
        joined += a.text();
    }
    if (joined.empty()) {
        return std::string(
            "no network address found; the phone cannot reach this computer. Set advertise=<ip> in the config file.");
    }
    return fmt::format("the address given to phones ({}) is this computer's own loopback address, so a phone cannot "
                       "reach it. Set advertise=<ip> in the config file.",
                       joined);
}

nlohmann::json state_json(const SetupFacts& facts) {
    auto reach = nlohmann::json::array();
    const auto loopback = loopback_problem(facts.addresses, facts.bind);
    // Starts false for an empty list, which would otherwise count as open because the loop below
    // never runs.
    bool open = !facts.addresses.empty() && !loopback;
    for (const auto& addr : facts.addresses) {
        // Each address is probed even after one has failed, so reach has an entry for all of them.
        // The waits add up: three silent addresses at the default 800 ms take about 2.4 s.
        bool ok = reachable(addr);
        open = open && ok;
        reach.push_back({{"addr", addr.text()}, {"ok", ok}});
    }
    return {
        {"name", facts.name},
        {"os", "windows"},
        {"port", facts.port},
        {"standard_port", facts.standard_port},
        {"on_standard", facts.port == facts.standard_port},
        {"fallback_port", kFallbackPort},
        {"reach", std::move(reach)},
        {"open", open},
        {"firewall", "none"},
        {"needs_allow", false},
        {"can_ask_password", facts.can_ask_password},
        {"menu", facts.menu},
        {"autostart", facts.autostart},
        {"loopback", loopback ? nlohmann::json(*loopback) : nlohmann::json(nullptr)},
    };
}

nlohmann::json state_json(const Config& running) {
    SetupFacts facts;
    facts.name = running.name;
    facts.port = running.port;
    facts.standard_port = config::load().port;
    facts.addresses = phone_addresses(running);
    facts.can_ask_password = find_on_path("pkexec");
    facts.bind = running.bind;
    facts.menu = menu_entry_installed();
    facts.autostart = starts_at_sign_in();
    return state_json(facts);
}

}  // namespace velmo_desktop::setup

namespace velmo_desktop {

namespace fs = std::filesystem;
namespace files = velmo_platform::files;
using velmo_core::Error;

velmo_core::Status set_phone_port(const fs::path& home, uint16_t web_port, uint16_t port) {
    if (port == 0) return Error::text("Choose a port between 1 and 65535.");
    if (port < 1024 && port != 443) return Error::text("Choose 443 or a number from 1024 up.");
    if (port == web_port) return Error::text(fmt::format("{} is used by this program's own page. Choose another.", port));

    const fs::path path = home / "config";
    const std::string old = files::read_file(path).value_or("");
    std::string out;
    // A view into old, which must stay unchanged while the loop runs.
    std::string_view rest = old;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // Drops the carriage return, so a file with CRLF line ends is written back with plain line
        // feeds.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t eq = line.find('=');
        // The whole trimmed key must match: " port = 5000" is dropped, while "web_port=5000" and
        // "#port=5000" stay.
        if (eq != std::string_view::npos && velmo_core::text::trim(line.substr(0, eq)) == "port") continue;
        out.append(line).append("\n");
    }
    // The loop ended every kept line with a line feed, so this starts on its own line. "name=Den"
    // and "port=5000" become "name=Den" and "port=8443" for 8443, or "name=Den" alone for 443.
    if (port != 443) out += fmt::format("port={}\n", port);
    if (out.empty()) out.push_back('\n');  // no lines left: one line feed

    (void)files::remove(home / "port.allowed");

    // Written aside and moved over the old file: a failed write (a full disk) must not
    // leave the user's configuration cut short. The file keeps its permission bits.
    std::error_code ec;
    fs::perms mode = fs::status(path, ec).permissions();
    // A config file that does not exist yet has no permission bits to carry over, so it gets 0644.
    if (ec || mode == fs::perms::unknown) mode = fs::perms(0644);
    if (auto err = files::atomic_write(path, out, mode & fs::perms::mask)) return Error::text(err.message());
    return {};
}

nlohmann::json allow_standard_port() { return {{"ok", true}, {"nothing_needed", true}}; }

velmo_core::Status set_phone_port(const Config& running, uint16_t port) {
    return set_phone_port(running.home, running.web_port, port);
}

}  // namespace velmo_desktop
