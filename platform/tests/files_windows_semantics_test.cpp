// What files must do alike on every system, where Windows differs by default: a file open
// here can still be replaced; bytes go in and out untranslated; a lock held by one open file
// refuses another without hiding the holder's note; UTF-8 names. Written without any
// system header, so that it runs on Windows too.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/files_internal.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/tests/test_folder.hpp"
#include "platform/tests/wine.hpp"

namespace fs = std::filesystem;
namespace files = velmo_platform::files;

namespace {

// Every byte value, with the ones text modes change: "\r\n", a lone "\n", "\x1a" (end of
// file for the C runtime's text mode) and a zero.
std::string all_bytes() {
    std::string out = "a\r\nb\nc\x1a" "d";
    out.push_back('\0');
    for (int i = 0; i < 256; ++i) out.push_back(static_cast<char>(i));
    return out + "\r\n";
}

std::span<const uint8_t> bytes_of(const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string read_all(files::File& f) {
    std::string out;
    std::array<uint8_t, 4096> buf{};
    std::error_code ec;
    for (std::size_t n; (n = f.read(buf, ec)) > 0;) out.append(reinterpret_cast<const char*>(buf.data()), n);
    EXPECT_FALSE(ec) << ec.message();
    return out;
}

}  // namespace

TEST(FileSemantics, ReplacedAndRenamedOverWhileOpen) {
    velmo_test::TempFolder d("velmo-semantics");
    const fs::path f = d.path() / "state";
    ASSERT_FALSE(files::atomic_write(f, "old"));
    std::error_code ec;
    files::File reader = files::open(f, files::Open::read, ec);
    ASSERT_TRUE(reader.is_open()) << ec.message();
    files::File writer = files::open(f, files::Open::append, ec);
    ASSERT_TRUE(writer.is_open()) << ec.message();
    // create_new never replaces, open or not.
    EXPECT_EQ(files::create_new(f, "other"), std::errc::file_exists);
    EXPECT_EQ(files::read_file(f), "old");
    // Wine (8) has no rename with POSIX semantics, which Windows has since Windows 10 (1709).
    if (velmo_test::under_wine()) GTEST_SKIP() << "wine cannot replace a file that is open";

    // The name gets the new file; the open ones keep reading what they opened.
    ASSERT_FALSE(files::atomic_write(f, "new")) << "a file open here must not stop its replacement";
    EXPECT_EQ(files::read_file(f), "new");
    EXPECT_EQ(read_all(reader), "old");

    ASSERT_FALSE(files::atomic_write(d.path() / "next", "next"));
    EXPECT_FALSE(files::rename(d.path() / "next", f)) << "a rename over an open file must succeed";
    EXPECT_EQ(files::read_file(f), "next");
}

// A rename that never replaces: whatever has the name (a file open or not, a folder) stays,
// and so does the file that was to take it; of renames of many files to one name at once
// exactly one is made. On Linux also by each of its ways for file systems that cannot
// rename without replacing in one call.
TEST(FileSemantics, RenameNewNeverReplaces) {
    using Rename = std::error_code (*)(const fs::path&, const fs::path&);
    std::vector<std::pair<std::string, Rename>> ways = {{"rename_new", &files::rename_new}};
#ifndef _WIN32
    ways.push_back({"by link", &files::internal::rename_new_by_link});
    ways.push_back({"by placeholder", &files::internal::rename_new_by_placeholder});
#endif
    for (const auto& [way, rename_new] : ways) {
        SCOPED_TRACE(way);
        velmo_test::TempFolder d("velmo-semantics");
        const fs::path ours = d.path() / "ours.tmp", taken = d.path() / "backup.velmobak";
        ASSERT_FALSE(files::atomic_write(taken, "theirs"));
        ASSERT_FALSE(files::atomic_write(ours, "ours"));
        std::error_code ec;
        // Ours held open and locked on a handle of its own, as a backup's sealed file is.
        files::File held = files::open(ours, files::Open::read, ec);
        ASSERT_TRUE(held.is_open()) << ec.message();
        ASSERT_FALSE(held.try_lock());
        {
            files::File reader = files::open(taken, files::Open::read, ec);
            ASSERT_TRUE(reader.is_open()) << ec.message();
            EXPECT_EQ(rename_new(ours, taken), std::errc::file_exists);
        }
        EXPECT_EQ(rename_new(ours, taken), std::errc::file_exists);
        ASSERT_FALSE(files::create_dirs(d.path() / "folder.velmobak"));
        EXPECT_EQ(rename_new(ours, d.path() / "folder.velmobak"), std::errc::file_exists);
        EXPECT_EQ(files::read_file(taken), "theirs");
        EXPECT_EQ(files::read_file(ours), "ours");

        const fs::path free_name = d.path() / "backup-2.velmobak";
        ASSERT_FALSE(rename_new(ours, free_name));
        EXPECT_EQ(files::read_file(free_name), "ours");
        EXPECT_FALSE(files::exists(ours));
        EXPECT_TRUE(held.is_at(free_name));
        EXPECT_EQ(files::read_file(taken), "theirs");

        // Eight files to one free name at once.
        constexpr int kRacers = 8;
        const fs::path contested = d.path() / "contested.velmobak";
        for (int i = 0; i < kRacers; ++i) ASSERT_FALSE(files::atomic_write(d.path() / std::to_string(i), std::to_string(i)));
        std::atomic<bool> go{false};
        std::vector<std::error_code> got(kRacers);
        std::vector<std::thread> racers;
        for (int i = 0; i < kRacers; ++i)
            racers.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                got[i] = rename_new(d.path() / std::to_string(i), contested);
            });
        go = true;
        for (auto& t : racers) t.join();
        int made = 0;
        for (int i = 0; i < kRacers; ++i) {
            if (!got[i]) {
                ++made;
                EXPECT_EQ(files::read_file(contested), std::to_string(i));
                EXPECT_FALSE(files::exists(d.path() / std::to_string(i)));
            } else {
                EXPECT_EQ(got[i], std::errc::file_exists) << got[i].message();
                EXPECT_EQ(files::read_file(d.path() / std::to_string(i)), std::to_string(i));
            }
        }
        EXPECT_EQ(made, 1);
#ifndef _WIN32
        // A link of that name, even one that leads nowhere, is not replaced either.
        fs::create_symlink(d.path() / "nowhere", d.path() / "link.velmobak");
        ASSERT_FALSE(files::atomic_write(ours, "ours"));
        EXPECT_EQ(rename_new(ours, d.path() / "link.velmobak"), std::errc::file_exists);
        EXPECT_TRUE(fs::is_symlink(d.path() / "link.velmobak"));
        EXPECT_FALSE(files::exists(d.path() / "nowhere"));
#endif
    }
}

TEST(FileSemantics, BytesRoundTripUntranslated) {
    velmo_test::TempFolder d("velmo-semantics");
    const std::string bytes = all_bytes();
    std::error_code ec;

    ASSERT_FALSE(files::atomic_write(d.path() / "whole", bytes));
    EXPECT_EQ(files::read_file(d.path() / "whole"), bytes);

    {
        files::File out = files::open(d.path() / "opened", files::Open::write_new, ec);
        ASSERT_TRUE(out.is_open()) << ec.message();
        ASSERT_FALSE(out.write_all(bytes));
        ASSERT_FALSE(out.sync());
        EXPECT_EQ(out.size(ec), bytes.size());
    }
    files::File in = files::open(d.path() / "opened", files::Open::read, ec);
    ASSERT_TRUE(in.is_open());
    EXPECT_TRUE(in.is_regular(ec));
    EXPECT_EQ(read_all(in), bytes);

    // Through a C stream made from an open file, as the archive code writes and reads.
    {
        files::File out = files::open(d.path() / "stream", files::Open::write_truncate, ec);
        std::FILE* s = out.into_stdio("wb", ec);
        ASSERT_NE(s, nullptr) << ec.message();
        EXPECT_FALSE(out.is_open());
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), s), bytes.size());
        EXPECT_EQ(std::fclose(s), 0);
    }
    EXPECT_EQ(files::read_file(d.path() / "stream"), bytes);
    {
        files::File back = files::open(d.path() / "stream", files::Open::read, ec);
        std::FILE* s = back.into_stdio("rb", ec);
        ASSERT_NE(s, nullptr) << ec.message();
        std::string got(bytes.size() + 10, '\0');
        got.resize(std::fread(got.data(), 1, got.size(), s));
        std::fclose(s);
        EXPECT_EQ(got, bytes);
    }

    // Pieces at offsets (the media writer's way): the first empties the file.
    {
        files::File out = files::open(d.path() / "pieces", files::Open::write_keep, ec);
        ASSERT_FALSE(out.write_all(bytes_of(bytes)));
    }
    for (const auto& [off, piece] : {std::pair<uint64_t, std::string>{0, "\r\n\x1a"}, {3, "x\n"}}) {
        files::File out = files::open(d.path() / "pieces", files::Open::write_keep, ec);
        ASSERT_FALSE(off == 0 ? out.resize(0) : out.seek(off));
        ASSERT_FALSE(out.write_all(piece));
    }
    EXPECT_EQ(files::read_file(d.path() / "pieces"), "\r\n\x1ax\n");
}

TEST(FileSemantics, LockRefusesASecondHolderAndLeavesTheNoteReadable) {
    velmo_test::TempFolder d("velmo-semantics");
    const fs::path f = d.path() / "daemon.lock";
    std::error_code ec;
    files::File held = files::lock_exclusive(f, "1234\n", ec);
    ASSERT_TRUE(held.is_open()) << ec.message();
    // Another open file of it cannot take the lock, waiting or not...
    EXPECT_FALSE(files::lock_exclusive(f, "5678\n", ec).is_open());
    EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
    // ...but can read who holds it.
    EXPECT_EQ(files::read_file(f), "1234\n");
    held.close();
    files::File next = files::lock_exclusive(f, "5678\n", ec);
    EXPECT_TRUE(next.is_open()) << ec.message();
    EXPECT_EQ(files::read_file(f), "5678\n");
}

// A held lock's file keeps its name on Windows, where removing a name is final at once:
// otherwise another process could make a new file of that name and take its lock too.
// (Linux lets the name go; its locks are judged by the page port as well.)
TEST(FileSemantics, AHeldLockFileCannotBeRemoved) {
#ifndef _WIN32
    GTEST_SKIP() << "Linux removes a name from under a lock";
#else
    velmo_test::TempFolder d("velmo-semantics");
    std::error_code ec;
    for (const bool waiting : {false, true}) {
        const fs::path f = d.path() / (waiting ? "peer.lock" : "daemon.lock");
        files::File held = waiting ? files::lock_exclusive_wait(f, ec) : files::lock_exclusive(f, "1234\n", ec);
        ASSERT_TRUE(held.is_open()) << ec.message();
        EXPECT_TRUE(files::remove(f)) << f;
        EXPECT_FALSE(std::filesystem::remove(f, ec)) << f;
        EXPECT_TRUE(files::exists(f));
        if (!waiting) {
            EXPECT_EQ(files::read_file(f), "1234\n");  // still readable by the next comer
        }
        held.close();
        EXPECT_FALSE(files::remove(f));
        EXPECT_FALSE(files::exists(f));
    }
#endif
}

// Folders are made below the path's root, which is never made itself: a drive, or a share
// ("\\server\share"), also written after "\\?\".
TEST(FileSemantics, FoldersAreMadeBelowTheRoot) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows roots";
#else
    velmo_test::TempFolder d("velmo-semantics");
    const std::wstring base = fs::absolute(d.path()).native();
    const fs::path deep = L"\\\\?\\" + base + L"\\made\\deeper";
    ASSERT_FALSE(files::create_dirs(deep)) << deep.string();
    EXPECT_TRUE(fs::is_directory(d.path() / "made" / "deeper"));
    ASSERT_FALSE(files::create_dirs(L"\\\\.\\" + base + L"\\dotted\\x"));
    EXPECT_TRUE(fs::is_directory(d.path() / "dotted" / "x"));
#endif
}

TEST(FileSemantics, Utf8NamesAndMissingFiles) {
    velmo_test::TempFolder d("velmo-semantics");
    const std::string name = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt";  // "café 日本.txt"
    const fs::path f = d.path() / files::utf8_path(name);
    ASSERT_FALSE(files::create_dirs(d.path() / "sub" / "deeper"));
    ASSERT_FALSE(files::atomic_write(f, "x")) << velmo_test::wine_locale_problem();
    EXPECT_TRUE(files::exists(f));
    EXPECT_EQ(files::read_file(f), "x");
    std::string listed;
    for (const auto& e : fs::directory_iterator(d.path()))
        if (e.is_regular_file()) listed = files::utf8_text(e.path().filename());
    EXPECT_EQ(listed, name);
    ASSERT_FALSE(files::remove(f));
    EXPECT_FALSE(files::exists(f));
    EXPECT_FALSE(files::remove(f));  // a missing file is no error

    std::error_code ec;
    EXPECT_FALSE(files::open(d.path() / "missing", files::Open::read, ec).is_open());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(files::open_named_for_reading(d.path() / "missing", true, ec).is_open());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    files::File folder = files::open_named_for_reading(d.path() / "sub", true, ec);
    EXPECT_FALSE(folder.is_open() && folder.is_regular(ec));
}

TEST(RandomSource, FillsFromTheSystem) {
    std::array<uint8_t, 32> a{}, b{};
    ASSERT_EQ(velmo_platform::random::fill(a), std::nullopt);
    ASSERT_EQ(velmo_platform::random::fill(b), std::nullopt);
    EXPECT_NE(a, b);
    EXPECT_EQ(velmo_platform::random::fill(std::span<uint8_t>()), std::nullopt);
}
