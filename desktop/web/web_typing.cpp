/*
 * Serves the compose boxes' typing help as JSON and keeps the one learned model behind it in the
 * app state. A rebuild replays the sent messages from the database into a new predictor, which
 * later requests share. Routes that need that model and the store together get both from
 * model_and_store. Where both locks are held the store's is taken first, and fresh_typing_model
 * takes the store lock itself, so a route has to give it back before asking for a model. Text
 * positions leave here as UTF-16 units, converted from bytes or characters.
 */
#include "desktop/web/web_typing.hpp"

#include <sqlite3.h>

#include <mutex>

#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "desktop/web/web_history.hpp"
#include "platform/clock.hpp"
#include "store/store.hpp"
#include "typing/starter.hpp"

namespace velmo_desktop::web {

namespace {

// Every sent body, oldest first; none when the database cannot be read.
std::optional<std::vector<std::string>> sent_bodies(const std::filesystem::path& db_path) {
    // The connection stays inside this call, on one thread, so SQLite's own per-connection mutex
    // can be left off.
    auto db = velmo_core::sqlite::Db::open(velmo_platform::files::utf8_text(db_path),
                                           SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::nullopt;
    auto st = db->prepare(kSentBodiesSql);
    if (!st) return std::nullopt;
    std::vector<std::string> bodies;
    for (;;) {
        auto row = st->step();
        // A step answers in two layers: an empty result is a failed read, a false value inside it
        // is the end of the rows. A failure halfway drops the bodies read so far, so the model
        // learns the whole list or nothing.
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
    // A starter that cannot be built from the blob does not end the build: the sent bodies are
    // still learned below.
    if (auto m = velmo_core::starter::StarterModel::from_blob(velmo_core::starter::starter_blob(), region))
        p.starter_model = std::make_shared<const velmo_core::starter::StarterModel>(std::move(*m));
    // Nobody else holds the model yet, so learning may change it without a lock. Once it is in the
    // cache it must stay as it is, because requests read it after the cache lock is given back.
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
    // route_typing_region_set takes this lock while it holds the store's, so asking for the store
    // from here on could leave two threads waiting on each other. The lock is kept through the
    // build: a second request waits, then finds the new model in the slot instead of building its
    // own.
    std::lock_guard<std::mutex> lock(app.predictor.lock);
    auto& slot = app.predictor.slot;
    if (slot && slot->model) {
        const int64_t age_ms = mono_ms() - slot->built_mono_ms;
        // Whole seconds are compared: an age of 600,999 ms divides to 600 and is reused, 601,000
        // ms gives 601 and is rebuilt.
        if (age_ms < 0 || age_ms / 1000 < kModelReuseSeconds) return slot->model;
    }
    auto model = build_typing_model(app.config.home / "replica.db", region);
    // The clock is read after the build, so the time spent learning does not count towards the
    // model's age.
    slot = app::PredictorCache::Entry{mono_ms(), model};
    return model;
}

// Only the cache's reference goes away; a request still using the model keeps it alive through its
// own pointer. It may be called with the store lock held, as route_typing_region_set does, but not
// with the cache lock held.
void drop_typing_model(app::AppState& app) {
    std::lock_guard<std::mutex> lock(app.predictor.lock);
    app.predictor.slot.reset();
}

// ---- the typing routes ----

namespace typing = velmo_core::typing;
namespace predict = velmo_core::predict;
namespace text = velmo_core::text;
using velmo_core::Store;

namespace {

std::string body_or_empty(const ApiCall& call, std::string_view key) {
    return body_text(call.req.body, key).value_or("");
}

std::string first_chars(const std::string& s, std::size_t n) { return std::string(text::first_chars(s, n)); }

// The enum's value is the index into the name table, so the two must keep the same order;
// region_code relies on the same for its codes.
std::string_view level_name(typing::TypingLevel level) {
    return typing::level_names[static_cast<std::size_t>(level)];
}

std::string_view region_code(typing::SpellingRegion region) {
    return typing::region_codes[static_cast<std::size_t>(region)];
}

// The level, read under the store lock alone.
typing::TypingLevel current_level(AppState& app) {
    auto store = app.lock_store();
    return typing::load_level(*store);
}

// A fresh model and the store under its lock. The model is taken first (its rebuild does not
// hold the store), and one the cache let go while the store was awaited (an erase dropped
// it, which may have taken long) is not used: a fresh one is taken again.
struct ModelAndStore {
    std::shared_ptr<app::TypingModel> model;
    app::StoreLock store;
};
ModelAndStore model_and_store(AppState& app) {
    for (;;) {
        auto model = fresh_typing_model(app);
        auto store = app.lock_store();
        // The slot is compared under its own lock, taken after the store's. If the model is no
        // longer the cached one, both locks end with this turn of the loop, which they must, since
        // fresh_typing_model takes them again. On success the store lock moves out to the caller
        // and only the cache lock is released.
        std::lock_guard<std::mutex> lock(app.predictor.lock);
        if (app.predictor.slot && app.predictor.slot->model == model) return {std::move(model), std::move(store)};
    }
}

}  // namespace

// next_char moves i past a whole character, so a byte_end inside a character counts that character
// in full. For "a😀b" (1, 4 and 1 bytes) a byte_end of 5 gives 1 + 2 = 3 units, and so does 3. An
// end past the text is taken as the text's end.
std::size_t utf16_units(std::string_view s, std::size_t byte_end) {
    byte_end = std::min(byte_end, s.size());
    std::size_t units = 0;
    for (std::size_t i = 0; i < byte_end;) units += text::next_char(s, i) >= 0x10000 ? 2 : 1;
    return units;
}

// Each offset is counted from the start of s, so s has to be the very text that was checked, after
// any cut.
Json issues_to_json(const std::vector<typing::TypingIssue>& issues, std::string_view s) {
    Json out = Json::array();
    for (const auto& issue : issues)
        out.push_back(Json{{"start", utf16_units(s, issue.start)}, {"end", utf16_units(s, issue.end)},
                           {"wrong", issue.wrong}});
    return out;
}

Json fix_to_json(const predict::WordFix& fix, std::string_view s) {
    // Character positions: the byte offset of each is where that many characters end.
    auto units = [&](std::size_t chars) { return utf16_units(s, text::first_chars(s, chars).size()); };
    // For "😀 teh" with a fix from character 2 to 5, the prefixes are 5 and 8 bytes long, which
    // gives units 3 and 6.
    return Json{{"start", units(fix.start)}, {"end", units(fix.end)}, {"with", fix.with}};
}

// "Hi" and "Lunch?" become "Hi. Lunch?". A conversation without messages gives an empty text,
// which is distinct from the none of a failed read.
std::optional<std::string> load_thread_context(Store& store, int64_t thread_id) {
    auto rows = store.thread_messages(thread_id, 4);
    if (!rows) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        if (i > 0) out += ". ";
        out += (*rows)[i].body;
    }
    return out;
}

Json rows_texts(const std::vector<predict::NextWordRow>& rows) {
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(row.word);
    return out;
}

ApiReply route_typing_level_get(const ApiCall& call) {
    return ApiReply::ok(Json{{"level", level_name(current_level(call.app))}});
}

ApiReply route_typing_level_set(const ApiCall& call) {
    const auto level = typing::parse_level(body_or_empty(call, "level"));
    if (!level) return ApiReply::error(400, kBadLevel);
    bool ok = false;
    {
        auto store = call.app.lock_store();
        ok = typing::apply_typing_preset(*store, *level).ok();
    }
    // A failed write still answers 200: ok is then false, and level is the one asked for, not one
    // read back.
    return ApiReply::ok(Json{{"ok", ok}, {"level", level_name(*level)}});
}

ApiReply route_typing_region_get(const ApiCall& call) {
    auto store = call.app.lock_store();
    std::string region;
    // Both a failed read and an absent setting leave region empty; auto carries the region in
    // effect either way.
    if (auto v = store->get_setting(typing::kRegionKey); v && *v) region = **v;
    return ApiReply::ok(Json{{"region", region}, {"auto", region_code(resolve_region(*store))}});
}

ApiReply route_typing_region_set(const ApiCall& call) {
    const std::string v = body_or_empty(call, "region");
    // White space alone is not empty, and is refused.
    if (!v.empty() && !typing::parse_region(v)) return ApiReply::error(400, kBadRegion);
    auto store = call.app.lock_store();
    // A request that was waiting for the store with the old model finds it gone from the slot
    // afterwards and takes another, see model_and_store.
    const bool ok = store->set_setting(typing::kRegionKey, v).ok();
    // The cached model was built for the old region: the next request rebuilds it.
    drop_typing_model(call.app);
    return ApiReply::ok(Json{{"ok", ok}, {"auto", region_code(resolve_region(*store))}});
}

ApiReply route_typing_check(const ApiCall& call) {
    const std::string t = first_chars(body_or_empty(call, "text"), kTypingTextChars);
    // Answered before a model is asked for, so switched-off help does not cause a rebuild.
    if (current_level(call.app) == typing::TypingLevel::Off) return ApiReply::ok(Json{{"issues", Json::array()}});
    const auto [model, store] = model_and_store(call.app);
    return ApiReply::ok(Json{{"issues", issues_to_json(typing::check_text(*store, model->predictor, t), t)}});
}

ApiReply route_typing_fix(const ApiCall& call) {
    const std::string whole = body_or_empty(call, "text");
    const std::string t = first_chars(whole, kTypingTextChars);
    // A cut text does not end in the word just typed: nothing to fix there.
    if (t.size() != whole.size()) return ApiReply::ok(Json{{"fix", nullptr}});
    // Only the Auto level changes words by itself; at Suggest this answers null while
    // route_typing_check still reports issues.
    if (current_level(call.app) != typing::TypingLevel::Auto) return ApiReply::ok(Json{{"fix", nullptr}});
    const auto [model, store] = model_and_store(call.app);
    const auto fix = predict::autocorrect_last_word(t, *store, model->predictor, predict::lowercase_habit(model->predictor));
    return ApiReply::ok(Json{{"fix", fix ? fix_to_json(*fix, t) : Json(nullptr)}});
}

ApiReply route_typing_next(const ApiCall& call) {
    const std::string t = tail_chars(body_or_empty(call, "text"), kTypingTailChars);
    // Two empty lists, the same shape as a real answer with its best and remaining words.
    const Json none{{"rows", Json::array({Json::array(), Json::array()})}};
    std::string context;
    {
        auto store = call.app.lock_store();
        if (typing::load_level(*store) == typing::TypingLevel::Off) return ApiReply::ok(none);
        // Only a stored "0" turns the predictions off; an absent setting or a failed read leaves
        // them on.
        if (auto help = store->get_setting(typing::kPredictHelpKey); help && *help && **help == "0")
            return ApiReply::ok(none);
        if (text::trim(t).empty()) return ApiReply::ok(none);
        if (auto thread = body_int(call.req.body, "thread"))
            context = load_thread_context(*store, *thread).value_or("");
    }
    // The block above has given the store lock back, as this call needs. Prediction works from the
    // model and the context already read, so the store is not taken again.
    const auto model = fresh_typing_model(call.app);
    const auto next = predict::predict_next_words(model->predictor, t, context);
    return ApiReply::ok(Json{{"rows", Json::array({rows_texts(next.best), rows_texts(next.rest)})}});
}

ApiReply route_typing_suggest(const ApiCall& call) {
    const std::string word = first_chars(body_or_empty(call, "word"), kTypingWordChars);
    const std::string before = tail_chars(body_or_empty(call, "before"), kTypingTailChars);
    // Kept as a string of its own because suggest_words is given a view into it. A missing or
    // empty text is passed on as none.
    std::optional<std::string> after;
    if (auto a = body_text(call.req.body, "after"); a && !a->empty()) after = first_chars(*a, kTypingWordChars);
    if (current_level(call.app) == typing::TypingLevel::Off)
        return ApiReply::ok(Json{{"ok", true}, {"guesses", Json::array()}});
    const auto [model, store] = model_and_store(call.app);
    const auto g = predict::suggest_words(*store, model->predictor, before, word,
                                          after ? std::optional<std::string_view>(*after) : std::nullopt);
    return ApiReply::ok(Json{{"ok", g.ok}, {"guesses", g.guesses}, {"wrong_word", g.wrong_word}});
}

ApiReply route_typing_pick(const ApiCall& call) {
    const std::string typed = first_chars(body_or_empty(call, "typed"), kTypingWordChars);
    // Only the chosen word is lowered; the typed one is recorded in the case it came in.
    const std::string chosen = text::lower(first_chars(body_or_empty(call, "chosen"), kTypingWordChars));
    auto store = call.app.lock_store();
    return ApiReply::ok(Json{{"ok", store->record_word_pick(typed, chosen).ok()}});
}

ApiReply route_typing_keep(const ApiCall& call) {
    const std::string word = first_chars(body_or_empty(call, "word"), kTypingWordChars);
    auto store = call.app.lock_store();
    // The result holds two answers: whether the store call worked, and whether the word was
    // accepted. The second may be read only after the first is known to be good.
    const auto kept = store->keep_word(word);
    // A refused word is not kept either: the answer says so.
    return ApiReply::ok(Json{{"ok", kept.ok() && *kept}});
}

}  // namespace velmo_desktop::web
