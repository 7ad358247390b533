#include "desktop/web/web_thread.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/text.hpp"

namespace velmo_desktop::web {

using velmo_core::MessageRow;
using velmo_core::Store;

namespace {

constexpr std::size_t kQuoteChars = 140;

// The id of the send request still waiting for the phone; only an outgoing message whose
// status is exactly "queued" has one.
json waiting_request(Store& store, const MessageRow& m) {
    if (!m.outgoing || m.status != "queued") return nullptr;
    auto id = store.waiting_command(m.id);
    if (!id || !id->has_value()) return nullptr;
    return **id;
}

// The quoted message of a reply, from any conversation, trashed or not.
json quote_of(Store& store, const std::string& reply_to) {
    auto id = store.message_id_by_plus_id(reply_to);
    if (!id || !id->has_value()) return nullptr;
    auto quoted = store.message(**id);
    if (!quoted || !quoted->has_value()) return nullptr;
    const MessageRow& q = **quoted;
    return json{{"out", q.outgoing}, {"text", std::string(velmo_core::text::first_chars(q.body, kQuoteChars))}};
}

// Reaction groups by exact emoji, in the order each emoji first appears. A group is the
// user's own ("mine") when one of its reactions has no sender or a sender who is not a member
// of the conversation: the phone records the user's reactions that way.
json reaction_groups(Store& store, const std::vector<velmo_core::ReactionRow>& rows,
                     const std::set<std::string>& member_norms) {
    json groups = json::array();
    for (const auto& r : rows) {
        const bool mine = r.from.empty() || !member_norms.contains(velmo_core::store::normalize_address(r.from, store.cc));
        bool known = false;
        for (auto& g : groups) {
            if (g["e"].get_ref<const std::string&>() == r.emoji) {
                g["n"] = g["n"].get<int64_t>() + 1;
                if (mine) g["mine"] = true;
                known = true;
                break;
            }
        }
        if (!known) groups.push_back(json{{"e", r.emoji}, {"n", 1}, {"mine", mine}});
    }
    return groups;
}

}  // namespace

ThreadTitle thread_title(Store& store, int64_t thread_id, std::string_view fallback) {
    ThreadTitle out;
    out.members = ok_or_empty(store.thread_member_addresses(thread_id));
    if (auto nick = store.thread_nickname(thread_id); nick && nick->has_value() && !(*nick)->empty()) {
        out.title = std::move(**nick);
        return out;
    }
    if (out.members.empty()) {
        out.title = std::string(fallback);
        return out;
    }
    for (std::size_t i = 0; i < out.members.size(); ++i) {
        if (i) out.title += ", ";
        auto name = store.contact_name(out.members[i]);
        out.title += name && name->has_value() ? **name : out.members[i];
    }
    return out;
}

json thread_messages_json(std::vector<MessageRow> rows, Store& store, const std::map<int64_t, uint32_t>& counts,
                          const std::vector<std::string>& members) {
    std::set<std::string> member_norms;
    for (const auto& m : members) member_norms.insert(velmo_core::store::normalize_address(m, store.cc));
    // The Plus columns and the reactions of the whole page, one query each; a failed read
    // leaves every message with its neutral marks.
    std::vector<int64_t> ids;
    ids.reserve(rows.size());
    for (const MessageRow& m : rows) ids.push_back(m.id);
    auto plus = ok_or_empty(store.plus_fields_of(ids));
    auto reactions = ok_or_empty(store.reactions_of(ids));
    static const std::vector<velmo_core::ReactionRow> kNone;
    json out = json::array();
    out.get_ref<json::array_t&>().reserve(rows.size());
    for (MessageRow& m : rows) {
        bool fwd = false, edited = false, gone = false;
        json reply = nullptr;
        if (auto p = plus.find(m.id); p != plus.end() && p->second) {
            const auto& f = *p->second;
            fwd = f.forwarded;
            edited = f.edited_ts > 0;
            gone = f.deleted_remote;
            if (f.reply_to) reply = quote_of(store, *f.reply_to);
        }
        auto att = counts.find(m.id);
        auto react = reactions.find(m.id);
        json waiting = waiting_request(store, m);  // reads the status, moved below
        // Filled in place: an initializer list would build and copy a pair per member.
        json o = json::object();
        auto& obj = o.get_ref<json::object_t&>();
        obj.emplace("id", m.id);
        obj.emplace("out", m.outgoing);
        obj.emplace("ts", m.ts);
        obj.emplace("status", std::move(m.status));
        obj.emplace("reason", m.fail_reason ? json(std::move(*m.fail_reason)) : json(nullptr));
        obj.emplace("read", m.read);
        obj.emplace("star", m.starred);
        obj.emplace("att", att == counts.end() ? 0u : att->second);
        obj.emplace("waiting", std::move(waiting));
        obj.emplace("reply", std::move(reply));
        obj.emplace("fwd", fwd);
        obj.emplace("edited", edited);
        obj.emplace("gone", gone);
        obj.emplace("react", reaction_groups(store, react == reactions.end() ? kNone : react->second, member_norms));
        obj.emplace("body", std::move(m.body));
        out.push_back(std::move(o));
    }
    return out;
}

json thread_view(Store& store, int64_t thread_id, std::optional<uint64_t> limit) {
    auto reads = read_snapshot(store);
    const auto n = static_cast<uint32_t>(page_size(limit, 50, kMaxPage));
    ThreadTitle title = thread_title(store, thread_id, "");
    auto rows = ok_or_empty(store.thread_messages(thread_id, n + 1));
    const bool more = rows.size() > n;
    if (more) rows.erase(rows.begin());
    // The attachment counts of the page's messages only: the conversation's older
    // multi-part messages are not read.
    std::map<int64_t, uint32_t> counts;
    if (!rows.empty()) {
        int64_t oldest = rows.front().ts;
        for (const MessageRow& m : rows) oldest = std::min(oldest, m.ts);
        counts = ok_or_empty(store.multipart_messages(thread_id, n, oldest));
    }
    return json{
        {"id", thread_id},
        {"title", std::move(title.title)},
        {"addrs", strings_json(title.members)},
        {"messages", thread_messages_json(std::move(rows), store, counts, title.members)},
        {"more", more},
    };
}

}  // namespace velmo_desktop::web
