// The update thread: update::watch on the daemon's app state.
#include <chrono>
#include <thread>

#include "desktop/app.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace velmo_desktop::app {

// The hooks capture the shared pointer by value, so the app state stays alive as long as any of
// them does.
void watch_updates(std::shared_ptr<AppState> app) {
    const fs::path home = app->config.home;
    update::WatchHooks hooks;
    hooks.now_ms = [] { return velmo_platform::clock::wall_ms(); };
    hooks.sleep_ms = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    // Reads the flag afresh at each call, so a quit asked for after the start is seen.
    hooks.quit = [app] { return app->quit->load(); };
    hooks.fetch = [](std::string_view url) { return update::fetch_small(url); };
    hooks.check = [home] { return update::check_published(home); };
    hooks.install = [home] { return update::install(home); };
    // An empty value is stored too, which clears a version announced earlier; the slot is only
    // changed inside `with`.
    hooks.set_newer = [app](std::optional<std::string> v) { app->newer_version.with([&](auto& slot) { slot = v; }); };
    hooks.bump = [app] { app->changes->bump(); };
    hooks.log = [](std::string_view line) { velmo_platform::log::line(line); };
    hooks.service = std::string(update::service_origin());
    hooks.update_auto = app->config.update_auto;
    update::watch(app->update, hooks);
}

}  // namespace velmo_desktop::app
