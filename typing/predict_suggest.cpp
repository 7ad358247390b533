// Guesses for a clicked word: spelling guesses for an unknown word, a context replacement
// for a known one.
#include <algorithm>
#include <cmath>

#include "core/text.hpp"
#include "store/store.hpp"
#include "typing/predict.hpp"
#include "typing/typing.hpp"

namespace velmo_core::predict {

namespace {

using text::next_char;

// next_char moves i past the character it returns, so the loop has no step of its own. With one
// element per character, the split below can cut by index without landing inside a multi-byte
// sequence.
std::u32string chars_of(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) out.push_back(next_char(s, i));
    return out;
}

std::string utf8_of(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) text::append_char(out, c);
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

// Caps the lexicon list, the user-word matches and the merged result alike.
constexpr std::size_t kMaxList = 6;

// Differs from the empty answer at the end of known_word, which sets the second field to true.
WordGuesses none_found() { return WordGuesses{{}, false, false}; }

// The known-word path: a context replacement, else a confusable pair rule.
WordGuesses known_word(const Predictor& p, std::string_view before, std::string_view word,
                       std::optional<std::string_view> after) {
    // The context replacement is tried first, so the pair rules below run only when it has nothing
    // to offer. It takes over an initial capital from the clicked word.
    if (auto alt = context_alternative(p, before, word, after)) {
        std::string g = alt->word;
        std::size_t i = 0;
        if (!word.empty() && text::is_upper_letter(next_char(word, i))) g = text::capitalise_first(g);
        return WordGuesses{{g}, false, true};
    }
    // A rule that corrects the clicked word given the word after it (its a -> it's) ...
    if (after)
        if (auto f = confusable_fix(word, *after); f && f->fixes_first) return WordGuesses{{f->with}, false, true};
    // ... or given the word before it (could of -> have).
    auto pieces = text::words(before);
    // With no word before, pieces is empty and back() would be undefined. A rule that changes the
    // first word of the pair is passed over, because the guess replaces the clicked word, not its
    // neighbour.
    if (!pieces.empty())
        if (auto f = confusable_fix(pieces.back(), word); f && !f->fixes_first)
            return WordGuesses{{f->with}, false, true};
    return WordGuesses{{}, true, false};
}

}  // namespace

// The hook holds a reference to the store, so the store must outlive it.
lexicon::KnownHook known_term_hook(Store& store) {
    return [&store](std::string_view candidate) { return store.has_vocab_term(candidate); };
}

// Returns nullopt only when a store read fails; an empty list is a valid answer.
std::optional<std::vector<lexicon::SpellingCandidate>> spelling_guesses(Store& store, std::string_view word) {
    // Lexicon candidates, weighted by the user's earlier picks for this word.
    const std::string lw = lexicon::fold_word(word);
    auto picks = store.load_word_picks(lw);
    if (!picks) return std::nullopt;
    std::vector<lexicon::SpellingCandidate> list =
        lexicon::collect_candidates(lw, kMaxList, 80, lexicon::count_hook(std::move(*picks)), known_term_hook(store));

    // Two words typed without the space between them.
    const std::u32string cs = chars_of(lw);
    // Splitting is tried only for words outside the lexicon made wholly of letters, so one digit
    // or apostrophe rules it out.
    if (!lexicon::is_word(lw) && cs.size() >= 4 && cs.size() <= 30 &&
        std::all_of(cs.begin(), cs.end(), [](char32_t c) {
            return (c < 0x80 && text::is_letter(c)) || (c > 0xA9 && text::is_letter(c));
        })) {
        const auto& lx = lexicon::instance();
        struct Split {
            std::string left, right;
            // The larger index of the two halves, so a split is judged by its higher half: indexes
            // 40 and 900 give 900 and lose to 300 and 500, which give 500.
            uint32_t key;
        };
        std::vector<Split> splits;
        for (std::size_t k = 1; k < cs.size(); ++k) {
            std::string left = utf8_of(std::u32string_view(cs).substr(0, k));
            std::string right = utf8_of(std::u32string_view(cs).substr(k));
            // For "alot", k = 1 passes as "a" + "lot", k = 2 tries "al" + "ot", and k = 3 is
            // dropped below because the right part would be one letter.
            if (k == 1 && left != "a" && left != "i") continue;
            if (cs.size() - k < 2) continue;
            auto l = lx.word_index.find(left), r = lx.word_index.find(right);
            if (l == lx.word_index.end() || r == lx.word_index.end()) continue;
            splits.push_back({left, right, std::max(l->second, r->second)});
        }
        std::stable_sort(splits.begin(), splits.end(), [](const Split& a, const Split& b) { return a.key < b.key; });
        if (!splits.empty()) {
            const Split& s = splits.front();
            // "andthe" has two halves of three letters and gets 96; "ofthe" has a two-letter half
            // and gets 91.
            uint8_t base = text::char_count(s.left) >= 3 && text::char_count(s.right) >= 3 ? 96 : 91;
            list.insert(list.begin(), lexicon::SpellingCandidate{s.left + " " + s.right, base});
            if (list.size() > kMaxList) list.resize(kMaxList);
        }
    }

    // The user's own words.
    if (cs.size() >= 3) {
        auto st = store.db.cached("SELECT word, display FROM user_words");
        if (!st) return std::nullopt;
        struct Match {
            uint8_t score;
            std::string display;
        };
        std::vector<Match> matches;
        for (;;) {
            auto row = st->step();
            // An empty result is a read failure and abandons the whole list; a false value inside
            // it is the normal end of the rows.
            if (!row) return std::nullopt;
            if (!*row) break;
            std::string w = st->text(0);
            if (w == lw) continue;
            const float L = static_cast<float>(std::max(cs.size(), text::char_count(w)));
            // L is at least 3 here, so the bound grows from 1.02 to its cap of 2.5, reached at 8
            // letters (0.34 * 8 = 2.72).
            const float bound = std::min(2.5f, std::max(1.0f, 0.34f * L));
            auto d = lexicon::weighted_distance(lw, w, bound);
            if (!d) continue;
            // Distance 1 over 5 letters gives 80, then 83 with the bonus of 3; over 4 letters it
            // gives 78, which the cut at 80 below drops. The clamp keeps the sum within 3 to 102,
            // so it fits a uint8_t.
            long score = std::lround((1 - *d / L) * 100);
            score = std::clamp<long>(score, 0, 99) + 3;
            matches.push_back({static_cast<uint8_t>(score), st->text(1)});
        }
        std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.score > b.score; });
        if (matches.size() > kMaxList) matches.resize(kMaxList);
        for (auto& m : matches) {
            if (m.score < 80) continue;
            if (std::any_of(list.begin(), list.end(), [&](const auto& c) { return ascii_iequal(c.word, m.display); }))
                continue;
            list.insert(list.begin(), lexicon::SpellingCandidate{m.display, std::min<uint8_t>(m.score, 99)});
        }
        // User words were inserted at the front, so trimming the tail removes lexicon candidates
        // first.
        if (list.size() > kMaxList) list.resize(kMaxList);
    }
    return list;
}

WordGuesses suggest_words(Store& store, const Predictor& p, std::string_view before, std::string_view word,
                          std::optional<std::string_view> after) {
    // A failed lookup takes the known-word path too, as do words under three characters and words
    // the starter model contains.
    auto known = typing::is_known_word(store, word);
    if (!known || *known || text::char_count(word) < 3 ||
        (p.starter_model && p.starter_model->contains(text::lower(word))))
        return known_word(p, before, word, after);
    auto guesses = spelling_guesses(store, word);
    if (!guesses) return none_found();
    const auto& list = *guesses;

    // Ranking: spelling score, context fit and familiarity.
    const float T = std::log(static_cast<float>(std::max<uint64_t>(p.total_words, 1)) / 200.0f + 1.0f);
    std::vector<std::pair<float, std::string>> ranked;
    for (auto& c : list) {
        const float ctx = p.context_score(before, c.word).score;
        float f = 0;
        // Familiarity reaches its cap of 1 when a word makes up about 1/200 of total_words: with
        // 20000 words, at a count of 100. Taking at least 1 for the total keeps T above zero, so
        // this division is defined for an empty history.
        if (auto id = p.id_of(text::lower(c.word)))
            f = std::min(1.0f, std::log(static_cast<float>(p.word_counts[*id]) + 1.0f) / T);
        // The square root lifts weak context: a score of 0.04 counts as 0.2 before its tuning
        // weight.
        const float score = static_cast<float>(c.score) / 100.0f + std::sqrt(ctx) * p.tuning.guess_context +
                            f * p.tuning.guess_familiarity;
        ranked.emplace_back(score, c.word);
    }
    // Being stable, the sort leaves equal scores in the order spelling_guesses gave them.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    WordGuesses out;
    for (std::size_t i = 0; i < ranked.size() && i < 3; ++i) out.guesses.push_back(ranked[i].second);
    return out;
}

}  // namespace velmo_core::predict
