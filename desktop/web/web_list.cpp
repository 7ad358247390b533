#include "desktop/web/web_list.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.hpp"
#include "desktop/web/web_order.hpp"
#include "store/store_journal.hpp"
#include "store/store_search.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::web {

using velmo_core::MessageRow;
using velmo_core::Store;
using velmo_core::ThreadMatch;
using velmo_core::ThreadSummary;
namespace text = velmo_core::text;

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kDefaultLimit = 60;
constexpr int64_t kMaxLimit = 200'000;
constexpr std::size_t kFinderRows = 200;      // a search by words alone
constexpr std::size_t kOperatorWordRows = 400;  // the conversations the words of an operator search allow
constexpr std::size_t kMessageSearchRows = 80;
constexpr uint32_t kHitsPerWord = 4;
constexpr std::size_t kHitsShown = 4;
constexpr int64_t kListCap = 1'000'000;       // rows of each list (unarchived, archived) looked at

// The search text's tokens: white space separates them outside double quotes; a quote
// switches quoting and stays in the token.
std::vector<std::string> split_tokens(std::string_view q) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (std::size_t i = 0; i < q.size();) {
        const std::size_t start = i;
        const char32_t c = text::next_char(q, i);
        if (c == U'"') {
            quoted = !quoted;
        } else if (!quoted && text::is_white_space(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
            continue;
        }
        cur.append(q.substr(start, i - start));
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), v) != words.end();
}

// Applies key:value to the query; false when the pair is not an operator.
bool apply_operator(ThreadQuery& q, std::string_view key, std::string_view value, int64_t now_ms) {
    if (key == "is") {
        if (value == "sent") q.direction = 1;
        else if (value == "received") q.direction = 0;
        else if (value == "unread") q.unread = true;
        else return false;
        return true;
    }
    if (key == "in") {
        if (one_of(value, {"otp", "codes"})) q.category = "otp";
        else if (one_of(value, {"promo", "promos"})) q.category = "promo";
        else if (one_of(value, {"personal", "people"})) q.category = "personal";
        else if (one_of(value, {"transaction", "transactions"})) q.category = "transaction";
        else return false;
        return true;
    }
    if (key == "has") {
        if (!one_of(value, {"file", "image", "photo", "media", "attachment"})) return false;
        q.has_attachment = true;
        return true;
    }
    if (key == "from") {
        if (value.empty()) return false;
        q.from = text::lower(value);
        return true;
    }
    if (key == "last") {
        if (value.empty() || value.back() != 'd') return false;
        auto n = parse_query_i64(value.substr(0, value.size() - 1));
        if (!n || *n < 1 || *n > 36500) return false;
        q.after = now_ms - *n * kDayMs;
        return true;
    }
    if (key == "after" || key == "before") {
        auto date = parse_date(value);
        if (!date) return false;
        (key == "after" ? q.after : q.before) = *date;
        return true;
    }
    return false;
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar; the day may run past
// the end of its month.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

json message_item(int64_t id, int64_t ts, bool out, const std::string& body) {
    return json{{"id", id}, {"ts", ts}, {"out", out}, {"body", body}};
}

// The columns every kind of conversation row shares.
json summary_row(const ThreadSummary& t) {
    json row = json::object();
    row["thread_id"] = t.id;
    row["snippet"] = t.last_snippet;
    row["ts"] = t.last_ts;
    row["unread"] = t.unread;
    row["pinned"] = t.pinned;
    row["archived"] = t.archived;
    row["muted_until"] = t.muted_until;
    row["out"] = t.last_outgoing;
    row["category"] = t.category;
    return row;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// The "from" test: the title or one of the member addresses, lower-cased, holds the text.
bool from_matches(const ThreadTitle& title, const std::string& from) {
    if (contains(text::lower(title.title), from)) return true;
    return std::any_of(title.members.begin(), title.members.end(),
                       [&](const std::string& m) { return contains(text::lower(m), from); });
}

}  // namespace

ThreadQuery parse_thread_query(std::string_view q, int64_t now_ms) {
    ThreadQuery out;
    std::vector<std::string_view> words;
    const std::vector<std::string> tokens = split_tokens(q);
    for (const std::string& token : tokens) {
        const std::size_t colon = token.find(':');
        if (colon != std::string::npos && colon > 0) {
            const std::string key = text::ascii_lower(std::string_view(token).substr(0, colon));
            if (apply_operator(out, key, strip_quotes(std::string_view(token).substr(colon + 1)), now_ms)) continue;
        }
        words.push_back(strip_quotes(token));
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out.text += ' ';
        out.text += words[i];
    }
    return out;
}

std::optional<int64_t> parse_date(std::string_view s) {
    std::array<int64_t, 3> parts{};
    std::size_t n = 0;
    for (;;) {
        const std::size_t dash = s.find('-');
        if (n == parts.size()) return std::nullopt;
        std::string_view piece = s.substr(0, dash);
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        // Larger values fail the ranges below anyway; the cap only keeps the arithmetic small.
        auto v = text::parse_digits(piece);
        if (!v) return std::nullopt;
        parts[n++] = static_cast<int64_t>(std::min<uint64_t>(*v, 1'000'000));
        if (dash == std::string_view::npos) break;
        s.remove_prefix(dash + 1);
    }
    if (n != parts.size()) return std::nullopt;
    const auto [y, m, d] = parts;
    if (y < 1970 || y > 2200 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    return days_from_civil(y, m, d) * kDayMs;
}

std::optional<std::string> list_category(const std::optional<std::string>& cat) {
    if (cat && one_of(*cat, {"otp", "promo", "unread", "groups", "archived", "personal", "messages", "business",
                             "transaction"}))
        return cat;
    return std::nullopt;
}

json list_rows_json(const ThreadSummary& t, const ThreadTitle& title) {
    json row = summary_row(t);
    row["title"] = title.title;
    row["members"] = title.members.size();
    return row;
}

json threads_json(const ThreadMatch& m) {
    json row = summary_row(m.summary);
    row["title"] = m.label;
    if (m.hit_snippet) row["snippet"] = *m.hit_snippet;
    row["members"] = m.member_count;
    row["hit_ts"] = m.hit_ts;
    row["score"] = m.score;
    row["hits"] = m.hits;
    row["by_name"] = m.by_name;
    return row;
}

json filter_threads_json(const ThreadSummary& t, const ThreadTitle& title) {
    json row = summary_row(t);
    row["title"] = title.title;
    // The member count of the title's own lookup, so that a group stays a group on the page.
    row["members"] = title.members.size();
    row["hit_ts"] = t.last_ts;
    row["score"] = 0;
    row["hits"] = 0;
    row["by_name"] = false;
    row["ops"] = true;
    return row;
}

json starred_json(const MessageRow& m, const std::string& title) {
    return json{{"id", m.id}, {"thread_id", m.thread_id}, {"title", title},
                {"body", m.body}, {"ts", m.ts},             {"out", m.outgoing}};
}

json people_json(const std::pair<std::string, std::string>& person) {
    return json{{"number", person.first}, {"name", person.second}};
}

std::unordered_set<int64_t> hit_id_set(const std::vector<ThreadMatch>& found) {
    std::unordered_set<int64_t> out;
    for (const ThreadMatch& m : found) out.insert(m.summary.id);
    return out;
}

void take_rows(std::vector<ThreadSummary>& rows, std::size_t n) {
    if (rows.size() > n) rows.resize(n);
}

OperatorSearch operator_search(Store& store, const ThreadQuery& q) {
    auto reads = read_snapshot(store);
    OperatorSearch out;

    std::unordered_set<int64_t> with_files;
    if (q.has_attachment) {
        for (int64_t id : ok_or_empty(store.threads_with_attachments())) with_files.insert(id);
        if (with_files.empty()) return out;
    }
    const std::string_view words = text::trim(q.text);
    std::unordered_set<int64_t> by_words;
    if (!words.empty()) {
        by_words = hit_id_set(ok_or_empty(store.find_threads(words, kOperatorWordRows)));
        if (by_words.empty()) return out;
    }

    struct Kept {
        int64_t id;
        std::string key;
        std::optional<ThreadTitle> title;  // read for the "from" test, else after the walk
    };
    std::vector<Kept> kept;
    bool failed = false;
    // Keeps a row that passes every test. The tests are all required, so their order
    // changes nothing but the cost: the columns at hand first, then one lookup of the
    // newest message, and last the title.
    auto consider = [&](const velmo_core::store::ListRow& r) {
        if (!words.empty() && !by_words.count(r.id)) return;
        if (q.unread && r.unread == 0) return;
        if (q.category && r.category != *q.category) return;
        if (q.has_attachment && !with_files.count(r.id)) return;
        if (q.before && !(r.last_ts < *q.before)) return;
        if (q.after && !(r.last_ts >= *q.after)) return;
        if (q.direction != 2) {
            auto outgoing = velmo_core::store::last_message_outgoing(store, r.id);
            if (!outgoing) {
                failed = true;
                return;
            }
            if (*outgoing != (q.direction == 1)) return;
        }
        std::optional<ThreadTitle> title;
        if (q.from) {
            title = thread_title(store, r.id, r.key);
            if (!from_matches(*title, *q.from)) return;
        }
        kept.push_back(Kept{r.id, r.key, std::move(title)});
    };
    for (bool archived : {false, true}) {
        if (kept.size() >= kMaxOperatorRows) break;
        int64_t seen = 0;
        auto walked = velmo_core::store::walk_thread_list(store, archived, [&](const velmo_core::store::ListRow& r) {
            if (seen == kListCap) return false;
            ++seen;
            ++out.rows_read;
            consider(r);
            return !failed && kept.size() < kMaxOperatorRows;
        });
        if (!walked || failed) return OperatorSearch{json::array(), out.rows_read};
    }

    for (Kept& k : kept) {
        auto summary = velmo_core::store::thread_summary(store, k.id);
        if (!summary || !summary->has_value()) return OperatorSearch{json::array(), out.rows_read};
        if (!k.title) k.title = thread_title(store, k.id, k.key);
        out.rows.push_back(filter_threads_json(**summary, *k.title));
    }
    return out;
}

json threads_view(Store& store, const QueryPairs& query, int64_t now_ms) {
    auto reads = read_snapshot(store);
    const ThreadQuery tq = parse_thread_query(query_param(query, "q").value_or(""), now_ms);
    if (tq.has_operators()) return json{{"threads", operator_search(store, tq).rows}, {"search", true}};

    const std::string_view words = text::trim(tq.text);
    json rows = json::array();
    if (!words.empty()) {
        for (const ThreadMatch& m : ok_or_empty(store.find_threads(words, kFinderRows))) rows.push_back(threads_json(m));
        return json{{"threads", std::move(rows)}, {"search", true}};
    }

    int64_t limit = kDefaultLimit;
    if (auto v = query_param(query, "limit"))
        if (auto n = parse_query_i64(*v)) limit = std::clamp<int64_t>(*n, 1, kMaxLimit);
    const std::optional<std::string> category = list_category(query_param(query, "cat"));
    const bool archived = category == "archived";
    std::optional<std::string_view> filter;
    if (category && !archived) filter = *category;
    auto list = ok_or_empty(store.list_threads(archived, filter, limit + 1));
    const bool more = list.size() > static_cast<std::size_t>(limit);
    take_rows(list, static_cast<std::size_t>(limit));
    for (const ThreadSummary& t : list) rows.push_back(list_rows_json(t, thread_title(store, t.id, t.key)));
    return json{{"threads", std::move(rows)}, {"search", false}, {"more", more}};
}

namespace {

// The words the message search looks for: the search text's, operators left out (they have
// no meaning for single messages); empty when there are none.
std::string msearch_words(std::string_view q, int64_t now_ms) {
    return std::string(text::trim(parse_thread_query(q, now_ms).text));
}

using Alternatives = std::vector<std::vector<velmo_core::TermCandidate>>;

// The message search's items for the conversations found, each word searched in all of them
// on `store`, with its spelling alternatives when given (by word, as the words come). When
// `stopped` is given, a search stopped for an erase (SQLITE_INTERRUPT) sets it and ends the
// answer, which is then not whole.
json msearch_items(Store& store, const std::vector<ThreadMatch>& found, const std::string& words_text,
                   const std::vector<std::optional<Alternatives>>& alternatives = {}, bool* stopped = nullptr) {
    const std::vector<std::string> words = velmo_core::find::tokenize(words_text);
    std::vector<int64_t> ids;
    for (const ThreadMatch& m : found) ids.push_back(m.summary.id);
    // Each word's hits in every conversation found, one search per word (a conversation's
    // own search costs as much as a search of all of them); a word typed again finds the
    // same messages, and is searched once.
    std::vector<std::vector<std::vector<MessageRow>>> hits_of_word;
    std::unordered_set<std::string> searched;
    std::size_t scanned = 0;  // words only a scan of the bodies finds, bounded as in the finder
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!searched.insert(w).second) continue;
        if (velmo_core::store::needs_scan(w) && ++scanned > velmo_core::store::kMaxScannedWords) continue;
        const Alternatives* alts = i < alternatives.size() && alternatives[i] ? &*alternatives[i] : nullptr;
        auto per_thread = store.search_messages_per_thread(w, ids, kHitsPerWord, nullptr, alts);
        if (!per_thread && stopped && per_thread.error().primary_code() == SQLITE_INTERRUPT) {
            *stopped = true;
            return json::object();
        }
        hits_of_word.push_back(per_thread ? std::move(*per_thread) : std::vector<std::vector<MessageRow>>(ids.size()));
    }
    json list = json::array();
    for (std::size_t i = 0; i < found.size(); ++i) {
        const ThreadMatch& m = found[i];
        std::vector<json> msgs;
        std::unordered_set<int64_t> seen;
        for (const auto& hits : hits_of_word) {
            for (const MessageRow& hit : hits[i])
                if (seen.insert(hit.id).second) msgs.push_back(message_item(hit.id, hit.ts, hit.outgoing, hit.body));
        }
        sort_hits(msgs);
        if (msgs.size() > kHitsShown) msgs.resize(kHitsShown);
        // Found by its title alone: its last message stands for it.
        if (msgs.empty()) msgs.push_back(message_item(0, m.summary.last_ts, m.summary.last_outgoing, m.summary.last_snippet));
        list.push_back(json{{"thread_id", m.summary.id}, {"title", m.label}, {"score", m.score}, {"msgs", std::move(msgs)}});
    }
    return json{{"threads", std::move(list)}};
}

}  // namespace

json msearch_view(Store& store, std::string_view q, int64_t now_ms) {
    auto reads = read_snapshot(store);
    const std::string words_text = msearch_words(q, now_ms);
    if (words_text.empty()) return json{{"threads", json::array()}};
    return msearch_items(store, ok_or_empty(store.find_threads(words_text, kMessageSearchRows)), words_text);
}

json starred_view(Store& store) {
    auto reads = read_snapshot(store);
    json items = json::array();
    for (const MessageRow& m : ok_or_empty(store.starred_messages()))
        items.push_back(starred_json(m, thread_title(store, m.thread_id, "").title));
    return json{{"items", std::move(items)}};
}

json people_view(Store& store, std::string_view q) {
    json people = json::array();
    for (const auto& p : ok_or_empty(store.suggest_recipients(q))) people.push_back(people_json(p));
    return json{{"people", std::move(people)}};
}

bool client_gone() { return !client_connected(); }

ApiReply called_off_reply() {
    return ApiReply::error(400, "the search was called off: its connection closed before the answer");
}

void scan_beside(const ApiCall& call, const std::vector<std::string>& words, uint32_t limit,
                 velmo_core::store::CallOff& off) {
    namespace store = velmo_core::store;
    if (words.empty() || off.off()) return;
    auto reader = call.app.store->reader();
    if (!reader) return;
    velmo_core::ChangeMark mark;
    std::vector<std::string> missing;
    std::optional<velmo_core::sqlite::Savepoint> view;
    {
        auto held = call.app.lock_store();
        if (off.off_now() || held->db.in_transaction()) return;
        missing = store::scans_missing(*held, words, limit);
        if (missing.empty()) return;
        auto m = store::change_mark(*held);
        if (!m) return;
        mark = *m;
        // The reader's read begins while the store stands at the mark.
        auto sp = velmo_core::sqlite::Savepoint::begin((*reader)->db, "scan_view");
        if (!sp) return;
        view.emplace(std::move(*sp));
        if (!(*reader)->db.query_int("SELECT count(*) FROM sqlite_master")) return;
    }
    velmo_core::Result<std::vector<std::vector<velmo_core::MessageRow>>> rows =
        std::vector<std::vector<velmo_core::MessageRow>>();
    {
        store::CallOffScope scope(**reader, off);
        rows = store::scan_for_words(**reader, missing, limit);
    }
    view.reset();
    if (!rows) return;
    auto held = call.app.lock_store();
    store::keep_scans(*held, mark, missing, limit, std::move(*rows));
}

ApiReply route_threads(const ApiCall& call) {
    velmo_core::store::CallOff off(client_gone);
    const int64_t now_ms = velmo_sync::now_ms();
    if (auto q = query_param(call.req.query, "q"))
        scan_beside(call, velmo_core::store::finder_scan_words(parse_thread_query(*q, now_ms).text),
                    velmo_core::store::kFinderWordRows, off);
    auto store = call.app.lock_store();
    // A search the page moved past while it waited for the store is not run, and one it
    // moves past while it runs ends at its next step.
    if (off.off_now()) return called_off_reply();
    velmo_core::store::CallOffScope scope(*store, off);
    json view = threads_view(*store, call.req.query, now_ms);
    if (off.off()) return called_off_reply();
    return ApiReply::ok(std::move(view));
}

namespace {

// The message search on a reading connection of its own; none when there is none to be had,
// or when an erase stopped its read (its answer would not be whole). The read ends, and the
// connection goes back, before this returns.
std::optional<json> msearch_on_reader(const ApiCall& call, const std::string& words_text,
                                      velmo_core::store::CallOff& off) {
    auto reader = call.app.store->reader();
    if (!reader) return std::nullopt;
    std::vector<ThreadMatch> found;
    // The words' spelling alternatives, from the store's own cache (which the finder has just
    // used, and which writes of new messages leave in place where they can).
    std::vector<std::optional<Alternatives>> alternatives;
    std::optional<velmo_core::sqlite::Savepoint> view;
    {
        auto store = call.app.lock_store();
        if (off.off_now()) return std::nullopt;
        velmo_core::store::CallOffScope scope(*store, off);
        auto reads = read_snapshot(*store);
        found = ok_or_empty(store->find_threads(words_text, kMessageSearchRows));
        std::unordered_set<std::string> asked;
        for (const std::string& w : velmo_core::find::tokenize(words_text)) {
            if (!asked.insert(w).second) {
                alternatives.emplace_back();  // a word again: searched once, with its first alternatives
                continue;
            }
            auto alts = velmo_core::store::word_alternatives(*store, velmo_core::store::plan_search(w));
            alternatives.push_back(alts ? std::optional<Alternatives>(std::move(*alts)) : std::nullopt);
        }
        if (auto sp = velmo_core::sqlite::Savepoint::begin((*reader)->db, "read_view")) {
            view.emplace(std::move(*sp));
            if (!(*reader)->db.query_int("SELECT count(*) FROM sqlite_master")) view.reset();
        }
    }
    if (off.off()) return std::nullopt;
    bool stopped = false;
    velmo_core::store::CallOffScope scope(**reader, off);
    json items = msearch_items(**reader, found, words_text, alternatives, &stopped);
    if (stopped) return std::nullopt;
    return items;
}

}  // namespace

ApiReply route_msearch(const ApiCall& call) {
    const std::string q = query_param(call.req.query, "q").value_or("");
    const int64_t now_ms = velmo_sync::now_ms();
    const std::string words_text = msearch_words(q, now_ms);
    if (words_text.empty()) return ApiReply::ok(json{{"threads", json::array()}});
    velmo_core::store::CallOff off(client_gone);
    scan_beside(call, velmo_core::store::finder_scan_words(words_text), velmo_core::store::kFinderWordRows, off);
    // The messages' searches read up to thousands of rows: they run on a reading connection
    // of their own, without the store's lock, so that other requests are answered meanwhile.
    // Its read begins while the lock is held, so that it sees the store the finder saw. While
    // an erase finishes there is none, and a read it stopped is not answered from: the search
    // runs again under the lock, after the erase.
    if (auto items = msearch_on_reader(call, words_text, off)) return ApiReply::ok(std::move(*items));
    if (off.off()) return called_off_reply();
    auto store = call.app.lock_store();
    if (off.off_now()) return called_off_reply();
    velmo_core::store::CallOffScope scope(*store, off);
    json view = msearch_view(*store, q, now_ms);
    if (off.off()) return called_off_reply();
    return ApiReply::ok(std::move(view));
}

ApiReply route_starred(const ApiCall& call) {
    auto store = call.app.lock_store();
    return ApiReply::ok(starred_view(*store));
}

ApiReply route_people(const ApiCall& call) {
    auto store = call.app.lock_store();
    return ApiReply::ok(people_view(*store, query_param(call.req.query, "q").value_or("")));
}

}  // namespace velmo_desktop::web
