// The hot-path statements of the store.
#include "store/store_hot.hpp"

namespace velmo_core::store {

namespace {

constexpr const char* kSql[static_cast<std::size_t>(Hot::kCount)] = {
    // kConversationLookup: whether the sender ?1 is blocked, the conversation the address ?2
    // was moved to, and the conversation of the key ?3 (a NULL binding finds nothing).
    "SELECT (SELECT 1 FROM blocked WHERE address_norm=?1), (SELECT thread_id FROM thread_alias WHERE "
    "address_norm=?2), (SELECT id FROM threads WHERE key=?3)",
    // kDedupeFind
    "SELECT id,thread_id FROM messages WHERE dedupe_hash=?1",
    // kThreadInsert
    "INSERT INTO threads(key,title,created_ts,last_ts) VALUES(?1,?2,?3,?3)",
    // kMemberInsert
    "INSERT OR IGNORE INTO thread_members(thread_id,address_norm,address_raw) VALUES(?1,?2,?3)",
    // kMessageInsert: nothing when an equal message is stored (the caller then finds it).
    "INSERT INTO messages(thread_id,provider_id,direction,status,address_norm,body,ts,read,sub_id,parts,dedupe_hash)\n"
    "             VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT(dedupe_hash) DO NOTHING",
    // kMessageInsertWithKind
    "INSERT INTO messages(thread_id,provider_id,direction,status,address_norm,body,ts,read,sub_id,parts,dedupe_hash,"
    "provider_kind) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) ON CONFLICT(dedupe_hash) DO NOTHING",
    // kAutoUnarchiveSetting
    "SELECT v FROM settings WHERE k='auto_unarchive'",
    // kIncomingUpdate: the unarchive (when ?5 is 1), the category and the summary of an
    // incoming message in one write of the conversation row and its indexes. The summary is
    // what refresh_thread makes of it when it was that before: an empty snippet is a
    // conversation without a live message, whose last time the new message sets.
    "UPDATE threads SET archived=CASE WHEN ?5 THEN 0 ELSE archived END, category=?6, "
    "last_snippet=CASE WHEN ?2>=last_ts OR last_snippet='' THEN ?3 ELSE last_snippet END, "
    "last_ts=CASE WHEN last_snippet='' THEN ?2 ELSE MAX(last_ts,?2) END, unread=unread+?4 WHERE id=?1",
    // kSummaryUpdate: the same summary for an outgoing message.
    "UPDATE threads SET last_snippet=CASE WHEN ?2>=last_ts OR last_snippet='' THEN ?3 ELSE last_snippet END, "
    "last_ts=CASE WHEN last_snippet='' THEN ?2 ELSE MAX(last_ts,?2) END, unread=unread+?4 WHERE id=?1",
    // kLinkSetting
    "SELECT v FROM settings WHERE k='link_group_replies'",
    // kGroupCandidates: the groups of the sender ?1, when the conversation ?2 is one-to-one.
    "SELECT t.id, (SELECT MAX(m.ts) FROM messages m WHERE m.thread_id=t.id AND m.direction=1 AND m.deleted_ts=0)\n"
    "         FROM threads t JOIN thread_members tm ON tm.thread_id=t.id AND tm.address_norm=?1\n"
    "         WHERE (SELECT COUNT(*) FROM thread_members WHERE thread_id=?2)=1\n"
    "         AND (SELECT COUNT(*) FROM thread_members x WHERE x.thread_id=t.id)>=2",
    // kOneToOneLastOut
    "SELECT MAX(ts) FROM messages WHERE thread_id=?1 AND direction=1 AND deleted_ts=0 AND id<>?2",
    // kGroupLinkInsert
    "INSERT OR IGNORE INTO group_links(message_id,group_thread) VALUES(?1,?2)",
    // kRulesLoad
    "SELECT id,field,op,value,action,enabled FROM rules ORDER BY id",
    // kRefreshUnread
    "UPDATE threads SET unread=(SELECT COUNT(*) FROM messages WHERE thread_id=?1 AND direction=0 AND read=0 "
    "AND deleted_ts=0)+manual_unread WHERE id=?1",
    // kRefreshNewest
    "SELECT id,ts,body FROM messages WHERE thread_id=?1 AND deleted_ts=0 ORDER BY ts DESC,id DESC LIMIT 1",
    // kRefreshEmpty
    "UPDATE threads SET last_snippet='' WHERE id=?1",
    // kRefreshPartWord
    "SELECT CASE WHEN mime LIKE 'image/%' THEN 'Photo' WHEN mime LIKE 'video/%' THEN 'Video' "
    "WHEN mime LIKE 'audio/%' THEN 'Audio' ELSE 'Attachment' END FROM parts WHERE message_id=?1 ORDER BY seq LIMIT 1",
    // kRefreshSet
    "UPDATE threads SET last_ts=?2,last_snippet=?3 WHERE id=?1",
    // kSummaryRead
    "SELECT unread,last_ts,last_snippet,manual_unread FROM threads WHERE id=?1",
    // kUnreadCount
    "SELECT COUNT(*) FROM messages WHERE thread_id=?1 AND direction=0 AND read=0 AND deleted_ts=0",
    // kSummarySet
    "UPDATE threads SET unread=?2,last_ts=?3,last_snippet=?4 WHERE id=?1",
};

}  // namespace

Result<sqlite::Stmt> hot(Store& s, Hot which) { return s.db.pinned(kSql[static_cast<std::size_t>(which)]); }

}  // namespace velmo_core::store
