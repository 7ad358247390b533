// The contacts view: a phone's pushed contact list, parsed once per phone and snapshot time
// into shared records, then filtered, paged and searched with a score that also weighs the
// conversations the user had with each contact and how recent they are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "desktop/web/web_views.hpp"
#include "store/store.hpp"

namespace velmo_desktop::web {

// One element of a contacts snapshot, built once and then only read.
struct ContactRecord {
    std::string name;                 // "name" when a string, else empty
    std::string company;              // "company" when a string, else empty
    std::vector<std::string> phones;  // the string elements of "phones"
    std::string emails_text;          // the string elements of "emails", joined with a space
    std::string sort_key;             // the display text, lower-cased
    json value;                       // the element itself, as the page receives it
    bool has_sort_key = false;
    bool empty = false;               // nothing on the card (no display text, "rows" 0 or less)
    bool nonumber = false;
    bool noname = false;
};

// The sorted records of one snapshot (order R1), shared by reference count.
using ContactList = std::shared_ptr<const std::vector<ContactRecord>>;

// The records of a snapshot, from the process-wide cache when it holds this device and
// snapshot time (the text is then not looked at), else built and put in the cache. The
// caller holds the store lock; the cache's own lock comes after it.
ContactList load_contacts(std::string_view device, int64_t snapshot_ts, std::string_view snapshot);
// The cache's records when it holds this device and snapshot time, else none.
ContactList cached_contacts(std::string_view device, int64_t snapshot_ts);
// Empties the cache (an erase of the store). Its lock comes after the store's.
void drop_cached_contacts();

// The string elements of the member when the value is an object and the member an array.
std::vector<std::string> string_list_field(const json& value, std::string_view member);

// A page of contacts: the number matching before paging, and the page's JSON values.
struct ContactPage {
    uint64_t total = 0;
    json contacts = json::array();
};

// The filter words "empty", "nonumber" and "noname" (exact) keep those records; any other
// word keeps every record.
ContactPage query_contacts(const std::vector<ContactRecord>& records, std::string_view filter, uint64_t limit,
                           uint64_t offset);

// Of a query's words, those only a scan of the bodies finds that the contact search looks
// for (the first kMaxScannedWords distinct ones), at most kContactWordRows rows each.
std::vector<std::string> contact_scan_words(const std::vector<std::string>& words);
inline constexpr uint32_t kContactWordRows = 3000;

// One set of conversation ids per word: the conversations of its message-search hits.
std::vector<std::unordered_set<int64_t>> search_thread_sets(const std::vector<std::string>& words,
                                                            velmo_core::Store& store);

// The filtered records matching the query, best first (order R2). A query without words
// answers as query_contacts.
ContactPage query_contacts_by_recency(const std::vector<ContactRecord>& records, std::string_view query,
                                      std::string_view filter, uint64_t limit, uint64_t offset, int64_t now_ms,
                                      const std::vector<std::unordered_set<int64_t>>& word_sets,
                                      velmo_core::Store& store);

// query_contacts_by_recency, the same answer with less work per record: each record's words,
// digits and conversation keys are made once per list (and kept with the list in the cache),
// each distinct word is scored once per query word, and the conversations come from the
// store's table of conversations by key instead of two reads per number.
ContactPage search_contacts(const ContactList& records, std::string_view query, std::string_view filter,
                            uint64_t limit, uint64_t offset, int64_t now_ms,
                            const std::vector<std::unordered_set<int64_t>>& word_sets, velmo_core::Store& store);

struct EmptyCards {
    uint64_t count = 0;
    bool clean_ok = true;  // every empty card is one the phone confirmed empty ("rows" exactly 0)
};
EmptyCards count_empty_contacts(const std::vector<ContactRecord>& records);

// Contact actions ("contact." and more) still waiting.
uint64_t count_pending_contact_acts(const std::vector<velmo_core::sync::ActStatus>& acts);

// The first `max` refused contact actions, in the given order, as {id, kind, reason}.
json rejected_contact_acts(const std::vector<velmo_core::sync::ActStatus>& acts, std::size_t max);

// GET /api/contacts: {as_of, clean_ok, contacts, empty, failed, known, pending, total}, or
// {contacts: [], known: false} without a phone or its snapshot. limit absent gives 300,
// 0 becomes 1, at most 5000; offset absent gives 0.
json contacts_view(velmo_core::Store& store, std::optional<std::string_view> current_phone, std::string_view q,
                   std::optional<uint64_t> limit, std::optional<uint64_t> offset, std::string_view filter,
                   int64_t now_ms);

// GET /api/contact/thread: {thread_id} of the most recent one-to-one conversation among
// the first ten comma-separated numbers, or null.
json contact_thread_view(velmo_core::Store& store, std::string_view numbers);

}  // namespace velmo_desktop::web
