// Every conversation by its key, for callers that look up many addresses in one request.
#include "core/store.hpp"

namespace velmo_core::store {

Result<std::shared_ptr<const ThreadKeys>> thread_keys(Store& s) {
    auto gen = s.change_generation();
    if (!gen) return std::move(gen).error();
    if (s.thread_keys && s.thread_keys->generation == *gen) return s.thread_keys;
    auto keys = std::make_shared<ThreadKeys>();
    keys->generation = *gen;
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
