// The personal word model (every sent message learned into word counts and successions)
// and what reads it: context scores, the context word check, word suggestions,
// autocorrect and next-word prediction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/lexicon.hpp"
#include "typing/starter.hpp"

namespace velmo_core {
struct Store;
}

namespace velmo_core::predict {

// Word ids are packed into 21 bits in the model's keys: no id beyond this is made.
inline constexpr uint32_t kMaxWordId = (1u << 21) - 1;
inline constexpr uint32_t kNoId = UINT32_MAX;

struct PredictorTuning {
    float guess_context = 1.0f;       // 1: context fit when guesses are ranked
    float guess_familiarity = 0.15f;  // 2: familiarity when guesses are ranked
    uint32_t alt_min_evidence = 8;    // 3: least evidence behind the typed word's context
    float alt_typed_ceiling = 0.01f;  // 4: the typed word's context score must be below
    float alt_floor = 0.2f;           // 5: context score an alternative needs
    float confidence_k = 8.0f;        // 6: k in n / (k + n)
    float maturity = 500.0f;          // 7: maturity of the personal model
    float starter_weight = 1.0f;      // 8: weight of starter probabilities
    float cooccurrence_weight = 1.0f; // 9
    float context_word_weight = 1.0f; // 10
    float topic_distance = 15.0f;     // 11
    float topic_boost = 3.0f;         // 12
    float topic_completion = 0.05f;   // 13
    float lift_weight = 1.0f;         // 14
    float pair_list_weight = 1.5f;    // 15
    float next_list_weight = 0.7f;    // 16
    float skip_list_weight = 0.3f;    // 17
    float recency_scale = 300.0f;     // 18
};

using Counted = std::vector<std::pair<uint32_t, uint32_t>>;  // (id, count)

// The key of two word ids in the model's pair maps.
inline uint64_t pair_key(uint32_t prev2, uint32_t prev1) {
    return static_cast<uint64_t>(prev2 & kMaxWordId) << 21 | (prev1 & kMaxWordId);
}

// The sum of a counted list's counts.
inline uint32_t sum_of(const Counted& list) {
    uint32_t s = 0;
    for (auto& e : list) s += e.second;
    return s;
}

struct Predictor {
    std::vector<std::string> words{"<s>"};
    std::vector<uint32_t> word_counts{0};
    std::vector<uint64_t> last_seen{0};
    std::vector<uint32_t> capital_counts{0};
    std::vector<uint32_t> lower_counts{0};
    std::unordered_map<std::string, uint32_t> word_ids;
    std::unordered_map<uint32_t, Counted> successors;
    std::unordered_map<uint64_t, uint32_t> triple_counts;
    std::unordered_map<uint64_t, Counted> context_successors;
    std::unordered_map<uint64_t, uint32_t> sentence_end_pairs;
    std::unordered_map<uint32_t, uint32_t> sentence_end_counts;
    std::unordered_map<uint32_t, Counted> skip_successors;
    std::unordered_map<uint32_t, Counted> cooccurrence;
    PredictorTuning tuning;
    std::shared_ptr<const starter::StarterModel> starter_model;
    uint64_t total_words = 0;
    uint64_t messages_learned = 0;
    uint64_t letter_starts = 0;
    uint64_t lowercase_starts = 0;

    // Learns one sent message body.
    void learn(std::string_view body);
    // Times the word (as passed) was learned; 0 when unknown.
    uint32_t word_count(std::string_view word) const;
    std::optional<uint32_t> id_of(std::string_view lower_word) const;

    struct Score {
        float score = 0;
        uint32_t evidence = 0;
    };
    // How well the word fits after the text.
    Score context_score(std::string_view before, std::string_view word) const;
    // How well `next` fits after the word.
    float right_context_score(std::string_view word, std::string_view next) const;
};

// Adds id to a counted list: its count grows, or it is appended with 1; a full list first
// gives up its first least-counted entry, whose place its last entry takes.
void list_add(Counted& list, uint32_t id, std::size_t cap);

// A word or a break (a sentence end or a dropped token).
using Token = std::optional<std::string>;
std::vector<Token> split_tokens(std::string_view text);

extern const std::array<std::string_view, 205> stop_words;
bool is_stop_word(std::string_view w);

// ---- context word check ----
struct Alternative {
    std::string word;
    float score = 0;
};
extern const std::array<std::vector<std::string_view>, 90> confusion_groups;
// The words a lower-case word may stand for: the other members of its confusion groups,
// then its neighbour-letter swaps that are lexicon words; no word twice.
std::vector<std::string> alternative_candidates(std::string_view word);
std::optional<Alternative> context_alternative(const Predictor& p, std::string_view before, std::string_view word,
                                               std::optional<std::string_view> next);

// ---- confusable word pairs ----
// The fix of a pair of neighbouring words: the first word is `prev` for the rules that
// correct the second word (loose, of, then) and the clicked word otherwise.
struct ConfusableFix {
    std::string with;
    bool fixes_first = false;  // the first word of the pair is the one replaced
};
// The rule proposal for two neighbouring words (first, second); the replacement keeps the
// capital of the word it replaces.
std::optional<ConfusableFix> confusable_fix(std::string_view first, std::string_view second);

// ---- word suggestions ----
struct WordGuesses {
    std::vector<std::string> guesses;
    bool ok = false;
    bool wrong_word = false;
    bool operator==(const WordGuesses&) const = default;
};
WordGuesses suggest_words(Store& store, const Predictor& p, std::string_view before, std::string_view word,
                          std::optional<std::string_view> after);
lexicon::KnownHook known_term_hook(Store& store);
// The guess list of an unknown word before its ranking, at most 6: the user's own words
// (the last accepted first), a split into two words, then lexicon candidates; none when
// the store fails.
std::optional<std::vector<lexicon::SpellingCandidate>> spelling_guesses(Store& store, std::string_view word);

// ---- autocorrect ----
struct WordFix {
    std::size_t start = 0;  // characters
    std::size_t end = 0;
    std::string with;
    bool operator==(const WordFix&) const = default;
};
std::optional<WordFix> autocorrect_last_word(std::string_view text, Store& store, const Predictor& p,
                                             bool lowercase_habit);
std::string capitalise_first(std::string_view text);
// More than half of the learned messages that start with a letter start in lower case
// (with at least 30 of them).
bool lowercase_habit(const Predictor& p);

// ---- next words ----
struct NextWordRow {
    std::string word;
    uint32_t score = 0;
    bool operator==(const NextWordRow&) const = default;
};
struct NextWordCandidate {
    std::string word;
    float score = 0;
    uint32_t count = 0;
    uint32_t id = kNoId;
};
struct NextWords {
    std::vector<NextWordRow> best;
    std::vector<NextWordRow> rest;
};
NextWords predict_next_words(const Predictor& p, std::string_view text, std::string_view context);
std::vector<NextWordRow> rank_next_words(const Predictor& p, std::string_view text, std::string_view context,
                                         const PredictorTuning& tuning);
void add_successor_scores(const Predictor& p, std::string_view prefix, const Counted& list, float w,
                          std::unordered_map<uint32_t, float>& scores);

}  // namespace velmo_core::predict
