// The conversation finder's two ways to one answer (store_find.cpp), exposed for the tests
// and the benchmark. now_ms is the current time in ms; none reads the wall clock once the
// message hits are gathered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/find.hpp"
#include "store/store.hpp"

namespace velmo_core::store {

// The plain way: the whole conversation list, the names and one full message search per
// word of two or more characters, all read again for this call.
Result<std::vector<ThreadMatch>> find_threads_plain(Store& s, std::string_view query, std::size_t limit,
                                                    std::optional<int64_t> now_ms);

// The same answer from what the store's finder cache keeps, brought up to date with what
// was written since (store_journal.hpp); Store::find_threads is this with the wall clock.
Result<std::vector<ThreadMatch>> find_threads_cached(Store& s, std::string_view query, std::size_t limit,
                                                     std::optional<int64_t> now_ms);

// Sets the most conversations each list (unarchived, archived) holds for the finder, 1,000,000
// unless set, and returns the bound before: tests lower it to reach it with a few rows.
int64_t set_finder_list_bound(int64_t bound);

// The conversations of the rows search_messages(word, default filter, limit) returns: the
// same set, found the way the cached finder finds a word's hits, from what the finder's
// cache keeps (the conversations themselves are not read for it).
Result<std::unordered_set<int64_t>> search_thread_ids(Store& s, std::string_view word, uint32_t limit);

}  // namespace velmo_core::store
