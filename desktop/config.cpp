/*
 * Builds the daemon's settings in layers: the defaults of Config, then the lines of the `config`
 * file, then the environment. Everything reads variables through the EnvReader passed in, and the
 * data folder is settled first because the file is looked up inside it. Bad input never stops the
 * load: an unusable line becomes a warning and leaves the earlier value standing. The computer's
 * name is settled last, since its fallbacks apply only when the file gave none.
 */
#include "desktop/config.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "sync/desktop.hpp"

namespace velmo_desktop::config {

namespace text = velmo_core::text;

namespace {

// How much of a config line a warning quotes.
constexpr std::size_t kQuotedLineChars = 200;

// Text is valid exactly when repairing it changes nothing.
bool valid_utf8(std::string_view s) { return text::repair_utf8(s) == s; }

// The first of these that is set, holds text and is not blank, trimmed.
std::optional<std::string> first_named(const EnvReader& env, std::initializer_list<const char*> names) {
    // The order of the names is their priority; a blank value does not end the search, it passes
    // to the next name.
    for (const char* n : names) {
        if (auto v = env(n)) {
            auto t = text::trim(*v);
            if (!t.empty()) return std::string(t);
        }
    }
    return std::nullopt;
}

// On unless told otherwise: "Off", "no" and an empty value all count as on, and load() warns about
// the first two.
bool switch_value(std::string_view v) { return v != "off"; }

}  // namespace

// A value that is not UTF-8 reads as unset, so callers go on to their next fallback instead of
// handling broken text.
EnvReader process_env() {
    return [](const char* name) -> std::optional<std::string> {
        auto v = velmo_platform::process::env(name);
        if (!v || !valid_utf8(*v)) return std::nullopt;
        return v;
    };
}

fs::path data_dir(const EnvReader& env) {
    using velmo_platform::files::utf8_path;
    // Set but empty still counts here, while XDG_DATA_HOME and HOME below are passed over when
    // empty.
    if (auto home = env("VELMOD_HOME")) return utf8_path(*home);
    const fs::path tail = fs::path("VelmoMessaging") / "Desktop";
#ifdef _WIN32
    // The user's local application data, as Windows programs keep theirs.
    if (auto local = env("LOCALAPPDATA")) return utf8_path(*local) / tail;
    return tail;
#else
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return utf8_path(*xdg) / tail;
    if (auto user = env("HOME"); user && !user->empty()) return utf8_path(*user) / ".local" / "share" / tail;
    return fs::path(".local") / "share" / tail;
#endif
}

std::optional<uint16_t> parse_port(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    // The limit of 65535 is what makes the narrowing cast below lossless. 0 is accepted; load()
    // decides what to say about it.
    auto v = text::parse_digits(t, 65535);
    if (!v) return std::nullopt;
    return static_cast<uint16_t>(*v);
}

std::vector<std::string> split_list(std::string_view t) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound is <= so that the piece after a last comma is visited too; substr at the very end
    // is valid and gives an empty piece. "a,,b" has size 4: start goes 0, 2, 3, then 5 ends the
    // loop, leaving "a" and "b".
    while (start <= t.size()) {
        std::size_t comma = t.find(',', start);
        if (comma == std::string_view::npos) comma = t.size();
        auto piece = text::trim(t.substr(start, comma - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = comma + 1;
    }
    return out;
}

// Later lines override earlier ones with the same key, and a rejected value changes nothing:
// "notify=full" followed by "notify=loud" stays at full, with one warning.
Config load(const EnvReader& env, const fs::path& hostname_file) {
    Config c;
    c.home = data_dir(env);

    if (auto file = velmo_platform::files::read_file(c.home / "config")) {
        std::string_view rest = *file;
        int number = 0;
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            std::string_view line = text::trim(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            // Counted before any line is skipped, so blank lines and comments count and a
            // warning's number matches what an editor shows.
            ++number;
            // A warning is a log line: the file's line in it is escaped as any text from outside.
            const auto quoted = [&] { return text::escape_outside(line, kQuotedLineChars); };
            auto ignored = [&](std::string_view why) {
                c.warnings.push_back(fmt::format("config line {} ignored: {} ({})", number, quoted(), why));
            };
            // A line that is not UTF-8 (a comment saved in another encoding, say) is the only
            // one ignored: the others, bind among them, still hold.
            if (!valid_utf8(line)) {
                ignored("not UTF-8 text");
                continue;
            }
            if (line.empty() || line.front() == '#') continue;
            // Only the first "=" splits the line, so a value may hold more of them: "name=a=b"
            // gives the name "a=b".
            std::size_t eq = line.find('=');
            if (eq == std::string_view::npos) {
                ignored("no key=value");
                continue;
            }
            std::string_view key = text::trim(line.substr(0, eq));
            std::string_view value = text::trim(line.substr(eq + 1));
            if (key == "port" || key == "web_port") {
                if (auto p = parse_port(value)) {
                    (key == "port" ? c.port : c.web_port) = *p;
                    // 0 is already stored at this point and stays in force; the warning only
                    // explains it, so it does not say "ignored".
                    if (*p == 0)
                        c.warnings.push_back(fmt::format(
                            "config line {}: {} (0 is no fixed port: the system picks a free one at each start)",
                            number, quoted()));
                } else {
                    ignored("not a port number from 1 to 65535");
                }
            } else if (key == "name") {
                c.name = std::string(value);
            } else if (key == "bind") {
                c.bind = std::string(value);
            } else if (key == "notify") {
                if (value == "sender" || value == "full" || value == "off") {
                    c.notify = std::string(value);
                } else {
                    ignored("notify is sender, full or off");
                }
            } else if (key == "mailbox" || key == "mailbox_token") {
                (key == "mailbox" ? c.mailbox : c.mailbox_token) = std::string(value);
            } else if (key == "advertise") {
                c.advertise = split_list(value);
            } else if (key == "mdns" || key == "update_check" || key == "update_auto") {
                (key == "mdns" ? c.mdns : key == "update_check" ? c.update_check : c.update_auto) =
                    switch_value(value);
                // Tells the user that a value such as "no" did not switch anything off. An empty
                // value is on as well, but without a warning.
                if (value != "on" && value != "off" && !value.empty())
                    c.warnings.push_back(
                        fmt::format("config line {}: {} (only \"off\" switches it off, so it is on)", number, quoted()));
            } else {
                ignored("unknown key; the keys are port, web_port, name, bind, notify, advertise, mdns, "
                        "update_check, update_auto, mailbox, mailbox_token");
            }
        }
    }

    if (auto v = env("VELMOD_PORT")) {
        // A value that is no port leaves the one from the file or the default in place.
        if (auto p = parse_port(*v)) c.port = *p;
    }
    if (auto v = env("VELMOD_WEB_PORT")) {
        if (auto p = parse_port(*v)) c.web_port = *p;
    }
    // Replaces the file's list as a whole, so a variable that is set but empty clears it.
    if (auto v = env("VELMOD_ADVERTISE")) c.advertise = split_list(*v);

    // Here the file wins over the environment, the reverse of the ports above: VELMOD_NAME is read
    // only when the config gave no name.
    if (c.name.empty()) {
        if (auto n = first_named(env, {"VELMOD_NAME", "COMPUTERNAME", "HOSTNAME"})) {
            c.name = *n;
        } else if (auto f = velmo_platform::files::read_file(hostname_file); f && valid_utf8(*f)) {
            c.name = std::string(text::trim(*f));
        }
    }
    // The name goes out to phones: cleaned and cut as their names are on the way in.
    c.name = velmo_sync::desktop::clean_phone_name(c.name);
    // Tested after the cleaning, which may leave nothing of a name that had text before.
    if (text::trim(c.name).empty()) c.name = "Desktop";
    return c;
}

}  // namespace velmo_desktop::config
