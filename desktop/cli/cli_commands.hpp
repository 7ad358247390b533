// The command line's commands that act on a running daemon or on the computer:
// stop, status, pair, open, menu, unlink, plus and doctor, and the background start,
// the setup window and the app window. Each prints plain lines for a person at a
// terminal and returns the command's exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/cli/cli.hpp"
#include "desktop/cli/cli_client.hpp"
#include "platform/socket.hpp"

namespace velmo_desktop::cli {

// Exit codes of the command line.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitNotRunning = 3;
// A daemon holds the data folder but gave no answer.
inline constexpr int kExitNoAnswer = 4;

// The streams a command reads and writes.
struct Io {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// What the commands take from the configuration, and the few things a test replaces.
struct ClientContext {
    ApiEndpoint api;        // data folder and page port
    uint16_t port = 0;      // the configured phone port
    std::string bind;       // the configured listening address of the phone port
    bool mdns = true;       // local discovery (multicast DNS on 5353/udp) is on
    std::vector<std::string> config_warnings;  // the config lines ignored or doubtful
    bool terminal = false;  // standard input is a terminal: a person can be asked
    // The addresses at which a phone can reach this computer (doctor).
    std::function<std::vector<velmo_platform::socket::Address>()> phone_addresses;
    // Waits between polls; a real sleep when empty.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The program a background start runs with "run"; empty: this program's own file.
    std::filesystem::path program;

    void wait(std::chrono::milliseconds ms) const;
};

// The context of the configuration: its data folder, ports and bind address, and the
// phone addresses it gives.
ClientContext client_context(const Config& config);

// How many times a background start asks for the new daemon, and stop for the old one.
inline constexpr int kStartTries = 50;
// Connect and read limit of each probe of a background start.
inline constexpr int kProbeTimeoutMs = 1000;
inline constexpr int kStopPolls = 50;
// How often `stop` asks again a daemon that holds the data folder but gives no answer, 200 ms
// apart, and how long those tries take at most in all (each within what is left of it).
inline constexpr int kStopReachTries = 25;
inline constexpr std::chrono::milliseconds kStopReach{5000};
inline constexpr int kPlusLinkPolls = 240;
// daemon.log is emptied at a start when it is larger than this.
inline constexpr std::uintmax_t kLogLimit = 1'000'000;

// The endpoint whose calls end by `until`: its connection and answer limits cut to what is
// left; none when nothing is.
std::optional<ApiEndpoint> within(const ApiEndpoint& api, std::chrono::steady_clock::time_point until);
// Why a daemon that holds the data folder gave no answer: call_api's failure, or, when that
// said none ran (the daemon took the folder only after the call had looked), "it was only
// starting when asked". Never a text that says it does not run.
std::string no_answer_why(const velmo_core::Error& e);
// Why `stop` could not reach a daemon that holds the data folder: why the first quit got no
// answer (no_answer_why), and, when it asked again, how that went in all: "no answer within
// 40 s, and none in 5 s of asking again" (each try after the first has only what is left of
// the 5 s: its own limit says nothing of the whole), "..., also in 5 s of asking again" for
// the same failure, or the last try's when it was another ("...; asked again for 5 s: ...").
std::string stop_failure_why(const velmo_core::Error& first, const velmo_core::Error& last, bool asked_again);
// What a command that needs a daemon says of one that holds the data folder but gave no
// answer: "a daemon runs on this data folder but does not answer (why); not starting another".
std::string runs_without_answer_text(const velmo_core::Error& e);

// `start`: 0 when a daemon answers (already or newly started), else 1. Before it starts
// anything it costs at most one request's limit (read_timeout_ms).
int start_background(const ClientContext& ctx, Io& io);
// Step one of the commands that need a daemon (pair, open, setup): true when one answers,
// after a background start when none runs. One that runs without answering is said so on
// standard error (runs_without_answer_text), after one request.
bool ensure_running(const ClientContext& ctx, Io& io);
// `setup`: opens the guided setup page in a window of its own (starting a daemon first).
int open_setup(const ClientContext& ctx, Io& io);
// The setup page of a daemon that answers, in a window of its own.
int show_setup(const ClientContext& ctx, Io& io);
// Opens a page address with a login code as an application window of the first
// Chromium-family browser found on PATH, else with the system's handler, through a login
// page written into the data folder (write_login_page). Fails only when that page cannot
// be written; what the browser does is not reported.
velmo_core::Status open_app_window(const std::filesystem::path& home, const std::string& url);

int cmd_stop(const ClientContext& ctx, Io& io);
int cmd_status(const ClientContext& ctx, Io& io);
int cmd_pair(const ClientContext& ctx, Io& io);
int cmd_open(const ClientContext& ctx, Io& io);
// `menu` [--remove]: args are the words after the command word.
int cmd_menu(std::span<const std::string> args, Io& io);
int cmd_unlink(const ClientContext& ctx, Io& io);
// `plus` ...: args are the words after `plus`.
int cmd_plus(const ClientContext& ctx, std::span<const std::string> args, Io& io);
int cmd_doctor(const ClientContext& ctx, Io& io);

// POST /api/plus/code with {"code": code}.
velmo_core::Result<nlohmann::json> post_plus_code(const ApiEndpoint& api, const std::string& code);

// The Plus status lines of an answer object.
void print_plus_status(std::ostream& out, const nlohmann::json& status);

}  // namespace velmo_desktop::cli
