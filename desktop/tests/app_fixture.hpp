// An app state over a real store in a temporary data folder, as the daemon builds it
// (without its listeners), and small request helpers for the front door.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "desktop/app.hpp"
#include "desktop/web/web.hpp"
#include "platform/process.hpp"
#include "platform/tests/test_folder.hpp"
#include "sync/noise.hpp"

namespace velmo_test {

namespace fs = std::filesystem;
using velmo_desktop::app::AppState;

class AppTest : public ::testing::Test {
protected:
    static constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    static constexpr uint16_t kWebPort = 47822;

    void SetUp() override {
        app_ = std::make_shared<AppState>();
        app_->config.home = home();
        app_->config.name = "Test box";
        app_->config.port = 47821;
        app_->config.web_port = kWebPort;
        app_->config.advertise = {"127.0.0.1"};
        app_->config.mdns = false;
        app_->web_token = std::string(kToken);
        auto opened = velmo_core::Store::open(home() / "replica.db");
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        app_->store = std::make_shared<velmo_core::SharedStore>(std::move(opened->store));
        velmo_desktop::app::drop_copies_on_erase(app_);
        app_->deadman.load(home());
        app_->page_lock.load(home());
    }

    const fs::path& home() const { return folder_.path(); }
    AppState& app() { return *app_; }

    // Opens the identity key: the LinkServer exists from here on (no listeners, no discovery).
    void open_key() {
        auto pair = velmo_sync::noise::generate_keypair();
        ASSERT_TRUE(pair.ok());
        velmo_desktop::app::start_workers(app_, *pair);
        ASSERT_TRUE(app_->link_server());
    }

    // A linked phone; device is 16 hex digits (its key repeats them).
    void add_phone(const std::string& device, const std::string& name, int64_t added_ts, int64_t last_seen) {
        auto store = app_->lock_store();
        ASSERT_TRUE(store->save_peer(device, name, device + device + device + device, added_ts).ok());
        ASSERT_TRUE(store->touch_peer(device, last_seen).ok());
    }

    // The dispatcher's reply to one API request (the gates included).
    velmo_desktop::web::ApiReply dispatch(velmo_desktop::web::Method m, std::string path, std::string query = {},
                                          velmo_desktop::web::Json body = nullptr, bool mfa_pending = false) {
        velmo_desktop::web::ApiRequest req{m, std::move(path), velmo_desktop::web::split_query(query),
                                           std::move(body), mfa_pending};
        return velmo_desktop::web::dispatch_api(app(), req);
    }
    // A JSON reply's status and value; fails the test for any other kind of reply.
    static std::pair<uint16_t, velmo_desktop::web::Json> json_of(const velmo_desktop::web::ApiReply& r) {
        if (auto* t = std::get_if<velmo_desktop::web::ApiReply::JsonText>(&r.value)) {
            return {200, velmo_desktop::web::Json::parse(t->text)};
        }
        auto* j = std::get_if<velmo_desktop::web::ApiReply::JsonBody>(&r.value);
        EXPECT_NE(j, nullptr) << "not a JSON reply";
        return j ? std::pair{j->status, j->value} : std::pair{uint16_t{0}, velmo_desktop::web::Json()};
    }

    // A request as the server hands it to the front door.
    static velmo_desktop::web::HttpRequest request(std::string method, std::string target,
                                                   velmo_desktop::web::Headers headers, std::string body = {}) {
        velmo_desktop::web::HttpRequest r;
        r.method = std::move(method);
        r.target = std::move(target);
        r.headers = std::move(headers);
        r.read_body = [body = std::move(body)](std::size_t limit) -> std::optional<std::string> {
            return body.substr(0, limit);
        };
        return r;
    }
    static std::string host() { return "127.0.0.1:" + std::to_string(kWebPort); }

    TempFolder folder_;
    std::shared_ptr<AppState> app_;
};

}  // namespace velmo_test
