// The worker start and the change callback of the phone link.
#include <mutex>
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "desktop/app.hpp"
#include "desktop/autobackup.hpp"
#include "desktop/plus/away.hpp"
#include "desktop/web/web.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace velmo_desktop::app {

namespace text = velmo_core::text;
namespace sock = velmo_platform::socket;

// Starts the background threads that need the open identity key, and turns events of the phone
// link into bumps of the change counter. start_workers creates the LinkServer with a
// ChangeNotifier, then gives its listener threads their sockets and starts the backup, away and
// discovery threads. The notifier spaces out its bumps through one ChangeDebounce, shared with the
// delayed_bump threads. Threads are detached and nobody joins them, so each body must own what it
// uses, through shared pointers or copies.
void spawn(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        velmo_platform::log::fatal(std::string("failed to spawn thread: ") + e.what());
    }
}

// ---- Change callback ----

std::optional<Notice> notice_texts(velmo_core::SharedStore& shared, int64_t message_id, std::string_view notify) {
    if (notify == "off") return std::nullopt;
    velmo_core::MessageRow m;
    std::optional<std::string> name;
    {
        // The inner block ends the store lock before the texts are cut.
        auto store = shared.lock();
        auto row = store->message(message_id);
        // Two ways to have no row: the read failed, or it worked and found no such message.
        if (!row || !row->has_value()) return std::nullopt;
        m = std::move(**row);
        // A failed name lookup does not cancel the notice; the sender's address is shown instead.
        if (auto n = store->contact_name(m.address_norm)) name = std::move(*n);
    }
    std::string sender = name && !name->empty() ? *name : m.address_norm;
    Notice n;
    n.title = std::string(text::first_chars(sender, 80));
    n.body = notify == "full" ? std::string(text::first_chars(m.body, 200)) : "New message";
    return n;
}

void delayed_bump(std::shared_ptr<ChangeDebounce> debounce, std::shared_ptr<ChangeCounter> changes) {
    std::this_thread::sleep_for(debounce->delay);
    {
        std::lock_guard<std::mutex> lock(debounce->mu);
        debounce->last_bump_mono_ms = velmo_platform::clock::monotonic_ms();
        // Cleared before the bump, so a change arriving from here on arranges a bump of its own
        // instead of relying on this one.
        debounce->pending = false;
    }
    changes->bump();
}

void ChangeNotifier::operator()(const velmo_sync::LinkEvent& event) const {
    if (auto* fresh = std::get_if<velmo_sync::LinkEvent::FreshMessage>(&event.value)) {
        // Notices stand outside the debounce: each fresh message gets its own, even when its bump
        // is merged with others.
        if (auto notice = notice_texts(*store, fresh->message, config.notify); notice && on_notice) on_notice(*notice);
    }
    const int64_t now = velmo_platform::clock::monotonic_ms();
    bool bump_now = false;
    {
        std::lock_guard<std::mutex> lock(debounce->mu);
        // With the last bump at 10000, a change at 10300 arranges a delayed bump for about 11250,
        // one at 10700 is covered by it, and one at 10900 has reached the 900 ms gap and bumps at
        // once. The delayed thread is not cancelled and still bumps.
        if (now - debounce->last_bump_mono_ms >= debounce->gap.count()) {
            debounce->last_bump_mono_ms = now;
            debounce->pending = false;
            bump_now = true;
        } else if (debounce->pending) {
            return;
        } else {
            debounce->pending = true;
        }
    }
    if (bump_now) {
        changes->bump();
    } else {
        spawn([d = debounce, c = changes] { delayed_bump(d, c); });
    }
}

ChangeNotifier make_change_notifier(const AppState& app) {
    // Held by shared pointer, so copies of the notifier keep to one common spacing of bumps.
    auto debounce = std::make_shared<ChangeDebounce>();
    debounce->last_bump_mono_ms = velmo_platform::clock::monotonic_ms() - 5000;
    return ChangeNotifier{app.config.clone(), app.store, std::move(debounce), app.changes, nullptr};
}

// ---- Worker start ----

std::vector<sock::Ipv4> lan_ipv4_addresses(const Config& config) {
    std::vector<sock::Ipv4> out;
    for (const auto& a : web::phone_addresses(config)) {
        if (a.v6 || a.ip[0] == 127) continue;
        out.push_back({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
    }
    return out;
}

std::string host_label(std::string_view name) {
    std::string out;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else if (c < 0x80 || c >= 0xC0) {
            out += '-';  // one "-" per character: continuation bytes of UTF-8 add none
        }
    }
    std::size_t b = out.find_first_not_of('-');
    if (b == std::string::npos) return "computer";
    std::size_t e = out.find_last_not_of('-');
    // "(Büro)" has become "-b-ro-" by now; b is 1 and e is 4, which leaves "b-ro".
    out = out.substr(b, e - b + 1);
    if (out.size() > 40) out.resize(40);
    return out;
}

void run_listener(std::shared_ptr<LinkServer> link, Socket s) {
    // Stays in the accept loop until it ends, so this thread lives as long as the listener does.
    auto r = LinkServer::accept_loop(std::move(link), s);
    if (!r) velmo_platform::log::line("listener stopped: " + r.error().text());
}

void run_extra_listener(std::shared_ptr<LinkServer> link, Socket s) { (void)LinkServer::accept_loop(std::move(link), s); }

void start_workers(const std::shared_ptr<AppState>& app, const velmo_sync::noise::KeyPair& identity) {
    Config config = app->config.clone();
    ChangeNotifier notifier = make_change_notifier(*app);
    // One flag for the LinkServer and the discovery thread, separate from the app's quit flag.
    auto stop = std::make_shared<std::atomic<bool>>(false);

    // The link slot is tested and filled under one holding of its lock: of two unlocks
    // that succeed together only the first starts anything. A second LinkServer would
    // replace the first one, which alone got the listeners.
    std::shared_ptr<LinkServer> link;
    app->link.with([&](std::shared_ptr<LinkServer>& slot) {
        if (slot) return;
        // Created while the slot is locked: a second caller waits here, then finds the slot filled
        // and leaves with its own `link` empty.
        slot = LinkServer::create(config.name, app->store, notifier, stop, identity);
        link = slot;
    });
    if (!link) return;

    // Once per process, the weekly backup thread.
    static std::once_flag weekly;
    // The outer lambda runs at once and may borrow `app`; the thread outlives this call, so its
    // lambda copies the pointer and keeps the app state alive.
    std::call_once(weekly, [&] { spawn([app] { autobackup::run(app); }); });

    auto take = [](Guarded<std::optional<Socket>>& slot) {
        // Emptying the slot passes the socket to the thread, so the app state's destructor no
        // longer closes it.
        return slot.with([](std::optional<Socket>& s) { return std::exchange(s, std::nullopt); });
    };
    if (auto s = take(app->listener)) spawn([link, s = *s] { run_listener(link, s); });

    static std::once_flag away_worker;
    std::call_once(away_worker, [&] { spawn([app] { away::run_worker(app); }); });

    if (auto s = take(app->extra_listener)) spawn([link, s = *s] { run_extra_listener(link, s); });

    if (config.mdns) {
        auto addrs = lan_ipv4_addresses(config);
        // With only loopback or IPv6 addresses there is nothing to announce, and no discovery
        // thread is started.
        if (!addrs.empty()) {
            discovery::DiscoverySettings settings;
            settings.instance = "VelmoMessaging-" + link->device_id.substr(0, 8);
            settings.host = host_label(config.name);
            settings.id = link->device_id;
            settings.addrs = std::move(addrs);
            settings.port = config.port;
            spawn([settings = std::move(settings), stop, lan = app->lan, config]() mutable {
                // The addresses also go in as a function, which works them out afresh whenever it
                // is called, from the thread's own copy of the configuration.
                discovery::run(std::move(settings), stop, lan, [config] { return lan_ipv4_addresses(config); });
            });
        }
    }

    // Last, when the link is in its slot, so a page woken by this finds it there.
    app->changes->bump();
}

}  // namespace velmo_desktop::app
