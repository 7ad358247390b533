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

#include "store/store.hpp"
#include "store/store_index_batch.hpp"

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

// ---- a long history: a large store made once ----

inline constexpr const char* kHistoryDevice = "0123456789abcdef";
// The phone ids of the history start here, far above those phone_batches gives new messages.
inline constexpr int64_t kHistoryFirstR = 100000000;

// Four to nineteen words, half of them common, half made up of two to four syllables: the
// wider vocabulary of a long history.
inline std::string history_body(std::mt19937_64& rng) {
    static const char* const syllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "de", "ga",
                                            "vu", "be", "zo", "ha", "ni", "fe", "ju", "ro", "xi", "wa"};
    std::string b;
    int n = 4 + static_cast<int>(rng() % 16);
    for (int w = 0; w < n; ++w) {
        if (w) b.push_back(' ');
        if (rng() % 2) {
            b += kWords[rng() % std::size(kWords)];
            continue;
        }
        int k = 2 + static_cast<int>(rng() % 3);
        for (int i = 0; i < k; ++i) b += syllables[rng() % std::size(syllables)];
    }
    return b;
}

// `count` one-to-one conversations with phone_number(0 ...), ids from 1, each with its member
// row, and a name for every `name_every`th one; written inside the caller's transaction.
inline void add_conversations(velmo_core::Store& s, int count, int name_every) {
    for (int c = 0; c < count; ++c) {
        auto st = s.db.prepare("INSERT INTO threads(id,key,title,created_ts,last_ts) VALUES(?1,?2,?2,0,0)");
        st->bind(1, int64_t{c + 1}).bind(2, phone_number(c));
        check(st->run());
        auto mt = s.db.prepare("INSERT INTO thread_members(thread_id,address_norm,address_raw) VALUES(?1,?2,?2)");
        mt->bind(1, int64_t{c + 1}).bind(2, phone_number(c));
        check(mt->run());
        if (c % name_every == 0) {
            auto nm = s.db.prepare("INSERT INTO sync_names(address_norm,name) VALUES(?1,?2)");
            nm->bind(1, phone_number(c)).bind(2, fmt::format("Contact {}", c));
            check(nm->run());
        }
    }
}

// A closed replica.db holding `messages` messages copied from phone kHistoryDevice over
// `conversations` one-to-one conversations with phone_number(0 ...), with the columns batch
// apply leaves (provider, duplicate hash, status, read flag, channel), one message in a
// hundred with a photo, names for one conversation in ten, summaries as a refresh leaves
// them, and the full-text index built as the first search builds it. Made once and kept in
// the temporary folder under a name that carries the sizes; every run works on a copy.
inline std::filesystem::path history_store(int messages, int conversations) {
    namespace fs = std::filesystem;
    namespace vsync = velmo_core::sync;
    const fs::path file =
        fs::temp_directory_path() / fmt::format("velmo-bench-history-v1-{}-{}.db", messages, conversations);
    if (fs::exists(file)) return file;
    fmt::print(stderr, "making a store of {} messages at {} (once)\n", messages, file.string());
    const fs::path dir = fresh_dir("history");
    {
        velmo_core::Store s = open_store(dir / "replica.db");
        // Row by row, the index's merges of common terms would take far longer than the
        // rows: it is built once at the end, as the first search builds it.
        check(s.db.exec("PRAGMA synchronous=OFF; PRAGMA cache_size=-400000; DROP TRIGGER messages_ai; BEGIN"));
        add_conversations(s, conversations, 10);
        auto ins = s.db.prepare(
            "INSERT INTO messages(thread_id,provider_kind,provider_id,direction,status,address_norm,body,ts,read,"
            "sub_id,parts,dedupe_hash) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,1,?10,?11)");
        auto part = s.db.prepare("INSERT INTO parts(message_id,mime,path) VALUES(?1,'image/jpeg',?2)");
        const std::string kind = vsync::provider_kind(kHistoryDevice);
        std::mt19937_64 rng(19700101);
        int64_t ts = 1500000000000;
        for (int i = 0; i < messages; ++i) {
            const int c = static_cast<int>(rng() % static_cast<uint64_t>(conversations));
            const int64_t r = kHistoryFirstR + i;
            const bool out = rng() % 10 < 4;
            const bool photo = i % 100 == 0;
            const std::string body = history_body(rng);
            ts += 1 + static_cast<int64_t>(rng() % 200000);
            ins->bind(1, int64_t{c + 1})
                .bind(2, kind)
                .bind(3, r)
                .bind(4, out)
                .bind(5, out ? "sent" : "received")
                .bind(6, phone_number(c))
                .bind(7, body)
                .bind(8, ts)
                .bind(9, out || rng() % 50 != 0)
                .bind(10, photo ? 2 : 1)
                .bind(11, velmo_core::store::dedupe_hash(phone_number(c), ts, body, out,
                                                         fmt::format("{}:{}", kHistoryDevice, r)));
            check(ins->run());
            ins->reset();
            if (photo) {
                part->bind(1, s.db.last_insert_rowid()).bind(2, fmt::format("media/{}.jpg", i));
                check(part->run());
                part->reset();
            }
            if (i % 50000 == 49999) check(s.db.exec("COMMIT; BEGIN"));
        }
        check(s.db.exec("COMMIT"));
        for (int c = 0; c < conversations; ++c) check(s.refresh_thread(c + 1));
        check(s.db.exec(std::string(velmo_core::store::kIndexInsertTrigger)));
        check(s.ensure_fts());
        check(s.set_setting("fts_synced_v2", "1"));
        check(s.db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    const fs::path made = file.string() + fmt::format(".{}", ::getpid());
    fs::copy_file(dir / "replica.db", made, fs::copy_options::overwrite_existing);
    fs::rename(made, file);
    fs::remove_all(dir);
    return file;
}

// A folder of its own holding a copy of `file` as replica.db.
inline std::filesystem::path copy_into_fresh_dir(const std::filesystem::path& file, const std::string& name) {
    std::filesystem::path dir = fresh_dir(name);
    std::filesystem::copy_file(file, dir / "replica.db");
    return dir;
}

// The number of messages a benchmark writes: `fallback`, or VELMOD_BENCH_MESSAGES from the
// environment (the figures of stores as they were before take hours at full size).
inline int messages_from_env(int fallback) {
    const char* v = std::getenv("VELMOD_BENCH_MESSAGES");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// The figures to compare with, of the store as it was before, asked for in the environment:
// VELMOD_BENCH_ROW_BY_ROW=1 writes the store's insert trigger another way (the same effect),
// so that batches index their rows one by one through it; VELMOD_BENCH_OLD_STATS=1 puts back
// the statistics of the index's block table that migration 8 leaves (two rows), which the
// opening now drops, and has the connection load them.
inline void as_before_when_asked(velmo_core::Store& s) {
    auto asked = [](const char* name) {
        const char* v = std::getenv(name);
        return v && std::string(v) == "1";
    };
    if (asked("VELMOD_BENCH_ROW_BY_ROW"))
        check(s.db.exec("DROP TRIGGER messages_ai; CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN "
                        "INSERT INTO fts_messages(rowid, body) VALUES (new.id, new.body); END"));
    if (asked("VELMOD_BENCH_OLD_STATS"))
        check(s.db.exec("INSERT INTO sqlite_stat1 VALUES('fts_messages_data', NULL, '2'); ANALYZE sqlite_schema"));
}

}  // namespace velmo_bench
