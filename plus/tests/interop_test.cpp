// Our sessions against an independent implementation of the same description
// (plus/tests/ratchet_peer.py, python3-cryptography): a misreading shared by both of our
// own ends (the order of the associated data, a label, a derivation's inputs) shows here.
// Every test here runs the Python peer: Linux only.
#ifndef _WIN32

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "plus/session.hpp"
#include "plus/tests/plus_test_util.hpp"

namespace velmo_plus::session {
namespace {

namespace crypto = velmo_core::crypto;
namespace files = velmo_platform::files;
namespace fs = std::filesystem;
using Kind = OpenOutcome::Kind;
using test::hex;
using test::unhex;

using test::now;

// The independent peer, a phone stand-in.
struct PyPeer {
    // Must stay the first member: the constructor asks the running process for its public key. A
    // second PyPeer starts a process of its own.
    test::PythonProcess p{{test::source_path("plus/tests/ratchet_peer.py")}};
    Key32 pub{};
    PyPeer() { pub = test::unhex32(p.ask({{"op", "key"}})["public"].get<std::string>()); }

    // Seals the text as it is, without an envelope or padding. A null answer marks the test as
    // failed and gives empty bytes, so the caller goes on without an exception.
    Bytes seal(const Key32& to, std::string_view plain, bool control = false) {
        auto r = p.ask({{"op", "seal"}, {"peer", hex(to)}, {"plain", hex(crypto::as_bytes(plain))},
                        {"control", control}, {"now", now()}});
        EXPECT_FALSE(r["msg"].is_null());
        return r["msg"].is_null() ? Bytes{} : unhex(r["msg"].get<std::string>());
    }
    // Here the peer builds the envelope itself, so its JSON and not ours is what
    // Envelope::from_json has to read.
    Bytes envelope(const Key32& to, std::string_view text) {
        auto r = p.ask({{"op", "envelope"}, {"peer", hex(to)}, {"text", text}, {"from_number", "+1 555 0100"},
                        {"ts", now()}, {"now", now()}});
        return unhex(r["msg"].get<std::string>());
    }
    // The outcome's kind, and the plaintext when there is one.
    std::pair<std::string, std::string> open(const Key32& from, const Bytes& m) {
        auto r = p.ask({{"op", "open"}, {"peer", hex(from)}, {"msg", hex(m)}, {"now", now()}});
        std::string plain;
        if (r["plain"].is_string()) {
            Bytes b = unhex(r["plain"].get<std::string>());
            plain.assign(b.begin(), b.end());
        }
        return {r["kind"].get<std::string>(), plain};
    }
    nlohmann::json state(const Key32& with) { return p.ask({{"op", "state"}, {"peer", hex(with)}}); }
};

// The text of an Envelope in an opened plaintext.
std::string text_of(const OpenOutcome& o) {
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. The
    // placeholder texts below make the caller's comparison fail too, without reading an absent
    // plaintext.
    EXPECT_EQ(o.kind, Kind::Opened);
    if (!o.plaintext) return "(none)";
    auto env = Envelope::from_json(std::string_view(reinterpret_cast<const char*>(o.plaintext->data()), o.plaintext->size()));
    EXPECT_TRUE(env.ok());
    return env ? env->text : "(unreadable)";
}

std::string envelope_text(const std::string& padded) {
    auto j = nlohmann::json::parse(padded);  // the padding is white space after the object
    return j["text"].get<std::string>();
}

// The members are built in the order written, and the store needs the folder and the keys, so
// those two must stay above it.
struct Interop : ::testing::Test {
    test::TempDir dir;
    KeyPair me = test::new_keys();
    std::shared_ptr<SessionStore> store = *SessionStore::open(dir.path, me);
    PyPeer peer;

    Bytes seal(std::string_view text) {
        auto m = store->seal_chat(peer.pub, "", text);
        EXPECT_TRUE(m);
        return m ? *m : Bytes{};
    }
    OpenOutcome open(const Bytes& m) { return store->open_message(peer.pub, m, now()); }
    // Copies the chat out from inside the step, since the reference is good only during it. This
    // is a full with_chat: the state is loaded, pruned and saved again, even for a look.
    Chat chat() {
        Chat out;
        store->with_chat(peer.pub, now(), [&](Chat& c, const KeyPair&, const Key32&) { out = c; });
        return out;
    }
    // What the change does to the chat is saved when the step returns, so the next message already
    // works from it.
    void set(const std::function<void(Chat&)>& change) {
        store->with_chat(peer.pub, now(), [&](Chat& c, const KeyPair&, const Key32&) { change(c); });
    }
    // File names are keyed hashes, so the file is looked for by extension, which also passes over
    // the lock file. It returns the first match, and so suits a store with one peer.
    fs::path chat_file() {
        for (const auto& e : fs::directory_iterator(dir.path))
            if (e.path().extension() == ".chat") return e.path();
        return {};
    }
    // We start, the peer answers: one confirmed session on both sides.
    void establish() {
        // The reply is needed as well as the first message: it shows that the peer took up the
        // session we started. A failed ASSERT here leaves this helper only, not the test that
        // called it.
        auto [kind, plain] = peer.open(me.public_key, seal("hello"));
        ASSERT_EQ(kind, "opened");
        ASSERT_EQ(text_of(open(peer.envelope(me.public_key, "hi back"))), "hi back");
    }
};

TEST_F(Interop, MessagesInAndOutOfOrderWithDhStepsBothWays) {
    std::vector<Bytes> ours = {seal("one"), seal("two"), seal("three")};
    // Opening number 2 before number 1 makes the peer keep the key it passed over, which number 1
    // then needs.
    for (int i : {0, 2, 1}) {
        auto [kind, plain] = peer.open(me.public_key, ours[i]);
        ASSERT_EQ(kind, "opened") << i;
        EXPECT_EQ(envelope_text(plain), (std::vector<std::string>{"one", "two", "three"})[i]);
    }
    // The peer answers in a chain of its own: a DH step on our side.
    std::vector<Bytes> theirs = {peer.envelope(me.public_key, "a"), peer.envelope(me.public_key, "b"),
                                 peer.envelope(me.public_key, "c")};
    // The newest comes first, so this one message takes the DH step and passes over two keys; the
    // next two lines open with the kept ones.
    EXPECT_EQ(text_of(open(theirs[2])), "c");
    EXPECT_EQ(text_of(open(theirs[0])), "a");
    EXPECT_EQ(text_of(open(theirs[1])), "b");
    // Our next chain: a DH step on the peer's side, opened newest first.
    ours = {seal("four"), seal("five")};
    // The same from the other side: the peer meets our new chain at its second message and must
    // keep the key of the first.
    EXPECT_EQ(envelope_text(peer.open(me.public_key, ours[1]).second), "five");
    EXPECT_EQ(envelope_text(peer.open(me.public_key, ours[0]).second), "four");
    // The kept key was used up by the line above, so the same bytes no longer open. The next line
    // checks the same on our side.
    EXPECT_EQ(peer.open(me.public_key, ours[0]).first, "unopenable") << "a message opens once";
    EXPECT_EQ(open(theirs[1]).kind, Kind::Unopenable);
}

TEST_F(Interop, OneHundredKeptKeysAndNotOneMore) {
    ASSERT_EQ(peer.open(me.public_key, seal("start")).first, "opened");
    std::vector<Bytes> theirs;
    // 102 messages, numbered 0 to 101. They are raw numbers and not envelopes, so the plaintext is
    // compared directly.
    for (int i = 0; i < 102; ++i) theirs.push_back(peer.seal(me.public_key, std::to_string(i)));
    // Our receiving chain of the peer starts at 0: number 101 is 101 ahead.
    EXPECT_EQ(open(theirs[101]).kind, Kind::Unopenable);
    // This is 100 ahead and just within the limit. It must open from the same starting point, so
    // the refusal above may not have moved the chain or kept any keys.
    auto hundred = open(theirs[100]);
    ASSERT_EQ(hundred.kind, Kind::Opened);
    EXPECT_EQ(std::string(hundred.plaintext->begin(), hundred.plaintext->end()), "100");
    // The keys of 0 to 99 are kept, which is exactly 100.
    EXPECT_EQ(chat().sessions[0].skipped.size(), 100u);
    // The message refused before is now the next in the chain: it passes over nothing and opens
    // although the kept keys are at the limit.
    EXPECT_EQ(open(theirs[101]).kind, Kind::Opened);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(open(theirs[i]).kind, Kind::Opened) << i;
    // Each kept key is removed when its message opens, so after 0 to 99 none is left.
    EXPECT_TRUE(chat().sessions[0].skipped.empty());
}

TEST_F(Interop, SessionsStartedWithAPrekeyEitherWay) {
    // We start with the peer's prekey.
    const Key32 their_prekey = test::unhex32(peer.p.ask({{"op", "prekey"}})["public"].get<std::string>());
    set([&](Chat& c) { c.peer_prekey = their_prekey; });
    Bytes m = seal("with your prekey");
    // Byte 1 of a message holds its flags; a start made with a prekey carries both marks and
    // nothing else.
    EXPECT_EQ(m[1], kFlagStart | kFlagPrekey);
    ASSERT_EQ(envelope_text(peer.open(me.public_key, m).second), "with your prekey");
    EXPECT_EQ(text_of(open(peer.envelope(me.public_key, "ok"))), "ok");
    EXPECT_TRUE(chat().sessions[0].prekey);

    // The peer starts with ours.
    PyPeer other;
    const KeyPair my_prekey = test::new_keys();
    // This peer has a chat of its own in the same store. We keep the whole key pair, and the peer
    // is given the public half only.
    store->with_chat(other.pub, now(), [&](Chat& c, const KeyPair&, const Key32&) { c.my_prekey = my_prekey; });
    other.p.ask({{"op", "peer_prekey"}, {"public", hex(my_prekey.public_key)}});
    Bytes start = other.envelope(me.public_key, "with yours");
    EXPECT_EQ(start[1], kFlagStart | kFlagPrekey);
    auto out = store->open_message(other.pub, start, now());
    EXPECT_EQ(text_of(out), "with yours");
    bool spent = false;
    // A prekey serves for one start: opening the message must have removed it from the saved chat,
    // not just from memory.
    store->with_chat(other.pub, now(), [&](Chat& c, const KeyPair&, const Key32&) { spent = !c.my_prekey; });
    EXPECT_TRUE(spent);
    EXPECT_EQ(envelope_text(other.open(me.public_key, *store->seal_chat(other.pub, "", "back")).second), "back");
}

TEST_F(Interop, ChangedHeadersAreRefusedBothWays) {
    establish();
    // Byte 1 is the flags and byte 2 the first of the session id; the other places are spread
    // further into the message.
    const size_t places[] = {1, 2, 25, 52, 55, 61, 70};
    Bytes theirs = peer.envelope(me.public_key, "theirs");
    for (size_t at : places) {
        Bytes bad = theirs;
        // One bit is flipped in a fresh copy each time, so every failure comes from a single
        // changed place.
        bad[at] ^= at == 1 ? 0x02 : 0x01;
        EXPECT_NE(open(bad).kind, Kind::Opened) << at;
    }
    // The untouched message still opens after seven failed tries, so a refused one must not use up
    // its key or change the session.
    EXPECT_EQ(text_of(open(theirs)), "theirs");
    Bytes ours = seal("ours");
    for (size_t at : places) {
        Bytes bad = ours;
        bad[at] ^= at == 1 ? 0x02 : 0x01;
        EXPECT_NE(peer.open(me.public_key, bad).first, "opened") << at;
    }
    EXPECT_EQ(envelope_text(peer.open(me.public_key, ours).second), "ours");
}

struct DamagedFile : Interop, ::testing::WithParamInterface<std::string> {};

TEST_P(DamagedFile, StartsEmptyAndAControlReplyMends) {
    establish();
    // The file exists once a step has been saved, so this has to come after establish().
    const fs::path file = chat_file();
    std::string bytes = *files::read_file(file);
    // Either damage makes open_at_rest fail: one flipped bit breaks the authentication, and a cut
    // to 40 bytes leaves 15 after the version and the nonce. with_chat then goes on with an empty
    // chat.
    if (GetParam() == "tampered") bytes[bytes.size() / 2] ^= 1;
    else bytes.resize(40);
    ASSERT_FALSE(files::atomic_write(file, bytes, fs::perms(0600)));

    // The peer's next message fits no session here: we ask for a control reply.
    auto out = open(peer.envelope(me.public_key, "lost"));
    // The message itself is lost, but the outcome says that a reply is due, which is how the peer
    // learns that the session is gone here.
    EXPECT_EQ(out.kind, Kind::UnknownSession);
    ASSERT_TRUE(out.reply_due);
    EXPECT_TRUE(chat().sessions.empty());
    // With no session left, sealing the control message starts a new one, and that is what the
    // peer then opens.
    auto control = store->seal_control(peer.pub, now());
    ASSERT_TRUE(control);
    EXPECT_EQ(peer.open(me.public_key, *control).first, "opened");
    // Both sides are on the new session now.
    EXPECT_EQ(peer.state(me.public_key)["current"].get<std::string>(), hex(*chat().current));
    EXPECT_EQ(text_of(open(peer.envelope(me.public_key, "mended"))), "mended");
    EXPECT_EQ(envelope_text(peer.open(me.public_key, seal("and back")).second), "and back");
}

INSTANTIATE_TEST_SUITE_P(Interop, DamagedFile, ::testing::Values("tampered", "truncated"));

TEST_F(Interop, SimultaneousStartsAgreeOnTheSmallerId) {
    // Both messages are sealed before either side has opened the other's, so each side has started
    // a session of its own.
    Bytes ours = seal("mine");
    Bytes theirs = peer.envelope(me.public_key, "theirs");
    // Neither start is thrown away: both texts must open, whichever session is kept as the current
    // one.
    EXPECT_EQ(envelope_text(peer.open(me.public_key, ours).second), "mine");
    EXPECT_EQ(text_of(open(theirs)), "theirs");
    const std::string current = hex(*chat().current);
    EXPECT_EQ(peer.state(me.public_key)["current"].get<std::string>(), current);
    // Bytes 2 to 17 of a message are its session id. Hex texts of equal length sort as their bytes
    // do, so the smaller text is the smaller id.
    EXPECT_EQ(current, std::min(hex(std::span(ours).subspan(2, 16)), hex(std::span(theirs).subspan(2, 16))));
    // Being marked as current is not enough: the next message must really be sealed in the agreed
    // session, and the peer must answer so that we can open it.
    Bytes again = seal("again");
    EXPECT_EQ(hex(std::span(again).subspan(2, 16)), current);
    EXPECT_EQ(envelope_text(peer.open(me.public_key, again).second), "again");
    EXPECT_EQ(text_of(open(peer.envelope(me.public_key, "again too"))), "again too");
}

}  // namespace
}  // namespace velmo_plus::session

#endif  // _WIN32
