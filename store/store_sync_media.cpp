// Media fetch rows (sync_media) and read marks (sync_readq): two small queues the page
// fills and a phone's session carries out.
#include "store/store.hpp"

namespace velmo_core {

namespace {

// Reads by position: the statement must select state, info, path, total, got, reason in that
// order, as media_row does. Swapping total and got would still compile.
sync::MediaRow map_media_row(const sqlite::Stmt& st) {
    return {st.text(0), st.text(1), st.text(2), st.int64(3), st.int64(4), st.opt_text(5)};
}

}  // namespace

// Asking again for the same device, r and n is harmless: the upsert touches an existing row only
// when it has failed, and the caller gets the row as it now stands.
Result<sync::MediaRow> Store::request_media(std::string_view device, int64_t r, int64_t n, std::string_view info,
                                            std::string_view path, int64_t ts) {
    {
        // A new row waits; a failed one waits again (its info, path and total kept); any
        // other row stays as it is.
        auto st = db.prepare(
            "INSERT INTO sync_media(device,r,n,state,info,path,ts) VALUES(?1,?2,?3,'waiting',?4,?5,?6) "
            "ON CONFLICT(device,r,n) DO UPDATE SET state='waiting', reason=NULL, got=0, ts=?6 WHERE state='failed'");
        if (!st) return std::move(st).error();
        st->bind_all(device, r, n, info, path, ts);
        VELMO_TRY(st->run());
    }
    // Read back rather than built from the arguments, since on a conflict the stored info and path
    // win over the ones passed in.
    auto row = media_row(device, r, n);
    if (!row) return std::move(row).error();
    if (!row->has_value()) return Error::text("the media row vanished");
    return std::move(**row);
}

// Restarts the row whatever its state, where request_media revives only a failed one, and clears
// total as well. If no row matches, nothing changes and the call still succeeds.
Status Store::retry_media(std::string_view device, int64_t r, int64_t n, int64_t ts) {
    auto st = db.prepare(
        "UPDATE sync_media SET state='waiting', got=0, total=0, reason=NULL, ts=?4 "
        "WHERE device=?1 AND r=?2 AND n=?3");
    if (!st) return std::move(st).error();
    st->bind_all(device, r, n, ts);
    return st->run();
}

Result<std::optional<sync::MediaRow>> Store::media_row(std::string_view device, int64_t r, int64_t n) {
    auto st = db.cached("SELECT state,info,path,total,got,reason FROM sync_media WHERE device=?1 AND r=?2 AND n=?3");
    if (!st) return std::move(st).error();
    st->bind_all(device, r, n);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<sync::MediaRow>();
    return std::optional<sync::MediaRow>(map_media_row(*st));
}

Result<std::vector<sync::WaitingMedia>> Store::waiting_media(std::string_view device) {
    // The oldest requests come first, 20 at a time; later ones get their turn as earlier ones
    // leave the waiting state.
    auto st = db.cached("SELECT r,n,got FROM sync_media WHERE device=?1 AND state='waiting' ORDER BY ts LIMIT 20");
    if (!st) return std::move(st).error();
    st->bind(1, device);
    std::vector<sync::WaitingMedia> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out.push_back({st->int64(0), st->int64(1), st->int64(2)});
    }
}

// The reason is written on every call, so one from an earlier state doesn't linger. The got and
// total counts stay as they are.
Status Store::set_media_state(std::string_view device, int64_t r, int64_t n, std::string_view state,
                              std::optional<std::string_view> reason) {
    auto st = db.cached("UPDATE sync_media SET state=?4, reason=?5 WHERE device=?1 AND r=?2 AND n=?3");
    if (!st) return std::move(st).error();
    st->bind_all(device, r, n, state, reason);
    return st->run();
}

// Leaves the state alone, so a row can still be waiting with got above 0; waiting_media hands that
// count on.
Status Store::set_media_progress(std::string_view device, int64_t r, int64_t n, int64_t got, int64_t total) {
    auto st = db.cached("UPDATE sync_media SET got=?4, total=?5 WHERE device=?1 AND r=?2 AND n=?3");
    if (!st) return std::move(st).error();
    st->bind_all(device, r, n, got, total);
    return st->run();
}

// The info belongs to the row with n=-1, which this also completes. It doesn't create that row:
// without an earlier request the update matches nothing.
Status Store::set_media_info(std::string_view device, int64_t r, std::string_view info) {
    auto st = db.prepare("UPDATE sync_media SET state='done', info=?3, reason=NULL WHERE device=?1 AND r=?2 AND n=-1");
    if (!st) return std::move(st).error();
    st->bind_all(device, r, info);
    return st->run();
}

Result<int64_t> Store::mark_thread_read(std::string_view device, int64_t thread_id) {
    return mark_thread_read(std::vector<std::string>{std::string(device)}, thread_id);
}

// Returns how many unread messages were found for the given phones, not how many marks are new: a
// mark already queued is counted again.
Result<int64_t> Store::mark_thread_read(const std::vector<std::string>& devices, int64_t thread_id) {
    // The marks for the phones and the read flags here are one unit: a failure leaves the
    // conversation as it was, so the page can simply ask again.
    auto sp = sqlite::Savepoint::begin(db, "mark_thread_read");
    if (!sp) return std::move(sp).error();
    int64_t queued = 0;
    for (const auto& device : devices) {
        std::vector<int64_t> refs;
        {
            // Must run before the update below, because it finds the messages by read=0. Only
            // messages mirrored from this device match, so each phone gets marks for its own
            // references.
            auto st = db.prepare(
                "SELECT provider_id FROM messages WHERE thread_id=?1 AND direction=0 AND read=0 "
                "AND provider_kind=?2 AND provider_id IS NOT NULL");
            if (!st) return std::move(st).error();
            st->bind_all(thread_id, sync::provider_kind(device));
            for (;;) {
                auto row = st->step();
                if (!row) return std::move(row).error();
                if (!*row) break;
                refs.push_back(st->int64(0));
            }
        }
        for (int64_t ref : refs) {
            // A mark still waiting from before stays single.
            auto st = db.cached("INSERT OR IGNORE INTO sync_readq(device,ref) VALUES(?1,?2)");
            if (!st) return std::move(st).error();
            st->bind_all(device, ref);
            VELMO_TRY(st->run());
        }
        queued += static_cast<int64_t>(refs.size());
    }
    {
        // Covers every unread incoming message of the conversation, including those that belong to
        // none of the devices. With an empty device list the messages are still marked read here,
        // and 0 is returned.
        auto st = db.prepare("UPDATE messages SET read=1 WHERE thread_id=?1 AND direction=0 AND read=0");
        if (!st) return std::move(st).error();
        st->bind(1, thread_id);
        VELMO_TRY(st->run());
    }
    // A conversation the user marked unread by hand counts as read again once read.
    VELMO_TRY(clear_manual_unread(thread_id));
    // Comes after the flags and the manual mark are settled, so that the conversation's summary is
    // made from their final values.
    VELMO_TRY(refresh_thread(thread_id));
    VELMO_TRY(sp->release());
    return queued;
}

// Reading doesn't remove anything: the same marks, lowest reference first and at most 500, come
// back until clear_read_mark deletes them. With 600 queued, the last 100 appear only once earlier
// ones are cleared.
Result<std::vector<int64_t>> Store::read_marks(std::string_view device) {
    auto st = db.cached("SELECT ref FROM sync_readq WHERE device=?1 ORDER BY ref LIMIT ?2");
    if (!st) return std::move(st).error();
    st->bind_all(device, int64_t{500});
    std::vector<int64_t> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out.push_back(st->int64(0));
    }
}

// A reference no longer in the queue is no error, so clearing the same list twice works. The first
// failing delete ends the loop, leaving the remaining marks queued.
Status Store::clear_read_mark(std::string_view device, const std::vector<int64_t>& refs) {
    for (int64_t ref : refs) {
        auto st = db.cached("DELETE FROM sync_readq WHERE device=?1 AND ref=?2");
        if (!st) return std::move(st).error();
        st->bind_all(device, ref);
        VELMO_TRY(st->run());
    }
    return {};
}

}  // namespace velmo_core
