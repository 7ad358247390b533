// The settings table: small persistent text pairs.
#include "store/store.hpp"

namespace velmo_core {

// A missing key and a failed query stay apart: no row gives a success holding an empty optional,
// and only a database failure gives an error.
Result<std::optional<std::string>> Store::get_setting(std::string_view key) {
    auto st = db.prepare("SELECT v FROM settings WHERE k=?1");
    if (!st) return std::move(st).error();
    st->bind(1, key);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(st->text(0));
}

Status Store::set_setting(std::string_view key, std::string_view value) {
    // One bind of ?2 serves both the insert and the update, so setting a key again replaces its
    // value and the key keeps a single row.
    auto st = db.prepare("INSERT INTO settings(k,v) VALUES(?1,?2) ON CONFLICT(k) DO UPDATE SET v=?2");
    if (!st) return std::move(st).error();
    st->bind(1, key).bind(2, value);
    return st->run();
}

Result<std::vector<std::pair<std::string, std::string>>> Store::list_settings() {
    // Keys beginning with norm stay out of the list, though get_setting still reads them.
    auto st = db.prepare("SELECT k,v FROM settings WHERE k NOT LIKE 'norm%' ORDER BY k");
    if (!st) return std::move(st).error();
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        auto pair = store::next_text_pair(*st);
        if (!pair) return std::move(pair).error();
        if (!pair->has_value()) break;
        out.push_back(std::move(**pair));
    }
    return out;
}

namespace store {

// Advances the caller's statement by one row, so the caller prepares it with two text columns and
// calls until the optional is empty.
Result<std::optional<std::pair<std::string, std::string>>> next_text_pair(sqlite::Stmt& st) {
    auto row = st.step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<std::pair<std::string, std::string>>();
    return std::optional<std::pair<std::string, std::string>>(std::in_place, st.text(0), st.text(1));
}

}  // namespace store
}  // namespace velmo_core
