// Try counters: the back-off rule, and one running try per counter.
#include <fmt/format.h>

#include <algorithm>

#include "desktop/lock.hpp"

namespace velmo_desktop::lock {

int64_t BackoffRule::wait_after(uint32_t failures) const {
    // Returning here also keeps failures - 3 from wrapping round. With kUnlockBackoff, the third
    // failure waits 1000 ms, the fourth 2000, and the ninth would wait 64000 but is capped at
    // 60000.
    if (failures < 3) return 0;
    uint32_t doublings = std::min(failures - 3, max_doublings);
    return std::min(first_ms << doublings, cap_ms);
}

TryTicket::~TryTicket() {
    // A ticket that was settled or moved from has no counter. It must not clear busy, since
    // another try may hold the counter by now.
    if (!counter_) return;
    std::lock_guard<std::mutex> guard(counter_->mu);
    counter_->busy = false;
}

void TryTicket::passed() {
    if (!counter_) return;
    std::lock_guard<std::mutex> guard(counter_->mu);
    counter_->failures = 0;
    counter_->retry_at = 0;
    counter_->busy = false;
    counter_ = nullptr;
}

void TryTicket::failed(const BackoffRule& rule) {
    if (!counter_) return;
    std::lock_guard<std::mutex> guard(counter_->mu);
    if (counter_->failures < UINT32_MAX) ++counter_->failures;
    if (int64_t wait = rule.wait_after(counter_->failures)) counter_->retry_at = now_ + wait;
    counter_->busy = false;
    counter_ = nullptr;
}

std::variant<TryTicket, int64_t> begin_try(TryBackoff& counter, int64_t now) {
    std::lock_guard<std::mutex> guard(counter.mu);
    // A running try may leave retry_at in the past, making the difference negative, hence the
    // floor of 1.
    if (now < counter.retry_at || counter.busy) return std::max<int64_t>(counter.retry_at - now, 1);
    counter.busy = true;
    return std::variant<TryTicket, int64_t>(std::in_place_index<0>, counter, now);
}

std::string wait_text(int64_t wait_ms) {
    return fmt::format("Too many tries. Wait {} seconds.", std::max<int64_t>(wait_ms / 1000, 1));
}

}  // namespace velmo_desktop::lock
