#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace fs = std::filesystem;
namespace files = velmo_platform::files;

namespace {

fs::path temp_dir() {
    fs::path d = fs::temp_directory_path() / ("velmo-platform-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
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

TEST(Random, FillsDistinctBuffers) {
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_TRUE(velmo_platform::random::random_bytes(a, sizeof a));
    ASSERT_TRUE(velmo_platform::random::random_bytes(b, sizeof b));
    EXPECT_NE(0, memcmp(a, b, sizeof a));
}

TEST(AtomicWrite, ReplacesWholeFileWithExactMode) {
    fs::path d = temp_dir();
    fs::path f = d / "web.token";
    ASSERT_FALSE(files::atomic_write(f, "first"));
    ASSERT_FALSE(files::atomic_write(f, "second", fs::perms(0600)));
    EXPECT_EQ(files::read_file(f).value(), "second");
    struct stat st;
    ASSERT_EQ(0, ::stat(f.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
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

TEST(CreateNew, NeverReplaces) {
    fs::path d = temp_dir();
    fs::path f = d / "identity.key";
    ASSERT_FALSE(files::create_new(f, "first\n", fs::perms(0600)));
    EXPECT_EQ(files::create_new(f, "second\n"), std::errc::file_exists);
    EXPECT_EQ(files::read_file(f).value(), "first\n");
    struct stat st;
    ASSERT_EQ(0, ::stat(f.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(d), 1u);  // the loser leaves nothing beside it
    EXPECT_TRUE(files::create_new(d / "no" / "such", "x"));
    fs::remove_all(d);
}
