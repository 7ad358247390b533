#include "desktop/autobackup.hpp"


#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "desktop/app.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "store/store_backup.hpp"
#include "sync/shared.hpp"

namespace velmo_desktop::autobackup {

namespace backup2 = velmo_core::backup2;
namespace files = velmo_platform::files;
using velmo_core::Error;
using velmo_core::Result;

namespace {

// Names the key's purpose; the same in every installation, never shown.
constexpr std::string_view kOwnKeyLabel = "velmo-autobackup-v1";
static_assert(kOwnKeyLabel.size() == 19);

constexpr std::string_view kOffMarker = ".automatic-off";
constexpr std::string_view kKeySaved = ".key-saved";
constexpr std::string_view kLastError = ".last-error";
constexpr std::chrono::seconds kPause{30};
constexpr uint64_t kWakeCycle = 20;  // a check every 20 pauses (10 minutes)
constexpr uint64_t kFirstWake = 3;   // the first 90 s after the start

std::optional<std::string_view> extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool is_backup_extension(std::optional<std::string_view> ext) {
    return ext && (*ext == "velmobak" || *ext == "zip" || *ext == "bak");
}

// An automatic backup's name without its number: the name its writer was given.
std::string unnumbered(std::string_view automatic) { return std::string(automatic.substr(0, 20)) + ".velmobak"; }

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Days since 1970-01-01 to (year, month, day) of the proleptic Gregorian calendar.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A part's file is kept when it is there and is neither a folder nor a link (not followed).
bool keepable_file(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(velmo_platform::files::utf8_path(path), ec);
    return !ec && fs::exists(st) && !fs::is_directory(st) && !fs::is_symlink(st);
}

}  // namespace

std::string own_key(const std::array<uint8_t, 32>& identity_private_key) {
    namespace crypto = velmo_core::crypto;
    auto mac = crypto::hmac_sha256(crypto::ByteView(identity_private_key.data(), identity_private_key.size()),
                                   crypto::as_bytes(kOwnKeyLabel));
    std::string hex = velmo_sync::to_hex(mac);
    crypto::wipe(mac);
    return hex;
}

std::atomic<int64_t>& tz_offset_minutes() {
    static std::atomic<int64_t> offset{0};
    return offset;
}

// ---- The backups folder ---------------------------------------------------------------

fs::path backups_folder(const fs::path& data_dir) { return data_dir / "backups"; }
fs::path backups_file(const fs::path& data_dir, std::string_view name) {
    return backups_folder(data_dir) / files::utf8_path(name);
}
fs::path off_marker(const fs::path& data_dir) { return backups_file(data_dir, kOffMarker); }

bool is_enabled(const fs::path& data_dir) { return !files::exists(off_marker(data_dir)); }

bool set_enabled(const fs::path& data_dir, bool on) {
    (void)files::create_dirs(backups_folder(data_dir));
    if (on) return !files::remove(off_marker(data_dir));
    return !files::atomic_write(off_marker(data_dir), "off", fs::perms(0600));
}

bool mark_key_saved(const fs::path& data_dir) {
    (void)files::create_dirs(backups_folder(data_dir));
    return !files::atomic_write(backups_file(data_dir, kKeySaved), "1", fs::perms(0600));
}

void set_last_error(const fs::path& data_dir, std::string_view text) {
    (void)files::create_dirs(backups_folder(data_dir));
    if (text.empty()) {
        (void)files::remove(backups_file(data_dir, kLastError));
    } else {
        (void)files::atomic_write(backups_file(data_dir, kLastError), text, fs::perms(0600));
    }
}

std::optional<int64_t> name_time_ms(std::string_view n, int64_t tz) {
    if (!is_automatic_name(n)) return std::nullopt;
    auto num = [&](std::size_t at, std::size_t len) {
        int v = 0;
        for (char c : n.substr(at, len)) v = v * 10 + (c - '0');
        return v;
    };
    namespace c = std::chrono;
    const c::year_month_day date{c::year{num(5, 4)}, c::month{static_cast<unsigned>(num(9, 2))},
                                 c::day{static_cast<unsigned>(num(11, 2))}};
    const int hh = num(14, 2), mm = num(16, 2), ss = num(18, 2);
    if (!date.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    const int64_t days = c::sys_days(date).time_since_epoch().count();
    const int64_t ms = (days * 86400 + hh * 3600 + mm * 60 + ss) * 1000 + tz * 60'000;
    if (ms < 0) return std::nullopt;
    return ms;
}

bool newer(const Stamp& a, const Stamp& b) {
    if (a.ms != b.ms) return a.ms > b.ms;
    if (a.number != b.number) return a.number > b.number;
    return a.name > b.name;
}

std::optional<Stamp> entry_stamp(const fs::directory_entry& entry) {
    std::error_code ec;
    auto t = entry.last_write_time(ec);
    if (ec) return std::nullopt;
    auto sys = std::chrono::file_clock::to_sys(t);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
    if (ms < 0) return std::nullopt;
    auto text = files::utf8_text_if(entry.path().filename());
    if (!text) return std::nullopt;  // a name with no UTF-8 form is no backup of ours
    std::string name = std::move(*text);
    // A copied backup is as old as its name says, not as its copy: a file cannot be older
    // than its making, so the earlier of the two is the backup's time.
    if (auto named = name_time_ms(name, tz_offset_minutes().load()); named && *named < ms) ms = *named;
    const unsigned number = automatic_number(name).value_or(0);
    return Stamp{std::move(name), ms, number};
}

std::optional<Stamp> newest_backup(const fs::path& data_dir) {
    std::error_code ec;
    fs::directory_iterator it(backups_folder(data_dir), ec);
    std::optional<Stamp> best;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto name = files::utf8_text_if(it->path().filename());
        if (!name || !is_backup_extension(extension(*name))) continue;
        auto s = entry_stamp(*it);
        if (s && (!best || newer(*s, *best))) best = std::move(s);
    }
    return best;
}

std::optional<unsigned> automatic_number(std::string_view n) {
    constexpr std::string_view kExt = ".velmobak";
    if (n.size() < 29 || !n.starts_with("velmo") || !all_digits(n.substr(5, 8)) || n[13] != '-' ||
        !all_digits(n.substr(14, 6)) || !n.ends_with(kExt))
        return std::nullopt;
    const std::string_view rest = n.substr(20, n.size() - 20 - kExt.size());
    if (rest.empty()) return 1u;
    // A second backup of the same second: "-2" up to the writer's last number, written as
    // backup2::numbered_name writes it (no leading zero).
    if (rest.size() < 2 || rest[0] != '-' || rest[1] == '0') return std::nullopt;
    const auto number = velmo_core::text::parse_digits(rest.substr(1), backup2::kNumberedNames);
    if (!number || *number < 2) return std::nullopt;
    return static_cast<unsigned>(*number);
}

bool is_automatic_name(std::string_view n) { return automatic_number(n).has_value(); }

void prune(const fs::path& data_dir) {
    const fs::path folder = backups_folder(data_dir);
    // The names backups are being written under now, read before the listing: a backup that
    // ends after it finds its second's highest number still there.
    const std::set<std::string> writing = backup2::names_being_written(folder);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    std::vector<Stamp> found;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto name = files::utf8_text_if(it->path().filename());
        if (!name || !is_automatic_name(*name)) continue;
        auto stamp = entry_stamp(*it);
        // A file whose time cannot be read is as old as its name says.
        if (!stamp) stamp = Stamp{*name, name_time_ms(*name, tz_offset_minutes().load()).value_or(0),
                                  automatic_number(*name).value_or(0)};
        found.push_back(std::move(*stamp));
    }
    std::sort(found.begin(), found.end(), newer);
    // Of each name being written, the highest number there.
    std::map<std::string, unsigned> highest;
    for (const Stamp& s : found) {
        const std::string base = unnumbered(s.name);
        if (!writing.count(base)) continue;
        unsigned& top = highest[base];
        top = std::max(top, s.number);
    }
    for (std::size_t i = kKeepAutomatic; i < found.size(); ++i) {
        const auto top = highest.find(unnumbered(found[i].name));
        if (top != highest.end() && top->second == found[i].number) continue;
        (void)backup2::remove_unless_held(backups_file(data_dir, found[i].name));
    }
}

std::string backup_file_name(int64_t now_ms, int64_t tz) {
    const int64_t local_s = floor_div(now_ms - tz * 60'000, 1000);
    const int64_t days = floor_div(local_s, 86400);
    const int64_t secs = local_s - days * 86400;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    return fmt::format("velmo{:04}{:02}{:02}-{:02}{:02}{:02}.velmobak", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
}

// ---- The export -----------------------------------------------------------------------

namespace {

// Everything a backup carries, read from one connection's view of the store.
Result<backup2::BackupInput> gather_from(velmo_core::Store& s, int64_t now_ms) {
    namespace store = velmo_core::store;
    backup2::BackupInput in;
    backup2::DataV2& d = in.data;
    d.created = now_ms;
    d.app = std::string(app::kVersion);
    uint32_t number = 0;

    auto ids = store::thread_ids(s);
    if (!ids) return std::move(ids).error();
    // Every part at once, found by message id (one query rather than one per message).
    auto all_parts = store::all_parts(s);
    if (!all_parts) return std::move(all_parts).error();
    std::unordered_map<int64_t, std::pair<std::size_t, std::size_t>> parts_of;  // message -> [first, end)
    for (std::size_t i = 0; i < all_parts->size();) {
        std::size_t j = i;
        while (j < all_parts->size() && (*all_parts)[j].message_id == (*all_parts)[i].message_id) ++j;
        parts_of.emplace((*all_parts)[i].message_id, std::pair{i, j});
        i = j;
    }
    for (int64_t id : *ids) {
        auto members = s.thread_member_addresses(id);
        if (!members) return std::move(members).error();
        auto rows = store::messages_of_thread(s, id);
        if (!rows) return std::move(rows).error();
        for (velmo_core::MessageRow& row : *rows) {
            backup2::MsgV2 m;
            m.addresses = *members;
            m.sender = std::move(row.address_norm);
            m.body = std::move(row.body);
            m.ts = row.ts;
            m.outbound = row.outgoing;
            m.read = row.read;
            m.status = std::move(row.status);
            m.channel = std::move(row.channel);
            m.starred = row.starred;
            m.trashed_ts = row.deleted_ts;
            m.sub_id = row.sub_id;
            auto found = parts_of.find(row.id);
            const auto [first, end] = found == parts_of.end() ? std::pair<std::size_t, std::size_t>{0, 0} : found->second;
            for (std::size_t k = first; k < end; ++k) {
                velmo_core::PartRow& p = (*all_parts)[k];
                if (!keepable_file(p.path)) {
                    ++in.counters.missing;
                    continue;
                }
                std::string entry = fmt::format("files/{}", ++number);
                in.files.push_back(backup2::BackupAttachment{entry, files::utf8_path(p.path)});
                m.parts.push_back(backup2::PartV2{std::move(p.mime), std::move(p.name), p.size, p.w, p.h, std::move(entry)});
            }
            d.messages.push_back(std::move(m));
        }
    }
    in.counters.messages = static_cast<uint32_t>(d.messages.size());

    auto prefs = s.list_thread_prefs();
    if (!prefs) return std::move(prefs).error();
    for (const velmo_core::ThreadPrefs& p : *prefs) {
        auto members = s.thread_member_addresses(p.id);
        if (!members) return std::move(members).error();
        if (members->empty()) continue;
        backup2::ThreadV2 t;
        t.addresses = std::move(*members);
        t.pinned = p.pinned;
        t.archived = p.archived;
        t.hidden = p.hidden;
        t.muted_until = p.muted_until;
        t.category = p.category;
        t.nickname = p.nickname;
        t.accent = p.accent;
        if (p.pinned_msg) {
            auto msg = s.message(*p.pinned_msg);
            if (!msg) return std::move(msg).error();
            if (*msg) t.pinned_msg = backup2::PinnedRef{(*msg)->ts, (*msg)->outgoing};
        }
        d.threads.push_back(std::move(t));
    }
    auto blocked = store::blocked_rows(s);
    if (!blocked) return std::move(blocked).error();
    d.blocked = std::move(*blocked);
    auto rules = s.list_rules();
    if (!rules) return std::move(rules).error();
    d.rules = std::move(*rules);
    auto templates = s.list_templates();
    if (!templates) return std::move(templates).error();
    for (auto& t : *templates) d.templates.emplace_back(std::move(t.title), std::move(t.body));
    auto settings = s.list_settings();
    if (!settings) return std::move(settings).error();
    for (auto& [k, v] : *settings)
        if (backup2::is_portable_setting(k, v)) d.settings.emplace_back(std::move(k), std::move(v));
    return in;
}

// How many times the read begins again on a reading connection after an erase's end stopped it.
constexpr int kReadTries = 3;

}  // namespace

namespace {

// The store's lock at a moment no erase is under way. An erase goes in steps, each committed
// on its own (other requests go between them): a backup waits for its end, so that it holds
// the store as it was before the erase or after it, never between (a restore would bring back
// part of what the user had erased). `waiting` (for tests) is called each time it waits.
app::StoreLock held_between_erases(app::AppState& app, const std::function<void()>& waiting) {
    for (;;) {
        {
            auto held = app.lock_store();
            if (held->erases_under_way == 0) return held;
        }
        if (waiting) waiting();
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

Result<backup2::BackupInput> gather(app::AppState& app, int64_t now_ms, const std::function<void()>& reading,
                                    const std::function<void()>& waiting) {
    namespace sqlite = velmo_core::sqlite;
    // A store of hundreds of thousands of messages takes seconds to read, which the page and
    // the phones must not wait for: the read is done on a reading connection of its own, from
    // a view begun under the lock (so it is whole and as committed). An erase's end stops it;
    // it begins again once the erase is done. Without such a connection it is read under the lock.
    for (int tries = 0; tries < kReadTries; ++tries) {
        std::optional<velmo_core::SharedStore::Reader> reader;
        std::optional<sqlite::Savepoint> view;  // ends before the reader goes back
        {
            auto held = held_between_erases(app, waiting);
            if (held->db.in_transaction()) break;
            auto r = app.store->reader();
            if (!r) break;
            reader.emplace(std::move(*r));
            auto sp = sqlite::Savepoint::begin((*reader)->db, "backup_view");
            if (!sp) break;
            view.emplace(std::move(*sp));
            if (!(*reader)->db.query_int("SELECT count(*) FROM sqlite_master")) break;
        }
        if (reading) reading();
        auto in = gather_from(**reader, now_ms);
        if (in || in.error().primary_code() != SQLITE_INTERRUPT) return in;
    }
    auto held = held_between_erases(app, waiting);
    return gather_from(*held, now_ms);
}

Result<BackupOutcome> make_backup(app::AppState& app, const fs::path& folder, std::string_view passphrase,
                                  int64_t now_ms, const backup2::KdfCosts& costs) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec))
        return Error::text("could not use that folder (is the drive plugged in and writable?)");
    auto input = gather(app, now_ms);
    if (!input) return std::move(input).error();
    const std::string name = backup_file_name(now_ms, tz_offset_minutes().load());
    auto summary = backup2::write_backup(folder / name, std::move(*input), velmo_core::crypto::as_bytes(passphrase),
                                         app.config.home / "tmp", costs);
    if (!summary) return std::move(summary).error();
    // The name actually written: another may have been free when this one was taken.
    return BackupOutcome{files::utf8_text(summary->file.filename()), *summary};
}

// ---- The weekly thread -----------------------------------------------------------------

Weekly system_weekly() {
    return Weekly{[] { std::this_thread::sleep_for(kPause); }, [] { return velmo_platform::clock::wall_ms(); }, {}};
}

bool weekly_check(app::AppState& app, const Weekly& weekly) {
    const fs::path& home = app.config.home;
    if (!is_enabled(home)) return false;
    auto link = app.link_server();
    if (!link) return false;
    const int64_t now = weekly.now_ms();
    if (auto newest = newest_backup(home); newest && now - newest->ms < kWeekMs) return false;
    {
        auto stats = app.lock_store()->stats();
        if (!stats || stats->messages == 0) return false;
    }
    std::string key = own_key(link->identity.private_key);
    auto made = make_backup(app, backups_folder(home), key, now, weekly.costs);
    velmo_core::crypto::wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(key.data()), key.size()));
    if (!made) {
        velmo_platform::log::line("the weekly backup could not be made: " + made.error().message);
        set_last_error(home, fmt::format("{} {}", weekly.now_ms(), made.error().message));
        return false;
    }
    set_last_error(home, "");
    prune(home);
    return true;
}

void run(std::shared_ptr<app::AppState> app, const Weekly& weekly) {
    for (uint64_t wake = 1;; ++wake) {
        if (app->quit && *app->quit) return;
        weekly.sleep();
        if (wake % kWakeCycle == kFirstWake) (void)weekly_check(*app, weekly);
    }
}

}  // namespace velmo_desktop::autobackup
