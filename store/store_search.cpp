// Message search: the query text to an FTS5 match expression and LIKE terms, the SQL with
// the filter's conditions, a rebuild of the index asked for when its query fails, spelling
// alternatives for a search that found few rows, and the ranking of the rows by how well
// they hold the words.
#include "store/store_search.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <iterator>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/lexicon.hpp"
#include "core/text.hpp"
#include "platform/memory.hpp"
#include "store/store_journal.hpp"

namespace velmo_core {

namespace {

using text::char_count;
using text::next_char;

constexpr std::size_t kMaxQueryChars = 200;
constexpr std::size_t kMaxTerms = 8;
constexpr std::size_t kWordsWidened = 3;
constexpr std::size_t kLexiconCandidates = 40;
constexpr uint8_t kLexiconMinScore = 60;
constexpr uint8_t kMinAlternativeScore = 80;
constexpr std::size_t kMaxAlternatives = 6;
// Bounds of the spelling cache: about 16 MB of vocabulary slices, a few MB of lookups.
constexpr std::size_t kKeptSliceTerms = std::size_t{1} << 18;
constexpr std::size_t kKeptTerms = std::size_t{1} << 16;
constexpr std::size_t kKeptWords = std::size_t{1} << 12;

bool has_cjk(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (store::is_cjk(next_char(s, i))) return true;
    return false;
}

bool has_alphanumeric(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (text::is_alphanumeric(next_char(s, i))) return true;
    return false;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t at = i;
        if (!text::is_white_space(next_char(s, i))) return s.substr(at);
    }
    return {};
}

std::string without_quotes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '"') out.push_back(c);
    return out;
}

std::string in_quotes(std::string_view s) { return fmt::format("\"{}\"", s); }

// The first 200 characters, control characters (C0, DEL and C1) as spaces, trimmed.
std::string clean_query(std::string_view query) {
    std::string out;
    out.reserve(std::min(query.size(), kMaxQueryChars * 4));
    std::size_t taken = 0;
    for (std::size_t i = 0; i < query.size() && taken < kMaxQueryChars; ++taken) {
        char32_t c = next_char(query, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = ' ';
        text::append_char(out, c);
    }
    return std::string(text::trim(out));
}

// Folds a body into out (reused between rows); ASCII bodies take a short path.
// The body folded as the words are; true when it is all ASCII.
bool fold_body(std::string_view body, std::string& out) {
    bool ascii = true;
    for (char c : body)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (!ascii) {
        out = text::fold_text(body);
        return false;
    }
    out.assign(body);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return true;
}

bool ascii_alnum(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z'); }

// A row's score: 2 x the weakest level of the words, +1 when the body holds the words as
// one text, +1 for each phrase it holds.
int32_t rank_score(const std::string& B, bool ascii, const std::vector<std::string>& W,
                   const std::optional<std::string>& J, const std::vector<std::string>& Q, std::vector<int>& levels) {
    if (ascii) store::ascii_word_levels(B, W, levels);
    else store::word_levels(B, W, levels);
    int m = 3;
    for (int level : levels) m = std::min(m, level);
    int32_t score = 2 * m;
    if (J && B.find(*J) != std::string::npos) ++score;
    for (const auto& q : Q)
        if (B.find(q) != std::string::npos) ++score;
    return score;
}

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
    st->bind(1, in_quotes(term));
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

struct IndexTokenizer::Module {
    fts5_tokenizer api{};
    Fts5Tokenizer* tok = nullptr;
    ~Module() {
        if (tok) api.xDelete(tok);
    }
};

IndexTokenizer::IndexTokenizer(std::unique_ptr<Module> m) : module_(std::move(m)) {}
IndexTokenizer::~IndexTokenizer() = default;

std::unique_ptr<IndexTokenizer> IndexTokenizer::open(Store& s) {
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(s.db.raw(), "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(st);
    }
    sqlite3_finalize(st);
    if (!api || api->iVersion < 2) return nullptr;
    auto m = std::make_unique<Module>();
    void* user = nullptr;
    if (api->xFindTokenizer(api, nullptr, &user, &m->api) != SQLITE_OK) return nullptr;
    if (m->api.xCreate(user, nullptr, 0, &m->tok) != SQLITE_OK) return nullptr;
    return std::unique_ptr<IndexTokenizer>(new IndexTokenizer(std::move(m)));
}

void IndexTokenizer::append_tokens(std::string_view body, std::string& out) {
    bool ascii = true;
    for (char ch : body)
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        bool in_token = false;
        for (char ch : body) {
            if (ascii_alnum(static_cast<unsigned char>(ch))) {
                if (!in_token) out.push_back(' ');
                out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
                in_token = true;
            } else {
                in_token = false;
            }
        }
        return;
    }
    auto token = [](void* p, int, const char* t, int n, int, int) -> int {
        auto* o = static_cast<std::string*>(p);
        o->push_back(' ');
        o->append(t, static_cast<std::size_t>(n));
        return SQLITE_OK;
    };
    module_->api.xTokenize(module_->tok, &out, FTS5_TOKENIZE_DOCUMENT, body.data(), static_cast<int>(body.size()), token);
}

Result<bool> default_tokenizer(Store& s) {
    auto st = s.db.cached("SELECT sql FROM sqlite_master WHERE name='fts_messages'");
    if (!st) return std::move(st).error();
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return false;
    return text::lower(st->text(0)).find("tokenize") == std::string::npos;
}

bool is_cjk(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F);
}

SearchPlan plan_search(std::string_view query) {
    SearchPlan plan;
    const std::string cleaned = clean_query(query);
    std::string_view rest = cleaned;
    std::vector<std::string> terms;
    while (!rest.empty() && terms.size() < kMaxTerms) {
        if (rest.front() == '"') {
            std::string_view phrase;
            std::size_t close = rest.find('"', 1);
            if (close == std::string_view::npos) {
                phrase = rest.substr(1);
                rest = {};
            } else {
                phrase = rest.substr(1, close - 1);
                rest = rest.substr(close + 1);
            }
            phrase = text::trim(phrase);
            if (phrase.empty()) {
                // nothing to match
            } else if (has_cjk(phrase)) {
                plan.like_terms.emplace_back(phrase);
            } else if (has_alphanumeric(phrase)) {
                terms.push_back(in_quotes(phrase));
                plan.phrases.push_back(in_quotes(phrase));
            }
        } else {
            // The word runs to the first white space; the rest starts after that one character.
            std::size_t i = 0, end = rest.size(), next = rest.size();
            while (i < rest.size()) {
                std::size_t at = i;
                if (text::is_white_space(next_char(rest, i))) {
                    end = at;
                    next = i;
                    break;
                }
            }
            std::string word = without_quotes(rest.substr(0, end));
            rest = rest.substr(next);
            if (has_cjk(word)) {
                plan.like_terms.push_back(std::move(word));
            } else if (has_alphanumeric(word)) {
                terms.push_back(fmt::format("\"{}\"{}", word, char_count(word) > 1 ? "*" : ""));
                plan.words.push_back(std::move(word));
            }
        }
        rest = trim_start(rest);
    }
    plan.match_expr = fmt::format("{}", fmt::join(terms, " "));
    return plan;
}

SearchPlan inside_plan(const SearchPlan& plan) {
    SearchPlan in;
    in.like_terms = plan.like_terms;
    std::vector<std::string> terms;
    auto add = [&](const std::string& entry) {
        std::string f = without_quotes(text::fold_text(entry));
        if (f.empty()) return;
        if (char_count(f) < 3) in.like_terms.push_back(std::move(f));
        else terms.push_back(in_quotes(f));
    };
    for (const auto& w : plan.words) add(w);
    for (const auto& p : plan.phrases) add(p);
    in.match_expr = fmt::format("{}", fmt::join(terms, " AND "));
    in.words = plan.words;
    in.phrases = plan.phrases;
    in.table = "fts_inside";
    return in;
}

std::string like_pattern(std::string_view term) {
    std::string out = "%";
    for (char c : term) {
        if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

namespace {

// The SQL of search_sql; with `thread_set`, the conversation condition is "one of a JSON
// array of ids" (bound where filter.thread_id would be, which it replaces) and every row
// comes, newest first, with no limit.
std::string search_sql_of(const SearchPlan& plan, const SearchFilter& filter, bool thread_set) {
    std::string cols;
    for (std::size_t pos = 0; pos <= MSG_COLS.size();) {
        std::size_t end = MSG_COLS.find(',', pos);
        if (end == std::string_view::npos) end = MSG_COLS.size();
        if (!cols.empty()) cols.push_back(',');
        cols += "m.";
        cols.append(MSG_COLS.substr(pos, end - pos));
        pos = end + 1;
    }
    const bool fulltext = !plan.match_expr.empty();
    const std::string_view table = plan.table.empty() ? std::string_view("fts_messages") : plan.table;
    // In full-text mode the unary plus keeps SQLite off the messages indexes for these
    // columns, so the full-text match drives the query.
    const char* P = fulltext ? "+" : "";

    std::string sql = fulltext ? fmt::format("SELECT {0} FROM {1} CROSS JOIN messages m ON m.id={1}.rowid ", cols, table)
                               : fmt::format("SELECT {} FROM messages m ", cols);
    std::vector<std::string> conds;
    conds.push_back(fmt::format("{}m.deleted_ts=0", P));
    conds.push_back(fmt::format("m.thread_id NOT IN ({})", kHiddenThreads));
    if (fulltext) conds.push_back(fmt::format("{} MATCH ?", table));
    for (std::size_t i = 0; i < plan.like_terms.size(); ++i) conds.emplace_back("m.body LIKE ? ESCAPE '\\'");
    if (thread_set) conds.push_back(fmt::format("{}m.thread_id IN (SELECT value FROM json_each(?))", P));
    else if (filter.thread_id) conds.push_back(fmt::format("{}m.thread_id=?", P));
    if (filter.unread) conds.push_back(fmt::format("{0}m.direction=0 AND {0}m.read=0", P));
    if (filter.starred) conds.push_back(fmt::format("{}m.starred=1", P));
    if (filter.has_parts) conds.emplace_back("EXISTS(SELECT 1 FROM parts p WHERE p.message_id=m.id)");
    if (filter.direction) conds.push_back(fmt::format("{}m.direction=?", P));
    if (filter.since_ts) conds.push_back(fmt::format("{}m.ts>=?", P));
    if (filter.until_ts) conds.push_back(fmt::format("{}m.ts<=?", P));
    if (!filter.members.empty()) {
        std::vector<std::string_view> marks(filter.members.size(), "?");
        conds.push_back(fmt::format(
            "m.thread_id IN (SELECT tm.thread_id FROM thread_members tm WHERE tm.address_norm IN ({}))",
            fmt::join(marks, ",")));
    }
    if (filter.category) conds.emplace_back("m.thread_id IN (SELECT id FROM threads WHERE category=?)");
    sql += "WHERE ";
    sql += fmt::format("{}", fmt::join(conds, " AND "));
    // A conversation's own search (LIMIT) keeps rows of equal time in the index's order,
    // ascending ids: the rows of all of them at once are ordered so too.
    sql += thread_set ? " ORDER BY m.ts DESC, m.id ASC" : " ORDER BY m.ts DESC LIMIT ?";
    return sql;
}

// Binds the plan's and the filter's values in the order of search_sql_of; the conversation
// condition gets `threads` when given (a JSON array), else filter.thread_id. The next
// parameter's number.
int bind_search(Store& s, sqlite::Stmt& st, const SearchPlan& plan, const SearchFilter& filter,
                const std::string* threads) {
    int i = 0;
    if (!plan.match_expr.empty()) st.bind(++i, plan.match_expr);
    for (const auto& t : plan.like_terms) st.bind(++i, like_pattern(t));
    if (threads) st.bind(++i, *threads);
    else if (filter.thread_id) st.bind(++i, *filter.thread_id);
    if (filter.direction) st.bind(++i, static_cast<int64_t>(*filter.direction));
    if (filter.since_ts) st.bind(++i, *filter.since_ts);
    if (filter.until_ts) st.bind(++i, *filter.until_ts);
    for (const auto& m : filter.members) st.bind(++i, normalize_address(m, s.cc));
    if (filter.category) st.bind(++i, *filter.category);
    return i + 1;
}

}  // namespace

std::string search_sql(const SearchPlan& plan, const SearchFilter& filter) {
    return search_sql_of(plan, filter, false);
}

Result<std::vector<MessageRow>> run_search_query(Store& s, const SearchPlan& plan, const SearchFilter& filter,
                                                 uint32_t limit) {
    auto st = s.db.cached(search_sql(plan, filter));
    if (!st) return std::move(st).error();
    st->bind(bind_search(s, *st, plan, filter, nullptr), static_cast<int64_t>(limit));
    return collect_message_rows(*st);
}

Result<std::unordered_map<int64_t, std::vector<MessageRow>>> run_search_per_thread(Store& s, const SearchPlan& plan,
                                                                                   const std::vector<int64_t>& threads,
                                                                                   uint32_t limit) {
    std::unordered_map<int64_t, std::vector<MessageRow>> out;
    if (threads.empty() || limit == 0) return out;
    std::string ids = "[";
    for (int64_t t : threads) ids += fmt::format("{}{}", ids.size() > 1 ? "," : "", t);
    ids += "]";
    const SearchFilter filter;
    auto st = s.db.cached(search_sql_of(plan, filter, true));
    if (!st) return std::move(st).error();
    bind_search(s, *st, plan, filter, &ids);
    // One pass over the rows, newest first: each conversation keeps its first `limit`.
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        std::vector<MessageRow>& kept = out[st->int64(1)];
        if (kept.size() >= limit) continue;
        auto m = map_message_row(*st);
        if (!m) return std::move(m).error();
        kept.push_back(std::move(*m));
    }
}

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

void word_levels(std::string_view B, const std::vector<std::string>& W, std::vector<int>& levels) {
    levels.assign(W.size(), 0);
    bool any_token = false;
    // Whether the character at i is alphanumeric; i moves past it.
    auto alnum_at = [&B](std::size_t& i) {
        auto b = static_cast<unsigned char>(B[i]);
        if (b < 0x80) {
            ++i;
            return ascii_alnum(b);
        }
        return text::is_alphanumeric(next_char(B, i));
    };
    for (std::size_t i = 0; i < B.size();) {
        std::size_t at = i;
        if (!alnum_at(i)) continue;
        // A maximal run of alphanumeric characters from `at`.
        std::size_t end = i;
        while (end < B.size()) {
            std::size_t k = end;
            if (!alnum_at(k)) break;
            end = k;
        }
        std::string_view token = B.substr(at, end - at);
        any_token = true;
        for (std::size_t w = 0; w < W.size(); ++w) {
            if (levels[w] == 3) continue;
            if (token == W[w]) levels[w] = 3;
            else if (token.size() > W[w].size() && token.compare(0, W[w].size(), W[w]) == 0) levels[w] = 2;
        }
        i = end;
    }
    for (std::size_t w = 0; w < W.size(); ++w)
        if (levels[w] == 0 || !any_token) levels[w] = B.find(W[w]) != std::string_view::npos ? 1 : 0;
}

void ascii_word_levels(std::string_view B, const std::vector<std::string>& W, std::vector<int>& levels) {
    levels.assign(W.size(), 0);
    for (std::size_t w = 0; w < W.size(); ++w) {
        const std::string_view word = W[w];
        // A word holding anything but letters and digits is never a token nor begins one.
        const bool alnum = std::all_of(word.begin(), word.end(), [](char c) { return ascii_alnum(static_cast<unsigned char>(c)); });
        int level = 0;
        for (std::size_t p = B.find(word); p != std::string_view::npos && level < 3; p = B.find(word, p + 1)) {
            level = std::max(level, 1);
            if (!alnum || (p > 0 && ascii_alnum(static_cast<unsigned char>(B[p - 1])))) continue;
            const std::size_t end = p + word.size();
            level = end == B.size() || !ascii_alnum(static_cast<unsigned char>(B[end])) ? 3 : 2;
        }
        levels[w] = level;
    }
}

void rank_rows(std::vector<MessageRow>& rows, const std::vector<std::string>& words,
               const std::vector<std::string>& phrases) {
    std::vector<std::string> W, Q;
    for (const auto& w : words) {
        std::string f = text::fold_text(w);
        if (!f.empty()) W.push_back(std::move(f));
    }
    for (const auto& p : phrases) {
        std::string f = without_quotes(text::fold_text(p));
        if (!f.empty()) Q.push_back(std::move(f));
    }
    if (rows.size() < 2 || (W.empty() && Q.empty())) return;
    std::optional<std::string> J;
    if (W.size() >= 2) J = fmt::format("{}", fmt::join(W, " "));

    std::vector<int32_t> scores(rows.size());
    std::string folded;
    std::vector<int> levels;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool ascii = fold_body(rows[i].body, folded);
        scores[i] = rank_score(folded, ascii, W, J, Q, levels);
    }
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (scores[a] != scores[b]) return scores[a] > scores[b];
        return rows[a].ts > rows[b].ts;
    });
    std::vector<MessageRow> sorted;
    sorted.reserve(rows.size());
    for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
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

// matches_outside, answered from the spelling cache when the same expression was asked about
// the same rows since the store last changed: the answer depends on nothing else.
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

namespace {

// A query text as the index's tokens: found in a row when they stand one after another among
// the row's tokens, the last one as the beginning of a token when `prefix` ("w"* in the
// match expression), else whole.
struct TokenRun {
    std::vector<std::string> tokens;
    bool prefix = false;
};
// Every group needs one of its runs: what the expression `("a"* OR "b") AND "c"*` asks.
using RowMatch = std::vector<std::vector<TokenRun>>;

std::optional<TokenRun> token_run(IndexTokenizer& tk, std::string_view text, bool prefix) {
    std::string spaced;
    tk.append_tokens(text, spaced);
    TokenRun run;
    run.prefix = prefix;
    for (std::size_t at = 0; at < spaced.size();) {
        const std::size_t begin = at + 1, end = std::min(spaced.find(' ', begin), spaced.size());
        if (end > begin) run.tokens.emplace_back(spaced, begin, end - begin);
        at = end;
    }
    if (run.tokens.empty()) return std::nullopt;  // the index would decide: not told here
    return run;
}

// The match of a plan's words (each `"w"*`, or `"w"` for one character), with each word's
// alternatives (`"term"`) when given; none when a word or an alternative gives no token.
std::optional<RowMatch> row_match(IndexTokenizer& tk, const SearchPlan& plan,
                                  const std::vector<std::vector<TermCandidate>>* alts) {
    RowMatch m;
    for (std::size_t i = 0; i < plan.words.size(); ++i) {
        std::vector<TokenRun> group;
        auto run = token_run(tk, plan.words[i], char_count(plan.words[i]) > 1);
        if (!run) return std::nullopt;
        group.push_back(std::move(*run));
        if (alts && i < alts->size())
            for (const auto& a : (*alts)[i]) {
                auto alt = token_run(tk, a.term, false);
                if (!alt) return std::nullopt;
                group.push_back(std::move(*alt));
            }
        m.push_back(std::move(group));
    }
    return m;
}

bool run_in(const std::vector<std::string_view>& toks, const TokenRun& r) {
    const std::size_t n = r.tokens.size();
    for (std::size_t i = 0; i + n <= toks.size(); ++i) {
        std::size_t k = 0;
        for (; k + 1 < n; ++k)
            if (toks[i + k] != r.tokens[k]) break;
        if (k + 1 < n) continue;
        const std::string_view last = toks[i + n - 1];
        if (r.prefix ? last.starts_with(r.tokens[n - 1]) : last == r.tokens[n - 1]) return true;
    }
    return false;
}

// The walk of conversations, newest message first, each row's body tried as the index
// would match it.
constexpr const char* kNewestInThread =
    "SELECT m.id,m.thread_id,m.direction,m.status,m.address_norm,m.body,m.ts,m.read,m.sub_id,m.provider_id,"
    "m.channel,m.fail_reason,m.starred,m.deleted_ts FROM messages m "
    "WHERE m.thread_id=?1 AND m.deleted_ts=0 AND m.ts<=?2 AND (m.ts<?2 OR m.id<?3) ORDER BY m.ts DESC, m.id DESC";
constexpr const char* kLiveRowById =
    "SELECT m.id,m.thread_id,m.direction,m.status,m.address_norm,m.body,m.ts,m.read,m.sub_id,m.provider_id,"
    "m.channel,m.fail_reason,m.starred,m.deleted_ts FROM messages m WHERE m.id=?1 AND m.deleted_ts=0";
constexpr int kBodyCol = 5, kTsCol = 6;
// Rows each conversation walks first; a round that leaves conversations unanswered doubles it.
constexpr std::size_t kFirstWalk = 8;
// A row walked costs about this many of the index's hits walked by the query (which looks
// each hit's row up and sorts them): the walk goes on while it is the cheaper.
constexpr double kWalkCostPerHit = 3.0;

struct Walk {
    int64_t thread = 0;
    std::vector<MessageRow> kept;
    int64_t last_ts = std::numeric_limits<int64_t>::max();
    int64_t last_id = std::numeric_limits<int64_t>::max();
    bool done = false;
};

struct WalkCounts {
    std::size_t walked = 0, matched = 0, listed = 0;
};

// Walks up to `budget` more rows of the conversation. Done when it holds `limit` rows and
// no row of the same time as the last of them can follow, or when the rows ran out.
Status walk_thread(Store& s, Walk& w, std::size_t budget, uint32_t limit, IndexTokenizer& tk, const RowMatch& match,
                   WalkCounts& counts) {
    auto st = s.db.cached(kNewestInThread);
    if (!st) return std::move(st).error();
    st->bind(1, w.thread).bind(2, w.last_ts).bind(3, w.last_id);
    std::string spaced;
    std::vector<std::string_view> toks;
    for (std::size_t n = 0; n < budget; ++n) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) {
            w.done = true;
            break;
        }
        const int64_t ts = st->int64(kTsCol), id = st->int64(0);
        // Rows of equal time come in by id descending, and the search keeps the lowest ids.
        if (w.kept.size() >= limit && ts < w.kept[limit - 1].ts) {
            w.done = true;
            break;
        }
        w.last_ts = ts;
        w.last_id = id;
        ++counts.walked;
        const auto* text = sqlite3_column_text(st->raw(), kBodyCol);
        const std::string_view body(text ? reinterpret_cast<const char*>(text) : "",
                                    static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), kBodyCol)));
        spaced.clear();
        tk.append_tokens(body, spaced);
        toks.clear();
        for (std::size_t at = 0; at < spaced.size();) {
            const std::size_t begin = at + 1, end = std::min(spaced.find(' ', begin), spaced.size());
            if (end > begin) toks.push_back(std::string_view(spaced).substr(begin, end - begin));
            at = end;
        }
        const bool hit = std::all_of(match.begin(), match.end(), [&](const std::vector<TokenRun>& group) {
            return std::any_of(group.begin(), group.end(), [&](const TokenRun& r) { return run_in(toks, r); });
        });
        if (!hit) continue;
        ++counts.matched;
        auto m = map_message_row(*st);
        if (!m) return std::move(m).error();
        w.kept.push_back(std::move(*m));
    }
    return {};
}

// The ids of every row the expression matches in fts_messages; none beyond kMostHitsListed.
constexpr std::size_t kMostHitsListed = 100'000;
Result<std::optional<std::unordered_set<int64_t>>> hit_ids(Store& s, const std::string& match_expr) {
    auto st = s.db.cached("SELECT rowid FROM fts_messages WHERE fts_messages MATCH ?1");
    if (!st) return std::move(st).error();
    st->bind(1, match_expr);
    std::unordered_set<int64_t> ids;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return std::optional<std::unordered_set<int64_t>>(std::move(ids));
        if (ids.size() == kMostHitsListed) return std::optional<std::unordered_set<int64_t>>();
        ids.insert(st->int64(0));
    }
}

// The walk of walk_thread on, told by the ids the index matched: the conversation's messages
// read in its own index (time, id), a row read only for an id matched.
Status walk_thread_ids(Store& s, Walk& w, const std::unordered_set<int64_t>& hits, uint32_t limit, WalkCounts& counts) {
    auto st = s.db.cached(
        "SELECT m.id, m.ts FROM messages m WHERE m.thread_id=?1 AND m.ts<=?2 AND (m.ts<?2 OR m.id<?3) "
        "ORDER BY m.ts DESC, m.id DESC");
    if (!st) return std::move(st).error();
    st->bind(1, w.thread).bind(2, w.last_ts).bind(3, w.last_id);
    auto one = s.db.cached(kLiveRowById);
    if (!one) return std::move(one).error();
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        const int64_t id = st->int64(0), ts = st->int64(1);
        if (w.kept.size() >= limit && ts < w.kept[limit - 1].ts) break;
        ++counts.listed;
        if (!hits.count(id)) continue;
        one->bind(1, id);
        auto found = one->step();
        if (!found) return std::move(found).error();
        if (*found) {
            auto m = map_message_row(*one);
            if (!m) return std::move(m).error();
            w.kept.push_back(std::move(*m));
        }
        one->reset();
    }
    w.done = true;
    return {};
}

Result<bool> thread_hidden(Store& s, int64_t thread) {
    auto st = s.db.cached("SELECT hidden FROM threads WHERE id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, thread);
    auto row = st->step();
    if (!row) return std::move(row).error();
    return *row && st->int64(0) == 1;
}

}  // namespace

Result<bool> index_follows_bodies(Store& s) {
    auto synced = s.get_setting("fts_synced_v2");
    if (!synced) return std::move(synced).error();
    if (!synced->has_value()) return false;
    return default_tokenizer(s);
}

namespace {

using PerThread = std::unordered_map<int64_t, std::vector<MessageRow>>;

// What run_search_per_thread(query, threads, limit) gives, where `match` tells a row as the
// query's expression does: each conversation's newest messages walked, newest first, while
// walking the rest is cheaper (by the share of rows matched so far) than the query's walk of
// every hit of the expression in the store, which then answers for the conversations left.
Result<PerThread> walk_or_query(Store& s, const SearchPlan& query, const RowMatch& match, IndexTokenizer& tk,
                                const std::vector<int64_t>& threads, uint32_t limit, ThreadWalkStats* stats) {
    std::vector<Walk> walks;
    std::unordered_set<int64_t> named;
    for (int64_t t : threads) {
        if (!named.insert(t).second) continue;
        auto hidden = thread_hidden(s, t);
        if (!hidden) return std::move(hidden).error();
        if (!*hidden) walks.push_back(Walk{t, {}});
    }
    auto highest = s.db.query_int("SELECT max(id) FROM messages");
    if (!highest) return std::move(highest).error();
    const double rows_in_store = static_cast<double>(highest->value_or(0));

    WalkCounts counts;
    std::vector<Walk*> open;
    for (Walk& w : walks) open.push_back(&w);
    for (std::size_t budget = kFirstWalk; !open.empty(); budget *= 2) {
        for (Walk* w : open) VELMO_TRY(walk_thread(s, *w, budget, limit, tk, match, counts));
        std::erase_if(open, [](const Walk* w) { return w->done; });
        if (open.empty()) break;
        const double share = (static_cast<double>(counts.matched) + 1) / (static_cast<double>(counts.walked) + 2);
        double to_walk = 0;
        for (const Walk* w : open)
            to_walk += static_cast<double>(std::max<std::size_t>(limit - std::min<std::size_t>(w->kept.size(), limit), 1)) / share;
        if (to_walk * kWalkCostPerHit <= share * rows_in_store) continue;
        // Few hits in the store: the index's own list of them, each conversation's messages
        // walked on by their ids (in the conversation index alone, without the rows).
        auto hits = hit_ids(s, query.match_expr);
        if (!hits) return std::move(hits).error();
        if (*hits) {
            for (Walk* w : open) VELMO_TRY(walk_thread_ids(s, *w, **hits, limit, counts));
            if (stats) stats->listed += open.size();
            break;
        }
        std::vector<int64_t> rest;
        for (const Walk* w : open) rest.push_back(w->thread);
        auto queried = run_search_per_thread(s, query, rest, limit);
        if (!queried) return std::move(queried).error();
        for (Walk* w : open) {
            auto it = queried->find(w->thread);
            w->kept = it == queried->end() ? std::vector<MessageRow>{} : std::move(it->second);
        }
        if (stats) stats->queried += rest.size();
        break;
    }
    if (stats) {
        stats->walked += counts.walked;
        stats->ids_walked += counts.listed;
    }

    PerThread out;
    for (Walk& w : walks) {
        std::stable_sort(w.kept.begin(), w.kept.end(), [](const MessageRow& a, const MessageRow& b) {
            return a.ts != b.ts ? a.ts > b.ts : a.id < b.id;
        });
        if (w.kept.size() > limit) w.kept.resize(limit);
        if (!w.kept.empty()) out.emplace(w.thread, std::move(w.kept));
    }
    return out;
}

}  // namespace


}  // namespace store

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
    // step: its rebuild is a write (see above), asked of the store's writer.
    auto first = store::run_search_query(*this, plan, filter, limit);
    if (!first) {
        index_repair->ask();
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
        index_repair->ask();  // as in search_messages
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
