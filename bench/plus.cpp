// The Plus layer's costs, each beside its reference measured in the same run:
//
//   - seal and open of one chat message through in-memory session stores, against the
//     bare work of a message with its own key: HKDF of a key and nonce and ChaCha20-Poly1305
//     on each side, on the same 256 padded bytes (goal: at least 0.5);
//   - one operation of a folder-backed store (read, open, step, seal, atomic write of the
//     peer's file), against a bare write, fsync and rename of a file of the same size
//     (goal: at least 0.8), and against the same with the folder synced as well, which the
//     store's atomic writes do;
//   - a poll of a 500-object mailbox (list, then fetch each object) against the HTTPS
//     stand-in on loopback, with the number of TLS handshakes it took (goal: 1), beside
//     the same fetches each on a fresh connection.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_mailbox.hpp"
#include "bench/bench_ratio.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "plus/bucket.hpp"
#include "plus/labels.hpp"
#include "plus/session.hpp"

namespace fs = std::filesystem;
namespace crypto = velmo_core::crypto;
namespace session = velmo_plus::session;
namespace bucket = velmo_plus::bucket;
namespace worker = velmo_plus::worker;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kText = "velmo-link-away:v1:{\"k\":\"a\",\"id\":\"0123456789abcdef\",\"kind\":\"phone.find.ring\"}";

// Two in-memory stores with one confirmed session between them.
struct Pair {
    session::KeyPair a = *crypto::x25519_generate();
    session::KeyPair b = *crypto::x25519_generate();
    std::shared_ptr<session::SessionStore> sa, sb;
    explicit Pair(std::shared_ptr<session::SessionStore> a_store = nullptr) {
        sa = a_store ? a_store : session::SessionStore::in_memory(a);
        sb = session::SessionStore::in_memory(b);
        const int64_t now = velmo_platform::clock::wall_ms();
        sb->open_message(a.public_key, *sa->seal_chat(b.public_key, "", "start"), now);
        sa->open_message(b.public_key, *sb->seal_chat(a.public_key, "", "answer"), now);
    }
};

// Each iteration seals a chat message on one side and opens it on the other, then does
// the reference work on the same padded plaintext; the counter "ratio" is the
// reference's time over the message's.
void BM_SealOpen_InMemory(benchmark::State& state) {
    Pair p;
    session::Envelope env{kText, velmo_platform::clock::wall_ms(), ""};
    std::string padded = env.to_json();
    padded.resize(session::padded_length(padded.size()), ' ');
    session::Key32 material{};
    material[0] = 1;
    const uint8_t ad[141] = {};
    Clock::duration messages{}, reference{};
    int64_t n = 0;
    for (auto _ : state) {
        // The sealing side's session rolls over every 1000 messages, as a real one does.
        const auto m0 = Clock::now();
        auto sealed = p.sa->seal_chat(p.b.public_key, "", kText);
        auto opened = p.sb->open_message(p.a.public_key, *sealed, velmo_platform::clock::wall_ms());
        const auto m1 = Clock::now();
        if (opened.kind != session::OpenOutcome::Kind::Opened) state.SkipWithError("a message did not open");
        messages += m1 - m0;

        const auto r0 = Clock::now();
        auto k1 = session::kdf_mk(material);
        auto c = crypto::aead_seal(k1.key, k1.nonce, ad, crypto::as_bytes(padded));
        auto k2 = session::kdf_mk(material);
        auto back = crypto::aead_open(k2.key, k2.nonce, ad, *c);
        benchmark::DoNotOptimize(back);
        reference += Clock::now() - r0;
        state.SetIterationTime(std::chrono::duration<double>(m1 - m0).count());
        ++n;
    }
    state.counters["messages/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    state.counters["reference_us"] = std::chrono::duration<double, std::micro>(reference).count() / double(std::max<int64_t>(n, 1));
    state.counters["ratio"] = std::chrono::duration<double>(reference) / std::chrono::duration<double>(messages);
}

// Each iteration is one sealing operation of a folder store (the peer's file read,
// opened, changed, sealed and written whole), then a bare write, fsync and rename of a
// file of the same size in the same folder.
void BM_FolderStore_Operation(benchmark::State& state) {
    const fs::path dir = velmo_bench::scratch("store");
    session::KeyPair me = *crypto::x25519_generate();
    auto store = *session::SessionStore::open(dir, me);
    Pair p(store);
    std::string chat_file;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".chat") chat_file = e.path();
    const fs::path bare = dir / "bare";
    Clock::duration ops{}, reference{}, durable{}, unsynced_ops{};
    int64_t n = 0;
    for (auto _ : state) {
        const auto o0 = Clock::now();
        auto sealed = store->seal_chat(p.b.public_key, "", kText);
        const auto o1 = Clock::now();
        if (!sealed) state.SkipWithError("the store could not seal");
        ops += o1 - o0;
        // Keep the peer's side in step so that the session stays a normal one.
        benchmark::DoNotOptimize(p.sb->open_message(p.a.public_key, *sealed, velmo_platform::clock::wall_ms()));
        // Where the time goes: the same operation with the folder sync left out.
        velmo_platform::files::set_folder_sync_hook([](const fs::path&) { return std::error_code(); });
        const auto u0 = Clock::now();
        auto unsynced = store->seal_chat(p.b.public_key, "", kText);
        unsynced_ops += Clock::now() - u0;
        velmo_platform::files::set_folder_sync_hook(nullptr);
        if (!unsynced) state.SkipWithError("the store could not seal");
        benchmark::DoNotOptimize(p.sb->open_message(p.a.public_key, *unsynced, velmo_platform::clock::wall_ms()));

        const std::string bytes(fs::file_size(chat_file), 'x');
        const auto r0 = Clock::now();
        const std::string tmp = bare.string() + ".tmp";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("write");
        ::fsync(fd);
        ::close(fd);
        ::rename(tmp.c_str(), bare.c_str());
        const auto r1 = Clock::now();
        reference += r1 - r0;
        // The same made durable: the folder synced too, as the store's writes are (a
        // rename lost in a crash would bring back used chain keys).
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dfd);
        ::close(dfd);
        durable += (Clock::now() - r1) + (r1 - r0);
        state.SetIterationTime(std::chrono::duration<double>(o1 - o0).count());
        ++n;
    }
    state.counters["ops/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    state.counters["file_bytes"] = double(fs::file_size(chat_file));
    state.counters["reference_us"] = std::chrono::duration<double, std::micro>(reference).count() / double(std::max<int64_t>(n, 1));
    state.counters["ratio"] = std::chrono::duration<double>(reference) / std::chrono::duration<double>(ops);
    state.counters["durable_us"] = std::chrono::duration<double, std::micro>(durable).count() / double(std::max<int64_t>(n, 1));
    state.counters["durable_ratio"] = std::chrono::duration<double>(durable) / std::chrono::duration<double>(ops);
    state.counters["unsynced_us"] = std::chrono::duration<double, std::micro>(unsynced_ops).count() / double(std::max<int64_t>(n, 1));
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_SealOpen_InMemory)->UseManualTime();
BENCHMARK(BM_FolderStore_Operation)->UseManualTime()->Iterations(300);

namespace {

// ---- The mailbox poll ----

void mailbox_poll() {
    velmo_bench::MailboxStandin s;
    if (!s.start(VELMOD_SOURCE_DIR "/plus/tests/mailbox_standin.py", crypto::x25519_generate()->private_key)) {
        std::printf("mailbox poll: the stand-in could not start\n");
        return;
    }
    constexpr int kObjects = 500;
    const session::KeyPair me = *crypto::x25519_generate();
    const std::string prefix = bucket::mailbox_prefix(me.public_key);
    for (int i = 0; i < kObjects; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "a%016x", i);
        s.ask("{\"op\":\"put\",\"name\":\"" + prefix + std::string(64, 'f') + "." + name + "\",\"size\":334}");
    }
    worker::AgentOptions o;
    o.test_ca_file = s.ca;
    auto agent = std::make_shared<worker::HttpAgent>(o);
    bucket::WorkerBucket box(s.base, s.token, s.seed, agent);
    const int before = s.handshakes();

    auto t0 = Clock::now();
    auto names = box.list(prefix);
    std::size_t fetched = 0;
    if (names)
        for (const auto& n : *names) fetched += fetch_object(box, n).ok();
    const double poll_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const int poll_handshakes = s.handshakes() - before;

    // The same fetches with a fresh agent each: a TLS handshake per request.
    t0 = Clock::now();
    if (names)
        for (const auto& n : *names) {
            bucket::WorkerBucket fresh(s.base, s.token, s.seed, std::make_shared<worker::HttpAgent>(o));
            benchmark::DoNotOptimize(fetch_object(fresh, n));
        }
    const double fresh_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const int fresh_handshakes = s.handshakes() - before - poll_handshakes;

    std::printf("mailbox poll of %d objects: %zu fetched in %.0f ms (%.2f ms an object), %d TLS handshake%s "
                "(goal 1: %s)\n",
                kObjects, fetched, poll_s * 1e3, poll_s * 1e3 / kObjects, poll_handshakes,
                poll_handshakes == 1 ? "" : "s", poll_handshakes == 1 ? "met" : "missed");
    std::printf("  reference, a fresh connection per object: %.0f ms, %d TLS handshakes; poll / reference %.2fx\n",
                fresh_s * 1e3, fresh_handshakes, fresh_s / poll_s);
}

}  // namespace

int main(int argc, char** argv) {
    velmo_bench::KeepingReporter reporter;
    velmo_bench::run_benchmarks(argc, argv, reporter);
    const std::string seal = "BM_SealOpen_InMemory/manual_time";
    velmo_bench::print_ratio("seal+open / raw", reporter.seconds(seal), reporter.counter(seal, "reference_us") * 1e-6,
                             0.5, reporter.counter(seal, "ratio"));
    const std::string folder = "BM_FolderStore_Operation/iterations:300/manual_time";
    velmo_bench::print_ratio("folder op / write+fsync", reporter.seconds(folder),
                             reporter.counter(folder, "reference_us") * 1e-6, 0.8, reporter.counter(folder, "ratio"));
    velmo_bench::print_ratio("folder op / +folder sync", reporter.seconds(folder),
                             reporter.counter(folder, "durable_us") * 1e-6, 0.8, reporter.counter(folder, "durable_ratio"));
    // The store's folder sync makes each rename durable: without it a crash could bring
    // back a Chat whose chain keys were used already. The operation without it, against
    // the same bare reference, shows what the rest of the operation costs.
    const double unsynced_us = reporter.counter(folder, "unsynced_us");
    const double bare_us = reporter.counter(folder, "reference_us");
    if (unsynced_us > 0 && bare_us > 0)
        std::printf("  where the time goes: the folder op without its folder sync %.2f us, against write+fsync "
                    "%.2f us: %.2fx\n",
                    unsynced_us, bare_us, bare_us / unsynced_us);
    mailbox_poll();
    return 0;
}
