// Find-my-phone for a phone away from the local network: from the request queued through
// the route the page calls (POST /api/phone/find, in process; its own time is shown
// apart) to the sealed act object stored in the phone's mailbox on the mailbox stand-in
// (HTTPS on loopback, a CA made here), that moment read from the stand-in's own clock
// (bench/timed_mailbox.py).
//
// Beside it, in the same run and interleaved with it: one presign plus one PUT of an
// object of the act's size into the same mailbox on the same stand-in, through the same
// connection pool. Goal: the request at most 3x the reference plus the away worker's own
// wait between cycles.
//
// The worker's wait is measured both ways:
//   - left out: the worker's cycle is called as soon as the request is queued, as its
//     tests drive it (the clock of the worker stays the real one);
//   - included: a thread runs the worker's own loop (a pause of kCyclePauseMs, a cycle)
//     and the request is queued at a random moment of it.
// The first cycle (the channel opened, the session store made, the first TLS handshake)
// is shown on its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench/bench_mailbox.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "desktop/app.hpp"
#include "desktop/plus/away.hpp"
#include "desktop/web/web.hpp"
#include "plus/bucket.hpp"
#include "plus/labels.hpp"
#include "sync/noise.hpp"

namespace fs = std::filesystem;
namespace crypto = velmo_core::crypto;
namespace bucket = velmo_plus::bucket;
namespace web = velmo_desktop::web;
namespace away = velmo_desktop::away;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

constexpr int kRounds = 40;      // requests with the cycle's wait left out (and references)
constexpr int kLoopRounds = 15;  // requests with the worker's own loop

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_away_find: %s\n", what.c_str());
    std::exit(1);
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Percentiles {
    double p50 = 0, p95 = 0, min = 0, max = 0;
};
Percentiles percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size() - 1) + 0.5))];
    };
    return {at(0.5), at(0.95), v.front(), v.back()};
}

// The computer: an app state over a real store in a scratch folder, with its identity key
// open (the link server made, none of the daemon's threads started) and one linked phone
// that is not on the local network.
struct Computer {
    fs::path home = velmo_bench::scratch("away");
    std::shared_ptr<velmo_desktop::app::AppState> app = std::make_shared<velmo_desktop::app::AppState>();
    crypto::Key32 signing{};
    std::string own_hex;
    crypto::Key32 phone_key{};
    std::string phone_device;

    Computer() {
        app->config.home = home;
        app->config.name = "Bench box";
        app->config.advertise = {"127.0.0.1"};
        app->config.mdns = false;
        app->web_token = std::string(64, 'b');
        auto opened = velmo_core::Store::open(home / "replica.db");
        if (!opened.ok()) die("store: " + opened.error().message);
        app->store = std::make_shared<velmo_core::SharedStore>(std::move(opened->store));
        app->deadman.load(home);
        app->page_lock.load(home);
        auto pair = velmo_sync::noise::generate_keypair();
        if (!pair.ok()) die("no key pair");
        auto link = velmo_sync::LinkServer::create(app->config.name, app->store,
                                                   velmo_desktop::app::make_change_notifier(*app),
                                                   std::make_shared<std::atomic<bool>>(false), *pair);
        app->link.with([&](std::shared_ptr<velmo_sync::LinkServer>& slot) { slot = link; });
        own_hex = velmo_core::text::to_hex(link->identity.public_key);
        // The worker's presign key, as the worker derives it.
        auto seed = crypto::hmac_sha256(link->identity.private_key, crypto::as_bytes(velmo_plus::labels::kSigningKey));
        std::copy(seed.begin(), seed.end(), signing.begin());

        phone_key = crypto::x25519_generate()->public_key;
        const std::string phone_hex = velmo_core::text::to_hex(phone_key);
        phone_device = phone_hex.substr(0, 16);
        if (!app->lock_store()->save_peer(phone_device, "Bench phone", phone_hex, 1).ok()) die("save_peer");
    }
    ~Computer() {
        app.reset();
        fs::remove_all(home);
    }

    // The page's request; the act's id.
    std::string request_find() {
        web::ApiRequest req{web::Method::Post, "/api/phone/find", {}, Json{{"op", "ring"}}, false};
        auto reply = web::dispatch_api(*app, req);
        auto* j = std::get_if<web::ApiReply::JsonBody>(&reply.value);
        if (!j || j->status != 200 || !j->value.contains("act")) die("the find route refused");
        return j->value["act"].get<std::string>();
    }
    // The phone's answer, so that the next request is the only one waiting.
    void settle(const std::string& id) {
        if (!app->lock_store()->resolve_phone_act(phone_device, id, true, std::nullopt).ok()) die("resolve");
    }
};

// When each object under a prefix was stored, on the stand-in's monotonic clock.
std::map<std::string, int64_t> stored(velmo_bench::MailboxStandin& s, const std::string& prefix) {
    const Json out = Json::parse(s.ask(Json{{"op", "stored"}, {"prefix", prefix}}.dump()), nullptr, false);
    std::map<std::string, int64_t> at;
    if (out.is_discarded() || !out.contains("at")) die("the stand-in did not answer");
    for (const auto& [k, v] : out["at"].items()) at[k] = v.get<int64_t>();
    return at;
}

// The one object stored under the prefix since `seen`; added to it.
std::pair<std::string, int64_t> new_object(velmo_bench::MailboxStandin& s, const std::string& prefix,
                                           std::set<std::string>& seen) {
    for (const auto& [name, at] : stored(s, prefix))
        if (seen.insert(name).second) return {name, at};
    return {};
}

void BM_AwayFind(benchmark::State& state) {
    Computer pc;
    velmo_bench::MailboxStandin standin;
    if (!standin.start(VELMOD_SOURCE_DIR "/bench/timed_mailbox.py", pc.signing)) die("the stand-in did not start");
    pc.app->config.mailbox = standin.base + "/";
    pc.app->config.mailbox_token = standin.token->token;

    velmo_plus::worker::AgentOptions options;
    options.test_ca_file = standin.ca;
    auto agent = std::make_shared<velmo_plus::worker::HttpAgent>(options);
    away::Worker worker(pc.app);
    worker.agent = agent;
    bucket::WorkerBucket reference_bucket(standin.base, standin.token, pc.signing, agent);

    const std::string act_prefix = bucket::mailbox_prefix(pc.phone_key) + pc.own_hex + ".a";
    const std::string ref_prefix = bucket::mailbox_prefix(pc.phone_key) + pc.own_hex + ".r";
    std::set<std::string> seen_acts, seen_refs;

    std::vector<double> first_ms, route_ms, left_out_ms, cycle_ms, ref_ms, ref_stored_ms, loop_ms;
    std::size_t act_size = 0;
    for (auto _ : state) {
        // The first request: the channel is opened on the way.
        {
            const int64_t t0 = now_ns();
            const std::string id = pc.request_find();
            worker.cycle();
            auto [name, at] = new_object(standin, act_prefix, seen_acts);
            if (name.empty()) die("no act object after the first cycle");
            first_ms.push_back(double(at - t0) / 1e6);
            const Json got = Json::parse(standin.ask(Json{{"op", "get"}, {"name", name}}.dump()));
            act_size = got["data"].get<std::string>().size() / 2;
            pc.settle(id);
        }
        const std::vector<uint8_t> body(act_size, 'x');

        // Left out: the cycle right after the request; the reference beside each one.
        for (int i = 0; i < kRounds; ++i) {
            const std::string ref_name = ref_prefix + std::to_string(i);
            const int64_t r0 = now_ns();
            if (!reference_bucket.put(ref_name, body)) die("the reference put failed");
            const int64_t r1 = now_ns();
            auto [rname, rat] = new_object(standin, ref_prefix, seen_refs);
            if (rname != ref_name) die("the reference object is missing");
            ref_ms.push_back(double(r1 - r0) / 1e6);
            ref_stored_ms.push_back(double(rat - r0) / 1e6);

            const int64_t t0 = now_ns();
            const std::string id = pc.request_find();
            const int64_t tq = now_ns();
            worker.cycle();
            const int64_t t1 = now_ns();
            auto [name, at] = new_object(standin, act_prefix, seen_acts);
            if (name.empty()) die("no act object after a cycle");
            route_ms.push_back(double(tq - t0) / 1e6);
            left_out_ms.push_back(double(at - tq) / 1e6);
            cycle_ms.push_back(double(t1 - tq) / 1e6);
            pc.settle(id);
        }

        // Included: the worker's own loop in a thread, the request at a random moment.
        std::atomic<bool> stop{false};
        std::thread loop([&] {
            while (!stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(away::kCyclePauseMs));
                worker.cycle();
            }
        });
        std::mt19937 rng(std::random_device{}());
        std::uniform_int_distribution<int> phase(0, static_cast<int>(away::kCyclePauseMs));
        for (int i = 0; i < kLoopRounds; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
            const std::string id = pc.request_find();
            const int64_t t0 = now_ns();
            std::pair<std::string, int64_t> got;
            for (int w = 0; w < 2000 && got.first.empty(); ++w) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                got = new_object(standin, act_prefix, seen_acts);
            }
            if (got.first.empty()) die("no act object from the worker's loop");
            loop_ms.push_back(double(got.second - t0) / 1e6);
            pc.settle(id);
        }
        stop = true;
        loop.join();
    }

    const auto route = percentiles(route_ms);
    const auto ref = percentiles(ref_ms), ref_stored = percentiles(ref_stored_ms), out = percentiles(left_out_ms),
               cyc = percentiles(cycle_ms), in = percentiles(loop_ms);
    const double wait_ms = double(away::kCyclePauseMs);
    state.counters["act_bytes"] = double(act_size);
    state.counters["first_ms"] = first_ms.front();
    state.counters["ref_p50_ms"] = ref.p50;
    state.counters["left_out_p50_ms"] = out.p50;
    state.counters["left_out_p95_ms"] = out.p95;
    state.counters["loop_p50_ms"] = in.p50;
    state.counters["loop_p95_ms"] = in.p95;
    state.counters["ratio_p50"] = out.p50 / ref_stored.p50;

    std::printf("bench_away_find: act object %zu bytes; %d requests with the cycle's wait left out, %d with the "
                "worker's own loop\n",
                act_size, kRounds, kLoopRounds);
    std::printf("  first request (channel opened, first handshake): %.2f ms\n", first_ms.front());
    std::printf("  reference, presign + PUT, answered:          p50 %7.2f ms  p95 %7.2f ms  (min %.2f, max %.2f)\n",
                ref.p50, ref.p95, ref.min, ref.max);
    std::printf("  reference, presign + PUT, stored:            p50 %7.2f ms  p95 %7.2f ms\n", ref_stored.p50,
                ref_stored.p95);
    std::printf("  the route (the act stored in the store):     p50 %7.2f ms  p95 %7.2f ms\n", route.p50, route.p95);
    std::printf("  request to act stored, wait left out:        p50 %7.2f ms  p95 %7.2f ms  (min %.2f, max %.2f)\n",
                out.p50, out.p95, out.min, out.max);
    std::printf("    (the whole cycle, request to its return:  p50 %7.2f ms  p95 %7.2f ms)\n", cyc.p50, cyc.p95);
    std::printf("  ratio to the reference (stored to stored):   p50 %.2fx  p95 %.2fx  (goal <= 3x: %s)\n",
                out.p50 / ref_stored.p50, out.p95 / ref_stored.p95,
                out.p50 <= 3 * ref_stored.p50 && out.p95 <= 3 * ref_stored.p95 ? "met" : "missed");
    std::printf("  the worker's own wait between cycles: %.0f ms (a request waits 0 to %.0f ms for the next cycle)\n",
                wait_ms, wait_ms);
    std::printf("  request to act stored, the worker's loop:    p50 %7.2f ms  p95 %7.2f ms  (min %.2f, max %.2f)\n",
                in.p50, in.p95, in.min, in.max);
    std::printf("  goal with the wait, 3x reference + %.0f ms:  %.2f ms  (%s)\n", wait_ms, 3 * ref_stored.p95 + wait_ms,
                in.max <= 3 * ref_stored.p95 + wait_ms ? "met by every request" : "missed");
}
BENCHMARK(BM_AwayFind)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
