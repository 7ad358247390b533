// The store's reads and lookups that only the backup uses: the rows a backup gathers, in
// its order, and the duplicate of a restored message.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/store.hpp"

namespace velmo_core::store {

// Every conversation id, in id order.
Result<std::vector<int64_t>> thread_ids(Store& s);
// Every message of a conversation, trashed ones included, by time then id.
Result<std::vector<MessageRow>> messages_of_thread(Store& s, int64_t thread_id);
// Every part of every message, by message id then seq.
Result<std::vector<PartRow>> all_parts(Store& s);
// Every blocked address, newest first, then by address.
Result<std::vector<BlockedRow>> blocked_rows(Store& s);
// The stored message that Store::has_duplicate_message finds (the lowest id), or none.
Result<std::optional<int64_t>> duplicate_message_id(Store& s, std::string_view raw_sender, int64_t ts, int direction,
                                                   std::string_view body);
// How many parts a message has.
Result<int64_t> part_count(Store& s, int64_t message_id);

// The attachments fetched from phones into the media folder: files of the phone's messages
// kept beside the store, not parts of stored messages, so the part counts and the backups
// leave them out.
struct FetchedMedia {
    int64_t files = 0;
    int64_t bytes = 0;
};
Result<FetchedMedia> fetched_media(Store& s);

// The people of listed conversations (those with a preview) without a nickname for whom no
// phone has sent a name, so that they show as their numbers (alphanumeric senders are their
// own names and do not count).
Result<int64_t> unnamed_people(Store& s);

}  // namespace velmo_core::store
