// Linked phones (sync_peers).
#include <fmt/format.h>

#include "store/store.hpp"

namespace velmo_core {

namespace {

// Columns are read by position, so the order here must match sync::PEER_COLS; a column added in
// the middle of that list would shift each field after it.
sync::SyncPeer map_peer(const sqlite::Stmt& st) {
    sync::SyncPeer p;
    p.device = st.text(0);
    p.name = st.text(1);
    p.public_key = st.text(2);
    p.added_ts = st.int64(3);
    p.last_seen = st.int64(4);
    p.acked = st.int64(5);
    p.paused = st.int64(6) != 0;
    p.can_send = st.int64(7) != 0;
    return p;
}

}  // namespace

// Phones come in the order they were added. remove_peer also relies on this list being empty to
// tell that the last phone is gone.
Result<std::vector<sync::SyncPeer>> Store::list_peers() {
    auto st = db.cached(fmt::format("SELECT {} FROM sync_peers ORDER BY added_ts", sync::PEER_COLS));
    if (!st) return std::move(st).error();
    std::vector<sync::SyncPeer> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out.push_back(map_peer(*st));
    }
}

// A key that no phone has gives an empty optional, not an error.
Result<std::optional<sync::SyncPeer>> Store::peer_by_key(std::string_view public_key) {
    auto st = db.cached(fmt::format("SELECT {} FROM sync_peers WHERE public_key=?1", sync::PEER_COLS));
    if (!st) return std::move(st).error();
    st->bind(1, public_key);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<sync::SyncPeer>();
    return std::optional<sync::SyncPeer>(map_peer(*st));
}

// A new phone gets ts as both added_ts and last_seen, since ?4 is used twice. For a device already
// listed only the name and key change, so it keeps its times, its psk and its place in list_peers.
Status Store::save_peer(std::string_view device, std::string_view name, std::string_view public_key, int64_t ts) {
    auto st = db.prepare(
        "INSERT INTO sync_peers(device,name,public_key,added_ts,last_seen) VALUES(?1,?2,?3,?4,?4) "
        "ON CONFLICT(device) DO UPDATE SET name=?2, public_key=?3");
    if (!st) return std::move(st).error();
    st->bind_all(device, name, public_key, ts);
    return st->run();
}

// An unknown device and one whose stored psk is empty give the same empty optional, so callers
// cannot tell the two apart.
Result<std::optional<std::string>> Store::peer_psk(std::string_view device) {
    auto st = db.cached("SELECT psk FROM sync_peers WHERE device=?1");
    if (!st) return std::move(st).error();
    st->bind(1, device);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<std::string>();
    std::string psk = st->text(0);
    if (psk.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(psk));
}

// This only updates: for a device with no row it changes nothing and still succeeds, so save_peer
// has to come first.
Status Store::set_peer_psk(std::string_view device, std::string_view psk) {
    auto st = db.prepare("UPDATE sync_peers SET psk=?2 WHERE device=?1");
    if (!st) return std::move(st).error();
    st->bind_all(device, psk);
    return st->run();
}

Status Store::touch_peer(std::string_view device, int64_t ts) {
    auto st = db.cached("UPDATE sync_peers SET last_seen=?2 WHERE device=?1");
    if (!st) return std::move(st).error();
    st->bind_all(device, ts);
    return st->run();
}

// Opens no savepoint of its own, so its deletions are one unit only inside a caller's, as when
// begin_run calls it within secure_step.
Status Store::remove_peer(std::string_view device) {
    {
        auto st = db.prepare("DELETE FROM sync_peers WHERE device=?1");
        if (!st) return std::move(st).error();
        st->bind(1, device);
        VELMO_TRY(st->run());
    }
    {
        // Finished commands go; waiting ones stay for the outbox, and those of a send still
        // here say which phone its conversation (begun here, not copied back) belongs to.
        auto st = db.prepare(
            "DELETE FROM sync_commands WHERE device=?1 AND state IN ('accepted','rejected','cancelled') "
            "AND message_id IS NULL");
        if (!st) return std::move(st).error();
        st->bind(1, device);
        VELMO_TRY(st->run());
    }
    // These settings are stored per phone under keys built by sync::peer_key, so other phones'
    // rows stay.
    for (const char* name : {"snap", "log", "epoch"}) {
        auto st = db.prepare("DELETE FROM settings WHERE k=?1");
        if (!st) return std::move(st).error();
        st->bind(1, sync::peer_key(name, device));
        VELMO_TRY(st->run());
    }
    // Read after the phone's own row is deleted, so an empty list means it was the last one. Only
    // then is the legacy sync state looked for and reset; while another phone is linked it is left
    // alone.
    auto left = list_peers();
    if (!left) return std::move(left).error();
    if (!left->empty()) return {};
    auto legacy = legacy_epoch_present();
    if (!legacy) return std::move(legacy).error();
    if (*legacy) return reset_legacy_sync();
    return {};
}

}  // namespace velmo_core
