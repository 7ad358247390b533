// A fresh store in a temporary folder for the phone-mirror tests, with helpers to build
// phone messages and read single values.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "core/tests/store_fixture.hpp"

namespace velmo_sync_test {

using velmo_core::Store;
namespace sync = velmo_core::sync;

class SyncStoreTest : public velmo_test::StoreTest {
protected:
    // An incoming unread phone message with its required fields.
    static sync::SyncMsg msg(int64_t r, std::vector<std::string> addrs, std::string body, int64_t ts) {
        sync::SyncMsg m;
        m.r = r;
        m.addrs = std::move(addrs);
        m.body = std::move(body);
        m.ts = ts;
        m.st = "received";
        m.sub = 1;
        m.ch = "sms";
        return m;
    }
    static sync::SyncEv up(sync::SyncMsg m) { return sync::SyncEv{sync::SyncEv::Up{std::move(m)}}; }
    static sync::SyncEv del(int64_t r) { return sync::SyncEv{sync::SyncEv::Del{r}}; }

    std::vector<sync::EventOutcome> apply(std::string_view device, const std::vector<sync::SyncEv>& evs,
                                          int64_t now = 1'700'000'000'000) {
        auto r = s().apply_batch(device, evs, now);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? *r : std::vector<sync::EventOutcome>{};
    }
};

inline constexpr const char* kPhoneA = "a1a1a1a1a1a1a1a1";
inline constexpr const char* kPhoneB = "b2b2b2b2b2b2b2b2";

}  // namespace velmo_sync_test
