// The error of every phone-link operation, and a result type that carries it.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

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

// A value or a LinkError; shaped like velmo_core::Result.
template <class T>
class [[nodiscard]] LinkResult {
public:
    LinkResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    LinkResult(LinkError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const LinkError& error() const& { assert(!ok()); return std::get<1>(v_); }
    LinkError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, LinkError> v_;
};

template <>
class [[nodiscard]] LinkResult<void> {
public:
    LinkResult() = default;
    LinkResult(LinkError error) : err_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const LinkError& error() const& { assert(failed_); return err_; }
    LinkError&& error() && { assert(failed_); return std::move(err_); }

private:
    LinkError err_;
    bool failed_ = false;
};

using LinkStatus = LinkResult<void>;

}  // namespace velmo_sync
