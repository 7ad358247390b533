// Phone actions (sync_acts): queued by the page, carried to a phone, resolved by its answer.
#include "store/store.hpp"

namespace velmo_core {

Result<std::string> Store::queue_act(std::string_view device, std::string_view kind, std::string_view args,
                                     int64_t ts) {
    auto count = db.query_int("SELECT COUNT(*) FROM sync_acts");
    if (!count) return std::move(count).error();
    const int64_t rows = count->value_or(0);
    auto st = db.prepare(
        "INSERT OR IGNORE INTO sync_acts(id,device,kind,args,state,ts) VALUES(?1,?2,?3,?4,'waiting',?5)");
    if (!st) return std::move(st).error();
    // The id comes from the time and the number of rows, and rows do go (a forgotten phone's
    // actions), so it may be taken already: then the next count's id. Distinct counts give
    // distinct ids at one time, so among rows + 1 of them one is free.
    for (int64_t n = rows; n <= 2 * rows; ++n) {
        std::string id = sync::act_id(ts, n);
        st->reset();
        st->bind_all(id, device, kind, args, ts);
        VELMO_TRY(st->run());
        if (db.changes() == 1) return id;
    }
    return Error::text("no free id for the phone action");
}

Result<std::vector<sync::ActStatus>> Store::list_acts(std::string_view device, int64_t limit) {
    auto st = db.cached("SELECT id,kind,state,reason FROM sync_acts WHERE device=?1 ORDER BY ts DESC LIMIT ?2");
    if (!st) return std::move(st).error();
    st->bind_all(device, limit);
    std::vector<sync::ActStatus> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out.push_back({st->text(0), st->text(1), st->text(2), st->opt_text(3)});
    }
}

Result<std::vector<sync::ActStatus>> Store::acts_by_id(const std::vector<std::string>& ids) {
    auto st = db.prepare("SELECT id,kind,state,reason FROM sync_acts WHERE id=?1");
    if (!st) return std::move(st).error();
    std::vector<sync::ActStatus> out;
    for (const auto& id : ids) {
        st->reset();
        st->bind(1, id);
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (*row) out.push_back({st->text(0), st->text(1), st->text(2), st->opt_text(3)});
    }
    return out;
}

Result<std::vector<sync::WaitingAct>> Store::waiting_acts(std::string_view device) {
    // Read on every receive tick of every live session: a cached statement.
    auto st = db.cached("SELECT id,kind,args FROM sync_acts WHERE device=?1 AND state='waiting' ORDER BY ts LIMIT 200");
    if (!st) return std::move(st).error();
    st->bind(1, device);
    std::vector<sync::WaitingAct> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out.push_back({st->text(0), st->text(1), st->text(2)});
    }
}

Status Store::resolve_act(std::string_view id, bool accepted, std::optional<std::string_view> reason) {
    auto st = db.prepare("UPDATE sync_acts SET state=?2, reason=?3 WHERE id=?1 AND state='waiting'");
    if (!st) return std::move(st).error();
    st->bind(1, id).bind(2, accepted ? "accepted" : "rejected").bind(3, reason);
    return st->run();
}

Status Store::resolve_phone_act(std::string_view device, std::string_view id, bool accepted,
                                std::optional<std::string_view> reason) {
    auto st = db.prepare("UPDATE sync_acts SET state=?3, reason=?4 WHERE id=?1 AND device=?2 AND state='waiting'");
    if (!st) return std::move(st).error();
    st->bind(1, id).bind(2, device).bind(3, accepted ? "accepted" : "rejected").bind(4, reason);
    return st->run();
}

}  // namespace velmo_core
