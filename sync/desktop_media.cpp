// File sending and media transfer inside a session: a command's staged files go to the
// phone as Put pieces before the command; attachments come back as MediaData pieces,
// each written to the row's file before the next is asked for.
#include <filesystem>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "sync/desktop.hpp"
#include "sync/desktop_base64.hpp"
#include "sync/desktop_internal.hpp"

namespace velmo_sync::desktop {

namespace sock = velmo_platform::socket;
namespace files = velmo_platform::files;
using velmo_core::Store;
using Msg = wire::Msg;

namespace {

constexpr std::size_t kPutPiece = 24000;
constexpr uint64_t kMaxAttachment = 67'108'864;
constexpr std::string_view kOutOfOrder = "the pieces did not follow each other";

std::mutex hook_mu;
std::function<void()> media_hook;

std::string first_200(std::string_view s) { return std::string(velmo_core::text::first_chars(s, 200)); }

// A part that failed, in the log: once, however often the page asks for it again and the phone
// sends the same again (the same part's same failure once per refusal_repeat, and a few of
// the phone's parts' failures in all in that time, counted apart from its sessions' refusals).
void say_failed(LinkServer& ls, const std::string& device, const Msg::MediaData& m, std::string_view reason) {
    const std::string what =
        fmt::format("the attachment {} of message {} from phone {} could not be fetched: {}", m.n, m.r, device,
                    velmo_core::text::escape_outside(reason, 200));
    if (auto unsaid = ls.refusal_to_say(device + " attachments", what)) {
        velmo_platform::log::line(
            *unsaid ? fmt::format("{}; {} more of its attachments failed so since the last said", what, *unsaid) : what);
    }
}

// Writes one piece at off (off 0 empties the file first). The system's error text on failure.
std::optional<std::string> write_piece(const std::string& path, uint64_t off, std::span<const uint8_t> bytes) {
    std::error_code ec;
    const std::filesystem::path p = files::utf8_path(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return ec.message();
    files::File f = files::open(p, files::Open::write_keep, ec, std::filesystem::perms(0600));
    if (!f.is_open()) return ec.message();
    if ((ec = off == 0 ? f.resize(0) : f.seek(off))) return ec.message();
    if ((ec = f.write_all(bytes))) return ec.message();
    return std::nullopt;
}

}  // namespace

void set_after_media_write_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hook_mu);
    media_hook = std::move(hook);
}

void after_media_write() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(hook_mu);
        hook = media_hook;
    }
    if (hook) hook();
}

std::vector<StagedFile> upload_rows(Store& store, const std::vector<std::string>& ids) {
    std::vector<StagedFile> out;
    for (const auto& id : ids) {
        auto up = store.upload(id);
        if (!up || !up->has_value()) continue;
        out.push_back({id, (*up)->name, (*up)->mime, (*up)->path});
    }
    return out;
}

LinkStatus send_files(sock::Handle s, noise::LinkCipher& cipher, const std::vector<StagedFile>& files) {
    std::vector<uint8_t> buf(kPutPiece);
    for (const auto& f : files) {
        std::error_code ec;
        files::File in = files::open(files::utf8_path(f.path), files::Open::read, ec);
        if (!in.is_open()) continue;
        const uint64_t total = in.size(ec).value_or(0);
        uint64_t off = 0;
        for (;;) {
            // A read error ends the file's pieces as its end would.
            const std::size_t n = in.read_full(buf, ec);
            if (n == 0 && off > 0) break;
            Msg::Put put{f.id, off == 0 ? f.name : "", off == 0 ? f.mime : "", off, total,
                         base64_encode(std::span(buf.data(), n))};
            VELMO_TRY(noise::send_msg(s, cipher, put));
            off += n;
            if (n == 0 || off >= total) break;
        }
    }
    return {};
}

std::string media_parts_json(const std::vector<wire::MediaPart>& parts) {
    std::string out;
    wire::MediaPart::list_to_json(parts, out);
    return out.empty() ? "[]" : out;
}

LinkStatus handle_media_info(LinkServer& ls, const std::string& device, const Msg::MediaInfo& m) {
    auto r = with_store(*ls.store, [&](Store& s) {
        if (m.err) return s.set_media_state(device, m.r, -1, "failed", first_200(*m.err));
        return s.set_media_info(device, m.r, media_parts_json(m.parts));
    });
    if (!r) return LinkError::from_sql(r.error());
    return {};
}

LinkStatus handle_media_data(LinkServer& ls, const std::string& device, sock::Handle s, noise::LinkCipher& cipher,
                             const Msg::MediaData& m) {
    auto row = with_store(*ls.store, [&](Store& st) { return st.media_row(device, m.r, m.n); });
    if (!row) return LinkError::from_sql(row.error());
    // Only the row in flight takes pieces: one that is gone, finished, failed or not yet
    // asked for ignores them, so a phone cannot grow a file it has already sent.
    if (!row->has_value() || (*row)->state != "asked") return {};

    // A piece refused, or one that cannot be saved: the part fails with the reason, which the
    // page shows with it, and the log says so (the phone's own word that it cannot send the
    // part is only the part's reason).
    auto fail = [&](std::string_view reason, bool said = true) -> LinkStatus {
        auto r = with_store(*ls.store,
                            [&](Store& st) { return st.set_media_state(device, m.r, m.n, "failed", reason); });
        if (!r) return LinkError::from_sql(r.error());
        if (said) say_failed(ls, device, m, reason);
        return {};
    };
    if (m.err) return fail(first_200(*m.err), false);
    const uint64_t expected = static_cast<uint64_t>(std::max<int64_t>((*row)->got, 0));
    // Once a piece was taken the size is settled: a later piece may not change it.
    const bool total_changed = expected > 0 && static_cast<uint64_t>(std::max<int64_t>((*row)->total, 0)) != m.total;
    if (m.total > kMaxAttachment || m.off != expected || total_changed) return fail(kOutOfOrder);
    auto bytes = base64_decode(m.data);
    if (!bytes) return fail("damaged piece");
    // No piece may reach past the announced size (which is at most the cap): the file,
    // and got with it, never grow beyond it.
    if (m.off > m.total || bytes->size() > m.total - m.off) return fail(kOutOfOrder);
    const std::string path = (*row)->path;
    if (auto e = write_piece(path, m.off, *bytes)) return fail("cannot save: " + *e);
    after_media_write();

    std::optional<Msg> next;
    bool stopped_short = false;
    auto r = with_store(*ls.store, [&](Store& st) -> velmo_core::Status {
        // The row may have gone while the piece was written (an erase): its file goes too.
        auto again = st.media_row(device, m.r, m.n);
        if (!again) return std::move(again).error();
        if (!again->has_value() || (*again)->path != path) {
            (void)files::remove(files::utf8_path(path));
            return {};
        }
        const uint64_t got = m.off + bytes->size();
        VELMO_TRY(st.set_media_progress(device, m.r, m.n, static_cast<int64_t>(got), static_cast<int64_t>(m.total)));
        if (got < m.total && !bytes->empty()) {
            next = Msg::MediaGet{m.r, m.n, got};
            return {};
        }
        // An empty piece before the announced size: the phone stopped short.
        if (got < m.total) {
            stopped_short = true;
            return st.set_media_state(device, m.r, m.n, "failed", kOutOfOrder);
        }
        return st.set_media_state(device, m.r, m.n, "done", std::nullopt);
    });
    if (!r) return LinkError::from_sql(r.error());
    if (stopped_short) say_failed(ls, device, m, kOutOfOrder);
    if (next) VELMO_TRY(noise::send_msg(s, cipher, *next));
    return {};
}

}  // namespace velmo_sync::desktop
