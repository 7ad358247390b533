// The page server: cpp-httplib configured to the daemon's model.
//
// - Exactly six workers (the library's thread pool), one connection each at a time.
// - Keep-alive off: one request per connection, so an idle connection never holds a
//   worker longer than the wait for its first request.
// - An exclusive bind: SO_REUSEADDR only, never the library's default SO_REUSEPORT,
//   because this bind is what keeps a second daemon off the data folder.
// - The front door runs in the pre-routing handler, before the library reads any body:
//   it answers everything but an admitted POST, whose body the one catch-all POST handler
//   then reads through the library's content reader, at most as much as asked for.
// - Every method and path is answered by us (HEAD included); requests the library
//   itself refuses (a malformed head, an unknown method word) still get our JSON error
//   and security headers through the error handler.
// - The library drops a header line whose value is empty, though the header is present
//   (X-Velmod counts by its presence alone). Each connection is read through a stream
//   that keeps the request head as it arrives, and the front door gets those headers
//   back with their empty values.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <strings.h>

#include <httplib.h>

#include "desktop/web.hpp"

namespace velmo_desktop::web {

namespace {

// The connection of the request the worker is handling, while it handles it.
thread_local socket_t serving_socket = INVALID_SOCKET;

// The headers with an empty value of the request the worker is handling, which the
// library left out of its header list; from the head reader to request_of (the same
// worker thread, one request at a time).
thread_local Headers empty_headers;

// The header lines of a request head (its request line first, up to and including the
// blank line) whose value is empty: the lines the library drops. Read as the library
// reads them: lines end in CRLF (others are skipped), the name is everything before
// the first ":", and spaces and tabs around the value do not count.
Headers empty_header_lines(std::string_view head) {
    Headers out;
    bool request_line = true;
    while (!head.empty()) {
        std::size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl == std::string_view::npos ? head.size() : nl + 1);
        head.remove_prefix(line.size());
        if (request_line) {
            request_line = false;
            continue;
        }
        if (!line.ends_with("\r\n")) continue;
        if (line == "\r\n") break;
        line.remove_suffix(2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        if (value.find_first_not_of(" \t") == std::string_view::npos) out.emplace_back(line.substr(0, colon), "");
    }
    return out;
}

// The library's socket stream, keeping what is read from it up to a limit: during the
// request head the library reads byte by byte, so once the head is parsed the kept
// bytes are exactly the head.
class HeadKeeper final : public httplib::Stream {
public:
    static constexpr std::size_t kLimit = 65536;

    explicit HeadKeeper(httplib::Stream& inner) : inner_(inner) {}

    bool is_readable() const override { return inner_.is_readable(); }
    bool is_writable() const override { return inner_.is_writable(); }
    ssize_t read(char* ptr, size_t size) override {
        ssize_t n = inner_.read(ptr, size);
        if (n > 0 && keeping_) kept_.append(ptr, std::min(static_cast<std::size_t>(n), kLimit - kept_.size()));
        return n;
    }
    ssize_t write(const char* ptr, size_t size) override { return inner_.write(ptr, size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { inner_.get_remote_ip_and_port(ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { inner_.get_local_ip_and_port(ip, port); }
    socket_t socket() const override { return inner_.socket(); }

    // The head read so far; nothing more is kept after this.
    std::string take_head() {
        keeping_ = false;
        return std::move(kept_);
    }

private:
    httplib::Stream& inner_;
    std::string kept_;
    bool keeping_ = true;
};

}  // namespace

// The library's server, reading each request through a HeadKeeper. Otherwise as the
// library does it: wait (up to the keep-alive time) for a request, serve it, at most
// the keep-alive count per connection, then shut the connection down and close it.
class HeadKeepingServer final : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override {
        bool ok = false;
        for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET && request_waits(sock);
             --left) {
            bool closed = false;
            ok = httplib::detail::process_client_socket(
                sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
                [&](httplib::Stream& socket_stream) {
                    HeadKeeper stream(socket_stream);
                    empty_headers.clear();
                    serving_socket = sock;
                    bool served = process_request(stream, left == 1, closed, [&stream](httplib::Request&) {
                        empty_headers = empty_header_lines(stream.take_head());
                    });
                    serving_socket = INVALID_SOCKET;
                    return served;
                });
            if (!ok || closed) break;
        }
        ::shutdown(sock, SHUT_RDWR);
        httplib::detail::close_socket(sock);
        return ok;
    }

    // Something to read (or the end of the connection) within the keep-alive time.
    bool request_waits(socket_t sock) const {
        pollfd p{sock, POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, static_cast<int>(keep_alive_timeout_sec_ * 1000));
        while (r < 0 && errno == EINTR);
        return r > 0;
    }
};

class PageServer {
public:
    HeadKeepingServer http;
    uint16_t port = 0;
};

namespace {

// The front door's verdict on the admitted POST the worker is handling, from the
// pre-routing handler to the body handler (both run on the same worker thread).
thread_local std::optional<Admitted> admitted_post;

HttpRequest request_of(const httplib::Request& req) {
    HttpRequest out;
    out.method = req.method;
    out.target = req.target;
    out.headers.reserve(req.headers.size() + empty_headers.size());
    for (const auto& [name, value] : req.headers) out.headers.emplace_back(name, value);
    out.headers.insert(out.headers.end(), empty_headers.begin(), empty_headers.end());
    return out;
}

void write_answer(httplib::Response& res, HttpAnswer a) {
    res.status = a.status;
    res.headers.clear();
    for (auto& [name, value] : a.headers) res.headers.emplace(std::move(name), std::move(value));
    res.body = std::move(a.body);
}

// The body through the library's reader: at most `limit` bytes are taken, the rest is
// left unread. A multipart form is parsed by the library itself and never reaches us
// as raw bytes, so it counts as unreadable.
std::function<std::optional<std::string>(std::size_t)> body_reader(const httplib::Request& req,
                                                                  const httplib::ContentReader& reader) {
    return [&req, &reader](std::size_t limit) -> std::optional<std::string> {
        if (req.is_multipart_form_data()) return std::nullopt;
        std::string body;
        // A request without a length or chunks has no body (the library would read to
        // the end of the connection, which the client keeps open for the answer).
        if (!req.has_header("Content-Length") &&
            ::strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0) {
            return body;
        }
        bool ok = reader([&](const char* data, std::size_t n) {
            body.append(data, std::min(n, limit - body.size()));
            return body.size() < limit;  // at the limit: stop reading
        });
        if (!ok && body.size() < limit) return std::nullopt;
        return body;
    };
}

std::string_view library_error_text(int status) {
    switch (status) {
    case 413: return "request too large";
    case 414: return "request target too long";
    case 416: return "bad range";
    case 500: return "internal error";
    default: return "bad request";
    }
}

}  // namespace

bool client_connected() {
    if (serving_socket == INVALID_SOCKET) return true;
    pollfd p{serving_socket, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return true;  // nothing new: the client waits for its answer
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
    // More bytes than the request: not an end, whatever they are.
    char byte;
    ssize_t n = ::recv(serving_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

velmo_core::Result<std::shared_ptr<PageServer>> bind_page_server(uint16_t port) {
    auto server = std::make_shared<PageServer>();
    auto& http = server->http;
    http.set_socket_options([](int s) {
        int one = 1;
        (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    // Set on the listening socket, which the accepted connections take it from: an
    // answer's head and body go out without waiting for an acknowledgement.
    http.set_tcp_nodelay(true);
    errno = 0;
    if (port == 0) {
        int bound = http.bind_to_any_port("127.0.0.1");
        if (bound <= 0) return velmo_core::Error::text(errno ? std::strerror(errno) : "the address cannot be used");
        server->port = static_cast<uint16_t>(bound);
    } else {
        if (!http.bind_to_port("127.0.0.1", port)) {
            return velmo_core::Error::text(errno ? std::strerror(errno) : "the address cannot be used");
        }
        server->port = port;
    }
    return server;
}

uint16_t bound_port(const PageServer& server) { return server.port; }

void serve(std::shared_ptr<PageServer> server, std::shared_ptr<AppState> app) {
    // The library writes answers with plain send(): a client that has gone away must
    // give a failed write, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    auto& http = server->http;
    http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    http.set_keep_alive_max_count(1);
    // How long a connection may stay silent before its request: short, since it holds a worker.
    http.set_keep_alive_timeout(2);
    http.set_read_timeout(5, 0);
    http.set_write_timeout(5, 0);

    AppState* state = app.get();
    http.set_pre_routing_handler([state](const httplib::Request& req, httplib::Response& res) {
        // Whole answers only: a Range header is not ours to honour.
        const_cast<httplib::Request&>(req).ranges.clear();
        HttpRequest r = request_of(req);
        auto verdict = front_door(*state, r);
        if (auto* answer = std::get_if<HttpAnswer>(&verdict)) {
            write_answer(res, std::move(*answer));
            return httplib::Server::HandlerResponse::Handled;
        }
        auto& admitted = std::get<Admitted>(verdict);
        if (!admitted.post) {
            write_answer(res, serve_admitted(*state, r, admitted));
            return httplib::Server::HandlerResponse::Handled;
        }
        admitted_post = std::move(admitted);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.Post(".*", [state](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        auto admitted = std::exchange(admitted_post, std::nullopt);
        if (!admitted) {
            write_answer(res, error_reply(500, "internal error"));
            return;
        }
        HttpRequest r = request_of(req);
        r.read_body = body_reader(req, reader);
        write_answer(res, serve_admitted(*state, r, *admitted));
    });
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // Our own answers always carry a body; an empty one is the library's refusal.
        if (res.body.empty()) {
            write_answer(res, error_reply(static_cast<uint16_t>(res.status), library_error_text(res.status)));
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        write_answer(res, error_reply(500, "internal error"));
    });

    // Holds the app state for as long as the workers serve.
    http.listen_after_bind();
    (void)app;
}

void stop(PageServer& server) { server.http.stop(); }

}  // namespace velmo_desktop::web
