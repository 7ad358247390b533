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
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <strings.h>

#include <httplib.h>

#include "desktop/web.hpp"

namespace velmo_desktop::web {

class PageServer {
public:
    httplib::Server http;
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
    out.headers.reserve(req.headers.size());
    for (const auto& [name, value] : req.headers) out.headers.emplace_back(name, value);
    return out;
}

void write_answer(httplib::Response& res, HttpAnswer a) {
    res.status = a.status;
    res.headers.clear();
    std::string content_type;
    for (auto& [name, value] : a.headers) {
        // A streamed body names its type through the library, which adds the header itself.
        if (a.file && same_header_name(name, "Content-Type")) {
            content_type = std::move(value);
            continue;
        }
        res.headers.emplace(std::move(name), std::move(value));
    }
    res.body = std::move(a.body);
    if (!a.file) return;
    // The file goes out one piece at a time, read as the connection takes it.
    auto buffer = std::make_shared<std::vector<char>>();
    res.set_content_provider(
        static_cast<std::size_t>(a.file->size), content_type,
        [file = a.file, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            buffer->resize(std::min(length, kFilePiece));
            ssize_t n;
            do {
                n = ::pread(file->fd, buffer->data(), buffer->size(), static_cast<off_t>(offset));
            } while (n < 0 && errno == EINTR);
            // A file that shrank since it was opened ends the answer short: the client sees it.
            if (n <= 0) return false;
            return sink.write(buffer->data(), static_cast<std::size_t>(n));
        });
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
