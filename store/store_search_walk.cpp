// Message search, the walk per conversation: the index's tokenizer (which also brings the
// spelling cache and the finder up to date with new messages), and each conversation's newest
// messages tried as the index would match them, while that is cheaper than the query over
// every hit of the store, which then answers for the conversations left.
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"
#include "store/store_search.hpp"
#include "store/store_search_internal.hpp"

namespace velmo_core::store {

namespace {

using text::char_count;

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace velmo_core::store
