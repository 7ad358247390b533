// The handshake watchdog: a connection that has not finished its handshake within
// ten seconds is shut down.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/socket.hpp"

namespace velmo_sync::desktop {

inline constexpr std::chrono::milliseconds kHandshakeLimit{10000};

// Thread body. Polls `done` every 50 ms; when it is still unset at the deadline, shuts
// the socket down in both directions (blocked reads and writes of the connection then
// fail). Finally closes its own handle, which alone does not end the connection.
void socket_watchdog(std::shared_ptr<std::atomic<bool>> done, velmo_platform::socket::Handle own);

// The same with another time limit.
void socket_watchdog_for(std::shared_ptr<std::atomic<bool>> done, velmo_platform::socket::Handle own,
                         std::chrono::milliseconds limit);

}  // namespace velmo_sync::desktop
