/*
 * Carries out the client side of the command line: most commands here send requests to the
 * daemon's local HTTP API and turn the answer, or the failure, into text on the given streams and
 * an exit code. Settings and replaceable hooks arrive in a ClientContext, the streams in an Io.
 * Where a request fails, the data folder's lock decides whether a daemon runs, so a busy one is
 * reported as silent and not as absent. Pairing and Plus linking first start an offer, then print
 * its code and poll the daemon, so the text has to be flushed before the first wait.
 */
#include "desktop/cli/cli_commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <istream>
#include <limits>
#include <optional>
#include <ostream>
#include <thread>

#include "core/text.hpp"
#include "desktop/daemon.hpp"
#include "desktop/os.hpp"
#include "desktop/setup.hpp"
#include "desktop/web/web.hpp"
#include "platform/process.hpp"

namespace velmo_desktop::cli {

namespace sock = velmo_platform::socket;
using json = nlohmann::json;
using namespace std::chrono_literals;

ClientContext client_context(const Config& config) {
    ClientContext ctx;
    // Only the folder and the port are set: the time limits keep their defaults (2000 ms and 40000
    // ms), and the empty hooks make call_api use the system's own look-ups and connect.
    ctx.api = {config.home, config.web_port};
    ctx.port = config.port;
    ctx.bind = config.bind;
    ctx.mdns = config.mdns;
    ctx.config_warnings = config.warnings;
    // cmd_unlink asks for confirmation only when this is set, so a run with piped input unlinks
    // without a question.
    ctx.terminal = ::isatty(STDIN_FILENO) == 1;
    // The lambda holds its own copy of the configuration, so the context may outlive the `config`
    // passed in.
    ctx.phone_addresses = [config] { return web::phone_addresses(config); };
    return ctx;
}

// Gives a copy of the endpoint whose limits end at `until`, or none once less than a whole
// millisecond is left. With 1500 ms left, the defaults of 2000 and 40000 both become 1500; with 10
// s left, they become 2000 and 10000.
std::optional<ApiEndpoint> within(const ApiEndpoint& api, std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    ApiEndpoint cut = api;
    // The count is capped before the cast, since a distant `until` could exceed what an int holds.
    const int ms = static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
    cut.connect_timeout_ms = std::min(api.connect_timeout_ms, ms);
    cut.read_timeout_ms = std::min(api.read_timeout_ms, ms);
    return cut;
}

// call_api says "not running" only when it found the lock free. Callers come here after seeing the
// lock held, so the daemon took it in between, and repeating that text would contradict what they
// print around it.
std::string no_answer_why(const velmo_core::Error& e) {
    return says_not_running(e) ? std::string("it was only starting when asked") : e.message;
}

std::string runs_without_answer_text(const velmo_core::Error& e) {
    return fmt::format("a daemon runs on this data folder but does not answer ({}); not starting another",
                       no_answer_why(e));
}

// Joins the reason of the first quit with that of the last retry for cmd_stop's final message.
// Without a retry, `last` is the same failure as `first`, so one reason is enough.
std::string stop_failure_why(const velmo_core::Error& first, const velmo_core::Error& last, bool asked_again) {
    const std::string why = no_answer_why(first);
    if (!asked_again) return why;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kStopReach).count();
    // The tries after the first have each what is left of kStopReach: a try that waited for
    // an answer until then says so of the whole time, not of its own share.
    if (says_no_answer(last))
        return fmt::format("{}, and {} in {} s of asking again", why, says_no_answer(first) ? "none" : "no answer",
                           seconds);
    // The same failure twice is told once. The raw messages are compared, before no_answer_why
    // rewords them.
    if (last.message == first.message) return fmt::format("{}, also in {} s of asking again", why, seconds);
    return fmt::format("{}; asked again for {} s: {}", why, seconds, no_answer_why(last));
}

// Makes sure a daemon is there before a command needs it. An answer with a JSON object counts
// whatever its status, so a daemon that refuses the key is also taken as running, and the caller's
// next request reports the refusal.
bool ensure_running(const ClientContext& ctx, Io& io) {
    auto running = daemon_state(ctx.api);
    if (running) return true;
    if (is_other_listener(ctx.api, running.error())) {
        io.err << "velmod: " << running.error().message << "\n";
        return false;
    }
    // Has to come before the start below: a daemon that is merely silent still holds the folder,
    // and a second one must not be started on it.
    if (daemon_holds_folder(ctx.api)) {
        io.err << "velmod: " << runs_without_answer_text(running.error()) << "\n";
        return false;
    }
    return start_background(ctx, io) == kExitOk;
}

// Pauses go through here so that a `sleep` hook, when set, replaces the real delay in the polling
// loops.
void ClientContext::wait(std::chrono::milliseconds ms) const {
    if (sleep) {
        sleep(ms);
    } else {
        std::this_thread::sleep_for(ms);
    }
}

namespace {

// A member of an answer object; absent when the value is no object, the key is
// missing, or the member has another type.
const json* member(const json& v, const char* key) {
    // The member's type is not checked here; callers test it before they read a value. The pointer
    // refers into `v` and is good only while `v` lives unchanged.
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& v, const char* key) {
    const json* m = member(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// The fallback stands in for a missing member or one that is not a string; an empty string counts
// as present and is returned as it is.
std::string text_or(const json& v, const char* key, std::string_view fallback) {
    return text_member(v, key).value_or(std::string(fallback));
}

// Only the JSON value true counts: a missing member, the number 1 or the text "true" all give
// false.
bool is_true(const json& v, const char* key) {
    const json* m = member(v, key);
    return m && m->is_boolean() && m->get<bool>();
}

// The `phones` array of a state answer, or none.
const json* phones_of(const json& state) {
    const json* p = member(state, "phones");
    return p && p->is_array() ? p : nullptr;
}

// Prints a failure as "velmod: {}" on standard error and gives exit code 1.
int fail(Io& io, std::string_view text) {
    io.err << "velmod: " << text << "\n";
    return kExitFailed;
}

// Reads one line for a prompt; an unreadable line is empty.
std::string read_answer(Io& io) {
    std::string line;
    // At the end of input the answer is therefore empty, which is_yes takes as a no.
    if (!std::getline(io.in, line)) line.clear();
    return std::string(velmo_core::text::trim(line));
}

bool is_yes(std::string_view answer) {
    std::string a = velmo_core::text::ascii_lower(answer);
    return a == "y" || a == "yes";
}

// An unknown or empty state falls through to the last text, so a state added to the daemon reads
// as not connected until it gets a line here.
std::string_view plus_link_text(std::string_view link) {
    if (link == "waiting") return "waiting for the phone to approve";
    if (link == "approved") return "approved, waiting for the code (velmod plus code <6digits>)";
    if (link == "declined") return "declined on the phone";
    if (link == "confirmed") return "Connected";
    if (link == "unlinked_by_phone") return "the phone removed the link (velmod plus ack to dismiss)";
    return "Not connected (velmod plus link)";
}

int plus_usage(Io& io) {
    io.err << "usage: velmod plus status | config <host:port> <key64> | enrol <number> | link | code <6digits> | "
              "unlink | ack\n";
    return kExitUsage;
}

// Starts a link request, shows its code, then asks for the status up to kPlusLinkPolls times, half
// a second apart. The loop ends early when a request fails, when the link is back at `none`, or
// when the phone has approved and the six digits are asked for here.
int plus_link(const ClientContext& ctx, Io& io) {
    auto started = call_api_json(ctx.api, "POST", "/api/plus/link", "{}");
    if (!started) return fail(io, started.error().message);
    auto qr = call_api_json(ctx.api, "GET", "/api/plus/qr.txt");
    if (!qr) return fail(io, qr.error().message);
    io.out << "\nOn your phone open Velmo Plus > Devices, and scan:\n\n"
           << text_or(*qr, "terminal", "") << "\nWaiting for your phone (the code works for five minutes)...\n";
    io.out.flush();  // the code must show before the wait, also through a pipe
    for (int i = 0; i < kPlusLinkPolls; ++i) {
        ctx.wait(500ms);
        auto status = call_api_json(ctx.api, "GET", "/api/plus/status");
        if (!status) return fail(io, status.error().message);
        std::string link = text_or(*status, "link", "");
        // The request was started above, so `none` now means that it has ended; the daemon's own
        // reason is printed when it gives one.
        if (link == "none") {
            std::string error = text_or(*status, "error", "");
            io.err << (error.empty() ? "The request was cancelled." : error) << "\n";
            return kExitFailed;
        }
        if (link == "approved") {
            io.out << "Approved. Type the 6-digit code your phone shows: ";
            // The prompt has no line end, so it could stay in the buffer while the command waits
            // for input.
            io.out.flush();
            auto done = post_plus_code(ctx.api, read_answer(io));
            if (!done) {
                io.err << "velmod: " << done.error().message << " (try again with: velmod plus code <6digits>)\n";
                return kExitFailed;
            }
            io.out << "Connected to your phone through Plus.\n";
            return kExitOk;
        }
    }
    io.err << "No answer yet. Run: velmod plus status\n";
    return kExitFailed;
}

using velmo_platform::process::InterruptCatch;


}  // namespace

// Works in two stages: get one quit request answered, then watch the lock until the daemon lets go
// of it. An HTTP answer of whatever status ends the first stage, because the lock and not the
// answer proves the stop.
int cmd_stop(const ClientContext& ctx, Io& io) {
    // Whether a daemon runs is what its lock says: a quit that gets no answer (the daemon
    // busy, its page server full) is tried again for a while, and a stop is said only once
    // the lock is free. The first quit has a request's whole limit; the tries after it share
    // kStopReach between them, so that a daemon that is stopped or stuck (the system still
    // completes connections to it) costs one limit and kStopReach, not one limit a try.
    auto quit = call_api(ctx.api, "POST", "/api/quit", "{}");
    std::optional<velmo_core::Error> first;  // why the first quit got no answer
    // Set only after the first quit has failed, so the time that one took is not counted against
    // kStopReach.
    std::optional<std::chrono::steady_clock::time_point> until;
    int tries = 0;
    for (; !quit; ++tries) {
        if (is_other_listener(ctx.api, quit.error())) return fail(io, quit.error().message);
        if (!daemon_holds_folder(ctx.api)) {
            // A lock found free after the first failure means there was nothing to stop. On a
            // later pass it was held one pass earlier, so the daemon has stopped in the meantime.
            io.out << (tries == 0 ? "velmod is not running.\n" : "velmod stopped.\n");
            return kExitOk;
        }
        // `quit` is overwritten by each retry, and the final message needs the first reason as
        // well as the last.
        if (!first) first = quit.error();
        // Checked after the lock, so a daemon that stopped during the last try is still reported
        // as stopped. With kStopReachTries of 3, for example, four quits are sent at most: the
        // first and three more.
        if (tries == kStopReachTries) break;
        if (!until) until = std::chrono::steady_clock::now() + kStopReach;
        ctx.wait(200ms);
        auto again = within(ctx.api, *until);
        // The pause may have used up the rest of the time. Leaving here skips the increment, so
        // `tries` counts only the retries really sent.
        if (!again) break;
        quit = call_api(*again, "POST", "/api/quit", "{}");
    }
    if (!quit) return fail(io, fmt::format("could not reach the daemon, which still runs on this data folder ({})",
                                           stop_failure_why(*first, quit.error(), tries > 0)));
    for (int i = 0; i < kStopPolls; ++i) {
        if (!daemon_holds_folder(ctx.api)) {
            io.out << "velmod stopped.\n";
            return kExitOk;
        }
        ctx.wait(100ms);
    }
    io.err << "velmod is slow to stop.\n";
    return kExitFailed;
}

// Tells three cases apart by exit code: a daemon that answers, one that holds the folder but is
// silent (kExitNoAnswer), and none at all (kExitNotRunning). A listener of another account and a
// refusal by the daemon are plain failures.
int cmd_status(const ClientContext& ctx, Io& io) {
    ApiEndpoint api = ctx.api;
    api.web_port = page_port(ctx.api);  // the address printed is the one asked
    auto answer = daemon_state(api);
    if (!answer) {
        if (is_other_listener(api, answer.error())) return fail(io, answer.error().message);
        if (daemon_holds_folder(api)) {
            io.out << "velmod runs but does not answer (" << no_answer_why(answer.error()) << ")\n";
            return kExitNoAnswer;
        }
        io.out << "not running (" << answer.error().message << ")\n";
        return kExitNotRunning;
    }
    // The daemon's refusal (a stale key) is a failure, not absence.
    auto state = answer_json(*answer);
    if (!state) return fail(io, state.error().message);
    const json* port = member(*state, "port");
    io.out << fmt::format("velmod {} running; phones connect on port {}\n", text_or(*state, "version", "?"),
                          port ? compact(*port) : std::string("null"));
    io.out << fmt::format("page http://127.0.0.1:{}\n", api.web_port);
    const json* phones = phones_of(*state);
    // Both locks are tested before the list of phones, because a list left empty or out under a
    // lock would otherwise be reported as "no phone linked".
    if (is_true(*state, "locked")) {
        // Sealed: the phones are not shown until the passphrase is entered.
        const json* linked = member(*state, "linked");
        std::string count;
        // The count is optional: 1 gives ", 1 phone linked", 3 gives ", 3 phones linked", and a
        // missing or non-numeric member adds nothing.
        if (linked && linked->is_number_unsigned()) {
            const auto n = linked->get<uint64_t>();
            count = fmt::format(", {} phone{} linked", n, n == 1 ? "" : "s");
        }
        io.out << "the key is locked" << count << "; enter your passphrase in the page (run: velmod open)\n";
    } else if (is_true(*state, "uilocked")) {
        io.out << "the page is locked; unlock it to see the phones (run: velmod open)\n";
    } else if (phones && !phones->empty()) {
        for (const auto& p : *phones)
            io.out << fmt::format("phone {}: {}\n", text_or(p, "name", "?"), text_or(p, "state", "?"));
    } else {
        io.out << "no phone linked (run: velmod pair)\n";
    }
    return kExitOk;
}

// Starts a pairing offer, prints it as a scannable code and as text to type, then polls the state
// until `pairing` says done, idle or failed. The loop has no time limit of its own: it relies on
// the daemon to end the offer, on a failed request or on an interrupt.
int cmd_pair(const ClientContext& ctx, Io& io) {
    if (!ensure_running(ctx, io)) return kExitFailed;
    auto start = call_api_json(ctx.api, "POST", "/api/pair/start", "{}");
    if (!start) return fail(io, start.error().message);
    auto qr = call_api_json(ctx.api, "GET", "/api/pair/qr.txt");
    if (!qr) return fail(io, qr.error().message);

    // Entries that are not strings are skipped, and the others are joined by two spaces on one
    // line.
    std::string addrs;
    if (const json* a = member(*start, "addrs"); a && a->is_array()) {
        for (const auto& e : *a) {
            if (!e.is_string()) continue;
            if (!addrs.empty()) addrs += "  ";
            addrs += e.get<std::string>();
        }
    }
    io.out << "\nOn your phone open Velmo Plus > Devices > Scan a computer's code, and scan:\n\n"
           << text_or(*qr, "terminal", "") << "\nNo camera? Choose \"Enter a code\" and type:\n  "
           << text_or(*start, "typed", "") << "\n  address: " << addrs << "\n\n"
           << "Waiting for the phone (the code works for two minutes)...\n";
    io.out.flush();

    // Interrupted: the offer is withdrawn, so no code stays usable.
    InterruptCatch interrupt;
    // The result of the cancel request is ignored, since the command ends the same way whether or
    // not the daemon took it.
    auto withdraw = [&] {
        (void)call_api(ctx.api, "POST", "/api/pair/cancel", "{}");
        io.err << "\nPairing was cancelled.\n";
        return kExitFailed;
    };
    // The state can still be `confirm` on the polls after the answer was sent; this keeps the
    // question from being asked again.
    bool asked = false;
    for (;;) {
        if (interrupt.caught()) return withdraw();
        ctx.wait(500ms);
        // Tested again after the pause, so an interrupt that came during it withdraws the offer
        // without another state request first.
        if (interrupt.caught()) return withdraw();
        auto state = call_api_json(ctx.api, "GET", "/api/state");
        // A request that fails once an interrupt has been caught is treated as the cancellation,
        // not as an error of its own.
        if (!state) return interrupt.caught() ? withdraw() : fail(io, state.error().message);
        const json* pairing = member(*state, "pairing");
        if (!pairing) continue;
        std::string kind = text_or(*pairing, "kind", "");
        if (kind == "done") {
            io.out << "Linked to " << text_or(*pairing, "phone", "your phone") << ". Messages will start to appear.\n";
            return kExitOk;
        }
        if (kind == "idle") {
            io.err << "Pairing was cancelled.\n";
            return kExitFailed;
        }
        if (kind == "failed") {
            io.err << text_or(*pairing, "message", "Pairing failed.") << "\n";
            return kExitFailed;
        }
        if (kind == "confirm" && !asked) {
            asked = true;
            io.out << "\n"
                   << text_or(*pairing, "phone", "The phone")
                   << " shows these six digits. Do they match what your phone shows?\n\n    "
                   << text_or(*pairing, "sas", "??????") << "\n\nType y if they match, n if not: ";
            io.out.flush();
            bool yes = is_yes(read_answer(io));
            // An interrupted read can come back as an empty line, which counts as a no. Testing
            // here first turns it into a withdrawal instead of sending that as the person's
            // answer.
            if (interrupt.caught()) return withdraw();
            auto answered =
                call_api_json(ctx.api, "POST", "/api/pair/confirm", yes ? R"({"ok":true})" : R"({"ok":false})");
            // A yes the daemon could not take (the comparison had ended) linked nothing.
            if (yes && !answered) return fail(io, answered.error().message);
        }
    }
}

// Opens the page with a fresh login code, or goes to the setup when the daemon reports an empty
// list of phones and the key is not locked. If the state cannot be read, the page is opened all
// the same.
int cmd_open(const ClientContext& ctx, Io& io) {
    if (!ensure_running(ctx, io)) return kExitFailed;
    auto url = login_url(ctx.api, "/");
    if (!url) {
        io.err << "velmod: could not get a way in to the page\n";
        return kExitFailed;
    }
    auto state = call_api_json(ctx.api, "GET", "/api/state");
    if (state) {
        const json* phones = phones_of(*state);
        // While the key is sealed no phone is shown: the page's own cover asks for the
        // passphrase, so the page is opened, not the setup.
        if (phones && phones->empty() && !is_true(*state, "locked")) return show_setup(ctx, io);
    }
    io.out << url->substr(0, url->find('?')) << "\n";
    io.out.flush();
    if (auto opened = open_app_window(ctx.api.home, *url); !opened) return fail(io, opened.error().message);
    return kExitOk;
}

// Only the first argument is looked at, and only the exact word `--remove` takes the entries away.
int cmd_menu(std::span<const std::string> args, Io& io) {
    if (!args.empty() && args[0] == "--remove") {
        remove_menu_entries();
        io.out << "Velmo Plus removed from the applications menu.\n";
        return kExitOk;
    }
    io.out << "Velmo Plus is in the applications menu.\n";
    return kExitOk;
}

// Unlinks all the phones in the state answer, after one question that names them when the input is
// a terminal.
int cmd_unlink(const ClientContext& ctx, Io& io) {
    auto state = call_api_json(ctx.api, "GET", "/api/state");
    if (!state) return fail(io, state.error().message);
    const json* phones = phones_of(*state);
    if (!phones || phones->empty()) {
        io.out << "Nothing is linked.\n";
        return kExitOk;
    }
    if (ctx.terminal) {
        std::string names;
        for (const auto& p : *phones) {
            if (!names.empty()) names += ", ";
            // The name is preferred, then the id, then a question mark, so a phone without a name
            // is still listed.
            names += text_member(p, "name").value_or(text_or(p, "id", "?"));
        }
        io.out << "Unlink " << names << " and erase the copy kept here? (y/N) ";
        io.out.flush();
        if (!is_yes(read_answer(io))) {
            io.out << "Nothing was changed.\n";
            return kExitOk;
        }
    }
    // One request goes out per phone, and the first failure ends the command: phones already
    // reported as unlinked stay so, and the ones after the failure are not tried.
    for (const auto& p : *phones) {
        std::string id = text_or(p, "id", "");
        json body = json::object();
        body["device"] = id;
        auto done = call_api_json(ctx.api, "POST", "/api/unlink", compact(body));
        if (!done) return fail(io, done.error().message);
        io.out << "Unlinked " << text_member(p, "name").value_or(id) << ".\n";
    }
    return kExitOk;
}

// Shared by the `code` word and the prompt of plus_link. The code travels as a JSON string, so
// leading zeros survive: 012345 stays "012345".
velmo_core::Result<json> post_plus_code(const ApiEndpoint& api, const std::string& code) {
    nlohmann::ordered_json body;
    body["code"] = code;
    return call_api_json(api, "POST", "/api/plus/code", compact(body));
}

// Picks the request by the first word, with `status` when there is none. The number of further
// words must match exactly: `code 123456` is sent, while `code` alone or with two words gets the
// usage text and kExitUsage.
int cmd_plus(const ClientContext& ctx, std::span<const std::string> args, Io& io) {
    const std::string word = args.empty() ? "status" : args[0];
    const std::size_t extra = args.empty() ? 0 : args.size() - 1;
    // A placeholder: each branch below either replaces it or returns.
    velmo_core::Result<json> answer = json();
    if ((word == "status") && extra == 0) {
        answer = call_api_json(ctx.api, "GET", "/api/plus/status");
    } else if (word == "ack" && extra == 0) {
        answer = call_api_json(ctx.api, "POST", "/api/plus/ack", "{}");
    } else if (word == "unlink" && extra == 0) {
        answer = call_api_json(ctx.api, "POST", "/api/plus/unlink", "{}");
    } else if (word == "link" && extra == 0) {
        // Linking prints its own progress and result, so it does not go on to the status print at
        // the end.
        return plus_link(ctx, io);
    } else if (word == "code" && extra == 1) {
        answer = post_plus_code(ctx.api, args[1]);
    } else if (word == "enrol" && extra == 1) {
        nlohmann::ordered_json body;
        // Sent as text and not as a number, which keeps a leading plus sign or zero.
        body["number"] = args[1];
        answer = call_api_json(ctx.api, "POST", "/api/plus/enrol", compact(body));
    } else if (word == "config" && extra == 2) {
        nlohmann::ordered_json body;
        body["addr"] = args[1];
        body["key"] = args[2];
        answer = call_api_json(ctx.api, "POST", "/api/plus/config", compact(body));
    } else {
        return plus_usage(io);
    }
    if (!answer) return fail(io, answer.error().message);
    print_plus_status(io.out, *answer);
    return kExitOk;
}

// Prints whatever part of a Plus status the answer holds. Missing members fall back to the "not
// set" texts, so an empty object prints as no service, not signed in and not connected.
void print_plus_status(std::ostream& out, const json& s) {
    out << "service   "
        << (is_true(s, "configured") ? text_or(s, "address", "") : "not set (velmod plus config <host:port> <key64>)")
        << "\n";
    out << "signed in "
        << (is_true(s, "signed_in")
                ? fmt::format("{} as \"{}\"", text_or(s, "number", ""), text_or(s, "device", ""))
                : std::string("no (velmod plus enrol <number>)"))
        << "\n";
    std::string locked;
    // Fractions are accepted too, and less than one second is not worth a note: 42 adds "; code
    // entry locked for 42 s", 0.5 adds nothing.
    if (const json* l = member(s, "locked_s"); l && l->is_number() && l->get<double>() >= 1)
        locked = "; code entry locked for " + compact(*l) + " s";
    out << "phone     " << plus_link_text(text_or(s, "link", "")) << locked << "\n";
    // Only an explicit false brings the note; an answer without the member says nothing about the
    // phone.
    if (const json* n = member(s, "notified"); n && n->is_boolean() && !n->get<bool>())
        out << "note      the phone was not told because it was offline; remove this computer in the Plus app\n";
    if (auto e = text_member(s, "error"); e && !e->empty()) out << "last error " << *e << "\n";
}

// Gathers what helps to explain a failed connection: the folder, the configuration's warnings, the
// daemon, the addresses, the port and firewall advice. It reports problems as text and returns
// kExitOk whatever it finds.
int cmd_doctor(const ClientContext& ctx, Io& io) {
    std::ostream& out = io.out;
    out << "data folder   " << velmo_platform::files::utf8_text(ctx.api.home) << "\n";
    for (const auto& warning : ctx.config_warnings) out << "  ! " << warning << "\n";
    // One request: a daemon that does not answer costs one limit, and whether it runs is
    // what its lock says.
    auto answer = daemon_state(ctx.api);
    // The lock matters only when no answer came; an answer already proves that a daemon runs.
    const bool held = !answer && daemon_holds_folder(ctx.api);
    if (answer) {
        out << "running       yes\n";
    } else if (held) {
        out << "running       yes, but it does not answer (" << no_answer_why(answer.error()) << ")\n";
    } else {
        out << "running       no\n";
    }

    std::optional<uint16_t> running_port;
    if (answer) {
        // A daemon that refuses the key runs, but gives no port.
        if (auto state = answer_json(*answer)) {
            const json* p = member(*state, "port");
            // A port that is missing, negative, fractional or text leaves `running_port` empty,
            // and the configured port is then used in the advice below.
            if (p && (p->is_number_unsigned() || (p->is_number_integer() && p->get<int64_t>() >= 0)))
                running_port = static_cast<uint16_t>(p->get<uint64_t>());
        }
    }

    std::vector<sock::Address> addrs;
    if (ctx.phone_addresses) addrs = ctx.phone_addresses();
    std::string joined;
    for (const auto& a : addrs) {
        if (!joined.empty()) joined += ", ";
        joined += a.text();
    }
    out << "phone address " << joined << "\n";
    if (auto problem = setup::loopback_problem(addrs, ctx.bind)) out << "  ! " << *problem << "\n";

    // Tried only when no daemon is there, since a running one holds the port itself and the test
    // would report its own daemon as the obstacle.
    if (!answer && !held) {
        // The phone port as the daemon would take it (one that runs holds it).
        auto listener = daemon::listen_phone(ctx.bind, ctx.port);
        if (listener) {
            // The socket was opened only as a test; closing it at once leaves the port free for a
            // daemon started later.
            sock::close(*listener);
            out << "port " << ctx.port << "      free\n";
        } else {
            out << "port " << ctx.port << "      cannot listen: " << listener.error().message << "\n";
        }
    }
    if (running_port) {
        out << "phone port    " << *running_port
            << (*running_port != ctx.port ? " (fallback: the standard port is not allowed yet)" : "") << "\n";
        if (*running_port != ctx.port) out << "  \n";
    }

    // Local discovery's port 5353/udp is named only while discovery is on.
    const uint16_t p = running_port.value_or(ctx.port);
    // Names the port the daemon really listens on when it told us, else the configured one, so
    // that the firewall rule fits the port phones use.
    out << "\nIf the phone cannot connect, the computer's firewall may be blocking port " << p
        << " (TCP, local network only):\n";
#ifdef _WIN32
    // The advice of the system's own firewall only, naming the program a start runs as the
    // daemon: this one (velmodw.exe when run through it).
    std::error_code ec;
    // A program given in the context comes before the look-up of this process's own file. `ec` is
    // set only by that look-up, and an error or an empty file name leads to the plain velmod.exe.
    const fs::path self = ctx.program.empty() ? velmo_platform::process::own_executable(ec) : ctx.program;
    const std::string name = ec || self.filename().empty() ? std::string("velmod.exe")
                                                           : velmo_platform::files::utf8_text(self.filename());
    out << "  Windows:   allow " << name << " when the Windows Firewall asks, on Private networks\n";
#else
    // The `$n` is printed as it stands: it belongs to the shell loop the user copies, which adds
    // the rule once for each of the three private IPv4 ranges.
    out << "  ufw:       for n in 192.168.0.0/16 10.0.0.0/8 172.16.0.0/12; do sudo ufw allow from $n to any port " << p
        << " proto tcp;" << (ctx.mdns ? " sudo ufw allow from $n to any port 5353 proto udp;" : "") << " done\n";
    if (ctx.mdns) {
        out << "             (5353/udp is local discovery: how the phone finds this computer again on another "
               "network, such as a tether or hotspot)\n";
    }
    // A permanent firewalld rule changes only the stored configuration, so the printed command
    // ends with a reload that puts it into effect.
    out << "  firewalld: sudo firewall-cmd --permanent --add-port=" << p << "/tcp"
        << (ctx.mdns ? " --add-port=5353/udp" : "") << " && sudo firewall-cmd --reload\n";
#endif
    return kExitOk;
}

}  // namespace velmo_desktop::cli
