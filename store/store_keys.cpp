// Every conversation by its key, for callers that look up many addresses in one request.
#include <algorithm>

#include "store/store.hpp"
#include "store/store_journal.hpp"

namespace velmo_core::store {

namespace {

// Keys noted as changed before the older half is let go; a caller further behind starts afresh.
constexpr std::size_t kChangedCap = 512;
// Conversations written that are read again one by one; more than these, the table whole.
constexpr std::size_t kFewThreads = 64;

void note_changed(ThreadKeys& keys, const std::string& key) {
    if (keys.changed.size() >= kChangedCap) {
        const auto half = static_cast<std::ptrdiff_t>(keys.changed.size() / 2);
        keys.changed_after = keys.changed[static_cast<std::size_t>(half - 1)].first;
        keys.changed.erase(keys.changed.begin(), keys.changed.begin() + half);
    }
    keys.changed.emplace_back(keys.version, key);
}

// Puts the conversation's row as stored (none when it is gone) in place of what keys held of
// it, noting the key it had and the key it has.
Status reread_thread(Store& s, ThreadKeys& keys, int64_t id) {
    if (auto had = keys.key_of.find(id); had != keys.key_of.end()) {
        // Another conversation written in the same pass may have taken the key already.
        if (auto e = keys.by_key.find(had->second); e != keys.by_key.end() && e->second.id == id) {
            note_changed(keys, e->first);
            keys.by_key.erase(e);
        }
        keys.key_of.erase(had);
    }
    auto st = s.db.cached("SELECT key,last_ts FROM threads WHERE id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
    std::string key = st->text(0);
    const ThreadKeys::Thread now{id, st->int64(1)};
    if (auto e = keys.by_key.find(key); e != keys.by_key.end()) {
        // The key's former conversation (written too, as keys are unique) no longer has it.
        if (e->second.id != id)
            if (auto o = keys.key_of.find(e->second.id); o != keys.key_of.end() && o->second == key) keys.key_of.erase(o);
        e->second = now;
    } else {
        keys.by_key.emplace(key, now);
    }
    note_changed(keys, key);
    keys.key_of.insert_or_assign(id, std::move(key));
    return {};
}

}  // namespace

bool ThreadKeys::keys_changed_since(uint64_t since, std::vector<std::string>& out) const {
    if (since < changed_after) return false;
    auto from = std::upper_bound(changed.begin(), changed.end(), since,
                                 [](uint64_t v, const std::pair<uint64_t, std::string>& e) { return v < e.first; });
    for (auto it = from; it != changed.end(); ++it) out.push_back(it->second);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

Result<std::shared_ptr<const ThreadKeys>> thread_keys(Store& s) {
    auto mark = change_mark(s);
    if (!mark) return std::move(mark).error();
    if (s.thread_keys) {
        auto changes = changes_since(s, s.thread_keys->mark);
        if (!changes) return std::move(changes).error();
        if (!changes->has(Table::kThreads)) {
            // Nothing it holds was written: the same keys, as of now.
            s.thread_keys->mark = *mark;
            return std::shared_ptr<const ThreadKeys>(s.thread_keys);
        }
        // A few conversations written (a new message moves its conversation's last time):
        // those read again in place.
        if (changes->threads_known && changes->threads.size() <= kFewThreads) {
            ThreadKeys& keys = *s.thread_keys;
            ++keys.version;
            for (int64_t id : changes->threads)
                if (Status done = reread_thread(s, keys, id); !done) {
                    // Part of it read again: the next call reads the table whole.
                    s.thread_keys.reset();
                    return std::move(done).error();
                }
            keys.mark = *mark;
            return std::shared_ptr<const ThreadKeys>(s.thread_keys);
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
        const int64_t id = st->int64(1);
        auto [at, fresh] = keys->by_key.emplace(st->text(0), ThreadKeys::Thread{id, st->int64(2)});
        if (fresh) keys->key_of.emplace(id, at->first);
    }
    s.thread_keys = keys;
    return std::shared_ptr<const ThreadKeys>(std::move(keys));
}

}  // namespace velmo_core::store
