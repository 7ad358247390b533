// The away worker: find-my-phone actions for a linked phone that is not on the local
// network go sealed into the phone's mailbox (with a bell), and the phone's answers and
// find snapshots come back from this computer's mailbox. Also the away messages the two
// sides exchange there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plus/bucket.hpp"

namespace velmo_desktop::app {
struct AppState;
}

namespace velmo_desktop::away {

inline constexpr std::string_view kAwayPrefix = "velmo-link-away:v1:";
inline constexpr std::string_view kFindKind = "phone.find.";
inline constexpr int64_t kCyclePauseMs = 2'000;
inline constexpr int64_t kResendMs = 90'000;
inline constexpr int64_t kFastPollMs = 90'000;
inline constexpr int64_t kFastPollGapMs = 3'000;
inline constexpr int64_t kSlowPollMs = 300'000;
inline constexpr int64_t kChannelLifetimeMs = 21'600'000;
inline constexpr int64_t kChannelRetryMs = 60'000;
inline constexpr std::size_t kMaxObjectsPerPoll = 500;

struct AwayMessage {
    enum class Kind { Act, Ack, Push };
    Kind kind = Kind::Act;
    std::string id;
    std::string act_kind;  // Act: "phone.find.…"; Push: "find"
    std::string args;      // Act
    bool ok = false;       // Ack
    std::string reason;    // Ack
    std::string data;      // Push
};

// The strict reader: anything that fails a check gives none.
std::optional<AwayMessage> parse_message(std::string_view text);
// The text of an act: the prefix and {"args":…,"id":…,"kind":…,"t":"act"}.
std::string act_text(std::string_view id, std::string_view kind, std::string_view args);

// The worker's private state, one cycle at a time.
struct Worker {
    explicit Worker(std::shared_ptr<app::AppState> app);
    ~Worker();

    std::shared_ptr<app::AppState> app;
    // Seams: the monotonic clock (ms) and the HTTPS agent of the bucket (the process's
    // own when none).
    std::function<int64_t()> mono;
    std::shared_ptr<velmo_plus::worker::HttpAgent> agent;

    std::map<std::string, int64_t> sent;  // action id -> when it was put
    int64_t fast_poll_until = 0;
    std::optional<int64_t> last_poll;
    std::optional<velmo_plus::bucket::MailboxChannel> channel;
    std::optional<int64_t> last_channel_failure;

    void cycle();

private:
    bool open_channel(int64_t now);
    void release_channel();
};

// The thread body: a cycle every 2 s until the quit flag is set.
void run_worker(std::shared_ptr<app::AppState> app);

}  // namespace velmo_desktop::away
