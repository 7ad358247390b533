#include "desktop/web/web_contacts.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/outside_json.hpp"
#include "core/text.hpp"
#include "desktop/web/web_phone.hpp"
#include "store/find.hpp"
#include "store/store_find.hpp"
#include "store/store_search.hpp"

namespace velmo_desktop::web {

using velmo_core::Store;
namespace text = velmo_core::text;

namespace {

constexpr uint64_t kDefaultContacts = 300;
constexpr uint64_t kMaxContacts = 5000;
constexpr uint32_t kWordHits = kContactWordRows;
constexpr std::size_t kMaxNumbers = 10;
constexpr std::string_view kContactKind = "contact.";

std::string string_member(const json& v, const char* member) {
    if (!v.is_object()) return {};
    auto it = v.find(member);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "rows" as a signed 64-bit whole number; anything else counts as 0.
int64_t rows_member(const json& v) { return int64_member(v, "rows").value_or(0); }

ContactRecord make_record(json element) {
    ContactRecord r;
    r.name = string_member(element, "name");
    r.company = string_member(element, "company");
    r.phones = string_list_field(element, "phones");
    const std::vector<std::string> emails = string_list_field(element, "emails");
    for (std::size_t i = 0; i < emails.size(); ++i) {
        if (i) r.emails_text += ' ';
        r.emails_text += emails[i];
    }
    // The display text: the first of name, company, first number and first address that is
    // not blank; lower-cased whole.
    const std::string* candidates[] = {&r.name, &r.company, r.phones.empty() ? nullptr : &r.phones.front(),
                                       emails.empty() ? nullptr : &emails.front()};
    for (const std::string* c : candidates) {
        if (c && !text::trim(*c).empty()) {
            r.sort_key = text::lower(*c);
            break;
        }
    }
    r.has_sort_key = !r.sort_key.empty();
    r.empty = !r.has_sort_key && rows_member(element) <= 0;
    r.nonumber = r.phones.empty();
    r.noname = text::trim(r.name).empty();
    r.value = std::move(element);
    return r;
}

// Order R1: records with a sort key first, by key as bytes; the others in snapshot order.
std::vector<ContactRecord> build_list(std::string_view snapshot) {
    std::vector<ContactRecord> out;
    json doc = velmo_core::outside::parse(snapshot, "contacts snapshot");
    if (!doc.is_array()) return out;
    out.reserve(doc.size());
    for (auto& element : doc) out.push_back(make_record(std::move(element)));
    std::stable_sort(out.begin(), out.end(), [](const ContactRecord& a, const ContactRecord& b) {
        if (a.has_sort_key != b.has_sort_key) return a.has_sort_key;
        return a.has_sort_key && a.sort_key < b.sort_key;
    });
    return out;
}

// What a contact search needs of each record, made once per list and country code: the
// words of the company, the name and the addresses (as indexes into one table of distinct
// words), the numbers' digits, and the conversation key of each number.
struct ContactIndex {
    std::string cc;
    std::vector<std::u32string> words;
    struct Entry {
        std::vector<uint32_t> company, name, emails;
        std::vector<std::string> digits;
        std::vector<std::string> keys;  // per number; empty when it gives no key
    };
    std::vector<Entry> entries;  // per record, in list order
    std::unordered_map<std::string, std::vector<uint32_t>> records_of_key;  // each record once per key
};

std::shared_ptr<const ContactIndex> build_index(const std::vector<ContactRecord>& records, std::string_view cc) {
    auto index = std::make_shared<ContactIndex>();
    index->cc = std::string(cc);
    std::unordered_map<std::u32string, uint32_t> ids;
    auto words_of = [&](std::string_view text) {
        std::vector<uint32_t> out;
        for (const std::string& w : velmo_core::find::tokenize(text)) {
            std::u32string chars;
            for (std::size_t i = 0; i < w.size();) chars.push_back(text::next_char(w, i));
            auto [it, fresh] = ids.try_emplace(std::move(chars), static_cast<uint32_t>(index->words.size()));
            if (fresh) index->words.push_back(it->first);
            out.push_back(it->second);
        }
        return out;
    };
    index->entries.reserve(records.size());
    for (const ContactRecord& r : records) {
        ContactIndex::Entry e;
        e.company = words_of(r.company);
        e.name = words_of(r.name);
        e.emails = words_of(r.emails_text);
        for (const auto& number : r.phones) {
            if (std::string d = velmo_core::find::digits_only(number); !d.empty()) e.digits.push_back(std::move(d));
            e.keys.push_back(velmo_core::store::conversation_key({number}, cc, false));
            if (e.keys.back().empty()) continue;
            auto& of = index->records_of_key[e.keys.back()];
            const auto at = static_cast<uint32_t>(index->entries.size());
            if (of.empty() || of.back() != at) of.push_back(at);
        }
        index->entries.push_back(std::move(e));
    }
    return index;
}

// Each record's conversations (those of its numbers that have one, in order) and the
// newest last time among them, for one table of conversations by key as of one version.
struct Resolution {
    std::shared_ptr<const velmo_core::store::ThreadKeys> keys;
    uint64_t version = 0;
    std::vector<int64_t> threads;    // every record's, one after the other
    std::vector<std::size_t> first;  // where each record's begin in threads; one more at the end
    std::vector<int64_t> newest;
};

// Appends a record's conversations to r and gives the newest last time among them.
int64_t resolve_entry(const ContactIndex::Entry& e, const velmo_core::store::ThreadKeys& keys, Resolution& r) {
    int64_t newest = 0;
    for (const std::string& key : e.keys) {
        if (key.empty()) continue;
        auto t = keys.by_key.find(key);
        if (t == keys.by_key.end()) continue;
        r.threads.push_back(t->second.id);
        newest = std::max(newest, t->second.last_ts);
    }
    return newest;
}

std::shared_ptr<const Resolution> resolve(const ContactIndex& index,
                                          const std::shared_ptr<const velmo_core::store::ThreadKeys>& keys) {
    auto r = std::make_shared<Resolution>();
    r->keys = keys;
    r->version = keys->version;
    r->first.reserve(index.entries.size() + 1);
    r->newest.reserve(index.entries.size());
    for (const ContactIndex::Entry& e : index.entries) {
        r->first.push_back(r->threads.size());
        r->newest.push_back(resolve_entry(e, *keys, *r));
    }
    r->first.push_back(r->threads.size());
    return r;
}

// Keys changed since an earlier resolution beyond which it is made whole again.
constexpr std::size_t kFewKeys = 32;

// The resolution for the table as it is now, made from an earlier one of the same table: only
// the records under the keys whose entries changed since are resolved again, as nothing else
// of the table changed. None when the table cannot say which changed.
std::shared_ptr<const Resolution> re_resolve(const ContactIndex& index, const Resolution& old,
                                             const std::shared_ptr<const velmo_core::store::ThreadKeys>& keys) {
    std::vector<std::string> changed;
    if (old.keys != keys || !keys->keys_changed_since(old.version, changed) || changed.size() > kFewKeys)
        return nullptr;
    std::vector<uint32_t> again;
    for (const std::string& key : changed)
        if (auto it = index.records_of_key.find(key); it != index.records_of_key.end())
            again.insert(again.end(), it->second.begin(), it->second.end());
    std::sort(again.begin(), again.end());
    again.erase(std::unique(again.begin(), again.end()), again.end());
    auto r = std::make_shared<Resolution>();
    r->keys = keys;
    r->version = keys->version;
    r->threads.reserve(old.threads.size() + again.size());
    r->first.reserve(old.first.size());
    r->newest = old.newest;
    auto next = again.begin();
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        r->first.push_back(r->threads.size());
        if (next != again.end() && *next == i) {
            r->newest[i] = resolve_entry(index.entries[i], *keys, *r);
            ++next;
        } else {
            r->threads.insert(r->threads.end(), old.threads.begin() + static_cast<std::ptrdiff_t>(old.first[i]),
                              old.threads.begin() + static_cast<std::ptrdiff_t>(old.first[i + 1]));
        }
    }
    r->first.push_back(r->threads.size());
    return r;
}

struct ContactsCache {
    std::mutex lock;
    std::string device;
    int64_t ts = 0;
    ContactList list;
    std::shared_ptr<const ContactIndex> index;            // of list, made by the first search
    std::shared_ptr<const Resolution> resolution;         // of index, for the store's current keys
};

ContactsCache& cache() {
    static ContactsCache c;
    return c;
}

bool kept_by(const ContactRecord& r, std::string_view filter) {
    if (filter == "empty") return r.empty;
    if (filter == "nonumber") return r.nonumber;
    if (filter == "noname") return r.noname;
    return true;
}

// Skips `offset` of the records and copies the JSON of at most `limit` of the rest.
template <class Range, class Get>
json page_of(const Range& kept, uint64_t limit, uint64_t offset, Get get) {
    json out = json::array();
    for (uint64_t i = offset; i < kept.size() && i - offset < limit; ++i) out.push_back(get(kept[i]).value);
    return out;
}

bool is_contact_act(const velmo_core::sync::ActStatus& a) {
    return a.kind.size() > kContactKind.size() && a.kind.compare(0, kContactKind.size(), kContactKind) == 0;
}

}  // namespace

std::vector<std::string> string_list_field(const json& value, std::string_view member) {
    std::vector<std::string> out;
    if (!value.is_object()) return out;
    auto it = value.find(member);
    if (it == value.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

ContactList load_contacts(std::string_view device, int64_t snapshot_ts, std::string_view snapshot) {
    ContactsCache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    if (c.list && c.device == device && c.ts == snapshot_ts) return c.list;
    c.list = std::make_shared<const std::vector<ContactRecord>>(build_list(snapshot));
    c.index.reset();
    c.resolution.reset();
    c.device = std::string(device);
    c.ts = snapshot_ts;
    return c.list;
}

ContactList cached_contacts(std::string_view device, int64_t snapshot_ts) {
    ContactsCache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    return c.list && c.device == device && c.ts == snapshot_ts ? c.list : nullptr;
}

void drop_cached_contacts() {
    ContactsCache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    c.list.reset();
    c.index.reset();
    c.resolution.reset();
    c.device.clear();
    c.ts = 0;
}

ContactPage query_contacts(const std::vector<ContactRecord>& records, std::string_view filter, uint64_t limit,
                           uint64_t offset) {
    std::vector<const ContactRecord*> kept;
    for (const auto& r : records)
        if (kept_by(r, filter)) kept.push_back(&r);
    return {kept.size(), page_of(kept, limit, offset, [](const ContactRecord* r) -> const ContactRecord& { return *r; })};
}

std::vector<std::string> contact_scan_words(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const auto& w : words)
        if (velmo_core::store::needs_scan(w) && out.size() < velmo_core::store::kMaxScannedWords &&
            std::find(out.begin(), out.end(), w) == out.end())
            out.push_back(w);
    return out;
}

std::vector<std::unordered_set<int64_t>> search_thread_sets(const std::vector<std::string>& words, Store& store) {
    std::vector<std::unordered_set<int64_t>> sets;
    sets.reserve(words.size());
    // The conversations of each word's message search, found as the finder finds its hits:
    // of the words only a scan of every body finds, as many as the finder looks for, all in
    // one scan.
    const std::vector<std::string> scan_words = contact_scan_words(words);
    auto scanned = velmo_core::store::scan_for_words(store, scan_words, kWordHits);
    for (const auto& w : words) {
        if (velmo_core::store::needs_scan(w)) {
            sets.emplace_back();
            const auto at = std::find(scan_words.begin(), scan_words.end(), w);
            if (at == scan_words.end() || !scanned) continue;
            for (const auto& m : (*scanned)[static_cast<std::size_t>(at - scan_words.begin())])
                sets.back().insert(m.thread_id);
            continue;
        }
        auto ids = velmo_core::store::search_thread_ids(store, w, kWordHits);
        sets.push_back(ids ? std::move(*ids) : std::unordered_set<int64_t>());
    }
    return sets;
}

ContactPage query_contacts_by_recency(const std::vector<ContactRecord>& records, std::string_view query,
                                      std::string_view filter, uint64_t limit, uint64_t offset, int64_t now_ms,
                                      const std::vector<std::unordered_set<int64_t>>& word_sets, Store& store) {
    const std::vector<std::string> words = velmo_core::find::tokenize(query);
    if (words.empty()) return query_contacts(records, filter, limit, offset);

    struct Hit {
        uint32_t score;
        const ContactRecord* record;
    };
    std::vector<Hit> hits;
    for (const auto& r : records) {
        if (!kept_by(r, filter)) continue;
        velmo_core::ThreadCandidate cand;
        cand.word_hits.assign(words.size(), false);
        for (const auto& number : r.phones) {
            auto thread = store.thread_id_for_addresses({number});
            if (!thread || !thread->has_value()) continue;
            const int64_t id = **thread;
            for (std::size_t w = 0; w < words.size() && w < word_sets.size(); ++w)
                if (word_sets[w].count(id)) cand.word_hits[w] = true;
            auto last = store.thread_last_ts(id);
            cand.last_ts = std::max(cand.last_ts, last && last->has_value() ? **last : 0);
        }
        cand.nickname = r.company;  // weighed 1.20
        cand.title = r.name;        // weighed 1.00
        cand.members = r.emails_text;
        cand.numbers = r.phones;    // weighed 0.80 with the addresses
        if (auto score = velmo_core::find::score_thread(query, cand, now_ms)) hits.push_back({*score, &r});
    }
    // Order R2: higher score first, then by sort key as bytes (an empty key first), else as listed.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.record->sort_key < b.record->sort_key;
    });
    return {hits.size(), page_of(hits, limit, offset, [](const Hit& h) -> const ContactRecord& { return *h.record; })};
}

namespace {

// The search index of the list and its records' conversations for these keys: the cache's
// while it holds this list, else made for this call.
std::pair<std::shared_ptr<const ContactIndex>, std::shared_ptr<const Resolution>> index_of(
    Store& store, const ContactList& list, const std::shared_ptr<const velmo_core::store::ThreadKeys>& keys) {
    ContactsCache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    const bool cached = c.list == list;
    const std::string_view cc = store.cc;
    std::shared_ptr<const ContactIndex> index = cached && c.index && c.index->cc == cc ? c.index : build_index(*list, cc);
    const bool earlier = cached && c.index == index && c.resolution;
    std::shared_ptr<const Resolution> resolution =
        earlier && c.resolution->keys == keys && c.resolution->version == keys->version ? c.resolution : nullptr;
    if (!resolution && earlier) resolution = re_resolve(*index, *c.resolution, keys);
    if (!resolution) resolution = resolve(*index, keys);
    if (cached) {
        c.index = index;
        c.resolution = resolution;
    }
    return {index, resolution};
}

}  // namespace

ContactPage search_contacts(const ContactList& records, std::string_view query, std::string_view filter, uint64_t limit,
                            uint64_t offset, int64_t now_ms, const std::vector<std::unordered_set<int64_t>>& word_sets,
                            Store& store) {
    namespace find = velmo_core::find;
    const std::vector<find::PreparedQuery> prepared = find::prepare_thread_query(query);
    if (prepared.empty()) return query_contacts(*records, filter, limit, offset);
    auto keys = velmo_core::store::thread_keys(store);
    // Each query word is one word of tokenize; anything else, and a failed read, the plain way.
    if (!keys || std::any_of(prepared.begin(), prepared.end(), [](const auto& p) { return p.words.size() != 1; }))
        return query_contacts_by_recency(*records, query, filter, limit, offset, now_ms, word_sets, store);
    const auto made = index_of(store, records, *keys);
    const std::shared_ptr<const ContactIndex>& index = made.first;
    const std::shared_ptr<const Resolution>& resolution = made.second;

    // Each distinct word's score for each query word, measured when first needed.
    constexpr uint8_t kUnknown = 255;
    std::vector<std::vector<uint8_t>> memo(prepared.size(), std::vector<uint8_t>(index->words.size(), kUnknown));
    auto best = [&](std::size_t w, const std::vector<uint32_t>& ids) {
        uint32_t top = 0;
        for (uint32_t id : ids) {
            uint8_t& m = memo[w][id];
            if (m == kUnknown) m = static_cast<uint8_t>(find::name_word_score(prepared[w].words.front(), index->words[id]));
            top = std::max<uint32_t>(top, m);
        }
        return top;
    };

    // Each word's conversations as a bitmap over their ids where the ids are small enough,
    // looked up once for every conversation of every card.
    std::vector<std::vector<bool>> word_bits(std::min(prepared.size(), word_sets.size()));
    for (std::size_t w = 0; w < word_bits.size(); ++w) {
        int64_t top = -1;
        for (int64_t id : word_sets[w]) top = std::max(top, id);
        if (top >= (int64_t{1} << 24) || std::any_of(word_sets[w].begin(), word_sets[w].end(), [](int64_t id) { return id < 0; }))
            continue;
        word_bits[w].assign(static_cast<std::size_t>(top + 1), false);
        for (int64_t id : word_sets[w]) word_bits[w][static_cast<std::size_t>(id)] = true;
    }
    auto holds = [&](std::size_t w, int64_t thread) {
        if (word_sets[w].empty()) return false;
        if (word_bits[w].empty()) return word_sets[w].count(thread) > 0;
        return thread >= 0 && static_cast<std::size_t>(thread) < word_bits[w].size() && word_bits[w][static_cast<std::size_t>(thread)];
    };

    struct Hit {
        uint32_t score;
        const ContactRecord* record;
    };
    std::vector<Hit> hits;
    std::vector<bool> flags(prepared.size());
    for (std::size_t i = 0; i < records->size(); ++i) {
        const ContactRecord& r = (*records)[i];
        if (!kept_by(r, filter)) continue;
        const ContactIndex::Entry& e = index->entries[i];
        std::fill(flags.begin(), flags.end(), false);
        for (std::size_t k = resolution->first[i]; k < resolution->first[i + 1]; ++k)
            for (std::size_t w = 0; w < flags.size() && w < word_sets.size(); ++w)
                if (holds(w, resolution->threads[k])) flags[w] = true;
        const int64_t newest = resolution->newest[i];
        // find::score_thread with the company as nickname (120 %), the name as title (100 %)
        // and the addresses with the numbers as members (80 %); scattered letters score 20,
        // which never counts.
        uint64_t total = 0;
        bool match = true;
        for (std::size_t w = 0; w < prepared.size() && match; ++w) {
            uint32_t value = 0;
            if (!r.company.empty())
                if (const uint32_t s = best(w, e.company); s >= 40) value = s * 120 / 100;
            if (!r.name.empty())
                if (const uint32_t s = best(w, e.name); s >= 40) value = std::max(value, s);
            const uint32_t m = std::max(best(w, e.emails), find::digits_score(prepared[w].words.front(), e.digits));
            if (m >= 40) value = std::max(value, m * 80 / 100);
            if (flags[w]) value = std::max<uint32_t>(value, 45);
            else if (value == 0) match = false;
            total += value;
        }
        if (!match) continue;
        total += find::recency_bonus(newest, now_ms);
        hits.push_back({static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX)), &r});
    }
    // Order R2, as query_contacts_by_recency sorts: the list order (the records' addresses
    // in the list) breaks the ties the stable sort keeps, so only the page's end is sorted.
    auto order = [](const Hit& a, const Hit& b) {
        if (a.score != b.score) return a.score > b.score;
        if (const int c = a.record->sort_key.compare(b.record->sort_key); c != 0) return c < 0;
        return a.record < b.record;
    };
    const uint64_t total = hits.size();
    const std::size_t end = static_cast<std::size_t>(offset >= total ? total : offset + std::min(limit, total - offset));
    if (end < hits.size()) {
        std::nth_element(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(end), hits.end(), order);
        hits.resize(end);
    }
    std::sort(hits.begin(), hits.end(), order);
    return {total, page_of(hits, limit, offset, [](const Hit& h) -> const ContactRecord& { return *h.record; })};
}

EmptyCards count_empty_contacts(const std::vector<ContactRecord>& records) {
    EmptyCards out;
    for (const auto& r : records) {
        if (!r.empty) continue;
        ++out.count;
        // The phone confirmed it empty: "rows" is exactly the integer 0.
        const bool confirmed = int64_member(r.value, "rows") == 0;
        if (!confirmed) out.clean_ok = false;
    }
    return out;
}

uint64_t count_pending_contact_acts(const std::vector<velmo_core::sync::ActStatus>& acts) {
    return static_cast<uint64_t>(
        std::count_if(acts.begin(), acts.end(), [](const auto& a) { return is_contact_act(a) && a.state == "waiting"; }));
}

json rejected_contact_acts(const std::vector<velmo_core::sync::ActStatus>& acts, std::size_t max) {
    json out = json::array();
    for (const auto& a : acts) {
        if (out.size() >= max) break;
        if (!is_contact_act(a) || a.state != "rejected") continue;
        // The action's id tells the page which of its own changes the phone refused.
        out.push_back(json{{"id", a.id}, {"kind", a.kind}, {"reason", a.reason ? json(*a.reason) : json(nullptr)}});
    }
    return out;
}

json contacts_view(Store& store, std::optional<std::string_view> current_phone, std::string_view q,
                   std::optional<uint64_t> limit, std::optional<uint64_t> offset, std::string_view filter,
                   int64_t now_ms) {
    auto reads = read_snapshot(store);
    const json unknown = {{"contacts", json::array()}, {"known", false}};
    auto device = resolve_phone(store, std::nullopt, current_phone);
    if (!device) return unknown;
    // The list's text (a few hundred kilobytes) is read only when the cache does not hold it.
    auto pushed = store.pushed_ts(*device, "contacts");
    if (!pushed || !pushed->has_value()) return unknown;
    int64_t as_of = **pushed;
    ContactList records = cached_contacts(*device, as_of);
    if (!records) {
        auto snapshot = store.get_pushed(*device, "contacts");
        if (!snapshot || !snapshot->has_value()) return unknown;
        as_of = (*snapshot)->second;
        records = load_contacts(*device, as_of, (*snapshot)->first);
    }

    const uint64_t n = page_size(limit, kDefaultContacts, kMaxContacts);
    const uint64_t skip = offset.value_or(0);
    ContactPage page;
    if (!text::trim(q).empty()) {
        const auto sets = search_thread_sets(velmo_core::find::tokenize(q), store);
        page = search_contacts(records, q, filter, n, skip, now_ms, sets, store);
    } else {
        page = query_contacts(*records, filter, n, skip);
    }
    const EmptyCards empty = count_empty_contacts(*records);
    return json{
        {"contacts", std::move(page.contacts)},
        {"known", true},
        {"total", page.total},
        {"as_of", as_of},
        {"pending", count_pending_contact_acts(ok_or_empty(store.list_acts(*device, 50)))},
        {"failed", rejected_contact_acts(ok_or_empty(store.list_acts(*device, 20)), 3)},
        {"empty", empty.count},
        {"clean_ok", empty.clean_ok},
    };
}

json contact_thread_view(Store& store, std::string_view numbers) {
    std::vector<std::string> picked;
    std::size_t start = 0;
    while (picked.size() < kMaxNumbers && start <= numbers.size()) {
        std::size_t comma = numbers.find(',', start);
        std::size_t end = comma == std::string_view::npos ? numbers.size() : comma;
        std::string_view part = text::trim(numbers.substr(start, end - start));
        if (!part.empty()) picked.emplace_back(part);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    json id = nullptr;
    if (!picked.empty())
        if (auto t = store.latest_thread_for_numbers(picked); t && t->has_value()) id = **t;
    return json{{"thread_id", std::move(id)}};
}

}  // namespace velmo_desktop::web
