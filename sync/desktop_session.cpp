// The session loop of a linked phone: the opening (Hello, Have, Plan), then passes of at
// most a quarter of a second that carry the page's queued work to the phone and handle
// one message from it.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/log.hpp"
#include "sync/desktop.hpp"
#include "sync/desktop_internal.hpp"
#include "sync/shared.hpp"

namespace velmo_sync {

namespace sock = velmo_platform::socket;
using velmo_core::Store;
using Msg = wire::Msg;

namespace desktop {

LinkResult<std::optional<wire::Msg>> recv_tick(MsgReceiver& rx, std::chrono::milliseconds wait) {
    auto r = rx.recv_for(wait);
    switch (r.got) {
    case channel::Got::Item:
        if (!r.item->ok()) return std::move(*r.item).error();
        return std::optional<wire::Msg>(std::move(**r.item));
    case channel::Got::Empty: return std::optional<wire::Msg>();
    case channel::Got::Gone: break;
    }
    return LinkError::closed();
}

LinkResult<std::vector<wire::SyncEv>> decode_batch_z(std::string_view z) {
    auto evs = wire::decode_batch_z(z);
    if (!evs) return LinkError::protocol(evs.error().message);
    return std::move(*evs);
}

}  // namespace desktop

namespace {

constexpr std::string_view kNeedsUpdate =
    "Your phone needs updating before the computer can send pictures: in Velmo Setup on the phone, tap Update "
    "everything.";
constexpr std::size_t kPushLimit = 16'000'000;
constexpr std::size_t kPageLockQueue = 16;

constexpr std::string_view kStoreKinds[] = {"find",     "team",     "calls",     "threads",   "blocked", "persona",
                                            "contacts", "templates", "scheduled", "callstate", "calls_allowed"};
constexpr std::string_view kPageLockKinds[] = {"unlock", "setpin", "lockcfg"};

bool one_of(std::string_view kind, std::span<const std::string_view> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

int64_t parse_log(std::string_view text) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return v;
}

bool read_number(std::string_view text, uint64_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// True while the phone is still linked. A session checks it under the same lock as the
// writes it makes on the phone's word, so nothing is written back after an unlink.
velmo_core::Result<bool> still_linked(Store& s, const std::string& device) {
    auto st = s.db.cached("SELECT 1 FROM sync_peers WHERE device=?1");
    if (!st) return std::move(st).error();
    st->bind(1, device);
    return st->step();
}

// A command ready to go: sent after the store lock is released.
struct OutgoingCommand {
    velmo_core::sync::OutboxItem item;
    std::vector<std::string> file_ids;
    std::vector<desktop::StagedFile> files;
};

struct Session {
    Session(LinkServer& ls_, const std::string& device_, sock::Handle sock_, std::shared_ptr<noise::LinkCipher> cipher_,
            MsgReceiver& rx_, std::function<void()> on_proven_)
        : ls(ls_), device(device_), sock(sock_), cipher(std::move(cipher_)), rx(rx_),
          on_proven(std::move(on_proven_)) {}

    LinkServer& ls;
    const std::string& device;
    sock::Handle sock;
    std::shared_ptr<noise::LinkCipher> cipher;
    MsgReceiver& rx;
    std::function<void()> on_proven;
    bool proven = false;

    uint32_t caps = 0;
    bool live = false;
    uint64_t applied = 0;
    std::chrono::steady_clock::time_point last_received, last_ping;
    std::set<std::string> sent_commands;
    std::set<int64_t> sent_reads;
    std::set<std::string> sent_acts;
    std::map<std::string, std::vector<std::string>> pieces;  // push kind -> pieces so far
    std::map<std::string, std::size_t> piece_bytes;

    LinkStatus send(const Msg& m) { return noise::send_msg(sock, *cipher, m); }

    // What the phone sent is refused, which ends the session: said in the log, since the
    // phone only sees its connection close; a phone that comes back again and again, with the
    // same or with something new each time, is said a few times a minute at most. The text
    // quotes what the phone sent only escaped and cut (the JSON reader's errors do).
    LinkError refuse(LinkError e) const {
        if (auto unsaid = ls.refusal_to_say(device, e.text())) {
            velmo_platform::log::line(fmt::format(
                "the session of phone {} ended: what it sent was refused ({}){}", device, e.text(),
                *unsaid ? fmt::format("; {} more of its sessions ended so since the last said", *unsaid) : ""));
        }
        return e;
    }
    // Whether the phone has shown that it holds the session's keys: a message came that
    // decrypted. Before that, what comes may be a stranger's copy of the phone's opening, so
    // nothing is done or said in the phone's name; the first time it is so, on_proven.
    bool prove() {
        if (proven) return true;
        {
            std::lock_guard<std::mutex> lock(cipher->mu);
            proven = cipher->transport.recv.nonce() > 0;
        }
        if (proven && on_proven) on_proven();
        return proven;
    }
    // A receive error: the receive thread refuses what does not read as a message, said only
    // of what the phone's keys sent (a frame that is not one, before any message decrypted,
    // can be anyone's).
    LinkError received_error(LinkError e) {
        return e.kind == LinkError::Kind::Protocol && prove() ? refuse(std::move(e)) : std::move(e);
    }
    void notify(LinkEvent e) { desktop::notify(ls, std::move(e)); }

    // The first message of the opening, within the opening time.
    LinkResult<std::optional<Msg>> wait_message() {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < ls.timings.opening) {
            auto got = desktop::recv_tick(rx, ls.timings.pass);
            if (!got) return std::move(got).error();
            if (got->has_value()) return got;
        }
        return std::optional<Msg>();
    }

    LinkStatus opening(bool& ended) {
        auto first = wait_message();
        if (!first) return received_error(std::move(first).error());
        if (!first->has_value()) return LinkError::protocol("no hello");
        prove();  // a message: it decrypted
        const auto* hello = (*first)->get<Msg::Hello>();
        if (!hello) return refuse(LinkError::protocol("expected hello"));
        if (hello->proto != 1 || hello->device != device)
            return LinkError::not_trusted("device id does not match its key");
        caps = hello->caps;
        ls.apps.with([&](auto& m) { m[device] = std::string(velmo_core::text::first_chars(hello->apps, 300)); });
        VELMO_TRY(send(Msg::Hello{1, ls.device_id, ls.computer_name, "", desktop::kOurCaps}));

        auto have = desktop::with_store(*ls.store, [&](Store& s) -> velmo_core::Result<Msg::Have> {
            VELMO_TRY(s.touch_peer(device, now_ms()));
            Msg::Have h;
            auto epoch = s.peer_setting(device, "epoch");
            if (!epoch) return std::move(epoch).error();
            auto snap = s.peer_setting(device, "snap");
            if (!snap) return std::move(snap).error();
            auto log = s.peer_setting(device, "log");
            if (!log) return std::move(log).error();
            h.epoch = std::move(*epoch);
            h.snap = std::move(*snap);
            h.log = parse_log(*log);
            return h;
        });
        if (!have) return LinkError::from_sql(have.error());
        VELMO_TRY(send(*have));

        auto next = wait_message();
        if (!next) return received_error(std::move(next).error());
        if (!next->has_value()) return LinkError::protocol("no plan");
        if (const auto* unlink = (*next)->get<Msg::Unlink>()) {
            ended = true;
            return ls.forget_or_remove(device, unlink->keep);
        }
        const auto* plan = (*next)->get<Msg::Plan>();
        if (!plan) return refuse(LinkError::protocol("expected plan"));

        if (plan->total != 0 && plan->snap != "done") {
            const uint64_t done = plan->reset ? 0 : (plan->todo > plan->total ? 0 : plan->total - plan->todo);
            ls.progress.with([&](auto& m) {
                auto it = m.find(device);
                const int64_t began = it != m.end() ? it->second.began : now_ms();
                m[device] = CopyProgress{plan->total, done, began};
            });
        }
        // A phone unlinked meanwhile (it may have been, while it showed its keys) gets no
        // position stored: a later pairing of it would start from there.
        bool unlinked = false;
        auto linked = desktop::with_store(*ls.store, [&](Store& s) { return still_linked(s, device); });
        if (!linked) return LinkError::from_sql(linked.error());
        if (!*linked) return LinkError::not_trusted("unknown device");
        // A reset is its own unit (it ends by rewriting the file, which no transaction may
        // hold), done in steps that let the page in, and takes the old position with the copy.
        if (plan->reset) {
            auto report = velmo_core::store::forget_phone(*ls.store, device, false);
            if (!report) return LinkError::from_sql(report.error());
            desktop::report_erase(*report);  // an unfinished erase is finished later
        }
        auto stored = desktop::with_store(*ls.store, [&](Store& s) -> velmo_core::Status {
            // Checked again: an unlink may have come while the reset went in steps.
            auto still = still_linked(s, device);
            if (!still) return std::move(still).error();
            if (!*still) {
                unlinked = true;
                return {};
            }
            // The phone's position is stored whole or not at all.
            auto sp = velmo_core::sqlite::Savepoint::begin(s.db, "session_plan");
            if (!sp) return std::move(sp).error();
            VELMO_TRY(s.set_peer_setting(device, "epoch", plan->epoch));
            VELMO_TRY(s.set_peer_setting(device, "snap", plan->snap));
            VELMO_TRY(s.set_peer_setting(device, "log", std::to_string(plan->log)));
            // Requests an earlier session left unanswered are asked again.
            auto st = s.db.prepare("UPDATE sync_media SET state='waiting' WHERE device=?1 AND state='asked'");
            if (!st) return std::move(st).error();
            st->bind(1, device);
            VELMO_TRY(st->run());
            return sp->release();
        });
        if (!stored) return LinkError::from_sql(stored.error());
        if (unlinked) return LinkError::not_trusted("unknown device");
        return {};
    }

    // Steps 2 and 3 of a pass: the queued work is read under the store lock, then sent
    // without it, so a slow phone never holds the store.
    LinkStatus send_queued() {
        std::vector<Msg> messages;
        std::vector<OutgoingCommand> commands;
        bool refused = false;
        auto collected = desktop::with_store(*ls.store, [&](Store& s) -> velmo_core::Status {
            auto outbox = s.outbox(device);
            if (!outbox) return std::move(outbox).error();
            for (auto& item : *outbox) {
                if (sent_commands.count(item.id)) continue;
                auto files = s.command_files(item.id);
                if (!files) return std::move(files).error();
                if (!files->empty() && !(caps & wire::kCapFiles)) {
                    VELMO_TRY(s.finish_command(item.id, false, kNeedsUpdate));
                    refused = true;
                    continue;
                }
                sent_commands.insert(item.id);
                auto staged = desktop::upload_rows(s, *files);
                commands.push_back({std::move(item), std::move(*files), std::move(staged)});
            }
            auto marks = s.read_marks(device);
            if (!marks) return std::move(marks).error();
            Msg::Read read;
            for (int64_t ref : *marks)
                if (sent_reads.insert(ref).second) read.refs.push_back(ref);
            if (!read.refs.empty()) {
                std::sort(read.refs.begin(), read.refs.end());
                messages.emplace_back(std::move(read));
            }
            if (caps & wire::kCapMedia) {
                auto media = s.waiting_media(device);
                if (!media) return std::move(media).error();
                for (const auto& w : *media) {
                    VELMO_TRY(s.set_media_state(device, w.r, w.n, "asked", std::nullopt));
                    if (w.n < 0)
                        messages.emplace_back(Msg::MediaList{w.r});
                    else
                        messages.emplace_back(Msg::MediaGet{w.r, w.n, static_cast<uint64_t>(std::max<int64_t>(w.got, 0))});
                }
            }
            if (caps & wire::kCapActions) {
                auto acts = s.waiting_acts(device);
                if (!acts) return std::move(acts).error();
                for (auto& a : *acts)
                    if (sent_acts.insert(a.id).second) messages.emplace_back(Msg::Act{a.id, a.kind, a.args});
            }
            return {};
        });
        if (!collected) return LinkError::from_sql(collected.error());
        if (refused) notify(LinkEvent{LinkEvent::Applied{}});
        for (const auto& m : messages) VELMO_TRY(send(m));
        for (auto& c : commands) {
            VELMO_TRY(desktop::send_files(sock, *cipher, c.files));
            VELMO_TRY(send(Msg::Cmd{c.item.id, c.item.addresses, c.item.body, c.item.sub_id, c.file_ids}));
        }
        return {};
    }

    LinkStatus apply_batch(const std::vector<wire::SyncEv>& evs, const std::optional<std::string>& snap,
                           std::optional<int64_t> log) {
        LinkEvent::Applied applied_event;
        std::vector<LinkEvent::FreshMessage> fresh;
        auto done = desktop::with_store(*ls.store, [&](Store& s) -> LinkResult<void> {
            auto linked = still_linked(s, device);
            if (!linked) return LinkError::from_sql(linked.error());
            if (!*linked) return LinkError::not_trusted("unknown device");
            // The batch and the phone's new position are committed together, and before the
            // Ack: a batch is never acknowledged unless both are on disk.
            auto sp = velmo_core::sqlite::Savepoint::begin(s.db, "session_batch");
            if (!sp) return LinkError::from_sql(sp.error());
            auto outcomes = s.apply_batch(device, evs, now_ms());
            if (!outcomes) return LinkError::from_sql(outcomes.error());
            if (snap) {
                if (auto r = s.set_peer_setting(device, "snap", *snap); !r) return LinkError::from_sql(r.error());
            }
            if (log) {
                if (auto r = s.set_peer_setting(device, "log", std::to_string(*log)); !r)
                    return LinkError::from_sql(r.error());
            }
            if (auto r = sp->release(); !r) return LinkError::from_sql(r.error());
            for (std::size_t i = 0; i < outcomes->size() && i < evs.size(); ++i) {
                const auto& o = (*outcomes)[i];
                if (!o.applied) continue;
                applied_event.changed = true;
                applied_event.thread = o.thread_id;
                const auto* up = std::get_if<wire::SyncEv::Up>(&evs[i].value);
                if (o.is_new && o.message_id && up && !up->msg->out && !up->msg->read && !o.blocked)
                    fresh.push_back({o.thread_id, *o.message_id});
            }
            return {};
        });
        if (!done) return done;
        if (log) VELMO_TRY(send(Msg::Ack{*log}));
        applied += evs.size();
        if (!live) ls.set_phase(device, SessionPhase::syncing(applied));
        notify(LinkEvent{applied_event});
        if (live)
            for (const auto& f : fresh) notify(LinkEvent{f});
        return {};
    }

    LinkStatus push(const Msg::Push& p) {
        std::string_view kind = p.kind;
        uint64_t i = 1, n = 1;
        if (auto hash = kind.find('#'); hash != std::string_view::npos) {
            std::string_view part = kind.substr(hash + 1);
            kind = kind.substr(0, hash);
            auto slash = part.find('/');
            if (slash == std::string_view::npos || !read_number(part.substr(0, slash), i) ||
                !read_number(part.substr(slash + 1), n)) {
                i = 1;
                n = 1;
            }
        }
        const bool page_lock = one_of(kind, kPageLockKinds);
        if (!page_lock && !one_of(kind, kStoreKinds)) return {};
        const std::string base(kind);
        if (i == 1) {
            pieces[base].clear();
            piece_bytes[base] = 0;
        }
        auto it = pieces.find(base);
        if (it != pieces.end() && it->second.size() == i - 1 && piece_bytes[base] + p.data.size() <= kPushLimit) {
            it->second.push_back(p.data);
            piece_bytes[base] += p.data.size();
        }
        if (i != n) return {};
        std::optional<std::string> data;
        if (it != pieces.end()) {
            if (it->second.size() == i) {
                data.emplace();
                data->reserve(piece_bytes[base]);
                for (const auto& piece : it->second) *data += piece;
            }
            pieces.erase(it);
            piece_bytes.erase(base);
        }
        if (!data) return {};

        if (page_lock) {
            ls.page_lock_queue.with([&](auto& q) {
                if (q.size() < kPageLockQueue) q.push_back(PageLockPush{base, std::move(*data)});
            });
        } else {
            auto stored = desktop::with_store(*ls.store, [&](Store& s) -> LinkStatus {
                auto linked = still_linked(s, device);
                if (!linked) return LinkError::from_sql(linked.error());
                if (!*linked) return LinkError::not_trusted("unknown device");
                if (auto r = s.put_pushed(device, base, *data, now_ms()); !r) return LinkError::from_sql(r.error());
                if (base == "threads") {
                    if (auto r = s.apply_thread_prefs(*data); !r) return LinkError::from_sql(r.error());
                }
                return {};
            });
            if (!stored) return stored;
        }
        notify(LinkEvent{LinkEvent::Applied{}});
        return {};
    }

    // One received message. `ended` is set when the message ends the session by rule.
    LinkStatus handle(Msg& msg, bool& ended) {
        if (auto* b = std::get_if<Msg::Batch>(&msg.value)) return apply_batch(b->evs, b->snap, b->log);
        if (auto* z = std::get_if<Msg::BatchZ>(&msg.value)) {
            auto evs = desktop::decode_batch_z(z->z);
            if (!evs) return refuse(std::move(evs).error());
            return apply_batch(*evs, z->snap, z->log);
        }
        if (msg.get<Msg::Caught>()) {
            ls.set_phase(device, SessionPhase::live());
            notify(LinkEvent{LinkEvent::Applied{}});
            live = true;
            return {};
        }
        if (auto* a = msg.get<Msg::CmdAck>()) {
            auto r = desktop::with_store(*ls.store, [&](Store& s) { return s.finish_command(a->id, a->ok, a->reason); });
            if (!r) return LinkError::from_sql(r.error());
            notify(LinkEvent{LinkEvent::Applied{}});
            return {};
        }
        if (auto* a = msg.get<Msg::ActAck>()) {
            // Only this phone's own actions: action ids can be guessed.
            auto r = desktop::with_store(*ls.store,
                                         [&](Store& s) { return s.resolve_phone_act(device, a->id, a->ok, a->reason); });
            if (!r) return LinkError::from_sql(r.error());
            sent_acts.erase(a->id);
            notify(LinkEvent{LinkEvent::Applied{}});
            return {};
        }
        if (auto* a = msg.get<Msg::ReadAck>()) {
            auto r = desktop::with_store(*ls.store, [&](Store& s) { return s.clear_read_mark(device, a->refs); });
            if (!r) return LinkError::from_sql(r.error());
            for (int64_t ref : a->refs) sent_reads.erase(ref);
            return {};
        }
        if (auto* p = msg.get<Msg::Push>()) return push(*p);
        if (auto* m = msg.get<Msg::MediaInfo>()) return desktop::handle_media_info(ls, device, *m);
        if (auto* m = msg.get<Msg::MediaData>()) return desktop::handle_media_data(ls, device, sock, *cipher, *m);
        if (msg.get<Msg::Ping>()) return send(Msg::Pong{});
        if (msg.get<Msg::Pong>()) return {};
        if (auto* u = msg.get<Msg::Unlink>()) {
            ended = true;
            return ls.forget_or_remove(device, u->keep);
        }
        return refuse(LinkError::protocol("unexpected message"));
    }

    LinkStatus run() {
        bool ended = false;
        VELMO_TRY(opening(ended));
        if (ended) return {};
        last_received = last_ping = std::chrono::steady_clock::now();
        if (ls.stop->load()) return {};
        for (;;) {
            if (ls.unlink_requests.with([&](auto& s) { return s.count(device) > 0; })) {
                (void)send(Msg::Unlink{false});
                return {};
            }
            VELMO_TRY(send_queued());
            auto got = desktop::recv_tick(rx, ls.timings.pass);
            if (!got) return received_error(std::move(got).error());
            const auto now = std::chrono::steady_clock::now();
            if (!got->has_value()) {
                if (now - last_received > ls.timings.quiet) {
                    LinkError quiet = LinkError::network(sock::IoError{sock::IoError::Kind::Os, ETIMEDOUT});
                    quiet.detail = "the phone went quiet";
                    return quiet;
                }
                if (now - last_ping > ls.timings.ping) {
                    VELMO_TRY(send(Msg::Ping{}));
                    last_ping = now;
                }
            } else {
                last_received = now;
                VELMO_TRY(handle(**got, ended));
                if (ended) return {};
            }
            if (ls.stop->load()) return {};
        }
    }
};

}  // namespace

LinkStatus LinkServer::run_session(const std::string& device, sock::Handle s, std::shared_ptr<noise::LinkCipher> cipher,
                                   MsgReceiver& rx, std::function<void()> proven) {
    Session session(*this, device, s, std::move(cipher), rx, std::move(proven));
    return session.run();
}

}  // namespace velmo_sync
