// The conversation list and the search box: the list with its category chips, the search
// text with its operators (is:, in:, has:, from:, last:, after:, before:), the message
// search view, the starred messages and the "To" suggestions. The routes hold the store
// lock for their whole answer; a failed read becomes an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "desktop/web/web.hpp"
#include "desktop/web/web_thread.hpp"
#include "desktop/web/web_views.hpp"
#include "store/find.hpp"
#include "store/store.hpp"
#include "store/store_search.hpp"

namespace velmo_desktop::web {

// A search text split into its plain words and its operators.
struct ThreadQuery {
    std::string text;                     // the plain words, quotes removed, joined with one space
    std::optional<int64_t> before;        // last message earlier than this (ms)
    std::optional<int64_t> after;         // last message at or after this (ms)
    std::optional<std::string> from;      // lower-cased; in the title or a member address
    std::optional<std::string> category;  // "personal", "otp", "transaction" or "promo"
    bool has_attachment = false;
    bool unread = false;
    int direction = 2;                    // 0 last message incoming, 1 outgoing, 2 either

    bool has_operators() const {
        return before || after || from || category || has_attachment || unread || direction != 2;
    }
};

// The search text at the time now_ms (for last:Nd).
ThreadQuery parse_thread_query(std::string_view q, int64_t now_ms);
// "Y-M-D" (each part an optional "+" and decimal digits; year 1970 to 2200, month 1 to 12,
// day 1 to 31, a day past its month's end counting on) as that day's 00:00 UTC in ms.
std::optional<int64_t> parse_date(std::string_view text);
// A `cat` value the list knows, else none.
std::optional<std::string> list_category(const std::optional<std::string>& cat);

// The three kinds of conversation row. `title` comes from thread_title.
json list_rows_json(const velmo_core::ThreadSummary& t, const ThreadTitle& title);
json threads_json(const velmo_core::ThreadMatch& m);
json filter_threads_json(const velmo_core::ThreadSummary& t, const ThreadTitle& title);
// A starred message with its conversation's title; a (number, name) suggestion.
json starred_json(const velmo_core::MessageRow& m, const std::string& title);
json people_json(const std::pair<std::string, std::string>& person);

// The conversation ids of finder results.
std::unordered_set<int64_t> hit_id_set(const std::vector<velmo_core::ThreadMatch>& found);
// Keeps the first n rows.
void take_rows(std::vector<velmo_core::ThreadSummary>& rows, std::size_t n);

// The most rows an operator search gives.
inline constexpr std::size_t kMaxOperatorRows = 300;

// An operator search's rows, and how many conversations of the list it looked at.
struct OperatorSearch {
    json rows = json::array();
    int64_t rows_read = 0;
};
// The conversations the query's operators (and words) keep, unarchived ones first, each
// list in its own order, at most kMaxOperatorRows. The list is walked row by row and the
// walk ends at the last row kept; any failed read gives no rows.
OperatorSearch operator_search(velmo_core::Store& store, const ThreadQuery& query);

// The answers of the four routes once the store lock is held; now_ms is the wall clock.
// GET /api/threads: the plain list (query keys "limit" and "cat"), a search by words, or an
// operator search (key "q").
json threads_view(velmo_core::Store& store, const QueryPairs& query, int64_t now_ms);
// GET /api/msearch: conversations found by the words of q, with up to four matching messages.
json msearch_view(velmo_core::Store& store, std::string_view q, int64_t now_ms);
json starred_view(velmo_core::Store& store);
json people_view(velmo_core::Store& store, std::string_view q);

// The page's searches (the list's, the message search, the contacts') are called off once
// their connection has closed: the page has moved past them (a newer text typed, the view
// left). client_gone says so for the request being handled; called_off_reply is the answer
// such a search gets (which nobody reads but a client that closed only its sending side).
bool client_gone();
ApiReply called_off_reply();
// Reads the bodies for words that only a scan finds (store::scan_for_words at `limit`) on a
// reading connection, without the store's lock, and keeps what it found in the store for the
// search that follows under the lock, when nothing was written meanwhile; does nothing when
// the store keeps them already, when no reader is to be had, or once the search is called off.
void scan_beside(const ApiCall& call, const std::vector<std::string>& words, uint32_t limit,
                 velmo_core::store::CallOff& off);

// GET /api/threads, /api/msearch, /api/starred, /api/people.
ApiReply route_threads(const ApiCall& call);
ApiReply route_msearch(const ApiCall& call);
ApiReply route_starred(const ApiCall& call);
ApiReply route_people(const ApiCall& call);

}  // namespace velmo_desktop::web
