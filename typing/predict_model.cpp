// The personal word model: the tokenizer, learning one message, and the context scores.
#include <algorithm>

#include "core/text.hpp"
#include "typing/predict.hpp"

namespace velmo_core::predict {

namespace {

using text::next_char;

// An ASCII letter, or from U+00AA on an alphabetic character.
bool is_word_letter(char32_t c) { return text::is_letter(c); }

// Upper limits for the lists that list_add fills, so that one common word cannot collect followers
// without end.
constexpr std::size_t kSuccessorCap = 400;
constexpr std::size_t kCooccurrenceCap = 40;

// Packs three ids into one number, 21 bits for each: ids 1, 2 and 3 give 1 * 2^42 + 2 * 2^21 + 3.
// The mask would fold a larger id onto another word's key, which is why learn stops handing out
// ids past kMaxWordId.
uint64_t triple_key(uint32_t prev2, uint32_t prev1, uint32_t cur) {
    return (static_cast<uint64_t>(prev2 & kMaxWordId) << 42) + (static_cast<uint64_t>(prev1 & kMaxWordId) << 21) +
           (cur & kMaxWordId);
}

// Returns 0 for an id that is not in the list, so callers can use the result as a share without a
// separate test.
uint32_t count_of(const Counted& list, uint32_t id) {
    for (auto& [i, n] : list)
        if (i == id) return n;
    return 0;
}

// A content word: more than 2 characters, not a stop word, letters and apostrophes only.
bool is_content_word(std::string_view w) {
    if (text::char_count(w) <= 2 || is_stop_word(w)) return false;
    for (std::size_t i = 0; i < w.size();) {
        char32_t c = next_char(w, i);
        if (c != '\'' && !is_word_letter(c)) return false;
    }
    return true;
}

}  // namespace

// Raises the count of a known id, or adds it with count 1. At the cap the entry with the lowest
// count, the first among equals, makes room: the last entry moves into its place, so the list
// keeps no order. The cap must be at least 1, because eviction reads the last entry.
void list_add(Counted& list, uint32_t id, std::size_t cap) {
    for (auto& e : list)
        if (e.first == id) {
            ++e.second;
            return;
        }
    if (list.size() >= cap) {
        std::size_t least = 0;
        for (std::size_t i = 1; i < list.size(); ++i)
            if (list[i].second < list[least].second) least = i;
        list[least] = list.back();
        list.pop_back();
    }
    list.emplace_back(id, 1);
}

// An empty token marks a break that word context must not cross. "Hi Bob. it's 5pm" gives "Hi",
// "Bob", a break, "it's" and a break for "5pm". Letter case is kept, since learn needs it for its
// capital counts.
std::vector<Token> split_tokens(std::string_view text) {
    std::vector<Token> out;
    std::string buf;
    bool dirty = false;
    // A dirty run yields a break in place of a word, whatever letters were collected. An empty
    // clean buffer yields nothing, so repeated spaces add no tokens.
    auto end_word = [&]() {
        if (dirty)
            out.emplace_back(std::nullopt);
        else if (!buf.empty())
            out.emplace_back(buf);
        buf.clear();
        dirty = false;
    };
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = next_char(text, i);
        if (c == 0x2019) c = '\'';
        if (is_word_letter(c)) {
            text::append_char(buf, c);
        } else if (c == '\'') {
            // Peeks through a second index, so the character after the apostrophe is still read in
            // its turn. The mark stays only between letters: "it's" is one word, while "dogs' "
            // gives "dogs".
            std::size_t j = i;
            char32_t next = j < text.size() ? next_char(text, j) : 0;
            if (!buf.empty() && j > i && is_word_letter(next))
                buf.push_back('\'');
            else
                end_word();
        } else if (c >= '0' && c <= '9') {
            // The flag lasts until the run ends, so "a1b" is a single break and its letters do not
            // turn into words.
            dirty = true;
        } else if (c == '#' || c == '/' || c == '@') {
            dirty = true;
        } else if (c == ':' && buf.size() >= 4 && buf.compare(0, 4, "http") == 0) {
            dirty = true;
        } else {
            end_word();
            // A sentence mark after a dirty run gives two breaks in a row. That does no harm, as
            // sentence_end in learn records nothing when no word has come before.
            if (c == '\n' || c == '!' || c == '.' || c == '?') out.emplace_back(std::nullopt);
        }
    }
    end_word();
    return out;
}

// Expects the word already lowered, because learn stores its keys that way. No value means the
// word has not been learned, which callers keep apart from id 0, the start of a sentence.
std::optional<uint32_t> Predictor::id_of(std::string_view lower_word) const {
    if (word_ids.empty()) return std::nullopt;
    auto it = word_ids.find(std::string(lower_word));
    if (it == word_ids.end()) return std::nullopt;
    return it->second;
}

uint32_t Predictor::word_count(std::string_view word) const {
    auto id = id_of(word);
    return id ? word_counts[*id] : 0;
}

// Updates the model with one message. The message number goes up first, so last_seen of the words
// in this message equals messages_learned and their age is 0 right afterwards.
void Predictor::learn(std::string_view body) {
    ++messages_learned;
    // Just the first character that is not white space is looked at. A message that opens with a
    // digit or a symbol counts towards neither total.
    for (std::size_t i = 0; i < body.size();) {
        char32_t c = next_char(body, i);
        if (text::is_white_space(c)) continue;
        if (is_word_letter(c)) {
            ++letter_starts;
            if (text::is_lower_letter(c)) ++lowercase_starts;
        }
        break;
    }

    // Id 0 stands for the start of a sentence here, so ids of real words have to begin at 1.
    uint32_t prev1 = 0, prev2 = 0;
    bool first_of_sentence = true;
    std::vector<uint32_t> content;
    // Records which word, and which pair, closed the sentence, then resets the context so that the
    // next word is learned as a sentence opener. It also runs after the loop, for messages without
    // a final mark.
    auto sentence_end = [&]() {
        if (prev1 != 0) {
            ++sentence_end_pairs[pair_key(prev2, prev1)];
            ++sentence_end_counts[prev1];
        }
        prev1 = prev2 = 0;
    };
    for (auto& tok : split_tokens(body)) {
        if (!tok) {
            sentence_end();
            first_of_sentence = true;
            continue;
        }
        const std::string& t = *tok;
        std::string w = text::lower(t);
        uint32_t id;
        auto it = word_ids.find(w);
        if (it != word_ids.end()) {
            id = it->second;
        } else {
            // Ids are packed into 21 bits: past that size a new word is a break.
            if (words.size() > kMaxWordId) {
                // Known words go on being learned once the vocabulary is full. Treating the new
                // word as a break keeps its neighbours from being stored as if they had stood side
                // by side.
                sentence_end();
                first_of_sentence = true;
                continue;
            }
            // The id is the index into words and the four vectors beside it, so they have to grow
            // together.
            id = static_cast<uint32_t>(words.size());
            words.push_back(w);
            word_counts.push_back(0);
            last_seen.push_back(0);
            capital_counts.push_back(0);
            lower_counts.push_back(0);
            word_ids.emplace(w, id);
        }
        if (!first_of_sentence) {
            // The first word of a sentence is left out, since its capital says nothing about the
            // word itself. "Paris" adds to the capital count and "paris" to the lower one, while
            // "NASA", "iPhone" and a lone "I" add to neither.
            bool has_upper = false, later_lower = false, first_upper = false;
            std::size_t k = 0;
            for (std::size_t i = 0; i < t.size(); ++k) {
                char32_t c = next_char(t, i);
                bool up = text::is_upper_letter(c);
                if (k == 0) first_upper = up;
                if (up) has_upper = true;
                if (k > 0 && text::is_lower_letter(c)) later_lower = true;
            }
            if (first_upper && later_lower)
                ++capital_counts[id];
            else if (!has_upper)
                ++lower_counts[id];
        }
        first_of_sentence = false;
        ++word_counts[id];
        ++total_words;
        last_seen[id] = messages_learned;
        // With prev1 at 0 this list collects the words that open sentences. The skip list below
        // needs a real word two places back.
        list_add(successors[prev1], id, kSuccessorCap);
        if (prev2 != 0) list_add(skip_successors[prev2], id, kSuccessorCap);
        uint32_t n = ++triple_counts[triple_key(prev2, prev1, id)];
        if (n == 2) {
            // A sequence enters the pair list on its second sighting, with count 2, so one-off
            // sequences stay out of it. From the third on, its entry is brought up to the full
            // count.
            context_successors[pair_key(prev2, prev1)].emplace_back(id, 2);
        } else if (n >= 3) {
            for (auto& e : context_successors[pair_key(prev2, prev1)])
                if (e.first == id) e.second = n;
        }
        if (is_content_word(w)) content.push_back(id);
        prev2 = prev1;
        prev1 = id;
    }
    sentence_end();

    // Links content words at most six places apart, counting content words alone and running
    // across sentence breaks. Both directions are stored, so either word can bring up the other.
    for (std::size_t i = 0; i < content.size(); ++i)
        for (std::size_t j = i + 1; j < content.size() && j - i <= 6; ++j) {
            uint32_t x = content[i], y = content[j];
            if (x == y) continue;
            list_add(cooccurrence[x], y, kCooccurrenceCap);
            list_add(cooccurrence[y], x, kCooccurrenceCap);
        }
}

namespace {

// The lower-cased words after the last break of a text.
std::vector<std::string> last_sentence_words(std::string_view before) {
    std::vector<std::string> words;
    for (auto& tok : split_tokens(before)) {
        if (!tok)
            words.clear();
        else
            words.push_back(text::lower(*tok));
    }
    return words;
}

}  // namespace

// Rates how well a word follows the text, mixing the user's counts with the starter model. Score
// carries the strength of the match, evidence the amount of data behind it.
Predictor::Score Predictor::context_score(std::string_view before, std::string_view word) const {
    const float k = tuning.confidence_k, s = tuning.starter_weight;
    auto c = id_of(text::lower(word));
    auto ctx = last_sentence_words(before);
    // No value means an unknown word, and 0 the start of the sentence. An unknown prev1 rules out
    // both personal lists; an unknown prev2 rules out the pair list alone.
    std::optional<uint32_t> prev1, prev2;
    if (ctx.size() >= 2) {
        prev1 = id_of(ctx.back());
        prev2 = id_of(ctx[ctx.size() - 2]);
    } else if (ctx.size() == 1) {
        prev1 = id_of(ctx.back());
        prev2 = 0;
    } else {
        prev1 = prev2 = 0;
    }

    // N is the size of a personal list and P the word's share of it, with 3 for two words of
    // context and 2 for one. Anything not found stays 0.
    float N3 = 0, P3 = 0, N2 = 0, P2 = 0;
    if (prev1 && prev2) {
        auto it = context_successors.find(pair_key(*prev2, *prev1));
        if (it != context_successors.end()) {
            uint32_t n = sum_of(it->second);
            N3 = static_cast<float>(n);
            if (c && n > 0) P3 = static_cast<float>(count_of(it->second, *c)) / N3;
        }
    }
    if (prev1) {
        auto it = successors.find(*prev1);
        if (it != successors.end()) {
            uint32_t n = sum_of(it->second);
            N2 = static_cast<float>(n);
            if (c && n > 0) P2 = static_cast<float>(count_of(it->second, *c)) / N2;
        }
    }
    float evidence = std::max(N3, N2);
    Score out;
    if (!starter_model) {
        // Without a starter model the shares are used as they are: P3 of 0.5 and P2 of 0.2 give
        // 0.35 + 0.06 = 0.41.
        out.score = 0.7f * P3 + 0.3f * P2;
        out.evidence = static_cast<uint32_t>(evidence);
        return out;
    }
    // Trust in the personal counts grows with their number: when N3 equals k, half the weight is
    // theirs and the starter model fills the other half. k must be above zero, or a context
    // without counts would divide 0 by 0.
    const float K = N3 / (k + N3), L = N2 / (k + N2);
    float score = 0.7f * K * P3 + 0.3f * L * P2;
    std::optional<std::string_view> two_back;
    // "<s>" is the starter model's mark for the start of a sentence. With no words before, the
    // two-word lookup is skipped and the one-word lookup runs from this mark.
    std::string_view b = "<s>";
    if (ctx.size() >= 2) {
        two_back = ctx[ctx.size() - 2];
        b = ctx.back();
    } else if (ctx.size() == 1) {
        two_back = "<s>";
        b = ctx.back();
    }
    float T3 = 0;
    if (two_back) {
        auto p3 = starter::probability(*starter_model, two_back, b, word);
        score += (1 - K) * 0.7f * s * p3.score;
        // A negative total is taken as no evidence.
        T3 = p3.total < 0 ? 0 : p3.total;
    }
    auto p2 = starter::probability(*starter_model, std::nullopt, b, word);
    score += (1 - L) * 0.3f * s * p2.score;
    float t = std::max(T3, p2.total);
    evidence = std::max(evidence, t);
    out.score = score;
    // Converting a float of 2^32 or more to a 32-bit integer is undefined, so such values are
    // capped.
    out.evidence = evidence >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(evidence);
    return out;
}

// Asks how well next follows word, with word alone as the context. Without a starter model this is
// the plain share among the learned followers. Otherwise it is blended by the same confidence
// formula as in context_score.
float Predictor::right_context_score(std::string_view word, std::string_view next) const {
    const float k = tuning.confidence_k, s = tuning.starter_weight;
    const std::string lw = text::lower(word);
    auto a = id_of(lw);
    auto b = id_of(text::lower(next));
    float n = 0, h = 0;
    if (a) {
        auto it = successors.find(*a);
        if (it != successors.end()) {
            uint32_t sum = sum_of(it->second);
            n = static_cast<float>(sum);
            if (b && sum > 0) h = static_cast<float>(count_of(it->second, *b)) / n;
        }
    }
    if (!starter_model) return h;
    const float o = n / (k + n);
    const float S = starter::probability(*starter_model, std::nullopt, lw, next).score;
    return o * h + (1 - o) * s * S;
}

// Compared as they stand with lowered words, so entries must be lower case and use the plain
// apostrophe. The second "ok" has no effect on lookups but counts towards the array size.
const std::array<std::string_view, 205> stop_words = {
    "a", "about", "above", "after", "again", "all", "also", "am", "an", "and", "any", "are", "aren't", "as", "at",
    "be", "because", "been", "before", "being", "between", "both", "but", "by", "can", "can't", "could", "did",
    "didn't", "do", "does", "doesn't", "doing", "don't", "down", "each", "even", "few", "for", "from", "further",
    "get", "gets", "getting", "got", "had", "has", "have", "having", "he", "her", "here", "hers", "herself", "him",
    "himself", "his", "how", "i", "i'd", "i'll", "i'm", "i've", "if", "in", "into", "is", "isn't", "it", "it's",
    "its", "itself", "just", "let", "let's", "like", "may", "me", "might", "more", "most", "much", "must", "my",
    "myself", "no", "nor", "not", "now", "of", "off", "oh", "ok", "okay", "on", "once", "one", "only", "or",
    "other", "our", "ours", "out", "over", "own", "please", "same", "shall", "she", "should", "so", "some", "such",
    "than", "that", "that's", "the", "their", "theirs", "them", "then", "there", "there's", "these", "they",
    "they're", "this", "those", "through", "to", "too", "under", "until", "up", "us", "very", "was", "wasn't",
    "we", "we're", "were", "what", "what's", "when", "where", "which", "while", "who", "whom", "why", "will",
    "with", "won't", "would", "wouldn't", "yeah", "yes", "you", "you're", "you've", "your", "yours", "yourself",
    "thanks", "thank", "hi", "hey", "hello", "well", "still", "yet", "going", "go", "goes", "went", "come",
    "coming", "came", "know", "see", "say", "said", "think", "want", "need", "make", "take", "back", "good",
    "great", "ok", "sure", "right", "really", "maybe", "today", "tonight", "tomorrow", "later", "soon", "day",
    "time", "thing", "things", "way"};

bool is_stop_word(std::string_view w) {
    return std::find(stop_words.begin(), stop_words.end(), w) != stop_words.end();
}

}  // namespace velmo_core::predict
