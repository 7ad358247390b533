// The verified install of a signed release, and the version rules.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/text.hpp"
#include "desktop/update/update.hpp"
#include "platform/files.hpp"

namespace velmo_desktop::update {

namespace {

using velmo_core::Error;
namespace crypto = velmo_core::crypto;
namespace files = velmo_platform::files;

// Standard alphabet, with "+" and "/". Padding and line breaks also give -1, so decode_base64
// deals with them before calling this.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Hex digests may be written in upper or lower case.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return velmo_core::text::ascii_lower(a) == velmo_core::text::ascii_lower(b);
}

}  // namespace

// ---- Release check ------------------------------------------------------------------

std::optional<std::vector<uint8_t>> decode_base64(std::string_view text) {
    // Each character adds 6 bits to `acc`, and a byte is taken out as soon as 8 are there. For
    // "TWE=": T (19) and W (22) give 1238 in 12 bits; 1238 >> 4 is 77, "M", and 6 stays in 4 bits.
    // E (4) makes that 388 in 10 bits; 388 >> 2 is 97, "a".
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : velmo_core::text::trim(text)) {
        if (c == '\n' || c == '\r' || c == ' ') continue;
        // Padding ends the data; whatever follows it is not read.
        if (c == '=') break;
        int v = base64_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            // Clearing the bits already written keeps `acc` within 12 bits, so the shift cannot
            // overflow on long input.
            acc &= (1u << bits) - 1;
        }
    }
    // Leftover bits are dropped and no length is checked here; callers test for the size they
    // need.
    return out;
}

// An Ed25519 signature is 64 bytes, and any other length counts as a failed check. The signature
// covers the list exactly as fetched, so `sums` must not be trimmed or otherwise changed before
// this call.
bool verify_release_list(const crypto::Key32& key, std::string_view sums, std::string_view sig) {
    auto bytes = decode_base64(sig);
    if (!bytes || bytes->size() != 64) return false;
    return crypto::ed25519_verify(key, crypto::as_bytes(sums), *bytes);
}

// Tells a name the list lacks (absent) from one listed with another digest (other), because
// latest_matches_list treats the two differently. When a name appears more than once, one matching
// line is enough, wherever it stands.
Listed listed_in_sums(std::string_view sums, std::string_view name, std::string_view text) {
    const std::string digest = velmo_core::text::to_hex(crypto::sha256(crypto::as_bytes(text)));
    Listed found = Listed::absent;
    while (!sums.empty()) {
        std::size_t nl = sums.find('\n');
        std::string_view line = sums.substr(0, nl);
        sums = nl == std::string_view::npos ? std::string_view{} : sums.substr(nl + 1);
        // A list with CRLF line ends would otherwise leave the "\r" on the file name.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto words = velmo_core::text::words(line, 2);
        if (words.size() < 2) continue;
        // sha256sum puts a "*" before the name of a file read in binary mode; it is not part of
        // the name.
        std::string_view hash = words[0], named = words[1];
        while (!named.empty() && named.front() == '*') named.remove_prefix(1);
        if (named != name) continue;
        if (equal_ignoring_case(hash, digest)) return Listed::same;
        // The search goes on, since a later line for the same name may still match.
        found = Listed::other;
    }
    return found;
}

// A script the list does not name is refused just like one whose digest differs.
bool script_listed_in_sums(std::string_view sums, std::string_view script) {
    return listed_in_sums(sums, "install.ps1", script) == Listed::same;
}

// Ties the unsigned "latest" and "latest.build" to the signed list. `sums` must already have
// passed verify_release_list; this function does not check the signature itself.
Status latest_matches_list(std::string_view sums, const Latest& latest) {
    auto other = [](std::string_view name) {
        return Error::text(fmt::format("{} is not the one the release was signed with; nothing was changed", name));
    };
    auto unnamed = [](std::string_view what) {
        return Error::text(fmt::format("the release list does not name its {}; nothing was changed", what));
    };
    switch (listed_in_sums(sums, "latest", latest.fetched)) {
        case Listed::same: break;
        case Listed::other: return other("latest");
        case Listed::absent: return unnamed("version");
    }
    // The build number decides whether a release is newer: a published one must be the
    // list's, and one the list names must have been fetched.
    const Listed build = listed_in_sums(sums, "latest.build", latest.build_fetched.value_or(""));
    if (build == Listed::other || (build == Listed::same && !latest.build_fetched)) return other("latest.build");
    // A build that is neither listed nor fetched passes, and the version alone then decides.
    if (build == Listed::absent && latest.build_fetched) return unnamed("build number");
    return {};
}

// Anything that does not decode to 32 bytes, the length of an Ed25519 public key, gives nullopt.
// What a missing key means is left to the caller: install stops there.
std::optional<crypto::Key32> release_key(std::string_view release_key_b64) {
    auto bytes = decode_base64(velmo_core::text::trim(release_key_b64));
    if (!bytes || bytes->size() != 32) return std::nullopt;
    crypto::Key32 key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// ---- Install ----------------------------------------------------------------------------

std::vector<std::string> installer_command(const fs::path& script, std::string_view base_url) {
    // PowerShell passes everything after the -File path to the script as its own arguments, so
    // -BaseUrl has to come last.
    return {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", files::utf8_text(script), "-BaseUrl",
            std::string(base_url)};
}

// The signed list comes first, then the version, then the script, and the last two are compared
// with that list before the script is saved or started. Success means that the installer was
// started, not that it has finished.
Status install(const fs::path& home, std::string_view release_key_b64, const Runner& run,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto conf = read_install_conf(home);
    if (!conf) return Error::text("nothing recorded about where this was installed from");
    if (conf->base_url.empty()) return Error::text(std::string(kNoUpdateAddress));
    if (!is_https(conf->base_url)) return Error::text("the recorded update address is not https");

    const fs::path folder = home / "update";
    // Done before any download, so a home folder that cannot be written to fails early.
    if (auto ec = files::create_dirs(folder)) return Error::text(ec.message());

    auto key = release_key(release_key_b64);
    if (!key) {
        return Error::text(
            "this copy of the program carries no release key, so it cannot check an update; install the newest "
            "version from the download page instead");
    }

    // The page stops waiting for downloads this slow: past the deadline nothing is kept or
    // started, and a download cut by it says why.
    auto late = [&] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
    // A download cut by the deadline comes back from fetch_small as an address that could not be
    // reached, so past the deadline the message is replaced. That is why failed("") is enough
    // after late() was true.
    auto failed = [&](std::string message) {
        if (late()) message = "the update server took too long to send the release; nothing was changed";
        return Error::text(std::move(message));
    };

    auto sums = fetch_signed_list(conf->base_url, *key, run);
    if (!sums) return failed(std::move(sums).error().message);

    // The release must be newer than this program, and the one the signed list names: a
    // signed list does not make an older release an update.
    auto latest = fetch_latest(conf->base_url, run);
    if (!latest) return failed(std::move(latest).error().message);
    // Needed although the fetch succeeded: fetch_latest also succeeds when only "latest.build" was
    // cut by the deadline, and the missing build would then be reported as a mismatch with the
    // list.
    if (late()) return failed("");
    if (auto valid = valid_latest(*latest); !valid) return valid;
    if (!release_is_newer(latest->version, latest->build)) {
        return Error::text(fmt::format("the published version {} is not newer than this one ({}); nothing was changed",
                                       latest->version, kVersion));
    }
    if (auto bound = latest_matches_list(*sums, *latest); !bound) return bound;

    auto script = fetch_small(file_url(conf->base_url, "install.ps1"), run);
    if (!script) return failed(std::move(script).error().message);
    // The string hashed here is the one written below; the script is not downloaded a second time
    // after the check.
    if (!script_listed_in_sums(*sums, *script)) {
        return Error::text(fmt::format("{} is not the one the release was signed with; nothing was changed",
                                       "install.ps1"));
    }
    // The last look at the clock: from here on the script is saved and started even if the
    // deadline passes.
    if (late()) return failed("");

    // Written aside and moved into place: a failed write keeps the earlier script whole.
    const fs::path saved = folder / "install.ps1";
    if (auto ec = files::atomic_write(saved, *script)) return Error::text(ec.message());

    velmo_platform::process::DetachedOptions options;
    options.env = {{"VELMOD_BASE_URL", conf->base_url}};
    auto started = velmo_platform::process::spawn_detached(installer_command(saved, conf->base_url), options);
    // `started` holds an error code, so true means that the start failed.
    if (started) return Error::text(started.message());
    return {};
}

Status install(const fs::path& home) {
    // One deadline serves both the runner, which shortens each command to the time left, and
    // install, which tests it between steps.
    const auto deadline = std::chrono::steady_clock::now() + kInstallDownloadLimit;
    return install(home, release_key_text(), system_runner(deadline), deadline);
}

// ---- Versions ---------------------------------------------------------------------------

uint64_t next_version_part(std::string_view piece) {
    // Reads the leading digits and ignores the rest: "12rc1" gives 12 and "beta" gives 0.
    std::size_t run = 0;
    while (run < piece.size() && piece[run] >= '0' && piece[run] <= '9') ++run;
    return velmo_core::text::parse_digits(piece.substr(0, run)).value_or(0);
}

// Splits at "." and "-" after dropping leading "v"s: "v1.2-3" gives {1, 2, 3}. The result has at
// least one part, as an empty text gives {0}.
std::vector<uint64_t> parse_version(std::string_view text) {
    text = velmo_core::text::trim(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::vector<uint64_t> parts;
    for (;;) {
        std::size_t cut = text.find_first_of(".-");
        parts.push_back(next_version_part(text.substr(0, cut)));
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    // A two-part version from 1.100 on has its last digit split off: "1.104" becomes {1, 10, 4},
    // equal to "1.10.4", while "1.99" stays {1, 99}.
    if (parts.size() == 2 && parts[0] == 1 && parts[1] >= 100) parts = {1, parts[1] / 10, parts[1] % 10};
    return parts;
}

namespace {

// -1, 0 or 1 as the version text is older than, equal to or newer than kVersion.
int compare_with_this_version(std::string_view text) {
    // kVersion is parsed once, on the first call, and kept for later ones.
    static const std::vector<uint64_t> mine = parse_version(kVersion);
    const std::vector<uint64_t> theirs = parse_version(text);
    for (std::size_t i = 0; i < std::max(mine.size(), theirs.size()); ++i) {
        // Missing parts count as 0, so "1.2" equals "1.2.0".
        uint64_t a = i < theirs.size() ? theirs[i] : 0;
        uint64_t b = i < mine.size() ? mine[i] : 0;
        if (a != b) return a > b ? 1 : -1;
    }
    return 0;
}

}  // namespace

bool is_newer_version(std::string_view text) { return compare_with_this_version(text) > 0; }

// With a build number, the build must be higher and the version must not be older: the same
// version with a higher build is newer, an older version with a higher build is not. Without one,
// the version itself must be higher.
bool release_is_newer(std::string_view version, std::optional<uint64_t> build) {
    if (build) return *build > kBuild && compare_with_this_version(version) >= 0;
    return compare_with_this_version(version) > 0;
}

// One leading "+" is allowed, so "+123" and "123" read the same. nullopt makes release_is_newer go
// by the version alone.
std::optional<uint64_t> parse_build(std::string_view text) {
    text = velmo_core::text::trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return velmo_core::text::parse_digits(text);
}

}  // namespace velmo_desktop::update
