// Reading a file with a size limit, the waiting file lock, and the lock and name of an open file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/tests/unix_bits.hpp"

namespace fs = std::filesystem;
namespace files = velmo_platform::files;

namespace {

fs::path temp_file(const char* name) {
    fs::path d = fs::temp_directory_path() / ("velmo-files-" + std::to_string(velmo_platform::process::own_id()));
    fs::create_directories(d);
    return d / name;
}

}  // namespace

TEST(ReadFileLimit, AtTheLimitAndOneByteOver) {
    const fs::path f = temp_file("limit");
    std::ofstream(f) << std::string(100000, 'x');
    EXPECT_EQ(files::read_file(f, 100000)->size(), 100000u);
    EXPECT_FALSE(files::read_file(f, 99999));
    EXPECT_FALSE(files::read_file(f.string() + ".missing", 10));
    std::ofstream(f, std::ios::trunc).flush();
    EXPECT_EQ(files::read_file(f, 0), "");
    fs::remove_all(f.parent_path());
}

TEST(WaitingLock, WaitsForTheHolderAndEndsWithTheDescriptor) {
    const fs::path f = temp_file("peer.lock");
    std::error_code ec;
    files::File first = files::lock_exclusive_wait(f, ec);
    ASSERT_TRUE(first.is_open()) << ec.message();
    if (auto bits = velmo_test::unix_bits(f)) {
        EXPECT_EQ(*bits, 0600u);
    }
    EXPECT_EQ(fs::file_size(f), 0u);
    // Another open file of it cannot take the lock while the first holds it.
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        std::error_code e;
        files::File second = files::lock_exclusive_wait(f, e);
        taken = second.is_open();
    });
    std::error_code probe_ec;
    EXPECT_FALSE(files::lock_exclusive(f, "", probe_ec).is_open());
    EXPECT_EQ(probe_ec, std::errc::resource_unavailable_try_again);
    EXPECT_FALSE(taken);
    first.close();
    waiter.join();
    EXPECT_TRUE(taken);
    fs::remove_all(f.parent_path());
}

// An open file's own lock: another open file of it (in this process too) cannot take it
// while it is held, and can once the holder is closed. is_at tells whether a name still
// names the open file.
TEST(OpenFileLock, TakenOnceAndNamedByItsPath) {
    const fs::path f = temp_file("held.tmp");
    std::ofstream(f) << "x";
    std::error_code ec;
    files::File holder = files::open(f, files::Open::read, ec);
    files::File other = files::open(f, files::Open::read, ec);
    ASSERT_TRUE(holder.is_open() && other.is_open()) << ec.message();
    EXPECT_FALSE(holder.try_lock());
    EXPECT_EQ(other.try_lock(), std::errc::resource_unavailable_try_again);
    (void)holder.close();
    EXPECT_FALSE(other.try_lock());
    EXPECT_TRUE(other.is_at(f));

    // Another file under the name, a name that is gone, a link to it: not this file.
    const fs::path moved = temp_file("moved.tmp");
    fs::rename(f, moved);
    EXPECT_FALSE(other.is_at(f));
    EXPECT_TRUE(other.is_at(moved));
    std::ofstream(f) << "y";
    EXPECT_FALSE(other.is_at(f));
#ifndef _WIN32
    const fs::path link = temp_file("link.tmp");
    fs::create_symlink(moved, link);
    EXPECT_FALSE(other.is_at(link));
#endif
    (void)other.close();
    fs::remove_all(f.parent_path());
}
