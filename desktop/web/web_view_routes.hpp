// The route handlers of the read views (rows of the route table in web_routes.cpp).
#pragma once

#include "desktop/web/web.hpp"

namespace velmo_desktop::web {

// GET /api/thread, /api/history, /api/history/export, /api/contacts, /api/contact/thread.
ApiReply route_thread(const ApiCall& call);
ApiReply route_history(const ApiCall& call);
ApiReply route_history_export(const ApiCall& call);
ApiReply route_contacts(const ApiCall& call);
ApiReply route_contact_thread(const ApiCall& call);

// GET /api/media/list and /api/media/state (one handler), /api/media/get, /api/fs/list, /api/stats.
ApiReply route_media_list(const ApiCall& call);
ApiReply route_media_get(const ApiCall& call);
ApiReply route_fs_list(const ApiCall& call);
ApiReply route_stats(const ApiCall& call);

}  // namespace velmo_desktop::web
