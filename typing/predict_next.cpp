// Next-word rows: the words most likely to come next, or to complete the word being typed.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/text.hpp"
#include "typing/predict.hpp"
#include "typing/typing.hpp"

namespace velmo_core::predict {

namespace {

using text::next_char;

// The curly apostrophe is included because this runs on raw text, before split_tokens has folded
// it.
bool is_letter_or_apostrophe(char32_t c) { return text::is_letter(c) || c == '\'' || c == 0x2019; }

// w extends p: it begins with the bytes of p and is not p.
bool extends(std::string_view w, std::string_view p) { return w.size() > p.size() && w.compare(0, p.size(), p) == 0; }

float chars(std::string_view s) { return static_cast<float>(text::char_count(s)); }

// Turns a score into whole hundredths, dropping the rest: 0.0575 becomes 5. The negated test also
// sends a value that is not a number to 0, and the cap keeps the conversion defined.
uint32_t row_score(float score) {
    const float v = score * 100.0f;
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0f) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

// Higher score first, then higher count, then lower id. Words outside the vocabulary share kNoId,
// so the text settles the order among them.
bool rank_before(const NextWordCandidate& a, const NextWordCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.count != b.count) return a.count > b.count;
    if (a.id != b.id) return a.id < b.id;
    return a.word < b.word;
}

// The (UK form, US form) entries whose UK form extends the prefix, in table order.
std::vector<const std::pair<std::string, std::string>*> uk_forms_extending(const starter::StarterModel& m,
                                                                          std::string_view prefix) {
    std::vector<const std::pair<std::string, std::string>*> out;
    for (auto& f : m.spelling->uk_forms)
        if (extends(f.first, prefix)) out.push_back(&f);
    return out;
}

// A stem qualifies when it begins with the prefix and is the prefix or a candidate.
bool stem_is_candidate(std::string_view stem, std::string_view prefix, const std::unordered_set<std::string_view>& words) {
    if (stem.size() < prefix.size() || stem.compare(0, prefix.size(), prefix) != 0) return false;
    return stem == prefix || words.count(stem) != 0;
}

}  // namespace

// Adds w times each matching word's share of the whole list. With counts 3 and 1 and w at 1, a
// prefix that fits just the second word gives it 0.25, not 1, so a prefix does not inflate scores.
// Id 0 is the sentence start, not a word. An empty prefix lets any word with text through.
void add_successor_scores(const Predictor& p, std::string_view prefix, const Counted& list, float w,
                          std::unordered_map<uint32_t, float>& scores) {
    const uint32_t S = sum_of(list);
    if (S == 0) return;
    for (auto& [id, count] : list) {
        if (id == 0 || !extends(p.words[id], prefix)) continue;
        scores[id] += static_cast<float>(count) * w / static_cast<float>(S);
    }
}

// Gives at most six rows, best first. context feeds the topic weights alone, while the
// neighbouring words and the prefix are read from text.
std::vector<NextWordRow> rank_next_words(const Predictor& p, std::string_view text, std::string_view context,
                                         const PredictorTuning& tu) {
    // 1. Reading the text.
    bool ends_in_word = false;
    if (!text.empty()) {
        std::size_t b = text.size();
        // Steps back over UTF-8 continuation bytes to the first byte of the last character, so
        // that it is decoded whole.
        do {
            --b;
        } while (b > 0 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80);
        std::size_t i = b;
        ends_in_word = is_letter_or_apostrophe(next_char(text, i));
    }
    std::vector<std::string> sentence;
    for (auto& tok : split_tokens(text)) {
        if (!tok)
            sentence.clear();
        else
            sentence.push_back(text::lower(*tok));
    }
    std::string prefix;
    bool prefix_capital = false;
    // The unfinished word is taken out of the sentence, because it is to be completed and is not
    // context. "see you tom" leaves "see" and "you" with the prefix "tom". The tokens are lowered,
    // so the capital has to be read from the raw characters.
    if (ends_in_word) {
        std::u32string cs;
        for (std::size_t i = 0; i < text.size();) cs.push_back(next_char(text, i));
        std::size_t s = cs.size();
        while (s > 0 && is_letter_or_apostrophe(cs[s - 1])) --s;
        prefix_capital = s < cs.size() && text::is_upper_letter(cs[s]);
        if (!sentence.empty()) {
            prefix = std::move(sentence.back());
            sentence.pop_back();
        }
    }
    const std::size_t n = sentence.size();
    // As in context_score, 0 is the start of the sentence and no value is an unknown word, which
    // has no lists.
    std::optional<uint32_t> prev1, prev2;
    bool sentence_start = false, had_previous = false;
    if (n == 0) {
        prev1 = prev2 = 0;
        sentence_start = true;
    } else if (n == 1) {
        prev1 = p.id_of(sentence[0]);
        prev2 = 0;
        had_previous = true;
    } else {
        prev1 = p.id_of(sentence[n - 1]);
        prev2 = p.id_of(sentence[n - 2]);
        had_previous = true;
    }

    // 2. Confidence.
    const Counted* pair_list = nullptr;
    const Counted* next_list = nullptr;
    if (prev1 && prev2) {
        auto it = p.context_successors.find(pair_key(*prev2, *prev1));
        if (it != p.context_successors.end()) pair_list = &it->second;
    }
    if (prev1) {
        auto it = p.successors.find(*prev1);
        if (it != p.successors.end()) next_list = &it->second;
    }
    // Each confidence runs from 0 towards 1 and is one half when the count equals its constant.
    // Both constants must be above zero, since a new user has counts of 0. c2 and c1 judge this
    // context, m the whole history.
    const float k = tu.confidence_k, M = tu.maturity;
    const float e2 = pair_list ? static_cast<float>(sum_of(*pair_list)) : 0.0f;
    const float e1 = next_list ? static_cast<float>(sum_of(*next_list)) : 0.0f;
    const float N = static_cast<float>(p.total_words);
    const float c2 = e2 / (k + e2), c1 = e1 / (k + e1), m = N / (M + N);
    const starter::StarterModel* model = p.starter_model.get();
    // Without a starter model nothing else could fill the gap, so the personal scores keep their
    // full weight.
    const float w2 = model ? c2 : 1.0f, w1 = model ? c1 : 1.0f, wu = model ? m : 1.0f;

    // 3. Personal context lists.
    std::unordered_map<uint32_t, float> P;
    if (pair_list) add_successor_scores(p, prefix, *pair_list, tu.pair_list_weight * w2, P);
    if (next_list) add_successor_scores(p, prefix, *next_list, tu.next_list_weight * w1, P);
    // The skip list looks two words back and so needs a real word there, not the sentence start.
    // It has no confidence of its own and borrows w1.
    if (prev2 && *prev2 != 0 && tu.skip_list_weight > 0) {
        auto it = p.skip_successors.find(*prev2);
        if (it != p.skip_successors.end()) add_successor_scores(p, prefix, it->second, tu.skip_list_weight * w1, P);
    }

    // 4. Personal completion.
    if (!prefix.empty()) {
        // The floor of 1 avoids dividing by zero before anything is learned. A word seen 5 times
        // in 1000 gets 5 * 0.12 / 1000 * 20 = 0.012 before wu. The loop starts at 1 to pass over
        // the sentence start.
        const float denom = std::max(N, 1.0f);
        for (uint32_t id = 1; id < p.words.size(); ++id)
            if (extends(p.words[id], prefix))
                P[id] += static_cast<float>(p.word_counts[id]) * 0.12f / denom * 20.0f * wu;
    }

    // 5. Topic weights.
    std::unordered_map<uint32_t, float> T;
    if (tu.cooccurrence_weight > 0 || tu.context_word_weight > 0) {
        std::vector<std::string> Q;
        // context goes in before text, so the end of Q holds the words nearest to the cursor. The
        // loop further down reads it from that end.
        for (std::string_view src : {context, text})
            for (auto& tok : split_tokens(src)) {
                if (!tok) continue;
                std::string w = text::lower(*tok);
                if (text::char_count(w) < 3 || is_stop_word(w)) continue;
                bool letters = true;
                for (std::size_t i = 0; i < w.size();) {
                    char32_t ch = next_char(w, i);
                    if (ch != '\'' && !text::is_letter(ch)) letters = false;
                }
                if (letters) Q.push_back(std::move(w));
            }
        // A prefix long enough to pass for a content word would otherwise act as its own topic.
        if (!prefix.empty() && !Q.empty() && Q.back() == prefix) Q.pop_back();
        float sum = 0;
        const float D = std::max(tu.topic_distance, 1.0f);
        for (std::size_t i = 0; i < Q.size() && i < 40; ++i) {
            auto x = p.id_of(Q[Q.size() - 1 - i]);
            if (!x) continue;
            // Weight fades with distance: the nearest word gets 1, and one topic_distance places
            // away about 0.37. Unknown words add nothing but still take up a place among the 40.
            const float d = std::exp(-static_cast<float>(i) / D);
            sum += d;
            if (tu.context_word_weight > 0) {
                float& t = T[*x];
                // The maximum keeps a word repeated in the text from piling up weight.
                // Contributions from companions below are added up instead.
                t = std::max(t, tu.context_word_weight * d);
            }
            if (tu.cooccurrence_weight > 0) {
                auto it = p.cooccurrence.find(*x);
                if (it == p.cooccurrence.end()) continue;
                const uint32_t S = sum_of(it->second);
                if (S == 0) continue;
                for (auto& [y, cnt] : it->second) {
                    const float q = static_cast<float>(cnt) / static_cast<float>(S);
                    float lift = 1.0f;
                    if (tu.lift_weight > 0) {
                        // Compares the companion's share here with its share of everything typed.
                        // At q 0.1, a base of 0.01 gives log(11), about 2.4, and a base of 0.1
                        // gives log(2), about 0.69, so words that are common everywhere gain less.
                        // The floor prevents a division by zero.
                        const float base = std::max(static_cast<float>(p.word_counts[y]) / std::max(N, 1.0f), 1e-6f);
                        lift = std::log(q / base + 1.0f) * tu.lift_weight;
                    }
                    T[y] += q * (tu.cooccurrence_weight * d) * lift;
                }
            }
        }
        // Keeps long texts from swelling the weights: a sum of 4 halves them. At 1 or below,
        // dividing by the root would raise them, so they are left as they are.
        if (sum > 1 && !T.empty()) {
            const float r = std::sqrt(sum);
            for (auto& [id, t] : T) t /= r;
        }
    }

    // 6. Topic completions.
    if (!prefix.empty() && !T.empty()) {
        // Words already in P are passed over because step 8 raises their score by the topic
        // weight. Without a prefix, topics add no candidates of their own and can only raise
        // others.
        for (auto& [x, t] : T)
            if (x != 0 && extends(p.words[x], prefix) && !P.count(x)) P[x] = t * tu.topic_completion;
    }

    // 7. Starter model.
    std::unordered_map<std::string, float> H;
    std::vector<std::string> h_order;  // H's words in insertion order
    // Adds up the scores a word gets from several sources. h_order is extended on the first
    // sighting, so that step 8 does not depend on the hash order of H.
    auto h_add = [&](const std::string& w, float v) {
        auto [it, fresh] = H.emplace(w, 0.0f);
        if (fresh) h_order.push_back(w);
        it->second += v;
    };
    if (model) {
        const float Ws = tu.starter_weight;
        std::optional<std::string> two_back;
        std::string before = "<s>";
        if (n >= 2) {
            two_back = sentence[n - 2];
            before = sentence[n - 1];
        } else if (n == 1) {
            two_back = "<s>";
            before = sentence[0];
        }
        if (n >= 1) {
            // two_back has a value whenever n is at least 1, so reading it here is valid. The
            // weight is the share that the personal pair list left open.
            auto c = starter::next_candidates(*model, std::optional<std::string_view>(*two_back), before);
            for (auto& [w, s] : c.list)
                if (w != "<s>" && extends(w, prefix)) h_add(w, s * ((1 - c2) * Ws));
        }
        {
            auto c = starter::next_candidates(*model, std::nullopt, before);
            for (auto& [w, s] : c.list)
                if (w != "<s>" && extends(w, prefix)) h_add(w, s * ((1 - c1) * (0.45f * Ws)));
        }
        if (!prefix.empty()) {
            // The model is searched in its own spelling, and the hits are turned back to the
            // user's regional form further down.
            const std::string q = model->to_model_spelling(prefix);
            const float tw = std::max(model->total_weight, 1.0f);
            // Finds the first model word not below q. This relies on ids following the byte order
            // of the words, as does the loop after it, which stops at the first word that does not
            // begin with q.
            uint32_t low = 0, high = model->word_count;
            while (low < high) {
                uint32_t mid = low + (high - low) / 2;
                if (model->word_text(mid) < std::string_view(q))
                    low = mid + 1;
                else
                    high = mid;
            }
            std::vector<std::pair<uint32_t, float>> yields;
            for (uint32_t id = low; id < model->word_count; ++id) {
                std::string_view t = model->word_text(id);
                if (t.compare(0, q.size(), q) != 0 || t.size() < q.size()) break;
                if (t != q) yields.emplace_back(id, model->weight(id) / tw);
            }
            std::stable_sort(yields.begin(), yields.end(), [](const auto& a, const auto& b) {
                if (a.second != b.second) return a.second > b.second;
                return a.first < b.first;
            });
            // The list is sorted by weight, so the cut drops the lightest words. The test against
            // 120 decides, since it includes the one against 20.
            if (yields.size() > 20 && yields.size() > 120) yields.resize(120);
            std::unordered_map<std::string, float> U;
            std::vector<std::string> u_order;
            // Two model words can map to the same regional spelling, in which case their weights
            // are added together.
            auto u_add = [&](const std::string& w, float v) {
                auto [it, fresh] = U.emplace(w, 0.0f);
                if (fresh) u_order.push_back(w);
                it->second += v;
            };
            for (auto& [id, v] : yields) u_add(model->to_region_spelling(model->word_text(id)), v);
            // A UK form may extend the prefix as typed or as respelled, so both are looked up. The
            // weight is read from the US entry, and a form whose US entry the model lacks is
            // skipped.
            auto regional = uk_forms_extending(*model, q);
            auto more = uk_forms_extending(*model, prefix);
            regional.insert(regional.end(), more.begin(), more.end());
            for (auto* f : regional)
                if (auto id = model->find(f->second)) u_add(f->first, model->weight(*id) / tw);
            std::vector<std::pair<std::string, float>> ul;
            // Respelling can turn a longer model word into the prefix itself, which would complete
            // nothing.
            for (auto& w : u_order)
                if (w != prefix) ul.emplace_back(w, U[w]);
            std::stable_sort(ul.begin(), ul.end(), [](const auto& a, const auto& b) {
                if (a.second != b.second) return a.second > b.second;
                return a.first < b.first;
            });
            if (ul.size() > 20 && ul.size() > 40) ul.resize(40);
            // Uses the same 0.12 * 20 scale as the personal completion in step 4. Its factor 1 - m
            // shrinks as m grows, so the user's own words gradually take over.
            for (auto& [w, u] : ul) h_add(w, u * ((1 - m) * (Ws * 0.12f * 20.0f)));
        }
    }

    // 8. Candidates.
    const float plen = chars(prefix);
    // Favours words that are nearly complete: 3 of 6 letters typed gives 0.5 * 0.75 + 0.25 =
    // 0.625. Without a prefix the length plays no part.
    auto length_factor = [&](std::string_view w) {
        return prefix.empty() ? 1.0f : plen / std::max(chars(w), 1.0f) * 0.75f + 0.25f;
    };
    // Gives 1.3 for a word from the latest message, 1.0 at an age of R messages, and falls towards
    // 0.7. The comparison guards the unsigned subtraction against wrapping round.
    auto recency = [&](uint32_t x, float R) {
        const uint64_t age = p.messages_learned > p.last_seen[x] ? p.messages_learned - p.last_seen[x] : 0;
        return 0.6f / (static_cast<float>(age) / R + 1.0f) + 0.7f;
    };
    std::vector<NextWordCandidate> C;
    // The words already in C, as views of texts that stay put for the call: the
    // vocabulary, the starter words kept in h_order, the lexicon's list.
    std::unordered_set<std::string_view> E;
    // P in id order, so the result never depends on the map's iteration order.
    std::vector<std::pair<uint32_t, float>> ps(P.begin(), P.end());
    std::sort(ps.begin(), ps.end());
    for (auto [x, sc] : ps) {
        auto t = T.find(x);
        if (t != T.end()) sc = sc * (t->second * tu.topic_boost + 1.0f);
        const std::string& w = p.words[x];
        auto h = H.find(w);
        if (h != H.end()) {
            sc += h->second;
            // Removing the word from H marks it as used. The loop over h_order then skips it,
            // which keeps the words of C distinct.
            H.erase(h);
        }
        C.push_back({w, sc * length_factor(w) * recency(x, tu.recency_scale), p.word_counts[x], x});
        E.insert(p.words[x]);
    }
    for (auto& w : h_order) {
        auto h = H.find(w);
        if (h == H.end()) continue;
        // A word without history gets the value recency tends to for very old words. Known words
        // use a fixed scale of 300 messages here, not the tuned one.
        float Rf = 0.7f;
        uint32_t count = 0, id = kNoId;
        if (auto x = p.id_of(w)) {
            Rf = recency(*x, 300.0f);
            count = p.word_counts[*x];
            id = *x;
        }
        C.push_back({w, h->second * length_factor(w) * Rf, count, id});
        E.insert(w);  // w is an element of h_order
    }

    if (!prefix.empty()) {
        // 9. Lexicon completion.
        const auto& lx = lexicon::instance();
        const float nn = static_cast<float>(std::max<std::size_t>(lx.word_list.size(), 1));
        for (std::size_t i = 0; i < lx.word_list.size(); ++i) {
            std::string_view w = lx.word_list[i];
            if (!extends(w, prefix) || E.count(w)) continue;
            // The place in the lexicon's list sets the score, earlier being better. The result
            // stays below 0.002: the first word of the list, with 3 of 6 letters typed, gets
            // 0.001.
            C.push_back({std::string(w), (1 - static_cast<float>(i) / nn) * (plen / std::max(chars(w), 1.0f) * 0.002f),
                         0, kNoId});
            E.insert(w);
        }
        // 10. Plural damping.
        std::unordered_set<std::string_view> Wc;
        Wc.reserve(C.size());
        for (auto& c : C) Wc.insert(c.word);
        for (auto& c : C) {
            std::string_view w = c.word;
            // With "cat" typed or among the candidates, "cats" falls to 3% of its score. The "es"
            // ending is tried first, for pairs such as "box" and "boxes", and the else keeps a
            // word from being damped twice.
            if (w.size() >= 2 && w.ends_with("es") && stem_is_candidate(w.substr(0, w.size() - 2), prefix, Wc))
                c.score *= 0.03f;
            else if (w.ends_with("s") && stem_is_candidate(w.substr(0, w.size() - 1), prefix, Wc))
                c.score *= 0.03f;
        }
        // 11. Contractions.
        for (const auto& pair : typing::contraction_pairs) {
            const std::string_view typed = pair.first, corrected = pair.second;
            // A typed form that matches in full puts its written-out form far ahead with 5.0,
            // added to any score it already has. A prefix that merely leads to a contraction
            // brings it in at 0.05, and only if it is not there yet.
            if (prefix == typed) {
                bool any = false;
                for (auto& c : C)
                    if (c.word == corrected) {
                        c.score += 5.0f;
                        any = true;
                    }
                if (!any) C.push_back({std::string(corrected), 5.0f, 0, kNoId});
            } else if (extends(corrected, prefix) &&
                       std::none_of(C.begin(), C.end(), [&](const auto& c) { return c.word == corrected; })) {
                C.push_back({std::string(corrected), 0.05f, 0, kNoId});
            }
        }
    }

    // 12. Ranking. The words of C are distinct, so the order is total and only the first
    // six places can become rows (every entry at or below the threshold sorts after them).
    const std::size_t keep = std::min<std::size_t>(C.size(), 6);
    std::partial_sort(C.begin(), C.begin() + static_cast<std::ptrdiff_t>(keep), C.end(), rank_before);

    // 13. Rows.
    auto capitalise = [&](const std::string& w) -> std::string {
        if (w == "i" || w.compare(0, 2, "i'") == 0) return "I" + w.substr(1);
        auto x = p.id_of(w);
        // learn counts capitals away from sentence starts, so these numbers show how the user
        // writes the word. 3 capitals against 2 lower-case uses give a capital, 3 against 3 do
        // not.
        if (x && p.capital_counts[*x] >= 3 && p.capital_counts[*x] > p.lower_counts[*x]) return text::capitalise_first(w);
        const bool marked = model && model->is_capitalised(w);
        // While a word is being completed, its first letter follows what the user typed, even at
        // the start of a sentence. Words the model marks as capitalised go on to the rules below.
        if (!prefix.empty() && !marked) return prefix_capital ? text::capitalise_first(w) : w;
        if (sentence_start) return text::capitalise_first(w);
        // The model's capital is used just for words the user has not learned; otherwise the
        // user's own habit decides.
        if (!x && marked) return text::capitalise_first(w);
        return w;
    };
    // With nothing typed, weak guesses are held back by a real threshold. Once there is a prefix,
    // any score above zero may show.
    const float threshold = prefix.empty() ? 0.04f : 0.0f;
    std::vector<NextWordRow> rows;
    for (auto& c : C) {
        if (rows.size() >= 6) break;
        // Written as a negation so that a score that is not a number is dropped as well.
        if (!(c.score > threshold)) continue;
        rows.push_back({capitalise(c.word), row_score(c.score)});
    }

    // 14. Fallback.
    if (rows.empty() && !had_previous && prefix.empty() && p.messages_learned < 20)
        rows = {{"I", 1}, {"Hi", 1}, {"Thanks", 1}};
    return rows;
}

// Ranks with the predictor's own tuning and splits the rows without reordering them: the first
// three go to best and up to three more to rest. With three rows or fewer, rest stays empty.
NextWords predict_next_words(const Predictor& p, std::string_view text, std::string_view context) {
    auto rows = rank_next_words(p, text, context, p.tuning);
    NextWords out;
    for (std::size_t i = 0; i < rows.size(); ++i) (i < 3 ? out.best : out.rest).push_back(std::move(rows[i]));
    return out;
}

}  // namespace velmo_core::predict
