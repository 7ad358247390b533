/*
 * Turns a command line into one handler call. main loads the configuration, takes the first
 * argument as the command word, finds it in the table from commands() and runs that row with the
 * configuration, the remaining arguments and the two output streams. The handler's return value is
 * passed back as the exit code. Help, version and run have handlers of their own; the other rows
 * share one that reports the command as unavailable and returns 1.
 */
#include "desktop/cli.hpp"

#include <ostream>

#include "desktop/app.hpp"
#include "desktop/daemon.hpp"

namespace velmo_desktop::cli {

namespace {

// Ends without a newline because usage_text appends the data folder and the line break; new help
// lines belong above that last piece.
constexpr std::string_view kUsage =
    "velmod - Velmo Plus on this computer\n"
    "\n"
    "  velmod run          run in the foreground (what the background service starts)\n"
    "  velmod start        run in the background without a service manager\n"
    "  velmod stop         stop the running program\n"
    "  velmod status       is it running, and which phones are linked\n"
    "  velmod pair         show a code to link a phone (QR in this window)\n"
    "  velmod open         open your messages in their own window\n"
    "  velmod setup        the guided setup: allow the phone, add to the menu, link a phone, remove\n"
    "  velmod unlink       unlink all phones and erase the copy kept here\n"
    "  velmod plus status|config <host:port> <key64>|enrol <number>|link|code <6digits>|unlink|ack\n"
    "                      connect to your phone through Plus\n"
    "  velmod check        is a newer version published?\n"
    "  velmod update       install the newest version (re-runs the installer)\n"
    "  velmod doctor       check ports, firewall and network\n"
    "  velmod version\n"
    "\n"
    "Data folder: ";

int help(const Invocation& in) {
    in.out << usage_text(in.config);
    return 0;
}

int version(const Invocation& in) {
    in.out << "velmod " << app::kVersion << "\n";
    return 0;
}

int run(const Invocation&) { return daemon::run_daemon(app::make_quit_flag()); }

// A command whose work comes with a later part of the program.
Command not_yet(std::string_view word) {
    // The capture copies only the view, not its characters, so the word must outlive the command.
    // The string literals passed in the table do.
    return [word](const Invocation& in) {
        in.err << "velmod: " << word << " is not available in this build yet\n";
        return 1;
    };
}

}  // namespace

std::string usage_text(const Config& config) { return std::string(kUsage) + config.home.string() + "\n"; }

// The table is built on the first call and lives until the program ends, which keeps the returned
// span valid; a plain local vector would leave it dangling.
std::span<const CommandRow> commands() {
    static const std::vector<CommandRow> table = {
        {{"help", "--help", "-h"}, help},
        {{"version", "--version", "-V"}, version},
        {{"run", "daemon"}, run},
        // Background start and the setup window (cli::start_background, cli::open_setup).
        {{"start"}, not_yet("start")},
        {{"setup"}, not_yet("setup")},
        // Client commands of the running daemon's local API.
        {{"stop"}, not_yet("stop")},
        {{"status"}, not_yet("status")},
        {{"pair"}, not_yet("pair")},
        {{"open"}, not_yet("open")},
        {{"menu"}, not_yet("menu")},
        {{"unlink"}, not_yet("unlink")},
        {{"plus"}, not_yet("plus")},
        {{"doctor"}, not_yet("doctor")},
        // The update commands (cli::check_update, cli::run_update).
        {{"check"}, not_yet("check")},
        {{"update"}, not_yet("update")},
    };
    return table;
}

// The arguments come without the program's name: {"plus", "code", "123456"} gives the word "plus"
// and a rest of two. With no arguments the word is "help", and the rest is set to an empty span
// because subspan(1) of an empty span is undefined. Both are views into args.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const config::EnvReader& env) {
    const Config config = config::load(env);
    std::string_view word = args.empty() ? std::string_view("help") : std::string_view(args.front());
    std::span<const std::string> rest = args.empty() ? std::span<const std::string>{} : std::span(args).subspan(1);
    // Matching is exact and case-sensitive, and the first row with the word wins, so a word
    // repeated in a later row would never be reached.
    for (const auto& row : commands()) {
        for (auto w : row.words) {
            if (w == word) return row.run(Invocation{config, rest, out, err});
        }
    }
    out << usage_text(config);
    return kExitUsage;
}

}  // namespace velmo_desktop::cli
