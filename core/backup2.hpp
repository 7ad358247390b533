// Backup files: what the rest of the program asks of the backup container.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmo_core::backup2 {

// The first five bytes of every encrypted backup file.
inline constexpr std::string_view kMagic = "YXBK1";

// True when the file begins with the encrypted-backup magic; false for any other content,
// a shorter file, a folder, or a file that cannot be read.
bool is_encrypted_backup(const std::filesystem::path& path);

}  // namespace velmo_core::backup2
