// Message search, the query's plan and SQL: the query text cleaned and split into full-text
// terms, LIKE terms, words and phrases, the fts_inside variant, and the SQL of one query with
// the filter's conditions, for one conversation or for many at once.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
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

Result<std::vector<std::vector<MessageRow>>> scan_for_words(Store& s, const std::vector<std::string>& words,
                                                            uint32_t limit) {
    std::vector<std::vector<MessageRow>> out(words.size());
    if (words.empty() || limit == 0) return out;
    // The words whose search is the plain query of one LIKE term (any other is searched on
    // its own), those terms joined by OR, and which of them a row holds as columns after the
    // message's: each row read once.
    std::vector<std::size_t> scanned;
    std::vector<std::string> patterns;
    for (std::size_t k = 0; k < words.size(); ++k) {
        const SearchPlan plan = plan_search(words[k]);
        if (plan.match_expr.empty() && plan.like_terms.size() == 1 && plan.words.empty() && plan.phrases.empty()) {
            scanned.push_back(k);
            patterns.push_back(like_pattern(plan.like_terms.front()));
            continue;
        }
        auto alone = s.search_messages(words[k], SearchFilter{}, limit);
        if (!alone) return std::move(alone).error();
        out[k] = std::move(*alone);
    }
    if (scanned.empty()) return out;
    std::string cols, holds, any;
    for (std::size_t pos = 0; pos <= MSG_COLS.size();) {
        std::size_t end = MSG_COLS.find(',', pos);
        if (end == std::string_view::npos) end = MSG_COLS.size();
        cols += fmt::format("{}m.{}", cols.empty() ? "" : ",", MSG_COLS.substr(pos, end - pos));
        pos = end + 1;
    }
    const int first_flag = static_cast<int>(std::count(MSG_COLS.begin(), MSG_COLS.end(), ',')) + 1;
    for (std::size_t i = 0; i < scanned.size(); ++i) {
        holds += fmt::format(",m.body LIKE ?{} ESCAPE '\\'", i + 1);
        any += fmt::format("{}m.body LIKE ?{} ESCAPE '\\'", i ? " OR " : "", i + 1);
    }
    auto st = s.db.prepare(fmt::format("SELECT {}{} FROM messages m WHERE m.deleted_ts=0 AND m.thread_id NOT IN ({}) "
                                       "AND ({}) ORDER BY m.ts DESC, m.id DESC",
                                       cols, holds, kHiddenThreads, any));
    if (!st) return std::move(st).error();
    for (std::size_t i = 0; i < patterns.size(); ++i) st->bind(static_cast<int>(i + 1), patterns[i]);
    std::size_t full = 0;
    while (full < scanned.size()) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        std::optional<MessageRow> m;
        for (std::size_t i = 0; i < scanned.size(); ++i) {
            std::vector<MessageRow>& kept = out[scanned[i]];
            if (kept.size() >= limit || st->int64(first_flag + static_cast<int>(i)) == 0) continue;
            if (!m) {
                auto read = map_message_row(*st);
                if (!read) return std::move(read).error();
                m = std::move(*read);
            }
            kept.push_back(*m);
            if (kept.size() == limit) ++full;
        }
    }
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
