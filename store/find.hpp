// The conversation finder's matching: folding, words, a bounded edit distance, and the
// scoring of a typed query against a name with numbers and against a conversation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store_records.hpp"

namespace velmo_core {

// What find::score_thread is given about one conversation.
struct ThreadCandidate {
    std::string nickname;              // empty when none (weight 120 %)
    std::string title;                 // weight 100 %
    std::string members;               // members' names as one text (weight 80 %, with numbers)
    std::vector<std::string> numbers;  // members' numbers as written
    std::vector<bool> word_hits;       // per query word: found in a message of the conversation
    std::vector<bool> word_whole_hits; // per query word: found there as a whole word
    int64_t last_ts = 0;               // last message time in ms; 0 or less when none
};

// One result of Store::find_threads.
struct ThreadMatch {
    ThreadSummary summary;
    std::string label;                       // nickname, else members' names, else title
    std::optional<std::string> hit_snippet;  // newest message in which a query word was found
    uint64_t member_count = 0;
    int64_t hit_ts = 0;                      // its time; 0 when no word was found in a message
    uint32_t score = 0;
    uint32_t hits = 0;                       // messages hit, once per word and message, at most 20
    bool by_name = false;                    // a word matched the label or a number with 40 or more
};

namespace find {

// A name and its phone numbers made ready for matching: match_score prepares them on each
// call; the conversation finder keeps them for each conversation.
struct PreparedName {
    std::vector<std::u32string> words;  // the name's words (tokenize), as characters
    std::u32string squeezed;            // the folded name without its spaces, as characters
    std::vector<std::string> digits;    // each number's digits, numbers without digits left out
};

// A query text made ready for matching: its words (tokenize), each as characters.
struct PreparedQuery {
    struct Word {
        std::string text;
        std::u32string chars;
        std::size_t ascii_digits = 0;
    };
    std::vector<Word> words;
};

// What score_thread makes of a candidate's names: each slot it scores, none for the
// nickname and the title when they are empty (those slots are skipped).
struct PreparedCandidate {
    std::optional<PreparedName> nickname;
    std::optional<PreparedName> title;
    PreparedName members;  // the members' names with the numbers
};

// Lower-cased (full Unicode mapping), then accented Latin-1 letters to their base letter.
std::string fold(std::string_view text);
// The pieces between characters that are not alphanumeric, empty pieces skipped.
std::vector<std::string> split_words(std::string_view text);
// split_words of fold.
std::vector<std::string> tokenize(std::string_view text);
// True when word is one of tokenize(text).
bool has_word(std::string_view text, std::string_view word);
// The ASCII digits of the text, in order.
std::string digits_only(std::string_view text);
// True when the Levenshtein distance of a and b, over characters, is at most k.
bool within_edit_distance(std::string_view a, std::string_view b, std::size_t k);
// How well the query matches a name and its phone numbers: 20 to 100, or none.
std::optional<uint32_t> match_score(std::string_view query, std::string_view name,
                                    const std::vector<std::string>& numbers);
// How well the query matches a conversation, with the recency bonus; none when it does not.
std::optional<uint32_t> score_thread(std::string_view query, const ThreadCandidate& cand, int64_t now_ms);

// The same two scorings in parts, for a caller that scores one query against many names
// or many queries against the same names: match_score(q, name, numbers) is
// match_prepared(prepare_query(q), prepare_name(name, numbers)), and score_thread(q, cand,
// now) is score_prepared(prepare_thread_query(q), prepare_candidate(cand), cand.word_hits,
// cand.word_whole_hits, cand.last_ts, now).
PreparedName prepare_name(std::string_view name, const std::vector<std::string>& numbers);
// The parts of match_prepared for one query word, for a caller that keeps the score of each
// distinct name word: the score the word gets from one name word by the name-word rules (0
// when none applies), and from a name's numbers' digits (0 when none applies). A word's
// score against a name is the largest of these, or 20 by scattered letters when all are 0.
uint32_t name_word_score(const PreparedQuery::Word& word, const std::u32string& name_word);
uint32_t digits_score(const PreparedQuery::Word& word, const std::vector<std::string>& digits);
PreparedQuery prepare_query(std::string_view query);
std::optional<uint32_t> match_prepared(const PreparedQuery& query, const PreparedName& name);
// One prepared query per word of tokenize(query), as score_thread scores each word alone.
std::vector<PreparedQuery> prepare_thread_query(std::string_view query);
PreparedCandidate prepare_candidate(const ThreadCandidate& cand);
// The bonus for recent activity: 50 halving every 21 days, 0 for a last time of 0 or less.
uint32_t recency_bonus(int64_t last_ts, int64_t now_ms);
std::optional<uint32_t> score_prepared(const std::vector<PreparedQuery>& words, const PreparedCandidate& names,
                                       const std::vector<bool>& word_hits, const std::vector<bool>& word_whole_hits,
                                       int64_t last_ts, int64_t now_ms);

}  // namespace find
}  // namespace velmo_core
