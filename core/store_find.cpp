// The conversation finder: every conversation scored against a few typed words by name,
// number and message hits, with a bonus for recent activity.
//
// Two ways reach the same answer. The plain one reads everything again on each call: the
// whole conversation list, the names, and one full message search per word. The finder runs
// once per keystroke, so Store::find_threads keeps what does not depend on the query in the
// store's FinderCache for as long as the change generation stays the same: the conversations
// the list shows, in its order, with their labels made ready for matching; the hidden
// conversations; the facts of the messages it has looked at; and the newest messages in time
// order. A word's message hits then come from the full-text index's row ids: its newest 2000
// live matches are exactly the rows the full search's first query returns, in its order
// (newest first, equal times in the order the index gives them, which is by id), found by
// looking each match up or, when the matches are many, by walking the newest messages.
#include "core/store_find.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/store_search.hpp"
#include "core/text.hpp"
#include "platform/clock.hpp"

namespace velmo_core {

namespace {

constexpr int64_t kAllThreads = 1000000;
constexpr uint32_t kMaxHits = 20;
constexpr uint32_t kWordHitLimit = 2000;  // search_messages_for_finder's limit

struct Member {
    std::string norm;
    std::string raw;
};

// One conversation the finder can show, with what scoring needs of it.
struct Candidate {
    int64_t id = 0;
    int64_t last_ts = 0;
    std::string label;  // nickname, else members' names, else title
    std::vector<std::string> numbers;
    std::shared_ptr<const find::PreparedCandidate> names;  // shared with the next cache when unchanged
};

// The names behind the labels: contact names by normal form, each conversation's members
// (in key order) and the nicknames.
struct NameSources {
    std::unordered_map<std::string, std::string> names;
    std::unordered_map<int64_t, std::vector<Member>> members;
    std::unordered_map<int64_t, std::string> nicknames;
};

Result<NameSources> load_name_sources(Store& s) {
    NameSources src;
    {
        auto st = s.db.prepare("SELECT address_norm,name FROM sync_names");
        if (!st) return std::move(st).error();
        for (;;) {
            auto row = store::next_text_pair(*st);
            if (!row) return std::move(row).error();
            if (!row->has_value()) break;
            src.names[(*row)->first] = std::move((*row)->second);  // a later row wins
        }
    }
    {
        auto st = s.db.prepare("SELECT thread_id,address_norm,address_raw FROM thread_members ORDER BY thread_id, address_norm");
        if (!st) return std::move(st).error();
        for (;;) {
            auto row = st->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            src.members[st->int64(0)].push_back(Member{st->text(1), st->text(2)});
        }
    }
    {
        auto st = s.db.prepare("SELECT id,nickname FROM threads WHERE nickname<>''");
        if (!st) return std::move(st).error();
        for (;;) {
            auto row = st->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            src.nicknames[st->int64(0)] = st->text(1);
        }
    }
    return src;
}

// `prepared`: the same conversation as made before, whose matching form is taken when its
// label and numbers are unchanged.
Candidate make_candidate(const NameSources& src, int64_t id, const std::string& title, int64_t last_ts,
                         const Candidate* prepared = nullptr) {
    Candidate c;
    c.id = id;
    c.last_ts = last_ts;
    static const std::vector<Member> kNone;
    auto mit = src.members.find(id);
    const std::vector<Member>& ms = mit == src.members.end() ? kNone : mit->second;
    if (auto nit = src.nicknames.find(id); nit != src.nicknames.end()) {
        c.label = nit->second;
    } else if (!ms.empty()) {
        for (std::size_t k = 0; k < ms.size(); ++k) {
            if (k) c.label += ", ";
            auto name = src.names.find(ms[k].norm);
            c.label += name == src.names.end() ? ms[k].raw : name->second;
        }
    } else {
        c.label = title;
    }
    for (const auto& m : ms) c.numbers.push_back(m.raw);
    if (prepared && prepared->label == c.label && prepared->numbers == c.numbers) {
        c.names = prepared->names;
        return c;
    }
    // The finder scores the label as the title, with the numbers as the members.
    ThreadCandidate cand;
    cand.title = c.label;
    cand.numbers = c.numbers;
    c.names = std::make_shared<const find::PreparedCandidate>(find::prepare_candidate(cand));
    return c;
}

// Per query word: under each thread, its hit count and the newest hit's time and text (or
// the message whose body is that text, read when the conversation is shown); and the
// threads where the word is a whole word of a hit, all found at once (plain) or decided when
// a score needs it from the thread's hit rows (cached).
struct WordHits {
    struct Entry {
        uint32_t count = 0;
        int64_t ts = 0;
        std::string text;
        std::optional<int64_t> text_of;
    };
    std::unordered_map<int64_t, Entry> by_thread;
    std::unordered_set<int64_t> whole;
    bool whole_complete = true;
    std::unordered_map<int64_t, std::vector<int64_t>> rows_of;  // when not complete
    std::unordered_map<int64_t, bool> decided;
};

bool one_char(const std::string& w) { return text::first_chars(w, 1).size() == w.size(); }

// The hits of a word from the rows of its full message search, in their order.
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

using SummaryOf = std::function<Result<ThreadSummary>(std::size_t index)>;
using BodyOf = std::function<Result<std::string>(int64_t message_id)>;

// Whether the word is a whole word of one of the thread's hits.
Result<bool> whole_word_hit(WordHits& h, const std::string& word, int64_t thread, const BodyOf& body_of) {
    if (h.whole_complete) return h.whole.count(thread) != 0;
    if (auto d = h.decided.find(thread); d != h.decided.end()) return d->second;
    bool found = false;
    for (int64_t id : h.rows_of[thread]) {
        auto body = body_of(id);
        if (!body) return std::move(body).error();
        if (find::has_word(*body, word)) {
            found = true;
            break;
        }
    }
    h.decided[thread] = found;
    return found;
}

// Scores every candidate, keeps the best `limit` (score, then last time, a stable order)
// and makes their matches. Whether a word is a whole word of a conversation's hits moves
// its value from 45 to 57 only; it is decided only for the conversations where that can
// change the outcome: those whose score moves with it and whose best possible score could
// still reach the best `limit` of the scores they have at least.
Result<std::vector<ThreadMatch>> rank_candidates(const std::vector<Candidate>& cands, std::string_view q,
                                                 const std::vector<std::string>& words, std::vector<WordHits>& hits,
                                                 std::size_t limit, std::optional<int64_t> now_ms,
                                                 const SummaryOf& summary_of, const BodyOf& body_of) {
    const int64_t now = now_ms ? *now_ms : std::max<int64_t>(0, velmo_platform::clock::wall_ms());
    const std::vector<find::PreparedQuery> prepared = find::prepare_thread_query(q);
    struct Scored {
        std::size_t index;
        uint32_t score;  // exact, or the least it can be
        uint32_t upper;  // the most it can be; equal to score once exact
    };
    auto whole_flags = [&](const Candidate& c, std::vector<bool>& hit, std::vector<bool>& whole) -> Result<bool> {
        for (std::size_t w = 0; w < hits.size(); ++w) {
            whole[w] = false;
            if (!hit[w]) continue;
            auto known = whole_word_hit(hits[w], words[w], c.id, body_of);
            if (!known) return std::move(known).error();
            whole[w] = *known;
        }
        return true;
    };
    std::vector<Scored> scored;
    std::vector<bool> hit(hits.size()), whole(hits.size());
    bool open = false;
    for (std::size_t i = 0; i < cands.size(); ++i) {
        const Candidate& c = cands[i];
        bool any_hit = false, decided = true;
        for (std::size_t w = 0; w < hits.size(); ++w) {
            hit[w] = hits[w].by_thread.count(c.id) != 0;
            whole[w] = false;
            any_hit = any_hit || hit[w];
            decided = decided && (!hit[w] || hits[w].whole_complete);
        }
        if (any_hit && decided) {
            auto flags = whole_flags(c, hit, whole);
            if (!flags) return std::move(flags).error();
        }
        // A word without a hit and without a name match leaves the conversation out,
        // whatever the whole words are.
        auto low = find::score_prepared(prepared, *c.names, hit, whole, c.last_ts, now);
        if (!low) continue;
        uint32_t high = *low;
        if (any_hit && !decided) {
            high = *find::score_prepared(prepared, *c.names, hit, hit, c.last_ts, now);
            open = open || high != *low;
        }
        scored.push_back(Scored{i, *low, high});
    }
    auto better = [&](uint32_t sa, std::size_t ia, uint32_t sb, std::size_t ib) {
        if (sa != sb) return sa > sb;
        if (cands[ia].last_ts != cands[ib].last_ts) return cands[ia].last_ts > cands[ib].last_ts;
        return ia < ib;
    };
    if (open) {
        // The undecided, best possible score first, get their exact score until the best
        // `limit` exact scores all beat the next one's best possible; those left cannot
        // be among the best and go.
        auto worse_first = [&](const Scored& a, const Scored& b) { return better(a.score, a.index, b.score, b.index); };
        std::vector<Scored> best;  // a heap of the best `limit` exact ones, the worst on top
        std::vector<std::size_t> pending;
        for (std::size_t k = 0; k < scored.size(); ++k) {
            if (scored[k].upper != scored[k].score) {
                pending.push_back(k);
                continue;
            }
            best.push_back(scored[k]);
            std::push_heap(best.begin(), best.end(), worse_first);
            if (best.size() > limit) {
                std::pop_heap(best.begin(), best.end(), worse_first);
                best.pop_back();
            }
        }
        std::sort(pending.begin(), pending.end(), [&](std::size_t a, std::size_t b) {
            return better(scored[a].upper, scored[a].index, scored[b].upper, scored[b].index);
        });
        std::vector<bool> dropped(scored.size());
        for (std::size_t p = 0; p < pending.size(); ++p) {
            Scored& sc = scored[pending[p]];
            if (limit == 0 || (best.size() == limit && better(best.front().score, best.front().index, sc.upper, sc.index))) {
                for (std::size_t q = p; q < pending.size(); ++q) dropped[pending[q]] = true;
                break;
            }
            const Candidate& c = cands[sc.index];
            for (std::size_t w = 0; w < hits.size(); ++w) hit[w] = hits[w].by_thread.count(c.id) != 0;
            auto flags = whole_flags(c, hit, whole);
            if (!flags) return std::move(flags).error();
            sc.score = sc.upper = *find::score_prepared(prepared, *c.names, hit, whole, c.last_ts, now);
            best.push_back(sc);
            std::push_heap(best.begin(), best.end(), worse_first);
            if (best.size() > limit) {
                std::pop_heap(best.begin(), best.end(), worse_first);
                best.pop_back();
            }
        }
        std::vector<Scored> kept;
        for (std::size_t k = 0; k < scored.size(); ++k)
            if (!dropped[k]) kept.push_back(scored[k]);
        scored = std::move(kept);
    }
    std::stable_sort(scored.begin(), scored.end(), [&](const Scored& a, const Scored& b) {
        if (a.score != b.score) return a.score > b.score;
        return cands[a.index].last_ts > cands[b.index].last_ts;
    });
    if (scored.size() > limit) scored.resize(limit);

    std::vector<ThreadMatch> out;
    out.reserve(scored.size());
    for (const Scored& sc : scored) {
        const Candidate& c = cands[sc.index];
        ThreadMatch match;
        auto summary = summary_of(sc.index);
        if (!summary) return std::move(summary).error();
        match.summary = std::move(*summary);
        match.label = c.label;
        match.member_count = c.numbers.size();
        match.score = sc.score;
        uint64_t count = 0;
        for (const auto& h : hits) {
            auto e = h.by_thread.find(c.id);
            if (e == h.by_thread.end()) continue;
            count += e->second.count;
            if (e->second.ts >= match.hit_ts) {  // the later word wins a tie
                match.hit_ts = e->second.ts;
                if (e->second.text_of) {
                    auto body = body_of(*e->second.text_of);
                    if (!body) return std::move(body).error();
                    match.hit_snippet = std::move(*body);
                } else {
                    match.hit_snippet = e->second.text;
                }
            }
        }
        match.hits = static_cast<uint32_t>(std::min<uint64_t>(count, kMaxHits));
        for (const auto& w : words) {
            auto s = find::match_score(w, match.label, c.numbers);
            if (s && *s >= 40) {
                match.by_name = true;
                break;
            }
        }
        out.push_back(std::move(match));
    }
    return out;
}

}  // namespace

namespace store {

// What the finder keeps while the store's content stays the same.
struct FinderCache {
    ChangeGeneration key;
    std::vector<Candidate> candidates;  // unarchived, then archived, each in list order
    std::unordered_set<int64_t> hidden;
    bool index_ready = false;           // fts_synced_v2 is present: a search rebuilds nothing
    int64_t highest_id = 0;             // messages' largest id, the measure of their number

    // Messages looked at: time, conversation, and whether it is neither deleted nor missing.
    struct Facts {
        int64_t ts = 0;
        int64_t thread_id = 0;
        bool live = false;
    };
    std::unordered_map<int64_t, Facts> facts;

    // The newest messages: (time, id), newest first and equal times by id, whole groups of
    // equal time only; done when it holds every message.
    struct Newest {
        int64_t ts;
        int64_t id;
    };
    std::vector<Newest> walk;
    bool walk_done = false;

    // Slices of the index vocabulary read for spelling alternatives, by first character.
    std::map<std::string, VocabSlice> vocab;

    // Bodies of hits read to tell whole words and to show them: a prefix typed further
    // hits mostly the same messages.
    std::unordered_map<int64_t, std::string> bodies;
};

}  // namespace store

namespace {

using store::FinderCache;

// Bounds of what the cache holds: 4 MB of newest messages, some 4 MB each of facts and bodies.
constexpr std::size_t kWalkCap = std::size_t{1} << 18;
constexpr std::size_t kFactsCap = std::size_t{1} << 16;
constexpr std::size_t kBodiesCap = std::size_t{1} << 15;

// The cache, fresh for the store's current content.
Result<FinderCache*> fresh_cache(Store& s) {
    auto gen = s.change_generation();
    if (!gen) return std::move(gen).error();
    if (s.finder_cache && s.finder_cache->key == *gen) return s.finder_cache.get();

    auto c = std::make_shared<FinderCache>();
    auto src = load_name_sources(s);
    if (!src) return std::move(src).error();
    // Labels made ready before are taken again when they have not changed.
    std::unordered_map<int64_t, const Candidate*> before;
    if (s.finder_cache)
        for (const Candidate& old : s.finder_cache->candidates) before.emplace(old.id, &old);
    for (bool archived : {false, true}) {
        auto listed = store::list_thread_ids(s, archived, kAllThreads);
        if (!listed) return std::move(listed).error();
        for (const auto& t : *listed) {
            auto b = before.find(t.id);
            c->candidates.push_back(
                make_candidate(*src, t.id, t.title, t.last_ts, b == before.end() ? nullptr : b->second));
        }
    }
    {
        auto st = s.db.prepare(store::kHiddenThreads);
        if (!st) return std::move(st).error();
        for (;;) {
            auto row = st->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            c->hidden.insert(st->int64(0));
        }
    }
    auto synced = s.get_setting("fts_synced_v2");
    if (!synced) return std::move(synced).error();
    c->index_ready = synced->has_value();
    auto highest = s.db.query_int("SELECT MAX(id) FROM messages");
    if (!highest) return std::move(highest).error();
    c->highest_id = highest->value_or(0);
    // Reading changed nothing, so the generation read first still holds.
    c->key = *gen;
    s.finder_cache = std::move(c);
    return s.finder_cache.get();
}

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

// Extends the newest messages by one chunk (about as many again as it holds).
Status extend_walk(Store& s, FinderCache& c) {
    const int64_t chunk = static_cast<int64_t>(std::max<std::size_t>(16384, c.walk.size()));
    auto st = c.walk.empty() ? s.db.cached("SELECT ts,id FROM messages ORDER BY ts DESC,id DESC LIMIT ?1")
                             : s.db.cached("SELECT ts,id FROM messages WHERE ts<?2 ORDER BY ts DESC,id DESC LIMIT ?1");
    if (!st) return std::move(st).error();
    st->bind(1, chunk);
    if (!c.walk.empty()) st->bind(2, c.walk.back().ts);
    std::vector<FinderCache::Newest> got;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        got.push_back({st->int64(0), st->int64(1)});
    }
    if (static_cast<int64_t>(got.size()) < chunk) {
        c.walk_done = true;
    } else {
        // The last time's group may go on past the chunk: read all of it.
        const int64_t last = got.back().ts;
        while (!got.empty() && got.back().ts == last) got.pop_back();
        auto group = s.db.cached("SELECT id FROM messages WHERE ts=?1 ORDER BY id DESC");
        if (!group) return std::move(group).error();
        group->bind(1, last);
        for (;;) {
            auto row = group->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            got.push_back({last, group->int64(0)});
        }
    }
    // Newest first, and within one time by id.
    for (std::size_t i = 0; i < got.size();) {
        std::size_t j = i;
        while (j < got.size() && got[j].ts == got[i].ts) ++j;
        for (std::size_t k = j; k > i; --k) c.walk.push_back(got[k - 1]);
        i = j;
    }
    return {};
}

struct Hit {
    int64_t id;
    int64_t thread_id;
    int64_t ts;
};

// The newest kWordHitLimit live matches among the index's row ids (ascending), in the
// order of the full search's first query: newest first, equal times by id.
Result<std::vector<Hit>> newest_live(Store& s, FinderCache& c, const std::vector<int64_t>& ids) {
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
        1.25 * kWordHitLimit * static_cast<double>(std::max<int64_t>(c.highest_id, 1)) /
        static_cast<double>(std::max<std::size_t>(ids.size(), 1));
    const double walk_cost = std::max(0.0, walk_needed - static_cast<double>(c.walk.size())) + 0.05 * walk_needed;
    const bool walk = ids.size() > 2 * kWordHitLimit && walk_needed < static_cast<double>(kWalkCap) &&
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
        for (std::size_t pos = 0; out.size() < kWordHitLimit;) {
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
        if (out.size() == kWordHitLimit) return out;
        out.clear();
    }

    for (int64_t id : ids) {
        int64_t thread = 0;
        auto ok = live(id, thread);
        if (!ok) return std::move(ok).error();
        if (*ok) out.push_back(Hit{id, thread, c.facts.at(id).ts});
    }
    auto newer = [](const Hit& a, const Hit& b) { return a.ts != b.ts ? a.ts > b.ts : a.id < b.id; };
    if (out.size() > kWordHitLimit) {
        std::partial_sort(out.begin(), out.begin() + kWordHitLimit, out.end(), newer);
        out.resize(kWordHitLimit);
    } else {
        std::sort(out.begin(), out.end(), newer);
    }
    return out;
}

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

// The hits of a word from its rows (in the order of the full search's queries), as
// hits_from_rows makes them from the same rows once the search has ranked them: ranking
// moves rows by how well they hold the word, and among the hits that decide an entry (a
// conversation's rows at its newest time) only those need ranking. Whole words are
// decided later, when a score needs them.
Result<WordHits> hits_from_newest(Store& s, FinderCache& c, const std::vector<Hit>& rows, const SearchPlan& plan) {
    struct Newest {
        uint32_t count = 0;
        int64_t ts = 0;
        std::vector<int64_t> at_ts;  // the rows at the newest time, in order
    };
    std::unordered_map<int64_t, Newest> per_thread;
    WordHits h;
    h.whole_complete = false;
    for (const Hit& r : rows) {
        Newest& n = per_thread[r.thread_id];
        if (n.count++ == 0 || r.ts > n.ts) {
            n.ts = r.ts;
            n.at_ts.assign(1, r.id);
        } else if (r.ts == n.ts) {
            n.at_ts.push_back(r.id);
        }
        h.rows_of[r.thread_id].push_back(r.id);
    }
    for (auto& [thread, n] : per_thread) {
        WordHits::Entry& e = h.by_thread[thread];
        e.count = n.count;
        if (n.ts < 0) continue;  // no hit reaches the time kept at first (0)
        e.ts = n.ts;
        if (n.at_ts.size() == 1 || rows.size() < 2) {
            e.text_of = n.at_ts.back();
            continue;
        }
        // The last of them once ranked keeps its text.
        std::vector<MessageRow> tied;
        for (int64_t id : n.at_ts) {
            MessageRow m;
            m.id = id;
            m.ts = n.ts;
            auto body = kept_body(s, c, id);
            if (!body) return std::move(body).error();
            m.body = std::move(*body);
            tied.push_back(std::move(m));
        }
        store::rank_rows(tied, plan.words, plan.phrases);
        e.text_of = tied.back().id;
    }
    return h;
}

// The rows of one full-text query as the search runs it with the default filter and the
// finder's limit: the newest live matches, newest first and equal times by id, which is the
// order the index gives matches in; none when the index gives them otherwise.
Result<std::optional<std::vector<Hit>>> query_rows(Store& s, FinderCache& c, const std::string& match_expr) {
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
    if (!std::is_sorted(ids.begin(), ids.end())) return std::optional<std::vector<Hit>>();
    auto rows = newest_live(s, c, ids);
    if (!rows) return std::move(rows).error();
    return std::optional<std::vector<Hit>>(std::move(*rows));
}

// A word's message hits from the rows its full search would return, found by the queries
// above: for a plain full-text word, with the spelling alternatives tried as the search
// tries them. Anything else, and any error, is left to the full search.
Result<WordHits> word_hits(Store& s, FinderCache& c, const std::string& word) {
    auto full = [&]() -> Result<WordHits> {
        auto rows = s.search_messages_for_finder(word);
        if (!rows) return std::move(rows).error();
        return hits_from_rows(*rows, word);
    };
    if (!c.index_ready) return full();
    const SearchPlan plan = store::plan_search(word);
    if (plan.match_expr.empty() || !plan.like_terms.empty() || !plan.phrases.empty()) return full();
    auto rows = query_rows(s, c, plan.match_expr);
    if (!rows || !*rows) return full();
    if ((*rows)->size() < kWordHitLimit / 2 && !plan.words.empty()) {
        const store::VocabSource vocab = [&](const std::string& lo,
                                             const std::string& hi) -> Result<const store::VocabSlice*> {
            if (auto it = c.vocab.find(lo); it != c.vocab.end() && it->second.hi == hi) return &it->second;
            auto slice = store::read_vocab_slice(s, lo, hi);
            if (!slice) return std::move(slice).error();
            return &(c.vocab[lo] = std::move(*slice));
        };
        auto wide = store::widened_match(s, plan, &vocab);
        if (!wide) return full();
        if (*wide) {
            auto more = query_rows(s, c, **wide);
            if (!more || !*more) return full();
            std::unordered_set<int64_t> have;
            for (const Hit& r : **rows) have.insert(r.id);
            for (const Hit& r : **more)
                if (!have.count(r.id)) (*rows)->push_back(r);
            if ((*rows)->size() > kWordHitLimit) (*rows)->resize(kWordHitLimit);
        }
    }
    auto hits = hits_from_newest(s, c, **rows, plan);
    if (!hits) return full();
    return hits;
}

// The cached finder's work inside its transaction.
Result<std::vector<ThreadMatch>> find_in_snapshot(Store& s, std::string_view q, std::size_t limit,
                                                  std::optional<int64_t> now_ms);

}  // namespace

namespace store {

Result<std::vector<ThreadMatch>> find_threads_plain(Store& s, std::string_view query, std::size_t limit,
                                                    std::optional<int64_t> now_ms) {
    const std::string_view q = text::trim(query);
    if (q.empty()) return std::vector<ThreadMatch>();

    auto open = s.list_threads(false, std::nullopt, kAllThreads);
    if (!open) return std::move(open).error();
    auto archived = s.list_threads(true, std::nullopt, kAllThreads);
    if (!archived) return std::move(archived).error();
    std::vector<ThreadSummary> threads = std::move(*open);
    threads.insert(threads.end(), std::make_move_iterator(archived->begin()), std::make_move_iterator(archived->end()));

    auto src = load_name_sources(s);
    if (!src) return std::move(src).error();
    std::vector<Candidate> cands;
    cands.reserve(threads.size());
    for (const ThreadSummary& t : threads) cands.push_back(make_candidate(*src, t.id, t.title, t.last_ts));

    const std::vector<std::string> words = find::tokenize(q);
    std::vector<WordHits> hits(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (one_char(words[i])) continue;
        auto found = s.search_messages_for_finder(words[i]);
        if (!found) return std::move(found).error();
        hits[i] = hits_from_rows(*found, words[i]);
    }
    return rank_candidates(
        cands, q, words, hits, limit, now_ms, [&](std::size_t i) -> Result<ThreadSummary> { return threads[i]; },
        [&](int64_t id) { return body_of(s, id); });
}

Result<std::vector<ThreadMatch>> find_threads_cached(Store& s, std::string_view query, std::size_t limit,
                                                     std::optional<int64_t> now_ms) {
    const std::string_view q = text::trim(query);
    if (q.empty()) return std::vector<ThreadMatch>();

    // One transaction for the many small reads: one snapshot, and no lock taken and
    // dropped around each of them. What a search writes is kept, as outside it.
    auto sp = sqlite::Savepoint::begin(s.db, "finder");
    if (!sp) return std::move(sp).error();
    auto out = find_in_snapshot(s, q, limit, now_ms);
    auto released = sp->release();
    if (!out) return out;
    if (!released) return std::move(released).error();
    return out;
}

}  // namespace store

namespace {

Result<std::vector<ThreadMatch>> find_in_snapshot(Store& s, std::string_view q, std::size_t limit,
                                                  std::optional<int64_t> now_ms) {
    auto cache = fresh_cache(s);
    if (!cache) return std::move(cache).error();
    FinderCache& c = **cache;

    const std::vector<std::string> words = find::tokenize(q);
    std::vector<WordHits> hits(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (one_char(words[i])) continue;
        auto found = word_hits(s, c, words[i]);
        if (!found) return std::move(found).error();
        hits[i] = std::move(*found);
    }
    return rank_candidates(
        c.candidates, q, words, hits, limit, now_ms,
        [&](std::size_t i) -> Result<ThreadSummary> {
            auto summary = store::thread_summary(s, c.candidates[i].id);
            if (!summary) return std::move(summary).error();
            if (!summary->has_value()) return Error::text("query returned no rows");
            return std::move(**summary);
        },
        [&](int64_t id) { return kept_body(s, c, id); });
}

}  // namespace

Result<std::vector<ThreadMatch>> Store::find_threads(std::string_view query, std::size_t limit) {
    return store::find_threads_cached(*this, query, limit, std::nullopt);
}

}  // namespace velmo_core
