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

}  // namespace

Result<StoreStats> Store::stats() {
    static constexpr const char* kLive = "SELECT COUNT(*) FROM messages WHERE deleted_ts=0";
    static constexpr const char* kLiveParts =
        "SELECT COUNT(*) FROM parts p JOIN messages m ON m.id=p.message_id WHERE m.deleted_ts=0 AND ";
    StoreStats s;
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
        if (field == &s.attachment_bytes) {
            auto sum = attachment_bytes(db);
            if (!sum) return std::move(sum).error();
            *field = *sum;
            continue;
        }
        auto v = db.query_int(sql);
        if (!v) return std::move(v).error();
        if (!v->has_value()) return Error::text("query returned no rows");
        *field = **v;
    }
    return s;
}

}  // namespace velmo_core
