// What the conversation finder's files share (store_find.cpp, store_find_candidates.cpp,
// store_find_cache.cpp, store_find_words.cpp): the candidates it ranks, a word's message hits,
// and the store's finder cache, which keeps what does not depend on the query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/find.hpp"
#include "store/store.hpp"
#include "store/store_journal.hpp"
#include "store/store_search.hpp"

namespace velmo_core::store {

namespace finder {

struct NameSources;  // store_find_candidates.cpp

// A conversation's label and numbers, made ready for scoring, with the nickname and title
// they were made from; the next cache shares it while they stay the same.
struct Naming {
    std::string label;  // nickname, else members' names, else title
    std::vector<std::string> numbers;
    std::optional<std::string> nickname;
    std::string title;
    // The plain way: the label made ready as the title, the numbers as the members.
    std::shared_ptr<const find::PreparedCandidate> names;
    // The cached way: the label's words as indexes into the cache's table of words, and the
    // numbers' digits (numbers without digits left out).
    std::vector<uint32_t> words;
    std::vector<std::string> digits;
};

// One conversation the finder can show, with what scoring needs of it and (in the cache)
// the keys of its place in the conversation list.
struct Candidate {
    int64_t id = 0;
    int64_t last_ts = 0;
    std::shared_ptr<const Naming> naming;
    int64_t pinned = 0;
    int64_t unread_first = 0;  // unread>0
    const std::string& label() const { return naming->label; }
    const std::vector<std::string>& numbers() const { return naming->numbers; }
};

// Per query word: under each thread, its hit count and the newest hit's time and text (or
// the message whose body is that text, read when the conversation is shown); and the
// threads where the word is a whole word of a hit, all found at once (plain) or decided when
// a score needs it from the thread's hit rows (cached).
struct WordHits {
    struct Entry {
        uint32_t count = 0;
        int64_t ts = 0;
        std::string text;
        std::optional<int64_t> text_of;
    };
    std::unordered_map<int64_t, Entry> by_thread;
    std::unordered_set<int64_t> whole;
    bool whole_complete = true;
    std::unordered_map<int64_t, std::vector<int64_t>> rows_of;  // when not complete
    std::unordered_map<int64_t, bool> decided;
};

}  // namespace finder

// What the finder keeps, as of a point in the store's writes; a write brings up to date what
// it touched (store_journal.hpp).
struct FinderCache {
    ChangeMark key;
    // The conversations, made when a finder call first needs them (a caller that only asks
    // for message hits does not): unarchived, then archived, each in list order.
    bool listed = false;
    std::vector<finder::Candidate> candidates;
    std::size_t open_count = 0;  // the unarchived ones
    bool scanned = false;        // made by listed_threads' scan: a conversation's place can be worked out
    std::shared_ptr<const finder::NameSources> names;
    // Those of an earlier cache, whose labels are taken again where unchanged.
    std::vector<finder::Candidate> earlier;
    std::shared_ptr<const finder::NameSources> earlier_names;

    std::unordered_set<int64_t> hidden;
    bool index_ready = false;           // fts_synced_v2 is present: a search rebuilds nothing
    int64_t highest_id = 0;             // messages' largest id, the measure of their number

    // The distinct words of the labels (each as characters), which the candidates' words
    // index; carried over to the next cache, so that unchanged labels keep their words.
    std::shared_ptr<std::vector<std::u32string>> words;
    std::shared_ptr<std::unordered_map<std::u32string, uint32_t>> word_index;

    // Messages looked at: time, conversation, and whether it is neither deleted nor missing.
    struct Facts {
        int64_t ts = 0;
        int64_t thread_id = 0;
        bool live = false;
    };
    std::unordered_map<int64_t, Facts> facts;

    // The newest messages: (time, id), newest first and equal times by id, whole groups of
    // equal time only; done when it holds every message.
    struct Newest {
        int64_t ts;
        int64_t id;
    };
    std::deque<Newest> walk;
    bool walk_done = false;

    // The newest messages with their bodies, in the same order and in whole groups of equal
    // time too (a deque: hits point at the bodies while it grows); done when it holds every
    // message. Only when the index's tokenizer is the default one (tokenizer set).
    struct Recent {
        int64_t ts;
        int64_t id;
        int64_t thread_id;
        bool live;
        std::string body;
    };
    std::deque<Recent> recent;
    bool recent_done = false;
    // Their tokens, as the index holds them: for each message, every token after one space,
    // then a line feed (which no token holds); a token that begins with w is then an
    // occurrence of " w" in this text. recent_at tells where each message's part begins;
    // line feeds before the first are room for new messages, which mostly come first.
    std::string recent_tokens;
    std::vector<std::size_t> recent_at;
    std::unique_ptr<IndexTokenizer> tokenizer;

    // Bodies of hits read to tell whole words and to show them: a prefix typed further
    // hits mostly the same messages.
    std::unordered_map<int64_t, std::string> bodies;

    // The conversations of a word's hits (search_thread_ids), by the limit and the word: the
    // same request again costs a copy. Kept across new messages where their tokens tell
    // whether they are hits (a prefix word tested on tokens, with no spelling alternatives
    // weighed): the hits themselves are kept for that, newest first, equal times by id.
    struct KeptHits {
        struct Row {
            int64_t ts;
            int64_t id;
            int64_t thread_id;
        };
        std::string word;
        std::size_t limit = 0;
        bool growable = false;
        std::vector<Row> rows;
        std::unordered_set<int64_t> threads;
    };
    std::unordered_map<std::string, KeptHits> thread_sets;
};

namespace finder {

// ---- the candidates (store_find_candidates.cpp) ----

// The most conversations each list holds for the finder (set_finder_list_bound).
int64_t all_threads();

// The plain way's names: read afresh, the nicknames by their own query.
struct PlainNames {
    std::shared_ptr<const NameSources> src;
    std::unordered_map<int64_t, std::string> nicknames;
};

// Reads the plain way's names.
Result<PlainNames> load_name_sources(Store& s);

// The plain way's candidate: the finder scores the label as the title, with the numbers as
// the members.
Candidate make_candidate(const PlainNames& src, int64_t id, const std::string& title, int64_t last_ts);

// Makes the cache's conversations: reads the names, the members and the conversations
// again; what they make (the list, the labels and their words) is made again only where
// they changed since the earlier cache.
Status make_candidates(Store& s, FinderCache& c);

// Brings the cache's conversations up to date with a few conversations' rows written (`ids`,
// ascending), the names, members and blocked numbers unchanged: their candidates out, and
// the rows the lists show in at their places in the list's order, each with its label taken
// again while its nickname and title stay; one pass over the list. False, with nothing
// changed, when the conversations must be made again instead (a list not made by the scan,
// a row it cannot order, a list at the bound it is cut to).
Result<bool> update_candidates(Store& s, FinderCache& c, const std::vector<int64_t>& ids);

// ---- the cache kept up to date (store_find_cache.cpp) ----

// The cache, fresh for the store's current content, with its conversations when asked for.
Result<FinderCache*> fresh_cache(Store& s, bool with_candidates);

// ---- a word's message hits (store_find_words.cpp) ----

// The hits of a word from the rows of its full message search, in their order.
WordHits hits_from_rows(const std::vector<MessageRow>& rows, const std::string& word);

// A word's message hits from the rows its full search would return; bodies of hits at hand
// are noted in `texts`.
Result<WordHits> word_hits(Store& s, FinderCache& c, const std::string& word,
                           std::unordered_map<int64_t, const std::string*>& texts);

// A message's body, read.
Result<std::string> body_of(Store& s, int64_t id);
// A message's body, kept in the cache once read.
Result<std::string> kept_body(Store& s, FinderCache& c, int64_t id);

}  // namespace finder

}  // namespace velmo_core::store
