// Links in messages: the safety check the page asks before opening one, e-mail addresses
// cleaned and opened in the mail program, the programs chosen to open web and video-site
// links, and opening a link with the chosen program or the system's opener.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "desktop/web/web.hpp"
#include "desktop/web/web_openwith.hpp"

namespace velmo_desktop::web {

// The installed program that may open the link for a choice: the first entry of that id
// with a launcher, and a browser unless the link is a video-site link. None for an empty
// choice or "system".
const InstalledApp* usable_app(const std::vector<InstalledApp>& installed, std::string_view choice, bool web_link);

// GET and POST /api/openwith, POST /api/openlink, /api/openmail, /api/cleanmail, /api/linkcheck.
ApiReply route_openwith_get(const ApiCall& call);
ApiReply route_openwith_set(const ApiCall& call);
ApiReply route_openlink(const ApiCall& call);
ApiReply route_openmail(const ApiCall& call);
ApiReply route_cleanmail(const ApiCall& call);
ApiReply route_linkcheck(const ApiCall& call);

}  // namespace velmo_desktop::web
