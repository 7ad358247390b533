// The counts behind the statistics view.
#include <cstdint>

#include "store/store.hpp"

namespace velmo_core {

namespace {

// The sizes of live messages' parts other than text and presentation parts, summed without
// overflow: the sizes come from outside, and a sum past the range stops at its end.
Result<int64_t> attachment_bytes(sqlite::Db& db) {
    auto st = db.prepare(
        "SELECT p.size FROM parts p JOIN messages m ON m.id=p.message_id WHERE m.deleted_ts=0 "
        "AND p.mime NOT LIKE 'text/%' AND p.mime NOT LIKE 'application/smil%'");
    if (!st) return std::move(st).error();
    int64_t sum = 0;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return sum;
        int64_t size = st->int64(0);
        if (__builtin_add_overflow(sum, size, &sum)) sum = size > 0 ? INT64_MAX : INT64_MIN;
    }
}

// The single value of a query's single row.
Result<int64_t> single_count(sqlite::Db& db, const std::string& sql) {
    auto v = db.query_int(sql);
    if (!v) return std::move(v).error();
    if (!v->has_value()) return Error::text("query returned no rows");
    return **v;
}

// Runs every count in turn into `s`. With `keep_going`, a failing count stays 0 and the
// others are still made; without, the first failure ends the gathering with its error.
Status gather(sqlite::Db& db, StoreStats& s, bool keep_going) {
    static constexpr const char* kLive = "SELECT COUNT(*) FROM messages WHERE deleted_ts=0";
    static constexpr const char* kLiveParts =
        "SELECT COUNT(*) FROM parts p JOIN messages m ON m.id=p.message_id WHERE m.deleted_ts=0 AND ";
    const std::pair<int64_t*, std::string> queries[] = {
        {&s.threads, "SELECT COUNT(*) FROM threads WHERE last_snippet<>''"},
        {&s.group_threads,
         "SELECT COUNT(*) FROM threads t WHERE last_snippet<>'' AND "
         "(SELECT COUNT(*) FROM thread_members m WHERE m.thread_id=t.id)>=2"},
        {&s.archived_threads, "SELECT COUNT(*) FROM threads WHERE last_snippet<>'' AND archived=1"},
        {&s.hidden_threads, "SELECT COUNT(*) FROM threads WHERE last_snippet<>'' AND hidden=1"},
        {&s.messages, kLive},
        {&s.sms_messages, std::string(kLive) + " AND channel='sms'"},
        {&s.other_messages, std::string(kLive) + " AND channel<>'sms'"},
        {&s.received, std::string(kLive) + " AND direction=0"},
        {&s.sent, std::string(kLive) + " AND direction=1"},
        {&s.unread, std::string(kLive) + " AND direction=0 AND read=0"},
        {&s.starred, std::string(kLive) + " AND starred=1"},
        {&s.failed, std::string(kLive) + " AND status IN ('failed','download_failed')"},
        {&s.trashed, "SELECT COUNT(*) FROM messages WHERE deleted_ts>0"},
        {&s.images, std::string(kLiveParts) + "p.mime LIKE 'image/%'"},
        {&s.videos, std::string(kLiveParts) + "p.mime LIKE 'video/%'"},
        {&s.audio, std::string(kLiveParts) + "p.mime LIKE 'audio/%'"},
        {&s.other_files,
         std::string(kLiveParts) +
             "p.mime NOT LIKE 'image/%' AND p.mime NOT LIKE 'video/%' AND p.mime NOT LIKE 'audio/%' "
             "AND p.mime NOT LIKE 'text/%' AND p.mime NOT LIKE 'application/smil%'"},
        {&s.attachment_bytes, ""},  // summed below
        {&s.oldest_ts, "SELECT COALESCE(MIN(ts),0) FROM messages WHERE deleted_ts=0"},
        {&s.newest_ts, "SELECT COALESCE(MAX(ts),0) FROM messages WHERE deleted_ts=0"},
        {&s.blocked, "SELECT COUNT(*) FROM blocked"},
        {&s.contacts, "SELECT COUNT(DISTINCT address_norm) FROM thread_members"},
    };
    for (const auto& [field, sql] : queries) {
        auto v = field == &s.attachment_bytes ? attachment_bytes(db) : single_count(db, sql);
        if (v) {
            *field = *v;
        } else if (!keep_going) {
            return std::move(v).error();
        }
    }
    return {};
}

}  // namespace

Result<StoreStats> Store::stats() {
    StoreStats s;
    if (auto st = gather(db, s, false); !st) return std::move(st).error();
    return s;
}

StoreStats Store::stats_or_zero() {
    StoreStats s;
    (void)gather(db, s, true);
    return s;
}

}  // namespace velmo_core
