// Message ingest through Store::insert_message beside the same rows written by one plain
// prepared INSERT into the same schema, onto an empty store and onto a copy of a store of
// 1,000,000 messages; and the conversation list beside raw SELECTs.
//
// Data: 100,000 messages (VELMOD_BENCH_MESSAGES for another multiple of 200) over 2,000
// conversations (80 % one-to-one, 20 % groups of 3 to 5 members drawn from the one-to-one
// correspondents), in transactions of 200; onto the large
// store the one-to-one messages land in its existing conversations. The ratio lines compare
// the medians of the same run: ingest against the plain insert at each size, and ingest's
// rate onto the large store against its rate onto the empty one.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratio.hpp"
#include "bench/bench_store.hpp"
#include "store/store.hpp"
#include "store/store_index_batch.hpp"

namespace fs = std::filesystem;
using velmo_core::NewMessage;
using velmo_core::Store;

namespace {

constexpr int kConversations = 2000;
constexpr int kMessages = 100000;
constexpr int kBatch = 200;
constexpr int64_t kStart = 1700000000000;

struct Data {
    std::vector<std::vector<std::string>> conversations;  // raw addresses
    std::vector<NewMessage> messages;
    std::vector<int> conversation_of;                      // per message
};

// A number written the way phones write them, in one of a few forms.
std::string written(int64_t n, int form) {
    std::string d = fmt::format("{:07d}", n);
    switch (form % 3) {
        case 0: return "+1555" + d;
        case 1: return fmt::format("+1 555 {} {}", d.substr(0, 3), d.substr(3));
        default: return fmt::format("+1 (555) {}-{}", d.substr(0, 3), d.substr(3));
    }
}

const Data& data() {
    static const Data d = [] {
        Data out;
        std::mt19937_64 rng(20240611);
        const int one_to_one = kConversations * 8 / 10;
        for (int i = 0; i < one_to_one; ++i) out.conversations.push_back({written(1000000 + i, 0)});
        for (int i = one_to_one; i < kConversations; ++i) {
            int size = 3 + static_cast<int>(rng() % 3);
            std::vector<std::string> members;
            while (static_cast<int>(members.size()) < size) {
                std::string m = written(1000000 + static_cast<int64_t>(rng() % one_to_one), 0);
                if (std::find(members.begin(), members.end(), m) == members.end()) members.push_back(m);
            }
            out.conversations.push_back(members);
        }
        static const char* const words[] = {
            "see", "you", "at", "the", "station", "tomorrow", "thanks", "for", "dinner", "ok", "running",
            "late", "call", "me", "when", "free", "your", "parcel", "code", "is", "meeting", "moved",
            "to", "friday", "happy", "birthday", "where", "are", "we", "going", "tonight", "lol", "sure"};
        int64_t ts = kStart;
        const int count = velmo_bench::messages_from_env(kMessages) / kBatch * kBatch;
        for (int i = 0; i < std::max(count, kBatch); ++i) {
            int c = static_cast<int>(rng() % kConversations);
            const auto& members = out.conversations[static_cast<std::size_t>(c)];
            NewMessage m;
            m.outgoing = rng() % 10 < 4;
            // The sender first (for an incoming group message, one member), every member in the list.
            std::size_t first = m.outgoing ? 0 : rng() % members.size();
            int form = static_cast<int>(rng() % 3);
            m.addresses.push_back(form == 0 ? members[first] : written(std::stoll(members[first].substr(5)), form));
            for (std::size_t k = 0; k < members.size(); ++k)
                if (k != first) m.addresses.push_back(members[k]);
            int n = 3 + static_cast<int>(rng() % 18);
            for (int w = 0; w < n; ++w) {
                if (w) m.body.push_back(' ');
                m.body += words[rng() % std::size(words)];
            }
            ts += 1000 + static_cast<int64_t>(rng() % 60000);
            m.ts = ts;
            m.status = m.outgoing ? "sent" : "received";
            m.read = m.outgoing ? 2 : static_cast<uint8_t>(rng() % 2);
            out.messages.push_back(std::move(m));
            out.conversation_of.push_back(c);
        }
        return out;
    }();
    return d;
}

using velmo_bench::check;
using velmo_bench::fresh_dir;
using velmo_bench::open_store;

// The folder a run works in: empty (size 0), or holding a copy of a store of 1,000,000
// messages in 2,000 conversations with the one-to-one correspondents' numbers (size 1).
fs::path store_dir(int64_t size, const std::string& name) {
    if (size == 0) return fresh_dir(name);
    return velmo_bench::copy_into_fresh_dir(velmo_bench::history_store(1000000, kConversations), name);
}

// Every message through Store::insert_message, 200 per transaction, each transaction an
// index batch (the rows go into the full-text index together, as batch apply does).
// state.range(0): the store's size (0 empty, 1 the large store).
void BM_IngestInsertMessage(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = store_dir(state.range(0), "ingest");
        {
            Store s = open_store(dir / "replica.db");
            velmo_bench::as_before_when_asked(s);
            state.ResumeTiming();
            for (int i = 0; i < static_cast<int>(d.messages.size()); i += kBatch) {
                check(s.db.exec("BEGIN"));
                velmo_core::store::IndexBatchScope index(s);
                check(index.begin());
                for (int k = i; k < i + kBatch; ++k) {
                    auto r = s.insert_message(d.messages[static_cast<std::size_t>(k)]);
                    if (!r) check(std::move(r).error());
                }
                check(index.finish());
                check(s.db.exec("COMMIT"));
            }
            state.PauseTiming();
        }
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.messages.size()));
}

// The same rows by one prepared INSERT: conversations made beforehand, every value
// (thread, normal form, read flag, hash) computed outside the timing, and each
// transaction's rows indexed with one INSERT ... SELECT into the full-text table.
// state.range(0): the store's size.
void BM_IngestPlainInsert(benchmark::State& state) {
    const Data& d = data();
    struct Row {
        int c;
        std::string norm;
        int read;
        int64_t hash;
    };
    std::vector<Row> rows;
    rows.reserve(d.messages.size());
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i < d.messages.size(); ++i) {
        const auto& m = d.messages[i];
        rows.push_back(Row{d.conversation_of[i], velmo_core::store::normalize_address(m.addresses.front(), ""),
                           m.read == 2 ? (m.outgoing ? 1 : 0) : (m.read & 1), static_cast<int64_t>(rng())});
    }
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = store_dir(state.range(0), "plain");
        {
            Store s = open_store(dir / "replica.db");
            std::vector<int64_t> thread_of(kConversations);
            check(s.db.exec("BEGIN"));
            for (int c = 0; c < kConversations; ++c) {
                const auto& members = d.conversations[static_cast<std::size_t>(c)];
                const std::string key = velmo_core::store::conversation_key(members, "", true);
                auto st = s.db.prepare("INSERT OR IGNORE INTO threads(key,title,created_ts,last_ts) VALUES(?1,?1,0,0)");
                st->bind(1, key);
                check(st->run());
                auto id = s.db.prepare("SELECT id FROM threads WHERE key=?1");
                id->bind(1, key);
                auto v = id->first_int();
                if (!v || !v->has_value()) std::abort();
                thread_of[static_cast<std::size_t>(c)] = **v;
                for (const auto& a : members) {
                    auto mt = s.db.prepare(
                        "INSERT OR IGNORE INTO thread_members(thread_id,address_norm,address_raw) VALUES(?1,?2,?2)");
                    mt->bind(1, **v).bind(2, a);
                    check(mt->run());
                }
            }
            auto trigger = s.db.query_text("SELECT sql FROM sqlite_master WHERE name='messages_ai'");
            if (!trigger || !trigger->has_value()) std::abort();
            check(s.db.exec("DROP TRIGGER messages_ai"));
            check(s.db.exec("COMMIT"));
            auto ins = s.db.prepare(
                "INSERT INTO messages(thread_id,provider_id,direction,status,address_norm,body,ts,read,sub_id,parts,"
                "dedupe_hash) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
            auto index = s.db.prepare("INSERT INTO fts_messages(rowid, body) SELECT id, body FROM messages "
                                      "WHERE id BETWEEN ?1 AND ?2 ORDER BY id");
            state.ResumeTiming();
            for (int i = 0; i < static_cast<int>(d.messages.size()); i += kBatch) {
                check(s.db.exec("BEGIN"));
                int64_t first = 0;
                for (int k = i; k < i + kBatch; ++k) {
                    const auto& m = d.messages[static_cast<std::size_t>(k)];
                    const auto& r = rows[static_cast<std::size_t>(k)];
                    ins->bind(1, thread_of[static_cast<std::size_t>(r.c)])
                        .bind(2, nullptr)
                        .bind(3, m.outgoing ? 1 : 0)
                        .bind(4, m.status)
                        .bind(5, r.norm)
                        .bind(6, m.body)
                        .bind(7, m.ts)
                        .bind(8, r.read)
                        .bind(9, m.sub_id)
                        .bind(10, m.parts)
                        .bind(11, r.hash);
                    check(ins->run());
                    ins->reset();
                    if (!first) first = s.db.last_insert_rowid();
                }
                index->bind(1, first).bind(2, s.db.last_insert_rowid());
                check(index->run());
                index->reset();
                check(s.db.exec("COMMIT"));
            }
            state.PauseTiming();
            check(s.db.exec(**trigger));
        }
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.messages.size()));
}

BENCHMARK(BM_IngestPlainInsert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IngestInsertMessage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- the conversation list ---------------------------------------------------

Store& listed_store() {
    static Store s = [] {
        fs::path dir = fresh_dir("list");
        Store st = open_store(dir / "replica.db");
        const Data& d = data();
        for (int i = 0; i < static_cast<int>(d.messages.size()); i += kBatch) {
            check(st.db.exec("BEGIN"));
            for (int k = i; k < i + kBatch; ++k) {
                auto r = st.insert_message(d.messages[static_cast<std::size_t>(k)]);
                if (!r) check(std::move(r).error());
            }
            check(st.db.exec("COMMIT"));
        }
        return st;
    }();
    return s;
}

void BM_ListThreads(benchmark::State& state) {
    Store& s = listed_store();
    std::size_t n = 0;
    for (auto _ : state) {
        auto r = s.list_threads(false, std::nullopt, 200);
        if (!r) check(std::move(r).error());
        n = r->size();
        benchmark::DoNotOptimize(r->data());
    }
    state.counters["rows"] = static_cast<double>(n);
}

// The same statement text, prepared once and stepped without building records.
void BM_ListThreadsRawSameQuery(benchmark::State& state) {
    Store& s = listed_store();
    const char* sql =
        "SELECT t.id,t.key,t.title,t.last_ts,t.last_snippet,t.unread,t.pinned,t.archived,t.muted_until,"
        "COALESCE(d.body,''),t.category,"
        "COALESCE((SELECT m.direction FROM messages m WHERE m.thread_id=t.id AND m.deleted_ts=0 "
        "ORDER BY m.ts DESC,m.id DESC LIMIT 1),0) "
        "FROM threads t LEFT JOIN drafts d ON d.thread_id=t.id "
        "WHERE t.archived=?1 AND t.hidden=0 AND t.last_snippet<>'' AND (1=1) "
        "AND EXISTS (SELECT 1 FROM thread_members u WHERE u.thread_id=t.id AND "
        "u.address_norm NOT IN (SELECT address_norm FROM blocked)) "
        "ORDER BY t.pinned DESC,(t.unread>0) DESC,t.last_ts DESC LIMIT 200 OFFSET 0";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(s.db.raw(), sql, -1, &st, nullptr);
    for (auto _ : state) {
        sqlite3_bind_int64(st, 1, 0);
        int rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) ++rows;
        sqlite3_reset(st);
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_finalize(st);
}

// The plain list: the newest 200 visible conversations by the list index, nothing more.
void BM_ListThreadsRawPlainSelect(benchmark::State& state) {
    Store& s = listed_store();
    const char* sql =
        "SELECT id,key,title,last_ts,last_snippet,unread,pinned,archived,muted_until,category FROM threads "
        "WHERE archived=0 AND hidden=0 ORDER BY pinned DESC,last_ts DESC LIMIT 200";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(s.db.raw(), sql, -1, &st, nullptr);
    for (auto _ : state) {
        int rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) ++rows;
        sqlite3_reset(st);
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_finalize(st);
}

BENCHMARK(BM_ListThreads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListThreadsRawSameQuery)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListThreadsRawPlainSelect)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    velmo_bench::KeepingReporter reporter;
    velmo_bench::run_benchmarks(argc, argv, reporter);
    const double ingest = reporter.seconds("BM_IngestInsertMessage/0/iterations:1");
    const double ingest_large = reporter.seconds("BM_IngestInsertMessage/1/iterations:1");
    const double plain = reporter.seconds("BM_IngestPlainInsert/0/iterations:1");
    const double plain_large = reporter.seconds("BM_IngestPlainInsert/1/iterations:1");
    velmo_bench::print_ratio("ingest, plain insert", ingest, plain, 0.7);
    velmo_bench::print_ratio("ingest 1M, plain insert", ingest_large, plain_large, 0.7);
    velmo_bench::print_ratio("ingest 1M against empty", ingest_large, ingest, 0.8);
    velmo_bench::print_ratio("plain 1M against empty", plain_large, plain, 0.8);
    return 0;
}
