// Keeping the program current: the shared update status, the look at the published
// version, the verified install of a signed release, the version rules, and the
// update thread's rounds.
//
// Downloads go through outside programs (curl, then wget, then PowerShell), only to
// https addresses or to http on this computer's loopback. An installer script is run
// only when the release list `SHA256SUMS` carries a valid Ed25519 signature by the
// release key built into the program and lists the script's SHA-256 digest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace velmo_desktop::update {

namespace fs = std::filesystem;
using velmo_core::Result;
using velmo_core::Status;

// This program's version text and build number. A published build above kBuild is newer.
inline constexpr std::string_view kVersion = "1.14.0";
inline constexpr uint64_t kBuild = 515;

// Largest answer kept from any download, in characters.
inline constexpr std::size_t kMaxDownloadChars = 65536;

// What the downloads of one install may take together. The page waits 180 s for the new
// version from the press of its button: an install whose files come slower changes nothing,
// so that the installer never starts after the page has said the update did not finish.
inline constexpr std::chrono::milliseconds kInstallDownloadLimit{90000};

// ---- Build-time settings --------------------------------------------------------------

// The release-signing public key as built in (Base64 text of 32 bytes; empty when the
// build was given none, and then every install is refused).
std::string_view release_key_text();
// The update service's origin ("https://host", no trailing "/"); empty: no service to poll.
std::string_view service_origin();
// The base address used when install.conf names none; empty when the build has none.
std::string_view default_base_url();
// The answer when neither install.conf nor the build names where updates are published.
inline constexpr std::string_view kNoUpdateAddress = "this build has no update address";

// ---- Status shared by the update thread and the page ------------------------------------

// The daemon's one update status. The texts each have their own lock, taken for one
// copy or replacement; pending and force are flags any thread may set.
struct UpdateStatus {
    std::atomic<int64_t> checked{0};  // Unix ms the last check began; 0 = never (update thread only)
    std::atomic<bool> pending{false};  // a check was asked for and has not begun
    std::atomic<bool> force{false};    // the pending check skips the 5-minute spacing

    // Asks for a check. force sets the force flag even when a request is pending; the
    // reason is kept only when no request was pending, so the first reason stays.
    void request(std::string_view reason, bool forced);
    // Asks for a check with the reason "a phone is ahead", once for each distinct phone
    // app version: the page's state is read every few minutes, and a phone that stays
    // ahead must not keep asking. Returns true when it asked.
    bool request_for_phone_version(std::string_view version);

    std::string why() const;
    std::string outcome() const;
    std::string published() const;
    void set_outcome(std::string text);
    void set_published(std::string text);

private:
    mutable std::mutex why_lock_, outcome_lock_, published_lock_, phones_lock_;
    std::string why_, outcome_, published_;
    std::set<std::string, std::less<>> phone_versions_;  // phone versions already asked about
};

// Copies of the last outcome ("newer", "current", "error: ...") and published version.
std::string last_outcome(const UpdateStatus& status);
std::string published_version(const UpdateStatus& status);

// ---- Published files ------------------------------------------------------------------

// What install.conf (written by the installer) records.
struct InstallConf {
    std::string base_url;  // address template of the published files; "{file}" is replaced
};

// install.conf of the data folder: key=value lines, the last `base_url` wins, an empty
// or absent one gives default_base_url(). None when the file is missing, unreadable
// or not UTF-8 text.
std::optional<InstallConf> read_install_conf(const fs::path& home);

// The address of one published file: every "{file}" of base replaced by the name, or
// else base without trailing "/" followed by "/" and the name.
std::string file_url(std::string_view base, std::string_view name);

// True for https addresses and for http to localhost, 127.0.0.1 or [::1] (any port).
bool is_https(std::string_view url);

// Runs one program (argument vector) and captures its standard output; none when it
// cannot be started. The seam through which fetch_small starts its programs.
using Runner = std::function<std::optional<velmo_platform::process::Captured>(const std::vector<std::string>&)>;
// The runner fetch_small uses normally: run_capture with standard input and error on
// /dev/null, output capped, a time limit above the programs' own. With a deadline, no
// program runs past it (one started at or after it counts as timed out).
Runner system_runner();
Runner system_runner(std::chrono::steady_clock::time_point deadline);

// The argument vectors fetch_small tries, in order: curl, wget, powershell. For an https
// address none follows a redirect to anything but https: curl is told so, and wget and
// PowerShell, which cannot be, follow no redirect at all.
std::vector<std::vector<std::string>> download_commands(std::string_view url);

// Downloads a small text: the first program that ends with exit code 0 gives its
// standard output (invalid UTF-8 replaced, cut to 65536 characters). Errors: "the
// update address must start with https://", "could not reach {url}" (a program
// failed), "no way to download here: install curl or wget" (none could start).
Result<std::string> fetch_small(std::string_view url, const Runner& run = system_runner());

// The newest published version, and the same text again in `newer` when that release
// is newer than this program.
struct Published {
    std::string version;
    std::optional<std::string> newer;
};

// Why a check offers nothing. `refused`: the download server answered, and what it published
// is refused (not a valid version text, a release list not signed by the key, or one that does
// not name that version): an earlier offer goes with it. Otherwise the server could not be
// asked (not reached, nothing to download with, nowhere to look) and what the last check
// found stands.
struct CheckError {
    std::string message;
    bool refused = false;
};

// Reads install.conf, fetches `latest` and `latest.build` and says whether that release is
// newer (release_is_newer). A newer one is offered only when, with a usable release key
// (Base64 text), the release list is signed by it and names that `latest` and `latest.build`
// (latest_matches_list); without a key the texts alone decide, and install() refuses anyway.
Result<Published, CheckError> check_published(const fs::path& home, std::string_view release_key_b64,
                                              const Runner& run = system_runner());
// The same with the key built into the program.
Result<Published, CheckError> check_published(const fs::path& home, const Runner& run = system_runner());

// `latest` and `latest.build` as published.
struct Latest {
    std::string fetched;                       // `latest` as fetched (its digest is in the list)
    std::string version;                       // trimmed
    std::optional<std::string> build_fetched;  // `latest.build` as fetched; none when it could not be
    std::optional<uint64_t> build;             // its number; none when missing or not a number
};
// Fetches `latest` (the download's error when it cannot be) and then `latest.build`
// (optional) from the base address.
Result<Latest> fetch_latest(std::string_view base, const Runner& run = system_runner());
// The refusal when the fetched `latest` is not a valid version text (1 to 40 bytes of ASCII
// letters, digits, ".", "-" and "_"): "the published version number is not valid".
Status valid_latest(const Latest& latest);
// Fetches SHA256SUMS and SHA256SUMS.sig from the base address; the list when it carries a
// valid signature by the key, else the refusal (verify_release_list; `refused` set) or the
// download's error.
Result<std::string, CheckError> fetch_signed_list(std::string_view base, const velmo_core::crypto::Key32& key,
                                                  const Runner& run = system_runner());

// ---- Release check and install ----------------------------------------------------------

// Lenient standard Base64: surrounding white space trimmed, line feeds, carriage
// returns and spaces inside skipped, the first "=" ends the text; any other character
// gives none. Leftover bits at the end are dropped.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text);

// True when sig (Base64 of 64 bytes) is a valid Ed25519 signature by key over the
// exact bytes of sums.
bool verify_release_list(const velmo_core::crypto::Key32& key, std::string_view sums, std::string_view sig);

// True when a line of the list carries the script's SHA-256 (hex, any case) and the
// name "install.ps1" (leading "*" allowed).
bool script_listed_in_sums(std::string_view sums, std::string_view script);

// What the list says of one published file: it does not name it, names it with the text's
// SHA-256 (a line naming it with another digest beside one with this digest still counts as
// this one), or names it only with other digests.
enum class Listed { absent, same, other };
Listed listed_in_sums(std::string_view sums, std::string_view name, std::string_view text);

// The release list binds the version to the signature: it must name `latest` with the
// digest of the text fetched, and `latest.build` with its digest when one was fetched (and
// one must have been when the list names it). The refusal otherwise: "the release list does
// not name its version" (or "its build number") when it names none, "{name} is not the one
// the release was signed with" when it names another. Lists of releases published before
// the version was bound name neither; those releases are not newer than this program, and
// are never offered.
Status latest_matches_list(std::string_view sums, const Latest& latest);

// The release key from its Base64 text (trimmed); none unless it is exactly 32 bytes.
std::optional<velmo_core::crypto::Key32> release_key(std::string_view release_key_b64);

// The installer run: powershell with the saved script and the base address, and
// VELMOD_BASE_URL set to the same address.
std::vector<std::string> installer_command(const fs::path& script, std::string_view base_url);

// Fetches SHA256SUMS, SHA256SUMS.sig, `latest`, `latest.build` and install.ps1 from
// install.conf's base address, checks the signature with the release key (Base64 text),
// that the published release is newer than this program and the one the list names
// (latest_matches_list), and the script's digest; saves the script as update/install.ps1 in
// the data folder and starts it without waiting. Nothing but the update folder is made
// before the checks pass, and nothing is saved or started when the downloads end after
// `deadline` (the message then says the server took too long).
Status install(const fs::path& home, std::string_view release_key_b64, const Runner& run = system_runner(),
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
// The same with the key built into the program, its downloads within kInstallDownloadLimit.
Status install(const fs::path& home);

// ---- Versions -------------------------------------------------------------------------

// The number at the start of one version piece ("14rc" gives 14); 0 for a piece that
// starts with something else, an empty piece and a number beyond 64 bits.
uint64_t next_version_part(std::string_view piece);
// A version text as numbers: trimmed, leading "v"s removed, split at "." and "-"; two
// numbers 1 and N with N of 100 or more read as 1, N / 10, N % 10.
std::vector<uint64_t> parse_version(std::string_view text);
// True when the version text is newer than kVersion.
bool is_newer_version(std::string_view text);
// True when a published release (its version text and build number, when one is known) is
// newer than this program: a known build number decides (above kBuild), else the texts do;
// a version text older than this one's is never newer, whatever its build number.
bool release_is_newer(std::string_view version, std::optional<uint64_t> build);
// A build number text (trimmed, one leading "+" allowed, decimal, 64 bits); none otherwise.
std::optional<uint64_t> parse_build(std::string_view text);

// ---- The update thread -------------------------------------------------------------------

// What the update thread works with. The daemon fills it from its app state; tests
// give a clock and stand-ins of their own.
struct WatchHooks {
    std::function<int64_t()> now_ms;               // wall clock, Unix ms
    std::function<void(int64_t ms)> sleep_ms;      // one round's pause
    std::function<bool()> quit;                    // the daemon is stopping
    std::function<Result<std::string>(std::string_view url)> fetch;  // the service poll
    std::function<Result<Published, CheckError>()> check;  // check_published
    std::function<Status()> install;               // install
    std::function<void(std::optional<std::string>)> set_newer;  // AppState.newer_version
    std::function<void()> bump;                    // the change counter
    std::function<void(std::string_view)> log;     // one log line
    std::string service;                           // service origin; empty: no poll
    bool update_auto = false;                      // install when a phone is ahead
};

inline constexpr int64_t kRoundMs = 2000;
inline constexpr int64_t kStartDelayMs = 60000;
inline constexpr int64_t kServicePollMs = 600000;
inline constexpr int64_t kCheckSpacingMs = 300000;
inline constexpr int64_t kDailyMs = 86400000;

// True when the service's answer (JSON with `suite` and `code`) announces a release
// newer than this program (release_is_newer, a `code` that is no build number left out).
bool service_announces(std::string_view answer);

// The body of the update thread: every 2 s it asks for the start check (once, after
// 60 s), polls the service (at most every 600 s), and runs a due check: forced,
// asked for and 300 s after the last, or a day after the last. One check at a time;
// ends at the first round that finds quit set.
void watch(UpdateStatus& status, const WatchHooks& hooks);

}  // namespace velmo_desktop::update
