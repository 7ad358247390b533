#include "core/lexicon.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/store.hpp"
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
    return lx;
}

const Lexicon& instance() {
    // Built once, by the first caller; later callers wait for it and share it. Never freed.
    static const Lexicon* lx = new Lexicon(build_lexicon(english_words()));
    return *lx;
}

std::string fold_word(std::string_view word) {
    std::string out;
    store::fold_accents(text::lower(word), out);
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
            float sub;
            if (x == y) sub = 0.0f;
            else if (keyboard_neighbours(x, y)) sub = 0.5f;
            else if (is_vowel(x) && is_vowel(y)) sub = 0.7f;
            else sub = 1.0f;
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

// Offers one lexicon word: scores it and keeps the best raw score per word.
void offer(std::unordered_map<std::string_view, Scored>& map, const std::string& w, std::size_t n,
           std::string_view cand, uint32_t index, bool phonetic, bool typo, float total) {
    if (cand == w) return;
    std::size_t c = char_count(cand);
    float m = static_cast<float>(std::max(n, c));
    float bound = typo ? 9.0f : std::min(2.5f, std::max(1.0f, 0.34f * m));
    auto d = weighted_distance(w, cand, bound);
    if (!d) return;
    float raw;
    if (typo) {
        raw = 1.0f;
    } else {
        raw = (1.0f - *d / m) + (phonetic ? 0.08f : 0.0f) +
              0.03f * (1.0f - static_cast<float>(index) / total);
    }
    auto [it, fresh] = map.try_emplace(cand, Scored{raw, index});
    if (!fresh && raw > it->second.raw) it->second = Scored{raw, index};
}

bool is_typo_pair(std::string_view typed, std::string_view cand) {
    for (const auto& [t, c] : typo_pairs)
        if (t == typed && c == cand) return true;
    return false;
}

std::size_t byte_gap(std::size_t bytes, std::size_t n) { return bytes > n ? bytes - n : n - bytes; }

}  // namespace

std::vector<SpellingCandidate> collect_candidates(std::string_view word, std::size_t max, uint8_t min,
                                                  const CountHook& count, const KnownHook& known) {
    std::vector<SpellingCandidate> out;
    const std::string w = fold_word(word);
    const std::size_t n = char_count(w);
    if (n < 2) return out;
    const Lexicon& lx = instance();
    const float total = static_cast<float>(std::max<std::size_t>(lx.size(), 1));
    std::unordered_map<std::string_view, Scored> map;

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
    for (char32_t letter : letters) {
        auto list = lx.by_first_letter.find(letter);
        if (list == lx.by_first_letter.end()) continue;
        for (uint32_t idx : list->second) {
            std::string_view cand = lx.word_list[idx];
            if (byte_gap(cand.size(), n) <= 2) offer(map, w, n, cand, idx, false, false, total);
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

}  // namespace velmo_core::lexicon
