// Mailbox names, listings and presign requests, and the Worker's bucket against a
// stand-in mailbox over HTTPS on loopback (plus/tests/mailbox_standin.py) with a test CA
// made here by openssl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/crypto.hpp"
#include "platform/clock.hpp"
#include "plus/bucket.hpp"
#include "plus/tests/plus_test_util.hpp"

namespace velmo_plus::bucket {
namespace {

namespace crypto = velmo_core::crypto;
using session::KeyPair;
using test::hex;
using test::TestCa;

// ---- Without a network ----

TEST(MailboxNames, Prefix) {
    // The prefix is "m/", the first 32 hex digits of a SHA-256 and "/", so 2 + 32 + 1 = 35
    // characters. The hash covers a fixed label followed by the key. The last check makes sure the
    // start of the key itself does not show in the mailbox path.
    Key32 k = test::new_keys().public_key;
    const std::string p = mailbox_prefix(k);
    ASSERT_EQ(p.size(), 35u);
    const auto digest = crypto::sha256({crypto::as_bytes("velmo-mailbox-v1"), k});
    EXPECT_EQ(p, "m/" + hex(digest).substr(0, 32) + "/");
    EXPECT_EQ(p.find(hex(k).substr(0, 8)), std::string::npos);
}

// An object's name is the recipient's prefix, the sender's public key in hex, a dot and the
// message name. The sender can therefore be read from the name, while the recipient appears as a
// hash.
TEST(MailboxNames, ObjectNames) {
    MailboxChannel ch;
    ch.identity = test::new_keys();
    const Key32 to = test::new_keys().public_key;
    const std::string head = mailbox_prefix(to) + hex(ch.identity.public_key) + ".";
    auto hashed = [](std::string_view n) { return "h" + hex(crypto::sha256(crypto::as_bytes(n))).substr(0, 16); };
    const std::string eighty(80, 'a'), long_one(81, 'a');
    // A name is kept when it has 1 to 80 characters, here letters, digits, dot, underscore and
    // hyphen. The rows at 80 and 81 characters pin the limit. An empty name, a space, a slash or a
    // byte outside ASCII leads to the hash; a slash kept as it is would add a level to the path.
    const struct {
        std::string name, kept_as;
    } cases[] = {
        {"bell", "bell"},
        {"rekey-0011223344556677", "rekey-0011223344556677"},
        {"a.B_c-9", "a.B_c-9"},
        {eighty, eighty},
        {long_one, hashed(long_one)},
        {"", hashed("")},
        {"a b", hashed("a b")},
        {"a/b", hashed("a/b")},
        {"\xc3\xa9", hashed("\xc3\xa9")},
    };
    for (const auto& c : cases) EXPECT_EQ(object_name(ch, to, c.name), head + c.kept_as) << c.name;
}

TEST(MailboxNames, ListingAnswers) {
    // The entries are out of order on purpose: listing_keys sorts them oldest first, and an entry
    // without a date comes before the dated ones. The one with an empty key is dropped, and the
    // last one counts although its Contents element is not closed.
    const std::string answer =
        "<ListBucketResult><Contents><Key>m/x/a</Key><LastModified>2024-05-02T10:00:00.000Z</LastModified>"
        "</Contents><Contents><Key>m/x/b</Key><LastModified>2024-05-01T09:00:00.000Z</LastModified></Contents>"
        "<Contents><Key></Key><LastModified>2024-01-01</LastModified></Contents>"
        "<Contents><Key>m/x/&amp;c</Key><LastModified>2024-05-01T09:00:00.000Z</LastModified></Contents>"
        "<Contents><Key>m/x/d</Key></Contents>"
        "<Contents><Key>m/x/e\xff</Key><LastModified>2024-06-01</LastModified>"  // cut short
        "</ListBucketResult>";
    // b and &amp;c share a date and stay in the order of the answer; sorting ties by key would put
    // &amp;c first. The entity is left undecoded, and the invalid byte 0xff becomes U+FFFD, which
    // is ef bf bd in UTF-8.
    EXPECT_EQ(listing_keys(answer),
              (std::vector<std::string>{"m/x/d", "m/x/b", "m/x/&amp;c", "m/x/a", "m/x/e\xef\xbf\xbd"}));
    EXPECT_TRUE(listing_keys("<ListBucketResult></ListBucketResult>").empty());
}

// The text runs from the first exact opening tag to the next "<" or to the end of the input, so a
// missing closing tag does no harm. A tag with attributes does not match and gives no value, just
// like an absent one.
TEST(MailboxNames, ElementText) {
    EXPECT_EQ(worker::element_text("<a><Key>k1</Key><Key>k2</Key></a>", "Key"), "k1");
    EXPECT_EQ(worker::element_text("<Key>open<Key>next", "Key"), "open");
    EXPECT_EQ(worker::element_text("<Key>to the end", "Key"), "to the end");
    EXPECT_FALSE(worker::element_text("<Key id=\"1\">x</Key>", "Key"));
    EXPECT_FALSE(worker::element_text("nothing", "Key"));
}

TEST(PresignRequests, BodiesAndSigningText) {
    using worker::presign_body;
    // The signature covers a hash of these bytes, so the form is fixed: four fields in
    // alphabetical order, no spaces, and null for a field the operation does not use. A length of
    // 0 is written as 0, which keeps an empty upload distinct from no length.
    EXPECT_EQ(presign_body({"list", std::nullopt, "m/abc/", std::nullopt}),
              "{\"key\":null,\"len\":null,\"op\":\"list\",\"prefix\":\"m/abc/\"}");
    EXPECT_EQ(presign_body({"put", "m/x/y.bell", std::nullopt, 0}),
              "{\"key\":\"m/x/y.bell\",\"len\":0,\"op\":\"put\",\"prefix\":null}");
    EXPECT_EQ(presign_body({"head", "k", std::nullopt, std::nullopt}),
              "{\"key\":\"k\",\"len\":null,\"op\":\"head\",\"prefix\":null}");
    const std::string body = presign_body({"get", "k", std::nullopt, std::nullopt});
    // Four parts joined by line feeds, with none at the end: the method, the path, the time in
    // milliseconds and the hex SHA-256 of the body.
    EXPECT_EQ(worker::signing_text(1700000000123, body),
              "POST\n/v1/presign\n1700000000123\n" + hex(crypto::sha256(crypto::as_bytes(body))));
    // An Ed25519 signature has 64 bytes, or 512 bits; at 6 bits a character that makes 86
    // characters. Ordinary base64 would pad it to 88 with "=" and could use "+" and "/".
    Key32 seed{};
    seed[0] = 1;
    auto sig = crypto::ed25519_sign(seed, crypto::as_bytes("x"));
    const std::string text = worker::base64url(*sig);
    EXPECT_EQ(text.size(), 86u);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
}

// The allowance is 60 s plus one second for each 64 KiB that may be transferred: 64 KiB gives 60
// 000 + 1 000 ms, and the listing limit adds 256 s to reach 316 000 ms.
TEST(PresignRequests, DeadlinesGrowWithTheBody) {
    const struct {
        std::size_t bytes;
        int64_t ms;
    } cases[] = {
        {0, 60'000},
        {64 * 1024, 61'000},
        {kMaxObject + 1, 64'000},
        {worker::kMaxPresignAnswer, 76'000},
        {worker::kMaxListing, 316'000},
    };
    for (const auto& c : cases) EXPECT_EQ(worker::request_deadline_ms(c.bytes), c.ms) << c.bytes;
}

TEST(PresignRequests, Origins) {
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"https://127.0.0.1:8443/v1/presign", "https://127.0.0.1:8443/other?x=1", true},
        {"https://Worker.Example/v1/presign", "HTTPS://worker.example:443/v1/presign", true},
        {"https://127.0.0.1:8443/v1/presign", "https://127.0.0.2:8443/v1/presign", false},
        {"https://127.0.0.1:8443/v1/presign", "https://127.0.0.1:8444/v1/presign", false},
        {"https://127.0.0.1:8443/v1/presign", "http://127.0.0.1:8443/v1/presign", false},
        {"https://127.0.0.1/v1/presign", "https://localhost/v1/presign", false},
        {"https://127.0.0.1/v1/presign", "https://127.0.0.1@127.0.0.2/v1/presign", false},
        {"https://127.0.0.1/v1/presign", "/v1/presign", false},
        {"https://127.0.0.1/v1/presign", "https://[not a host/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(worker::same_origin(c.a, c.b), c.same) << c.a << " " << c.b;
}

// Loading is not enough: libz.so.1 is a real library but fails because it lacks the client's
// functions.
TEST(PresignRequests, ClientLibrary) {
    const struct {
        const char* soname;
        const char* error;  // the part after "... could not be loaded: "; empty when it loads
    } cases[] = {
        {worker::kClientLibrary, ""},
#ifdef _WIN32
        {"velmo-absent.dll", ""},  // any reason the system gives
#else
        {"libvelmo-absent.so.1", "libvelmo-absent.so.1: cannot open shared object file"},
        {"libz.so.1", "it has no curl_global_init"},
#endif
    };
    for (const auto& c : cases) {
        auto st = worker::client_library_loads(c.soname);
        // An empty error stands for success only in the row of the real library. The Windows row
        // for an absent library has an empty error too, so the name is compared as well.
        if (!*c.error && c.soname == std::string(worker::kClientLibrary)) {
            EXPECT_TRUE(st.ok()) << st.error().message;
            continue;
        }
        ASSERT_FALSE(st.ok()) << c.soname;
        EXPECT_TRUE(st.error().message.starts_with(std::string("the HTTPS client library ") + c.soname +
                                                   " could not be loaded: " + c.error))
            << st.error().message;
    }
}

// ---- Against the stand-in ----


struct Mailbox : ::testing::Test {
    std::unique_ptr<TestCa> ca;  // made by openssl once the test runs
    // Any 32 random bytes can seed an Ed25519 key, so the private half of a fresh X25519 pair
    // serves here.
    Key32 seed = test::new_keys().private_key;
    std::shared_ptr<AccessToken> token = std::make_shared<AccessToken>();
    std::unique_ptr<test::PythonProcess> standin;
    std::string base;
    std::shared_ptr<worker::HttpAgent> agent;
    std::shared_ptr<WorkerBucket> bucket;

    void SetUp() override {
        VELMOD_LINUX_ONLY("a Python stand-in and the openssl command");
        ca = std::make_unique<TestCa>();
        token->token = "tok-" + hex(test::new_keys().public_key).substr(0, 16);
        standin = std::make_unique<test::PythonProcess>(std::vector<std::string>{
            test::source_path("plus/tests/mailbox_standin.py"), ca->cert, ca->key,
            hex(*crypto::ed25519_public(seed)), token->token});
        base = "https://127.0.0.1:" + standin->line();
        worker::AgentOptions o;
        o.test_ca_file = ca->ca;
        agent = std::make_shared<worker::HttpAgent>(o);
        bucket = std::make_shared<WorkerBucket>(base, token, seed, agent);
    }

    nlohmann::json stats() { return standin->ask({{"op", "stats"}}); }
    // A null value puts a setting back to its normal state. ask() waits for the reply even though
    // it is not used, which keeps request and answer lines paired.
    void set(const std::string& key, const nlohmann::json& value) {
        standin->ask({{"op", "set"}, {"key", key}, {"value", value}});
    }
    // Places an object in the store through the helper's pipe, so it adds nothing to the recorded
    // presigns.
    void put_direct(const std::string& name, std::size_t size) {
        standin->ask({{"op", "put"}, {"name", name}, {"size", size}});
    }
    std::vector<std::string> presign_ops() {
        std::vector<std::string> ops;
        // The answer is held in a variable because the loop refers to a part of it; looping over
        // stats()["presigns"] directly would leave a reference into a destroyed temporary.
        const auto s = stats();
        for (const auto& p : s["presigns"]) ops.push_back(p["op"]);
        return ops;
    }
};

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(Mailbox, EveryOperationIsPresignedWithASignedExactBody) {
    ASSERT_TRUE(bucket->put("m/x/a", crypto::as_bytes("hello")).ok());
    ASSERT_TRUE(bucket->put("m/x/empty", {}).ok());
    // head() and get_if_present() give a result holding an optional: the outer layer tells whether
    // the request worked, the inner one whether the object exists. The 99 would show up if the
    // object were reported absent.
    EXPECT_EQ(bucket->head("m/x/a")->value_or(99), 5u);
    EXPECT_EQ(text_of(**bucket->get_if_present("m/x/a")), "hello");
    EXPECT_EQ(*bucket->list("m/x/"), (std::vector<std::string>{"m/x/a", "m/x/empty"}));
    ASSERT_TRUE(bucket->remove("m/x/a").ok());
    const auto s = stats();
    EXPECT_TRUE(s["refused"].empty()) << s["refused"].dump();
    // The presigns are recorded in call order: put, put, head, get, list, delete. Index 3, the
    // get, is covered by the count alone.
    const auto& p = s["presigns"];
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p[0]["body"], "{\"key\":\"m/x/a\",\"len\":5,\"op\":\"put\",\"prefix\":null}");
    EXPECT_EQ(p[1]["body"], "{\"key\":\"m/x/empty\",\"len\":0,\"op\":\"put\",\"prefix\":null}");
    EXPECT_EQ(p[2]["body"], "{\"key\":\"m/x/a\",\"len\":null,\"op\":\"head\",\"prefix\":null}");
    EXPECT_EQ(p[4]["body"], "{\"key\":null,\"len\":null,\"op\":\"list\",\"prefix\":\"m/x/\"}");
    EXPECT_EQ(p[5]["op"], "delete");

    // A Worker mounted below a folder still signs the path /v1/presign.
    WorkerBucket below(base + "/some/folder", token, seed, agent);
    EXPECT_TRUE(below.put("m/x/b", crypto::as_bytes("b")).ok());
    // A wrong key or token is refused by the stand-in.
    WorkerBucket wrong_key(base, token, test::new_keys().private_key, agent);
    auto refused = wrong_key.put("m/x/c", crypto::as_bytes("c"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "the plan Worker said: signature");
    // One entry in all, so the upload through the folder was accepted and the wrong key was the
    // one thing refused.
    EXPECT_EQ(stats()["refused"], nlohmann::json::array({"signature"}));
}

TEST_F(Mailbox, ObjectsThatAreAbsentOrRefused) {
    EXPECT_FALSE(*bucket->head("m/x/none"));
    EXPECT_FALSE(*bucket->get_if_present("m/x/none"));
    auto get = bucket->get("m/x/none");
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(get.error().message, "download: the store answered 404");
    EXPECT_TRUE(bucket->remove("m/x/none").ok()) << "absent counts as deleted";
    put_direct("m/x/gone", 3);
    set("delete_status", 403);
    auto del = bucket->remove("m/x/gone");
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error().message, "delete: the store answered 403");
    set("delete_status", nullptr);
    put_direct("m/x/twelve", 12);
    EXPECT_EQ(**bucket->head("m/x/twelve"), 12u);
    set("head_length", false);
    // Without a length from the store the object still counts as present, with size 0, and is not
    // mistaken for an absent one.
    EXPECT_EQ(**bucket->head("m/x/twelve"), 0u);
}

// The limit is inclusive. One byte more and fetch_object succeeds with no object, as it does for
// an absent one, and removes it from the store so that it is not met again at the next listing.
TEST_F(Mailbox, ObjectsAboveTheLimitAreDeletedUnread) {
    put_direct("m/x/fits", kMaxObject);
    put_direct("m/x/over", kMaxObject + 1);
    auto fits = fetch_object(*bucket, "m/x/fits");
    ASSERT_TRUE(fits.ok()) << fits.error().message;
    ASSERT_TRUE(*fits);
    EXPECT_EQ((*fits)->size(), kMaxObject);
    auto over = fetch_object(*bucket, "m/x/over");
    ASSERT_TRUE(over.ok()) << over.error().message;
    EXPECT_FALSE(*over);
    const auto objects = stats()["objects"];
    EXPECT_TRUE(objects.contains("m/x/fits"));
    EXPECT_FALSE(objects.contains("m/x/over"));
}

// The limit holds separately for the store's link and for the presign request; the start of the
// error, "download: " or "request: ", tells which of the two ran out.
TEST_F(Mailbox, AtMostFiveRedirects) {
    put_direct("m/x/r", 4);
    set("redirects", 5);
    auto five = fetch_object(*bucket, "m/x/r");
    ASSERT_TRUE(five.ok()) << five.error().message;
    EXPECT_EQ((*five)->size(), 4u);
    set("redirects", 6);
    auto six = bucket->get("m/x/r");
    ASSERT_FALSE(six.ok());
    EXPECT_EQ(six.error().message.rfind("download: ", 0), 0u);
    set("redirects", nullptr);
    set("presign_redirects", 5);
    EXPECT_TRUE(bucket->head("m/x/r").ok());
    set("presign_redirects", 6);
    auto presign = bucket->head("m/x/r");
    ASSERT_FALSE(presign.ok());
    EXPECT_EQ(presign.error().message.rfind("request: ", 0), 0u) << presign.error().message;
}

TEST_F(Mailbox, APresignIsRedirectedOnlyWithinItsOwnOrigin) {
    // A second stand-in on another loopback address, with the same port, records what
    // reaches it.
    const std::string port = base.substr(base.rfind(':') + 1);
    // It has the same certificate, which covers both addresses, and the same key and token. It
    // would accept a redirected presign, so a refusal must come from the client's own origin
    // check.
    test::PythonProcess other({test::source_path("plus/tests/mailbox_standin.py"), ca->cert, ca->key,
                               hex(*crypto::ed25519_public(seed)), token->token, "127.0.0.2", port});
    ASSERT_EQ(other.line(), port);
    const std::string moved = "/v1/presign?moved=1";
    // Flipping the lowest bit of the port gives a neighbour that always differs, such as 8442 for
    // 8443.
    const struct {
        std::string to;
        bool followed;
    } cases[] = {
        {moved, true},
        {base + "/elsewhere" + moved, true},
        {"https://127.0.0.2:" + port + moved, false},
        {"//127.0.0.2:" + port + moved, false},
        {"https://localhost:" + port + moved, false},
        {"https://127.0.0.1:" + std::to_string(std::stoi(port) ^ 1) + moved, false},
        {"http://127.0.0.1:" + port + moved, false},
    };
    for (const auto& c : cases) {
        set("presign_redirect", c.to);
        // The object m/x/a does not exist, but head() still succeeds with no value, so an error
        // here comes from the redirect alone.
        auto r = bucket->head("m/x/a");
        const std::string outcome = r.ok() ? "followed" : r.error().message;
        EXPECT_EQ(outcome, c.followed ? "followed" : "request: a redirect to another host was refused") << c.to;
    }
    const auto got = other.ask({{"op", "stats"}});
    EXPECT_TRUE(got["tokens"].empty()) << got["tokens"].dump();
    EXPECT_EQ(got["handshakes"], 0);
    EXPECT_EQ(presign_ops(), (std::vector<std::string>{"head", "head"}));
}

TEST_F(Mailbox, ATricklingStoreFailsAtTheDeadlineAndTheNextRequestIsServed) {
    worker::AgentOptions o;
    o.test_ca_file = ca->ca;
    o.test_deadline_ms = 2'000;
    WorkerBucket hasty(base, token, seed, std::make_shared<worker::HttpAgent>(o));
    put_direct("m/x/slow", 1'000);  // 100 s at the trickle's pace
    put_direct("m/x/fine", 10);
    set("trickle", "m/x/slow");
    // Both ways of reading are tried, as they word the failure differently: fetch_object passes
    // the client library's text on as it is, get_if_present puts "download: " before it.
    auto streamed = fetch_object(hasty, "m/x/slow");
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().message, "Timeout was reached");
    auto whole = hasty.get_if_present("m/x/slow");
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error().message, "download: Timeout was reached");
    // The same agent is used again after two transfers were cut off, which shows that they leave
    // nothing behind to block it.
    auto next = fetch_object(hasty, "m/x/fine");
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_EQ((*next)->size(), 10u);
}

TEST_F(Mailbox, TheListLinkIsReusedAndRenewedOnceWhenItFails) {
    put_direct("m/x/1", 1);
    EXPECT_EQ(*bucket->list("m/x/"), std::vector<std::string>{"m/x/1"});
    put_direct("m/x/2", 1);
    EXPECT_EQ(bucket->list("m/x/")->size(), 2u);
    // Two listings but one presign: the second listing used the link of the first and still saw
    // the new object, as the link is kept and not the answer.
    EXPECT_EQ(presign_ops(), std::vector<std::string>{"list"});
    set("expire_list_links", true);
    EXPECT_EQ(bucket->list("m/x/")->size(), 2u);
    EXPECT_EQ(presign_ops(), (std::vector<std::string>{"list", "list"}));
    // Three listings made four list requests: the failed one and the renewed one.
    int lists = 0;
    const auto s = stats();
    for (const auto& r : s["requests"]) lists += r[1] == "list";
    EXPECT_EQ(lists, 4);
    // A link older than its lifetime is not used.
    int64_t fake = velmo_platform::clock::wall_ms() + 2'999'999 + 10'000;
    // The bucket reads the time through this replaceable function. It now stands 3 009 999 ms, a
    // little over 50 minutes, ahead, so the kept link counts as expired and a third presign is
    // made without trying it.
    bucket->clock = [&] { return fake; };
    EXPECT_EQ(bucket->list("m/x/")->size(), 2u);
    EXPECT_EQ(presign_ops().size(), 3u);
}

// Ten rounds of four calls, two listings and ten deletions make 52 operations, with presigns and
// transfers going to the same origin. Each answer must be finished with before the connection can
// serve the next request; a second handshake would mean that it was dropped.
TEST_F(Mailbox, OneTlsHandshakeForManyRequests) {
    MailboxChannel ch{bucket, session::SessionStore::in_memory(test::new_keys()), test::new_keys(), 0};
    const Key32 peer = test::new_keys().public_key;
    for (int i = 0; i < 10; ++i) {
        const std::string name = object_name(ch, peer, "a" + std::to_string(i));
        ASSERT_TRUE(bucket->put(name, crypto::as_bytes("body")).ok());
        ASSERT_TRUE(*bucket->get_if_present(name));
        ASSERT_TRUE(*fetch_object(*bucket, name));
        ASSERT_TRUE(*bucket->head(name));
    }
    EXPECT_EQ(bucket->list(mailbox_prefix(peer))->size(), 10u);
    const std::vector<std::string> names = *bucket->list(mailbox_prefix(peer));
    for (const auto& name : names) ASSERT_TRUE(bucket->remove(name).ok());
    EXPECT_EQ(stats()["handshakes"], 1);
}

TEST_F(Mailbox, ControlMessagesThroughTheMailbox) {
    KeyPair me = test::new_keys(), phone = test::new_keys();
    MailboxChannel ch{bucket, session::SessionStore::in_memory(me), me, 0};
    put_control(ch, phone.public_key);
    auto names = *bucket->list(mailbox_prefix(phone.public_key));
    ASSERT_EQ(names.size(), 1u);
    // "rekey-" and 16 characters stay within the limit for names, so the name is kept readable and
    // not hashed.
    const std::string head = mailbox_prefix(phone.public_key) + hex(me.public_key) + ".rekey-";
    EXPECT_EQ(names[0].rfind(head, 0), 0u);
    EXPECT_EQ(names[0].size(), head.size() + 16);
    auto sealed = *fetch_object(*bucket, names[0]);
    ASSERT_EQ(sealed->size(), 78u);
    // A new store holding just the phone's key pair opens the message with the sender's public
    // key, so the phone needs no earlier exchange with the sender.
    auto phone_store = session::SessionStore::in_memory(phone);
    auto opened = phone_store->open_message(me.public_key, *sealed, velmo_platform::clock::wall_ms());
    EXPECT_EQ(opened.kind, session::OpenOutcome::Kind::Opened);
}

TEST_F(Mailbox, WorkerRefusals) {
    const struct {
        nlohmann::json answer;
        std::string error;
    } cases[] = {
        {{{"status", 403}, {"body", "{\"error\":\"no plan\"}"}}, "the plan Worker said: no plan"},
        {{{"status", 500}, {"body", "<html>oops</html>"}}, "the plan Worker said: refused"},
        {{{"status", 403}, {"body", "{\"error\":7}"}}, "the plan Worker said: refused"},
        // Its words reach the log: a line end or a terminal control in them is escaped, and
        // a long text cut.
        {{{"status", 403}, {"body", "{\"error\":\"no\\nvelmod: FORGED line\\u001b[2J\\u0007\"}"}},
         "the plan Worker said: no\\nvelmod: FORGED line\\u{1b}[2J\\u{7}"},
        {{{"status", 403}, {"body", "{\"error\":\"" + std::string(5000, 'w') + "\"}"}},
         "the plan Worker said: " + std::string(64, 'w') + "..."},
        {{{"status", 200}, {"body", "{\"url\":5}"}}, "the Worker sent no link"},
        {{{"status", 200}, {"body", "not json"}}, "the Worker sent no link"},
    };
    for (const auto& c : cases) {
        set("presign_answer", c.answer);
        auto r = bucket->put("m/x/a", crypto::as_bytes("a"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.error) << c.answer.dump();
    }
}

TEST_F(Mailbox, AbsentOnlyWhenTheStoreSaysSo) {
    // A failure whose text holds "404" is still a failure.
    set("presign_answer", {{"status", 403}, {"body", "{\"error\":\"object 404 policy\"}"}});
    // The presign is refused here, so the store is not asked; reporting the object as absent would
    // hide the refusal from the caller.
    auto r = bucket->get_if_present("m/x/a");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "the plan Worker said: object 404 policy");
}

TEST_F(Mailbox, AnswersAreReadUpToTheirLimits) {
    set("presign_pad", worker::kMaxPresignAnswer);
    auto big = bucket->head("m/x/a");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().message, "answer: too large");
    set("presign_pad", nullptr);
    put_direct("m/x/a", 1);
    set("list_pad", worker::kMaxListing);
    auto list = bucket->list("m/x/");
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message, "download: too large");
    set("list_pad", worker::kMaxListing - 1024);
    // Padding 1024 bytes below the limit leaves room for the listing itself, so a large answer
    // that still fits is read and parsed.
    EXPECT_EQ(bucket->list("m/x/")->size(), 1u);
}

TEST_F(Mailbox, ErrorTextsNeverCarryALinkOrTheToken) {
    const std::string secret = "X-Sig=SECRET-SIGNATURE";
    set("presign_answer", {{"status", 403}, {"body", "{\"error\":\"bad token " + token->token + "\"}"}});
    std::vector<std::string> errors;
    auto refused = bucket->put("m/x/a", crypto::as_bytes("a"));
    errors.push_back(refused.error().message);
    set("presign_answer", nullptr);
    // The links fail in different ways: two cannot be connected to, one cannot be parsed and one
    // has another scheme. Each is tried as a download and as an upload, which gives nine texts
    // with the refusal above.
    for (std::string link : {"https://127.0.0.1:1/o/x?" + secret, "http://127.0.0.1:1/o/x?" + secret,
                             "https://[not a host/o?" + secret, "ftp://127.0.0.1/o?" + secret}) {
        set("link", link);
        auto get = bucket->get("m/x/a");
        ASSERT_FALSE(get.ok()) << link;
        errors.push_back(get.error().message);
        auto put = bucket->put("m/x/a", crypto::as_bytes("a"));
        ASSERT_FALSE(put.ok()) << link;
        errors.push_back(put.error().message);
    }
    for (const auto& e : errors) {
        EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
        EXPECT_EQ(e.find(token->token), std::string::npos) << e;
        // The address is checked too, since a client library's own message may name the host it
        // failed to reach.
        EXPECT_EQ(e.find("127.0.0.1"), std::string::npos) << e;
    }
    // Index 0 is the Worker's refusal; 1 and 2 are the download and the upload with the first
    // link.
    EXPECT_EQ(errors[1].rfind("download: ", 0), 0u) << errors[1];
    EXPECT_EQ(errors[2].rfind("upload: ", 0), 0u) << errors[2];
}

TEST_F(Mailbox, CertificatesAreCheckedAgainstTheSystemsRoots) {
    // The process-wide agent does not know the test CA.
    WorkerBucket production(base, token, seed);
    auto r = production.head("m/x/a");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("request: ", 0), 0u);
    EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
    // The handshake fails before any request is sent, so neither the token nor a signed body
    // reaches a server with an unknown certificate.
    EXPECT_EQ(stats()["presigns"].size(), 0u);
}

TEST_F(Mailbox, TheRootsNamedBySslCertFileOrDirAreTrusted) {
    // Agents with no test hook: the test CA is named only by the variables.
    const std::string hashed = (ca->dir.path / "roots").string();
    std::filesystem::create_directories(hashed);
    std::filesystem::copy_file(ca->ca, hashed + "/test-ca.pem");
    // OpenSSL looks up a CA in a folder by a file name made from the hash of its subject. Rehash
    // creates that name; test-ca.pem alone would not be found.
    ASSERT_EQ(std::system(("openssl rehash " + hashed + " >/dev/null 2>&1").c_str()), 0);
    const struct {
        const char *file, *dir;
        bool trusted;
    } cases[] = {
        {nullptr, nullptr, false},
        {ca->ca.c_str(), nullptr, true},
        {nullptr, hashed.c_str(), true},
        {"", "", false},
    };
    for (const auto& c : cases) {
        // Both variables are set in every round, and null removes one, so values from the
        // surrounding environment cannot decide a case. The row of empty strings shows that an
        // empty value adds no trust.
        for (auto [name, value] : {std::pair{"SSL_CERT_FILE", c.file}, std::pair{"SSL_CERT_DIR", c.dir}}) {
            test::set_env(name, value);
        }
        // A new agent for each case, so that no open connection or loaded roots carry over from
        // the one before.
        WorkerBucket plain(base, token, seed, std::make_shared<worker::HttpAgent>());
        auto r = plain.head("m/x/a");
        // Cleared before the checks, because a failing ASSERT leaves the test at once and would
        // pass the variables on to later tests.
        test::set_env("SSL_CERT_FILE", nullptr);
        test::set_env("SSL_CERT_DIR", nullptr);
        const std::string label = std::string(c.file ? c.file : "-") + " " + (c.dir ? c.dir : "-");
        if (c.trusted) {
            EXPECT_TRUE(r.ok()) << label << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r.ok()) << label;
            EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
        }
    }
    // Just the two trusted cases got as far as a presign.
    EXPECT_EQ(presign_ops(), (std::vector<std::string>{"head", "head"}));
}

}  // namespace
}  // namespace velmo_plus::bucket
