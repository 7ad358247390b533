// A fresh store in a temporary folder for the phone-mirror tests, with helpers to build
// phone messages and read single values.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "store/tests/store_fixture.hpp"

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

    // Random batches of a fixed seed: new, repeated and deleted messages (a delete of an
    // unknown one too), both directions, read and unread, the phone's trash, stars,
    // attachments, and names when asked.
    struct RandomBatches {
        std::vector<std::vector<std::string>> members;
        std::vector<std::string> bodies;
        std::mt19937_64 rng;
        bool names = false;
        std::vector<int64_t> sent{};
        int64_t next_r = 1;

        std::vector<sync::SyncEv> next() {
            std::vector<sync::SyncEv> batch;
            const int n = 1 + static_cast<int>(rng() % 12);
            for (int i = 0; i < n; ++i) {
                const auto pick = rng() % 10;
                if (pick < 2 && !sent.empty()) {
                    batch.push_back(del(rng() % 4 ? sent[rng() % sent.size()] : 9999));
                    continue;
                }
                const int64_t r = pick < 5 && !sent.empty() ? sent[rng() % sent.size()] : next_r++;
                const auto& to = members[rng() % members.size()];
                const auto& body = bodies[rng() % bodies.size()];
                auto m = msg(r, to, body, 1000 + static_cast<int64_t>(rng() % 100000));
                m.out = rng() % 3 == 0;
                m.st = m.out ? "sent" : "received";
                m.read = rng() % 2;
                m.trash = rng() % 6 == 0;
                m.star = rng() % 5 == 0;
                m.att = rng() % 4 == 0 ? 1 : 0;
                if (names && rng() % 3 == 0) m.names = {{to[0], "Name " + std::to_string(rng() % 5)}};
                sent.push_back(r);
                batch.push_back(up(std::move(m)));
            }
            return batch;
        }
    };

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
