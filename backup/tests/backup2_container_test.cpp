// The backup container: sizes and chunk flags, the header's fields and bounds, and every
// way of damaging a sealed file.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstring>

#include "backup/backup2.hpp"
#include "backup/tests/backup_fixture.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace crypto = velmo_core::crypto;
namespace backup2 = velmo_core::backup2;
namespace fs = std::filesystem;
using velmo_test::kCheapCosts;
using velmo_test::pattern;
using velmo_test::read_bytes;
using velmo_test::write_bytes;

namespace {

// Exercises encrypt_file() and decrypt_file() on real files in a test folder and compares the
// exact error texts. The fixture's seal() and open() turn byte strings into files and back, so a
// test can edit sealed bytes freely between the two. Beside them, opens_as() rebuilds the key and
// nonce from the header by hand, which checks the chunk format apart from decrypt_file(). Most
// sealing uses cheap key-derivation costs, and several edits rely on the header offsets those
// costs are written at.
constexpr std::string_view kPass = "correct horse battery";
// One text covers both causes, because a failed authentication tag cannot tell a wrong key from
// changed bytes.
constexpr std::string_view kWrong = "wrong passphrase, or the backup is damaged";
constexpr std::string_view kNotValid = "not a valid encrypted backup";
constexpr std::string_view kNotAccepted = "this backup asks for key-derivation settings that are not accepted";

class Container : public velmo_test::BackupFolder {
protected:
    // Seals `plain` and gives the backup's bytes.
    std::string seal(const std::string& plain, std::string_view pass = kPass) {
        write_bytes(path("plain"), plain);
        // The same output name is used on each call, so a test that seals repeatedly also relies
        // on the earlier file being replaced.
        auto r = backup2::encrypt_file(path("plain"), path("b.velmobak"), crypto::as_bytes(pass), kCheapCosts);
        // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and this
        // function returns a string.
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return read_bytes(path("b.velmobak"));
    }
    // Opens backup bytes: the plaintext, or the error text.
    std::pair<bool, std::string> open(const std::string& sealed, std::string_view pass = kPass) {
        write_bytes(path("in.velmobak"), sealed);
        auto r = backup2::decrypt_file(path("in.velmobak"), crypto::as_bytes(pass), path("out"));
        // The second member is the error text on failure and the plaintext on success, so check
        // the first before comparing it.
        if (!r) return {false, r.error().message};
        return {true, read_bytes(path("out"))};
    }
};

// The chunk at (offset, len) of a sealed file opened by hand with the flag and counter given.
bool opens_as(const std::string& sealed, std::size_t offset, std::size_t len, uint32_t counter, bool last) {
    std::array<uint8_t, backup2::kHeaderSize> head{};
    std::memcpy(head.data(), sealed.data(), head.size());
    auto h = backup2::BackupHeader::parse(head);
    if (!h) return false;
    // Salt and costs come from the file's own header, so the helper follows whatever costs the
    // file was sealed with; only the passphrase is fixed to kPass.
    auto key = backup2::derive_key(crypto::as_bytes(kPass), h->salt, h->costs);
    if (!key) return false;
    crypto::Nonce24 n{};
    // The 24-byte nonce is 19 bytes of prefix, a big-endian 32-bit counter and a last-chunk flag.
    // Counter 1 on a final chunk gives 0, 0, 0, 1 in bytes 19 to 22 and 1 in byte 23.
    std::memcpy(n.data(), h->nonce_prefix.data(), 19);
    n[19] = static_cast<uint8_t>(counter >> 24);
    n[20] = static_cast<uint8_t>(counter >> 16);
    n[21] = static_cast<uint8_t>(counter >> 8);
    n[22] = static_cast<uint8_t>(counter);
    n[23] = last ? 1 : 0;
    // The whole header is the associated data, so a change to any of its bytes makes the chunk's
    // tag fail even where the key and nonce stay the same.
    auto opened = crypto::xaead_open(*key, n, crypto::ByteView(head.data(), head.size()),
                                     crypto::as_bytes(std::string_view(sealed).substr(offset, len)));
    return opened.has_value();
}

}  // namespace

// A vector published with libsodium's own tests (an encoded Argon2id hash of the empty
// password), computed here by the reference implementation.
TEST(ContainerKey, Argon2idPublishedVector) {
    const auto salt = std::array<uint8_t, 16>{0x6c, 0x0f, 0x35, 0x6a, 0xbb, 0x22, 0x5f, 0x2b,
                                              0x1d, 0xdd, 0x66, 0xd3, 0x47, 0x39, 0x84, 0x3b};  // bA81arsiXysd3WbTRzmEOw
    // A fixed answer catches a change in the derivation that sealing and opening would miss, since
    // both sides would change together.
    auto key = backup2::derive_key({}, salt, backup2::KdfCosts{4882, 2, 1});
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(velmo_core::text::to_hex(*key), "366f1004cfbb447d435e8f6bbe9e5cc0a10e38e7c3da0e89bb19578a1a0d7291");
}

TEST_F(Container, SizesAndChunkFlags) {
    // Each sealed chunk is its plaintext plus a 16-byte tag. K + 1 bytes therefore give one full
    // chunk of S, not last, then 1 + 16 = 17 bytes marked last. Empty input still has one chunk,
    // the bare tag, and 2 * K ends on a full chunk marked last with no empty one after it.
    const std::size_t K = backup2::kChunk, H = backup2::kHeaderSize, S = backup2::kSealedChunk;
    struct Case {
        std::size_t plain;
        std::size_t sealed;
        std::vector<std::pair<std::size_t, bool>> chunks;  // (sealed length, last)
    } cases[] = {
        {0, H + 16, {{16, true}}},
        {1, H + 17, {{17, true}}},
        {K, H + S, {{S, true}}},
        {K + 1, H + S + 17, {{S, false}, {17, true}}},
        {2 * K, H + 2 * S, {{S, false}, {S, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        const std::string plain = pattern(c.plain);
        const std::string sealed = seal(plain);
        ASSERT_EQ(sealed.size(), c.sealed);
        // Five bytes of magic, then the version byte 1.
        EXPECT_EQ(sealed.substr(0, 6), std::string("YXBK1\x01", 6));
        std::size_t at = H;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const auto [len, last] = c.chunks[i];
            EXPECT_TRUE(opens_as(sealed, at, len, static_cast<uint32_t>(i), last)) << "chunk " << i;
            // The opposite flag must fail too: that is what lets a file cut at a chunk boundary be
            // noticed.
            EXPECT_FALSE(opens_as(sealed, at, len, static_cast<uint32_t>(i), !last)) << "chunk " << i;
            at += len;
        }
        auto [ok, back] = open(sealed);
        ASSERT_TRUE(ok) << back;
        EXPECT_EQ(back, plain);
    }
}

TEST_F(Container, WrittenHeaderCarriesTheDefaultCosts) {
    write_bytes(path("plain"), "x");
    // No costs are passed here, so the defaults apply and the key derivation runs at full price.
    ASSERT_TRUE(backup2::encrypt_file(path("plain"), path("b"), crypto::as_bytes(kPass)).ok());
    std::string b = read_bytes(path("b"));
    std::array<uint8_t, backup2::kHeaderSize> head{};
    std::memcpy(head.data(), b.data(), head.size());
    auto h = backup2::BackupHeader::parse(head);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->costs.m_cost, 65536u);
    EXPECT_EQ(h->costs.t_cost, 3u);
    EXPECT_EQ(h->costs.p_cost, 1u);
    // Two seals of the same input differ in salt and nonce prefix.
    ASSERT_TRUE(backup2::encrypt_file(path("plain"), path("c"), crypto::as_bytes(kPass), kCheapCosts).ok());
    // The salt takes 16 bytes from offset 18 and the nonce prefix 19 from offset 34, 35 in all.
    // The costs lie before offset 18, so their difference between the two files cannot make this
    // pass.
    EXPECT_NE(read_bytes(path("c")).substr(18, 35), b.substr(18, 35));
}

TEST_F(Container, DamagedFiles) {
    const std::size_t H = backup2::kHeaderSize, S = backup2::kSealedChunk;
    // The short chunk is 5 + 16 = 21 bytes, so `tail` below holds 21 bytes.
    const std::string good = seal(pattern(2 * backup2::kChunk + 5));  // two full chunks and a short one
    auto with_byte = [&](std::size_t at, uint8_t v) {
        std::string s = good;
        s[at] = static_cast<char>(v);
        return s;
    };
    // Header numbers are little-endian: 262145 is 0x00040001, written as 01 00 04 00 from offset
    // 6.
    auto with_u32 = [&](std::size_t at, uint32_t v) {
        std::string s = good;
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
        return s;
    };
    auto flipped = [&](std::size_t at) { return with_byte(at, static_cast<uint8_t>(good[at] ^ 0x01)); };
    const std::string c0 = good.substr(H, S), c1 = good.substr(H + S, S), tail = good.substr(H + 2 * S);
    // Bad magic, version or length is "not valid"; costs out of bounds are "not accepted". Costs
    // within bounds but altered, such as t_cost 2, derive another key and read as a wrong
    // passphrase. The one-byte cost edits give the value in their label only while kCheapCosts
    // leaves the higher bytes 0. Chunk moves fail through the nonce: in "removed chunk" the tail,
    // sealed with counter 2, is opened with counter 1, and a cut after a full chunk leaves one at
    // the end that was not sealed as last.
    struct Case {
        std::string what;
        std::string bytes;
        std::string pass;
        std::string error;
    } cases[] = {
        {"wrong passphrase", good, "another passphrase", std::string(kWrong)},
        {"header only", good.substr(0, H), std::string(kPass), std::string(kWrong)},
        {"header and 15 bytes", good.substr(0, H + 15), std::string(kPass), std::string(kWrong)},
        {"52 bytes", good.substr(0, 52), std::string(kPass), std::string(kNotValid)},
        {"magic", flipped(0), std::string(kPass), std::string(kNotValid)},
        {"version 2", with_byte(5, 2), std::string(kPass), std::string(kNotValid)},
        {"t_cost 0", with_byte(10, 0), std::string(kPass), std::string(kNotAccepted)},
        {"t_cost 11", with_byte(10, 11), std::string(kPass), std::string(kNotAccepted)},
        {"p_cost 5", with_byte(14, 5), std::string(kPass), std::string(kNotAccepted)},
        {"p_cost 0", with_byte(14, 0), std::string(kPass), std::string(kNotAccepted)},
        {"m_cost 0", with_byte(6, 0), std::string(kPass), std::string(kNotAccepted)},
        {"m_cost 262145", with_u32(6, 262145), std::string(kPass), std::string(kNotAccepted)},
        {"m_cost 4", with_byte(6, 4), std::string(kPass), "memory cost is too small"},
        {"t_cost 2", with_byte(10, 2), std::string(kPass), std::string(kWrong)},
        {"m_cost 9", with_byte(6, 9), std::string(kPass), std::string(kWrong)},
        {"salt", flipped(18), std::string(kPass), std::string(kWrong)},
        {"salt end", flipped(33), std::string(kPass), std::string(kWrong)},
        {"nonce prefix", flipped(34), std::string(kPass), std::string(kWrong)},
        {"nonce prefix end", flipped(52), std::string(kPass), std::string(kWrong)},
        {"a ciphertext byte", flipped(H + 100), std::string(kPass), std::string(kWrong)},
        {"a tag byte", flipped(H + S - 1), std::string(kPass), std::string(kWrong)},
        {"cut after the first chunk", good.substr(0, H + S), std::string(kPass), std::string(kWrong)},
        {"cut after the second chunk", good.substr(0, H + 2 * S), std::string(kPass), std::string(kWrong)},
        {"cut inside the last chunk", good.substr(0, good.size() - 1), std::string(kPass), std::string(kWrong)},
        {"appended bytes", good + "x", std::string(kPass), std::string(kWrong)},
        {"appended chunk", good + tail, std::string(kPass), std::string(kWrong)},
        {"swapped chunks", good.substr(0, H) + c1 + c0 + tail, std::string(kPass), std::string(kWrong)},
        {"removed chunk", good.substr(0, H) + c0 + tail, std::string(kPass), std::string(kWrong)},
        {"repeated chunk", good.substr(0, H) + c0 + c0 + c1 + tail, std::string(kPass), std::string(kWrong)},
    };
    for (const auto& c : cases) {
        auto [ok, err] = open(c.bytes, c.pass);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(err, c.error) << c.what;
    }
    // The untouched bytes must still open, or the failures above would prove nothing about the
    // damage.
    auto [ok, back] = open(good);
    EXPECT_TRUE(ok) << back;
}

TEST_F(Container, RecognisesEncryptedFiles) {
    // The five magic bytes alone are enough for a yes, so a yes does not promise that the file can
    // be opened.
    write_bytes(path("short"), "YXBK1");
    write_bytes(path("empty"), "");
    write_bytes(path("zip"), "PK\x03\x04rest");
    write_bytes(path("other"), "YXBK2xxxxx");
    // Named like a backup, yet refused for being a folder: the name does not decide.
    std::filesystem::create_directories(path("folder.velmobak"));
    EXPECT_TRUE(backup2::is_encrypted_backup(path("short")));
    EXPECT_FALSE(backup2::is_encrypted_backup(path("missing")));
    EXPECT_FALSE(backup2::is_encrypted_backup(path("empty")));
    EXPECT_FALSE(backup2::is_encrypted_backup(path("zip")));
    EXPECT_FALSE(backup2::is_encrypted_backup(path("other")));
    EXPECT_FALSE(backup2::is_encrypted_backup(path("folder.velmobak")));
#ifndef _WIN32
    // A pipe is not a backup: every open of one answers at once, without a writer (a named
    // pipe in a folder is Linux's).
    ASSERT_EQ(::mkfifo(path("pipe.bak").c_str(), 0600), 0);
    // A plain blocking open of a pipe for reading waits for a writer, so a regression here would
    // hang the test rather than fail it.
    EXPECT_FALSE(backup2::is_encrypted_backup(path("pipe.bak")));
    auto piped = backup2::decrypt_file(path("pipe.bak"), crypto::as_bytes(kPass), path("out"));
    ASSERT_FALSE(piped.ok());
    EXPECT_EQ(piped.error().message, "not a regular file");
    EXPECT_FALSE(backup2::open_regular(path("pipe.bak")).ok());
#endif
    EXPECT_FALSE(backup2::open_regular(path("folder.velmobak")).ok());
    // A 52-byte file with the magic is "encrypted" and then not valid.
    write_bytes(path("52"), "YXBK1" + std::string(47, '\1'));
    EXPECT_TRUE(backup2::is_encrypted_backup(path("52")));
    // Byte 5 is 1, the right version, so the length is what fails. The m_cost bytes would read
    // 0x01010101, far over the bound, yet the answer is "not valid": the length is judged before
    // the costs.
    auto r = backup2::decrypt_file(path("52"), crypto::as_bytes(kPass), path("out"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kNotValid);
}

TEST_F(Container, EmptyPassphraseCreatesNothing) {
    write_bytes(path("plain"), "data");
    auto r = backup2::encrypt_file(path("plain"), path("b"), {}, kCheapCosts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "an empty passphrase protects nothing");
    // The refusal must leave no output behind, not even an empty file under the backup's name.
    EXPECT_FALSE(std::filesystem::exists(path("b")));
}

TEST_F(Container, PassphraseBytesAreTakenAsTheyAre) {
    const std::string sealed = seal("x", " pass ");
    // Neither trimming nor case folding may happen: the passphrase without its spaces and the one
    // in capitals must both fail, while the exact bytes open the file.
    EXPECT_FALSE(open(sealed, "pass").first);
    EXPECT_FALSE(open(sealed, " PASS ").first);
    EXPECT_TRUE(open(sealed, " pass ").first);
}
