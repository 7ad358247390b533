// Restore: a plain backup archive merged into the store. The checks of the whole archive
// come first (nothing is written before data.json is known good); then each message goes
// through the store's one write path for new messages with its flags and attachments, and
// the conversation settings and lists are merged after them.
#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <set>
#include <system_error>

#include "backup/backup2.hpp"
#include "backup/backup2_zip.hpp"
#include "core/text.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "store/store.hpp"
#include "store/store_backup.hpp"

namespace velmo_core::backup2 {

namespace files = velmo_platform::files;

namespace {

constexpr std::string_view kNotBackup = "not an VelmoMessaging backup";
constexpr int64_t kLastTs = 4'102'444'799'999;  // the last millisecond of 2099, UTC
// The limits on addresses, body and list sizes compare size(), so text counts in bytes here; the
// cuts made with text::first_chars are separate. A value exactly at a limit passes.
constexpr std::size_t kMaxAddress = 64;
constexpr std::size_t kMaxAddresses = 64;
constexpr std::size_t kMaxBody = 1'000'000;
constexpr std::size_t kMaxParts = 64;
constexpr std::size_t kBlock = 262144;  // attachments are copied in blocks of this size
// The entries each merge looks at of its list; the threads are all looked at, read from the
// text a batch at a time.
constexpr std::size_t kBlockedLooked = 100'000;
constexpr std::size_t kRulesLooked = 1000;
constexpr std::size_t kTemplatesLooked = 1000;
constexpr std::size_t kSettingsLooked = 500;
constexpr std::size_t kThreadBatch = 1000;


// Accepts "files/" followed by one to nine digits, so "files/12" passes while "files/", "files/a1"
// and "files/../x" do not. Names are compared as text, which makes "files/7" and "files/007" two
// different entries.
bool valid_entry_name(std::string_view file) {
    constexpr std::string_view kPrefix = "files/";
    if (!file.starts_with(kPrefix)) return false;
    std::string_view digits = file.substr(kPrefix.size());
    if (digits.empty() || digits.size() > 9) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

// A message that fails here is counted as rejected and the restore goes on. The sender may not be
// empty, and an address that is too long refuses the whole message instead of being cut, since a
// shortened address would name someone else.
bool message_acceptable(const MsgV2& m) {
    if (m.ts < 1 || m.ts > kLastTs) return false;
    if (m.sender.empty() || m.sender.size() > kMaxAddress) return false;
    if (m.addresses.size() > kMaxAddresses) return false;
    for (const auto& a : m.addresses)
        if (a.size() > kMaxAddress) return false;
    return m.body.size() <= kMaxBody && m.parts.size() <= kMaxParts;
}

// Compares against max - b before adding, because the sum itself would wrap round to a small
// number and slip under a limit. With a = max - 5 and b = 10 the result is max, not 4.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// One restore's working state.
struct Restore {
    Restore(Store& s, zip::Reader& z, fs::path folder, const RestoreLimits& l)
        : store(s), zip(z), restored(std::move(folder)), limits(l) {}

    // The store, the reader and the limits are borrowed, so they must outlive this object;
    // merge_archive keeps them in the caller's store and CheckedArchive.
    Store& store;
    zip::Reader& zip;
    fs::path restored;
    const RestoreLimits& limits;
    RestoreSummary summary;
    int64_t start_ms = 0;
    // Runs on across messages and is raised before the file is made, so two attachments of one
    // restore never share a number. A failed attachment leaves a gap.
    uint32_t attachment_number = 0;
    // Bytes of the attachments recorded in the store so far; a dropped file adds nothing.
    uint64_t attachment_total = 0;
    std::set<std::string, std::less<>> used_entries;
    // One buffer reused for the attachments. The size is given in parentheses, as braces would be
    // read as a list holding one element.
    std::vector<uint8_t> block = std::vector<uint8_t>(kBlock);

    // Copies the open entry into the file, at most cap bytes (it stops at cap): the count, or
    // the read or write error. A count at or under the limit was read to the entry's end and
    // its checksum was checked.
    Result<uint64_t> copy_entry(files::File& out, uint64_t limit) {
        // One byte past the limit is enough to tell "exactly full" from "too large". With a limit
        // of 10 the cap is 11: an entry of 10 bytes returns 10 after reaching its end, and one of
        // 500 bytes returns 11 without being read further.
        const uint64_t cap = saturating_add(limit, 1);
        uint64_t copied = 0;
        while (copied < cap) {
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(block.size(), cap - copied));
            auto n = zip.read(std::span<uint8_t>(block.data(), want));
            if (!n) return std::move(n).error();
            if (*n == 0) {
                // Closing at the end of the entry is what reports a checksum mismatch, so a
                // damaged entry comes back as an error even though its bytes were read.
                VELMO_TRY(zip.close_entry());
                return copied;
            }
            if (auto ec = out.write_all(std::span<const uint8_t>(block.data(), *n))) return Error::text(ec.message());
            copied += *n;
        }
        return copied;
    }

    // The parts of a stored message, in backup order; a problem of one part skips it.
    Status parts(int64_t message_id, const std::vector<PartV2>& list) {
        for (std::size_t index = 0; index < list.size(); ++index) {
            const PartV2& p = list[index];
            // The order matters: the entry is opened only for a well-formed name not used before,
            // and once this test is passed it stays open until closed below. An entry serves one
            // part, so a second part naming the same file is skipped.
            if (!valid_entry_name(p.file) || used_entries.count(p.file) || !zip.open_entry(p.file)) {
                if (valid_entry_name(p.file)) used_entries.insert(p.file);
                ++summary.attachments_skipped;
                continue;
            }
            used_entries.insert(p.file);
            ++attachment_number;
            const std::string name = fmt::format("restored-{}-{}-{}.{}", start_ms, attachment_number, index,
                                                 attachment_extension(p.name, p.mime));
            // Made exclusively: a file of that name (an earlier restore's, begun in the same
            // millisecond or under a clock set back) belongs to its own message and stays.
            fs::path path;
            std::error_code ec;
            files::File out;
            for (unsigned number = 1; !out.is_open() && number <= kNumberedNames; ++number) {
                path = restored / files::utf8_path(numbered_name(name, number));
                out = files::open(path, files::Open::write_new, ec, fs::perms(0600));
                // A taken name leads to the next number. Another error, such as a full disk or a
                // missing folder, would not be cured by a new name, so the loop ends there.
                if (!out.is_open() && ec != std::errc::file_exists) break;
            }
            // The archive entry is already open at this point and has to be closed before the next
            // part opens its own.
            if (!out.is_open()) {
                (void)zip.close_entry();
                ++summary.attachments_skipped;
                continue;
            }
            auto copied = copy_entry(out, limits.max_attachment_bytes);
            (void)zip.close_entry();
            // Undoes the file of a part that will not be recorded. It is closed before it is
            // removed, because some platforms refuse to delete an open file.
            auto drop = [&] {
                (void)out.close();
                (void)files::remove(path);
            };
            // Read, write and checksum errors all land here: the part is lost, but the message and
            // its other parts are kept.
            if (!copied) {
                drop();
                ++summary.attachments_skipped;
                continue;
            }
            // Worked out before anything is recorded, and stored in attachment_total only once the
            // part is in the store.
            const uint64_t total = saturating_add(attachment_total, *copied);
            // The two limits differ in effect: passing the total ends the restore with an error,
            // while a part over its own limit is skipped if the total still fits. With limits of
            // 10 and 100 and 20 bytes stored, a part of 50 bytes is cut at 11, giving a total of
            // 31, and is skipped.
            if (*copied > limits.max_attachment_bytes || total > limits.max_total_attachment_bytes) {
                drop();
                if (total > limits.max_total_attachment_bytes)
                    return Error::text("the backup's attachments exceed the size limit");
                ++summary.attachments_skipped;
                continue;
            }
            // The position is the one in the backup's list, so skipping part 1 of three leaves
            // positions 0 and 2. Negative widths and heights become 0.
            auto added = store.add_part(message_id, static_cast<int64_t>(index), text::first_chars(p.mime, 100),
                                        safe_file_name(p.name), static_cast<int64_t>(*copied), files::utf8_text(path),
                                        std::max<int64_t>(p.w, 0), std::max<int64_t>(p.h, 0));
            (void)out.close();
            if (!added) return std::move(added).error();
            attachment_total = total;
            ++summary.attachments;
        }
        return {};
    }

    // A message the store already holds: left as it is, but given the backup's parts when it
    // has none (a restore that stopped between a message and its parts is completed).
    Status present(std::optional<int64_t> stored, const MsgV2& m) {
        ++summary.already_present;
        // Without parts in the backup there is nothing to complete, and message() then passes no
        // id at all.
        if (m.parts.empty() || !stored) return {};
        auto count = store::part_count(store, *stored);
        if (!count) return std::move(count).error();
        if (*count > 0) return {};
        return parts(*stored, m.parts);
    }

    // Success also covers a rejected message and one already present; the summary tells them
    // apart. An error comes from the store or from the attachment total, and ends the merge.
    Status message(const MsgV2& m) {
        if (!message_acceptable(m)) {
            ++summary.rejected;
            return {};
        }
        NewMessage nm;
        nm.addresses.reserve(m.addresses.size() + 1);
        // The sender goes first and is left out of the rest: sender A with addresses B, A, C gives
        // A, B, C.
        nm.addresses.push_back(m.sender);
        for (const auto& a : m.addresses)
            if (a != m.sender) nm.addresses.push_back(a);
        nm.body = m.body;
        auto [status, unsent] = restored_status(m.status);
        nm.status = std::move(status);
        nm.ts = m.ts;
        nm.sub_id = m.sub_id;
        // A message without attachments still counts as one part.
        nm.parts = m.parts.empty() ? 1 : static_cast<int32_t>(m.parts.size());
        nm.outgoing = m.outbound;
        nm.read = m.read ? 1 : 0;

        const int direction = m.outbound ? 1 : 0;
        // Asked before inserting, so that restoring the same archive again adds no second copy.
        // The key is sender, time, direction and body.
        auto dup = store.has_duplicate_message(m.sender, m.ts, direction, m.body);
        if (!dup) return std::move(dup).error();
        if (*dup) {
            std::optional<int64_t> stored;
            // The id is needed only to complete missing parts, so the second lookup is spared for
            // a plain text message.
            if (!m.parts.empty()) {
                auto id = store::duplicate_message_id(store, m.sender, m.ts, direction, m.body);
                if (!id) return std::move(id).error();
                stored = *id;
            }
            return present(stored, m);
        }
        auto out = store.insert_message(nm);
        if (!out) return std::move(out).error();
        // The insert has its own duplicate check, which may find a match the lookup above did not;
        // that message is treated as already present too.
        if (out->duplicate) return present(out->message_id, m);
        const int64_t id = out->message_id;
        if (unsent) VELMO_TRY(store.set_message_status(id, std::string_view("not sent (restored from a backup)")));
        std::string_view channel = text::first_chars(m.channel, 8);
        // A channel other than these three is left unset on the message, not refused.
        if (channel == "sms" || channel == "mms" || channel == "yxp") VELMO_TRY(store.set_message_channel(id, channel));
        if (m.starred) VELMO_TRY(store.set_message_starred(id, true));
        if (m.trashed_ts > 0) {
            auto t = store.trash_message(id, m.trashed_ts);
            if (!t) return std::move(t).error();
        }
        // Parts come after the message because they are recorded under its id. If this fails, the
        // message stays in the store without being counted as imported, and a later restore
        // reaches it through present().
        VELMO_TRY(parts(id, m.parts));
        ++summary.imported;
        return {};
    }
};

// Commits the restore's writes every kBatch messages instead of one by one.
class Batch {
public:
    // The count includes rejected and already present messages, since step() runs after each
    // message that did not fail.
    static constexpr int kBatch = 1000;
    explicit Batch(sqlite::Db& db) : db_(db) { open(); }
    // After one message: the batch is committed when full.
    Status step() {
        if (++count_ < kBatch) return {};
        count_ = 0;
        // The full savepoint is released before the next one is opened; if the release fails, no
        // new one is begun and the error goes to the caller.
        VELMO_TRY(finish());
        open();
        return {};
    }
    Status finish() {
        // With no savepoint open there is nothing to release, which makes a second call harmless
        // and covers the case where open() could not begin one.
        if (!sp_) return {};
        Status s = sp_->release();
        sp_.reset();
        return s;
    }
    // A failure: what was written stays; the failure is what the caller reports.
    Error keep(Error e) {
        (void)finish();
        // The result of finish() is dropped on purpose: the first failure explains why the restore
        // stopped, and a later one would hide it.
        return e;
    }

private:
    void open() {
        auto sp = sqlite::Savepoint::begin(db_, "restore");
        if (sp) sp_.emplace(std::move(*sp));  // without one, each write commits by itself
    }
    sqlite::Db& db_;
    std::optional<sqlite::Savepoint> sp_;
    int count_ = 0;
};

}  // namespace

// A message that was waiting to go out when it was backed up must not look as if it were still
// under way here. "sending" gives {"failed", true}, where the flag marks it as unsent; "delivered"
// comes back unchanged with false. Other words are kept, cut to 32 characters.
std::pair<std::string, bool> restored_status(std::string_view status) {
    std::string_view cut = text::first_chars(status, 32);
    if (cut == "queued" || cut == "sending" || cut == "scheduled") return {"failed", true};
    return {std::string(cut), false};
}

// The result holds only lower-case letters and digits, at most five, so it can go into a file name
// as it is. "Photo.JPG" gives "jpg", "a.tar.gz" gives "gz" and "x.jpeg2000" gives "jpeg2".
std::string attachment_extension(std::string_view name, std::string_view mime) {
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < name.size()) {
        std::string ext;
        for (char c : name.substr(dot + 1)) {
            const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum) continue;
            ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (ext.size() == 5) break;
        }
        if (!ext.empty()) return ext;
    }
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"image/jpeg", "jpg"}, {"image/png", "png"},  {"image/gif", "gif"}, {"image/webp", "webp"},
        {"video/mp4", "mp4"},  {"audio/amr", "amr"},  {"audio/mpeg", "mp3"}, {"audio/mp4", "m4a"},
        {"audio/m4a", "m4a"}};
    // The type must match exactly; one with other capitals or with parameters after it gets "bin".
    for (const auto& [type, ext] : kTypes)
        if (mime == type) return std::string(ext);
    return "bin";
}

// Gives the name recorded with the part; the file on disk is named separately in parts(). Dropping
// characters can bring dots together, so the dots are dealt with after the filter:
// "../../etc/passwd" becomes "....etcpasswd", then "..etcpasswd", ".etcpasswd" and finally
// "etcpasswd".
std::string safe_file_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        if (!keep) continue;
        out += c;
        if (out.size() == 64) break;
    }
    // One pass halves a run of dots, so it repeats until no pair is left: "a....b" becomes "a..b",
    // then "a.b". A pass that finds a pair shortens the text, so the loop ends.
    for (std::size_t at; (at = out.find("..")) != std::string::npos;) {
        std::string next;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i] == '.' && i + 1 < out.size() && out[i + 1] == '.') {
                next += '.';
                ++i;
            } else {
                next += out[i];
            }
        }
        out = std::move(next);
    }
    // Leading dots go, so the name is neither hidden nor a folder reference. A name with nothing
    // left becomes "file".
    std::size_t lead = out.find_first_not_of('.');
    out = lead == std::string::npos ? std::string() : out.substr(lead);
    return out.empty() ? "file" : out;
}

// Kept behind a pointer so that moving a CheckedArchive moves the pointer alone. The text stays at
// its address, which the reader's views depend on; a short string moved by value would change
// address.
struct CheckedArchive::State {
    std::optional<zip::Reader> zip;
    std::string data;                  // data.json; the reader views it
    // Declared after the text it views, so it is destroyed before it.
    std::optional<DataReader> reader;
    fs::path restored;
    RestoreLimits limits;
};

// Defaulted here and not in the class, because destroying the owned State needs its full
// definition. A default-made or moved-from object has no state, which merge_archive checks for.
CheckedArchive::CheckedArchive() = default;
CheckedArchive::CheckedArchive(CheckedArchive&&) noexcept = default;
CheckedArchive& CheckedArchive::operator=(CheckedArchive&&) noexcept = default;
CheckedArchive::~CheckedArchive() = default;

namespace {

constexpr std::string_view kDataTooLarge = "the backup's data section is too large";
constexpr std::string_view kTooManyMessages = "the backup holds too many messages";

// The first look at the open data.json: streamed through and nothing kept, refused as soon
// as it passes the bytes or the messages the limits allow (a small archive may inflate to
// hundreds of megabytes). The entry's checksum is checked at its end.
Status scan_data(zip::Reader& zr, const RestoreLimits& limits) {
    MessageCounter counter;
    uint64_t seen = 0;
    std::vector<uint8_t> block(65536);
    for (;;) {
        auto n = zr.read(block);
        if (!n) return std::move(n).error();
        if (*n == 0) return zr.close_entry();
        seen += *n;
        // Checked after a block is read but before it is counted, so the overshoot is one block of
        // 65536 bytes at most. Data of exactly the limit passes.
        if (seen > limits.max_data_bytes) return Error::text(std::string(kDataTooLarge));
        counter.feed(std::string_view(reinterpret_cast<const char*>(block.data()), *n));
        if (counter.count() > limits.max_messages) return Error::text(std::string(kTooManyMessages));
    }
}

}  // namespace

// Runs from cheap to costly: the entry count before the index, a streamed look at data.json before
// it is held in memory, and the parsed contents last. On success the result owns the open archive
// and the text, ready for merge_archive.
Result<CheckedArchive> check_archive(const fs::path& archive, const fs::path& restored, const RestoreLimits& limits) {
    auto zr = zip::Reader::open(archive);
    if (!zr) {
        if (zr.error().not_zip) return Error::text(std::string(kNotBackup));
        return Error::text(zr.error().text);
    }
    if (zr->entries() > limits.max_entries) return Error::text("the backup has too many entries");
    if (!zr->index()) return Error::text(std::string(kNotBackup));
    if (!zr->open_entry("data.json")) return Error::text(std::string(kNotBackup) + " (no data)");
    VELMO_TRY(scan_data(*zr, limits));

    // Then read whole, within the same limits (the file may have changed since).
    if (!zr->open_entry("data.json")) return Error::text(std::string(kNotBackup) + " (no data)");
    CheckedArchive checked;
    checked.state = std::make_unique<CheckedArchive::State>();
    // The text is read straight into its final place in the state, since the reader opened on it
    // below keeps views into it.
    CheckedArchive::State& st = *checked.state;
    std::string& data = st.data;
    {
        // One byte over the limit is allowed in, so that the size check after the loop can tell a
        // text that is too large from one that just fits.
        const uint64_t cap = saturating_add(limits.max_data_bytes, 1);
        std::vector<uint8_t> block(65536);
        while (data.size() < cap) {
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(block.size(), cap - data.size()));
            auto n = zr->read(std::span<uint8_t>(block.data(), want));
            if (!n) return std::move(n).error();
            if (*n == 0) {
                VELMO_TRY(zr->close_entry());
                break;
            }
            data.append(reinterpret_cast<const char*>(block.data()), *n);
        }
        (void)zr->close_entry();
    }
    if (data.size() > limits.max_data_bytes) return Error::text(std::string(kDataTooLarge));

    // These are the same counts at which the merge functions below stop, so the reader need not
    // keep entries that would not be looked at.
    auto reader = DataReader::open(data, ListCounts{0, kBlockedLooked, kRulesLooked, kTemplatesLooked, kSettingsLooked});
    if (!reader) return Error::text(fmt::format("{}: {}", kNotBackup, reader.error().message));
    const DataV2& d = reader->data();
    // The format comes before the version, so foreign data is called no backup instead of a newer
    // one. Older versions are accepted; only a higher number is refused.
    if (d.format != kFormat) return Error::text(std::string(kNotBackup));
    if (d.version > kDataVersion)
        return Error::text(fmt::format("this backup is version {}, this app understands up to {}", d.version, kDataVersion));
    // Checked again on the parsed text, as the streamed count belonged to the first reading.
    if (reader->message_count() > limits.max_messages) return Error::text(std::string(kTooManyMessages));

    // Made only after the checks, so a refused archive leaves no folder behind. The folder is open
    // to its owner alone.
    if (auto ec = files::create_dirs(restored, fs::perms(0700))) return Error::text(ec.message());
    std::error_code ec;
    // The path of each attachment is recorded in the store, and an absolute one still holds when
    // the program later runs from another working directory.
    st.restored = velmo_platform::paths::absolute(restored, ec);  // as given when it has none
    st.limits = limits;
    // The reader and the archive are moved last; the reference d into the reader is not used after
    // this.
    st.reader.emplace(std::move(*reader));
    st.zip.emplace(std::move(*zr));
    return checked;
}

// Both steps in one call. A failed check returns before the store is touched.
Result<RestoreSummary> import_archive(Store& store, const fs::path& archive, const fs::path& restored,
                                      const RestoreLimits& limits) {
    auto checked = check_archive(archive, restored, limits);
    if (!checked) return std::move(checked).error();
    return merge_archive(store, *checked);
}

Result<RestoreSummary> merge_archive(Store& store, CheckedArchive& checked) {
    // An object that never came from check_archive, or was moved from, holds nothing to merge.
    if (!checked.state) return Error::text(std::string(kNotBackup));
    CheckedArchive::State& st = *checked.state;
    DataReader* reader = &*st.reader;
    const DataV2& d = reader->data();
    Restore r(store, *st.zip, st.restored, st.limits);
    // Read once, so the files of one restore share the same time in their names.
    r.start_ms = velmo_platform::clock::wall_ms();
    // The work is committed in batches (the caller holds the store lock, so nothing else
    // sees them half-way); a failure keeps everything written before it.
    Batch batch(store.db);
    for (;;) {
        auto m = reader->next();
        if (!m) return batch.keep(std::move(m).error());
        // An empty value marks the end of the messages, as opposed to an error.
        if (!m->has_value()) break;
        if (auto s = r.message(**m); !s) return batch.keep(std::move(s).error());
        VELMO_TRY(batch.step());
    }

    // Runs after the messages, because the settings attach to conversations found in the store and
    // a pinned message must already be there to be found.
    Status threads = reader->thread_batches(kThreadBatch, [&](const std::vector<ThreadV2>& some) -> Status {
        auto written = restore_thread_prefs(store, some);
        if (!written) return std::move(written).error();
        r.summary.threads_updated += *written;
        return {};
    });
    if (!threads) return batch.keep(std::move(threads).error());
    // The plus sign turns each lambda into a plain function pointer; without it the four would
    // have four different types and could not share one list. The first merge to fail ends the
    // loop, and what the earlier ones wrote is kept.
    for (auto merge : {+[](Store& s, const DataV2& d) { return restore_blocked(s, d.blocked); },
                       +[](Store& s, const DataV2& d) { return restore_rules(s, d.rules); },
                       +[](Store& s, const DataV2& d) { return restore_templates(s, d.templates); },
                       +[](Store& s, const DataV2& d) { return restore_settings(s, d.settings); }}) {
        if (auto s = merge(store, d); !s) return batch.keep(std::move(s).error());
    }
    // Commits the last, partly filled batch together with the settings and lists; its failure is
    // reported instead of a summary.
    VELMO_TRY(batch.finish());
    return r.summary;
}

// ---- Conversation settings and lists ----------------------------------------------

Result<uint32_t> restore_thread_prefs(Store& store, const std::vector<ThreadV2>& threads) {
    uint32_t written = 0;
    for (const ThreadV2& t : threads) {
        if (t.addresses.empty() || t.addresses.size() > kMaxAddresses) continue;
        bool too_long = false;
        for (const auto& a : t.addresses) too_long = too_long || a.size() > kMaxAddress;
        // One bad address skips the whole conversation, since the addresses together identify it
        // and a shorter list could match another one.
        if (too_long) continue;
        auto id = store.thread_id_for_backup_addresses(t.addresses);
        if (!id) return std::move(id).error();
        // No conversation with these addresses in the store: it is passed over, not created.
        if (!*id) continue;
        ThreadPrefs prefs;
        prefs.id = **id;
        prefs.pinned = t.pinned;
        prefs.archived = t.archived;
        prefs.hidden = t.hidden;
        prefs.muted_until = t.muted_until;
        const bool known = t.category == "personal" || t.category == "otp" || t.category == "transaction" ||
                           t.category == "promo";
        // An unknown category becomes "personal" instead of being stored as it came.
        prefs.category = known ? t.category : "personal";
        prefs.nickname = std::string(text::first_chars(t.nickname, 64));
        prefs.accent = t.accent;
        VELMO_TRY(store.set_thread_prefs(**id, prefs));
        if (t.pinned_msg) {
            auto msg = store.message_id_at(**id, t.pinned_msg->first, t.pinned_msg->second);
            if (!msg) return std::move(msg).error();
            // If the message is not found, for example because it was rejected earlier, the pin is
            // left out and the other settings stay.
            if (*msg) VELMO_TRY(store.set_pinned_message(**id, **msg));
        }
        ++written;
    }
    return written;
}

// Only adds blocks: an address blocked in the store but absent from the backup stays blocked. An
// empty or overlong address is skipped.
Status restore_blocked(Store& store, const std::vector<BlockedRow>& blocked) {
    const std::size_t n = std::min(blocked.size(), kBlockedLooked);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& a = blocked[i].address_norm;
        if (a.empty() || a.size() > kMaxAddress) continue;
        VELMO_TRY(store.set_blocked(a, true));
    }
    return {};
}

Status restore_rules(Store& store, const std::vector<RuleEntry>& rules) {
    // Read once before the loop, so the backup's rules are compared with what the store held at
    // the start, not with one another.
    auto existing = store.list_rules();
    if (!existing) return std::move(existing).error();
    auto one_of = [](std::string_view w, std::initializer_list<std::string_view> words) {
        for (auto x : words)
            if (w == x) return true;
        return false;
    };
    const std::size_t n = std::min(rules.size(), kRulesLooked);
    for (std::size_t i = 0; i < n; ++i) {
        const RuleEntry& r = rules[i];
        bool same = false;
        for (const RuleEntry& e : *existing)
            same = same || (e.field == r.field && e.op == r.op && e.value == r.value && e.action == r.action &&
                            e.enabled == r.enabled);
        if (same) continue;
        // Words outside these sets skip the rule without an error, so one unknown rule does not
        // stop the rest.
        if (!one_of(r.field, {"body", "sender"}) || !one_of(r.op, {"contains", "equals", "prefix"}) ||
            !one_of(r.action, {"read", "trash", "block", "archive"}) || r.value.size() > 500)
            continue;
        auto id = store.add_rule(r.field, r.op, r.value, r.action);
        if (!id) return std::move(id).error();
        if (!r.enabled) VELMO_TRY(store.set_rule_enabled(*id));
    }
    return {};
}

// A template counts as present when both title and body match, so the same title with a different
// body is added beside the old one. One that is too long is skipped, not cut.
Status restore_templates(Store& store, const std::vector<TextPair>& templates) {
    auto existing = store.list_templates();
    if (!existing) return std::move(existing).error();
    const std::size_t n = std::min(templates.size(), kTemplatesLooked);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [title, body] = templates[i];
        if (title.size() > 200 || body.size() > 5000) continue;
        bool same = false;
        for (const Template& e : *existing) same = same || (e.title == title && e.body == body);
        if (same) continue;
        auto id = store.add_template(title, body);
        if (!id) return std::move(id).error();
    }
    return {};
}

Status restore_settings(Store& store, const std::vector<TextPair>& settings) {
    const std::size_t n = std::min(settings.size(), kSettingsLooked);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [k, v] = settings[i];
        if (!is_portable_setting(k, v)) continue;
        auto have = store.get_setting(k);
        if (!have) return std::move(have).error();
        // A value already in the store wins over the backup's. For the same reason, the first of
        // two entries with one key is kept.
        if (*have) continue;
        VELMO_TRY(store.set_setting(k, v));
    }
    return {};
}

// Decides which settings a backup may bring in. Keys use lower-case letters, digits and "-.:_", so
// "Theme" is refused for its capital while "theme" passes with a value of up to 2000 bytes.
bool is_portable_setting(std::string_view key, std::string_view value) {
    if (key.empty() || key.size() > 64 || value.size() > 2000) return false;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    // These match by beginning, so "sync" also covers "sync_x" and "norm" covers "normal"; the
    // names in the last line must match whole.
    for (std::string_view prefix : {"debug_", "mms_", "norm", "sync", "autoreply"})
        if (key.starts_with(prefix)) return false;
    return key != "inside_search" && key != "capture_pdus" && key != "send_as_mms" && key != "erase_pending";
}

}  // namespace velmo_core::backup2
