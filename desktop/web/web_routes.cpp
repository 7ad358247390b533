// The route table of the API: one row per (method, path), with the gates its path
// passes. A route is added by one row here and its handler in the file of its concern;
// every (method, path) without a row answers 404 "no such call".
#include <array>

#include "desktop/web/web.hpp"
#include "desktop/web/web_act.hpp"
#include "desktop/web/web_backup.hpp"
#include "desktop/web/web_calls.hpp"
#include "desktop/web/web_contact_edits.hpp"
#include "desktop/web/web_links.hpp"
#include "desktop/web/web_list.hpp"
#include "desktop/web/web_plus.hpp"
#include "desktop/web/web_send.hpp"
#include "desktop/web/web_snapshots.hpp"
#include "desktop/web/web_typing.hpp"
#include "desktop/web/web_view_routes.hpp"

namespace velmo_desktop::web {

namespace {

constexpr Method GET = Method::Get;
constexpr Method POST = Method::Post;

// Which gates a path passes; `{}` is refused by all three (phone code owed, key sealed,
// page locked), for example {POST, "/api/send", {}, route_send}.
constexpr Opens kAlways{true, true, true};  // poll, quit
constexpr Opens kState{true, true, false};  // while the page is locked the frame answers its own form

const Route kRoutes[] = {
    // ---- the frame ----
    {GET, "/api/poll", kAlways, route_poll},
    {GET, "/api/state", kState, route_state},
    {POST, "/api/quit", kAlways, route_quit},

    // ---- page security: unlock, locks, phone code, login codes, page lock, dead-man ----
    {POST, "/api/unlock", {true, true, false}, route_unlock},
    {POST, "/api/lock/set", {}, route_lock_set},
    {POST, "/api/lock/remove", {}, route_lock_remove},
    {POST, "/api/mfa/set", {}, route_mfa_set},
    {POST, "/api/mfa/verify", {true, false, false}, route_mfa_verify},
    {POST, "/api/login-code", {false, true, false}, route_login_code},
    {GET, "/api/uilock/state", {false, false, true}, route_uilock_state},
    {GET, "/api/uilock/qr.svg", {false, false, true}, route_uilock_qr},
    {POST, "/api/uilock/lock", {}, route_uilock_lock},
    {POST, "/api/uilock/unlock", {false, false, true}, route_uilock_unlock},
    {POST, "/api/uilock/config", {}, route_uilock_config},
    {GET, "/api/deadman", {}, route_deadman_get},
    {POST, "/api/deadman", {}, route_deadman_set},

    // ---- pairing and phones ----
    {POST, "/api/pair/start", {}, route_pair_start},
    {POST, "/api/pair/cancel", {}, route_pair_cancel},
    {POST, "/api/pair/confirm", {}, route_pair_confirm},
    {GET, "/api/pair/qr.svg", {}, route_pair_qr_svg},
    {GET, "/api/pair/qr.txt", {}, route_pair_qr_txt},
    {POST, "/api/unlink", {}, route_unlink},

    // ---- media, files and statistics ----
    {GET, "/api/media/list", {}, route_media_list},
    {GET, "/api/media/state", {}, route_media_list},
    {GET, "/api/media/get", {}, route_media_get},
    {GET, "/api/fs/list", {}, route_fs_list},
    {GET, "/api/stats", {}, route_stats},

    // ---- sending and read marks ----
    {POST, "/api/send", {}, route_send},
    {POST, "/api/cancel", {}, route_cancel},
    {POST, "/api/resync", {}, route_resync},
    {POST, "/api/read", {}, route_read},
    {POST, "/api/readall", {}, route_readall},

    // ---- message and conversation actions ----
    {POST, "/api/msg/act", {}, route_msg_act},
    {POST, "/api/thread/act", {}, route_thread_act},
    {POST, "/api/blocked/unblock", {}, route_blocked_unblock},
    {POST, "/api/scheduled/add", {}, route_scheduled_add},
    {POST, "/api/scheduled/cancel", {}, route_scheduled_cancel},

    // ---- calls, find my phone, team ----
    {POST, "/api/call", {}, route_call},
    {POST, "/api/callact", {}, route_callact},
    {POST, "/api/phone/find", {}, route_phone_find},
    {POST, "/api/phone/update", {}, route_phone_update},
    {POST, "/api/team/post", {}, route_team_post},

    // ---- contact edits ----
    {POST, "/api/contacts/save", {}, route_contact_edit},
    {POST, "/api/contacts/star", {}, route_contact_edit},
    {POST, "/api/contacts/merge", {}, route_contact_edit},
    {POST, "/api/contacts/delete", {}, route_contact_edit},

    // ---- conversation list and search ----
    {GET, "/api/threads", {}, route_threads},
    {GET, "/api/msearch", {}, route_msearch},
    {GET, "/api/starred", {}, route_starred},
    {GET, "/api/people", {}, route_people},

    // ---- thread, history and contacts ----
    {GET, "/api/thread", {}, route_thread},
    {GET, "/api/history", {}, route_history},
    {GET, "/api/history/export", {}, route_history_export},
    {GET, "/api/contacts", {}, route_contacts},
    {GET, "/api/contact/thread", {}, route_contact_thread},

    // ---- phone snapshots ----
    {GET, "/api/team", {}, route_team},
    {GET, "/api/find", {}, route_find},
    {GET, "/api/acts", {}, route_acts},
    {GET, "/api/recents", {}, route_recents},
    {GET, "/api/blocked", {}, route_blocked},
    {GET, "/api/templates", {}, route_templates},
    {GET, "/api/scheduled", {}, route_scheduled},
    {GET, "/api/callstate", {}, route_callstate},

    // ---- setup, update and changelog ----
    {GET, "/api/setup/state", {}, route_setup_state},
    {GET, "/api/whatsnew", {}, route_whatsnew},
    {POST, "/api/setup/port", {}, route_setup_port},
    {POST, "/api/setup/menu", {}, route_setup_menu},
    {POST, "/api/setup/allow", {}, route_setup_allow},
    {POST, "/api/setup/uninstall", {}, route_setup_uninstall},
    {POST, "/api/update", {}, route_update},
    {POST, "/api/update/check", {}, route_update_check},

    // ---- backups and local files ----
    {GET, "/api/backup", {}, route_backup_list},
    {GET, "/api/backup/key", {}, route_backup_key},
    {GET, "/api/backup/auto", {}, route_backup_auto_get},
    {POST, "/api/backup/auto", {}, route_backup_auto_set},
    {POST, "/api/backup/run", {}, route_backup_run},
    {POST, "/api/backup/restore", {}, route_backup_restore},
    {POST, "/api/backup/key/saved", {}, route_backup_key_saved},
    {POST, "/api/history/save", {}, route_history_save},
    {POST, "/api/upload-local", {}, route_upload_local},

    // ---- links and open-with ----
    {GET, "/api/openwith", {}, route_openwith_get},
    {POST, "/api/openwith", {}, route_openwith_set},
    {POST, "/api/openlink", {}, route_openlink},
    {POST, "/api/openmail", {}, route_openmail},
    {POST, "/api/cleanmail", {}, route_cleanmail},
    {POST, "/api/linkcheck", {}, route_linkcheck},

    // ---- Plus ----
    {GET, "/api/plus/status", {}, route_plus_status},
    {POST, "/api/plus/config", {}, route_plus_config},
    {POST, "/api/plus/enrol", {}, route_plus_enrol},
    {POST, "/api/plus/link", {}, route_plus_link},
    {POST, "/api/plus/code", {}, route_plus_code},
    {POST, "/api/plus/unlink", {}, route_plus_unlink},
    {POST, "/api/plus/ack", {}, route_plus_ack},
    {GET, "/api/plus/qr.svg", {}, route_plus_qr_svg},
    {GET, "/api/plus/qr.txt", {}, route_plus_qr_txt},

    // ---- typing ----
    {GET, "/api/typing/level", {}, route_typing_level_get},
    {POST, "/api/typing/level", {}, route_typing_level_set},
    {GET, "/api/typing/region", {}, route_typing_region_get},
    {POST, "/api/typing/region", {}, route_typing_region_set},
    {POST, "/api/typing/check", {}, route_typing_check},
    {POST, "/api/typing/fix", {}, route_typing_fix},
    {POST, "/api/typing/next", {}, route_typing_next},
    {POST, "/api/typing/suggest", {}, route_typing_suggest},
    {POST, "/api/typing/pick", {}, route_typing_pick},
    {POST, "/api/typing/keep", {}, route_typing_keep},
};

}  // namespace

std::span<const Route> routes() { return kRoutes; }

}  // namespace velmo_desktop::web
