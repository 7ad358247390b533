// The typing model cache: one built typing model in the app state, rebuilt from the
// starter model and every sent message when more than 600 s old; and the typing routes
// of the compose boxes (level, region, check, fix, next words, guesses, picks, kept words).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/web/web.hpp"
#include "typing/predict.hpp"
#include "typing/typing.hpp"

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

// Empties the cache (a change of region, an erase of the store): the next request rebuilds.
void drop_typing_model(app::AppState& app);

// ---- the typing routes ----
//
// Each trims its texts to the caps below (in characters), reads the level under the store
// lock where the level gates it, then takes a fresh model (outside the store lock, see
// fresh_typing_model) and runs one typing operation under the store lock again, with a model
// still the cache's own once the store lock is had (none an erase let go meanwhile). Wherever
// both locks are held, the store's comes first. None of them moves the change counter.

inline constexpr std::size_t kTypingTextChars = 4000;  // check and fix: the first 4000
inline constexpr std::size_t kTypingTailChars = 400;   // next and suggest's `before`: the last 400
inline constexpr std::size_t kTypingWordChars = 40;    // words: the first 40
inline constexpr std::string_view kBadLevel = "level must be off, suggest or auto";
inline constexpr std::string_view kBadRegion = "region must be AU, GB, US or empty";

// The UTF-16 code units of text[0, byte_end) (a character at or above U+10000 counts 2).
std::size_t utf16_units(std::string_view text, std::size_t byte_end);
// The issues (byte offsets into text) as {"start", "end", "wrong"} in UTF-16 code units.
Json issues_to_json(const std::vector<velmo_core::typing::TypingIssue>& issues, std::string_view text);
// The fix (character positions into text) as {"start", "end", "with"} in UTF-16 code units.
Json fix_to_json(const velmo_core::predict::WordFix& fix, std::string_view text);
// The bodies of the conversation's four newest live messages, oldest first, joined by
// ". "; none when the read fails.
std::optional<std::string> load_thread_context(velmo_core::Store& store, int64_t thread_id);
// The rows' words in their order, without the scores.
Json rows_texts(const std::vector<velmo_core::predict::NextWordRow>& rows);

ApiReply route_typing_level_get(const ApiCall& call);
ApiReply route_typing_level_set(const ApiCall& call);
ApiReply route_typing_region_get(const ApiCall& call);
ApiReply route_typing_region_set(const ApiCall& call);
ApiReply route_typing_check(const ApiCall& call);
ApiReply route_typing_fix(const ApiCall& call);
ApiReply route_typing_next(const ApiCall& call);
ApiReply route_typing_suggest(const ApiCall& call);
ApiReply route_typing_pick(const ApiCall& call);
ApiReply route_typing_keep(const ApiCall& call);

}  // namespace velmo_desktop::web
