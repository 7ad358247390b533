// The starter word model: a small English model compiled into the program, read in place
// (binary searches over its sorted words and context keys), with the US/UK spelling tables.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "typing/typing.hpp"

namespace velmo_core::starter {

// The file's sections, in file order (section i spans section_offsets[i-1] ..
// section_offsets[i], the first starting after the 64-byte header).
enum Section : int {
    kWordOffsets = 0,
    kWordText,
    kWordWeights,
    kWordKinds,
    kNextOffsets,
    kNextEntries,
    kPairKeys,
    kPairOffsets,
    kPairEntries,
    kSectionCount
};

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::string_view kMagic = "VELMOSP1";

// The US/UK spelling tables of a region, from the embedded spelling pairs.
struct SpellingTables {
    std::vector<std::pair<std::string, std::string>> uk_forms;  // (UK form, US form); empty for US
    std::unordered_map<std::string, std::string> model_spelling;  // any form to its US form
    std::unordered_map<std::string, std::string> region_spelling; // US form to UK form; empty for US
};
// Built from the pairs text (US<TAB>UK lines); a later line under an existing key wins.
SpellingTables build_spelling_tables(std::string_view pairs, typing::SpellingRegion region);
// The tables of the embedded pairs for a region, built once on first use.
std::shared_ptr<const SpellingTables> spelling_tables(typing::SpellingRegion region);

struct StarterModel {
    std::vector<uint8_t> bytes;  // an owned copy of the whole file
    uint32_t word_count = 0;
    std::array<uint64_t, 10> section_offsets{};
    float log_scale = 0;
    float total_weight = 0;
    // The spelling tables of the model's region (read-only, shared by every model of it).
    std::shared_ptr<const SpellingTables> spelling;

    // Copies and verifies a model file and builds the spelling tables for the region;
    // none when a check fails.
    static std::optional<StarterModel> from_blob(std::span<const uint8_t> blob, typing::SpellingRegion region);

    // The bytes of section s.
    std::span<const uint8_t> section(int s) const;
    uint64_t pair_count() const { return (section_offsets[kPairKeys + 1] - section_offsets[kPairKeys]) / 8; }

    // Word id's text; "" when id >= W, its offsets are out of order or out of range, or
    // its bytes are not valid UTF-8.
    std::string_view word_text(uint32_t id) const;
    uint32_t word_offset(uint64_t i) const;
    uint32_t next_offset(uint64_t i) const;
    uint32_t pair_offset(uint64_t i) const;
    uint64_t pair_key(uint64_t i) const;
    uint8_t word_weight(uint32_t id) const;  // 0 beyond the section
    uint8_t word_kind(uint32_t id) const;    // 0 beyond the section
    // exp(b * log_scale) - 1 of the word's weight byte; 0 for byte 0.
    float weight(uint32_t id) const;

    std::string to_model_spelling(std::string_view word) const;
    std::string to_region_spelling(std::string_view word) const;
    std::optional<uint32_t> find(std::string_view word) const;
    bool contains(std::string_view word) const;
    bool is_capitalised(std::string_view word) const;
};

// The checks a model file fails, as bits 1 << (n - 1) for checks n = 1 to 12 (0: none
// fails; a file shorter than its header fails check 1). Sizes and offsets are computed in
// 64 bits, so no crafted header can wrap them.
uint32_t failed_checks(std::span<const uint8_t> file);

// The embedded model file and spelling pairs.
std::span<const uint8_t> starter_blob();
std::string_view spelling_pairs();

// The count a weight byte stands for: exp(b * log_scale) - 1 in 32-bit floats; 0 for 0.
float decode_weight(uint8_t b, float log_scale);

// Entries first..end of an entry section as (id, count), stopping at an entry that would
// reach past the section.
std::vector<std::pair<uint32_t, float>> decode_entries(std::span<const uint8_t> section, float log_scale, uint64_t first,
                                                       uint64_t end);

struct Candidates {
    std::vector<std::pair<std::string, float>> list;  // (word in region spelling, score)
    float total = 0;
};
// The words that follow `before` (after `two_back` when given), scored by share of count.
Candidates next_candidates(const StarterModel& model, std::optional<std::string_view> two_back,
                           std::string_view before);

struct Probability {
    float score = 0;
    float total = 0;
};
Probability probability(const StarterModel& model, std::optional<std::string_view> two_back, std::string_view before,
                        std::string_view word);

}  // namespace velmo_core::starter
