// The shared Plus record, its files, the status document, labels, and changing the
// relay service settings.
#include "desktop/plus/plus_state.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/text.hpp"
#include "desktop/app.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::plus {

namespace files = velmo_platform::files;
namespace sock = velmo_platform::socket;
namespace text = velmo_core::text;
using Json = nlohmann::json;

// The names go out in the status document's "link" field. The switch has no default, so a compiler
// can warn here when LinkState gains a value, and the last return covers a number outside the
// enum.
std::string_view link_state_name(LinkState s) {
    switch (s) {
        case LinkState::None: return "none";
        case LinkState::Waiting: return "waiting";
        case LinkState::Approved: return "approved";
        case LinkState::Confirmed: return "confirmed";
        case LinkState::Declined: return "declined";
        case LinkState::UnlinkedByPhone: return "unlinked_by_phone";
    }
    return "none";
}

// ---- files ----

std::string conf_text(const ConfFile& c) {
    return fmt::format("addr={}\nkey={}\nnumber={}\nsigned_in={}\n", c.addr, c.key, c.number, c.signed_in ? "1" : "0");
}

// Reads line by line and skips whatever it does not know, so a damaged file yields defaults
// instead of an error. Only the first "=" splits: "number = a=b" gives the name "number" and the
// value "a=b".
ConfFile parse_conf(std::string_view t) {
    ConfFile c;
    while (!t.empty()) {
        // Without a final newline, nl is npos: substr then takes the whole rest as the line and t
        // becomes empty, which ends the loop.
        std::size_t nl = t.find('\n');
        std::string_view line = t.substr(0, nl);
        t = nl == std::string_view::npos ? std::string_view{} : t.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = text::trim(line.substr(0, eq));
        std::string_view value = text::trim(line.substr(eq + 1));
        if (name == "addr") c.addr = value;
        else if (name == "key") c.key = value;
        else if (name == "number") c.number = value;
        else if (name == "signed_in") c.signed_in = value == "1";
    }
    return c;
}

// The bytes are read as unsigned because a signed char would make every UTF-8 byte above 0x7F
// negative, and so smaller than 0x20. A tab is refused along with line breaks; an empty value
// passes.
bool conf_value_ok(std::string_view value) {
    for (unsigned char ch : value)
        if (ch < 0x20 || ch == 0x7f) return false;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    for (std::size_t i = 0; i + 1 < value.size(); ++i)
        if (static_cast<unsigned char>(value[i]) == 0xC2 && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(value[i + 1]) <= 0x9F)
            return false;
    return true;
}

namespace {

// Splits at runs of ASCII white space, so a trailing newline adds no empty field. The pieces are
// views into t and must not outlive it.
std::vector<std::string_view> fields_of(std::string_view t) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < t.size()) {
        while (i < t.size() && space(t[i])) ++i;
        std::size_t start = i;
        while (i < t.size() && !space(t[i])) ++i;
        if (i > start) out.push_back(t.substr(start, i - start));
    }
    return out;
}

std::optional<Key32> key_of_hex(std::string_view hex) { return velmo_sync::parse_key_hex(hex); }

std::string os_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

// Exactly three fields are needed, but the third, which link_file_text fills with the time, is not
// read back.
std::optional<Key32> parse_link_file(std::string_view t) {
    auto f = fields_of(t);
    if (f.size() != 3 || f[0] != kLinkLabel) return std::nullopt;
    return key_of_hex(f[1]);
}

std::string link_file_text(const Key32& phone, int64_t now_ms) {
    return fmt::format("{} {} {}\n", kLinkLabel, text::to_hex(phone), now_ms);
}

// Takes three or more fields and ignores those after the third. The order, private then public,
// must match key_file_text, or the halves would come back swapped.
std::optional<KeyPair> parse_key_file(std::string_view t) {
    auto f = fields_of(t);
    if (f.size() < 3 || f[0] != kKeyLabel) return std::nullopt;
    auto secret = key_of_hex(f[1]);
    auto pub = key_of_hex(f[2]);
    if (!secret || !pub) return std::nullopt;
    KeyPair pair;
    pair.private_key = *secret;
    pair.public_key = *pub;
    return pair;
}

std::string key_file_text(const KeyPair& pair) {
    return fmt::format("{} {} {}\n", kKeyLabel, text::to_hex(pair.private_key), text::to_hex(pair.public_key));
}

// The folder is made first because a first start may have no data folder yet. An empty error code
// means success.
std::error_code write_secret_file(const fs::path& path, std::string_view t) {
    if (auto ec = files::create_dirs(path.parent_path())) return ec;
    return files::atomic_write(path, t, fs::perms(0600));
}

// The result of the removal is ignored, so the fields are reset even when there was no file.
// code_expires_ms may stay as it is, since qr_locked looks for a pending code first.
void forget_link(const fs::path& home, PlusFields& f) {
    (void)files::remove(home / "plus.link");
    f.link = LinkState::None;
    f.phone_key.reset();
    f.wrong_codes = 0;
    f.locked_until_ms = 0;
    f.pending_code.reset();
}

// ---- labels and checks ----

std::string clean_label(std::string_view t) {
    std::string out;
    std::size_t kept = 0;
    std::size_t i = 0;
    // The limit of 40 counts characters, not bytes, and only those kept: dropped controls and
    // colons use up none of it.
    while (i < t.size() && kept < 40) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        // The sequence length comes from the lead byte: 0xC3 >> 5 is 6, so it takes two bytes. A
        // stray continuation byte counts as one, so the loop always moves on.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text is shortened to what is left, so ch[1] below
        // is read only when that byte exists.
        if (i + len > t.size()) len = t.size() - i;
        std::string_view ch = t.substr(i, len);
        i += len;
        bool control = (len == 1 && (c < 0x20 || c == 0x7f)) ||
                       (len == 2 && c == 0xC2 && static_cast<unsigned char>(ch[1]) >= 0x80 &&
                        static_cast<unsigned char>(ch[1]) <= 0x9F);
        // Colons are dropped because qr_locked joins its fields with them, and one inside the
        // label would look like another field.
        if (control || ch == ":") continue;
        out += ch;
        ++kept;
    }
    std::string trimmed(text::trim(out));
    return trimmed.empty() ? "Computer" : trimmed;
}

// Brackets inside the name are removed so that the pair added here is the only one: "Desk (old)"
// becomes "Computer (Desk old)".
std::string device_label(std::string_view computer_name) {
    std::string label = clean_label(computer_name);
    std::erase_if(label, [](char c) { return c == '(' || c == ')'; });
    return fmt::format("Computer ({})", label);
}

bool is_code_hex(std::string_view t) {
    if (t.size() != 32) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool same_key(const Key32& a, const Key32& b) { return velmo_core::crypto::equal(a, b); }

// Whole seconds are cut off and one is added, so a running lock never shows 0: 1 ms left gives 1,
// and 1,500 ms gives 2.
int64_t locked_seconds(int64_t locked_until_ms, int64_t now) {
    if (locked_until_ms <= now) return 0;
    return (locked_until_ms - now) / 1000 + 1;
}

// ---- the record ----

PlusShared::PlusShared()
    : changes(std::make_shared<app::ChangeCounter>()),
      quit(std::make_shared<std::atomic<bool>>(false)),
      clock([] { return velmo_platform::clock::wall_ms(); }),
      sleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

// No lock is taken, since nobody else may use the record by now. A connection thread holds its own
// shared_ptr, so this cannot run while that thread still has it.
PlusShared::~PlusShared() {
    if (key_cache_) velmo_core::crypto::wipe(key_cache_->private_key);
    if (f.socket) sock::close(*f.socket);
}

// Fills the fields without the Plus lock because the record is not yet shared. A missing or
// unparsable plus.link leaves the link at None, while a valid one means Confirmed, the only state
// restored from disk.
std::shared_ptr<PlusShared> PlusShared::load(const Config& config, std::shared_ptr<app::ChangeCounter> changes,
                                             std::shared_ptr<std::atomic<bool>> quit) {
    auto s = std::make_shared<PlusShared>();
    s->config = config.clone();
    s->changes = std::move(changes);
    s->quit = std::move(quit);
    if (auto t = files::read_file(config.home / "plus.conf")) {
        ConfFile c = parse_conf(*t);
        s->f.addr = c.addr;
        s->f.key = c.key;
        s->f.number = c.number;
        s->f.signed_in = c.signed_in;
    }
    if (auto t = files::read_file(config.home / "plus.link")) {
        if (auto k = parse_link_file(*t)) {
            s->f.link = LinkState::Confirmed;
            s->f.phone_key = *k;
        }
    }
    return s;
}

void PlusShared::bump() { changes->bump(); }

// The key lock is held from the cache check to the end, so two first callers cannot each make a
// pair and overwrite the other's file. The caller gets a copy and should wipe its private key
// after use.
Result<KeyPair> PlusShared::load_key() {
    std::lock_guard<std::mutex> lock(key_mu_);
    if (key_cache_) return *key_cache_;
    const fs::path path = home() / "plus.key";
    std::error_code ec;
    // An error while looking counts as present. Otherwise an unreadable folder would seem to have
    // no key, and a new one could replace the identity that is there.
    const bool present = fs::exists(path, ec) || ec;
    if (!present) {
        auto pair = velmo_core::crypto::x25519_generate();
        if (!pair) return std::move(pair).error();
        std::string t = key_file_text(*pair);
        auto werr = write_secret_file(path, t);
        // Wiped before the write result is looked at, so the hex of the private key is cleared on
        // success and on failure.
        velmo_core::crypto::wipe(std::span(reinterpret_cast<uint8_t*>(t.data()), t.size()));
        if (werr) {
            velmo_core::crypto::wipe(pair->private_key);
            return velmo_core::Error::text(os_text(werr));
        }
        // Cached only once the file is written, so no key is used in this run that would be gone
        // at the next start.
        key_cache_ = *pair;
        velmo_core::crypto::wipe(pair->private_key);
        return *key_cache_;
    }
    auto t = files::read_file(path);
    if (!t) {
        // errno may be 0 when the read fails without setting it; EIO then stands in, so that the
        // message does not report success as the reason.
        std::error_code why(errno ? errno : EIO, std::generic_category());
        return velmo_core::Error::text(
            fmt::format("{} cannot be read ({}); it was left as it is", files::utf8_text(path), why.message()));
    }
    auto pair = parse_key_file(*t);
    velmo_core::crypto::wipe(std::span(reinterpret_cast<uint8_t*>(t->data()), t->size()));
    if (!pair)
        return velmo_core::Error::text(
            fmt::format("{} is damaged; move it aside to start fresh", files::utf8_text(path)));
    key_cache_ = *pair;
    velmo_core::crypto::wipe(pair->private_key);
    return *key_cache_;
}

// Copies the address and key under the Plus lock and lets go before touching files or the other
// caches. The caller must not hold that lock, as std::mutex cannot be locked twice by one thread.
Result<PlusConfig> PlusShared::load_config() {
    std::string addr, key;
    {
        std::lock_guard<std::mutex> lock(mu);
        addr = f.addr;
        key = f.key;
    }
    if (addr.empty()) return velmo_core::Error::text("Plus is not set up: give the service address and key first.");
    auto service = velmo_sync::parse_key_hex(key);
    if (!service) return velmo_core::Error::text("The service key must be 64 hex digits.");
    auto pair = load_key();
    if (!pair) return std::move(pair).error();
    std::shared_ptr<velmo_plus::session::SessionStore> store;
    {
        std::lock_guard<std::mutex> lock(store_mu_);
        if (!store_cache_) {
            auto opened = velmo_plus::session::SessionStore::open(home() / "plus_sessions", *pair);
            // If the folder of sessions cannot be opened, a store in memory takes its place. It is
            // cached too, so opening is not tried again for the life of this record.
            store_cache_ = opened ? *opened : velmo_plus::session::SessionStore::in_memory(*pair);
        }
        store = store_cache_;
    }
    PlusConfig c;
    c.addr = addr;
    c.service_key = *service;
    c.device = *pair;
    c.store = std::move(store);
    c.connect_timeout_ms = connect_timeout_ms;
    c.io_timeout_ms = io_timeout_ms;
    velmo_core::crypto::wipe(pair->private_key);
    return c;
}

void PlusShared::set_status(std::string t) {
    {
        std::lock_guard<std::mutex> lock(mu);
        f.status_text = std::move(t);
    }
    bump();
}

Status PlusShared::write_conf() {
    ConfFile c{f.addr, f.key, f.number, f.signed_in};
    // A control character would add lines of its own that win at the next start.
    if (!conf_value_ok(c.addr) || !conf_value_ok(c.key) || !conf_value_ok(c.number))
        return velmo_core::Error::text("plus.conf cannot hold a control character");
    if (auto ec = write_secret_file(home() / "plus.conf", conf_text(c))) return velmo_core::Error::text(os_text(ec));
    return {};
}

std::optional<std::string> PlusShared::qr_locked(int64_t now) {
    // The code still counts in the very millisecond it expires, and is gone one later.
    if (!f.pending_code || f.link != LinkState::Waiting || now > f.code_expires_ms) return std::nullopt;
    auto pair = load_key();
    if (!pair) return std::nullopt;
    // Cleaned a second time because the wrapping adds length: a 40-character name becomes 51 with
    // "Computer (" and ")", and the cut to 40 keeps 30 characters of the name and no closing
    // bracket.
    std::string label = clean_label(device_label(config.name));
    std::string out = fmt::format("{}scan:{}:{}:{}", kLinkPrefix, text::to_hex(pair->public_key), *f.pending_code, label);
    velmo_core::crypto::wipe(pair->private_key);
    return out;
}

std::optional<std::string> PlusShared::link_qr_payload() {
    std::lock_guard<std::mutex> lock(mu);
    return qr_locked(now());
}

Json PlusShared::status_json() {
    bool qr = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        // Only whether there is a QR text goes into the document; the text, which holds the code,
        // comes from link_qr_payload.
        qr = qr_locked(now()).has_value();
    }
    std::lock_guard<std::mutex> lock(mu);
    const int64_t t = now();
    Json o = Json::object();
    o["address"] = f.addr;
    // Looks at the key's length only; set_service has checked the digits of a key that came
    // through it.
    o["configured"] = !f.addr.empty() && f.key.size() == 64;
    o["connected"] = f.link == LinkState::Confirmed;
    o["device"] = f.signed_in ? device_label(config.name) : std::string();
    o["error"] = f.status_text;
    o["link"] = std::string(link_state_name(f.link));
    o["locked_s"] = locked_seconds(f.locked_until_ms, t);
    o["notified"] = f.notified ? Json(*f.notified) : Json(nullptr);
    o["number"] = f.number;
    o["qr"] = qr;
    o["signed_in"] = f.signed_in;
    return o;
}

// The configuration is set once and needs no lock; only the link state does. The cast is there
// because mu is not mutable and this method is const.
bool PlusShared::away() const {
    if (config.mailbox.empty() || config.mailbox_token.empty()) return false;
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mu));
    return f.link == LinkState::Confirmed;
}

// ---- the service ----

Status PlusShared::set_service(std::string_view addr_in, std::string_view key_in) {
    std::string addr(text::trim(addr_in));
    // Lower case makes the comparison below treat the same key typed in capitals as unchanged,
    // which keeps the sign-in and the link.
    std::string key = text::lower(text::trim(key_in));
    // The address is resolved before the lock is taken, so a slow lookup does not hold up other
    // users of the record.
    if (!conf_value_ok(addr) || !sock::resolve_first(addr))
        return velmo_core::Error::text("The address should look like host:port.");
    if (key.size() != 64 || !velmo_sync::parse_key_hex(key))
        return velmo_core::Error::text("The service key is 64 hex digits.");
    std::unique_lock<std::mutex> lock(mu);
    // A new address or key ends everything tied to the old service: sign-in, link, status text and
    // connection. Saving the same values again leaves all of that alone.
    if (addr != f.addr || key != f.key) {
        f.addr = addr;
        f.key = key;
        f.signed_in = false;
        f.status_text.clear();
        forget_link(home(), f);
        // A connection thread is handed its generation at the start, so raising the number tells
        // threads of the old service from later ones.
        f.generation += 1;
        f.running = false;
        // The field is emptied first so that the destructor cannot close the handle again. The
        // handle is a duplicate: the shutdown reaches the connection itself and so the thread's
        // own handle, while the close releases just this one.
        if (auto s = std::exchange(f.socket, std::nullopt)) {
            sock::shutdown_both(*s);
            sock::close(*s);
        }
    }
    if (auto st = write_conf(); !st) return st;
    lock.unlock();
    bump();
    return {};
}

}  // namespace velmo_desktop::plus
