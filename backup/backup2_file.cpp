// Writing and opening a backup file. The plain archive is written to a private `.part`
// file in the data folder's tmp folder (never beside a target that may be a synced or
// removable folder), sealed into a hidden temporary file beside the target and renamed to
// the target's name (or the first free numbered one) only when whole, never over a file;
// an encrypted backup is opened into a temporary archive in tmp, and the archive read and
// checked, before the import takes the store lock.
//
// The hidden file is made and locked as the backup starts, and a note in tmp names it: a
// backup killed on the way leaves it unlocked, and the next backup into that folder, or the
// next start (through the note), removes it. A file another backup holds is never touched.
// The lock goes with the file to its name and lasts until the backup's caller lets go of
// it (HeldFile), so that no pruning removes a backup while its answer is on its way.
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "backup/backup2.hpp"
#include "backup/backup2_zip.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "store/store.hpp"

namespace velmo_core::backup2 {

namespace files = velmo_platform::files;
namespace paths = velmo_platform::paths;
using files::File;

namespace {

// Attachments are streamed in blocks of this size: memory stays small, system calls few.
constexpr std::size_t kCopyBlock = 262144;

// The extension of a file name: after its last "." when that "." is not the first character.
std::optional<std::string_view> extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Removes a file when it goes (unless kept).
struct RemoveOnExit {
    fs::path path;
    bool keep = false;
    ~RemoveOnExit() {
        if (!keep && !path.empty()) (void)files::remove(path);
    }
};

// Twelve hex digits: random, or (when the generator fails) the process id and the clock.
std::string random_suffix() {
    std::array<uint8_t, 6> b{};
    if (!crypto::random_bytes(b)) {
        const auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        const uint64_t v = (static_cast<uint64_t>(velmo_platform::process::own_id()) << 24) ^ t;
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return text::to_hex(b);
}

constexpr std::string_view kSealingNote = "sealing-";
constexpr std::size_t kNoteLimit = 65536;

// The sealed files this process is writing: no sweep here touches them, whatever the file
// system's locks do between two files of one process.
std::mutex g_sealing_mu;
std::set<fs::path> g_sealing;  // as sealing_key gives them

fs::path sealing_key(const fs::path& path) {
    std::error_code ec;
    return paths::absolute(path, ec).lexically_normal();
}

bool writing_here(const fs::path& path) {
    std::lock_guard<std::mutex> hold(g_sealing_mu);
    return g_sealing.count(sealing_key(path)) > 0;
}

// The finished backup files this process holds (HeldFile), as sealing_key gives them; under
// g_sealing_mu.
std::set<fs::path> g_held;

bool held_here(const fs::path& path) {
    std::lock_guard<std::mutex> hold(g_sealing_mu);
    return g_held.count(sealing_key(path)) > 0;
}

// Lists a name as held; false when it is already.
bool hold_name(const fs::path& key) {
    std::lock_guard<std::mutex> hold(g_sealing_mu);
    return g_held.insert(key).second;
}

void let_go_of_name(const fs::path& key) {
    std::lock_guard<std::mutex> hold(g_sealing_mu);
    g_held.erase(key);
}

// Removes one sealed file that no backup writes: of our name form, a regular file (a link
// is not followed), and its lock free. The lock is held while it goes.
void sweep_one(const fs::path& path) {
    const auto name = files::utf8_text_if(path.filename());
    if (!name || !is_sealing_name(*name) || writing_here(path)) return;
    std::error_code ec;
    File f = files::open_named_for_reading(path, false, ec);
    if (!f.is_open() || !f.is_regular(ec) || f.try_lock() || !f.is_at(path)) return;
    (void)files::remove(path);
}

// The hidden file one backup is sealed into, beside its target: made, locked and named in
// a note in tmp as the backup starts; on every path it goes (renamed over the target once
// whole, or removed), then its lock, then the note.
class Sealing {
public:
    static Result<Sealing> start(const fs::path& target, const fs::path& tmp_folder) {
        const std::string name = files::utf8_text(target.filename());
        std::error_code ec;
        for (int tries = 0; tries < 8; ++tries) {
            const std::string unique = random_suffix();
            const fs::path path = target.parent_path() / files::utf8_path(fmt::format(".{}.{}.tmp", name, unique));
            {
                std::lock_guard<std::mutex> hold(g_sealing_mu);
                if (!g_sealing.insert(sealing_key(path)).second) continue;
            }
            Sealing s;
            s.path_ = path;
            s.note_ = tmp_folder / files::utf8_path(fmt::format("{}{}", kSealingNote, unique));
            File note = files::open(s.note_, files::Open::write_new, ec, fs::perms(0600));
            if (!note.is_open()) {
                s.note_.clear();
                return Error::text(ec.message());
            }
            ec = note.write_all(files::utf8_text(s.path_));
            if (auto closed = note.close(); !ec) ec = closed;
            if (ec) return Error::text(ec.message());
            s.out_ = files::open(s.path_, files::Open::write_new, ec, fs::perms(0600));
            if (!s.out_.is_open()) {
                if (ec == std::errc::file_exists) continue;
                return Error::text(ec.message());
            }
            s.made_ = true;
            // The lock rides on a second handle, so that the writing one is closed (and its
            // late errors seen) before the rename while the lock lasts until after it.
            s.lock_ = files::open(s.path_, files::Open::read, ec);
            // A sweep of another process may have taken the file between its making and
            // the lock: then another name is tried (this one removed if it is still ours).
            // Where the file system keeps no locks the backup goes on, and no sweep removes
            // the file.
            if (s.lock_.is_open() && s.lock_.try_lock() != std::errc::resource_unavailable_try_again &&
                s.lock_.is_at(s.path_) && s.out_.is_at(s.path_))
                return s;
            s.made_ = s.out_.is_at(s.path_);
        }
        return Error::text(ec ? ec.message() : "could not make a temporary file beside the backup");
    }

    Sealing() = default;
    Sealing(Sealing&& o) noexcept
        : out_(std::move(o.out_)), lock_(std::move(o.lock_)), path_(std::exchange(o.path_, {})),
          note_(std::exchange(o.note_, {})), made_(std::exchange(o.made_, false)) {}
    Sealing& operator=(Sealing&&) = delete;
    ~Sealing() {
        if (made_) (void)files::remove(path_);
        (void)out_.close();
        (void)lock_.close();
        if (!note_.empty()) (void)files::remove(note_);
        if (!path_.empty()) {
            std::lock_guard<std::mutex> hold(g_sealing_mu);
            g_sealing.erase(sealing_key(path_));
        }
    }

    File& out() { return out_; }
    const fs::path& path() const { return path_; }
    // The handle that holds the file's lock, for the file's holder once it has its name.
    File take_lock() { return std::move(lock_); }
    // Renamed over the target: the file is no longer ours to remove.
    void kept() { made_ = false; }

private:
    File out_;
    File lock_;
    fs::path path_;
    fs::path note_;
    bool made_ = false;
};

// The highest of numbered_name's numbers that `folder` holds for `name`; 0 for none (or a
// folder that cannot be listed).
unsigned highest_number(const fs::path& folder, std::string_view name) {
    unsigned highest = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto entry = files::utf8_text_if(it->path().filename());
        if (!entry) continue;
        if (const auto number = name_number(*entry, name); number && *number > highest) highest = *number;
    }
    return highest;
}

// The archive: attachments stored, then manifest.json and data.json deflated.
Status write_archive(File out, BackupInput& input, BackupSummary& summary) {
    auto zw = zip::Writer::open(std::move(out));
    if (!zw) return std::move(zw).error();
    std::vector<uint8_t> block(kCopyBlock);
    for (const BackupAttachment& a : input.files) {
        std::error_code ec;
        File in = files::open(a.path, files::Open::read, ec);
        if (!in.is_open()) {
            ++summary.missing;
            continue;
        }
        VELMO_TRY(zw->begin(a.name, false));
        for (;;) {
            auto n = read_full(in, block);
            if (!n) return std::move(n).error();
            if (*n == 0) break;
            VELMO_TRY(zw->write(std::span<const uint8_t>(block.data(), *n)));
            summary.total_bytes += *n;
            if (*n < block.size()) break;
        }
        VELMO_TRY(zw->end());
        ++summary.attachments;
    }
    const std::string manifest = write_manifest(input.data, summary.attachments, summary.messages);
    VELMO_TRY(zw->begin("manifest.json", true));
    VELMO_TRY(zw->write(crypto::as_bytes(manifest)));
    VELMO_TRY(zw->end());

    VELMO_TRY(zw->begin("data.json", true));
    Status wrote;
    write_data_json(input.data, [&](std::string_view piece) {
        if (wrote) wrote = zw->write(crypto::as_bytes(piece));
    });
    VELMO_TRY(wrote);
    VELMO_TRY(zw->end());
    return zw->finish();
}

}  // namespace

class HeldFile {
public:
    HeldFile(fs::path key, File lock) : key_(std::move(key)), lock_(std::move(lock)) {}
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() {
        let_go_of_name(key_);
        (void)lock_.close();
    }

private:
    fs::path key_;
    File lock_;
};

std::string numbered_name(std::string_view name, unsigned number) {
    if (number <= 1) return std::string(name);
    const auto ext = extension(name);
    const std::string_view stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
    return ext ? fmt::format("{}-{}.{}", stem, number, *ext) : fmt::format("{}-{}", stem, number);
}

std::optional<unsigned> name_number(std::string_view candidate, std::string_view name) {
    if (candidate == name) return 1u;
    const auto ext = extension(name);
    const std::string_view stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
    const std::string_view tail = ext ? name.substr(stem.size()) : std::string_view{};
    if (candidate.size() < stem.size() + 2 + tail.size() || !candidate.starts_with(stem) ||
        candidate[stem.size()] != '-' || !candidate.ends_with(tail))
        return std::nullopt;
    const std::string_view digits = candidate.substr(stem.size() + 1, candidate.size() - stem.size() - 1 - tail.size());
    if (digits.front() == '0') return std::nullopt;  // as numbered_name writes them
    const auto number = text::parse_digits(digits, kNumberedNames);
    if (!number || *number < 2) return std::nullopt;
    return static_cast<unsigned>(*number);
}

bool remove_unless_held(const fs::path& path) {
    if (held_here(path)) return false;
    std::error_code ec;
    File f = files::open_named_for_reading(path, false, ec);
    if (!f.is_open()) return !files::exists(path);  // gone already; a link is refused
    if (!f.is_regular(ec)) return false;
    // Another process's backup holds the lock of its file until its work is done. Where the
    // file system keeps no locks, only this process's own are known.
    if (f.try_lock() == std::errc::resource_unavailable_try_again || !f.is_at(path)) return false;
    return !files::remove(path);
}

std::set<std::string> names_being_written(const fs::path& folder) {
    constexpr std::size_t kAfterTarget = 1 + 12 + 4;  // ".", the twelve hex digits, ".tmp"
    std::set<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto name = files::utf8_text_if(it->path().filename());
        if (name && is_sealing_name(*name)) out.insert(name->substr(1, name->size() - 1 - kAfterTarget));
    }
    return out;
}

fs::path part_path(const fs::path& target, const fs::path& tmp_folder, std::string_view unique) {
    const std::string name = files::utf8_text(target.filename());
    auto ext = extension(name);
    std::string stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
    return tmp_folder / files::utf8_path(fmt::format("{}.{}.part", stem, unique));
}

bool is_sealing_name(std::string_view name) {
    constexpr std::string_view kEnd = ".tmp", kExt = ".velmobak";
    constexpr std::size_t kHex = 12;
    if (!name.starts_with('.') || !name.ends_with(kEnd)) return false;
    std::string_view rest = name.substr(1, name.size() - 1 - kEnd.size());
    if (rest.size() < kHex + 1) return false;
    const std::string_view hex = rest.substr(rest.size() - kHex);
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    rest.remove_suffix(kHex);
    if (!rest.ends_with('.')) return false;
    rest.remove_suffix(1);
    return rest.size() > kExt.size() && rest.ends_with(kExt);
}

void sweep_sealing(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto name = files::utf8_text_if(it->path().filename());
        if (name && is_sealing_name(*name)) sweep_one(it->path());
    }
}

void sweep_tmp(const fs::path& tmp_folder) {
    (void)files::create_dirs(tmp_folder, fs::perms(0700));
    std::error_code ec;
    fs::directory_iterator it(tmp_folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = files::utf8_text_if(it->path().filename()).value_or("");
        const bool part = name.size() > 5 && name.ends_with(".part");
        const bool restore = name.starts_with("restore-") && name.ends_with(".zip");
        const bool note = name.starts_with(kSealingNote);
        std::error_code e;
        if (!(part || restore || note) || it->is_directory(e)) continue;
        if (note) {
            // The sealed file of a backup this process never finished, wherever it was made.
            if (auto named = files::read_file(it->path(), kNoteLimit)) {
                const fs::path sealed = files::utf8_path(*named);
                if (paths::is_full_path(sealed)) sweep_one(sealed);
            }
        }
        (void)files::remove(it->path());
    }
}

Result<BackupSummary> write_backup(const fs::path& target, BackupInput input, ByteView passphrase,
                                   const fs::path& tmp_folder, const KdfCosts& costs) {
    const std::string name = files::utf8_text(target.filename());
    if (extension(name) == std::optional<std::string_view>("part"))
        return Error::text("the backup file name may not end in .part");
    if (passphrase.empty()) return Error::text("an empty passphrase protects nothing");

    if (auto ec = files::create_dirs(tmp_folder, fs::perms(0700))) return Error::text(ec.message());
    // What killed backups left beside the target goes first; then this one's sealed file is
    // made there (so a folder that cannot take it fails before the archive is written).
    sweep_sealing(target.parent_path());
    auto sealing = Sealing::start(target, tmp_folder);
    if (!sealing) return std::move(sealing).error();

    // Each call has its own file: two backups of one name (two folders in the same second)
    // run side by side. Created exclusively all the same.
    const fs::path part = part_path(target, tmp_folder, random_suffix());
    std::error_code ec;
    File part_file = files::open(part, files::Open::write_new, ec, fs::perms(0600));
    if (!part_file.is_open()) return Error::text(ec.message());
    RemoveOnExit part_guard{part};

    // The key is derived while the archive is written: neither waits for the other.
    std::optional<Result<SealKey>> key;
    std::thread kdf([&] { key.emplace(seal_key(passphrase, costs)); });
    BackupSummary summary = input.counters;
    summary.encrypted = false;
    Status archive = write_archive(std::move(part_file), input, summary);
    input = BackupInput{};  // the gathered rows are no longer needed
    kdf.join();
    VELMO_TRY(archive);
    if (!*key) return std::move(*key).error();

    // Sealed beside the target, so that the rename never crosses file systems, and under a
    // name that no listing of backups counts.
    File in = files::open(part, files::Open::read, ec);
    if (!in.is_open()) return Error::text(ec.message());
    File& out = sealing->out();
    VELMO_TRY(seal_stream(in, out, std::move(**key)));
    if ((ec = out.sync())) return Error::text(ec.message());
    if ((ec = out.close())) return Error::text(ec.message());
    // Into a name above every one of its numbers the folder holds: a backup that ends after
    // another of the same second (this daemon's or another's) takes a higher number, never
    // one a pruning has freed since (which sorts as the oldest, and was answered before).
    // Never over a file already there, which may be another backup or anything of the
    // user's. The name is held before it is taken, so that no pruning here removes the file
    // between its rename and its holder.
    const fs::path folder = target.parent_path();
    for (unsigned number = highest_number(folder, name) + 1;; ++number) {
        if (number > kNumberedNames) return Error::text("could not find a free file name");
        const fs::path named = number == 1 ? target : folder / files::utf8_path(numbered_name(name, number));
        const fs::path key = sealing_key(named);
        if (!hold_name(key)) continue;
        ec = files::rename_new(sealing->path(), named);
        if (ec) let_go_of_name(key);
        if (ec == std::errc::file_exists) continue;
        if (ec) return Error::text(ec.message());
        summary.file = named;
        summary.held = std::make_shared<HeldFile>(key, sealing->take_lock());
        break;
    }
    sealing->kept();
    summary.encrypted = true;
    return summary;
}

Result<RestoreSummary> restore_backup(SharedStore& store, const fs::path& path, std::optional<ByteView> passphrase,
                                      const fs::path& restored, const fs::path& tmp_folder,
                                      const RestoreLimits& limits) {
    if (!is_encrypted_backup(path)) {
        auto checked = check_archive(path, restored, limits);
        if (!checked) return std::move(checked).error();
        auto locked = store.lock();
        return merge_archive(*locked, *checked);
    }
    if (!passphrase || passphrase->empty()) return Error::text("this backup is encrypted: enter its passphrase");
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    (void)files::create_dirs(tmp_folder, fs::perms(0700));
    const fs::path plain = tmp_folder / fmt::format("restore-{}-{}.zip", velmo_platform::process::own_id(), ns < 0 ? 0 : ns);
    RemoveOnExit guard{plain};
    // Opening and checking need no store: other work goes on while the key is derived, the
    // chunks open and the data is read.
    VELMO_TRY(decrypt_file(path, *passphrase, plain));
    auto checked = check_archive(plain, restored, limits);
    if (!checked) return std::move(checked).error();
    auto locked = store.lock();
    return merge_archive(*locked, *checked);
}

}  // namespace velmo_core::backup2
