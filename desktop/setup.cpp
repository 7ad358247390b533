#include "desktop/setup.hpp"

#include <fmt/format.h>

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

nlohmann::json state_json(const SetupFacts& facts) {
    auto reach = nlohmann::json::array();
    bool open = !facts.addresses.empty();
    for (const auto& addr : facts.addresses) {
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
        {"menu", false},
    };
}

nlohmann::json state_json(const Config& running) {
    SetupFacts facts;
    facts.name = running.name;
    facts.port = running.port;
    facts.standard_port = config::load().port;
    facts.addresses = phone_addresses(running);
    facts.can_ask_password = find_on_path("pkexec");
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
    std::string_view rest = old;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t eq = line.find('=');
        if (eq != std::string_view::npos && velmo_core::text::trim(line.substr(0, eq)) == "port") continue;
        out.append(line).append("\n");
    }
    if (port != 443) out += fmt::format("port={}\n", port);
    if (out.empty()) out.push_back('\n');  // no lines left: one line feed

    (void)files::remove(home / "port.allowed");

    // Written aside and moved over the old file: a failed write (a full disk) must not
    // leave the user's configuration cut short. The file keeps its permission bits.
    std::error_code ec;
    fs::perms mode = fs::status(path, ec).permissions();
    if (ec || mode == fs::perms::unknown) mode = fs::perms(0644);
    if (auto err = files::atomic_write(path, out, mode & fs::perms::mask)) return Error::text(err.message());
    return {};
}

nlohmann::json allow_standard_port() { return {{"ok", true}, {"nothing_needed", true}}; }

velmo_core::Status set_phone_port(const Config& running, uint16_t port) {
    return set_phone_port(running.home, running.web_port, port);
}

}  // namespace velmo_desktop
