#include "desktop/web/web_typing.hpp"

#include <sqlite3.h>

#include <mutex>

#include "core/sqlite.hpp"
#include "core/starter.hpp"
#include "platform/clock.hpp"

namespace velmo_desktop::web {

namespace {

// Every sent body, oldest first; none when the database cannot be read.
std::optional<std::vector<std::string>> sent_bodies(const std::filesystem::path& db_path) {
    auto db = velmo_core::sqlite::Db::open(db_path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::nullopt;
    auto st = db->prepare(kSentBodiesSql);
    if (!st) return std::nullopt;
    std::vector<std::string> bodies;
    for (;;) {
        auto row = st->step();
        if (!row) return std::nullopt;
        if (!*row) break;
        bodies.push_back(st->text(0));
    }
    return bodies;
}

}  // namespace

std::shared_ptr<app::TypingModel> build_typing_model(const std::filesystem::path& db_path,
                                                     velmo_core::typing::SpellingRegion region) {
    auto model = std::make_shared<app::TypingModel>();
    auto& p = model->predictor;
    if (auto m = velmo_core::starter::StarterModel::from_blob(velmo_core::starter::starter_blob(), region))
        p.starter_model = std::make_shared<const velmo_core::starter::StarterModel>(std::move(*m));
    if (auto bodies = sent_bodies(db_path))
        for (auto& body : *bodies) p.learn(body);
    return model;
}

std::shared_ptr<app::TypingModel> fresh_typing_model(app::AppState& app) {
    return fresh_typing_model(app, [] { return velmo_platform::clock::monotonic_ms(); });
}

std::shared_ptr<app::TypingModel> fresh_typing_model(app::AppState& app, const std::function<int64_t()>& mono_ms) {
    // The region first, under the store lock alone (the lock order is store, then cache).
    velmo_core::typing::SpellingRegion region;
    {
        auto store = app.lock_store();
        region = resolve_region(*store);
    }
    std::lock_guard<std::mutex> lock(app.predictor.lock);
    auto& slot = app.predictor.slot;
    if (slot && slot->model) {
        const int64_t age_ms = mono_ms() - slot->built_mono_ms;
        if (age_ms < 0 || age_ms / 1000 < kModelReuseSeconds) return slot->model;
    }
    auto model = build_typing_model(app.config.home / "replica.db", region);
    slot = app::PredictorCache::Entry{mono_ms(), model};
    return model;
}

void drop_typing_model(app::AppState& app) {
    std::lock_guard<std::mutex> lock(app.predictor.lock);
    app.predictor.slot.reset();
}

}  // namespace velmo_desktop::web
