// A page server on a free loopback port, serving an app state over a real store, and a
// raw HTTP client: the bytes of a request go out as written, the answer is read to the
// end of the connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "desktop/tests/app_fixture.hpp"
#include "desktop/web/web.hpp"
#include "platform/socket.hpp"

namespace velmo_test {

namespace sock = velmo_platform::socket;

struct RawAnswer {
    int status = 0;                 // 0: nothing came back
    velmo_desktop::web::Headers headers;
    std::string body;
    std::string raw;

    int count(std::string_view name) const {
        int n = 0;
        for (const auto& h : headers) n += lower(h.first) == lower(std::string(name));
        return n;
    }
    std::string get(std::string_view name) const {
        for (const auto& h : headers) {
            if (lower(h.first) == lower(std::string(name))) return h.second;
        }
        return "<none>";
    }
    static std::string lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
};

// Parses one HTTP/1.1 answer (the body is whatever follows the head).
inline RawAnswer parse_answer(std::string raw) {
    RawAnswer a;
    a.raw = raw;
    auto head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return a;
    a.status = std::stoi(raw.substr(9, 3));
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < head_end) {
        std::size_t eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        a.headers.emplace_back(line.substr(0, colon), value);
        pos = eol + 2;
    }
    a.body = raw.substr(head_end + 4);
    return a;
}

// Sends the bytes on a new connection (optionally closing our side for writing) and
// reads until the server closes.
inline RawAnswer raw_exchange(uint16_t port, const std::string& request, int timeout_ms = 10000) {
    sock::Handle h = sock::connect_tcp(sock::Address::ipv4(127, 0, 0, 1, port));
    if (h == sock::kInvalid) return {};
    (void)sock::set_recv_timeout(h, timeout_ms);
    (void)sock::write_all(h, {reinterpret_cast<const uint8_t*>(request.data()), request.size()});
    std::string raw;
    (void)sock::read_to_end(h, raw);  // a reset or time-out ends it too: what came is kept
    sock::close(h);
    return parse_answer(std::move(raw));
}

class PageServerTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        auto server = velmo_desktop::web::bind_page_server(0);
        ASSERT_TRUE(server.ok()) << server.error().message;
        server_ = *server;
        port_ = velmo_desktop::web::bound_port(*server_);
        app().config.web_port = port_;
        thread_ = std::thread(velmo_desktop::web::serve, server_, app_);
        // Wait until it answers.
        for (int i = 0; i < 200 && raw_exchange(port_, "GET / HTTP/1.1\r\n\r\n").status == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void TearDown() override {
        if (server_) velmo_desktop::web::stop(*server_);
        if (thread_.joinable()) thread_.join();
        AppTest::TearDown();
    }
    std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
    std::string key() const { return std::string(kToken); }

    std::shared_ptr<velmo_desktop::web::PageServer> server_;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace velmo_test
