// Read views of the store: the conversation list, a conversation's messages and the details
// the conversation view shows beside each, the starred list, the unread badge, recipient
// suggestions and lookups by address or phone.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/text.hpp"
#include "store/store.hpp"
#include "store/store_journal.hpp"

namespace velmo_core {

namespace {

// A column that must fit 32 bits.
Result<int32_t> int32_column(const sqlite::Stmt& st, int col) {
    int64_t v = st.int64(col);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return Error::sqlite(SQLITE_MISMATCH, fmt::format("integer {} out of range in column {}", v, col));
    return static_cast<int32_t>(v);
}

constexpr std::string_view kPhonePrefix = "phone:";

// The conversation list: the conversations it shows (the archive flag bound as ?1, and a
// filter condition), their order, and the columns of a summary (the inner query's, then the
// outer query's, which adds the direction of the newest live message).
constexpr std::string_view kListWhere =
    "t.archived=?1 AND t.hidden=0 AND t.last_snippet<>'' AND ({}) "
    "AND EXISTS (SELECT 1 FROM thread_members u WHERE u.thread_id=t.id AND "
    "u.address_norm NOT IN (SELECT address_norm FROM blocked))";
constexpr std::string_view kListOrder = "t.pinned DESC,(t.unread>0) DESC,t.last_ts DESC,t.id DESC";
constexpr std::string_view kSummaryInner =
    "SELECT t.id,t.key,t.title,t.last_ts,t.last_snippet,t.unread,t.pinned,t.archived,t.muted_until,"
    "COALESCE(d.body,'') AS draft,t.category FROM threads t LEFT JOIN drafts d ON d.thread_id=t.id";
constexpr std::string_view kSummaryOuter =
    "SELECT s.id,s.key,s.title,s.last_ts,s.last_snippet,s.unread,s.pinned,s.archived,s.muted_until,s.draft,"
    "s.category,COALESCE((SELECT m.direction FROM messages m WHERE m.thread_id=s.id AND m.deleted_ts=0 "
    "ORDER BY m.ts DESC,m.id DESC LIMIT 1),0)";

// Filter conditions of the conversation list.
constexpr std::string_view kShortOrNamed =
    "EXISTS (SELECT 1 FROM thread_members bm WHERE bm.thread_id=t.id AND (bm.address_norm GLOB '*[A-Za-z]*' OR "
    "length(ltrim(bm.address_norm,'+'))<=6))";

}  // namespace

namespace store {

Result<MessageRow> map_message_row(const sqlite::Stmt& st) {
    MessageRow r;
    r.id = st.int64(0);
    r.thread_id = st.int64(1);
    auto direction = int32_column(st, 2);
    if (!direction) return std::move(direction).error();
    r.outgoing = *direction == 1;
    r.status = st.text(3);
    r.address_norm = st.text(4);
    r.body = st.text(5);
    r.ts = st.int64(6);
    auto read = int32_column(st, 7);
    if (!read) return std::move(read).error();
    r.read = *read != 0;
    auto sub = int32_column(st, 8);
    if (!sub) return std::move(sub).error();
    r.sub_id = *sub;
    r.provider_id = st.opt_int64(9);
    r.channel = st.text(10);
    r.fail_reason = st.opt_text(11);
    auto starred = int32_column(st, 12);
    if (!starred) return std::move(starred).error();
    r.starred = *starred != 0;
    r.deleted_ts = st.int64(13);
    return r;
}

Result<std::vector<MessageRow>> collect_message_rows(sqlite::Stmt& st) {
    std::vector<MessageRow> out;
    for (;;) {
        auto row = st.step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        auto m = map_message_row(st);
        if (!m) return std::move(m).error();
        out.push_back(std::move(*m));
    }
}

ThreadSummary map_thread_summary(const sqlite::Stmt& st) {
    ThreadSummary t;
    t.id = st.int64(0);
    t.key = st.text(1);
    t.title = st.text(2);
    t.last_ts = st.int64(3);
    t.last_snippet = st.text(4);
    t.unread = st.int64(5);
    t.pinned = st.int64(6) != 0;
    t.archived = st.int64(7) != 0;
    t.muted_until = st.int64(8);
    t.draft = st.text(9);
    t.category = st.text(10);
    t.last_outgoing = st.int64(11) == 1;
    return t;
}

Result<std::optional<std::string>> next_text_row(sqlite::Stmt& st) {
    auto row = st.step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(st.text(0));
}

}  // namespace store

Result<std::optional<MessageRow>> Store::message(int64_t message_id) {
    static const std::string sql = fmt::format("SELECT {} FROM messages WHERE id=?1", store::MSG_COLS);
    auto st = db.cached(sql);
    if (!st) return std::move(st).error();
    st->bind(1, message_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<MessageRow>();
    auto m = store::map_message_row(*st);
    if (!m) return std::move(m).error();
    return std::optional<MessageRow>(std::move(*m));
}

Result<std::vector<ThreadSummary>> Store::list_threads(bool archived, std::optional<std::string_view> filter,
                                                       int64_t limit) {
    std::string condition;
    bool bind_word = false;
    if (!filter) {
        condition = "1=1";
    } else if (*filter == "unread") {
        condition = "t.unread>0";
    } else if (*filter == "groups") {
        condition = "(SELECT COUNT(*) FROM thread_members g WHERE g.thread_id=t.id)>1";
    } else if (*filter == "messages") {
        condition = fmt::format("t.category='personal' AND NOT {}", kShortOrNamed);
    } else if (*filter == "business") {
        condition = fmt::format("t.category<>'otp' AND (t.category IN ('transaction','promo') OR {})", kShortOrNamed);
    } else {
        condition = "t.category=?2";
        bind_word = true;
    }
    // The limit is a number of ours, written into the text; the filter word is bound. The
    // direction of each conversation's newest live message is looked up only for the rows
    // the limit keeps (the inner query chooses them, the outer one adds it and keeps the order).
    const std::string sql = fmt::format(
        "{} FROM ({} WHERE {} ORDER BY {} LIMIT {} OFFSET 0) s "
        "ORDER BY s.pinned DESC,(s.unread>0) DESC,s.last_ts DESC,s.id DESC",
        kSummaryOuter, kSummaryInner, fmt::format(fmt::runtime(kListWhere), condition), kListOrder, limit);
    auto st = db.cached(sql);
    if (!st) return std::move(st).error();
    st->bind(1, archived ? 1 : 0);
    if (bind_word) st->bind(2, *filter);
    std::vector<ThreadSummary> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out.push_back(store::map_thread_summary(*st));
    }
}

namespace store {

Result<std::vector<ListedThread>> list_thread_ids(Store& s, bool archived, int64_t limit) {
    static const std::string sql =
        fmt::format("SELECT t.id,t.title,t.last_ts FROM threads t WHERE {} ORDER BY {} LIMIT ?2",
                    fmt::format(fmt::runtime(kListWhere), "1=1"), kListOrder);
    auto st = s.db.cached(sql);
    if (!st) return std::move(st).error();
    st->bind(1, archived ? 1 : 0).bind(2, limit);
    std::vector<ListedThread> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out.push_back(ListedThread{st->int64(0), st->text(1), st->int64(2)});
    }
}

Status walk_thread_list(Store& s, bool archived, const std::function<bool(const ListRow&)>& row) {
    static const std::string sql =
        fmt::format("SELECT t.id,t.key,t.unread,t.category,t.last_ts FROM threads t WHERE {} ORDER BY {}",
                    fmt::format(fmt::runtime(kListWhere), "1=1"), kListOrder);
    auto st = s.db.cached(sql);
    if (!st) return std::move(st).error();
    st->bind(1, archived ? 1 : 0);
    ListRow r;
    for (;;) {
        auto more = st->step();
        if (!more) return std::move(more).error();
        if (!*more) return {};
        r.id = st->int64(0);
        r.key = st->text(1);
        r.unread = st->int64(2);
        r.category = st->text(3);
        r.last_ts = st->int64(4);
        if (!row(r)) return {};
    }
}

Result<bool> last_message_outgoing(Store& s, int64_t thread_id) {
    auto st = s.db.cached(
        "SELECT m.direction FROM messages m WHERE m.thread_id=?1 AND m.deleted_ts=0 ORDER BY m.ts DESC,m.id DESC LIMIT 1");
    if (!st) return std::move(st).error();
    st->bind(1, thread_id);
    auto direction = st->first_int();
    if (!direction) return std::move(direction).error();
    return direction->value_or(0) == 1;
}

Result<std::optional<ThreadSummary>> thread_summary(Store& s, int64_t thread_id) {
    static const std::string sql = fmt::format("{} FROM ({} WHERE t.id=?1) s", kSummaryOuter, kSummaryInner);
    auto st = s.db.cached(sql);
    if (!st) return std::move(st).error();
    st->bind(1, thread_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<ThreadSummary>();
    return std::optional<ThreadSummary>(map_thread_summary(*st));
}

}  // namespace store

Result<std::vector<MessageRow>> Store::thread_messages(int64_t thread_id, uint32_t limit) {
    bool linked = false;
    {
        auto st = db.cached("SELECT 1 FROM group_links WHERE group_thread=?1 LIMIT 1");
        if (!st) return std::move(st).error();
        st->bind(1, thread_id);
        auto row = st->step();
        if (!row) return std::move(row).error();
        linked = *row;
    }
    // Every open conversation asks: both forms are kept prepared.
    auto page_sql = [](std::string_view scope) {
        return fmt::format(
            "SELECT {0} FROM (SELECT {0} FROM messages WHERE {1} AND deleted_ts=0 ORDER BY ts DESC,id DESC LIMIT ?2) "
            "ORDER BY ts,id",
            store::MSG_COLS, scope);
    };
    static const std::string own = page_sql("thread_id=?1");
    static const std::string with_links =
        page_sql("(thread_id=?1 OR id IN (SELECT message_id FROM group_links WHERE group_thread=?1))");
    auto st = db.cached(linked ? with_links : own);
    if (!st) return std::move(st).error();
    st->bind(1, thread_id).bind(2, static_cast<int64_t>(limit));
    return store::collect_message_rows(*st);
}

Result<std::vector<MessageRow>> Store::starred_messages() {
    auto st = db.prepare(fmt::format(
        "SELECT {} FROM messages WHERE starred=1 AND deleted_ts=0 ORDER BY ts DESC,id DESC LIMIT 200", store::MSG_COLS));
    if (!st) return std::move(st).error();
    return store::collect_message_rows(*st);
}

Result<int64_t> Store::total_unread() {
    // Every state document asks: the statement is kept prepared. Conversations with
    // nothing unread add nothing, so their members are not looked at.
    auto st = db.cached(
        "SELECT COALESCE(SUM(t.unread),0) FROM threads t WHERE t.unread<>0 AND t.archived=0 AND t.hidden=0 AND EXISTS "
        "(SELECT 1 FROM thread_members u WHERE u.thread_id=t.id AND u.address_norm NOT IN (SELECT address_norm FROM blocked))");
    if (!st) return std::move(st).error();
    auto row = st->step();
    if (!row) return std::move(row).error();
    return *row ? st->int64(0) : int64_t{0};
}

namespace store {

Result<std::shared_ptr<const StateFacts>> state_facts(Store& s) {
    // The change count alone misses a rollback (it never goes back): the facts may have been
    // read inside a transaction whose writes were then undone.
    auto mark = change_mark(s);
    if (!mark) return std::move(mark).error();
    if (s.state_facts && s.state_facts->mark == *mark) return s.state_facts;
    auto facts = std::make_shared<StateFacts>();
    facts->mark = *mark;
    auto peers = s.list_peers();
    if (!peers) return std::move(peers).error();
    for (auto& p : *peers) {
        StateFacts::Phone phone{std::move(p), {}};
        auto snap = s.get_pushed(phone.peer.device, "persona");
        if (!snap) return std::move(snap).error();
        if (snap->has_value()) phone.persona = std::move((**snap).first);
        facts->phones.push_back(std::move(phone));
    }
    auto unread = s.total_unread();
    if (!unread) return std::move(unread).error();
    facts->unread = *unread;
    // Reading changed nothing, so the mark taken first still holds.
    s.state_facts = facts;
    return std::shared_ptr<const StateFacts>(std::move(facts));
}

}  // namespace store

Result<std::vector<std::pair<std::string, std::string>>> Store::suggest_recipients(std::string_view typed) {
    // What was typed, lower-cased without LIKE's wildcard characters, and its digits.
    std::string q;
    for (char c : text::lower(text::trim(typed)))
        if (c != '%' && c != '_') q.push_back(c);
    std::string digits;
    for (char c : typed)
        if (c >= '0' && c <= '9') digits.push_back(c);
    const bool by_digits = digits.size() >= 2;

    // The matching is done here rather than with SQL's LIKE, whose case folding knows
    // ASCII letters only: a name typed as stored must find itself in any script.
    auto st = db.prepare(
        "SELECT tm.address_norm, tm.address_raw, COALESCE(n.name,''), t.last_ts FROM thread_members tm "
        "JOIN threads t ON t.id=tm.thread_id LEFT JOIN sync_names n ON n.address_norm=tm.address_norm");
    if (!st) return std::move(st).error();

    struct Pick {
        std::string raw, name;
        int64_t last_ts;
        std::size_t first_seen;
    };
    std::unordered_map<std::string, Pick> groups;
    std::size_t seen = 0;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        std::string raw = st->text(1), name = st->text(2);
        bool match = q.empty();
        if (!match) match = text::lower(name).find(q) != std::string::npos;
        if (!match) match = text::lower(raw).find(q) != std::string::npos;
        if (!match && by_digits) {
            std::string bare;
            for (char c : raw)
                if (c != ' ' && c != '-' && c != '+') bare.push_back(c);
            match = bare.find(digits) != std::string::npos;
        }
        if (!match) continue;
        int64_t ts = st->int64(3);
        auto [it, fresh] = groups.try_emplace(st->text(0), Pick{raw, name, ts, seen++});
        // Of several rows for one address, the one of the most recently active conversation speaks.
        if (!fresh && ts > it->second.last_ts) {
            it->second.raw = std::move(raw);
            it->second.last_ts = ts;
        }
    }
    std::vector<const std::pair<const std::string, Pick>*> order;
    order.reserve(groups.size());
    for (const auto& g : groups) order.push_back(&g);
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) {
        bool na = !a->second.name.empty(), nb = !b->second.name.empty();
        if (na != nb) return na;
        if (a->second.last_ts != b->second.last_ts) return a->second.last_ts > b->second.last_ts;
        return a->first < b->first;
    });
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < order.size() && i < 8; ++i) out.emplace_back(order[i]->second.raw, order[i]->second.name);
    return out;
}

Result<std::vector<std::string>> Store::thread_member_addresses(int64_t thread_id) {
    // Every conversation title asks (the list reads one per row): the statement is kept prepared.
    auto st = db.cached("SELECT address_raw FROM thread_members WHERE thread_id=?1 ORDER BY address_norm");
    if (!st) return std::move(st).error();
    st->bind(1, thread_id);
    std::vector<std::string> out;
    for (;;) {
        auto v = store::next_text_row(*st);
        if (!v) return std::move(v).error();
        if (!v->has_value()) return out;
        out.push_back(std::move(**v));
    }
}

Result<std::optional<std::string>> Store::thread_phone(int64_t thread_id) {
    auto st = db.prepare(
        "SELECT provider_kind FROM messages WHERE thread_id=?1 AND deleted_ts=0 AND provider_kind LIKE 'phone:%' "
        "ORDER BY direction ASC, ts DESC, id DESC LIMIT 1");
    if (!st) return std::move(st).error();
    st->bind(1, thread_id);
    auto v = store::next_text_row(*st);
    if (!v) return std::move(v).error();
    if (!v->has_value() || (*v)->compare(0, kPhonePrefix.size(), kPhonePrefix) != 0)
        return std::optional<std::string>();
    return std::optional<std::string>((*v)->substr(kPhonePrefix.size()));
}

Result<std::vector<std::string>> Store::thread_phones(int64_t thread_id) {
    auto st = db.prepare(
        "SELECT DISTINCT provider_kind FROM messages WHERE thread_id=?1 AND provider_kind LIKE 'phone:%' "
        "ORDER BY provider_kind");
    if (!st) return std::move(st).error();
    st->bind(1, thread_id);
    std::vector<std::string> out;
    for (;;) {
        auto v = store::next_text_row(*st);
        if (!v) return std::move(v).error();
        if (!v->has_value()) return out;
        // LIKE ignores case; the kind's prefix does not.
        if ((*v)->compare(0, kPhonePrefix.size(), kPhonePrefix) == 0) out.push_back((*v)->substr(kPhonePrefix.size()));
    }
}

Result<std::optional<std::vector<std::string>>> Store::thread_send_phones(int64_t thread_id) {
    using Answer = std::optional<std::vector<std::string>>;
    auto there = db.prepare("SELECT 1 FROM threads WHERE id=?1");
    if (!there) return std::move(there).error();
    there->bind(1, thread_id);
    auto row = there->step();
    if (!row) return std::move(row).error();
    if (!*row) return Answer();
    auto st = db.prepare(
        "SELECT DISTINCT c.device FROM sync_commands c JOIN messages m ON m.id=c.message_id "
        "WHERE m.thread_id=?1 ORDER BY c.device");
    if (!st) return std::move(st).error();
    st->bind(1, thread_id);
    auto out = store::collect_texts(*st);
    if (!out) return std::move(out).error();
    return Answer(std::move(*out));
}

Result<std::optional<std::pair<std::string, int64_t>>> Store::message_provider(int64_t message_id) {
    using Answer = std::optional<std::pair<std::string, int64_t>>;
    auto st = db.prepare("SELECT provider_kind,provider_id FROM messages WHERE id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, message_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row || st->is_null(0) || st->is_null(1)) return Answer();
    std::string kind = st->text(0);
    if (kind.compare(0, kPhonePrefix.size(), kPhonePrefix) != 0) return Answer();
    return Answer(std::in_place, kind.substr(kPhonePrefix.size()), st->int64(1));
}

namespace {

Result<std::map<int64_t, uint32_t>> collect_part_counts(sqlite::Stmt& st) {
    std::map<int64_t, uint32_t> out;
    for (;;) {
        auto row = st.step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        int64_t extra = st.int64(1);
        if (extra < 0 || extra > std::numeric_limits<uint32_t>::max())
            return Error::sqlite(SQLITE_MISMATCH, fmt::format("integer {} out of range in column 1", extra));
        out[st.int64(0)] = static_cast<uint32_t>(extra);
    }
}

}  // namespace

Result<std::map<int64_t, uint32_t>> Store::multipart_messages(int64_t thread_id, uint32_t limit) {
    auto st = db.cached("SELECT id,parts-1 FROM messages WHERE thread_id=?1 AND parts>1 ORDER BY ts DESC LIMIT ?2");
    if (!st) return std::move(st).error();
    st->bind(1, thread_id).bind(2, static_cast<int64_t>(limit));
    return collect_part_counts(*st);
}

Result<std::map<int64_t, uint32_t>> Store::multipart_messages(int64_t thread_id, uint32_t limit, int64_t from_ts) {
    // The index of the query above, walked from the newest down to from_ts: the rows it
    // gives are a prefix of that query's, in the same order (ties newest row first).
    auto st = db.cached(
        "SELECT id,parts-1 FROM messages INDEXED BY messages_thread_ts WHERE thread_id=?1 AND ts>=?3 AND parts>1 "
        "ORDER BY ts DESC, id DESC LIMIT ?2");
    if (!st) return std::move(st).error();
    st->bind(1, thread_id).bind(2, static_cast<int64_t>(limit)).bind(3, from_ts);
    return collect_part_counts(*st);
}

Result<std::set<int64_t>> Store::threads_with_attachments() {
    // Parts stored here (restored or sent from this computer), or a phone's copy whose row
    // counts the parts the phone holds.
    auto st = db.prepare(
        "SELECT DISTINCT m.thread_id FROM messages m WHERE m.deleted_ts=0 AND "
        "(m.parts>1 OR EXISTS (SELECT 1 FROM parts p WHERE p.message_id=m.id))");
    if (!st) return std::move(st).error();
    std::set<int64_t> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out.insert(st->int64(0));
    }
}

namespace {

Result<std::optional<int64_t>> thread_by_key(sqlite::Db& db, const std::string& key) {
    auto st = db.cached("SELECT id FROM threads WHERE key=?1");
    if (!st) return std::move(st).error();
    st->bind(1, key);
    return st->first_int();
}

}  // namespace

Result<std::optional<int64_t>> Store::thread_id_for_addresses(const std::vector<std::string>& addresses) {
    std::string key = store::conversation_key(addresses, cc, false);
    if (key.empty()) return std::optional<int64_t>();
    return thread_by_key(db, key);
}

Result<std::optional<int64_t>> Store::thread_id_for_backup_addresses(const std::vector<std::string>& addresses) {
    return thread_by_key(db, store::conversation_key(addresses, cc, true));
}

Result<std::optional<int64_t>> Store::latest_thread_for_numbers(const std::vector<std::string>& numbers) {
    std::optional<int64_t> best;
    int64_t best_ts = 0;
    for (const auto& n : numbers) {
        auto id = thread_id_for_addresses({n});
        if (!id) return std::move(id).error();
        if (!id->has_value()) continue;
        int64_t ts = 0;
        if (auto v = thread_last_ts(**id); v && v->has_value()) ts = **v;
        if (!best || ts > best_ts) {
            best = **id;
            best_ts = ts;
        }
    }
    return best;
}

Result<std::optional<std::string>> Store::thread_nickname(int64_t thread_id) {
    auto st = db.cached("SELECT nickname FROM threads WHERE id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, thread_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<std::string>();
    return st->opt_text(0);
}

Result<std::optional<int64_t>> Store::thread_last_ts(int64_t thread_id) {
    auto st = db.cached("SELECT last_ts FROM threads WHERE id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, thread_id);
    return st->first_int();
}

Result<std::optional<std::string>> Store::waiting_command(int64_t message_id) {
    auto st = db.cached("SELECT id FROM sync_commands WHERE message_id=?1 AND state='waiting'");
    if (!st) return std::move(st).error();
    st->bind(1, message_id);
    return store::next_text_row(*st);
}

namespace {

constexpr std::string_view kPlusCols = "plus_id,plus_seq,reply_to,forwarded,edited_ts,deleted_ts_remote,sent_ts";

// The Plus columns from `first` on, each as its declared type: texts and optional integers
// may be NULL, the three flag columns may not.
Result<PlusFields> read_plus_fields(const sqlite::Stmt& st, int first) {
    auto type = [&](int col) { return sqlite3_column_type(st.raw(), first + col); };
    auto mismatch = [](int col) {
        return Error::sqlite(SQLITE_MISMATCH, fmt::format("column {} does not hold its type", col));
    };
    for (int col : {0, 2})
        if (type(col) != SQLITE_TEXT && type(col) != SQLITE_NULL) return mismatch(col);
    for (int col : {1, 6})
        if (type(col) != SQLITE_INTEGER && type(col) != SQLITE_NULL) return mismatch(col);
    for (int col : {3, 4, 5})
        if (type(col) != SQLITE_INTEGER) return mismatch(col);
    PlusFields f;
    f.plus_id = st.opt_text(first + 0);
    f.plus_seq = st.opt_int64(first + 1);
    f.reply_to = st.opt_text(first + 2);
    f.forwarded = st.int64(first + 3) != 0;
    f.edited_ts = st.int64(first + 4);
    f.deleted_remote = st.int64(first + 5) != 0;
    f.sent_ts = st.opt_int64(first + 6);
    return f;
}

// A list of ids as the JSON array text that json_each() reads.
std::string id_array(std::span<const int64_t> ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

}  // namespace

Result<std::optional<PlusFields>> Store::plus_fields(int64_t message_id) {
    static const std::string sql = fmt::format("SELECT {} FROM messages WHERE id=?1", kPlusCols);
    auto st = db.cached(sql);
    if (!st) return std::move(st).error();
    st->bind(1, message_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<PlusFields>();
    auto f = read_plus_fields(*st, 0);
    if (!f) return std::move(f).error();
    return std::optional<PlusFields>(std::move(*f));
}

Result<std::map<int64_t, std::optional<PlusFields>>> Store::plus_fields_of(std::span<const int64_t> message_ids) {
    static const std::string sql =
        fmt::format("SELECT id,{} FROM messages WHERE id IN (SELECT value FROM json_each(?1))", kPlusCols);
    auto st = db.cached(sql);
    if (!st) return std::move(st).error();
    st->bind(1, id_array(message_ids));
    std::map<int64_t, std::optional<PlusFields>> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        auto f = read_plus_fields(*st, 1);
        out[st->int64(0)] = f ? std::optional<PlusFields>(std::move(*f)) : std::nullopt;
    }
}

Result<std::optional<int64_t>> Store::message_id_by_plus_id(std::string_view plus_id) {
    auto st = db.cached("SELECT id FROM messages WHERE plus_id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, plus_id);
    return st->first_int();
}

Result<std::vector<ReactionRow>> Store::reactions(int64_t message_id) {
    auto st = db.cached("SELECT message_id,from_addr,emoji,ts FROM reactions WHERE message_id=?1 ORDER BY ts, from_addr, emoji");
    if (!st) return std::move(st).error();
    st->bind(1, message_id);
    std::vector<ReactionRow> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out.push_back({st->text(1), st->text(2), st->int64(3)});
    }
}

Result<std::map<int64_t, std::vector<ReactionRow>>> Store::reactions_of(std::span<const int64_t> message_ids) {
    auto st = db.cached(
        "SELECT message_id,from_addr,emoji,ts FROM reactions WHERE message_id IN (SELECT value FROM json_each(?1)) "
        "ORDER BY message_id, ts, from_addr, emoji");
    if (!st) return std::move(st).error();
    st->bind(1, id_array(message_ids));
    std::map<int64_t, std::vector<ReactionRow>> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out[st->int64(0)].push_back({st->text(1), st->text(2), st->int64(3)});
    }
}

Result<std::vector<ThreadPrefs>> Store::list_thread_prefs() {
    auto st = db.prepare(
        "SELECT id,pinned,archived,hidden,muted_until,category,nickname,accent,sim_pref,pinned_msg FROM threads");
    if (!st) return std::move(st).error();
    std::vector<ThreadPrefs> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        ThreadPrefs p;
        p.id = st->int64(0);
        p.pinned = st->int64(1) != 0;
        p.archived = st->int64(2) != 0;
        p.hidden = st->int64(3) != 0;
        p.muted_until = st->int64(4);
        p.category = st->text(5);
        p.nickname = st->text(6);
        p.accent = st->int64(7);
        p.sim_pref = st->opt_int64(8);
        p.pinned_msg = st->opt_int64(9);
        out.push_back(std::move(p));
    }
}

}  // namespace velmo_core
