// The Windows dependency prefix under wine: each library linked static and doing the part the
// project gives it.
#include <argon2.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/ustring.h>
#include <unzip.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qrcodegen.hpp>
#include <thread>

namespace {

// Runs each third-party library for real and compares the outcome with a known answer or with what
// was put in. The tests pass no data to each other; they share only two helpers, one that turns
// digest bytes into lower-case hex for comparing and one that collects a response body for
// libcurl. ASSERT guards steps whose result the following lines need, EXPECT those after which the
// test can go on. The loopback test has a fixed order: bind, serve on a thread, make the requests,
// then stop and join.
std::string hex(const unsigned char* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
    return s;
}

TEST(WindowsDeps, SqliteFts5FoldsDiacritics) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // The tokenizer folds the stored text and the query alike: "Crème" is indexed as "creme" and
    // "café" as "cafe". AND in capitals is an FTS5 operator, so the one row counts only if both
    // words match.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE VIRTUAL TABLE t USING fts5(x, tokenize='unicode61 remove_diacritics 2');"
                           "INSERT INTO t VALUES('Crème brûlée au café');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE t MATCH 'creme AND cafe'", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    // Asks the linked library how it was built, so it needs no open database; the name goes
    // without its SQLITE_ prefix.
    EXPECT_EQ(sqlite3_compileoption_used("ENABLE_PREUPDATE_HOOK"), 1);
}

TEST(WindowsDeps, SodiumX25519AndXChaCha20) {
    // Returns 0 the first time and 1 when already initialised; only a negative result is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    unsigned char a[32], b[32], pa[32], pb[32], s1[32], s2[32];
    randombytes_buf(a, sizeof a);
    randombytes_buf(b, sizeof b);
    crypto_scalarmult_base(pa, a);
    crypto_scalarmult_base(pb, b);
    // Each side combines its own secret with the other's public key, and both must reach the same
    // 32 bytes.
    ASSERT_EQ(crypto_scalarmult(s1, a, pb), 0);
    ASSERT_EQ(crypto_scalarmult(s2, b, pa), 0);
    EXPECT_EQ(std::memcmp(s1, s2, sizeof s1), 0);
    // The sealed buffer has room for the 16-byte tag that follows the text, so 5 bytes become 21.
    unsigned char nonce[24] = {}, sealed[5 + 16], opened[5];
    unsigned long long sealed_len = 0, opened_len = 0;
    // Sealed under s1 and opened under s2, so the decryption also relies on the key exchange
    // above.
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed, &sealed_len, reinterpret_cast<const unsigned char*>("hello"), 5,
                                               nullptr, 0, nullptr, nonce, s1);
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(opened, &opened_len, nullptr, sealed, sealed_len, nullptr, 0,
                                                         nonce, s2),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), opened_len), "hello");
}

// The published Argon2id vector (with secret and associated data, four lanes on four threads).
TEST(WindowsDeps, Argon2idPublishedVector) {
    unsigned char pwd[32], salt[16], secret[8], ad[12], out[32];
    std::memset(pwd, 1, sizeof pwd);
    std::memset(salt, 2, sizeof salt);
    std::memset(secret, 3, sizeof secret);
    std::memset(ad, 4, sizeof ad);
    // Zeroing leaves the allocation callbacks null, which makes argon2 use its own allocator, and
    // the flags at their default.
    argon2_context ctx{};
    ctx.out = out;
    ctx.outlen = sizeof out;
    ctx.pwd = pwd;
    ctx.pwdlen = sizeof pwd;
    ctx.salt = salt;
    ctx.saltlen = sizeof salt;
    ctx.secret = secret;
    ctx.secretlen = sizeof secret;
    ctx.ad = ad;
    ctx.adlen = sizeof ad;
    ctx.t_cost = 3;
    // In KiB, and the least Argon2 accepts for four lanes: 8 × 4 = 32. More lanes would need more
    // memory, and either change gives another digest.
    ctx.m_cost = 32;
    ctx.lanes = 4;
    ctx.threads = 4;
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    EXPECT_EQ(hex(out, sizeof out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Bytes a text-mode file would change (CR LF, ^Z) come back as written.
TEST(WindowsDeps, MinizipKeepsBinaryBytes) {
    const auto path = (std::filesystem::temp_directory_path() / "velmod-deps-test.zip").string();
    std::string body(100000, 'x');
    // The length is given because the text starts with a NUL, at which a plain C string would end.
    // The body is 100,010 bytes in all.
    body += std::string("\0\1\r\n\x1a\n end", 10);
    zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(zipOpenNewFileInZip64(z, "a.bin", nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 1), ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(z, body.data(), static_cast<unsigned>(body.size())), ZIP_OK);
    // Closing the entry and then the archive writes the directory that the reader below looks
    // names up in.
    zipCloseFileInZip(z);
    zipClose(z, nullptr);
    unzFile u = unzOpen64(path.c_str());
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(unzLocateFile(u, "a.bin", 0), UNZ_OK);
    ASSERT_EQ(unzOpenCurrentFile(u), UNZ_OK);
    // The 16 spare bytes would let surplus output show up as a longer string.
    std::string back(body.size() + 16, '\0');
    int n = unzReadCurrentFile(u, back.data(), static_cast<unsigned>(back.size()));
    // A negative result is an error code; it becomes an empty string, which fails the comparison.
    back.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(back, body);
    // Closed before the removal, since Windows commonly refuses to delete an open file.
    unzCloseCurrentFile(u);
    unzClose(u);
    std::filesystem::remove(path);
}

// ICU's data is linked in: UTS #46 mapping and locale case mapping need it.
TEST(WindowsDeps, IcuUts46AndCaseMapping) {
    // ICU calls do nothing when the code passed in already holds a failure, so it must start at
    // zero and is reset before the case mapping.
    UErrorCode e = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &e);
    ASSERT_TRUE(U_SUCCESS(e)) << u_errorName(e);
    char out[256];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, "Bücher.Example", -1, out, sizeof out, &info, &e);
    uidna_close(idna);
    ASSERT_TRUE(U_SUCCESS(e)) << u_errorName(e);
    // The mapping lower-cases both labels; only the one with "ü" is then Punycode-encoded.
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "xn--bcher-kva.example");
    const UChar src[] = {0x00DF, 0x0069, 0};
    UChar up[8];
    e = U_ZERO_ERROR;
    n = u_strToUpper(up, 8, src, -1, "tr", &e);
    ASSERT_TRUE(U_SUCCESS(e)) << u_errorName(e);
    EXPECT_EQ(std::u16string(up, up + n), u"SS\u0130");
    EXPECT_TRUE(u_isalpha(0x00E9));
}

TEST(WindowsDeps, OpensslDigestAndRandom) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(hex(md, len), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    unsigned char r[16];
    // Random bytes have no expected value, so only the success code 1 is checked.
    EXPECT_EQ(RAND_bytes(r, sizeof r), 1);
}

// libcurl may deliver a body in several pieces without a terminating NUL, hence appending by
// length. Returning anything but the number of bytes received makes it abort the transfer.
std::size_t append(char* p, std::size_t size, std::size_t n, void* to) {
    static_cast<std::string*>(to)->append(p, size * n);
    return size * n;
}

// cpp-httplib's server and client over Winsock on loopback, and libcurl (schannel) to it.
TEST(WindowsDeps, HttplibAndCurlOnLoopback) {
    httplib::Server server;
    server.Get("/hi", [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");  // listening from here on
    ASSERT_GT(port, 0);
    // The port is already listening, so a request made before this thread gets to accept waits in
    // the queue instead of being refused.
    std::thread serving([&] { server.listen_after_bind(); });
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/hi");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "hello");

    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    CURL* c = curl_easy_init();
    std::string body;
    const std::string url = fmt::format("http://127.0.0.1:{}/hi", port);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
    EXPECT_EQ(body, "hello");
    curl_easy_cleanup(c);
    curl_global_cleanup();
    // The request above is plain HTTP and uses no TLS, so the TLS backend is checked through the
    // version text.
    EXPECT_THAT(std::string(curl_version()), ::testing::HasSubstr("Schannel"));
    // Makes listen_after_bind return; without it the join would wait forever.
    server.stop();
    serving.join();
}

TEST(WindowsDeps, QrJsonFmt) {
    // 21 modules a side is the smallest QR size, and five characters fit in it.
    EXPECT_EQ(qrcodegen::QrCode::encodeText("hello", qrcodegen::QrCode::Ecc::LOW).getSize(), 21);
    // dump leaves "é" as UTF-8 and adds no spaces, so the text comes back unchanged.
    EXPECT_EQ(nlohmann::json::parse(R"({"a":[1,2,"é"]})").dump(), R"({"a":[1,2,"é"]})");
    EXPECT_EQ(fmt::format("{:>5}|{}", 42, "x"), "   42|x");
}

}  // namespace
