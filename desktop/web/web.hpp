// The page server on 127.0.0.1: the HTTP server and its six workers, the front door
// (host, pages and assets, the page key, the chosen phone, methods, the origin of
// requests, the body), the replies with their security headers, the static files, the
// API dispatcher with its gates and route table, the state document, and this
// computer's phone addresses and link paths.
//
// The HTTP library stays behind this header: the front door works on HttpRequest and
// gives an HttpAnswer, so that it can be driven by the server, by tests and by the fuzzer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.hpp"
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "desktop/app.hpp"
#include "platform/socket.hpp"
#include "sync/desktop.hpp"
#include "sync/desktop_net.hpp"

namespace velmo_desktop::web {

namespace fs = std::filesystem;
using Json = nlohmann::json;  // objects keep their keys in byte order
using app::AppState;
using velmo_platform::socket::Address;

// ---- Fixed values ------------------------------------------------------------------

inline constexpr int kWorkers = 6;                     // page-server worker threads
inline constexpr std::size_t kWaitingConnections = 256;  // held before a worker takes them: head room and queue
inline constexpr int kMaxLongPolls = 4;                // GET /api/poll waiting at once
inline constexpr std::size_t kBodyLimit = 65536;       // bytes of a JSON body read
inline constexpr int64_t kKeyCookieMaxAge = 31536000;  // the key and session cookies: 365 days

// ---- Requests and answers as the front door sees them ------------------------------

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent, not decoded
    Headers headers;     // names as sent; several of one name in arrival order
    // Reads the body once: at most `limit` bytes, the rest left unread; none when the
    // body cannot be read.
    std::function<std::optional<std::string>(std::size_t limit)> read_body;

    // The first header of that name (ASCII case ignored), or none.
    const std::string* header(std::string_view name) const;
};

// A body that stays on disk: an open file and its size when it was opened. The server
// sends it in pieces of kFilePiece bytes, so a file is never held whole in memory.
struct FileBody {
    velmo_platform::files::File file;
    uint64_t size = 0;
};
inline constexpr std::size_t kFilePiece = 65536;

struct HttpAnswer {
    uint16_t status = 200;
    Headers headers;  // in order; the server adds only what the framing needs
    std::string body;
    std::shared_ptr<const FileBody> file;  // when set, the body (and `body` is empty)

    // The first header of that name (ASCII case ignored), or none.
    const std::string* header(std::string_view name) const;
};

// ---- Readers of our own (query, cookies, headers, bodies) --------------------------

// Header names are equal when they differ at most in the case of ASCII letters.
bool same_header_name(std::string_view a, std::string_view b);

// "%" with two hex digits becomes that byte, "+" a space; the result's invalid UTF-8
// becomes U+FFFD.
std::string percent_decode(std::string_view text);
// Pieces between "&" (empty ones skipped), each cut at its first "=", both decoded.
QueryPairs split_query(std::string_view query);
// The value of the first pair with exactly this key.
std::optional<std::string> query_value(const QueryPairs& pairs, std::string_view key);
inline std::optional<std::string> query_param(const QueryPairs& pairs, std::string_view key) {
    return query_value(pairs, key);
}
// The whole text as a decimal integer: one leading "+" or "-" (unsigned: "+" only), at
// least one digit, nothing else, no overflow.
std::optional<int64_t> parse_query_i64(std::string_view text);
std::optional<uint64_t> parse_query_u64(std::string_view text);
// The cookie `name` from the first Cookie header: its pieces between ";", trimmed; the
// rest of the first piece that begins "name=".
std::optional<std::string> cookie_value(const HttpRequest& req, std::string_view name);
// Equal byte strings, compared in time that depends only on the length.
bool same_secret(std::string_view a, std::string_view b);
// An X-Velmod header is present (its value is not looked at).
bool has_x_velmod(const HttpRequest& req);
// The X-Phone value kept: ASCII letters and digits only, at most 64; none when nothing is left.
std::optional<std::string> clean_phone_header(std::string_view value);
// The calling worker's cell of the phone chosen by the request being handled.
std::optional<std::string>& current_phone();
// True when mfa.on exists in the data folder (asked on every API request).
bool mfa_enabled(const fs::path& home);
// A member of a JSON object body of the right type, else none.
std::optional<std::string> body_text(const Json& body, std::string_view key);
std::optional<int64_t> body_int(const Json& body, std::string_view key);
// True when the text holds a character that is not an ASCII hex digit.
bool has_non_hex(std::string_view text);

// ---- Replies -----------------------------------------------------------------------

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; manifest-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

Header header(std::string name, std::string value);
// Compact JSON, invalid UTF-8 in texts replaced.
std::string dump(const Json& value);
// Content-Type, one Cache-Control (the caller's, else "no-store"), the security headers,
// then the caller's other headers in their order.
HttpAnswer respond(uint16_t status, std::string_view content_type, std::string body, Headers extra = {});
// {"error": text}
HttpAnswer error_reply(uint16_t status, std::string_view text);
HttpAnswer json_reply(uint16_t status, const Json& value);
// An embedded file with an entity tag: a bodiless 304 with only ETag and Cache-Control
// when If-None-Match names the tag, else 200 with the file.
HttpAnswer asset_reply(const HttpRequest& req, std::string_view content_type, std::string_view bytes);
// A file the dispatcher hands out: inline only for the listed picture, sound, video and
// PDF types, else a download as application/octet-stream; always sandboxed.
HttpAnswer file_reply(std::string_view content_type, std::string_view name, std::string bytes);
// The same for a file on disk: a file of at most one piece goes as its bytes, a larger one
// as a FileBody; 500 with the system's text when it cannot be opened or read.
HttpAnswer disk_file_reply(std::string_view content_type, std::string_view name, const fs::path& path);
// ASCII letters, digits, space, "-", "." and "_" of the text, at most `limit`.
std::string clean_download_name(std::string_view text, std::size_t limit);
// The Content-Disposition of a file answer of that kind ("inline", "attachment") and name:
// `filename` in ASCII for old clients (clean_download_name's, trimmed) and the whole name as
// `filename*=UTF-8''` percent-encoded (without controls, direction controls, line separators
// and path separators); the ASCII name cut to kAsciiDownloadNameBytes and the whole one to
// kDownloadNameBytes bytes of UTF-8 on a character boundary, each keeping its extension
// (cut_file_name: a browser gives up a download whose name passes about 240 bytes);
// "attachment" for a name with nothing left and before one that would begin with ".".
inline constexpr std::size_t kDownloadNameBytes = 200;
inline constexpr std::size_t kAsciiDownloadNameBytes = 80;
std::string download_disposition(std::string_view kind, std::string_view name);
// h = h * 31 + byte over the file, and the tag "\"{version}-{length}-{h}\"".
uint32_t asset_hash(std::string_view bytes);
std::string entity_tag(std::string_view bytes);

// ---- Static files ------------------------------------------------------------------

struct Asset {
    std::string_view file;          // under desktop/assets
    std::string_view path;          // served at (empty: chosen by the page procedure)
    std::string_view content_type;
    bool revalidate;                // "no-cache" with an entity tag; else "no-store"
};
// Every file of the front end, whether or not this build holds it.
std::span<const Asset> assets();
// The embedded bytes of an asset file; none when this build holds no such file.
std::optional<std::string_view> asset_bytes(std::string_view file);

// ---- The API -----------------------------------------------------------------------

enum class Method { Get, Post };

struct ApiRequest {
    Method method = Method::Get;
    std::string path;   // as sent, beginning "/api/"
    QueryPairs query;
    Json body;          // null for GET and for an empty POST body
    bool mfa_pending = false;
    bool mfa_on = false;  // the phone code was set when the request came (mfa_enabled)
};

struct ApiReply {
    struct JsonBody {
        uint16_t status = 200;
        Json value;
    };
    struct Svg {
        std::string text;
    };
    struct JsonText {  // a 200 answer whose JSON text is written already
        std::string text;
    };
    struct JsonWithSession {
        uint16_t status = 200;
        Json value;
        std::string session;  // becomes the velmod_s cookie
    };
    struct File {
        std::string content_type;
        std::string name;
        std::string bytes;
    };
    struct DiskFile {  // a file the server reads from disk as it sends it
        std::string content_type;
        std::string name;
        fs::path path;
    };
    std::variant<JsonBody, Svg, JsonWithSession, File, DiskFile, JsonText> value;

    static ApiReply json(uint16_t status, Json v) { return {JsonBody{status, std::move(v)}}; }
    static ApiReply ok(Json v) { return json(200, std::move(v)); }
    // {"error": text}
    static ApiReply error(uint16_t status, std::string_view text);
};

// Sets the reply to 400 {"error": text}.
void error_body(ApiReply& reply, std::string_view text);
// The HTTP answer of a dispatcher reply.
HttpAnswer answer_of(ApiReply reply);

// What one route handler gets.
struct ApiCall {
    AppState& app;
    const ApiRequest& req;
    const std::shared_ptr<velmo_sync::LinkServer>& link;  // none while the key is sealed
};
using RouteHandler = ApiReply (*)(const ApiCall& call);

// The gates a route's path passes. The gates look at the path only, so every row of one
// path declares the same.
struct Opens {
    bool mfa_pending = false;  // served while the phone code is owed
    bool sealed = false;       // served while the identity key is sealed
    bool page_locked = false;  // served while the page is locked
};

struct Route {
    Method method;
    std::string_view path;
    Opens opens;
    RouteHandler handler;
};

// The route table: one row per (method, path).
std::span<const Route> routes();

// One /api/ request: the pushed page-lock requests, the gates (phone code 401 "mfa", sealed
// key 423 "locked", page lock 423 "uilocked"), then the route; 404 "no such call" for
// anything else. Never fails otherwise.
ApiReply dispatch_api(AppState& app, const ApiRequest& req);

// The routes of the frame.
ApiReply route_poll(const ApiCall& call);
ApiReply route_state(const ApiCall& call);
ApiReply route_quit(const ApiCall& call);

// The page-security routes (web_security.cpp).
ApiReply route_unlock(const ApiCall& call);
ApiReply route_lock_set(const ApiCall& call);
ApiReply route_lock_remove(const ApiCall& call);
ApiReply route_mfa_set(const ApiCall& call);
ApiReply route_mfa_verify(const ApiCall& call);
ApiReply route_login_code(const ApiCall& call);
ApiReply route_uilock_state(const ApiCall& call);
ApiReply route_uilock_qr(const ApiCall& call);
ApiReply route_uilock_lock(const ApiCall& call);
ApiReply route_uilock_unlock(const ApiCall& call);
ApiReply route_uilock_config(const ApiCall& call);
ApiReply route_deadman_get(const ApiCall& call);
ApiReply route_deadman_set(const ApiCall& call);
// Pairing (web_pair.cpp).
ApiReply route_pair_start(const ApiCall& call);
ApiReply route_pair_cancel(const ApiCall& call);
ApiReply route_pair_confirm(const ApiCall& call);
ApiReply route_pair_qr_svg(const ApiCall& call);
ApiReply route_pair_qr_txt(const ApiCall& call);
ApiReply route_unlink(const ApiCall& call);

// Setup, update and the version log (web_setup.cpp).
ApiReply route_setup_state(const ApiCall& call);
ApiReply route_whatsnew(const ApiCall& call);
ApiReply route_setup_port(const ApiCall& call);
ApiReply route_setup_menu(const ApiCall& call);
ApiReply route_setup_allow(const ApiCall& call);
ApiReply route_setup_uninstall(const ApiCall& call);
ApiReply route_update(const ApiCall& call);
ApiReply route_update_check(const ApiCall& call);

// ---- The state document ------------------------------------------------------------

// One linked phone with what the store holds for it (read under the store lock).
struct PhoneRow {
    velmo_core::sync::SyncPeer peer;
    std::string persona;  // the last pushed "persona" snapshot; "" when none
};
// The phone objects of GET /api/state, one per row in order. Takes the link's tables,
// the LAN sightings and the interface cache, each under its own lock; never the store's
// (the interface list may run `ip`).
Json phone_state_json(const std::vector<PhoneRow>& phones, const velmo_sync::LinkServer& link, AppState& app,
                      int64_t now_ms);
// True when some phone object's apps text announces a build above ours, or a version
// that `is_newer` finds newer than ours.
bool phone_is_ahead(const Json& phones, const std::function<bool(std::string_view)>& is_newer);
// The app version text (the value of its name=value piece) that makes the first such
// phone ahead; none when no phone is.
std::optional<std::string> phone_ahead_version(const Json& phones,
                                               const std::function<bool(std::string_view)>& is_newer);
std::vector<std::string> addresses_text(const std::vector<Address>& addrs);
Json strings_json(const std::vector<std::string>& texts);
Json pairing_json(const velmo_sync::PairingStatus& status);
// The forms of GET /api/state.
Json page_locked_state(AppState& app);
// `mfa_on` is what mfa_enabled told the request's gate, which the document repeats.
Json state_json(AppState& app, const std::shared_ptr<velmo_sync::LinkServer>& link, bool mfa_pending, bool mfa_on);
// The same document as text (dump's). The full form's text is kept with what it was made
// of, and while none of that changes only its time is written anew.
std::string state_text(AppState& app, const std::shared_ptr<velmo_sync::LinkServer>& link, bool mfa_pending, bool mfa_on);

// ---- Phone addresses and link paths ------------------------------------------------

using velmo_sync::desktop::Ipv4Interface;

// How phone_addresses looks at the network; tests give their own.
struct NetworkProbe {
    // The local address of the default route (a UDP socket connected to a documentation
    // address, nothing sent); none when there is none.
    std::function<std::optional<Address>()> route_source;
    std::function<std::vector<Ipv4Interface>()> interfaces;
};
// This computer's interfaces through the process-wide cache: kept until an address
// changes, refreshed in the background once 4 s old; `ip` runs here only for the first
// list and after a change (without a way to hear of changes: once 4 s old).
std::vector<Ipv4Interface> current_interfaces();
// Drops that list, and any run of `ip` still under way in the background: the next caller
// runs `ip` itself. For tests that put a stand-in `ip` on PATH.
void forget_interfaces();
// The route through the system, the interfaces through current_interfaces.
NetworkProbe system_probe();

// The addresses at which a phone can reach this computer, never empty: the readable
// advertise entries; or the default route's address, then (only when nothing is
// configured) up to four interface addresses; else 127.0.0.1 with the phone port.
std::vector<Address> phone_addresses(const Config& config, const NetworkProbe& probe = system_probe());

struct LinkPath {
    std::string kind;   // "local", "usb", "bluetooth", "wifi", "wired", "network", "unknown"
    std::string label;
    std::string iface;
    bool operator==(const LinkPath&) const = default;
};
// The kind of link a phone's address arrived over, judged against this interface list.
LinkPath link_path_with(std::string_view address_text, const std::vector<Ipv4Interface>& interfaces);
// The same against current_interfaces.
LinkPath link_path(std::string_view address_text);

// ---- The front door ----------------------------------------------------------------

// What the checks before the body let in: an API request.
struct Admitted {
    std::string path;
    QueryPairs query;
    bool post = false;
};

// The steps before the body: host, pages and assets, the key, the chosen phone, the
// method, the origin. An answer, or the API request let in.
std::variant<HttpAnswer, Admitted> front_door(AppState& app, const HttpRequest& req);
// The steps from the body on: body, phone-code state, uploads, the dispatcher.
HttpAnswer serve_admitted(AppState& app, const HttpRequest& req, const Admitted& admitted);
// Both: one request answered.
HttpAnswer handle_request(AppState& app, const HttpRequest& req);

// ---- The daemon's proof to its own pages -------------------------------------------
//
// A page that has lost contact with its daemon (stopped, restarting, updating) sends
// nothing with the key until the program on its port proves to be that daemon: any program
// may listen there once the daemon has gone. The state document gives the page the proof
// key P = HMAC-SHA256(page key, "velmod page proof") while it is in contact; the page then
// asks GET /api/hello?n=NONCE without cookies, and only its daemon can answer
// HMAC-SHA256(P, NONCE ":" port), the port being the one it serves on: a listener that passes
// the nonce on to a daemon on another port gets a proof for that port, which the page refuses.

inline constexpr std::size_t kHelloNonceSize = 32;  // lower-case hex digits of the page's nonce

// P, as 64 lower-case hex digits.
std::string page_proof_key(std::string_view page_key);
// The answer to a nonce on a port, as 64 lower-case hex digits.
std::string hello_proof(std::string_view page_key, std::string_view nonce, uint16_t port);
// GET /api/hello: the front door answers it before the key check, from the page key and the
// page port alone (no state, no lock): 200 {"proof": ...}, or 400 "bad nonce" unless the
// query's n is exactly kHelloNonceSize lower-case hex digits.
HttpAnswer hello_reply(const AppState& app, const QueryPairs& query);

// POST /api/upload, which reads its own body. Refused like the dispatcher's calls while
// the phone code is owed (401), the key is sealed or the page is locked (423).
HttpAnswer handle_upload(AppState& app, const HttpRequest& req, const QueryPairs& query, bool mfa_pending);

// ---- The page server ---------------------------------------------------------------

// The HTTP server over its bound listening socket.
class PageServer;

// False once the client of the request this worker thread serves has closed its
// connection; true while it waits for the answer, and for a request that did not come
// over a connection (tests, the fuzzer).
bool client_connected();

// Binds 127.0.0.1:port exclusively (no SO_REUSEPORT: this bind is the single-instance
// guard); port 0 takes a free one. Fails with the system's error text.
velmo_core::Result<std::shared_ptr<PageServer>> bind_page_server(uint16_t port);
uint16_t bound_port(const PageServer& server);
// How long a connection may stay silent before its request (2 s), and then take for its
// request head (5 s); it waits off the workers. Tests lengthen them to hold silent
// connections and unfinished heads for as long as they need.
void set_head_waits(PageServer& server, std::chrono::milliseconds first_byte, std::chrono::milliseconds head);
// How many connections have gone to the workers' queue so far, each with its request head
// (tests: the queue is first come, first served).
uint64_t queued_connections(const PageServer& server);
// While held, a new connection is taken in (its bytes read, the connection judged) only
// once it is let go (tests: a request whose bytes were sent while held is taken in whole).
void hold_accepts(PageServer& server, bool held);
// The page thread's body: six workers take connections one request each (no keep-alive)
// and hand them to the front door; returns when the server stops.
void serve(std::shared_ptr<PageServer> server, std::shared_ptr<AppState> app);
// Stops accepting and ends serve (tests and benchmarks; the daemon just exits).
void stop(PageServer& server);

}  // namespace velmo_desktop::web

namespace velmo_desktop {
using web::phone_addresses;
}
