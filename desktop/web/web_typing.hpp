// The typing model cache: one built typing model in the app state, rebuilt from the
// starter model and every sent message when more than 600 s old.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/predict.hpp"
#include "core/typing.hpp"
#include "desktop/app.hpp"

namespace velmo_desktop::app {
// The typing model the cache holds: read-only once built, shared by reference count.
struct TypingModel {
    velmo_core::predict::Predictor predictor;
};
}  // namespace velmo_desktop::app

namespace velmo_desktop::web {

// A model is reused while its age in whole seconds is below this.
inline constexpr int64_t kModelReuseSeconds = 601;

// The spelling region of the starter_region setting, else of the store's calling code.
using velmo_core::typing::resolve_region;

// The sent message bodies the model learns, oldest first.
inline constexpr const char* kSentBodiesSql =
    "SELECT body FROM messages WHERE direction=1 AND deleted_ts=0 AND body<>'' ORDER BY ts";

// A model built now: the starter model for the region, then every sent body of the
// database at `db_path`, read on a read-only connection of its own (a failed read learns
// nothing).
std::shared_ptr<app::TypingModel> build_typing_model(const std::filesystem::path& db_path,
                                                     velmo_core::typing::SpellingRegion region);

// A fresh typing model: the cached one when it is younger than 601 s (or was built "in the
// future" by the monotonic clock), else a new one put in the cache. The caller must not
// hold the store lock: the region is read under it first, then only the cache lock is
// held while a rebuild reads the database on its own connection, so phone sessions and
// other routes never wait for a rebuild. The model stays valid while the caller holds it.
std::shared_ptr<app::TypingModel> fresh_typing_model(app::AppState& app);
// The same on a given monotonic clock (ms), read for the age and again when a build ends.
std::shared_ptr<app::TypingModel> fresh_typing_model(app::AppState& app, const std::function<int64_t()>& mono_ms);

// Empties the cache (a change of region): the next request rebuilds.
void drop_typing_model(app::AppState& app);

}  // namespace velmo_desktop::web
