// The HTTPS agent over libcurl: one shared pool of connections, TLS sessions and name
// look-ups for the process, and one request at a time through a multi handle of its own
// so that a body can be read in pieces (the transfer pauses while nobody reads).
//
// libcurl is loaded when the first agent is made, not at start: a daemon without Plus
// never maps it nor the libraries it pulls in (TLS, Kerberos, LDAP, RTMP...).
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/library.hpp"
#include "platform/log.hpp"
#include "plus/worker.hpp"

namespace velmo_plus::worker {

namespace {

// Every libcurl function the agent calls, with the types of <curl/curl.h>.
#define VELMO_CURL_FUNCTIONS(X)                                                                                    \
    X(global_init) X(version_info)                                                                                 \
    X(share_init) X(share_setopt) X(share_strerror) X(share_cleanup)                                               \
    X(multi_init) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_info_read) X(multi_poll)     \
    X(multi_cleanup)                                                                                               \
    X(easy_init) X(easy_setopt) X(easy_getinfo) X(easy_pause) X(easy_strerror) X(easy_cleanup)                    \
    X(slist_append) X(slist_free_all)                                                                              \
    X(url) X(url_set) X(url_get) X(url_cleanup) X(free)

struct CurlApi {
#define VELMO_CURL_MEMBER(name) decltype(&curl_##name) name = nullptr;
    VELMO_CURL_FUNCTIONS(VELMO_CURL_MEMBER)
#undef VELMO_CURL_MEMBER
};

// The library's table of functions; the handle stays open when `keep`.
Result<CurlApi> open_library(const char* soname, bool keep) {
    const auto failed = [&](std::string_view why) {
        return velmo_core::Error::text(
            fmt::format("the HTTPS client library {} could not be loaded: {}", soname, why));
    };
#ifdef _WIN32
    if (std::strcmp(soname, kClientLibrary) == 0) {
        CurlApi linked;
#define VELMO_CURL_LINKED(name) linked.name = &curl_##name;
        VELMO_CURL_FUNCTIONS(VELMO_CURL_LINKED)
#undef VELMO_CURL_LINKED
        return linked;
    }
#endif
    std::string why;
    auto library = velmo_platform::library::Library::open(soname, why);
    if (!library.is_open()) return failed(why);
    CurlApi api;
    std::string missing;
#define VELMO_CURL_LOOKUP(name)                                                                         \
    api.name = reinterpret_cast<decltype(api.name)>(library.symbol("curl_" #name));                     \
    if (!api.name && missing.empty()) missing = "curl_" #name;
    VELMO_CURL_FUNCTIONS(VELMO_CURL_LOOKUP)
#undef VELMO_CURL_LOOKUP
    if (!missing.empty()) return failed(fmt::format("it has no {}", missing));
    if (keep) library.keep();
    return api;
}

// Whether the library can keep every request and redirect to https: it must be new
// enough to know the protocol options, start, and accept them. Before 7.85 the options
// are unknown, and a library without them would follow file:// links and redirects from
// https to http.
Status can_keep_to_https(const CurlApi& api, const char* soname) {
    const auto refused = [&](std::string_view why) {
        return velmo_core::Error::text(fmt::format("the HTTPS client library {} cannot be used: {}", soname, why));
    };
    const curl_version_info_data* info = api.version_info(CURLVERSION_NOW);
    if (!info) return refused("it does not say its version");
    if (info->version_num < kClientLibraryMinimum) {
        return refused(fmt::format("it is version {}.{}.{}, and keeping requests to https needs {} or later",
                                   info->version_num >> 16, (info->version_num >> 8) & 0xff,
                                   info->version_num & 0xff, kClientLibraryMinimumText));
    }
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return refused("it could not start");
    CURL* e = api.easy_init();
    if (!e) return refused("it could not start");
    std::string why;
    for (auto [option, name] : {std::pair{CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR"},
                                std::pair{CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR"}}) {
        if (CURLcode c = api.easy_setopt(e, option, "https"); c != CURLE_OK && why.empty())
            why = fmt::format("it refuses {} https ({})", name, api.easy_strerror(c));
    }
    api.easy_cleanup(e);
    if (!why.empty()) return refused(why);
    return {};
}

struct Loaded {
    CurlApi api;
    std::string error;  // empty once loaded
};

// The process's libcurl, loaded and initialised on first use; a failure is logged once.
const Loaded& loaded() {
    static const Loaded l = [] {
        Loaded out;
        auto api = open_library(kClientLibrary, true);
        Status usable = api ? can_keep_to_https(*api, kClientLibrary) : Status(std::move(api).error());
        if (!usable) {
            out.error = usable.error().message;
            velmo_platform::log::line(out.error);
            return out;
        }
        out.api = *api;
        return out;
    }();
    return l;
}

// The table, once loaded() has no error.
const CurlApi& lib() { return loaded().api; }

}  // namespace

Status client_library_loads(const char* soname) {
    // Kept open: a library that has started may not be unloaded.
    auto api = open_library(soname, true);
    if (!api) return std::move(api).error();
    return can_keep_to_https(*api, soname);
}

// ---- The agent ----

struct HttpAgent::Shared {
    CURLSH* share = nullptr;
    std::string error;  // why the pool could not be set up; every request fails with it
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

HttpAgent::HttpAgent(AgentOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
    if (!loaded().error.empty()) return;  // each request reports it
    shared_->share = lib().share_init();
    if (!shared_->share) {
        shared_->error = "the HTTP client could not start";
        return;
    }
    CURLSHcode failed = CURLSHE_OK;
    const auto set = [&](CURLSHoption option, auto value) {
        if (failed == CURLSHE_OK) failed = lib().share_setopt(shared_->share, option, value);
    };
    set(CURLSHOPT_LOCKFUNC, &Shared::lock);
    set(CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    set(CURLSHOPT_USERDATA, shared_.get());
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (failed != CURLSHE_OK) {
        shared_->error =
            fmt::format("the HTTP client could not share its connections ({})", lib().share_strerror(failed));
    }
}

HttpAgent::~HttpAgent() {
    if (shared_->share) lib().share_cleanup(shared_->share);
}

void* HttpAgent::share_handle() const { return shared_->share; }

const std::string& HttpAgent::setup_error() const { return shared_->error; }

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
        if (multi && easy) lib().multi_remove_handle(multi, easy);
        if (easy) lib().easy_cleanup(easy);
        if (multi) lib().multi_cleanup(multi);
        if (headers) lib().slist_free_all(headers);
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
            if (lib().multi_perform(multi, &running) != CURLM_OK) {
                done = true;
                result = CURLE_FAILED_INIT;
                break;
            }
            int queued = 0;
            while (CURLMsg* m = lib().multi_info_read(multi, &queued)) {
                if (m->msg == CURLMSG_DONE) {
                    done = true;
                    result = m->data.result;
                }
            }
            if (done || ready()) break;
            lib().multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

namespace {

constexpr int64_t kDeadlineBaseMs = 60'000;
constexpr std::size_t kSlowestBytesPerSecond = 64 * 1024;

// The part of a link that curl's own parser reads, lower-cased; none when it cannot.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags) {
    char* text = nullptr;
    if (lib().url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    lib().free(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<std::array<std::string, 3>> origin_of(std::string_view link) {
    if (!loaded().error.empty()) return std::nullopt;
    std::unique_ptr<CURLU, decltype(lib().url_cleanup)> u(lib().url(), lib().url_cleanup);
    if (!u || lib().url_set(u.get(), CURLUPART_URL, std::string(link).c_str(), 0) != CURLUE_OK) return std::nullopt;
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
    multi = lib().multi_init();
    easy = lib().easy_init();
    if (!multi || !easy) return HttpFailure{0, "the HTTP client could not start"};
    const AgentOptions& o = agent.options();
    CURL* e = easy;
    // Every option must hold: a refused one (an option the library does not know or
    // cannot honour) refuses the request rather than sending it without the option.
    std::string refused;
    const auto set_option = [&](CURLoption option, const char* name, auto value) {
        if (!refused.empty()) return;
        if (CURLcode c = lib().easy_setopt(e, option, value); c != CURLE_OK)
            refused = fmt::format("the HTTPS client library refused {} ({})", name, lib().easy_strerror(c));
    };
#define VELMO_SET(option, value) set_option(option, #option, value)
    VELMO_SET(CURLOPT_URL, url.c_str());
    VELMO_SET(CURLOPT_SHARE, agent.share_handle());
    VELMO_SET(CURLOPT_NOSIGNAL, 1L);
    VELMO_SET(CURLOPT_PROTOCOLS_STR, "https");
    VELMO_SET(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    VELMO_SET(CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    VELMO_SET(CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    VELMO_SET(CURLOPT_SSL_VERIFYPEER, 1L);
    VELMO_SET(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.test_ca_file.empty()) {
        VELMO_SET(CURLOPT_CAINFO, o.test_ca_file.c_str());
    } else {
        // As with OpenSSL's tools, each variable replaces the default bundle or folder.
        if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) VELMO_SET(CURLOPT_CAINFO, file);
        if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) VELMO_SET(CURLOPT_CAPATH, dir);
    }
    // A request with a credential follows its redirects itself, each checked first.
    VELMO_SET(CURLOPT_FOLLOWLOCATION, req.own_origin_only ? 0L : 1L);
    VELMO_SET(CURLOPT_MAXREDIRS, o.max_redirects);
    // A redirected POST stays a POST with its signed body.
    VELMO_SET(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    VELMO_SET(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout_ms));
    VELMO_SET(CURLOPT_TIMEOUT_MS,
              static_cast<long>(std::max<int64_t>(1, until_ms - velmo_platform::clock::monotonic_ms())));
    // Reads and writes: at least one byte per time limit.
    VELMO_SET(CURLOPT_LOW_SPEED_LIMIT, 1L);
    VELMO_SET(CURLOPT_LOW_SPEED_TIME,
              static_cast<long>((std::max(o.read_timeout_ms, o.write_timeout_ms) + 999) / 1000));
    VELMO_SET(CURLOPT_MAXCONNECTS, o.max_idle_connections);
    VELMO_SET(CURLOPT_WRITEFUNCTION, &State::on_body);
    VELMO_SET(CURLOPT_WRITEDATA, this);
    VELMO_SET(CURLOPT_HEADERFUNCTION, &State::on_header);
    VELMO_SET(CURLOPT_HEADERDATA, this);

    headers = lib().slist_append(headers, "Expect:");  // no 100-continue round trip
    for (const Header& h : req.headers) headers = lib().slist_append(headers, (h.name + ": " + h.value).c_str());
    VELMO_SET(CURLOPT_HTTPHEADER, headers);

    if (req.method == "HEAD") {
        VELMO_SET(CURLOPT_NOBODY, 1L);
    } else if (req.method == "PUT") {
        upload = req.body;
        VELMO_SET(CURLOPT_UPLOAD, 1L);
        VELMO_SET(CURLOPT_READFUNCTION, &State::on_upload);
        VELMO_SET(CURLOPT_READDATA, this);
        VELMO_SET(CURLOPT_SEEKFUNCTION, &State::on_seek);
        VELMO_SET(CURLOPT_SEEKDATA, this);
        VELMO_SET(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (req.method == "POST") {
        VELMO_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        VELMO_SET(CURLOPT_COPYPOSTFIELDS, reinterpret_cast<const char*>(req.body.data()));
    } else if (req.method != "GET") {
        VELMO_SET(CURLOPT_CUSTOMREQUEST, std::string(req.method).c_str());
    }
#undef VELMO_SET
    if (!refused.empty()) return HttpFailure{0, refused};

    if (lib().multi_add_handle(multi, e) != CURLM_OK) return HttpFailure{0, "the HTTP client could not start"};
    // The final answer has begun once its first body bytes arrive, or the transfer ended.
    pump([&] { return has_piece(); });
    if (done && result != CURLE_OK) return HttpFailure{0, lib().easy_strerror(result)};
    return std::nullopt;
}

Result<std::unique_ptr<Transfer>, HttpFailure> Transfer::start(HttpAgent& agent, const Request& req) {
    if (!loaded().error.empty()) return HttpFailure{0, loaded().error};
    if (!agent.setup_error().empty()) return HttpFailure{0, agent.setup_error()};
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
        lib().easy_getinfo(t->s_->easy, CURLINFO_REDIRECT_URL, &next);
        if (status < 300 || status > 399 || !next) return t;
        if (!same_origin(req.url, next)) return HttpFailure{0, "a redirect to another host was refused"};
        if (hops >= o.max_redirects) return HttpFailure{0, lib().easy_strerror(CURLE_TOO_MANY_REDIRECTS)};
        url = next;
    }
}

Transfer::~Transfer() = default;

long Transfer::status() const {
    long code = 0;
    lib().easy_getinfo(s_->easy, CURLINFO_RESPONSE_CODE, &code);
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
            lib().easy_pause(s.easy, CURLPAUSE_CONT);
        }
        s.pump([&] { return s.has_piece(); });
    }
    if (s.has_piece()) {
        const std::size_t n = std::min(out.size(), s.piece.size() - s.piece_off);
        std::memcpy(out.data(), s.piece.data() + s.piece_off, n);
        s.piece_off += n;
        return n;
    }
    if (s.result != CURLE_OK) return velmo_core::Error::text(lib().easy_strerror(s.result));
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
