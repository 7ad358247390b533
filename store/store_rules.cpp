// The user's rules on new incoming messages, and blocking an address.
#include "core/text.hpp"
#include "store/store.hpp"
#include "store/store_hot.hpp"

namespace velmo_core {

using store::Hot;

namespace {


}  // namespace

// Columns are read by position, so the select list behind Hot::kRulesLoad has to stay id, field,
// op, value, action, enabled. Disabled rules are returned too, and callers must check the flag
// themselves.
Result<std::vector<Rule>> Store::load_rules() {
    auto st = store::hot(*this, Hot::kRulesLoad);
    if (!st) return std::move(st).error();
    std::vector<Rule> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        Rule r;
        r.id = st->int64(0);
        r.field = st->text(1);
        r.op = st->text(2);
        r.value = st->text(3);
        r.action = st->text(4);
        r.enabled = st->int64(5) != 0;
        out.push_back(std::move(r));
    }
    return out;
}

// Runs every enabled rule that matches, in the order load_rules gives them, rather than stopping
// at the first, so one message can be marked read by one rule and archived by the next. The
// message and its conversation must already be stored, as the actions update them by id. No
// transaction is opened here: when a later action fails, undoing the earlier ones is up to the
// caller. The result is true once a matching rule carried out an action it knows.
Result<bool> Store::apply_rules(int64_t message_id, int64_t thread_id, std::string_view raw_sender,
                                std::string_view body) {
    auto rules = load_rules();
    if (!rules) return std::move(rules).error();
    // With no enabled rule the method ends before the sender is normalised and the whole body
    // lowercased, work that would otherwise be done for each message.
    bool any_enabled = false;
    for (const auto& r : *rules) any_enabled = any_enabled || r.enabled;
    if (!any_enabled) return false;

    const std::string sender = store::normalize_address(raw_sender, cc);
    const std::string low_body = text::lower(body);
    bool acted = false;
    for (const auto& r : *rules) {
        if (!r.enabled) continue;
        const std::string value = text::lower(r.value);
        // An empty text is a prefix of, and is contained in, every text, so a rule without a value
        // would act on every message.
        if (value.empty()) continue;
        const bool by_sender = r.field == "sender";
        const std::string& target = by_sender ? sender : low_body;

        bool match;
        if (r.op == "equals") {
            // The value is tried both in its normal form, so that a number typed another way can
            // equal the normalised sender, and as plain lowercase text: "STOP" becomes "stop" and
            // equals the body "Stop".
            match = target == text::lower(store::normalize_address(r.value, cc)) || target == value;
        } else if (r.op == "prefix") {
            match = target.starts_with(value);
            if (!match && by_sender) {
                // A value with nothing to normalise ("+", "()") would be a prefix of every
                // sender; only a real normal form counts.
                const std::string norm = store::normalize_address(r.value, cc);
                match = !norm.empty() && target.starts_with(norm);
            }
        } else {
            // Any other op word lands here as well. The value "WIN" is looked for as "win", so it
            // matches the body "You win big" and also "window".
            match = target.find(value) != std::string::npos;
        }
        if (!match) continue;

        // The flag is written before refresh_thread runs, so the refresh sees the message as read.
        if (r.action == "read") {
            auto st = db.prepare("UPDATE messages SET read=1 WHERE id=?1");
            if (!st) return std::move(st).error();
            st->bind(1, message_id);
            VELMO_TRY(st->run());
            VELMO_TRY(refresh_thread(thread_id));
        } else if (r.action == "trash") {
            auto t = trash_message(message_id, 1);
            if (!t) return std::move(t).error();
        } else if (r.action == "block") {
            // An address first blocked by a rule gets added_ts 0. One that was blocked before
            // keeps its time and takes the reason "rule".
            VELMO_TRY(block_address(raw_sender, "rule", 0));
        } else if (r.action == "archive") {
            auto st = db.prepare("UPDATE threads SET archived=1 WHERE id=?1");
            if (!st) return std::move(st).error();
            st->bind(1, thread_id);
            VELMO_TRY(st->run());
        } else {
            // An unknown action skips the line that sets acted, so a match that changed nothing is
            // not reported as one that did.
            continue;
        }
        acted = true;
    }
    return acted;
}

// An address whose normal form is empty is passed over with success and no row written. Blocking
// an address again changes only its reason: blocked at 1000 as "spam", then at 2000 as "rule", it
// ends with the reason "rule" and added_ts 1000.
Status Store::block_address(std::string_view raw_address, std::string_view reason, int64_t ts) {
    const std::string norm = store::normalize_address(raw_address, cc);
    if (norm.empty()) return {};
    auto st = db.prepare(
        "INSERT INTO blocked(address_norm,reason,added_ts) VALUES(?1,?2,?3) "
        "ON CONFLICT(address_norm) DO UPDATE SET reason=?2");
    if (!st) return std::move(st).error();
    st->bind(1, norm).bind(2, reason).bind(3, ts);
    return st->run();
}

}  // namespace velmo_core
