// The background start, the setup window and the app window.
#include <array>
#include <ostream>
#include <string_view>

#include "desktop/cli/cli_commands.hpp"
#include "desktop/daemon.hpp"
#include "desktop/os.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace velmo_desktop::cli {

namespace files = velmo_platform::files;
namespace process = velmo_platform::process;
using namespace std::chrono_literals;

namespace {

// The last line with text in the log: the daemon's own word on why it stopped.
std::string last_log_line(const fs::path& log) {
    std::string text = files::read_file(log).value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace

int start_background(const ClientContext& ctx, Io& io) {
    // A daemon that holds the data folder runs: it is asked with the usual patience (a busy
    // daemon, or one whose page port is flooded with connections, may take longer than a
    // short probe), and only once, so that one that is stopped or stuck costs one limit.
    // Else a short probe, so that a listener that never answers cannot hold us up.
    ApiEndpoint probe = ctx.api;
    probe.connect_timeout_ms = kProbeTimeoutMs;
    probe.read_timeout_ms = kProbeTimeoutMs;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx.api.read_timeout_ms);
    const bool held = daemon_holds_folder(ctx.api);
    auto running = daemon_state(held ? ctx.api : probe);
    if (!running && !held && !is_other_listener(ctx.api, running.error()) && daemon_holds_folder(ctx.api)) {
        // One came up since: asked within what is left of that limit.
        if (auto again = within(ctx.api, until)) running = daemon_state(*again);
    }
    if (running) {
        io.out << "velmod is already running.\n";
        return kExitOk;
    }
    if (is_other_listener(ctx.api, running.error())) {
        io.err << "velmod: " << running.error().message << "\n";
        return kExitFailed;
    }
    if (daemon_holds_folder(ctx.api)) {
        io.err << "velmod: " << runs_without_answer_text(running.error()) << "\n";
        return kExitFailed;
    }
    if (auto writable = daemon::writable_data_folder(ctx.api.home); !writable) {
        io.err << "velmod: " << writable.error().message << "\n";
        return kExitFailed;
    }

    std::error_code ec;
    fs::path program = ctx.program.empty() ? process::own_executable(ec) : ctx.program;
    if (ec) {
        io.err << "velmod: " << ec.message() << "\n";
        return kExitFailed;
    }

    // The daemon's output is appended to daemon.log, which starts afresh once it has
    // grown past the limit. Without a log the daemon's output goes nowhere.
    const fs::path log = ctx.api.home / "daemon.log";
    files::File out = files::open_append(log, ec);
    if (out.is_open()) {
        std::error_code size_ec;
        auto size = fs::file_size(log, size_ec);
        if (!size_ec && size > kLogLimit) fs::resize_file(log, 0, size_ec);
    }
    process::DetachedOptions options;
    if (out.is_open()) options.out = options.err = &out;
    process::Child child;
    options.child = &child;
    ec = process::spawn_detached({files::utf8_text(program), "run"}, options);
    out.close();
    if (ec) {
        io.err << "velmod: cannot start: " << ec.message() << "\n";
        return kExitFailed;
    }

    // A child that ended (the page port taken, an unwritable folder) ends the wait. The
    // daemon that answers is the one whose process holds the data folder's lock: this start's
    // child, or another start's that took the folder first (two starts at once), whose
    // answer ends the wait too, but not as ours.
    const std::optional<long> started = child.id();
    for (int i = 0; i < kStartTries; ++i) {
        // A new daemon cannot answer at once, and a failed one ends within moments.
        ctx.wait(i == 0 ? 40ms : 100ms);
        const bool ended = child.ended();
        if (daemon_state(probe)) {
            // A holder that cannot be told is not this start's child once that has ended.
            const auto holder = folder_lock_holder(ctx.api.home);
            if (holder || ended) {
                io.out << (holder && holder == started ? "velmod started.\n"
                                                       : "velmod is already running (another start was first).\n");
                return kExitOk;
            }
        }
        if (ended) {
            if (std::string last = last_log_line(log); !last.empty()) io.err << last << "\n";
            break;
        }
    }
    io.err << "velmod did not come up; see " << files::utf8_text(log) << "\n";
    return kExitFailed;
}

int open_setup(const ClientContext& ctx, Io& io) {
    if (!ensure_running(ctx, io)) return kExitFailed;
    return show_setup(ctx, io);
}

int show_setup(const ClientContext& ctx, Io& io) {
    auto url = login_url(ctx.api, "/setup");
    if (!url) {
        io.err << "velmod: could not get a way in to the page\n";
        return kExitFailed;
    }
    if (auto opened = open_app_window(ctx.api.home, *url); !opened) {
        io.err << "velmod: " << opened.error().message << "\n";
        return kExitFailed;
    }
    io.out << "Velmo Plus setup is open in its own window.\n";
    return kExitOk;
}

velmo_core::Status open_app_window(const fs::path& home, const std::string& url) {
    // The address holds a login code: the browser gets it through a login page, as a
    // file only this account can read, and not on its command line.
    auto page = write_login_page(home, url);
    if (!page) return page.error();
#ifdef _WIN32
    // Edge as an application window, through cmd's start (waited for: it ends once Edge
    // has started); when that fails, the default handler. The file: address holds only
    // letters, digits, "-._~/:" and percent escapes, none of which cmd reads as its own.
    const std::string address = login_page_address(*page);
    process::CaptureLimits limits;
    limits.timeout = std::chrono::seconds(30);
    auto edge = process::run_capture({"cmd", "/C", "start", "", "msedge", "--app=" + address}, limits);
    if (edge && !edge->timed_out && edge->exit_code == 0) return {};
    (void)spawn_detached("cmd", {"/C", "start", "", address});
    return {};
#else
    // Browsers of the Chromium family open a page as an application window with --app.
    static constexpr std::array<std::string_view, 8> kBrowsers = {
        "microsoft-edge", "microsoft-edge-stable", "google-chrome", "google-chrome-stable",
        "chromium",       "chromium-browser",      "brave-browser", "vivaldi-stable"};
    for (auto browser : kBrowsers) {
        if (!find_on_path(browser)) continue;
        if (spawn_detached(std::string(browser), {"--app=" + path_url(*page)})) return {};
        break;
    }
    (void)spawn_detached("xdg-open", {files::utf8_text(*page)});
    return {};
#endif
}

}  // namespace velmo_desktop::cli
