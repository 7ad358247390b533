// A small host of the phone link for end-to-end tests: a LinkServer over a store in a
// given data folder with a freshly generated key pair, its accept loop on a loopback
// port, and a line-based JSON control channel on standard input and output.
//
//   velmo_linkhost --home DIR [--port N]
//
// First line written: {"port":N,"public_key":"<64 hex>","device":"<16 hex>"}. Then one
// JSON object is read per input line and answered with one JSON line; "op" names the
// operation (see run_op below). Errors are answered as {"error":"..."}.
#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "sync/desktop.hpp"
#include "sync/shared.hpp"

namespace {

using nlohmann::json;
using velmo_sync::LinkEvent;
using velmo_sync::LinkServer;
namespace sock = velmo_platform::socket;

// Drives one LinkServer from two sides: a background thread runs its accept loop, while the main
// thread reads a command per line, runs it through run_op and writes the reply. Events from the
// server go to record, which queues them under events_mu until an "events" command takes them.
// Commands that touch the store directly do so inside with_store. The first output line comes
// after the listener is open, because it reports the port really bound; shutdown sets the stop
// flag before joining the accept thread.
std::mutex events_mu;
// Events not yet fetched, oldest first, touched only with events_mu held. It stays an array, so a
// fetch with nothing waiting answers [].
json events = json::array();

void record(const LinkEvent& e) {
    json j;
    // The lambda is compiled once per event type. if constexpr drops the branches of the other
    // types, which would not compile because their fields differ. A type matched by no branch
    // would queue a null.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, LinkEvent::Applied>) j = {{"t", "applied"}, {"changed", v.changed}, {"thread", v.thread}};
            if constexpr (std::is_same_v<T, LinkEvent::FreshMessage>) j = {{"t", "fresh"}, {"thread", v.thread}, {"message", v.message}};
            if constexpr (std::is_same_v<T, LinkEvent::Changed>) j = {{"t", "changed"}};
            if constexpr (std::is_same_v<T, LinkEvent::PhoneRemoved>) j = {{"t", "removed"}, {"device", v.device}};
        },
        e.value);
    // Taken only once the object is built, so the lock covers no more than the append.
    std::lock_guard<std::mutex> lock(events_mu);
    events.push_back(std::move(j));
}

template <class F>
auto with_store(velmo_core::SharedStore& s, F&& f) {
    // The named access lives until f has returned, so the whole of f runs under it. The auto
    // return type hands the result back by value, not as a reference into the store.
    auto access = s.lock();
    return f(*access);
}

// "state" is present whatever the status; the other keys depend on it. "code" comes with Waiting
// and Confirm, "name" with Confirm and Done, so a reader must look at the state first.
json status_json(const velmo_sync::PairingStatus& st) {
    json j = {{"state", st.word()}};
    using S = velmo_sync::PairingStatus;
    if (auto* w = st.get<S::Waiting>()) {
        j["text"] = w->text;
        j["code"] = w->code;
        j["expires"] = w->expires;
    }
    if (auto* c = st.get<S::Confirm>()) {
        j["code"] = c->code;
        j["name"] = c->name;
    }
    if (auto* d = st.get<S::Done>()) j["name"] = d->name;
    if (auto* f = st.get<S::Failed>()) j["message"] = f->message;
    return j;
}

// A read-only query of the test's own: every row, every column as text or null.
json query(velmo_core::Store& s, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    // Preparing runs nothing, so a statement that would write is turned down before its first
    // step. Only the first statement in the text is compiled. Finalizing a null statement does
    // nothing, which lets a failed prepare share this exit.
    if (sqlite3_prepare_v2(s.db.raw(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK || !sqlite3_stmt_readonly(st)) {
        sqlite3_finalize(st);
        return {{"error", "not a read-only query"}};
    }
    json rows = json::array();
    while (sqlite3_step(st) == SQLITE_ROW) {
        json row = json::array();
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            // SQLite converts the value to text, so the integer 5 arrives as "5", and gives a null
            // pointer for SQL NULL. The text belongs to the statement and is gone after the next
            // step, hence the copy into json.
            const unsigned char* t = sqlite3_column_text(st, i);
            row.push_back(t ? json(reinterpret_cast<const char*>(t)) : json(nullptr));
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return {{"rows", rows}};
}

// Fields read with at() are required: a missing one throws, and main turns that into an error
// reply. Fields read with value() fall back to the default given here. A command without "op" ends
// at "unknown op".
json run_op(LinkServer& ls, const std::filesystem::path& home, const json& in) {
    const std::string op = in.value("op", "");
    auto& shared = *ls.store;
    if (op == "pair_start") {
        std::vector<sock::Address> addrs;
        // An address that does not parse is skipped without an error, so pairing may start with
        // fewer addresses than were sent, or none.
        for (const auto& a : in.value("addrs", json::array()))
            if (auto parsed = sock::Address::parse(a.get<std::string>())) addrs.push_back(*parsed);
        return status_json(ls.start_pairing(addrs));
    }
    if (op == "pair_status") return status_json(ls.pairing_status());
    if (op == "pair_answer") {
        ls.answer_pairing(in.value("yes", false));
        return {{"ok", true}};
    }
    if (op == "pair_cancel") {
        ls.cancel_pairing();
        return {{"ok", true}};
    }
    if (op == "peers") {
        return with_store(shared, [&](velmo_core::Store& s) -> json {
            auto peers = s.list_peers();
            if (!peers) return {{"error", peers.error().message}};
            json out = json::array();
            for (const auto& p : *peers) {
                // Reports only whether a key is there, never the key itself; a failed lookup
                // counts as no key.
                auto psk = s.peer_psk(p.device);
                out.push_back({{"device", p.device},
                               {"name", p.name},
                               {"public_key", p.public_key},
                               {"paused", p.paused},
                               {"has_session_key", psk && psk->has_value()}});
            }
            return {{"peers", out}};
        });
    }
    if (op == "phase") {
        auto e = ls.session_phase(in.at("device").get<std::string>());
        return {{"phase", e.phase.word()}, {"applied", e.phase.applied}, {"since", e.since}};
    }
    if (op == "pause") {
        return with_store(shared, [&](velmo_core::Store& s) -> json {
            // The numbered parameters let the values be bound as device, then paused, although ?2
            // stands first in the SQL.
            auto st = s.db.prepare("UPDATE sync_peers SET paused=?2 WHERE device=?1");
            if (!st) return {{"error", st.error().message}};
            // The flag is stored as 1 or 0. Without "on" the command pauses; {"on":false} resumes.
            st->bind_all(in.at("device").get<std::string>(), int64_t{in.value("on", true) ? 1 : 0});
            if (auto r = st->run(); !r) return {{"error", r.error().message}};
            return {{"ok", true}};
        });
    }
    if (op == "send") {
        // Stages each file under the data folder and queues the message with them.
        std::vector<std::string> ids;
        // Staging and queueing share one store access, so the lock is not released between the
        // files and the message that names them.
        return with_store(shared, [&](velmo_core::Store& s) -> json {
            int n = 0;
            for (const auto& f : in.value("files", json::array())) {
                // The counter keeps files staged within the same millisecond apart: two files at
                // time 1000 become up1000-0 and up1000-1.
                const std::string id = fmt::format("up{}-{}", velmo_sync::now_ms(), n++);
                const std::filesystem::path path = f.get<std::string>();
                std::error_code ec;
                // The error_code overload does not throw. For a file that cannot be measured the
                // returned size is meaningless, so 0 is passed on instead.
                const auto size = std::filesystem::file_size(path, ec);
                if (auto r = s.stage_upload(id, path.filename().string(), "application/octet-stream", path.string(),
                                            ec ? 0 : static_cast<int64_t>(size), velmo_sync::now_ms());
                    !r)
                    return {{"error", r.error().message}};
                ids.push_back(id);
            }
            // Reached only when every file was staged; the ids are in the order of "files".
            auto sent = s.send_via_phone(in.at("device").get<std::string>(), in.at("to").get<std::vector<std::string>>(),
                                         in.value("body", ""), ids, velmo_sync::now_ms());
            if (!sent) return {{"error", sent.error().message}};
            return {{"cmd", sent->first}, {"message_id", sent->second}, {"files", ids}};
        });
    }
    if (op == "query") {
        return with_store(shared, [&](velmo_core::Store& s) { return query(s, in.at("sql").get<std::string>()); });
    }
    if (op == "unlink") {
        auto r = ls.unlink_phone(in.at("device").get<std::string>());
        if (!r) return {{"error", r.error().text()}};
        return {{"ok", true}};
    }
    if (op == "events") {
        std::lock_guard<std::mutex> lock(events_mu);
        // Takes the list and leaves an empty one under a single lock, so each event is delivered
        // once and none can slip in between reading and clearing.
        return {{"events", std::exchange(events, json::array())}};
    }
    if (op == "connections") return {{"connections", ls.connections.load()}};
    if (op == "home") return {{"home", home.string()}};
    return {{"error", "unknown op"}};
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path home;
    uint16_t port = 0;
    // Options are read as name and value pairs; a last name without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--home") home = argv[i + 1];
        else if (a == "--port") port = static_cast<uint16_t>(std::stoi(argv[i + 1]));
    }
    if (home.empty()) {
        std::fputs("usage: velmo_linkhost --home DIR [--port N]\n", stderr);
        return 64;
    }
    // Comes before opening the store, whose database file lies in this folder.
    if (auto ec = velmo_platform::files::create_dirs(home)) {
        std::fprintf(stderr, "velmod: cannot create %s: %s\n", home.c_str(), ec.message().c_str());
        return 1;
    }
    auto opened = velmo_core::Store::open(home / "replica.db");
    if (!opened) {
        std::fprintf(stderr, "velmod: cannot open the store: %s\n", opened.error().message.c_str());
        return 1;
    }
    auto key = velmo_sync::noise::generate_keypair();
    if (!key) return 1;
    auto shared = std::make_shared<velmo_core::SharedStore>(std::move(opened->store));
    auto ls = LinkServer::create("Test computer", shared, record, nullptr, *key);

    // With port 0 the system picks a free one.
    const sock::Handle listener = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, port));
    if (listener == sock::kInvalid) {
        std::fprintf(stderr, "velmod: cannot listen: %s\n", sock::last_error().message().c_str());
        return 1;
    }
    // Reads back the port actually bound, which differs from the requested one when that was 0.
    port = sock::local_address(listener)->port;
    std::thread acceptor([ls, listener] {
        auto r = LinkServer::accept_loop(ls, listener);
        if (!r) std::fprintf(stderr, "velmod: listener stopped: %s\n", r.error().text().c_str());
    });
    // endl flushes, so a parent reading through a pipe gets the line at once. The socket is
    // already listening by then, so the parent may connect straight away.
    std::cout << json{{"port", port}, {"public_key", velmo_sync::to_hex(key->public_key)}, {"device", ls->device_id}}.dump()
              << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        json reply;
        // Broken JSON, a missing field or one of the wrong type costs only this command: the
        // exception becomes its reply and the loop goes on. "quit" leaves without a reply.
        try {
            const json in = json::parse(line);
            if (in.value("op", "") == "quit") break;
            reply = run_op(*ls, home, in);
        } catch (const std::exception& e) {
            reply = {{"error", e.what()}};
        }
        // Column text may hold bytes that are not valid UTF-8. The replace handler substitutes
        // them, where the default would throw outside the try block and end the process. Indent -1
        // keeps the reply on one line.
        std::cout << reply.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    }

    ls->stop->store(true);
    acceptor.join();
    // Gives open connections up to 100 × 50 ms, about 5 seconds, to finish, and goes on sooner
    // once the count reaches 0.
    for (int i = 0; i < 100 && ls->connections.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
