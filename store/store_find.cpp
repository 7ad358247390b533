// The conversation finder: every conversation scored against a few typed words by name,
// number and message hits, with a bonus for recent activity.
//
// Two ways reach the same answer. The plain one reads everything again on each call: the
// whole conversation list, the names, and one full message search per word. The finder runs
// once per keystroke, so Store::find_threads keeps what does not depend on the query in the
// store's FinderCache, bringing it up to date with the rows written since: the conversations
// the list shows, in its order, with their labels split into words once; the hidden
// conversations; the newest messages with their bodies; the facts of the messages it has
// looked at; and the newest messages in time order. A word's message hits are its newest 2000
// live matches, exactly the rows the full search's first query returns, in its order (newest
// first, equal times in the order the index gives them, which is by id). A word that many of
// the newest messages hold (a two-letter prefix) finds them by testing those messages' bodies
// as the index's tokenizer splits them, which spares the index from merging the entries of
// every term with that prefix; any other word takes the index's row ids and finds the newest
// of them by looking each one up or, when they are many, by walking the newest messages.
// Ranking scores each distinct label word once per query word instead of every label.
#include "store/store_find.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"
#include "platform/clock.hpp"
#include "store/store_journal.hpp"
#include "store/store_search.hpp"

namespace velmo_core {

namespace {

// The most conversations each list holds for the finder, as it asks the conversation list
// for them; only a test lowers it (set_finder_list_bound).
std::atomic<int64_t> list_bound{1000000};
int64_t all_threads() { return list_bound.load(std::memory_order_relaxed); }
constexpr uint32_t kMaxHits = 20;
constexpr uint32_t kWordHitLimit = 2000;  // search_messages_for_finder's limit

// The names behind the labels, as read: the contact names by normal form and each
// conversation's members (in key order, with whether each is not blocked), with lookups over
// them. Made once and then only read, so that the next cache can share it while the rows
// stay the same.
struct NameSources {
    struct Member {
        int64_t thread;
        std::string norm;
        std::string raw;
        bool unblocked;
    };
    std::vector<std::pair<std::string, std::string>> name_rows;
    std::vector<Member> member_rows;

    std::unordered_map<std::string_view, std::string_view> names;  // a later row wins
    std::unordered_map<int64_t, std::pair<std::size_t, std::size_t>> member_range;
    std::unordered_set<int64_t> unblocked;  // conversations with a member who is not blocked

    // Makes the lookups once the rows are in place.
    void index() {
        for (const auto& [norm, name] : name_rows) names[norm] = name;
        // The members come in conversation order; should one ever come apart, they are put together.
        for (std::size_t i = 0; i < member_rows.size(); ++i) {
            const int64_t t = member_rows[i].thread;
            if (i > 0 && member_rows[i - 1].thread != t && member_range.count(t)) {
                std::stable_sort(member_rows.begin(), member_rows.end(),
                                 [](const Member& a, const Member& b) { return a.thread < b.thread; });
                member_range.clear();
                i = static_cast<std::size_t>(-1);
                continue;
            }
            auto [it, fresh] = member_range.try_emplace(t, i, i);
            it->second.second = i + 1;
        }
        for (const Member& m : member_rows)
            if (m.unblocked) unblocked.insert(m.thread);
    }
    std::pair<const Member*, const Member*> members_of(int64_t thread) const {
        auto it = member_range.find(thread);
        if (it == member_range.end()) return {nullptr, nullptr};
        return {member_rows.data() + it->second.first, member_rows.data() + it->second.second};
    }
};

std::string_view text_view(const sqlite::Stmt& st, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col))) : std::string_view();
}

// Reads a query's rows into `rows`, unless they are row for row those of `old`: true then
// (and `rows` left empty). Equal rows cost a comparison, not a copy.
template <class Row, class Same, class Make>
Result<bool> read_rows(sqlite::Stmt& st, const std::vector<Row>* old, std::vector<Row>& rows, Same same, Make make) {
    std::size_t n = 0;
    bool equal = old != nullptr;
    for (;;) {
        auto row = st.step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        if (equal && n < old->size() && same(st, (*old)[n])) {
            ++n;
            continue;
        }
        if (equal) {
            equal = false;
            rows.assign(old->begin(), old->begin() + static_cast<std::ptrdiff_t>(n));
        }
        rows.push_back(make(st));
        ++n;
    }
    if (equal && n == old->size()) return true;
    if (equal) rows.assign(old->begin(), old->begin() + static_cast<std::ptrdiff_t>(n));
    return false;
}

// The names behind the labels; `old` itself when its rows are still the rows of the store.
Result<std::shared_ptr<const NameSources>> read_names(Store& s, const std::shared_ptr<const NameSources>& old) {
    auto src = std::make_shared<NameSources>();
    bool names_same = false, members_same = false;
    {
        auto st = s.db.cached("SELECT address_norm,name FROM sync_names");
        if (!st) return std::move(st).error();
        using Row = std::pair<std::string, std::string>;
        auto same = read_rows(*st, old ? &old->name_rows : nullptr, src->name_rows,
                              [](const sqlite::Stmt& q, const Row& r) {
                                  return text_view(q, 0) == r.first && text_view(q, 1) == r.second;
                              },
                              [](const sqlite::Stmt& q) { return Row{q.text(0), q.text(1)}; });
        if (!same) return std::move(same).error();
        names_same = *same;
    }
    {
        auto st = s.db.cached(
            "SELECT thread_id,address_norm,address_raw,address_norm NOT IN (SELECT address_norm FROM blocked) "
            "FROM thread_members ORDER BY thread_id, address_norm");
        if (!st) return std::move(st).error();
        using Row = NameSources::Member;
        auto unblocked = [](const sqlite::Stmt& q) { return !q.is_null(3) && q.int64(3) != 0; };
        auto same = read_rows(*st, old ? &old->member_rows : nullptr, src->member_rows,
                              [&](const sqlite::Stmt& q, const Row& r) {
                                  return q.int64(0) == r.thread && text_view(q, 1) == r.norm &&
                                         text_view(q, 2) == r.raw && unblocked(q) == r.unblocked;
                              },
                              [&](const sqlite::Stmt& q) { return Row{q.int64(0), q.text(1), q.text(2), unblocked(q)}; });
        if (!same) return std::move(same).error();
        members_same = *same;
    }
    if (names_same && members_same) return old;
    if (names_same) src->name_rows = old->name_rows;
    if (members_same) src->member_rows = old->member_rows;
    src->index();
    return std::shared_ptr<const NameSources>(std::move(src));
}

// A conversation's label and numbers, made ready for scoring, with the nickname and title
// they were made from; the next cache shares it while they stay the same.
struct Naming {
    std::string label;  // nickname, else members' names, else title
    std::vector<std::string> numbers;
    std::optional<std::string> nickname;
    std::string title;
    // The plain way: the label made ready as the title, the numbers as the members.
    std::shared_ptr<const find::PreparedCandidate> names;
    // The cached way: the label's words as indexes into the cache's table of words, and the
    // numbers' digits (numbers without digits left out).
    std::vector<uint32_t> words;
    std::vector<std::string> digits;
};

// One conversation the finder can show, with what scoring needs of it and (in the cache)
// the keys of its place in the conversation list.
struct Candidate {
    int64_t id = 0;
    int64_t last_ts = 0;
    std::shared_ptr<const Naming> naming;
    int64_t pinned = 0;
    int64_t unread_first = 0;  // unread>0
    const std::string& label() const { return naming->label; }
    const std::vector<std::string>& numbers() const { return naming->numbers; }
};

// The conversation's label and numbers: the nickname when it has one; else each member's
// name (the raw address when there is none), joined with ", "; else the title.
Naming label_of(const NameSources& src, int64_t id, const std::optional<std::string>& nickname, std::string_view title) {
    Naming n;
    n.nickname = nickname;
    n.title = title;
    auto [first, last] = src.members_of(id);
    if (nickname) {
        n.label = *nickname;
    } else if (first != last) {
        for (const auto* m = first; m != last; ++m) {
            if (m != first) n.label += ", ";
            auto name = src.names.find(m->norm);
            n.label += name == src.names.end() ? std::string_view(m->raw) : name->second;
        }
    } else {
        n.label = title;
    }
    n.numbers.reserve(static_cast<std::size_t>(last - first));
    for (const auto* m = first; m != last; ++m) n.numbers.push_back(m->raw);
    return n;
}

// The plain way's names: read afresh, the nicknames by their own query.
struct PlainNames {
    std::shared_ptr<const NameSources> src;
    std::unordered_map<int64_t, std::string> nicknames;
};

Result<PlainNames> load_name_sources(Store& s) {
    PlainNames out;
    auto src = read_names(s, nullptr);
    if (!src) return std::move(src).error();
    out.src = std::move(*src);
    auto st = s.db.prepare("SELECT id,nickname FROM threads WHERE nickname<>''");
    if (!st) return std::move(st).error();
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        out.nicknames[st->int64(0)] = st->text(1);
    }
    return out;
}

// The plain way's candidate: the finder scores the label as the title, with the numbers as
// the members.
Candidate make_candidate(const PlainNames& src, int64_t id, const std::string& title, int64_t last_ts) {
    auto nick = src.nicknames.find(id);
    Naming n = label_of(*src.src, id, nick == src.nicknames.end() ? std::nullopt : std::optional<std::string>(nick->second),
                        title);
    ThreadCandidate cand;
    cand.title = n.label;
    cand.numbers = n.numbers;
    n.names = std::make_shared<const find::PreparedCandidate>(find::prepare_candidate(cand));
    return Candidate{id, last_ts, std::make_shared<const Naming>(std::move(n))};
}

// A conversation as the conversation list shows it: what the finder needs of it, and the
// keys of the list's order.
struct Listed {
    int64_t id;
    int64_t last_ts;
    int64_t pinned;
    int64_t unread_first;  // unread>0
    std::string title;
    std::optional<std::string> nickname;  // when nickname<>
};

// The columns of a conversation that the list's conditions and order and the labels read.
constexpr std::string_view kListedCols = "id,title,last_ts,pinned,unread,archived,hidden,last_snippet,nickname";

// How a conversation's row stands in the conversation lists, worked out for integer flags,
// times and counts: in the unarchived list, in the archived one, or in neither; none when one
// of them holds a value of another type, which SQL compares otherwise.
enum class ListedIn { kNeither, kOpen, kArchived };
std::optional<ListedIn> read_listed(const sqlite::Stmt& st, const NameSources& src, Listed& out) {
    sqlite3_stmt* raw = st.raw();
    // text<>'': false for null, true for a value of another type (which never equals text).
    auto not_empty = [raw](int col) {
        const int type = sqlite3_column_type(raw, col);
        return type == SQLITE_TEXT ? sqlite3_column_bytes(raw, col) > 0 : type != SQLITE_NULL;
    };
    for (int col = 2; col <= 6; ++col)
        if (sqlite3_column_type(raw, col) != SQLITE_INTEGER) return std::nullopt;
    const int64_t id = st.int64(0);
    const int64_t flag = st.int64(5);
    if ((flag != 0 && flag != 1) || st.int64(6) != 0 || !not_empty(7) || !src.unblocked.count(id)) return ListedIn::kNeither;
    out = Listed{id, st.int64(2), st.int64(3), st.int64(4) > 0 ? 1 : 0, st.text(1),
                 not_empty(8) ? std::optional<std::string>(st.text(8)) : std::nullopt};
    return flag == 0 ? ListedIn::kOpen : ListedIn::kArchived;
}

// The conversation list's order: pinned, then unread, then last time, then id, all descending.
template <class A, class B>
bool listed_before(const A& a, const B& b) {
    if (a.pinned != b.pinned) return a.pinned > b.pinned;
    if (a.unread_first != b.unread_first) return a.unread_first > b.unread_first;
    if (a.last_ts != b.last_ts) return a.last_ts > b.last_ts;
    return a.id > b.id;
}

// The conversations the unarchived list and then the archived list show, each in the list's
// order: one scan of the conversations with the members read before, instead of the list's
// query per archive flag, whose member test per conversation and sort cost more than all the
// rest of the finder's reading. None when a row holds a value the scan cannot order
// (read_listed); `open_count` is how many of them are unarchived.
Result<std::optional<std::vector<Listed>>> listed_threads(Store& s, const NameSources& src, std::size_t& open_count) {
    using Out = std::optional<std::vector<Listed>>;
    std::vector<Listed> open, archived;
    auto st = s.db.cached(fmt::format("SELECT {} FROM threads", kListedCols));
    if (!st) return std::move(st).error();
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        Listed t;
        const auto in = read_listed(*st, src, t);
        if (!in) return Out();
        if (*in != ListedIn::kNeither) (*in == ListedIn::kOpen ? open : archived).push_back(std::move(t));
    }
    auto order = [](const Listed& a, const Listed& b) { return listed_before(a, b); };
    std::vector<Listed> out;
    out.reserve(open.size() + archived.size());
    std::vector<uint32_t> at;
    for (auto* list : {&open, &archived}) {
        // Sorted by position, so that the texts are moved once.
        at.resize(list->size());
        for (uint32_t i = 0; i < at.size(); ++i) at[i] = i;
        std::sort(at.begin(), at.end(), [&](uint32_t a, uint32_t b) { return order((*list)[a], (*list)[b]); });
        if (const auto bound = static_cast<std::size_t>(all_threads()); at.size() > bound) at.resize(bound);
        for (uint32_t i : at) out.push_back(std::move((*list)[i]));
        if (list == &open) open_count = out.size();
    }
    return Out(std::move(out));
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
    std::vector<std::vector<uint8_t>> memo;  // per query word, per table word; kUnknown until measured
    int64_t now;
    static constexpr uint8_t kUnknown = 255;

    KeptScorer(const std::vector<std::u32string>& t, const std::vector<find::PreparedQuery>& prepared, int64_t n)
        : table(t), now(n) {
        for (const auto& p : prepared) words.push_back(p.words.front());
        memo.assign(words.size(), std::vector<uint8_t>(table.size(), kUnknown));
    }

    uint32_t label_score(std::size_t w, const Candidate& c) {
        uint32_t best = 0;
        for (uint32_t id : c.naming->words) {
            uint8_t& m = memo[w][id];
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
// and makes their matches. Whether a word is a whole word of a conversation's hits moves
// its value from 45 to 57 only; it is decided only for the conversations where that can
// change the outcome: those whose score moves with it and whose best possible score could
// still reach the best `limit` of the scores they have at least.
template <class Scorer>
Result<std::vector<ThreadMatch>> rank_candidates(const std::vector<Candidate>& cands, Scorer& scorer,
                                                 const std::vector<std::string>& words, std::vector<WordHits>& hits,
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
            hit[w] = !hits[w].by_thread.empty() && hits[w].by_thread.count(c.id) != 0;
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
            for (std::size_t w = 0; w < hits.size(); ++w) hit[w] = hits[w].by_thread.count(c.id) != 0;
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
        match.by_name = scorer.by_name(c);
        out.push_back(std::move(match));
    }
    return out;
}

}  // namespace

namespace store {

// What the finder keeps, as of a point in the store's writes; a write brings up to date what
// it touched (store_journal.hpp).
struct FinderCache {
    ChangeMark key;
    // The conversations, made when a finder call first needs them (a caller that only asks
    // for message hits does not): unarchived, then archived, each in list order.
    bool listed = false;
    std::vector<Candidate> candidates;
    std::size_t open_count = 0;  // the unarchived ones
    bool scanned = false;        // made by listed_threads' scan: a conversation's place can be worked out
    std::shared_ptr<const NameSources> names;
    // Those of an earlier cache, whose labels are taken again where unchanged.
    std::vector<Candidate> earlier;
    std::shared_ptr<const NameSources> earlier_names;

    std::unordered_set<int64_t> hidden;
    bool index_ready = false;           // fts_synced_v2 is present: a search rebuilds nothing
    int64_t highest_id = 0;             // messages' largest id, the measure of their number

    // The distinct words of the labels (each as characters), which the candidates' words
    // index; carried over to the next cache, so that unchanged labels keep their words.
    std::shared_ptr<std::vector<std::u32string>> words;
    std::shared_ptr<std::unordered_map<std::u32string, uint32_t>> word_index;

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
    std::deque<Newest> walk;
    bool walk_done = false;

    // The newest messages with their bodies, in the same order and in whole groups of equal
    // time too (a deque: hits point at the bodies while it grows); done when it holds every
    // message. Only when the index's tokenizer is the default one (tokenizer set).
    struct Recent {
        int64_t ts;
        int64_t id;
        int64_t thread_id;
        bool live;
        std::string body;
    };
    std::deque<Recent> recent;
    bool recent_done = false;
    // Their tokens, as the index holds them: for each message, every token after one space,
    // then a line feed (which no token holds); a token that begins with w is then an
    // occurrence of " w" in this text. recent_at tells where each message's part begins;
    // line feeds before the first are room for new messages, which mostly come first.
    std::string recent_tokens;
    std::vector<std::size_t> recent_at;
    std::unique_ptr<IndexTokenizer> tokenizer;

    // Bodies of hits read to tell whole words and to show them: a prefix typed further
    // hits mostly the same messages.
    std::unordered_map<int64_t, std::string> bodies;

    // The conversations of a word's hits (search_thread_ids), by the limit and the word: the
    // same request again costs a copy. Kept across new messages where their tokens tell
    // whether they are hits (a prefix word tested on tokens, with no spelling alternatives
    // weighed): the hits themselves are kept for that, newest first, equal times by id.
    struct KeptHits {
        struct Row {
            int64_t ts;
            int64_t id;
            int64_t thread_id;
        };
        std::string word;
        std::size_t limit = 0;
        bool growable = false;
        std::vector<Row> rows;
        std::unordered_set<int64_t> threads;
    };
    std::unordered_map<std::string, KeptHits> thread_sets;
};

}  // namespace store

namespace {

using store::FinderCache;
using store::IndexTokenizer;
using store::default_tokenizer;

// Bounds of what the cache holds: 4 MB of newest messages, some 4 MB each of facts and
// bodies, and the bodies and tokens of the newest 32768 messages.
constexpr std::size_t kWalkCap = std::size_t{1} << 18;
constexpr std::size_t kFactsCap = std::size_t{1} << 16;
constexpr std::size_t kBodiesCap = std::size_t{1} << 15;
constexpr std::size_t kRecentCap = std::size_t{1} << 15;
constexpr std::size_t kRecentChunk = 512;
constexpr std::size_t kKeptThreadSets = 16;  // searched words kept at once; a full cache is emptied

// The label's words as indexes into the table, adding the words it lacks.
std::vector<uint32_t> word_ids(FinderCache& c, const std::string& label) {
    std::vector<uint32_t> out;
    for (const std::string& w : find::tokenize(label)) {
        std::u32string chars;
        for (std::size_t i = 0; i < w.size();) chars.push_back(text::next_char(w, i));
        auto [it, fresh] = c.word_index->try_emplace(std::move(chars), static_cast<uint32_t>(c.words->size()));
        if (fresh) c.words->push_back(it->first);
        out.push_back(it->second);
    }
    return out;
}

// A conversation's label made ready for the cached way of scoring.
std::shared_ptr<const Naming> make_naming(FinderCache& c, int64_t id, const std::optional<std::string>& nickname,
                                          std::string_view title) {
    Naming n = label_of(*c.names, id, nickname, title);
    n.words = word_ids(c, n.label);
    for (const auto& number : n.numbers)
        if (std::string d = find::digits_only(number); !d.empty()) n.digits.push_back(std::move(d));
    return std::make_shared<const Naming>(std::move(n));
}

// Makes the cache's conversations: reads the names, the members and the conversations
// again; what they make (the list, the labels and their words) is made again only where
// they changed since the earlier cache.
Status make_candidates(Store& s, FinderCache& c) {
    auto names = read_names(s, c.earlier_names);
    if (!names) return std::move(names).error();
    c.names = std::move(*names);
    std::size_t open_count = 0;
    auto listed = listed_threads(s, *c.names, open_count);
    if (!listed) return std::move(listed).error();
    c.scanned = listed->has_value();
    c.open_count = open_count;
    if (!*listed) {
        // The list's own query, for ordering keys that are not all integers.
        auto plain = load_name_sources(s);
        if (!plain) return std::move(plain).error();
        std::vector<Listed> rows;
        for (bool archived : {false, true}) {
            auto got = store::list_thread_ids(s, archived, all_threads());
            if (!got) return std::move(got).error();
            for (auto& t : *got) {
                auto nick = plain->nicknames.find(t.id);
                rows.push_back(Listed{t.id, t.last_ts, 0, 0, std::move(t.title),
                                      nick == plain->nicknames.end() ? std::nullopt
                                                                     : std::optional<std::string>(nick->second)});
            }
        }
        *listed = std::move(rows);
    }
    std::unordered_map<int64_t, const Candidate*> before;
    before.reserve(c.earlier.size());
    for (const Candidate& o : c.earlier) before.emplace(o.id, &o);
    const bool same_names = c.earlier_names && c.earlier_names == c.names;
    c.candidates.reserve((*listed)->size());
    for (const Listed& t : **listed) {
        Candidate cand{t.id, t.last_ts, nullptr, t.pinned, t.unread_first};
        if (auto b = before.find(t.id); b != before.end()) {
            const Naming& was = *b->second->naming;
            if (same_names ? was.nickname == t.nickname && was.title == t.title
                           : [&] {
                                 Naming now = label_of(*c.names, t.id, t.nickname, t.title);
                                 return now.label == was.label && now.numbers == was.numbers;
                             }())
                cand.naming = b->second->naming;
        }
        if (!cand.naming) cand.naming = make_naming(c, t.id, t.nickname, t.title);
        c.candidates.push_back(std::move(cand));
    }
    c.earlier.clear();
    c.earlier_names.reset();
    c.listed = true;
    return {};
}

// Brings the cache's conversations up to date with a few conversations' rows written (`ids`,
// ascending), the names, members and blocked numbers unchanged: their candidates out, and
// the rows the lists show in at their places in the list's order, each with its label taken
// again while its nickname and title stay; one pass over the list. False, with nothing
// changed, when the conversations must be made again instead (a list not made by the scan,
// a row it cannot order, a list at the bound it is cut to).
Result<bool> update_candidates(Store& s, FinderCache& c, const std::vector<int64_t>& ids) {
    if (!c.scanned) return false;
    auto written = [&](int64_t id) { return std::binary_search(ids.begin(), ids.end(), id); };
    std::unordered_map<int64_t, const Candidate*> was;
    std::size_t open_written = 0;
    for (std::size_t i = 0; i < c.candidates.size(); ++i)
        if (written(c.candidates[i].id)) {
            was.emplace(c.candidates[i].id, &c.candidates[i]);
            if (i < c.open_count) ++open_written;
        }
    std::vector<Candidate> open, archived;  // the rows written that the lists show
    auto st = s.db.cached(fmt::format("SELECT {} FROM threads WHERE id=?1", kListedCols));
    if (!st) return std::move(st).error();
    for (int64_t id : ids) {
        st->bind(1, id);
        auto row = st->step();
        if (!row) return std::move(row).error();
        Listed t;
        std::optional<ListedIn> in = ListedIn::kNeither;
        if (*row) in = read_listed(*st, *c.names, t);
        st->reset();
        if (!in) return false;
        if (*in == ListedIn::kNeither) continue;
        std::shared_ptr<const Naming> naming;
        if (auto w = was.find(id); w != was.end()) {
            const Naming& n = *w->second->naming;
            if (n.nickname == t.nickname && n.title == t.title) naming = w->second->naming;
        }
        if (!naming) naming = make_naming(c, id, t.nickname, t.title);
        (*in == ListedIn::kOpen ? open : archived).push_back(Candidate{id, t.last_ts, std::move(naming), t.pinned, t.unread_first});
    }
    auto order = [](const Candidate& a, const Candidate& b) { return listed_before(a, b); };
    std::sort(open.begin(), open.end(), order);
    std::sort(archived.begin(), archived.end(), order);
    // A list at the bound it is cut to may have left rows out that now come in.
    const std::size_t bound = static_cast<std::size_t>(all_threads());
    const std::size_t archived_before = c.candidates.size() - c.open_count;
    const std::size_t open_count = c.open_count - open_written + open.size();
    if (c.open_count >= bound || archived_before >= bound || open_count > bound ||
        archived_before - (was.size() - open_written) + archived.size() > bound)
        return false;
    // Each list: the candidates not written, in their order, merged with the rows written.
    std::vector<Candidate> out;
    out.reserve(c.candidates.size() + open.size() + archived.size());
    for (const bool first : {true, false}) {
        auto from = c.candidates.begin() + static_cast<std::ptrdiff_t>(first ? 0 : c.open_count);
        const auto to = first ? c.candidates.begin() + static_cast<std::ptrdiff_t>(c.open_count) : c.candidates.end();
        std::vector<Candidate>& added = first ? open : archived;
        auto a = added.begin();
        for (; from != to; ++from) {
            if (written(from->id)) continue;
            for (; a != added.end() && order(*a, *from); ++a) out.push_back(std::move(*a));
            out.push_back(std::move(*from));
        }
        for (; a != added.end(); ++a) out.push_back(std::move(*a));
    }
    c.candidates = std::move(out);
    c.open_count = open_count;
    return true;
}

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

// The cache, fresh for the store's current content, with its conversations when asked for.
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

// A word's message hits from the rows its full search would return.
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

// The cached finder's work inside its transaction.
Result<std::vector<ThreadMatch>> find_in_snapshot(Store& s, std::string_view q, std::size_t limit,
                                                  std::optional<int64_t> now_ms);

int64_t now_or(std::optional<int64_t> now_ms) {
    return now_ms ? *now_ms : std::max<int64_t>(0, velmo_platform::clock::wall_ms());
}

}  // namespace

namespace store {

int64_t set_finder_list_bound(int64_t bound) { return list_bound.exchange(bound); }

Result<std::vector<ThreadMatch>> find_threads_plain(Store& s, std::string_view query, std::size_t limit,
                                                    std::optional<int64_t> now_ms) {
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
    std::vector<WordHits> hits(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (one_char(words[i])) continue;
        auto found = s.search_messages_for_finder(words[i]);
        if (!found) return std::move(found).error();
        hits[i] = hits_from_rows(*found, words[i]);
    }
    const int64_t now = now_or(now_ms);
    PlainScorer scorer{find::prepare_thread_query(q), words, now};
    return rank_candidates(
        cands, scorer, words, hits, limit, [&](std::size_t i) -> Result<ThreadSummary> { return threads[i]; },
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

Result<std::unordered_set<int64_t>> search_thread_ids(Store& s, std::string_view word, uint32_t limit) {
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

}  // namespace store

namespace {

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
    std::vector<WordHits> hits(words.size());
    std::unordered_map<int64_t, const std::string*> texts;  // bodies of hits at hand
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (one_char(words[i])) continue;
        auto found = word_hits(s, c, words[i], texts);
        if (!found) return std::move(found).error();
        hits[i] = std::move(*found);
    }
    KeptScorer scorer(*c.words, prepared, now_or(now_ms));
    return rank_candidates(
        c.candidates, scorer, words, hits, limit,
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

Result<std::vector<ThreadMatch>> Store::find_threads(std::string_view query, std::size_t limit) {
    return store::find_threads_cached(*this, query, limit, std::nullopt);
}

}  // namespace velmo_core
