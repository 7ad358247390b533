// The message store: the one SQLite connection to replica.db and every operation on it.
// Operations are grouped by concern in files named store_*.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "store/store_records.hpp"
#include "store/sync.hpp"

namespace velmo_core {

struct Store;
struct SearchFilter;  // store_search.hpp
struct ThreadMatch;   // find.hpp
struct TermCandidate;  // store_search.hpp

// What Store::open gives: the store, and where a damaged file was set aside (if one was).
struct OpenedStore;

namespace store {
struct FinderCache;    // store_find_internal.hpp
struct IndexBatch;     // store_index_batch.hpp
struct SpellingCache;  // store_search_spelling.cpp
struct ThreadKeys;     // store_keys.cpp
struct ChangeJournal;  // store_journal.cpp
struct StateFacts;     // store_views.cpp
struct ThreadWalkStats;  // store_search.hpp
struct ScanCache;        // store_search.hpp
}

// A value that changes whenever the database's content may have changed: rows written on
// the store's connection (SQLite's count of changed rows, which every write path moves,
// a rolled-back one included), a change of the schema, or a commit by any other connection
// (SQLite's data version). Equal values mean nothing was written in between; writes undone
// since do not show in it (the count never goes back), only in a ChangeMark.
struct ChangeGeneration {
    int64_t changes = -1;
    int64_t schema_version = -1;
    int64_t data_version = -1;
    bool operator==(const ChangeGeneration&) const = default;
};

// A point in the store's history of writes, taken before a cache reads what it keeps
// (store_journal.hpp tells what changed since). Equal marks mean nothing was written or
// undone in between.
struct ChangeMark {
    ChangeGeneration generation;
    const void* connection = nullptr;
    uint64_t epoch = 0;   // the journal's count of rollbacks that undid writes
    uint64_t seq = 0;     // the journal's count of rows written
    uint64_t undone = 0;  // the connection's count of savepoint rollbacks that undid writes
    bool operator==(const ChangeMark&) const = default;
};

namespace store {

// A rebuild of the search index asked for: a search whose index query fails writes nothing
// itself (it may run in a read view that is undone) but marks the index out of step here and
// calls the hook, through which the store's writer rebuilds it (Store::ensure_fts_once).
// Shared by a store and its reading connections.
class IndexRepair {
public:
    // Marks the index out of step, then calls the hook if one is set.
    void ask();
    // The hook ask() calls, on the asking search's thread; replaces an earlier one.
    void on_ask(std::function<void()> hook);
    // Whether a rebuild is asked for; take() also clears the mark, put_back() sets it again
    // (a rebuild that failed), without the hook.
    bool asked() const { return asked_.load(); }
    bool take() { return asked_.exchange(false); }
    void put_back() { asked_.store(true); }

private:
    std::atomic<bool> asked_{false};
    std::mutex mu_;
    std::function<void()> hook_;
};

// The store's reading connections (SharedStore::reader) as an erase sees them. An erase
// that has deleted rows must fold the log into the file and rewrite it, which every read's
// snapshot holds up: while it does (stop() to resume()), no reader is handed out and every
// statement on a reading connection fails at its next steps with SQLITE_INTERRUPT, so the
// reads under way end. Shared by a store and its reading connections.
class ReadStop {
public:
    void stop() { stopped_.store(true); }
    void resume() { stopped_.store(false); }
    bool stopped() const { return stopped_.load(); }

private:
    std::atomic<bool> stopped_{false};
};

// A read that whoever asked for it may call off: a search the page has moved past (its
// request called off, its connection closed). `gone` tells whether it is; it is asked at
// most every `ask_every_ms` (the first time at once), on the reading thread, and once it
// says so the read stays off.
class CallOff {
public:
    static constexpr int kCallOffAskMs = 10;
    explicit CallOff(std::function<bool()> gone, int ask_every_ms = kCallOffAskMs)
        : gone_(std::move(gone)), ask_every_ms_(ask_every_ms) {}
    bool off();
    // off() asked now, whenever it was last: after a wait (for the store's lock).
    bool off_now();

private:
    std::function<bool()> gone_;
    int ask_every_ms_;
    int64_t next_ask_ms_ = 0;
    bool asked_ = false;
    bool off_ = false;
};

// What ends the statements of one connection at their next steps (its progress handler),
// with SQLITE_INTERRUPT: for a reading connection the store's ReadStop, and the call-off of
// the read under way on it (CallOffScope). The store and each reader have their own.
class Interrupts {
public:
    std::shared_ptr<ReadStop> stop;  // a reading connection's: the store's
    CallOff* call_off = nullptr;     // set while a CallOffScope lives (one thread uses a connection)
    bool now() { return (stop && stop->stopped()) || (call_off && call_off->off()); }
    // Makes the connection's statements fail while now() says so, or no longer (on false).
    void watch(sqlite3* db, bool on = true);
    sqlite3* watched = nullptr;  // the connection watched, if any
};

// The error of a read called off.
Error called_off_error();

// A call-off set on a store's connection for as long as this lives: its statements and the
// store's long loops end with called_off_error() (SQLITE_INTERRUPT) once it is off.
class CallOffScope {
public:
    CallOffScope(Store& s, CallOff& off);
    ~CallOffScope();
    CallOffScope(const CallOffScope&) = delete;
    CallOffScope& operator=(const CallOffScope&) = delete;

private:
    Interrupts& interrupts_;
    CallOff* before_;
};

}  // namespace store

struct Store {
    // Default country calling code for address normalisation: empty at opening, never changed.
    std::string cc;
    sqlite::Db db;
    // The notes of what the connection writes, for the caches below (store_journal.hpp):
    // owned by the connection, which frees them as it closes; meant only while db is open.
    store::ChangeJournal* journal = nullptr;
    // What the conversation finder keeps between calls, brought up to date with what was
    // written since (store_find_internal.hpp); made on first use.
    std::shared_ptr<store::FinderCache> finder_cache;
    // The index batch open on the connection, if any (store_index_batch.hpp).
    std::shared_ptr<store::IndexBatch> index_batch;
    // What the message search's spelling step has looked up, kept while the index and the
    // words picked stay the same (store_search_spelling.cpp); made on first use.
    std::shared_ptr<store::SpellingCache> spelling_cache;
    // Every conversation by its key, kept across writes and brought up to date with the
    // conversations written (store_keys.cpp); made on first use.
    std::shared_ptr<store::ThreadKeys> thread_keys;
    // What scans of the bodies found for words only a scan finds, kept while nothing is
    // written or undone (store_search.hpp); made on first use.
    std::shared_ptr<store::ScanCache> scan_cache;
    // What the state document reads from the store, kept while nothing is written or
    // undone (store_views.cpp); made on first use.
    std::shared_ptr<const store::StateFacts> state_facts;
    // The search index's rebuild asked for by a failed search, shared with the reading
    // connections (SharedStore::reader).
    std::shared_ptr<store::IndexRepair> index_repair = std::make_shared<store::IndexRepair>();
    // Stops the reading connections while an erase finishes (store_sync_wipe.cpp), shared
    // with them (SharedStore::reader).
    std::shared_ptr<store::ReadStop> read_stop = std::make_shared<store::ReadStop>();
    // What ends this connection's statements early (store::Interrupts): watched by a reading
    // connection from its opening, by the store's own from its first call-off.
    std::shared_ptr<store::Interrupts> interrupts = std::make_shared<store::Interrupts>();
    // Whether the read under way was called off (store::CallOffScope): long loops end then.
    bool called_off() { return interrupts->call_off && interrupts->call_off->off(); }
    // An erase whose rows are deleted but whose text is still in the files (store_sync_wipe.cpp);
    // also noted beside the database, for the next run.
    bool erase_unfinished = false;
    // Erases of this run between their first step and their end (store_sync_wipe.cpp).
    int erases_under_way = 0;
    // What store::drop_kept_text calls after it has dropped the caches above: each drops a
    // copy of the store's text that is kept outside this object (the reading connections',
    // the daemon's typing model). Called with the store lock held.
    std::vector<std::function<void()>> on_erase;

    // The store's current change generation (store_open.cpp).
    Result<ChangeGeneration> change_generation();

    // ---- opening (store_open.cpp) ----
    // How the opening checks the file: whole before use, or not at all because the caller
    // runs store::check_file once it is ready (store_check.hpp). Damage noted by such a
    // check sets the file aside either way.
    enum class OpenCheck { kFull, kLater };
    // Opens (creating when missing) the database at path, checks it, sets a damaged file
    // aside and starts a fresh one, tunes the connection and migrates the schema.
    static Result<OpenedStore> open(const std::filesystem::path& path, OpenCheck check = OpenCheck::kFull);
    // A second connection to a database that Store::open opened, for reading only, by the
    // file name SQLite gives for it (UTF-8 on every system): tuned like the store's, with no
    // schema step. In the write-ahead journal its reads neither wait for the store's writes
    // nor hold them up.
    static Result<Store> open_reader(const std::string& file_name);

    // ---- settings (store_settings.cpp) ----
    Result<std::optional<std::string>> get_setting(std::string_view key);
    Status set_setting(std::string_view key, std::string_view value);
    // Every pair in key order, leaving out keys that begin with "norm" in any case.
    Result<std::vector<std::pair<std::string, std::string>>> list_settings();

    // ---- message ingest (store_ingest.cpp), user rules (store_rules.cpp) ----
    // Stores a new message: blocked test, duplicate test, conversation lookup or creation,
    // the row, the conversation's archive flag, category, group-reply link and summary,
    // then the user's rules. A non-empty extra text is mixed into the duplicate hash.
    Result<InsertOutcome> insert_message(const NewMessage& m, std::string_view extra = {});
    // Recomputes a conversation's unread count, last time and snippet from its messages.
    Status refresh_thread(int64_t thread_id);
    // Deletes a message for good, and its parts' files once that is committed; its thread
    // id, none when there was no such message.
    Result<std::optional<int64_t>> delete_message(int64_t message_id);
    // Moves a message to the trash at ts (at least 1); its thread id, none when missing.
    Result<std::optional<int64_t>> trash_message(int64_t message_id, int64_t ts);
    // The message copied from phone `device` under the phone's id, or none.
    Result<std::optional<int64_t>> message_id_by_phone_ref(std::string_view device, int64_t phone_id);
    Status set_message_provider(int64_t message_id, std::string_view kind, int64_t provider_id);
    Status set_plus_fields(int64_t message_id, const PlusFields& fields);
    Status upsert_reaction(int64_t message_id, std::string_view from, std::string_view emoji, int64_t ts);
    // True when a message with this sender, time, direction (0 or 1) and body is stored.
    Result<bool> has_duplicate_message(std::string_view raw_address, int64_t ts, int direction, std::string_view body);
    // Ties a one-to-one reply to the one group the user wrote in shortly before.
    Status link_group_reply(int64_t message_id, int64_t thread_id, std::string_view sender_norm, int64_t ts);
    // Every rule in id order.
    Result<std::vector<Rule>> load_rules();
    // Runs the enabled rules on a new incoming message; true when at least one acted.
    Result<bool> apply_rules(int64_t message_id, int64_t thread_id, std::string_view raw_sender, std::string_view body);
    // Blocks an address with a reason; an address blocked again keeps its first time.
    Status block_address(std::string_view raw_address, std::string_view reason, int64_t ts);

    // ---- conversation list and thread views (store_views.cpp) ----
    Result<std::optional<MessageRow>> message(int64_t message_id);
    // filter: none, "unread", "groups", "messages", "business", or a category word.
    Result<std::vector<ThreadSummary>> list_threads(bool archived, std::optional<std::string_view> filter, int64_t limit);
    // The newest `limit` live messages of a conversation (with its linked group replies), oldest first.
    Result<std::vector<MessageRow>> thread_messages(int64_t thread_id, uint32_t limit);
    Result<std::vector<MessageRow>> starred_messages();
    Result<int64_t> total_unread();
    // Up to 8 (address as stored, contact name or "") for a typed text.
    Result<std::vector<std::pair<std::string, std::string>>> suggest_recipients(std::string_view typed);
    Result<std::vector<std::string>> thread_member_addresses(int64_t thread_id);
    // The device id of the phone a conversation came through, or none.
    Result<std::optional<std::string>> thread_phone(int64_t thread_id);
    // The device ids of every phone with a copied message in a conversation (trashed and
    // deleted ones too), in byte order; empty when no phone copied any.
    Result<std::vector<std::string>> thread_phones(int64_t thread_id);
    // The device ids of the phones that sends of a conversation were given to (sent from here,
    // waiting, accepted or refused), in byte order; none when the conversation itself is not
    // there (std::nullopt).
    Result<std::optional<std::vector<std::string>>> thread_send_phones(int64_t thread_id);
    // (device id, the phone's message id) of a message copied from a phone, or none.
    Result<std::optional<std::pair<std::string, int64_t>>> message_provider(int64_t message_id);
    // Message id to the number of parts beyond the first, newest first, at most `limit`.
    Result<std::map<int64_t, uint32_t>> multipart_messages(int64_t thread_id, uint32_t limit);
    // The same answer's entries for the messages at or after from_ts only (the newest come
    // first, so these are exactly the entries the whole answer has for them), without
    // reading the older ones: what a page of messages starting at from_ts needs.
    Result<std::map<int64_t, uint32_t>> multipart_messages(int64_t thread_id, uint32_t limit, int64_t from_ts);
    Result<std::set<int64_t>> threads_with_attachments();
    // The conversation of these addresses (those that normalise to empty are left out).
    Result<std::optional<int64_t>> thread_id_for_addresses(const std::vector<std::string>& addresses);
    // The same, keeping empty normal forms as members, as the backup restore looks it up.
    Result<std::optional<int64_t>> thread_id_for_backup_addresses(const std::vector<std::string>& addresses);
    // The most recently active one-to-one conversation among these numbers, or none.
    Result<std::optional<int64_t>> latest_thread_for_numbers(const std::vector<std::string>& numbers);
    Result<std::vector<ThreadPrefs>> list_thread_prefs();
    // The conversation's nickname column (NULL reads as none); none when there is no such row.
    Result<std::optional<std::string>> thread_nickname(int64_t thread_id);
    // The conversation's last message time; none when there is no such row.
    Result<std::optional<int64_t>> thread_last_ts(int64_t thread_id);

    // ---- a message's details for the conversation view (store_views.cpp) ----
    // The id of the message's send request still waiting for the phone, or none.
    Result<std::optional<std::string>> waiting_command(int64_t message_id);
    // The message's Plus columns; none when there is no such row. A column that does not
    // hold its type (an integer, a text or NULL) fails with SQLITE_MISMATCH.
    Result<std::optional<PlusFields>> plus_fields(int64_t message_id);
    // The message carrying this Plus id, or none.
    Result<std::optional<int64_t>> message_id_by_plus_id(std::string_view plus_id);
    // The message's reactions ordered by time, then sender, then emoji.
    Result<std::vector<ReactionRow>> reactions(int64_t message_id);
    // The same two for a page of messages in one query each: by message id, the Plus
    // columns (none for a row whose columns do not hold their types) and the reactions (a
    // message without any is absent). Ids that name no row are absent.
    Result<std::map<int64_t, std::optional<PlusFields>>> plus_fields_of(std::span<const int64_t> message_ids);
    Result<std::map<int64_t, std::vector<ReactionRow>>> reactions_of(std::span<const int64_t> message_ids);

    // ---- store edits (store_edits.cpp) ----
    Status set_thread_pinned(int64_t thread_id, bool on);
    Status set_thread_archived(int64_t thread_id, bool on);
    Status set_thread_muted_until(int64_t thread_id, int64_t until);
    Status set_thread_nickname(int64_t thread_id, std::string_view nickname);
    Status set_thread_accent(int64_t thread_id, int64_t accent);
    Status set_pinned_message(int64_t thread_id, int64_t message_id);
    // Writes pinned, archived, hidden, muted_until, category, nickname (cut to 200) and accent.
    Status set_thread_prefs(int64_t thread_id, const ThreadPrefs& prefs);
    // Marks a message "failed", whatever its status was, with a reason or NULL (the name its
    // callers in the phone link and the backup use; it writes no other status).
    Status set_message_status(int64_t message_id, std::optional<std::string_view> reason);
    Status set_message_channel(int64_t message_id, std::string_view channel);
    Status set_message_starred(int64_t message_id, bool on);
    // Disables a rule (the name its callers in the web API and the backup use; it never
    // enables one).
    Status set_rule_enabled(int64_t rule_id);
    Result<int64_t> add_template(std::string_view title, std::string_view body);
    Result<int64_t> add_rule(std::string_view field, std::string_view op, std::string_view value, std::string_view action);
    Result<int64_t> add_part(int64_t message_id, int64_t seq, std::string_view mime, std::string_view name, int64_t size,
                             std::string_view path, int64_t w, int64_t h);
    Result<std::optional<int64_t>> message_id_at(int64_t thread_id, int64_t ts, bool outgoing);
    Result<std::vector<Template>> list_templates();
    Result<std::vector<RuleEntry>> list_rules();
    // Blocks (INSERT OR IGNORE, reason "blocked") or unblocks an address.
    Status set_blocked(std::string_view raw_address, bool on);
    // Marks a conversation unread: its newest inbound message, else its manual mark.
    Status mark_thread_unread(int64_t thread_id);
    // Clears the manual unread mark; the read-marking of a conversation calls it before
    // its recount, so a conversation marked unread stops counting once it is read.
    Status clear_manual_unread(int64_t thread_id);
    // Deletes a conversation with everything in it; what it held at its origin and on disk.
    Result<DeletedThread> delete_thread(int64_t thread_id);

    // ---- statistics (store_stats.cpp) ----
    // Every count; the first failing count's error.
    Result<StoreStats> stats();
    // The same counts for a view that shows what it can: a count whose query fails is 0.
    StoreStats stats_or_zero();

    // ---- search index upkeep (store_fts.cpp) ----
    // Rebuilds fts_messages from messages, then fts_inside when the database holds it and
    // the setting inside_search is "1".
    Status ensure_fts();
    // The rebuild done once per database: when the setting fts_synced_v2 is absent, or a
    // search asked for it (index_repair), ensure_fts and then the setting "1", kept or undone
    // together; true when it rebuilt. The daemon's writer runs it after opening and whenever
    // a search asks, outside any read view, and again with a back-off until it succeeds;
    // searches never write, and use the index as it is meanwhile. A try that fails gives
    // back the room it took in the write-ahead log (a checkpoint that truncates it).
    Result<bool> ensure_fts_once();
    // Rebuilds fts_inside.
    Status rebuild_inside_index();
    // Moves a message whose body changed from old_body to new_body in the full-text
    // index (and in fts_inside when it is in use). The writer of a body change calls it.
    Status reindex_message_body(int64_t id, std::string_view old_body, std::string_view new_body);

    // ---- the typing help's user dictionary, word picks and index vocabulary (store_words.cpp) ----
    // Keeps a word as typed in the user dictionary; false (nothing stored) when the word is
    // not 2 to 30 characters of letters, "-" and "'".
    Result<bool> keep_word(std::string_view word);
    // Counts one choice of a guess for a typed word.
    Status record_word_pick(std::string_view typed, std::string_view chosen);
    // The user's earlier picks for a typed word: chosen word to count.
    Result<std::unordered_map<std::string, uint32_t>> load_word_picks(std::string_view typed);
    Result<bool> has_user_word(std::string_view word);
    // The number of messages holding the term; none when the index has no row for it.
    Result<std::optional<uint32_t>> vocab_doc_count(std::string_view term);
    // True when the full-text index holds the term; false when not and on any error.
    bool has_vocab_term(std::string_view term);

    // ---- message search (store_search*.cpp, store_search.hpp) ----
    // Messages whose body matches the query within the filter, best match first, at most limit.
    Result<std::vector<MessageRow>> search_messages(std::string_view query, const SearchFilter& filter,
                                                    uint32_t limit);
    // search_messages with the default filter in each of `threads` (filter.thread_id), in
    // their order, from one pass over the matches: what the conversations' searches one by
    // one would give, at the cost of one search.
    Result<std::vector<std::vector<MessageRow>>> search_messages_per_thread(std::string_view query,
                                                                           const std::vector<int64_t>& threads,
                                                                           uint32_t limit);
    // The same, counting the rows it walked (store_search.hpp), with the spelling
    // alternatives of the query's words when the caller has them (store::word_alternatives
    // of its plan, on this store or one of the same state), else looked up here.
    Result<std::vector<std::vector<MessageRow>>> search_messages_per_thread(
        std::string_view query, const std::vector<int64_t>& threads, uint32_t limit, store::ThreadWalkStats* stats,
        const std::vector<std::vector<TermCandidate>>* alternatives = nullptr);
    // The finder's search of one word: the default filter, at most 2000 hits.
    Result<std::vector<MessageRow>> search_messages_for_finder(std::string_view word);

    // ---- conversation finder (store_find.cpp, store_find.hpp, find.hpp) ----
    // Conversations ranked by how well the query matches their names, numbers and messages.
    // Called once per keystroke: what does not depend on the query is kept in finder_cache
    // and used again, brought up to date with the rows written since, so the caller passes
    // nothing (the page's change counter need not be consulted; a write that the store's
    // notes cannot account for, such as another connection's, starts the cache afresh).
    Result<std::vector<ThreadMatch>> find_threads(std::string_view query, std::size_t limit);

    // ---- phone-mirror tables, module sync (store_sync_*.cpp) ----
    // Batch apply (store_sync_apply.cpp): one whole phone batch in one savepoint; one
    // outcome per event, or the first error with nothing of the batch kept.
    Result<std::vector<sync::EventOutcome>> apply_batch(std::string_view device, const std::vector<sync::SyncEv>& events,
                                                        int64_t now);
    // Per-phone sync position "epoch", "snap" or "log": the empty text when absent.
    Result<std::string> peer_setting(std::string_view device, std::string_view name);
    Status set_peer_setting(std::string_view device, std::string_view name, std::string_view value);
    // The older single-phone scheme: its settings key, and its clean-up.
    Result<bool> legacy_epoch_present();
    Status reset_legacy_sync();

    // Pushed snapshots (store_sync_pushed.cpp).
    Status put_pushed(std::string_view device, std::string_view kind, std::string_view data, int64_t ts);
    // (data, ts) of the latest snapshot, none when never pushed.
    Result<std::optional<std::pair<std::string, int64_t>>> get_pushed(std::string_view device, std::string_view kind);
    // The time of the device's snapshot of this kind, without its text.
    Result<std::optional<int64_t>> pushed_ts(std::string_view device, std::string_view kind);
    // Makes the phone's "threads" snapshot the conversations' preferences; the number of
    // entries that matched a conversation. A text that is not the array changes nothing.
    Result<int64_t> apply_thread_prefs(std::string_view data);

    // Recent calls and contact names (store_sync_calls.cpp).
    // None when the phone never pushed "calls"; else newest first, at most limit.
    Result<std::optional<std::vector<sync::CallEntry>>> recent_calls(std::string_view device,
                                                                     std::optional<std::string_view> kind,
                                                                     int64_t limit);
    Result<std::optional<std::string>> contact_name(std::string_view address);

    // Linked phones (store_sync_peers.cpp).
    Result<std::vector<sync::SyncPeer>> list_peers();
    Result<std::optional<sync::SyncPeer>> peer_by_key(std::string_view public_key);
    Status save_peer(std::string_view device, std::string_view name, std::string_view public_key, int64_t ts);
    // None for an unknown phone and for one without a session key.
    Result<std::optional<std::string>> peer_psk(std::string_view device);
    Status set_peer_psk(std::string_view device, std::string_view psk);
    Status touch_peer(std::string_view device, int64_t ts);
    // Unlinks a phone but keeps what was copied from it.
    Status remove_peer(std::string_view device);

    // Outbox (store_sync_outbox.cpp).
    // Stores the message as queued with its waiting command, all or nothing: (command id, message id).
    Result<std::pair<std::string, int64_t>> send_via_phone(std::string_view device,
                                                           const std::vector<std::string>& recipients,
                                                           std::string_view body,
                                                           const std::vector<std::string>& file_ids, int64_t ts);
    Result<std::vector<sync::OutboxItem>> outbox(std::string_view device);
    Result<std::vector<std::string>> command_files(std::string_view command_id);
    Status finish_command(std::string_view command_id, bool accepted, std::optional<std::string_view> reason);
    Result<bool> cancel_command(std::string_view command_id);
    Status stage_upload(std::string_view id, std::string_view name, std::string_view mime, std::string_view path,
                        int64_t size, int64_t ts);
    Result<std::optional<sync::StagedUpload>> upload(std::string_view id);
    // The staged file ids that commands still waiting to be sent name.
    Result<std::set<std::string>> queued_upload_ids();

    // Phone actions (store_sync_acts.cpp).
    Result<std::string> queue_act(std::string_view device, std::string_view kind, std::string_view args, int64_t ts);
    Result<std::vector<sync::ActStatus>> list_acts(std::string_view device, int64_t limit);
    // The actions of these ids that exist, whatever their phone, in the order asked.
    Result<std::vector<sync::ActStatus>> acts_by_id(const std::vector<std::string>& ids);
    Result<std::vector<sync::WaitingAct>> waiting_acts(std::string_view device);
    Status resolve_act(std::string_view id, bool accepted, std::optional<std::string_view> reason);
    // The same for a phone's answer: only an action of that phone is settled.
    Status resolve_phone_act(std::string_view device, std::string_view id, bool accepted,
                             std::optional<std::string_view> reason);

    // Media fetch rows and read marks (store_sync_media.cpp).
    Result<sync::MediaRow> request_media(std::string_view device, int64_t r, int64_t n, std::string_view info,
                                         std::string_view path, int64_t ts);
    Status retry_media(std::string_view device, int64_t r, int64_t n, int64_t ts);
    Result<std::optional<sync::MediaRow>> media_row(std::string_view device, int64_t r, int64_t n);
    Result<std::vector<sync::WaitingMedia>> waiting_media(std::string_view device);
    Status set_media_state(std::string_view device, int64_t r, int64_t n, std::string_view state,
                           std::optional<std::string_view> reason);
    Status set_media_progress(std::string_view device, int64_t r, int64_t n, int64_t got, int64_t total);
    Status set_media_info(std::string_view device, int64_t r, std::string_view info);
    // Marks a conversation's incoming messages read and queues this phone's refs; the count queued.
    Result<int64_t> mark_thread_read(std::string_view device, int64_t thread_id);
    // The same for several phones, each given the refs of its own messages (none: only marked here).
    Result<int64_t> mark_thread_read(const std::vector<std::string>& devices, int64_t thread_id);
    Result<std::vector<int64_t>> read_marks(std::string_view device);
    Status clear_read_mark(std::string_view device, const std::vector<int64_t>& refs);

    // Forgetting and wiping (store_sync_wipe.cpp): secure delete on, then checkpoint and VACUUM
    // (its temporary copy on disk in the data folder); the files of deleted rows are removed,
    // and the to-delete list is tried again. The report names the files still left, and
    // says when the deleted text is still in the database's files: the checkpoints wait a
    // few seconds at most for readers (the store's own reading connections are stopped
    // meanwhile), or when the erase stopped partway; either is noted and finished later
    // (store::finish_pending_erase). An error means nothing was deleted. These run every step
    // of the erase under the caller's hold; store::forget_phone and store::wipe_mirror, given
    // the SharedStore, give the lock back between the steps. Messages written after the erase
    // began are not its to erase.
    // Removes what came from one phone: its messages, their emptied conversations, its
    // finished commands, read marks, position settings, pushed snapshots, media rows with
    // their files and finished actions; with unlink also its waiting actions and its link.
    // When no other phone is linked, the names go too, and with unlink every per-phone
    // setting. Messages that did not come from the phone (restored, kept from a phone
    // unlinked with "keep", queued here, with their waiting commands) and staged uploads stay.
    Result<sync::EraseReport> forget_phone(std::string_view device, bool unlink);
    // The user's erase and the dead-man switch: everything copied from or queued for the
    // phones goes, except the linked phones themselves and the waiting commands.
    Result<sync::EraseReport> wipe_mirror();
    Result<int64_t> thread_message_count(int64_t thread_id);
    // ---- end of phone-mirror tables ----
};

struct OpenedStore {
    Store store;
    std::optional<std::filesystem::path> kept_aside;
};

// The store behind one mutex, held by reference count (std::shared_ptr<SharedStore>) by
// every thread that uses it. The store is reached only through lock(), whose Access holds
// the mutex for as long as it lives: one short operation or fixed sequence at a time.
// A thread that fails while holding it releases it on the way out, so the lock is never
// left poisoned; the next holder takes it as usual.
class SharedStore {
public:
    explicit SharedStore(Store s);
    SharedStore(const SharedStore&) = delete;
    SharedStore& operator=(const SharedStore&) = delete;

    // A reading connection of its own (Store::open_reader), for a read too long to hold the
    // lock for: used without the lock, by one thread at a time, and given back to a small
    // pool when the Reader goes. Its reads see what was committed when its read transaction
    // began; a transaction left open is ended when it is given back. While an erase finishes
    // (store::ReadStop) none is handed out (SQLITE_INTERRUPT), and the statements of those in
    // use fail with SQLITE_INTERRUPT: a reader then ends its read and gives the connection back.
    class Reader {
    public:
        Reader(Reader&&) noexcept = default;
        Reader& operator=(Reader&&) = delete;
        ~Reader();
        Store& operator*() const { return *store_; }
        Store* operator->() const { return store_.get(); }

    private:
        friend class SharedStore;
        Reader(SharedStore* shared, std::unique_ptr<Store> s, uint64_t erases)
            : shared_(shared), store_(std::move(s)), erases_(erases) {}
        SharedStore* shared_;
        std::unique_ptr<Store> store_;
        uint64_t erases_;  // the store's erases when it was handed out
    };
    // Fails when the store has no file (an in-memory database) or the file cannot be opened.
    Result<Reader> reader();

    // The store's lock, handed out in the order it is asked for: work done in steps that
    // takes it again after each step (an erase) waits behind those that asked meanwhile, and
    // no request waits behind a stream of later ones.
    class TurnLock {
    public:
        void lock() {
            std::unique_lock<std::mutex> hold(mu_);
            const uint64_t mine = next_++;
            turn_.wait(hold, [&] { return serving_ == mine; });
        }
        void unlock() {
            {
                std::lock_guard<std::mutex> hold(mu_);
                ++serving_;
            }
            turn_.notify_all();
        }
        std::size_t waiting() {
            std::lock_guard<std::mutex> hold(mu_);
            return static_cast<std::size_t>(next_ - serving_) - (next_ > serving_ ? 1 : 0);
        }

    private:
        std::mutex mu_;
        std::condition_variable turn_;
        uint64_t next_ = 0, serving_ = 0;
    };

    class Access {
    public:
        Store& operator*() const { return *store_; }
        Store* operator->() const { return store_; }

    private:
        friend class SharedStore;
        Access(TurnLock& mu, Store& s) : lock_(mu), store_(&s) {}
        std::unique_lock<TurnLock> lock_;
        Store* store_;
    };

    // Waits for the store and holds it until the Access goes.
    Access lock() { return Access(mu_, store_); }
    // How many wait for the store now (for tests: a request that has reached the store).
    std::size_t waiting() { return mu_.waiting(); }

private:
    static constexpr std::size_t kIdleReaders = 2;
    // Given back, a connection goes to the pool unless an erase came since it was handed out.
    void give_back(std::unique_ptr<Store> s, uint64_t erases);
    // The store's erase hook: the idle connections close, with what their caches and pages
    // hold of the erased text, and those in use close when they are given back.
    void drop_readers();
    TurnLock mu_;
    Store store_;
    std::string file_name_;  // as SQLite names the store's file; empty for a database in memory
    std::shared_ptr<store::IndexRepair> repair_;  // the store's, handed to each reader
    std::shared_ptr<store::ReadStop> stop_;       // the store's, watching each reader
    std::mutex readers_mu_;
    std::vector<std::unique_ptr<Store>> idle_readers_;
    uint64_t erases_ = 0;  // under readers_mu_
};

namespace store {

// The four tuning pragmas; failures are ignored.
void tune_connection(sqlite::Db& db);

// Foreign keys on, the base schema, then the migrations the database has not had yet.
// On failure the connection is closed and the error returned.
Result<Store> migrate(sqlite::Db db);

// Number of migrations; PRAGMA user_version reaches this when all have run.
inline constexpr int kSchemaVersion = 28;

// The base schema text and the migrations (store_schema.cpp).
extern const char* const kBaseSchema;
extern const char* const kMigrations[kSchemaVersion];

// A JSON integer (of a phone's pushed snapshot) that fits in signed 64 bits; none for
// anything else (store_sync_pushed.cpp).
std::optional<int64_t> as_int64(const nlohmann::json& v);

// ---- the conversation list without its details (store_views.cpp) ----
struct ListedThread {
    int64_t id = 0;
    std::string title;
    int64_t last_ts = 0;
};
// The conversations list_threads(archived, no filter, limit) shows, in its order, with
// their titles and last times only.
Result<std::vector<ListedThread>> list_thread_ids(Store& s, bool archived, int64_t limit);
// One conversation's summary exactly as the conversation list shows it; none when there is
// no such conversation.
Result<std::optional<ThreadSummary>> thread_summary(Store& s, int64_t thread_id);

// One conversation of the list as walk_thread_list reads it: the columns a filter tests
// without further lookups.
struct ListRow {
    int64_t id = 0;
    std::string key;
    int64_t unread = 0;
    std::string category;
    int64_t last_ts = 0;
};
// Steps through the conversations list_threads(archived, no filter, ...) shows, in its
// order, with one statement, calling `row` for each until it gives false or the list ends.
// Only the rows looked at are read (the database still orders the whole list first).
Status walk_thread_list(Store& s, bool archived, const std::function<bool(const ListRow&)>& row);
// Whether the conversation's newest live message is outgoing, as list_threads reads it
// (false when it holds none).
Result<bool> last_message_outgoing(Store& s, int64_t thread_id);

// ---- every conversation by its key (store_keys.cpp) ----
// What thread_id_for_addresses and thread_last_ts answer, for a caller that asks about many
// addresses at once: each conversation's id and last time under its key, read in one scan
// and kept in the store. A few conversations written are read again into the same object,
// which notes the keys whose entries that changed; anything more gives a new object.
struct ThreadKeys {
    struct Thread {
        int64_t id = 0;
        int64_t last_ts = 0;
    };
    mutable ChangeMark mark;  // what it holds is the store's as of this point
    std::unordered_map<std::string, Thread> by_key;  // under conversation_key(addresses, cc, false)
    std::unordered_map<int64_t, std::string> key_of;  // each conversation's key in by_key
    // Moved by every change made in place; `changed` holds the keys each move changed (in
    // order), complete for the moves after `changed_after`.
    uint64_t version = 0;
    std::vector<std::pair<uint64_t, std::string>> changed;
    uint64_t changed_after = 0;
    // The keys whose entries changed after version `since`, each once; false when the notes
    // no longer reach back that far.
    bool keys_changed_since(uint64_t since, std::vector<std::string>& out) const;
};
Result<std::shared_ptr<const ThreadKeys>> thread_keys(Store& s);

// ---- what the state document reads (store_views.cpp) ----
// The linked phones with each one's last pushed "persona" snapshot, and the unread count
// of the conversations shown, read together and kept in the store while nothing is written
// or undone (the same change mark): the page asks for its state after every change it hears
// of, and a phone's large snapshots make each lookup in the snapshot table read them whole.
struct StateFacts {
    struct Phone {
        sync::SyncPeer peer;
        std::string persona;  // "" when none
    };
    ChangeMark mark;
    std::vector<Phone> phones;
    int64_t unread = 0;
};
Result<std::shared_ptr<const StateFacts>> state_facts(Store& s);

// ---- files named by rows (store_files.cpp) ----
// Removes the files that these stored paths name (only inside the data folder's file
// folders, sync::kFileFolders) once the work under way is committed; a file that cannot be
// removed goes on the to-delete list beside the database.
void remove_files_after_commit(sqlite::Db& db, std::vector<std::string> paths);
// Tries every file of the to-delete list again; the paths still left (kept on the list).
std::vector<std::string> retry_files_to_delete(sqlite::Db& db);

// ---- what is kept of the store's text in memory (store_journal.cpp) ----
// Drops every copy of the store's text kept in memory beside its rows: the store's caches
// (finder, spelling, conversation keys, state facts, what a scan of the bodies found), then
// what the on_erase hooks drop.
// Every erase calls it once it is over, whatever it deleted, so that no answer given after
// an erase is made from its text: a cache of message text, words, names or numbers kept
// anywhere in the daemon is dropped here, directly or through a hook.
void drop_kept_text(Store& s);

// ---- an erase left unfinished (store_sync_wipe.cpp) ----
// Whether an erase's rows are deleted but their text may still be in the database's files:
// noted in this run, or beside the database ("<db>.erase-pending") by an earlier one.
bool erase_pending(Store& s);
// Finishes such an erase: folds the log into the file, rewrites the file and empties the
// log, each checkpoint complete; the note then goes. Readers are not waited for: true when
// the erase is done (or none was pending), false when a reader's snapshot still holds it
// up; an error when a step failed otherwise (it stays pending).
Result<bool> finish_pending_erase(Store& s);
// The same with the store's lock taken for each step of an erase taken up again and given
// back between them (and false while an erase of this run is under way: it ends itself).
Result<bool> finish_pending_erase(SharedStore& shared);
// Store::forget_phone and Store::wipe_mirror, in steps that each hold the store's lock for a
// short time (store_sync_wipe.cpp): the page's requests and the phones are answered between
// them. The lock is not held when these are called.
Result<sync::EraseReport> forget_phone(SharedStore& shared, std::string_view device, bool unlink);
Result<sync::EraseReport> wipe_mirror(SharedStore& shared);
// Sets how long one step of an erase goes on (100 ms unless set) and returns the value
// before: with 0 each step does the least it can, as tests need.
int64_t set_erase_step_ms(int64_t ms);
// Steps the statement to its end, reading column 0 of every row as text.
Result<std::vector<std::string>> collect_texts(sqlite::Stmt& st);

// The next row of a running statement as its first two columns' texts; none at the end.
Result<std::optional<std::pair<std::string, std::string>>> next_text_pair(sqlite::Stmt& st);


}  // namespace store
}  // namespace velmo_core
