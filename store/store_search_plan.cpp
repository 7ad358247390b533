// Message search, the query's plan and SQL: the query text cleaned and split into full-text
// terms, LIKE terms, words and phrases, the fts_inside variant, and the SQL of one query with
// the filter's conditions, for one conversation or for many at once.
#include <fmt/format.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "store/find.hpp"
#include "store/store_journal.hpp"
#include "store/store_search.hpp"
#include "store/store_search_internal.hpp"

namespace velmo_core {

namespace {

using text::char_count;
using text::next_char;

constexpr std::size_t kMaxQueryChars = 200;
constexpr std::size_t kMaxTerms = 8;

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

}  // namespace

namespace store {

bool is_cjk(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F);
}

bool needs_scan(std::string_view word) { return has_cjk(word); }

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

// MSG_COLS, each column of the messages table as m.column.
std::string qualified_msg_cols() {
    std::string cols;
    for (std::size_t pos = 0; pos <= MSG_COLS.size();) {
        std::size_t end = MSG_COLS.find(',', pos);
        if (end == std::string_view::npos) end = MSG_COLS.size();
        if (!cols.empty()) cols.push_back(',');
        cols += "m.";
        cols.append(MSG_COLS.substr(pos, end - pos));
        pos = end + 1;
    }
    return cols;
}

// The SQL of search_sql; with `thread_set`, the conversation condition is "one of a JSON
// array of ids" (bound where filter.thread_id would be, which it replaces) and every row
// comes, newest first, with no limit.
std::string search_sql_of(const SearchPlan& plan, const SearchFilter& filter, bool thread_set) {
    const std::string cols = qualified_msg_cols();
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

namespace {

// Whether a body is UTF-8 as the standard has it: then SQLite reads its characters as the
// standard does, and a term is found in it byte for byte.
bool standard_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // ASCII eight bytes at a time.
        while (end - p >= 8) {
            uint64_t eight;
            std::memcpy(&eight, p, 8);
            if (eight & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        std::size_t n = 0;
        uint32_t c = 0;
        if (b >= 0xC2 && b <= 0xDF) n = 1, c = b & 0x1Fu;
        else if (b >= 0xE0 && b <= 0xEF) n = 2, c = b & 0x0Fu;
        else if (b >= 0xF0 && b <= 0xF4) n = 3, c = b & 0x07u;
        else return false;
        if (static_cast<std::size_t>(end - p) <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[k] & 0x3Fu);
        }
        if ((n == 2 && c < 0x800) || (n == 3 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        p += n + 1;
    }
    return true;
}

void ascii_lower_in_place(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// One term of a scan and how a body is tested for it, as "body LIKE '%term%' ESCAPE '\\'"
// tests it: ASCII letters without regard to case, every other character as it is, the body
// read up to its first NUL (as LIKE reads it). A body in UTF-8 is searched for the term's
// bytes; any other body (whose bytes SQLite may read as other characters) goes to SQLite's
// own LIKE.
struct ScanTerm {
    std::string lower;    // the term, ASCII letters in lower case
    std::string pattern;  // its LIKE pattern
};

bool body_holds(const ScanTerm& t, const char* body, bool valid, std::string_view lowered) {
    if (valid) return lowered.find(t.lower) != std::string_view::npos;
    return sqlite3_strlike(t.pattern.c_str(), body, '\\') == 0;
}

}  // namespace

// The store's kept scans when they are of its current state (emptied otherwise); none when
// the state cannot be told.
ScanCache* current_scans(Store& s, std::optional<ChangeMark>& mark) {
    auto now = change_mark(s);
    if (!now) {
        s.scan_cache.reset();
        return nullptr;
    }
    mark = *now;
    if (!s.scan_cache || !(s.scan_cache->mark == *now)) {
        s.scan_cache = std::make_shared<ScanCache>();
        s.scan_cache->mark = *now;
    }
    return s.scan_cache.get();
}

// The kept rows of a word at a limit, when kept.
const std::vector<MessageRow>* kept_scan(const ScanCache& c, const std::string& word, uint32_t limit) {
    auto it = c.rows.find(word);
    if (it == c.rows.end()) return nullptr;
    // Fewer rows than the limit read are all there are.
    if (it->second.first < limit && it->second.second.size() >= it->second.first) return nullptr;
    return &it->second.second;
}

constexpr std::size_t kKeptScans = 16;  // words kept at once; a full cache is emptied

void keep_scan(ScanCache& c, const std::string& word, uint32_t limit, const std::vector<MessageRow>& rows) {
    if (c.rows.size() >= kKeptScans && !c.rows.count(word)) c.rows.clear();
    c.rows[word] = {limit, rows};
}

std::vector<std::string> scans_missing(Store& s, const std::vector<std::string>& words, uint32_t limit) {
    std::optional<ChangeMark> mark;
    ScanCache* c = current_scans(s, mark);
    std::vector<std::string> out;
    for (const std::string& w : words)
        if (!c || !kept_scan(*c, w, limit)) out.push_back(w);
    return out;
}

void keep_scans(Store& s, const ChangeMark& mark, const std::vector<std::string>& words, uint32_t limit,
                std::vector<std::vector<MessageRow>> rows) {
    std::optional<ChangeMark> now;
    ScanCache* c = current_scans(s, now);
    if (!c || !(c->mark == mark)) return;
    for (std::size_t k = 0; k < words.size() && k < rows.size(); ++k) keep_scan(*c, words[k], limit, rows[k]);
}

std::vector<std::string> finder_scan_words(std::string_view query) {
    std::vector<std::string> out;
    for (const std::string& w : find::tokenize(text::trim(query))) {
        if (out.size() == kMaxScannedWords) break;
        if (text::first_chars(w, 1).size() == w.size() || !needs_scan(w)) continue;
        if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
    }
    return out;
}

Result<std::vector<std::vector<MessageRow>>> scan_for_words(Store& s, const std::vector<std::string>& words,
                                                            uint32_t limit) {
    std::vector<std::vector<MessageRow>> out(words.size());
    if (words.empty() || limit == 0) return out;
    // What was read for the store as it stands is read from the cache.
    std::optional<ChangeMark> mark;
    ScanCache* cache = current_scans(s, mark);
    // The words whose search is the plain query of one LIKE term (any other is searched on
    // its own) are looked for together, every live row read once, in the table's order (no
    // walk of an index, which would look each row up); each word keeps its newest matches.
    std::vector<std::size_t> scanned;
    std::vector<ScanTerm> terms;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (const std::vector<MessageRow>* kept = cache ? kept_scan(*cache, words[k], limit) : nullptr) {
            out[k].assign(kept->begin(), kept->begin() + std::min<std::size_t>(kept->size(), limit));
            continue;
        }
        const SearchPlan plan = plan_search(words[k]);
        if (plan.match_expr.empty() && plan.like_terms.size() == 1 && plan.words.empty() && plan.phrases.empty() &&
            standard_utf8(plan.like_terms.front())) {
            scanned.push_back(k);
            ScanTerm t{plan.like_terms.front(), like_pattern(plan.like_terms.front())};
            ascii_lower_in_place(t.lower);
            terms.push_back(std::move(t));
            continue;
        }
        auto alone = s.search_messages(words[k], SearchFilter{}, limit);
        if (!alone) return std::move(alone).error();
        out[k] = std::move(*alone);
    }
    if (scanned.empty()) return out;

    auto st = s.db.prepare(fmt::format("SELECT m.id,m.ts,m.body FROM messages m NOT INDEXED WHERE +m.deleted_ts=0 AND "
                                       "m.thread_id NOT IN ({})",
                                       kHiddenThreads));
    if (!st) return std::move(st).error();
    struct Found {
        int64_t ts, id;
    };
    std::vector<std::vector<Found>> found(scanned.size());
    std::string lowered;
    for (uint64_t n = 0;; ++n) {
        if ((n & 1023) == 0 && s.called_off()) return called_off_error();
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), 2));
        if (!text) continue;  // NULL is LIKE nothing
        const std::string_view body(text, ::strnlen(text, static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), 2))));
        const bool valid = standard_utf8(body);
        std::string_view low = body;
        if (valid && std::any_of(body.begin(), body.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
            lowered.assign(body);
            ascii_lower_in_place(lowered);
            low = lowered;
        }
        for (std::size_t i = 0; i < terms.size(); ++i)
            if (body_holds(terms[i], text, valid, low)) found[i].push_back(Found{st->int64(1), st->int64(0)});
    }
    st->reset();

    // Each word's newest `limit`, newest first and equal times by id, descending (as the
    // index of times gives them); each row read whole once.
    std::unordered_map<int64_t, MessageRow> rows;
    auto read = s.db.cached(fmt::format("SELECT {} FROM messages m WHERE m.id=?1", qualified_msg_cols()));
    if (!read) return std::move(read).error();
    for (std::size_t i = 0; i < terms.size(); ++i) {
        auto& f = found[i];
        auto newer = [](const Found& a, const Found& b) { return a.ts != b.ts ? a.ts > b.ts : a.id > b.id; };
        if (f.size() > limit) {
            std::partial_sort(f.begin(), f.begin() + limit, f.end(), newer);
            f.resize(limit);
        } else {
            std::sort(f.begin(), f.end(), newer);
        }
        std::vector<MessageRow>& kept = out[scanned[i]];
        kept.reserve(f.size());
        for (const Found& m : f) {
            auto it = rows.find(m.id);
            if (it == rows.end()) {
                read->bind(1, m.id);
                auto got = read->step();
                if (!got) return std::move(got).error();
                if (!*got) return Error::text("query returned no rows");
                auto r = map_message_row(*read);
                read->reset();
                if (!r) return std::move(r).error();
                it = rows.emplace(m.id, std::move(*r)).first;
            }
            kept.push_back(it->second);
        }
    }
    // Kept for the store as it stood before the scan, which wrote nothing.
    if (cache && s.scan_cache.get() == cache)
        for (std::size_t i = 0; i < scanned.size(); ++i) keep_scan(*cache, words[scanned[i]], limit, out[scanned[i]]);
    return out;
}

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

}  // namespace store
}  // namespace velmo_core
