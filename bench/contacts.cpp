// GET /api/contacts with a search text, on a phone's 5,000 pushed contacts, beside the same
// request without one (the plain query over the same list) timed in turn with it, with
// the ratio; and beside the search as the route ran it before (the plain contact search),
// for the figure it replaces; and both again right after a write (a new message that holds
// the searched words, in a contact's existing conversation, through the phone's batch
// apply; a settings write), each timed after a write of its own. The store holds one
// conversation with 20 messages for four of every five contacts; it is built once and kept
// in the temporary folder, and each run works on a copy of it, so that the messages a run
// writes stay for the rest of that run and go with it. The same paths through the daemon's
// route, on a store the daemon made itself, are in bench/routes.cpp.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_ratio.hpp"
#include "bench/bench_store.hpp"
#include "desktop/web/web_contacts.hpp"
#include "store/find.hpp"
#include "store/store_search.hpp"

namespace web = velmo_desktop::web;
using velmo_bench::check;
using velmo_core::Store;
using web::json;

namespace {

constexpr int kContacts = 5000;
constexpr int kMessagesPerChat = 20;
constexpr int64_t kNow = 1'750'000'000'000;
constexpr const char* kPhone = "bench-phone";

const char* const kFirst[] = {"John", "Joanna", "Joe", "Jordan", "Mary", "Anna", "Peter", "Paul", "Lucy", "Mark",
                              "Sarah", "David", "Emma", "James", "Olivia", "Liam", "Noah", "Ava", "Mia", "Ethan",
                              "Chloé", "Jack", "Grace", "Henry", "Isla", "Leo", "Ruby", "Oscar", "Zoe", "Max"};
const char* const kLast[] = {"Smith", "Smithers", "Jones", "Brown", "Taylor", "Wilson", "Davies", "Evans", "Thomas",
                             "Johnson", "Roberts", "Walker", "Wright", "Robinson", "Thompson", "White", "Hughes",
                             "Edwards", "Green", "Hall", "Wood", "Harris", "Lewis", "Martin", "Jackson", "Müller"};
const char* const kCompanies[] = {"Acme", "Globex", "Initech", "Umbrella", "Hooli", "Vandelay Industries"};

std::string number_of(int i) { return fmt::format("+1 555 {:03d} {:04d}", i / 10000, i % 10000); }

constexpr const char* kVersion = "contacts-bench-1";

// The folder of this run's copy of the store, removed at the end.
std::filesystem::path& copy_dir() {
    static std::filesystem::path dir;
    return dir;
}

// Built once and kept in the temporary folder; each run opens a copy of it.
Store& the_store() {
    static Store* s = [] {
        const auto dir = std::filesystem::temp_directory_path() / "velmod-bench-contacts";
        std::filesystem::create_directories(dir);
        auto* st = new Store(velmo_bench::open_store(dir / "replica.db"));
        if (auto v = st->get_setting("bench_version"); v && *v == std::optional<std::string>(kVersion)) {
            st->db.close();
            delete st;
            copy_dir() = velmo_bench::copy_into_fresh_dir(dir / "replica.db", "contacts");
            return new Store(velmo_bench::open_store(copy_dir() / "replica.db"));
        }
        delete st;
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir.string() + "/replica.db" + suffix);
        st = new Store(velmo_bench::open_store(dir / "replica.db"));
        std::fprintf(stderr, "bench_contacts: building %d contacts and their conversations (once)...\n", kContacts);
        check(st->save_peer(kPhone, "Pixel", std::string(64, 'a'), 1000));
        std::mt19937_64 rng(5111);
        json contacts = json::array();
        check(st->db.exec("BEGIN"));
        for (int i = 0; i < kContacts; ++i) {
            json c = json::object();
            c["name"] = fmt::format("{} {}", kFirst[rng() % std::size(kFirst)], kLast[rng() % std::size(kLast)]);
            if (i % 5 == 0) c["company"] = kCompanies[rng() % std::size(kCompanies)];
            json phones = json::array({number_of(i)});
            if (i % 7 == 0) phones.push_back(number_of(i + 50000));
            c["phones"] = phones;
            if (i % 3 == 0) c["emails"] = json::array({fmt::format("person{}@example.com", i)});
            c["rows"] = 3;
            contacts.push_back(std::move(c));
            if (i % 5 == 4) continue;  // no conversation
            for (int m = 0; m < kMessagesPerChat; ++m) {
                velmo_core::NewMessage msg;
                msg.addresses = {number_of(i)};
                msg.body = velmo_bench::short_body(rng);
                msg.status = m % 2 ? "sent" : "received";
                msg.outgoing = m % 2 == 1;
                msg.read = 1;
                msg.ts = kNow - static_cast<int64_t>(rng() % (400LL * 86'400'000));
                check(st->insert_message(msg));
            }
        }
        check(st->db.exec("COMMIT"));
        check(st->put_pushed(kPhone, "contacts", contacts.dump(), kNow));
        check(st->set_setting("fts_synced_v2", "1"));
        check(st->set_setting("bench_version", kVersion));
        check(st->db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        st->db.close();
        delete st;
        copy_dir() = velmo_bench::copy_into_fresh_dir(dir / "replica.db", "contacts");
        return new Store(velmo_bench::open_store(copy_dir() / "replica.db"));
    }();
    return *s;
}

// The route's answer, as GET /api/contacts makes it.
json view(Store& s, const std::string& q) {
    return web::contacts_view(s, std::nullopt, q, std::nullopt, std::nullopt, "", kNow);
}

// The same request with the contact search the route ran before this one: one full message
// search per word, every number looked up in the store and every card's names made ready
// for each request.
json view_plain_search(Store& s, const std::string& q) {
    auto snapshot = s.get_pushed(kPhone, "contacts");
    const auto& [data, as_of] = **snapshot;
    web::ContactList records = web::load_contacts(kPhone, as_of, data);
    std::vector<std::unordered_set<int64_t>> sets;
    for (const auto& w : velmo_core::find::tokenize(q)) {
        sets.emplace_back();
        if (auto rows = s.search_messages(w, velmo_core::SearchFilter{}, 3000))
            for (const auto& m : *rows) sets.back().insert(m.thread_id);
    }
    web::ContactPage page = web::query_contacts_by_recency(*records, q, "", 300, 0, kNow, sets, s);
    const web::EmptyCards empty = web::count_empty_contacts(*records);
    return json{{"contacts", std::move(page.contacts)}, {"known", true}, {"total", page.total}, {"as_of", as_of},
                {"pending", web::count_pending_contact_acts(*s.list_acts(kPhone, 50))},
                {"failed", web::rejected_contact_acts(*s.list_acts(kPhone, 20), 3)},
                {"empty", empty.count}, {"clean_ok", empty.clean_ok}};
}

template <class F>
void timed(benchmark::State& state, F&& f) {
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(f());
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1)];
}

// f and its reference timed in turn in one loop, each first every other time, so that what
// else the machine does falls on both alike; `before` runs untimed before each of them.
template <class F, class R, class B = void (*)()>
void timed_beside(benchmark::State& state, F&& f, R&& ref, B before = [] {}) {
    std::vector<double> ms, ref_ms;
    bool ref_first = false;
    auto time = [&before](auto&& g, std::vector<double>& into) {
        before();
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(g());
        into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    };
    for (auto _ : state) {
        if (ref_first) time(ref, ref_ms);
        time(f, ms);
        if (!ref_first) time(ref, ref_ms);
        ref_first = !ref_first;
    }
    std::sort(ms.begin(), ms.end());
    std::sort(ref_ms.begin(), ref_ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1)];
    state.counters["ref_p50_ms"] = ref_ms[ref_ms.size() / 2];
}

// The writes a request is timed right after: a new message from the phone that holds the
// searched words, in the existing conversation of a contact, and a settings write.
enum class Write { kMessage, kSetting };
const char* write_name(Write w) { return w == Write::kMessage ? "message" : "setting"; }
void write_once(Store& s, Write w, const std::string& words) {
    static int n = 0;
    ++n;
    if (w == Write::kSetting) {
        check(s.set_setting("bench_touch", std::to_string(n)));
        return;
    }
    velmo_core::sync::SyncMsg m;
    m.r = n;
    m.addrs = {number_of((n * 5) % kContacts)};  // contacts with a conversation
    m.body = fmt::format("{} see you soon", words);
    m.ts = kNow + n;
    m.st = "received";
    m.sub = 1;
    m.ch = "sms";
    std::vector<velmo_core::sync::SyncEv> evs;
    evs.push_back(velmo_core::sync::SyncEv{velmo_core::sync::SyncEv::Up{std::move(m)}});
    check(s.apply_batch(kPhone, evs, kNow));
}

}  // namespace

int main(int argc, char** argv) {
    Store& s = the_store();
    const std::vector<std::string> queries = {"jo", "john", "smi", "john smith", "555 01", "acme", "dinner", "chloe",
                                              "zzqx"};
    // The answers are the same both ways.
    for (const auto& q : queries) {
        if (view(s, q) != view_plain_search(s, q)) {
            std::fprintf(stderr, "bench_contacts: %s: the two searches differ\n", q.c_str());
            return 1;
        }
        std::fprintf(stderr, "bench_contacts: %-10s %5d contacts found, the same both ways\n", q.c_str(),
                     view(s, q)["total"].get<int>());
    }
    constexpr int kIters = 40;
    benchmark::RegisterBenchmark("contacts/plain_query", [&s](benchmark::State& st) {
        timed(st, [&] { return view(s, "").size(); });
    })->Iterations(kIters)->Unit(benchmark::kMillisecond);
    for (const auto& q : queries) {
        benchmark::RegisterBenchmark(("contacts/search/" + q).c_str(), [&s, q](benchmark::State& st) {
            timed_beside(st, [&] { return view(s, q).size(); }, [&] { return view(s, "").size(); });
        })->Iterations(kIters)->Unit(benchmark::kMillisecond);
        for (Write w : {Write::kMessage, Write::kSetting})
            benchmark::RegisterBenchmark(fmt::format("contacts/search_after_{}/{}", write_name(w), q).c_str(),
                                         [&s, q, w](benchmark::State& st) {
                timed_beside(
                    st, [&] { return view(s, q).size(); }, [&] { return view(s, "").size(); }, [&] { write_once(s, w, q); });
            })->Iterations(kIters)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("contacts/search_before/" + q).c_str(), [&s, q](benchmark::State& st) {
            timed(st, [&] { return view_plain_search(s, q).size(); });
        })->Iterations(kIters / 4)->Unit(benchmark::kMillisecond);
    }

    velmo_bench::KeepingReporter reporter;
    velmo_bench::run_benchmarks(argc, argv, reporter);
    const std::string it = fmt::format("/iterations:{}", kIters), it4 = fmt::format("/iterations:{}", kIters / 4);
    for (const auto& q : queries) {
        const double search = reporter.counter("contacts/search/" + q + it, "p50_ms");
        const double plain = reporter.counter("contacts/search/" + q + it, "ref_p50_ms");
        const double before = reporter.counter("contacts/search_before/" + q + it4, "p50_ms");
        if (search <= 0 || plain <= 0) continue;
        std::printf("ratio contacts/search %-11s p50 %7.3f ms against the plain query %7.3f ms: %5.2fx (goal <= 3x: %s); "
                    "the search before %8.3f ms\n",
                    ("\"" + q + "\"").c_str(), search, plain, search / plain, search <= 3 * plain ? "met" : "missed",
                    before);
        for (Write w : {Write::kMessage, Write::kSetting}) {
            const std::string name = fmt::format("contacts/search_after_{}/{}{}", write_name(w), q, it);
            const double after = reporter.counter(name, "p50_ms"), after_plain = reporter.counter(name, "ref_p50_ms");
            if (after <= 0 || after_plain <= 0) continue;
            std::printf("ratio contacts/search %-11s after a %-7s p50 %7.3f ms against the plain query after one %7.3f ms: "
                        "%5.2fx (goal <= 3x: %s)\n",
                        ("\"" + q + "\"").c_str(), write_name(w), after, after_plain, after / after_plain,
                        after <= 3 * after_plain ? "met" : "missed");
        }
    }
    s.db.close();
    std::filesystem::remove_all(copy_dir());
    return 0;
}
