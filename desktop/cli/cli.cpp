/*
 * Maps the first command-line argument to a handler and returns that handler's result as the exit
 * code. The table in commands() needs one signature, while the commands behind it take different
 * inputs: a client context with input and output streams, the arguments as well, or just the home
 * folder and two streams. Small adapters here bridge that gap by unpacking the Invocation. An
 * unknown word is reported on err, followed by the usage text on out and kExitUsage.
 */
#include "desktop/cli/cli.hpp"

#include <iostream>

#include "desktop/app.hpp"
#include "desktop/cli/cli_commands.hpp"
#include "desktop/daemon.hpp"

namespace velmo_desktop::cli {

namespace {

// Kept by hand: nothing ties these lines to the table in commands(), so a command added or renamed
// there has to be edited here too.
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

// Prints the same text as main does for an unknown word, but returns 0, since here the usage is
// the answer asked for.
int help(const Invocation& in) {
    in.out << usage_text(in.config);
    return 0;
}

int version(const Invocation& in) {
    in.out << "velmod " << app::kVersion << "\n";
    return 0;
}

int run(const Invocation&) { return daemon::run_daemon(app::make_quit_flag()); }

// A client command (cli_commands.hpp) with the configuration's context; it reads
// standard input for its questions.
Command client(int (*command)(const ClientContext&, Io&)) {
    // The function pointer is captured by value, so the command stays usable after client() has
    // returned. The context and the Io are built anew at each run, from that run's configuration
    // and streams.
    return [command](const Invocation& in) {
        Io io{std::cin, in.out, in.err};
        return command(client_context(in.config), io);
    };
}

int plus(const Invocation& in) {
    Io io{std::cin, in.out, in.err};
    return cmd_plus(client_context(in.config), in.args, io);
}

// Takes arguments but no client context, so none is built for it.
int menu(const Invocation& in) {
    Io io{std::cin, in.out, in.err};
    return cmd_menu(in.args, io);
}

}  // namespace

// The folder goes through utf8_text because path::string() gives the native narrow encoding, which
// on Windows need not be UTF-8.
std::string usage_text(const Config& config) {
    return std::string(kUsage) + velmo_platform::files::utf8_text(config.home) + "\n";
}

// Static, so that the span handed out still points at live rows after the return; callers share
// this one table and cannot change it.
std::span<const CommandRow> commands() {
    static const std::vector<CommandRow> table = {
        {{"help", "--help", "-h"}, help},
        {{"version", "--version", "-V"}, version},
        {{"run", "daemon"}, run},
        // Background start and the setup window (cli::start_background, cli::open_setup).
        {{"start"}, client(start_background)},
        {{"setup"}, client(open_setup)},
        // Client commands of the running daemon's local API.
        {{"stop"}, client(cmd_stop)},
        {{"status"}, client(cmd_status)},
        {{"pair"}, client(cmd_pair)},
        {{"open"}, client(cmd_open)},
        {{"menu"}, menu},
        {{"unlink"}, client(cmd_unlink)},
        {{"plus"}, plus},
        {{"doctor"}, client(cmd_doctor)},
        // The update commands (cli::check_update, cli::run_update).
        {{"check"}, [](const Invocation& in) { return check_update(in.config.home, in.out, in.err); }},
        {{"update"}, [](const Invocation& in) { return run_update(in.config.home, in.out, in.err); }},
    };
    return table;
}

// No arguments at all act like "help" and return 0, unlike an unknown word. For {"status"} the
// rest is empty, as subspan(1) of a single element is allowed; only the empty list needs its own
// branch. The word and the rest point into args, which must stay alive while the command runs.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const config::EnvReader& env) {
    const Config config = config::load(env);
    std::string_view word = args.empty() ? std::string_view("help") : std::string_view(args.front());
    std::span<const std::string> rest = args.empty() ? std::span<const std::string>{} : std::span(args).subspan(1);
    for (const auto& row : commands()) {
        for (auto w : row.words) {
            if (w == word) return row.run(Invocation{config, rest, out, err});
        }
    }
    // Named first, so the usage below is not taken for the command's answer.
    err << "velmod: unknown command \"" << word << "\"\n";
    // Goes to out while the error line goes to err, so redirecting the output to a file still
    // leaves the error visible in the terminal.
    out << usage_text(config);
    return kExitUsage;
}

}  // namespace velmo_desktop::cli
