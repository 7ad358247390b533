// Peak heap of decoding a compressed batch, beside the size of its inflated text, for the
// 4 MiB texts that cost most: those the reader must look through (dense values refused at
// the first event, members nobody reads, deep nesting) and those it accepts (the events it
// returns are part of the cost). Goal: at most 4 times the text. Each figure is printed
// with its ratio to the text.
#include <zlib.h>

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "sync/desktop_base64.hpp"
#include "sync/wire.hpp"

// Every operator new of this program is counted while g_track is on (this thread only).
#include "sync/tests/heap_counter.hpp"

namespace {

namespace wire = velmo_sync::wire;
constexpr size_t kMax = wire::kBatchZMax;

// `head`, then `item` repeated while the text stays within 4 MiB, then `tail`; items are
// separated by `sep`.
std::string fill(const std::string& head, const std::string& item, const std::string& sep, const std::string& tail) {
    std::string text = head + item;
    while (text.size() + sep.size() + item.size() + tail.size() <= kMax) text += sep + item;
    return text + tail;
}

std::string deep_events() {
    std::string first = "{\"k\":\"Del\",\"r\":1,\"x\":" + std::string(120, '[') + std::string(120, ']') + "}";
    return fill("[" + first + ",", "{\"k\":\"Del\",\"r\":1,\"x\":[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]}", ",", "]");
}

std::string realistic_events() {
    std::string ev =
        R"({"k":"Up","r":123456,"addrs":["+15551234567"],"body":"Are we still on for dinner tonight? I can bring the )"
        R"(salad","ts":1700000000000,"out":false,"st":"received","read":false,"sub":1,"ch":"sms","star":false,)"
        R"("trash":false,"att":0})";
    return fill("[", ev, ",", "]");
}

struct Case {
    const char* name;
    std::function<std::string()> text;
};

const Case kCases[] = {
    // Refused at its first element, after the whole text was looked through.
    {"refused_dense_values", [] { return fill("[", "0", ",", "]"); }},
    {"refused_wrong_type_member", [] { return fill("[{\"k\":\"Del\",\"r\":[", "0", ",", "]}]"); }},
    {"refused_long_array_form", [] { return fill("[[\"Del\",1,", "0", ",", "]]"); }},
    // Accepted, the reader skipping most of it.
    {"skipped_member", [] { return fill("[{\"k\":\"Del\",\"r\":1,\"x\":[", "0", ",", "]}]"); }},
    {"deep_nesting", deep_events},
    // Accepted, as many events as fit: their records are the rest of the cost.
    {"deletions_array_form", [] { return fill("[", "[\"Del\",1]", ",", "]"); }},
    {"deletions", [] { return fill("[", "{\"k\":\"Del\",\"r\":123456}", ",", "]"); }},
    {"realistic_messages", realistic_events},
    {"minimal_messages_array_form",
     [] { return fill("[", "[\"Up\",1,[\"1\"],\"\",1,false,\"\",false,1,\"\",null,false,false,0,null,[],null]", ",", "]"); }},
};

std::string z_of(const std::string& text) {
    uLongf n = compressBound(static_cast<uLong>(text.size()));
    std::vector<uint8_t> out(n);
    compress2(out.data(), &n, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9);
    out.resize(n);
    return velmo_sync::desktop::base64_encode(out);
}

void BM_DecodeBatchZ_PeakHeap(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const std::string text = c.text();
    const std::string z = z_of(text);
    long long peak = 0;
    size_t events = 0;
    bool ok = false;
    for (auto _ : state) {
        g_live = g_peak = 0;
        g_track = true;
        {
            auto evs = wire::decode_batch_z(z);
            ok = evs.ok();
            events = ok ? evs->size() : 0;
        }
        g_track = false;
        peak = g_peak;
    }
    state.SetLabel(c.name);
    state.counters["text_bytes"] = static_cast<double>(text.size());
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
    state.counters["peak_per_text"] = static_cast<double>(peak) / static_cast<double>(text.size());
    state.counters["events"] = static_cast<double>(events);
    state.counters["accepted"] = ok ? 1 : 0;
}
BENCHMARK(BM_DecodeBatchZ_PeakHeap)->DenseRange(0, std::size(kCases) - 1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
