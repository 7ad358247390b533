// The page server: cpp-httplib configured to the daemon's model.
//
// - Exactly six workers (the library's thread pool), one connection each at a time.
// - Keep-alive off: one request per connection, so an idle connection never holds a worker.
// - A connection reaches a worker only once its request head is in. Until then it waits
//   in the head room, one thread polling every such connection: 2 s for its first byte,
//   then 5 s from that byte for the whole head, and it is closed at either deadline. So
//   neither a silent connection nor a head sent a byte at a time holds a worker. The room
//   holds at most kWaitingHeads connections, and one more closes the oldest: a flood of
//   connections cannot use up the descriptors. A head too long to keep there goes to a
//   worker with its deadline as it stands.
// - An exclusive bind: SO_REUSEADDR only, never the library's default SO_REUSEPORT,
//   because this bind is what keeps a second daemon off the data folder.
// - The front door runs in the pre-routing handler, before the library reads any body:
//   it answers everything but an admitted POST, whose body the one catch-all POST handler
//   then reads through the library's content reader, at most as much as asked for.
// - Every method and path is answered by us (HEAD included); requests the library
//   itself refuses (a malformed head, an unknown method word) still get our JSON error
//   and security headers through the error handler.
// - The library drops a header line whose value is empty, though the header is present
//   (X-Velmod counts by its presence alone). The connection's stream keeps the request
//   head as it arrives, and the front door gets those headers back with their empty values.
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "desktop/web/web.hpp"
#include "core/text.hpp"
#include "platform/per_thread.hpp"
#include "platform/socket.hpp"

namespace velmo_desktop::web {

namespace sock = velmo_platform::socket;

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection may stay silent before its request.
constexpr std::chrono::milliseconds kFirstByteWait{2000};
// How long a request head may take from its first byte, and how much of it is read
// off the workers (a longer head goes to a worker with its deadline as it stands).
constexpr auto kHeadDeadline = std::chrono::seconds(5);
constexpr std::size_t kHeadLimit = 64 * 1024;

// The end of a request head in its bytes as they come: a line feed, then an empty
// line (CR LF), as the library reads it.
struct HeadEnd {
    int state = 0;  // 1: after a line feed, 2: after a line feed and a CR
    bool done = false;

    void feed(std::string_view bytes) {
        for (char c : bytes) {
            if (done) return;
            if (c == '\n') {
                done = state == 2;
                state = 1;
            } else {
                state = c == '\r' && state == 1 ? 2 : 0;
            }
        }
    }
};

// Milliseconds left until t, rounded up (0 when it has passed).
int ms_until(Clock::time_point t) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, INT32_MAX)) : 0;
}

void close_connection(socket_t sock) {
    sock::shutdown_both(sock);
    sock::close(sock);
}

// A connection before its request: the head's bytes read so far.
struct Incoming {
    socket_t sock = INVALID_SOCKET;
    // Until its first bytes, the end of the wait for them; from then on the head's deadline.
    Clock::time_point due;
    bool started = false;  // its first bytes (or its end) came
    std::string head;
    HeadEnd end;
    bool eof = false;

    // The first bytes are there: the head's own time begins.
    void start(Clock::time_point now) {
        started = true;
        due = now + kHeadDeadline;
    }

    // Takes what has arrived, without waiting; false when the connection failed.
    bool take_available() {
        char buf[4096];
        while (!end.done && head.size() < kHeadLimit) {
            const sock::Received got = sock::recv_now(sock, buf);
            if (got.error) return got.error->would_block();
            if (got.count == 0) {
                eof = true;
                return true;
            }
            head.append(buf, got.count);
            end.feed({buf, got.count});
        }
        return true;
    }
    // For a worker: the head is all there, or no more will come, or it is too long to keep here.
    bool ready() const { return end.done || eof || head.size() >= kHeadLimit; }
};

// The headers with an empty value of the request the worker is handling, which the
// library left out of its header list; from the head reader to request_of (the same
// worker thread, one request at a time). Per thread through the platform, which also
// destroys it soundly on Windows.
Headers& empty_headers() {
    return velmo_platform::per_thread<Headers>([] { return Headers{}; });
}

// The connection of the request the worker is handling, while it handles it.
thread_local socket_t serving_socket = INVALID_SOCKET;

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

// The library's stream over a connection whose first bytes were read already. Until the
// head has been read through it, waits end at the head's deadline; after it, each wait
// for the body has the read timeout.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(Incoming c, int read_ms, int write_ms)
        : sock_(c.sock), due_(c.due), buf_(std::move(c.head)), read_ms_(read_ms), write_ms_(write_ms) {}

    bool is_readable() const override { return pos_ < buf_.size() || wait_readable(); }
    bool is_writable() const override { return sock::wait_ready(sock_, true, write_ms_); }

    ssize_t read(char* ptr, std::size_t size) override {
        if (pos_ >= buf_.size()) {
            buf_.clear();
            pos_ = 0;
            if (!wait_readable()) return -1;
            buf_.resize(4096);
            // The wait said bytes (or the end) are there: one plain receive takes them.
            const long n = sock::recv_once(sock_, buf_);
            buf_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            if (n <= 0) return n;
        }
        std::size_t n = std::min(size, buf_.size() - pos_);
        std::memcpy(ptr, buf_.data() + pos_, n);
        pos_ += n;
        // The library reads the head byte by byte, so what is kept until its end is the head.
        if (!head_.done && kept_.size() < kHeadLimit) kept_.append(ptr, std::min(n, kHeadLimit - kept_.size()));
        head_.feed({ptr, n});
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        if (!is_writable()) return -1;
        return sock::send_once(sock_, {ptr, size});
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        take_address(velmo_platform::socket::peer_address(sock_), ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        take_address(velmo_platform::socket::local_address(sock_), ip, port);
    }
    socket_t socket() const override { return sock_; }

    // The request head as read; nothing more is kept after it.
    std::string take_head() { return std::move(kept_); }

private:
    static void take_address(const std::optional<velmo_platform::socket::Address>& a, std::string& ip, int& port) {
        if (!a) return;
        ip = a->ip_text();
        port = a->port;
    }

    bool wait_readable() const {
        if (head_.done) return sock::wait_ready(sock_, false, read_ms_);
        int left = ms_until(due_);
        return left > 0 && sock::wait_ready(sock_, false, left);
    }

    socket_t sock_;
    Clock::time_point due_;
    std::string buf_;
    std::size_t pos_ = 0;
    HeadEnd head_;
    std::string kept_;
    int read_ms_;
    int write_ms_;
};

// The connections whose head is still coming (or has not begun), polled by one thread of
// their own. Each goes on to `ready` once its head is there (or it ends after some of
// it, or is too long to keep here), and is closed at its deadline, or when it ends before
// a byte came, or when newer ones push it out.
class HeadRoom {
public:
    explicit HeadRoom(std::function<void(Incoming)> ready) : ready_(std::move(ready)) {}
    HeadRoom(const HeadRoom&) = delete;
    HeadRoom& operator=(const HeadRoom&) = delete;

    ~HeadRoom() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        for (auto& c : inbox_) close_connection(c.sock);
    }

    // Takes the connection; false (and the connection is the caller's still) when the
    // room cannot be opened.
    bool add(Incoming& c) {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return false;
        if (!thread_.joinable()) {
            waker_ = sock::Waker::open();
            if (!waker_) return false;
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                waker_.reset();
                return false;
            }
        }
        // Bounded here too, should the room's thread fall behind the accepts.
        if (inbox_.size() >= kWaitingHeads) {
            close_connection(inbox_.front().sock);
            inbox_.erase(inbox_.begin());
        }
        inbox_.push_back(std::move(c));
        wake();
        return true;
    }

    // Closes every connection waiting here (the server is stopping).
    void close_all() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            closing_ = true;
        }
        wake();
    }

private:
    void wake() {
        if (waker_) waker_->wake();
    }

    void run() {
        std::vector<Incoming> waiting;
        std::vector<sock::PollEntry> fds;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                for (auto& c : inbox_) waiting.push_back(std::move(c));
                inbox_.clear();
                if (stop_ || closing_) {
                    for (auto& c : waiting) close_connection(c.sock);
                    waiting.clear();
                    closing_ = false;
                    if (stop_) return;
                }
            }
            // Beyond the bound the oldest are closed.
            if (waiting.size() > kWaitingHeads) {
                const auto out = waiting.size() - kWaitingHeads;
                for (std::size_t i = 0; i < out; ++i) close_connection(waiting[i].sock);
                waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(out));
            }
            fds.assign(1, sock::PollEntry{waker_->handle()});
            int timeout = -1;
            for (const auto& c : waiting) {
                fds.push_back(sock::PollEntry{c.sock});
                int left = ms_until(c.due);
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
            if (sock::poll(fds, timeout) < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (fds[0].ready) waker_->drain();
            const auto now = Clock::now();
            std::vector<Incoming> still;
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                Incoming& c = waiting[i];
                if (fds[i + 1].ready) {
                    if (!c.started) c.start(now);
                    // A connection that ends before its first byte has nothing to answer.
                    if (!c.take_available() || (c.eof && c.head.empty())) {
                        close_connection(c.sock);
                        continue;
                    }
                    if (c.ready()) {
                        ready_(std::move(c));
                        continue;
                    }
                }
                if (now >= c.due) {
                    close_connection(c.sock);
                    continue;
                }
                still.push_back(std::move(c));
            }
            waiting = std::move(still);
        }
    }

    std::function<void(Incoming)> ready_;
    std::mutex mu_;
    std::vector<Incoming> inbox_;
    bool stop_ = false;
    bool closing_ = false;
    std::unique_ptr<sock::Waker> waker_;
    std::thread thread_;
};

}  // namespace

// The library's server with the connection handling above: a new connection in the
// head room, its request on a worker once the head is in.
class PageHttp final : public httplib::Server {
public:
    PageHttp() : room_([this](Incoming c) { to_workers(std::move(c)); }) {
        new_task_queue = [this] { return new Workers(*this); };
    }
    ~PageHttp() override = default;

    // The wait for a connection's first byte (tests lengthen it).
    std::atomic<std::chrono::milliseconds> first_byte_wait{kFirstByteWait};
    // Connections put in the workers' queue so far.
    std::atomic<uint64_t> queued{0};

private:
    // The library's thread pool, known to the head room while it runs.
    class Workers final : public httplib::ThreadPool {
    public:
        explicit Workers(PageHttp& http) : ThreadPool(kWorkers), http_(http) {
            std::lock_guard<std::mutex> lock(http_.queue_mu_);
            http_.queue_ = this;
        }
        // The library's accept loop hands each accepted connection over as a task that
        // calls process_and_close_socket. It runs at once, on the accepting thread: it
        // only puts the connection in the head room, without waiting.
        void enqueue(std::function<void()> fn) override { fn(); }
        // A connection for the next free worker.
        void to_worker(std::function<void()> fn) { ThreadPool::enqueue(std::move(fn)); }

        void shutdown() override {
            {
                std::lock_guard<std::mutex> lock(http_.queue_mu_);
                http_.queue_ = nullptr;
            }
            http_.room_.close_all();
            ThreadPool::shutdown();
        }

    private:
        PageHttp& http_;
    };

    // On the accepting thread, for each accepted connection. What has come already is
    // taken without waiting: a head that came with the connection goes to a worker at
    // once, anything else to the head room.
    bool process_and_close_socket(socket_t sock) override {
        const auto now = Clock::now();
        Incoming c;
        c.sock = sock;
        c.due = now + first_byte_wait.load();
        if (!c.take_available() || (c.eof && c.head.empty())) {
            close_connection(sock);
            return true;
        }
        if (!c.head.empty()) c.start(now);
        if (c.ready() || !room_.add(c)) to_workers(std::move(c));  // or the room could not be opened
        return true;
    }

    // From the head room (or without it): the connection to a worker.
    void to_workers(Incoming c) {
        std::lock_guard<std::mutex> lock(queue_mu_);
        if (!queue_) {
            close_connection(c.sock);
            return;
        }
        auto held = std::make_shared<Incoming>(std::move(c));
        queue_->to_worker([this, held] { on_worker(std::move(*held)); });
        ++queued;
    }

    // The request of a connection whose head is in. One the room could not take waits
    // here for its first bytes, and its head is read by the library from there.
    void on_worker(Incoming c) {
        if (!c.started) {
            if (!sock::wait_ready(c.sock, false, ms_until(c.due))) {
                close_connection(c.sock);
                return;
            }
            c.start(Clock::now());
            if (!c.take_available()) {
                close_connection(c.sock);
                return;
            }
        }
        serve_connection(std::move(c));
    }

    // The request, one only, then the connection is closed.
    void serve_connection(Incoming c) {
        const socket_t sock = c.sock;
        ConnectionStream strm(std::move(c), static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                              static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
        bool closed = false;
        empty_headers().clear();
        serving_socket = sock;
        (void)process_request(strm, true, closed,
                              [&strm](httplib::Request&) { empty_headers() = empty_header_lines(strm.take_head()); });
        serving_socket = INVALID_SOCKET;
        close_connection(sock);
    }

    std::mutex queue_mu_;
    Workers* queue_ = nullptr;
    HeadRoom room_;
};

class PageServer {
public:
    PageHttp http;
    uint16_t port = 0;
    socket_t listening = INVALID_SOCKET;  // the listening socket, from its options
};

namespace {

// The front door's verdict on the admitted POST the worker is handling, from the
// pre-routing handler to the body handler (both run on the same worker thread).
std::optional<Admitted>& admitted_post() {
    return velmo_platform::per_thread<std::optional<Admitted>>([] { return std::optional<Admitted>(); });
}

HttpRequest request_of(const httplib::Request& req) {
    HttpRequest out;
    out.method = req.method;
    out.target = req.target;
    out.headers.reserve(req.headers.size() + empty_headers().size());
    for (const auto& [name, value] : req.headers) out.headers.emplace_back(name, value);
    out.headers.insert(out.headers.end(), empty_headers().begin(), empty_headers().end());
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
            std::error_code ec;
            const std::size_t n =
                file->file.read_at({reinterpret_cast<uint8_t*>(buffer->data()), buffer->size()}, offset, ec);
            // A file that shrank since it was opened ends the answer short: the client sees it.
            if (ec || n == 0) return false;
            return sink.write(buffer->data(), n);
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
            velmo_core::text::ascii_lower(req.get_header_value("Transfer-Encoding")) != "chunked") {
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
    // More bytes than the request are not an end, whatever they are.
    return serving_socket == INVALID_SOCKET || !sock::peer_gone(serving_socket);
}

velmo_core::Result<std::shared_ptr<PageServer>> bind_page_server(uint16_t port) {
    auto server = std::make_shared<PageServer>();
    auto& http = server->http;
    http.set_socket_options([at = server.get()](socket_t s) {
        at->listening = s;
#ifdef _WIN32
        // Windows lets a second socket share a port bound with SO_REUSEADDR; the exclusive
        // use is its own option there.
        BOOL on = TRUE;
        (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
#else
        int one = 1;
        (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    });
    // Set on the listening socket, which the accepted connections take it from: an
    // answer's head and body go out without waiting for an acknowledgement.
    http.set_tcp_nodelay(true);
    // The library leaves a failed bind's reason as the system's last error.
    errno = 0;
#ifdef _WIN32
    ::WSASetLastError(0);
#endif
    auto bind_failure = [] {
        const sock::IoError e = sock::last_error();
        return velmo_core::Error::text(e.code != 0 ? e.message() : "the address cannot be used");
    };
    if (port == 0) {
        int bound = http.bind_to_any_port("127.0.0.1");
        if (bound <= 0) return bind_failure();
        server->port = static_cast<uint16_t>(bound);
    } else {
        if (!http.bind_to_port("127.0.0.1", port)) {
            return bind_failure();
        }
        server->port = port;
    }
    // The library listens with a queue of 5 connections. A burst of new connections
    // overflows it while the accepting thread catches up, and the system drops the
    // overflow's first packet, which the client sends again only a second later. A second
    // listen on the socket lengthens its queue (Windows keeps the first length).
    (void)::listen(server->listening, static_cast<int>(kWaitingHeads));
    return server;
}

uint16_t bound_port(const PageServer& server) { return server.port; }

void set_first_byte_wait(PageServer& server, std::chrono::milliseconds wait) { server.http.first_byte_wait = wait; }

uint64_t queued_connections(const PageServer& server) { return server.http.queued; }

void serve(std::shared_ptr<PageServer> server, std::shared_ptr<AppState> app) {
    // The library writes answers with plain send(): a client that has gone away must
    // give a failed write, not end the process.
#ifndef _WIN32
    ::signal(SIGPIPE, SIG_IGN);
#endif
    auto& http = server->http;
    http.set_keep_alive_max_count(1);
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
        admitted_post() = std::move(admitted);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.Post(".*", [state](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        auto admitted = std::exchange(admitted_post(), std::nullopt);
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
