#include "desktop/cli/cli_client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "desktop/app.hpp"
#include "desktop/os.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace velmo_desktop::cli {

namespace sock = velmo_platform::socket;
using velmo_core::Error;
using velmo_core::Result;

namespace {

// Closes the connection on every way out.
struct Connection {
    sock::Handle h = sock::kInvalid;
    ~Connection() { sock::close(h); }
};

// The status of a head: its second white-space-separated piece as a 16-bit decimal
// number, else 0.
uint16_t head_status(std::string_view head) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    std::size_t i = 0;
    auto skip = [&](bool space) {
        while (i < head.size() && is_space(head[i]) == space) ++i;
    };
    skip(true);
    skip(false);  // the protocol word
    skip(true);
    std::size_t start = i;
    skip(false);
    std::string_view piece = head.substr(start, i - start);
    if (piece.empty() || piece.size() > 5) return 0;
    uint32_t v = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v > 65535 ? 0 : static_cast<uint16_t>(v);
}

constexpr std::string_view kNotRunning = "velmod is not running (start it with: velmod start)";
constexpr std::string_view kNeverRan = "velmod has never run here";
// Why a call reached no daemon while one holds the data folder: it runs, so nothing may say
// it does not.
constexpr std::string_view kNoKey = "cannot read the page key in web.token";
constexpr std::string_view kNoPort = "the daemon names no page port yet";
constexpr std::string_view kOtherListener = "something else is listening on port ";
constexpr std::string_view kNoAnswerWithin = "no answer within ";
// A look-up of the other end's owner this quick leaves a connection well inside the
// daemon's 2 s for its first byte.
constexpr auto kQuickLookUp = std::chrono::milliseconds(500);

}  // namespace

std::string no_answer_text(int limit_ms) {
    if (limit_ms % 1000 == 0) return fmt::format("{}{} s", kNoAnswerWithin, limit_ms / 1000);
    return fmt::format("{}{:.1f} s", kNoAnswerWithin, limit_ms / 1000.0);
}

bool says_no_answer(const velmo_core::Error& e) { return e.message.starts_with(kNoAnswerWithin); }

std::string request_text(std::string_view method, std::string_view path, uint16_t web_port, std::string_view token,
                         std::string_view body) {
    std::string out = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Token: {}\r\nX-Velmod: 1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n",
        method, path, web_port, token, body.size());
    out += body;
    return out;
}

uint16_t page_port(const ApiEndpoint& api) {
    // The running daemon locks the one note it wrote; the other name may hold what a killed
    // run left. The daemon's own word goes before this command's settings, which may differ
    // from those it runs with (another VELMOD_WEB_PORT, an edited config).
    for (std::string_view name : {kPagePortFile, kPagePortFileAside}) {
        const fs::path path = api.home / name;
        if (!velmo_platform::files::lock_held(path)) continue;
        auto note = velmo_platform::files::read_file(path);
        // A note still being written has no line end yet.
        if (!note || !note->ends_with('\n')) return 0;
        const std::string_view digits = velmo_core::text::trim(*note);
        if (digits.empty() || digits.size() > 5) return 0;
        uint32_t port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return 0;
            port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        return port > 65535 ? 0 : static_cast<uint16_t>(port);
    }
    return api.web_port;
}

Result<ApiAnswer> call_api(const ApiEndpoint& api, std::string_view method, std::string_view path,
                           std::optional<std::string_view> body) {
    // The whole request has one limit: a daemon that is stopped or stuck still has its
    // connections completed by the system, and answers nothing.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(api.read_timeout_ms, 0));
    auto left_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<int64_t>(left, 0, std::max(api.read_timeout_ms, 0)));
    };
    // Why no daemon was reached: "not running" only while none holds the data folder.
    auto unreached = [&](std::string_view held_text) {
        return Error::text(std::string(daemon_holds_folder(api) ? held_text : kNotRunning));
    };
    auto token = velmo_platform::files::read_file(api.home / "web.token");
    if (!token || velmo_core::text::repair_utf8(*token) != *token) {
        return Error::text(std::string(daemon_holds_folder(api) ? kNoKey : kNeverRan));
    }
    const uint16_t port = page_port(api);
    if (port == 0) return unreached(kNoPort);
    const std::string request = request_text(method, path, port, velmo_core::text::trim(*token), body.value_or(""));

    // While no daemon holds the page port, another account's program may listen there to
    // collect the key: it goes only to a program of this account. A listener found now is
    // refused at once; the port may change hands before the connection, so the connection
    // itself is judged before the key goes on it. The request then goes in one write, which
    // the daemon takes whole at once; were the look-up slow (the system's tables read in
    // full), the connection would near the daemon's wait for a first byte, so a second one
    // sends its request line first (a head begun gets 5 s) and is judged in turn.
    const std::optional<std::string> me = sock::own_account();
    const auto owner = api.port_owner ? api.port_owner(port) : sock::listener_owner(port);
    if (owner && owner != me) return Error::text(other_listener_text(port));

    const Error timed_out = Error::text(no_answer_text(api.read_timeout_ms));
    Connection c;
    auto send = [&](std::string_view part) -> std::optional<Error> {
        if (auto e = sock::write_all(c.h, std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size())))
            return Error::text(e->message());
        return std::nullopt;
    };
    // A pause before another connection, within the limit: false when none is left after it.
    auto pause = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kConnectPauseMs, left_ms())));
        return left_ms() > 0;
    };
    // Up to kConnectTries connections for one judged connection (`opened` counts them).
    int opened = 0;
    auto open = [&]() -> std::optional<Error> {
        for (;;) {
            const int left = left_ms();
            if (left == 0) return timed_out;
            ++opened;
            const auto to = sock::Address::ipv4(127, 0, 0, 1, port);
            const int within = std::min(api.connect_timeout_ms, left);
            c.h = api.connect ? api.connect(to, within) : sock::connect_tcp(to, within);
            if (c.h != sock::kInvalid) return std::nullopt;
            const sock::IoError why = sock::last_error();
            // A daemon holds the data folder, so something should take the connection: the
            // system refuses one whose pair of addresses another account's socket bound to
            // the loopback device holds already, and a fresh one has another source port; one
            // not taken in time met the daemon's queue of connections full (a burst of other
            // connections it has yet to take), and a fresh one is sent at once, where the
            // system would send this one again only after seconds.
            if ((why.is_refused() || why.is_connect_timeout()) && opened < kConnectTries && daemon_holds_folder(api) &&
                pause())
                continue;
            return unreached(fmt::format("no connection on port {}: {}", port, why.message()));
        }
    };
    // A connection whose other end is this account's, judged before the key goes on it (with
    // `line_first`, after its request line); the time the last look-up took in `took`. One
    // whose other end has gone before it was named takes nothing, whoever made it: it is
    // dropped and another opened, as one that was given up.
    auto judged = [&](bool line_first, Clock::duration& took) -> std::optional<Error> {
        opened = 0;
        for (;;) {
            if (auto e = open()) return *e;
            const std::size_t line_end = request.find("\r\n") + 2;
            std::optional<Error> unsent;
            if (line_first) unsent = send(std::string_view(request).substr(0, line_end));
            std::optional<std::string> peer;
            if (!unsent) {
                const auto asked = Clock::now();
                peer = api.peer_owner ? api.peer_owner(c.h) : sock::peer_owner(c.h);
                took = Clock::now() - asked;
            }
            if (peer && peer != me) return Error::text(other_listener_text(port));
            if (peer) return std::nullopt;
            if (sock::peer_gone(c.h)) {
                sock::close(c.h);
                c.h = sock::kInvalid;
                if (opened < kConnectTries && pause()) continue;
                return unreached(fmt::format("the connection on port {} closed before the request", port));
            }
            if (unsent) return *unsent;
#ifndef _WIN32
            // Linux always shows this account's own sockets: an end it cannot name is refused.
            return Error::text(fmt::format("cannot tell whose program listens on port {}", port));
#else
            return std::nullopt;
#endif
        }
    };
    Clock::duration took{};
    if (auto e = judged(false, took)) return *e;
    if (took < kQuickLookUp) {
        if (auto e = send(request)) return *e;
    } else {
        sock::close(c.h);
        c.h = sock::kInvalid;
        if (auto e = judged(true, took)) return *e;
        const std::size_t line_end = request.find("\r\n") + 2;
        if (auto e = send(std::string_view(request).substr(line_end))) return *e;
    }
    // Read until the daemon closes the connection, within what is left of the limit.
    std::string raw;
    char buf[16384];
    for (;;) {
        const int left = left_ms();
        if (left == 0 || !sock::wait_ready(c.h, false, left)) return timed_out;
        const long n = sock::recv_once(c.h, buf);
        if (n == 0) break;
        if (n < 0) return Error::text(sock::last_error().message());
        raw.append(buf, static_cast<std::size_t>(n));
    }
    if (velmo_core::text::repair_utf8(raw) != raw) return Error::text("stream did not contain valid UTF-8");

    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return Error::text("bad answer");
    return ApiAnswer{head_status(std::string_view(raw).substr(0, end)), raw.substr(end + 4)};
}

bool says_not_running(const Error& e) { return e.message == kNotRunning || e.message == kNeverRan; }

bool daemon_holds_folder(const ApiEndpoint& api) {
    return velmo_platform::files::lock_held(api.home / kDaemonLockFile);
}

std::optional<long> folder_lock_holder(const fs::path& home) {
    const fs::path lock = home / kDaemonLockFile;
    std::optional<long> noted;
    if (auto note = velmo_platform::files::read_file(lock, 64)) {
        if (auto id = velmo_core::text::parse_digits(velmo_core::text::trim(*note), 0x7fffffff); id && *id > 0)
            noted = static_cast<long>(*id);
    }
    if (auto holders = velmo_platform::files::lock_holders(lock)) {
        if (holders->empty()) return std::nullopt;
        if (noted && std::find(holders->begin(), holders->end(), *noted) != holders->end()) return noted;
        return holders->front();
    }
    if (noted && velmo_platform::files::lock_held(lock) && velmo_platform::process::runs(*noted)) return noted;
    return std::nullopt;
}

std::string other_listener_text(uint16_t web_port) { return fmt::format("{}{}", kOtherListener, web_port); }

bool is_other_listener(const ApiEndpoint&, const Error& e) {
    return e.message.starts_with(kOtherListener) &&
           e.message.find_first_not_of("0123456789", kOtherListener.size()) == std::string::npos;
}

Result<nlohmann::json> answer_json(const ApiAnswer& answer) {
    auto value = nlohmann::json::parse(answer.body, nullptr, false);
    if (value.is_discarded()) return Error::text(fmt::format("unexpected answer ({})", answer.status));
    if (answer.status == 423)
        return Error::text("the key is locked: run `velmod open` and enter your passphrase in the page first");
    if (answer.status >= 400) {
        if (value.is_object()) {
            auto it = value.find("error");
            if (it != value.end() && it->is_string()) return Error::text(it->get<std::string>());
        }
        return Error::text("failed");
    }
    return value;
}

Result<nlohmann::json> call_api_json(const ApiEndpoint& api, std::string_view method, std::string_view path,
                                     std::optional<std::string_view> body) {
    auto answer = call_api(api, method, path, body);
    if (!answer) return std::move(answer).error();
    return answer_json(*answer);
}

Result<ApiAnswer> daemon_state(const ApiEndpoint& api) {
    auto answer = call_api(api, "GET", "/api/state");
    if (!answer) return answer;
    if (!nlohmann::json::parse(answer->body, nullptr, false).is_object())
        return Error::text(fmt::format("unexpected answer ({})", answer->status));
    return answer;
}

std::optional<std::string> login_url(const ApiEndpoint& api, std::string_view page) {
    // The address names the port the code came from.
    ApiEndpoint at = api;
    at.web_port = page_port(api);
    if (at.web_port == 0) return std::nullopt;
    auto answer = call_api_json(at, "POST", "/api/login-code", "{}");
    if (!answer || !answer->is_object()) return std::nullopt;
    auto it = answer->find("code");
    if (it == answer->end() || !it->is_string()) return std::nullopt;
    return fmt::format("http://127.0.0.1:{}{}?l={}", at.web_port, page, it->get<std::string>());
}

namespace {

// Text for an HTML attribute value between double quotes.
std::string html_attribute(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

bool is_login_page_name(std::string_view name) {
    return name.starts_with(kLoginPagePrefix) && name.ends_with(kLoginPageSuffix);
}

}  // namespace

std::string login_page_html(std::string_view url) {
    const std::string to = html_attribute(url);
    return fmt::format(
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n<title>Velmo Plus</title>\n</head>\n"
        "<body>\n<p><a href=\"{0}\">Open Velmo Plus</a></p>\n</body>\n</html>\n",
        to);
}

Result<fs::path> write_login_page(const fs::path& home, std::string_view url) {
    uint8_t bytes[16];
    if (!velmo_core::crypto::random_bytes(bytes)) return Error::text("the system has no random numbers");
    const fs::path page =
        home / (std::string(kLoginPagePrefix) + velmo_core::text::to_hex(bytes) + std::string(kLoginPageSuffix));
    if (auto ec = velmo_platform::files::create_new(page, login_page_html(url), fs::perms(0600))) {
        return Error::text(fmt::format("cannot write {}: {}", velmo_platform::files::utf8_text(page), ec.message()));
    }
    return page;
}

std::string login_page_address(const fs::path& page) {
    std::error_code ec;
    return path_url(velmo_platform::paths::absolute(page, ec));
}

void remove_expired_login_pages(const fs::path& home) {
    const auto now = fs::file_time_type::clock::now();
    const auto lifetime = std::chrono::milliseconds(app::LoginCodes::kLifetimeMs);
    std::error_code ec;
    for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = velmo_platform::files::utf8_text_if(it->path().filename());
        if (!name || !is_login_page_name(*name)) continue;
        std::error_code time_ec;
        auto written = fs::last_write_time(it->path(), time_ec);
        if (!time_ec && now - written > lifetime) (void)velmo_platform::files::remove(it->path());
    }
}

std::string compact(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string compact(const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velmo_desktop::cli
