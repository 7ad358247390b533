// The page server under load, each figure beside its reference in the same run:
//
// - GET /api/state requests per second with 1, 4 and 6 clients (a new connection per
//   request, as every client does with keep-alive off), beside a bare cpp-httplib server
//   configured the same way (6 workers, one request per connection, exclusive bind,
//   TCP_NODELAY) answering a fixed JSON body of the same size. Goal: at least half.
// - The time from a write (the change counter's bump) to the return of a waiting
//   GET /api/poll at the client, beside the round trip of a poll that answers at once.
// - GET /api/state requests per second with six slow request heads open (a byte a
//   second each, a new one as soon as the server closes one at its deadline), beside
//   the same with none open, in alternating rounds. Goal: at least 0.8.
// - The time to answer GET /api/state with sixty silent connections held (opened just
//   before, sending nothing), beside the same with none held, in alternating rounds.
//   Goal: answered within 1 s.
// - The time to answer GET /api/state with six endless request heads held (65 KiB each
//   without an end, sent just before), and with eight senders flooding the server with
//   such heads (each holding its last hundred connections), beside the same with none, in
//   alternating rounds. Goal: answered within 1 s.
//
// The daemon side is the real one: an app state over a store in a temporary folder with
// one linked phone, the identity key open, the test configuration (advertise=127.0.0.1).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include <httplib.h>

#include "desktop/app.hpp"
#include "desktop/web/web.hpp"
#include "platform/socket.hpp"
#include "sync/noise.hpp"

namespace fs = std::filesystem;
namespace sock = velmo_platform::socket;
namespace web = velmo_desktop::web;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken(64, 'k');

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_web: %s\n", what.c_str());
    std::exit(1);
}

// The daemon's page server over a fresh data folder.
struct Ours {
    fs::path home = fs::temp_directory_path() / ("velmo-bench-web-" + std::to_string(::getpid()));
    std::shared_ptr<velmo_desktop::AppState> app = std::make_shared<velmo_desktop::AppState>();
    std::shared_ptr<web::PageServer> server;
    std::thread thread;
    uint16_t port = 0;

    Ours() {
        fs::remove_all(home);
        fs::create_directories(home);
        app->config.home = home;
        app->config.name = "Bench";
        app->config.port = 47821;
        app->config.advertise = {"127.0.0.1"};
        app->config.mdns = false;
        app->web_token = kToken;
        auto opened = velmo_core::Store::open(home / "replica.db");
        if (!opened) die(opened.error().message);
        app->store = std::make_shared<velmo_core::SharedStore>(std::move(opened->store));
        if (!app->store->lock()->save_peer("0123456789abcdef", "Pixel", std::string(64, 'a'), 1700000000000).ok()) {
            die("save_peer");
        }
        auto pair = velmo_sync::noise::generate_keypair();
        velmo_desktop::app::start_workers(app, *pair);
        auto bound = web::bind_page_server(0);
        if (!bound) die(bound.error().message);
        server = *bound;
        port = web::bound_port(*server);
        app->config.web_port = port;
        thread = std::thread(web::serve, server, app);
    }
    ~Ours() {
        web::stop(*server);
        thread.join();
        fs::remove_all(home);
    }
};

// A bare server configured as ours, answering a fixed body.
struct Bare {
    httplib::Server http;
    std::thread thread;
    uint16_t port = 0;

    explicit Bare(std::string body) {
        http.set_socket_options([](int s) {
            int one = 1;
            (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        });
        http.new_task_queue = [] { return new httplib::ThreadPool(web::kWorkers); };
        http.set_keep_alive_max_count(1);
        http.set_keep_alive_timeout(2);
        http.set_tcp_nodelay(true);
        http.Get("/api/state", [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/json; charset=utf-8");
        });
        port = static_cast<uint16_t>(http.bind_to_any_port("127.0.0.1"));
        thread = std::thread([this] { http.listen_after_bind(); });
        while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Bare() {
        http.stop();
        thread.join();
    }
};

// One request on a new connection; the whole answer.
std::string fetch(uint16_t port, const std::string& request) {
    sock::Handle h = sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port));
    if (h == sock::kInvalid) die("connect: " + sock::last_error().message());
    (void)sock::set_nodelay(h);
    (void)sock::write_all(h, {reinterpret_cast<const uint8_t*>(request.data()), request.size()});
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(h, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    sock::close(h);
    return out;
}

std::string state_request(uint16_t port) {
    return "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Token: " + kToken + "\r\n\r\n";
}

// Requests per second of `clients` threads, each sending one request after another.
double rate(uint16_t port, int clients, std::chrono::milliseconds span) {
    const std::string req = state_request(port);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                if (fetch(port, req).rfind("HTTP/1.1 200", 0) != 0) die("a request failed");
                ++done;
            }
        });
    }
    std::this_thread::sleep_for(span);
    stop = true;
    for (auto& t : threads) t.join();
    return double(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

Ours& ours() {
    static Ours o;
    return o;
}

void BM_StateRate(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    // The bare body is the same size as ours.
    std::string ours_answer = fetch(ours().port, state_request(ours().port));
    std::string body = ours_answer.substr(ours_answer.find("\r\n\r\n") + 4);
    Bare bare(std::string(body.size(), ' ').replace(0, 2, "{}"));
    double ours_rate = 0, bare_rate = 0;
    for (auto _ : state) {
        // Alternating rounds, so that both see the same machine.
        for (int round = 0; round < 3; ++round) {
            bare_rate += rate(bare.port, clients, std::chrono::milliseconds(1000));
            ours_rate += rate(ours().port, clients, std::chrono::milliseconds(1000));
        }
    }
    state.counters["ours_req/s"] = ours_rate / 3;
    state.counters["bare_req/s"] = bare_rate / 3;
    state.counters["ratio"] = ours_rate / bare_rate;
    std::printf("bench_web: GET /api/state with %d client%s: %.0f req/s, bare server %.0f req/s, ratio %.2f (goal >= 0.5)\n",
                clients, clients == 1 ? "" : "s", ours_rate / 3, bare_rate / 3, ours_rate / bare_rate);
}
BENCHMARK(BM_StateRate)->Arg(1)->Arg(4)->Arg(6)->Iterations(1)->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * double(v.size() - 1))];
}

void BM_PollWake(benchmark::State& state) {
    auto& o = ours();
    const std::string base = "GET /api/poll?v=";
    const std::string tail = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) + "\r\nX-Token: " + kToken + "\r\n\r\n";
    std::vector<double> wake_us, round_us;
    for (auto _ : state) {
        for (int i = 0; i < 300; ++i) {
            const uint64_t v = o.app->changes->current();
            std::promise<Clock::time_point> returned;
            std::thread client([&] {
                std::string a = fetch(o.port, base + std::to_string(v) + tail);
                returned.set_value(Clock::now());
                if (a.find("\"v\":" + std::to_string(v + 1)) == std::string::npos) die("the poll did not see the bump");
            });
            while (o.app->changes->waiting() < 1) std::this_thread::yield();
            auto wrote = Clock::now();
            o.app->changes->bump();
            auto back = returned.get_future().get();
            client.join();
            wake_us.push_back(std::chrono::duration<double, std::micro>(back - wrote).count());

            auto t0 = Clock::now();
            fetch(o.port, base + "0" + tail);  // answers at once
            round_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    double wake = percentile(wake_us, 0.5), round = percentile(round_us, 0.5);
    state.counters["wake_median_us"] = wake;
    state.counters["wake_p99_us"] = percentile(wake_us, 0.99);
    state.counters["round_trip_median_us"] = round;
    state.counters["ratio"] = wake / round;
    std::printf("bench_web: write to poll return: median %.0f us, p99 %.0f us; an immediate poll's round trip: "
                "median %.0f us; ratio %.2f\n",
                wake, percentile(wake_us, 0.99), round, wake / round);
}
BENCHMARK(BM_PollWake)->Iterations(1)->Unit(benchmark::kMillisecond);

// Six connections sending a request head that never ends, a byte a second each from its
// first byte on; each one the server closes is opened again (and sends its first byte) at once.
struct SlowHeads {
    static constexpr int kCount = 6;
    std::atomic<bool> stop{false};
    std::atomic<bool> up{false};
    std::atomic<uint64_t> closed_by_server{0};
    std::thread thread;

    explicit SlowHeads(uint16_t port) {
        thread = std::thread([this, port] {
            const std::string start = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                      "\r\nX-Token: " + kToken + "\r\nX-Pad: ";
            struct Slow {
                sock::Handle h = sock::kInvalid;
                std::size_t sent = 0;
                Clock::time_point next;
            };
            std::vector<Slow> conns(kCount);
            auto send_byte = [&](Slow& c) {
                char byte = c.sent < start.size() ? start[c.sent] : 'a';
                if (::send(c.h, &byte, 1, MSG_NOSIGNAL) == 1) ++c.sent;
                c.next = Clock::now() + std::chrono::seconds(1);
            };
            while (!stop) {
                for (auto& c : conns) {
                    if (c.h == sock::kInvalid) {
                        c.h = sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port));
                        if (c.h == sock::kInvalid) die("connect: " + sock::last_error().message());
                        c.sent = 0;
                        send_byte(c);
                    } else if (Clock::now() >= c.next) {
                        send_byte(c);
                    }
                }
                up = true;
                // Until the next byte is due (100 ms at most): notice the connections the server closes.
                auto next = std::min_element(conns.begin(), conns.end(), [](const Slow& a, const Slow& b) {
                                return a.next < b.next;
                            })->next;
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
                std::vector<pollfd> fds;
                for (const auto& c : conns) fds.push_back(pollfd{c.h, POLLIN, 0});
                if (::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(left, 0, 100))) <= 0) continue;
                for (int i = 0; i < kCount; ++i) {
                    if (!fds[i].revents) continue;
                    char buf[4096];
                    if (::recv(conns[i].h, buf, sizeof buf, MSG_DONTWAIT) > 0) die("a slow head was answered");
                    sock::close(conns[i].h);
                    conns[i].h = sock::kInvalid;
                    ++closed_by_server;
                }
            }
            for (const auto& c : conns) sock::close(c.h);
        });
        while (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~SlowHeads() {
        stop = true;
        thread.join();
    }
};

void BM_StateRateSlowHeads(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    double none_rate = 0, slow_rate = 0;
    uint64_t closed = 0;
    for (auto _ : state) {
        // Alternating rounds; each with the slow heads spans their 5 s deadline.
        for (int round = 0; round < 3; ++round) {
            none_rate += rate(ours().port, clients, std::chrono::milliseconds(6000));
            SlowHeads slow(ours().port);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a byte or two each
            slow_rate += rate(ours().port, clients, std::chrono::milliseconds(6000));
            closed += slow.closed_by_server;
        }
    }
    state.counters["slow_req/s"] = slow_rate / 3;
    state.counters["none_req/s"] = none_rate / 3;
    state.counters["ratio"] = slow_rate / none_rate;
    std::printf("bench_web: GET /api/state with %d client%s and six slow heads open: %.0f req/s, with none: %.0f "
                "req/s, ratio %.2f (goal >= 0.8; %llu slow heads closed at their deadline)\n",
                clients, clients == 1 ? "" : "s", slow_rate / 3, none_rate / 3, slow_rate / none_rate,
                static_cast<unsigned long long>(closed));
}
BENCHMARK(BM_StateRateSlowHeads)->Arg(1)->Arg(6)->Iterations(1)->Unit(benchmark::kMillisecond);

// Seconds to answer one GET /api/state, with `silent` connections that send nothing opened
// just before it and held until it is answered.
double state_seconds_with_silent(uint16_t port, int silent) {
    std::vector<sock::Handle> held;
    for (int i = 0; i < silent; ++i) {
        held.push_back(sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port)));
        if (held.back() == sock::kInvalid) die("connect: " + sock::last_error().message());
    }
    auto t0 = Clock::now();
    if (fetch(port, state_request(port)).rfind("HTTP/1.1 200", 0) != 0) die("a request failed");
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto h : held) sock::close(h);
    return seconds;
}

void BM_StateSilentConnections(benchmark::State& state) {
    constexpr int kSilent = 60, kRounds = 10;
    std::vector<double> silent_s, none_s;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            none_s.push_back(state_seconds_with_silent(ours().port, 0));
            silent_s.push_back(state_seconds_with_silent(ours().port, kSilent));
        }
    }
    const double silent = percentile(silent_s, 0.5), none = percentile(none_s, 0.5);
    const double worst = *std::max_element(silent_s.begin(), silent_s.end());
    state.counters["silent_median_ms"] = silent * 1000;
    state.counters["silent_max_ms"] = worst * 1000;
    state.counters["none_median_ms"] = none * 1000;
    std::printf("bench_web: GET /api/state with %d silent connections held: median %.1f ms, max %.1f ms; with none: "
                "median %.1f ms (goal: answered within 1 s)\n",
                kSilent, silent * 1000, worst * 1000, none * 1000);
}
BENCHMARK(BM_StateSilentConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

// A request head of 65 KiB without its end.
std::string endless_head(uint16_t port) {
    return "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Pad: " +
           std::string(65 * 1024, 'a');
}

sock::Handle send_endless_head(uint16_t port) {
    sock::Handle h = sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port));
    if (h == sock::kInvalid) die("connect: " + sock::last_error().message());
    const std::string head = endless_head(port);
    (void)sock::write_all(h, {reinterpret_cast<const uint8_t*>(head.data()), head.size()});
    return h;
}

// Eight senders, each opening connection after connection with an endless head and
// holding its last hundred.
struct EndlessFlood {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> threads;

    explicit EndlessFlood(uint16_t port) {
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([this, port] {
                std::deque<sock::Handle> held;
                while (!stop) {
                    held.push_back(send_endless_head(port));
                    ++sent;
                    if (held.size() > 100) {
                        sock::close(held.front());
                        held.pop_front();
                    }
                }
                for (auto h : held) sock::close(h);
            });
        }
        while (sent < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~EndlessFlood() {
        stop = true;
        for (auto& t : threads) t.join();
    }
};

double state_seconds(uint16_t port) {
    auto t0 = Clock::now();
    if (fetch(port, state_request(port)).rfind("HTTP/1.1 200", 0) != 0) die("a request failed");
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_StateEndlessHeads(benchmark::State& state) {
    constexpr int kRounds = 10;
    std::vector<double> six_s, flood_s, none_s;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            none_s.push_back(state_seconds(ours().port));
            std::vector<sock::Handle> six;
            for (int i = 0; i < 6; ++i) six.push_back(send_endless_head(ours().port));
            six_s.push_back(state_seconds(ours().port));
            for (auto h : six) sock::close(h);
        }
        EndlessFlood flood(ours().port);
        for (int round = 0; round < kRounds; ++round) flood_s.push_back(state_seconds(ours().port));
    }
    auto report = [&](const char* what, std::vector<double>& v) {
        std::printf("bench_web: GET /api/state with %s: median %.1f ms, max %.1f ms (goal: answered within 1 s)\n", what,
                    percentile(v, 0.5) * 1000, *std::max_element(v.begin(), v.end()) * 1000);
    };
    state.counters["six_median_ms"] = percentile(six_s, 0.5) * 1000;
    state.counters["flood_median_ms"] = percentile(flood_s, 0.5) * 1000;
    state.counters["none_median_ms"] = percentile(none_s, 0.5) * 1000;
    report("six endless heads held", six_s);
    report("eight senders flooding endless heads", flood_s);
    report("none", none_s);
}
BENCHMARK(BM_StateEndlessHeads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
