// The backup routes and the page's local files: the backups of a folder, the recovery key,
// the weekly switch and its state, a backup made now, a restore, the saved-key mark; a
// conversation's history saved into Documents, and a file dropped on the page (a file:
// link) staged for sending.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/backup2.hpp"
#include "core/result.hpp"
#include "desktop/web/web.hpp"

namespace velmo_desktop::web {

// ---- Text and path helpers ----------------------------------------------------------

// Without tabs, line ends, spaces and "-": 64 hex digits become the typed recovery key in
// lower case; any other text is a passphrase, kept as typed.
std::string clean_key_text(std::string_view text);
// False for none; true for fewer than 8 characters.
bool passphrase_too_short(const std::optional<std::string>& passphrase);
// True when an ordinary component of the path (not the root, "." or "..") begins with ".".
bool has_hidden_part(const fs::path& path);
// The file's extension lower-cased; none without one.
std::optional<std::string> lower_extension(const fs::path& path);
// The MIME type of a local file by its lower-cased extension; "application/octet-stream"
// for anything else.
std::string_view local_file_type(const std::optional<std::string>& extension);
// The path part of a file: link decoded: "%" with two hex digits becomes that byte, every
// other byte ("+" included) stays; invalid UTF-8 becomes U+FFFD.
std::string decode_file_path(std::string_view text);

// The file's bytes, at most limit + 1 of them (one more than the limit tells a file that
// is too large, however its size was given); the system's text when it cannot be read.
velmo_core::Result<std::string> read_at_most(const fs::path& path, std::size_t limit);

// The path when it is acceptable as a backup to restore: absolute, there (links not
// followed), a regular file (not a folder, a link, a pipe or a device), with extension
// velmobak, zip or bak.
std::optional<fs::path> backup_file_arg(const std::optional<std::string>& path);

// A name for a new file from generated text: its last path component, without separators,
// control characters and leading dots; "file.md" when nothing is left.
std::string safe_document_name(std::string_view name);
// Writes bytes into a new file in the "Velmo Plus" folder of the user's Documents folder
// (XDG_DOCUMENTS_DIR, else Documents in the home folder), under the first free name among
// name.ext, "name (1).ext" ... "name (999).ext" (each created exclusively, so nothing is
// overwritten); the file's full path. The file is made 0600 and each folder made on the
// way 0700; folders already there keep their modes.
velmo_core::Result<std::string> save_to_documents(std::string_view name, std::string_view bytes);

// The limits a restore from the page runs under.
velmo_core::backup2::RestoreLimits route_restore_limits();

// ---- Routes -----------------------------------------------------------------------

ApiReply route_backup_list(const ApiCall& call);
ApiReply route_backup_key(const ApiCall& call);
ApiReply route_backup_auto_get(const ApiCall& call);
ApiReply route_backup_auto_set(const ApiCall& call);
ApiReply route_backup_run(const ApiCall& call);
ApiReply route_backup_restore(const ApiCall& call);
ApiReply route_backup_key_saved(const ApiCall& call);
ApiReply route_history_save(const ApiCall& call);
ApiReply route_upload_local(const ApiCall& call);

}  // namespace velmo_desktop::web
