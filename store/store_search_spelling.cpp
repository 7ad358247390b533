// Message search, the spelling alternatives: for a search that found few rows, each of the
// first words' alternatives from the user's word picks, the lexicon and the index's vocabulary,
// the widened expression they make, and the store's spelling cache that keeps them (with the
// vocabulary read and the index lookups made) while the index stays the same, brought up to
// date with the messages the index takes in.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/lexicon.hpp"
#include "core/text.hpp"
#include "store/store_journal.hpp"
#include "store/store_search.hpp"
#include "store/store_search_internal.hpp"

namespace velmo_core {

namespace {

using text::char_count;
using text::next_char;

constexpr std::size_t kWordsWidened = 3;
constexpr std::size_t kLexiconCandidates = 40;
constexpr uint8_t kLexiconMinScore = 60;
constexpr uint8_t kMinAlternativeScore = 80;
constexpr std::size_t kMaxAlternatives = 6;
// Bounds of the spelling cache: about 16 MB of vocabulary slices, a few MB of lookups.
constexpr std::size_t kKeptSliceTerms = std::size_t{1} << 18;
constexpr std::size_t kKeptTerms = std::size_t{1} << 16;
constexpr std::size_t kKeptWords = std::size_t{1} << 12;

// Whether the index holds a term. A term of ASCII letters and digits is one token of the
// index's tokenizer as it stands, so the index holds it exactly when a match on it finds a
// row: that reads the start of the term's entries, where the vocabulary counts all of them.
bool term_in_index(Store& s, std::string_view term) {
    const bool one_token = !term.empty() && std::all_of(term.begin(), term.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    if (!one_token) return s.has_vocab_term(term);
    auto st = s.db.cached("SELECT 1 FROM fts_messages WHERE fts_messages MATCH ?1 LIMIT 1");
    if (!st) return false;
    st->bind(1, store::in_quotes(term));
    auto row = st->step();
    return row.ok() && *row;
}

// The number of messages holding a term; 0 when there is no row or the read fails.
int64_t vocab_doc(Store& s, std::string_view term) {
    auto st = s.db.cached("SELECT doc FROM fts_vocab WHERE term=?1");
    if (!st) return 0;
    st->bind(1, term);
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->int64(0);
}

}  // namespace

namespace store {

// What the spelling step keeps while the index and the words picked stay the same (writes of
// settings, names, conversations and messages' other fields leave it, and a message taken in
// by the index is added to it): the vocabulary slices read, which terms the index holds, and
// each folded word's alternatives with the terms they were decided by. Each is bounded; a
// full one starts again empty.
struct SpellingCache {
    ChangeMark key;
    std::map<std::string, VocabSlice> slices;  // by the text of their first character
    std::size_t slice_terms = 0;
    std::unordered_map<std::string, bool> in_index;
    struct Alternatives {
        std::vector<TermCandidate> found;
        // The terms whose presence in the index was asked: with the terms of the word's
        // slice within reach of its length, all that the answer depends on in the index.
        std::vector<std::string> asked;
        // The terms weighed as alternatives, sorted: of the terms the index holds already,
        // only these order the alternatives by how many messages hold them.
        std::vector<std::string> weighed;
    };
    std::unordered_map<std::string, Alternatives> alternatives;
    // Whether a widened expression matches rows beyond a set of rows found, by the
    // expression, with the ids of that set in order.
    std::unordered_map<std::string, std::vector<std::pair<std::vector<int64_t>, bool>>> outside;
    std::size_t outside_ids = 0;
    // To split the bodies of new messages as the index does; checked once.
    std::unique_ptr<IndexTokenizer> tokenizer;
    bool tokenizer_checked = false;
};

Result<VocabSlice> read_vocab_slice(Store& s, std::string lo, std::string hi) {
    VocabSlice slice;
    auto st = s.db.cached("SELECT term, doc FROM fts_vocab WHERE term >= ?1 AND term < ?2");
    if (!st) return std::move(st).error();
    st->bind(1, lo).bind(2, hi);
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        slice.terms.emplace_back(st->text(0), st->int64(1));
        slice.doc_of.emplace(slice.terms.back().first, slice.terms.back().second);
    }
    slice.lo = std::move(lo);
    slice.hi = std::move(hi);
    return slice;
}

namespace {

// The bounds of the vocabulary slice of a word's first character.
std::pair<std::string, std::string> slice_bounds(std::string_view f) {
    std::size_t at = 0;
    const char32_t c = next_char(f, at);
    const char32_t after = c + 1;
    const bool after_valid = after <= 0x10FFFF && !(after >= 0xD800 && after <= 0xDFFF);
    std::string lo, hi;
    text::append_char(lo, c);
    text::append_char(hi, after_valid ? after : c);
    return {std::move(lo), std::move(hi)};
}

// Spelling alternatives further than this (in bytes) from the word's length are not taken
// from its slice.
constexpr std::size_t kLengthGap = 3;

}  // namespace

Result<std::vector<TermCandidate>> spelling_alternatives(Store& s, std::string_view f, const VocabSource* vocab,
                                                         std::unordered_map<std::string, bool>* in_index,
                                                         std::vector<std::string>* asked_terms,
                                                         std::vector<std::string>* weighed_terms) {
    std::vector<TermCandidate> out;
    auto picks = s.load_word_picks(f);
    if (!picks) return std::move(picks).error();

    // The index terms with the word's first character: kept by the caller, or read here.
    auto [lo, hi] = slice_bounds(f);
    // Read first, so that the lexicon's terms with that character need no lookup of their own.
    const VocabSlice* slice = nullptr;
    VocabSlice own;
    if (vocab) {
        auto kept = (*vocab)(lo, hi);
        if (!kept) return std::move(kept).error();
        slice = *kept;
    } else {
        auto read = read_vocab_slice(s, lo, hi);
        if (!read) return std::move(read).error();
        own = std::move(*read);
        slice = &own;
    }

    // Each lookup in the index costs tens of microseconds, and the lexicon's hook and the
    // filter below ask about the same words: each term is asked once (or kept by the caller).
    std::unordered_map<std::string, bool> own_in_index;
    std::unordered_map<std::string, bool>& asked = in_index ? *in_index : own_in_index;
    auto known = [&](std::string_view term) {
        if (asked_terms) asked_terms->emplace_back(term);
        if (slice->holds(term)) return slice->doc_of.count(std::string(term)) != 0;
        auto it = asked.find(std::string(term));
        if (it == asked.end()) it = asked.emplace(std::string(term), term_in_index(s, term)).first;
        return it->second;
    };
    auto cands = lexicon::collect_candidates(f, kLexiconCandidates, kLexiconMinScore,
                                             lexicon::count_hook(std::move(*picks)), known);

    // The lexicon's terms; their document counts are read at the end, for the terms that
    // remain (the count only orders the alternatives, and the index does not change meanwhile).
    std::unordered_map<std::string, TermCandidate> map;
    for (const auto& cand : cands) {
        std::string term = text::fold_text(cand.word);
        if (term == f || !known(term)) continue;
        auto it = map.find(term);
        if (it != map.end()) {
            it->second.score = std::max(it->second.score, cand.score);
            continue;
        }
        map.emplace(term, TermCandidate{term, cand.score, -1});
    }

    // Index terms that begin with the same character and lie within the bound.
    const std::size_t flen = char_count(f);
    const float bound = std::min(std::max(0.34f * static_cast<float>(flen), 1.0f), 2.5f);
    auto consider = [&](std::string term, int64_t doc) {
        if (term == f) return;
        std::size_t gap = term.size() > f.size() ? term.size() - f.size() : f.size() - term.size();
        if (gap >= kLengthGap || map.count(term)) return;
        auto d = lexicon::weighted_distance(f, term, bound);
        if (!d) return;
        const float L = static_cast<float>(std::max(flen, char_count(term)));
        float score = std::round(std::min(1.0f - *d / L + 0.04f, 0.96f) * 100.0f);
        score = std::clamp(score, 0.0f, 255.0f);
        TermCandidate tc{term, static_cast<uint8_t>(score), doc};
        map.emplace(std::move(term), std::move(tc));
    };
    for (const auto& [term, doc] : slice->terms) consider(term, doc);

    if (weighed_terms)
        for (const auto& [term, tc] : map) weighed_terms->push_back(term);
    for (auto& [term, tc] : map) {
        if (tc.score < kMinAlternativeScore) continue;
        if (tc.doc < 0) {
            if (slice->holds(term)) {
                auto d = slice->doc_of.find(term);
                tc.doc = d == slice->doc_of.end() ? 0 : d->second;
            } else {
                tc.doc = vocab_doc(s, term);
            }
        }
        out.push_back(std::move(tc));
    }
    std::stable_sort(out.begin(), out.end(), [](const TermCandidate& a, const TermCandidate& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.doc != b.doc) return a.doc > b.doc;
        return a.term < b.term;
    });
    if (out.size() > kMaxAlternatives) out.resize(kMaxAlternatives);
    return out;
}

namespace {

// New messages taken in by the index beyond this many make the spelling cache start again.
constexpr std::size_t kFewIndexed = 256;

// Adds the messages the index took in (their ids) to what the cache holds of the index:
// each distinct token of a body is one document more for its term. The alternatives of a
// word go when a new token may change them (a term new to the index that was asked for it,
// or one of its slice within reach of its length; a term held before that was weighed for
// it), and the answers that no row lay outside a set where a new row may match; all else
// holds, since no document left the index. False when the bodies cannot
// be split as the index splits them, or a message is missing: the cache starts again.
Result<bool> add_indexed(Store& s, SpellingCache& c, const std::vector<int64_t>& ids) {
    if (ids.size() > kFewIndexed) return false;
    if (!c.tokenizer_checked) {
        auto plain = default_tokenizer(s);
        if (!plain) return std::move(plain).error();
        if (*plain) c.tokenizer = IndexTokenizer::open(s);
        c.tokenizer_checked = true;
    }
    if (!c.tokenizer) return false;
    std::vector<std::string> added;  // each message's distinct tokens, one after another
    auto st = s.db.cached("SELECT body FROM messages WHERE id=?1");
    if (!st) return std::move(st).error();
    std::string text;
    for (int64_t id : ids) {
        st->bind(1, id);
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return false;
        text.clear();
        if (!st->is_null(0)) c.tokenizer->append_tokens(st->text(0), text);
        st->reset();
        std::vector<std::string> tokens;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t begin = at + 1, end = std::min(text.find(' ', begin), text.size());
            if (end > begin) tokens.emplace_back(text, begin, end - begin);
            at = end;
        }
        std::sort(tokens.begin(), tokens.end());
        tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
        added.insert(added.end(), std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
    }
    std::unordered_set<std::string> terms(added.begin(), added.end());
    // The terms the cache knew in the index before these messages.
    std::unordered_set<std::string> held;
    for (const std::string& term : terms) {
        auto slice = c.slices.upper_bound(term);
        if (slice != c.slices.begin() && (--slice)->second.holds(term)) {
            if (slice->second.doc_of.count(term)) held.insert(term);
        } else if (auto known = c.in_index.find(term); known != c.in_index.end() && known->second) {
            held.insert(term);
        }
    }
    for (const std::string& term : added) {
        auto slice = c.slices.upper_bound(term);
        if (slice != c.slices.begin() && (--slice)->second.holds(term)) {
            VocabSlice& v = slice->second;
            auto at = std::lower_bound(v.terms.begin(), v.terms.end(), term,
                                       [](const auto& e, const std::string& t) { return e.first < t; });
            if (at != v.terms.end() && at->first == term) {
                ++at->second;
                ++v.doc_of[term];
            } else {
                v.terms.emplace(at, term, 1);
                v.doc_of.emplace(term, 1);
                ++c.slice_terms;
            }
        }
        if (auto known = c.in_index.find(term); known != c.in_index.end()) known->second = true;
    }
    // A term the index held already only gains a message: that moves the word's
    // alternatives only where the term was weighed as one (the word itself never is). A
    // message holding common words, or the very words searched for, then keeps them.
    std::erase_if(c.alternatives, [&](const auto& entry) {
        const auto& [word, alternatives] = entry;
        for (const std::string& t : terms)
            if (held.count(t) && std::binary_search(alternatives.weighed.begin(), alternatives.weighed.end(), t))
                return true;
        for (const std::string& t : alternatives.asked)
            if (terms.count(t) && !held.count(t)) return true;
        const auto [lo, hi] = slice_bounds(word);
        for (const std::string& t : terms) {
            if (held.count(t)) continue;
            const std::size_t gap = t.size() > word.size() ? t.size() - word.size() : word.size() - t.size();
            if (gap < kLengthGap && t >= lo && t < hi) return true;
        }
        return false;
    });
    // An expression that matched no row outside a set can match one now only through a new
    // message: one of whose tokens begins with a token of one of its quoted terms (each group
    // of alternatives needs one of its terms, a prefix term a token that begins with it).
    auto may_match = [&](const std::string& expr) {
        std::string pieces;
        for (std::size_t at = expr.find('"'); at != std::string::npos; at = expr.find('"', at + 1)) {
            const std::size_t end = expr.find('"', at + 1);
            if (end == std::string::npos) return true;
            const std::size_t before = pieces.size();
            c.tokenizer->append_tokens(std::string_view(expr).substr(at + 1, end - at - 1), pieces);
            if (pieces.size() == before) return true;  // a term without tokens: not told
            at = end;
        }
        for (std::size_t at = 0; at < pieces.size();) {
            const std::size_t begin = at + 1, end = std::min(pieces.find(' ', begin), pieces.size());
            const std::string_view piece = std::string_view(pieces).substr(begin, end - begin);
            for (const std::string& t : terms)
                if (t.starts_with(piece)) return true;
            at = end;
        }
        return false;
    };
    for (auto it = c.outside.begin(); it != c.outside.end();) {
        if (may_match(it->first)) std::erase_if(it->second, [](const auto& seen) { return !seen.second; });
        it = it->second.empty() ? c.outside.erase(it) : std::next(it);
    }
    return true;
}

}  // namespace

// The spelling step's cache, brought up to date with what was written since, or emptied
// when it cannot be.
Result<SpellingCache*> spelling_cache(Store& s) {
    auto mark = change_mark(s);
    if (!mark) return std::move(mark).error();
    // It reads the index's vocabulary and rows and the words picked (another table); a
    // message's other fields are not in the index.
    constexpr uint32_t kLeaves = bit(Table::kSettings) | bit(Table::kThreads) | bit(Table::kMembers) |
                                 bit(Table::kNames) | bit(Table::kBlocked) | bit(Table::kMessages);
    bool keep = false;
    if (s.spelling_cache) {
        auto changes = changes_since(s, s.spelling_cache->key);
        if (!changes) return std::move(changes).error();
        keep = !changes->beyond(kLeaves);
        if (!keep && changes->indexed_only && !changes->beyond(kLeaves | bit(Table::kIndex))) {
            auto added = add_indexed(s, *s.spelling_cache, changes->indexed);
            if (!added) {
                s.spelling_cache.reset();  // nothing half brought up to date stays
                return std::move(added).error();
            }
            keep = *added;
        }
    }
    if (!keep) s.spelling_cache = std::make_shared<SpellingCache>();
    s.spelling_cache->key = *mark;
    return s.spelling_cache.get();
}

Result<std::vector<TermCandidate>> kept_alternatives(Store& s, std::string_view f) {
    auto cache = spelling_cache(s);
    if (!cache) return std::move(cache).error();
    SpellingCache& c = **cache;
    const std::string word(f);
    if (auto it = c.alternatives.find(word); it != c.alternatives.end()) return it->second.found;

    const VocabSource slices = [&](const std::string& lo, const std::string& hi) -> Result<const VocabSlice*> {
        if (auto it = c.slices.find(lo); it != c.slices.end() && it->second.hi == hi) return &it->second;
        auto slice = read_vocab_slice(s, lo, hi);
        if (!slice) return std::move(slice).error();
        if (c.slice_terms + slice->terms.size() > kKeptSliceTerms) {
            c.slices.clear();
            c.slice_terms = 0;
        }
        c.slice_terms += slice->terms.size();
        return &(c.slices[lo] = std::move(*slice));
    };
    if (c.in_index.size() > kKeptTerms) c.in_index.clear();
    SpellingCache::Alternatives kept;
    auto got = spelling_alternatives(s, f, &slices, &c.in_index, &kept.asked, &kept.weighed);
    std::sort(kept.weighed.begin(), kept.weighed.end());
    if (!got) return got;
    if (c.alternatives.size() >= kKeptWords) c.alternatives.clear();
    kept.found = *got;
    c.alternatives.emplace(word, std::move(kept));
    return got;
}

Result<bool> matches_outside(Store& s, const std::string& match_expr, const std::unordered_set<int64_t>& have) {
    auto st = s.db.cached("SELECT rowid FROM fts_messages WHERE fts_messages MATCH ?1");
    if (!st) return std::move(st).error();
    st->bind(1, match_expr);
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return false;
        if (!have.count(st->int64(0))) return true;
    }
}

Result<bool> kept_matches_outside(Store& s, const std::string& match_expr, const std::unordered_set<int64_t>& have) {
    auto cache = spelling_cache(s);
    if (!cache) return std::move(cache).error();
    SpellingCache& c = **cache;
    std::vector<int64_t> ids(have.begin(), have.end());
    std::sort(ids.begin(), ids.end());
    if (auto it = c.outside.find(match_expr); it != c.outside.end())
        for (const auto& [seen, answer] : it->second)
            if (seen == ids) return answer;
    auto got = matches_outside(s, match_expr, have);
    if (!got) return got;
    if (c.outside_ids + ids.size() > kKeptTerms) {
        c.outside.clear();
        c.outside_ids = 0;
    }
    c.outside_ids += ids.size() + 1;
    c.outside[match_expr].emplace_back(std::move(ids), *got);
    return got;
}

Result<std::vector<std::vector<TermCandidate>>> word_alternatives(Store& s, const SearchPlan& plan) {
    std::vector<std::vector<TermCandidate>> out(plan.words.size());
    for (std::size_t i = 0; i < plan.words.size() && i < kWordsWidened; ++i) {
        std::string f = text::fold_text(plan.words[i]);
        if (char_count(f) < 3) continue;
        auto got = kept_alternatives(s, f);
        if (!got) return std::move(got).error();
        out[i] = std::move(*got);
    }
    return out;
}

std::optional<std::string> widened_expr(const SearchPlan& plan, const std::vector<std::vector<TermCandidate>>& alts) {
    std::vector<std::string> parts;
    bool widened = false;
    for (std::size_t i = 0; i < plan.words.size(); ++i) {
        const std::string& w = plan.words[i];
        const char* star = char_count(w) > 1 ? "*" : "";
        if (i >= alts.size() || alts[i].empty()) {
            parts.push_back(fmt::format("\"{}\"{}", w, star));
            continue;
        }
        widened = true;
        std::string part = fmt::format("(\"{}\"{}", w, star);
        for (const auto& a : alts[i]) part += fmt::format(" OR \"{}\"", a.term);
        part += ")";
        parts.push_back(std::move(part));
    }
    if (!widened) return std::nullopt;
    for (const auto& p : plan.phrases) parts.push_back(p);
    return fmt::format("{}", fmt::join(parts, " AND "));
}

Result<std::optional<std::string>> widened_match(Store& s, const SearchPlan& plan) {
    auto alts = word_alternatives(s, plan);
    if (!alts) return std::move(alts).error();
    return widened_expr(plan, *alts);
}

}  // namespace store
}  // namespace velmo_core
