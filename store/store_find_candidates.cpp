// The finder's candidates: the conversations the unarchived and then the archived list show,
// each in the list's order, with their labels (the nickname, else the members' names, else
// the title) and numbers made ready for scoring. The plain way reads them afresh on each call;
// the finder's cache keeps them, each label split into words once, and puts a few
// conversations' rows written back in place instead of making them all again.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "store/store_find.hpp"
#include "store/store_find_internal.hpp"

namespace velmo_core::store {

namespace finder {

namespace {

// The most conversations each list holds for the finder, as it asks the conversation list
// for them; only a test lowers it (set_finder_list_bound).
std::atomic<int64_t> list_bound{1000000};

}  // namespace

int64_t all_threads() { return list_bound.load(std::memory_order_relaxed); }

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace finder

int64_t set_finder_list_bound(int64_t bound) { return finder::list_bound.exchange(bound); }

}  // namespace velmo_core::store
