// Forgetting a phone and wiping the copy: what goes, what stays, that no deleted text is
// left in the database's files, and that secure_delete gets its earlier value back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "platform/files.hpp"

#include "store/tests/sync_fixture.hpp"

namespace velmo_sync_test {
namespace {

namespace fs = std::filesystem;

// The store's record of an erase whose text may still be in its files.
constexpr const char* kRecorded = "SELECT count(*) FROM settings WHERE k='erase_pending'";

class WipeTest : public SyncStoreTest {
protected:
    std::string file_bytes(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // Which of replica.db, -wal and -shm hold the text.
    std::string files_holding(const std::string& text) {
        std::string found;
        for (const char* suffix : {"", "-wal", "-shm"}) {
            fs::path p = dir_ / (std::string("replica.db") + suffix);
            if (file_bytes(p).find(text) != std::string::npos) found += std::string("replica.db") + suffix + " ";
        }
        return found;
    }
    void write_file(const fs::path& p, const std::string& data = "bytes") {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }
    int64_t secure_delete() { return q("PRAGMA secure_delete"); }

    // Phone A with messages, a finished and a waiting command, read marks, settings,
    // snapshots, actions, media rows and a staged upload.
    void fill_phone(const char* device, const std::string& marker, int64_t r0) {
        ASSERT_TRUE(s().save_peer(device, "Phone", std::string(64, device[0]), 1).ok());
        ASSERT_TRUE(s().set_peer_psk(device, std::string(64, '7')).ok());
        std::vector<sync::SyncEv> batch;
        for (int i = 0; i < 40; ++i) {
            auto m = msg(r0 + i, {"+1555000" + std::to_string(1000 + i % 4)}, marker + " number " + std::to_string(i),
                         1000 + i);
            m.names = {{m.addrs[0], marker + "name"}};
            batch.push_back(up(std::move(m)));
        }
        auto big = msg(r0 + 100, {"+15550001000"}, std::string(6000, 'x') + marker + std::string(6000, 'y'), 5000);
        batch.push_back(up(std::move(big)));
        apply(device, batch);
        for (const char* name : {"snap", "log", "epoch"}) ASSERT_TRUE(s().set_peer_setting(device, name, "1").ok());
        auto done = s().send_via_phone(device, {"+15550001000"}, marker + " sent", {}, 10);
        ASSERT_TRUE(done.ok());
        ASSERT_TRUE(s().finish_command(done->first, true, std::nullopt).ok());
        ASSERT_TRUE(s().send_via_phone(device, {"+15550001000"}, marker + " queued", {}, 11).ok());
        exec(std::string("INSERT INTO sync_readq(device,ref) VALUES('") + device + "'," + std::to_string(r0) + ")");
        ASSERT_TRUE(s().put_pushed(device, "contacts", "[\"" + marker + " contact\"]", 1).ok());
        ASSERT_TRUE(s().queue_act(device, "msg.edit", "{\"text\":\"" + marker + " edit\"}", 1).ok());
        ASSERT_TRUE(s().request_media(device, r0, -1, "", "", 1).ok());
        ASSERT_TRUE(s().set_media_info(device, r0, "[{\"name\":\"" + marker + ".jpg\"}]").ok());
    }
};

TEST_F(WipeTest, WipeLeavesNoDeletedTextInTheFiles) {
    exec("PRAGMA secure_delete=0");
    const std::string marker = "Zq7Kx9WvMarker";
    fill_phone(kPhoneA, marker, 1);
    exec("PRAGMA wal_checkpoint(TRUNCATE)");  // some of the text in the file, some in the log
    apply(kPhoneA, {up(msg(500, {"+15550009999"}, marker + " late", 9000))});
    ASSERT_NE(files_holding(marker), "");
    ASSERT_NE(files_holding("zq7kx9wvmarker"), "");  // the index's lower-cased term
    exec("UPDATE sync_commands SET state='accepted'");  // no queued send keeps its text

    ASSERT_TRUE(s().wipe_mirror().ok());
    EXPECT_EQ(files_holding(marker), "");
    EXPECT_EQ(files_holding("zq7kx9wvmarker"), "");
    EXPECT_EQ(secure_delete(), 0);
    reopen();  // the log folded into the file on close holds nothing either
    EXPECT_EQ(files_holding(marker), "");
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(WipeTest, WipeKeepsPhonesAndQueuedSends) {
    exec("PRAGMA secure_delete=FAST");
    fill_phone(kPhoneA, "alpha", 1);
    const fs::path staged = dir_ / "outbox" / "u1.bin";
    const fs::path dropped = dir_ / "outbox" / "u2.bin";
    write_file(staged);
    write_file(dropped);
    ASSERT_TRUE(s().stage_upload("u1", "u1.bin", "image/png", "outbox/u1.bin", 5, 1).ok());
    ASSERT_TRUE(s().stage_upload("u2", "u2.bin", "image/png", "outbox/u2.bin", 5, 1).ok());
    auto with_file = s().send_via_phone(kPhoneA, {"+15550002000"}, "alpha picture", {"u1"}, 12);
    ASSERT_TRUE(with_file.ok());
    ASSERT_TRUE(s().add_template("t", "b").ok());
    ASSERT_TRUE(s().set_setting("theme", "dark").ok());
    ASSERT_TRUE(s().set_setting("sync_epoch", "legacy").ok());
    ASSERT_TRUE(s().wipe_mirror().ok());
    EXPECT_EQ(secure_delete(), 2);
    EXPECT_EQ(dump("SELECT device,psk FROM sync_peers"), std::string(kPhoneA) + "|" + std::string(64, '7') + "|\n");
    // A queued send stays whole: its message with its conversation, its command, its file.
    EXPECT_EQ(dump("SELECT m.body,m.status,c.state,c.files FROM sync_commands c JOIN messages m ON m.id=c.message_id "
                   "ORDER BY m.body"),
              "alpha picture|queued|waiting|u1|\nalpha queued|queued|waiting||\n");
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_commands"), 2);
    EXPECT_EQ(dump("SELECT address_raw,last_snippet FROM threads t JOIN thread_members m ON m.thread_id=t.id "
                   "ORDER BY address_raw"),
              "+15550001000|alpha queued|\n+15550002000|alpha picture|\n");
    EXPECT_EQ(dump("SELECT id FROM sync_uploads"), "u1|\n");
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(dropped));
    for (const char* table : {"parts", "reactions", "sync_names", "sync_readq", "sync_pushed", "sync_acts", "sync_media"})
        EXPECT_EQ(q(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    EXPECT_EQ(q("SELECT COUNT(*) FROM settings WHERE k LIKE 'sync_%:%'"), 0);
    EXPECT_EQ(qt("SELECT v FROM settings WHERE k='sync_epoch'"), "legacy");
    EXPECT_EQ(qt("SELECT v FROM settings WHERE k='theme'"), "dark");
    EXPECT_EQ(q("SELECT COUNT(*) FROM templates"), 1);
    EXPECT_EQ(s().outbox(kPhoneA)->size(), 2u);
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts_messages WHERE fts_messages MATCH 'alpha'"), 2);
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts_messages WHERE fts_messages MATCH 'number'"), 0);
    exec("INSERT INTO fts_messages(fts_messages) VALUES('integrity-check')");
    ASSERT_TRUE(*s().cancel_command(with_file->first));  // the index follows the kept rows
    exec("INSERT INTO fts_messages(fts_messages) VALUES('integrity-check')");
}

TEST_F(WipeTest, TheIndexKeepsFollowingMessagesAfterAWipe) {
    const std::string schema = dump("SELECT type,name,sql FROM sqlite_master ORDER BY name");
    fill_phone(kPhoneA, "alpha", 1);
    ASSERT_TRUE(s().wipe_mirror().ok());
    EXPECT_EQ(dump("SELECT type,name,sql FROM sqlite_master ORDER BY name"), schema);
    auto out = apply(kPhoneA, {up(msg(1, {"+15550000001"}, "gamma one", 1)), up(msg(2, {"+15550000001"}, "gamma two", 2))});
    apply(kPhoneA, {del(1)});
    EXPECT_EQ(q("SELECT rowid FROM fts_messages WHERE fts_messages MATCH 'gamma'"), out.at(1).message_id.value_or(0));
    exec("INSERT INTO fts_messages(fts_messages) VALUES('integrity-check')");
}

TEST_F(WipeTest, WipeRemovesTheErasedRowsFilesInsideTheDataFolderOnly) {
    const fs::path outside_dir = dir_.parent_path() / (dir_.filename().string() + "-outside");
    fs::remove_all(outside_dir);
    const fs::path outside = outside_dir / "keep.jpg";
    write_file(outside);
    const fs::path part = dir_ / "media" / "p1.jpg";
    const fs::path fetched = dir_ / "media" / "f1.bin";
    const fs::path staged = dir_ / "outbox" / "u1.bin";
    const fs::path dotdot_target = outside_dir / "dotdot.jpg";
    write_file(part);
    write_file(fetched);
    write_file(staged);
    write_file(dotdot_target);
    std::vector<std::string> paths = {part.string(), outside.string(),
                                      "../" + outside_dir.filename().string() + "/dotdot.jpg", "replica.db",
                                      (dir_ / "replica.db-wal").string(), ""};
#ifndef _WIN32
    // Links out of the data folder (the Windows runtime's std::filesystem makes no symbolic links).
    fs::create_directories(dir_ / "links");
    fs::create_symlink(outside, dir_ / "links" / "to-outside.jpg");
    fs::create_directory_symlink(outside_dir, dir_ / "linkdir");
    paths.insert(paths.end(), {"links/to-outside.jpg", "linkdir/keep.jpg"});
#endif

    apply(kPhoneA, {up(msg(1, {"+15550000001"}, "with files", 1000))});
    int64_t id = q("SELECT id FROM messages");
    for (const std::string& path : paths)
        ASSERT_TRUE(s().add_part(id, 0, "image/jpeg", "p", 1, path, 0, 0).ok());
    ASSERT_TRUE(s().request_media(kPhoneA, 1, 0, "d", fetched.string(), 1).ok());
    ASSERT_TRUE(s().stage_upload("u1", "u1.bin", "application/octet-stream", "outbox/u1.bin", 5, 1).ok());

    ASSERT_TRUE(s().wipe_mirror().ok());
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(fetched));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(dotdot_target));
#ifndef _WIN32
    EXPECT_TRUE(fs::is_symlink(dir_ / "links" / "to-outside.jpg"));
#endif
    EXPECT_TRUE(fs::exists(dir_ / "replica.db"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM sqlite_master"), q("SELECT COUNT(*) FROM sqlite_master"));  // still usable
    fs::remove_all(outside_dir);
}

// Changed with the repair of the forget: only what came from the phone goes, also when it
// is the last one. Its sends that it never reported back are the user's and stay.
TEST_F(WipeTest, ForgettingTheOnlyPhoneRemovesWhatCameFromIt) {
    exec("PRAGMA secure_delete=0");
    fill_phone(kPhoneA, "alpha", 1);
    ASSERT_TRUE(s().set_setting("sync_epoch", "legacy").ok());
    ASSERT_TRUE(s().set_setting("theme", "dark").ok());
    ASSERT_TRUE(s().forget_phone(kPhoneA, true).ok());
    for (const char* table : {"sync_peers", "sync_readq", "sync_names", "sync_pushed", "sync_acts", "sync_media"})
        EXPECT_EQ(q(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    // The queued send stays cancellable; the answered one, still here, keeps its command.
    EXPECT_EQ(dump("SELECT state FROM sync_commands ORDER BY state"), "accepted|\nwaiting|\n");
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE provider_kind LIKE 'phone:%'"), 0);
    EXPECT_EQ(dump("SELECT body FROM messages ORDER BY body"), "alpha queued|\nalpha sent|\n");
    EXPECT_EQ(q("SELECT COUNT(*) FROM threads"), 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM settings WHERE k LIKE 'sync_%'"), 0);
    EXPECT_EQ(qt("SELECT v FROM settings WHERE k='theme'"), "dark");
    EXPECT_EQ(secure_delete(), 0);
    EXPECT_EQ(files_holding("alpha number"), "");
    EXPECT_EQ(files_holding("alphaname"), "");
}

// Changed with the repair of the forget: the reset removes the phone's copy only.
TEST_F(WipeTest, ResetOfTheOnlyPhoneKeepsItsLink) {
    fill_phone(kPhoneA, "alpha", 1);
    ASSERT_TRUE(s().forget_phone(kPhoneA, false).ok());
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_peers"), 1);
    EXPECT_EQ(s().peer_psk(kPhoneA)->value_or(""), std::string(64, '7'));
    // The answered send not yet copied back keeps its command: the copy to come is matched by it.
    EXPECT_EQ(dump("SELECT state FROM sync_commands ORDER BY state"), "accepted|\nwaiting|\n");
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE provider_kind LIKE 'phone:%'"), 0);
    EXPECT_EQ(dump("SELECT body FROM messages ORDER BY body"), "alpha queued|\nalpha sent|\n");
    EXPECT_EQ(dump("SELECT state FROM sync_acts"), "waiting|\n");  // the page's, still to carry
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_pushed"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_media"), 0);
}

// A reset or unlink of the only phone keeps what did not come from it: restored messages,
// messages kept from a phone unlinked with "keep", the page's waiting actions and the
// staged files of queued sends. Only the wipe erases them, but for the queued sends.
TEST_F(WipeTest, ForgetKeepsWhatDidNotComeFromThePhone) {
    const std::string kept_phone = "c3c3c3c3c3c3c3c3";
    apply(kept_phone, {up(msg(1, {"+15550003333"}, "kept from an old phone", 100))});
    ASSERT_TRUE(s().remove_peer(kept_phone).ok());
    put(incoming({"+15550004444"}, "restored from a backup", 200));
    fill_phone(kPhoneA, "alpha", 1);
    const fs::path staged = dir_ / "outbox" / "u1.bin";
    write_file(staged);
    ASSERT_TRUE(s().stage_upload("u1", "u1.bin", "image/png", staged.string(), 5, 1).ok());
    auto with_file = s().send_via_phone(kPhoneA, {"+15550005555"}, "", {"u1"}, 300);
    ASSERT_TRUE(with_file.ok());

    for (bool unlink : {false, true}) {
        ASSERT_TRUE(s().forget_phone(kPhoneA, unlink).ok()) << unlink;
        EXPECT_EQ(qt("SELECT body FROM messages WHERE provider_kind='phone:" + kept_phone + "'"), "kept from an old phone");
        EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE body='restored from a backup'"), 1);
        EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE id=" + std::to_string(with_file->second)), 1);
        EXPECT_EQ(q("SELECT COUNT(*) FROM sync_uploads"), 1);
        EXPECT_TRUE(fs::exists(staged));
        EXPECT_EQ(q("SELECT COUNT(*) FROM threads WHERE last_snippet='kept from an old phone'"), 1);
    }
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_acts"), 0);  // unlinked: nobody is left to carry them

    // The wipe erases the rest; the queued sends stay whole, cancellable as before.
    ASSERT_TRUE(s().wipe_mirror().ok());
    EXPECT_EQ(dump("SELECT m.body FROM messages m JOIN sync_commands c ON c.message_id=m.id AND c.state='waiting' "
                   "ORDER BY m.id"),
              dump("SELECT body FROM messages ORDER BY id"));
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 2);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_uploads"), 1);
    EXPECT_TRUE(fs::exists(staged));
    ASSERT_TRUE(*s().cancel_command(with_file->first));
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE id=" + std::to_string(with_file->second)), 0);
}

// Every deletion of rows that name files removes the files once the deletion is committed:
// a phone's Del, a cancelled send, a deleted conversation, the forget of one of two phones
// (with its snapshots, media rows and actions). A batch that fails keeps its files.
TEST_F(WipeTest, FilesGoWithTheirRows) {
    auto file_of = [&](const std::string& name) {
        fs::path p = dir_ / "media" / name;
        write_file(p);
        return p;
    };
    fill_phone(kPhoneA, "alpha", 1);
    fill_phone(kPhoneB, "beta", 1000);
    const int64_t a1 = *s().message_id_by_phone_ref(kPhoneA, 1).value();
    const int64_t a2 = *s().message_id_by_phone_ref(kPhoneA, 2).value();
    const int64_t b1 = *s().message_id_by_phone_ref(kPhoneB, 1000).value();
    const fs::path pa1 = file_of("a1.jpg"), pa2 = file_of("a2.jpg"), pb1 = file_of("b1.jpg");
    ASSERT_TRUE(s().add_part(a1, 0, "image/jpeg", "a1", 1, pa1.string(), 0, 0).ok());
    ASSERT_TRUE(s().add_part(a2, 0, "image/jpeg", "a2", 1, "media/a2.jpg", 0, 0).ok());
    ASSERT_TRUE(s().add_part(b1, 0, "image/jpeg", "b1", 1, pb1.string(), 0, 0).ok());

    // A batch that fails after the Del keeps the row and its file.
    exec("CREATE TRIGGER fail_boom BEFORE INSERT ON messages WHEN new.body='boom' "
         "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
    ASSERT_FALSE(s().apply_batch(kPhoneA, {del(1), up(msg(77, {"+15550000001"}, "boom", 1))}, 1).ok());
    EXPECT_TRUE(fs::exists(pa1));
    apply(kPhoneA, {del(1)});
    EXPECT_FALSE(fs::exists(pa1));

    auto queued = s().send_via_phone(kPhoneA, {"+15550000001"}, "pic", {}, 5);
    ASSERT_TRUE(queued.ok());
    const fs::path pq = file_of("q.jpg");
    ASSERT_TRUE(s().add_part(queued->second, 0, "image/jpeg", "q", 1, pq.string(), 0, 0).ok());
    ASSERT_TRUE(*s().cancel_command(queued->first));
    EXPECT_FALSE(fs::exists(pq));

    const auto alone = put(incoming({"+15550009999"}, "a conversation of its own", 7));
    const fs::path pt = file_of("t.jpg");
    ASSERT_TRUE(s().add_part(alone.message_id, 0, "image/jpeg", "t", 1, "media/t.jpg", 0, 0).ok());
    auto gone = s().delete_thread(alone.thread_id);
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone->part_paths, std::vector<std::string>{"media/t.jpg"});
    EXPECT_FALSE(fs::exists(pt));

    const fs::path ma = file_of("ma.bin"), mb = file_of("mb.bin");
    ASSERT_TRUE(s().request_media(kPhoneA, 2, 0, "", ma.string(), 1).ok());
    ASSERT_TRUE(s().request_media(kPhoneB, 1000, 0, "", mb.string(), 1).ok());
    ASSERT_TRUE(s().forget_phone(kPhoneA, true).ok());
    EXPECT_FALSE(fs::exists(pa2));
    EXPECT_FALSE(fs::exists(ma));
    EXPECT_TRUE(fs::exists(pb1));
    EXPECT_TRUE(fs::exists(mb));
    for (const char* table : {"sync_pushed", "sync_media", "sync_acts"}) {
        EXPECT_EQ(q(std::string("SELECT COUNT(*) FROM ") + table + " WHERE device='" + kPhoneA + "'"), 0) << table;
        EXPECT_GT(q(std::string("SELECT COUNT(*) FROM ") + table + " WHERE device='" + kPhoneB + "'"), 0) << table;
    }
}

// A file that cannot be removed is not forgotten: it waits on the to-delete list, the
// erase names it, and the next erase removes it.
TEST_F(WipeTest, AFileThatCannotGoIsKeptForTheNextErase) {
    fill_phone(kPhoneA, "alpha", 1);
    const fs::path stuck = dir_ / "media" / "stuck.bin";
    write_file(stuck);
    ASSERT_TRUE(s().request_media(kPhoneA, 1, 0, "", stuck.string(), 1).ok());
    velmo_platform::files::set_remove_hook([&](const fs::path& p) {
        return p == stuck ? std::make_error_code(std::errc::device_or_resource_busy) : std::error_code();
    });
    auto first = s().wipe_mirror();
    velmo_platform::files::set_remove_hook(nullptr);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->files_left, std::vector<std::string>{stuck.string()});
    EXPECT_TRUE(fs::exists(stuck));
    reopen();
    auto second = s().wipe_mirror();
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second->files_left.empty());
    EXPECT_FALSE(fs::exists(stuck));
    EXPECT_FALSE(fs::exists(dir_ / "replica.db.to-delete"));
}

// Rows may name any path; the erase removes only files below the attachment and upload
// folders, never the keys, the token, the configuration or the database.
TEST_F(WipeTest, EraseNeverRemovesTheDataFoldersOwnFiles) {
    const char* own[] = {"identity.key", "web.token", "config", "replica.db"};
    for (const char* name : own)
        if (!fs::exists(dir_ / name)) write_file(dir_ / name);
    apply(kPhoneA, {up(msg(1, {"+15550000001"}, "with files", 1000))});
    int64_t id = q("SELECT id FROM messages");
    int seq = 0;
    for (const std::string& path :
         {std::string("identity.key"), (dir_ / "web.token").string(), std::string("media/../config"),
          std::string("outbox/../replica.db"), (dir_ / "restored" / ".." / "identity.key").string()})
        ASSERT_TRUE(s().add_part(id, seq++, "image/jpeg", "p", 1, path, 0, 0).ok());
    fs::create_directories(dir_ / "restored");
    ASSERT_TRUE(s().wipe_mirror().ok());
    for (const char* name : own) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
}

// The VACUUM after an erase copies the surviving database: on disk, not in memory.
TEST_F(WipeTest, VacuumKeepsItsCopyOutOfMemory) {
    fill_phone(kPhoneA, "alpha", 1);
    // About 60 MiB that survives the forget: well above the two page caches (16 MB each for
    // the database and for VACUUM's copy), which are all the copy may cost in memory.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<15000) "
         "INSERT INTO templates(title,body) SELECT 't'||i, hex(randomblob(2048)) FROM n");
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const int64_t size = static_cast<int64_t>(fs::file_size(dir_ / "replica.db"));
    sqlite3_int64 now = 0, peak = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &peak, 1);
    ASSERT_TRUE(s().forget_phone(kPhoneA, false).ok());
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &peak, 0);
    std::printf("vacuum: database %.1f MiB, peak SQLite heap %.1f MiB (%.2f of the file)\n", size / 1048576.0,
                peak / 1048576.0, static_cast<double>(peak) / static_cast<double>(size));
    EXPECT_LT(peak, size * 2 / 3);
    EXPECT_EQ(q("PRAGMA temp_store"), 2);
    EXPECT_EQ(qt("PRAGMA temp_store_directory"), "<none>");
    EXPECT_EQ(q("SELECT COUNT(*) FROM templates"), 15000);
}

TEST_F(WipeTest, ForgettingOneOfTwoPhonesKeepsTheOther) {
    exec("PRAGMA secure_delete=0");
    fill_phone(kPhoneA, "alphaword", 1);
    fill_phone(kPhoneB, "betaword", 1000);
    // A conversation only phone A had, and a queued send through A it has not reported yet.
    apply(kPhoneA, {up(msg(900, {"+15557770000"}, "alphaword alone", 100))});
    auto queued = s().send_via_phone(kPhoneA, {"+15558880000"}, "not yet reported", {}, 50);
    ASSERT_TRUE(queued.ok());
    const int64_t b_messages = q("SELECT COUNT(*) FROM messages WHERE provider_kind='phone:b2b2b2b2b2b2b2b2'");
    const std::string b_rows = dump("SELECT id,body FROM messages WHERE provider_kind='phone:b2b2b2b2b2b2b2b2'");

    ASSERT_TRUE(s().forget_phone(kPhoneA, true).ok());
    EXPECT_EQ(secure_delete(), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE provider_kind='phone:a1a1a1a1a1a1a1a1'"), 0);
    EXPECT_EQ(dump("SELECT id,body FROM messages WHERE provider_kind='phone:b2b2b2b2b2b2b2b2'"), b_rows);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE provider_kind='phone:b2b2b2b2b2b2b2b2'"), b_messages);
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE id=" + std::to_string(queued->second)), 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM threads t JOIN thread_members m ON m.thread_id=t.id "
                "WHERE m.address_norm='+15557770000'"),
              0);
    // Shared conversations now show phone B's newest message.
    EXPECT_EQ(q("SELECT COUNT(*) FROM threads WHERE last_snippet LIKE '%alphaword%'"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM threads WHERE last_snippet LIKE 'betaword%'"), 3);
    EXPECT_EQ(dump("SELECT device FROM sync_peers"), std::string(kPhoneB) + "|\n");
    // Phone A's finished commands go, but the one of its answered send, whose message stays.
    EXPECT_EQ(dump("SELECT c.state,m.body FROM sync_commands c JOIN messages m ON m.id=c.message_id "
                   "WHERE c.device='a1a1a1a1a1a1a1a1' AND c.state<>'waiting'"),
              "accepted|alphaword sent|\n");
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_commands WHERE device='a1a1a1a1a1a1a1a1' AND state<>'waiting'"), 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_commands WHERE device='a1a1a1a1a1a1a1a1' AND state='waiting'"), 2);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_commands WHERE device='b2b2b2b2b2b2b2b2'"), 2);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_readq WHERE device='a1a1a1a1a1a1a1a1'"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_readq WHERE device='b2b2b2b2b2b2b2b2'"), 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM settings WHERE k LIKE 'sync_%:a1a1a1a1a1a1a1a1'"), 0);
    EXPECT_EQ(q("SELECT COUNT(*) FROM settings WHERE k LIKE 'sync_%:b2b2b2b2b2b2b2b2'"), 3);
    // Left: phone A's two sends, which A never reported back, and phone B's words.
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts_messages WHERE fts_messages MATCH 'alphaword'"), 2);
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts_messages WHERE fts_messages MATCH 'betaword'"), 42);
    exec("INSERT INTO fts_messages(fts_messages) VALUES('integrity-check')");
    EXPECT_EQ(files_holding("alphaword number"), "");
    EXPECT_EQ(files_holding("alone"), "");  // a term only phone A's messages held
}

TEST_F(WipeTest, FailedEraseDeletesNothing) {
    exec("PRAGMA secure_delete=0");
    fill_phone(kPhoneA, "alpha", 1);
    exec("CREATE TRIGGER keep_peers BEFORE DELETE ON sync_peers BEGIN SELECT RAISE(ABORT, 'kept'); END");
    auto r = s().forget_phone(kPhoneA, true);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("kept"), std::string::npos);
    EXPECT_EQ(secure_delete(), 0);
    EXPECT_FALSE(s().db.in_transaction());
    EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), 43);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_pushed"), 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM fts_messages WHERE fts_messages MATCH 'alpha'"), 42);
    EXPECT_EQ(q("SELECT COUNT(*) FROM sqlite_master WHERE name='messages_ad'"), 1);
}

// Another program's read-only connection with its read open (a backup tool, an inspector):
// its snapshot keeps the checkpoints from completing, and the erased text stays in the files
// for as long as it lasts. Each erase then says it is not done, rather than done; its rows
// are gone, and it is finished once the reader is.
TEST_F(WipeTest, AnEraseHeldUpByAnotherReaderIsNotDoneUntilItsTextIsOut) {
    struct Case {
        const char* name;
        std::function<velmo_core::Result<sync::EraseReport>(Store&)> erase;
    };
    const Case cases[] = {
        {"wipe", [](Store& st) { return st.wipe_mirror(); }},
        {"unlink", [](Store& st) { return st.forget_phone(kPhoneA, true); }},
        {"reset", [](Store& st) { return st.forget_phone(kPhoneA, false); }},
    };
    const fs::path note = dir_ / "replica.db.erase-pending";
    exec("PRAGMA secure_delete=0");
    int64_t r0 = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker = std::string("Held") + c.name + "Word";
        fill_phone(kPhoneA, marker, r0);
        r0 += 1000;
        exec("PRAGMA wal_checkpoint(TRUNCATE)");  // some of the text in the file, some in the log
        apply(kPhoneA, {up(msg(r0 + 500, {"+15550009999"}, marker + " number late", 9000))});
        ASSERT_NE(files_holding(marker + " number"), "");

        auto reader = velmo_core::sqlite::Db::open((dir_ / "replica.db").string(), SQLITE_OPEN_READONLY);
        ASSERT_TRUE(reader.ok());
        ASSERT_TRUE(reader->exec("BEGIN").ok());
        ASSERT_TRUE(reader->query_int("SELECT count(*) FROM messages").ok());  // the read begins

        auto erased = c.erase(s());
        ASSERT_TRUE(erased.ok()) << erased.error().message;
        ASSERT_TRUE(erased->unfinished.has_value()) << "reported done, the text still in: " << files_holding(marker);
        EXPECT_EQ(erased->unfinished->primary_code(), SQLITE_BUSY);
        EXPECT_NE(erased->unfinished->message.find("another program"), std::string::npos) << erased->unfinished->message;
        EXPECT_EQ(q("SELECT count(*) FROM messages WHERE body LIKE '%number%'"), 0);  // the rows are gone
        EXPECT_EQ(secure_delete(), 0);
        EXPECT_TRUE(velmo_core::store::erase_pending(s()));
        EXPECT_EQ(q(kRecorded), 1);
        // Tried again while the reader still reads: not done, and nothing waited for.
        auto again = velmo_core::store::finish_pending_erase(s());
        ASSERT_TRUE(again.ok()) << again.error().message;
        EXPECT_FALSE(*again);
        EXPECT_EQ(q(kRecorded), 1);

        ASSERT_TRUE(reader->exec("COMMIT").ok());
        reader->close();
        auto done = velmo_core::store::finish_pending_erase(s());
        ASSERT_TRUE(done.ok()) << done.error().message;
        EXPECT_TRUE(*done);
        EXPECT_EQ(files_holding(marker + " number"), "");
        EXPECT_FALSE(velmo_core::store::erase_pending(s()));
        EXPECT_EQ(q(kRecorded), 0);
        EXPECT_FALSE(fs::exists(note));
    }
}

// The record outlives the run, whatever else beside the database could not be written (a
// full disk) or was left by an earlier build (its note file alone): the next opening finds
// the erase pending and finishes it.
TEST_F(WipeTest, AnUnfinishedEraseIsFinishedAfterAReopening) {
    const fs::path note = dir_ / "replica.db.erase-pending";
    struct Case {
        const char* name;
        bool note_unwritable;  // nothing can be written at the note's path
        bool earlier_builds;   // only the note of an earlier build tells of the erase
    };
    const Case cases[] = {
        {"recorded", false, false},
        {"note unwritable", true, false},
        {"earlier build's note", false, true},
    };
    int64_t r0 = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker = std::string("Reopened") + (c.note_unwritable ? "Full" : c.earlier_builds ? "Old" : "") +
                                   "Word";
        fill_phone(kPhoneA, marker, r0);
        r0 += 1000;
        if (c.note_unwritable) fs::create_directory(note);
        auto reader = velmo_core::sqlite::Db::open((dir_ / "replica.db").string(), SQLITE_OPEN_READONLY);
        ASSERT_TRUE(reader.ok());
        ASSERT_TRUE(reader->exec("BEGIN").ok());
        ASSERT_TRUE(reader->query_int("SELECT count(*) FROM messages").ok());
        auto erased = s().forget_phone(kPhoneA, true);
        ASSERT_TRUE(erased.ok());
        ASSERT_TRUE(erased->unfinished.has_value());
        if (c.earlier_builds) {
            exec("DELETE FROM settings WHERE k='erase_pending'");
            std::ofstream(note) << "1700000000000";
        }
        reopen();  // the reader still reads: closing cannot fold the log into the file either
        EXPECT_NE(files_holding(marker + " number"), "");
        EXPECT_TRUE(velmo_core::store::erase_pending(s()));
        reader->close();
        auto done = velmo_core::store::finish_pending_erase(s());
        ASSERT_TRUE(done.ok()) << done.error().message;
        EXPECT_TRUE(*done);
        EXPECT_EQ(files_holding(marker + " number"), "");
        EXPECT_FALSE(velmo_core::store::erase_pending(s()));
        EXPECT_EQ(q(kRecorded), 0);
        if (c.note_unwritable) fs::remove(note);
        EXPECT_FALSE(fs::exists(note));
    }
}

// The store's own reading connection in the middle of a long read, as a message search
// makes: the erase stops it (its statement fails with SQLITE_INTERRUPT, and it gives its
// connection back), so the checkpoints complete and the erase is done. Readers serve again
// once it is over.
TEST_F(WipeTest, AnEraseStopsTheStoresOwnReadersAndIsDone) {
    fill_phone(kPhoneA, "searched", 1);
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    apply(kPhoneA, {up(msg(900, {"+15550009999"}, "searched number late", 9000))});
    auto shared = std::make_shared<velmo_core::SharedStore>(std::move(s()));
    store_.reset();

    std::atomic<bool> reading{false};
    std::optional<velmo_core::Error> ended;
    std::thread search([&] {
        auto reader = shared->reader();
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        auto view = velmo_core::sqlite::Savepoint::begin((*reader)->db, "read_view");
        ASSERT_TRUE(view.ok());
        // Reads on, in one snapshot, until stopped (or for at most 30 s).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            auto n = (*reader)->db.query_int("SELECT count(*) FROM messages WHERE body LIKE '%not in any body%'");
            if (!n) {
                ended = n.error();
                break;
            }
            reading = true;
        }
    });
    for (int i = 0; i < 30'000 && !reading; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(reading);
    auto erased = shared->lock()->forget_phone(kPhoneA, true);
    search.join();
    ASSERT_TRUE(erased.ok()) << erased.error().message;
    EXPECT_FALSE(erased->unfinished.has_value()) << erased->unfinished->message;
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->primary_code(), SQLITE_INTERRUPT);
    EXPECT_EQ(files_holding("searched number"), "");
    EXPECT_FALSE(velmo_core::store::erase_pending(*shared->lock()));

    auto after = shared->reader();
    ASSERT_TRUE(after.ok());
    auto n = (*after)->db.query_int("SELECT count(*) FROM messages");
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(**n, 2);  // the sends made here, which the phone never reported back
}

// The most VM steps one run of the walk's per-chunk statements took (those given the chunk's
// id range as ?3 to ?4), by their text.
struct ChunkSteps {
    std::map<std::string, int64_t> most;
    static int traced(unsigned, void* self, void* p, void*) {
        auto* stmt = static_cast<sqlite3_stmt*>(p);
        const std::string sql = sqlite3_sql(stmt) ? sqlite3_sql(stmt) : "";
        const int64_t steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
        if (sql.find("?3") == std::string::npos || sql.find("?4") == std::string::npos) return 0;
        auto& m = static_cast<ChunkSteps*>(self)->most[sql];
        m = std::max(m, steps);
        return 0;
    }
};

// Each chunk of the walk reads its own messages, not every message left after it: a chunk's
// lookup of its parts' files and its delete take fewer steps than the copy has messages
// (with the erase's bound beside the chunk's end as an upper bound on id, both read on to the
// bound, once for each chunk, and a large copy took many times as long to erase).
TEST_F(WipeTest, EachChunkOfTheWalkReadsOnlyItsOwnMessages) {
    const int64_t step_before = velmo_core::store::set_erase_step_ms(0);  // chunks of 64 at most
    constexpr int kMessages = 16000;
    std::vector<sync::SyncEv> batch;
    ASSERT_TRUE(s().save_peer(kPhoneA, "Phone", std::string(64, 'a'), 1).ok());
    for (int i = 0; i < kMessages; ++i)
        batch.push_back(up(msg(1 + i, {"+1555000" + std::to_string(2000 + i % 50)}, "walked " + std::to_string(i), 10 + i)));
    apply(kPhoneA, batch);
    ASSERT_EQ(q("SELECT count(*) FROM messages"), kMessages);
    ChunkSteps steps;
    ASSERT_EQ(sqlite3_trace_v2(s().db.raw(), SQLITE_TRACE_PROFILE, &ChunkSteps::traced, &steps), SQLITE_OK);
    auto erased = s().forget_phone(kPhoneA, true);
    sqlite3_trace_v2(s().db.raw(), 0, nullptr, nullptr);
    velmo_core::store::set_erase_step_ms(step_before);
    ASSERT_TRUE(erased.ok()) << erased.error().message;
    EXPECT_EQ(q("SELECT count(*) FROM messages"), 0);
    for (const std::string start : {"SELECT path FROM parts", "DELETE FROM messages"}) {
        auto it = std::find_if(steps.most.begin(), steps.most.end(),
                               [&](const auto& e) { return e.first.rfind(start, 0) == 0; });
        ASSERT_NE(it, steps.most.end()) << start;
        EXPECT_LT(it->second, kMessages) << it->first;
    }
}

// An erase given the shared store takes its lock for each step and gives it back between
// them: others take the store meanwhile (the page's requests, the phones), and find part of
// the copy gone; the erase is whole once it answers. With the least of steps, reads under
// the lock while it runs see the messages go a chunk at a time.
TEST_F(WipeTest, AnEraseInStepsLetsOthersTakeTheStoreBetweenItsSteps) {
    const int64_t step_before = velmo_core::store::set_erase_step_ms(0);
    fill_phone(kPhoneA, "stepped", 1);
    std::vector<sync::SyncEv> batch;
    for (int i = 0; i < 1500; ++i)
        batch.push_back(up(msg(5000 + i, {"+1555000" + std::to_string(2000 + i % 50)}, "stepped number many " +
                                                                                      std::to_string(i), 6000 + i)));
    apply(kPhoneA, batch);
    const int64_t total = q("SELECT count(*) FROM messages");
    auto shared = std::make_shared<velmo_core::SharedStore>(std::move(s()));
    store_.reset();

    std::set<int64_t> seen;
    velmo_core::Result<sync::EraseReport> erased = sync::EraseReport{};
    std::thread erase;
    {
        auto held = shared->lock();
        erase = std::thread([&] { erased = velmo_core::store::forget_phone(*shared, kPhoneA, true); });
        while (shared->waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reads in turn with the erase's steps until it has answered.
    std::atomic<bool> answered{false};
    std::thread waiter([&] {
        erase.join();
        answered = true;
    });
    while (!answered) {
        auto held = shared->lock();
        auto n = held->db.query_int("SELECT count(*) FROM messages");
        if (!n.ok()) {
            ADD_FAILURE() << n.error().message;
            break;
        }
        seen.insert(n->value_or(-1));
    }
    waiter.join();
    velmo_core::store::set_erase_step_ms(step_before);
    ASSERT_TRUE(erased.ok()) << erased.error().message;
    EXPECT_FALSE(erased->unfinished.has_value()) << erased->unfinished->message;
    // Left: the two sends made here, which the phone never reported back.
    EXPECT_EQ(*shared->lock()->db.query_int("SELECT count(*) FROM messages"), 2);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](int64_t n) { return n > 2 && n < total; }))
        << "no read came between the erase's steps";
    EXPECT_EQ(files_holding("stepped number"), "");
    EXPECT_FALSE(velmo_core::store::erase_pending(*shared->lock()));
}

TEST_F(WipeTest, ThreadMessageCountIncludesTrashed) {
    auto m = msg(1, {"+15550000001"}, "a", 1);
    m.trash = true;
    auto out = apply(kPhoneA, {up(m), up(msg(2, {"+15550000001"}, "b", 2))});
    EXPECT_EQ(*s().thread_message_count(out.at(0).thread_id), 2);
    EXPECT_EQ(*s().thread_message_count(999), 0);
}

}  // namespace
}  // namespace velmo_sync_test
