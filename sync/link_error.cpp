/*
 * Turns socket errors into link errors, keeping a plain end of stream apart from real failures,
 * and renders each kind as text.
 */
#include "sync/link_error.hpp"

namespace velmo_sync {

LinkError LinkError::network(const velmo_platform::socket::IoError& e) {
    return {Kind::Network, e.message(), e.code};
}

LinkError LinkError::from_io(const velmo_platform::socket::IoError& e) {
    if (e.is_eof()) return closed();
    return network(e);
}

std::string LinkError::text() const {
    switch (kind) {
    case Kind::Network: return "network: " + detail;
    case Kind::Encryption: return "encryption: " + detail;
    case Kind::Protocol: return "protocol: " + detail;
    case Kind::NotTrusted: return "not trusted: " + detail;
    case Kind::PairingExpired: return "pairing code expired";
    case Kind::Database: return "database: " + detail;
    case Kind::Closed: return "closed";
    }
    // Reached only when kind holds a value outside the enum; with no default above, compilers can
    // warn about an unhandled kind.
    return "closed";
}

}  // namespace velmo_sync
