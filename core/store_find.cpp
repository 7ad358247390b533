// The conversation finder: every conversation scored against a few typed words by name,
// number and message hits, with a bonus for recent activity.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/find.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "platform/clock.hpp"

namespace velmo_core {

namespace {

constexpr int64_t kAllThreads = 1000000;
constexpr uint32_t kMaxHits = 20;

struct Member {
    std::string norm;
    std::string raw;
};

// Per query word: under each thread, its hit count and the newest hit's time and text.
struct WordHits {
    struct Entry {
        uint32_t count = 0;
        int64_t ts = 0;
        std::string text;
    };
    std::unordered_map<int64_t, Entry> by_thread;
    std::unordered_set<int64_t> whole;
};

}  // namespace

Result<std::vector<ThreadMatch>> Store::find_threads(std::string_view query, std::size_t limit) {
    std::vector<ThreadMatch> out;
    const std::string_view q = text::trim(query);
    if (q.empty()) return out;

    auto open = list_threads(false, std::nullopt, kAllThreads);
    if (!open) return std::move(open).error();
    auto archived = list_threads(true, std::nullopt, kAllThreads);
    if (!archived) return std::move(archived).error();
    std::vector<ThreadSummary> threads = std::move(*open);
    threads.insert(threads.end(), std::make_move_iterator(archived->begin()), std::make_move_iterator(archived->end()));

    std::unordered_map<std::string, std::string> names;
    {
        auto st = db.prepare("SELECT address_norm,name FROM sync_names");
        if (!st) return std::move(st).error();
        for (;;) {
            auto row = store::next_text_pair(*st);
            if (!row) return std::move(row).error();
            if (!row->has_value()) break;
            names[(*row)->first] = std::move((*row)->second);  // a later row wins
        }
    }
    std::unordered_map<int64_t, std::vector<Member>> members;
    {
        auto st = db.prepare("SELECT thread_id,address_norm,address_raw FROM thread_members ORDER BY thread_id, address_norm");
        if (!st) return std::move(st).error();
        for (;;) {
            auto row = st->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            members[st->int64(0)].push_back(Member{st->text(1), st->text(2)});
        }
    }
    std::unordered_map<int64_t, std::string> nicknames;
    {
        auto st = db.prepare("SELECT id,nickname FROM threads WHERE nickname<>''");
        if (!st) return std::move(st).error();
        for (;;) {
            auto row = st->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            nicknames[st->int64(0)] = st->text(1);
        }
    }

    // Message hits of each word of two or more characters.
    const std::vector<std::string> words = find::tokenize(q);
    std::vector<WordHits> hits(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (text::first_chars(words[i], 1).size() == words[i].size()) continue;  // one character
        auto found = search_messages_for_finder(words[i]);
        if (!found) return std::move(found).error();
        for (const MessageRow& m : *found) {
            auto& e = hits[i].by_thread[m.thread_id];
            ++e.count;
            if (m.ts >= e.ts) {
                e.ts = m.ts;
                e.text = m.body;
            }
            for (const auto& t : find::tokenize(m.body)) {
                if (t == words[i]) {
                    hits[i].whole.insert(m.thread_id);
                    break;
                }
            }
        }
    }

    const int64_t now = std::max<int64_t>(0, velmo_platform::clock::wall_ms());
    for (ThreadSummary& t : threads) {
        ThreadMatch match;
        static const std::vector<Member> kNone;
        auto mit = members.find(t.id);
        const std::vector<Member>& ms = mit == members.end() ? kNone : mit->second;
        auto nit = nicknames.find(t.id);
        if (nit != nicknames.end()) {
            match.label = nit->second;
        } else if (!ms.empty()) {
            for (std::size_t k = 0; k < ms.size(); ++k) {
                if (k) match.label += ", ";
                auto name = names.find(ms[k].norm);
                match.label += name == names.end() ? ms[k].raw : name->second;
            }
        } else {
            match.label = t.title;
        }
        match.member_count = ms.size();

        ThreadCandidate cand;
        cand.title = match.label;
        for (const auto& m : ms) cand.numbers.push_back(m.raw);
        for (const auto& h : hits) {
            bool hit = h.by_thread.count(t.id) != 0;
            cand.word_hits.push_back(hit);
            cand.word_whole_hits.push_back(hit && h.whole.count(t.id) != 0);
        }
        cand.last_ts = t.last_ts;
        auto score = find::score_thread(q, cand, now);
        if (!score) continue;
        match.score = *score;

        uint64_t count = 0;
        for (const auto& h : hits) {
            auto e = h.by_thread.find(t.id);
            if (e == h.by_thread.end()) continue;
            count += e->second.count;
            if (e->second.ts >= match.hit_ts) {  // the later word wins a tie
                match.hit_ts = e->second.ts;
                match.hit_snippet = e->second.text;
            }
        }
        match.hits = static_cast<uint32_t>(std::min<uint64_t>(count, kMaxHits));
        for (const auto& w : words) {
            auto s = find::match_score(w, match.label, cand.numbers);
            if (s && *s >= 40) {
                match.by_name = true;
                break;
            }
        }
        match.summary = std::move(t);
        out.push_back(std::move(match));
    }

    std::stable_sort(out.begin(), out.end(), [](const ThreadMatch& a, const ThreadMatch& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.summary.last_ts > b.summary.last_ts;
    });
    if (out.size() > limit) out.resize(limit);
    return out;
}

}  // namespace velmo_core
