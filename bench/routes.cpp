// The page paths as the user meets them: the daemon's routes (the finder GET
// /api/threads?q=, the message search GET /api/msearch, the contacts search GET
// /api/contacts?q=, the conversation page GET /api/thread and the state GET /api/state) on
// a store the daemon made itself, at 100,000 and 1,000,000 messages in 10,000
// conversations. A real `velmod run` (this build's, with bind=127.0.0.1, mdns=off and free
// ports) is filled by the stand-in phone (bench/route_phone.py over tests/e2e/phone.py:
// a real pairing, 5,000 contacts, then the first copy in compressed batches). The made data
// folder is kept in the temporary folder under a name with kVersion and the size, so that
// later runs start from it; each run works on a copy.
//
// Each route's figure stands beside the store call that answers it, made in this process on
// a copy of the same file (the same rows, brought along with every message the phone sends),
// and beside the raw reference: plain SQL, full-text queries included, on the daemon's own
// file through Python's sqlite3 in a process of its own (bench/raw_reference.py). The three
// are timed in turn, which goes first rotating. "Right after a change" is a new message from
// the phone, in a conversation that exists, whose body holds the searched words; nothing is
// removed afterwards. Every figure is min-median-max over three processes (VELMOD_BENCH_ROUNDS),
// each with a daemon of its own, with the machine's load at its start and end; every goal is
// judged on every run.
//
// Goals: the finder per keystroke through the route <= the store call + 2 ms (p50), also
// right after a new message; the message search of a word in half the messages <= 50 ms
// (p50), of a rare word <= 2x the raw query (p50), whose rows are checked to be the route's
// (each shown conversation's newest four of its words' rows), of two words <= 1.5x the raw
// query + 5 ms; the state and the finder (q=jo) beside message searches run back to back
// p50 <= 2x their idle p50; the contacts search right after a message that holds its words <=
// 3x the plain request (GET /api/contacts without a search, also right after one); the
// conversation page p99 <= 5 ms (the bare server, a process of its own, beside it); the
// state p50 within 1/0.7 of the bare server's.
//
// Run: scripts/bench routes (both sizes), or bench_routes --benchmark_filter=routes/100000.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.hpp"
#include "core/text.hpp"
#include "desktop/web/web.hpp"
#include "desktop/web/web_contacts.hpp"
#include "desktop/web/web_list.hpp"
#include "desktop/web/web_thread.hpp"
#include "store/find.hpp"
#include "store/store.hpp"
#include "store/store_search.hpp"
#include "sync/shared.hpp"

namespace fs = std::filesystem;
using velmo_bench::fail;
using velmo_bench::LineReader;
using velmo_core::Store;
using velmo_desktop::web::json;
namespace web = velmo_desktop::web;

namespace {

// The made store's version: a change of what the phone sends makes a new one.
constexpr const char* kVersion = "routes-1";
const std::string kHere = VELMOD_SOURCE_DIR "/bench";
constexpr const char* kPython = "/usr/bin/python3";

int rounds() {
    const char* v = std::getenv("VELMOD_BENCH_ROUNDS");
    return v && std::atoi(v) >= 3 ? std::atoi(v) : 3;
}

// ---- the made store ----

struct Made {
    fs::path dir;  // home/ (the data folder), phone.json (the phone's keys), made.json
    int64_t log = 0, last_ts = 0;
    std::string device;
};

fs::path cache_dir(int messages) {
    return fs::temp_directory_path() / fmt::format("velmod-bench-routes-{}-{}", kVersion, messages);
}

Made read_made(const fs::path& dir) {
    std::ifstream f(dir / "made.json");
    const json j = json::parse(f, nullptr, false);
    if (!j.is_object()) fail("cannot read " + (dir / "made.json").string());
    return Made{dir, j.at("log").get<int64_t>(), j.at("last_ts").get<int64_t>(), j.at("device").get<std::string>()};
}

// The data folder a daemon made from the phone's first copy of `messages` messages, made
// once and kept.
Made made_store(int messages) {
    const fs::path dir = cache_dir(messages);
    if (fs::exists(dir / "made.json")) return read_made(dir);
    const fs::path making = dir.string() + fmt::format(".making.{}", ::getpid());
    fs::remove_all(making);
    fs::create_directories(making);
    std::fprintf(stderr, "bench_routes: the phone fills a daemon with %d messages (once; kept in %s)\n", messages,
                 dir.c_str());
    const auto t0 = std::chrono::steady_clock::now();
    {
        velmo_bench::Daemon d(VELMOD_BIN, making / "home");
        d.start();
        auto phone = velmo_bench::spawn({kPython, kHere + "/route_phone.py", "make", (making / "home").string(),
                                         std::to_string(d.web_port), std::to_string(d.phone_port),
                                         std::to_string(messages), (making / "phone.json").string()},
                                        {}, true);
        LineReader lines(phone.out);
        std::string last;
        while (auto line = lines.next()) last = *line;
        if (velmo_bench::wait_exit(phone.pid) != 0) fail("the phone could not fill the store");
        ::close(phone.out);
        const json made = json::parse(last, nullptr, false);
        if (!made.is_object() || !made.contains("made")) fail("the phone said: " + last);
        if (d.stop() != 0) fail("the daemon did not stop cleanly");
        fs::remove(making / "home" / "config");  // each run writes its own ports
        std::ofstream(making / "made.json") << made.dump() << "\n";
    }
    fs::rename(making, dir);
    std::fprintf(stderr, "bench_routes: made in %.0f s\n", velmo_bench::ms_since(t0) / 1000);
    return read_made(dir);
}

// ---- the helpers of a round ----

// The raw reference process on the daemon's file.
class Raw {
public:
    explicit Raw(const fs::path& db) {
        proc_ = velmo_bench::spawn({kPython, kHere + "/raw_reference.py", db.string()}, {}, true, true);
        lines_ = std::make_unique<LineReader>(proc_.out);
        auto ready = lines_->next();
        if (!ready || ready->find("ready") == std::string::npos) fail("the raw reference did not start");
    }
    ~Raw() {
        ::close(proc_.in);
        velmo_bench::wait_exit(proc_.pid);
        ::close(proc_.out);
    }
    // The query's time in the reference (ms), every row read.
    double time(const std::string& sql, const json& args) { return ask(sql, args, false).at("ms").get<double>(); }
    json values(const std::string& sql, const json& args) { return ask(sql, args, true).at("values"); }

private:
    json ask(const std::string& sql, const json& args, bool values) {
        json q = {{"sql", sql}, {"args", args}};
        if (values) q["values"] = true;
        velmo_bench::write_all(proc_.in, q.dump() + "\n");
        auto line = lines_->next();
        if (!line) fail("the raw reference went away");
        json a = json::parse(*line, nullptr, false);
        if (!a.is_object() || a.contains("error")) fail("the raw reference failed: " + *line + " on " + sql);
        return a;
    }
    velmo_bench::Process proc_;
    std::unique_ptr<LineReader> lines_;
};

std::string address(int c) { return fmt::format("+1555{:07d}", 1000000 + c); }

// Conversations that exist, each with a contact card.
constexpr int kPushInto[] = {17, 342, 1088, 2203, 3391, 4120, 1501, 2917, 3603, 4446};

// The live phone: each new message goes to the daemon through it, and into the store call's
// copy through the same batch apply, so that the two files keep the same rows.
class LivePhone {
public:
    LivePhone(const Made& made, uint16_t phone_port, Store& copy, int messages)
        : device_(made.device), copy_(copy), next_r_(messages + 1), next_ts_(made.last_ts + 1000) {
        proc_ = velmo_bench::spawn({kPython, kHere + "/route_phone.py", "live", std::to_string(phone_port),
                                    (made.dir / "phone.json").string()},
                                   {}, true, true);
        lines_ = std::make_unique<LineReader>(proc_.out);
        auto live = lines_->next();
        if (!live || live->find("live") == std::string::npos) fail("the phone did not get live");
    }
    ~LivePhone() {
        ::close(proc_.in);
        velmo_bench::wait_exit(proc_.pid);
        ::close(proc_.out);
    }

    // A new incoming message in an existing conversation, applied by the daemon (its Ack
    // came) and by the copy.
    void push(const std::string& body) {
        const std::string addr = address(kPushInto[pushed_++ % std::size(kPushInto)]);
        const int64_t r = next_r_++, ts = next_ts_;
        next_ts_ += 1000;
        velmo_bench::write_all(proc_.in, json{{"r", r}, {"addr", addr}, {"body", body}, {"ts", ts}}.dump() + "\n");
        auto acked = lines_->next();
        if (!acked || acked->find("acked") == std::string::npos) fail("the phone's message was not acknowledged");
        velmo_core::sync::SyncMsg m;
        m.r = r;
        m.addrs = {addr};
        m.body = body;
        m.ts = ts;
        m.st = "received";
        m.sub = 1;
        m.ch = "sms";
        std::vector<velmo_core::sync::SyncEv> evs;
        evs.push_back(velmo_core::sync::SyncEv{velmo_core::sync::SyncEv::Up{std::move(m)}});
        if (auto applied = copy_.apply_batch(device_, evs, velmo_sync::now_ms()); !applied)
            fail("the copy could not apply the message: " + applied.error().message);
    }

private:
    std::string device_;
    Store& copy_;
    int64_t next_r_, next_ts_;
    std::size_t pushed_ = 0;
    velmo_bench::Process proc_;
    std::unique_ptr<LineReader> lines_;
};

// Figures of one round, printed as "fig NAME VALUE" for the parent.
void fig(const std::string& name, double value) { std::printf("fig %s %.6f\n", name.c_str(), value); }

// Times of the three ways (and more) of one case.
struct Series {
    std::map<std::string, std::vector<double>> ms;
    void add(const std::string& way, double v) { ms[way].push_back(v); }
    void emit(const std::string& name) const {
        for (const auto& [way, v] : ms) {
            fig(name + "/" + way + "_p50", velmo_bench::pct(v, 0.5));
            fig(name + "/" + way + "_p95", velmo_bench::pct(v, 0.95));
            fig(name + "/" + way + "_p99", velmo_bench::pct(v, 0.99));
            fig(name + "/" + way + "_max", velmo_bench::pct(v, 1.0));
        }
    }
};

template <class F>
double timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return velmo_bench::ms_since(t0);
}

// Runs the timed steps in turn, the first one rotating from call to call.
void in_turn(std::size_t i, const std::vector<std::function<void()>>& steps) {
    for (std::size_t k = 0; k < steps.size(); ++k) steps[(i + k) % steps.size()]();
}

std::string fts_word(const std::string& w) {
    return velmo_core::text::char_count(w) > 1 ? fmt::format("\"{}\"*", w) : fmt::format("\"{}\"", w);
}

// The raw queries.
const char* const kRawFinder =
    "SELECT thread_id FROM (SELECT m.thread_id FROM fts_messages JOIN messages m ON m.id=fts_messages.rowid "
    "WHERE fts_messages MATCH ?1 ORDER BY m.ts DESC LIMIT 2000) UNION "
    "SELECT tm.thread_id FROM thread_members tm LEFT JOIN sync_names n ON n.address_norm=tm.address_norm "
    "WHERE n.name LIKE ?2 OR tm.address_norm LIKE ?2 LIMIT 200";
// The rows of the message search in the conversations it shows (?1, a JSON array of ids):
// each word's newest four matches (equal times by id) in each of them that is neither
// hidden nor deleted.
std::string raw_message_search(std::size_t words) {
    std::string matches;
    for (std::size_t w = 1; w <= words; ++w)
        matches += fmt::format("{}SELECT rowid, {} AS w FROM fts_messages WHERE fts_messages MATCH ?{}",
                               w > 1 ? " UNION ALL " : "", w, w + 1);
    return fmt::format(
        "WITH shown(id) AS (SELECT value FROM json_each(?1)), "
        "hits AS (SELECT m.id, m.thread_id, m.ts, m.direction, m.body, f.w FROM ({}) f "
        "JOIN messages m ON m.id=f.rowid WHERE m.deleted_ts=0 AND m.thread_id IN shown "
        "AND m.thread_id NOT IN (SELECT id FROM threads WHERE hidden=1)) "
        "SELECT id, thread_id, ts FROM (SELECT h.*, row_number() OVER (PARTITION BY h.thread_id, h.w "
        "ORDER BY h.ts DESC, h.id ASC) AS n FROM hits h) WHERE n <= 4",
        matches);
}
const char* const kRawContacts =
    "SELECT c.value FROM sync_pushed p, json_each(p.data) c WHERE p.kind='contacts' AND "
    "(json_extract(c.value,'$.name') LIKE ?1 OR ifnull(json_extract(c.value,'$.company'),'') LIKE ?1)";
const char* const kRawThread =
    "SELECT id,thread_id,direction,status,address_norm,body,ts,read,sub_id,provider_id,channel,fail_reason,starred,"
    "deleted_ts FROM messages WHERE thread_id=?1 AND deleted_ts=0 ORDER BY ts DESC LIMIT 51";
const char* const kRawState = "SELECT count(*), total(unread) FROM threads WHERE hidden=0";

// Each word's match expression, as the search makes it.
json matches_of_words(const std::string& q) {
    json out = json::array();
    for (const auto& w : velmo_core::find::tokenize(q)) out.push_back(fts_word(w));
    return out;
}

void measure(velmo_bench::Daemon& d, const Made& made, const fs::path& dir, int messages);

// One round: a daemon of its own on a copy of the made folder, every case measured.
int round_main(int messages) {
    const Made made = read_made(cache_dir(messages));
    const fs::path dir = fs::temp_directory_path() / fmt::format("velmod-bench-routes-round-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir / "copy");
    fs::copy(made.dir / "home", dir / "home", fs::copy_options::recursive);
    for (const char* suffix : {"", "-wal"})
        if (fs::exists(made.dir / "home" / (std::string("replica.db") + suffix)))
            fs::copy_file(made.dir / "home" / (std::string("replica.db") + suffix),
                          dir / "copy" / (std::string("replica.db") + suffix));
    const auto load0 = velmo_bench::load();
    fig("load/start", load0[0]);

    velmo_bench::Daemon d(VELMOD_BIN, dir / "home");
    fig("start/ready_s", d.start());
    measure(d, made, dir, messages);
    fig("load/end", velmo_bench::load()[0]);
    if (d.stop() != 0) fail("the daemon did not stop cleanly");
    fs::remove_all(dir);
    return 0;
}

// Every case, on the running daemon and a copy of its file.
void measure(velmo_bench::Daemon& d, const Made& made, const fs::path& dir, int messages) {
    const auto opened = std::chrono::steady_clock::now();
    auto opened_store = Store::open(dir / "copy" / "replica.db");
    if (!opened_store) fail("cannot open the copy: " + opened_store.error().message);
    Store store = std::move(opened_store->store);
    fig("start/copy_open_s", velmo_bench::ms_since(opened) / 1000);
    Raw raw(d.home() / "replica.db");
    LivePhone phone(made, d.phone_port, store, messages);
    auto route = [&](const std::string& target) {
        auto a = d.get(target);
        if (a.status != 200) fail(fmt::format("GET {} answered {}", target, a.status));
        return a.body;
    };
    const int64_t now = velmo_sync::now_ms();

    // ---- the finder, keystroke by keystroke ----
    const std::vector<std::string> words = {"john", "smith", "4567", "dinner", "friday"};
    std::vector<std::string> keys;
    for (const auto& w : words)
        for (std::size_t n = 1; n <= w.size(); ++n) keys.push_back(w.substr(0, n));
    auto finder_steps = [&](const std::string& q, Series& s, const std::string& prefix) {
        const std::string target = "/api/threads?q=" + velmo_bench::url_encode(q);
        return std::vector<std::function<void()>>{
            [&, target, prefix] { s.add(prefix + "route", timed([&] { route(target); })); },
            [&, q, prefix] {
                s.add(prefix + "store", timed([&] {
                          if (!store.find_threads(q, 200)) fail("find_threads failed");
                      }));
            },
            [&, q, prefix] {
                s.add(prefix + "raw", raw.time(kRawFinder, json::array({fts_word(q), "%" + q + "%"})));
            }};
    };
    {
        Series cold, warm;
        // The first keystrokes of the process (cold caches) apart; then two passes.
        std::size_t i = 0;
        for (const auto& q : keys) in_turn(i++, finder_steps(q, cold, ""));
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& q : keys) in_turn(i++, finder_steps(q, warm, ""));
        cold.emit("finder_first_pass");
        warm.emit("finder");
    }
    // Each word typed right after a new message that holds it.
    {
        Series after;
        std::size_t i = 0;
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& w : words) {
                phone.push(fmt::format("{} see you at the station", w));
                for (std::size_t n = 1; n <= w.size(); ++n) {
                    const std::string q = w.substr(0, n);
                    in_turn(i++, finder_steps(q, after, n == 1 ? "first_" : ""));
                }
            }
        // Every keystroke counts, the first ones also apart.
        for (const char* way : {"route", "store", "raw"})
            for (double v : after.ms[std::string("first_") + way]) after.add(way, v);
        after.emit("finder_after_message");
    }

    // ---- the message search ----
    const std::vector<std::string> searches = {"weekend", "dinner friday", "zanzibar"};
    // The raw reference's arguments: the conversations the route shows, then each word's
    // match expression.
    auto raw_args = [&](const std::string& q, const json& answer) {
        json ids = json::array();
        for (const auto& t : answer.at("threads")) ids.push_back(t.at("thread_id"));
        json args = json::array({ids.dump()});
        for (const auto& m : matches_of_words(q)) args.push_back(m);
        return args;
    };
    // The route's messages against the reference's rows: each conversation's newest four of
    // its words' rows. Counts the conversations whose messages differ (those shown by their
    // last message alone hold no row of either).
    auto differing = [&](const std::string& q, const json& answer) {
        const json rows = raw.values(raw_message_search(matches_of_words(q).size()), raw_args(q, answer));
        std::map<int64_t, std::vector<std::pair<int64_t, int64_t>>> of_thread;  // (ts, id)
        for (const auto& r : rows) of_thread[r.at(1).get<int64_t>()].emplace_back(r.at(2).get<int64_t>(), r.at(0).get<int64_t>());
        int differ = 0;
        for (const auto& t : answer.at("threads")) {
            std::set<int64_t> shown;
            for (const auto& m : t.at("msgs"))
                if (m.at("id").get<int64_t>() != 0) shown.insert(m.at("id").get<int64_t>());
            auto& v = of_thread[t.at("thread_id").get<int64_t>()];
            std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
            v.erase(std::unique(v.begin(), v.end()), v.end());
            std::set<int64_t> want;
            for (std::size_t k = 0; k < v.size() && k < 4; ++k) want.insert(v[k].second);
            if (want != shown) ++differ;
        }
        return differ;
    };
    auto msearch_steps = [&](const std::string& q, Series& s, const json& args) {
        const std::string target = "/api/msearch?q=" + velmo_bench::url_encode(q);
        return std::vector<std::function<void()>>{
            [&, target] { s.add("route", timed([&] { route(target); })); },
            [&, q] { s.add("store", timed([&] { benchmark::DoNotOptimize(web::msearch_view(store, q, now)); })); },
            [&, q, args] { s.add("raw", raw.time(raw_message_search(matches_of_words(q).size()), args)); }};
    };
    for (const auto& q : searches) {
        Series s, after;
        std::size_t i = 0;
        const json answer = json::parse(route("/api/msearch?q=" + velmo_bench::url_encode(q)));
        const json args = raw_args(q, answer);
        fig("msearch/" + q + "/shown", static_cast<double>(answer.at("threads").size()));
        fig("msearch/" + q + "/differing", differing(q, answer));
        in_turn(i++, msearch_steps(q, s, args));  // first: not counted
        s.ms.clear();
        for (int k = 0; k < 8; ++k) in_turn(i++, msearch_steps(q, s, args));
        s.emit("msearch/" + q);
        for (int k = 0; k < 6; ++k) {
            phone.push(q + " at the station tonight");
            // The new message's conversation may be shown now: the reference follows.
            const json now_shown = json::parse(route("/api/msearch?q=" + velmo_bench::url_encode(q)));
            in_turn(i++, msearch_steps(q, after, raw_args(q, now_shown)));
        }
        after.emit("msearch_after_message/" + q);
    }

    // ---- the state and the finder beside message searches run back to back ----
    {
        Series idle, beside;
        auto others = [&](Series& s, int n) {
            for (int k = 0; k < n; ++k) {
                s.add("state", timed([&] { route("/api/state"); }));
                s.add("finder", timed([&] { route("/api/threads?q=jo"); }));
            }
        };
        others(idle, 5);  // first: not counted
        idle.ms.clear();
        others(idle, 60);
        std::atomic<bool> stop{false};
        std::atomic<int> searched{0};
        std::thread searcher([&] {
            while (!stop) {
                if (d.get("/api/msearch?q=weekend").status != 200) fail("the message search failed");
                ++searched;
            }
        });
        while (searched < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        others(beside, 60);
        stop = true;
        searcher.join();
        for (const char* way : {"state", "finder"}) {
            fig(std::string("beside_msearch/") + way + "/idle_p50", velmo_bench::pct(idle.ms[way], 0.5));
            fig(std::string("beside_msearch/") + way + "/route_p50", velmo_bench::pct(beside.ms[way], 0.5));
            fig(std::string("beside_msearch/") + way + "/route_p95", velmo_bench::pct(beside.ms[way], 0.95));
        }
        fig("beside_msearch/searches", searched);
    }

    // ---- the contacts search ----
    const std::vector<std::string> people = {"john", "smith", "jo", "acme", "dinner"};
    auto contacts_steps = [&](const std::string& q, Series& s, bool write) {
        const std::string target = "/api/contacts?q=" + velmo_bench::url_encode(q);
        auto before = [&phone, q, write] {
            if (write) phone.push(q + " see you soon");
        };
        return std::vector<std::function<void()>>{
            [&, target, before] {
                before();
                s.add("route", timed([&] { route(target); }));
            },
            [&, before] {
                before();
                s.add("plain", timed([&] { route("/api/contacts"); }));
            },
            [&, q, before] {
                before();
                s.add("store", timed([&] {
                          benchmark::DoNotOptimize(
                              web::contacts_view(store, std::nullopt, q, std::nullopt, std::nullopt, "", now));
                      }));
            },
            [&, q, before] {
                before();
                s.add("raw", raw.time(kRawContacts, json::array({"%" + q + "%"})));
            }};
    };
    for (const auto& q : people) {
        Series s, after;
        std::size_t i = 0;
        in_turn(i++, contacts_steps(q, s, false));
        s.ms.clear();
        for (int k = 0; k < 8; ++k) in_turn(i++, contacts_steps(q, s, false));
        s.emit("contacts/" + q);
        for (int k = 0; k < 6; ++k) in_turn(i++, contacts_steps(q, after, true));
        after.emit("contacts_after_message/" + q);
    }

    // ---- the conversation page and the state, beside the bare server ----
    {
        const json ids = raw.values("SELECT id FROM threads WHERE hidden=0 ORDER BY last_ts DESC LIMIT 20", json::array());
        std::vector<int64_t> threads;
        for (const auto& row : ids) threads.push_back(row.at(0).get<int64_t>());
        const std::string state_text = route("/api/state");
        const std::string page = route(fmt::format("/api/thread?id={}&limit=50", threads.at(0)));
        velmo_bench::BareServer bare(page.size(), state_text.size());
        Series s, state;
        for (std::size_t i = 0; i < 400; ++i) {
            const int64_t id = threads[i % threads.size()];
            const std::string target = fmt::format("/api/thread?id={}&limit=50", id);
            in_turn(i, {[&] { s.add("route", timed([&] { route(target); })); },
                        [&] { s.add("store", timed([&] { benchmark::DoNotOptimize(web::thread_view(store, id, 50)); })); },
                        [&] { s.add("raw", raw.time(kRawThread, json::array({id}))); },
                        [&] {
                            s.add("bare", timed([&] {
                                      if (velmo_bench::page_get(bare.port, d.token, "/thread").status != 200)
                                          fail("the bare server did not answer");
                                  }));
                        }});
            in_turn(i, {[&] { state.add("route", timed([&] { route("/api/state"); })); },
                        [&] {
                            state.add("store", timed([&] {
                                          benchmark::DoNotOptimize(velmo_core::store::state_facts(store));
                                      }));
                        },
                        [&] { state.add("raw", raw.time(kRawState, json::array())); },
                        [&] {
                            state.add("bare", timed([&] {
                                          if (velmo_bench::page_get(bare.port, d.token, "/state").status != 200)
                                              fail("the bare server did not answer");
                                      }));
                        }});
        }
        s.emit("thread");
        state.emit("state");
    }
}

// ---- the parent: rounds in processes of their own, figures and goals ----

using Figures = std::map<std::string, double>;

std::vector<Figures> run_rounds(int messages, int n) {
    std::vector<Figures> out;
    for (int r = 0; r < n; ++r) {
        auto child = velmo_bench::spawn({"/proc/self/exe", "--round", std::to_string(messages)}, {}, true);
        LineReader lines(child.out);
        Figures f;
        while (auto line = lines.next()) {
            if (line->rfind("fig ", 0) != 0) {
                std::printf("%s\n", line->c_str());
                continue;
            }
            const auto space = line->rfind(' ');
            f[line->substr(4, space - 4)] = std::stod(line->substr(space + 1));
        }
        ::close(child.out);
        if (velmo_bench::wait_exit(child.pid) != 0) fail(fmt::format("round {} failed", r + 1));
        out.push_back(std::move(f));
    }
    return out;
}

velmo_bench::Spread of(const std::vector<Figures>& runs, const std::string& name) {
    std::vector<double> v;
    for (const auto& f : runs)
        if (auto it = f.find(name); it != f.end()) v.push_back(it->second);
    return velmo_bench::spread(v);
}

struct Goal {
    std::string what;   // what is judged
    std::string name;   // the route's figure
    std::string rule;   // the goal in words
    std::function<double(const Figures&)> limit;
};

void BM_Routes(benchmark::State& state) {
    const int messages = static_cast<int>(state.range(0));
    const Made made = made_store(messages);
    (void)made;
    std::vector<Figures> runs;
    for (auto _ : state) runs = run_rounds(messages, rounds());
    const std::string loads = fmt::format("load {} at the starts, {} at the ends (on {} cores: {})",
                                          velmo_bench::show(of(runs, "load/start"), "{:.1f}"),
                                          velmo_bench::show(of(runs, "load/end"), "{:.1f}"), velmo_bench::core_count(),
                                          velmo_bench::cores());
    std::printf("\nbench_routes: %d messages, a store the daemon made; min-median-max over %zu processes; %s\n", messages,
                runs.size(), loads.c_str());
    std::printf("bench_routes: start to the ready line %s s; the copy opened in %s s\n",
                velmo_bench::show(of(runs, "start/ready_s")).c_str(), velmo_bench::show(of(runs, "start/copy_open_s")).c_str());
    // Every case: the route beside the store call and the raw reference (and the others).
    std::vector<std::string> cases;
    for (const auto& [name, value] : runs.front()) {
        const auto slash = name.rfind('/');
        const std::string c = name.substr(0, slash);
        if (c == "load" || c == "start" || std::find(cases.begin(), cases.end(), c) != cases.end()) continue;
        cases.push_back(c);
    }
    for (const auto& c : cases) {
        std::string line;
        for (const char* way : {"route", "plain", "store", "raw", "bare", "first_route", "first_store", "first_raw"}) {
            const std::string p50 = c + "/" + way + "_p50";
            if (!runs.front().count(p50)) continue;
            line += fmt::format("; {} p50 {} p95 {} ms", way, velmo_bench::show(of(runs, p50)),
                                velmo_bench::show(of(runs, c + "/" + way + "_p95")));
        }
        std::printf("bench_routes: %-34s%s\n", c.c_str(), line.c_str());
    }

    for (const std::string q : {"weekend", "dinner friday", "zanzibar"})
        std::printf("bench_routes: message search \"%s\": %s conversations shown, %s of them with messages other than "
                    "the raw reference's rows\n",
                    q.c_str(), velmo_bench::show(of(runs, "msearch/" + q + "/shown"), "{:.0f}").c_str(),
                    velmo_bench::show(of(runs, "msearch/" + q + "/differing"), "{:.0f}").c_str());
    for (const std::string way : {"state", "finder"})
        std::printf("bench_routes: %s idle p50 %s ms; beside message searches run back to back p50 %s p95 %s ms "
                    "(%s searches in the time)\n",
                    way.c_str(), velmo_bench::show(of(runs, "beside_msearch/" + way + "/idle_p50")).c_str(),
                    velmo_bench::show(of(runs, "beside_msearch/" + way + "/route_p50")).c_str(),
                    velmo_bench::show(of(runs, "beside_msearch/" + way + "/route_p95")).c_str(),
                    velmo_bench::show(of(runs, "beside_msearch/searches"), "{:.0f}").c_str());

    // The goals, judged on the medians over the processes, each process's verdict counted.
    std::vector<Goal> goals;
    goals.push_back({"finder per keystroke", "finder/route_p50", "<= the store call's p50 + 2 ms",
                     [](const Figures& f) { return f.at("finder/store_p50") + 2; }});
    goals.push_back({"finder right after a new message", "finder_after_message/route_p50",
                     "<= the store call's p50 + 2 ms",
                     [](const Figures& f) { return f.at("finder_after_message/store_p50") + 2; }});
    goals.push_back({"finder, first key after a new message", "finder_after_message/first_route_p50",
                     "<= the store call's first key p50 + 2 ms",
                     [](const Figures& f) { return f.at("finder_after_message/first_store_p50") + 2; }});
    for (const std::string kind : {"msearch", "msearch_after_message"}) {
        const std::string after = kind == "msearch" ? "" : " right after a message";
        goals.push_back({"message search \"weekend\" (a word in half the messages)" + after,
                         kind + "/weekend/route_p50", "<= 50 ms", [](const Figures&) { return 50.0; }});
        goals.push_back({"message search \"zanzibar\"" + after, kind + "/zanzibar/route_p50",
                         "<= 2x the raw query's p50 (the same rows)",
                         [kind](const Figures& f) { return 2 * f.at(kind + "/zanzibar/raw_p50"); }});
        goals.push_back({"message search \"dinner friday\"" + after, kind + "/dinner friday/route_p50",
                         "<= 1.5x the raw query's p50 + 5 ms",
                         [kind](const Figures& f) { return 1.5 * f.at(kind + "/dinner friday/raw_p50") + 5; }});
    }
    for (const std::string way : {"state", "finder"})
        goals.push_back({fmt::format("{} beside message searches run back to back", way == "state" ? "GET /api/state" : "the finder (q=jo)"),
                         "beside_msearch/" + way + "/route_p50", "<= 2x its idle p50",
                         [way](const Figures& f) { return 2 * f.at("beside_msearch/" + way + "/idle_p50"); }});
    for (const std::string q : {"john", "smith", "jo", "acme", "dinner"}) {
        goals.push_back({fmt::format("contacts search \"{}\"", q), "contacts/" + q + "/route_p50",
                         "<= 3x the plain request's p50",
                         [q](const Figures& f) { return 3 * f.at("contacts/" + q + "/plain_p50"); }});
        goals.push_back({fmt::format("contacts search \"{}\" right after a message holding it", q),
                         "contacts_after_message/" + q + "/route_p50",
                         "<= 3x the plain request's p50, also right after one",
                         [q](const Figures& f) { return 3 * f.at("contacts_after_message/" + q + "/plain_p50"); }});
    }
    goals.push_back({"conversation page p99", "thread/route_p99", "<= 5 ms (the bare server's p99 beside it)",
                     [](const Figures&) { return 5.0; }});
    goals.push_back({"state p50", "state/route_p50", "<= the bare server's p50 / 0.7",
                     [](const Figures& f) { return f.at("state/bare_p50") / 0.7; }});
    int missed = 0;
    for (const Goal& g : goals) {
        std::vector<double> limits;
        int met = 0;
        for (const auto& f : runs) {
            limits.push_back(g.limit(f));
            if (f.at(g.name) <= limits.back()) ++met;
        }
        const auto v = of(runs, g.name);
        const auto lim = velmo_bench::spread(limits);
        const bool ok = v.median <= lim.median;
        if (!ok) ++missed;
        std::printf("bench_routes: goal %s: route %s ms, goal %s = %s ms: %s (met in %d of %zu processes)\n",
                    g.what.c_str(), velmo_bench::show(v).c_str(), g.rule.c_str(), velmo_bench::show(lim).c_str(),
                    ok ? "met" : "MISSED", met, runs.size());
    }
    std::printf("bench_routes: %d messages: %d of %zu goals missed; %s\n", messages, missed, goals.size(), loads.c_str());
    state.counters["goals_missed"] = missed;
    state.counters["msearch_weekend_route_ms"] = of(runs, "msearch/weekend/route_p50").median;
    state.counters["finder_route_ms"] = of(runs, "finder/route_p50").median;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--bare-server")
        return velmo_bench::bare_server_main(std::stoul(argv[2]), std::stoul(argv[3]));
    if (argc >= 3 && std::string(argv[1]) == "--round") return round_main(std::atoi(argv[2]));
    // 100,000 and 1,000,000 messages; VELMOD_BENCH_MESSAGES names one other size instead.
    auto* bm = benchmark::RegisterBenchmark("routes", BM_Routes)->Iterations(1)->Unit(benchmark::kSecond);
    if (const char* v = std::getenv("VELMOD_BENCH_MESSAGES"); v && std::atoi(v) > 0) bm->Arg(std::atoi(v));
    else bm->Arg(100'000)->Arg(1'000'000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
