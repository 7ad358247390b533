// The command line's client of the daemon's local HTTP API: one HTTP/1.1 request per
// call on a new loopback connection, proven with the page key from the data folder,
// the whole answer read until the daemon closes the connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "platform/socket.hpp"

namespace velmo_desktop::cli {

namespace fs = std::filesystem;

// Who owns the program listening on a port of 127.0.0.1 (an account as
// velmo_platform::socket::listener_owner names it); none when that cannot be told.
using PortOwner = std::function<std::optional<std::string>(uint16_t port)>;
// Who owns the other end of a connection (as velmo_platform::socket::peer_owner).
using PeerOwner = std::function<std::optional<std::string>(velmo_platform::socket::Handle)>;
// Opens a TCP connection within timeout_ms (as velmo_platform::socket::connect_tcp): the
// handle, or kInvalid with the reason in velmo_platform::socket::last_error().
using Connector =
    std::function<velmo_platform::socket::Handle(const velmo_platform::socket::Address&, int timeout_ms)>;

// Where the daemon of a data folder answers.
struct ApiEndpoint {
    fs::path home;          // the data folder, holding web.token
    uint16_t web_port = 0;  // the configured page port on 127.0.0.1 (see page_port)
    int connect_timeout_ms = 2000;
    // The whole request, from its start to the answer's last byte (the look-ups of who
    // listens, the connection and the reading included).
    int read_timeout_ms = 40000;
    PortOwner port_owner{};  // the system's socket tables when empty (tests give their own)
    PeerOwner peer_owner{};  // likewise
    Connector connect{};     // the system's connect when empty (tests give their own)
};

// How many connections a call opens at most when the other end refuses one or does not take
// it within connect_timeout_ms while a daemon holds the data folder, or has gone before the
// connection was judged; kConnectPauseMs apart, within the call's limit.
inline constexpr int kConnectTries = 5;
inline constexpr int kConnectPauseMs = 100;

// An HTTP answer: the status from its first line (0 when that has none) and the body
// as it came, after the head.
struct ApiAnswer {
    uint16_t status = 0;
    std::string body;
};


// The file of the data folder in which the running daemon names the page port it holds:
// the port in decimal and a line end, locked by the daemon for its whole run and removed
// at the stop. With a page port of 0 configured the system chooses it, and clients find it
// here.
inline constexpr std::string_view kPagePortFile = "web.port";
// The same note under another name, written when kPagePortFile can be neither replaced nor
// removed: Windows keeps a file that another program holds open without sharing it for
// writing and deleting (one left by a killed run, opened by an indexer or a backup tool).
inline constexpr std::string_view kPagePortFileAside = "web.port.aside";
// The data folder's lock, held by its daemon for the whole run.
inline constexpr std::string_view kDaemonLockFile = "daemon.lock";

// The port a call goes to: the one the running daemon named in kPagePortFile or else in
// kPagePortFileAside, whatever port is configured here (the daemon may run with other
// settings); 0 while a locked note names none yet. Without a locked note (a note a killed
// daemon left names a port it no longer holds) the configured page port, 0 included.
uint16_t page_port(const ApiEndpoint& api);

// The request text: request line, Host, X-Token, X-Velmod, Content-Type,
// Content-Length and Connection headers, an empty line, the body.
std::string request_text(std::string_view method, std::string_view path, uint16_t web_port, std::string_view token,
                         std::string_view body);

// Sends one request and returns whatever HTTP answer comes back, whatever its status.
// Fails with "velmod has never run here" without a readable web.token, with
// "velmod is not running (start it with: velmod start)" when the daemon names no page port
// or nothing takes the connection within 2 s, with the system's text on a write or read
// error, and with "no answer within 40 s" when the whole answer has not come within
// read_timeout_ms. While a daemon holds the data folder, no text says it is not running:
// the first three cases then say what failed ("cannot read the page key in web.token",
// "the daemon names no page port yet", "no connection on port N: ..."). The key goes only
// to a program of this account: a listener of another account on the page port is refused
// before connecting, and the connection itself is judged before anything is written on it
// (on Linux an end whose owner the system cannot name is refused too, unless that end is
// gone); the request then goes in one write. Should that look-up be slow, a second
// connection sends its request line first and is judged before the rest (one that has begun
// its head gets 5 s from the daemon, one that says nothing 2 s). A connection whose other end
// has gone before it was judged (closed at once: it takes nothing) is dropped and another
// opened, and so is one refused or not taken within connect_timeout_ms while a daemon holds
// the data folder (the system may refuse one source port: another account's socket bound to
// the loopback device may hold the same pair of addresses; a burst of other connections may
// fill the daemon's queue of them for a while), kConnectTries in all; the last failure is then said ("no connection
// on port N: ...", "the connection on port N closed before the request"; with no daemon
// holding the data folder, that it is not running).
velmo_core::Result<ApiAnswer> call_api(const ApiEndpoint& api, std::string_view method, std::string_view path,
                                       std::optional<std::string_view> body = std::nullopt);

// call_api's failure when the whole answer has not come within the limit (in ms):
// "no answer within 40 s".
std::string no_answer_text(int limit_ms);
// Whether a call_api failure is that one (whatever the limit).
bool says_no_answer(const velmo_core::Error& e);

// Whether a call_api failure says that no daemon runs ("velmod is not running (start it
// with: velmod start)", "velmod has never run here"): it gives these only while no daemon
// holds the data folder.
bool says_not_running(const velmo_core::Error& e);

// Whether a daemon runs on the data folder: it holds daemon.lock for its whole run. What
// the command line says of a daemon's presence rests on this, not on whether it answered.
bool daemon_holds_folder(const ApiEndpoint& api);

// The process that holds the data folder's lock, as truly as the system tells: the id the
// lock's note names (what a daemon writes once it holds the lock) when the system names that
// process among the lock's holders, else the holder it names (another program holding the
// lock, under a note an earlier daemon left); where the system names no holders (Windows),
// the note's id while a process of that id runs. None when the lock is free or its holder
// cannot be told.
std::optional<long> folder_lock_holder(const fs::path& home);

// call_api's failure when the program on the page port belongs to another account
// ("something else is listening on port N"), and the test for it (whatever the port).
std::string other_listener_text(uint16_t web_port);
bool is_other_listener(const ApiEndpoint& api, const velmo_core::Error& e);

// An answer read as JSON: a body that is not JSON fails with "unexpected answer (N)";
// 423 fails with the locked-key text; 400 and above with the answer's `error` text,
// else "failed"; anything else is the value.
velmo_core::Result<nlohmann::json> answer_json(const ApiAnswer& answer);

// call_api, then answer_json.
velmo_core::Result<nlohmann::json> call_api_json(const ApiEndpoint& api, std::string_view method,
                                                 std::string_view path,
                                                 std::optional<std::string_view> body = std::nullopt);

// GET /api/state answered as the daemon answers every API request: with a JSON object,
// whatever the status (a daemon refusing a stale key answers 401 and its error). That
// answer; "unexpected answer (N)" for any other, or call_api's error. Only such an answer
// counts as a running daemon: another program of this account on the page port answers
// too (a 404 page, for instance).
velmo_core::Result<ApiAnswer> daemon_state(const ApiEndpoint& api);

// The address that opens `page` ("/" or "/setup") with a fresh one-time login code in
// place of the page key; none when the daemon gives no code.
std::optional<std::string> login_url(const ApiEndpoint& api, std::string_view page);

// Login pages: a login address with its one-time code reaches the browser in a file of
// the data folder that only this account can read, never on the browser's command line,
// which every account can read. The page forwards to the address at once; its code dies
// after a minute, and the daemon removes the pages older than that.
inline constexpr std::string_view kLoginPagePrefix = "open-";
inline constexpr std::string_view kLoginPageSuffix = ".html";

// The page that forwards to `url` (a meta refresh, which also works in a page opened
// from a file).
std::string login_page_html(std::string_view url);
// Writes a new login page for `url` into the data folder (0600, a random name); its path.
velmo_core::Result<fs::path> write_login_page(const fs::path& home, std::string_view url);
// The file: address a browser is sent to for a login page: its full path, a data folder on a
// share or spelt "\\?\..." kept where it is.
std::string login_page_address(const fs::path& page);
// Removes the data folder's login pages written longer ago than a login code lives.
void remove_expired_login_pages(const fs::path& home);

// Compact JSON as the client sends and prints it (invalid UTF-8 replaced).
std::string compact(const nlohmann::json& v);
std::string compact(const nlohmann::ordered_json& v);

}  // namespace velmo_desktop::cli
