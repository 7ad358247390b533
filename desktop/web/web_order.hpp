// The orders of the lists the views hand out. Each sort is stable and changes the list in
// place; it reads one member of each object, and treats a value that is not an object, or
// an object without the member, as the rule says for a missing member.
#pragma once

#include <vector>

#include "desktop/web/web_views.hpp"

namespace velmo_desktop::web {

// Rule T, newest first: "ts" as a signed 64-bit whole number; anything else counts as 0.
void sort_json_by_ts(std::vector<json>& items);

// Rule N, by name: "name" lower-cased (full Unicode lower case) when it is a string, else
// the empty text; compared as bytes, smaller first.
void sort_json_by_name(std::vector<json>& items);

// Rule H, newest first: "ts" as a signed 64-bit whole number; entries without such a
// number come after every entry that has one.
void sort_hits(std::vector<json>& items);

}  // namespace velmo_desktop::web
