// What the system-specific halves of the files module share with its common part.
#pragma once

#include "platform/files.hpp"

namespace velmo_platform::files::internal {

// The seams' current hooks (empty when none is set), copied under their lock.
RenameHook current_rename_hook();
RemoveHook current_remove_hook();
FolderSyncHook current_folder_sync_hook();

#ifndef _WIN32
// rename_new's ways for file systems that cannot rename without replacing in one call (its
// tests call them directly): a hard link under the new name, then the old name removed; an
// empty file of our own made exclusively under the new name, then renamed over.
std::error_code rename_new_by_link(const fs::path& from, const fs::path& to);
std::error_code rename_new_by_placeholder(const fs::path& from, const fs::path& to);
#endif

}  // namespace velmo_platform::files::internal
