// The shared update status and the update thread's rounds.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/update/update.hpp"

namespace velmo_desktop::update {

namespace {

// Phone versions remembered; a longer list starts again (each version then asks once more).
constexpr std::size_t kMaxPhoneVersions = 64;

std::string copy_under(std::mutex& m, const std::string& s) {
    std::lock_guard lock(m);
    return s;
}

void replace_under(std::mutex& m, std::string& s, std::string text) {
    std::lock_guard lock(m);
    s = std::move(text);
}

}  // namespace

void UpdateStatus::request(std::string_view reason, bool forced) {
    if (forced) force = true;
    if (!pending.exchange(true)) replace_under(why_lock_, why_, std::string(reason));
}

bool UpdateStatus::request_for_phone_version(std::string_view version) {
    {
        std::lock_guard lock(phones_lock_);
        if (phone_versions_.count(version)) return false;
        if (phone_versions_.size() >= kMaxPhoneVersions) phone_versions_.clear();
        phone_versions_.emplace(version);
    }
    request("a phone is ahead", false);
    return true;
}

std::string UpdateStatus::why() const { return copy_under(why_lock_, why_); }
std::string UpdateStatus::outcome() const { return copy_under(outcome_lock_, outcome_); }
std::string UpdateStatus::published() const { return copy_under(published_lock_, published_); }
void UpdateStatus::set_outcome(std::string text) { replace_under(outcome_lock_, outcome_, std::move(text)); }
void UpdateStatus::set_published(std::string text) { replace_under(published_lock_, published_, std::move(text)); }

std::string last_outcome(const UpdateStatus& status) { return status.outcome(); }
std::string published_version(const UpdateStatus& status) { return status.published(); }

bool service_announces(std::string_view answer) {
    // An announcement only asks for a check; the check offers a release only when it is newer
    // (release_is_newer), so a build number alone may ask.
    auto doc = nlohmann::json::parse(answer, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    auto suite = doc.find("suite");
    if (suite == doc.end() || !suite->is_string()) return false;
    const auto& text = suite->get_ref<const std::string&>();
    if (text.size() > 20 || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    auto code = doc.find("code");
    if (code != doc.end() && code->is_number_unsigned()) return code->get<uint64_t>() > kBuild;
    if (code != doc.end() && code->is_number_integer() && code->get<int64_t>() >= 0) {
        return static_cast<uint64_t>(code->get<int64_t>()) > kBuild;
    }
    return is_newer_version(text);
}

namespace {

// One check: its outcome goes to the status and the newer version to the app state;
// a phone ahead of this computer with automatic updates on starts the install. A check that
// could not ask the server keeps what the last one found; one that refused what the server
// published takes back an earlier offer (of that release, or of one it replaced).
void run_check(UpdateStatus& status, const WatchHooks& hooks, int64_t now) {
    status.pending = false;
    status.force = false;
    auto found = hooks.check();
    if (!found) {
        status.set_outcome("error: " + found.error().message);
        if (found.error().refused) hooks.set_newer(std::nullopt);
    } else {
        status.set_published(found->version);
        status.set_outcome(found->newer ? "newer" : "current");
        hooks.set_newer(found->newer);
        if (found->newer && hooks.update_auto && status.why() == "a phone is ahead") {
            hooks.log("the phone is on a newer version; updating this computer to match");
            auto installed = hooks.install();
            if (!installed) status.set_outcome("error: " + installed.error().message);
        }
    }
    // The check's time (when it began, which spaces the checks) is given with its outcome: the
    // page takes a new time for the outcome of the check it asked for, and a slow server would
    // have it read the last one's.
    status.checked = now;
    hooks.bump();
}

bool check_due(const UpdateStatus& status, int64_t now) {
    const int64_t checked = status.checked;
    const int64_t since = now - checked;
    if (status.force && status.pending) return true;
    if (status.pending && since >= kCheckSpacingMs) return true;
    return checked > 0 && since >= kDailyMs;
}

}  // namespace

void watch(UpdateStatus& status, const WatchHooks& hooks) {
    if (hooks.quit()) return;
    const int64_t started = hooks.now_ms();
    bool start_owed = true;
    int64_t last_poll = 0;
    for (;;) {
        hooks.sleep_ms(kRoundMs);
        int64_t now = hooks.now_ms();
        if (start_owed && now - started > kStartDelayMs) {
            status.request("start", false);
            start_owed = false;
        }
        if (!hooks.service.empty() && now - last_poll > kServicePollMs) {
            last_poll = now;
            auto answer = hooks.fetch(hooks.service + "/v1/updates");
            if (answer && service_announces(*answer)) status.request("announced", false);
        }
        now = hooks.now_ms();
        if (check_due(status, now)) run_check(status, hooks, now);
        if (hooks.quit()) return;
    }
}

}  // namespace velmo_desktop::update
