// Messages per second from a phone's compressed batches of 200 into the store over a
// loopback session (Noise transport, receive thread, session loop, decode, batch apply,
// acknowledgement), beside batch apply of the same batches on a store alone, measured
// in the same run; the ratio is printed at the end (goal: at least 0.8).
//
// The phone is made with our own Noise code; its batches are compressed beforehand, as
// a phone would have them ready.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "bench/bench_store.hpp"
#include "sync/desktop.hpp"
#include "sync/desktop_base64.hpp"
#include "sync/labels.hpp"
#include "sync/shared.hpp"

namespace fs = std::filesystem;
namespace noise = velmo_sync::noise;
namespace sock = velmo_platform::socket;
using velmo_sync::wire::Msg;

namespace {

// Both benchmarks divide this same count by their own elapsed seconds, so the two rates compare
// directly. In full batches of 200 it comes to 100 batches.
constexpr int kMessages = 20000;
constexpr int kBatch = 200;
constexpr int64_t kStart = 1700000000000;

const velmo_bench::PhoneBatches& data() {
    static const auto d = velmo_bench::phone_batches(kMessages, 2000, kBatch, kStart, 1);
    return d;
}

// The z text of each batch.
const std::vector<std::string>& compressed() {
    // Built on the first call and kept. The link benchmark makes that call before it starts its
    // clock, so JSON writing, compression and base64 stay out of the figure.
    static const std::vector<std::string> z = [] {
        std::vector<std::string> out;
        for (const auto& batch : data().batches) {
            std::string json = "[";
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (i) json += ',';
                velmo_sync::wire::to_json(batch[i], json);
            }
            json += ']';
            // compressBound gives the worst-case size for the buffer. compress2 then overwrites n
            // with the length really written, and the resize drops the unused tail before
            // encoding.
            uLongf n = compressBound(json.size());
            std::vector<uint8_t> buf(n);
            compress2(buf.data(), &n, reinterpret_cast<const Bytef*>(json.data()), json.size(), 6);
            buf.resize(n);
            out.push_back(velmo_sync::desktop::base64_encode(buf));
        }
        return out;
    }();
    return z;
}

// The best rate over the repetitions, read by main after the runs. Each stays 0 if its benchmark
// was filtered out.
double best_apply = 0;
double best_link = 0;

void BM_BatchApplyAlone(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = velmo_bench::fresh_dir("apply-alone");
        {
            // The inner scope destroys the store before its folder is removed.
            velmo_core::Store s = velmo_bench::open_store(dir / "replica.db");
            velmo_bench::check(s.save_peer("0011223344556677", "Phone", std::string(64, 'b'), 1));
            // A clock of our own, because main needs the rate outside the library's report. Both
            // benchmarks read it in the same places around ResumeTiming and PauseTiming, so that
            // small overhead falls on both sides of the ratio.
            const auto start = std::chrono::steady_clock::now();
            state.ResumeTiming();
            for (const auto& batch : data().batches) {
                auto r = s.apply_batch("0011223344556677", batch, kStart);
                if (!r) velmo_bench::check(std::move(r).error());
            }
            state.PauseTiming();
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            best_apply = std::max(best_apply, kMessages / secs);
        }
        fs::remove_all(dir);
        // The library expects a running timer when an iteration ends, so the pause around the
        // cleanup is undone here.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_BatchesOverTheLink(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = velmo_bench::fresh_dir("over-link");
        {
            auto shared = std::make_shared<velmo_core::SharedStore>(velmo_bench::open_store(dir / "replica.db"));
            auto server_key = *noise::generate_keypair();
            auto phone_key = *noise::generate_keypair();
            // The id comes from the phone's public key, so the peer saved in the store and the
            // device named in Hello agree.
            const std::string device = velmo_sync::device_id(phone_key.public_key);
            velmo_bench::check(shared->lock()->save_peer(device, "Phone", velmo_sync::to_hex(phone_key.public_key), 1));
            auto ls = velmo_sync::LinkServer::create("Bench", shared, nullptr, nullptr, server_key);
            // Port 0 lets the system pick a free port, which is read back on the next line for the
            // phone to connect to.
            sock::Handle listener = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0));
            const uint16_t port = sock::local_address(listener)->port;
            std::thread acceptor([ls, listener] { (void)velmo_sync::LinkServer::accept_loop(ls, listener); });

            // The phone: mode S, handshake, Hello, Have, Plan.
            sock::Handle fd = sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port));
            (void)sock::set_nodelay(fd);
            uint8_t mode = 'S';
            (void)sock::write_all(fd, std::span(&mode, 1));
            // In the IK pattern the initiator must already know the responder's static key, and
            // one message each way completes it: hence one write and one read below. The prologue
            // must be the same on both ends or the handshake fails.
            auto hs = noise::Handshake::create({noise::kIK, noise::Role::Initiator, phone_key, server_key.public_key, {},
                                                std::string(velmo_sync::labels::kLinkPrologue), {}});
            if (!noise::write_handshake(*hs, fd) || !noise::read_handshake_frame(*hs, fd)) {
                state.SkipWithError("handshake failed");
                break;
            }
            noise::LinkCipher cipher(*hs->into_transport());
            (void)noise::send_msg(fd, cipher, Msg::Hello{1, device, "Phone", "", 31});
            (void)noise::recv_msg(fd, cipher);  // Hello
            (void)noise::recv_msg(fd, cipher);  // Have
            (void)noise::send_msg(fd, cipher, Msg::Plan{"e1", false, "s", 0, 0, 0});
            const auto& z = compressed();

            const auto start = std::chrono::steady_clock::now();
            state.ResumeTiming();
            // Sending has its own thread so that acknowledgements are read meanwhile. With one
            // thread sending everything first, full socket buffers could stall both ends. Only
            // this thread sends and only the main one receives while the clock runs.
            std::thread sender([&] {
                for (std::size_t i = 0; i < z.size(); ++i)
                    if (!noise::send_msg(fd, cipher, Msg::BatchZ{z[i], std::nullopt, static_cast<int64_t>(i + 1)})) break;
            });
            int64_t acked = 0;
            // Batches are numbered from 1, so with 100 of them the loop ends when an
            // acknowledgement carries 100. The latest number is kept, not a count, so one
            // acknowledgement may cover several batches.
            while (acked < static_cast<int64_t>(z.size())) {
                auto m = noise::recv_msg(fd, cipher);
                if (!m) {
                    state.SkipWithError(m.error().text().c_str());
                    break;
                }
                if (auto* a = m->get<Msg::Ack>()) acked = a->log;
            }
            sender.join();
            state.PauseTiming();
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            best_link = std::max(best_link, kMessages / secs);
            // Counted after the clock has stopped. A missing value reads as 0 and so fails the
            // check as well.
            auto count = shared->lock()->db.query_int("SELECT COUNT(*) FROM messages");
            if (!count || count->value_or(0) != kMessages) state.SkipWithError("not every message was stored");

            sock::close(fd);
            // The flag is raised before the join, which waits for accept_loop to return. The wait
            // for zero connections then comes before the store's folder is deleted.
            ls->stop->store(true);
            acceptor.join();
            while (ls->connections.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

}  // namespace

// Real time is used because much of the link's work runs on other threads, which the main thread's
// CPU time would miss.
BENCHMARK(BM_BatchApplyAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_BatchesOverTheLink)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Both rates must be present, which also avoids dividing by zero. For example, 45000 over the
    // link beside 50000 alone prints 0.90.
    if (best_apply > 0 && best_link > 0)
        fmt::print("messages/s over the link {:.0f}, batch apply alone {:.0f}: ratio {:.2f} (goal at least 0.80)\n",
                   best_link, best_apply, best_link / best_apply);
    return 0;
}
