// The requests on presigned links and the signed presign request.
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/clock.hpp"
#include "plus/bucket.hpp"
#include "plus/worker.hpp"
#include "sync/desktop_base64.hpp"

namespace velmo_plus::worker {

namespace crypto = velmo_core::crypto;
namespace json = velmo_core::json;

std::string store_error(std::string_view op, const HttpFailure& failure) {
    // A failure with a status of 400 or more is told by its number, anything else by its words:
    // status 404 for download gives "download: the store answered 404", status 0 with "too large"
    // gives "download: too large".
    if (failure.status >= 400) return fmt::format("{}: the store answered {}", op, failure.status);
    return fmt::format("{}: {}", op, failure.what);
}

Result<std::pair<long, std::string>> post_json(HttpAgent& agent, std::string_view link,
                                               const std::vector<Header>& headers, std::string_view body) {
    Transfer::Request req;
    req.method = "POST";
    req.url = link;
    req.headers.push_back({"content-type", "application/json"});
    req.headers.insert(req.headers.end(), headers.begin(), headers.end());
    req.body = crypto::as_bytes(body);
    // The limit is given twice for two purposes: here it helps to size the deadline, and in
    // read_all it caps what is really read.
    req.answer_limit = kMaxPresignAnswer;
    req.own_origin_only = true;
    auto t = Transfer::start(agent, req);
    if (!t) return velmo_core::Error::text(fmt::format("request: {}", t.error().what));
    // Taken before the body is read, so that an error status survives a body that breaks off.
    const long status = (*t)->status();
    Bytes answer;
    // read_all appends as it goes, so a failed read can leave part of a body in answer; that is
    // why an error answer is cleared below.
    auto read = (*t)->read_all(answer, kMaxPresignAnswer);
    if (!read) {
        // An error answer whose body cannot be read is an error answer with no body.
        if (status >= 400) answer.clear();
        else return velmo_core::Error::text(fmt::format("answer: {}", read.error().message));
    }
    return std::pair<long, std::string>(status, std::string(answer.begin(), answer.end()));
}

Result<Bytes, HttpFailure> fetch(HttpAgent& agent, std::string_view link, std::size_t limit) {
    Transfer::Request req;
    req.method = "GET";
    req.url = link;
    req.answer_limit = limit;
    auto t = Transfer::start(agent, req);
    if (!t) return std::move(t).error();
    // The body of an error answer is not read; dropping the transfer on return aborts the rest.
    if ((*t)->status() >= 400) return HttpFailure{(*t)->status(), {}};
    Bytes body;
    // Status 0 is used although the server did answer, so that store_error prints the reason and
    // not a good status.
    if (auto st = (*t)->read_all(body, limit); !st) return HttpFailure{0, st.error().message};
    return body;
}

Status download(HttpAgent& agent, std::string_view link, Bytes& buf, std::size_t limit) {
    auto body = fetch(agent, link, limit);
    if (!body) return velmo_core::Error::text(store_error("download", body.error()));
    // Nothing is appended until the whole body has arrived, so a failed download leaves buf as it
    // was.
    buf.insert(buf.end(), body->begin(), body->end());
    return {};
}

std::optional<std::string_view> element_text(std::string_view text, std::string_view tag) {
    // The tag has to appear exactly so: an element written with attributes is not found. The
    // result is a view into text and must not outlive it.
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    const auto start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(start + open.size());
    auto end = rest.find(close);
    if (end == std::string_view::npos) end = rest.find(open);
    return rest.substr(0, end);
}

std::string base64url(ByteView bytes) {
    // Standard Base64 is made first and then changed: the bytes FB FF give "+/8=", which becomes
    // "-_8" once the padding is gone and the two characters are swapped.
    std::string s = velmo_sync::desktop::base64_encode(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return s;
}

std::string presign_body(const PresignArgs& a) {
    // All four keys are written in a fixed order, so equal arguments give equal bytes. With op "x"
    // and key "a" the body is {"key":"a","len":null,"op":"x","prefix":null}.
    std::string out = "{\"key\":";
    if (a.key) json::write_string(out, *a.key);
    else out += "null";
    out += ",\"len\":";
    if (a.len) json::write_uint(out, *a.len);
    else out += "null";
    out += ",\"op\":";
    json::write_string(out, a.op);
    out += ",\"prefix\":";
    if (a.prefix) json::write_string(out, *a.prefix);
    else out += "null";
    out += '}';
    return out;
}

std::string signing_text(int64_t ts, std::string_view body) {
    return fmt::format("POST\n{}\n{}\n{}", "/v1/presign", ts,
                       velmo_core::text::to_hex(crypto::sha256(crypto::as_bytes(body))));
}

}  // namespace velmo_plus::worker

namespace velmo_plus::bucket {

namespace crypto = velmo_core::crypto;
namespace json = velmo_core::json;

Result<std::string> WorkerBucket::presign(const worker::PresignArgs& args) {
    // Built once and used for both the signature and the request: the signed text holds a hash of
    // these bytes, so a body that differed in one space would not match it.
    const std::string body = worker::presign_body(args);
    // One reading of the clock serves the signed text and the header. Two readings could differ by
    // a millisecond, and the signature would then not fit the time sent.
    const int64_t ts = velmo_platform::clock::wall_ms();
    const std::string text = worker::signing_text(ts, body);
    auto sig = crypto::ed25519_sign(signing_seed_, crypto::as_bytes(text));
    if (!sig) return std::move(sig).error();
    const std::vector<worker::Header> headers = {
        {"x-velmo-token", token_->copy()},
        {"x-velmo-ts", std::to_string(ts)},
        {"x-velmo-sig", worker::base64url(*sig)},
    };
    auto answer = worker::post_json(*agent_, fmt::format("{}{}", base_, "/v1/presign"), headers, body);
    if (!answer) return std::move(answer).error();
    const auto& [status, text_body] = *answer;
    auto doc = json::parse(text_body);
    // An answer that does not parse and one that is not an object both leave root null, so the
    // lookups below need no case of their own for either.
    const json::Value* root = doc && doc->root().is_object() ? &doc->root() : nullptr;
    // Other statuses, even those below 300, go to the error path.
    if (status == 200) {
        const json::Value* url = root ? root->find("url") : nullptr;
        if (!url || url->kind != json::Kind::String) return velmo_core::Error::text("the Worker sent no link");
        return std::string(url->text);
    }
    const json::Value* error = root ? root->find("error") : nullptr;
    // Without an error field that is a string, the reason is just "refused".
    std::string reason = error && error->kind == json::Kind::String ? std::string(error->text) : std::string("refused");
    // A Worker that echoes the token must not put it into an error text.
    if (const std::string token = token_->copy(); !token.empty()) {
        // An empty token would be found at every position and the loop would not end, hence the
        // test before it. The replacement comes before the escaping below, which could change
        // characters of the token and hide it from this search.
        for (auto at = reason.find(token); at != std::string::npos; at = reason.find(token, at))
            reason.replace(at, token.size(), "(token)");
    }
    // The Worker's own words: they reach the log, escaped and cut.
    return velmo_core::Error::text(fmt::format("the plan Worker said: {}", velmo_core::text::escape_outside(reason)));
}

}  // namespace velmo_plus::bucket
