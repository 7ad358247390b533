/*
 * Answers which words tend to follow one or two given words, from a model held as one block of
 * bytes. from_blob accepts a block only when failed_checks reports nothing, and the accessors then
 * slice sections out of the model's own copy by section_offsets. A lookup turns the context words
 * into US spelling, finds their ids, decodes the entry range for that id or id pair, and hands
 * back words in the region's spelling. probability runs the same lookup and picks one word out of
 * its result. Models share read-only spelling tables, one set for US and one for the other
 * regions.
 */
#include "typing/starter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/text.hpp"

namespace velmo_embedded {
// Declared without a bound, the arrays have no usable sizeof here, so each length comes as its own
// symbol.
extern const unsigned char starter_blob[];
extern const std::size_t starter_blob_size;
extern const unsigned char spelling_pairs[];
extern const std::size_t spelling_pairs_size;
}  // namespace velmo_embedded

namespace velmo_core::starter {

namespace {

// Building the value from single bytes makes it little-endian on any host and needs no alignment:
// 01 02 00 00 reads as 513. Each byte is widened before its shift so that the top one cannot
// overflow a signed int.
uint32_t read_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t read_u64(const uint8_t* p) { return static_cast<uint64_t>(read_u32(p)) | static_cast<uint64_t>(read_u32(p + 4)) << 32; }

float read_f32(const uint8_t* p) {
    uint32_t bits = read_u32(p);
    float f;
    // Copying the bits reinterprets them as a float without breaking the aliasing rules.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The u32 at index i of a section; 0 outside it (the checks keep every index used inside).
uint32_t u32_at(std::span<const uint8_t> sec, uint64_t i) {
    // Comparing i with the number of whole values, not i * 4 with the size, cannot wrap for a huge
    // i.
    if (i >= sec.size() / 4) return 0;
    return read_u32(sec.data() + i * 4);
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            // n counts the continuation bytes after the lead byte, and cp starts with the lead
            // byte's payload bits.
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i + n is the index of the sequence's last byte, so a sequence cut off by the end of the
        // text is rejected before it is read.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
            cp = cp << 6 | (d & 0x3F);
        }
        // Rejects code points written in more bytes than they need (C0 80 would decode to 0),
        // values above the Unicode range, and surrogates.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Sorted by score descending, then word ascending in byte order; stable.
void sort_scored(std::vector<std::pair<std::string, float>>& list) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
}

}  // namespace

std::span<const uint8_t> starter_blob() {
    return {velmo_embedded::starter_blob, velmo_embedded::starter_blob_size};
}

std::string_view spelling_pairs() {
    return {reinterpret_cast<const char*>(velmo_embedded::spelling_pairs), velmo_embedded::spelling_pairs_size};
}

float decode_weight(uint8_t b, float log_scale) {
    if (b == 0) return 0.0f;
    // The scale is logarithmic, so one byte covers a wide range: with log_scale 0.05, byte 20
    // gives about 1.72 and byte 40 about 6.39.
    const float x = static_cast<float>(b) * log_scale;
    return std::exp(x) - 1.0f;
}

uint32_t failed_checks(std::span<const uint8_t> file) {
    if (file.size() < kHeaderSize) return 1;
    const uint8_t* h = file.data();
    const uint64_t W = read_u32(h + 12);
    std::array<uint64_t, 10> off{};
    // The ten offsets fill bytes 24 to 63, so the size test above covers every header read.
    for (std::size_t i = 0; i < 10; ++i) off[i] = read_u32(h + 24 + 4 * i);
    const uint64_t len = file.size();
    uint32_t failed = 0;
    auto fail = [&](int n, bool bad) {
        if (bad) failed |= 1u << (n - 1);
    };
    bool ordered = true;
    for (std::size_t i = 1; i < 10; ++i) ordered = ordered && off[i] >= off[i - 1];
    fail(1, !ordered || off[9] > len);
    if (failed) return failed;  // the sections below are only defined on ordered offsets
    // Cannot wrap below zero, because the offsets are known to ascend by now.
    auto size = [&](int s) { return off[s + 1] - off[s]; };
    auto u32 = [&](int s, uint64_t i) -> uint64_t {
        if (i >= size(s) / 4) return UINT64_MAX;  // a missing value fails its check
        return read_u32(h + off[s] + i * 4);
    };
    // Offset tables hold one entry more than there are words, so that item i spans offsets i to i
    // + 1 even for the last one. With W = 3 the table takes 16 bytes, while weights and kinds take
    // 3 each.
    fail(2, size(kWordOffsets) != 4 * (W + 1));
    fail(3, size(kWordWeights) != W);
    fail(4, size(kWordKinds) != W);
    fail(5, size(kNextOffsets) != 4 * (W + 1));
    fail(6, size(kPairKeys) % 8 != 0);
    const uint64_t P = size(kPairKeys) / 8;
    // P keys of 8 bytes need P + 1 offsets of 4 bytes, which is half the key size plus 4: 10 keys
    // take 80 bytes and their offsets 44.
    fail(7, size(kPairOffsets) != size(kPairKeys) / 2 + 4);
    fail(8, size(kNextEntries) % 4 != 0);
    fail(9, size(kPairEntries) % 4 != 0);
    // Only the closing offset of each table is tested here. The ones in between are guarded on
    // use, by word_text and decode_entries.
    const uint64_t last_word = u32(kWordOffsets, W), last_next = u32(kNextOffsets, W), last_pair = u32(kPairOffsets, P);
    fail(10, last_word == UINT64_MAX || last_word > size(kWordText));
    fail(11, last_next == UINT64_MAX || 4 * last_next > size(kNextEntries));
    fail(12, last_pair == UINT64_MAX || 4 * last_pair > size(kPairEntries));
    return failed;
}

std::optional<StarterModel> StarterModel::from_blob(std::span<const uint8_t> blob, typing::SpellingRegion region) {
    if (failed_checks(blob) != 0) return std::nullopt;
    StarterModel m;
    // The model keeps its own copy, so the caller's blob may go away afterwards. The header is
    // then read from that copy.
    m.bytes.assign(blob.begin(), blob.end());
    const uint8_t* h = m.bytes.data();
    m.word_count = read_u32(h + 12);
    m.log_scale = read_f32(h + 16);
    m.total_weight = read_f32(h + 20);
    for (std::size_t i = 0; i < 10; ++i) m.section_offsets[i] = read_u32(h + 24 + 4 * i);

    m.spelling = spelling_tables(region);
    return m;
}

SpellingTables build_spelling_tables(std::string_view pairs, typing::SpellingRegion region) {
    SpellingTables t;
    for (std::size_t pos = 0; pos < pairs.size();) {
        std::size_t end = pairs.find('\n', pos);
        // The last line may lack a newline; it then runs to the end of the text, and pos moves
        // past the end to stop the loop.
        if (end == std::string_view::npos) end = pairs.size();
        std::string_view line = pairs.substr(pos, end - pos);
        pos = end + 1;
        // Without this, text with CRLF line ends would leave a carriage return on each UK form,
        // and lookups would miss it.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string us(line.substr(0, tab)), uk(line.substr(tab + 1));
        // The US form maps to itself, which also overrides an earlier line that listed the same
        // word as a UK form.
        t.model_spelling[us] = us;
        t.model_spelling[uk] = us;
        if (region != typing::SpellingRegion::US) {
            // When two lines share a US form, this map keeps the later UK form while uk_forms
            // keeps both.
            t.region_spelling[us] = uk;
            t.uk_forms.emplace_back(uk, us);
        }
    }
    return t;
}

std::shared_ptr<const SpellingTables> spelling_tables(typing::SpellingRegion region) {
    // The tables depend only on the embedded pairs and whether the region is US: built
    // once each, so a rebuild of the typing model costs a copy of the model and its checks.
    static const auto us = std::make_shared<const SpellingTables>(build_spelling_tables(spelling_pairs(), typing::SpellingRegion::US));
    // The first call builds both tables, whichever region it asks for. Initialisation of function
    // statics runs once even with concurrent callers.
    static const auto uk = std::make_shared<const SpellingTables>(build_spelling_tables(spelling_pairs(), typing::SpellingRegion::GB));
    return region == typing::SpellingRegion::US ? us : uk;
}

// s must be a real section, 0 to 8, since s + 1 is read as its end. The span points into bytes and
// is valid only while they are.
std::span<const uint8_t> StarterModel::section(int s) const {
    return std::span<const uint8_t>(bytes).subspan(section_offsets[s], section_offsets[s + 1] - section_offsets[s]);
}

uint32_t StarterModel::word_offset(uint64_t i) const { return u32_at(section(kWordOffsets), i); }
uint32_t StarterModel::next_offset(uint64_t i) const { return u32_at(section(kNextOffsets), i); }
uint32_t StarterModel::pair_offset(uint64_t i) const { return u32_at(section(kPairOffsets), i); }

uint64_t StarterModel::pair_key(uint64_t i) const {
    auto sec = section(kPairKeys);
    if (i >= sec.size() / 8) return 0;
    return read_u64(sec.data() + i * 8);
}

uint8_t StarterModel::word_weight(uint32_t id) const {
    auto sec = section(kWordWeights);
    return id < sec.size() ? sec[id] : 0;
}

uint8_t StarterModel::word_kind(uint32_t id) const {
    auto sec = section(kWordKinds);
    return id < sec.size() ? sec[id] : 0;
}

float StarterModel::weight(uint32_t id) const { return decode_weight(word_weight(id), log_scale); }

// The view points into bytes, so it must not outlive the model or a change to them.
std::string_view StarterModel::word_text(uint32_t id) const {
    if (id >= word_count) return {};
    uint32_t a = word_offset(id), b = word_offset(static_cast<uint64_t>(id) + 1);
    auto text = section(kWordText);
    if (a > b || b > text.size()) return {};
    std::string_view w(reinterpret_cast<const char*>(text.data()) + a, b - a);
    if (!valid_utf8(w)) return {};
    return w;
}

std::string StarterModel::to_model_spelling(std::string_view word) const {
    // Words without an entry pass through unchanged. This needs the spelling pointer that
    // from_blob sets; a default-constructed model has none.
    auto it = spelling->model_spelling.find(std::string(word));
    return it != spelling->model_spelling.end() ? it->second : std::string(word);
}

std::string StarterModel::to_region_spelling(std::string_view word) const {
    auto it = spelling->region_spelling.find(std::string(word));
    return it != spelling->region_spelling.end() ? it->second : std::string(word);
}

// Relies on the words being stored in ascending byte order, the order compare uses, with a word's
// position as its id. The search is exact, so callers convert to US spelling first.
std::optional<uint32_t> StarterModel::find(std::string_view word) const {
    uint32_t low = 0, high = word_count;
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        int c = word_text(mid).compare(word);
        if (c > 0)
            high = mid;
        else if (c < 0)
            low = mid + 1;
        else
            return mid;
    }
    return std::nullopt;
}

// A UK form is found through its US form, but case is not folded here: suggest_words lowers the
// word before asking.
bool StarterModel::contains(std::string_view word) const { return find(to_model_spelling(word)).has_value(); }

bool StarterModel::is_capitalised(std::string_view word) const {
    auto id = find(to_model_spelling(word));
    // Bit 0 of the kind byte marks the word as capitalised; an unknown word gives false.
    return id && (word_kind(*id) & 1) != 0;
}

std::vector<std::pair<uint32_t, float>> decode_entries(std::span<const uint8_t> section, float log_scale, uint64_t first,
                                                       uint64_t end) {
    std::vector<std::pair<uint32_t, float>> out;
    for (uint64_t i = first; i < end; ++i) {
        if (i * 4 + 4 > section.size()) break;
        const uint8_t* e = section.data() + i * 4;
        // An entry is a 24-bit little-endian id followed by its weight byte: 2C 01 00 gives id
        // 300.
        uint32_t id = static_cast<uint32_t>(e[0] | e[1] << 8) | static_cast<uint32_t>(e[2]) << 16;
        out.emplace_back(id, decode_weight(e[3], log_scale));
    }
    return out;
}

Candidates next_candidates(const StarterModel& model, std::optional<std::string_view> two_back,
                           std::string_view before) {
    Candidates out;
    const std::string b = model.to_model_spelling(before);
    auto id1 = model.find(b);
    if (!id1) return out;
    std::vector<std::pair<uint32_t, float>> entries;
    if (two_back) {
        auto id2 = model.find(model.to_model_spelling(*two_back));
        // An unknown earlier word ends the lookup with an empty result. There is no fall back to
        // the one-word table, so a caller who wants that must ask again without two_back.
        if (!id2) return out;
        // The earlier word's id fills the high half, so ids 2 and 5 make 0x200000005. The search
        // needs the stored keys in ascending order of this value.
        const uint64_t key = static_cast<uint64_t>(*id2) << 32 | *id1;
        uint64_t low = 0, high = model.pair_count();
        std::optional<uint64_t> k;
        while (low < high) {
            uint64_t mid = low + (high - low) / 2;
            uint64_t v = model.pair_key(mid);
            if (v > key)
                high = mid;
            else if (v < key)
                low = mid + 1;
            else {
                k = mid;
                break;
            }
        }
        if (!k) return out;
        entries = decode_entries(model.section(kPairEntries), model.log_scale, model.pair_offset(*k),
                                 model.pair_offset(*k + 1));
    } else {
        entries = decode_entries(model.section(kNextEntries), model.log_scale, model.next_offset(*id1),
                                 model.next_offset(static_cast<uint64_t>(*id1) + 1));
    }
    float total = 0;
    for (auto& [id, count] : entries) total += count;
    // Guards the division below; written this way, it also stops on NaN.
    if (!(total > 0)) return out;
    std::vector<std::pair<std::string_view, float>> words;
    for (auto& [id, count] : entries) {
        std::string_view w = id < model.word_count ? model.word_text(id) : std::string_view();
        // Skipped only after its count went into total, so the shares can sum to less than 1:
        // counts 6 and 2 beside a "<s>" of 2 give 0.6 and 0.2.
        if (w == "<s>") continue;
        auto it = std::find_if(words.begin(), words.end(), [&](const auto& e) { return e.first == w; });
        if (it == words.end())
            words.emplace_back(w, count / total);
        else
            it->second += count / total;
    }
    // The views into the model become owned strings here, so the result does not depend on the
    // model's lifetime.
    for (auto& [w, s] : words) out.list.emplace_back(model.to_region_spelling(w), s);
    sort_scored(out.list);
    // Each early return above leaves total at 0, which tells a context without data from one with
    // counts.
    out.total = total;
    return out;
}

Probability probability(const StarterModel& model, std::optional<std::string_view> two_back, std::string_view before,
                        std::string_view word) {
    Candidates c = next_candidates(model, two_back, before);
    // Only word is lowered; the context words are looked up in the case given.
    const std::string w = model.to_model_spelling(text::lower(word));
    Probability p;
    p.total = c.total;
    for (auto& [cand, score] : c.list) {
        // Candidates arrive in region spelling, so both sides are compared in US form. A UK and a
        // US spelling of one word therefore match in either region.
        if (model.to_model_spelling(cand) == w) {
            p.score = score;
            break;
        }
    }
    // A zero score with a positive total means the context has counts but not for this word; both
    // are zero when the context gave nothing.
    return p;
}

}  // namespace velmo_core::starter
