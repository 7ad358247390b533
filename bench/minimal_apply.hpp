// An independent minimal apply of a phone's batch, written from the store's schema alone: the
// floor the schema sets for batch apply. One transaction per batch, statements prepared once,
// no caches or notes; it writes the rows the batch asks for and reads only what it needs to
// find them: a message by its phone reference, a conversation by its key.
//
// It covers what the benchmarks' batches hold: "Up" events (new or already stored messages)
// and deletions, on a store without blocked senders, rules, merged addresses, group
// conversations or Plus data; what batch apply does for those is its own extra.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_store.hpp"
#include "core/text.hpp"
#include "store/store.hpp"
#include "store/store_index_batch.hpp"

namespace velmo_bench {

// Writes one phone batch into the message store in a single transaction, with statements prepared
// once and used again for each event. Each event first looks for its message by phone reference,
// and then inserts, updates or deletes that row. Effects on conversations are only noted along the
// way: gains from new rows in news_, conversations to be recomputed in refresh_. After the last
// event the new rows are indexed, the noted gains are added, and the recomputations run last so
// that their absolute values win.
class MinimalApply {
public:
    // Statements are prepared against s, which is held by reference, so the store and its tables
    // must exist first and outlive this object.
    MinimalApply(velmo_core::Store& s, std::string device)
        : s_(s), device_(std::move(device)), kind_(velmo_core::sync::provider_kind(device_)) {
        find_ref_ = prep("SELECT id,thread_id,body,direction,read,deleted_ts FROM messages "
                         "WHERE provider_kind=?1 AND provider_id=?2");
        thread_ = prep("SELECT id FROM threads WHERE key=?1");
        // The first message's time goes into both created_ts and last_ts, so the summary update
        // later meets a last_ts equal to that message's time.
        thread_new_ = prep("INSERT INTO threads(key,title,created_ts,last_ts) VALUES(?1,?2,?3,?3)");
        member_ = prep("INSERT OR IGNORE INTO thread_members(thread_id,address_norm,address_raw) VALUES(?1,?2,?3)");
        insert_ = prep(
            "INSERT INTO messages(thread_id,provider_kind,provider_id,direction,status,fail_reason,address_norm,body,"
            "ts,read,sub_id,channel,parts,dedupe_hash,starred,deleted_ts) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16) ON CONFLICT DO NOTHING");
        // Moves the stored row to this phone's reference and hands back its old thread and body.
        // SQLite makes all the changes of a RETURNING statement in the first step, so one step and
        // a reset are enough.
        duplicate_ = prep("UPDATE messages SET provider_kind=?2, provider_id=?3 WHERE dedupe_hash=?1 "
                          "RETURNING id,thread_id,body,direction,read,deleted_ts");
        // Read only ever goes from 0 to 1. A positive ?6 sets deleted_ts; with ?6 at 0, a stored 1
        // stays 1 and any other value returns to 0. With ?9 at 2 parts becomes 3, while 0 leaves
        // it alone.
        state_ = prep(
            "UPDATE messages SET status=?2, fail_reason=?3, read=(read OR ?4), starred=?5, "
            "deleted_ts=CASE WHEN ?6>0 THEN ?6 WHEN deleted_ts=1 THEN 1 ELSE 0 END, channel=?7, body=?8, "
            "parts=CASE WHEN ?9>0 THEN ?9+1 ELSE parts END WHERE id=?1");
        // This is the FTS5 delete command: it must be given the very text that was indexed, or the
        // old words stay behind in the index.
        unindex_ = prep("INSERT INTO fts_messages(fts_messages,rowid,body) VALUES('delete',?1,?2)");
        reindex_ = prep("INSERT INTO fts_messages(rowid,body) VALUES(?1,?2)");
        index_ = prep("INSERT INTO fts_messages(rowid,body) SELECT id,body FROM messages WHERE id>=?1 ORDER BY id");
        remove_ = prep("DELETE FROM messages WHERE id=?1 RETURNING thread_id");
        name_ = prep("INSERT INTO sync_names(address_norm,name) VALUES(?1,?2) "
                     "ON CONFLICT(address_norm) DO UPDATE SET name=?2");
        // The right-hand sides all see the row as it was, so the snippet is compared with the old
        // last_ts. With last_ts 100, a message at 90 changes neither, and one at 120 replaces
        // both. Equality must count too, or a conversation just made would never get its first
        // snippet. A null ?5 keeps the category.
        summary_ = prep(
            "UPDATE threads SET last_snippet=CASE WHEN ?2>=last_ts THEN ?3 ELSE last_snippet END, "
            "last_ts=MAX(last_ts,?2), unread=unread+?4, category=COALESCE(?5,category), "
            "archived=CASE WHEN ?6 THEN 0 ELSE archived END WHERE id=?1");
        // Sets the count outright instead of adding to it, so it may be repeated and also corrects
        // whatever the summary added before.
        recount_ = prep(
            "UPDATE threads SET unread=manual_unread+(SELECT COUNT(*) FROM messages WHERE thread_id=?1 AND "
            "direction=0 AND read=0 AND deleted_ts=0) WHERE id=?1");
        // Equal times go to the higher id, in line with up_event, where the later of two equal new
        // messages gives the snippet.
        newest_ = prep("SELECT id,ts,body FROM messages WHERE thread_id=?1 AND deleted_ts=0 ORDER BY ts DESC,id DESC "
                       "LIMIT 1");
        part_word_ = prep(
            "SELECT CASE WHEN mime LIKE 'image/%' THEN 'Photo' WHEN mime LIKE 'video/%' THEN 'Video' "
            "WHEN mime LIKE 'audio/%' THEN 'Audio' ELSE 'Attachment' END FROM parts WHERE message_id=?1 "
            "ORDER BY seq LIMIT 1");
        last_set_ = prep("UPDATE threads SET last_ts=?2,last_snippet=?3 WHERE id=?1");
        last_empty_ = prep("UPDATE threads SET last_snippet='' WHERE id=?1");
        unarchive_ = prep("SELECT v FROM settings WHERE k='auto_unarchive'");
        max_id_ = prep("SELECT COALESCE(MAX(id),0) FROM messages");
    }

    void apply(const std::vector<velmo_core::sync::SyncEv>& batch, int64_t now) {
        namespace vsync = velmo_core::sync;
        ok(s_.db.exec("BEGIN"));
        // The insert trigger indexes row by row; the batch's rows go in with one insert at the
        // end instead, and the trigger comes back in the same transaction.
        ok(s_.db.exec("DROP TRIGGER messages_ai"));
        // Ids from here up belong to rows of this batch that are not in the index yet;
        // update_stored and delete_event decide by this border.
        first_new_ = next_id();
        unarchive_on_ = true;
        // A missing setting counts as on; only a stored "0" turns it off.
        if (step(unarchive_)) unarchive_on_ = unarchive_.text(0) != "0";
        unarchive_.reset();
        news_.clear();
        refresh_.clear();
        for (const auto& ev : batch) {
            if (const auto* up = std::get_if<vsync::SyncEv::Up>(&ev.value)) {
                up_event(*up->msg, now);
            } else {
                delete_event(std::get<vsync::SyncEv::Del>(ev.value).r);
            }
        }
        // Must come after the last event, so that rows go in with their final body. Putting the
        // trigger back does not index rows that are already there.
        index_new();
        // One update per conversation, however many new messages it received.
        for (const auto& [t, n] : news_) {
            summary_.bind(1, t).bind(2, n.ts).bind(3, n.snippet).bind(4, n.unread).bind(5, n.category).bind(6, n.unarchive);
            run(summary_);
        }
        // Runs after the summaries because it replaces their sums. A new unread message that is
        // trashed adds 1 above, and the recount here drops it again.
        for (int64_t t : refresh_) refresh(t);
        ok(s_.db.exec(std::string(velmo_core::store::kIndexInsertTrigger)));
        ok(s_.db.exec("COMMIT"));
    }

private:
    // What a batch's new messages change in their conversation's row.
    struct News {
        int64_t ts = 0;
        std::string snippet;
        int64_t unread = 0;
        // Stays empty when the new messages are all outgoing, which keeps the stored category.
        // Otherwise the last incoming one in batch order decides.
        std::optional<std::string> category;
        bool unarchive = false;
    };

    static void ok(const velmo_core::Status& st) { check(st); }
    velmo_core::sqlite::Stmt prep(const char* sql) {
        auto st = s_.db.prepare(sql);
        if (!st) check(velmo_core::Status(st.error()));
        return std::move(*st);
    }
    // True means a row is ready. The caller reads its columns and then resets the statement, since
    // SQLite refuses new bindings on one still in progress.
    static bool step(velmo_core::sqlite::Stmt& st) {
        auto row = st.step();
        if (!row) check(velmo_core::Status(row.error()));
        return *row;
    }
    static void run(velmo_core::sqlite::Stmt& st) {
        ok(st.run());
        st.reset();
    }
    // An aggregate gives a row even for an empty table, where COALESCE makes the result 1.
    int64_t next_id() {
        step(max_id_);
        const int64_t id = max_id_.int64(0) + 1;
        max_id_.reset();
        return id;
    }
    void index_new() {
        index_.bind(1, first_new_);
        run(index_);
    }

    // The conversation of the addresses, made when it does not exist.
    int64_t conversation(const velmo_core::sync::SyncMsg& m, const std::vector<std::string>& norms, int64_t ts) {
        // The key is independent of order and repeats: "b", "a", "b" gives "a,b", so the same set
        // of people finds the same conversation.
        std::vector<std::string> sorted = norms;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        std::string key;
        for (const auto& n : sorted) key += (key.empty() ? "" : ",") + n;
        thread_.bind(1, key);
        if (step(thread_)) {
            const int64_t id = thread_.int64(0);
            thread_.reset();
            return id;
        }
        thread_.reset();
        std::string title;
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < norms.size(); ++i) {
            // Title and members keep the phone's order and its raw spelling, with the first
            // spelling of each normalized address: "b", "a", "b" above gives the title "b, a".
            if (std::any_of(kept.begin(), kept.end(), [&](std::size_t k) { return norms[k] == norms[i]; })) continue;
            title += (title.empty() ? "" : ", ") + m.addrs[i];
            kept.push_back(i);
        }
        thread_new_.bind(1, key).bind(2, title).bind(3, ts);
        run(thread_new_);
        const int64_t id = s_.db.last_insert_rowid();
        for (std::size_t k : kept) {
            member_.bind(1, id).bind(2, norms[k]).bind(3, m.addrs[k]);
            run(member_);
        }
        return id;
    }

    void up_event(const velmo_core::sync::SyncMsg& m, int64_t now) {
        for (const auto& [address, name] : m.names) {
            name_.bind(1, velmo_core::store::normalize_address(address, s_.cc)).bind(2, name);
            run(name_);
        }
        // The reference is tried first, so a message sent again updates its row and never reaches
        // the insert. The body is copied out before the reset, which ends access to the row.
        find_ref_.bind(1, kind_).bind(2, m.r);
        if (step(find_ref_)) {
            const int64_t id = find_ref_.int64(0), thread = find_ref_.int64(1);
            const std::string body = find_ref_.text(2);
            find_ref_.reset();
            update_stored(m, id, thread, body, now);
            return;
        }
        find_ref_.reset();

        std::vector<std::string> norms;
        for (const auto& a : m.addrs) norms.push_back(velmo_core::store::normalize_address(a, s_.cc));
        // The first address stands as the sender, for outgoing messages too.
        const std::string sender = norms.empty() ? std::string() : norms.front();
        const int64_t hash = velmo_core::store::dedupe_hash(sender, m.ts, m.body, m.out, fmt::format("{}:{}", device_, m.r));
        const int64_t thread = conversation(m, norms, m.ts);
        // At least 2, because state_ treats a stored 1 specially and a small clock value must not
        // be taken for it.
        const int64_t trashed = m.trash ? std::max<int64_t>(now, 2) : 0;
        insert_.bind(1, thread)
            .bind(2, kind_)
            .bind(3, m.r)
            .bind(4, m.out)
            .bind(5, m.st)
            .bind(6, m.why)
            .bind(7, sender)
            .bind(8, m.body)
            .bind(9, m.ts)
            .bind(10, m.read)
            .bind(11, int64_t{m.sub})
            .bind(12, m.ch)
            .bind(13, m.att > 0 ? int64_t{m.att} + 1 : int64_t{1})
            .bind(14, hash)
            .bind(15, m.star)
            .bind(16, trashed);
        run(insert_);
        // The count has to be read straight after the insert, before another statement changes it.
        // Zero means a conflict, and the code expects it to be on dedupe_hash: finding no such row
        // aborts.
        if (s_.db.changes() == 0) {
            // An equal message already stored becomes this phone message's mirror.
            duplicate_.bind(1, hash).bind(2, kind_).bind(3, m.r);
            if (!step(duplicate_)) std::abort();
            const int64_t id = duplicate_.int64(0), t = duplicate_.int64(1);
            const std::string body = duplicate_.text(2);
            duplicate_.reset();
            update_stored(m, id, t, body, now);
            return;
        }
        News& n = news_[thread];
        if (trashed) refresh_.push_back(thread);  // out of the summary: made again at the end
        else if (m.ts >= n.ts) n.ts = m.ts, n.snippet = velmo_core::store::snippet(m.body);
        if (!m.out) {
            // A read message adds nothing, and only an unread incoming one can bring the
            // conversation out of the archive.
            n.unread += m.read ? 0 : 1;
            n.category = std::string(velmo_core::text::kCategoryWords[static_cast<std::size_t>(
                velmo_core::text::classify(sender, m.body))]);
            n.unarchive = n.unarchive || (!m.read && unarchive_on_);
        }
    }

    // A stored message takes the phone's state; its conversation is made again at the end.
    void update_stored(const velmo_core::sync::SyncMsg& m, int64_t id, int64_t thread, const std::string& body,
                       int64_t now) {
        state_.bind(1, id)
            .bind(2, m.st)
            .bind(3, m.why)
            .bind(4, m.read)
            .bind(5, m.star)
            .bind(6, m.trash ? std::max<int64_t>(now, 2) : int64_t{0})
            .bind(7, m.ch)
            .bind(8, m.body)
            .bind(9, int64_t{m.att});
        run(state_);
        // A row from this batch is not indexed yet and will go in with its new body, so only older
        // rows need the swap, old text out before new text in.
        if (body != m.body && id < first_new_) {
            unindex_.bind(1, id).bind(2, body);
            run(unindex_);
            reindex_.bind(1, id).bind(2, m.body);
            run(reindex_);
        }
        refresh_.push_back(thread);
    }

    // An unknown reference is ignored. Suppose the highest id is 10 and first_new_ is 11: deleting
    // 10 lets SQLite give out 10 again, so the border drops to 10. If 11 and 12 are waiting and 11
    // is deleted, both are indexed first and the border moves to 13, so that 12 is not indexed
    // twice.
    void delete_event(int64_t r) {
        find_ref_.bind(1, kind_).bind(2, r);
        if (!step(find_ref_)) {
            find_ref_.reset();
            return;
        }
        const int64_t id = find_ref_.int64(0);
        find_ref_.reset();
        // The deletion takes the row out of the index: the batch's rows go in first.
        const bool pending = id >= first_new_;
        if (pending) index_new();
        remove_.bind(1, id);
        if (step(remove_)) refresh_.push_back(remove_.int64(0));
        remove_.reset();
        // Rows stored from here on are new, even one that takes the id of the row removed.
        first_new_ = pending ? next_id() : std::min(first_new_, next_id());
    }

    // A conversation's unread count, last time and snippet from its messages.
    void refresh(int64_t t) {
        recount_.bind(1, t);
        run(recount_);
        newest_.bind(1, t);
        // With no visible message left, the snippet is cleared but last_ts keeps its value.
        if (!step(newest_)) {
            newest_.reset();
            last_empty_.bind(1, t);
            run(last_empty_);
            return;
        }
        const int64_t id = newest_.int64(0), ts = newest_.int64(1);
        std::string snippet = newest_.text(2);
        newest_.reset();
        // A message without text shows the word for its first attachment by seq, if it has one.
        if (snippet.empty()) {
            part_word_.bind(1, id);
            snippet = step(part_word_) ? part_word_.text(0) : velmo_core::store::snippet("");
            part_word_.reset();
        } else {
            snippet = velmo_core::store::snippet(snippet);
        }
        last_set_.bind(1, t).bind(2, ts).bind(3, snippet);
        run(last_set_);
    }

    velmo_core::Store& s_;
    // The order matters: kind_ is computed from device_, and members are initialized in the order
    // they are declared.
    std::string device_, kind_;
    velmo_core::sqlite::Stmt find_ref_, thread_, thread_new_, member_, insert_, duplicate_, state_, unindex_, reindex_,
        index_, remove_, name_, summary_, recount_, newest_, part_word_, last_set_, last_empty_, unarchive_, max_id_;
    int64_t first_new_ = 0;
    bool unarchive_on_ = true;
    std::map<int64_t, News> news_;
    std::vector<int64_t> refresh_;
};

}  // namespace velmo_bench
