// Files the page uploads for sending: cleaning of the given name and content type,
// the data folder's `outbox` folder, the `sync_uploads` row, and the outbox clean-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/store.hpp"

namespace velmo_desktop::web {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxUploadBytes = 26'214'400;  // 25 MiB
inline constexpr std::size_t kUploadNameLimit = 120;
inline constexpr std::size_t kUploadMimeLimit = 100;
inline constexpr int64_t kOutboxKeepMs = 259'200'000;  // 72 hours
inline constexpr std::string_view kOutboxFolder = "outbox";

inline constexpr std::string_view kEnterPhoneCode = "enter the phone code first";
inline constexpr std::string_view kUnlockFirst = "unlock first";
inline constexpr std::string_view kUploadTooLarge = "that file is too large to send (25 MB)";
inline constexpr std::string_view kUploadEmpty = "that file is empty";
inline constexpr std::string_view kUploadNotKept = "could not keep the file";

// The text without control characters (below U+0020 and U+007F to U+009F), "/", ":"
// and "\", at most limit characters of it.
std::string clean_file_name(std::string_view text, std::size_t limit);
// The text's ASCII letters, digits, "+", "-", "." and "/", at most limit of them.
std::string clean_mime(std::string_view text, std::size_t limit);
bool has_slash(std::string_view text);
// The entry name inside folder.
fs::path join_path(const fs::path& folder, std::string_view name);

// The stored name of an upload: the cleaned name, or "file" when nothing but white
// space is left.
std::string upload_name(std::string_view raw);
// The stored content type: the cleaned type, or "application/octet-stream" without "/".
std::string upload_mime(std::string_view raw);
// "u" and 20 hex digits of fresh random bytes.
std::string new_upload_id();

// Removes the entries of outbox last written more than 72 hours before now (Unix ms),
// except the files of the uploads in keep ("{id}.bin"), folders, entries from the
// future and entries that cannot be read. Never fails.
void clean_outbox(const fs::path& outbox, int64_t now, const std::set<std::string>& keep);

struct StagedFile {
    std::string id;
    std::string name;
    std::string mime;
    int64_t size = 0;
};

// Keeps a non-empty upload: cleans the outbox (keeping every file a waiting command
// still names), writes the bytes to outbox/{id}.bin and records the `sync_uploads`
// row. Fails with "could not keep the file".
velmo_core::Result<StagedFile> keep_upload(velmo_core::SharedStore& store, const fs::path& data_dir,
                                           std::string_view raw_name, std::string_view raw_mime,
                                           std::string_view body, int64_t now);

}  // namespace velmo_desktop::web
