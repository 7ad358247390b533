// Message ingest, the single write path for new messages, and the small message-level
// operations around it: summary refresh, deletion, trash, phone references, Plus columns,
// reactions and the restore's duplicate test.
#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "core/text.hpp"
#include "store/store.hpp"
#include "store/store_hot.hpp"
#include "store/store_index_batch.hpp"

namespace velmo_core {

using store::Hot;

namespace {

constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";

// 64-bit FNV-1a over the parts of a message, each followed by the separator byte 0xFF.
struct Fnv1a {
    uint64_t h = 0xcbf29ce484222325ull;
    void bytes(std::string_view s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 0x100000001b3ull;
        }
    }
    void part(std::string_view s) {
        bytes(s);
        bytes("\xFF");
    }
};

// The read flag as stored: 2 follows the direction, others count by their lowest bit; a
// blocked message is always read.
int effective_read(const NewMessage& m, bool blocked) {
    if (blocked) return 1;
    if (m.read == 2) return m.outgoing ? 1 : 0;
    return m.read & 1;
}

}  // namespace

namespace store {

int64_t dedupe_hash(std::string_view sender_norm, int64_t ts, std::string_view body, bool outgoing,
                    std::string_view extra) {
    Fnv1a f;
    f.part(sender_norm);
    char buf[24];
    auto end = fmt::format_to(buf, "{}", ts / 1000);  // whole seconds, truncated toward zero
    f.part(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    f.part(body);
    f.part(outgoing ? "1" : "0");
    if (!extra.empty()) f.part(extra);
    return static_cast<int64_t>(f.h);
}

std::string snippet(std::string_view body) {
    std::string_view head = text::first_chars(body, 400);
    if (head.empty()) return std::string(kZeroWidthSpace);
    return std::string(head);
}

Result<int64_t> thread_id_of_message(sqlite::Db& db, int64_t message_id) {
    auto st = db.prepare("SELECT thread_id FROM messages WHERE id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, message_id);
    auto v = st->first_int();
    if (!v) return std::move(v).error();
    if (!v->has_value()) return Error::text("query returned no rows");
    return **v;
}

}  // namespace store

Result<InsertOutcome> Store::insert_message(const NewMessage& m, std::string_view extra) {
    return store::ingest(*this, m, extra, nullptr);
}

namespace store {

namespace {

// Ingest's own savepoint, none inside a caller's unit.
Status own_savepoint(Store& s, const IngestUnit* unit, std::optional<sqlite::Savepoint>& sp) {
    if (unit) return {};
    auto begun = sqlite::Savepoint::begin(s.db, "ingest");
    if (!begun) return std::move(begun).error();
    sp.emplace(std::move(*begun));
    return {};
}

// A fact that every store of a unit reads alike: read once per unit.
template <class Read>
Result<bool> once_per_unit(IngestUnit* unit, std::optional<bool> IngestUnit::*field, Read read) {
    if (unit && unit->*field) return *(unit->*field);
    Result<bool> v = read();
    if (v && unit) unit->*field = *v;
    return v;
}

Result<bool> auto_unarchive_on(Store& s) {
    auto st = hot(s, Hot::kAutoUnarchiveSetting);
    if (!st) return std::move(st).error();
    auto row = st->step();
    if (!row) return std::move(row).error();
    return !(*row && st->text(0) == "0");
}

Result<bool> any_enabled_rule(Store& s) {
    auto rules = s.load_rules();
    if (!rules) return std::move(rules).error();
    return std::any_of(rules->begin(), rules->end(), [](const Rule& r) { return r.enabled; });
}

}  // namespace

Result<InsertOutcome> ingest(Store& s, const NewMessage& m, std::string_view extra, IngestUnit* unit) {
    auto& db = s.db;
    const auto& cc = s.cc;
    // 1. Normal forms: the first address is the sender.
    std::vector<std::string> norms;
    norms.reserve(m.addresses.size());
    for (const auto& a : m.addresses) norms.push_back(store::normalize_address(a, cc));
    static const std::string kNone;
    const std::string& sender_norm = norms.empty() ? kNone : norms.front();

    InsertOutcome out;

    // 2. Blocked test (for incoming messages only) and the conversation already stored for
    // the addresses: its key is made of the sorted distinct normal forms, and a single address
    // may have been moved to another conversation.
    std::vector<std::size_t> order(norms.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return norms[a] < norms[b]; });
    std::string key;
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && norms[order[i]] == norms[order[i - 1]]) continue;
        if (distinct++) key.push_back(',');
        key += norms[order[i]];
    }
    std::optional<int64_t> thread;
    {
        auto st = hot(s, Hot::kConversationLookup);
        if (!st) return std::move(st).error();
        if (!m.outgoing && !sender_norm.empty()) st->bind(1, sender_norm);
        if (distinct == 1) st->bind(2, key);
        st->bind(3, key);
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return Error::text("query returned no rows");
        out.blocked = !st->is_null(0);
        thread = st->is_null(1) ? st->opt_int64(2) : st->opt_int64(1);
    }

    // 3, 4. Duplicate test: here for a message that would start a conversation, else the
    // insert below finds it on the duplicate index.
    const int64_t hash = store::dedupe_hash(sender_norm, m.ts, m.body, m.outgoing, extra);
    auto find_duplicate = [&]() -> Result<bool> {
        auto st = hot(s, Hot::kDedupeFind);
        if (!st) return std::move(st).error();
        st->bind(1, hash);
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return false;
        out.message_id = st->int64(0);
        out.thread_id = st->int64(1);
        out.duplicate = true;
        return true;
    };
    if (!thread) {
        auto dup = find_duplicate();
        if (!dup) return std::move(dup).error();
        if (*dup) return out;
    }

    // 5. A conversation for the addresses when none is stored.
    if (!thread) {
        // A new conversation and its members: one unit, so a conversation never exists
        // with only some of the members its key names.
        std::vector<std::size_t> kept;
        std::string title;
        for (std::size_t i = 0; i < norms.size(); ++i) {
            bool seen = false;
            for (std::size_t k : kept)
                if (norms[k] == norms[i]) { seen = true; break; }
            if (seen) continue;
            if (!kept.empty()) title += ", ";
            title += m.addresses[i];
            kept.push_back(i);
        }
        std::optional<sqlite::Savepoint> sp;
        VELMO_TRY(own_savepoint(s, unit, sp));
        {
            auto st = hot(s, Hot::kThreadInsert);
            if (!st) return std::move(st).error();
            st->bind(1, key).bind(2, title).bind(3, m.ts);
            VELMO_TRY(st->run());
        }
        thread = db.last_insert_rowid();
        for (std::size_t k : kept) {
            auto st = hot(s, Hot::kMemberInsert);
            if (!st) return std::move(st).error();
            st->bind(1, *thread).bind(2, norms[k]).bind(3, m.addresses[k]);
            VELMO_TRY(st->run());
        }
        if (sp) VELMO_TRY(sp->release());
    }
    out.thread_id = *thread;

    // 6-11. The message and its conversation's updates, as one unit.
    {
        std::optional<sqlite::Savepoint> sp;
        VELMO_TRY(own_savepoint(s, unit, sp));

        const int read = effective_read(m, out.blocked);
        {
            auto st = hot(s, unit ? Hot::kMessageInsertWithKind : Hot::kMessageInsert);
            if (!st) return std::move(st).error();
            if (unit) st->bind(12, unit->provider_kind);
            st->bind(1, out.thread_id)
                .bind(2, m.provider_id)
                .bind(3, m.outgoing ? 1 : 0)
                .bind(4, m.status)
                .bind(5, sender_norm)
                .bind(6, m.body)
                .bind(7, m.ts)
                .bind(8, read)
                .bind(9, m.sub_id)
                .bind(10, m.parts)
                .bind(11, hash);
            VELMO_TRY(st->run());
        }
        if (db.changes() == 0) {
            // An equal message is stored: nothing was written.
            if (sp) VELMO_TRY(sp->release());
            auto dup = find_duplicate();
            if (!dup) return std::move(dup).error();
            if (!*dup) return Error::text("query returned no rows");
            return out;
        }
        out.message_id = db.last_insert_rowid();
        store::note_indexed_later(s, out.message_id);

        if (!out.blocked) {
            // For an incoming message: the automatic unarchive (unread messages only, unless
            // switched off), the category and the group-reply link; then, for every message,
            // the summary. The conversation row is written once.
            bool unarchive = false;
            int category = text::kPersonal;
            if (!m.outgoing) {
                if (read == 0) {
                    auto on = once_per_unit(unit, &IngestUnit::auto_unarchive, [&] { return auto_unarchive_on(s); });
                    if (!on) return std::move(on).error();
                    unarchive = *on;
                }
                category = text::classify(sender_norm, m.body);
                auto linked = once_per_unit(unit, &IngestUnit::link_replies, [&] { return group_replies_linked(s); });
                if (!linked) return std::move(linked).error();
                if (*linked) VELMO_TRY(link_group_reply_now(s, out.message_id, out.thread_id, sender_norm, m.ts));
            }
            auto st = hot(s, m.outgoing ? Hot::kSummaryUpdate : Hot::kIncomingUpdate);
            if (!st) return std::move(st).error();
            st->bind(1, out.thread_id).bind(2, m.ts).bind(3, store::snippet(m.body)).bind(4, read == 0 ? 1 : 0);
            if (!m.outgoing)
                st->bind(5, unarchive ? 1 : 0).bind(6, text::kCategoryWords[static_cast<std::size_t>(category)]);
            VELMO_TRY(st->run());
        }
        if (sp) VELMO_TRY(sp->release());
    }

    // 12. Rules, after the message is committed.
    // (Inside a unit, only when some rule is enabled: apply_rules reads them all each time.)
    Result<bool> rules = !unit || m.outgoing || out.blocked
                             ? Result<bool>(true)
                             : once_per_unit(unit, &IngestUnit::any_rule, [&] { return any_enabled_rule(s); });
    if (!rules) return std::move(rules).error();
    if (!m.outgoing && !out.blocked && *rules) {
        std::string_view raw_sender = m.addresses.empty() ? std::string_view() : std::string_view(m.addresses.front());
        auto applied = s.apply_rules(out.message_id, out.thread_id, raw_sender, m.body);
        if (!applied) return std::move(applied).error();
        out.rule_applied = *applied;
    }
    return out;
}

}  // namespace store

namespace {

// A conversation's newest live message as its summary shows it: (time, snippet); none
// when it has no live message.
Result<std::optional<std::pair<int64_t, std::string>>> newest_summary(Store& s, int64_t thread_id) {
    using Out = std::optional<std::pair<int64_t, std::string>>;
    int64_t newest_id = 0, newest_ts = 0;
    std::string body;
    {
        auto st = store::hot(s, Hot::kRefreshNewest);
        if (!st) return std::move(st).error();
        st->bind(1, thread_id);
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return Out();
        newest_id = st->int64(0);
        newest_ts = st->int64(1);
        body = st->text(2);
    }
    if (!body.empty()) return Out(std::make_pair(newest_ts, store::snippet(body)));
    auto st = store::hot(s, Hot::kRefreshPartWord);
    if (!st) return std::move(st).error();
    st->bind(1, newest_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    return Out(std::make_pair(newest_ts, *row ? st->text(0) : std::string(kZeroWidthSpace)));
}

}  // namespace

Status Store::refresh_thread(int64_t thread_id) {
    {
        auto st = store::hot(*this, Hot::kRefreshUnread);
        if (!st) return std::move(st).error();
        st->bind(1, thread_id);
        VELMO_TRY(st->run());
    }
    auto newest = newest_summary(*this, thread_id);
    if (!newest) return std::move(newest).error();
    if (!newest->has_value()) {
        auto st = store::hot(*this, Hot::kRefreshEmpty);
        if (!st) return std::move(st).error();
        st->bind(1, thread_id);
        return st->run();
    }
    auto st = store::hot(*this, Hot::kRefreshSet);
    if (!st) return std::move(st).error();
    st->bind(1, thread_id).bind(2, (*newest)->first).bind(3, (*newest)->second);
    return st->run();
}

Status store::settle_summary(Store& s, int64_t thread_id, bool recount) {
    int64_t unread = 0, last_ts = 0, manual_unread = 0;
    std::string snippet;
    {
        auto st = hot(s, Hot::kSummaryRead);
        if (!st) return std::move(st).error();
        st->bind(1, thread_id);
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return {};  // no such conversation: the recount would change nothing
        unread = st->int64(0);
        last_ts = st->int64(1);
        snippet = st->text(2);
        manual_unread = st->int64(3);
    }
    int64_t new_unread = unread;
    if (recount) {
        auto st = hot(s, Hot::kUnreadCount);
        if (!st) return std::move(st).error();
        st->bind(1, thread_id);
        auto n = st->first_int();
        if (!n) return std::move(n).error();
        new_unread = n->value_or(0) + manual_unread;
    }
    auto newest = newest_summary(s, thread_id);
    if (!newest) return std::move(newest).error();
    // Without a live message the snippet empties and the last time stays.
    const int64_t new_ts = newest->has_value() ? (*newest)->first : last_ts;
    const std::string_view new_snippet = newest->has_value() ? std::string_view((*newest)->second) : std::string_view();
    if (new_unread == unread && new_ts == last_ts && new_snippet == snippet) return {};
    auto st = hot(s, Hot::kSummarySet);
    if (!st) return std::move(st).error();
    st->bind(1, thread_id).bind(2, new_unread).bind(3, new_ts).bind(4, new_snippet);
    return st->run();
}

Result<std::optional<int64_t>> Store::delete_message(int64_t message_id) {
    auto found = message(message_id);
    if (!found) return std::move(found).error();
    std::vector<std::string> files;
    {
        auto st = db.prepare("SELECT path FROM parts WHERE message_id=?1 AND path<>''");
        if (!st) return std::move(st).error();
        st->bind(1, message_id);
        auto paths = store::collect_texts(*st);
        if (!paths) return std::move(paths).error();
        files = std::move(*paths);
    }
    // The deletion takes the row out of the index: a row a batch has not indexed yet goes in first.
    if (store::index_pending(*this, message_id)) VELMO_TRY(store::flush_index_batch(*this));
    {
        auto st = db.prepare("DELETE FROM messages WHERE id=?1");
        if (!st) return std::move(st).error();
        st->bind(1, message_id);
        VELMO_TRY(st->run());
    }
    // Its parts went with it; their files follow once the deletion is committed.
    store::remove_files_after_commit(db, std::move(files));
    if (!found->has_value()) return std::optional<int64_t>();
    int64_t thread_id = (*found)->thread_id;
    VELMO_TRY(refresh_thread(thread_id));
    return std::optional<int64_t>(thread_id);
}

Result<std::optional<int64_t>> Store::trash_message(int64_t message_id, int64_t ts) {
    auto found = message(message_id);
    if (!found) return std::move(found).error();
    {
        auto st = db.prepare("UPDATE messages SET deleted_ts=?2 WHERE id=?1");
        if (!st) return std::move(st).error();
        st->bind(1, message_id).bind(2, ts < 1 ? int64_t{1} : ts);
        VELMO_TRY(st->run());
    }
    if (!found->has_value()) return std::optional<int64_t>();
    int64_t thread_id = (*found)->thread_id;
    VELMO_TRY(refresh_thread(thread_id));
    return std::optional<int64_t>(thread_id);
}

Result<std::optional<int64_t>> Store::message_id_by_phone_ref(std::string_view device, int64_t phone_id) {
    auto st = db.prepare("SELECT id FROM messages WHERE provider_kind=?1 AND provider_id=?2");
    if (!st) return std::move(st).error();
    st->bind(1, "phone:" + std::string(device)).bind(2, phone_id);
    return st->first_int();
}

Status Store::set_message_provider(int64_t message_id, std::string_view kind, int64_t provider_id) {
    auto st = db.prepare("UPDATE messages SET provider_kind=?2, provider_id=?3 WHERE id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, message_id).bind(2, kind).bind(3, provider_id);
    return st->run();
}

Status Store::set_plus_fields(int64_t message_id, const PlusFields& f) {
    auto st = db.prepare(
        "UPDATE messages SET plus_id=?2, plus_seq=?3, reply_to=?4, forwarded=?5, edited_ts=?6, "
        "deleted_ts_remote=?7, sent_ts=?8 WHERE id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, message_id)
        .bind(2, f.plus_id)
        .bind(3, f.plus_seq)
        .bind(4, f.reply_to)
        .bind(5, f.forwarded ? 1 : 0)
        .bind(6, f.edited_ts)
        .bind(7, f.deleted_remote ? 1 : 0)
        .bind(8, f.sent_ts);
    return st->run();
}

Status Store::upsert_reaction(int64_t message_id, std::string_view from, std::string_view emoji, int64_t ts) {
    auto st = db.prepare(
        "INSERT INTO reactions(message_id,from_addr,emoji,ts) VALUES(?1,?2,?3,?4) "
        "ON CONFLICT(message_id,from_addr,emoji) DO UPDATE SET ts=MAX(ts,excluded.ts)");
    if (!st) return std::move(st).error();
    st->bind(1, message_id).bind(2, from).bind(3, emoji).bind(4, ts);
    return st->run();
}

Result<bool> Store::has_duplicate_message(std::string_view raw_address, int64_t ts, int direction,
                                          std::string_view body) {
    auto st = db.prepare("SELECT 1 FROM messages WHERE ts=?1 AND direction=?2 AND address_norm=?3 AND body=?4 LIMIT 1");
    if (!st) return std::move(st).error();
    st->bind(1, ts).bind(2, direction).bind(3, store::normalize_address(raw_address, cc)).bind(4, body);
    return st->step();
}

}  // namespace velmo_core
