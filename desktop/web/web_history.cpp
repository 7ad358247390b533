/*
 * Builds one conversation's history from the store and turns it into a page reply or a Markdown
 * document. history_json reads the messages and each relevant phone's pushed call log, puts both
 * into one list of JSON items, sorts it, counts it and only then cuts it to the limit.
 * history_view does this with the page's limit. export_history asks for the largest page, reverses
 * the order by time and writes the items under day headings. The small helpers keep odd input
 * (extreme times, broken logs, strange titles) from stopping either result.
 */
#include "desktop/web/web_history.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/outside_json.hpp"
#include "core/text.hpp"
#include "desktop/web/web_order.hpp"
#include "desktop/web/web_phone.hpp"
#include "desktop/web/web_thread.hpp"
#include "store/find.hpp"

namespace velmo_desktop::web {

using velmo_core::Store;
namespace text = velmo_core::text;
namespace strict = velmo_core::json;

namespace {

// Nine digits from the end leave out the country code or leading zero that differs between two
// spellings of a number. A member "+44 7700 900123" gives the key "700900123", and a log entry
// "07700 900123" ends with it.
constexpr std::size_t kCallKeyDigits = 9;
// A key shorter than this would end many unrelated numbers. A sender that is a name has no digits
// at all, and the empty key would match every entry.
constexpr std::size_t kMinCallKeyDigits = 6;
constexpr int64_t kMsPerDay = 86'400'000;
constexpr std::size_t kFileNameChars = 60;
// And at most this many bytes of UTF-8: sixty letters of four bytes would make a name longer
// than a file system or a browser takes.
constexpr std::size_t kFileNameBytes = 120;

// A member of a call log entry as a signed 64-bit whole number.
std::optional<int64_t> int_member(const strict::Value& entry, std::string_view name) {
    // An absent member or one of another kind gives no value, and the caller chooses the neutral
    // one.
    const strict::Value* v = entry.find(name);
    if (!v || v->kind != strict::Kind::Number) return std::nullopt;
    return strict::int_value(*v);
}

// The call items of a single-member conversation: the entries of the phone's call log whose
// number ends with the member's last nine digits, in log order.
void append_matching_calls(std::string_view member, std::string_view log, std::vector<json>& items) {
    const std::string key = tail_chars(velmo_core::find::digits_only(member), kCallKeyDigits);
    if (key.size() < kMinCallKeyDigits) return;
    // The nesting test comes before the parse. A log that fails it, does not parse or is not an
    // array adds nothing, and the messages already in items stay.
    if (!velmo_core::outside::shallow_enough(log, "calls snapshot")) return;
    auto doc = strict::parse(log);
    if (!doc || !doc->root().is_array()) return;
    for (const strict::Value& entry : doc->root().elements()) {
        if (!entry.is_object()) continue;
        const strict::Value* n = entry.find("n");
        if (!n || n->kind != strict::Kind::String) continue;
        const std::string digits = velmo_core::find::digits_only(n->text);
        // The entry must hold the whole key: a logged "900123" does not match the key "700900123".
        if (!digits.ends_with(key)) continue;
        // An entry without a usable time is kept with time 0, and one without a length gets 0
        // seconds, which the export leaves out.
        items.push_back(json{
            {"kind", "call"},
            {"ts", int_member(entry, "d").value_or(0)},
            {"what", std::string(velmo_core::sync::call_type_word(int_member(entry, "t")))},
            {"secs", int_member(entry, "s").value_or(0)},
        });
    }
}

// ---- export ----

// a + b, held at the ends of the signed 64-bit range.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t r;
    // Two numbers overflow only when they have the same sign, so the sign of b alone tells which
    // end was passed.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

// The export's shift of UTC times: -tz minutes, in ms.
int64_t offset_ms(int64_t tz) {
    // The 128-bit product cannot overflow for any tz, not even when the smallest 64-bit value is
    // negated. A page two hours ahead of UTC sends -120 and gets +7200000 ms.
    __int128 v = -static_cast<__int128>(tz) * 60000;
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Division rounded down, where C++ rounds toward zero. One millisecond before 1970 must be day -1,
// but plain division gives day 0. b must not be 0.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// "YYYY-MM-DD" of the proleptic Gregorian day holding the time (days counted from
// 1970-01-01, floored before it).
std::string date_text(int64_t ms) {
    // Days are counted from 1 March of year 0, so that the leap day comes last in its year and the
    // month lengths follow one formula. For ms 0, z is 719468, era 4, doe 135080, yoe 369, doy 306
    // and mp 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
    int64_t z = floor_div(ms, kMsPerDay) + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, hence the added 1.
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// "HH:MM" of the time.
std::string time_text(int64_t ms) {
    // Rounding down keeps the time within the day positive before 1970 too: -60000 ms is day -1
    // plus 86340000 ms, shown as 23:59.
    const int64_t in_day = ms - floor_div(ms, kMsPerDay) * kMsPerDay;
    return fmt::format("{:02}:{:02}", in_day / 3'600'000, in_day / 60'000 % 60);
}

// For text placed inside a heading or a single line of the export, where a line feed would end it
// early.
std::string one_line(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

// Takes the words that append_matching_calls stored as "what"; a word not listed here still gets a
// line, as a plain "Call".
std::string_view call_label(std::string_view what) {
    if (what == "blocked") return "Blocked call";
    if (what == "incoming") return "Incoming call";
    if (what == "outgoing") return "Outgoing call";
    if (what == "rejected") return "Declined call";
    if (what == "voicemail") return "Voicemail";
    if (what == "missed") return "Missed call";
    return "Call";
}

// Minutes are not folded into hours: 75 gives ", 1 min 15 s" and 3700 gives ", 61 min 40 s". Zero
// or a negative length adds nothing.
std::string duration_suffix(int64_t secs) {
    if (secs < 1) return "";
    if (secs < 60) return fmt::format(", {} s", secs);
    return fmt::format(", {} min {} s", secs / 60, secs % 60);
}

// The body quoted line by line; a "\r" just before a "\n" is dropped, and a final line
// feed opens no empty last line.
void quote_body(std::string_view body, std::string& out) {
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t nl = body.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? body.size() : nl;
        std::string_view line = body.substr(start, end - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The prefix on every line keeps the whole body in the quote under its list item, so a
        // message line such as "# x" does not become a heading of the document. "a\r\nb\n" gives
        // two quoted lines, a and b.
        out += "  > ";
        out += line;
        out += '\n';
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

// Slashes, colons and dots fall through to false, so a title cannot put a folder separator or an
// extension into the file name.
bool kept_in_file_name(char32_t c) {
    if (c == '-' || c == ' ') return true;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER: return true;
        default: return false;
    }
}

// The conversation's part of the file name: letters, numbers, "-" and the space kept,
// everything else "_"; no spaces at the ends; at most 60 characters and 120 bytes (whole
// characters); "conversation" when nothing is left.
std::string file_name_part(std::string_view title) {
    std::string name;
    for (std::size_t i = 0; i < title.size();) {
        char32_t c = text::next_char(title, i);
        if (kept_in_file_name(c))
            text::append_char(name, c);
        else
            name.push_back('_');
    }
    std::size_t a = name.find_first_not_of(' ');
    // Only an empty title or one made of spaces ends here; a title of symbols alone has already
    // become underscores and keeps them.
    if (a == std::string::npos) return "conversation";
    std::size_t b = name.find_last_not_of(' ');
    const std::string_view chars = text::first_chars(std::string_view(name).substr(a, b - a + 1), kFileNameChars);
    std::size_t end = 0;
    for (std::size_t i = 0; i < chars.size();) {
        (void)text::next_char(chars, i);
        // next_char has moved i past the character, so end advances only when that character fits
        // whole. Of 60 letters of three bytes, 40 stay (120 bytes).
        if (i > kFileNameBytes) break;
        end = i;
    }
    std::string out(chars.substr(0, end));
    return out.empty() ? "conversation" : out;
}

}  // namespace

// Notes where each character starts, so that the cut never splits a UTF-8 sequence. For
// "447700900123" and n 9 there are twelve starts, and the text is cut at the fourth.
std::string tail_chars(std::string_view s, std::size_t n) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < s.size();) {
        starts.push_back(i);
        text::next_char(s, i);
    }
    if (starts.size() <= n) return std::string(s);
    return std::string(s.substr(starts[starts.size() - n]));
}

json history_json(Store& store, int64_t thread_id, uint64_t limit, std::optional<std::string_view> current_phone) {
    // Must live to the end of the function, as it spans all the store reads below.
    auto reads = read_snapshot(store);
    ThreadTitle title = thread_title(store, thread_id, "");
    // Attachment counts by message id, read once for the conversation instead of once per message;
    // an id that is not in it has none.
    const auto counts = ok_or_empty(store.multipart_messages(thread_id, kMaxPage));
    auto rows = ok_or_empty(store.thread_messages(thread_id, kMaxPage));

    std::vector<json> items;
    items.reserve(rows.size());
    for (auto& m : rows) {
        auto att = counts.find(m.id);
        items.push_back(json{
            {"kind", "sms"},
            {"id", m.id},
            {"ts", m.ts},
            {"out", m.outgoing},
            {"body", std::move(m.body)},
            {"status", std::move(m.status)},
            {"att", att == counts.end() ? 0u : att->second},
        });
    }

    // The calls of the conversation's own phones (each one's log; a phone that does not
    // allow its call log makes calls_allowed false); none when those are gone. When its
    // phones cannot be read, the chosen phone's, as for a conversation no phone copied.
    json calls_allowed = nullptr;
    // Becomes true once a log is stored for a one-member conversation, even if no entry matches,
    // so the page can tell "no calls" from "no log".
    bool calls_known = false;
    std::vector<std::string> phones;
    if (auto own = conversation_phones(store, thread_id, current_phone); own)
        phones = std::move(own->devices);
    else if (auto chosen = resolve_phone(store, std::nullopt, current_phone))
        phones.push_back(std::move(*chosen));
    for (const auto& phone : phones) {
        // Stays null while no phone has said anything. One answer other than "1" makes it false
        // for good: "1", "0", "1" gives false.
        if (auto allowed = store.get_pushed(phone, "calls_allowed"); allowed && allowed->has_value())
            if (calls_allowed != false) calls_allowed = (*allowed)->first == "1";
        // Calls are matched against one number, so a group gets none. With several phones, the
        // matches of each log go into the same list.
        if (title.members.size() == 1) {
            if (auto log = store.get_pushed(phone, "calls"); log && log->has_value()) {
                calls_known = true;
                append_matching_calls(title.members.front(), (*log)->first, items);
            }
        }
    }

    // Sorting must come before the cut, or the limit would drop messages and calls at random. With
    // 150 messages, 100 calls and a limit of 200, total is 250, more is true and 200 items remain.
    sort_hits(items);
    const uint64_t total = items.size();
    if (items.size() > limit) items.resize(static_cast<std::size_t>(limit));
    json list = json::array();
    for (auto& it : items) list.push_back(std::move(it));
    return json{
        {"title", std::move(title.title)},
        {"addrs", strings_json(title.members)},
        {"items", std::move(list)},
        {"total", total},
        {"more", limit < total},
        {"calls_known", calls_known},
        {"calls_allowed", std::move(calls_allowed)},
    };
}

json history_view(Store& store, int64_t thread_id, std::optional<uint64_t> limit,
                  std::optional<std::string_view> current_phone) {
    return history_json(store, thread_id, page_size(limit, 200, kMaxPage), current_phone);
}

HistoryExport export_history(Store& store, std::string_view computer_name, int64_t thread_id, int64_t tz,
                             std::optional<std::string_view> current_phone, int64_t now_ms) {
    // The limit applies here too, and since history_json cuts from the newest-first list, a longer
    // history loses its oldest items.
    json history = history_json(store, thread_id, kMaxPage, current_phone);
    const std::string title = history["title"].get<std::string>();
    std::vector<json> items;
    for (auto& it : history["items"]) items.push_back(std::move(it));
    // Stable, so items with the same time keep the order history_json gave them.
    std::stable_sort(items.begin(), items.end(),
                     [](const json& a, const json& b) { return a["ts"].get<int64_t>() < b["ts"].get<int64_t>(); });

    // The same shift serves today's date and every item. With tz -120, a message of 23:30 UTC
    // appears under the next day at 01:30.
    const int64_t shift = offset_ms(tz);
    const std::string today = date_text(saturating_add(now_ms, shift));

    std::string doc = fmt::format("# History with {}\n\n", one_line(title));
    const json& addrs = history["addrs"];
    if (!addrs.empty()) {
        std::string joined;
        for (const auto& a : addrs) {
            if (!joined.empty()) joined += ", ";
            joined += a.get_ref<const std::string&>();
        }
        doc += fmt::format("Number: {}\n\n", joined);
    }
    doc += fmt::format("{} items, exported from Velmo Plus on {} on {}. Times are local to this computer.\n",
                       items.size(), one_line(computer_name), today);

    std::string day;
    for (const json& it : items) {
        const int64_t at = saturating_add(it["ts"].get<int64_t>(), shift);
        std::string date = date_text(at);
        // The items are in time order, so comparing with the previous date is enough to give each
        // day a single heading.
        if (&it == &items.front() || date != day) {
            doc += fmt::format("\n## {}\n\n", date);
            day = std::move(date);
        }
        // Call items have no "out" or "body" member, and reading a missing member of a const JSON
        // object is undefined, so they must leave the loop body here.
        if (it["kind"] == "call") {
            doc += fmt::format("- {} **{}**{}\n", time_text(at), call_label(it["what"].get_ref<const std::string&>()),
                               duration_suffix(it["secs"].get<int64_t>()));
            continue;
        }
        doc += fmt::format("- {} **{}**\n", time_text(at), it["out"].get<bool>() ? "Sent" : "Received");
        const json& body = it["body"];
        if (body.is_string() && !body.get_ref<const std::string&>().empty())
            quote_body(body.get_ref<const std::string&>(), doc);
        else
            doc += "  > (attachment)\n";
    }
    // The title goes in cleaned, so "A/B" becomes "A_B"; the date is the one in the count line.
    return {fmt::format("History - {} - {}.md", file_name_part(title), today), std::move(doc)};
}

}  // namespace velmo_desktop::web
