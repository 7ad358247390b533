// The page server: cpp-httplib configured to the daemon's model.
//
// - Exactly six workers of our own, one connection each at a time.
// - Keep-alive off: one request per connection, so an idle connection never holds a worker.
// - A connection reaches a worker only once its request head is in: no worker reads a head.
//   Until then it waits in the head room, one thread polling every such connection: 2 s for
//   its first byte, then 5 s from that byte for the whole head, and it is closed at either
//   deadline. A head that reaches kHeadLimit without its end is answered 431 by the room,
//   which then reads and drops what else comes until the client ends or the deadline. So
//   neither a silent connection, nor a head sent a byte at a time, nor an endless head
//   holds a worker.
// - The room and the workers' queue hold kWaitingConnections connections at most, counted
//   together, so a flood of connections cannot use up the descriptors. Should the room's
//   thread fall behind the accepts (a busy computer), kHandedOver connections it has not
//   taken in yet may go beyond the bound, no more: past them the accepting thread closes
//   heads already too long itself, and otherwise waits for the room (further connections
//   wait in the system's queue, holding no descriptor of ours). Beyond the bound the
//   room first reads what has come, so that each connection is judged by what it has sent,
//   then closes the connections of another account (on Linux the kernel names the owner of
//   each connection's other end, however its socket is bound, asked once a connection: when
//   its head is in, or beyond the bound; a connection it names no owner for has no
//   program's socket there, and counts as another account's) and, where the system names
//   no owner (Windows), those that have ended (closed by their program: nobody reads their
//   answer), then those it has answered already, then those that have sent nothing, the
//   oldest first (the newest may be a request on its way), then those holding part of a
//   head, the newest first, and last the queue's, the oldest first.
//   Another account's queued requests go before any of this account's connections, and a
//   full queue takes a new request in place of another account's newest (or one nobody
//   reads). So a burst of connections costs itself: another account's never cost this
//   account's requests, and connections that send nothing never cost one that has begun
//   its head, whatever their age or rate.
// - The workers take this account's requests before another account's (and those nobody
//   reads), each in the order they came, and only one worker at a time serves the others:
//   another account's requests, however slowly it reads their answers, never keep this
//   account's waiting.
// - A request body has a deadline of its own besides the wait of each read: 5 s, and a
//   second more for each 256 KiB the request brings, so a body sent slowly holds its worker
//   that long at most.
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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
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
// How long a request head may take from its first byte, and how long it may be.
constexpr std::chrono::milliseconds kHeadWait{5000};
constexpr std::size_t kHeadLimit = 64 * 1024;
// Connections accepted that the room's thread has not taken in yet, beyond the bound.
constexpr std::size_t kHandedOver = 16;
// How many workers may serve the others at once: another account's requests, and those
// nobody reads. The page is this account's; theirs are only ever refused or given the
// page's files.
constexpr int kOthersServed = 1;
// How long a request body may take in all: kBodyWait, and a second more for each
// kBodyPace bytes the request brings (a 25 MB upload: 105 s).
constexpr std::chrono::milliseconds kBodyWait{5000};
constexpr std::size_t kBodyPace = 256 * 1024;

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
    Clock::time_point since;  // accepted
    // Until its first bytes, the end of the wait for them; from then on the head's deadline.
    Clock::time_point due;
    bool started = false;  // its first bytes (or its end) came
    std::string head;
    HeadEnd end;
    bool eof = false;
    bool refused = false;  // answered already (its head was too long): what else comes is dropped
    // Whose program holds its other end, once asked (beyond the bound, or once its head is in).
    enum class Owner { kUnasked, kOurs, kTheirs, kUnknown } owner = Owner::kUnasked;
    // Its other end has ended, as the system says without a read (a head that came whole is
    // not read further); once asked and so.
    bool ended = false;

    // The first bytes are there: the head's own time begins.
    void start(Clock::time_point now, std::chrono::milliseconds head_wait) {
        started = true;
        due = now + head_wait;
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
    // For a worker: the head is all there, or no more will come.
    bool complete() const { return end.done || eof; }
    // The head has reached the limit without its end.
    bool too_long() const { return !complete() && head.size() >= kHeadLimit; }
};

// Reads and drops what a refused connection has sent, 64 KiB at most a turn so that one
// sender cannot keep the room to itself; false once the connection has ended or failed.
bool drop_available(socket_t s) {
    char buf[4096];
    for (int i = 0; i < 16; ++i) {
        const sock::Received got = sock::recv_now(s, buf);
        if (got.error) return got.error->would_block();
        if (got.count == 0) return false;
    }
    return true;
}

// The answer to a head too long to take, as the room writes it itself: our JSON error
// with the security headers of every answer (a HEAD request gets the head alone).
std::string head_too_large(bool head_only) {
    HttpAnswer a = error_reply(431, "request head too large");
    std::string out = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!head_only) out += a.body;
    return out;
}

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

// The library's stream over a connection whose head was read already. Until the head has
// been read through it, waits end at the head's deadline; after it, each wait for the body
// has the read timeout, and all of them end at the body's deadline once it is set.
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

    // The body is about to be read: it has until `due`.
    void body_due(Clock::time_point due) { body_due_ = due; }

private:
    static void take_address(const std::optional<velmo_platform::socket::Address>& a, std::string& ip, int& port) {
        if (!a) return;
        ip = a->ip_text();
        port = a->port;
    }

    bool wait_readable() const {
        int left = read_ms_;
        if (!head_.done) {
            left = ms_until(due_);
        } else if (body_due_) {
            left = std::min(left, ms_until(*body_due_));
        }
        return left > 0 && sock::wait_ready(sock_, false, left);
    }

    socket_t sock_;
    Clock::time_point due_;
    std::optional<Clock::time_point> body_due_;
    std::string buf_;
    std::size_t pos_ = 0;
    HeadEnd head_;
    std::string kept_;
    int read_ms_;
    int write_ms_;
};

// The stream of the request the worker is handling, while it handles it.
thread_local ConnectionStream* serving_stream = nullptr;

// Sets the deadline of the body of the request the worker is handling, which brings
// `bytes` at most.
void body_deadline(std::size_t bytes) {
    if (!serving_stream) return;
    serving_stream->body_due(Clock::now() + kBodyWait + std::chrono::seconds(bytes / kBodyPace));
}

// How long a connection may wait for its head (tests lengthen them).
struct HeadWaits {
    std::atomic<std::chrono::milliseconds> first_byte{kFirstByteWait};
    std::atomic<std::chrono::milliseconds> head{kHeadWait};
};

// Whether a connection is worth least beyond the bound: its other end is another account's
// than `me`, or nobody reads its answer. On Linux the kernel names the owner of every
// program's socket at the other end, however it is bound (`named`): a connection it names
// none for has no program's socket there (closed, or reset), and counts as another
// account's. Where the system names no owner (Windows), unknown counts as ours unless the
// connection has ended: a socket its program has closed (one that only ended its sending
// still reads), whose answer nobody would read. The owner is asked of the system once a
// connection.
void ask_owner(Incoming& c, const std::optional<std::string>& me, bool named) {
    using Owner = Incoming::Owner;
    if (c.owner != Owner::kUnasked) return;
    const auto owner = me ? sock::peer_owner_quick(c.sock) : std::nullopt;
    if (owner) {
        c.owner = *owner != *me ? Owner::kTheirs : Owner::kOurs;
    } else {
        c.owner = named && me ? Owner::kTheirs : Owner::kUnknown;
    }
}

bool worth_least(Incoming& c, const std::optional<std::string>& me, bool named) {
    using Owner = Incoming::Owner;
    ask_owner(c, me, named);
    if (c.owner != Owner::kUnknown) return c.owner == Owner::kTheirs;
    if (!c.eof && !c.ended) c.ended = sock::peer_gone(c.sock);
    return c.eof || c.ended;
}

// The connections whose head is in, waiting for a worker: this account's first, then the
// others (another account's, and those nobody reads), each first come, first served, and
// the others on kOthersServed workers at most. So another account's requests, whose answers
// it may take its time to read (each holds a worker as long as its sends go on), never keep
// this account's waiting.
class WorkerQueue {
public:
    // Takes the connection (closes it once the queue has stopped). The head room keeps this
    // queue and itself within kWaitingConnections together; this bound holds should the
    // room not run.
    void push(Incoming c) {
        const bool named = sock::peer_owners_named();
        ask_owner(c, me_, named);  // before the lock: a look-up of the system's
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) {
            close_connection(c.sock);
            return;
        }
        if (waiting_.size() >= kWaitingConnections) {
            // Full: the newest worth least goes (another account's, or one nobody reads), else
            // the new one if it is so, else the oldest.
            auto theirs = std::find_if(waiting_.rbegin(), waiting_.rend(),
                                       [&](Incoming& q) { return worth_least(q, me_, named); });
            if (theirs == waiting_.rend() && worth_least(c, me_, named)) {
                close_connection(c.sock);
                return;
            }
            auto gone = theirs != waiting_.rend() ? std::prev(theirs.base()) : waiting_.begin();
            close_connection(gone->sock);
            waiting_.erase(gone);
        }
        waiting_.push_back(std::move(c));
        ++pushed_;
        ready_.notify_one();
    }

    // Another account's, or one nobody reads, by what is known already.
    static bool other(const Incoming& c) {
        return c.owner == Incoming::Owner::kTheirs || (c.owner == Incoming::Owner::kUnknown && (c.eof || c.ended));
    }

    // The next connection, waiting for one; none once the queue has stopped. One of the
    // others is handed out only while fewer than kOthersServed such are being served: the
    // rest of the workers stay this account's (its page's long polls hold up to
    // kMaxLongPolls), however long another account takes to read its answers.
    std::optional<Incoming> pop() {
        std::unique_lock<std::mutex> lock(mu_);
        auto next = waiting_.end();
        ready_.wait(lock, [&] {
            if (stopped_) return true;
            // By what is known already, without asking the system again under the lock.
            next = std::ranges::find_if(waiting_, [](const Incoming& q) { return !other(q); });
            if (next == waiting_.end() && !waiting_.empty() && others_served_ < kOthersServed) next = waiting_.begin();
            return next != waiting_.end();
        });
        if (stopped_) return std::nullopt;
        Incoming c = std::move(*next);
        waiting_.erase(next);
        if (other(c)) ++others_served_;
        return c;
    }

    // A worker has served a connection pop handed out, one of the others or not.
    void served(bool other) {
        if (!other) return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            --others_served_;
        }
        ready_.notify_all();
    }

    std::size_t size() {
        std::lock_guard<std::mutex> lock(mu_);
        return waiting_.size();
    }

    // Closes up to n connections waiting that are worth least, the newest first; how many.
    std::size_t close_least(std::size_t n) {
        const bool named = sock::peer_owners_named();
        std::lock_guard<std::mutex> lock(mu_);
        std::size_t closed = 0;
        for (std::size_t i = waiting_.size(); i-- > 0 && closed < n;) {
            if (!worth_least(waiting_[i], me_, named)) continue;
            close_connection(waiting_[i].sock);
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
            ++closed;
        }
        return closed;
    }

    // Closes up to n connections waiting, the oldest first.
    void close_oldest(std::size_t n) {
        std::lock_guard<std::mutex> lock(mu_);
        for (; n > 0 && !waiting_.empty(); --n) {
            close_connection(waiting_.front().sock);
            waiting_.pop_front();
        }
    }

    // Closes every connection waiting, for good; the workers waiting for one go.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopped_ = true;
            for (auto& c : waiting_) close_connection(c.sock);
            waiting_.clear();
        }
        ready_.notify_all();
    }

    // Connections put in the queue so far.
    uint64_t pushed() const { return pushed_; }

private:
    const std::optional<std::string> me_ = sock::own_account();
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<Incoming> waiting_;
    int others_served_ = 0;
    bool stopped_ = false;
    std::atomic<uint64_t> pushed_{0};
};

// The connections whose head is still coming (or has not begun), polled by one thread of
// their own. Each goes on to the workers' queue once its head is there (or it ends after
// some of it); it is answered 431 when its head grows too long, closed at its deadline, or
// when it ends before a byte came, or when the room and the queue hold too many.
class HeadRoom {
public:
    HeadRoom(WorkerQueue& queue, const HeadWaits& waits) : queue_(queue), waits_(waits) {}
    HeadRoom(const HeadRoom&) = delete;
    HeadRoom& operator=(const HeadRoom&) = delete;

    ~HeadRoom() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        taken_.notify_all();
        wake();
        if (thread_.joinable()) thread_.join();
        for (auto& c : inbox_) close_connection(c.sock);
    }

    // Takes the connection, waiting for the room's thread when it is behind (above); false
    // (and the connection is the caller's still) when the room cannot be opened.
    bool add(Incoming& c) {
        std::unique_lock<std::mutex> lock(mu_);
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
        // What the room has not taken in yet counts against the bound too. Past it a head
        // already too long, which the room would answer and close first, is answered and
        // closed here; any other waits for the room, which closes in its order.
        inbox_.push_back(std::move(c));
        wake();
        while (!stop_ && inbox_.size() > kHandedOver && inbox_.size() + held_ + queue_.size() > kWaitingConnections) {
            auto worst = std::ranges::find_if(inbox_, [](const Incoming& i) { return i.too_long(); });
            if (worst == inbox_.end()) {
                taken_.wait(lock);
                continue;
            }
            refuse(*worst);
            close_connection(worst->sock);
            inbox_.erase(worst);
        }
        return true;
    }

    // The queue has grown: the room keeps the two within their bound.
    void queue_grew() {
        std::lock_guard<std::mutex> lock(mu_);
        wake();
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

    // Answers a head too long to take; from now on the connection is only read and dropped,
    // until the client ends it or its deadline, so that a client still sending is not reset
    // before it has read the answer.
    static void refuse(Incoming& c) {
        static const std::string kAnswer = head_too_large(false), kHeadAnswer = head_too_large(true);
        // A connection that has had nothing from us has room in its send buffer for this.
        (void)sock::send_once(c.sock, c.head.starts_with("HEAD ") ? kHeadAnswer : kAnswer);
        sock::shutdown_send(c.sock);
        c.refused = true;
        c.head.clear();
        c.head.shrink_to_fit();
    }

    // Beyond the bound, closes the connections worth least, as the header says: another
    // account's (and those nobody reads), then those answered already, then those that have
    // sent nothing (the oldest first), then those holding part of a head, the newest first in
    // the others (a burst costs itself), and last the queue's.
    void trim(std::vector<Incoming>& waiting) {
        if (waiting.size() + queue_.size() <= kWaitingConnections) return;
        // First what has come meanwhile, so that each is judged by what it has sent: a head
        // whole by now goes to the queue (which keeps to the bound in its own order), one
        // begun has not sent nothing.
        std::vector<sock::PollEntry> fds;
        fds.reserve(waiting.size());
        for (const auto& c : waiting) fds.push_back(sock::PollEntry{c.sock});
        if (sock::poll(fds, 0) > 0) {
            const auto now = Clock::now();
            for (std::size_t i = 0; i < waiting.size(); ++i)
                if (fds[i].ready && !take(waiting[i], now)) waiting[i].sock = INVALID_SOCKET;
            std::erase_if(waiting, [](const Incoming& c) { return c.sock == INVALID_SOCKET; });
        }
        const std::size_t held = waiting.size() + queue_.size();
        if (held <= kWaitingConnections) return;
        std::size_t over = held - kWaitingConnections;
        enum Rank { kTheirs, kAnswered, kSilent, kPart };
        std::vector<Rank> rank(waiting.size(), kPart);
        const bool named = sock::peer_owners_named();
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            Incoming& c = waiting[i];
            if (worth_least(c, me_, named)) {
                rank[i] = kTheirs;
            } else if (c.refused) {
                rank[i] = kAnswered;
            } else if (!c.started) {
                rank[i] = kSilent;
            }
        }
        auto close_ranked = [&](Rank r) {
            // The oldest first of those that have sent nothing: the newest may be a request
            // whose bytes are on their way. Of the others the newest, so a burst costs itself.
            const bool oldest_first = r == kSilent;
            for (std::size_t k = 0; k < waiting.size() && over > 0; ++k) {
                const std::size_t i = oldest_first ? k : waiting.size() - 1 - k;
                if (rank[i] != r || waiting[i].sock == INVALID_SOCKET) continue;
                close_connection(waiting[i].sock);
                waiting[i].sock = INVALID_SOCKET;
                --over;
            }
        };
        // Another account's (and those nobody reads), here and in the queue, before any of
        // this account's.
        close_ranked(kTheirs);
        over -= queue_.close_least(over);
        for (Rank r : {kAnswered, kSilent, kPart}) close_ranked(r);
        queue_.close_oldest(over);
        std::erase_if(waiting, [](const Incoming& c) { return c.sock == INVALID_SOCKET; });
    }

    // Takes what has come on a connection of the room, ready to be read; false once it has
    // left the room (gone on to the queue, or closed).
    bool take(Incoming& c, Clock::time_point now) {
        if (c.refused) {
            if (drop_available(c.sock)) return true;
            close_connection(c.sock);
            return false;
        }
        if (!c.started) c.start(now, waits_.head);
        // A connection that ends before its first byte has nothing to answer.
        if (!c.take_available() || (c.eof && c.head.empty())) {
            close_connection(c.sock);
            return false;
        }
        if (c.complete()) {
            queue_.push(std::move(c));
            return false;
        }
        if (c.too_long()) refuse(c);
        return true;
    }

    void run() {
        std::vector<Incoming> waiting;
        std::vector<sock::PollEntry> fds;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                for (auto& c : inbox_) {
                    // Too long already when it was accepted.
                    if (c.too_long()) refuse(c);
                    waiting.push_back(std::move(c));
                }
                inbox_.clear();
                held_ = waiting.size();
                taken_.notify_all();
                if (stop_ || closing_) {
                    for (auto& c : waiting) close_connection(c.sock);
                    waiting.clear();
                    closing_ = false;
                    if (stop_) return;
                }
            }
            trim(waiting);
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
                if (fds[i + 1].ready && !take(c, now)) continue;
                if (now >= c.due) {
                    close_connection(c.sock);
                    continue;
                }
                still.push_back(std::move(c));
            }
            waiting = std::move(still);
            std::lock_guard<std::mutex> lock(mu_);
            held_ = waiting.size();
        }
    }

    WorkerQueue& queue_;
    const HeadWaits& waits_;
    const std::optional<std::string> me_ = sock::own_account();
    std::mutex mu_;
    std::vector<Incoming> inbox_;
    std::size_t held_ = 0;  // connections the room's thread holds, as it last said
    std::condition_variable taken_;  // the room's thread has taken in what was handed over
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
    PageHttp() : room_(queue_, waits) {
        new_task_queue = [this] { return new Workers(*this); };
    }
    ~PageHttp() override = default;

    HeadWaits waits;
    // Connections put in the workers' queue so far.
    uint64_t queued() const { return queue_.pushed(); }
    // While held, the accepting thread takes nothing of a new connection (tests).
    void hold_accepts(bool held) {
        {
            std::lock_guard<std::mutex> lock(gate_mutex_);
            gate_held_ = held;
        }
        gate_.notify_all();
    }

private:
    // The six workers, started and stopped by the library's listening loop.
    class Workers final : public httplib::TaskQueue {
    public:
        explicit Workers(PageHttp& http) : http_(http) {
            for (int i = 0; i < kWorkers; ++i) {
                threads_.emplace_back([this] {
                    while (auto c = http_.queue_.pop()) {
                        const bool other = WorkerQueue::other(*c);
                        http_.serve_connection(std::move(*c));
                        http_.queue_.served(other);
                    }
                });
            }
        }
        // The library's accept loop hands each accepted connection over as a task that
        // calls process_and_close_socket. It runs at once, on the accepting thread: it
        // only takes what has come of the head and passes the connection on, without waiting.
        void enqueue(std::function<void()> fn) override { fn(); }

        void shutdown() override {
            http_.room_.close_all();
            http_.queue_.stop();
            for (auto& t : threads_) t.join();
        }

    private:
        PageHttp& http_;
        std::vector<std::thread> threads_;
    };

    // On the accepting thread, for each accepted connection. What has come already is
    // taken without waiting: a head that came whole with the connection goes to the
    // workers' queue at once, anything else to the head room.
    bool process_and_close_socket(socket_t sock) override {
        {
            std::unique_lock<std::mutex> lock(gate_mutex_);
            gate_.wait(lock, [this] { return !gate_held_; });
        }
        const auto now = Clock::now();
        Incoming c;
        c.sock = sock;
        c.since = now;
        c.due = now + waits.first_byte.load();
        if (!c.take_available() || (c.eof && c.head.empty())) {
            close_connection(sock);
            return true;
        }
        if (!c.head.empty()) c.start(now, waits.head);
        if (c.complete()) {
            queue_.push(std::move(c));
            room_.queue_grew();
        } else if (!room_.add(c)) {
            close_connection(c.sock);  // no room to wait in, and no worker reads a head
        }
        return true;
    }

    // The request, one only, then the connection is closed.
    void serve_connection(Incoming c) {
        const socket_t sock = c.sock;
        ConnectionStream strm(std::move(c), static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                              static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
        bool closed = false;
        empty_headers().clear();
        serving_socket = sock;
        serving_stream = &strm;
        (void)process_request(strm, true, closed,
                              [&strm](httplib::Request&) { empty_headers() = empty_header_lines(strm.take_head()); });
        serving_stream = nullptr;
        serving_socket = INVALID_SOCKET;
        close_connection(sock);
    }

    WorkerQueue queue_;
    HeadRoom room_;
    std::mutex gate_mutex_;
    std::condition_variable gate_;
    bool gate_held_ = false;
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
        const bool chunked = velmo_core::text::ascii_lower(req.get_header_value("Transfer-Encoding")) == "chunked";
        if (!req.has_header("Content-Length") && !chunked) return body;
        // Its time follows what it brings: what it says it brings, or else all we take.
        std::size_t bytes = limit;
        if (!chunked) {
            const std::string length = req.get_header_value("Content-Length");
            uint64_t said = 0;
            auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), said);
            if (ec == std::errc() && end == length.data() + length.size() && said < bytes) bytes = static_cast<std::size_t>(said);
        }
        body_deadline(bytes);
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
    (void)::listen(server->listening, static_cast<int>(kWaitingConnections));
    return server;
}

uint16_t bound_port(const PageServer& server) { return server.port; }

void set_head_waits(PageServer& server, std::chrono::milliseconds first_byte, std::chrono::milliseconds head) {
    server.http.waits.first_byte = first_byte;
    server.http.waits.head = head;
}

uint64_t queued_connections(const PageServer& server) { return server.http.queued(); }

void hold_accepts(PageServer& server, bool held) { server.http.hold_accepts(held); }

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
