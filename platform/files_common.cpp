// The parts of the files module that are the same on every system: the test seams and the
// whole-file reads over File.
#include "platform/files.hpp"

#include "platform/files_internal.hpp"

#include <algorithm>
#include <mutex>

namespace velmo_platform::files {

namespace {

std::mutex hook_mu;
RenameHook rename_hook;
RemoveHook remove_hook;
FolderSyncHook folder_sync_hook;

// The hook of a seam, copied under the seam's lock so that it runs without it (a hook may
// call back into this module).
template <class Hook>
Hook current(const Hook& hook) {
    std::lock_guard<std::mutex> lock(hook_mu);
    return hook;
}

}  // namespace

namespace internal {
RenameHook current_rename_hook() { return current(rename_hook); }
RemoveHook current_remove_hook() { return current(remove_hook); }
FolderSyncHook current_folder_sync_hook() { return current(folder_sync_hook); }
}  // namespace internal

fs::path utf8_path(std::string_view text) {
    return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::optional<std::string> utf8_text_if(const fs::path& path) {
#ifdef _WIN32
    const std::wstring& s = path.native();
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool high = s[i] >= 0xD800 && s[i] <= 0xDBFF, low = s[i] >= 0xDC00 && s[i] <= 0xDFFF;
        if (low || (high && (i + 1 == s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF))) return std::nullopt;
        if (high) ++i;
    }
#endif
    return utf8_text(path);
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)close();
        native_ = other.release();
    }
    return *this;
}

std::size_t File::read_full(std::span<uint8_t> out, std::error_code& ec) {
    std::size_t got = 0;
    ec.clear();
    while (got < out.size()) {
        const std::size_t n = read(out.subspan(got), ec);
        if (ec || n == 0) break;
        got += n;
    }
    return got;
}

std::error_code File::write_all(std::string_view data) {
    return write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::optional<std::string> read_file(const fs::path& path) {
    return read_file(path, std::string::npos - 1);
}

std::optional<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
    std::error_code ec;
    File f = open(path, Open::read, ec);
    if (!f.is_open()) return std::nullopt;
    std::string out;
    uint8_t buf[65536];
    for (;;) {
        // Never more than one byte past the limit, to tell an oversized file.
        const std::size_t room = max_bytes - out.size() + 1;
        const std::size_t n = f.read(std::span<uint8_t>(buf, std::min(sizeof buf, room)), ec);
        if (ec) return std::nullopt;
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(buf), n);
        if (out.size() > max_bytes) return std::nullopt;
    }
    return out;
}

File open_append(const fs::path& path, std::error_code& ec, fs::perms mode) {
    return open(path, Open::append, ec, mode);
}

void set_rename_hook(RenameHook hook) {
    std::lock_guard<std::mutex> lock(hook_mu);
    rename_hook = std::move(hook);
}

void set_remove_hook(RemoveHook hook) {
    std::lock_guard<std::mutex> lock(hook_mu);
    remove_hook = std::move(hook);
}

void set_folder_sync_hook(FolderSyncHook hook) {
    std::lock_guard<std::mutex> lock(hook_mu);
    folder_sync_hook = std::move(hook);
}

}  // namespace velmo_platform::files
