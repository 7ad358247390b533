#include "desktop/web/web_contacts.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/find.hpp"
#include "core/store_search.hpp"
#include "core/text.hpp"
#include "desktop/web/web_phone.hpp"

namespace velmo_desktop::web {

using velmo_core::Store;
namespace text = velmo_core::text;

namespace {

constexpr uint64_t kDefaultLimit = 300;
constexpr uint64_t kMaxLimit = 5000;
constexpr uint32_t kWordHits = 3000;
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
    json doc = json::parse(snapshot, nullptr, false);
    if (!doc.is_array()) return out;
    out.reserve(doc.size());
    for (auto& element : doc) out.push_back(make_record(std::move(element)));
    std::stable_sort(out.begin(), out.end(), [](const ContactRecord& a, const ContactRecord& b) {
        if (a.has_sort_key != b.has_sort_key) return a.has_sort_key;
        return a.has_sort_key && a.sort_key < b.sort_key;
    });
    return out;
}

struct ContactsCache {
    std::mutex lock;
    std::string device;
    int64_t ts = 0;
    ContactList list;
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
    c.device = std::string(device);
    c.ts = snapshot_ts;
    return c.list;
}

ContactPage query_contacts(const std::vector<ContactRecord>& records, std::string_view filter, uint64_t limit,
                           uint64_t offset) {
    std::vector<const ContactRecord*> kept;
    for (const auto& r : records)
        if (kept_by(r, filter)) kept.push_back(&r);
    return {kept.size(), page_of(kept, limit, offset, [](const ContactRecord* r) -> const ContactRecord& { return *r; })};
}

std::vector<std::unordered_set<int64_t>> search_thread_sets(const std::vector<std::string>& words, Store& store) {
    std::vector<std::unordered_set<int64_t>> sets;
    sets.reserve(words.size());
    for (const auto& w : words) {
        std::unordered_set<int64_t> ids;
        for (const auto& hit : ok_or_empty(store.search_messages(w, velmo_core::SearchFilter{}, kWordHits)))
            ids.insert(hit.thread_id);
        sets.push_back(std::move(ids));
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
        out.push_back(json{{"kind", a.kind}, {"reason", a.reason ? json(*a.reason) : json(nullptr)}});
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
    auto snapshot = store.get_pushed(*device, "contacts");
    if (!snapshot || !snapshot->has_value()) return unknown;
    const auto& [data, as_of] = **snapshot;
    ContactList records = load_contacts(*device, as_of, data);

    const uint64_t n = page_size(limit, kDefaultLimit, kMaxLimit);
    const uint64_t skip = offset.value_or(0);
    ContactPage page;
    if (!text::trim(q).empty()) {
        const auto sets = search_thread_sets(velmo_core::find::tokenize(q), store);
        page = query_contacts_by_recency(*records, q, filter, n, skip, now_ms, sets, store);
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
