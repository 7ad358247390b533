// Connection acceptance: the polled accept loop, the limit of eight connections, and
// each connection's thread up to the responder its mode byte names.
#include <thread>

#include "sync/desktop.hpp"
#include "sync/desktop_internal.hpp"
#include "sync/desktop_watchdog.hpp"

namespace velmo_sync {

namespace sock = velmo_platform::socket;

LinkStatus LinkServer::accept_loop(std::shared_ptr<LinkServer> self, sock::Handle listener) {
    if (auto e = sock::set_nonblocking(listener, true)) {
        sock::close(listener);
        return LinkError::from_io(*e);
    }
    while (!self->stop->load()) {
        sock::Accepted a = sock::accept(listener);
        if (a.handle != sock::kInvalid) {
            if (self->connections.fetch_add(1) >= desktop::kMaxConnections) {
                self->connections.fetch_sub(1);
                sock::close(a.handle);
                continue;
            }
            std::thread(&LinkServer::handle_connection, a.handle, self).detach();
            continue;
        }
        if (a.error->would_block()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
        } else if (!a.error->is_transient_accept()) {
            desktop::debug_line("accept failed: " + a.error->message());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    sock::close(listener);
    return {};
}

void LinkServer::handle_connection(sock::Handle s, std::shared_ptr<LinkServer> self) {
    LinkStatus result;
    (void)sock::set_nonblocking(s, false);
    (void)sock::set_nodelay(s);
    const int recv_ms = static_cast<int>(self->timings.handshake.count());
    std::optional<sock::IoError> setting = sock::set_recv_timeout(s, recv_ms);
    if (!setting) setting = sock::set_send_timeout(s, 30000);
    if (setting) {
        result = LinkError::from_io(*setting);
        sock::close(s);
    } else {
        auto done = std::make_shared<std::atomic<bool>>(false);
        sock::Handle w = sock::duplicate(s);
        if (w != sock::kInvalid) std::thread(desktop::socket_watchdog_for, done, w, self->timings.handshake).detach();
        uint8_t mode = 0;
        if (auto e = sock::read_exact(s, std::span(&mode, 1))) {
            result = LinkError::from_io(*e);
            done->store(true);
            sock::close(s);
        } else if (mode == 'P') {
            result = self->pair_responder(s, done);
        } else if (mode == 'Q' || mode == 'S') {
            result = self->session_responder(s, done, mode == 'Q');
        } else {
            result = LinkError::protocol("unknown connection mode");
            sock::close(s);
        }
        done->store(true);
    }
    self->connections.fetch_sub(1);
    if (!result) desktop::debug_line("connection ended: " + result.error().text());
}

}  // namespace velmo_sync
