// The read views on a store of 200,000 messages and 5,000 pushed contacts, through the real
// page server (a new connection per request, the page key in X-Token): GET /api/thread at
// limit 50 and 20,000, and GET /api/contacts with a query. Each figure is the median and
// 99th percentile latency at the client, with the store lock's hold time beside it (the
// same view built under the lock in the same iteration), and the plain query that reads
// the same rows measured in the same run (vs_ref is the ratio). The goal of the 50-message
// page is a 99th percentile of 5 ms (vs_goal_5ms below 1 meets it), judged on every run,
// beside a bare cpp-httplib server: a process of its own (this program with --bare-server),
// so that the load of the page server's process weighs on it no more than on any other
// process; the two are asked in turn, and GET /api/state is measured against it at 1, 4
// and 6 clients. The process's first requests are reported apart and left out of the
// percentiles, and the request path is timed in its parts (front door, gates, lock, view,
// reply). The same routes on a store the daemon made itself, through a daemon process, are
// in bench/routes.cpp.
//
// The database is built once and kept in the temporary folder; later runs reuse it.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include <httplib.h>
#include <sys/socket.h>

#include "bench/bench_daemon.hpp"
#include "bench/bench_store.hpp"
#include "desktop/app.hpp"
#include "desktop/web/web.hpp"
#include "desktop/web/web_contacts.hpp"
#include "desktop/web/web_thread.hpp"
#include "store/store.hpp"
#include "sync/noise.hpp"
#include "sync/shared.hpp"

using velmo_core::SharedStore;
using velmo_core::Store;
using velmo_desktop::web::json;
namespace web = velmo_desktop::web;
namespace fs = std::filesystem;

namespace {

constexpr int kMessages = 200'000;
constexpr int kThreads = 2'000;
constexpr int kBigThreadMessages = 25'000;  // conversation 1, for the 20,000-message page
constexpr int kContacts = 5'000;
constexpr const char* kDevice = "a1a1a1a1a1a1a1a1";
constexpr const char* kVersion = "views-bench-1";
constexpr int64_t kT0 = 1'700'000'000'000;
constexpr double kGoalMs = 5.0;

const char* const kFirst[] = {"John", "Joanna", "Mary", "Anna", "Peter", "Paul", "Lucy", "Mark", "Sarah", "David",
                              "Emma", "James", "Olivia", "Liam", "Noah", "Ava", "Mia", "Ethan", "Chloe", "Jack"};
const char* const kLast[] = {"Smith", "Jones", "Brown", "Taylor", "Wilson", "Davies", "Evans", "Thomas", "Roberts",
                             "Walker", "Wright", "Green", "Hall", "Wood", "Harris", "Lewis", "Martin", "Clarke"};
const char* const kWords[] = {"hello", "see", "you", "soon", "later", "call", "me", "when", "home", "thanks",
                              "ok", "sure", "where", "are", "now", "running", "late", "traffic", "love", "lunch"};

fs::path db_path() { return fs::temp_directory_path() / "velmod-bench-views" / "replica.db"; }

// The value of a step that must work; the program stops on a failure.
template <class T>
T must(velmo_core::Result<T> r) {
    if (!r) velmo_bench::check(velmo_core::Status(r.error()));
    return std::move(*r);
}

std::string member(int t) { return fmt::format("+1 555 {:03} {:04}", t / 100, t % 10000); }
std::string member_norm(int t) { return fmt::format("+1555{:03}{:04}", t / 100, t % 10000); }

void build(Store& s) {
    std::fprintf(stderr, "bench_views: building %d messages and %d contacts (once)...\n", kMessages, kContacts);
    std::mt19937_64 rng(7);
    velmo_bench::check(s.db.exec("PRAGMA cache_size=-262144; PRAGMA synchronous=OFF"));
    velmo_bench::check(s.save_peer(kDevice, "Phone", std::string(64, 'a'), 1));
    velmo_bench::check(s.db.exec("BEGIN"));
    {
        auto th = must(s.db.prepare("INSERT INTO threads(id,key,title,last_ts,last_snippet) VALUES(?1,?2,'',?3,'hi')"));
        auto mem = must(s.db.prepare("INSERT INTO thread_members(thread_id,address_norm,address_raw) VALUES(?1,?2,?3)"));
        auto nm = must(s.db.prepare("INSERT OR REPLACE INTO sync_names(address_norm,name) VALUES(?1,?2)"));
        for (int t = 1; t <= kThreads; ++t) {
            th.reset();
            th.bind_all(t, member_norm(t), kT0 + int64_t{t} * 1000);
            velmo_bench::check(th.run());
            mem.reset();
            mem.bind_all(t, member_norm(t), member(t));
            velmo_bench::check(mem.run());
            nm.reset();
            nm.bind_all(member_norm(t), fmt::format("{} {}", kFirst[t % 20], kLast[t % 18]));
            velmo_bench::check(nm.run());
        }
    }
    auto ins = must(s.db.prepare(
        "INSERT INTO messages(thread_id,direction,status,address_norm,body,ts,read,dedupe_hash,parts,plus_id,reply_to,"
        "provider_kind,provider_id) VALUES(?1,?2,?3,?4,?5,?6,1,?7,?8,?9,?10,?11,?12)"));
    auto react = must(s.db.prepare("INSERT OR IGNORE INTO reactions(message_id,from_addr,emoji,ts) VALUES(?1,?2,?3,?4)"));
    auto cmd = must(s.db.prepare("INSERT INTO sync_commands(id,device,message_id,state,ts) VALUES(?1,?2,?3,'waiting',?4)"));
    for (int i = 1; i <= kMessages; ++i) {
        const int t = i <= kBigThreadMessages ? 1 : 2 + (i % (kThreads - 1));
        std::string body;
        for (int k = 0, n = 3 + static_cast<int>(rng() % 10); k < n; ++k) {
            if (!body.empty()) body.push_back(' ');
            body += kWords[rng() % std::size(kWords)];
        }
        if (rng() % 300 == 0) body += " dinner";
        const bool out = rng() % 3 == 0;
        const bool queued = out && rng() % 50 == 0;
        const bool has_plus = rng() % 10 == 0;
        ins.reset();
        ins.bind(1, t).bind(2, out ? 1 : 0).bind(3, queued ? "queued" : out ? "sent" : "received").bind(4, member_norm(t));
        ins.bind(5, body).bind(6, kT0 + int64_t{i} * 1000).bind(7, i).bind(8, rng() % 40 == 0 ? 3 : 1);
        ins.bind(9, has_plus ? std::optional<std::string>(fmt::format("p{}", i)) : std::nullopt);
        ins.bind(10, has_plus && i > 20 ? std::optional<std::string>(fmt::format("p{}", i - 10 - i % 10)) : std::nullopt);
        ins.bind(11, out ? "desktop" : fmt::format("phone:{}", kDevice));
        ins.bind(12, out ? std::optional<int64_t>() : std::optional<int64_t>(i));
        velmo_bench::check(ins.run());
        if (rng() % 20 == 0) {
            for (int r = 0, n = 1 + static_cast<int>(rng() % 3); r < n; ++r) {
                react.reset();
                react.bind_all(i, member_norm(r + 1), r % 2 ? "\U0001F44D" : "\u2764\uFE0F", kT0 + int64_t{i} * 1000 + r);
                velmo_bench::check(react.run());
            }
        }
        if (queued) {
            cmd.reset();
            cmd.bind_all(fmt::format("c{}", i), kDevice, i, kT0 + int64_t{i} * 1000);
            velmo_bench::check(cmd.run());
        }
    }
    velmo_bench::check(s.db.exec("COMMIT"));

    json contacts = json::array();
    for (int c = 0; c < kContacts; ++c) {
        json card = {{"name", fmt::format("{} {}", kFirst[(c * 7) % 20], kLast[(c * 11) % 18])},
                     {"phones", json::array({member(1 + c % kThreads)})},
                     {"rows", 3}};
        if (c % 3 == 0) card["emails"] = json::array({fmt::format("person{}@example.org", c)});
        if (c % 17 == 0) card["company"] = "Acme Ltd";
        contacts.push_back(std::move(card));
    }
    velmo_bench::check(s.put_pushed(kDevice, "contacts", contacts.dump(), kT0));
    velmo_bench::check(s.ensure_fts());
    velmo_bench::check(s.set_setting("fts_synced_v2", "1"));
    velmo_bench::check(s.set_setting("bench_version", kVersion));
    velmo_bench::check(s.db.exec("PRAGMA synchronous=NORMAL; PRAGMA wal_checkpoint(TRUNCATE); ANALYZE"));
}

std::shared_ptr<SharedStore> the_store() {
    static std::shared_ptr<SharedStore> shared = [] {
        fs::create_directories(db_path().parent_path());
        Store st = must(Store::open(db_path())).store;
        auto v = must(st.get_setting("bench_version"));
        if (!v || *v != kVersion) {
            st.db.close();
            for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path().string() + suffix);
            st = must(Store::open(db_path())).store;
            build(st);
        }
        return std::make_shared<SharedStore>(std::move(st));
    }();
    return shared;
}

// The daemon's page server over the benchmark's store, the identity key open.
struct PageServer {
    std::shared_ptr<velmo_desktop::AppState> app = std::make_shared<velmo_desktop::AppState>();
    std::shared_ptr<web::PageServer> server;
    std::thread thread;
    uint16_t port = 0;

    PageServer() {
        app->config.home = db_path().parent_path();
        app->config.name = "Bench";
        app->config.port = 47821;
        app->config.advertise = {"127.0.0.1"};
        app->config.mdns = false;
        app->web_token = std::string(64, 'k');
        app->store = the_store();
        velmo_desktop::app::start_workers(app, must(velmo_sync::noise::generate_keypair()));
        server = must(web::bind_page_server(0));
        port = web::bound_port(*server);
        app->config.web_port = port;
        thread = std::thread(web::serve, server, app);
    }
    ~PageServer() {
        web::stop(*server);
        thread.join();
    }

    // One GET on a new connection, as the page sends it; the body of a 200 answer.
    std::string get(const std::string& target) {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(false);
        client.set_read_timeout(60, 0);
        const httplib::Headers headers = {{"X-Token", app->web_token}, {"X-Velmod", "1"},
                                          {"Host", "127.0.0.1:" + std::to_string(port)}};
        auto res = client.Get(target, headers);
        if (!res || res->status != 200) {
            std::fprintf(stderr, "bench_views: %s failed\n", target.c_str());
            std::exit(1);
        }
        return std::move(res->body);
    }
};

PageServer& page_server() {
    static PageServer* s = new PageServer();
    return *s;
}

// The reference, in a process of its own: cpp-httplib as the page server configures it,
// answering fixed bodies of the daemon's sizes with no work at all. What the daemon costs
// more is its own request path. Made by main once the sizes are known.
velmo_bench::BareServer* the_bare_server = nullptr;

velmo_bench::BareServer& bare_server() { return *the_bare_server; }

// One GET on a new connection to a port, as the page sends it; false unless a 200 came.
bool get_on(uint16_t port, const std::string& target, const std::string& token, std::size_t* bytes = nullptr) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(false);
    client.set_read_timeout(60, 0);
    const httplib::Headers headers = {{"X-Token", token}, {"X-Velmod", "1"}, {"Host", "127.0.0.1:" + std::to_string(port)}};
    auto res = client.Get(target, headers);
    if (bytes && res) *bytes = res->body.size();
    return res && res->status == 200;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The process's first requests to each server, which meet cold code, a cold heap and the
// first page of the store: left out of the percentiles and reported apart.
constexpr int kColdRequests = 20;

void cold_requests(const std::string& target) {
    PageServer& page = page_server();
    velmo_bench::BareServer& bare = bare_server();
    std::vector<double> daemon, ref;
    for (int i = 0; i < kColdRequests; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        (void)page.get(target);
        daemon.push_back(ms_since(t0));
        t0 = std::chrono::steady_clock::now();
        if (!get_on(bare.port, "/thread", page.app->web_token)) std::exit(1);
        ref.push_back(ms_since(t0));
    }
    std::printf("bench_views: the first %d requests (apart, not in the percentiles): daemon first %.2f ms, max %.2f ms; "
                "bare server first %.2f ms, max %.2f ms\n",
                kColdRequests, daemon.front(), pct(daemon, 1), ref.front(), pct(ref, 1));
}

// A GET of the page's API as the page sends it, with the page key.
web::HttpRequest page_get(const PageServer& page, std::string target) {
    web::HttpRequest req;
    req.method = "GET";
    req.target = std::move(target);
    req.headers = {{"Host", "127.0.0.1:" + std::to_string(page.port)}, {"X-Token", page.app->web_token}, {"X-Velmod", "1"}};
    return req;
}

// The request path of GET /api/thread limit 50 in parts, in this process without HTTP: the
// front door, serving the admitted request whole, and of that the wait for the store lock,
// the view under it and the reply's JSON text; the gates and the routing are the rest.
void path_parts(benchmark::State& state) {
    PageServer& page = page_server();
    velmo_desktop::AppState& app = *page.app;
    const web::HttpRequest req = page_get(page, "/api/thread?id=1&limit=50");
    std::vector<double> door, whole, lock, view, reply;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto verdict = web::front_door(app, req);
        door.push_back(ms_since(t0));
        t0 = std::chrono::steady_clock::now();
        auto answer = web::serve_admitted(app, req, std::get<web::Admitted>(verdict));
        whole.push_back(ms_since(t0));
        benchmark::DoNotOptimize(answer);
        t0 = std::chrono::steady_clock::now();
        auto store = app.lock_store();
        lock.push_back(ms_since(t0));
        t0 = std::chrono::steady_clock::now();
        json v = web::thread_view(*store, 1, 50);
        view.push_back(ms_since(t0));
        t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(web::answer_of(web::ApiReply::ok(std::move(v))));
        reply.push_back(ms_since(t0));
    }
    auto line = [&](const char* what, const std::vector<double>& v) {
        state.counters[fmt::format("{}_p50_ms", what)] = pct(v, 0.5);
        state.counters[fmt::format("{}_p99_ms", what)] = pct(v, 0.99);
        std::printf("bench_views: path part %-10s p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", what, pct(v, 0.5), pct(v, 0.99),
                    pct(v, 1));
    };
    line("front_door", door);
    line("serve", whole);
    line("lock", lock);
    line("view", view);
    line("reply", reply);
    // The gates and the routing: what serving costs beyond the wait, the view and the reply.
    const double gates = std::max(0.0, pct(whole, 0.5) - pct(lock, 0.5) - pct(view, 0.5) - pct(reply, 0.5));
    state.counters["gates_p50_ms"] = gates;
    std::printf("bench_views: path part gates      p50 %.3f ms (serve less lock, view and reply)\n", gates);
}

// The request path of GET /api/state in parts, in this process without HTTP: serving the
// admitted request whole; of that the store's facts (the change check when nothing
// changed) and the document's text as kept while nothing changed; and beside them the
// document built afresh with its JSON text, what every request cost before it was kept.
void state_path_parts(benchmark::State& state) {
    PageServer& page = page_server();
    velmo_desktop::AppState& app = *page.app;
    const web::HttpRequest req = page_get(page, "/api/state");
    const auto link = app.link_server();
    std::vector<double> whole, facts, text, fresh;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto verdict = web::front_door(app, req);
        auto answer = web::serve_admitted(app, req, std::get<web::Admitted>(verdict));
        whole.push_back(ms_since(t0) * 1000);
        benchmark::DoNotOptimize(answer);
        t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(velmo_core::store::state_facts(*app.lock_store()));
        facts.push_back(ms_since(t0) * 1000);
        t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(web::state_text(app, link, false, false));
        text.push_back(ms_since(t0) * 1000);
        t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(web::dump(web::state_json(app, link, false, false)));
        fresh.push_back(ms_since(t0) * 1000);
    }
    auto line = [&](const char* what, const std::vector<double>& v) {
        state.counters[fmt::format("{}_p50_us", what)] = pct(v, 0.5);
        std::printf("bench_views: GET /api/state path part %-6s p50 %.1f us, p99 %.1f us\n", what, pct(v, 0.5),
                    pct(v, 0.99));
    };
    line("serve", whole);
    line("facts", facts);
    line("text", text);
    line("fresh", fresh);
}

// GET /api/thread limit 50 through the page server and the same answer's size from the
// bare server, the two alternating request by request (which goes first alternates too).
void thread_beside_bare(benchmark::State& state) {
    PageServer& page = page_server();
    velmo_bench::BareServer& bare = bare_server();
    const std::string target = "/api/thread?id=1&limit=50";
    std::vector<double> daemon, ref;
    bool daemon_first = true;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const bool to_daemon = (k == 0) == daemon_first;
            auto t0 = std::chrono::steady_clock::now();
            if (to_daemon) {
                (void)page.get(target);
                daemon.push_back(ms_since(t0));
            } else {
                if (!get_on(bare.port, "/thread", page.app->web_token)) std::exit(1);
                ref.push_back(ms_since(t0));
            }
        }
        daemon_first = !daemon_first;
    }
    const double p99 = pct(daemon, 0.99), ref99 = pct(ref, 0.99);
    state.counters["p50_ms"] = pct(daemon, 0.5);
    state.counters["p99_ms"] = p99;
    state.counters["bare_p50_ms"] = pct(ref, 0.5);
    state.counters["bare_p99_ms"] = ref99;
    state.counters["vs_goal_5ms"] = p99 / kGoalMs;
    const auto load = velmo_bench::load();
    std::printf("bench_views: goal 5, GET /api/thread limit 50: p50 %.2f ms, p99 %.2f ms, max %.2f ms; the bare server "
                "(a process of its own) p50 %.2f ms, p99 %.2f ms, max %.2f ms (p50 difference %.2f ms); load %.1f; goal "
                "p99 <= 5 ms: %s\n",
                pct(daemon, 0.5), p99, pct(daemon, 1), pct(ref, 0.5), ref99, pct(ref, 1), pct(daemon, 0.5) - pct(ref, 0.5),
                load[0], p99 <= kGoalMs ? "met" : "missed");
}

// GET /api/state by `clients` clients at once, a new connection per request: requests per
// second from the page server against the bare server, in slices that alternate between the
// two within the window, so that a change in the machine's load falls on both alike.
void state_beside_bare(benchmark::State& state, int clients) {
    PageServer& page = page_server();
    velmo_bench::BareServer& bare = bare_server();
    constexpr auto kSlice = std::chrono::milliseconds(50);
    constexpr int kPairs = 20;  // a daemon slice and a bare one, in turn, which first alternating
    std::vector<double> ratios;
    uint64_t daemon_n = 0, ref_n = 0;
    double daemon_s = 0, ref_s = 0;
    auto slice = [&](bool to_daemon) {
        std::atomic<uint64_t> done{0};
        const auto t0 = std::chrono::steady_clock::now();
        const auto until = t0 + kSlice;
        std::vector<std::thread> pool;
        for (int c = 0; c < clients; ++c) {
            pool.emplace_back([&] {
                while (std::chrono::steady_clock::now() < until) {
                    bool ok = to_daemon ? get_on(page.port, "/api/state", page.app->web_token)
                                        : get_on(bare.port, "/state", page.app->web_token);
                    if (!ok) std::exit(1);
                    done.fetch_add(1);
                }
            });
        }
        for (auto& t : pool) t.join();
        const double s = ms_since(t0) / 1000;
        (to_daemon ? daemon_n : ref_n) += done.load();
        (to_daemon ? daemon_s : ref_s) += s;
        return static_cast<double>(done.load()) / s;
    };
    for (auto _ : state) {
        for (int pair = 0; pair < kPairs; ++pair) {
            double d, r;
            if (pair % 2 == 0) {
                d = slice(true);
                r = slice(false);
            } else {
                r = slice(false);
                d = slice(true);
            }
            ratios.push_back(d / r);
        }
    }
    // The median of the paired ratios: a burst of load on the machine spoils one pair, not the figure.
    const double daemon_rate = static_cast<double>(daemon_n) / daemon_s, ref_rate = static_cast<double>(ref_n) / ref_s;
    const double ratio = pct(ratios, 0.5);
    std::printf("bench_views: goal 5, GET /api/state at %d client%s: %.0f/s against the bare server's %.0f/s; "
                "median of %zu paired slices %.2fx (goal >= 0.70x: %s)\n",
                clients, clients == 1 ? "" : "s", daemon_rate, ref_rate, ratios.size(), ratio, ratio >= 0.7 ? "met" : "missed");
}

// One request through the page server (the latency), the same view built under the store
// lock (the hold time), and the reference query under the lock.
template <class View, class Ref>
void run_case(benchmark::State& state, const std::string& target, View view, Ref ref, bool with_goal) {
    PageServer& page = page_server();
    std::vector<double> total, hold, refs;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::string body = page.get(target);
        total.push_back(ms_since(t0));
        bytes = body.size();

        {
            auto store = page.app->lock_store();
            auto h0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(view(*store));
            hold.push_back(ms_since(h0));
        }
        auto r0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ref(*page.app->lock_store()));
        refs.push_back(ms_since(r0));
    }
    state.counters["p50_ms"] = pct(total, 0.5);
    state.counters["p99_ms"] = pct(total, 0.99);
    state.counters["hold_p50_ms"] = pct(hold, 0.5);
    state.counters["hold_p99_ms"] = pct(hold, 0.99);
    state.counters["ref_p50_ms"] = pct(refs, 0.5);
    state.counters["vs_ref"] = pct(total, 0.5) / std::max(pct(refs, 0.5), 1e-6);
    if (with_goal) state.counters["vs_goal_5ms"] = pct(total, 0.99) / kGoalMs;
    state.counters["bytes"] = static_cast<double>(bytes);
    std::printf("bench_views: GET %s: p50 %.2f ms, p99 %.2f ms%s; store lock held p50 %.2f ms, p99 %.2f ms; "
                "reference query p50 %.2f ms\n",
                target.c_str(), pct(total, 0.5), pct(total, 0.99),
                with_goal ? (pct(total, 0.99) <= kGoalMs ? " (goal p99 <= 5 ms: met)" : " (goal p99 <= 5 ms: missed)") : "",
                pct(hold, 0.5), pct(hold, 0.99), pct(refs, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--bare-server")
        return velmo_bench::bare_server_main(std::stoul(argv[2]), std::stoul(argv[3]));
    PageServer& page = page_server();
    // The bare server answers bodies of the daemon's sizes; the first daemon requests of the
    // process are the cold ones, kept out of every percentile below.
    const std::size_t thread_bytes = page.get("/api/thread?id=1&limit=50").size();
    const std::size_t state_bytes = page.get("/api/state").size();
    the_bare_server = new velmo_bench::BareServer(thread_bytes, state_bytes);
    cold_requests("/api/thread?id=1&limit=50");
    benchmark::RegisterBenchmark("request path parts, /api/thread limit=50", path_parts)
        ->Iterations(400)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("GET /api/thread limit=50 beside a bare server", thread_beside_bare)
        ->Iterations(400)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("request path parts, /api/state", state_path_parts)
        ->Iterations(2000)
        ->Unit(benchmark::kMillisecond);
    for (int clients : {1, 4, 6}) {
        benchmark::RegisterBenchmark(fmt::format("GET /api/state beside a bare server, clients={}", clients).c_str(),
                                     [clients](benchmark::State& st) { state_beside_bare(st, clients); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    for (uint32_t limit : {20000u}) {
        benchmark::RegisterBenchmark(fmt::format("GET /api/thread limit={}", limit).c_str(), [limit](benchmark::State& st) {
            run_case(
                st, fmt::format("/api/thread?id=1&limit={}", limit),
                [&](Store& s) { return web::thread_view(s, 1, limit); },
                [&](Store& s) { return must(s.thread_messages(1, limit + 1)).size(); }, limit == 50);
        })->Iterations(limit == 50 ? 400 : 20)->Unit(benchmark::kMillisecond);
    }
    for (const char* q : {"dinner", "anna"}) {
        benchmark::RegisterBenchmark(fmt::format("GET /api/contacts q={}", q).c_str(), [q](benchmark::State& st) {
            run_case(
                st, fmt::format("/api/contacts?q={}", q),
                [&](Store& s) {
                    return web::contacts_view(s, std::nullopt, q, std::nullopt, std::nullopt, "", velmo_sync::now_ms());
                },
                // The plain list of the same snapshot, with the same cached records.
                [&](Store& s) {
                    return web::contacts_view(s, std::nullopt, "", std::nullopt, std::nullopt, "", kT0).size();
                },
                false);
        })->Iterations(30)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
