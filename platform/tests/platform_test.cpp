#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/tests/linux_only.hpp"
#include "platform/tests/test_folder.hpp"
#include "platform/tests/unix_bits.hpp"

namespace fs = std::filesystem;
namespace files = velmo_platform::files;

namespace {

fs::path temp_dir() {
    fs::path d = velmo_test::test_folder("velmo-platform");
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

std::size_t entries(const fs::path& d) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
}

}  // namespace

TEST(Clock, WallClockIsAfter2020AndMonotonicNeverGoesBack) {
    EXPECT_GT(velmo_platform::clock::wall_ms(), 1577836800000);
    int64_t a = velmo_platform::clock::monotonic_ms();
    int64_t b = velmo_platform::clock::monotonic_ms();
    EXPECT_LE(a, b);
}

// A name another program gave a file may have no UTF-8 form (on Windows a lone UTF-16
// surrogate): utf8_text_if gives none for it, where utf8_text throws, so a listing can
// leave that one name out.
TEST(Files, Utf8TextIfHasNoneForTextWithoutAUtf8Form) {
    namespace files = velmo_platform::files;
    EXPECT_EQ(files::utf8_text_if(files::utf8_path("caf\xC3\xA9/\xF0\x9F\x99\x82")), "caf\xC3\xA9/\xF0\x9F\x99\x82");
#ifdef _WIN32
    const std::wstring odd[] = {{L'a', wchar_t(0xD800)}, {wchar_t(0xD800), L'b'}, {wchar_t(0xDC00)},
                                {wchar_t(0xDE42), wchar_t(0xD83D)}};
    for (const auto& w : odd) EXPECT_EQ(files::utf8_text_if(fs::path(w)), std::nullopt);
    EXPECT_EQ(files::utf8_text_if(fs::path(std::wstring{wchar_t(0xD83D), wchar_t(0xDE42)})), "\xF0\x9F\x99\x82");
#endif
}

TEST(AtomicWrite, ReplacesWholeFileWithExactMode) {
    fs::path d = temp_dir();
    fs::path f = d / "web.token";
    ASSERT_FALSE(files::atomic_write(f, "first"));
    ASSERT_FALSE(files::atomic_write(f, "second", fs::perms(0600)));
    EXPECT_EQ(files::read_file(f).value(), "second");
    if (auto bits = velmo_test::unix_bits(f)) {
        EXPECT_EQ(*bits, 0600u);
    }
    EXPECT_EQ(entries(d), 1u);  // no temporary file left beside it
    fs::remove_all(d);
}

TEST(AtomicWrite, FailedRenameKeepsOldContentAndLeavesNoTemporary) {
    fs::path d = temp_dir();
    fs::path f = d / "config";
    ASSERT_FALSE(files::atomic_write(f, "old"));
    files::set_rename_hook([](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::permission_denied); });
    auto ec = files::atomic_write(f, "new");
    files::set_rename_hook(nullptr);
    EXPECT_EQ(ec, std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(files::read_file(f).value(), "old");
    EXPECT_EQ(entries(d), 1u);
    fs::remove_all(d);
}

TEST(Files, MissingFolderAndFileErrors) {
    fs::path d = temp_dir();
    EXPECT_TRUE(files::atomic_write(d / "no" / "such" / "file", "x"));
    EXPECT_FALSE(files::read_file(d / "missing").has_value());
    EXPECT_FALSE(files::remove(d / "missing"));  // removing a missing file is fine
    EXPECT_FALSE(files::exists(d / "missing"));
    fs::remove_all(d);
}

namespace {
unsigned bits(const fs::path& p) { return velmo_test::unix_bits(p).value_or(0); }
}  // namespace

// The folder and every parent it makes get exactly the bits asked for, whatever the umask;
// an existing folder of ours that is wider is narrowed, one that is narrower is left.
TEST(Files, CreateDirsGivesTheBitsItPromises) {
    VELMOD_LINUX_ONLY("Unix permission bits");
    fs::path d = temp_dir();
    mode_t old = ::umask(022);
    EXPECT_FALSE(files::create_dirs(d / "a" / "b"));
    EXPECT_EQ(bits(d / "a"), 0700u);
    EXPECT_EQ(bits(d / "a" / "b"), 0700u);
    fs::create_directory(d / "wide");
    fs::permissions(d / "wide", fs::perms(0777), fs::perm_options::replace);
    EXPECT_FALSE(files::create_dirs(d / "wide"));
    EXPECT_EQ(bits(d / "wide"), 0700u);
    fs::create_directory(d / "narrow");
    fs::permissions(d / "narrow", fs::perms(0500), fs::perm_options::replace);
    EXPECT_FALSE(files::create_dirs(d / "narrow"));
    EXPECT_EQ(bits(d / "narrow"), 0500u);
    ::umask(old);
    fs::permissions(d / "narrow", fs::perms(0700), fs::perm_options::replace);
    fs::remove_all(d);
}

// A folder whose sync fails is reported: the new content may not survive a crash.
TEST(AtomicWrite, FailedFolderSyncIsReported) {
    fs::path d = temp_dir();
    files::set_folder_sync_hook([](const fs::path&) { return std::make_error_code(std::errc::io_error); });
    auto ec = files::atomic_write(d / "config", "x");
    files::set_folder_sync_hook(nullptr);
    EXPECT_EQ(ec, std::make_error_code(std::errc::io_error));
    fs::remove_all(d);
}

// A hook may call back into the files module (here: a rename that really renames)
// without deadlocking on the seam's own lock.
TEST(Files, HooksMayCallTheFilesModule) {
    fs::path d = temp_dir();
    ASSERT_FALSE(files::atomic_write(d / "a", "x"));
    auto done = std::make_shared<std::promise<std::error_code>>();
    auto result = done->get_future();
    std::thread([d, done] {
        files::set_rename_hook([](const fs::path& from, const fs::path& to) {
            files::set_rename_hook(nullptr);
            return files::rename(from, to);
        });
        done->set_value(files::rename(d / "a", d / "b"));
    }).detach();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the rename hook deadlocked";
        std::_Exit(1);
    }
    EXPECT_FALSE(result.get());
    EXPECT_TRUE(files::exists(d / "b"));
    fs::remove_all(d);
}

TEST(CreateNew, NeverReplaces) {
    fs::path d = temp_dir();
    fs::path f = d / "identity.key";
    ASSERT_FALSE(files::create_new(f, "first\n", fs::perms(0600)));
    EXPECT_EQ(files::create_new(f, "second\n"), std::errc::file_exists);
    EXPECT_EQ(files::read_file(f).value(), "first\n");
    if (auto bits = velmo_test::unix_bits(f)) {
        EXPECT_EQ(*bits, 0600u);
    }
    EXPECT_EQ(entries(d), 1u);  // the loser leaves nothing beside it
    EXPECT_TRUE(files::create_new(d / "no" / "such", "x"));
    fs::remove_all(d);
}

TEST(LockExclusive, OneHolderAtATime) {
    fs::path d = temp_dir();
    fs::path f = d / "daemon.lock";
    ASSERT_FALSE(files::atomic_write(f, "an older holder's long note\n"));
    EXPECT_FALSE(files::lock_held(d / "missing.lock"));
    EXPECT_FALSE(files::lock_held(f));  // a file is no lock
    EXPECT_FALSE(fs::exists(d / "missing.lock"));
    std::error_code ec;
    files::File held = files::lock_exclusive(f, "41\n", ec);
    ASSERT_TRUE(held.is_open()) << ec.message();
    EXPECT_EQ(files::read_file(f).value(), "41\n");  // the note replaces what was there

    // Taken (also from another open of the file in this process): the note stays.
    EXPECT_TRUE(files::lock_held(f));
    EXPECT_FALSE(files::lock_exclusive(f, "42\n", ec).is_open());
    EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
    EXPECT_EQ(files::read_file(f).value(), "41\n");
    EXPECT_TRUE(files::lock_held(f));

    // Let go: the next one takes it (asking left nothing held); a new file gets the bits
    // asked for.
    held.close();
    EXPECT_FALSE(files::lock_held(f));
    held = files::lock_exclusive(f, "42\n", ec);
    ASSERT_TRUE(held.is_open()) << ec.message();
    EXPECT_EQ(files::read_file(f).value(), "42\n");
    held.close();
    held = files::lock_exclusive(d / "new.lock", "", ec);
    ASSERT_TRUE(held.is_open());
    if (auto bits = velmo_test::unix_bits(d / "new.lock")) {
        EXPECT_EQ(*bits, 0600u);
    }
    held.close();

    EXPECT_FALSE(files::lock_exclusive(d / "no" / "such", "", ec).is_open());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    fs::remove_all(d);
}
