// The key files the daemon reads or makes at start: web.token and identity.key.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "desktop/daemon.hpp"
#include "desktop/tests/file_helpers.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "platform/files.hpp"
#include "sync/shared.hpp"

namespace {

namespace daemon = velmo_desktop::daemon;
namespace files = velmo_platform::files;

// Runs the daemon's start steps against a temporary folder and checks both what they return and
// what they leave on disk. A web.token that cannot be used is replaced by a new key, while a
// damaged identity.key is refused and kept. An identity step can succeed and still carry no value,
// which is the result when only identity.lock exists. The overlapping tests run several threads on
// one folder and compare only after joining them, so that all results have to match the one file
// left behind.
const std::string kKey64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class PageKey : public ::testing::Test {
protected:
    std::filesystem::path file() const { return folder_.path() / "web.token"; }
    velmo_test::TempFolder folder_;
};

TEST_F(PageKey, Table) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::optional<std::string> used;     // none: a new key is made
    };
    // From the semicolon row down, the content is exactly 64 bytes, such as 30 + 1 + 33 for the
    // blank inside, so the characters and not the length must cause the rejection.
    const Case cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"with a line feed", kKey64 + "\n", kKey64},
        {"surrounded by blanks", "  " + kKey64 + " \r\n", kKey64},
        {"63 characters", kKey64.substr(1), std::nullopt},
        {"65 characters", kKey64 + "0", std::nullopt},
        {"empty", "", std::nullopt},
        {"not hex but visible", std::string(64, 'Z'), std::string(64, 'Z')},
        // A key goes into Set-Cookie: anything that is not visible ASCII, or that ends a
        // cookie value, makes a new key.
        {"semicolon", kKey64.substr(1) + ";", std::nullopt},
        {"comma", "," + kKey64.substr(1), std::nullopt},
        {"blank inside", kKey64.substr(0, 30) + " " + kKey64.substr(31), std::nullopt},
        {"control character", kKey64.substr(0, 63) + "\x01", std::nullopt},
        {"non-ASCII bytes", kKey64.substr(0, 62) + "\xc3\xa9", std::nullopt},
        {"not text", kKey64.substr(0, 63) + "\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file());
        // The temporary stream closes at the end of this statement, so the step reads a finished
        // file. Binary mode keeps the line feeds exactly as the row gives them.
        if (c.content) std::ofstream(file(), std::ios::binary) << *c.content;
        auto key = daemon::page_key_step(folder_.path());
        ASSERT_TRUE(key.ok()) << key.error().message;
        if (c.used) {
            // Trimming applies to the result only: the row with blanks yields a 64 byte key from a
            // file that keeps its 69 bytes.
            EXPECT_EQ(*key, *c.used);
            EXPECT_EQ(*files::read_file(file()), *c.content);  // left as it was
        } else {
            EXPECT_EQ(key->size(), 64u);
            EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_EQ(*files::read_file(file()), *key + "\n");
            velmo_test::expect_mode(file(), 0600u);
        }
    }
}

TEST_F(PageKey, UnwritableFolderFails) {
    auto key = daemon::page_key_step(folder_.path() / "no" / "such");
    EXPECT_FALSE(key.ok());
}

// Overlapping first starts: every one ends with the key that is on disk.
TEST_F(PageKey, OverlappingFirstStartsAgree) {
    for (int round = 0; round < 20; ++round) {
        std::filesystem::remove(file());
        // Sized before the threads start, so the references they hold stay valid and no two
        // threads write the same element.
        std::vector<std::string> keys(6);
        std::vector<std::thread> starts;
        for (auto& k : keys) starts.emplace_back([&] { k = *daemon::page_key_step(folder_.path()); });
        for (auto& t : starts) t.join();
        const std::string on_disk = *files::read_file(file());
        for (const auto& k : keys) EXPECT_EQ(k + "\n", on_disk);
    }
}

// Starts at the same moment each prove the folder writable, and leave no probe behind.
TEST(WritableDataFolder, StartsAtOnceAllSucceed) {
    velmo_test::TempFolder folder;
    for (int round = 0; round < 50; ++round) {
        std::vector<std::string> failures(6);
        std::vector<std::thread> starts;
        for (auto& f : failures)
            starts.emplace_back([&] {
                // The message is stored and checked after the join, where the round is known; a
                // success leaves the string empty.
                if (auto r = daemon::writable_data_folder(folder.path()); !r) f = r.error().message;
            });
        for (auto& t : starts) t.join();
        for (const auto& f : failures) EXPECT_EQ(f, "") << "round " << round;
    }
    // The folder is shared by all 50 rounds, so this covers what 300 starts may have left.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

class IdentityKey : public ::testing::Test {
protected:
    std::filesystem::path file() const { return folder_.path() / "identity.key"; }
    velmo_test::TempFolder folder_;
};

TEST_F(IdentityKey, MadeOnceThenRead) {
    auto first = daemon::identity_key_step(folder_.path());
    // Two layers are checked: whether the step worked, then whether it has a plain key to give.
    // That is why the pair is reached with a double dereference.
    ASSERT_TRUE(first.ok() && first->has_value());
    std::string line = *files::read_file(file());
    EXPECT_EQ(line, velmo_desktop::lock::key_line(**first));
    EXPECT_EQ(line.substr(0, 13), "velmod-key-1 ");
    EXPECT_EQ(line.back(), '\n');
    // 143 bytes: the 13 byte prefix, 64 hex digits of the private key, a blank, 64 of the public
    // key and the line feed.
    EXPECT_EQ(line.size(), 13u + 64 + 1 + 64 + 1);
    velmo_test::expect_mode(file(), 0600u);
    auto again = daemon::identity_key_step(folder_.path());
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_EQ((*again)->private_key, (*first)->private_key);
    EXPECT_EQ((*again)->public_key, (*first)->public_key);
}

TEST_F(IdentityKey, AcceptedAndDamagedForms) {
    // The upper-case half must read as the same bytes as lower case, which is why the public key
    // is compared with 64 times 'b' below.
    const std::string a(64, 'a'), b(64, 'B');
    struct Case {
        std::string content;
        bool ok;
    };
    // Runs of blanks, tabs and line feeds separate the fields, also in front of the first. A
    // fourth field, a short or non-hex half and a prefix in other case are damage. So is an empty
    // file, unlike an empty web.token, which gets a new key.
    const Case cases[] = {
        {"velmod-key-1 " + a + " " + b + "\n", true},
        {"velmod-key-1\t" + a + "\t\t" + b, true},
        {"\n\nvelmod-key-1   " + a + "\n\n" + b + "\n\n", true},
        {"velmod-key-1 " + a + " " + b + " extra\n", false},
        {"velmod-key-1 " + a.substr(1) + " " + b + "\n", false},
        {"Velmod-key-1 " + a + " " + b + "\n", false},
        {"velmod-key-1 " + std::string(64, 'g') + " " + b + "\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << c.content;
        auto r = daemon::identity_key_step(folder_.path());
        EXPECT_EQ(r.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(velmo_sync::to_hex((*r)->public_key), std::string(64, 'b'));
        } else {
            EXPECT_EQ(r.error().message,
                      file().string() + " is damaged; move it aside to start fresh (this unlinks your phones)");
        }
        EXPECT_EQ(*files::read_file(file()), c.content);  // never replaced
    }
}

TEST_F(IdentityKey, SealedWhenOnlyTheLockExists) {
    std::ofstream(folder_.path() / "identity.lock") << "velmod-lock-1 ...\n";
    auto r = daemon::identity_key_step(folder_.path());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    // No plain key may appear beside the lock: as the next part shows, it would be used from then
    // on in place of the sealed one.
    EXPECT_FALSE(files::exists(file()));

    // Both files: the plain key is used.
    auto made = velmo_sync::noise::generate_keypair();
    std::ofstream(file()) << velmo_desktop::lock::key_line(*made);
    r = daemon::identity_key_step(folder_.path());
    ASSERT_TRUE(r.ok() && r->has_value());
}

TEST_F(IdentityKey, OverlappingFirstStartsAgree) {
    for (int round = 0; round < 20; ++round) {
        std::filesystem::remove(file());
        std::vector<std::string> keys(6);
        std::vector<std::thread> starts;
        for (auto& k : keys) {
            starts.emplace_back([&] {
                auto r = daemon::identity_key_step(folder_.path());
                // A failed or sealed start yields a word that cannot equal a key line, so it shows
                // up as a mismatch after the join.
                k = r.ok() && r->has_value() ? velmo_desktop::lock::key_line(**r) : "failed";
            });
        }
        for (auto& t : starts) t.join();
        for (const auto& k : keys) EXPECT_EQ(k, *files::read_file(file()));
    }
}

TEST_F(IdentityKey, UnwritableFolderFails) {
    auto r = daemon::identity_key_step(folder_.path() / "no" / "such");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "No such file or directory");
}

}  // namespace
