// The pairing and phone routes through the dispatcher: the QR routes while an offer shows
// and while none does, the answer on the code, and unlinking.
#include <gtest/gtest.h>

#include "desktop/qr.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/web/web.hpp"

namespace {

namespace web = velmo_desktop::web;
using web::ApiReply;
using web::Json;
using web::Method;

class PairRoutes : public velmo_test::AppTest {
protected:
    ApiReply call(Method m, std::string path, Json body = nullptr) { return dispatch(m, std::move(path), {}, std::move(body)); }
    static std::pair<uint16_t, Json> json(const ApiReply& r) { return json_of(r); }
    std::string offer_in_state() {
        auto state = json(call(Method::Get, "/api/state")).second;
        return state["pairing"].value("kind", "");
    }
};

TEST_F(PairRoutes, QrRoutesShowOnlyAWaitingOffer) {
    const std::pair<uint16_t, Json> none{404, Json{{"error", "no code is showing"}}};
    // The key is sealed: every route of this kind waits for it.
    EXPECT_EQ(json(call(Method::Get, "/api/pair/qr.txt")).first, 423);
    EXPECT_EQ(json(call(Method::Post, "/api/unlink", Json{{"device", "a"}})).first, 423);
    open_key();
    EXPECT_EQ(json(call(Method::Get, "/api/pair/qr.svg")), none);
    EXPECT_EQ(json(call(Method::Get, "/api/pair/qr.txt")), none);

    const uint64_t v = app().changes->current();
    auto first = json(call(Method::Post, "/api/pair/start")).second;
    auto second = json(call(Method::Post, "/api/pair/start")).second;
    auto [status, txt] = json(call(Method::Get, "/api/pair/qr.txt"));
    EXPECT_EQ(status, 200);
    ASSERT_TRUE(txt["text"].is_string());
    const std::string offer = txt["text"];
    EXPECT_EQ(offer.rfind("velmolink:1:", 0), 0u);
    EXPECT_EQ(txt["terminal"], velmo_desktop::qr::terminal_text(offer));
    EXPECT_EQ(txt.size(), 2u);
    auto svg = call(Method::Get, "/api/pair/qr.svg");
    auto* picture = std::get_if<ApiReply::Svg>(&svg.value);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->text, velmo_desktop::qr::svg(offer));
    // The QR routes show the second offer and change nothing.
    EXPECT_NE(first["typed"], second["typed"]);
    EXPECT_EQ(app().changes->current(), v + 2);

    EXPECT_EQ(json(call(Method::Post, "/api/pair/cancel")).second, (Json{{"ok", true}}));
    EXPECT_EQ(json(call(Method::Get, "/api/pair/qr.svg")), none);
    EXPECT_EQ(json(call(Method::Get, "/api/pair/qr.txt")), none);
}

// With no comparison going on: every answer that is not the JSON true is a no and is
// answered ok; a yes is told that nothing was linked, and changes nothing.
TEST_F(PairRoutes, ConfirmWithNoComparisonGoingOn) {
    open_key();
    (void)call(Method::Post, "/api/pair/start");
    for (const Json& body : {Json{{"ok", false}}, Json{{"ok", "yes"}}, Json{{"ok", 1}}, Json::object(), Json(nullptr)}) {
        const uint64_t v = app().changes->current();
        EXPECT_EQ(json(call(Method::Post, "/api/pair/confirm", body)), (std::pair<uint16_t, Json>{200, {{"ok", true}}}))
            << body;
        EXPECT_EQ(app().changes->current(), v + 1);
    }
    const uint64_t v = app().changes->current();
    EXPECT_EQ(json(call(Method::Post, "/api/pair/confirm", Json{{"ok", true}})),
              (std::pair<uint16_t, Json>{409, {{"error", "The comparison had already ended, so nothing was linked."}}}));
    EXPECT_EQ(app().changes->current(), v);
    // Nobody waited for an answer: the offer still shows.
    EXPECT_EQ(offer_in_state(), "waiting");
}

TEST_F(PairRoutes, Unlink) {
    open_key();
    add_phone("0123456789abcdef", "Pixel", 1000, 2000);
    add_phone("fedcba9876543210", "Old", 500, 600);
    const uint64_t v = app().changes->current();
    for (const Json& body : {Json{{"device", 7}}, Json::object(), Json(nullptr), Json{{"id", "0123456789abcdef"}}})
        EXPECT_EQ(json(call(Method::Post, "/api/unlink", body)),
                  (std::pair<uint16_t, Json>{400, {{"error", "device needed"}}}))
            << body;
    EXPECT_EQ(app().changes->current(), v);

    EXPECT_EQ(json(call(Method::Post, "/api/unlink", Json{{"device", "0123456789abcdef"}})),
              (std::pair<uint16_t, Json>{200, {{"ok", true}}}));
    EXPECT_GE(app().changes->current(), v + 1);
    auto peers = app().lock_store()->list_peers();
    ASSERT_TRUE(peers.ok());
    ASSERT_EQ(peers->size(), 1u);
    EXPECT_EQ((*peers)[0].device, "fedcba9876543210");
}

}  // namespace
