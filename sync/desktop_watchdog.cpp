/*
 * Polls a shared flag against a steady-clock deadline, so changes to the wall clock neither
 * shorten nor stretch the limit.
 */
#include "sync/desktop_watchdog.hpp"

#include <thread>

namespace velmo_sync::desktop {

namespace sock = velmo_platform::socket;

void socket_watchdog(std::shared_ptr<std::atomic<bool>> done, sock::Handle own) {
    socket_watchdog_for(std::move(done), own, kHandshakeLimit);
}

void socket_watchdog_for(std::shared_ptr<std::atomic<bool>> done, sock::Handle own,
                         std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool finished = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done->load()) {
            finished = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The flag may be set during the last sleep, after the loop's final check; this second load
    // spares that connection.
    if (!finished && !done->load()) sock::shutdown_both(own);
    done.reset();
    sock::close(own);
}

}  // namespace velmo_sync::desktop
