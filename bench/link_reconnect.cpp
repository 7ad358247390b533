// A linked phone's reconnect (TCP connect, mode 'S' handshake, Hello both ways, the
// computer's Have) while eight silent connections from one other address hold every slot
// of the connections before their handshake, beside the same reconnect with none held,
// measured in the same run; the ratio is printed at the end (goal: at most 1.2 times).
//
// The silent connections are kept at eight by a holder that opens another as soon as the
// computer closes one; before each reconnect the bench waits until all eight hold a slot.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <thread>

#include "bench/bench_ratio.hpp"
#include "bench/bench_store.hpp"
#include "sync/desktop.hpp"
#include "sync/labels.hpp"
#include "sync/shared.hpp"

namespace fs = std::filesystem;
namespace noise = velmo_sync::noise;
namespace sock = velmo_platform::socket;
using velmo_sync::wire::Msg;

namespace {

constexpr int kSilent = 8;

// A connection to 127.0.0.1:port from 127.0.0.2, which then sends nothing.
int silent_connection(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    to.sin_addr.s_addr = htonl(0x7f000001);
    to.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Keeps kSilent silent connections open: any the computer closes is opened again.
struct Holder {
    uint16_t port;
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit Holder(uint16_t p) : port(p), thread([this] { run(); }) {}
    ~Holder() {
        stop = true;
        thread.join();
    }
    void run() {
        std::array<pollfd, kSilent> fds{};
        for (auto& p : fds) p = {-1, POLLIN, 0};
        while (!stop) {
            for (auto& p : fds)
                if (p.fd < 0) p.fd = silent_connection(port);
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            for (auto& p : fds) {
                if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char b[16];
                if (::recv(p.fd, b, sizeof b, MSG_DONTWAIT) <= 0) {
                    ::close(p.fd);
                    p.fd = -1;
                }
            }
        }
        for (auto& p : fds) ::close(p.fd);
    }
};

struct Link {
    fs::path dir = velmo_bench::fresh_dir("reconnect");
    std::shared_ptr<velmo_core::SharedStore> shared =
        std::make_shared<velmo_core::SharedStore>(velmo_bench::open_store(dir / "replica.db"));
    noise::KeyPair server_key = *noise::generate_keypair();
    noise::KeyPair phone_key = *noise::generate_keypair();
    std::string device = velmo_sync::device_id(phone_key.public_key);
    std::shared_ptr<velmo_sync::LinkServer> ls;
    sock::Handle listener = sock::listen_tcp(sock::Address::ipv4(127, 0, 0, 1, 0));
    uint16_t port = sock::local_address(listener)->port;
    std::thread acceptor;

    Link() {
        velmo_bench::check(shared->lock()->save_peer(device, "Phone", velmo_sync::to_hex(phone_key.public_key), 1));
        ls = velmo_sync::LinkServer::create("Bench", shared, nullptr, nullptr, server_key);
        acceptor = std::thread([ls = ls, l = listener] { (void)velmo_sync::LinkServer::accept_loop(ls, l); });
    }
    ~Link() {
        ls->stop->store(true);
        acceptor.join();
        while (ls->connections.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fs::remove_all(dir);
    }
    // Slots held by connections whose handshake has not finished.
    std::size_t held() {
        return ls->pending.with([](velmo_sync::PendingSlots& p) {
            return static_cast<std::size_t>(
                std::count_if(p.entries.begin(), p.entries.end(), [](const auto& e) { return !e.done->load(); }));
        });
    }
    // The phone's reconnect up to the computer's Have; false when it was refused.
    bool reconnect() {
        sock::Handle fd = sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port));
        if (fd == sock::kInvalid) return false;
        (void)sock::set_nodelay(fd);
        (void)sock::set_recv_timeout(fd, 10000);
        uint8_t mode = 'S';
        bool ok = !sock::write_all(fd, std::span(&mode, 1));
        auto hs = noise::Handshake::create({noise::kIK, noise::Role::Initiator, phone_key, server_key.public_key, {},
                                            std::string(velmo_sync::labels::kLinkPrologue), {}});
        ok = ok && hs && noise::write_handshake(*hs, fd) && noise::read_handshake_frame(*hs, fd);
        if (ok) {
            noise::LinkCipher cipher(*hs->into_transport());
            ok = noise::send_msg(fd, cipher, Msg::Hello{1, device, "Phone", "", 31}).ok();
            auto hello = ok ? noise::recv_msg(fd, cipher) : velmo_sync::LinkResult<Msg>(velmo_sync::LinkError::closed());
            auto have = hello ? noise::recv_msg(fd, cipher) : velmo_sync::LinkResult<Msg>(velmo_sync::LinkError::closed());
            ok = have && have->get<Msg::Have>();
        }
        sock::close(fd);
        return ok;
    }
};

void BM_Reconnect(benchmark::State& state) {
    const bool silent = state.range(0) > 0;
    Link link;
    std::optional<Holder> holder;
    if (silent) holder.emplace(link.port);
    for (auto _ : state) {
        // Every slot held (or, without the holder, the last session's slot given back).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (link.held() != (silent ? kSilent : 0u) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto start = std::chrono::steady_clock::now();
        const bool ok = link.reconnect();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ok) {
            state.SkipWithError("the phone was refused");
            break;
        }
    }
}

}  // namespace

BENCHMARK(BM_Reconnect)->ArgName("silent")->Arg(0)->Arg(kSilent)->UseManualTime()->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

int main(int argc, char** argv) {
    velmo_bench::KeepingReporter reporter;
    velmo_bench::run_benchmarks(argc, argv, reporter);
    const double alone = reporter.seconds("BM_Reconnect/silent:0/iterations:200/manual_time");
    const double held = reporter.seconds(fmt::format("BM_Reconnect/silent:{}/iterations:200/manual_time", kSilent));
    if (alone > 0 && held > 0) {
        const double ratio = held / alone;
        std::printf("ratio %-22s %10.2f us against %10.2f us: %.2fx (goal <= 1.20x: %s)\n", "reconnect, 8 silent",
                    held * 1e6, alone * 1e6, ratio, ratio <= 1.2 ? "met" : "missed");
    }
    return 0;
}
