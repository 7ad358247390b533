// The update thread's rounds on a clock of the test's own: the service poll, the
// start, spaced, forced and daily checks, outcomes, and the automatic install.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "desktop/update/update.hpp"

namespace update = velmo_desktop::update;
using update::CheckError;
using update::Published;
using velmo_core::Error;

namespace {

constexpr int64_t kStart = 1'700'000'000'000;

// The daemon around the thread: a clock that moves only when the thread sleeps (or a
// check takes time), requests made at given times, and records of what it did.
struct Harness {
    update::UpdateStatus status;
    int64_t now = kStart;
    int64_t stop_after = 0;                          // quit once this long after the start
    std::multimap<int64_t, std::function<void()>> at;  // events by time after the start
    int64_t check_takes = 0;
    std::function<void()> during_check;
    velmo_core::Result<Published, CheckError> found = Published{"1.14.0", std::nullopt};
    velmo_core::Status install_result;
    std::string service_answer = "{}";
    bool update_auto = false;
    std::string service = "https://updates.test";

    std::vector<int64_t> polls, checks;  // times after the start
    std::vector<std::string> check_reasons, logs;
    std::vector<int64_t> checked_during;  // the last check's time, as each check began
    std::vector<std::optional<std::string>> newer;
    int bumps = 0, installs = 0, sleeps = 0;
    bool in_check = false;

    void fire_due() {
        while (!at.empty() && kStart + at.begin()->first <= now) {
            auto f = at.begin()->second;
            at.erase(at.begin());
            f();
        }
    }

    void run() {
        update::WatchHooks h;
        h.now_ms = [this] { return now; };
        h.sleep_ms = [this](int64_t ms) {
            ++sleeps;
            now += ms;
            fire_due();
        };
        h.quit = [this] { return now - kStart >= stop_after; };
        h.fetch = [this](std::string_view url) -> velmo_core::Result<std::string> {
            EXPECT_EQ(url, service + "/v1/updates");
            polls.push_back(now - kStart);
            return service_answer;
        };
        h.check = [this]() -> velmo_core::Result<Published, CheckError> {
            EXPECT_FALSE(in_check) << "two checks at once";
            in_check = true;
            checks.push_back(now - kStart);
            check_reasons.push_back(status.why());
            checked_during.push_back(status.checked);
            EXPECT_FALSE(status.pending);  // cleared when the check begins
            now += check_takes;
            if (during_check) during_check();
            in_check = false;
            return found;
        };
        h.install = [this] {
            ++installs;
            return install_result;
        };
        h.set_newer = [this](std::optional<std::string> v) { newer.push_back(std::move(v)); };
        h.bump = [this] { ++bumps; };
        h.log = [this](std::string_view line) { logs.emplace_back(line); };
        h.service = service;
        h.update_auto = update_auto;
        update::watch(status, h);
    }
};

TEST(UpdateWatch, ServicePollStartCheckAndDailyCheck) {
    Harness t;
    t.stop_after = 25 * 3600 * 1000LL;
    t.run();

    // The first poll at the first wake-up, then never closer than 600 s.
    ASSERT_FALSE(t.polls.empty());
    EXPECT_EQ(t.polls[0], 2000);
    for (std::size_t i = 1; i < t.polls.size(); ++i) EXPECT_GT(t.polls[i] - t.polls[i - 1], 600000);
    EXPECT_EQ(t.polls.size(), 150u);  // one every 602 s for 25 hours

    // The start check just after 60 s, then one a day.
    ASSERT_EQ(t.checks.size(), 2u);
    EXPECT_EQ(t.checks[0], 62000);
    EXPECT_EQ(t.checks[1], 62000 + 86400000);
    EXPECT_EQ(t.check_reasons[0], "start");
    EXPECT_EQ(t.status.outcome(), "current");
    EXPECT_EQ(t.status.published(), "1.14.0");
    EXPECT_EQ(t.bumps, 2);
    EXPECT_EQ(t.status.checked, kStart + 62000 + 86400000);
}

TEST(UpdateWatch, ChecksAreSpacedUnlessForced) {
    Harness t;
    t.service.clear();  // no service: nothing polled
    t.stop_after = 1000000;
    // 4 minutes after the start check the page asks: it waits until 5 minutes have passed.
    t.at.emplace(62000 + 240000, [&] { t.status.request("page opened", false); });
    // Then the page asks, and the button forces it: the first reason stays, the check is next.
    t.at.emplace(500000, [&] {
        t.status.request("page opened", false);
        t.status.request("button", true);
    });
    t.run();

    EXPECT_TRUE(t.polls.empty());
    ASSERT_EQ(t.checks.size(), 3u);
    EXPECT_EQ(t.checks[0], 62000);
    EXPECT_EQ(t.checks[1], 62000 + 300000);
    EXPECT_EQ(t.check_reasons[1], "page opened");
    EXPECT_EQ(t.checks[2], 500000);  // forced: the round that found it, not 300 s later
    EXPECT_EQ(t.check_reasons[2], "page opened");
    EXPECT_FALSE(t.status.force);
}

TEST(UpdateWatch, OneCheckAtATimeAndARequestDuringOneCausesOneMore) {
    Harness t;
    t.service.clear();
    t.stop_after = 1200000;
    t.check_takes = 30000;
    int asked = 0;
    t.during_check = [&] {
        if (asked++ < 1) {
            t.status.request("button", true);  // forced, yet it waits for the running check
            t.status.request("page opened", false);
        }
    };
    t.run();
    ASSERT_EQ(t.checks.size(), 2u);
    EXPECT_EQ(t.checks[0], 62000);
    EXPECT_EQ(t.checks[1], 62000 + 30000 + 2000);  // the next round after the check ended
    EXPECT_EQ(t.check_reasons[1], "button");
    // A check's time is given with its outcome: while one runs, the last one's stands.
    EXPECT_EQ(t.checked_during[0], 0);
    EXPECT_EQ(t.checked_during[1], kStart + 62000);
    EXPECT_EQ(t.status.checked, kStart + 62000 + 30000 + 2000);

    Harness u;  // not forced: 300 s after the running check began
    u.service.clear();
    u.stop_after = 1200000;
    u.check_takes = 30000;
    u.during_check = [&] { u.status.request("page opened", false); };
    u.run();
    ASSERT_GE(u.checks.size(), 2u);
    EXPECT_EQ(u.checks[1] - u.checks[0], 300000);
}

TEST(UpdateWatch, AnnouncementAsksForACheck) {
    Harness t;
    t.service_answer = R"({"suite":"1.20.0"})";
    t.stop_after = 4000;
    t.run();
    // Never checked before, so the check runs in the round of the poll.
    ASSERT_EQ(t.checks.size(), 1u);
    EXPECT_EQ(t.checks[0], 2000);
    EXPECT_EQ(t.check_reasons[0], "announced");

    Harness old;  // an older build number: nothing asked
    old.service_answer = R"({"suite":"1.20.0","code":100})";
    old.stop_after = 4000;
    old.run();
    EXPECT_TRUE(old.checks.empty());
    EXPECT_FALSE(old.status.pending);
}

TEST(UpdateWatch, OutcomesAndTheNewerVersion) {
    Harness t;
    t.service.clear();
    t.stop_after = 2000000;
    t.found = Published{"1.15.0", std::string("1.15.0")};
    t.at.emplace(100000, [&] {
        t.found = CheckError{"could not reach https://h/latest"};
        t.status.request("button", true);
    });
    t.at.emplace(200000, [&] {
        t.found = Published{"1.14.0", std::nullopt};
        t.status.request("button", true);
    });
    t.at.emplace(300000, [&] {
        t.found = Published{"1.15.0", std::string("1.15.0")};
        t.status.request("button", true);
    });
    t.at.emplace(400000, [&] {
        t.found = CheckError{"the release list is not signed by the release key; nothing was changed", true};
        t.status.request("button", true);
    });
    std::vector<std::string> outcomes;
    for (int64_t at : {90000, 150000, 350000, 450000})
        t.at.emplace(at, [&] { outcomes.push_back(t.status.outcome() + "|" + t.status.published()); });
    t.run();
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0], "newer|1.15.0");
    EXPECT_EQ(outcomes[1], "error: could not reach https://h/latest|1.15.0");  // published kept
    EXPECT_EQ(outcomes[2], "newer|1.15.0");
    EXPECT_EQ(outcomes[3], "error: the release list is not signed by the release key; nothing was changed|1.15.0");
    // The newer version is set by successful checks, and taken back by a refusal: a check
    // that could not reach the server leaves it, one that refused the release offers nothing.
    ASSERT_EQ(t.newer.size(), 4u);
    EXPECT_EQ(t.newer[0], std::optional<std::string>("1.15.0"));
    EXPECT_EQ(t.newer[1], std::nullopt);
    EXPECT_EQ(t.newer[2], std::optional<std::string>("1.15.0"));
    EXPECT_EQ(t.newer[3], std::nullopt);
    EXPECT_EQ(t.bumps, 5);
}

TEST(UpdateWatch, AutomaticInstallOnlyWhenAPhoneIsAhead) {
    struct Case {
        bool update_auto;
        const char* reason;
        int installs;
    };
    const Case cases[] = {{true, "a phone is ahead", 1}, {false, "a phone is ahead", 0}, {true, "start", 0}};
    for (const auto& c : cases) {
        Harness t;
        t.service.clear();
        t.stop_after = 10000;
        t.update_auto = c.update_auto;
        t.found = Published{"1.15.0", std::string("1.15.0")};
        t.install_result = Error::text("No such file or directory");
        t.at.emplace(4000, [&] { t.status.request(c.reason, false); });
        t.run();
        EXPECT_EQ(t.installs, c.installs) << c.reason;
        EXPECT_EQ(t.status.outcome(), c.installs ? "error: No such file or directory" : "newer");
        EXPECT_EQ(t.logs.size(), static_cast<std::size_t>(c.installs));
        if (c.installs) {
            EXPECT_EQ(t.logs[0], "the phone is on a newer version; updating this computer to match");
        }
    }
}

TEST(UpdateWatch, QuitEndsTheThread) {
    Harness t;
    t.stop_after = 0;  // already set
    t.run();
    EXPECT_EQ(t.sleeps, 0);
    Harness u;
    u.stop_after = 2000;  // ends at the first round's end
    u.run();
    EXPECT_EQ(u.sleeps, 1);
    EXPECT_EQ(u.polls.size(), 1u);
}

}  // namespace
