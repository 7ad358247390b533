#include "core/lexicon.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/text.hpp"

namespace velmo_embedded {
extern const unsigned char english_words[];
extern const std::size_t english_words_size;
}  // namespace velmo_embedded

namespace velmo_core::lexicon {

namespace {

using text::char_count;
using text::next_char;

bool is_az(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_vowel(char32_t c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

std::u32string to_chars(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(next_char(s, i));
    return out;
}

std::array<KeyPos, 26> make_key_positions() {
    std::array<KeyPos, 26> pos{};
    for (std::size_t r = 0; r < keyboard_rows.size(); ++r)
        for (std::size_t c = 0; c < keyboard_rows[r].size(); ++c)
            pos[keyboard_rows[r][c] - 'a'] = KeyPos{static_cast<int8_t>(r), static_cast<int8_t>(c)};
    return pos;
}

}  // namespace

const std::array<KeyPos, 26> key_positions = make_key_positions();

bool keyboard_neighbours(char32_t a, char32_t b) {
    if (a == b || !is_az(a) || !is_az(b)) return false;
    KeyPos pa = key_positions[a - 'a'], pb = key_positions[b - 'a'];
    return std::abs(pa.row - pb.row) <= 1 && std::abs(pa.col - pb.col) <= 1;
}

namespace {

// The cost of typing x where y was meant.
float substitution_cost(char32_t x, char32_t y) {
    if (x == y) return 0.0f;
    if (keyboard_neighbours(x, y)) return 0.5f;
    if (is_vowel(x) && is_vowel(y)) return 0.7f;
    return 1.0f;
}

}  // namespace

std::string_view english_words() {
    return std::string_view(reinterpret_cast<const char*>(velmo_embedded::english_words),
                            velmo_embedded::english_words_size);
}

Lexicon build_lexicon(std::string_view text) {
    Lexicon lx;
    std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    lx.word_list.reserve(lines);
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lx.word_list.push_back(line);
        pos = end + 1;
    }
    lx.word_index.reserve(lx.word_list.size());
    for (std::size_t idx = 0; idx < lx.word_list.size(); ++idx) {
        std::string_view w = lx.word_list[idx];
        auto i = static_cast<uint32_t>(idx);
        lx.word_index.emplace(w, i);  // keeps the first index of a repeated word
        std::size_t at = 0;
        lx.by_first_letter[next_char(w, at)].push_back(i);
        lx.by_phonetic_key[phonetic_key(w)].push_back(i);
    }
    std::vector<std::pair<std::string, uint32_t>> folded;
    for (std::size_t idx = 0; idx < lx.word_list.size(); ++idx) {
        std::string f = fold_word(lx.word_list[idx]);
        if (f != lx.word_list[idx]) folded.emplace_back(std::move(f), static_cast<uint32_t>(idx));
    }
    lx.folded_forms.reserve(folded.size());  // no reallocation: the keys borrow the texts
    for (auto& [f, idx] : folded) {
        lx.folded_forms.push_back(std::move(f));
        lx.word_index.emplace(lx.folded_forms.back(), idx);
    }
    return lx;
}

const Lexicon& instance() {
    // Built once, by the first caller; later callers wait for it and share it. Never freed.
    static const Lexicon* lx = new Lexicon(build_lexicon(english_words()));
    return *lx;
}

std::string fold_word(std::string_view word) {
    std::string out;
    text::fold_accents(text::lower(word), out);
    return out;
}

bool is_word(std::string_view word) {
    const Lexicon& lx = instance();
    return lx.word_index.count(fold_word(word)) != 0;
}

std::string phonetic_key(std::string_view word) {
    // The letters, lower-cased; everything else dropped.
    std::u32string letters;
    const std::string low = text::lower(word);
    for (std::size_t i = 0; i < low.size();) {
        char32_t c = next_char(low, i);
        if (text::is_letter(c)) letters.push_back(c);
    }
    std::string key;
    // Appends a code unless the key already ends with it, so no code follows itself.
    auto emit = [&](std::string_view code) {
        if (key.size() >= code.size() && key.compare(key.size() - code.size(), code.size(), code) == 0) return;
        key.append(code);
    };
    auto at = [&](std::size_t k) -> char32_t { return k < letters.size() ? letters[k] : 0; };
    for (std::size_t i = 0; i < letters.size(); ++i) {
        char32_t c = letters[i];
        char32_t next = at(i + 1);
        switch (c) {
            case 'a': case 'e': case 'i': case 'o': case 'u':
                if (i == 0) emit("A");
                break;
            case 'h': case 'y':
                break;
            case 'w':
                if (i == 0 && next == 'h') { emit("W"); ++i; }
                else if (i == 0 && next == 'r') { emit("R"); ++i; }
                break;
            case 'k':
                if (i == 0 && next == 'n') { emit("N"); ++i; }
                else emit("K");
                break;
            case 'c':
                if (next == 'e' || next == 'i' || next == 'y') emit("S");
                else if (next == 'k') { emit("K"); ++i; }
                else emit("K");
                break;
            case 'g':
                if (next == 'e' || next == 'i' || next == 'y') emit("J");
                else if (next == 'h') ++i;
                else emit("G");
                break;
            case 'p':
                if (next == 'h') { emit("F"); ++i; }
                else emit("P");
                break;
            case 't':
                if (next == 'h') ++i;
                emit("T");
                break;
            case 's': {
                char32_t after = at(i + 2);
                if (next == 'c' && (after == 'e' || after == 'i' || after == 'y')) ++i;
                emit("S");
                break;
            }
            case 'q': emit("K"); break;
            case 'v': emit("F"); break;
            case 'z': emit("S"); break;
            case 'x': key.append("KS"); break;
            case 'b': case 'd': case 'f': case 'j': case 'l': case 'm': case 'n': case 'r': {
                char up = static_cast<char>(c - 32);
                emit(std::string_view(&up, 1));
                break;
            }
            default: {
                std::string self;
                text::append_char(self, c);
                emit(self);
                break;
            }
        }
    }
    return key;
}

std::optional<float> weighted_distance(std::string_view a_text, std::string_view b_text, float bound) {
    constexpr std::size_t kMax = 32;
    const float B = bound + 0.01f;
    std::u32string a = to_chars(a_text), b = to_chars(b_text);
    const std::size_t la = a.size(), lb = b.size();
    if (la >= kMax || lb >= kMax) return std::nullopt;
    float diff = la > lb ? static_cast<float>(la - lb) : static_cast<float>(lb - la);
    if (diff > B) return std::nullopt;

    float D[kMax + 1][kMax + 1];
    for (std::size_t i = 0; i <= la; ++i) D[i][0] = static_cast<float>(i);
    for (std::size_t j = 0; j <= lb; ++j) D[0][j] = static_cast<float>(j);
    for (std::size_t i = 1; i <= la; ++i) {
        char32_t x = a[i - 1];
        float del = (i >= 2 && a[i - 2] == x) ? 0.5f : 1.0f;
        float row_min = 0;
        for (std::size_t j = 1; j <= lb; ++j) {
            char32_t y = b[j - 1];
            float ins = (j >= 2 && b[j - 2] == y) ? 0.5f : 1.0f;
            float sub = substitution_cost(x, y);
            float v = std::min({D[i - 1][j] + del, D[i][j - 1] + ins, D[i - 1][j - 1] + sub});
            if (i >= 2 && j >= 2 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                v = std::min(v, D[i - 2][j - 2] + 0.6f);
            D[i][j] = v;
            if (j == 1 || v < row_min) row_min = v;
        }
        if (lb > 0 && row_min > B) return std::nullopt;
    }
    float d = D[la][lb];
    if (d > B) return std::nullopt;
    return d;
}

CountHook count_hook(std::unordered_map<std::string, uint32_t> counts) {
    return [counts = std::move(counts)](std::string_view, std::string_view candidate) -> uint32_t {
        auto it = counts.find(std::string(candidate));
        return it == counts.end() ? 0 : it->second;
    };
}

const std::array<std::pair<std::string_view, std::string_view>, 55> typo_pairs = {{
    {"teh", "the"}, {"adn", "and"}, {"taht", "that"},
    {"thier", "their"}, {"wich", "which"}, {"becuase", "because"},
    {"beacuse", "because"}, {"recieve", "receive"}, {"recieved", "received"},
    {"seperate", "separate"}, {"definately", "definitely"}, {"definatly", "definitely"},
    {"occured", "occurred"}, {"untill", "until"}, {"alot", "a lot"},
    {"wierd", "weird"}, {"freind", "friend"}, {"beleive", "believe"},
    {"tomorow", "tomorrow"}, {"tommorow", "tomorrow"}, {"tommorrow", "tomorrow"},
    {"wensday", "wednesday"}, {"wendsday", "wednesday"}, {"thanx", "thanks"},
    {"thx", "thanks"}, {"pls", "please"}, {"plz", "please"},
    {"tmrw", "tomorrow"}, {"tmr", "tomorrow"}, {"ppl", "people"},
    {"msg", "message"}, {"bday", "birthday"}, {"u", "you"},
    {"ur", "your"}, {"r", "are"}, {"im", "I'm"},
    {"dont", "don't"}, {"cant", "can't"}, {"wont", "won't"},
    {"didnt", "didn't"}, {"doesnt", "doesn't"}, {"isnt", "isn't"},
    {"wasnt", "wasn't"}, {"couldnt", "couldn't"}, {"shouldnt", "shouldn't"},
    {"wouldnt", "wouldn't"}, {"ive", "I've"}, {"youre", "you're"},
    {"thats", "that's"}, {"whats", "what's"}, {"fone", "phone"},
    {"goin", "going"}, {"comming", "coming"}, {"writting", "writing"},
    {"realy", "really"},
}};

namespace {

struct Scored {
    float raw = 0;
    uint32_t index = 0;
};
using CandidateMap = std::unordered_map<std::string_view, Scored>;

// The distance bound of a candidate that is not a typo correction, m being the larger
// length in characters.
float plain_bound(float m) { return std::min(2.5f, std::max(1.0f, 0.34f * m)); }

// Keeps a measured word: its raw score, the best per word.
void keep(CandidateMap& map, std::string_view cand, uint32_t index, float d, float m, bool phonetic, bool typo,
          float total) {
    float raw;
    if (typo) {
        raw = 1.0f;
    } else {
        raw = (1.0f - d / m) + (phonetic ? 0.08f : 0.0f) + 0.03f * (1.0f - static_cast<float>(index) / total);
    }
    auto [it, fresh] = map.try_emplace(cand, Scored{raw, index});
    if (!fresh && raw > it->second.raw) it->second = Scored{raw, index};
}

// Offers one lexicon word: measures it against w and keeps it when within its bound.
void offer(CandidateMap& map, const std::string& w, std::size_t n, std::string_view cand, uint32_t index,
           bool phonetic, bool typo, float total) {
    if (cand == w) return;
    std::size_t c = char_count(cand);
    float m = static_cast<float>(std::max(n, c));
    float bound = typo ? 9.0f : plain_bound(m);
    auto d = weighted_distance(w, cand, bound);
    if (d) keep(map, cand, index, *d, m, phonetic, typo, total);
}

std::size_t byte_gap(std::size_t bytes, std::size_t n) { return bytes > n ? bytes - n : n - bytes; }

bool is_typo_pair(std::string_view typed, std::string_view cand) {
    for (const auto& [t, c] : typo_pairs)
        if (t == typed && c == cand) return true;
    return false;
}

// ---- The letter route by shared prefixes ----
//
// The words of one first letter in ascending order, each with the number of leading
// characters it shares with the word before it. Walking them in this order, the distance
// table can be kept column by column (column j belongs to the candidate's first j
// characters): a word reuses the columns of the prefix it shares with the word before,
// and once a prefix's columns show that no word beginning with it can come within the
// bound, every such word is passed over.
struct PrefixRun {
    std::string text;              // the words in ascending order, one after the other
    std::vector<uint32_t> start;   // where each word begins in text, and where the last ends
    std::vector<uint32_t> index;   // each word's lexicon index
    std::vector<uint8_t> shared;   // characters shared with the previous word (capped at 255)

    std::string_view word(std::size_t p) const { return std::string_view(text).substr(start[p], start[p + 1] - start[p]); }
};
using PrefixIndex = std::unordered_map<char32_t, PrefixRun>;

PrefixIndex build_prefix_index(const Lexicon& lx) {
    PrefixIndex out;
    for (const auto& [letter, list] : lx.by_first_letter) {
        std::vector<std::pair<std::u32string, uint32_t>> words;
        words.reserve(list.size());
        for (uint32_t idx : list) words.emplace_back(to_chars(lx.word_list[idx]), idx);
        std::sort(words.begin(), words.end());
        PrefixRun& run = out[letter];
        run.start.reserve(words.size() + 1);
        run.index.reserve(words.size());
        run.shared.reserve(words.size());
        for (std::size_t k = 0; k < words.size(); ++k) {
            std::size_t common = 0;
            if (k > 0) {
                const std::u32string &a = words[k - 1].first, &b = words[k].first;
                while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
            }
            run.start.push_back(static_cast<uint32_t>(run.text.size()));
            run.text.append(lx.word_list[words[k].second]);
            run.index.push_back(words[k].second);
            run.shared.push_back(static_cast<uint8_t>(std::min<std::size_t>(common, 255)));
        }
        run.start.push_back(static_cast<uint32_t>(run.text.size()));
    }
    return out;
}

const PrefixIndex& prefix_index() {
    static const PrefixIndex* index = new PrefixIndex(build_prefix_index(instance()));
    return *index;
}

constexpr std::size_t kMaxChars = 32;  // weighted_distance's limit

// The distance table of the typed word a (rows) against a candidate's prefix (columns),
// kept by columns: col[j][i] is the distance of a[0..i) to the prefix's first j characters.
// The costs that depend on a alone are worked out once.
class Columns {
public:
    explicit Columns(std::u32string_view typed) : a_(typed) {
        const std::size_t la = a_.size();
        for (std::size_t i = 0; i <= la; ++i) col_[0][i] = static_cast<float>(i);
        col_min_[0] = 0.0f;
        for (std::size_t i = 1; i <= la; ++i) del_[i] = (i >= 2 && a_[i - 2] == a_[i - 1]) ? 0.5f : 1.0f;
        for (char32_t y = 'a'; y <= 'z'; ++y)
            for (std::size_t i = 1; i <= la; ++i) sub_az_[y - 'a'][i] = substitution_cost(a_[i - 1], y);
    }

    std::size_t typed_length() const { return a_.size(); }
    char32_t* prefix() { return b_; }

    // Column j from columns j - 1 and j - 2, by the same recurrence (and the same float
    // operations) as weighted_distance, which fills the table by rows.
    void fill(std::size_t j) {
        const std::size_t la = a_.size();
        const char32_t y = b_[j - 1];
        const float ins = (j >= 2 && b_[j - 2] == y) ? 0.5f : 1.0f;
        float sub_other[kMaxChars + 1];
        const float* sub = sub_other;
        if (is_az(y)) {
            sub = sub_az_[y - 'a'];
        } else {
            for (std::size_t i = 1; i <= la; ++i) sub_other[i] = substitution_cost(a_[i - 1], y);
        }
        float* c = col_[j];
        const float* p = col_[j - 1];
        c[0] = static_cast<float>(j);
        float lowest = c[0];
        for (std::size_t i = 1; i <= la; ++i) {
            float v = std::min({c[i - 1] + del_[i], p[i] + ins, p[i - 1] + sub[i]});
            if (i >= 2 && j >= 2 && a_[i - 1] == b_[j - 2] && a_[i - 2] == y) v = std::min(v, col_[j - 2][i - 2] + 0.6f);
            c[i] = v;
            lowest = std::min(lowest, v);
        }
        col_min_[j] = lowest;
    }

    // True when no word that begins with the first j characters of the prefix can end
    // within `reach`: a path through the table crosses column j, or jumps over it by a
    // swap, which needs a[i - 1] to equal the prefix's j-th character and starts from
    // cell (i - 2, j - 1); no step lowers a distance.
    bool out_of_reach(std::size_t j, float reach) const {
        if (col_min_[j] <= reach) return false;
        const char32_t y = b_[j - 1];
        for (std::size_t i = 2; i <= a_.size(); ++i)
            if (a_[i - 1] == y && col_[j - 1][i - 2] + 0.6f <= reach) return false;
        return true;
    }

    // What weighted_distance gives for a candidate of lb characters whose columns are all
    // filled: none when the length difference, any row of the table, or the result
    // exceeds bound + 0.01.
    std::optional<float> distance(std::size_t lb, float bound) const {
        const float B = bound + 0.01f;
        const std::size_t la = a_.size();
        if (la >= kMaxChars || lb >= kMaxChars) return std::nullopt;
        float diff = la > lb ? static_cast<float>(la - lb) : static_cast<float>(lb - la);
        if (diff > B) return std::nullopt;
        for (std::size_t i = 1; i <= la; ++i) {
            float row_min = col_[1][i];
            for (std::size_t j = 2; j <= lb; ++j) row_min = std::min(row_min, col_[j][i]);
            if (row_min > B) return std::nullopt;
        }
        float d = col_[lb][la];
        if (d > B) return std::nullopt;
        return d;
    }

private:
    std::u32string_view a_;
    float col_[kMaxChars][kMaxChars + 1];
    float col_min_[kMaxChars];
    float del_[kMaxChars + 1];
    float sub_az_[26][kMaxChars + 1];
    char32_t b_[kMaxChars];
};

// The letter route for one letter: offers every word of the run whose length in bytes
// is within 2 of n (the typed word's length in characters), exactly as offer() would,
// without measuring the words that a shared prefix already puts out of reach.
void offer_by_prefix(CandidateMap& map, const std::string& w, Columns& t, const PrefixRun& run, float total) {
    const std::size_t n = t.typed_length();
    if (n == 0 || n >= kMaxChars) return;  // no distance to measure
    const Lexicon& lx = instance();
    // The largest bound + 0.01 of any word in the length window (at most n + 2 characters).
    const float reach = plain_bound(static_cast<float>(n + 2)) + 0.01f;
    char32_t* b = t.prefix();
    std::size_t filled = 0;      // columns 1..filled hold the current prefix b[0..filled)
    std::size_t cut = SIZE_MAX;  // the prefix b[0..cut) is out of reach
    for (std::size_t p = 0; p < run.index.size(); ++p) {
        const std::size_t shared = run.shared[p];
        filled = std::min(filled, shared);
        if (cut <= shared) continue;  // begins with a prefix out of reach
        cut = SIZE_MAX;
        const std::string_view cand = run.word(p);
        if (byte_gap(cand.size(), n) > 2 || cand == w) continue;
        // Its characters, each column filled as soon as its character is known.
        std::size_t lb = 0;
        bool too_long = false;  // 32 characters or more: no distance
        for (std::size_t at = 0; at < cand.size(); ++lb) {
            if (lb + 1 >= kMaxChars) {
                too_long = true;
                break;
            }
            const auto byte = static_cast<unsigned char>(cand[at]);
            char32_t c = byte < 0x80 ? (++at, char32_t{byte}) : next_char(cand, at);
            if (lb < filled) continue;
            b[lb] = c;
            t.fill(lb + 1);
            filled = lb + 1;
            if (t.out_of_reach(lb + 1, reach)) {
                cut = lb + 1;
                break;
            }
        }
        if (cut != SIZE_MAX || too_long) continue;
        const float m = static_cast<float>(std::max(n, lb));
        if (auto d = t.distance(lb, plain_bound(m))) {
            const uint32_t idx = run.index[p];
            keep(map, lx.word_list[idx], idx, *d, m, false, false, total);
        }
    }
}

}  // namespace

namespace {

std::vector<SpellingCandidate> collect(std::string_view word, std::size_t max, uint8_t min, const CountHook& count,
                                       const KnownHook& known, bool by_prefix) {
    std::vector<SpellingCandidate> out;
    const std::string w = fold_word(word);
    const std::size_t n = char_count(w);
    if (n < 2) return out;
    const Lexicon& lx = instance();
    const float total = static_cast<float>(std::max<std::size_t>(lx.size(), 1));
    CandidateMap map;

    // Common typos.
    for (const auto& [typo, fix] : typo_pairs) {
        if (typo != w) continue;
        auto it = lx.word_index.find(fix);
        if (it != lx.word_index.end()) offer(map, w, n, it->first, it->second, false, true, total);
    }

    // Words beginning with the first letter, or (for longer words) a keyboard neighbour of it.
    std::size_t at = 0;
    char32_t first = next_char(w, at);
    std::vector<char32_t> letters{first};
    if (n >= 4 && is_az(first)) {
        for (auto row : keyboard_rows)
            for (char k : row)
                if (keyboard_neighbours(first, static_cast<char32_t>(k))) letters.push_back(static_cast<char32_t>(k));
    }
    if (by_prefix) {
        const PrefixIndex& runs = prefix_index();
        const std::u32string a = to_chars(w);
        if (a.size() < kMaxChars) {
            Columns table(a);
            for (char32_t letter : letters) {
                auto run = runs.find(letter);
                if (run != runs.end()) offer_by_prefix(map, w, table, run->second, total);
            }
        }
    } else {
        for (char32_t letter : letters) {
            auto list = lx.by_first_letter.find(letter);
            if (list == lx.by_first_letter.end()) continue;
            for (uint32_t idx : list->second) {
                std::string_view cand = lx.word_list[idx];
                if (byte_gap(cand.size(), n) <= 2) offer(map, w, n, cand, idx, false, false, total);
            }
        }
    }

    // Words that sound alike.
    if (n > 2) {
        auto list = lx.by_phonetic_key.find(phonetic_key(w));
        if (list != lx.by_phonetic_key.end()) {
            for (uint32_t idx : list->second) {
                std::string_view cand = lx.word_list[idx];
                if (byte_gap(cand.size(), n) <= 3) offer(map, w, n, cand, idx, true, false, total);
            }
        }
    }

    struct Final {
        std::string_view word;
        float score;
        uint32_t index;
    };
    std::vector<Final> finals;
    finals.reserve(map.size());
    for (const auto& [cand, s] : map) {
        float boosted = s.raw + (known(cand) ? 0.04f : 0.0f);
        float f;
        if (count(w, cand) != 0) f = 0.995f;
        else if (is_typo_pair(w, cand)) f = 0.99f;
        else f = std::min(boosted, 0.96f);
        finals.push_back(Final{cand, f, lx.word_index.at(cand)});
    }
    std::stable_sort(finals.begin(), finals.end(), [](const Final& a, const Final& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.index < b.index;
    });
    for (const Final& f : finals) {
        if (out.size() >= max) break;
        float p = std::round(f.score * 100.0f);
        p = std::clamp(p, 0.0f, 255.0f);
        auto pb = static_cast<uint8_t>(p);
        if (pb < min) continue;
        out.push_back(SpellingCandidate{std::string(f.word), std::min<uint8_t>(pb, 99)});
    }
    return out;
}

}  // namespace

std::vector<SpellingCandidate> collect_candidates(std::string_view word, std::size_t max, uint8_t min,
                                                  const CountHook& count, const KnownHook& known) {
    return collect(word, max, min, count, known, true);
}

std::vector<SpellingCandidate> collect_candidates_plain(std::string_view word, std::size_t max, uint8_t min,
                                                        const CountHook& count, const KnownHook& known) {
    return collect(word, max, min, count, known, false);
}

}  // namespace velmo_core::lexicon
