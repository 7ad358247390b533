// The process-wide English lexicon (built once from the embedded word list) and the
// spelling candidates drawn from it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmo_core::lexicon {

struct Lexicon {
    // Words in file order; a word's position is its index (smaller = more common).
    // The views borrow the embedded text.
    std::vector<std::string_view> word_list;
    // Word to its first index ("ok" stands twice; its first index wins). A word with an
    // accent is also entered under its folded form ("cafe" for "café", the input of
    // is_word being folded), after all list words, so a list word keeps its own index.
    std::unordered_map<std::string_view, uint32_t> word_index;
    // The folded forms that differ from their word: the keys above borrow them (moving
    // the lexicon keeps their place).
    std::vector<std::string> folded_forms;
    // First character (no case change) to the indexes of the words beginning with it, ascending.
    std::unordered_map<char32_t, std::vector<uint32_t>> by_first_letter;
    // Phonetic key to the indexes of the words with that key, ascending; every word entered.
    std::unordered_map<std::string, std::vector<uint32_t>> by_phonetic_key;

    std::size_t size() const { return word_list.size(); }
};

// The QWERTY letter rows and each letter's (row, column) in them.
inline constexpr std::array<std::string_view, 3> keyboard_rows = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
struct KeyPos {
    int8_t row;
    int8_t col;
};
// Position of letter 'a' + i.
extern const std::array<KeyPos, 26> key_positions;
// Two different letters a to z whose rows and columns each differ by at most one.
bool keyboard_neighbours(char32_t a, char32_t b);

// The embedded word list, one word a line.
std::string_view english_words();

// Builds a lexicon from word-list text (LF lines, a CR before the LF stripped, empty lines skipped).
Lexicon build_lexicon(std::string_view text);
// The process-wide instance, built from the embedded list by the first caller.
const Lexicon& instance();

// The comparison form of a word: full lower-casing, then accented Latin letters to their base.
std::string fold_word(std::string_view word);
// True when the folded word is a lexicon word.
bool is_word(std::string_view word);
// The simplified sound code of a word.
std::string phonetic_key(std::string_view word);

// Weighted edit distance from a (typed) to b (candidate), counted over characters: doubled
// letters, keyboard neighbours, vowels and swaps cost less. None when it exceeds bound + 0.01,
// when the length difference alone does, or when either word has 32 or more characters.
std::optional<float> weighted_distance(std::string_view a, std::string_view b, float bound);

struct SpellingCandidate {
    std::string word;
    uint8_t score = 0;  // 0 to 99
};

// How often the user chose `candidate` for `typed` (0: never).
using CountHook = std::function<uint32_t(std::string_view typed, std::string_view candidate)>;
// Whether the caller knows the candidate from the user's own data.
using KnownHook = std::function<bool(std::string_view candidate)>;

// A count hook over a map of chosen word to count; the typed word is not used.
CountHook count_hook(std::unordered_map<std::string, uint32_t> counts);

// The fixed table of common typos and their corrections, in comparison order.
extern const std::array<std::pair<std::string_view, std::string_view>, 55> typo_pairs;

// The lexicon words `word` most likely stands for, best first: at most `max`, each scoring
// at least `min`. Builds the process-wide lexicon when it does not exist yet, and on
// first use an index of each letter's words by shared prefixes, through which the words
// that begin with the same letters are measured together.
std::vector<SpellingCandidate> collect_candidates(std::string_view word, std::size_t max, uint8_t min,
                                                  const CountHook& count, const KnownHook& known);
// The same result by measuring every word of the letters one by one: the plain loop that
// the tests hold collect_candidates to.
std::vector<SpellingCandidate> collect_candidates_plain(std::string_view word, std::size_t max, uint8_t min,
                                                        const CountHook& count, const KnownHook& known);

}  // namespace velmo_core::lexicon
