// The store's small write operations outside ingest: conversation flags and names, a
// message's star, channel and failure, blocking, templates, rules and parts, marking a
// conversation unread and deleting a whole conversation; and the backup's row readers.
#include <charconv>

#include "core/text.hpp"
#include "store/store.hpp"

namespace velmo_core {

namespace {

// Prepares sql, binds the arguments in order and runs it.
template <class... A>
Status run(sqlite::Db& db, std::string_view sql, const A&... args) {
    auto st = db.prepare(sql);
    if (!st) return std::move(st).error();
    // Arguments go to ?1, ?2 and on by position, not by where the placeholders stand in the SQL.
    // The updates below write "SET x=?2 WHERE id=?1", so the row's id must be passed first.
    st->bind_all(args...);
    return st->run();
}

// The same for an INSERT; the new row's id.
template <class... A>
Result<int64_t> insert(sqlite::Db& db, std::string_view sql, const A&... args) {
    VELMO_TRY(run(db, sql, args...));
    // The rowid belongs to the connection, not to the statement, so it must be read before
    // anything else inserts on the same connection.
    return db.last_insert_rowid();
}

// A piece of a provider_ids list as a signed 64-bit decimal: an optional sign, then digits only.
std::optional<int64_t> parse_id(std::string_view s) {
    // from_chars takes a leading "-" but no "+"; after a "+" no other sign may follow.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // Without this test "+-5" would lose its "+" and then be read as -5.
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Reading must use up the whole piece: "12a" stops at the "a", "9223372036854775808" is out of
    // range, and a lone "+" is empty by now. None of them gives an id.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

int flag(bool on) { return on ? 1 : 0; }

}  // namespace

Status Store::set_thread_pinned(int64_t thread_id, bool on) {
    // An id that matches no row changes nothing. The number of changed rows is not looked at, here
    // or in the other updates by id below.
    return run(db, "UPDATE threads SET pinned=?2 WHERE id=?1", thread_id, flag(on));
}

Status Store::set_thread_archived(int64_t thread_id, bool on) {
    return run(db, "UPDATE threads SET archived=?2 WHERE id=?1", thread_id, flag(on));
}

Status Store::set_thread_muted_until(int64_t thread_id, int64_t until) {
    return run(db, "UPDATE threads SET muted_until=?2 WHERE id=?1", thread_id, until);
}

Status Store::set_thread_nickname(int64_t thread_id, std::string_view nickname) {
    // A nickname of blanks only is stored as an empty one.
    return run(db, "UPDATE threads SET nickname=?2 WHERE id=?1", thread_id, text::trim(nickname));
}

Status Store::set_thread_accent(int64_t thread_id, int64_t accent) {
    return run(db, "UPDATE threads SET accent=?2 WHERE id=?1", thread_id, accent);
}

Status Store::set_pinned_message(int64_t thread_id, int64_t message_id) {
    return run(db, "UPDATE threads SET pinned_msg=?2 WHERE id=?1", thread_id, message_id);
}

Status Store::set_thread_prefs(int64_t thread_id, const ThreadPrefs& p) {
    // Writes all seven columns at once, so the caller has to fill in every field of the struct,
    // also those it does not mean to change. The nickname is cut to its first 200 characters here
    // but not trimmed, unlike in set_thread_nickname.
    return run(db,
               "UPDATE threads SET pinned=?2,archived=?3,hidden=?4,muted_until=?5,category=?6,nickname=?7,accent=?8 "
               "WHERE id=?1",
               thread_id, flag(p.pinned), flag(p.archived), flag(p.hidden), p.muted_until, p.category,
               text::first_chars(p.nickname, 200), p.accent);
}

// The only status this writes is "failed", and any earlier fail_reason is replaced. A message that
// was 'downloading' counts as an inbound one for mark_thread_unread from then on.
Status Store::set_message_status(int64_t message_id, std::optional<std::string_view> reason) {
    return run(db, "UPDATE messages SET status=?2, fail_reason=?3 WHERE id=?1", message_id, "failed", reason);
}

Status Store::set_message_channel(int64_t message_id, std::string_view channel) {
    return run(db, "UPDATE messages SET channel=?2 WHERE id=?1", message_id, channel);
}

Status Store::set_message_starred(int64_t message_id, bool on) {
    return run(db, "UPDATE messages SET starred=?2 WHERE id=?1", message_id, flag(on));
}

Status Store::set_rule_enabled(int64_t rule_id) {
    // Only turns a rule off; the row itself stays.
    return run(db, "UPDATE rules SET enabled=?2 WHERE id=?1", rule_id, 0);
}

Result<int64_t> Store::add_template(std::string_view title, std::string_view body) {
    return insert(db, "INSERT INTO templates(title,body) VALUES(?1,?2)", title, body);
}

Result<int64_t> Store::add_rule(std::string_view field, std::string_view op, std::string_view value,
                                std::string_view action) {
    return insert(db, "INSERT INTO rules(field,op,value,action) VALUES(?1,?2,?3,?4)", field, op, value, action);
}

Result<int64_t> Store::add_part(int64_t message_id, int64_t seq, std::string_view mime, std::string_view name,
                                int64_t size, std::string_view path, int64_t w, int64_t h) {
    return insert(db, "INSERT INTO parts(message_id,seq,mime,name,size,path,w,h) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                  message_id, seq, mime, name, size, path, w, h);
}

Result<std::optional<int64_t>> Store::message_id_at(int64_t thread_id, int64_t ts, bool outgoing) {
    // Several messages may share a time and direction; the lowest id wins, so repeated calls
    // agree. No match is an empty optional, not an error.
    auto st = db.prepare(
        "SELECT id FROM messages WHERE thread_id=?1 AND ts=?2 AND direction=?3 ORDER BY id LIMIT 1");
    if (!st) return std::move(st).error();
    st->bind_all(thread_id, ts, flag(outgoing));
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<int64_t>();
    return std::optional<int64_t>(st->int64(0));
}

Result<std::vector<Template>> Store::list_templates() {
    auto st = db.prepare("SELECT id,title,body FROM templates ORDER BY id");
    if (!st) return std::move(st).error();
    std::vector<Template> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) return out;
        out.push_back(Template{st->int64(0), st->text(1), st->text(2)});
    }
}

Result<std::vector<RuleEntry>> Store::list_rules() {
    auto rules = load_rules();
    if (!rules) return std::move(rules).error();
    std::vector<RuleEntry> out;
    out.reserve(rules->size());
    for (auto& r : *rules)
        out.push_back(RuleEntry{std::move(r.field), std::move(r.op), std::move(r.value), std::move(r.action), r.enabled});
    return out;
}

Status Store::set_blocked(std::string_view raw_address, bool on) {
    const std::string norm = store::normalize_address(raw_address, cc);
    if (on) {
        // An address that normalizes to nothing cannot be blocked: no row is written and the call
        // still succeeds.
        if (norm.empty()) return {};
        return run(db, "INSERT OR IGNORE INTO blocked(address_norm) VALUES(?1)", norm);
    }
    // Rows are matched by the normalized form, so unblocking works from any spelling that
    // normalizes to the same text as the one that was blocked.
    return run(db, "DELETE FROM blocked WHERE address_norm=?1", norm);
}

// Makes the thread count as unread by reopening its newest inbound message, or through
// manual_unread when it has none. With three read inbound messages the newest gets read=0 and
// unread becomes 1+0=1; with only outgoing ones nothing is reopened and unread becomes 0+1=1.
Status Store::mark_thread_unread(int64_t thread_id) {
    auto count = db.prepare(
        "SELECT COUNT(*) FROM messages WHERE thread_id=?1 AND direction=0 AND deleted_ts=0 AND status!='downloading'");
    if (!count) return std::move(count).error();
    count->bind(1, thread_id);
    auto row = count->step();
    if (!row) return std::move(row).error();
    const int64_t inbound = *row ? count->int64(0) : 0;
    if (inbound == 0) VELMO_TRY(run(db, "UPDATE threads SET manual_unread=1 WHERE id=?1", thread_id));
    VELMO_TRY(run(db,
                  "UPDATE messages SET read=0 WHERE id=(SELECT id FROM messages WHERE thread_id=?1 AND direction=0 "
                  "AND deleted_ts=0 AND status!='downloading' ORDER BY ts DESC LIMIT 1)",
                  thread_id));
    // Must run last: it adds up the read flags and the manual_unread value that the two updates
    // above may just have changed.
    return run(db,
               "UPDATE threads SET unread=(SELECT COUNT(*) FROM messages WHERE thread_id=?1 AND direction=0 AND "
               "read=0 AND deleted_ts=0)+manual_unread WHERE id=?1",
               thread_id);
}

Status Store::clear_manual_unread(int64_t thread_id) {
    // The unread column is left alone, so a count that already includes the manual mark keeps it
    // until it is computed again.
    return run(db, "UPDATE threads SET manual_unread=0 WHERE id=?1", thread_id);
}

// Gathers message ids, provider references and part paths before deleting, since they are found
// through the thread's rows. The only row deleted by name is the one in threads; no statement here
// deletes messages or parts.
Result<DeletedThread> Store::delete_thread(int64_t thread_id) {
    DeletedThread out;
    std::vector<int64_t> ids;
    {
        auto st = db.prepare("SELECT id FROM messages WHERE thread_id=?1");
        if (!st) return std::move(st).error();
        st->bind(1, thread_id);
        for (;;) {
            auto row = st->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            ids.push_back(st->int64(0));
        }
    }
    // Keeps each (kind, id) pair once for the whole thread, in the order first seen. Whatever is
    // in mine is already in provider_refs, so the short per-message list only ends the search
    // early. A message with kind "sms", id 7 and list "7,8" adds (sms,7) and (sms,8).
    auto add_ref = [&out](std::vector<std::pair<std::string, int64_t>>& mine, std::string kind, int64_t id) {
        for (const auto& r : mine)
            if (r.first == kind && r.second == id) return;
        mine.emplace_back(kind, id);
        for (const auto& r : out.provider_refs)
            if (r.first == kind && r.second == id) return;
        out.provider_refs.emplace_back(std::move(kind), id);
    };
    auto origin = db.prepare("SELECT provider_kind, provider_id, provider_ids FROM messages WHERE id=?1");
    if (!origin) return std::move(origin).error();
    auto paths = db.cached("SELECT path FROM parts WHERE message_id=?1");
    if (!paths) return std::move(paths).error();
    for (int64_t id : ids) {
        // One statement serves every message. SQLite refuses new bindings on a statement that has
        // been stepped and not reset, so the reset comes first.
        origin->reset();
        origin->bind(1, id);
        auto row = origin->step();
        if (!row) return std::move(row).error();
        if (*row) {
            std::vector<std::pair<std::string, int64_t>> mine;
            if (!origin->is_null(1)) add_ref(mine, origin->text(0), origin->int64(1));
            if (!origin->is_null(2)) {
                const std::string list = origin->text(2);
                std::size_t start = 0;
                for (;;) {
                    std::size_t comma = list.find(',', start);
                    std::string_view piece = std::string_view(list).substr(
                        start, comma == std::string::npos ? std::string::npos : comma - start);
                    // Ids from the list are always filed as "sms", whatever provider_kind says.
                    // Pieces that are not numbers are passed over: "12, +13,,x" gives 12 and 13.
                    if (auto n = parse_id(text::trim(piece))) add_ref(mine, "sms", *n);
                    // Tested after the piece is handled, so the text behind the last comma, or a
                    // list without commas, is still read.
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
            }
        }
        paths->reset();
        paths->bind(1, id);
        for (;;) {
            auto p = store::next_text_row(*paths);
            if (!p) return std::move(p).error();
            if (!p->has_value()) break;
            if (!(*p)->empty()) out.part_paths.push_back(std::move(**p));
        }
    }
    // This statement comes from db.cached, unlike origin, so it is put back explicitly before the
    // deletion and not left where the last step stopped.
    paths->reset();
    // If the deletion fails the function returns here, before the removal of the files is queued.
    VELMO_TRY(run(db, "DELETE FROM threads WHERE id=?1", thread_id));
    // The part files go once the deletion is committed; the paths are still reported.
    store::remove_files_after_commit(db, out.part_paths);
    return out;
}

namespace store {

Result<std::optional<BlockedRow>> next_blocked_row(sqlite::Stmt& st) {
    auto row = st.step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<BlockedRow>();
    // Columns are read by position: the caller's SELECT must give two texts and then an integer.
    // An empty optional means the rows have run out.
    return std::optional<BlockedRow>(BlockedRow{st.text(0), st.text(1), st.int64(2)});
}

Result<std::optional<PartRow>> next_part_row(sqlite::Stmt& st) {
    auto row = st.step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<PartRow>();
    // The SELECT behind this must give nine columns in this order: three integers, two texts, an
    // integer, a text, two integers.
    return std::optional<PartRow>(PartRow{st.int64(0), st.int64(1), st.int64(2), st.text(3), st.text(4), st.int64(5),
                                          st.text(6), st.int64(7), st.int64(8)});
}

}  // namespace store
}  // namespace velmo_core
