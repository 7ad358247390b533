// Sending through a phone, withdrawing a send, copying everything again, and read marks.
#include "desktop/web/web_send.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "desktop/web/web_phone.hpp"
#include "desktop/web/web_views.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace velmo_desktop::web {

namespace text = velmo_core::text;
using velmo_core::Store;

namespace {

constexpr std::size_t kMaxFiles = 10;
constexpr std::size_t kMaxChars = 1600;
constexpr std::size_t kMaxRecipients = 20;
constexpr std::size_t kMinDigits = 3;

ApiReply store_error_reply(const velmo_core::Error& e) { return ApiReply::error(500, e.message); }

// The phones whose read marks a conversation's reading queues: each linked phone that holds
// it gets the marks of its own messages (conversation_phones). None while no phone is
// linked: then nothing is marked read. Phones that hold it that are all gone get nothing,
// and it is still marked read here.
velmo_core::Result<std::optional<std::vector<std::string>>> read_phones(Store& store, int64_t thread) {
    using Answer = std::optional<std::vector<std::string>>;
    if (!resolve_phone(store, std::nullopt)) return Answer();
    auto own = conversation_phones(store, thread);
    if (!own) return std::move(own).error();
    return Answer(std::move(own->devices));
}

}  // namespace

std::vector<std::string> files_list(const Json& files) {
    std::vector<std::string> out;
    if (!files.is_array()) return out;
    for (const auto& f : files)
        if (f.is_string()) out.push_back(f.get<std::string>());
    return out;
}

std::vector<std::string> split_recipients(std::string_view t) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= t.size()) {
        std::size_t cut = t.find_first_of(",;", start);
        if (cut == std::string_view::npos) cut = t.size();
        auto piece = text::trim(t.substr(start, cut - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = cut + 1;
    }
    return out;
}

std::size_t count_digits(std::string_view t) {
    std::size_t n = 0;
    for (char c : t)
        if (c >= '0' && c <= '9') ++n;
    return n;
}

bool missing_upload(const std::vector<std::string>& file_ids, Store& store) {
    for (const auto& id : file_ids) {
        auto up = store.upload(id);
        if (!up || !up->has_value()) return true;
    }
    return false;
}

std::vector<int64_t> unread_thread_ids(const std::vector<velmo_core::ThreadSummary>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows)
        if (r.unread > 0) out.push_back(r.id);
    return out;
}

ApiReply route_send(const ApiCall& call) {
    const Json& req = call.req.body;
    const std::string body = body_text(req, "body").value_or("");
    std::vector<std::string> files;
    if (req.is_object())
        if (auto it = req.find("files"); it != req.end()) files = files_list(*it);
    if (files.size() > kMaxFiles) return ApiReply::error(400, "Send up to 10 files at a time.");
    if (files.empty() && text::trim(body).empty()) return ApiReply::error(400, "Write something first.");
    if (text::char_count(body) > kMaxChars)
        return ApiReply::error(400, "That text is too long to send (1600 characters).");

    // The phone is chosen before the recipients are looked at.
    auto phone = send_phone(*call.app.lock_store(), body_text(req, "device"), body_int(req, "thread_id"));
    if (!phone) return ApiReply::error(409, "No phone is linked yet.");

    // One hold of the store from the recipients to the stored message read back, so the
    // checks and the write see one state.
    std::string cmd;
    int64_t message_id = 0;
    Json thread_id = nullptr;
    {
        auto store = call.app.lock_store();
        std::vector<std::string> to;
        if (auto thread = body_int(req, "thread_id"))
            to = ok_or_empty(store->thread_member_addresses(*thread));
        else
            to = split_recipients(body_text(req, "to").value_or(""));
        if (to.empty() || to.size() > kMaxRecipients)
            return ApiReply::error(400, "Who is it for? Enter a phone number.");
        for (const auto& r : to)
            if (count_digits(r) < kMinDigits) return ApiReply::error(400, fmt::format("\"{}\" is not a phone number.", r));
        if (missing_upload(files, *store)) return ApiReply::error(400, "A file was not kept; add it again.");

        auto sent = store->send_via_phone(*phone, to, text::trim_end(body), files, velmo_platform::clock::wall_ms());
        if (!sent) return store_error_reply(sent.error());
        cmd = std::move(sent->first);
        message_id = sent->second;
        if (auto m = store->message(message_id); m && m->has_value()) thread_id = (*m)->thread_id;
    }
    call.app.changes->bump();
    return ApiReply::ok(Json{{"ok", true}, {"cmd", std::move(cmd)}, {"message_id", message_id}, {"thread_id", thread_id}});
}

ApiReply route_cancel(const ApiCall& call) {
    auto cmd = body_text(call.req.body, "cmd");
    if (!cmd) return ApiReply::error(400, "cmd needed");
    bool cancelled = false;
    {
        auto store = call.app.lock_store();
        auto r = store->cancel_command(*cmd);
        cancelled = r && *r;
    }
    call.app.changes->bump();
    return ApiReply::ok(Json{{"ok", cancelled}});
}

// Each linked phone's copy goes as when the phone restarts its history: what it copied,
// its finished work and its positions, so its next session copies everything again. What
// no phone copies again stays: restored history, messages kept from unlinked phones, and
// the queued sends with their commands.
ApiReply route_resync(const ApiCall& call) {
    std::optional<velmo_core::Error> failed;
    std::optional<velmo_core::Error> unfinished;  // the first erase whose text stayed in the files
    bool erased = false;
    {
        velmo_core::Result<std::vector<velmo_core::sync::SyncPeer>> peers = call.app.lock_store()->list_peers();
        if (!peers) {
            failed = peers.error();
        } else {
            for (const auto& p : *peers) {
                // In steps, each taking the store's lock: the page is answered meanwhile.
                auto report = velmo_core::store::forget_phone(*call.app.store, p.device, false);
                if (!report) {
                    if (!failed) failed = report.error();
                    continue;
                }
                erased = true;
                if (!report->files_left.empty())
                    velmo_platform::log::line(fmt::format(
                        "{} file(s) of the erased copy could not be removed; the next erase tries again",
                        report->files_left.size()));
                if (report->unfinished && !unfinished) unfinished = *report->unfinished;
            }
        }
        // The rows are gone but their text may not yet be out of the files: not done while it
        // is not. A later phone's erase finishes an earlier one's too, so this is asked now.
        if (unfinished && !velmo_core::store::erase_pending(*call.app.lock_store())) unfinished.reset();
        if (erased || !failed) call.app.changes->bump();
    }
    if (failed) return store_error_reply(*failed);
    if (unfinished) return store_error_reply(*unfinished);
    return ApiReply::ok(Json{{"ok", true}});
}

ApiReply route_read(const ApiCall& call) {
    auto thread = body_int(call.req.body, "thread_id");
    if (!thread) return ApiReply::error(400, "thread_id needed");
    int64_t n = 0;
    {
        auto store = call.app.lock_store();
        auto phones = read_phones(*store, *thread);
        if (!phones) return store_error_reply(phones.error());
        if (!*phones) return ApiReply::ok(Json{{"ok", true}, {"n", 0}});
        auto marked = store->mark_thread_read(**phones, *thread);
        if (!marked) return store_error_reply(marked.error());
        n = *marked;
    }
    call.app.changes->bump();
    return ApiReply::ok(Json{{"ok", true}, {"n", n}});
}

// Every conversation is tried; each is marked whole or not at all, and any failure makes
// the answer 500 once the others are done.
ApiReply route_readall(const ApiCall& call) {
    int64_t conversations = 0;
    std::optional<velmo_core::Error> failed;
    auto note = [&](const velmo_core::Error& e) {
        if (!failed) failed = e;
    };
    {
        auto store = call.app.lock_store();
        auto rows = store->list_threads(false, std::nullopt, -1);
        if (!rows) {
            note(rows.error());
        } else {
            for (int64_t id : unread_thread_ids(*rows)) {
                auto phones = read_phones(*store, id);
                if (!phones) {
                    note(phones.error());
                    continue;
                }
                if (!*phones) continue;
                auto n = store->mark_thread_read(**phones, id);
                if (!n) {
                    note(n.error());
                    continue;
                }
                if (*n > 0) ++conversations;
            }
        }
    }
    call.app.changes->bump();
    if (failed) return store_error_reply(*failed);
    return ApiReply::ok(Json{{"ok", true}, {"conversations", conversations}});
}

}  // namespace velmo_desktop::web
