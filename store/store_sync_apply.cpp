// Batch apply: a phone's batch of message events written into the store as one unit,
// and the per-phone sync position settings. The statements every event runs are pinned in
// the connection's cache.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <variant>

#include "store/store.hpp"
#include "store/store_hot.hpp"
#include "store/store_index_batch.hpp"

namespace velmo_core {

namespace {

// A rule's trash marks a message deleted at time 1 (never a real time); the phone's own
// trash uses the batch's time, kept above that mark.
constexpr int64_t kRuleTrashMark = 1;
// The new messages from which a batch indexes its rows together (measured on a store of
// 100,000 messages: below it the trigger row by row costs less, from 0.17 ms against 0.41 ms
// for one message, up to about equal at 16; above it the batch wins).
constexpr std::ptrdiff_t kIndexBatchFrom = 17;

// The row an Up mirrors, as matched in its second step.
struct Matched {
    int64_t id = 0;
    int64_t thread_id = 0;
    std::string body;       // the row's body before the state copy
    bool fresh = false;     // stored by this event just now, provider included
    bool is_new = false;
    bool blocked = false;   // stored just now from a blocked sender
    bool rule_applied = false;  // stored just now, and a rule acted on it
    // A row stored before this event: its state before the state copy, as far as its
    // conversation's unread count looks at it (direction 0, read 0, deleted_ts 0).
    bool incoming = false;
    bool read = false;
    int64_t deleted_ts = 0;
};

// The row's body, thread and unread state; none when the row does not exist.
Result<std::optional<Matched>> existing_row(sqlite::Db& db, int64_t id) {
    static constexpr const char* kSql = "SELECT body,thread_id,direction,read,deleted_ts FROM messages WHERE id=?1";
    auto st = db.pinned(kSql);
    if (!st) return std::move(st).error();
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<Matched>();
    Matched m;
    m.id = id;
    m.body = st->text(0);
    m.thread_id = st->int64(1);
    m.incoming = st->int64(2) == 0;
    m.read = st->int64(3) != 0;
    m.deleted_ts = st->int64(4);
    return std::optional<Matched>(std::move(m));
}

Result<std::optional<int64_t>> id_by_phone_ref(sqlite::Db& db, std::string_view kind, int64_t r) {
    static constexpr const char* kSql = "SELECT id FROM messages WHERE provider_kind=?1 AND provider_id=?2";
    auto st = db.pinned(kSql);
    if (!st) return std::move(st).error();
    st->bind(1, kind).bind(2, r);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<int64_t>();
    return std::optional<int64_t>(st->int64(0));
}

Status store_names(Store& s, const sync::SyncMsg& m) {
    for (const auto& [address, name] : m.names) {
        static constexpr const char* kSql =
            "INSERT INTO sync_names(address_norm,name) VALUES(?1,?2) ON CONFLICT(address_norm) DO UPDATE SET name=?2";
        auto st = s.db.pinned(kSql);
        if (!st) return std::move(st).error();
        st->bind(1, store::normalize_address(address, s.cc)).bind(2, name);
        VELMO_TRY(st->run());
    }
    return {};
}

// The local row of the phone message m: found by its phone reference, else taken over from
// the command it carries out, else stored new through ingest.
Result<Matched> match_message(Store& s, std::string_view device, store::IngestUnit& unit, const sync::SyncMsg& m) {
    const std::string_view kind = unit.provider_kind;
    auto found = id_by_phone_ref(s.db, kind, m.r);
    if (!found) return std::move(found).error();
    if (found->has_value()) {
        auto row = existing_row(s.db, **found);
        if (!row) return std::move(row).error();
        if (!row->has_value()) return Error::text("query returned no rows");
        return std::move(**row);
    }

    if (m.cmd) {
        std::optional<int64_t> queued;
        {
            auto st = s.db.cached("SELECT message_id FROM sync_commands WHERE id=?1 AND device=?2");
            if (!st) return std::move(st).error();
            st->bind(1, *m.cmd).bind(2, device);
            auto row = st->step();
            if (!row) return std::move(row).error();
            if (*row) queued = st->opt_int64(0);
        }
        // A command whose message is gone (cancelled and deleted here after it reached the
        // phone) matches nothing: the phone's message is stored as a new one, so the batch
        // still applies instead of failing on every resend.
        if (queued) {
            auto row = existing_row(s.db, *queued);
            if (!row) return std::move(row).error();
            if (row->has_value()) {
                VELMO_TRY(s.set_message_provider(*queued, kind, m.r));
                auto st = s.db.cached("UPDATE sync_commands SET state='accepted' WHERE id=?1 AND state='waiting'");
                if (!st) return std::move(st).error();
                st->bind(1, *m.cmd);
                VELMO_TRY(st->run());
                return std::move(**row);
            }
        }
    }

    NewMessage nm;
    nm.provider_id = m.r;
    nm.addresses = m.addrs;
    nm.body = m.body;
    nm.status = m.st;
    nm.ts = m.ts;
    nm.sub_id = m.sub;
    nm.parts = 1;
    nm.outgoing = m.out;
    nm.read = m.read ? 1 : 0;
    // The batch's savepoint makes the whole batch one unit; the provider goes in the insert.
    auto outcome = store::ingest(s, nm, fmt::format("{}:{}", device, m.r), &unit);
    if (!outcome) return std::move(outcome).error();
    if (outcome->duplicate) {
        // An equal message already stored becomes this phone message's mirror.
        VELMO_TRY(s.set_message_provider(outcome->message_id, kind, m.r));
        auto row = existing_row(s.db, outcome->message_id);
        if (!row) return std::move(row).error();
        if (!row->has_value()) return Error::text("query returned no rows");
        return std::move(**row);
    }
    // A row just stored holds exactly m's body in its thread.
    Matched fresh;
    fresh.id = outcome->message_id;
    fresh.thread_id = outcome->thread_id;
    fresh.body = m.body;
    fresh.fresh = true;
    fresh.is_new = true;
    fresh.blocked = outcome->blocked;
    fresh.rule_applied = outcome->rule_applied;
    return fresh;
}

// Whether the event can have moved its conversation's unread count other than by the count
// ingest keeps itself (one more for each unread message it stores): then the count must be
// made again from the messages.
bool unread_moved(const Matched& row, const sync::SyncMsg& m) {
    if (row.fresh) {
        // A blocked message is stored read and not counted; a rule that acts on the row
        // counts again itself. Ingest counted an unread outgoing message, which the count
        // leaves out, and the phone's trash takes an unread message out of the count.
        if (row.blocked) return false;
        return !m.read && (m.out || m.trash);
    }
    const bool before = row.incoming && !row.read && row.deleted_ts == 0;
    const bool after = row.incoming && !(row.read || m.read) && !m.trash && row.deleted_ts != kRuleTrashMark;
    return before != after;
}

// Copies the phone's state onto the row.
Status copy_state(Store& s, const sync::SyncMsg& m, const Matched& row, int64_t now) {
    // A row ingest stored just now already holds the phone's status, read flag, body and
    // reference, and the defaults for the rest: when the phone's state adds nothing, there
    // is nothing to write.
    if (row.fresh && !m.why && !m.star && !m.trash && m.ch == "sms" && m.att == 0) return {};
    // deleted_ts: the phone's trash sets the batch time; otherwise the row leaves the
    // trash, unless a user rule put it there (its mark survives the phone's state).
    auto st = s.db.cached(
        "UPDATE messages SET status=?2, fail_reason=?3, read=(read OR ?4), starred=?5, "
        "deleted_ts=CASE WHEN ?6>0 THEN ?6 WHEN deleted_ts=1 THEN 1 ELSE 0 END, channel=?7, body=?8, "
        "parts=CASE WHEN ?9>0 THEN ?9+1 ELSE parts END WHERE id=?1");
    if (!st) return std::move(st).error();
    int64_t trashed = m.trash ? std::max(now, kRuleTrashMark + 1) : 0;
    st->bind(1, row.id)
        .bind(2, m.st)
        .bind(3, m.why)
        .bind(4, m.read)
        .bind(5, m.star)
        .bind(6, trashed)
        .bind(7, m.ch)
        .bind(8, m.body)
        .bind(9, static_cast<int64_t>(m.att));
    return st->run();
}

Status copy_plus(Store& s, const sync::SyncMsg& m, const Matched& row) {
    if (m.plus) {
        PlusFields f;
        f.plus_id = m.plus->pid;
        f.reply_to = m.plus->rt;
        f.forwarded = m.plus->fw;
        f.edited_ts = m.plus->ed;
        f.deleted_remote = m.plus->rd;
        f.sent_ts = m.plus->sent;
        (void)s.set_plus_fields(row.id, f);  // a Plus id already held by another message only loses its Plus data
    }
    // The reactions are exactly those of the latest Up; a row stored just now has none.
    if (!row.fresh) {
        auto st = s.db.cached("DELETE FROM reactions WHERE message_id=?1");
        if (!st) return std::move(st).error();
        st->bind(1, row.id);
        VELMO_TRY(st->run());
    }
    if (m.plus)
        for (const auto& rx : m.plus->rx) VELMO_TRY(s.upsert_reaction(row.id, rx.address, rx.emoji, rx.ts));
    return {};
}

// What a batch's events leave to do for one conversation's summary.
struct Settle {
    bool recount = false;  // its unread count must be made again from its messages
    bool needed = false;   // the summary ingest keeps may differ from the messages'
};

// Whether the summary ingest wrote for the event's row is already what the messages make of
// it: a message stored just now, live, counted by ingest, and left alone by the rules.
bool summary_exact(const Matched& row, const sync::SyncMsg& m) {
    return row.fresh && !row.blocked && !row.rule_applied && !m.trash;
}

// The conversations a batch touched, in ascending id order.
using Touched = std::map<int64_t, Settle>;

Result<sync::EventOutcome> apply_up(Store& s, std::string_view device, store::IngestUnit& unit,
                                    const sync::SyncMsg& m, int64_t now, Touched& touched) {
    VELMO_TRY(store_names(s, m));
    auto row = match_message(s, device, unit, m);
    if (!row) return std::move(row).error();
    VELMO_TRY(copy_state(s, m, *row, now));
    if (row->body != m.body) VELMO_TRY(s.reindex_message_body(row->id, row->body, m.body));
    VELMO_TRY(copy_plus(s, m, *row));
    Settle& settle = touched[row->thread_id];
    settle.recount = settle.recount || unread_moved(*row, m);
    settle.needed = settle.needed || settle.recount || !summary_exact(*row, m);
    return sync::EventOutcome{row->id, true, row->thread_id, row->is_new, row->blocked};
}

Result<sync::EventOutcome> apply_del(Store& s, const std::string& kind, int64_t r) {
    auto found = id_by_phone_ref(s.db, kind, r);
    if (!found) return std::move(found).error();
    if (!found->has_value()) return sync::EventOutcome{};
    auto gone = s.delete_message(**found);
    if (!gone) return std::move(gone).error();
    return sync::EventOutcome{**found, gone->has_value(), gone->value_or(0), false, false};
}

}  // namespace

Result<std::vector<sync::EventOutcome>> Store::apply_batch(std::string_view device,
                                                           const std::vector<sync::SyncEv>& events, int64_t now) {
    auto sp = sqlite::Savepoint::begin(db, "sync_batch");
    if (!sp) return std::move(sp).error();
    // The new rows of a large batch go into the full-text index together at the end, not one
    // by one. A few rows are indexed by the trigger as they come: taking the trigger out and
    // back changes the schema, after which every prepared statement is prepared again and
    // every cache of the store (the finder's, the search's, the conversation keys) starts
    // afresh, which costs more than a few rows' own index writes. A phone's live messages
    // come a few at a time.
    store::IndexBatchScope index(*this);
    const auto ups = std::count_if(events.begin(), events.end(),
                                   [](const sync::SyncEv& ev) { return std::holds_alternative<sync::SyncEv::Up>(ev.value); });
    if (ups >= kIndexBatchFrom) VELMO_TRY(index.begin());

    const std::string kind = sync::provider_kind(device);
    store::IngestUnit unit;
    unit.provider_kind = kind;
    std::vector<sync::EventOutcome> out;
    out.reserve(events.size());
    Touched touched;
    for (const auto& ev : events) {
        const auto* up = std::get_if<sync::SyncEv::Up>(&ev.value);
        Result<sync::EventOutcome> r = up ? apply_up(*this, device, unit, *up->msg, now, touched)
                                          : apply_del(*this, kind, std::get<sync::SyncEv::Del>(ev.value).r);
        if (!r) return std::move(r).error();  // the savepoint rolls everything back
        out.push_back(*r);
    }
    // Each conversation's summary once per batch, however many of its messages changed: what
    // refresh_thread would make of it, counting the unread messages again only where the
    // batch can have moved that count other than ingest did, and writing only what changed.
    // A conversation that only gained live messages already holds that summary.
    for (const auto& [t, settle] : touched)
        if (settle.needed) VELMO_TRY(store::settle_summary(*this, t, settle.recount));
    VELMO_TRY(index.finish());
    VELMO_TRY(sp->release());
    return out;
}

Result<std::string> Store::peer_setting(std::string_view device, std::string_view name) {
    auto v = get_setting(sync::peer_key(name, device));
    if (!v) return std::move(v).error();
    return v->value_or(std::string());
}

Status Store::set_peer_setting(std::string_view device, std::string_view name, std::string_view value) {
    return set_setting(sync::peer_key(name, device), value);
}

Result<bool> Store::legacy_epoch_present() {
    auto v = get_setting("sync_epoch");
    if (!v) return std::move(v).error();
    return v->has_value();
}

Status Store::reset_legacy_sync() {
    VELMO_TRY(db.exec(
        "DROP TRIGGER IF EXISTS sync_msg_ai;"
        "DROP TRIGGER IF EXISTS sync_msg_au;"
        "DROP TRIGGER IF EXISTS sync_msg_ad;"
        "DROP TRIGGER IF EXISTS sync_part_ai;"
        "DROP TRIGGER IF EXISTS sync_react_ai;"
        "DROP TRIGGER IF EXISTS sync_react_au;"
        "DROP TRIGGER IF EXISTS sync_react_ad;"));
    VELMO_TRY(db.exec("DELETE FROM sync_log"));
    return db.exec("DELETE FROM settings WHERE k='sync_epoch'");
}

}  // namespace velmo_core
