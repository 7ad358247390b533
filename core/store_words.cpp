// The typing data that message search reads: the user's word picks and the index vocabulary.
#include "core/store.hpp"

namespace velmo_core {

Result<std::unordered_map<std::string, uint32_t>> Store::load_word_picks(std::string_view typed) {
    auto st = db.cached("SELECT chosen, n FROM word_picks WHERE typed=?1");
    if (!st) return std::move(st).error();
    st->bind(1, typed);
    std::unordered_map<std::string, uint32_t> picks;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        picks[st->text(0)] = static_cast<uint32_t>(st->int64(1));
    }
    return picks;
}

bool Store::has_vocab_term(std::string_view term) {
    auto st = db.cached("SELECT 1 FROM fts_vocab WHERE term=?1 LIMIT 1");
    if (!st) return false;
    st->bind(1, term);
    auto row = st->step();
    return row.ok() && *row;
}

}  // namespace velmo_core
