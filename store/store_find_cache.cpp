// The finder's cache kept up to date. Store::find_threads keeps what does not depend on the
// query in the store's FinderCache, bringing it up to date with the rows written since
// (store_journal.hpp): the conversations the list shows, in its order, with their labels
// split into words once (store_find_candidates.cpp); the hidden conversations; the newest
// messages with their bodies and tokens; the facts of the messages it has looked at; the
// newest messages in time order; and the kept hits of words. What a write touched is put
// right; else the cache is made afresh, taking again the labels that stay.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/store_find_internal.hpp"
#include "store/store_journal.hpp"
#include "store/store_search.hpp"

namespace velmo_core::store::finder {

namespace {

// Whether a conversation is hidden from the search, as kHiddenThreads tells, for a few
// conversations written.
Status reread_hidden(Store& s, FinderCache& c, const std::vector<int64_t>& ids) {
    auto st = s.db.cached("SELECT 1 FROM threads WHERE id=?1 AND hidden=1");
    if (!st) return std::move(st).error();
    for (int64_t id : ids) {
        st->bind(1, id);
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (*row) c.hidden.insert(id);
        else c.hidden.erase(id);
        st->reset();
    }
    return {};
}

// The conversations hidden from the search.
Status read_hidden(Store& s, FinderCache& c) {
    c.hidden.clear();
    auto st = s.db.cached(store::kHiddenThreads);
    if (!st) return std::move(st).error();
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return {};
        c.hidden.insert(st->int64(0));
    }
}

Result<bool> read_index_ready(Store& s) {
    auto synced = s.get_setting("fts_synced_v2");
    if (!synced) return std::move(synced).error();
    return synced->has_value();
}

Status read_highest(Store& s, FinderCache& c) {
    auto highest = s.db.query_int("SELECT MAX(id) FROM messages");
    if (!highest) return std::move(highest).error();
    c.highest_id = highest->value_or(0);
    return {};
}

// Rows written that update_newest puts in place one by one; more are merged.
constexpr std::size_t kFewWritten = 32;

// Newest first, equal times by id: the order of the newest messages.
template <class A, class B>
bool newer(const A& a, const B& b) {
    return a.ts != b.ts ? a.ts > b.ts : a.id < b.id;
}

// Line feeds put before the newest messages' tokens when a new message finds no room there.
constexpr std::size_t kFrontRoom = std::size_t{1} << 16;

// Puts the messages written (`ids`, ascending) into the newest messages as they are stored
// now: each one's old entry out, its row (when there is one) in at its place when the newest
// messages reach back to its time. Only the rows read are split into tokens. Ids above
// `highest` (the largest id when the newest messages were last brought up to date) are new
// rows, which have no entry to take out.
Status update_newest(Store& s, FinderCache& c, const std::vector<int64_t>& ids, int64_t highest) {
    const bool all_new = !ids.empty() && ids.front() > highest;
    auto changed = [&](int64_t id) { return !all_new && std::binary_search(ids.begin(), ids.end(), id); };
    std::vector<FinderCache::Recent> rows;
    auto st = s.db.cached("SELECT ts,thread_id,deleted_ts,body FROM messages WHERE id=?1");
    if (!st) return std::move(st).error();
    for (int64_t id : ids) {
        st->bind(1, id);
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (*row) rows.push_back(FinderCache::Recent{st->int64(0), id, st->int64(1), st->int64(2) == 0, st->text(3)});
        st->reset();
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return newer(a, b); });

    auto order = [](const auto& a, const auto& b) { return newer(a, b); };
    {
        if (!all_new) std::erase_if(c.walk, [&](const FinderCache::Newest& e) { return changed(e.id); });
        std::vector<FinderCache::Newest> add;
        for (const auto& r : rows)  // only those within the time it reaches back to
            if (c.walk_done || (!c.walk.empty() && r.ts >= c.walk.back().ts)) add.push_back(FinderCache::Newest{r.ts, r.id});
        if (add.size() <= kFewWritten) {
            for (const auto& e : add) c.walk.insert(std::upper_bound(c.walk.begin(), c.walk.end(), e, order), e);
        } else {
            std::deque<FinderCache::Newest> merged;
            std::merge(c.walk.begin(), c.walk.end(), add.begin(), add.end(), std::back_inserter(merged), order);
            c.walk = std::move(merged);
        }
    }

    // A few rows written: each taken out of the newest messages with bodies, and put in, in
    // place, with its tokens, the places after it moved along.
    if (rows.size() <= kFewWritten && (c.recent.empty() || c.tokenizer)) {
        auto shift = [&](std::size_t from_place, std::ptrdiff_t by) {
            for (std::size_t k = from_place; k < c.recent_at.size(); ++k)
                c.recent_at[k] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(c.recent_at[k]) + by);
        };
        auto end_of = [&](std::size_t k) { return k + 1 < c.recent_at.size() ? c.recent_at[k + 1] : c.recent_tokens.size(); };
        for (std::size_t k = all_new ? 0 : c.recent.size(); k-- > 0;) {
            if (!changed(c.recent[k].id)) continue;
            const std::size_t begin = c.recent_at[k], len = end_of(k) - begin;
            c.recent_tokens.erase(begin, len);
            c.recent_at.erase(c.recent_at.begin() + static_cast<std::ptrdiff_t>(k));
            c.recent.erase(c.recent.begin() + static_cast<std::ptrdiff_t>(k));
            shift(k, -static_cast<std::ptrdiff_t>(len));
        }
        const bool reach_all = c.recent_done;
        for (auto& r : rows) {
            if (!reach_all && (c.recent.empty() || r.ts < c.recent.back().ts)) continue;
            const std::size_t k = static_cast<std::size_t>(std::upper_bound(c.recent.begin(), c.recent.end(), r, order) - c.recent.begin());
            std::string text;
            c.tokenizer->append_tokens(r.body, text);
            text.push_back('\n');
            if (k == 0 && !c.recent_at.empty()) {
                // Into the room before the first message, made when there is too little.
                if (c.recent_at[0] < text.size()) {
                    const std::size_t room = std::max(kFrontRoom, text.size());
                    c.recent_tokens.insert(0, room, '\n');
                    shift(0, static_cast<std::ptrdiff_t>(room));
                }
                const std::size_t at = c.recent_at[0] - text.size();
                c.recent_tokens.replace(at, text.size(), text);
                c.recent_at.insert(c.recent_at.begin(), at);
                c.recent.push_front(std::move(r));
                continue;
            }
            const std::size_t begin = k < c.recent_at.size() ? c.recent_at[k] : c.recent_tokens.size();
            if (k < c.recent_at.size() / 2 && c.recent_at[0] >= text.size()) {
                // Near the front (a message a little older than the newest): the messages
                // before it move into the room before the first, not all after it along.
                const std::size_t n = text.size(), from = c.recent_at[0];
                char* d = c.recent_tokens.data();
                std::memmove(d + from - n, d + from, begin - from);
                std::memcpy(d + begin - n, text.data(), n);
                for (std::size_t j = 0; j < k; ++j) c.recent_at[j] -= n;
                c.recent_at.insert(c.recent_at.begin() + static_cast<std::ptrdiff_t>(k), begin - n);
                c.recent.insert(c.recent.begin() + static_cast<std::ptrdiff_t>(k), std::move(r));
                continue;
            }
            c.recent_tokens.insert(begin, text);
            shift(k, static_cast<std::ptrdiff_t>(text.size()));
            c.recent_at.insert(c.recent_at.begin() + static_cast<std::ptrdiff_t>(k), begin);
            c.recent.insert(c.recent.begin() + static_cast<std::ptrdiff_t>(k), std::move(r));
        }
        return {};
    }

    // The newest messages with bodies, merged the same way; each kept one keeps its tokens,
    // copied over, and only the rows read are split into tokens.
    const bool reach_all = c.recent_done;
    const int64_t reach = c.recent.empty() ? 0 : c.recent.back().ts;
    const bool any = !c.recent.empty() || reach_all;
    std::deque<FinderCache::Recent> merged;
    std::vector<std::ptrdiff_t> from;  // per merged row, its old place, or -1 when read now
    bool moved = false;
    auto r = rows.begin();
    for (std::size_t i = 0; i < c.recent.size(); ++i) {
        FinderCache::Recent& e = c.recent[i];
        for (; r != rows.end() && newer(*r, e); ++r) {
            merged.push_back(std::move(*r));
            from.push_back(-1);
            moved = true;
        }
        if (changed(e.id)) {
            moved = true;
            continue;
        }
        merged.push_back(std::move(e));
        from.push_back(static_cast<std::ptrdiff_t>(i));
    }
    if (any)
        for (; r != rows.end(); ++r)
            if (reach_all || r->ts >= reach) {
                merged.push_back(std::move(*r));
                from.push_back(-1);
                moved = true;
            }
    if (!moved) {
        c.recent = std::move(merged);
        return {};
    }
    if (!c.tokenizer) return Error::text("no tokenizer for the newest messages");
    std::string tokens;
    std::vector<std::size_t> at;
    tokens.reserve(c.recent_tokens.size() + 64 * rows.size());
    at.reserve(merged.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
        at.push_back(tokens.size());
        if (from[i] >= 0) {
            const auto k = static_cast<std::size_t>(from[i]);
            const std::size_t end = k + 1 < c.recent_at.size() ? c.recent_at[k + 1] : c.recent_tokens.size();
            tokens.append(c.recent_tokens, c.recent_at[k], end - c.recent_at[k]);  // its tokens and line feed
        } else {
            c.tokenizer->append_tokens(merged[i].body, tokens);
            tokens.push_back('\n');
        }
    }
    c.recent = std::move(merged);
    c.recent_tokens = std::move(tokens);
    c.recent_at = std::move(at);
    return {};
}

// Brings the cache up to date with what was written since it was made, keeping the rest;
// false when it has to be made afresh.
Result<bool> bring_up_to_date(Store& s, FinderCache& c, const store::Changes& changes) {
    using store::Table;
    if (changes.everything) return false;
    if (changes.has(Table::kSettings)) {
        auto ready = read_index_ready(s);
        if (!ready) return std::move(ready).error();
        if (*ready != c.index_ready) return false;
    }
    if (changes.has(Table::kThreads)) {
        if (changes.threads_known && changes.threads.size() <= kFewWritten) VELMO_TRY(reread_hidden(s, c, changes.threads));
        else VELMO_TRY(read_hidden(s, c));
    }
    const uint32_t naming = store::bit(Table::kMembers) | store::bit(Table::kNames) | store::bit(Table::kBlocked);
    if (changes.tables & (store::bit(Table::kThreads) | naming)) {
        // A table grown large with words no label uses any more starts again.
        if (c.words->size() > 4 * std::max(c.candidates.size(), c.earlier.size()) + 4096) return false;
        // A few conversations' rows alone (a new message rewrites its conversation's
        // summary): only they are put in place again.
        bool updated = false;
        if (c.listed && !(changes.tables & naming) && changes.threads_known && changes.threads.size() <= kFewWritten) {
            auto done = update_candidates(s, c, changes.threads);
            if (!done) return std::move(done).error();
            updated = *done;
        }
        // Else the conversations are made again when next needed, taking the labels that stay.
        if (c.listed && !updated) {
            c.earlier = std::move(c.candidates);
            c.earlier_names = std::move(c.names);
            c.candidates.clear();
            c.names.reset();
            c.listed = false;
        }
    }
    if (changes.has(Table::kMessages)) {
        const int64_t highest = c.highest_id;
        VELMO_TRY(read_highest(s, c));
        if (!changes.messages_known) {
            c.facts.clear();
            c.bodies.clear();
            c.walk.clear();
            c.walk_done = false;
            c.recent.clear();
            c.recent_done = false;
            c.recent_tokens.clear();
            c.recent_at.clear();
        } else {
            for (int64_t id : changes.messages) {
                c.facts.erase(id);
                c.bodies.erase(id);
            }
            VELMO_TRY(update_newest(s, c, changes.messages, highest));
        }
    }
    return true;
}

// Whether one of the message's tokens (as the tokenizer lays them out) begins with w.
bool token_begins_with(std::string_view tokens, const std::string& w) {
    for (std::size_t at = tokens.find(w); at != std::string_view::npos; at = tokens.find(w, at + 1))
        if (at > 0 && tokens[at - 1] == ' ') return true;
    return false;
}

// Brings the kept hits of words up to date with a write the cache was brought up to date
// with, or lets them go. They stay when the write only added messages (ids above `highest`,
// the largest before it), the index took in nothing but those, and no conversation was hidden
// or shown: then each growable word's hits gain the new live messages, in conversations not
// hidden, that the index took in and one of whose tokens begins with the word, within the
// newest `limit`. `was_hidden` tells for each conversation written whether it was hidden.
Status keep_thread_sets(Store& s, FinderCache& c, const store::Changes& changes, int64_t highest,
                        const std::vector<bool>& was_hidden) {
    using store::Table;
    if (c.thread_sets.empty()) return {};
    const uint32_t harmless = store::bit(Table::kMessages) | store::bit(Table::kThreads) | store::bit(Table::kMembers) |
                              store::bit(Table::kNames) | store::bit(Table::kBlocked) | store::bit(Table::kSettings) |
                              store::bit(Table::kIndex);
    bool keep = !changes.beyond(harmless) && c.tokenizer != nullptr;
    if (keep && changes.has(Table::kThreads)) {
        keep = changes.threads_known && was_hidden.size() == changes.threads.size();
        for (std::size_t i = 0; keep && i < changes.threads.size(); ++i)
            keep = was_hidden[i] == (c.hidden.count(changes.threads[i]) > 0);
    }
    if (keep && changes.has(Table::kMessages))
        keep = changes.messages_known && changes.messages.size() <= kFewWritten &&
               std::all_of(changes.messages.begin(), changes.messages.end(), [&](int64_t id) { return id > highest; });
    if (keep && changes.has(Table::kIndex))
        keep = changes.indexed_only && std::all_of(changes.indexed.begin(), changes.indexed.end(), [&](int64_t id) {
                   return std::binary_search(changes.messages.begin(), changes.messages.end(), id);
               });
    if (!keep) {
        c.thread_sets.clear();
        return {};
    }
    std::erase_if(c.thread_sets, [](const auto& e) { return !e.second.growable; });
    if (!changes.has(Table::kIndex)) return {};  // no message taken in: no new hit
    // The new messages the index took in, live and in a conversation the search shows, with
    // their tokens.
    struct Added {
        FinderCache::KeptHits::Row row;
        std::string tokens;
    };
    std::vector<Added> added;
    auto st = s.db.cached("SELECT ts,thread_id,deleted_ts,body FROM messages WHERE id=?1");
    if (!st) return std::move(st).error();
    for (int64_t id : changes.indexed) {
        st->bind(1, id);
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (*row && st->int64(2) == 0 && !c.hidden.count(st->int64(1))) {
            Added a{{st->int64(0), id, st->int64(1)}, " "};
            c.tokenizer->append_tokens(st->text(3), a.tokens);
            added.push_back(std::move(a));
        }
        st->reset();
    }
    for (auto& [memo, k] : c.thread_sets) {
        bool moved = false;
        for (const Added& a : added) {
            if (!token_begins_with(a.tokens, k.word)) continue;
            auto at = std::upper_bound(k.rows.begin(), k.rows.end(), a.row,
                                       [](const auto& x, const auto& y) { return newer(x, y); });
            if (k.rows.size() >= k.limit && at == k.rows.end()) continue;  // older than the newest `limit`
            k.rows.insert(at, a.row);
            if (k.rows.size() > k.limit) k.rows.pop_back();
            moved = true;
        }
        if (!moved) continue;
        k.threads.clear();
        for (const auto& r : k.rows) k.threads.insert(r.thread_id);
    }
    return {};
}

}  // namespace

Result<FinderCache*> fresh_cache(Store& s, bool with_candidates) {
    auto mark = store::change_mark(s);
    if (!mark) return std::move(mark).error();
    bool afresh = !s.finder_cache;
    if (s.finder_cache) {
        auto changes = store::changes_since(s, s.finder_cache->key);
        if (!changes) return std::move(changes).error();
        if (!changes->none()) {
            // Which written conversations were hidden, to tell whether that changed.
            std::vector<bool> was_hidden;
            if (changes->threads_known)
                for (int64_t id : changes->threads) was_hidden.push_back(s.finder_cache->hidden.count(id) > 0);
            const int64_t highest = s.finder_cache->highest_id;
            auto kept = bring_up_to_date(s, *s.finder_cache, *changes);
            if (!kept) {
                // Nothing half brought up to date stays.
                s.finder_cache.reset();
                return std::move(kept).error();
            }
            // What was read changed nothing, so the mark taken first still holds.
            if (*kept) s.finder_cache->key = *mark;
            if (*kept) {
                if (Status sets = keep_thread_sets(s, *s.finder_cache, *changes, highest, was_hidden); !sets) {
                    s.finder_cache.reset();
                    return std::move(sets).error();
                }
            } else {
                s.finder_cache->thread_sets.clear();
            }
            afresh = !*kept;  // the labels are taken again below
        }
    }
    if (afresh) {
        auto c = std::make_shared<FinderCache>();
        FinderCache* old = s.finder_cache.get();
        // Labels made before are taken again when what they are made of has not changed; a
        // table grown large with words no label uses any more starts again.
        if (old && old->words->size() <= 4 * std::max(old->candidates.size(), old->earlier.size()) + 4096) {
            c->words = old->words;
            c->word_index = old->word_index;
            c->earlier = old->listed ? std::move(old->candidates) : std::move(old->earlier);
            c->earlier_names = old->listed ? std::move(old->names) : std::move(old->earlier_names);
        } else {
            c->words = std::make_shared<std::vector<std::u32string>>();
            c->word_index = std::make_shared<std::unordered_map<std::u32string, uint32_t>>();
        }
        VELMO_TRY(read_hidden(s, *c));
        auto ready = read_index_ready(s);
        if (!ready) return std::move(ready).error();
        c->index_ready = *ready;
        VELMO_TRY(read_highest(s, *c));
        if (c->index_ready) {
            auto plain = default_tokenizer(s);
            if (!plain) return std::move(plain).error();
            if (*plain) c->tokenizer = old && old->tokenizer ? std::move(old->tokenizer) : IndexTokenizer::open(s);
        }
        // Reading changed nothing, so the mark taken first still holds.
        c->key = *mark;
        s.finder_cache = std::move(c);
    }
    FinderCache& c = *s.finder_cache;
    if (with_candidates && !c.listed) {
        auto made = make_candidates(s, c);
        if (!made) {
            // Nothing half made stays: the next call starts again.
            s.finder_cache.reset();
            return std::move(made).error();
        }
    }
    return &c;
}

}  // namespace velmo_core::store::finder
