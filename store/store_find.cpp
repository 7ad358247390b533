// The conversation finder: every conversation scored against a few typed words by name,
// number and message hits, with a bonus for recent activity, and the best of them ranked.
//
// Two ways reach the same answer. The plain one reads everything again on each call: the
// whole conversation list, the names, and one full message search per word. The finder runs
// once per keystroke, so Store::find_threads keeps what does not depend on the query in the
// store's FinderCache (store_find_cache.cpp), brought up to date with the rows written since:
// the candidates (store_find_candidates.cpp) and what a word's message hits are found from
// (store_find_words.cpp). Ranking scores each distinct label word once per query word instead
// of every label.
#include "store/store_find.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "platform/clock.hpp"
#include "store/store_find_internal.hpp"

namespace velmo_core {

namespace store::finder {

namespace {

constexpr uint32_t kMaxHits = 20;

bool one_char(const std::string& w) { return text::first_chars(w, 1).size() == w.size(); }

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

// find::score_thread and the matched-by-name test of one query, the plain way: each
// candidate's names made ready, every name word measured for each.
struct PlainScorer {
    std::vector<find::PreparedQuery> prepared;
    const std::vector<std::string>& words;
    int64_t now;

    std::optional<uint32_t> score(const Candidate& c, const std::vector<bool>& hit, const std::vector<bool>& whole) {
        return find::score_prepared(prepared, *c.naming->names, hit, whole, c.last_ts, now);
    }
    bool by_name(const Candidate& c) {
        for (const auto& w : words) {
            auto s = find::match_score(w, c.label(), c.numbers());
            if (s && *s >= 40) return true;
        }
        return false;
    }
};

// The same from the score of each distinct label word, measured once per query word when a
// candidate first needs it. The finder's candidates have no nickname and no members' names:
// a word's value is the best of its label words' scores (the title, when 40 or more) and of
// its numbers' digits (the members, 80 % when 40 or more); scattered letters give 20, which
// never counts. Each query word is one word of find::tokenize.
struct KeptScorer {
    const std::vector<std::u32string>& table;
    std::vector<find::PreparedQuery::Word> words;
    std::vector<std::size_t> row;            // per query word, its memo row (a word typed again shares one)
    std::vector<std::vector<uint8_t>> memo;  // per distinct query word, per table word; kUnknown until measured
    int64_t now;
    static constexpr uint8_t kUnknown = 255;

    KeptScorer(const std::vector<std::u32string>& t, const std::vector<find::PreparedQuery>& prepared, int64_t n)
        : table(t), now(n) {
        std::unordered_map<std::string, std::size_t> rows;
        for (const auto& p : prepared) {
            words.push_back(p.words.front());
            row.push_back(rows.emplace(words.back().text, rows.size()).first->second);
        }
        memo.assign(rows.size(), std::vector<uint8_t>(table.size(), kUnknown));
    }

    uint32_t label_score(std::size_t w, const Candidate& c) {
        uint32_t best = 0;
        for (uint32_t id : c.naming->words) {
            uint8_t& m = memo[row[w]][id];
            if (m == kUnknown) m = static_cast<uint8_t>(find::name_word_score(words[w], table[id]));
            best = std::max<uint32_t>(best, m);
        }
        return best;
    }
    std::optional<uint32_t> score(const Candidate& c, const std::vector<bool>& hit, const std::vector<bool>& whole) {
        if (words.empty()) return std::nullopt;  // a query of separators only
        uint64_t total = 0;
        for (std::size_t w = 0; w < words.size(); ++w) {
            uint32_t value = 0;
            if (const uint32_t s = label_score(w, c); s >= 40) value = s;
            if (const uint32_t d = find::digits_score(words[w], c.naming->digits); d >= 40)
                value = std::max(value, d * 80 / 100);
            if (w < hit.size() && hit[w]) value = std::max<uint32_t>(value, w < whole.size() && whole[w] ? 57 : 45);
            else if (value == 0) return std::nullopt;
            total += value;
        }
        total += find::recency_bonus(c.last_ts, now);
        return static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
    }
    bool by_name(const Candidate& c) {
        for (std::size_t w = 0; w < words.size(); ++w)
            if (label_score(w, c) >= 40 || find::digits_score(words[w], c.naming->digits) >= 40) return true;
        return false;
    }
};

// Scores every candidate, keeps the best `limit` (score, then last time, a stable order)
// and makes their matches. `hits` has one entry per query word; a word typed again shares
// its first entry (what was decided about it holds for both). Whether a word is a whole word
// of a conversation's hits moves its value from 45 to 57 only; it is decided only for the
// conversations where that can change the outcome: those whose score moves with it and whose
// best possible score could still reach the best `limit` of the scores they have at least.
template <class Scorer>
Result<std::vector<ThreadMatch>> rank_candidates(const std::vector<Candidate>& cands, Scorer& scorer,
                                                 const std::vector<std::string>& words, std::vector<WordHits*>& hits,
                                                 std::size_t limit, const SummaryOf& summary_of, const BodyOf& body_of) {
    struct Scored {
        std::size_t index;
        uint32_t score;  // exact, or the least it can be
        uint32_t upper;  // the most it can be; equal to score once exact
    };
    auto whole_flags = [&](const Candidate& c, std::vector<bool>& hit, std::vector<bool>& whole) -> Result<bool> {
        for (std::size_t w = 0; w < hits.size(); ++w) {
            whole[w] = false;
            if (!hit[w]) continue;
            auto known = whole_word_hit(*hits[w], words[w], c.id, body_of);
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
            hit[w] = !hits[w]->by_thread.empty() && hits[w]->by_thread.count(c.id) != 0;
            whole[w] = false;
            any_hit = any_hit || hit[w];
            decided = decided && (!hit[w] || hits[w]->whole_complete);
        }
        if (any_hit && decided) {
            auto flags = whole_flags(c, hit, whole);
            if (!flags) return std::move(flags).error();
        }
        // A word without a hit and without a name match leaves the conversation out,
        // whatever the whole words are.
        auto low = scorer.score(c, hit, whole);
        if (!low) continue;
        uint32_t high = *low;
        if (any_hit && !decided) {
            high = *scorer.score(c, hit, hit);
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
            for (std::size_t w = 0; w < hits.size(); ++w) hit[w] = hits[w]->by_thread.count(c.id) != 0;
            auto flags = whole_flags(c, hit, whole);
            if (!flags) return std::move(flags).error();
            sc.score = sc.upper = *scorer.score(c, hit, whole);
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
    // The best `limit` in the order of a stable sort by score and last time: the index
    // breaks the remaining ties, so only those need sorting.
    auto order = [&](const Scored& a, const Scored& b) { return better(a.score, a.index, b.score, b.index); };
    if (scored.size() > limit) {
        std::nth_element(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(limit), scored.end(), order);
        scored.resize(limit);
    }
    std::sort(scored.begin(), scored.end(), order);

    std::vector<ThreadMatch> out;
    out.reserve(scored.size());
    for (const Scored& sc : scored) {
        const Candidate& c = cands[sc.index];
        ThreadMatch match;
        auto summary = summary_of(sc.index);
        if (!summary) return std::move(summary).error();
        match.summary = std::move(*summary);
        match.label = c.label();
        match.member_count = c.numbers().size();
        match.score = sc.score;
        uint64_t count = 0;
        for (const WordHits* h : hits) {
            auto e = h->by_thread.find(c.id);
            if (e == h->by_thread.end()) continue;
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
        match.by_name = scorer.by_name(c);
        out.push_back(std::move(match));
    }
    return out;
}

// Each query word's message hits, one entry per word: empty for a word of one character; a
// word typed again shares its first entry; of the words that only a scan of every body
// finds, the first kMaxScannedWords distinct ones are looked for together, in one scan (as
// search_messages_for_finder finds them), and the others find nothing; every other word's
// come from `hits_of`.
struct QueryHits {
    std::vector<WordHits> found;
    std::vector<WordHits*> of_word;
};
constexpr uint32_t kScanHitLimit = 2000;  // search_messages_for_finder's limit

Status gather_hits(Store& s, const std::vector<std::string>& words, QueryHits& out,
                   const std::function<Result<WordHits>(const std::string&)>& hits_of) {
    out.found.assign(words.size(), WordHits{});
    out.of_word.assign(words.size(), nullptr);
    std::unordered_map<std::string, std::size_t> first_of;
    std::vector<std::size_t> scan_at;
    std::vector<std::string> scan_words;
    for (std::size_t i = 0; i < words.size(); ++i) {
        out.of_word[i] = &out.found[i];
        if (one_char(words[i])) continue;
        if (auto [at, fresh] = first_of.emplace(words[i], i); !fresh) {
            out.of_word[i] = &out.found[at->second];
            continue;
        }
        if (store::needs_scan(words[i])) {
            if (scan_words.size() < store::kMaxScannedWords) {
                scan_at.push_back(i);
                scan_words.push_back(words[i]);
            }
            continue;
        }
        auto found = hits_of(words[i]);
        if (!found) return std::move(found).error();
        out.found[i] = std::move(*found);
    }
    auto scanned = store::scan_for_words(s, scan_words, kScanHitLimit);
    if (!scanned) return std::move(scanned).error();
    for (std::size_t k = 0; k < scan_at.size(); ++k) out.found[scan_at[k]] = hits_from_rows((*scanned)[k], scan_words[k]);
    return {};
}

int64_t now_or(std::optional<int64_t> now_ms) {
    return now_ms ? *now_ms : std::max<int64_t>(0, velmo_platform::clock::wall_ms());
}

// The cached finder's work inside its transaction.
Result<std::vector<ThreadMatch>> find_in_snapshot(Store& s, std::string_view q, std::size_t limit,
                                                  std::optional<int64_t> now_ms) {
    const std::vector<find::PreparedQuery> prepared = find::prepare_thread_query(q);
    // Each query word is one word of tokenize; anything else is scored the plain way.
    if (std::any_of(prepared.begin(), prepared.end(), [](const auto& p) { return p.words.size() != 1; }))
        return store::find_threads_plain(s, q, limit, now_ms);

    auto cache = fresh_cache(s, true);
    if (!cache) return std::move(cache).error();
    FinderCache& c = **cache;

    const std::vector<std::string> words = find::tokenize(q);
    std::unordered_map<int64_t, const std::string*> texts;  // bodies of hits at hand
    QueryHits hits;
    VELMO_TRY(gather_hits(s, words, hits, [&](const std::string& w) { return word_hits(s, c, w, texts); }));
    KeptScorer scorer(*c.words, prepared, now_or(now_ms));
    return rank_candidates(
        c.candidates, scorer, words, hits.of_word, limit,
        [&](std::size_t i) -> Result<ThreadSummary> {
            auto summary = store::thread_summary(s, c.candidates[i].id);
            if (!summary) return std::move(summary).error();
            if (!summary->has_value()) return Error::text("query returned no rows");
            return std::move(**summary);
        },
        [&](int64_t id) -> Result<std::string> {
            if (auto t = texts.find(id); t != texts.end()) return *t->second;
            return kept_body(s, c, id);
        });
}

}  // namespace

}  // namespace store::finder

namespace store {

Result<std::vector<ThreadMatch>> find_threads_plain(Store& s, std::string_view query, std::size_t limit,
                                                    std::optional<int64_t> now_ms) {
    using namespace finder;
    const std::string_view q = text::trim(query);
    if (q.empty()) return std::vector<ThreadMatch>();

    auto open = s.list_threads(false, std::nullopt, all_threads());
    if (!open) return std::move(open).error();
    auto archived = s.list_threads(true, std::nullopt, all_threads());
    if (!archived) return std::move(archived).error();
    std::vector<ThreadSummary> threads = std::move(*open);
    threads.insert(threads.end(), std::make_move_iterator(archived->begin()), std::make_move_iterator(archived->end()));

    auto src = load_name_sources(s);
    if (!src) return std::move(src).error();
    std::vector<Candidate> cands;
    cands.reserve(threads.size());
    for (const ThreadSummary& t : threads) cands.push_back(make_candidate(*src, t.id, t.title, t.last_ts));

    const std::vector<std::string> words = find::tokenize(q);
    QueryHits hits;
    VELMO_TRY(gather_hits(s, words, hits, [&](const std::string& w) -> Result<WordHits> {
        auto found = s.search_messages_for_finder(w);
        if (!found) return std::move(found).error();
        return hits_from_rows(*found, w);
    }));
    const int64_t now = now_or(now_ms);
    PlainScorer scorer{find::prepare_thread_query(q), words, now};
    return rank_candidates(
        cands, scorer, words, hits.of_word, limit, [&](std::size_t i) -> Result<ThreadSummary> { return threads[i]; },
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
    auto out = finder::find_in_snapshot(s, q, limit, now_ms);
    auto released = sp->release();
    if (!out) return out;
    if (!released) return std::move(released).error();
    return out;
}

}  // namespace store

Result<std::vector<ThreadMatch>> Store::find_threads(std::string_view query, std::size_t limit) {
    return store::find_threads_cached(*this, query, limit, std::nullopt);
}

}  // namespace velmo_core
