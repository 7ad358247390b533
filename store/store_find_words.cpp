// A word's message hits for the finder: its newest 2000 live matches, exactly the rows the
// full search's first query returns, in its order (newest first, equal times in the order
// the index gives them, which is by id). A word that many of the newest messages hold (a
// two-letter prefix) finds them by testing those messages' bodies as the index's tokenizer
// splits them, which spares the index from merging the entries of every term with that
// prefix; any other word takes the index's row ids and finds the newest of them by looking
// each one up or, when they are many, by walking the newest messages. The same rows give the
// conversations of a word's hits (search_thread_ids), which the cache keeps by word.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/store_find.hpp"
#include "store/store_find_internal.hpp"
#include "store/store_search.hpp"

namespace velmo_core::store {

namespace finder {

namespace {

constexpr uint32_t kWordHitLimit = 2000;  // search_messages_for_finder's limit

// Bounds of what the cache holds: 4 MB of newest messages, some 4 MB each of facts and
// bodies, and the bodies and tokens of the newest 32768 messages.
constexpr std::size_t kWalkCap = std::size_t{1} << 18;
constexpr std::size_t kFactsCap = std::size_t{1} << 16;
constexpr std::size_t kBodiesCap = std::size_t{1} << 15;
constexpr std::size_t kRecentCap = std::size_t{1} << 15;
constexpr std::size_t kRecentChunk = 512;
constexpr std::size_t kKeptThreadSets = 16;  // searched words kept at once; a full cache is emptied

}  // namespace

WordHits hits_from_rows(const std::vector<MessageRow>& rows, const std::string& word) {
    WordHits h;
    for (const MessageRow& m : rows) {
        auto& e = h.by_thread[m.thread_id];
        ++e.count;
        if (m.ts >= e.ts) {
            e.ts = m.ts;
            e.text = m.body;
        }
        if (!h.whole.count(m.thread_id) && find::has_word(m.body, word)) h.whole.insert(m.thread_id);
    }
    return h;
}

namespace {

Result<const FinderCache::Facts*> facts_of(Store& s, FinderCache& c, int64_t id) {
    if (auto it = c.facts.find(id); it != c.facts.end()) return &it->second;
    if (c.facts.size() >= kFactsCap) c.facts.clear();
    auto st = s.db.cached("SELECT ts,thread_id,deleted_ts FROM messages WHERE id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    FinderCache::Facts f;
    if (*row) f = FinderCache::Facts{st->int64(0), st->int64(1), st->int64(2) == 0};
    return &c.facts.emplace(id, f).first->second;
}

// The next `chunk` messages newest first (by time, then id), older than `before` when given,
// each made by `read` from a row of `cols` (time first). The last time's messages are all
// read, however many, so that the next chunk starts at a new time. Within one time the rows
// come by id, lowest first. `done` is set when fewer than a chunk were left.
template <class Read>
auto newest_chunk(Store& s, std::string_view cols, std::optional<int64_t> before, int64_t chunk, bool& done,
                  Read read) -> Result<std::vector<decltype(read(std::declval<sqlite::Stmt&>()))>> {
    using Row = decltype(read(std::declval<sqlite::Stmt&>()));
    auto st = before ? s.db.cached(fmt::format("SELECT {} FROM messages WHERE ts<?2 ORDER BY ts DESC,id DESC LIMIT ?1", cols))
                     : s.db.cached(fmt::format("SELECT {} FROM messages ORDER BY ts DESC,id DESC LIMIT ?1", cols));
    if (!st) return std::move(st).error();
    st->bind(1, chunk);
    if (before) st->bind(2, *before);
    std::vector<Row> got;
    got.reserve(static_cast<std::size_t>(chunk));
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        got.push_back(read(*st));
    }
    done = static_cast<int64_t>(got.size()) < chunk;
    if (!done) {
        // The last time's group may go on past the chunk: read all of it.
        const int64_t last = got.back().ts;
        while (!got.empty() && got.back().ts == last) got.pop_back();
        auto group = s.db.cached(fmt::format("SELECT {} FROM messages WHERE ts=?1 ORDER BY id DESC", cols));
        if (!group) return std::move(group).error();
        group->bind(1, last);
        for (;;) {
            auto row = group->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            got.push_back(read(*group));
        }
    }
    // Newest first, and within one time by id.
    for (std::size_t i = 0; i < got.size();) {
        std::size_t j = i;
        while (j < got.size() && got[j].ts == got[i].ts) ++j;
        std::reverse(got.begin() + static_cast<std::ptrdiff_t>(i), got.begin() + static_cast<std::ptrdiff_t>(j));
        i = j;
    }
    return got;
}

// Extends the newest messages by one chunk (about as many again as it holds).
Status extend_walk(Store& s, FinderCache& c) {
    const int64_t chunk = static_cast<int64_t>(std::max<std::size_t>(16384, c.walk.size()));
    const auto before = c.walk.empty() ? std::nullopt : std::optional<int64_t>(c.walk.back().ts);
    auto got = newest_chunk(s, "ts,id", before, chunk, c.walk_done,
                            [](sqlite::Stmt& st) { return FinderCache::Newest{st.int64(0), st.int64(1)}; });
    if (!got) return std::move(got).error();
    c.walk.insert(c.walk.end(), got->begin(), got->end());
    return {};
}

// Extends the newest messages with bodies by one chunk (about as many again as they hold),
// as extend_walk does.
Status extend_recent(Store& s, FinderCache& c) {
    const int64_t chunk = static_cast<int64_t>(std::max(kRecentChunk, c.recent.size()));
    const auto before = c.recent.empty() ? std::nullopt : std::optional<int64_t>(c.recent.back().ts);
    auto got = newest_chunk(s, "ts,id,thread_id,deleted_ts,body", before, chunk, c.recent_done, [](sqlite::Stmt& st) {
        return FinderCache::Recent{st.int64(0), st.int64(1), st.int64(2), st.int64(3) == 0, st.text(4)};
    });
    if (!got) return std::move(got).error();
    for (auto& r : *got) {
        c.recent_at.push_back(c.recent_tokens.size());
        c.tokenizer->append_tokens(r.body, c.recent_tokens);
        c.recent_tokens.push_back('\n');
        c.recent.push_back(std::move(r));
    }
    return {};
}

struct Hit {
    int64_t id;
    int64_t thread_id;
    int64_t ts;
    const std::string* body = nullptr;  // when at hand
};

// The newest `limit` live matches of a one-word prefix query ("w"*, w in ASCII letters
// and digits, lower case) among the newest messages, tested against their bodies; all of
// them when the newest messages are every message. None when the newest messages would
// have to grow past their bound to find them: the caller then asks the index.
Result<std::optional<std::vector<Hit>>> recent_matches(Store& s, FinderCache& c, const std::string& w,
                                                       std::size_t limit) {
    using Out = std::optional<std::vector<Hit>>;
    std::vector<Hit> out;
    // Block by block, each twice the one before, so that a word few messages hold is given
    // up early: when the rate of matches so far says that the bound cannot be enough.
    for (std::size_t begin = 0, block = 512;; begin += block, block *= 2) {
        if (begin > 0 && begin * limit / std::max<std::size_t>(out.size(), 1) > kRecentCap) return Out();
        while (c.recent.size() < begin + block && !c.recent_done && c.recent.size() < kRecentCap)
            VELMO_TRY(extend_recent(s, c));
        const std::size_t end = std::min(begin + block, c.recent.size());
        if (begin >= end) return c.recent_done ? Out(std::move(out)) : Out();
        const std::size_t stop = end < c.recent_at.size() ? c.recent_at[end] : c.recent_tokens.size();
        // Only this block's text is searched: w holds no space or line break, so it never
        // runs from one message into the next.
        const std::string_view all = std::string_view(c.recent_tokens).substr(0, stop);
        // The next token that begins with w: an occurrence of w right after a space (found by
        // its first letter, which is rarer than the space).
        auto next = [&](std::size_t from) {
            for (std::size_t at = all.find(w, from); at != std::string_view::npos; at = all.find(w, at + 1))
                if (all[at - 1] == ' ') return at;
            return std::string_view::npos;
        };
        std::size_t m = begin;  // the message the search is in
        for (std::size_t at = next(c.recent_at[begin] + 1); at != std::string_view::npos;) {
            while (m + 1 < end && c.recent_at[m + 1] <= at) ++m;
            const FinderCache::Recent& r = c.recent[m];
            if (r.live && !c.hidden.count(r.thread_id)) {
                out.push_back(Hit{r.id, r.thread_id, r.ts, &r.body});
                if (out.size() == limit) return Out(std::move(out));
            }
            if (++m >= end) break;
            at = next(c.recent_at[m] + 1);
        }
        if (end == c.recent.size() && c.recent_done) return Out(std::move(out));
        if (end < begin + block) return Out();  // the bound is reached
    }
}

// The newest `limit` live matches among the index's row ids (ascending), in the order of
// the full search's first query: newest first, equal times by id.
Result<std::vector<Hit>> newest_live(Store& s, FinderCache& c, const std::vector<int64_t>& ids, std::size_t limit) {
    std::vector<Hit> out;
    auto live = [&](int64_t id, int64_t& thread) -> Result<bool> {
        auto f = facts_of(s, c, id);
        if (!f) return std::move(f).error();
        thread = (*f)->thread_id;
        return (*f)->live && !c.hidden.count(thread);
    };

    // Walking the newest messages costs about one step per message newer than the last hit
    // kept; looking matches up, about ten per match.
    const double walk_needed =
        1.25 * static_cast<double>(limit) * static_cast<double>(std::max<int64_t>(c.highest_id, 1)) /
        static_cast<double>(std::max<std::size_t>(ids.size(), 1));
    const double walk_cost = std::max(0.0, walk_needed - static_cast<double>(c.walk.size())) + 0.05 * walk_needed;
    const bool walk = ids.size() > 2 * limit && walk_needed < static_cast<double>(kWalkCap) &&
                      walk_cost < 10.0 * static_cast<double>(ids.size());
    if (walk) {
        const int64_t lo = ids.front(), span = ids.back() - ids.front() + 1;
        std::vector<uint64_t> bits;
        const bool use_bits = span <= (int64_t{1} << 24);  // a bitmap of at most 2 MB
        if (use_bits) {
            bits.assign(static_cast<std::size_t>((span + 63) / 64), 0);
            for (int64_t id : ids) bits[static_cast<std::size_t>((id - lo) / 64)] |= uint64_t{1} << ((id - lo) % 64);
        }
        auto member = [&](int64_t id) {
            if (id < lo || id >= lo + span) return false;
            if (use_bits) return ((bits[static_cast<std::size_t>((id - lo) / 64)] >> ((id - lo) % 64)) & 1) != 0;
            return std::binary_search(ids.begin(), ids.end(), id);
        };
        for (std::size_t pos = 0; out.size() < limit;) {
            if (pos == c.walk.size()) {
                if (c.walk_done) return out;
                if (c.walk.size() >= kWalkCap) break;  // too far back: look the matches up instead
                VELMO_TRY(extend_walk(s, c));
                continue;
            }
            const FinderCache::Newest e = c.walk[pos++];
            if (!member(e.id)) continue;
            int64_t thread = 0;
            auto ok = live(e.id, thread);
            if (!ok) return std::move(ok).error();
            if (*ok) out.push_back(Hit{e.id, thread, e.ts});
        }
        if (out.size() == limit) return out;
        out.clear();
    }

    for (int64_t id : ids) {
        int64_t thread = 0;
        auto ok = live(id, thread);
        if (!ok) return std::move(ok).error();
        if (*ok) out.push_back(Hit{id, thread, c.facts.at(id).ts});
    }
    auto newer = [](const Hit& a, const Hit& b) { return a.ts != b.ts ? a.ts > b.ts : a.id < b.id; };
    if (out.size() > limit) {
        std::partial_sort(out.begin(), out.begin() + limit, out.end(), newer);
        out.resize(limit);
    } else {
        std::sort(out.begin(), out.end(), newer);
    }
    return out;
}

}  // namespace

Result<std::string> body_of(Store& s, int64_t id) {
    auto st = s.db.cached("SELECT body FROM messages WHERE id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return Error::text("query returned no rows");
    return st->text(0);
}

Result<std::string> kept_body(Store& s, FinderCache& c, int64_t id) {
    if (auto it = c.bodies.find(id); it != c.bodies.end()) return it->second;
    auto body = body_of(s, id);
    if (!body) return body;
    if (c.bodies.size() >= kBodiesCap) c.bodies.clear();
    c.bodies.emplace(id, *body);
    return body;
}

namespace {

// The hits of a word from its rows (in the order of the full search's queries), as
// hits_from_rows makes them from the same rows once the search has ranked them: ranking
// moves rows by how well they hold the word, and among the hits that decide an entry (a
// conversation's rows at its newest time) only those need ranking. Whole words are
// decided later, when a score needs them. Bodies at hand are noted in `texts`.
Result<WordHits> hits_from_newest(Store& s, FinderCache& c, const std::vector<Hit>& rows, const SearchPlan& plan,
                                  std::unordered_map<int64_t, const std::string*>& texts) {
    struct Newest {
        uint32_t count = 0;
        int64_t ts = 0;
        std::vector<const Hit*> at_ts;  // the rows at the newest time, in order
    };
    std::unordered_map<int64_t, Newest> per_thread;
    WordHits h;
    h.whole_complete = false;
    for (const Hit& r : rows) {
        Newest& n = per_thread[r.thread_id];
        if (n.count++ == 0 || r.ts > n.ts) {
            n.ts = r.ts;
            n.at_ts.assign(1, &r);
        } else if (r.ts == n.ts) {
            n.at_ts.push_back(&r);
        }
        h.rows_of[r.thread_id].push_back(r.id);
        if (r.body) texts.emplace(r.id, r.body);
    }
    for (auto& [thread, n] : per_thread) {
        WordHits::Entry& e = h.by_thread[thread];
        e.count = n.count;
        if (n.ts < 0) continue;  // no hit reaches the time kept at first (0)
        e.ts = n.ts;
        if (n.at_ts.size() == 1 || rows.size() < 2) {
            e.text_of = n.at_ts.back()->id;
            continue;
        }
        // The last of them once ranked keeps its text.
        std::vector<MessageRow> tied;
        for (const Hit* r : n.at_ts) {
            MessageRow m;
            m.id = r->id;
            m.ts = n.ts;
            if (r->body) {
                m.body = *r->body;
            } else {
                auto body = kept_body(s, c, r->id);
                if (!body) return std::move(body).error();
                m.body = std::move(*body);
            }
            tied.push_back(std::move(m));
        }
        store::rank_rows(tied, plan.words, plan.phrases);
        e.text_of = tied.back().id;
    }
    return h;
}

// The index's row ids for a match expression, ascending; none when the index gives them
// in another order.
Result<std::optional<std::vector<int64_t>>> match_ids(Store& s, const std::string& match_expr) {
    std::vector<int64_t> ids;
    auto st = s.db.cached("SELECT rowid FROM fts_messages WHERE fts_messages MATCH ?1");
    if (!st) return std::move(st).error();
    st->bind(1, match_expr);
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        ids.push_back(st->int64(0));
    }
    if (!std::is_sorted(ids.begin(), ids.end())) return std::optional<std::vector<int64_t>>();
    return std::optional<std::vector<int64_t>>(std::move(ids));
}

// A word that the index's tokenizer takes whole as one token and that the newest messages'
// bodies can be tested for: ASCII letters and digits in lower case.
bool testable(const FinderCache& c, const std::string& word) {
    return c.tokenizer && !word.empty() && std::all_of(word.begin(), word.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    });
}

// The rows (as hits) that search_messages(word, default filter, limit) returns, before its
// ranking, found as described at the top: for a plain full-text word, with the spelling
// alternatives tried as the search tries them. None for anything else, and on any error:
// the caller then runs the full search.
Result<std::optional<std::vector<Hit>>> word_rows(Store& s, FinderCache& c, const std::string& word,
                                                  const SearchPlan& plan, std::size_t limit, bool* widened = nullptr) {
    using Out = std::optional<std::vector<Hit>>;
    if (widened) *widened = false;
    if (!c.index_ready || plan.match_expr.empty() || !plan.like_terms.empty() || !plan.phrases.empty()) return Out();
    std::optional<std::vector<Hit>> rows;
    std::optional<std::vector<int64_t>> ids;  // all the index's matches, when read
    // A prefix query on one token: the bodies of the newest messages can answer it.
    if (testable(c, word) && plan.match_expr == "\"" + word + "\"*") {
        auto recent = recent_matches(s, c, word, limit);
        if (!recent) return Out();
        rows = std::move(*recent);
    }
    if (!rows) {
        auto got = match_ids(s, plan.match_expr);
        if (!got || !*got) return Out();
        ids = std::move(*got);
        auto newest = newest_live(s, c, *ids, limit);
        if (!newest) return Out();
        rows = std::move(*newest);
    }
    if (rows->size() < std::max<std::size_t>(limit / 2, 1) && !plan.words.empty()) {
        if (widened) *widened = true;  // the spelling alternatives weighed
        auto wide = store::widened_match(s, plan);
        if (!wide) return Out();
        if (*wide) {
            if (!ids) {
                auto got = match_ids(s, plan.match_expr);
                if (!got || !*got) return Out();
                ids = std::move(*got);
            }
            auto wide_ids = match_ids(s, **wide);
            if (!wide_ids || !*wide_ids) return Out();
            // Rows the word's own matches do not hold: the widened query adds nothing else.
            const bool adds = std::any_of((*wide_ids)->begin(), (*wide_ids)->end(),
                                          [&](int64_t id) { return !std::binary_search(ids->begin(), ids->end(), id); });
            if (adds) {
                auto more = newest_live(s, c, **wide_ids, limit);
                if (!more) return Out();
                std::unordered_set<int64_t> have;
                for (const Hit& r : *rows) have.insert(r.id);
                for (const Hit& r : *more)
                    if (!have.count(r.id)) rows->push_back(r);
                if (rows->size() > limit) rows->resize(limit);
            }
        }
    }
    return rows;
}

}  // namespace

Result<WordHits> word_hits(Store& s, FinderCache& c, const std::string& word,
                           std::unordered_map<int64_t, const std::string*>& texts) {
    auto full = [&]() -> Result<WordHits> {
        auto rows = s.search_messages_for_finder(word);
        if (!rows) return std::move(rows).error();
        return hits_from_rows(*rows, word);
    };
    const SearchPlan plan = store::plan_search(word);
    auto rows = word_rows(s, c, word, plan, kWordHitLimit);
    if (!rows || !*rows) return full();
    auto hits = hits_from_newest(s, c, **rows, plan, texts);
    if (!hits) return full();
    return hits;
}

}  // namespace finder

Result<std::unordered_set<int64_t>> search_thread_ids(Store& s, std::string_view word, uint32_t limit) {
    using namespace finder;
    auto sp = sqlite::Savepoint::begin(s.db, "finder");
    if (!sp) return std::move(sp).error();
    auto ids = [&]() -> Result<std::unordered_set<int64_t>> {
        std::unordered_set<int64_t> out;
        out.reserve(limit);
        auto cache = fresh_cache(s, false);
        if (!cache) return std::move(cache).error();
        FinderCache& c = **cache;
        const std::string w(word);
        const std::string memo = fmt::format("{} {}", limit, w);
        if (auto it = c.thread_sets.find(memo); it != c.thread_sets.end()) return it->second.threads;
        const SearchPlan plan = store::plan_search(w);
        bool widened = true;
        auto rows = word_rows(s, c, w, plan, limit, &widened);
        FinderCache::KeptHits kept;
        if (rows && *rows) {
            for (const Hit& h : **rows) out.insert(h.thread_id);
            // A prefix word found without the spelling alternatives (rows enough not to weigh them):
            // new messages' tokens tell whether they are hits.
            kept.growable = testable(c, w) && plan.match_expr == "\"" + w + "\"*" && limit > 0 && !widened;
            if (kept.growable)
                for (const Hit& h : **rows) kept.rows.push_back({h.ts, h.id, h.thread_id});
        } else {
            auto found = s.search_messages(word, SearchFilter{}, limit);
            if (!found) return std::move(found).error();
            for (const MessageRow& m : *found) out.insert(m.thread_id);
        }
        // The search may have written (the index made on first use): then the next call
        // finds a change and starts again.
        if (c.thread_sets.size() >= kKeptThreadSets) c.thread_sets.clear();
        kept.word = w;
        kept.limit = limit;
        kept.threads = out;
        c.thread_sets.emplace(memo, std::move(kept));
        return out;
    }();
    auto released = sp->release();
    if (!ids) return ids;
    if (!released) return std::move(released).error();
    return ids;
}

}  // namespace velmo_core::store
