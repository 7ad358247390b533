// Helpers the store benchmarks share: a fresh folder, an opened store, a hard stop on errors.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/store.hpp"

namespace velmo_bench {

inline std::filesystem::path fresh_dir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("velmo-bench-{}-{}", ::getpid(), name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline velmo_core::Store open_store(const std::filesystem::path& file) {
    auto opened = velmo_core::Store::open(file);
    if (!opened) {
        fmt::print(stderr, "open failed: {}\n", opened.error().message);
        std::abort();
    }
    return std::move(opened->store);
}

inline void check(const velmo_core::Status& s) {
    if (!s) {
        fmt::print(stderr, "failed: {}\n", s.error().message);
        std::abort();
    }
}
template <class T>
inline void check(const velmo_core::Result<T>& s) {
    if (!s) check(velmo_core::Status(s.error()));
}

// ---- a phone's messages, in batches as a phone sends them ----

inline const char* const kWords[] = {"see",    "you",   "at",     "the",   "station", "tomorrow", "thanks", "for",
                                     "dinner", "ok",    "running", "late", "call",    "me",       "when",   "free",
                                     "your",   "parcel", "code",   "is",    "meeting", "moved",    "to",     "friday",
                                     "happy",  "birthday", "where", "are",  "we",      "going",    "tonight", "lol"};

inline std::string phone_number(int i) { return fmt::format("+1555{:07d}", 1000000 + i); }

// Three to twenty common words.
inline std::string short_body(std::mt19937_64& rng) {
    std::string b;
    int n = 3 + static_cast<int>(rng() % 18);
    for (int w = 0; w < n; ++w) {
        if (w) b.push_back(' ');
        b += kWords[rng() % std::size(kWords)];
    }
    return b;
}

struct PhoneBatches {
    std::vector<std::vector<velmo_core::sync::SyncEv>> batches;
    std::vector<int> conversation_of;  // per message, in order
};

// `messages` "Up" events over `conversations` numbers (one in ten with a contact name,
// four in ten outgoing), phone references from first_r on, in batches of `batch`.
inline PhoneBatches phone_batches(int messages, int conversations, int batch, int64_t start, int64_t first_r) {
    namespace vsync = velmo_core::sync;
    PhoneBatches out;
    std::mt19937_64 rng(20240611);
    std::vector<vsync::SyncEv> current;
    int64_t ts = start;
    for (int i = 0; i < messages; ++i) {
        int c = static_cast<int>(rng() % static_cast<uint64_t>(conversations));
        vsync::SyncMsg m;
        m.r = first_r + i;
        m.addrs = {phone_number(c)};
        m.body = short_body(rng);
        ts += 1000 + static_cast<int64_t>(rng() % 60000);
        m.ts = ts;
        m.out = rng() % 10 < 4;
        m.st = m.out ? "sent" : "received";
        m.read = m.out || rng() % 2;
        m.sub = 1;
        m.ch = "sms";
        if (i % 10 == 0) m.names = {{m.addrs[0], fmt::format("Contact {}", c)}};
        current.push_back(vsync::SyncEv{vsync::SyncEv::Up{std::move(m)}});
        out.conversation_of.push_back(c);
        if (static_cast<int>(current.size()) == batch) out.batches.push_back(std::move(current)), current.clear();
    }
    if (!current.empty()) out.batches.push_back(std::move(current));
    return out;
}

}  // namespace velmo_bench
