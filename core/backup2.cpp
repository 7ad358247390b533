// Backup container: recognising an encrypted backup by its magic.
#include "core/backup2.hpp"

#include <cstring>
#include <fstream>

namespace velmo_core::backup2 {

bool is_encrypted_backup(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    char head[5];
    in.read(head, sizeof head);  // a folder or a read error gives fewer bytes
    return in.gcount() == static_cast<std::streamsize>(sizeof head) && std::memcmp(head, kMagic.data(), sizeof head) == 0;
}

}  // namespace velmo_core::backup2
