// Pieces shared by the phone link's desktop files; not for other modules.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "store/store.hpp"
#include "sync/desktop.hpp"

namespace velmo_sync::desktop {

// Runs f on the store under its lock: the one place the phone link takes the store.
template <class F>
auto with_store(velmo_core::SharedStore& shared, F&& f) {
    auto store = shared.lock();
    return f(*store);
}

// Unlinks a phone: keep leaves what was copied from it, otherwise that goes too, in steps
// that each take the store's lock (store::forget_phone). The report of the erase (empty with
// keep), already logged.
velmo_core::Result<velmo_core::sync::EraseReport> forget(velmo_core::SharedStore& shared, const std::string& device,
                                                         bool keep);
// Logs what an erase could not finish: the files it could not remove (they stay listed for
// the next erase), and deleted text still in the store's files (the store finishes it later).
void report_erase(const velmo_core::sync::EraseReport& report);

// Calls the change callback (when there is one). Never with the store lock held.
void notify(const LinkServer& ls, LinkEvent event);

// Writes one diagnostic line when VELMOD_DEBUG is set.
void debug_line(std::string_view line);

// Unix seconds now.
int64_t now_seconds();

// Test seam: called after an attachment piece was written and before its row is
// looked at again. nullptr clears it.
void set_after_media_write_hook(std::function<void()> hook);
void after_media_write();

// Handling of a received MediaInfo or MediaData (desktop_media.cpp).
LinkStatus handle_media_info(LinkServer& ls, const std::string& device, const wire::Msg::MediaInfo& m);
LinkStatus handle_media_data(LinkServer& ls, const std::string& device, velmo_platform::socket::Handle sock,
                             noise::LinkCipher& cipher, const wire::Msg::MediaData& m);

}  // namespace velmo_sync::desktop
