// Transport throughput of 60 KB messages through LinkCipher and frames over loopback
// TCP, beside raw ChaCha20-Poly1305 sealing of the same bytes in the same run (with a
// cipher context made per message, and with one context kept); the ratios to both are
// printed at the end.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bench/bench_ratio.hpp"
#include "core/crypto.hpp"
#include "sync/noise_link.hpp"

namespace noise = velmo_sync::noise;
namespace crypto = velmo_core::crypto;

namespace {

constexpr size_t kMessage = 60 * 1024;

std::string message_text() {
    std::string s = "{\"t\":\"MediaData\",\"data\":\"";
    s.append(kMessage - s.size() - 2, 'A');
    s += "\"}";
    return s;
}

struct Loopback {
    int a = -1, b = -1;
    Loopback() {
        int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(l, 1);
        socklen_t len = sizeof addr;
        ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
        a = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        b = ::accept(l, nullptr, nullptr);
        ::close(l);
    }
    ~Loopback() {
        ::close(a);
        ::close(b);
    }
};

std::pair<noise::Transport, noise::Transport> transports() {
    auto ik = *noise::generate_keypair();
    auto rk = *noise::generate_keypair();
    auto i = noise::Handshake::create({noise::kIK, noise::Role::Initiator, ik, rk.public_key, {}, "velmosync1", {}});
    auto r = noise::Handshake::create({noise::kIK, noise::Role::Responder, rk, {}, {}, "velmosync1", {}});
    (void)r->read_message(*i->write_message({}));
    (void)i->read_message(*r->write_message({}));
    return {*i->into_transport(), *r->into_transport()};
}

// Sender encrypts and frames; a receive thread reads frames and decrypts, as a session does.
void BM_LinkTransport60KB(benchmark::State& state) {
    Loopback conn;
    auto [ti, tr] = transports();
    noise::LinkCipher send_cipher(std::move(ti));
    noise::LinkCipher recv_cipher(std::move(tr));
    const std::string text = message_text();
    std::thread receiver([&] {
        for (;;) {
            auto got = noise::recv_text(conn.b, recv_cipher);
            if (!got || got->size() != text.size()) break;
        }
    });
    for (auto _ : state) {
        if (!noise::send_text(conn.a, send_cipher, text).ok()) state.SkipWithError("send failed");
    }
    // The end marker: the receiver has drained everything once it sees it.
    (void)noise::send_text(conn.a, send_cipher, "end");
    receiver.join();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The AEAD alone on the same bytes, message after message.
template <class Seal>
void raw_seal(benchmark::State& state, Seal seal) {
    const std::string text = message_text();
    std::vector<uint8_t> out(text.size() + crypto::kAeadTag);
    uint64_t n = 0;
    for (auto _ : state) {
        crypto::Nonce12 nonce{};
        for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(n >> (8 * i));
        ++n;
        if (!seal(nonce, crypto::as_bytes(text), std::span(out)).ok()) state.SkipWithError("seal");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

crypto::Key32 bench_key() {
    crypto::Key32 key{};
    key[0] = 1;
    return key;
}

// With a context made for each message.
void BM_RawChaChaSeal60KB(benchmark::State& state) {
    const crypto::Key32 key = bench_key();
    raw_seal(state, [&](const crypto::Nonce12& nonce, crypto::ByteView text, std::span<uint8_t> out) {
        return crypto::aead_seal_into(key, nonce, {}, text, out);
    });
}

// With one context for every message.
void BM_RawChaChaSealKeptContext60KB(benchmark::State& state) {
    crypto::AeadKey aead(bench_key());
    raw_seal(state, [&](const crypto::Nonce12& nonce, crypto::ByteView text, std::span<uint8_t> out) {
        return aead.seal_into(nonce, {}, text, out);
    });
}

}  // namespace

BENCHMARK(BM_LinkTransport60KB)->UseRealTime();
BENCHMARK(BM_RawChaChaSeal60KB);
BENCHMARK(BM_RawChaChaSealKeptContext60KB);

int main(int argc, char** argv) {
    velmo_bench::KeepingReporter reporter;
    velmo_bench::run_benchmarks(argc, argv, reporter);
    const double link = reporter.seconds("BM_LinkTransport60KB/real_time");
    velmo_bench::print_ratio("link / seal", link, reporter.seconds("BM_RawChaChaSeal60KB"), 0.5);
    velmo_bench::print_ratio("link / seal, kept ctx", link, reporter.seconds("BM_RawChaChaSealKeptContext60KB"), 0.5);
    return 0;
}
