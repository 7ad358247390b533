// The store's notes of its own connection's writes, taken by SQLite's pre-update hook, which
// sees every row written in every table (rows of tables without row ids, rows a REPLACE
// removes, and, as it is set, rows of a DELETE without WHERE too).
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "store/store_journal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

namespace velmo_core::store {

struct ChangeJournal {
    // Ids kept per table before the older half is let go: 256 kB at most each. A larger
    // batch is read again whole by the caches anyway.
    static constexpr std::size_t kIdCap = std::size_t{1} << 14;

    uint64_t epoch = 0;  // moved by a rollback of writes, which the hook does not see
    uint64_t seq = 0;    // one per row written
    uint64_t rolled_at = 0;
    std::array<uint64_t, static_cast<std::size_t>(Table::kCount)> last{};  // each table's latest seq
    struct Ids {
        std::vector<std::pair<uint64_t, int64_t>> log;  // (seq, id) in seq order
        uint64_t known_after = 0;                       // every write after this seq is in log
        void add(uint64_t at, int64_t id) {
            // The same row written again (a conversation's summary, message after message):
            // its entry moves to the later write, which keeps the log in seq order.
            if (!log.empty() && log.back().second == id) {
                log.back().first = at;
                return;
            }
            if (log.size() >= kIdCap) {
                const std::size_t half = log.size() / 2;
                known_after = log[half - 1].first;
                auto keep = std::find_if(log.begin(), log.end(), [&](const auto& e) { return e.first > known_after; });
                log.erase(log.begin(), keep);
            }
            log.emplace_back(at, id);
        }
        // The ids written after `since`, once each; false when some are no longer known.
        bool since(uint64_t after, std::vector<int64_t>& out) const {
            if (after < known_after) return false;
            auto from = std::upper_bound(log.begin(), log.end(), after,
                                         [](uint64_t s, const std::pair<uint64_t, int64_t>& e) { return s < e.first; });
            for (auto it = from; it != log.end(); ++it) out.push_back(it->second);
            std::sort(out.begin(), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
            return true;
        }
    };
    Ids messages, threads;
    // The index's documents: those it took in, and the latest write that took one out or
    // changed one (its size table's row inserted, or else written).
    Ids indexed;
    uint64_t unindexed = 0;
    // Moves of the schema that change nothing the caches read, each by one version, with the
    // seq taken for it and the connection's count of savepoint rollbacks then; the latest
    // kSchemaSteps.
    struct SchemaStep {
        int64_t from, to;
        uint64_t at;
        uint64_t rollbacks;
    };
    static constexpr std::size_t kSchemaSteps = 64;
    std::deque<SchemaStep> schema_steps;
};

namespace {

Table table_of(const char* db, const char* name) {
    if (std::strcmp(db, "main") != 0) return Table::kOther;
    const std::string_view n(name);
    if (n == "messages") return Table::kMessages;
    if (n == "threads") return Table::kThreads;
    if (n == "thread_members") return Table::kMembers;
    if (n == "sync_names") return Table::kNames;
    if (n == "blocked") return Table::kBlocked;
    if (n == "settings") return Table::kSettings;
    if (n.starts_with("fts_messages")) return Table::kIndex;
    return Table::kOther;
}

void on_write(void* arg, sqlite3*, int op, const char* db, const char* name, sqlite3_int64 before, sqlite3_int64 after) {
    auto* j = static_cast<ChangeJournal*>(arg);
    const Table t = table_of(db, name);
    const uint64_t at = ++j->seq;
    j->last[static_cast<std::size_t>(t)] = at;
    if (t == Table::kIndex && std::strcmp(name, "fts_messages_docsize") == 0) {
        if (op == SQLITE_INSERT) j->indexed.add(at, after);
        else j->unindexed = at;
        return;
    }
    if (t != Table::kMessages && t != Table::kThreads) return;
    ChangeJournal::Ids& ids = t == Table::kMessages ? j->messages : j->threads;
    // An insert's old key and a delete's new key are the row's own.
    if (op != SQLITE_INSERT) ids.add(at, before);
    if (op != SQLITE_DELETE && (op == SQLITE_INSERT || after != before)) ids.add(at, after);
}

void on_rollback(void* arg) {
    auto* j = static_cast<ChangeJournal*>(arg);
    // Writes were undone that the caches may have read; none when nothing was written since
    // the last rollback.
    if (j->seq != j->rolled_at) {
        ++j->epoch;
        j->rolled_at = j->seq;
    }
}

// Never called: it is there for its destructor, which SQLite runs as the connection closes.
void journal_function(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

}  // namespace

void watch_changes(Store& s) {
    sqlite3* db = s.db.raw();
    if (!db) return;
    auto* j = new ChangeJournal();
    // The journal lives as long as the connection: a function of the connection owns it
    // and frees it after the closing's last rollback.
    if (sqlite3_create_function_v2(db, "velmo_change_journal", 0, SQLITE_UTF8, j, journal_function, nullptr, nullptr,
                                   [](void* p) { delete static_cast<ChangeJournal*>(p); }) != SQLITE_OK)
        return;  // already freed by SQLite; without the journal every write counts as everything
    sqlite3_preupdate_hook(db, on_write, j);
    sqlite3_rollback_hook(db, on_rollback, j);
    s.journal = j;
}

namespace {

ChangeJournal* journal_of(Store& s) { return s.db.raw() ? s.journal : nullptr; }

// Whether the schema's moves since the mark are all noted as idle: one after the other from
// the mark's version to `now`. Any other change of the schema leaves a version that no noted
// move starts from, as versions only rise while nothing is rolled back: a move noted before a
// rollback of any kind counts for nothing (a savepoint's undoing a move of the schema alone
// moves no other count).
bool idle_schema_since(const ChangeJournal& j, const ChangeMark& mark, int64_t now, uint64_t rollbacks) {
    int64_t v = mark.generation.schema_version;
    for (const auto& step : j.schema_steps)
        if (step.at > mark.seq && step.rollbacks == rollbacks && step.from == v) v = step.to;
    return v == now;
}

}  // namespace

void note_idle_schema_change(Store& s, int64_t from, int64_t to) {
    ChangeJournal* j = journal_of(s);
    if (!j || to != from + 1) return;
    if (j->schema_steps.size() >= ChangeJournal::kSchemaSteps) j->schema_steps.pop_front();
    j->schema_steps.push_back({from, to, ++j->seq, s.db.rollbacks()});
}

Result<ChangeMark> change_mark(Store& s) {
    auto gen = s.change_generation();
    if (!gen) return std::move(gen).error();
    ChangeMark m;
    m.generation = *gen;
    m.connection = s.db.raw();
    m.undone = s.db.undone();
    if (const ChangeJournal* j = journal_of(s)) {
        m.epoch = j->epoch;
        m.seq = j->seq;
    }
    return m;
}

Result<Changes> changes_since(Store& s, const ChangeMark& mark) {
    auto gen = s.change_generation();
    if (!gen) return std::move(gen).error();
    Changes c;
    const ChangeJournal* j = journal_of(s);
    const bool same_undone = mark.undone == s.db.undone();
    if (*gen == mark.generation && mark.connection == s.db.raw() && same_undone &&
        (!j || (j->epoch == mark.epoch && j->seq == mark.seq)))
        return c;
    // Another connection's commit, a new schema (but for moves noted idle), a rollback (of a
    // transaction, which the rollback hook notes, or to a savepoint, which the connection
    // counts), or rows counted that were not seen written: all of it.
    if (!j || mark.connection != s.db.raw() || !same_undone ||
        (gen->schema_version != mark.generation.schema_version &&
         !idle_schema_since(*j, mark, gen->schema_version, s.db.rollbacks())) ||
        gen->data_version != mark.generation.data_version || j->epoch != mark.epoch || j->seq == mark.seq) {
        c.everything = true;
        return c;
    }
    for (std::size_t t = 0; t < j->last.size(); ++t)
        if (j->last[t] > mark.seq) c.tables |= uint32_t{1} << t;
    if (c.tables & bit(Table::kMessages)) c.messages_known = j->messages.since(mark.seq, c.messages);
    if (c.tables & bit(Table::kThreads)) c.threads_known = j->threads.since(mark.seq, c.threads);
    // Index writes without a document taken in (a merge, say) are not told apart.
    if (c.tables & bit(Table::kIndex))
        c.indexed_only = j->unindexed <= mark.seq && j->indexed.since(mark.seq, c.indexed) && !c.indexed.empty();
    return c;
}

void drop_kept_text(Store& s) {
    s.finder_cache.reset();
    s.spelling_cache.reset();
    s.thread_keys.reset();
    s.state_facts.reset();
    s.scan_cache.reset();
    for (const auto& hook : s.on_erase) hook();
}

}  // namespace velmo_core::store
