// The HTTPS agent over libcurl: one shared pool of connections, TLS sessions and name
// look-ups for the process, and one request at a time through a multi handle of its own
// so that a body can be read in pieces (the transfer pauses while nobody reads).
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock.hpp"
#include "plus/worker.hpp"

namespace velmo_plus::worker {

namespace {

std::once_flag global_once;

void global_init() {
    std::call_once(global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---- The agent ----

struct HttpAgent::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

HttpAgent::HttpAgent(AgentOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
    global_init();
    shared_->share = curl_share_init();
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

HttpAgent::~HttpAgent() {
    if (shared_->share) curl_share_cleanup(shared_->share);
}

void* HttpAgent::share_handle() const { return shared_->share; }

std::shared_ptr<HttpAgent> http_agent() {
    static std::once_flag once;
    static std::shared_ptr<HttpAgent> agent;
    std::call_once(once, [] { agent = std::make_shared<HttpAgent>(); });
    return agent;
}

// ---- One transfer ----

struct Transfer::State {
    std::shared_ptr<const HttpAgent> agent_ref;  // its shared pool outlives the handles
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    ByteView upload;
    std::size_t upload_off = 0;

    // The body piece that arrived and is not yet read; a further piece pauses the
    // transfer until this one is taken.
    Bytes piece;
    std::size_t piece_off = 0;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    std::optional<std::string> content_length;

    ~State() {
        // Before the agent can go: the handles use its pool until they are cleaned up.
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
    }

    bool has_piece() const { return piece_off < piece.size(); }

    // Sets up one request on `url` and runs it until its answer begins; a failure before
    // an answer gives its description.
    std::optional<HttpFailure> begin(HttpAgent& agent, const Request& req, const std::string& url, int64_t until_ms);

    static size_t on_body(char* data, size_t size, size_t n, void* self) {
        auto* s = static_cast<State*>(self);
        if (s->has_piece()) {
            s->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        s->piece.assign(data, data + size * n);
        s->piece_off = 0;
        return size * n;
    }

    static size_t on_header(char* data, size_t size, size_t n, void* self) {
        auto* s = static_cast<State*>(self);
        std::string_view line(data, size * n);
        // Each answer (a redirect's too) starts with its status line: keep the last one's.
        if (line.starts_with("HTTP/")) s->content_length.reset();
        constexpr std::string_view kName = "content-length:";
        if (line.size() > kName.size()) {
            std::string head(line.substr(0, kName.size()));
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
            if (head == kName) {
                std::string_view v = line.substr(kName.size());
                while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
                while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
                    v.remove_suffix(1);
                s->content_length = std::string(v);
            }
        }
        return size * n;
    }

    static size_t on_upload(char* out, size_t size, size_t n, void* self) {
        auto* s = static_cast<State*>(self);
        const std::size_t len = std::min(size * n, s->upload.size() - s->upload_off);
        std::memcpy(out, s->upload.data() + s->upload_off, len);
        s->upload_off += len;
        return len;
    }

    // A redirect sends the body again from the start.
    static int on_seek(void* self, curl_off_t offset, int origin) {
        auto* s = static_cast<State*>(self);
        if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > s->upload.size())
            return CURL_SEEKFUNC_CANTSEEK;
        s->upload_off = static_cast<std::size_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    // Runs the transfer until `ready` holds or it ends.
    template <class Ready>
    void pump(Ready ready) {
        while (!done && !ready()) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                done = true;
                result = CURLE_FAILED_INIT;
                break;
            }
            int queued = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
                if (m->msg == CURLMSG_DONE) {
                    done = true;
                    result = m->data.result;
                }
            }
            if (done || ready()) break;
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

namespace {

constexpr int64_t kDeadlineBaseMs = 60'000;
constexpr std::size_t kSlowestBytesPerSecond = 64 * 1024;

// The part of a link that curl's own parser reads, lower-cased; none when it cannot.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<std::array<std::string, 3>> origin_of(std::string_view link) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(link).c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
    auto host = url_part(u.get(), CURLUPART_HOST, 0);
    auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return std::array<std::string, 3>{*scheme, *host, *port};
}

}  // namespace

int64_t request_deadline_ms(std::size_t bytes) {
    return kDeadlineBaseMs + static_cast<int64_t>(bytes / kSlowestBytesPerSecond * 1000 +
                                                  bytes % kSlowestBytesPerSecond * 1000 / kSlowestBytesPerSecond);
}

bool same_origin(std::string_view a, std::string_view b) {
    auto x = origin_of(a);
    auto y = origin_of(b);
    return x && y && *x == *y;
}

std::optional<HttpFailure> Transfer::State::begin(HttpAgent& agent, const Request& req, const std::string& url,
                                                  int64_t until_ms) {
    agent_ref = agent.weak_from_this().lock();
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (!multi || !easy) return HttpFailure{0, "the HTTP client could not start"};
    const AgentOptions& o = agent.options();
    CURL* e = easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, agent.share_handle());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.test_ca_file.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, o.test_ca_file.c_str());
    } else {
        // As with OpenSSL's tools, each variable replaces the default bundle or folder.
        if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(e, CURLOPT_CAINFO, file);
        if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
    }
    // A request with a credential follows its redirects itself, each checked first.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.own_origin_only ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, o.max_redirects);
    // A redirected POST stays a POST with its signed body.
    curl_easy_setopt(e, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout_ms));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, until_ms - velmo_platform::clock::monotonic_ms())));
    // Reads and writes: at least one byte per time limit.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>((std::max(o.read_timeout_ms, o.write_timeout_ms) + 999) / 1000));
    curl_easy_setopt(e, CURLOPT_MAXCONNECTS, o.max_idle_connections);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);

    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    for (const Header& h : req.headers) headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

    if (req.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.method == "PUT") {
        upload = req.body;
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &State::on_upload);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &State::on_seek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (req.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, reinterpret_cast<const char*>(req.body.data()));
    } else if (req.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(req.method).c_str());
    }

    if (curl_multi_add_handle(multi, e) != CURLM_OK) return HttpFailure{0, "the HTTP client could not start"};
    // The final answer has begun once its first body bytes arrive, or the transfer ended.
    pump([&] { return has_piece(); });
    if (done && result != CURLE_OK) return HttpFailure{0, curl_easy_strerror(result)};
    return std::nullopt;
}

Result<std::unique_ptr<Transfer>, HttpFailure> Transfer::start(HttpAgent& agent, const Request& req) {
    global_init();
    const AgentOptions& o = agent.options();
    const int64_t deadline =
        o.test_deadline_ms > 0 ? o.test_deadline_ms : request_deadline_ms(req.body.size() + req.answer_limit);
    const int64_t until = velmo_platform::clock::monotonic_ms() + deadline;
    std::string url(req.url);
    for (long hops = 0;; ++hops) {
        std::unique_ptr<Transfer> t(new Transfer());
        t->s_ = std::make_unique<State>();
        if (auto failed = t->s_->begin(agent, req, url, until)) return std::move(*failed);
        if (!req.own_origin_only) return t;
        const long status = t->status();
        char* next = nullptr;
        curl_easy_getinfo(t->s_->easy, CURLINFO_REDIRECT_URL, &next);
        if (status < 300 || status > 399 || !next) return t;
        if (!same_origin(req.url, next)) return HttpFailure{0, "a redirect to another host was refused"};
        if (hops >= o.max_redirects) return HttpFailure{0, curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)};
        url = next;
    }
}

Transfer::~Transfer() = default;

long Transfer::status() const {
    long code = 0;
    curl_easy_getinfo(s_->easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

const std::optional<std::string>& Transfer::content_length() const { return s_->content_length; }

Result<std::size_t> Transfer::read(std::span<uint8_t> out) {
    State& s = *s_;
    if (!s.has_piece()) {
        s.piece.clear();
        s.piece_off = 0;
        if (s.paused) {
            s.paused = false;
            curl_easy_pause(s.easy, CURLPAUSE_CONT);
        }
        s.pump([&] { return s.has_piece(); });
    }
    if (s.has_piece()) {
        const std::size_t n = std::min(out.size(), s.piece.size() - s.piece_off);
        std::memcpy(out.data(), s.piece.data() + s.piece_off, n);
        s.piece_off += n;
        return n;
    }
    if (s.result != CURLE_OK) return velmo_core::Error::text(curl_easy_strerror(s.result));
    return std::size_t{0};
}

Status Transfer::read_all(Bytes& buf, std::size_t limit) {
    const std::size_t start = buf.size();
    std::array<uint8_t, 16384> chunk;
    for (;;) {
        auto n = read(chunk);
        if (!n) return std::move(n).error();
        if (*n == 0) return {};
        if (buf.size() - start + *n > limit) return velmo_core::Error::text("too large");
        buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

}  // namespace velmo_plus::worker
