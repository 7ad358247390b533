// Message search, its entry points: Store::search_messages and its form for many
// conversations run the steps kept in the files beside it: the query's plan and SQL
// (store_search_plan.cpp), the spelling alternatives and their cache
// (store_search_spelling.cpp), the walk per conversation (store_search_walk.cpp) and the
// ranking (store_search_rank.cpp). A query that fails asks the store's writer to rebuild
// the index.
#include "store/store_search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "platform/memory.hpp"
#include "store/store_search_internal.hpp"

namespace velmo_core {

Result<std::vector<MessageRow>> Store::search_messages(std::string_view query, const SearchFilter& filter,
                                                       uint32_t limit) {
    // The rows of one search take up to a few hundred kilobytes: kept in the heap between
    // searches, they are not mapped, faulted in and given back on every call.
    velmo_platform::memory::keep_freed_heap();
    // A search writes nothing: while the index waits for its one rebuild (fts_synced_v2
    // absent) it is searched as it is, and the daemon's writer rebuilds it.
    SearchPlan plan = store::plan_search(query);
    if (filter.inside) {
        auto inside = get_setting("inside_search");
        if (!inside) return std::move(inside).error();
        if (inside->has_value() && **inside == "1") plan = store::inside_plan(plan);
    }

    // A failing query ends the search with its error, and the index is taken for out of
    // step: its rebuild is a write (see above), asked of the store's writer. A read stopped
    // for an erase (SQLITE_INTERRUPT) says nothing of the index.
    auto first = store::run_search_query(*this, plan, filter, limit);
    if (!first) {
        if (first.error().primary_code() != SQLITE_INTERRUPT) index_repair->ask();
        return std::move(first).error();
    }
    std::vector<MessageRow> rows = std::move(*first);

    // Few rows: try spelling alternatives of the first words.
    const std::size_t enough = std::max<std::size_t>(limit / 2, 1);
    if (!filter.exact && plan.table.empty() && !plan.words.empty() && rows.size() < enough) {
        auto wide_expr = store::widened_match(*this, plan);
        if (!wide_expr) return std::move(wide_expr).error();
        std::unordered_set<int64_t> have;
        for (const auto& r : rows) have.insert(r.id);
        // The widened query can add only rows that its expression matches outside the rows
        // found; when the index holds none (say, every alternative begins with the typed
        // word, or none occurs with the other words) it is not run.
        bool adds = true;
        if (*wide_expr) {
            auto outside = store::kept_matches_outside(*this, **wide_expr, have);
            adds = !outside || *outside;  // on an error the widened query reports it
        }
        if (*wide_expr && adds) {
            SearchPlan wide;
            wide.match_expr = std::move(**wide_expr);
            wide.like_terms = plan.like_terms;
            auto more = store::run_search_query(*this, wide, filter, limit);
            if (!more) return std::move(more).error();
            for (auto& r : *more)
                if (!have.count(r.id)) rows.push_back(std::move(r));
            if (rows.size() > limit) rows.resize(limit);
        }
    }

    store::rank_rows(rows, plan.words, plan.phrases);
    return rows;
}

Result<std::vector<std::vector<MessageRow>>> Store::search_messages_per_thread(std::string_view query,
                                                                              const std::vector<int64_t>& threads,
                                                                              uint32_t limit) {
    return search_messages_per_thread(query, threads, limit, nullptr, nullptr);
}

Result<std::vector<std::vector<MessageRow>>> Store::search_messages_per_thread(
    std::string_view query, const std::vector<int64_t>& threads, uint32_t limit, store::ThreadWalkStats* stats,
    const std::vector<std::vector<TermCandidate>>* alternatives) {
    velmo_platform::memory::keep_freed_heap();
    const SearchPlan plan = store::plan_search(query);
    // Rows told by their bodies stand for the index's answer only while the index holds what
    // the bodies say: rebuilt once (fts_synced_v2) and kept by every write since, with the
    // tokenizer split here as it splits.
    std::unique_ptr<store::IndexTokenizer> tokenizer;
    std::optional<store::RowMatch> match;
    if (limit > 0 && !threads.empty() && !plan.match_expr.empty() && plan.like_terms.empty() && plan.phrases.empty()) {
        auto follows = store::index_follows_bodies(*this);
        if (!follows) return std::move(follows).error();
        if (*follows) tokenizer = store::IndexTokenizer::open(*this);
        if (tokenizer) match = store::row_match(*tokenizer, plan, nullptr);
    }
    auto first = match ? store::walk_or_query(*this, plan, *match, *tokenizer, threads, limit, stats)
                       : store::run_search_per_thread(*this, plan, threads, limit);
    if (!first) {
        if (first.error().primary_code() != SQLITE_INTERRUPT) index_repair->ask();  // as in search_messages
        return std::move(first).error();
    }
    auto& rows = *first;

    // Few rows in a conversation: the spelling alternatives of the first words there, all
    // such conversations at once.
    const std::size_t enough = std::max<std::size_t>(limit / 2, 1);
    std::vector<int64_t> few;
    if (!plan.words.empty())
        for (int64_t t : threads)
            if (rows[t].size() < enough && std::find(few.begin(), few.end(), t) == few.end()) few.push_back(t);
    if (!few.empty() && limit > 0) {
        auto alts = alternatives ? Result<std::vector<std::vector<TermCandidate>>>(*alternatives)
                                 : store::word_alternatives(*this, plan);
        if (!alts) return std::move(alts).error();
        if (auto wide_expr = store::widened_expr(plan, *alts)) {
            std::unordered_set<int64_t> have;
            for (int64_t t : few)
                for (const auto& r : rows[t]) have.insert(r.id);
            SearchPlan wide;
            wide.match_expr = std::move(*wide_expr);
            wide.like_terms = plan.like_terms;
            std::optional<store::RowMatch> wide_match;
            if (match) wide_match = store::row_match(*tokenizer, plan, &*alts);
            Result<store::PerThread> more = store::PerThread{};
            if (wide_match) {
                more = store::walk_or_query(*this, wide, *wide_match, *tokenizer, few, limit, stats);
            } else {
                // The expression is the same for every conversation; when it matches no row
                // outside the rows found, the query adds nothing and is not run.
                auto outside = store::kept_matches_outside(*this, wide.match_expr, have);
                if (!outside || *outside) more = store::run_search_per_thread(*this, wide, few, limit);
            }
            if (!more) return std::move(more).error();
            for (int64_t t : few) {
                std::vector<MessageRow>& kept = rows[t];
                for (auto& r : (*more)[t])
                    if (!have.count(r.id)) kept.push_back(std::move(r));
                if (kept.size() > limit) kept.resize(limit);
            }
        }
    }

    std::vector<std::vector<MessageRow>> out;
    out.reserve(threads.size());
    for (int64_t t : threads) {
        auto it = rows.find(t);
        out.emplace_back();
        if (it == rows.end()) continue;
        out.back() = it->second;  // a copy: a conversation may be named twice
        store::rank_rows(out.back(), plan.words, plan.phrases);
    }
    return out;
}

Result<std::vector<MessageRow>> Store::search_messages_for_finder(std::string_view word) {
    return search_messages(word, SearchFilter{}, 2000);
}

}  // namespace velmo_core
