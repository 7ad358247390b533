/*
 * Cuts the changelog text into JSON in one forward pass. whatsnew_json finds the release sections
 * and hands each to next_release, which walks its lines and collects notes until a heading or the
 * end of the section makes push_note_group store them. The pieces are views into the changelog;
 * text is copied only when it enters a string or the JSON.
 */
#include "desktop/web/web_whatsnew.hpp"

#include "core/text.hpp"

namespace velmo_embedded {
extern const unsigned char changelog[];
extern const std::size_t changelog_size;
}  // namespace velmo_embedded

namespace velmo_desktop::web {

namespace text = velmo_core::text;

const std::string_view CHANGELOG(reinterpret_cast<const char*>(velmo_embedded::changelog),
                                 velmo_embedded::changelog_size);

void push_note_group(nlohmann::json& groups, const std::string& name, std::vector<std::string>& notes) {
    if (notes.empty()) return;
    groups.push_back({{"app", name}, {"notes", std::move(notes)}});
    // The move leaves the vector in an unspecified state; clearing makes it safe to fill for the
    // next group.
    notes.clear();
}

nlohmann::json next_release(std::string_view piece) {
    std::size_t nl = piece.find('\n');
    std::string version(text::trim(piece.substr(0, nl)));
    std::string_view rest = nl == std::string_view::npos ? std::string_view{} : piece.substr(nl + 1);

    auto groups = nlohmann::json::array();
    std::string group;
    std::vector<std::string> notes;
    while (!rest.empty()) {
        nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.size() <= 1) continue;
        if (line.substr(0, 4) == "### ") {
            push_note_group(groups, group, notes);
            group = std::string(text::trim(line.substr(4)));
        } else if (line.substr(0, 2) == "- ") {
            // Notes beyond the limit are dropped; notes before any heading go into a group with an
            // empty name.
            if (notes.size() < kMaxNotes) notes.emplace_back(text::first_chars(line.substr(2), kMaxNoteChars));
        }
    }
    // No heading follows the last group, so it is stored here.
    push_note_group(groups, group, notes);
    return {{"version", std::move(version)}, {"groups", std::move(groups)}};
}

nlohmann::json upcoming_json() {
    auto out = nlohmann::json::array();
    for (auto item : UPCOMING) out.push_back(item);
    return out;
}

nlohmann::json whatsnew_json(std::string_view changelog) {
    constexpr std::string_view kSection = "\n## ";
    auto releases = nlohmann::json::array();
    std::size_t at = changelog.find(kSection);
    while (at != std::string_view::npos && releases.size() < kMaxReleases) {
        std::size_t start = at + kSection.size();
        at = changelog.find(kSection, start);
        // For "# C\n## 2\n- a\n## 1", start is 7 and the next marker is at 12, so the first piece
        // is the 5 characters "2\n- a".
        releases.push_back(next_release(changelog.substr(start, at == std::string_view::npos ? at : at - start)));
    }
    return {{"releases", std::move(releases)}, {"next", upcoming_json()}};
}

}  // namespace velmo_desktop::web
