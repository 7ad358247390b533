// Presigned access to the mailbox's object store: the process-wide HTTPS agent, one
// request at a time through it (a streamed body, a whole body with a size cap, a JSON
// POST), and the signed presign request to the service's Worker.
//
// Certificates are always checked, against the system's roots, or the bundle and the
// folder that SSL_CERT_FILE and SSL_CERT_DIR name when set; only https links are
// followed, and a request that carries the access token only within its link's own
// origin. Every request has an overall deadline sized to the body it may move. Error
// texts name the operation and the kind of failure, never a link or a token: a presigned
// link is a bearer credential.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/result.hpp"

namespace velmo_plus::worker {

using velmo_core::Result;
using velmo_core::Status;
using velmo_core::crypto::Bytes;
using velmo_core::crypto::ByteView;

struct AgentOptions {
    int connect_timeout_ms = 10'000;
    // A read or a write that moves no byte for this long fails.
    int read_timeout_ms = 60'000;
    int write_timeout_ms = 60'000;
    long max_redirects = 5;
    long max_idle_connections = 100;
    // A PEM file of the only roots to trust instead of the system's. For tests, which
    // trust their own CA; production code never sets it.
    std::string test_ca_file;
    // For tests: one overall deadline for every request instead of request_deadline_ms
    // of its body; 0 in production.
    int test_deadline_ms = 0;
};

// The overall deadline of a request that moves at most `bytes` of body (sent and read):
// a minute for the exchange, and the body at 64 KiB/s, the slowest link taken to work.
int64_t request_deadline_ms(std::size_t bytes);

// Whether two links have the same scheme, host and port (the scheme's own port when
// none is written). A link that does not parse has no origin in common with any.
bool same_origin(std::string_view a, std::string_view b);

// The HTTPS client library. It is loaded when the first agent is made, so that a process
// that never makes one (no Plus set up) never maps it; when it cannot be loaded, that is
// logged once and every request fails with "the HTTPS client library libcurl.so.4 could
// not be loaded: {why}". The Windows build links it into the program instead (there is no
// system copy to load): that name stands for the linked library there.
#ifdef _WIN32
inline constexpr const char* kClientLibrary = "libcurl (linked in)";
#else
inline constexpr const char* kClientLibrary = "libcurl.so.4";
#endif

// The oldest library that knows the options keeping requests and redirects to https.
inline constexpr unsigned kClientLibraryMinimum = 0x075500;
inline constexpr const char* kClientLibraryMinimumText = "7.85.0";

// Whether the library of that name loads, has every function the agent calls and can
// keep requests to https (the version above, and the protocol options accepted); the
// error above when it does not load, else "the HTTPS client library {} cannot be used:
// {why}" when it cannot keep to https, which is also what the agent logs and every
// request fails with. A library that loads stays loaded.
Status client_library_loads(const char* soname);

// The HTTPS client: one pool of connections (and TLS sessions) shared by every request
// made through it, from any thread. Held by shared pointer; a request in flight keeps
// its agent alive.
class HttpAgent : public std::enable_shared_from_this<HttpAgent> {
public:
    explicit HttpAgent(AgentOptions options = {});
    ~HttpAgent();
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    const AgentOptions& options() const { return options_; }
    void* share_handle() const;  // the client library's shared pool
    // Why the pool could not be set up (empty when it was); every request fails with it.
    const std::string& setup_error() const;

private:
    struct Shared;
    AgentOptions options_;
    std::unique_ptr<Shared> shared_;
};

// The one agent of the process, made on first use.
std::shared_ptr<HttpAgent> http_agent();

// Why a request gave no usable answer: an error status of the final answer, or the
// client's description of a failure before any answer (connection, TLS, time-out, a
// bad link, too many redirects).
struct HttpFailure {
    long status = 0;   // 400 or more: the server's answer; 0: no answer
    std::string what;  // the failure's kind, when status is 0
};

struct Header {
    std::string name, value;
};

// One request in flight whose answer body is read in pieces, so that a large body is
// never held whole. Made by start(); dropping it aborts what is left.
class Transfer {
public:
    struct Request {
        std::string_view method;  // GET, PUT, POST, DELETE, HEAD
        std::string_view url;
        std::vector<Header> headers;
        ByteView body;  // PUT and POST
        // The most answer bytes the caller reads: with the body, sizes the deadline.
        std::size_t answer_limit = 0;
        // The headers carry a credential: a redirect is followed only to the link's own
        // scheme, host and port, and any other fails before anything is sent there.
        bool own_origin_only = false;
    };

    // Sends the request and waits for the final answer's status (after redirects). A
    // failure before an answer gives its description; an error status does not fail here.
    // The deadline runs from here to the end of the body.
    static Result<std::unique_ptr<Transfer>, HttpFailure> start(HttpAgent& agent, const Request& request);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    long status() const;
    // The final answer's Content-Length header as it was written, when there was one.
    const std::optional<std::string>& content_length() const;
    // Up to out.size() body bytes; 0 at the end. A failure gives the description of its kind.
    Result<std::size_t> read(std::span<uint8_t> out);
    // The rest of the body, appended to buf; more than `limit` bytes in all fails ("too large").
    Status read_all(Bytes& buf, std::size_t limit);

private:
    Transfer() = default;
    struct State;
    std::unique_ptr<State> s_;
};

// A reader over a body: up to out.size() bytes, 0 at the end.
using BodyReader = std::function<Result<std::size_t>(std::span<uint8_t> out)>;

// Largest answers read whole.
inline constexpr std::size_t kMaxPresignAnswer = 1u << 20;
inline constexpr std::size_t kMaxListing = 16u << 20;

// POST of a JSON body with content-type application/json and the extra headers in their
// order: the status and the body text (an error status included). The headers may carry
// a credential: a redirect to another origin fails ("request: a redirect to another host
// was refused") and sends nothing there. Errors: "request: {}" (no answer) and
// "answer: {}" (the body of a good answer could not be read, or is over
// kMaxPresignAnswer).
Result<std::pair<long, std::string>> post_json(HttpAgent& agent, std::string_view link,
                                               const std::vector<Header>& headers, std::string_view body);

// One GET of a link, the whole body (at most `limit` bytes) appended to buf.
Result<Bytes, HttpFailure> fetch(HttpAgent& agent, std::string_view link, std::size_t limit);
// The same with the error text of a download: "download: the store answered {}" or
// "download: {}".
Status download(HttpAgent& agent, std::string_view link, Bytes& buf, std::size_t limit = kMaxListing);

// "{op}: the store answered {status}" or "{op}: {what}".
std::string store_error(std::string_view op, const HttpFailure& failure);

// The text of the first element <tag>...</tag>, or none. Nothing is decoded.
std::optional<std::string_view> element_text(std::string_view text, std::string_view tag);

// URL-safe Base64 without padding.
std::string base64url(ByteView bytes);

// The presign request's pieces, for the Worker and its stand-in alike.
struct PresignArgs {
    std::string_view op;
    std::optional<std::string_view> key;
    std::optional<std::string_view> prefix;
    std::optional<uint64_t> len;
};
// {"key":..,"len":..,"op":..,"prefix":..}, absent values as null.
std::string presign_body(const PresignArgs& args);
// "POST\n/v1/presign\n{ts}\n{hex SHA-256 of body}".
std::string signing_text(int64_t ts, std::string_view body);

}  // namespace velmo_plus::worker
