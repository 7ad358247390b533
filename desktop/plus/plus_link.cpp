// The Plus connection thread and linking with the phone: link messages, enrolment,
// the link code and its QR text, the six-digit code, unlinking from either side.
#include <fmt/format.h>

#include <cerrno>
#include <future>
#include <thread>

#include "core/text.hpp"
#include "desktop/app.hpp"
#include "desktop/plus/plus_state.hpp"
#include "platform/files.hpp"
#include "sync/onetime.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::plus {

namespace sock = velmo_platform::socket;
namespace text = velmo_core::text;
using velmo_plus::PlusConnection;
using velmo_plus::Req;
using velmo_plus::Resp;

namespace {

velmo_core::Error err(std::string t) { return velmo_core::Error::text(std::move(t)); }

std::string unexpected(const Resp& r) { return fmt::format("unexpected answer: {}", r.display()); }

// Takes s.mu, which is not recursive, so neither this nor must_end may be called with the lock
// held.
bool generation_is(PlusShared& s, uint64_t g) {
    std::lock_guard<std::mutex> lock(s.mu);
    return s.f.generation == g;
}

// A thread keeps the generation it was started with; once the shared number differs, its work
// belongs to an earlier state and it has to stop.
bool must_end(PlusShared& s, uint64_t g) { return s.quit->load() || !generation_is(s, g); }

// Gives two hex digits per byte: 12 bytes make 24 digits, 16 make 32. None when the system yields
// no randomness.
std::optional<std::string> random_hex(std::size_t n) {
    std::vector<uint8_t> b(n);
    if (!velmo_core::crypto::random_bytes(b)) return std::nullopt;
    return text::to_hex(b);
}

}  // namespace

// ---- link messages ----

std::optional<LinkMessage> parse_link_message(std::string_view t) {
    // Reads "bye", "ok:key:code" or "scan:key:code:label" after the prefix. It checks the form
    // only; whether the message may change anything is decided in handle_link_message.
    if (t.size() < kLinkPrefix.size() || t.substr(0, kLinkPrefix.size()) != kLinkPrefix) return std::nullopt;
    std::string_view r = t.substr(kLinkPrefix.size());
    LinkMessage m;
    if (r == "bye") {
        m.kind = LinkMessage::Kind::Bye;
        return m;
    }
    if (r.starts_with("ok:")) {
        r.remove_prefix(3);
        // The first colon ends the key, and all that follows must pass as the code.
        std::size_t c = r.find(':');
        if (c == std::string_view::npos) return std::nullopt;
        auto key = velmo_sync::parse_key_hex(r.substr(0, c));
        std::string_view code = r.substr(c + 1);
        if (!key || !is_code_hex(code)) return std::nullopt;
        m.kind = LinkMessage::Kind::Ok;
        m.key = *key;
        m.code = code;
        return m;
    }
    if (r.starts_with("scan:")) {
        r.remove_prefix(5);
        std::size_t c1 = r.find(':');
        if (c1 == std::string_view::npos) return std::nullopt;
        std::size_t c2 = r.find(':', c1 + 1);
        if (c2 == std::string_view::npos) return std::nullopt;
        auto key = velmo_sync::parse_key_hex(r.substr(0, c1));
        // The code lies between the two colons. With a key of 64 digits and a code of 32, c1 is 64
        // and c2 is 97, so this takes 97 - 64 - 1 = 32 characters from index 65.
        std::string_view code = r.substr(c1 + 1, c2 - c1 - 1);
        if (!key || !is_code_hex(code)) return std::nullopt;
        m.kind = LinkMessage::Kind::Scan;
        m.key = *key;
        m.code = code;
        // The label is the whole remainder and may hold colons itself: "My:Phone" stays in one
        // piece.
        m.label = r.substr(c2 + 1);
        return m;
    }
    return std::nullopt;
}

// True only when the message changed the link state; a refused one changes nothing and wakes
// nobody. The sender must be the key whose session opened the message, because the checks below
// rest on it.
bool handle_link_message(PlusShared& s, const LinkMessage& m, const Key32& sender) {
    std::unique_lock<std::mutex> lock(s.mu);
    auto& f = s.f;
    if (m.kind == LinkMessage::Kind::Bye) {
        // Only the linked phone itself may end the link: its whole key, compared in
        // constant time.
        if ((f.link != LinkState::Approved && f.link != LinkState::Confirmed) || !f.phone_key ||
            !same_key(*f.phone_key, sender))
            return false;
        // Runs before the state is set, so that UnlinkedByPhone is what remains for the page to
        // show.
        forget_link(s.home(), f);
        f.notified.reset();
        f.link = LinkState::UnlinkedByPhone;
        f.status_text.clear();
    } else if (m.kind == LinkMessage::Kind::Ok) {
        // The key that is stored is the authenticated sender's, whole.
        if (!f.pending_code || f.link != LinkState::Waiting || m.code != *f.pending_code ||
            s.now() > f.code_expires_ms || !same_key(m.key, sender))
            return false;
        // The code is used up here: with pending_code gone and the state no longer Waiting, a
        // repeated "ok" is refused. Approved is only half way; confirm_code makes the link
        // Confirmed.
        f.phone_key = sender;
        f.pending_code.reset();
        f.link = LinkState::Approved;
        f.wrong_codes = 0;
        f.locked_until_ms = 0;
    } else {
        // A scan message is understood by the reader but changes no state here.
        return false;
    }
    lock.unlock();
    s.bump();
    return true;
}

// ---- the connection thread ----

void start_connection_thread(const std::shared_ptr<PlusShared>& shared) {
    uint64_t generation = 0;
    {
        // The running flag is tested and set under one lock, so two callers at the same time
        // cannot both start a thread. The generation is read under it too and so belongs to the
        // same state.
        std::lock_guard<std::mutex> lock(shared->mu);
        if (!shared->f.signed_in || shared->f.running) return;
        shared->f.running = true;
        generation = shared->f.generation;
    }
    // Counted before the thread exists, so the count never misses one that is about to start.
    // connection_thread takes it off again at its end.
    shared->live_threads += 1;
    // The detached thread holds its own shared_ptr, which keeps the state alive however long it
    // runs.
    std::thread([shared, generation] { connection_thread(shared, generation); }).detach();
}

namespace {

// Reads pushes until reading fails or the thread must end; true when it must end.
bool receive_pushes(PlusShared& s, uint64_t g, PlusConnection& conn, const PlusConfig& config) {
    for (;;) {
        Resp resp;
        // Answers already waiting in the connection are handled before the socket is read, as
        // reading first could block while they lie there.
        if (!conn.pending.empty()) {
            resp = std::move(conn.pending.front());
            conn.pending.pop_front();
        } else {
            auto frame = velmo_plus::recv_decrypted(conn.reader, *conn.cipher);
            if (!frame) {
                const auto& e = frame.error();
                // A receive time-out shows up as one of these two codes and means only that
                // nothing came. Any other failure ends the connection, and the caller reconnects.
                const bool quiet = e.kind == velmo_sync::LinkError::Kind::Network &&
                                   (e.os_error == EAGAIN || e.os_error == EWOULDBLOCK);
                if (!quiet) return false;
                // Nothing for a while: ask the service for a Pong within the normal
                // time-out. A path that was dropped silently gives no answer.
                (void)sock::set_recv_timeout(conn.reader, s.io_timeout_ms);
                auto pong = conn.request(Req{Req::Ping{}});
                if (!pong || !pong->get<Resp::Pong>()) return false;
                (void)sock::set_recv_timeout(conn.reader, s.idle_probe_ms);
                // The long idle wait is back in force before the next read.
                continue;
            }
            auto parsed = velmo_plus::client::parse_resp(*frame);
            if (!parsed) return false;
            resp = std::move(*parsed);
        }
        const auto* d = resp.get<Resp::Deliver>();
        if (!d) continue;
        auto sender = velmo_sync::parse_key_hex(d->from);
        // From here on a malformed delivery is skipped and the connection stays up; one bad
        // message must not cut off the good ones after it.
        if (!sender || d->from.size() != 64) continue;
        if (d->blob.size() % 2 != 0) continue;
        velmo_core::crypto::Bytes blob;
        blob.reserve(d->blob.size() / 2);
        bool good = true;
        // The blob is hex text, two digits to a byte, so "a1ff" takes two turns. One bad pair
        // drops the whole message.
        for (std::size_t i = 0; i < d->blob.size() / 2; ++i) {
            auto b = velmo_plus::client::next_hex_byte(d->blob, i);
            if (!b) {
                good = false;
                break;
            }
            blob.push_back(*b);
        }
        if (!good) continue;
        auto outcome = config.store->open_message(*sender, blob, velmo_sync::now_ms());
        // Sent before the outcome is looked at, since a reply may be due for a message that did
        // not open.
        if (outcome.reply_due) conn.send_control(*sender);
        if (outcome.kind != velmo_plus::session::OpenOutcome::Kind::Opened || !outcome.plaintext) continue;
        std::string_view plain(reinterpret_cast<const char*>(outcome.plaintext->data()), outcome.plaintext->size());
        auto env = velmo_plus::session::Envelope::from_json(plain);
        // plain is a view into this buffer, so it must not be used after the wipe; the code below
        // works from env.
        velmo_core::crypto::wipe(*outcome.plaintext);
        if (!env) continue;
        // Asked again because the read may have waited long: a message received for an earlier
        // generation must not act on the present state.
        if (must_end(s, g)) return true;
        // Text that is not a link message is dropped, and a refused one needs no answer.
        if (auto m = parse_link_message(env->text)) (void)handle_link_message(s, *m, *sender);
    }
}

}  // namespace

// Each turn loads the settings afresh, connects, subscribes and then stays in receive_pushes until
// the connection ends. A failure at any step leads to the pause at the bottom and another try;
// only quitting or a new generation ends the loop.
void connection_thread(std::shared_ptr<PlusShared> shared, uint64_t g) {
    PlusShared& s = *shared;
    // The pause in seconds. It doubles after each turn up to kMaxPauseS, so failures in a row wait
    // 2, 4, 8 and so on.
    int h = 2;
    for (;;) {
        if (s.quit->load() || !generation_is(s, g)) break;
        std::optional<std::string> failure;
        auto config = s.load_config();
        if (!config) {
            failure = config.error().message;
        } else {
            auto conn = PlusConnection::connect(*config);
            if (!conn) {
                failure = conn.error().message;
            } else {
                // The service confirms a subscription with a Pong. An Err gives its own text as
                // the failure, and any other answer is shown as unexpected.
                auto sub = conn->request(Req{Req::Subscribe{}});
                if (!sub) failure = sub.error().message;
                else if (const auto* e = sub->get<Resp::Err>()) failure = e->text();
                else if (!sub->get<Resp::Pong>()) failure = unexpected(*sub);
                if (failure) {
                    conn->close();
                } else {
                    // Wait for pushes; keepalive (set at connect) and the idle probe
                    // notice a path that died without a word.
                    (void)sock::set_recv_timeout(conn->reader, s.idle_probe_ms);
                    {
                        // The generation is checked and the socket published under the same lock,
                        // so a thread that has been replaced cannot put its socket into the shared
                        // state.
                        std::unique_lock<std::mutex> lock(s.mu);
                        if (s.f.generation != g) {
                            lock.unlock();
                            conn->close();
                            break;
                        }
                        // The shared slot owns its handle, so the one left by an earlier
                        // connection is closed before it is replaced.
                        if (s.f.socket) sock::close(*s.f.socket);
                        // A duplicate, so that closing the connection and closing the shared
                        // handle remain separate: neither closes the other's. If duplicating
                        // fails, the slot is left empty.
                        sock::Handle dup = sock::duplicate(conn->base);
                        s.f.socket = dup == sock::kInvalid ? std::nullopt : std::optional<sock::Handle>(dup);
                        // Only messages about the connection itself are cleared, as they are now
                        // out of date. Another text stays for the user to read.
                        if (s.f.status_text.starts_with("Cannot reach") || s.f.status_text.starts_with("Plus connection"))
                            s.f.status_text.clear();
                    }
                    s.bump();
                    const bool end = receive_pushes(s, g, *conn, *config);
                    conn->close();
                    if (end) break;
                    if (!s.quit->load() && generation_is(s, g)) s.set_status("Plus connection lost; reconnecting.");
                    // A connection that worked starts the pauses over: 2 seconds now, then 4 if
                    // the next try fails.
                    h = 2;
                }
            }
        }
        if (failure) {
            // A thread that is being ended must not overwrite the status of its successor. The
            // text is set after the lock is released, as set_status is called without mu
            // throughout this file.
            bool report = false;
            {
                std::lock_guard<std::mutex> lock(s.mu);
                report = !s.quit->load() && s.f.generation == g;
            }
            if (report) s.set_status(*failure);
        }
        bool stop = false;
        // The pause is cut into short steps, 10 of them when h is 2, so quitting or a new
        // generation is noticed within one step instead of after the whole wait.
        for (int i = 0; i < h * 5; ++i) {
            if (must_end(s, g)) {
                stop = true;
                break;
            }
            s.sleep(std::chrono::milliseconds(kPauseStepMs));
        }
        if (stop) break;
        h = std::min(h * 2, kMaxPauseS);
    }
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // With a newer generation the flag may already belong to another thread; clearing it then
        // would let a second one start beside it.
        if (s.f.generation == g) s.f.running = false;
    }
    s.live_threads -= 1;
}

// ---- linking ----

Status PlusShared::enrol(const std::shared_ptr<PlusShared>& self, std::string_view number_in) {
    // Spaces and signs may stay in the number, as only digits are counted: "+49 012" has five and
    // passes that test. A number refused here is reported to the caller without changing the
    // status.
    std::string number(text::trim(number_in));
    int digits = 0;
    for (char c : number)
        if (c >= '0' && c <= '9') ++digits;
    if (digits < 5 || !conf_value_ok(number)) return err("Enter your phone number.");

    // Later failures go both to the status line and to the caller, with the same text.
    auto fail = [&](std::string t) -> Status {
        set_status(t);
        return err(std::move(t));
    };
    auto settings = load_config();
    if (!settings) return fail(settings.error().message);
    auto conn = PlusConnection::connect(std::move(*settings));
    if (!conn) return fail(conn.error().message);
    // The same token goes into the number proof and the enrolment, which is how the two requests
    // belong together.
    auto token = random_hex(12);
    if (!token) {
        // errno is read before close, which could change it. Where it is 0, EIO stands in, so the
        // text never reports error 0.
        std::error_code ec(errno ? errno : EIO, std::generic_category());
        conn->close();
        return fail(fmt::format("OS Error: {}", ec.value()));
    }
    std::optional<std::string> failure;
    // Proof, enrolment and label follow in this order, and each is tried only if the one before it
    // succeeded. The first failure is the one reported.
    auto proof = conn->request(Req{Req::SimSms{number, *token}});
    if (!proof) failure = proof.error().message;
    else if (const auto* e = proof->get<Resp::Err>()) failure = e->text();
    else if (!proof->get<Resp::Pong>()) failure = unexpected(*proof);
    if (failure) {
        failure = fmt::format("The service would not take the number proof: {}", *failure);
    } else if (auto st = conn->enrol_number(number, *token); !st) {
        failure = st.error().message;
    } else if (auto lb = conn->set_label(device_label(config.name)); !lb) {
        failure = lb.error().message;
    }
    // This connection serves only the enrolment; pushes arrive over the one the connection thread
    // opens for itself.
    conn->close();
    if (failure) return fail(*failure);

    {
        std::unique_lock<std::mutex> lock(mu);
        // Compared before f.number is replaced. The numbers are compared by number_key, so a link
        // is dropped when that key changes, not for a mere difference in the raw text.
        if (velmo_plus::number_key(f.number) != velmo_plus::number_key(number)) forget_link(home(), f);
        f.number = number;
        f.signed_in = true;
        f.status_text.clear();
        if (auto st = write_conf(); !st) return st;
    }
    // Comes after the lock is released, because it takes mu itself, and after signed_in is set,
    // because it does nothing without it.
    start_connection_thread(self);
    bump();
    return {};
}

Status PlusShared::start_link() {
    bool signed_in = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        signed_in = f.signed_in;
    }
    if (!signed_in) {
        set_status("Sign in to Plus first.");
        return err("Sign in to Plus first.");
    }
    // Loaded only to learn now, before a code is shown, whether there is a usable key. The private
    // half is wiped unused.
    auto pair = load_key();
    if (!pair) {
        set_status(pair.error().message);
        return std::move(pair).error();
    }
    velmo_core::crypto::wipe(pair->private_key);
    auto code = random_hex(16);
    if (!code) {
        std::error_code ec(errno ? errno : EIO, std::generic_category());
        return err(fmt::format("OS Error: {}", ec.value()));
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        // Asking for a new code gives up the present link at once, not when the new phone answers.
        forget_link(home(), f);
        f.status_text.clear();
        f.notified.reset();
        // State, code and expiry are set under one lock; handle_link_message accepts an "ok" only
        // when all three fit.
        f.link = LinkState::Waiting;
        f.pending_code = *code;
        f.code_expires_ms = now() + kCodeLifetimeMs;
    }
    bump();
    return {};
}

// The second half of linking: compares the digits typed here with the code computed from both
// sides' keys, and only then writes the link to disk. Each way out after the key is loaded wipes
// the private key.
Status PlusShared::confirm_code(std::string_view typed) {
    auto pair = load_key();
    if (!pair) return std::move(pair).error();
    // One reading serves the lock-out test, the code's time and the stored link time, so they
    // cannot disagree.
    const int64_t t = now();
    // Held to the end of the check, so tries made at the same time are counted one after another
    // and cannot slip past the limit.
    std::unique_lock<std::mutex> lock(mu);
    if (f.locked_until_ms > t) {
        velmo_core::crypto::wipe(pair->private_key);
        // Whole seconds, rounded down but at least 1: 2,500 ms left gives 2, and 400 ms gives 1
        // instead of 0.
        return err(fmt::format("Too many tries. Wait {} seconds.", std::max<int64_t>(1, (f.locked_until_ms - t) / 1000)));
    }
    if (f.link != LinkState::Approved || !f.phone_key) {
        velmo_core::crypto::wipe(pair->private_key);
        return err("The phone has not scanned the code yet.");
    }
    auto key = velmo_sync::code_key(pair->private_key, *f.phone_key);
    velmo_core::crypto::wipe(pair->private_key);
    // The check takes seconds, hence the division. If no key could be derived, the try counts as a
    // wrong code.
    const bool right = key && velmo_sync::check_code(*key, static_cast<uint64_t>(t / 1000), typed);
    if (key) velmo_core::crypto::wipe(*key);
    if (right) {
        // The file comes first: if it cannot be written, the link stays Approved, no wrong try is
        // counted and the user can type a code again.
        if (auto ec = write_secret_file(home() / "plus.link", link_file_text(*f.phone_key, t)))
            return err(ec.message());
        f.wrong_codes = 0;
        f.locked_until_ms = 0;
        f.link = LinkState::Confirmed;
        f.status_text.clear();
        lock.unlock();
        bump();
        return {};
    }
    f.wrong_codes += 1;
    // The try after kMaxWrongCodes wrong ones starts the lock-out and sets the count back to 0.
    // That try still gets the ordinary answer below; the waiting text appears from the next one
    // on.
    if (f.wrong_codes > kMaxWrongCodes) {
        f.wrong_codes = 0;
        f.locked_until_ms = t + kLockoutMs;
    }
    return err("That code is not right. Use the six digits shown on your phone; they change every 30 seconds.");
}

// Works only on what it is given and touches no shared state, so it can run on after unlink has
// returned. True only when the service answered that the message is queued, not that the phone has
// read it.
bool send_bye(const Result<PlusConfig>& config, const Key32& phone, const std::string& number) {
    if (!config) return false;
    auto store = config->store;
    auto conn = PlusConnection::connect(*config);
    if (!conn) return false;
    std::string bye = std::string(kLinkPrefix) + "bye";
    auto sealed = store->seal_chat(phone, number, bye);
    bool queued = false;
    if (sealed) {
        Req::Send send;
        send.id = fmt::format("bye-{}", velmo_sync::now_ms());
        send.to = velmo_sync::device_id(phone);
        send.blob = text::to_hex(*sealed);
        auto r = conn->request(Req{std::move(send)});
        queued = r && r->get<Resp::Queued>();
    }
    conn->close();
    return queued;
}

void PlusShared::unlink() {
    LinkState link;
    std::optional<Key32> phone;
    std::string number;
    {
        // Copied out so that the network part below runs without the lock.
        std::lock_guard<std::mutex> lock(mu);
        link = f.link;
        phone = f.phone_key;
        number = f.number;
    }
    // Keeps three answers apart: none when there was no phone to tell, true when the goodbye was
    // queued, false when it failed or took longer than kByeWait.
    std::optional<bool> told;
    if ((link == LinkState::Approved || link == LinkState::Confirmed) && phone) {
        // Shared with the thread, which may still be running when this function has returned; for
        // the same reason it gets its own copies of key and number.
        auto promise = std::make_shared<std::promise<bool>>();
        auto answer = promise->get_future();
        auto config = std::make_shared<Result<PlusConfig>>(load_config());
        std::thread([promise, config, phone = *phone, number] {
            bool ok = send_bye(*config, phone, number);
            // An exception leaving a thread would end the process.
            try {
                promise->set_value(ok);
            } catch (...) {
            }
        }).detach();
        // A future taken from a promise does not wait when destroyed, so after a time-out the
        // function goes on and the thread finishes by itself.
        told = answer.wait_for(kByeWait) == std::future_status::ready ? answer.get() : false;
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        // The link is dropped whether or not the phone could be told, so unlinking works without a
        // network too.
        forget_link(home(), f);
        f.status_text.clear();
        f.notified = told;
    }
    bump();
}

// Puts away the notice that the phone ended the link. Another state is left as it is, though the
// bump happens either way.
void PlusShared::clear_unlinked() {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (f.link == LinkState::UnlinkedByPhone) f.link = LinkState::None;
    }
    bump();
}

}  // namespace velmo_desktop::plus
