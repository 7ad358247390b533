// The session store: sealed files at rest, their keys and names, failed saves, the
// memory backing, and the sealed-message operations on top.
#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "plus/labels.hpp"
#include "plus/session.hpp"
#include "plus/tests/plus_test_util.hpp"

namespace velmo_plus::session {
namespace {

namespace crypto = velmo_core::crypto;
namespace files = velmo_platform::files;
namespace fs = std::filesystem;
using Kind = OpenOutcome::Kind;
using test::TempDir;

using test::now;

// The keys of a folder store, made again from their definition.
Key32 store_key_of(const KeyPair& device) {
    // The key is made in two steps: a 32-byte root from the device's private key, then a subkey
    // bound to its public key. Doing it here apart from the store means that a changed derivation
    // makes these tests miss the store's files.
    auto root = crypto::hkdf_sha256(crypto::as_bytes(labels::kStoreRootSalt), device.private_key,
                                    crypto::as_bytes(labels::kStoreRootInfo), 32);
    Key32 r{};
    std::copy_n(root->begin(), 32, r.begin());
    return derive_subkey(r, labels::kStoreKey, device.public_key);
}

fs::path chat_path(const fs::path& dir, const KeyPair& device, const Key32& peer) {
    // The name depends on the store key as well as the peer, so one peer has different file names
    // under two device keys.
    return dir / (chat_stem(store_key_of(device), peer) + ".chat");
}

void write_sealed_chat(const fs::path& dir, const KeyPair& device, const Key32& peer, std::string_view json) {
    // This goes around the store, so a test can plant a file that opens with the right key but
    // holds any text it likes. The file key is bound to the peer, and the associated data to both
    // public keys.
    const Key32 file_key = derive_subkey(store_key_of(device), labels::kFileKey, peer);
    auto sealed = seal_at_rest(file_key, chat_file_ad(device.public_key, peer), crypto::as_bytes(json));
    // A failed ASSERT leaves this helper and not the test that called it; the test runs on with
    // the failure recorded.
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(write_atomic(chat_path(dir, device, peer), *sealed).ok());
}

// A file that cannot be read gives an empty string, so callers that compare contents see a
// difference and not an exception.
std::string read(const fs::path& p) { return files::read_file(p).value_or(""); }

unsigned mode_of(const fs::path& p) {
    std::error_code ec;
    // The mask keeps the set-id and sticky bits along with the nine access bits, so a comparison
    // with 0700 or 0600 fails on those as well.
    return static_cast<unsigned>(fs::status(p, ec).permissions() & fs::perms::all);
}

// Runs one store operation and tells what the step saw and left.
struct Seen {
    // Taken before the step changes the Chat, so it tells whether the store found a readable
    // earlier state.
    bool was_empty = false;
    std::size_t json_length = 0;
    bool saved = false;
};
// Each call raises max_gen by one, so a saved Chat differs from an empty one. A second touch that
// still reports was_empty therefore means that the file was not read back.
Seen touch(SessionStore& store, const Key32& peer, int64_t now = 1000) {
    Seen s;
    s.saved = store.with_chat(peer, now, [&](Chat& chat, const KeyPair&, const Key32&) {
        s.was_empty = chat == Chat();
        chat.max_gen += 1;
        // Measured after the change, because this is the form that gets saved and whose length is
        // compared with the file's.
        s.json_length = chat.to_json().size();
    });
    return s;
}

// The members are made in the order written: the store needs dir and device to exist first. They
// go in reverse order, so the store handle is released before the folder's owner.
struct Fixture : ::testing::Test {
    TempDir dir;
    KeyPair device = test::new_keys();
    KeyPair peer = test::new_keys();
    std::shared_ptr<SessionStore> store = *SessionStore::open(dir.path / "sessions", device);
    fs::path folder = dir.path / "sessions";
    // The hook is set through a free function and outlives the test's own objects. Left in place
    // after a failed ASSERT, it would break the saves of later tests.
    void TearDown() override { files::set_rename_hook(nullptr); }
};

using SessionStoreFiles = Fixture;

TEST_F(SessionStoreFiles, APeerNeverSeenGetsALockAndASealedFile) {
    const Seen s = touch(*store, peer.public_key);
    EXPECT_TRUE(s.was_empty);
    EXPECT_TRUE(s.saved);
    const std::string stem = chat_stem(store_key_of(device), peer.public_key);
    ASSERT_EQ(stem.size(), 32u);
    EXPECT_EQ(stem.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fs::file_size(folder / (stem + ".lock")), 0u);
    const std::string sealed = read(folder / (stem + ".chat"));
    // Sealing adds 41 bytes whatever the text. The Chat saved here, empty but for max_gen 1, is
    // 129 characters of JSON and so a file of 170 bytes.
    EXPECT_EQ(sealed.size(), s.json_length + 41);
    EXPECT_EQ(static_cast<uint8_t>(sealed[0]), 0x01);
    EXPECT_FALSE(touch(*store, peer.public_key).was_empty) << "the next operation reads it back";
}

TEST_F(SessionStoreFiles, SecretsAtRestAreOwnerOnly) {
    VELMOD_LINUX_ONLY("Unix permission bits");
    (void)touch(*store, peer.public_key);
    EXPECT_EQ(mode_of(folder), 0700u);
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
        ++n;
    }
    // The two are the lock and the sealed Chat. The count keeps the loop from passing on an empty
    // folder and shows that a save leaves no temporary file behind.
    EXPECT_EQ(n, 2);
}

TEST_F(SessionStoreFiles, EverySaveHasAFreshNonce) {
    (void)touch(*store, peer.public_key);
    const std::string first = read(chat_path(folder, device, peer.public_key));
    // The step changes nothing, yet the store must seal and write again. With the same JSON
    // underneath, equal sizes and different bytes can come only from the sealing.
    store->with_chat(peer.public_key, 1000, [](Chat&, const KeyPair&, const Key32&) {});
    const std::string second = read(chat_path(folder, device, peer.public_key));
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(first, second);
}

TEST_F(SessionStoreFiles, ADamagedOrForeignFileReadsAsAnEmptyChat) {
    const fs::path path = chat_path(folder, device, peer.public_key);
    (void)touch(*store, peer.public_key);
    const std::string good = read(path);
    // The same peer's file from a store of another device key.
    TempDir other_dir;
    KeyPair other_device = test::new_keys();
    auto other = *SessionStore::open(other_dir.path, other_device);
    (void)touch(*other, peer.public_key);
    const std::string foreign = read(chat_path(other_dir.path, other_device, peer.public_key));
    EXPECT_NE(chat_stem(store_key_of(device), peer.public_key), chat_stem(store_key_of(other_device), peer.public_key));

    std::vector<std::pair<std::string, std::string>> cases;
    // The places lie near the start, further in and at the very end; byte 0 is left to the version
    // case below. Flipping one bit keeps the length, so the refusal cannot come from the size.
    for (size_t at : {size_t{0} + 1, size_t{10}, size_t{30}, good.size() - 1}) {
        std::string b = good;
        b[at] ^= 0x20;
        cases.push_back({"byte " + std::to_string(at), b});
    }
    std::string v2 = good;
    v2[0] = 0x02;
    cases.push_back({"version 2", v2});
    // Forty bytes are one fewer than sealing adds to an empty text, so no valid file can be this
    // short.
    cases.push_back({"cut to 40", good.substr(0, 40)});
    cases.push_back({"cut by one", good.substr(0, good.size() - 1)});
    cases.push_back({"another device's", foreign});
    for (const auto& [why, bytes] : cases) {
        // atomic_write returns an error code, so false means that the bytes were written.
        ASSERT_FALSE(files::atomic_write(path, bytes));
        // This touch finds nothing readable and saves a new Chat over the bad file, which the
        // second touch then reads. Each round plants its own bytes again.
        const Seen s = touch(*store, peer.public_key);
        EXPECT_TRUE(s.was_empty) << why;
        EXPECT_TRUE(s.saved) << why;
        EXPECT_FALSE(touch(*store, peer.public_key).was_empty) << why << ": the file was replaced";
    }
}

TEST_F(SessionStoreFiles, AFileThatOpensButDoesNotReadIsAbsent) {
    Chat c;
    c.max_gen = 5;
    c.sessions.emplace_back();
    std::string json = c.to_json();
    const auto rk = json.find("\"rk\":");
    // The count runs from the key to its closing bracket and, through the + 2, takes in the comma
    // behind it. With the key at 100 and the bracket at 169, 71 characters go, the last at 170.
    // What remains is valid JSON that lacks one required key.
    json.erase(rk, json.find(']', rk) - rk + 2);
    // Checked first so that the empty Chat below can be put down to the reader's refusal and not
    // to a text that was good after all.
    ASSERT_FALSE(Chat::from_json(json).ok());
    write_sealed_chat(folder, device, peer.public_key, json);
    EXPECT_TRUE(touch(*store, peer.public_key).was_empty);
    write_sealed_chat(folder, device, peer.public_key, c.to_json());
    EXPECT_FALSE(touch(*store, peer.public_key).was_empty) << "the same written whole reads";
}

TEST_F(SessionStoreFiles, AnOversizedFileIsNotRead) {
    // A valid sealed Chat just over the read limit (a long list of dead ids).
    Chat big;
    Id16 id{};
    std::string json;
    // The text that ends the loop is the one that gets written. An id of sixteen zeros takes 33
    // characters and a comma, so a round adds about 680,000, which keeps the number of conversions
    // low.
    while ((json = big.to_json()).size() <= kMaxChatFile) {
        for (int i = 0; i < 20000; ++i) big.dead.push_back(id);
    }
    write_sealed_chat(folder, device, peer.public_key, json);
    ASSERT_GT(fs::file_size(chat_path(folder, device, peer.public_key)), kMaxChatFile);
    EXPECT_TRUE(touch(*store, peer.public_key).was_empty);
    // Under the limit it reads (and the prune step keeps its last 512 ids).
    big.dead.resize(1000);
    write_sealed_chat(folder, device, peer.public_key, big.to_json());
    std::size_t dead = 0;
    // The count is taken inside the step, so the list of 1000 has already been cut when the step
    // runs, and not merely when the Chat is saved.
    store->with_chat(peer.public_key, 0, [&](Chat& c, const KeyPair&, const Key32&) { dead = c.dead.size(); });
    EXPECT_EQ(dead, kMaxDead);
}

TEST_F(SessionStoreFiles, ALockLeftBehindBlocksNothing) {
    const std::string stem = chat_stem(store_key_of(device), peer.public_key);
    // The stream closes at the end of the statement, leaving an empty file that nobody holds
    // locked. Its presence alone must not count as a lock.
    std::ofstream(folder / (stem + ".lock")) << "";
    EXPECT_TRUE(touch(*store, peer.public_key).saved);
}

TEST_F(SessionStoreFiles, TwoHandlesOnOneFolderSeeEachOthersChanges) {
    auto second = *SessionStore::open(folder, device);
    auto sealed = store->seal_chat(peer.public_key, "", "one");
    ASSERT_TRUE(sealed);
    auto again = second->seal_chat(peer.public_key, "", "two");
    ASSERT_TRUE(again);
    // Both come from one session, numbers 0 and 1.
    EXPECT_TRUE(std::equal(sealed->begin() + 2, sealed->begin() + 18, again->begin() + 2));
    // A handle that kept its own copy of the Chat would not know of the first message and would
    // give this one number 0 again.
    EXPECT_EQ((*again)[61], 1);
}

TEST_F(SessionStoreFiles, AFailedSaveHandsOutNothing) {
    // The peer's store lives in memory, so the failing renames below affect one side only.
    auto other = SessionStore::in_memory(peer);
    auto first = store->seal_chat(peer.public_key, "", "first");
    ASSERT_TRUE(first);
    ASSERT_EQ(other->open_message(device.public_key, *first, now()).kind, Kind::Opened);
    auto reply = other->seal_chat(device.public_key, "", "reply");
    ASSERT_TRUE(reply);
    // Taken after the last good save, so that it can be compared with the file once the three
    // failed operations are over.
    const std::string before = read(chat_path(folder, device, peer.public_key));

    // Failing the rename stops a save at its last step, when the new contents are ready but have
    // not yet replaced the old file.
    files::set_rename_hook([](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::no_space_on_device); });
    EXPECT_FALSE(store->seal_chat(peer.public_key, "", "lost"));
    EXPECT_FALSE(store->seal_control(peer.public_key, now()));
    // The message opens, but its state cannot be kept: refused, so it cannot open twice.
    EXPECT_EQ(store->open_message(peer.public_key, *reply, now()).kind, Kind::Unopenable);
    EXPECT_EQ(read(chat_path(folder, device, peer.public_key)), before);
    files::set_rename_hook(nullptr);

    // The same reply opens now because the failed attempt left the old state in force. This time
    // the state is saved, so the next attempt finds the message already used.
    auto opened = store->open_message(peer.public_key, *reply, now());
    ASSERT_EQ(opened.kind, Kind::Opened);
    EXPECT_EQ(store->open_message(peer.public_key, *reply, now()).kind, Kind::Unopenable) << "opened once only";
}

TEST_F(SessionStoreFiles, MalformedInputTouchesNoFile) {
    Bytes m(78, 0);
    m[0] = 0xD1;
    // One input is a byte short of 78; the others have the right length but a wrong first byte or
    // the flag value 8. Each is wrong in one way.
    const struct {
        std::size_t size;
        uint8_t magic, flags;
    } cases[] = {{77, 0xD1, 0}, {78, 0xD2, 0}, {78, 0xD1, 8}};
    for (const auto& c : cases) {
        Bytes x(c.size, 0);
        x[0] = c.magic;
        x[1] = c.flags;
        EXPECT_EQ(store->open_message(peer.public_key, x, now()).kind, Kind::Malformed);
    }
    // Not even a lock file may appear, so the form of the message must be checked before the
    // peer's files are touched.
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(SessionStoreMemory, SessionsLiveOnlyForTheRun) {
    KeyPair a = test::new_keys(), b = test::new_keys();
    auto sa = SessionStore::in_memory(a);
    auto sb = SessionStore::in_memory(b);
    auto m1 = sa->seal_chat(b.public_key, "", "one");
    auto m2 = sa->seal_chat(b.public_key, "", "two");
    ASSERT_TRUE(m1 && m2);
    EXPECT_TRUE(std::equal(m1->begin() + 2, m1->begin() + 18, m2->begin() + 2)) << "one session between calls";
    // The later message is opened first, and the earlier one must still open after it: messages
    // may arrive out of order.
    EXPECT_EQ(sb->open_message(a.public_key, *m2, now()).kind, Kind::Opened);
    EXPECT_EQ(sb->open_message(a.public_key, *m1, now()).kind, Kind::Opened);
    // A new run starts from an empty Chat.
    auto restarted = SessionStore::in_memory(b);
    bool empty = false;
    restarted->with_chat(a.public_key, now(), [&](Chat& c, const KeyPair&, const Key32&) { empty = c == Chat(); });
    EXPECT_TRUE(empty);
}

TEST(SealedMessages, EnvelopePadding) {
    EXPECT_EQ(padded_length(0), 256u);
    EXPECT_EQ(padded_length(255), 256u);
    EXPECT_EQ(padded_length(256), 256u);
    EXPECT_EQ(padded_length(257), 512u);
    EXPECT_EQ(padded_length(1024), 1024u);
    // Lengths go up to a power of two, with 256 as the least. This case tells that from rounding
    // to a multiple of 256, which would give 1280.
    EXPECT_EQ(padded_length(1025), 2048u);
}

TEST(SealedMessages, TextsComeBackUnchangedAndChatMessagesArePadded) {
    KeyPair a = test::new_keys(), b = test::new_keys();
    auto sa = SessionStore::in_memory(a);
    auto sb = SessionStore::in_memory(b);
    // The samples cover plain text, characters that JSON must escape together with some beyond
    // ASCII, and a text long enough to need 512 bytes of padded envelope.
    for (std::string text : {std::string("plain"), std::string("quote \" back \\ line\nend \x01 ünï"),
                             std::string(300, 'x')}) {
        auto m = sa->seal_chat(b.public_key, "+44 7700 900123", text);
        ASSERT_TRUE(m);
        // 334 is the 78 bytes of a message without a body plus the smallest padded envelope, 256.
        EXPECT_GE(m->size(), 334u);
        auto out = sb->open_message(a.public_key, *m, now());
        ASSERT_EQ(out.kind, Kind::Opened);
        const std::string plain(out.plaintext->begin(), out.plaintext->end());
        // The padding is spaces after the JSON. The envelope ends in a brace, so the last
        // character that is not a space marks its true length, and spaces within the text do not
        // matter.
        EXPECT_EQ(plain.size(), padded_length(plain.find_last_not_of(' ') + 1));
        auto env = Envelope::from_json(plain);
        ASSERT_TRUE(env.ok()) << env.error().message;
        EXPECT_EQ(env->text, text);
        EXPECT_EQ(env->from_number, "+44 7700 900123");
        // seal_chat is given no time and stamps the message itself. The bound also shows the unit:
        // a clock in seconds would stay far below it.
        EXPECT_GT(env->ts, 1'600'000'000'000);
    }
    auto control = sa->seal_control(b.public_key, 0);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->size(), 78u);
    auto out = sb->open_message(a.public_key, *control, now());
    EXPECT_EQ(out.kind, Kind::Opened);
    // A control message gives no plaintext at all, which callers can tell from a text that is
    // empty.
    EXPECT_FALSE(out.plaintext);
}

TEST(SealedMessages, EnvelopeReaderTakesObjectsAndArrays) {
    // In array form the values are taken by position: text, ts, from_number. The blanks behind it
    // stand for the padding of a real message.
    EXPECT_EQ(Envelope::from_json("[\"hi\",5,\"n\"]   ")->text, "hi");
    // In object form the order is free and the unknown x is passed over, but the next line shows
    // that a missing from_number is refused.
    EXPECT_EQ(Envelope::from_json("{\"from_number\":\"\",\"x\":1,\"ts\":-1,\"text\":\"t\"}")->ts, -1);
    EXPECT_FALSE(Envelope::from_json("{\"text\":\"t\",\"ts\":1}").ok());
    EXPECT_FALSE(Envelope::from_json("{\"text\":\"t\",\"ts\":1,\"from_number\":\"\"} x").ok());
    EXPECT_EQ((Envelope{"a\"b", 7, "n"}.to_json()), "{\"text\":\"a\\\"b\",\"ts\":7,\"from_number\":\"n\"}");
}

TEST(SealedMessages, AnotherPeersKeyNeverOpens) {
    KeyPair a = test::new_keys(), b = test::new_keys(), c = test::new_keys();
    auto sa = SessionStore::in_memory(a);
    auto sb = SessionStore::in_memory(b);
    auto m = sa->seal_chat(b.public_key, "", "for b from a");
    auto out = sb->open_message(c.public_key, *m, now());
    // Which refusal comes back is left open; the test rules out only that the message opens under
    // the wrong sender's key.
    EXPECT_NE(out.kind, Kind::Opened);
}

TEST(SealedMessages, AReplyIsAskedForOncePerMinute) {
    KeyPair a = test::new_keys(), b = test::new_keys();
    auto sa = SessionStore::in_memory(a);
    auto sb = SessionStore::in_memory(b);
    auto first = sa->seal_chat(b.public_key, "", "1");
    ASSERT_EQ(sb->open_message(a.public_key, *first, now()).kind, Kind::Opened);
    // The round trip comes before the restart, so the two messages below belong to a session that
    // both sides had in use and b alone has lost.
    ASSERT_EQ(sa->open_message(b.public_key, *sb->seal_chat(a.public_key, "", "r"), now()).kind, Kind::Opened);
    auto lost = SessionStore::in_memory(b);  // b restarted with no state
    auto m1 = sa->seal_chat(b.public_key, "", "2");
    auto m2 = sa->seal_chat(b.public_key, "", "3");
    const int64_t t = now();
    auto o1 = lost->open_message(a.public_key, *m1, t);
    // The times are passed in, so nothing waits. This one is a millisecond short of a minute after
    // the first, and the request made then still holds back another.
    auto o2 = lost->open_message(a.public_key, *m2, t + 59'999);
    EXPECT_EQ(o1.kind, Kind::UnknownSession);
    EXPECT_TRUE(o1.reply_due);
    EXPECT_FALSE(o2.reply_due);
}

}  // namespace
}  // namespace velmo_plus::session
