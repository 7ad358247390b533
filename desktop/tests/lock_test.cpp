// The identity key files, the seal, the recovery code, the sealing of the files and
// the unlock with its back-off.
#include "desktop/lock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "desktop/daemon.hpp"
#include "desktop/tests/temp_folder.hpp"
#include "platform/files.hpp"
#include "sync/shared.hpp"

namespace lock = velmo_desktop::lock;
namespace files = velmo_platform::files;
using lock::KeyPair;

namespace {

// Both keys are counting bytes, 0x01 to 0x20 and 0x65 to 0x84, so each is 64 hex digits for 32
// bytes. The seals in kGoldenLock were made over exactly this pair, so changing a digit here means
// new seals there too.
const std::string kSecretHex = "010b05c198d5c544791ab0ea7e5a1cd9e071e2367a4fc559770c6735369a3392";
const std::string kPublicHex = "65666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384";

// Made outside this program: the two keys above sealed under the passphrase "correct
// horse battery staple" and the recovery code 0123-4567-89ab-cdef-0123-4567, with
// Argon2id and ChaCha20-Poly1305 of independent implementations.
const std::string kGoldenLock =
    "velmod-lock-1 " + kPublicHex +
    " 009e604a6e419cd6a010ed980eea3d8a a0a1a2a3a4a5a6a7a8a9aaab "
    "c18515a5561751f5b071baabd521ade8d927a5b4b2c961bdd94ada66b1df173e3b3c4a8274b765aea516a05cca9bdea6 "
    "101112131415161718191a1b1c1d1e1f b0b1b2b3b4b5b6b7b8b9babb "
    "ff462bc37af85854e033e27c2b7703bafec6c05deb69d37b4757a9b9d6c7f5838c868bbf495c57ce3892d15050a15166\n";

// The parsed keys are dereferenced unchecked, which holds as long as both constants stay 64 valid
// hex digits. The private key comes first in KeyPair.
KeyPair golden_pair() {
    return KeyPair{*velmo_sync::parse_key_hex(kSecretHex), *velmo_sync::parse_key_hex(kPublicHex)};
}

// Changes ASCII letters alone; digits, spaces and dashes pass through. A whole lock line therefore
// gets its tag capitalized too, which the parser refuses, so a caller that wants an accepted line
// has to put the tag back.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Folds a result into one string, so success and the different refusals can be compared with the
// same EXPECT_EQ.
std::string message(const velmo_core::Result<KeyPair>& r) { return r.ok() ? "ok" : r.error().message; }

class LockFiles : public velmo_test::TempFolderTest {
protected:
    // The hooks are process-wide and some hold references to locals of a test body. They are
    // cleared here because TearDown also runs after a fatal assertion has left the body early; a
    // hook left behind would be called by the next test with dangling references.
    void TearDown() override {
        files::set_rename_hook(nullptr);
        files::set_remove_hook(nullptr);
        TempFolderTest::TearDown();
    }
};

}  // namespace

// An empty text decodes to an empty vector, which is a success and differs from nullopt. One bad
// character, an odd length or a leading blank refuses the whole text; nothing is decoded in part.
TEST(LockText, DecodeHex) {
    struct Case {
        std::string in;
        std::optional<std::vector<uint8_t>> out;
    } cases[] = {
        {"", std::vector<uint8_t>{}},
        {"0aFf", std::vector<uint8_t>{0x0a, 0xff}},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"zz", std::nullopt},
        {" 0a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lock::decode_hex(c.in), c.out) << c.in;
}

TEST(LockText, NormalizeRecoveryCode) {
    // A code may be typed with dashes, blanks, line breaks or capitals and still gives the same 24
    // lowercase digits. The second input also has a non-ASCII letter and an underscore, which are
    // dropped like the separators.
    EXPECT_EQ(lock::normalize_recovery_code("0123-4567-89AB-cdef-0123-4567"), "0123456789abcdef01234567");
    EXPECT_EQ(lock::normalize_recovery_code(" 0123 4567\n89ab\tCDEF é0123_4567 "), "0123456789abcdef01234567");
}

// Accepted and damaged `identity.key` texts.
TEST(LockFile, KeyFileTable) {
    const std::string line = "velmod-key-1 " + kSecretHex + " " + kPublicHex;
    // Three words in any layout: runs of blanks, tabs and newlines separate them, the final
    // newline is optional, and the hex digits may be in either case.
    const std::string good[] = {
        line + "\n",
        line,
        "velmod-key-1\t" + kSecretHex + "   " + kPublicHex + "\n",
        "\n\nvelmod-key-1 " + kSecretHex + "\n\n" + kPublicHex + "\n\n",
        "velmod-key-1 " + upper(kSecretHex) + " " + upper(kPublicHex) + "\r\n",
    };
    for (const auto& text : good) {
        auto pair = lock::parse_key_file(text);
        ASSERT_TRUE(pair) << text;
        EXPECT_EQ(pair->private_key, golden_pair().private_key);
        EXPECT_EQ(pair->public_key, golden_pair().public_key);
    }
    // In order: a fourth word, a private key of 63 digits, a tag in capitals, another tag number,
    // a public key ending in two characters that are not hex, a missing public key, and an empty
    // file. Unlike the hex digits, the tag must match in case.
    const std::string damaged[] = {
        line + " extra\n",
        "velmod-key-1 " + kSecretHex.substr(1) + " " + kPublicHex + "\n",
        "VELMOD-KEY-1 " + kSecretHex + " " + kPublicHex + "\n",
        "velmod-key-2 " + kSecretHex + " " + kPublicHex + "\n",
        "velmod-key-1 " + kSecretHex + " " + kPublicHex.substr(0, 62) + "zz\n",
        "velmod-key-1 " + kSecretHex + "\n",
        "",
    };
    for (const auto& text : damaged) EXPECT_FALSE(lock::parse_key_file(text)) << text;
}

// Accepted and damaged `identity.lock` texts (the seals are looked at only when opened).
TEST(LockFile, LockFileTable) {
    auto record = lock::parse_lock_file(kGoldenLock);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->public_key, golden_pair().public_key);
    // Seal fields stay hex text in the record, in the order salt, nonce, sealed key. The
    // passphrase seal comes from words 2 to 4 of the line and the recovery seal from words 5 to 7,
    // counted from 0.
    EXPECT_EQ(record->passphrase_seal[0], "009e604a6e419cd6a010ed980eea3d8a");
    EXPECT_EQ(record->recovery_seal[1], "b0b1b2b3b4b5b6b7b8b9babb");

    // The words are views into kGoldenLock, which lives as long as the program, so the copies of
    // this vector below stay valid.
    auto fields = velmo_core::text::words(kGoldenLock);
    // Leaves a blank after the last word, so the accepted texts below also show that a trailing
    // blank does no harm.
    auto join = [](std::vector<std::string_view> parts) {
        std::string out;
        for (auto p : parts) out += std::string(p) + " ";
        return out;
    };
    // Gives the golden line with word i replaced. The replacement may be a view of a temporary
    // string, because join copies it before the full expression ends.
    auto with = [&](std::size_t i, std::string_view v) {
        auto f = fields;
        f[i] = v;
        return join(f);
    };
    // Capital hex digits are accepted. The first 13 characters are the tag, which upper() changed
    // as well and which must be exact.
    EXPECT_TRUE(lock::parse_lock_file(upper(join(fields)).replace(0, 13, "velmod-lock-1")));
    EXPECT_TRUE(lock::parse_lock_file(join(fields) + "\n\n"));
    auto seven = fields;
    seven.pop_back();
    auto nine = fields;
    nine.push_back("00");
    // The line must have exactly eight words, the exact tag, and a public key of 64 hex digits:
    // the last three texts have 62 digits, 66 digits, and 64 characters starting with an x.
    const std::string damaged[] = {
        join(seven), join(nine), with(0, "velmod-lock-2"), with(0, "VELMOD-LOCK-1"),
        with(1, kPublicHex.substr(2)), with(1, kPublicHex + "00"), with(1, "x" + kPublicHex.substr(1)),
    };
    for (const auto& text : damaged) EXPECT_FALSE(lock::parse_lock_file(text)) << text;
}

// The key derivation of the seal, against a value from an independent implementation.
TEST(LockSeal, Argon2idKnownAnswer) {
    // The bytes 0 to 15 are the salt of the passphrase seal in kGoldenLock, and the passphrase is
    // the same too. If this test passes and the golden file does not open, the trouble lies after
    // the key derivation.
    std::vector<uint8_t> salt(16);
    for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(i);
    auto key = velmo_core::crypto::argon2id(velmo_core::crypto::as_bytes("correct horse battery staple"), salt,
                                            lock::kSealKdf, 32);
    ASSERT_TRUE(key);
    EXPECT_EQ(velmo_sync::to_hex(*key), "0d1a3c6523c8f06e4e0af9c515aa5b5448cfebd6838f2d52c3d8b6ef8ddc3c2e");
}

TEST(LockSeal, GoldenFileOpensWithPassphraseAndRecoveryCode) {
    auto record = lock::parse_lock_file(kGoldenLock);
    ASSERT_TRUE(record);
    const auto& p = record->passphrase_seal;
    auto pair = lock::open_sealed(p[0], p[1], p[2], record->public_key, "correct horse battery staple");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->private_key, golden_pair().private_key);
    EXPECT_EQ(pair->public_key, golden_pair().public_key);

    const auto& r = record->recovery_seal;
    // The recovery seal was made over the bare lowercase digits, so a typed code must be
    // normalized before it is tried.
    pair = lock::open_sealed(r[0], r[1], r[2], record->public_key,
                             lock::normalize_recovery_code("0123 4567 89AB CDEF 0123 4567"));
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->private_key, golden_pair().private_key);

    // Another public key as associated data does not open the seal.
    auto other = record->public_key;
    // Flips one bit, 0x65 to 0x64. The passphrase is right and the seal untouched, so the refusal
    // can come only from the public key being bound to the seal.
    other[0] ^= 1;
    EXPECT_FALSE(lock::open_sealed(p[0], p[1], p[2], other, "correct horse battery staple"));
    // Fields of the wrong length fail before any derivation.
    EXPECT_FALSE(lock::open_sealed(p[0].substr(2), p[1], p[2], record->public_key, "x"));
    // The nonce grows from 12 bytes to 13.
    EXPECT_FALSE(lock::open_sealed(p[0], p[1] + "00", p[2], record->public_key, "x"));
    // 30 digits are 15 bytes, one less than the 16-byte Poly1305 tag alone; a whole sealed key is
    // 48 bytes, 32 of key and 16 of tag.
    EXPECT_FALSE(lock::open_sealed(p[0], p[1], p[2].substr(0, 30), record->public_key, "x"));
}

TEST(LockSeal, SetPassphraseMakesTwoFreshSeals) {
    const KeyPair pair = golden_pair();
    // Five accented letters are more than six bytes but fewer than six characters.
    EXPECT_FALSE(lock::set_passphrase(pair, "\u00e9\u00e9\u00e9\u00e9\u00e9"));
    auto sealed = lock::set_passphrase(pair, " \u00e9t\u00e9 !");  // six characters, leading space
    ASSERT_TRUE(sealed);

    EXPECT_EQ(sealed->line.back(), '\n');
    // The first newline is also the last character, so the record is a single line.
    EXPECT_EQ(sealed->line.find('\n'), sealed->line.size() - 1);
    auto fields = velmo_core::text::words(sealed->line);
    ASSERT_EQ(fields.size(), 8u);
    // Hex digits per word: the 13-character tag, a public key of 32 bytes, then twice a salt of 16
    // bytes, a nonce of 12 and a sealed key of 48.
    const std::size_t lengths[] = {13, 64, 32, 24, 96, 32, 24, 96};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(fields[i].size(), lengths[i]) << i;
    EXPECT_EQ(fields[0], "velmod-lock-1");
    EXPECT_EQ(fields[1], kPublicHex);
    // Each seal has its own salt and nonce, so the two share no randomness although they hold the
    // same private key.
    EXPECT_NE(fields[2], fields[5]);
    EXPECT_NE(fields[3], fields[6]);
    // Starts after the 13-character tag and its blank, since the tag has letters outside a to f.
    // The rest is written in lowercase hex.
    for (char c : sealed->line.substr(14)) EXPECT_TRUE(c == ' ' || c == '\n' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));

    // 24 digits in six groups of four with five dashes make 29 characters; the dashes stand at 4,
    // 9, 14, 19 and 24.
    ASSERT_EQ(sealed->recovery.size(), 29u);
    for (std::size_t i = 4; i < 29; i += 5) EXPECT_EQ(sealed->recovery[i], '-');

    auto record = lock::parse_lock_file(sealed->line);
    ASSERT_TRUE(record);
    const auto& p = record->passphrase_seal;
    EXPECT_TRUE(lock::open_sealed(p[0], p[1], p[2], record->public_key, " \u00e9t\u00e9 !"));
    EXPECT_FALSE(lock::open_sealed(p[0], p[1], p[2], record->public_key, "\u00e9t\u00e9 !"));  // the space counts
    const auto& r = record->recovery_seal;
    // The code is shown in lowercase with dashes; typed back in capitals it still opens the seal
    // once normalized.
    auto opened = lock::open_sealed(r[0], r[1], r[2], record->public_key,
                                    lock::normalize_recovery_code(upper(sealed->recovery)));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->private_key, pair.private_key);
}

// identity.lock is in place, synced, before identity.key goes.
TEST_F(LockFiles, SealWritesLockDurablyBeforeRemovingKey) {
    // A false result means success here: the function returns an error, empty when the file was
    // written.
    ASSERT_FALSE(lock::write_key_file(dir(), golden_pair()));
    std::vector<std::string> steps;
    // A hook takes the place of the real operation, so it has to do the rename itself and return
    // an empty error code. The target's name is recorded, not the source's.
    files::set_rename_hook([&](const std::filesystem::path& from, const std::filesystem::path& to) {
        steps.push_back("rename " + to.filename().string());
        std::filesystem::rename(from, to);
        return std::error_code();
    });
    files::set_remove_hook([&](const std::filesystem::path& path) {
        steps.push_back("remove " + path.filename().string());
        std::filesystem::remove(path);
        return std::error_code();
    });
    auto recovery = lock::seal_files(dir(), golden_pair(), "a good passphrase");
    ASSERT_TRUE(recovery.ok()) << recovery.error().message;
    // The exact list fixes the order: a stop between the two steps leaves both files, never
    // neither.
    EXPECT_EQ(steps, (std::vector<std::string>{"rename identity.lock", "remove identity.key"}));
    EXPECT_FALSE(has("identity.key"));
    expect_mode("identity.lock", 0600u);

    // The daemon starts sealed, and the recovery code opens the new file.
    lock::TryBackoff tries;
    // The step's result holds an optional key, empty here because identity.lock is there and
    // identity.key is not.
    EXPECT_FALSE(velmo_desktop::daemon::identity_key_step(dir())->has_value());
    // Passphrase and recovery code go in through the same argument. The capitals show that the
    // code is normalized on the way.
    auto pair = lock::open_lock_file(tries, dir(), upper(*recovery), 1000);
    ASSERT_TRUE(pair.ok()) << pair.error().message;
    EXPECT_EQ(pair->private_key, golden_pair().private_key);
}

TEST_F(LockFiles, SealFailuresLeaveOneUsableFile) {
    ASSERT_FALSE(lock::write_key_file(dir(), golden_pair()));
    const std::string key_text = get("identity.key");

    // The lock file cannot be put in place: the clear key stays.
    files::set_rename_hook([](const std::filesystem::path&, const std::filesystem::path&) {
        // Returns the error without renaming, as on a full disk.
        return std::make_error_code(std::errc::no_space_on_device);
    });
    auto r = lock::seal_files(dir(), golden_pair(), "a good passphrase");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, std::make_error_code(std::errc::no_space_on_device).message());
    EXPECT_EQ(get("identity.key"), key_text);
    EXPECT_FALSE(has("identity.lock"));
    files::set_rename_hook(nullptr);

    // The clear key cannot be removed: the lock file is taken back.
    files::set_remove_hook([](const std::filesystem::path& path) {
        // Refuses identity.key alone. Other removals must really happen, because taking back
        // identity.lock is a removal too and would fail with a hook that refuses everything.
        if (path.filename() == "identity.key") return std::make_error_code(std::errc::permission_denied);
        std::filesystem::remove(path);
        return std::error_code();
    });
    r = lock::seal_files(dir(), golden_pair(), "a good passphrase");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "could not remove the unprotected key: " +
                                     std::make_error_code(std::errc::permission_denied).message());
    EXPECT_EQ(get("identity.key"), key_text);
    EXPECT_FALSE(has("identity.lock"));

    // Five characters are one below the shortest passphrase accepted.
    EXPECT_EQ(lock::seal_files(dir(), golden_pair(), "short").error().message, "could not seal the key");
}

TEST(LockTries, BackoffRules) {
    // Milliseconds after 1, 2, 3... failures in a row: two are free, the third costs 1000, and the
    // wait doubles from there. The ninth would be 64000 and is held at 60000.
    const int64_t unlock[] = {0, 0, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
    // The same rule in seconds, from 30 up to an hour: the tenth failure would give 3840 and is
    // held at 3600. The check multiplies by 1000, as wait_after answers in milliseconds.
    const int64_t pin[] = {0, 0, 30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
    for (uint32_t i = 0; i < std::size(unlock); ++i) EXPECT_EQ(lock::kUnlockBackoff.wait_after(i + 1), unlock[i]) << i;
    for (uint32_t i = 0; i < std::size(pin); ++i) EXPECT_EQ(lock::kPinBackoff.wait_after(i + 1), pin[i] * 1000) << i;
    // The largest count must still give the cap; a doubling carried out that many times would
    // overflow.
    EXPECT_EQ(lock::kUnlockBackoff.wait_after(UINT32_MAX), 60000);
    // Whole seconds rounded down, but at least 1, so a wait of one millisecond never reads as 0
    // seconds.
    EXPECT_EQ(lock::wait_text(1999), "Too many tries. Wait 1 seconds.");
    EXPECT_EQ(lock::wait_text(2500), "Too many tries. Wait 2 seconds.");
    EXPECT_EQ(lock::wait_text(1), "Too many tries. Wait 1 seconds.");
}

// The waits after wrong answers in a row, on an injected clock. A damaged lock file
// counts like a wrong answer, which keeps this free of key derivations.
TEST_F(LockFiles, UnlockBackoffSequence) {
    const std::string kWait = "Too many tries. Wait ";
    put("identity.lock", "velmod-lock-1 damaged\n");
    lock::TryBackoff tries;
    int64_t now = 1'000'000;
    EXPECT_EQ(message(lock::open_lock_file(tries, dir(), "x", now)), lock::kNotRight);
    EXPECT_EQ(message(lock::open_lock_file(tries, dir(), "x", now)), lock::kNotRight);
    EXPECT_EQ(message(lock::open_lock_file(tries, dir(), "x", now)), lock::kNotRight);  // 3rd: 1 s
    // One millisecond into the wait, 999 are left, which the text shows as 1 second.
    EXPECT_EQ(message(lock::open_lock_file(tries, dir(), "x", now + 1)), kWait + "1 seconds.");
    const int64_t waits[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
    int64_t wait = 1000;
    for (int64_t next : waits) {
        // Moves the clock to exactly the end of the wait, where a try is allowed again. In the
        // first pass now becomes 1001000, the fourth failure is counted, and retry_at is 1003000.
        now += wait;
        EXPECT_EQ(message(lock::open_lock_file(tries, dir(), "x", now)), lock::kNotRight);
        EXPECT_EQ(tries.retry_at, now + next);
        wait = next;
    }
    // Three failures before the loop and seven in it.
    EXPECT_EQ(tries.failures, 10u);
    EXPECT_EQ(message(lock::open_lock_file(tries, dir(), "x", now + 500)), kWait + "59 seconds.");
    EXPECT_EQ(message(lock::open_lock_file(tries, dir(), "x", now + 58'001)), kWait + "1 seconds.");
    EXPECT_EQ(tries.failures, 10u);  // refused tries count nothing

    // An unreadable file is not counted either.
    now += wait;
    // The clock was moved past the last wait first; otherwise the wait text would come back
    // instead of the unreadable one.
    std::filesystem::remove(dir() / "identity.lock");
    EXPECT_EQ(message(lock::open_lock_file(tries, dir(), "x", now)), lock::kUnreadable);
    EXPECT_EQ(tries.failures, 10u);

    // A right answer resets the counter.
    put("identity.lock", kGoldenLock);
    // No new wait was set by the unreadable file, so this try runs at the same clock time. It is
    // the one real key derivation in this test.
    EXPECT_EQ(message(lock::open_lock_file(tries, dir(), "correct horse battery staple", now)), "ok");
    EXPECT_EQ(tries.failures, 0u);
    // The end of the wait is cleared along with the count, so the next wrong answers start again
    // from the two free ones.
    EXPECT_EQ(tries.retry_at, 0);
}

// While one try runs, another on the same counter is refused with the wait text and
// counts nothing, so parallel requests get no extra guesses.
TEST_F(LockFiles, OneTryAtATime) {
    put("identity.lock", kGoldenLock);
    lock::TryBackoff tries;
    {
        // The first alternative of the result is a granted try, which lasts as long as this
        // object. The inner block ends it without an answer being reported.
        auto running = lock::begin_try(tries, 5000);
        ASSERT_EQ(running.index(), 0u);
        std::vector<std::string> answers(5);
        std::vector<std::thread> threads;
        // Each thread writes its own element of a vector that is not resized, and the elements are
        // read after the joins, so the strings need no lock.
        for (auto& a : answers)
            threads.emplace_back([&] { a = message(lock::open_lock_file(tries, dir(), "wrong", 5000)); });
        for (auto& t : threads) t.join();
        // No failure has set a wait at this point; a try refused because another one runs gets the
        // shortest text, 1 second.
        for (const auto& a : answers) EXPECT_EQ(a, "Too many tries. Wait 1 seconds.");
        EXPECT_EQ(tries.failures, 0u);
    }
    // The running try ended without counting: the next try goes ahead.
    EXPECT_EQ(message(lock::open_lock_file(tries, dir(), "correct horse battery staple", 5000)), "ok");
}
