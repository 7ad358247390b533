// The page's version log: the release history compiled into the program, cut into
// releases and note groups, and the list of planned features.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmo_desktop::web {

// The release history (Markdown: "# Changelog", an introduction, then one "## version"
// section per release, newest first, with "### group" headings over "- " note lines).
extern const std::string_view CHANGELOG;

// The planned features, in the order the page lists them.
inline constexpr std::array<std::string_view, 6> UPCOMING = {
    "Merge conversations on the computer",
    "Word splitting and suggestions that follow the meaning of what you wrote",
    "My words on the computer",
    "Plus messages and groups on the computer",
    "Reach your phone away from home (relay)",
    "Undo send from the computer",
};

// Limits of the cut.
inline constexpr std::size_t kMaxReleases = 40;
inline constexpr std::size_t kMaxNotes = 30;        // per group
inline constexpr std::size_t kMaxNoteChars = 1500;  // per note

// Appends {"app": name, "notes": notes} to groups when notes is not empty, and empties notes.
void push_note_group(nlohmann::json& groups, const std::string& name, std::vector<std::string>& notes);

// One release section (the text after "\n## "): {"version": ..., "groups": [...]}.
nlohmann::json next_release(std::string_view piece);

// The planned features as a JSON array.
nlohmann::json upcoming_json();

// {"releases": [at most 40 releases, newest first], "next": upcoming_json()}.
nlohmann::json whatsnew_json(std::string_view changelog = CHANGELOG);

}  // namespace velmo_desktop::web
