// The counts behind the statistics view.
#include "core/store.hpp"

namespace velmo_core {

// Fills one StoreStats by running a table of single-number SQL queries, each paired with the field
// its result goes into. Message and attachment figures leave out rows with a nonzero deleted_ts,
// which trashed counts instead, including those a rule marked with 1. The first error ends the
// run, so a caller gets the whole set or none.
Result<StoreStats> Store::stats() {
    // Ends in a complete WHERE clause, so it runs as it stands for messages, and each narrower
    // count appends a condition starting with " AND".
    static constexpr const char* kLive = "SELECT COUNT(*) FROM messages WHERE deleted_ts=0";
    // Ends in "AND ", so a condition must follow. The inner join leaves out parts whose message
    // row is gone.
    static constexpr const char* kLiveParts =
        "SELECT COUNT(*) FROM parts p JOIN messages m ON m.id=p.message_id WHERE m.deleted_ts=0 AND ";
    StoreStats s;
    // The pointers aim into s, which must stay in place until the loop has run. Sums, minimums and
    // maximums need COALESCE because SQL yields NULL for them over no rows, while COUNT yields 0.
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
        {&s.attachment_bytes,
         "SELECT COALESCE(SUM(p.size),0) FROM parts p JOIN messages m ON m.id=p.message_id WHERE m.deleted_ts=0 "
         "AND p.mime NOT LIKE 'text/%' AND p.mime NOT LIKE 'application/smil%'"},
        {&s.oldest_ts, "SELECT COALESCE(MIN(ts),0) FROM messages WHERE deleted_ts=0"},
        {&s.newest_ts, "SELECT COALESCE(MAX(ts),0) FROM messages WHERE deleted_ts=0"},
        {&s.blocked, "SELECT COUNT(*) FROM blocked"},
        {&s.contacts, "SELECT COUNT(DISTINCT address_norm) FROM thread_members"},
    };
    for (const auto& [field, sql] : queries) {
        auto v = db.query_int(sql);
        if (!v) return std::move(v).error();
        // An empty store does not end up here: an aggregate without GROUP BY returns one row even
        // over an empty table.
        if (!v->has_value()) return Error::text("query returned no rows");
        *field = **v;
    }
    return s;
}

}  // namespace velmo_core
