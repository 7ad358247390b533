// Encrypted backups: the container (a clear header, then a ZIP archive sealed in 1 MiB
// chunks of XChaCha20-Poly1305 under an Argon2id key), the records of data.json, writing
// and opening a backup file, and the restore that merges one into the store.
//
// Every backup this program writes is encrypted. A plain ZIP archive of the same layout
// is still restored (an unsealed backup kept by hand, or one made elsewhere).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/result.hpp"
#include "platform/files.hpp"
#include "store/store_records.hpp"

namespace velmo_core {
struct Store;
class SharedStore;
}  // namespace velmo_core

namespace velmo_core::backup2 {

namespace fs = std::filesystem;
using crypto::ByteView;

// ---- The container ----------------------------------------------------------------

// The first five bytes of every encrypted backup file.
inline constexpr std::string_view kMagic = "YXBK1";
inline constexpr uint8_t kFormatVersion = 1;
inline constexpr std::size_t kHeaderSize = 53;
inline constexpr std::size_t kChunk = 1'048'576;               // plaintext bytes per chunk
inline constexpr std::size_t kSealedChunk = kChunk + crypto::kAeadTag;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNoncePrefixSize = 19;

// Argon2id costs. Written: 64 MiB, 3 passes, 1 lane. Accepted when opening: memory 1 to
// 262144 KiB, 1 to 10 passes, 1 to 4 lanes (what a hostile file can make us spend).
struct KdfCosts {
    uint32_t m_cost = 65536;  // KiB
    uint32_t t_cost = 3;
    uint32_t p_cost = 1;
};
inline constexpr uint32_t kMaxMemoryCost = 262144;
inline constexpr uint32_t kMaxTimeCost = 10;
inline constexpr uint32_t kMaxLanes = 4;

// The clear header: magic, version, costs (little-endian), salt and nonce prefix. Its 53
// bytes are the associated data of every chunk.
struct BackupHeader {
    uint8_t format_version = kFormatVersion;
    KdfCosts costs;
    std::array<uint8_t, kSaltSize> salt{};
    std::array<uint8_t, kNoncePrefixSize> nonce_prefix{};

    std::array<uint8_t, kHeaderSize> bytes() const;
    // The fields of 53 bytes; none unless the magic is right (the version is not checked).
    static std::optional<BackupHeader> parse(std::span<const uint8_t, kHeaderSize> bytes);
};

// Opens a file the user named for reading: only a regular file (checked on the opened
// file), opened without waiting on a pipe or a device, links followed unless
// `follow_links` is false. The open file, or the system's text, or "not a regular file".
Result<velmo_platform::files::File> open_regular(const fs::path& path, bool follow_links = true);

// True when the file begins with the encrypted-backup magic; false for any other content,
// a shorter file, a folder, anything but a regular file, or a file that cannot be read.
bool is_encrypted_backup(const fs::path& path);

// The 32-byte key of a passphrase (its bytes exactly as given) under Argon2id v0x13.
// Refuses a memory cost below 8 KiB per lane with "memory cost is too small".
Result<crypto::Key32> derive_key(ByteView passphrase, std::span<const uint8_t, kSaltSize> salt, const KdfCosts& costs);

// Seals the whole content of `plain` into a new backup file at `target` (created 0600,
// replacing one of that name), with fresh salt and nonce prefix.
Status encrypt_file(const fs::path& plain, const fs::path& target, ByteView passphrase, const KdfCosts& costs = {});
// The same from an open file to another (both stay open; the output is flushed, not synced).
Status seal_stream(velmo_platform::files::File& in, velmo_platform::files::File& out, ByteView passphrase,
                   const KdfCosts& costs = {});
// The same in two steps, so that the key can be derived while the plaintext is still being
// written: a fresh header and its key (wiped when it goes), then the stream under them.
struct SealKey {
    std::array<uint8_t, kHeaderSize> header{};
    crypto::Key32 key{};
    SealKey() = default;
    SealKey(SealKey&&) noexcept;
    SealKey& operator=(SealKey&&) noexcept;
    SealKey(const SealKey&) = delete;
    SealKey& operator=(const SealKey&) = delete;
    ~SealKey();
};
Result<SealKey> seal_key(ByteView passphrase, const KdfCosts& costs = {});
Status seal_stream(velmo_platform::files::File& in, velmo_platform::files::File& out, SealKey key);
// Checks the header and opens every chunk of `backup` into a new file at `plain` (0600).
Status decrypt_file(const fs::path& backup, ByteView passphrase, const fs::path& plain);

// "wrong passphrase, or the backup is damaged": a wrong key, a cut, reordered or altered file.
std::string wrong_passphrase();

// Fills buf from the file until it is full or the input ends (interrupted reads are
// retried): how many bytes it holds, or the system's error text.
Result<std::size_t> read_full(velmo_platform::files::File& in, std::span<uint8_t> buf);

// ---- The records of data.json -------------------------------------------------------

inline constexpr std::string_view kFormat = "velmomessaging-backup";
inline constexpr uint32_t kDataVersion = 2;

struct PartV2 {
    std::string mime;
    std::string name;
    int64_t size = 0;
    int64_t w = 0;
    int64_t h = 0;
    std::string file;  // the archive entry: "files/" and a number
};

struct MsgV2 {
    std::vector<std::string> addresses;  // the conversation's members, raw
    std::string sender;                  // the message's own address_norm
    std::string body;
    int64_t ts = 0;
    bool outbound = false;
    bool read = false;
    std::string status;
    std::string channel;
    bool starred = false;
    int64_t trashed_ts = 0;
    int32_t sub_id = 0;
    std::vector<PartV2> parts;
};

// A pinned message named by its time and direction (ids do not survive a restore).
using PinnedRef = std::pair<int64_t, bool>;

struct ThreadV2 {
    std::vector<std::string> addresses;
    bool pinned = false;
    bool archived = false;
    bool hidden = false;
    int64_t muted_until = 0;
    std::string category;
    std::string nickname;
    int64_t accent = 0;
    std::optional<PinnedRef> pinned_msg;
};

using TextPair = std::pair<std::string, std::string>;

struct DataV2 {
    std::string format = std::string(kFormat);
    uint32_t version = kDataVersion;
    int64_t created = 0;
    std::string app;
    std::vector<MsgV2> messages;
    std::vector<ThreadV2> threads;
    std::vector<BlockedRow> blocked;   // address_norm, reason, added_ts
    std::vector<RuleEntry> rules;      // field, op, value, action, enabled
    std::vector<TextPair> templates;   // title, body
    std::vector<TextPair> settings;    // k, v (portable ones only)
};

// data.json as compact JSON, members in declaration order, handed to `sink` in pieces.
void write_data_json(const DataV2& data, const std::function<void(std::string_view)>& sink);
std::string write_data_json(const DataV2& data);
// manifest.json: the seven members with their keys in byte order.
std::string write_manifest(const DataV2& data, uint32_t attachments, uint32_t messages);

// data.json read with the strict rules: members in any order, unknown ones skipped, records
// also as arrays, tuples of exact size, nesting at most 128. Errors carry their place.
// Whole, for a backup small enough (tests and tools).
Result<DataV2> read_data_json(std::string_view text);

// How many entries of each list but the messages a DataReader keeps in data(); the entries
// past that are checked all the same, then dropped.
struct ListCounts {
    std::size_t threads = SIZE_MAX;
    std::size_t blocked = SIZE_MAX;
    std::size_t rules = SIZE_MAX;
    std::size_t templates = SIZE_MAX;
    std::size_t settings = SIZE_MAX;
};

// The same, with the lists left in the text and read one element at a time: what the restore
// uses, so that neither a large backup's messages nor a long list are ever all in memory as
// records or as a parsed tree.
class DataReader {
public:
    // Checks the whole text (syntax, nesting, every member's type, every element's shape)
    // and keeps everything but the messages, the lists cut to `keep`.
    static Result<DataReader> open(std::string_view text, const ListCounts& keep = {});
    DataReader(DataReader&&) noexcept;
    DataReader& operator=(DataReader&&) noexcept;
    ~DataReader();

    // Everything but `messages` (empty here).
    const DataV2& data() const { return data_; }
    std::size_t message_count() const;
    // Starts again at the first message.
    void rewind();
    // The next message; none after the last.
    Result<std::optional<MsgV2>> next();
    // The threads read again from the text, in order, handed to `take` at most `batch` at a
    // time (whatever `keep` kept of them); the first error of `take` ends it.
    Status thread_batches(std::size_t batch, const std::function<Status(const std::vector<ThreadV2>&)>& take) const;

private:
    DataReader();
    struct Lists;
    DataV2 data_;
    std::unique_ptr<Lists> lists_;
};

// Counts the messages of data.json as its text streams by, keeping none of it: the elements
// of the top-level `messages` list (a member of the top object, or its fifth element when
// the record is written as an array). A first look, so that a backup holding too many is
// refused before its data is read into memory or parsed; it judges nothing else, and on a
// text that is not JSON its count means nothing (the reader refuses that text later).
class MessageCounter {
public:
    void feed(std::string_view piece);
    uint64_t count() const { return count_; }

private:
    void value_start();
    void key_char(char c);

    uint64_t count_ = 0;
    uint32_t depth_ = 0;
    bool root_array_ = false;
    uint64_t root_index_ = 0;      // the top array's element being read
    bool expect_key_ = false;      // in the top object, the next string is a member's name
    bool in_string_ = false;
    bool escape_ = false;
    bool in_key_ = false;          // the string is a member name of the top object
    int hex_left_ = 0;             // hex digits of a "u" escape still to come in that name
    uint32_t hex_ = 0;
    std::string key_;              // that name unescaped, cut past the length of "messages"
    bool messages_next_ = false;   // the next top-level value is the messages list
    bool in_messages_ = false;
    bool want_element_ = false;    // in that list, the next value is an element
};

// ---- Writing and opening a backup file ------------------------------------------------

struct BackupAttachment {
    std::string name;  // the archive entry, "files/{n}"
    fs::path path;     // where the file lies
};

// A backup file just written, held for as long as its writer's work goes on (the answer
// that names it, the pruning after it): no pruning removes it meanwhile, neither this
// process's (it is listed here) nor another's (its lock is held). Let go with the last copy
// of the summary that carries it.
class HeldFile;

struct BackupSummary {
    uint64_t total_bytes = 0;
    uint32_t messages = 0;
    uint32_t attachments = 0;
    uint32_t missing = 0;
    bool encrypted = false;
    fs::path file;  // the file written: the target, or a numbered name after it
    std::shared_ptr<HeldFile> held;  // the file written, held (see HeldFile)
};

struct BackupInput {
    DataV2 data;
    std::vector<BackupAttachment> files;
    BackupSummary counters;  // messages and missing as gathered; the rest 0
};

// Writes the archive to a private `.part` file in `tmp_folder` (made 0700; the file 0600,
// created exclusively under a name of its own, so two backups of one name never share it,
// and both are made), seals it into a hidden temporary file beside the target and, once
// whole, renames that to the first of numbered_name's names of the target above every one
// the folder holds (the target's name itself when it holds none), never over a file
// already there: a name taken meanwhile (by another backup of the same second, another
// program's file, a folder) gives the next. A backup that ends later than another of the
// same second thus never takes a lower number, even where a pruning has freed one. The
// summary's `file` says which name was written, and its `held` holds that file. On every
// path the `.part` goes; on failure the temporary file too, and every file already in the
// folder stays as it was.
//
// The temporary file is made (and what killed backups left beside the target removed) as
// the backup starts, and locked for as long as the backup writes it; a note in
// `tmp_folder` names it until it goes, so that the next start finds it wherever it is.
Result<BackupSummary> write_backup(const fs::path& target, BackupInput input, ByteView passphrase,
                                   const fs::path& tmp_folder, const KdfCosts& costs = {});

// The names a backup takes when its own is taken: the name with "-2", "-3", ... up to
// "-{kNumberedNames}" put before its extension (after the last "." that is not the name's
// first character; at the end of a name without one). Number 1 is the name itself.
inline constexpr unsigned kNumberedNames = 999;
std::string numbered_name(std::string_view name, unsigned number);
// The number of `candidate` among the numbered names of `name` (1 for the name itself, no
// leading zero, at most kNumberedNames); none for any other name.
std::optional<unsigned> name_number(std::string_view candidate, std::string_view name);

// Removes a backup file unless a backup still holds it (HeldFile: this process's, or
// another's through the file's lock); a link or folder of that name is not touched. Whether
// it was removed (or was gone already).
bool remove_unless_held(const fs::path& path);
// The target names (such as "velmo20260312-214501.velmobak") of the backups being written
// into `folder` now, as their temporary sealed files there tell (this process's or
// another's; a file a killed backup left counts until it is swept).
std::set<std::string> names_being_written(const fs::path& folder);

// The `.part` file of a target in the temporary folder: the target's name without its
// extension, ".", the call's unique text, ".part".
fs::path part_path(const fs::path& target, const fs::path& tmp_folder, std::string_view unique);

// Makes the data folder's private `tmp` folder (0700) and removes what an interrupted run
// left there: `*.part` archives, `restore-*.zip` files, and the notes of unfinished backups
// with the sealed files they name (unless a backup holds them). Never fails.
void sweep_tmp(const fs::path& tmp_folder);

// Whether a file name has the form of a backup's temporary sealed file: ".", the target's
// name (ending in ".velmobak"), ".", twelve lower-case hex digits, ".tmp".
bool is_sealing_name(std::string_view name);
// Removes from `folder` the temporary sealed files that no backup is writing (their lock is
// free): what backups killed on the way left. Links, folders and other names are left
// alone. Never fails.
void sweep_sealing(const fs::path& folder);

// ---- Restore ------------------------------------------------------------------------

struct RestoreLimits {
    uint64_t max_entries = 1'000'000;
    uint64_t max_data_bytes = 536'870'912;
    uint64_t max_attachment_bytes = 268'435'456;
    uint64_t max_total_attachment_bytes = 8'589'934'592;
    uint64_t max_messages = 5'000'000;
};

struct RestoreSummary {
    uint32_t imported = 0;
    uint32_t already_present = 0;
    uint32_t attachments = 0;
    uint32_t attachments_skipped = 0;
    uint32_t threads_updated = 0;
    uint32_t rejected = 0;
};

// Merges a plain backup archive into the store (locked by the caller), its attachments
// copied into `restored`. Deletes nothing; a message already present is left as it is,
// except that one stored without parts gets the backup's parts (a restore stopped half-way
// is completed by running it again). check_archive, then merge_archive.
Result<RestoreSummary> import_archive(Store& store, const fs::path& archive, const fs::path& restored,
                                      const RestoreLimits& limits);

// A plain backup archive read and checked without the store: its directory; data.json
// first streamed through and counted (refused as soon as it passes the size or the number of
// messages allowed, before anything of it is kept), then read whole and every record
// checked; the `restored` folder made. Everything a refusal needs, so that the store lock
// is taken only for the merge.
struct CheckedArchive {
    struct State;
    std::unique_ptr<State> state;

    CheckedArchive();
    CheckedArchive(CheckedArchive&&) noexcept;
    CheckedArchive& operator=(CheckedArchive&&) noexcept;
    ~CheckedArchive();
};
Result<CheckedArchive> check_archive(const fs::path& archive, const fs::path& restored, const RestoreLimits& limits);
// Merges a checked archive into the store (locked by the caller), once.
Result<RestoreSummary> merge_archive(Store& store, CheckedArchive& checked);

// A backup file the user chose: an encrypted one is opened into a temporary archive in
// `tmp_folder`; the archive is checked; all of this without the store lock, which is taken
// only to merge it. The temporary archive is removed on every path.
Result<RestoreSummary> restore_backup(SharedStore& store, const fs::path& path,
                                      std::optional<ByteView> passphrase, const fs::path& restored,
                                      const fs::path& tmp_folder, const RestoreLimits& limits);

// The status a restored message is stored with, and whether it meant "not sent yet".
std::pair<std::string, bool> restored_status(std::string_view status);
// The extension of a restored attachment file: from the part's name, else its MIME type.
std::string attachment_extension(std::string_view name, std::string_view mime);
// The name recorded for a restored part: letters, digits, "-", "." and "_", no "..".
std::string safe_file_name(std::string_view name);

// The merges after the messages, each on the locked store.
Result<uint32_t> restore_thread_prefs(Store& store, const std::vector<ThreadV2>& threads);
Status restore_blocked(Store& store, const std::vector<BlockedRow>& blocked);
Status restore_rules(Store& store, const std::vector<RuleEntry>& rules);
Status restore_templates(Store& store, const std::vector<TextPair>& templates);
Status restore_settings(Store& store, const std::vector<TextPair>& settings);

// Whether a settings pair may travel between computers in a backup.
bool is_portable_setting(std::string_view key, std::string_view value);

}  // namespace velmo_core::backup2
