// The setup, update and version-log routes through the dispatcher. (The routes that
// restart or uninstall on success are left to the end-to-end test's refusals: here they
// would act on this computer.)
#include <gtest/gtest.h>

#include "desktop/tests/app_fixture.hpp"
#include "desktop/web/web.hpp"
#include "desktop/web/web_whatsnew.hpp"

namespace {

namespace web = velmo_desktop::web;
using web::ApiReply;
using web::Json;
using web::Method;

// Each request runs through the dispatcher in process, and its reply comes back as a status and
// parsed JSON, so one comparison can check both.
class SetupRoutes : public velmo_test::AppTest {
protected:
    std::pair<uint16_t, Json> call(Method m, std::string path, Json body = nullptr) {
        return json_of(dispatch(m, std::move(path), {}, std::move(body)));
    }
};

TEST_F(SetupRoutes, PassTheSealedGate) {
    // Only the first element spells out std::pair: the list's type is deduced from it, and the
    // bare braces after it are converted to that type.
    for (auto [m, path] : {std::pair{Method::Get, "/api/setup/state"}, {Method::Get, "/api/whatsnew"},
                           {Method::Post, "/api/setup/port"}, {Method::Post, "/api/setup/menu"},
                           {Method::Post, "/api/setup/allow"}, {Method::Post, "/api/setup/uninstall"},
                           {Method::Post, "/api/update"}, {Method::Post, "/api/update/check"}}) {
        EXPECT_EQ(call(m, path).first, 423) << path;  // the key is sealed
    }
}

TEST_F(SetupRoutes, UpdateCheckReasons) {
    open_key();
    EXPECT_EQ(call(Method::Post, "/api/update/check", Json::object()), (std::pair{uint16_t{200}, Json{{"ok", true}}}));
    EXPECT_EQ(app().update.why(), "page opened");
    EXPECT_FALSE(app().update.force);
    // This request arrives while the first is still pending, so it turns force on but leaves the
    // recorded reason alone.
    call(Method::Post, "/api/update/check", Json{{"force", true}});
    EXPECT_EQ(app().update.why(), "page opened");  // the first reason of a pending request stays
    EXPECT_TRUE(app().update.force);

    // Only a JSON true forces a check. A string, a number, an array and null all count as a plain
    // page request, and none may fail the call. Pending and force are reset for each body, or the
    // values left by the one before would be what is checked.
    for (Json body : {Json{{"force", "yes"}}, Json{{"force", 1}}, Json::array({true}), Json(nullptr)}) {
        app().update.pending = false;
        app().update.force = false;
        call(Method::Post, "/api/update/check", body);
        EXPECT_EQ(app().update.why(), "page opened") << body;
        EXPECT_FALSE(app().update.force) << body;
    }
    app().update.pending = false;
    call(Method::Post, "/api/update/check", Json{{"force", true}});
    EXPECT_EQ(app().update.why(), "button");
}

TEST_F(SetupRoutes, PortRefusalsAreOkFalse) {
    open_key();
    const std::string range = "Choose a port between 1 and 65535.";
    // The port must be a JSON integer, so 8080.0 and "8080" are refused although their values are
    // in range. Port 80 passes the range check but is below 1024 and is not 443, so it gets the
    // second text.
    const std::pair<Json, std::string> cases[] = {
        {Json{{"port", 0}}, range},
        {Json{{"port", 65536}}, range},
        {Json{{"port", -1}}, range},
        {Json{{"port", 8080.0}}, range},
        {Json{{"port", "8080"}}, range},
        {Json::object(), range},
        {Json::array({8080}), range},
        {Json{{"port", 80}}, "Choose 443 or a number from 1024 up."},
        {Json{{"port", kWebPort}}, "47822 is used by this program's own page. Choose another."},
    };
    for (const auto& [body, text] : cases) {
        EXPECT_EQ(call(Method::Post, "/api/setup/port", body),
                  (std::pair{uint16_t{200}, Json{{"ok", false}, {"error", text}}}))
            << body;
    }
    // A refused port must leave nothing behind, not even a new config file.
    EXPECT_FALSE(std::filesystem::exists(home() / "config"));
}

TEST_F(SetupRoutes, StateMenuWhatsnewAndUpdate) {
    open_key();
    auto [status, state] = call(Method::Get, "/api/setup/state");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(state["name"], "Test box");
    EXPECT_EQ(state["port"], 47821);
    EXPECT_EQ(state["fallback_port"], 47821);
    ASSERT_EQ(state["reach"].size(), 1u);
    EXPECT_EQ(state["reach"][0]["addr"], "127.0.0.1:47821");

    EXPECT_EQ(call(Method::Post, "/api/setup/menu"), (std::pair{uint16_t{200}, Json{{"ok", true}}}));
    EXPECT_EQ(call(Method::Get, "/api/whatsnew"), (std::pair{uint16_t{200}, web::whatsnew_json()}));
    // The update is refused here because no install source is recorded, so this call never reaches
    // a restart.
    EXPECT_EQ(call(Method::Post, "/api/update"),
              (std::pair{uint16_t{500}, Json{{"error", "nothing recorded about where this was installed from"}}}));
}

}  // namespace
