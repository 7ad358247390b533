// The links and open-with routes. Finding the installed programs walks folders and can be
// slow, so it always runs before the store lock is taken; starting a program or the
// system's opener runs unlocked and does not wait for it.
#include "desktop/web/web_links.hpp"

#include <fmt/format.h>

#include "desktop/app.hpp"
#include "desktop/os.hpp"
#include "links/links.hpp"
#include "links/openwith.hpp"
#include "platform/log.hpp"

namespace velmo_desktop::web {

namespace openwith = velmo_core::openwith;

namespace {

constexpr std::string_view kNotWebLink = "Only web links can be opened.";
constexpr std::string_view kNotEmail = "That is not an email address.";

bool is_browser(const InstalledApp& app) { return app.kind == openwith::OpenWithKind::Browser; }

// A setting's text; absent or unreadable gives the empty text.
std::string setting_text(velmo_core::Store& store, std::string_view key) {
    auto v = store.get_setting(key);
    return v && *v ? **v : std::string();
}

// The end of every fallback in route_openlink: a failure here has nothing left to try and is told
// to the page as a 500.
ApiReply open_with_system(std::string_view url) {
    if (auto st = open_url(url); !st) return ApiReply::error(500, st.error().message);
    return ApiReply::ok(Json{{"ok", true}, {"with", "system"}});
}

}  // namespace

// Null tells the caller to use the system's opener. The result points into installed, so that list
// must outlive it. The first entry with the id settles the matter: if it has no launcher, or is no
// browser for a web link, the search does not go on.
const InstalledApp* usable_app(const std::vector<InstalledApp>& installed, std::string_view choice, bool web_link) {
    if (choice.empty() || choice == "system") return nullptr;
    for (const auto& app : installed) {
        if (app.id != choice) continue;
        if (!app.launcher || (web_link && !is_browser(app))) return nullptr;
        return &app;
    }
    return nullptr;
}

ApiReply route_openwith_get(const ApiCall& call) {
    const std::vector<InstalledApp> installed = find_installed_apps();
    auto store = call.app.lock_store();
    // A choice never made is sent as empty text, the same value a page posts to clear one.
    return ApiReply::ok(Json{{"youtube", setting_text(*store, "open_youtube")},
                             {"web", setting_text(*store, "open_web")},
                             {"targets", openwith_targets_json(installed)}});
}

// The two choices are handled independently, so an error reply does not mean that nothing was
// stored. With an unknown program for "youtube" and an installed browser for "web", the second is
// saved and the reply is still 409.
ApiReply route_openwith_set(const ApiCall& call) {
    const std::vector<InstalledApp> installed = find_installed_apps();
    auto store = call.app.lock_store();
    // Ties a member of the request body to its setting key; web marks the choice that must be a
    // browser.
    struct Pair {
        std::string_view member, key;
        bool web;
    };
    std::optional<std::string> refused, write_failed;
    for (const Pair& p : {Pair{"youtube", "open_youtube", false}, Pair{"web", "open_web", true}}) {
        const std::optional<std::string> value = body_text(call.req.body, p.member);
        if (!value) continue;  // missing or not a text: unchanged
        // Empty text skips the check and is stored as it is, which clears the choice.
        if (!value->empty()) {
            // The first entry of that id decides.
            const InstalledApp* app = nullptr;
            for (const auto& a : installed)
                if (a.id == *value && a.launcher && (!p.web || is_browser(a))) {
                    app = &a;
                    break;
                }
            if (!app) {
                refused = fmt::format("{} is not installed here", *value);
                continue;
            }
        }
        // A failed write does not stop the other choice, and the first failure's message is the
        // one reported.
        if (auto st = store->set_setting(p.key, *value); !st && !write_failed) write_failed = st.error().message;
    }
    // A choice that did not stick must not look stored.
    if (write_failed) return ApiReply::error(500, *write_failed);
    if (refused) return ApiReply::error(409, *refused);
    return ApiReply::ok(Json{{"ok", true}});
}

ApiReply route_openlink(const ApiCall& call) {
    const auto target = openwith::resolve_link(body_text(call.req.body, "url").value_or(""));
    if (!target) return ApiReply::error(400, kNotWebLink);
    std::string choice;
    {
        // The inner block releases the lock as soon as the choice is copied out, before the folder
        // walk and the program start below.
        auto store = call.app.lock_store();
        choice = setting_text(*store, target->not_video ? "open_web" : "open_youtube");
    }
    // Answered before the search for programs, so a page with no chosen program does not wait for
    // it.
    if (choice.empty() || choice == "system") return open_with_system(target->url);

    const std::vector<InstalledApp> installed = find_installed_apps();
    const InstalledApp* app = usable_app(installed, choice, target->not_video);
    // A program removed since it was chosen ends up here, and the link still opens.
    if (!app) return open_with_system(target->url);
    // The row may be missing for this id; launch_command is then told that the program does not
    // end its options.
    const openwith::OpenWithApp* row = openwith::find_app(app->id);
    const auto command = openwith::launch_command(*app->launcher, target->url, row && row->ends_options);
    if (command.program.empty()) return open_with_system(target->url);
    // Only a failure to start is seen here. It is logged, and the reply then names "system", not
    // the chosen program.
    if (auto st = spawn_detached(command.program, command.args); !st) {
        velmo_platform::log::line(fmt::format("{} could not be started ({}); opening the link with the system",
                                              app->label, st.error().message));
        return open_with_system(target->url);
    }
    return ApiReply::ok(Json{{"ok", true}, {"with", app->id}});
}

// The address that clean_email returns goes into the mailto link, not the text the page sent. A
// missing member is checked as empty text.
ApiReply route_openmail(const ApiCall& call) {
    const auto address = velmo_links::clean_email(body_text(call.req.body, "address").value_or(""));
    if (!address) return ApiReply::error(400, kNotEmail);
    if (auto st = open_url("mailto:" + *address); !st) return ApiReply::error(500, st.error().message);
    return ApiReply::ok(Json{{"ok", true}});
}

// Applies the same check as route_openmail but opens nothing, so the page gets the exact address
// that route would use.
ApiReply route_cleanmail(const ApiCall& call) {
    const auto address = velmo_links::clean_email(body_text(call.req.body, "address").value_or(""));
    if (!address) return ApiReply::error(400, kNotEmail);
    return ApiReply::ok(Json{{"address", *address}});
}

ApiReply route_linkcheck(const ApiCall& call) {
    const auto reports = velmo_links::check_links(body_text(call.req.body, "url").value_or(""));
    // Only a report that starts at the first character counts, as the page asks about one link. A
    // link further into the text leads to the empty answer below.
    for (const auto& r : reports)
        if (r.start == 0) return ApiReply::ok(Json{{"host", r.host}, {"warnings", r.warnings}});
    // Finding no link is not an error: the page gets a 200 with an empty host and no warnings.
    return ApiReply::ok(Json{{"host", ""}, {"warnings", Json::array()}});
}

}  // namespace velmo_desktop::web
