// Writing and opening a backup file. The plain archive is written to a private `.part`
// file in the data folder's tmp folder (never beside a target that may be a synced or
// removable folder), sealed into a temporary file beside the target and renamed over it
// only when whole; an encrypted backup is opened into a temporary archive in tmp before
// the import takes the store lock.
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "backup/backup2.hpp"
#include "backup/backup2_zip.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "store/store.hpp"

namespace velmo_core::backup2 {

namespace files = velmo_platform::files;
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

std::string random_suffix() {
    std::array<uint8_t, 6> b{};
    if (!crypto::random_bytes(b)) return std::to_string(velmo_platform::process::own_id());
    return text::to_hex(b);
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

fs::path part_path(const fs::path& target, const fs::path& tmp_folder, std::string_view unique) {
    const std::string name = files::utf8_text(target.filename());
    auto ext = extension(name);
    std::string stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
    return tmp_folder / files::utf8_path(fmt::format("{}.{}.part", stem, unique));
}

void sweep_tmp(const fs::path& tmp_folder) {
    (void)files::create_dirs(tmp_folder, fs::perms(0700));
    std::error_code ec;
    fs::directory_iterator it(tmp_folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = files::utf8_text(it->path().filename());
        const bool part = name.size() > 5 && name.ends_with(".part");
        const bool restore = name.starts_with("restore-") && name.ends_with(".zip");
        std::error_code e;
        if ((part || restore) && !it->is_directory(e)) (void)files::remove(it->path());
    }
}

Result<BackupSummary> write_backup(const fs::path& target, BackupInput input, ByteView passphrase,
                                   const fs::path& tmp_folder, const KdfCosts& costs) {
    const std::string name = files::utf8_text(target.filename());
    if (extension(name) == std::optional<std::string_view>("part"))
        return Error::text("the backup file name may not end in .part");
    if (passphrase.empty()) return Error::text("an empty passphrase protects nothing");

    if (auto ec = files::create_dirs(tmp_folder, fs::perms(0700))) return Error::text(ec.message());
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
    const fs::path sealed = target.parent_path() / files::utf8_path("." + name + "." + random_suffix() + ".tmp");
    File in = files::open(part, files::Open::read, ec);
    if (!in.is_open()) return Error::text(ec.message());
    File out = files::open(sealed, files::Open::write_new, ec, fs::perms(0600));
    if (!out.is_open()) return Error::text(ec.message());
    RemoveOnExit sealed_guard{sealed};
    VELMO_TRY(seal_stream(in, out, std::move(**key)));
    if ((ec = out.sync())) return Error::text(ec.message());
    if ((ec = out.close())) return Error::text(ec.message());
    if (auto ec = files::rename(sealed, target)) return Error::text(ec.message());
    sealed_guard.keep = true;
    summary.encrypted = true;
    return summary;
}

Result<RestoreSummary> restore_backup(SharedStore& store, const fs::path& path, std::optional<ByteView> passphrase,
                                      const fs::path& restored, const fs::path& tmp_folder,
                                      const RestoreLimits& limits) {
    if (!is_encrypted_backup(path)) {
        auto locked = store.lock();
        return import_archive(*locked, path, restored, limits);
    }
    if (!passphrase || passphrase->empty()) return Error::text("this backup is encrypted: enter its passphrase");
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    (void)files::create_dirs(tmp_folder, fs::perms(0700));
    const fs::path plain = tmp_folder / fmt::format("restore-{}-{}.zip", velmo_platform::process::own_id(), ns < 0 ? 0 : ns);
    RemoveOnExit guard{plain};
    // Opening needs no store: other work goes on while the key is derived and the chunks open.
    VELMO_TRY(decrypt_file(path, *passphrase, plain));
    auto locked = store.lock();
    return import_archive(*locked, plain, restored, limits);
}

}  // namespace velmo_core::backup2
