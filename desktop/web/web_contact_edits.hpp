// Contact edits: the phone holds the contact list, so a save, star, merge or delete made on
// the page is only a phone action; the contacts view goes on showing the phone's own list
// until the phone applies the change and pushes it again.
#pragma once

#include <string_view>

#include "desktop/web/web.hpp"

namespace velmo_desktop::web {

// The phone action a contacts route queues: its kind and its args. The route is told by the
// end of the path ("delete", "star", "merge", anything else a save). No member is checked:
// the shapes of phones, emails and ids are the page's and the phone's business.
struct ContactEdit {
    std::string_view kind;
    Json args;
};
ContactEdit contact_edit(std::string_view path, const Json& body);

// POST /api/contacts/save, /api/contacts/star, /api/contacts/merge, /api/contacts/delete.
ApiReply route_contact_edit(const ApiCall& call);

}  // namespace velmo_desktop::web
