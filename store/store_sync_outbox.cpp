// The outbox: messages sent from the page through a phone (sync_commands), and the files
// staged to go with them (sync_uploads).
#include <array>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "store/store.hpp"

namespace velmo_core {

namespace {

// 12 random bytes as 24 lower-case hex digits.
Result<std::string> new_command_id() {
    std::array<uint8_t, 12> bytes;
    // A failure here reaches send_via_phone before its savepoint opens, so nothing has been
    // written by then.
    if (!crypto::random_bytes(bytes)) return Error::text("the system's random generator gave no bytes for a command id");
    return text::to_hex(bytes);
}

// Calls add with each id of a command's comma-separated `files`, empty pieces skipped.
template <class Add>
void split_file_ids(std::string_view files, Add add) {
    std::size_t start = 0;
    // The bound includes files.size(), so the last piece, which no comma ends, goes through the
    // same path as the others. For "a,,b" start takes 0, 2 and 3: "a" is added, the empty piece at
    // 2 is skipped, "b" is added, and start becomes 5, past the size of 4. Empty text makes one
    // pass and adds nothing.
    while (start <= files.size()) {
        std::size_t comma = files.find(',', start);
        if (comma == std::string_view::npos) comma = files.size();
        if (comma > start) add(std::string(files.substr(start, comma - start)));
        start = comma + 1;
    }
}

}  // namespace

// Stores a message with status "queued" and a 'waiting' command that points to it, and returns the
// command's id with the message's. Nothing is sent here: outbox later reads the waiting command,
// and finish_command or cancel_command ends the wait.
Result<std::pair<std::string, int64_t>> Store::send_via_phone(std::string_view device,
                                                              const std::vector<std::string>& recipients,
                                                              std::string_view body,
                                                              const std::vector<std::string>& file_ids, int64_t ts) {
    std::string text(body);
    // Trimming serves only this test: a body with any text in it is stored as given, outer spaces
    // included.
    if (!file_ids.empty() && text::trim(body).empty()) {
        // A files-only message reads as a paperclip and the files' names.
        std::string names;
        for (const auto& id : file_ids) {
            auto up = upload(id);
            // A file whose lookup fails or finds nothing is only left out of the visible names;
            // its id still goes into the command's files below.
            if (!up || !up->has_value()) continue;
            if (!names.empty()) names += ", ";
            names += (*up)->name;
        }
        text = "\U0001F4CE " + names;
    }

    auto cmd_id = new_command_id();
    if (!cmd_id) return std::move(cmd_id).error();

    // The message and its command are stored together or not at all: a queued message
    // without its command would never be sent, nor could it be cancelled.
    auto sp = sqlite::Savepoint::begin(db, "send_via_phone");
    // Each early return from here on leaves sp unreleased; a write moved below release() would no
    // longer belong to the unit.
    if (!sp) return std::move(sp).error();

    NewMessage m;
    m.addresses = recipients;
    m.body = text;
    m.status = "queued";
    m.ts = ts;
    m.sub_id = -1;
    m.parts = 1;
    m.outgoing = true;
    m.read = 1;
    // The message is inserted with the command's id, which is why the id is made first, and the
    // command row then needs the message id this returns.
    auto outcome = insert_message(m, *cmd_id);
    if (!outcome) return std::move(outcome).error();
    int64_t message_id = outcome->message_id;

    VELMO_TRY(set_message_channel(message_id, "desktop"));
    {
        // 'waiting' is the state that outbox, cancel_command and queued_upload_ids select by, and
        // the only one finish_command moves a command out of.
        auto st = db.prepare("INSERT INTO sync_commands(id,device,message_id,state,ts) VALUES(?1,?2,?3,'waiting',?4)");
        if (!st) return std::move(st).error();
        st->bind_all(*cmd_id, device, message_id, ts);
        VELMO_TRY(st->run());
    }
    // The ids "a" and "b" are stored as "a,b", which split_file_ids takes apart again, so an id
    // must not contain a comma.
    if (!file_ids.empty()) {
        std::string joined;
        for (const auto& id : file_ids) {
            if (!joined.empty()) joined += ',';
            joined += id;
        }
        auto st = db.prepare("UPDATE sync_commands SET files=?2 WHERE id=?1");
        if (!st) return std::move(st).error();
        st->bind_all(*cmd_id, joined);
        VELMO_TRY(st->run());
    }
    VELMO_TRY(sp->release());
    return std::make_pair(std::move(*cmd_id), message_id);
}

// Reading changes no state, so a command is returned by each call until it is finished or
// cancelled. The items carry no files; command_files gives those by command id.
Result<std::vector<sync::OutboxItem>> Store::outbox(std::string_view device) {
    // The waiting rows are collected first, so the statement is finished with before the lookups
    // of messages and members run their own queries.
    std::vector<std::pair<std::string, int64_t>> waiting;
    {
        auto st = db.prepare(
            "SELECT c.id,c.message_id FROM sync_commands c WHERE c.device=?1 AND c.state='waiting' ORDER BY c.ts");
        if (!st) return std::move(st).error();
        st->bind(1, device);
        for (;;) {
            auto row = st->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            // A waiting command with no message id fails the whole call, unlike one whose message
            // is merely not found, which is skipped below.
            if (st->is_null(1))
                return Error::sqlite(SQLITE_MISMATCH, "invalid column type Null at index 1, name message_id");
            waiting.emplace_back(st->text(0), st->int64(1));
        }
    }
    std::vector<sync::OutboxItem> out;
    for (auto& [id, message_id] : waiting) {
        auto msg = message(message_id);
        if (!msg) return std::move(msg).error();
        if (!msg->has_value()) continue;  // cancelled or erased: nothing left to send
        // The recipients are the members of the message's conversation as stored now, not a list
        // kept with the command.
        auto members = thread_member_addresses((*msg)->thread_id);
        if (!members) return std::move(members).error();
        out.push_back({std::move(id), std::move(*members), std::move((*msg)->body), (*msg)->sub_id});
    }
    return out;
}

// An unknown command and one without files both give an empty list, and the command's state plays
// no part.
Result<std::vector<std::string>> Store::command_files(std::string_view command_id) {
    auto st = db.prepare("SELECT files FROM sync_commands WHERE id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, command_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    std::vector<std::string> out;
    if (*row) split_file_ids(st->text(0), [&](std::string id) { out.push_back(std::move(id)); });
    return out;
}

// Records the phone's answer to a command. Both updates demand state='waiting', so only the first
// answer counts: a repeated or late one, or one for an unknown id, changes nothing and still
// returns success.
Status Store::finish_command(std::string_view command_id, bool accepted, std::optional<std::string_view> reason) {
    // A refusal marks the command and fails its message as one unit: a rejected command
    // whose message stayed queued would show the message as waiting for good.
    auto sp = sqlite::Savepoint::begin(db, "finish_command");
    if (!sp) return std::move(sp).error();
    // Stays empty when the command is unknown or holds no message id; a refusal then has no
    // message to fail.
    std::optional<int64_t> message_id;
    {
        auto st = db.prepare("SELECT message_id FROM sync_commands WHERE id=?1");
        if (!st) return std::move(st).error();
        st->bind(1, command_id);
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (*row) message_id = st->opt_int64(0);
    }
    // Acceptance moves only the command on; the message's status is not touched here.
    if (accepted) {
        auto st = db.prepare("UPDATE sync_commands SET state='accepted' WHERE id=?1 AND state='waiting'");
        if (!st) return std::move(st).error();
        st->bind(1, command_id);
        VELMO_TRY(st->run());
        return sp->release();
    }
    {
        auto st = db.prepare("UPDATE sync_commands SET state='rejected', reason=?2 WHERE id=?1 AND state='waiting'");
        if (!st) return std::move(st).error();
        st->bind(1, command_id).bind(2, reason);
        VELMO_TRY(st->run());
    }
    // changes() speaks of the latest write, so no other write may come between the update and this
    // test. It is 0 when the command was no longer waiting, and the message of a command already
    // accepted then keeps its status.
    if (db.changes() == 1 && message_id) {
        auto st = db.prepare("UPDATE messages SET status=?2, fail_reason=?3 WHERE id=?1");
        if (!st) return std::move(st).error();
        // Without a reason the message gets this fallback text, while the command's row is given
        // the reason as it came.
        st->bind(1, *message_id).bind(2, "failed").bind(3, reason ? *reason : std::string_view("phone refused"));
        VELMO_TRY(st->run());
    }
    return sp->release();
}

// Returns false, with no error, when the command is unknown, no longer waiting or without a
// message id, so a send the phone has already answered cannot be withdrawn.
Result<bool> Store::cancel_command(std::string_view command_id) {
    // The mark and the deletion are one unit: a cancelled command whose message stayed
    // would leave that message queued for good, neither sent nor cancellable.
    auto sp = sqlite::Savepoint::begin(db, "cancel_command");
    if (!sp) return std::move(sp).error();
    int64_t message_id = 0;
    {
        auto st = db.prepare("SELECT message_id FROM sync_commands WHERE id=?1 AND state='waiting'");
        if (!st) return std::move(st).error();
        st->bind(1, command_id);
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row || st->is_null(0)) return false;
        message_id = st->int64(0);
    }
    {
        auto st = db.prepare("UPDATE sync_commands SET state='cancelled' WHERE id=?1 AND state='waiting'");
        if (!st) return std::move(st).error();
        st->bind(1, command_id);
        VELMO_TRY(st->run());
        // The message may be deleted only if this call moved the command out of 'waiting'.
        if (db.changes() != 1) return false;
    }
    auto gone = delete_message(message_id);
    if (!gone) return std::move(gone).error();
    VELMO_TRY(sp->release());
    return true;
}

// Staging an id again replaces its whole row, path included; the file at the earlier path is not
// touched here.
Status Store::stage_upload(std::string_view id, std::string_view name, std::string_view mime, std::string_view path,
                           int64_t size, int64_t ts) {
    auto st = db.prepare("INSERT OR REPLACE INTO sync_uploads(id,name,mime,path,size,ts) VALUES(?1,?2,?3,?4,?5,?6)");
    if (!st) return std::move(st).error();
    st->bind_all(id, name, mime, path, size, ts);
    return st->run();
}

// An id that is not staged gives an empty optional, kept apart from a database error.
Result<std::optional<sync::StagedUpload>> Store::upload(std::string_view id) {
    auto st = db.prepare("SELECT name,mime,path,size FROM sync_uploads WHERE id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<sync::StagedUpload>();
    return std::optional<sync::StagedUpload>(sync::StagedUpload{st->text(0), st->text(1), st->text(2), st->int64(3)});
}

// Gives the ids of staged files that waiting commands still need. The set holds an id once even if
// several commands name it, and an id drops out when the last such command is finished or
// cancelled.
Result<std::set<std::string>> Store::queued_upload_ids() {
    auto st = db.prepare("SELECT files FROM sync_commands WHERE state='waiting' AND files<>''");
    if (!st) return std::move(st).error();
    std::set<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        split_file_ids(st->text(0), [&](std::string id) { out.insert(std::move(id)); });
    }
    return out;
}

}  // namespace velmo_core
