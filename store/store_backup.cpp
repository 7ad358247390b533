// The backup's reads of the store (store_backup.hpp).
#include "store/store_backup.hpp"

#include <fmt/format.h>

namespace velmo_core::store {

// Runs SELECTs over conversations, messages, parts, blocked addresses and fetched media, and hands
// the rows or counts back by value. Each call borrows the caller's Store and keeps no position
// between calls, so a backup can take the thread ids first and then ask for the messages of one
// thread at a time. An error while preparing or stepping is returned in place of a partial list.
Result<std::vector<int64_t>> thread_ids(Store& s) {
    auto st = s.db.prepare("SELECT id FROM threads ORDER BY id");
    if (!st) return std::move(st).error();
    std::vector<int64_t> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out.push_back(st->int64(0));
    }
}

Result<std::vector<MessageRow>> messages_of_thread(Store& s, int64_t thread_id) {
    // Formatted once, on the first call, so later calls hand cached() the same text. Messages with
    // equal ts fall back to id, which keeps their order repeatable.
    static const std::string sql =
        fmt::format("SELECT {} FROM messages WHERE thread_id=?1 ORDER BY ts ASC, id ASC", MSG_COLS);
    auto st = s.db.cached(sql);
    if (!st) return std::move(st).error();
    st->bind(1, thread_id);
    return collect_message_rows(*st);
}

Result<std::vector<PartRow>> all_parts(Store& s) {
    auto st = s.db.prepare("SELECT id,message_id,seq,mime,name,size,path,w,h FROM parts ORDER BY message_id, seq");
    if (!st) return std::move(st).error();
    std::vector<PartRow> out;
    for (;;) {
        auto row = next_part_row(*st);
        if (!row) return std::move(row).error();
        // Two layers: the Result holds an error, the optional inside it is empty once the rows
        // have run out.
        if (!row->has_value()) return out;
        out.push_back(std::move(**row));
    }
}

Result<std::vector<BlockedRow>> blocked_rows(Store& s) {
    auto st = s.db.prepare("SELECT address_norm,reason,added_ts FROM blocked ORDER BY added_ts DESC, address_norm");
    if (!st) return std::move(st).error();
    std::vector<BlockedRow> out;
    for (;;) {
        auto row = next_blocked_row(*st);
        if (!row) return std::move(row).error();
        if (!row->has_value()) return out;
        out.push_back(std::move(**row));
    }
}

Result<std::optional<int64_t>> duplicate_message_id(Store& s, std::string_view raw_sender, int64_t ts, int direction,
                                                   std::string_view body) {
    auto st = s.db.cached(
        "SELECT id FROM messages WHERE ts=?1 AND direction=?2 AND address_norm=?3 AND body=?4 ORDER BY id LIMIT 1");
    if (!st) return std::move(st).error();
    // The sender must go through the normal form with the store's cc, since address_norm is
    // compared exactly: with cc "61", "0412 345 678" becomes "+61412345678".
    st->bind(1, ts).bind(2, direction).bind(3, normalize_address(raw_sender, s.cc)).bind(4, body);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<int64_t>();
    return std::optional<int64_t>(st->int64(0));
}

Result<int64_t> part_count(Store& s, int64_t message_id) {
    auto st = s.db.cached("SELECT COUNT(*) FROM parts WHERE message_id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, message_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    return *row ? st->int64(0) : 0;
}

Result<FetchedMedia> fetched_media(Store& s) {
    // One attachment is at most 64 MiB, so the sum stays far inside the range.
    auto st = s.db.prepare("SELECT COUNT(*), COALESCE(SUM(total),0) FROM sync_media WHERE n>=0 AND state='done'");
    if (!st) return std::move(st).error();
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return FetchedMedia{};
    return FetchedMedia{st->int64(0), st->int64(1)};
}

// DISTINCT counts someone in several conversations once, and one listed conversation without a
// nickname is enough. GLOB is case-sensitive, which suffices because normalize_address lowercases
// senders with letters: "INFO" is stored as "info" and left out.
Result<int64_t> unnamed_people(Store& s) {
    auto st = s.db.prepare(
        "SELECT COUNT(DISTINCT tm.address_norm) FROM thread_members tm JOIN threads t ON t.id=tm.thread_id "
        "WHERE t.last_snippet<>'' AND t.nickname='' AND tm.address_norm<>'' AND tm.address_norm NOT GLOB '*[a-z]*' "
        "AND NOT EXISTS (SELECT 1 FROM sync_names n WHERE n.address_norm=tm.address_norm)");
    if (!st) return std::move(st).error();
    auto row = st->step();
    if (!row) return std::move(row).error();
    return *row ? st->int64(0) : 0;
}

}  // namespace velmo_core::store
