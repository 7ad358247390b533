// Downloads of the published files and the look at the newest published version.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/text.hpp"
#include "desktop/update/update.hpp"
#include "platform/files.hpp"

namespace velmo_desktop::update {

namespace {

using velmo_core::Error;
namespace process = velmo_platform::process;

// substr stops at the end of `s`, so a text shorter than the prefix compares unequal instead of
// being read past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// 1 to 40 bytes of ASCII letters, digits, ".", "-" and "_".
bool valid_version_text(std::string_view v) {
    if (v.empty() || v.size() > 40) return false;
    for (char c : v) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// nullopt means there is no usable file: it could not be read, or UTF-8 repair would change it. A
// file that names no address still gives a conf, filled from default_base_url(). That can be empty
// too, so callers test for both. If several lines name base_url, the last one wins.
std::optional<InstallConf> read_install_conf(const fs::path& home) {
    auto text = velmo_platform::files::read_file(home / "install.conf");
    if (!text || velmo_core::text::repair_utf8(*text) != *text) return std::nullopt;
    InstallConf conf;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // With no newline left, substr(0, npos) above has taken the whole rest, and the empty view
        // ends the loop.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (velmo_core::text::trim(line.substr(0, eq)) == "base_url") {
            conf.base_url = std::string(velmo_core::text::trim(line.substr(eq + 1)));
        }
    }
    if (conf.base_url.empty()) conf.base_url = std::string(default_base_url());
    return conf;
}

std::string file_url(std::string_view base, std::string_view name) {
    constexpr std::string_view kSlot = "{file}";
    std::string out;
    if (base.find(kSlot) != std::string_view::npos) {
        // Each pass cuts the text up to and including the slot off `base`. The inserted name goes
        // to `out` and is not searched again, so the loop ends whatever the name holds.
        for (std::size_t at; (at = base.find(kSlot)) != std::string_view::npos;) {
            out.append(base.substr(0, at)).append(name);
            base.remove_prefix(at + kSlot.size());
        }
        out.append(base);
        return out;
    }
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    out.append(base).append("/").append(name);
    return out;
}

bool is_https(std::string_view url) {
    if (starts_with(url, "https://")) return true;
    if (!starts_with(url, "http://")) return false;
    std::string_view host = url.substr(7);
    host = host.substr(0, host.find_first_of("/?#"));
    std::size_t colon = host.rfind(':');
    // A port is cut when digits follow the last colon: "localhost:8080" becomes "localhost" and
    // "[::1]:8080" becomes "[::1]". A bare "[::1]" stays whole, because "1]" is not all digits.
    if (colon != std::string_view::npos && all_digits(host.substr(colon + 1))) host = host.substr(0, colon);
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

namespace {

// The programs stop themselves after 20 s; this limit only catches one that does not
// (wget's limit is per read, not for the whole download).
constexpr std::chrono::milliseconds kProgramLimit = std::chrono::seconds(60);

}  // namespace

Runner system_runner() {
    return [](const std::vector<std::string>& argv) {
        // A UTF-8 character takes up to four bytes, hence four times the character limit that
        // fetch_small applies afterwards.
        process::CaptureLimits limits{4 * kMaxDownloadChars, kProgramLimit};
        return process::run_capture(argv, limits);
    };
}

// All commands run through this runner share one deadline, so trying several programs or files
// does not extend the total. With 5 s left a command gets 5 s; with 90 s left it gets
// kProgramLimit.
Runner system_runner(std::chrono::steady_clock::time_point deadline) {
    return [deadline](const std::vector<std::string>& argv) -> std::optional<process::Captured> {
        using namespace std::chrono;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds(0)) {
            // A timed-out result, not nullopt: fetch_small reads nullopt as a program that is not
            // there and would go on advising to install curl or wget.
            process::Captured late;
            late.timed_out = true;
            return late;
        }
        process::CaptureLimits limits{4 * kMaxDownloadChars, std::min(kProgramLimit, left)};
        return process::run_capture(argv, limits);
    };
}

// The commands come in the order fetch_small tries them, and each writes the file to standard
// output, where the runner captures it.
std::vector<std::vector<std::string>> download_commands(std::string_view url) {
    std::string u(url);
    const bool https = starts_with(url, "https://");
    // -f makes curl exit with an error on an HTTP failure status, so a server's error page is not
    // taken for the file.
    std::vector<std::string> curl = {"curl", "-fsSL", "--max-time", "20", "--max-filesize", "65536"};
    // These limits would refuse the plain http loopback addresses that is_https lets through, so
    // they are added for https alone. curl may then follow up to five redirects, each of them to
    // https.
    if (https) {
        for (const char* a : {"--proto", "=https", "--proto-redir", "=https", "--max-redirs", "5"}) curl.emplace_back(a);
    }
    curl.push_back(u);
    // wget's --https-only keeps the links of recursive downloads to https, not a redirect,
    // which may still lead to plain http: for an https address wget, like PowerShell,
    // which cannot be kept to https either, follows no redirect.
    std::vector<std::string> wget = {"wget", "-q", "-T", "20"};
    if (https) {
        for (const char* a : {"--https-only", "--max-redirect=0"}) wget.emplace_back(a);
    }
    for (const char* a : {"-O", "-"}) wget.emplace_back(a);
    wget.push_back(u);
    std::string quoted;
    for (char c : url) {
        if (c != '\'') quoted += c;
    }
    return {
        curl,
        wget,
        {"powershell", "-NoProfile", "-Command",
         fmt::format("(Invoke-WebRequest -UseBasicParsing -TimeoutSec 20{} -Uri '{}').Content",
                     https ? " -MaximumRedirection 0" : "", quoted)},
    };
}

// The first program that succeeds decides the result; a failure moves on to the next. If none
// could start, the error keeps the advice to install one; once one has run and failed, it says the
// address could not be reached.
Result<std::string> fetch_small(std::string_view url, const Runner& run) {
    if (!is_https(url)) return Error::text("the update address must start with https://");
    std::string error = "no way to download here: install curl or wget";
    for (const auto& argv : download_commands(url)) {
        auto got = run(argv);
        if (!got) continue;  // not there, or could not start
        // Output cut off by a timeout may be partial, so it is dropped even when the exit code is
        // 0.
        if (got->exit_code != 0 || got->timed_out) {
            error = fmt::format("could not reach {}", url);
            continue;
        }
        // Signature and digests are later checked against this repaired and shortened text, not
        // the raw bytes. A published file that is not valid UTF-8 or is longer than the limit
        // therefore fails those checks.
        std::string text = velmo_core::text::repair_utf8(got->out);
        return std::string(velmo_core::text::first_chars(text, kMaxDownloadChars));
    }
    return Error::text(std::move(error));
}

// "latest" is required and "latest.build" is optional. The texts are kept untrimmed in `fetched`
// and `build_fetched` because latest_matches_list hashes them as they came. Nothing is validated
// here; callers run valid_latest next.
Result<Latest> fetch_latest(std::string_view base, const Runner& run) {
    auto latest = fetch_small(file_url(base, "latest"), run);
    if (!latest) return std::move(latest).error();
    Latest out;
    // The trimmed copy has to be made before the next line moves the text away.
    out.version = std::string(velmo_core::text::trim(*latest));
    out.fetched = std::move(*latest);
    // A failed download looks the same as a file that was not published. latest_matches_list tells
    // them apart later by whether the signed list names the build.
    if (auto build = fetch_small(file_url(base, "latest.build"), run)) {
        out.build = parse_build(*build);
        // Kept even when parse_build found no number, so the text is still compared with the list.
        out.build_fetched = std::move(*build);
    }
    return out;
}

// To be called before any version comparison: parse_version accepts every text and turns parts it
// cannot read into 0.
Status valid_latest(const Latest& latest) {
    if (!valid_version_text(latest.version)) return Error::text("the published version number is not valid");
    return {};
}

// A returned list has passed the signature check, and callers rely on that when they compare other
// files with it. A bad signature sets the second field of CheckError, on which run_check takes
// back an earlier offer; a failed download leaves it unset, and the offer stays.
Result<std::string, CheckError> fetch_signed_list(std::string_view base, const velmo_core::crypto::Key32& key,
                                                  const Runner& run) {
    auto sums = fetch_small(file_url(base, "SHA256SUMS"), run);
    if (!sums) return CheckError{std::move(sums).error().message};
    auto sig = fetch_small(file_url(base, "SHA256SUMS.sig"), run);
    if (!sig) return CheckError{std::move(sig).error().message};
    if (!verify_release_list(key, *sums, *sig)) {
        return CheckError{"the release list is not signed by the release key; nothing was changed", true};
    }
    return std::move(*sums);
}

// `version` reports what the server publishes, whether newer or not; `newer` is set only at the
// end, after the comparison and the checks against the list.
Result<Published, CheckError> check_published(const fs::path& home, std::string_view release_key_b64,
                                              const Runner& run) {
    auto conf = read_install_conf(home);
    if (!conf) {
        return CheckError{"this copy was not installed by the installer, so there is nowhere to look for updates"};
    }
    if (conf->base_url.empty()) return CheckError{std::string(kNoUpdateAddress)};
    auto latest = fetch_latest(conf->base_url, run);
    if (!latest) return CheckError{std::move(latest).error().message};
    if (auto valid = valid_latest(*latest); !valid) return CheckError{std::move(valid).error().message, true};
    Published out{latest->version, std::nullopt};
    // A release that is not newer ends the check here, without fetching the signed list.
    if (!release_is_newer(latest->version, latest->build)) return out;
    // `latest` is not signed: a newer release is offered only as the signed list names it,
    // so that an older signed release is never offered under a newer number.
    if (auto key = release_key(release_key_b64)) {
        auto sums = fetch_signed_list(conf->base_url, *key, run);
        if (!sums) return std::move(sums).error();
        if (auto bound = latest_matches_list(*sums, *latest); !bound)
            return CheckError{std::move(bound).error().message, true};
    }
    out.newer = latest->version;
    return out;
}

Result<Published, CheckError> check_published(const fs::path& home, const Runner& run) {
    return check_published(home, release_key_text(), run);
}

}  // namespace velmo_desktop::update
