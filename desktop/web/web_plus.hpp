// The Plus routes: the relay service settings, enrolment, linking this computer to the
// phone through the relay (QR code, then the phone's six-digit code), unlinking and
// acknowledging the phone's own unlink. Every reply but the two QR ones is the Plus
// status document.
#pragma once

#include "desktop/web/web.hpp"

namespace velmo_desktop::web {

ApiReply route_plus_status(const ApiCall& call);
ApiReply route_plus_config(const ApiCall& call);
ApiReply route_plus_enrol(const ApiCall& call);
ApiReply route_plus_link(const ApiCall& call);
ApiReply route_plus_code(const ApiCall& call);
ApiReply route_plus_unlink(const ApiCall& call);
ApiReply route_plus_ack(const ApiCall& call);
ApiReply route_plus_qr_svg(const ApiCall& call);
ApiReply route_plus_qr_txt(const ApiCall& call);

}  // namespace velmo_desktop::web
