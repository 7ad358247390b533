// The compose box's typing help: its settings and spelling region, the known-word test,
// the text check, and the table of contractions typed without their apostrophe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace velmo_core {
struct Store;
namespace predict {
struct Predictor;
}
}  // namespace velmo_core

namespace velmo_core::typing {

enum class TypingLevel : uint8_t { Off = 0, Suggest = 1, Auto = 2 };
enum class SpellingRegion : uint8_t { AU = 0, GB = 1, US = 2 };

// Setting texts by level, and reply texts by region.
inline constexpr std::array<std::string_view, 3> level_names = {"off", "suggest", "auto"};
inline constexpr std::array<std::string_view, 3> region_codes = {"AU", "GB", "US"};

inline constexpr std::string_view kLevelKey = "typing_level";
inline constexpr std::string_view kSpellHelpKey = "spell_help";
inline constexpr std::string_view kAutocorrectKey = "autocorrect";
inline constexpr std::string_view kPredictHelpKey = "predict_help";
inline constexpr std::string_view kRegionKey = "starter_region";

std::optional<TypingLevel> parse_level(std::string_view text);
// The effective level from typing_level, else the older spell_help/autocorrect keys.
TypingLevel load_level(Store& store);
// Writes typing_level, spell_help and autocorrect in that order; the first failure ends it.
Status apply_typing_preset(Store& store, TypingLevel level);
std::optional<SpellingRegion> parse_region(std::string_view text);
// The region of the starter_region setting, else of the store's calling code.
SpellingRegion resolve_region(Store& store);

// A word of the checked text: byte offsets, and whether it is a known word that looks
// wrong in its context (else an unknown spelling).
struct TypingIssue {
    std::size_t start = 0;
    std::size_t end = 0;
    bool wrong = false;
    bool operator==(const TypingIssue&) const = default;
};

// Contractions typed without their apostrophe, and their written form.
extern const std::array<std::pair<std::string_view, std::string_view>, 38> contraction_pairs;

// The last words of a text that are unknown, or known but likely wrong in place.
std::vector<TypingIssue> check_text(Store& store, const predict::Predictor& predictor, std::string_view text);
// Short, not a plain word, in the lexicon, a contraction, kept by the user or in 2 or
// more of the user's messages.
Result<bool> is_known_word(Store& store, std::string_view word);
bool is_contraction(std::string_view word);

}  // namespace velmo_core::typing
