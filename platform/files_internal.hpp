// What the system-specific halves of the files module share with its common part.
#pragma once

#include "platform/files.hpp"

namespace velmo_platform::files::internal {

// The seams' current hooks (empty when none is set), copied under their lock.
RenameHook current_rename_hook();
RemoveHook current_remove_hook();
FolderSyncHook current_folder_sync_hook();

}  // namespace velmo_platform::files::internal
