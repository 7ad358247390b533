// Which file a stored attachment path names, for the removal of the files rows name.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/tests/spellings.hpp"
#include "platform/tests/test_folder.hpp"
#include "store/sync.hpp"

namespace fs = std::filesystem;
namespace files = velmo_platform::files;

// On Windows a data folder and the paths stored in it are spelt with a drive, with "\\?\",
// or on a share (a data folder may be on one): each spelling names the file, and a stored
// share path is a place of its own, never one inside a data folder on a drive.
TEST(RemovableFile, WindowsSpellingsOfTheDataFolderAndOfStoredPaths) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows spellings (\\\\?\\, shares)";
#else
    velmo_test::TempFolder temp("velmo-removable");
    const std::wstring drive = fs::absolute(temp.path()).native();
    ASSERT_EQ(drive.substr(1, 2), L":\\");
    const velmo_test::WineShare shared(L"velmostore",
                                       L"data-" + std::to_wstring(velmo_platform::process::own_id()));
    auto put = [](const fs::path& file) {
        fs::create_directories(file.parent_path());
        ASSERT_FALSE(files::atomic_write(file, "attachment"));
    };
    // The data folders, each as the daemon may be given it, and the folder holding its files.
    struct Place {
        std::wstring data;
        std::wstring files;
    };
    std::vector<Place> places = {{drive, drive}, {L"\\\\?\\" + drive, drive}};
    if (!shared.share().empty()) {
        places.push_back({shared.share(), shared.share()});
        places.push_back({L"\\\\?\\UNC\\" + shared.share().substr(2), shared.share()});
    } else {
        ADD_FAILURE() << "no wine prefix to make a share in (WINEPREFIX)";
    }
    for (const auto& place : places) {
        for (const wchar_t* folder : {L"media", L"restored", L"outbox"})
            put(fs::path(place.files) / folder / L"a.bin");
        put(fs::path(place.files) / L"identity.key");
        struct Case {
            std::wstring stored;
            bool removable;
        } cases[] = {
            {L"media\\a.bin", true},
            {L"restored/a.bin", true},
            {place.files + L"\\outbox\\a.bin", true},
            {L"\\\\?\\" + drive + L"\\media\\a.bin", place.files == drive},
            {shared.share() + L"\\media\\a.bin", !shared.share().empty() && place.files == shared.share()},
            // The drive folder's path read as a share: another place, whatever the data folder.
            {L"\\\\" + drive.substr(3) + L"\\media\\a.bin", false},
            {L"\\\\?\\" + drive + L"\\media\\..\\identity.key", false},
            {place.files + L"\\identity.key", false},
            {L"identity.key", false},
        };
        for (const auto& c : cases) {
            const auto got = velmo_core::sync::removable_file(fs::path(place.data) / L"replica.db",
                                                               files::utf8_text(fs::path(c.stored)));
            EXPECT_EQ(got.has_value(), c.removable) << files::utf8_text(fs::path(place.data)) << " stores "
                                                    << files::utf8_text(fs::path(c.stored));
            if (got) {
                EXPECT_EQ(files::read_file(*got), "attachment");
            }
        }
    }
#endif
}
