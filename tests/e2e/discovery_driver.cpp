// Runs the discovery thread with the settings given on the command line and watches
// for the phone named by --phone, sighted for today (or yesterday, should midnight
// pass meanwhile).
//
//   discovery_driver --instance NAME --host LABEL --id DEVICE --port N --addr A.B.C.D ...
//                    [--later-addr A.B.C.D ...] --phone DEVICE --seconds N
//
// The address source answers the --addr list, or the --later-addr list when one is
// given. Prints "ready" once the thread runs and "sighting <day offset> <from> <at ms>"
// when the phone is seen; stops the thread when standard input ends or the time runs
// out. Exits 0 when the phone was seen, 1 when not, 2 when the thread ended by itself,
// 64 on bad arguments. Only ever run inside a network namespace made for the test.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/discovery.hpp"
#include "platform/socket.hpp"
#include "sync/shared.hpp"

namespace discovery = velmo_desktop::discovery;

int main(int argc, char** argv) {
    discovery::DiscoverySettings settings;
    std::vector<velmo_platform::socket::Ipv4> later;
    std::string phone;
    int seconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view key = argv[i];
        std::string value = argv[i + 1];
        if (key == "--instance") {
            settings.instance = value;
        } else if (key == "--host") {
            settings.host = value;
        } else if (key == "--id") {
            settings.id = value;
        } else if (key == "--port") {
            settings.port = static_cast<uint16_t>(std::atoi(value.c_str()));
        } else if (key == "--addr" || key == "--later-addr") {
            auto ip = velmo_platform::socket::parse_ipv4(value);
            if (!ip) return 64;
            (key == "--addr" ? settings.addrs : later).push_back(*ip);
        } else if (key == "--phone") {
            phone = value;
        } else if (key == "--seconds") {
            seconds = std::atoi(value.c_str());
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 64;
        }
    }
    if (argc % 2 != 1 || phone.empty()) return 64;

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto lan = std::make_shared<discovery::LanSightings>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const auto addrs = later.empty() ? settings.addrs : later;
    std::thread worker([=] {
        discovery::run(settings, stop, lan, [addrs] { return addrs; });
        ended->store(true);
    });
    auto input_ended = std::make_shared<std::atomic<bool>>(false);
    std::thread([input_ended] {
        while (std::getchar() != EOF) {
        }
        input_ended->store(true);
    }).detach();
    std::printf("ready\n");
    std::fflush(stdout);

    int code = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!input_ended->load() && std::chrono::steady_clock::now() < deadline) {
        if (ended->load()) {
            code = 2;
            break;
        }
        const int64_t now = velmo_sync::now_ms();
        const int64_t today = now / 86'400'000;
        {
            std::lock_guard<std::mutex> guard(lan->lock);
            for (int64_t back = 0; back <= 1 && code == 1; ++back) {
                if (auto seen = discovery::find_lan_sighting(lan->map, phone, today - back)) {
                    std::printf("sighting %lld %s %lld\n", static_cast<long long>(back), seen->from.c_str(),
                                static_cast<long long>(seen->at));
                    std::fflush(stdout);
                    code = 0;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fflush(stdout);
    stop->store(true);
    worker.join();  // the thread sees the flag within one receive timeout
    return code;
}
