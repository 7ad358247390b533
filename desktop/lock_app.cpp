// The unlock of a daemon that started sealed: the app state's passphrase counter and
// the worker start.
#include "desktop/app.hpp"
#include "desktop/lock.hpp"

namespace velmo_desktop::lock {

Status unlock(const std::shared_ptr<app::AppState>& app, std::string_view typed) {
    if (app->link_server()) return {};  // already open: nothing is read or counted
    auto pair = [&] {
        std::lock_guard<std::mutex> one_at_a_time(app->seal_files);
        return open_lock_file(app->unlock_tries, app->config.home, typed, app->unlock_tries.clock());
    }();
    if (!pair) return std::move(pair).error();
    app::start_workers(app, *pair);  // a no-op when another unlock got there first
    velmo_core::crypto::wipe(pair->private_key);
    return {};
}

}  // namespace velmo_desktop::lock
