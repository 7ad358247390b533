// Connection acceptance: the polled accept loop, the slots of connections that have not
// finished their handshake (eight in all, two per source address), and each
// connection's thread up to the responder its mode byte names.
//
// A silent connection holds its slot for the mode-byte time at most, and a newcomer that
// found every slot taken gets a short look: when it names a session, or a pairing for the
// offer on show, it takes the slot of the connection that has come least far. So a few
// silent connections never keep a phone out, a flood of openings cut short takes their
// slots from each other before a phone's, and a phone that has shown its keys holds no
// slot at all.
#include <algorithm>
#include <thread>

#include "sync/desktop.hpp"
#include "sync/desktop_internal.hpp"
#include "sync/desktop_watchdog.hpp"

namespace velmo_sync {

namespace sock = velmo_platform::socket;

namespace desktop {

std::string pending_source(const std::optional<Address>& peer) {
    if (!peer || peer->is_loopback()) return {};
    return peer->ip_text();
}

namespace {

// Drops the entries whose handshake finished: they hold no slot any more.
void drop_finished(PendingSlots& slots) {
    std::erase_if(slots.entries, [](const PendingConnection& p) {
        if (!p.done->load()) return false;
        sock::close(p.handle);
        return true;
    });
}

std::size_t count_from(const PendingSlots& slots, const std::string& source) {
    return static_cast<std::size_t>(std::count_if(slots.entries.begin(), slots.entries.end(),
                                                  [&](const PendingConnection& p) { return p.source == source; }));
}

bool source_full(const PendingSlots& slots, const std::string& source) {
    return !source.empty() && count_from(slots, source) >= kMaxPerSource;
}

uint64_t add(PendingSlots& slots, const std::string& source, sock::Handle handle,
             std::shared_ptr<std::atomic<bool>> done, PendingStage stage) {
    const uint64_t id = ++slots.next_id;
    slots.entries.push_back(PendingConnection{id, source, stage, std::move(done), handle});
    return id;
}

}  // namespace

uint64_t take_pending_slot(PendingSlots& slots, const std::string& source, sock::Handle handle,
                           std::shared_ptr<std::atomic<bool>> done) {
    drop_finished(slots);
    if (slots.entries.size() >= kMaxConnections || source_full(slots, source)) return 0;
    return add(slots, source, handle, std::move(done), PendingStage::silent);
}

uint64_t take_slot_from_silent(PendingSlots& slots, const std::string& source, sock::Handle handle,
                               std::shared_ptr<std::atomic<bool>> done) {
    drop_finished(slots);
    const bool own_source = source_full(slots, source);
    if (!own_source && slots.entries.size() < kMaxConnections)
        return add(slots, source, handle, std::move(done), PendingStage::mode);
    // The one that has come least far, the oldest of those (entries are oldest first).
    auto victim = slots.entries.end();
    for (auto it = slots.entries.begin(); it != slots.entries.end(); ++it) {
        if (own_source && it->source != source) continue;
        if (victim == slots.entries.end() || it->stage < victim->stage) victim = it;
    }
    if (victim == slots.entries.end()) return 0;
    sock::shutdown_both(victim->handle);
    sock::close(victim->handle);
    slots.entries.erase(victim);
    return add(slots, source, handle, std::move(done), PendingStage::mode);
}

void pending_reached(PendingSlots& slots, uint64_t id, PendingStage stage) {
    for (auto& p : slots.entries)
        if (p.id == id) p.stage = std::max(p.stage, stage);
}

void release_pending_slot(PendingSlots& slots, uint64_t id) {
    std::erase_if(slots.entries, [&](const PendingConnection& p) {
        if (p.id != id) return false;
        sock::close(p.handle);
        return true;
    });
}

}  // namespace desktop

LinkStatus LinkServer::accept_loop(std::shared_ptr<LinkServer> self, sock::Handle listener) {
    if (auto e = sock::set_nonblocking(listener, true)) {
        sock::close(listener);
        return LinkError::from_io(*e);
    }
    while (!self->stop->load()) {
        sock::Accepted a = sock::accept(listener);
        if (a.handle != sock::kInvalid) {
            std::string source = desktop::pending_source(sock::peer_address(a.handle));
            auto done = std::make_shared<std::atomic<bool>>(false);
            const sock::Handle own = sock::duplicate(a.handle);
            const uint64_t slot =
                own == sock::kInvalid ? 0 : self->pending.with([&](PendingSlots& p) {
                    return desktop::take_pending_slot(p, source, own, done);
                });
            if (slot != 0) {
                self->connections.fetch_add(1);
                std::thread(&LinkServer::handle_connection, a.handle, self, slot, done, std::nullopt).detach();
                continue;
            }
            sock::close(own);
            // No free slot: a short look at the newcomer, as long as few are being looked at.
            const bool look = self->pending.with([](PendingSlots& p) {
                if (p.overflow >= desktop::kMaxConnections) return false;
                ++p.overflow;
                return true;
            });
            if (!look) {
                sock::close(a.handle);
                continue;
            }
            self->connections.fetch_add(1);
            std::thread(&LinkServer::handle_overflow, a.handle, self, std::move(source)).detach();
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

void LinkServer::handle_overflow(sock::Handle s, std::shared_ptr<LinkServer> self, std::string source) {
    (void)sock::set_nonblocking(s, false);
    uint8_t mode = 0;
    bool wanted = false;
    if (!sock::set_recv_timeout(s, static_cast<int>(self->timings.overflow_look.count())) &&
        !sock::read_exact(s, std::span(&mode, 1))) {
        wanted = mode == 'Q' || mode == 'S' || (mode == 'P' && self->offer_on_show());
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    const sock::Handle own = wanted ? sock::duplicate(s) : sock::kInvalid;
    const uint64_t slot = self->pending.with([&](PendingSlots& p) -> uint64_t {
        --p.overflow;
        if (own == sock::kInvalid) return 0;
        return desktop::take_slot_from_silent(p, source, own, done);
    });
    if (slot == 0) {
        sock::close(own);
        sock::close(s);
        self->connections.fetch_sub(1);
        return;
    }
    handle_connection(s, std::move(self), slot, std::move(done), mode);
}

void LinkServer::handle_connection(sock::Handle s, std::shared_ptr<LinkServer> self, uint64_t slot,
                                   std::shared_ptr<std::atomic<bool>> done, std::optional<uint8_t> given_mode) {
    LinkStatus result;
    (void)sock::set_nonblocking(s, false);
    (void)sock::set_nodelay(s);
    const auto& t = self->timings;
    // The mode byte comes at once from a phone: a silent connection gives its slot back soon.
    const int first_ms = static_cast<int>(std::min(t.mode_byte, t.handshake).count());
    std::optional<sock::IoError> setting = sock::set_recv_timeout(s, given_mode ? static_cast<int>(t.handshake.count()) : first_ms);
    if (!setting) setting = sock::set_send_timeout(s, static_cast<int>(t.send.count()));
    if (setting) {
        result = LinkError::from_io(*setting);
        sock::close(s);
    } else {
        sock::Handle w = sock::duplicate(s);
        if (w != sock::kInvalid) std::thread(desktop::socket_watchdog_for, done, w, t.handshake).detach();
        uint8_t mode = given_mode.value_or(0);
        const Reached reached = [&](PendingStage stage) {
            self->pending.with([&](PendingSlots& p) { desktop::pending_reached(p, slot, stage); });
        };
        std::optional<sock::IoError> failed;
        if (!given_mode) {
            failed = sock::read_exact(s, std::span(&mode, 1));
            if (!failed) {
                reached(PendingStage::mode);
                failed = sock::set_recv_timeout(s, static_cast<int>(t.handshake.count()));
            }
        }
        if (failed) {
            result = LinkError::from_io(*failed);
            done->store(true);
            sock::close(s);
        } else if (mode == 'P') {
            result = self->pair_responder(s, done, reached);
        } else if (mode == 'Q' || mode == 'S') {
            result = self->session_responder(s, done, mode == 'Q', reached);
        } else {
            result = LinkError::protocol("unknown connection mode");
            sock::close(s);
        }
        done->store(true);
    }
    self->pending.with([&](PendingSlots& p) { desktop::release_pending_slot(p, slot); });
    // Said before the count drops, so that a connection counted out has said how it ended.
    if (!result) desktop::debug_line("connection ended: " + result.error().text());
    self->connections.fetch_sub(1);
}

}  // namespace velmo_sync
