// Message search: the caller's filter, the plan a query text becomes, and the steps that
// Store::search_messages runs (exposed for the finder, the benchmark and the tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/store.hpp"

namespace velmo_core {

// The options of a message search; the default value has every option off.
struct SearchFilter {
    std::optional<int64_t> thread_id;   // only this conversation
    std::optional<int64_t> since_ts;    // ts at or after (ms)
    std::optional<int64_t> until_ts;    // ts at or before (ms)
    std::vector<std::string> members;   // raw addresses: conversations with one of them as member
    std::optional<std::string> category;
    bool unread = false;                // unread incoming messages only
    bool has_parts = false;             // messages with an attachment only
    bool starred = false;
    bool exact = false;                 // no spelling alternatives
    bool inside = false;                // use fts_inside when the setting inside_search is "1"
    std::optional<uint8_t> direction;   // 0 inbound, 1 outbound
};

// What one search query is built from.
struct SearchPlan {
    std::string match_expr;               // FTS5 match expression; empty: no full-text condition
    std::vector<std::string> like_terms;  // texts the body must contain (LIKE)
    std::vector<std::string> words;       // plain words, quotes removed, case as typed
    std::vector<std::string> phrases;     // quoted phrases, each wrapped in double quotes
    std::string table;                    // full-text table; empty: fts_messages
};

// One spelling alternative of a query word.
struct TermCandidate {
    std::string term;  // folded
    uint8_t score = 0;
    int64_t doc = 0;   // messages holding the term
};

namespace store {

// The ids of the hidden conversations, as "SELECT id FROM threads WHERE hidden=1" gives
// them, read through the conversation list's index (archive flag, then hidden flag) one
// range of archive flags at a time: every value the flag can hold lies in exactly one of
// the ranges, and only hidden conversations are visited instead of every conversation.
inline constexpr std::string_view kHiddenThreads =
    "SELECT id FROM threads WHERE archived=0 AND hidden=1 UNION ALL "
    "SELECT id FROM threads WHERE archived=1 AND hidden=1 UNION ALL "
    "SELECT id FROM threads WHERE archived<0 AND hidden=1 UNION ALL "
    "SELECT id FROM threads WHERE archived>0 AND archived<1 AND hidden=1 UNION ALL "
    "SELECT id FROM threads WHERE archived>1 AND hidden=1";

// The index's tokenizer (SQLite's default for full-text tables, as fts_messages is made
// without a tokenize option), to write down the tokens the index holds of a body. Bodies in
// ASCII are split in place: the tokenizer's tokens there are the runs of ASCII letters and
// digits, in lower case.
class IndexTokenizer {
public:
    // None when the connection's full-text module gives no tokenizer.
    static std::unique_ptr<IndexTokenizer> open(Store& s);
    ~IndexTokenizer();
    IndexTokenizer(const IndexTokenizer&) = delete;
    IndexTokenizer& operator=(const IndexTokenizer&) = delete;

    // Appends the body's tokens to out, each after one space: what the index holds of it.
    void append_tokens(std::string_view body, std::string& out);

private:
    struct Module;
    explicit IndexTokenizer(std::unique_ptr<Module> m);
    std::unique_ptr<Module> module_;
};
// Whether fts_messages is made with the default tokenizer (no tokenize option).
Result<bool> default_tokenizer(Store& s);

// The query text cleaned (first 200 characters, control characters to spaces, trimmed)
// and split into full-text terms, LIKE terms, words and phrases (at most 8 terms).
SearchPlan plan_search(std::string_view query);
// The plan of the fts_inside variant: words and phrases folded, short ones as LIKE terms.
SearchPlan inside_plan(const SearchPlan& plan);
// True for characters of the Chinese, Japanese and Korean ranges matched with LIKE.
bool is_cjk(char32_t c);
// Whether a word (one of find::tokenize) is found only by a scan of every message body: a
// word with such characters, which the plan makes a LIKE term of, as the index does not
// split them. The finder and the page's message search look for the first
// kMaxScannedWords distinct ones of a query in the messages; the others find nothing there.
bool needs_scan(std::string_view word);
inline constexpr std::size_t kMaxScannedWords = 8;
// The rows search_messages(word, default filter, limit) gives for each of `words` (each a word
// that needs_scan), read in one scan of the bodies instead of one per word: the newest `limit`
// messages, neither deleted nor in a hidden conversation, whose body holds the word, newest
// first (equal times by id, descending, as the search's index gives them). A word's rows kept
// in the store's scan cache for its current state are taken from there, and the rows read
// are kept there. The scan ends with called_off_error() when its read is called off.
Result<std::vector<std::vector<MessageRow>>> scan_for_words(Store& s, const std::vector<std::string>& words,
                                                            uint32_t limit);
// The words of a query that the conversation finder looks for in one scan of the bodies
// (see needs_scan): the first kMaxScannedWords distinct ones of two or more characters.
std::vector<std::string> finder_scan_words(std::string_view query);
// The finder's limit of rows for a word.
inline constexpr uint32_t kFinderWordRows = 2000;

// What scans of the bodies found, by word, for the store as it stood at `mark`: a later
// scan_for_words takes a word's rows from here while nothing has been written or undone since.
// The rows of a word are its newest `limit`, which answer any lower limit too (their first
// ones). A scan read on a reading connection, without the store's lock, is kept here so that
// the search that follows under the lock need not read the bodies again.
struct ScanCache {
    ChangeMark mark;
    std::unordered_map<std::string, std::pair<uint32_t, std::vector<MessageRow>>> rows;  // word -> (limit, rows)
};
// Of `words`, those whose rows at `limit` the store does not keep for its current state.
std::vector<std::string> scans_missing(Store& s, const std::vector<std::string>& words, uint32_t limit);
// Keeps the rows scan_for_words(words, limit) gave on a reading connection whose read began
// when the store stood at `mark`; nothing is kept when the store has changed since.
void keep_scans(Store& s, const ChangeMark& mark, const std::vector<std::string>& words, uint32_t limit,
                std::vector<std::vector<MessageRow>> rows);
// The SQL text of one query and the LIKE pattern of a term.
std::string search_sql(const SearchPlan& plan, const SearchFilter& filter);
std::string like_pattern(std::string_view term);
// Builds the SQL of one query (search_sql), binds it and runs it; the rows in the order of
// the SQL (newest first).
Result<std::vector<MessageRow>> run_search_query(Store& s, const SearchPlan& plan, const SearchFilter& filter,
                                                 uint32_t limit);
// The same query (the default filter) over every conversation of `threads` at once: each
// one's newest `limit` rows, newest first, by conversation (absent where none).
Result<std::unordered_map<int64_t, std::vector<MessageRow>>> run_search_per_thread(Store& s, const SearchPlan& plan,
                                                                                   const std::vector<int64_t>& threads,
                                                                                   uint32_t limit);
// The index vocabulary's terms that begin with one character, with their document counts:
// "SELECT term, doc FROM fts_vocab WHERE term >= ?1 AND term < ?2" with the character and
// the one after it. Reading them walks every such term's entries, so a caller that widens
// often while the index stays the same may keep them (the conversation finder does).
struct VocabSlice {
    std::string lo, hi;
    std::vector<std::pair<std::string, int64_t>> terms;  // in the vocabulary's order
    std::unordered_map<std::string, int64_t> doc_of;
    bool holds(std::string_view term) const { return term >= lo && term < hi; }
};
Result<VocabSlice> read_vocab_slice(Store& s, std::string lo, std::string hi);
// Gives the slice for (lo, hi), read or kept.
using VocabSource = std::function<Result<const VocabSlice*>(const std::string& lo, const std::string& hi)>;

// The alternatives (at most 6, best first) of one folded query word, from the user's
// word picks, the lexicon's candidates and the index vocabulary: the slice of the word's
// first character (from `vocab` when given, else read here) answers for its terms, other
// terms are looked up one by one (the answers kept in `in_index` when given). Every term
// whose presence was asked is appended to `asked_terms` when given, and every term weighed
// as an alternative (before the best are taken) to `weighed_terms`.
Result<std::vector<TermCandidate>> spelling_alternatives(Store& s, std::string_view folded,
                                                         const VocabSource* vocab = nullptr,
                                                         std::unordered_map<std::string, bool>* in_index = nullptr,
                                                         std::vector<std::string>* asked_terms = nullptr,
                                                         std::vector<std::string>* weighed_terms = nullptr);
// spelling_alternatives of the word, kept in the store's spelling cache with the slices and
// lookups they came from while the change generation stays the same: a word searched again,
// by the next keystroke's finder or the next conversation's message search, costs a lookup.
Result<std::vector<TermCandidate>> kept_alternatives(Store& s, std::string_view folded);
// The match expression of the widened query of a plan that found few rows: each of the
// first three words with its (kept) spelling alternatives, then the phrases, joined with
// " AND "; none when no word got an alternative.
Result<std::optional<std::string>> widened_match(Store& s, const SearchPlan& plan);
// The alternatives of each of a plan's words (kept_alternatives of the first three, folded,
// of 3 characters or more; none for the others), and the widened expression they make.
Result<std::vector<std::vector<TermCandidate>>> word_alternatives(Store& s, const SearchPlan& plan);
std::optional<std::string> widened_expr(const SearchPlan& plan, const std::vector<std::vector<TermCandidate>>& alts);

// Whether a row's body, split by the index's tokenizer, tells what the index holds of it: the
// index was rebuilt once (fts_synced_v2) and every write since keeps it, and fts_messages
// splits with the default tokenizer.
Result<bool> index_follows_bodies(Store& s);

// What Store::search_messages_per_thread did: rows walked newest first in the conversations
// named, and conversations answered by the query over every hit of the store instead.
struct ThreadWalkStats {
    std::size_t walked = 0;     // rows read newest first, their bodies tried
    std::size_t ids_walked = 0; // ids read in the conversation index, against the index's hits
    std::size_t listed = 0;     // conversations answered so, by the index's list of hits
    std::size_t queried = 0;    // conversations answered by the query over every hit
};

// Whether fts_messages matches the expression in a row whose id is not in `have`.
Result<bool> matches_outside(Store& s, const std::string& match_expr, const std::unordered_set<int64_t>& have);
// How well a folded body holds each folded word: 3 a token (a maximal run of letters and
// digits) equals it, 2 a token begins with it, 1 the body holds it elsewhere, 0 not at all.
// The second gives the same levels for an all-ASCII body, by searching for the words.
void word_levels(std::string_view body, const std::vector<std::string>& words, std::vector<int>& levels);
void ascii_word_levels(std::string_view body, const std::vector<std::string>& words, std::vector<int>& levels);
// Orders rows by how well their bodies hold the plan's words and phrases (stable).
void rank_rows(std::vector<MessageRow>& rows, const std::vector<std::string>& words,
               const std::vector<std::string>& phrases);

}  // namespace store
}  // namespace velmo_core
