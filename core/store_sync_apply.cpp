// Batch apply: a phone's batch of message events written into the store as one unit,
// and the per-phone sync position settings.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/store.hpp"

namespace velmo_core {

namespace {

// A rule's trash marks a message deleted at time 1 (never a real time); the phone's own
// trash uses the batch's time, kept above that mark.
constexpr int64_t kRuleTrashMark = 1;

// The row an Up mirrors, as matched in its second step.
struct Matched {
    int64_t id = 0;
    int64_t thread_id = 0;
    std::string body;       // the row's body before the state copy
    bool fresh = false;     // stored by this event just now, without a provider yet
    bool is_new = false;
    bool blocked = false;   // stored just now from a blocked sender
};

// Body and thread of a message; none when the row does not exist.
Result<std::optional<std::pair<std::string, int64_t>>> body_and_thread(sqlite::Db& db, int64_t id) {
    auto st = db.cached("SELECT body,thread_id FROM messages WHERE id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<std::pair<std::string, int64_t>>();
    return std::optional<std::pair<std::string, int64_t>>(std::make_pair(st->text(0), st->int64(1)));
}

Result<std::optional<int64_t>> id_by_phone_ref(sqlite::Db& db, const std::string& kind, int64_t r) {
    auto st = db.cached("SELECT id FROM messages WHERE provider_kind=?1 AND provider_id=?2");
    if (!st) return std::move(st).error();
    st->bind(1, kind).bind(2, r);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<int64_t>();
    return std::optional<int64_t>(st->int64(0));
}

Status store_names(Store& s, const sync::SyncMsg& m) {
    for (const auto& [address, name] : m.names) {
        auto st = s.db.cached(
            "INSERT INTO sync_names(address_norm,name) VALUES(?1,?2) ON CONFLICT(address_norm) DO UPDATE SET name=?2");
        if (!st) return std::move(st).error();
        st->bind(1, store::normalize_address(address, s.cc)).bind(2, name);
        VELMO_TRY(st->run());
    }
    return {};
}

// The local row of the phone message m: found by its phone reference, else taken over from
// the command it carries out, else stored new through ingest.
Result<Matched> match_message(Store& s, std::string_view device, const std::string& kind, const sync::SyncMsg& m) {
    auto found = id_by_phone_ref(s.db, kind, m.r);
    if (!found) return std::move(found).error();
    if (found->has_value()) {
        auto row = body_and_thread(s.db, **found);
        if (!row) return std::move(row).error();
        if (!row->has_value()) return Error::text("query returned no rows");
        return Matched{**found, (*row)->second, std::move((*row)->first), false, false};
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
            auto row = body_and_thread(s.db, *queued);
            if (!row) return std::move(row).error();
            if (row->has_value()) {
                VELMO_TRY(s.set_message_provider(*queued, kind, m.r));
                auto st = s.db.cached("UPDATE sync_commands SET state='accepted' WHERE id=?1 AND state='waiting'");
                if (!st) return std::move(st).error();
                st->bind(1, *m.cmd);
                VELMO_TRY(st->run());
                return Matched{*queued, (*row)->second, std::move((*row)->first), false, false};
            }
        }
    }

    NewMessage nm;
    nm.addresses = m.addrs;
    nm.body = m.body;
    nm.status = m.st;
    nm.ts = m.ts;
    nm.sub_id = m.sub;
    nm.parts = 1;
    nm.outgoing = m.out;
    nm.read = m.read ? 1 : 0;
    auto outcome = s.insert_message(nm, fmt::format("{}:{}", device, m.r));
    if (!outcome) return std::move(outcome).error();
    if (outcome->duplicate) {
        // An equal message already stored becomes this phone message's mirror.
        VELMO_TRY(s.set_message_provider(outcome->message_id, kind, m.r));
        auto row = body_and_thread(s.db, outcome->message_id);
        if (!row) return std::move(row).error();
        if (!row->has_value()) return Error::text("query returned no rows");
        return Matched{outcome->message_id, (*row)->second, std::move((*row)->first), false, false};
    }
    // A row just stored holds exactly m's body in its thread; its provider is written
    // together with the state copy below.
    return Matched{outcome->message_id, outcome->thread_id, m.body, true, true, outcome->blocked};
}

// Copies the phone's state onto the row (and, for a fresh row, its phone reference).
Status copy_state(Store& s, const std::string& kind, const sync::SyncMsg& m, const Matched& row, int64_t now) {
    // deleted_ts: the phone's trash sets the batch time; otherwise the row leaves the
    // trash, unless a user rule put it there (its mark survives the phone's state).
    static constexpr std::string_view kSet =
        "status=?2, fail_reason=?3, read=(read OR ?4), starred=?5, "
        "deleted_ts=CASE WHEN ?6>0 THEN ?6 WHEN deleted_ts=1 THEN 1 ELSE 0 END, channel=?7, body=?8, "
        "parts=CASE WHEN ?9>0 THEN ?9+1 ELSE parts END";
    static const std::string kUpdate = fmt::format("UPDATE messages SET {} WHERE id=?1", kSet);
    static const std::string kUpdateFresh =
        fmt::format("UPDATE messages SET {}, provider_kind=?10, provider_id=?11 WHERE id=?1", kSet);

    // A row ingest stored just now already holds the phone's status, read flag and body,
    // and the defaults for the rest; when the phone's state adds nothing, only its
    // reference is written.
    if (row.fresh && !m.why && !m.star && !m.trash && m.ch == "sms" && m.att == 0) {
        auto st = s.db.cached("UPDATE messages SET provider_kind=?2, provider_id=?3 WHERE id=?1");
        if (!st) return std::move(st).error();
        st->bind(1, row.id).bind(2, kind).bind(3, m.r);
        return st->run();
    }
    int64_t trashed = m.trash ? std::max(now, kRuleTrashMark + 1) : 0;
    auto st = s.db.cached(row.fresh ? kUpdateFresh : kUpdate);
    if (!st) return std::move(st).error();
    st->bind(1, row.id)
        .bind(2, m.st)
        .bind(3, m.why)
        .bind(4, m.read)
        .bind(5, m.star)
        .bind(6, trashed)
        .bind(7, m.ch)
        .bind(8, m.body)
        .bind(9, static_cast<int64_t>(m.att));
    if (row.fresh) st->bind(10, kind).bind(11, m.r);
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

Result<sync::EventOutcome> apply_up(Store& s, std::string_view device, const std::string& kind,
                                    const sync::SyncMsg& m, int64_t now, std::set<int64_t>& touched) {
    VELMO_TRY(store_names(s, m));
    auto row = match_message(s, device, kind, m);
    if (!row) return std::move(row).error();
    VELMO_TRY(copy_state(s, kind, m, *row, now));
    if (row->body != m.body) VELMO_TRY(s.reindex_message_body(row->id, row->body, m.body));
    VELMO_TRY(copy_plus(s, m, *row));
    touched.insert(row->thread_id);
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

    const std::string kind = sync::provider_kind(device);
    std::vector<sync::EventOutcome> out;
    out.reserve(events.size());
    std::set<int64_t> touched;
    for (const auto& ev : events) {
        const auto* up = std::get_if<sync::SyncEv::Up>(&ev.value);
        Result<sync::EventOutcome> r = up ? apply_up(*this, device, kind, *up->msg, now, touched)
                                          : apply_del(*this, kind, std::get<sync::SyncEv::Del>(ev.value).r);
        if (!r) return std::move(r).error();  // the savepoint rolls everything back
        out.push_back(*r);
    }
    // Each conversation's summary once per batch, however many of its messages changed.
    for (int64_t t : touched) VELMO_TRY(refresh_thread(t));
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
