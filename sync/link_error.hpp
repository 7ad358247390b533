// The error of every phone-link operation, and a result type that carries it.
#pragma once

#include <string>
#include <utility>

#include "core/result.hpp"
#include "platform/socket.hpp"

namespace velmo_sync {

struct LinkError {
    // In this order; each shows as its display text below.
    enum class Kind {
        Network,         // "network: {}" with the system's error text
        Encryption,      // "encryption: {}"
        Protocol,        // "protocol: {}"
        NotTrusted,      // "not trusted: {}"
        PairingExpired,  // "pairing code expired"
        Database,        // "database: {}"
        Closed,          // "closed"
    };

    Kind kind = Kind::Closed;
    std::string detail;  // the payload text; empty for PairingExpired and Closed
    int os_error = 0;    // Network: the system's error number, when there is one

    // The display text shown to the user and in the debug log.
    std::string text() const;

    static LinkError network(const velmo_platform::socket::IoError& e);
    static LinkError encryption(std::string text) { return {Kind::Encryption, std::move(text)}; }
    static LinkError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
    static LinkError not_trusted(std::string text) { return {Kind::NotTrusted, std::move(text)}; }
    static LinkError pairing_expired() { return {Kind::PairingExpired, {}}; }
    static LinkError database(std::string text) { return {Kind::Database, std::move(text)}; }
    static LinkError closed() { return {Kind::Closed, {}}; }

    // An early end of the stream becomes Closed (its error is dropped); every other
    // input/output error becomes Network.
    static LinkError from_io(const velmo_platform::socket::IoError& e);
    // Any failure of the Noise layer: Encryption with its text.
    static LinkError from_noise(const velmo_core::Error& e) { return encryption(e.message); }
    // Any SQLite failure: Database with SQLite's message.
    static LinkError from_sql(const velmo_core::Error& e) { return database(e.message); }

    bool operator==(const LinkError&) const = default;
};

// A value or a LinkError.
template <class T>
using LinkResult = velmo_core::Result<T, LinkError>;
using LinkStatus = LinkResult<void>;

}  // namespace velmo_sync
