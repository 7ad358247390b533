// Every conversation by its key, for callers that look up many addresses in one request.
#include <algorithm>

#include "core/store.hpp"
#include "core/store_journal.hpp"

namespace velmo_core::store {

namespace {

// Puts the conversation's row as stored (none when it is gone) in place of what keys held of it.
Status reread_thread(Store& s, ThreadKeys& keys, int64_t id) {
    for (auto it = keys.by_key.begin(); it != keys.by_key.end(); ++it)
        if (it->second.id == id) {
            keys.by_key.erase(it);
            break;
        }
    auto st = s.db.cached("SELECT key,last_ts FROM threads WHERE id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (*row) keys.by_key.insert_or_assign(st->text(0), ThreadKeys::Thread{id, st->int64(1)});
    return {};
}

}  // namespace

Result<std::shared_ptr<const ThreadKeys>> thread_keys(Store& s) {
    auto mark = change_mark(s);
    if (!mark) return std::move(mark).error();
    if (s.thread_keys) {
        auto changes = changes_since(s, s.thread_keys->mark);
        if (!changes) return std::move(changes).error();
        if (!changes->has(Table::kThreads)) {
            // Nothing it holds was written: the same keys, as of now.
            s.thread_keys->mark = *mark;
            return s.thread_keys;
        }
        // A few conversations written (a new message moves its conversation's last time):
        // those read again; one pass over the keys per conversation, so only for a few.
        if (changes->threads_known && changes->threads.size() <= 64) {
            auto keys = std::make_shared<ThreadKeys>(*s.thread_keys);
            keys->mark = *mark;
            for (int64_t id : changes->threads) VELMO_TRY(reread_thread(s, *keys, id));
            s.thread_keys = keys;
            return std::shared_ptr<const ThreadKeys>(std::move(keys));
        }
    }
    auto keys = std::make_shared<ThreadKeys>();
    keys->mark = *mark;
    // The key is unique, so each key names at most one conversation, as "WHERE key=?1" finds it.
    auto st = s.db.prepare("SELECT key,id,last_ts FROM threads");
    if (!st) return std::move(st).error();
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        keys->by_key.emplace(st->text(0), ThreadKeys::Thread{st->int64(1), st->int64(2)});
    }
    s.thread_keys = keys;
    return std::shared_ptr<const ThreadKeys>(std::move(keys));
}

}  // namespace velmo_core::store
