// The typing help's stored data: the user dictionary, the word picks and the full-text
// index vocabulary.
#include "core/lexicon.hpp"
#include "core/text.hpp"
#include "platform/clock.hpp"
#include "store/store.hpp"

namespace velmo_core {

// Folds the trimmed word into the key and keeps the trimmed spelling beside it as the display
// form. False means the word was refused and nothing was written; a database failure comes back as
// an error instead.
Result<bool> Store::keep_word(std::string_view word) {
    const std::string_view display = text::trim(word);
    const std::string w = lexicon::fold_word(display);
    const std::size_t n = text::char_count(w);
    // Counts characters, not bytes, of the folded form: 2 to 30 pass, so a single letter is
    // refused even when it takes several bytes.
    if (n < 2 || n > 30) return false;
    // The loop has no step of its own because next_char moves i past the character it reads.
    for (std::size_t i = 0; i < display.size();) {
        char32_t c = text::next_char(display, i);
        if (c != '-' && c != '\'' && !text::is_letter(c)) return false;
    }
    const int64_t ts = velmo_platform::clock::wall_ms();
    {
        // A repeat raises n and takes the newest spelling and time. Since ?3 is bound to "typed"
        // here, the CASE leaves a stored source alone: a 'manual' row with n=1 becomes n=2 and
        // stays 'manual'.
        auto st = db.cached(
            "INSERT INTO user_words(word,display,n,source,ts) VALUES(?1,?2,1,?3,?4) "
            "ON CONFLICT(word) DO UPDATE SET display=?2, n=n+1, ts=?4, "
            "source=CASE WHEN ?3='manual' OR ?3='edited' THEN ?3 ELSE source END");
        if (!st) return std::move(st).error();
        st->bind(1, w).bind(2, display).bind(3, "typed").bind(4, ts);
        VELMO_TRY(st->run());
    }
    auto del = db.cached("DELETE FROM word_kept WHERE word=?1");
    if (!del) return std::move(del).error();
    del->bind(1, w);
    VELMO_TRY(del->run());
    return true;
}

Status Store::record_word_pick(std::string_view typed, std::string_view chosen) {
    const std::string t = lexicon::fold_word(typed), c = text::lower(chosen);
    // Picking what was typed, compared after folding and lower-casing, teaches nothing, so it
    // counts as success without a row.
    if (t.empty() || c.empty() || t == c) return {};
    auto st = db.cached(
        "INSERT INTO word_picks(typed,chosen,n,ts) VALUES(?1,?2,1,?3) "
        "ON CONFLICT(typed,chosen) DO UPDATE SET n=n+1, ts=?3");
    if (!st) return std::move(st).error();
    st->bind(1, t).bind(2, c).bind(3, velmo_platform::clock::wall_ms());
    return st->run();
}

Result<std::unordered_map<std::string, uint32_t>> Store::load_word_picks(std::string_view typed) {
    auto st = db.cached("SELECT chosen, n FROM word_picks WHERE typed=?1");
    if (!st) return std::move(st).error();
    // Bound as given, while record_word_pick stores the fold_word form, so the caller must pass
    // the folded word.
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

Result<bool> Store::has_user_word(std::string_view word) {
    auto st = db.cached("SELECT 1 FROM user_words WHERE word=?1");
    if (!st) return std::move(st).error();
    // Rows are keyed by keep_word's folded form; no folding happens here.
    st->bind(1, word);
    auto row = st->step();
    if (!row) return std::move(row).error();
    return *row;
}

Result<std::optional<uint32_t>> Store::vocab_doc_count(std::string_view term) {
    auto st = db.cached("SELECT doc FROM fts_vocab WHERE term=?1");
    if (!st) return std::move(st).error();
    st->bind(1, term);
    auto row = st->step();
    if (!row) return std::move(row).error();
    // An absent term gives an empty optional, distinct from both a count and an error.
    if (!*row) return std::optional<uint32_t>();
    return std::optional<uint32_t>(static_cast<uint32_t>(st->int64(0)));
}

// A database error also reads as false; vocab_doc_count keeps the two apart.
bool Store::has_vocab_term(std::string_view term) {
    auto st = db.cached("SELECT 1 FROM fts_vocab WHERE term=?1 LIMIT 1");
    if (!st) return false;
    st->bind(1, term);
    auto row = st->step();
    return row.ok() && *row;
}

}  // namespace velmo_core
